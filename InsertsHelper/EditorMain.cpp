// The plug-in editor helper: one process per open editor. It holds the
// editor's own instance of the plug-in, loads the plug-in's UI with suil and
// parents it to the application's native container (an X11 window id), keeps
// the instance rendering silence while the editor is open, and tells the
// application of every parameter the UI changes. Requests and replies travel
// as CBOR maps over its standard input (a SOCK_SEQPACKET socket); events
// carry an "event" key instead of "ok".
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <lv2/atom/atom.h>
#include <lv2/data-access/data-access.h>
#include <lv2/instance-access/instance-access.h>
#include <lv2/options/options.h>
#include <lv2/parameters/parameters.h>
#include <lv2/ui/ui.h>
#include <nlohmann/json.hpp>
#include <suil/suil.h>

#include "InsertsHelper/HelperProcess.h"
#include "InsertsHelper/PluginChain.h"
#include "Platform/Ipc/SeqPacketChannel.h"
#include "Tarvello/Inserts/AudioUnitHostTiming.h"
#include "Tarvello/Inserts/AudioUnitIdleHeartbeat.h"
#include "Tarvello/Inserts/InsertsEditorProtocol.h"

#include <X11/Xlib.h>
#include <glib.h>
#include <gtk/gtk.h>
#include <gdk/gdkx.h>
// Xlib's macro would shadow the channel's status type.
#undef Status

namespace {

using tarvello::AudioUnitHostTimeline;
using tarvello::AudioUnitHostTimingSettings;
using tarvello::AudioUnitIdleHeartbeat;
using tarvello::SeqPacketChannel;
using tarvello::insertshelper::PluginChain;
using json = nlohmann::json;
namespace Editor = tarvello::InsertsEditorProtocol;

// External UIs open top-level windows of their own; the host only shows,
// runs and hides them, and hears when the user closed one.
constexpr const char* externalWidgetURI = "http://kxstudio.sf.net/ns/lv2ext/external-ui#Widget";
// Names the feature that instantiateUI hands to external UIs only, carrying the ExternalUIHost
// below.
constexpr const char* externalHostURI = "http://kxstudio.sf.net/ns/lv2ext/external-ui#Host";
// The UI's widget pointer is cast to this struct, so the order and signatures of the three calls
// are a binary contract with the plug-in.
struct ExternalUIWidget {
    void (*run)(ExternalUIWidget*);
    void (*show)(ExternalUIWidget*);
    void (*hide)(ExternalUIWidget*);
};
// Read by the plug-in's code, so its layout is fixed in the same way.
struct ExternalUIHost {
    void (*uiClosed)(LV2UI_Controller);
    const char* pluginHumanID;
};
// One editor per helper: the closing call needs no controller to find it.
bool externalUIClosed = false;

// Holds the plug-in instance, its UI and the idle heartbeat, driven by onRequest and onTick from
// one GLib loop. The stages build on each other: open makes chain_, timeline needs chain_, and
// prepare needs the timeline. A view can be shown at any point after open, with or without a
// heartbeat.
class EditorSession {
public:
    SeqPacketChannel channel{STDIN_FILENO};

    void send(const json& message) { channel.send(json::to_cbor(message)); }
    void fail(const std::string& text) { send({{"ok", false}, {"error", text}, {"code", 0}}); }
    void failCode(int code, const std::string& text) { send({{"ok", false}, {"error", text}, {"code", code}}); }

    // False ends the helper.
    bool handle(const json& request) {
        const std::string op = request.value("op", "");
        // Ends the loop without sending a reply.
        if (op == "quit") return false;
        if (op == "open") return open(request), true;
        // Sent when the settings changed; it has no answer.
        if (op == "timing") return applyTiming(request), true;
        // Everything below may use chain_. The timing request is handled above this check so that
        // it draws no error reply when it comes before open.
        if (!chain_) return fail("no plug-in loaded"), true;
        if (op == "view") return view(request), true;
        if (op == "timeline") return prepareTimeline(request), true;
        if (op == "prepare") return prepare(request), true;
        if (op == "setPort") {
            // at() throws when the key is missing or get() when the type is wrong. onRequest
            // catches that and sends it as the reply.
            const std::string symbol = request.at("symbol").get<std::string>();
            const float value = request.at("value").get<float>();
            if (!chain_->setPort(0, symbol, value)) return fail("no such port"), true;
            // The UI did not make this change itself, so it has to be told. Protocol 0 means a
            // plain float. If the UI writes the same value back, writePort drops it and no event
            // goes out.
            for (const auto& port : ports_)
                if (port.symbol == symbol && ui_) suil_instance_port_event(ui_, port.index, sizeof(float), 0, &value);
            send({{"ok", true}});
        } else if (op == "save") {
            send({{"ok", true}, {"state", chain_->saveState(0)}});
        } else if (op == "restore") {
            // Restores run between heartbeat renders: this loop is their only thread.
            const std::string error = chain_->restoreState(0, request.at("state"));
            // A failed restore leaves the UI without an echo, and the caller gets the error text.
            if (!error.empty()) return fail(error), true;
            echoAllPorts();
            send({{"ok", true}});
        } else if (op == "preset") {
            const std::string error = chain_->applyPreset(0, request.at("uri").get<std::string>());
            if (!error.empty()) return fail(error), true;
            echoAllPorts();
            send({{"ok", true}, {"ports", chain_->controlPorts(0)}});
        } else if (op == "heartbeat") {
            const bool running = request.value("running", true);
            // Only a real change reaches the heartbeat. Before prepare there is none, so the
            // request just sets the flag, which prepare reads later.
            if (heartbeat_ && running != heartbeatRunning_) {
                if (running) heartbeat_->resume(true);
                else heartbeat_->stop();
            }
            heartbeatRunning_ = running;
            send(heartbeatStatus());
        } else if (op == "ports") {
            send({{"ok", true}, {"ports", chain_->controlPorts(0)}});
        } else if (op == "size") {
            const auto size = measuredSize();
            send({{"ok", true}, {"width", size.first}, {"height", size.second}});
        } else {
            fail("unknown request " + op);
        }
        return true;
    }

    // One idle render of silence, then the UI hears the outputs that moved
    // and gets its idle call. False when an external UI was closed.
    bool tick() {
        // Runs before the check for a UI, so the instance keeps rendering when only the generic
        // view is shown.
        if (heartbeat_) heartbeat_->tick();
        if (!chain_ || !ui_) return true;
        if (external_) {
            if (externalUIClosed) {
                // Cleared so that the destructor does not call hide on a window the user has
                // already closed.
                external_ = nullptr;
                send({{"event", "uiClosed"}});
                return false;
            }
            external_->run(external_);
        }
        for (auto& port : ports_) {
            // Inputs are skipped here: their changes reach the UI through setPort and
            // echoAllPorts, or come from the UI itself.
            if (!port.output) continue;
            const float value = *chain_->control(0, port.index);
            if (value != port.lastSent) {
                port.lastSent = value;
                suil_instance_port_event(ui_, port.index, sizeof(float), 0, &value);
            }
        }
        // A non-zero result from the idle interface means that the UI has been closed. idle_ is
        // null for UIs that do not offer the interface.
        if (idle_ && idle_->idle(suil_instance_get_handle(ui_)) != 0) {
            send({{"event", "uiClosed"}});
            return false;
        }
        return true;
    }

    ~EditorSession() {
        // The heartbeat goes first because its hooks use this session, the chain and the timeline.
        // The external widget belongs to the UI, so it is hidden before the UI is freed, and the
        // UI goes before its suil host. chain_ is still alive through all of this, since members
        // are destroyed after the body.
        if (heartbeat_) heartbeat_->shutdown();
        if (external_) external_->hide(external_);
        if (ui_) suil_instance_free(ui_);
        if (host_) suil_host_free(host_);
        if (display_) XCloseDisplay(display_);
    }

private:
    struct Port {
        std::uint32_t index;
        std::string symbol;
        bool output;
        // The value the UI last received. It starts as NAN, which equals nothing, so an output not
        // yet sent counts as changed.
        float lastSent;
    };

    void open(const json& request) {
        // chain_ doubles as the sign that a plug-in is open.
        if (chain_) return fail("already open");
        double rate = request.value("sampleRate", 48000.0);
        // A plug-in made for no rate at all would divide by it.
        if (!std::isfinite(rate) || rate <= 0) rate = 48000;
        sampleRate_ = float(rate);
        // The channels of the idle renders are chosen when the unit is prepared.
        chain_ = std::make_unique<PluginChain>(rate, Editor::heartbeatFrames, 2);
        std::string error;
        const LilvPlugin* plugin = chain_->find(request.at("type").get<std::uint32_t>(),
                                                request.at("subType").get<std::uint32_t>(),
                                                request.at("manufacturer").get<std::uint32_t>(),
                                                request.value("uri", std::string()), error);
        if (plugin) error = chain_->load(plugin);
        if (!error.empty()) {
            // Dropped again so that a later open can try another plug-in instead of being told
            // that one is already open.
            chain_.reset();
            return failCode(Editor::noPlugin, error);
        }
        // Taken before the request's state is restored, so it describes the plug-in as it was
        // created.
        const json defaultState = chain_->saveState(0);
        // A missing state, or one that is not an object, is passed over and the plug-in keeps its
        // defaults.
        if (const auto state = request.find("state"); state != request.end() && state->is_object()) {
            error = chain_->restoreState(0, *state);
            if (!error.empty()) return failCode(Editor::badState, error);
        }
        const json controls = chain_->controlPorts(0);
        for (const auto& port : controls)
            ports_.push_back({port["index"].get<std::uint32_t>(), port["symbol"].get<std::string>(),
                              port["output"].get<bool>(), NAN});

        const json unit = chain_->describe(0);
        send({{"ok", true},
              {"uri", chain_->identify(plugin).uri},
              {"name", chain_->identify(plugin).name},
              {"inputs", unit.value("inputs", 0)},
              {"outputs", unit.value("outputs", 0)},
              {"timeInput", unit.value("timeInput", false)},
              {"sampleRate", chain_->sampleRate()},
              {"ports", controls},
              {"presets", chain_->presets(0)},
              {"defaultState", defaultState}});
    }

    static AudioUnitHostTimingSettings timingSettings(const json& request) {
        // Absent keys fall back to 120 in 4/4, while a value of the wrong type throws. In a
        // timeline request that becomes an error reply; applyTiming swallows it.
        AudioUnitHostTimingSettings settings;
        settings.tempo = request.value("tempo", 120.0);
        settings.numerator = request.value("numerator", std::int64_t(4));
        settings.denominator = request.value("denominator", std::int64_t(4));
        return settings;
    }

    // The editor's timeline: the settings the application read, at the rate
    // the unit was made for, stopped at the start.
    void prepareTimeline(const json& request) {
        // Made once, because the heartbeat keeps working with this object. Later changes go
        // through applyTiming, which updates it in place.
        if (timeline_) return fail("the timeline is already there");
        diagnosticName_ = request.value("name", std::string("Audio Unit"));
        try {
            timeline_ = std::make_unique<AudioUnitHostTimeline>(timingSettings(request), false, chain_->sampleRate());
        } catch (const AudioUnitHostTimeline::TimelineError& error) {
            return failCode(Editor::hostTimingUnavailable, error.what());
        }
        // Set before the reply and before prepare can start a heartbeat, so the first render
        // already reads this transport.
        tarvello::hostTimingSetTransport(timeline_->timing(), 0, true, false, 0);
        send({{"ok", true}, {"sampleRate", tarvello::hostTimingSampleRate(timeline_->timing())}});
    }

    // Never answers, not even an unreadable message: the caller waits for no reply.
    void applyTiming(const json& request) {
        try {
            // Without a timeline the settings are dropped; the later timeline request brings its
            // own.
            if (timeline_) timeline_->apply(timingSettings(request));
        } catch (const json::exception&) {
        }
    }

    // Readies the unit for idle renders in `channels` and starts them; the
    // format once made stays.
    void prepare(const json& request) {
        // A repeated prepare gets the existing format back, even if it asks for a different
        // channel count.
        if (heartbeat_) return send(formatReply());
        if (!timeline_) return fail("the unit has no timeline");
        const std::uint32_t channels = request.value("channels", 0u);
        const json unit = chain_->describe(0);
        const auto inputs = unit.value("inputs", 0u), outputs = unit.value("outputs", 0u);
        // Mono or stereo only, with inputs and outputs both equal to the request: asking for 2
        // channels of a unit with 1 input and 2 outputs is refused.
        if (channels < 1 || channels > 2 || inputs != channels || outputs != channels)
            return fail("the unit cannot render " + std::to_string(channels) + " channels");
        // The channel count is set before activation, and both come before the heartbeat can ask
        // for a render.
        chain_->setChannels(channels);
        chain_->activate();
        // Four blocks, two for input and two for output, even when the unit is mono. The pointers
        // taken below stay valid because buffers_ is not resized afterwards.
        buffers_.assign(2 * 2, std::vector<float>(Editor::heartbeatFrames, 0.0f));
        silence_ = {buffers_[0].data(), buffers_[1].data()};
        sink_ = {buffers_[2].data(), buffers_[3].data()};
        AudioUnitIdleHeartbeat::Hooks hooks;
        // The hooks capture this session, so the heartbeat must not outlive it; the destructor
        // shuts it down first.
        hooks.render = [this] { return renderIdle(); };
        hooks.selfTest = [this] { return selfTest(); };
        // An unreadable settings store leaves the timing as it is.
        hooks.settings = [this] {
            try {
                return AudioUnitHostTimingSettings::current();
            } catch (const std::exception&) {
                // Built from the values the timeline holds now, so handing them back changes
                // nothing.
                const tarvello::HostTimingRecord* timing = timeline_->timing();
                return AudioUnitHostTimingSettings{tarvello::hostTimingTempo(timing), tarvello::hostTimingNumerator(timing),
                                                   tarvello::hostTimingDenominator(timing)};
            }
        };
        // The unit is told its position rather than asking for it, and one delivery carries tempo
        // and transport together, so the same count serves both hooks.
        hooks.contextQueries = [this] { return chain_->positionDeliveries(0); };
        hooks.transportQueries = [this] { return chain_->positionDeliveries(0); };
        heartbeat_ = std::make_unique<AudioUnitIdleHeartbeat>(*timeline_, diagnosticName_, std::move(hooks));
        heartbeat_->start();
        // Honours a heartbeat request with running false that arrived before there was a heartbeat
        // to stop.
        if (!heartbeatRunning_) heartbeat_->stop();
        send(formatReply());
    }

    json formatReply() const {
        return {{"ok", true}, {"sampleRate", chain_->sampleRate()}, {"channels", chain_->channels()}};
    }

    // Renders one block from the timeline's current record and reports "ok", or "error" as soon as
    // one output sample is infinite or not a number. The heartbeat calls it through its render
    // hook.
    std::string renderIdle() {
        const tarvello::HostTimingRecord* timing = timeline_->timing();
        tarvello::insertshelper::TransportState transport;
        transport.samplePosition = tarvello::hostTimingSamplePosition(timing);
        transport.tempo = tarvello::hostTimingTempo(timing);
        transport.numerator = tarvello::hostTimingNumerator(timing);
        transport.denominator = tarvello::hostTimingDenominator(timing);
        transport.playing = tarvello::hostTimingIsPlaying(timing);
        transport.changed = tarvello::hostTimingIsChanged(timing);
        const std::uint32_t channels = chain_->channels();
        // Takes just the channels in use: a mono unit gets the first silence block and the first
        // sink block. prepare has limited the count to 2, so the range stays inside both vectors.
        std::vector<const float*> in(silence_.begin(), silence_.begin() + channels);
        std::vector<float*> out(sink_.begin(), sink_.begin() + channels);
        chain_->run(in, out, Editor::heartbeatFrames, transport);
        // Counts every completed run, including those whose output is then found to be bad.
        ++renders_;
        for (const float* channel : out)
            for (std::uint32_t i = 0; i < Editor::heartbeatFrames; ++i)
                if (!std::isfinite(channel[i])) return "error";
        return "ok";
    }

    // The heartbeat's transport is this timeline's record by construction; a
    // unit that takes time:Position must also have been told its tempo.
    bool selfTest() {
        const double expected = tarvello::hostTimingTempo(timeline_->timing());
        bool answered = true;
        // A unit without a time input has nothing to be told, so it starts out, and stays, as
        // having answered with the expected tempo.
        double delivered = expected;
        if (chain_->describe(0).value("timeInput", false)) {
            delivered = chain_->deliveredTempo(0);
            // The expected tempo is rounded to float before comparing. A tempo of 120.1 becomes
            // about 120.0999985 as a float, so a direct comparison with the double would fail
            // although the delivery was right.
            answered = chain_->positionDeliveries(0) > 0 && delivered == double(float(expected));
        }
        return tarvello::reportTimelineSelfTest(diagnosticName_, true, answered, delivered, expected);
    }

    // The reply grows with the stages reached: timing appears once there is a timeline, and the
    // counters once there is a heartbeat.
    json heartbeatStatus() const {
        json reply = {{"ok", true}, {"renders", renders_}};
        if (timeline_) {
            const tarvello::HostTimingRecord* timing = timeline_->timing();
            reply["timing"] = {{"tempo", tarvello::hostTimingTempo(timing)},
                               {"numerator", tarvello::hostTimingNumerator(timing)},
                               {"denominator", tarvello::hostTimingDenominator(timing)},
                               {"deliveries", chain_->positionDeliveries(0)}};
        }
        if (heartbeat_) {
            reply["successes"] = heartbeat_->successCount();
            reply["failures"] = heartbeat_->failureCount();
            reply["lastStatus"] = heartbeat_->lastStatus();
            reply["reports"] = heartbeat_->reports();
            reply["reason"] = heartbeat_->lastReason();
            // The key is left out while the self-test has no result, so a reader can tell "not
            // yet" from "failed".
            if (const auto passed = heartbeat_->selfTestPassed()) reply["selfTest"] = *passed;
        }
        return reply;
    }

    // The plug-in's own view inside the container `parent`, or the generic
    // view (with the loader's code) when there is none to show.
    void view(const json& request) {
        if (ui_) return fail("the view is already shown");
        std::string kind = "generic";
        int uiCode = 0;
        std::string uiError;
        const auto parent = request.value("parent", std::uint64_t(0));
        // With no parent window no UI is tried, and the answer is "generic" without a viewError.
        if (parent != 0) kind = loadUI(parent, uiCode, uiError);
        json reply = {{"ok", true}, {"view", kind}};
        // A UI that cannot be loaded does not fail the request: ok stays true, the kind is
        // "generic" and the reason travels here.
        if (uiCode != 0) reply["viewError"] = {{"code", uiCode}, {"text", uiError}};
        // Only these two kinds sit inside the container, so only they have a size the application
        // can use.
        if (kind == "x11" || kind == "gtk2") {
            const auto size = measuredSize();
            reply["width"] = size.first;
            reply["height"] = size.second;
        }
        send(reply);
    }

    // X11 UIs become children of the container; Gtk2 UIs go into a GtkPlug
    // the helper maps itself, since the container speaks no XEmbed. The view
    // kind, or "generic" with a loader code when nothing usable was found.
    std::string loadUI(std::uint64_t parent, int& code, std::string& error) {
        LilvWorld* world = chain_->world();
        const LilvPlugin* plugin = chain_->plugin(0);
        LilvUIs* uis = lilv_plugin_get_uis(plugin);
        if (!uis || lilv_uis_size(uis) == 0) {
            // The list may be null or merely empty, and an empty one still has to be freed.
            if (uis) lilv_uis_free(uis);
            code = Editor::noView;
            error = "The plug-in has no user interface.";
            return "generic";
        }
        LilvNode* x11 = lilv_new_uri(world, LV2_UI__X11UI);
        LilvNode* gtk = lilv_new_uri(world, LV2_UI__GtkUI);
        const LilvUI* chosen = nullptr;
        const LilvNode* chosenType = nullptr;
        std::string container;
        // All UIs are tried as X11 before any is tried as Gtk2, so a plug-in that lists a Gtk2 UI
        // first and an X11 UI second gets the X11 one.
        for (LilvNode* host : {x11, gtk}) {
            LILV_FOREACH (uis, i, uis) {
                const LilvUI* ui = lilv_uis_get(uis, i);
                const LilvNode* type = nullptr;
                // 1 means that suil can show the UI in this container type directly. Higher values
                // stand for wrapped UIs, which are not taken.
                if (lilv_ui_is_supported(ui, suil_ui_supported, host, &type) == 1) {
                    chosen = ui;
                    chosenType = type;
                    container = lilv_node_as_uri(host);
                    break;
                }
            }
            if (chosen) break;
        }
        std::string kind = "generic";
        LilvNode* external = lilv_new_uri(world, externalWidgetURI);
        if (!chosen)
            LILV_FOREACH (uis, i, uis) {
                const LilvUI* ui = lilv_uis_get(uis, i);
                // Suil is not asked about external UIs; the class in the plug-in's data decides.
                // They are considered only when nothing can be embedded.
                if (lilv_ui_is_a(ui, external)) {
                    chosen = ui;
                    chosenType = external;
                    container = externalWidgetURI;
                    break;
                }
            }
        if (!chosen) {
            code = Editor::noUsableView;
            error = "None of the plug-in's user interfaces can be shown here.";
        } else if (container == externalWidgetURI) {
            // Its own window: the editor window shows the generic view beside it.
            if (instantiateUI(chosen, chosenType, container, parent, code, error)) kind = "external";
        } else {
            kind = container == LV2_UI__X11UI ? "x11" : "gtk2";
            // Gtk is started only when a Gtk2 UI was chosen. The _check form returns false when
            // there is no display, where gtk_init would end the process.
            if (kind == "gtk2" && !gtk_init_check(nullptr, nullptr)) {
                code = Editor::noUsableView;
                error = "No display for the plug-in's user interface.";
                kind = "generic";
            } else if (!instantiateUI(chosen, chosenType, container, parent, code, error)) {
                kind = "generic";
            }
        }
        // Freed only now because chosen points into uis and chosenType may be the external node,
        // and instantiateUI reads both.
        lilv_node_free(x11);
        lilv_node_free(gtk);
        lilv_node_free(external);
        lilv_uis_free(uis);
        return kind;
    }

    // Loads the UI's binary through suil, with the features it may need, and places the resulting
    // widget according to the container type. On false, code and error say why. On true, ui_ is
    // set and the UI has been given the current port values.
    bool instantiateUI(const LilvUI* ui, const LilvNode* type, const std::string& container, std::uint64_t parent,
                       int& code, std::string& error) {
        char* bundle = lilv_file_uri_parse(lilv_node_as_uri(lilv_ui_get_bundle_uri(ui)), nullptr);
        char* binary = lilv_file_uri_parse(lilv_node_as_uri(lilv_ui_get_binary_uri(ui)), nullptr);
        if (!bundle || !binary) {
            // Either path may be the one that is missing; lilv_free accepts null.
            lilv_free(bundle);
            lilv_free(binary);
            code = Editor::badViewData;
            error = "The user interface names no loadable files.";
            return false;
        }
        // The two null callbacks are for port subscriptions, which are not offered. tick sends the
        // changed outputs without being asked.
        host_ = suil_host_new(&EditorSession::writePort, &EditorSession::portIndex, nullptr, nullptr);
        LilvInstance* instance = chain_->instance(0);
        // Lets the UI reach the extension data of the very instance that chain_ runs.
        dataAccess_.data_access = lilv_instance_get_descriptor(instance)->extension_data;
        resize_ = {this, &EditorSession::uiResized};
        // The sample rate is passed as a pointer to sampleRate_, and the zeroed entry ends the
        // list. The UI may keep these pointers, which is why they lead to members and not to
        // locals.
        options_ = {
            {LV2_OPTIONS_INSTANCE, 0, chain_->uridMap()->map(chain_->uridMap()->handle, LV2_PARAMETERS__sampleRate),
             sizeof(float), chain_->uridMap()->map(chain_->uridMap()->handle, LV2_ATOM__Float), &sampleRate_},
            {LV2_OPTIONS_INSTANCE, 0, 0, 0, 0, nullptr},
        };
        featureList_ = {
            {LV2_URID__map, chain_->uridMap()},
            {LV2_URID__unmap, chain_->uridUnmap()},
            {LV2_UI__resize, &resize_},
            {LV2_INSTANCE_ACCESS_URI, lilv_instance_get_handle(instance)},
            {LV2_DATA_ACCESS_URI, &dataAccess_},
            {LV2_UI__idleInterface, nullptr},
            {LV2_OPTIONS__options, options_.data()},
        };
        // Only an X11 UI is given the parent. A Gtk2 widget is put into a plug further down, and
        // an external UI opens its own window.
        if (container == LV2_UI__X11UI)
            featureList_.push_back({LV2_UI__parent, reinterpret_cast<void*>(static_cast<std::uintptr_t>(parent))});
        // The callback only sets a flag, and tick acts on it later, so the UI is not torn down
        // from inside its own call.
        externalHost_ = {[](LV2UI_Controller) { externalUIClosed = true; }, "Tarvello Inserts"};
        if (container == externalWidgetURI) featureList_.push_back({externalHostURI, &externalHost_});
        std::vector<const LV2_Feature*> features;
        // Addresses are taken only after the last push_back, since growing the vector would move
        // the entries. The null pointer ends the array.
        for (auto& feature : featureList_) features.push_back(&feature);
        features.push_back(nullptr);
        // The session is passed as the controller and comes back as the first argument of
        // writePort and portIndex. ports_ is already filled by open, so symbols can be looked up
        // during construction.
        ui_ = suil_instance_new(host_, this, container.c_str(), lilv_node_as_uri(lilv_plugin_get_uri(chain_->plugin(0))),
                                lilv_node_as_uri(lilv_ui_get_uri(ui)), lilv_node_as_uri(type), bundle, binary,
                                features.data());
        lilv_free(bundle);
        lilv_free(binary);
        if (!ui_) {
            code = Editor::uiInstantiationFailed;
            error = "The plug-in's user interface could not be created.";
            return false;
        }
        idle_ = static_cast<const LV2UI_Idle_Interface*>(suil_instance_extension_data(ui_, LV2_UI__idleInterface));
        // What this pointer means depends on the container: an external widget struct, a GtkWidget
        // or an X11 window id.
        void* widget = suil_instance_get_widget(ui_);
        if (!widget) {
            code = Editor::noWidget;
            error = "The plug-in's user interface gave no view.";
            return false;
        }
        if (container == externalWidgetURI) {
            external_ = static_cast<ExternalUIWidget*>(widget);
            external_->show(external_);
        } else if (container == LV2_UI__GtkUI) {
            GtkWidget* plug = gtk_plug_new(static_cast<GdkNativeWindow>(parent));
            gtk_container_add(GTK_CONTAINER(plug), static_cast<GtkWidget*>(widget));
            gtk_widget_show_all(plug);
            // For an embedded plug, showing the widgets leaves the mapping of the window to the
            // embedder, so the window is mapped here by hand.
            gdk_window_show(gtk_widget_get_window(plug));
            GtkRequisition wanted{};
            gtk_widget_size_request(static_cast<GtkWidget*>(widget), &wanted);
            // An empty request is not recorded, which leaves measuredSize to read the window's
            // geometry.
            if (wanted.width > 0 && wanted.height > 0) reported_ = {wanted.width, wanted.height};
            plugWindow_ = GDK_WINDOW_XID(gtk_widget_get_window(plug));
        } else {
            childWindow_ = reinterpret_cast<std::uintptr_t>(widget);
        }
        // A new UI starts with its own idea of the values, so it is given those of the instance,
        // including any restored before the view was shown.
        echoAllPorts();
        return true;
    }

    // The UI's size: what it asked for, else its window's own geometry (some
    // toolkits never call ui:resize).
    std::pair<int, int> measuredSize() {
        // A size the UI asked for wins over the window's geometry, even if the window has not
        // followed yet.
        if (reported_) return *reported_;
        const std::uint64_t window = childWindow_ ? childWindow_ : plugWindow_;
        // Generic and external views set neither window, so their size is 0 by 0.
        if (window == 0) return {0, 0};
        // A connection of the helper's own, opened on first need and kept until the destructor
        // closes it.
        if (!display_) display_ = XOpenDisplay(nullptr);
        if (!display_) return {0, 0};
        XWindowAttributes attributes{};
        if (!XGetWindowAttributes(display_, Window(window), &attributes)) return {0, 0};
        return {attributes.width, attributes.height};
    }

    void echoAllPorts() {
        // Restores and presets are allowed before a view exists; the UI catches up when
        // instantiateUI calls this.
        if (!ui_) return;
        for (auto& port : ports_) {
            const float value = *chain_->control(0, port.index);
            // Recorded so that the next tick does not send an unchanged output again.
            port.lastSent = value;
            suil_instance_port_event(ui_, port.index, sizeof(float), 0, &value);
        }
    }

    static void writePort(SuilController controller, std::uint32_t index, std::uint32_t size, std::uint32_t protocol,
                          const void* buffer) {
        auto* self = static_cast<EditorSession*>(controller);
        // Only plain control values reach the instance; atom messages of a UI
        // have no place in an offline host's state.
        if (protocol != 0 || size != sizeof(float) || !self->chain_->isControlInput(0, index)) return;
        const float value = *static_cast<const float*>(buffer);
        float* control = self->chain_->control(0, index);
        // A value already in place raises no event. This stops loops: if the application sets 0.5
        // and the UI writes 0.5 back, nothing is sent.
        if (!control || *control == value) return;
        *control = value;
        self->send({{"event", "port"}, {"symbol", self->chain_->portSymbol(0, index)}, {"value", value}});
    }

    static std::uint32_t portIndex(SuilController controller, const char* symbol) {
        auto* self = static_cast<EditorSession*>(controller);
        for (const auto& port : self->ports_)
            if (port.symbol == symbol) return port.index;
        // Reached for symbols that are not in ports_, which holds just what controlPorts listed.
        return LV2UI_INVALID_PORT_INDEX;
    }

    static int uiResized(LV2UI_Feature_Handle handle, int width, int height) {
        auto* self = static_cast<EditorSession*>(handle);
        // A non-zero result tells the UI that the resize was refused, and the last good size
        // stays.
        if (width <= 0 || height <= 0) return 1;
        self->reported_ = {width, height};
        self->send({{"event", "resize"}, {"width", width}, {"height", height}});
        return 0;
    }

    // Declared first and so destroyed last among the members. The timeline and the heartbeat come
    // later in the list, with the heartbeat destroyed before the timeline it refers to.
    std::unique_ptr<PluginChain> chain_;
    std::vector<Port> ports_;
    std::vector<std::vector<float>> buffers_;
    // silence_ and sink_ own nothing; they point into buffers_.
    std::vector<const float*> silence_;
    std::vector<float*> sink_;
    std::unique_ptr<AudioUnitHostTimeline> timeline_;
    std::unique_ptr<AudioUnitIdleHeartbeat> heartbeat_;
    std::string diagnosticName_ = "Audio Unit";
    // The wanted state, kept even while there is no heartbeat.
    bool heartbeatRunning_ = true;
    std::uint64_t renders_ = 0;
    SuilHost* host_ = nullptr;
    SuilInstance* ui_ = nullptr;
    const LV2UI_Idle_Interface* idle_ = nullptr;
    ExternalUIWidget* external_ = nullptr;
    // This and the next two are members because the UI's features point at them for as long as it
    // lives.
    ExternalUIHost externalHost_{};
    LV2_Extension_Data_Feature dataAccess_{};
    LV2UI_Resize resize_{};
    // A float copy of the rate, because the option is declared as an atom Float.
    float sampleRate_ = 48000;
    std::vector<LV2_Options_Option> options_;
    std::vector<LV2_Feature> featureList_;
    std::optional<std::pair<int, int>> reported_;
    std::uint64_t childWindow_ = 0;
    std::uint64_t plugWindow_ = 0;
    Display* display_ = nullptr;
};

// Passed as user data to both callbacks. It lives in main, which stays in g_main_loop_run while
// they are in use.
struct Loop {
    GMainLoop* loop;
    EditorSession* session;
};

gboolean onRequest(GIOChannel*, GIOCondition condition, gpointer data) {
    auto* state = static_cast<Loop*>(data);
    // A hangup ends the helper at once, without reading requests that may still be queued.
    // Returning FALSE removes the watch.
    if (condition & (G_IO_HUP | G_IO_ERR)) {
        g_main_loop_quit(state->loop);
        return FALSE;
    }
    // Reads until the socket is empty. The zero timeout keeps the call from blocking, so timedOut
    // simply means that nothing is left and the loop can go back to ticks and drawing.
    for (;;) {
        SeqPacketChannel::Received received;
        const auto status = state->session->channel.receive(received, std::chrono::milliseconds(0));
        if (status == SeqPacketChannel::Status::timedOut) return TRUE;
        if (status == SeqPacketChannel::Status::closed) {
            g_main_loop_quit(state->loop);
            return FALSE;
        }
        // No request uses a passed descriptor, so it is closed here to keep it from leaking.
        if (received.descriptor >= 0) close(received.descriptor);
        bool keepGoing = true;
        // Exceptions must not travel through GLib's C code. Unreadable CBOR and missing keys end
        // up here too, and the helper carries on after the error reply.
        try {
            keepGoing = state->session->handle(json::from_cbor(received.message));
        } catch (const std::exception& e) {
            state->session->fail(e.what());
        }
        if (!keepGoing) {
            g_main_loop_quit(state->loop);
            return FALSE;
        }
    }
}

gboolean onTick(gpointer data) {
    auto* state = static_cast<Loop*>(data);
    if (!state->session->tick()) g_main_loop_quit(state->loop);
    // The timer may stay registered even after a quit, since the loop stops dispatching it.
    return TRUE;
}

}  // namespace

int main() {
    // The kernel then kills the helper when its parent dies. It covers only a parent that is still
    // alive at this point.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    tarvello::insertshelper::endWhenApplicationIsGone(STDIN_FILENO);
    // Plug-in UIs draw from this thread only.
    XInitThreads();
    // Made after XInitThreads, which has to come before other Xlib calls, and destroyed when main
    // returns, after the loop has ended.
    EditorSession session;
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    Loop state{loop, &session};
    GIOChannel* input = g_io_channel_unix_new(STDIN_FILENO);
    g_io_add_watch(input, GIOCondition(G_IO_IN | G_IO_HUP | G_IO_ERR), &onRequest, &state);
    // Requests and ticks share this one loop and thread, so the session needs no locks between
    // them.
    g_timeout_add(Editor::heartbeatIntervalMilliseconds, &onTick, &state);
    g_main_loop_run(loop);
    g_io_channel_unref(input);
    g_main_loop_unref(loop);
    return 0;
}
