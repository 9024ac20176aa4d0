/*
 * Hosts LV2 plug-ins in a row and passes audio blocks through them, one unit after another. A
 * shared table maps URIs to ids for the units and the presets, and each unit owns its plug-in
 * instance, its port buffers and the feature list it was instantiated with. A plug-in is looked up
 * by its codes or URI, loaded, given its state or a preset, activated, optionally probed for
 * latency and then run block by block. Worker jobs and their responses are finished inside the
 * same block. Port pointers handed to a plug-in point into its unit, so a unit has to stay in
 * place while its instance lives.
 */
#include "InsertsHelper/PluginChain.h"

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>

#include <lv2/atom/atom.h>
#include <lv2/atom/forge.h>
#include <lv2/buf-size/buf-size.h>
#include <lv2/core/lv2.h>
#include <lv2/log/log.h>
#include <lv2/midi/midi.h>
#include <lv2/options/options.h>
#include <lv2/parameters/parameters.h>
#include <lv2/presets/presets.h>
#include <lv2/resize-port/resize-port.h>
#include <lv2/state/state.h>
#include <lv2/time/time.h>
#include <lv2/urid/urid.h>
#include <lv2/worker/worker.h>
#include <lv2/units/units.h>

#include "Platform/Bundle/Bundle.h"
#include "Tarvello/Inserts/InsertsUnitIdentity.h"
#include "Tarvello/Inserts/LilvPluginFacts.h"

namespace tarvello::insertshelper {
namespace {

// Lower bound for an atom port's buffer; classifyPorts() raises it for a port that asks for more.
constexpr std::uint32_t atomBufferBytes = 16384;
// Block length of a latency probe, cut to maxFrames_ where that is smaller.
constexpr std::uint32_t probeFrames = 512;
// Ends the probing of a plug-in whose latency value never settles, NaN included, because NaN
// doesn't equal itself.
constexpr int probeRunsLimit = 64;

// The handle and the message type are ignored, so messages of different severity end up on stderr
// alike. The return value is the count from vfprintf.
int logPrintf(LV2_Log_Handle, LV2_URID, const char* format, ...) {
    va_list args;
    va_start(args, format);
    const int n = std::vfprintf(stderr, format, args);
    va_end(args);
    return n;
}

int logVprintf(LV2_Log_Handle, LV2_URID, const char* format, va_list args) { return std::vfprintf(stderr, format, args); }

}  // namespace

// The host side that the units of one chain share: the URI table, the log and a cache of lilv
// nodes. The feature structs carry `this` as their handle, so the object must not move while a
// plug-in holds them.
class HostFeatures {
public:
    explicit HostFeatures(LilvWorld* world) : world_(world) {
        map_ = {this, &HostFeatures::mapURI};
        unmap_ = {this, &HostFeatures::unmapURI};
        log_ = {this, &logPrintf, &logVprintf};
    }

    // Ids start at 1, because LV2 keeps 0 for "no URID". The id is the size of the list after the
    // append: the first URI gets 1 and sits at uris_[0]. A URI seen before gets its earlier id
    // back, so plug-ins can compare ids instead of strings.
    LV2_URID map(const char* uri) {
        const auto found = ids_.find(uri);
        if (found != ids_.end()) return found->second;
        uris_.emplace_back(uri);
        const auto id = static_cast<LV2_URID>(uris_.size());
        ids_.emplace(uri, id);
        return id;
    }
    // The reverse of map(): id 1 reads uris_[0]. Zero and ids not handed out yet give null, which
    // storeProperty() relies on to turn down unknown keys.
    const char* unmap(LV2_URID id) const { return id >= 1 && id <= uris_.size() ? uris_[id - 1].c_str() : nullptr; }

    LV2_URID_Map* mapFeature() { return &map_; }
    LV2_URID_Unmap* unmapFeature() { return &unmap_; }
    LV2_Log_Log* logFeature() { return &log_; }

    LilvWorld* world() const { return world_; }
    // The cache keeps ownership, so callers must not free the node. A URI is made into a node once
    // and reused for later ports and units.
    LilvNode* node(const char* uri) {
        auto& slot = nodes_[uri];
        if (!slot) slot = lilv_new_uri(world_, uri);
        return slot;
    }
    // The nodes belong to the world, so this has to run before lilv_world_free(); PluginChain's
    // destructor keeps that order.
    ~HostFeatures() {
        for (auto& [uri, node] : nodes_) lilv_node_free(node);
    }

private:
    static LV2_URID mapURI(LV2_URID_Map_Handle handle, const char* uri) { return static_cast<HostFeatures*>(handle)->map(uri); }
    static const char* unmapURI(LV2_URID_Unmap_Handle handle, LV2_URID id) {
        return static_cast<HostFeatures*>(handle)->unmap(id);
    }

    LilvWorld* world_;
    std::map<std::string, LV2_URID> ids_;
    // A deque, because appending leaves the existing strings where they are: plug-ins may keep the
    // pointers that unmap() gave them.
    std::deque<std::string> uris_;
    std::map<std::string, LilvNode*> nodes_;
    LV2_URID_Map map_;
    LV2_URID_Unmap unmap_;
    LV2_Log_Log log_;
};

// One plug-in instance with the buffers its ports are connected to. The order is constructor,
// instantiate(), connect(), activate(), run(). Methods that reach for instance_ need a successful
// instantiate() first. The options and features point at members of this object, so it must be
// neither copied nor moved once built; the chain holds it through a unique_ptr.
class PluginUnit {
public:
    enum class Kind { audioIn, audioOut, sideIn, controlIn, controlOut, atomIn, atomOut, other };

    PluginUnit(const LilvPlugin* plugin, HostFeatures& host, double rate, std::uint32_t maxFrames)
        : plugin_(plugin), host_(host), maxFrames_(maxFrames) {
        // Has to come first: the sequence size option below is taken from the atom buffers that
        // this call sizes.
        classifyPorts();
        rate_ = float(rate);
        minBlock_ = 1;
        maxBlock_ = std::int32_t(maxFrames);
        sequenceSize_ = std::int32_t(largestAtomBuffer());
        const LV2_URID floatType = host.map(LV2_ATOM__Float), intType = host.map(LV2_ATOM__Int);
        // The options hold pointers to the members, not values, so rate_, the block sizes and
        // sequenceSize_ have to be set and stay alive as long as the plug-in may read them. The
        // entry with key 0 ends the array.
        options_ = {
            {LV2_OPTIONS_INSTANCE, 0, host.map(LV2_PARAMETERS__sampleRate), sizeof(float), floatType, &rate_},
            {LV2_OPTIONS_INSTANCE, 0, host.map(LV2_BUF_SIZE__minBlockLength), sizeof(std::int32_t), intType, &minBlock_},
            {LV2_OPTIONS_INSTANCE, 0, host.map(LV2_BUF_SIZE__maxBlockLength), sizeof(std::int32_t), intType, &maxBlock_},
            {LV2_OPTIONS_INSTANCE, 0, host.map(LV2_BUF_SIZE__nominalBlockLength), sizeof(std::int32_t), intType, &maxBlock_},
            {LV2_OPTIONS_INSTANCE, 0, host.map(LV2_BUF_SIZE__sequenceSize), sizeof(std::int32_t), intType, &sequenceSize_},
            {LV2_OPTIONS_INSTANCE, 0, 0, 0, 0, nullptr},
        };
        schedule_ = {this, &PluginUnit::scheduleWork};
        // Besides the real interfaces, two entries carry no data: their mere presence tells the
        // plug-in that blocks have an upper bound and that the host deals with default state.
        featureList_ = {
            {LV2_URID__map, host.mapFeature()},
            {LV2_URID__unmap, host.unmapFeature()},
            {LV2_LOG__log, host.logFeature()},
            {LV2_OPTIONS__options, options_.data()},
            {LV2_BUF_SIZE__boundedBlockLength, nullptr},
            {LV2_STATE__loadDefaultState, nullptr},
            {LV2_WORKER__schedule, &schedule_},
        };
        // Takes addresses inside featureList_, so that vector must not grow after this point. LV2
        // expects the pointer array to end with a null, which is pushed last.
        for (auto& feature : featureList_) features_.push_back(&feature);
        features_.push_back(nullptr);
        lv2_atom_forge_init(&forge_, host.mapFeature());
    }

    // LV2 wants deactivate() to pair with an earlier activate(), so a unit that was never
    // activated is only freed. If instantiation failed there is nothing to free.
    ~PluginUnit() {
        if (instance_) {
            if (active_) lilv_instance_deactivate(instance_);
            lilv_instance_free(instance_);
        }
    }

    // The extension interfaces can only be asked for once an instance exists. Both may come back
    // null, and their users check for that. Work scheduled while the plug-in is still
    // instantiating finds worker_ null and is turned down by scheduleWork().
    bool instantiate(double rate) {
        instance_ = lilv_plugin_instantiate(plugin_, rate, features_.data());
        if (!instance_) return false;
        worker_ = static_cast<const LV2_Worker_Interface*>(lilv_instance_get_extension_data(instance_, LV2_WORKER__interface));
        state_ = static_cast<const LV2_State_Interface*>(lilv_instance_get_extension_data(instance_, LV2_STATE__interface));
        return true;
    }

    std::uint32_t audioInputs() const { return std::uint32_t(audioIn_.size()); }
    std::uint32_t audioOutputs() const { return std::uint32_t(audioOut_.size()); }
    bool hasTimeInput() const { return !timeInputs_.empty(); }
    // lilv hands over the name node, so it is freed after its text has been copied; a plug-in
    // without a name gives an empty string.
    std::string name() const {
        LilvNode* n = lilv_plugin_get_name(plugin_);
        std::string text = n ? lilv_node_as_string(n) : "";
        lilv_node_free(n);
        return text;
    }

    // Calling it again on an active unit does nothing, so the plug-in's running state is kept.
    // reset() is the call that clears it.
    void activate() {
        if (!active_) lilv_instance_activate(instance_);
        active_ = true;
    }
    // A deactivate and activate pair is LV2's way to clear delay lines and other signal history.
    // Control values stay, and a unit that was inactive ends up active. sentPosition_ also stays
    // set, so a position sent earlier isn't sent again until the transport reports a change.
    void reset() {
        if (active_) lilv_instance_deactivate(instance_);
        lilv_instance_activate(instance_);
        active_ = true;
    }

    // Runs one block. Audio ports are connected anew each time because the buffers change from
    // block to block; the other ports keep their connection from connect(). `frames` must not
    // exceed maxFrames_, the size the plug-in was promised, and `in` and `out` need at least one
    // entry if the unit has such ports.
    void run(const std::vector<const float*>& in, const std::vector<float*>& out, std::uint32_t frames,
             const TransportState* transport) {
        // A plug-in with more inputs than there are channels gets the last channel again: with one
        // channel, inputs 0 and 1 both read in[0].
        for (std::size_t i = 0; i < audioIn_.size(); ++i)
            lilv_instance_connect_port(instance_, audioIn_[i], const_cast<float*>(in[std::min(i, in.size() - 1)]));
        for (std::size_t i = 0; i < audioOut_.size(); ++i)
            lilv_instance_connect_port(instance_, audioOut_[i], out[std::min(i, out.size() - 1)]);
        for (std::uint32_t port : atomIn_) prepareAtomInput(port, transport);
        for (std::uint32_t port : atomOut_) {
            // LV2 hosts announce the room in an output atom port through its header: the type is
            // Chunk and the size is the capacity after the header. A 16384-byte buffer announces
            // 16376 bytes. The plug-in overwrites this header with its own sequence, so it must be
            // written again before each run.
            auto* atom = reinterpret_cast<LV2_Atom*>(atomBuffers_[port].data());
            atom->size = std::uint32_t(atomBuffers_[port].size() - sizeof(LV2_Atom));
            atom->type = host_.map(LV2_ATOM__Chunk);
        }
        lilv_instance_run(instance_, frames);
        // Responses go back after run() and before end_run(), in the order they were queued. Each
        // one is taken off the queue before its delivery, because work_response may schedule more
        // work, whose responses are appended and then delivered by this same loop.
        while (!responses_.empty()) {
            const auto response = std::move(responses_.front());
            responses_.pop_front();
            if (worker_ && worker_->work_response)
                worker_->work_response(lilv_instance_get_handle(instance_), std::uint32_t(response.size()), response.data());
        }
        if (worker_ && worker_->end_run) worker_->end_run(lilv_instance_get_handle(instance_));
    }

    // Latency in frames once two silent runs agree.
    double probeLatency() {
        if (!latencyPort_) return 0;
        std::vector<float> silence(maxFrames_, 0.0f), sink(maxFrames_, 0.0f);
        // At least one entry even for a unit without audio inputs or outputs, because run() takes
        // size() - 1 as the last valid index.
        std::vector<const float*> in(std::max<std::size_t>(audioIn_.size(), 1), silence.data());
        std::vector<float*> out(std::max<std::size_t>(audioOut_.size(), 1), sink.data());
        // Each output gets a buffer of its own, so a plug-in with several outputs doesn't write
        // them over one another. `sink` is only left in place when there are no outputs.
        std::vector<std::vector<float>> outs(audioOut_.size(), std::vector<float>(maxFrames_));
        for (std::size_t i = 0; i < outs.size(); ++i) out[i] = outs[i].data();
        TransportState stopped;
        float previous = NAN;
        for (int i = 0; i < probeRunsLimit; ++i) {
            run(in, out, std::min(probeFrames, maxFrames_), &stopped);
            const float now = controls_[*latencyPort_];
            // The first run has nothing to compare with. If the port says 0, then 256, then 256,
            // the loop ends after the third run and the result is 256.
            if (i > 0 && now == previous) break;
            previous = now;
        }
        const double latency = controls_[*latencyPort_];
        reset();
        // The baseline for latencyMoved() is read after the reset, since a plug-in may write the
        // port when it is activated.
        knownLatency_ = controls_[*latencyPort_];
        return latency;
    }

    // What the latency port says now, without running; 0 without one.
    double currentLatency() const { return latencyPort_ ? double(controls_[*latencyPort_]) : 0.0; }
    // The last run left another latency than the one known before it.
    bool latencyMoved() {
        if (!latencyPort_) return false;
        const float now = controls_[*latencyPort_];
        if (now == knownLatency_ || (std::isnan(now) && std::isnan(knownLatency_))) return false;
        const bool wasKnown = !std::isnan(knownLatency_);
        knownLatency_ = now;
        return wasKnown;
    }

    std::uint64_t deliveries() const { return deliveries_; }
    // Latency changes the unit reported while it ran.
    std::uint64_t latencyChanges = 0;
    // The tempo as it was sent, already rounded to float; 0 until a position has gone out.
    double deliveredTempo() const { return deliveredTempo_; }

    // Starts from atomBufferBytes, so the sequence size option has a usable value even for a
    // plug-in without atom ports.
    std::size_t largestAtomBuffer() const {
        std::size_t largest = atomBufferBytes;
        for (const auto& buffer : atomBuffers_) largest = std::max(largest, buffer.size());
        return largest;
    }

    // Gives the URI, the input control values by port symbol, and the plug-in's own properties.
    // Symbols and URIs are stored instead of port indexes and URIDs because the ids depend on the
    // order in which this process met the URIs. The properties arrive through storeProperty()
    // while save() runs.
    nlohmann::json saveState() {
        nlohmann::json ports = nlohmann::json::object();
        for (std::uint32_t port : controlIn_) ports[symbol(port)] = controls_[port];
        properties_ = nlohmann::json::object();
        if (state_ && state_->save)
            state_->save(lilv_instance_get_handle(instance_), &PluginUnit::storeProperty, this,
                         LV2_STATE_IS_POD | LV2_STATE_IS_PORTABLE, features_.data());
        nlohmann::json state = nlohmann::json::object();
        state["uri"] = lilv_node_as_uri(lilv_plugin_get_uri(plugin_));
        state["ports"] = std::move(ports);
        state["properties"] = std::move(properties_);
        return state;
    }

    // An empty result means success. Control values are set first and stay set even if a property
    // is rejected afterwards. Ports that the state doesn't mention, or gives no number for, keep
    // their value, and unknown symbols are ignored.
    std::string restoreState(const nlohmann::json& state) {
        if (!state.is_object()) return "state is not a dictionary";
        if (const auto ports = state.find("ports"); ports != state.end() && ports->is_object()) {
            for (std::uint32_t port : controlIn_) {
                const auto value = ports->find(symbol(port));
                if (value != ports->end() && value->is_number()) controls_[port] = value->get<float>();
            }
        }
        const auto properties = state.find("properties");
        // Without properties the plug-in's restore() isn't called at all, and that counts as
        // success. The same goes for a plug-in without a restore function.
        if (properties == state.end() || !properties->is_object() || properties->empty()) return {};
        if (!state_ || !state_->restore) return {};
        restoring_.clear();
        for (const auto& [key, entry] : properties->items()) {
            if (!entry.is_object()) return "state property " + key + " is not a dictionary";
            const auto type = entry.find("type");
            const auto value = entry.find("value");
            const auto flags = entry.find("flags");
            // The value has to be a binary JSON value, which plain JSON text doesn't bring back on
            // parsing; a binary encoding such as CBOR does.
            if (type == entry.end() || !type->is_string() || value == entry.end() || !value->is_binary())
                return "state property " + key + " lacks its type or value";
            // Key and type are mapped back to this process's ids, so the plug-in can look them up
            // with the URIDs it got from the same table. Missing or non-integer flags count as POD
            // and portable.
            restoring_[host_.map(key.c_str())] = {host_.map(type->get<std::string>().c_str()),
                                                  flags != entry.end() && flags->is_number_integer()
                                                      ? flags->get<std::uint32_t>()
                                                      : std::uint32_t(LV2_STATE_IS_POD | LV2_STATE_IS_PORTABLE),
                                                  value->get_binary()};
        }
        // retrieveProperty() hands out pointers into restoring_, so the map may only be cleared
        // once restore() has returned.
        const LV2_State_Status status = state_->restore(lilv_instance_get_handle(instance_), &PluginUnit::retrieveProperty,
                                                        this, LV2_STATE_IS_POD | LV2_STATE_IS_PORTABLE, features_.data());
        restoring_.clear();
        return status == LV2_STATE_SUCCESS ? std::string() : "the plug-in refused its state (" + std::to_string(status) + ")";
    }

    // Only input control ports can be set; an output's symbol returns false like an unknown one.
    // The plug-in reads the value on its next run, because the port is connected straight to
    // controls_.
    bool setControl(const std::string& wanted, float value) {
        for (std::uint32_t port : controlIn_)
            if (symbol(port) == wanted) {
                controls_[port] = value;
                return true;
            }
        return false;
    }

    // The editor's view of the unit: every control port with its range.
    nlohmann::json controlPorts() {
        const std::uint32_t count = lilv_plugin_get_num_ports(plugin_);
        std::vector<float> minimum(count), maximum(count), defaults(count);
        // lilv reports a limit or default that the plug-in doesn't state as NaN, which the
        // fallbacks below replace.
        lilv_plugin_get_port_ranges_float(plugin_, minimum.data(), maximum.data(), defaults.data());
        LilvNode* control = host_.node(LV2_CORE__ControlPort);
        LilvNode* input = host_.node(LV2_CORE__InputPort);
        LilvNode* toggled = host_.node(LV2_CORE__toggled);
        LilvNode* integer = host_.node(LV2_CORE__integer);
        LilvNode* unitOf = host_.node(LV2_UNITS__unit);
        LilvNode* unitSymbol = host_.node(LV2_UNITS__symbol);
        // The symbol of the port's unit ("dB", "ms"), from the units vocabulary or the plug-in's own unit.
        const auto unitText = [&](const LilvPort* port) {
            std::string text;
            if (LilvNode* unit = lilv_port_get(plugin_, port, unitOf)) {
                if (LilvNode* symbol = lilv_world_get(host_.world(), unit, unitSymbol, nullptr)) {
                    if (lilv_node_is_string(symbol)) text = lilv_node_as_string(symbol);
                    lilv_node_free(symbol);
                }
                lilv_node_free(unit);
            }
            return text;
        };
        nlohmann::json ports = nlohmann::json::array();
        for (std::uint32_t i = 0; i < count; ++i) {
            const LilvPort* port = lilv_plugin_get_port_by_index(plugin_, i);
            if (!lilv_port_is_a(plugin_, port, control)) continue;
            LilvNode* name = lilv_port_get_name(plugin_, port);
            // Only NaN is replaced, an infinite value passes through. A port without a default
            // takes its minimum, and without that too it takes 0: a minimum of -20 and no default
            // shows -20.
            const auto finite = [](float v, float fallback) { return std::isnan(v) ? fallback : v; };
            ports.push_back({{"index", i},
                             {"symbol", symbol(i)},
                             {"name", name ? lilv_node_as_string(name) : symbol(i)},
                             {"minimum", finite(minimum[i], 0.0f)},
                             {"maximum", finite(maximum[i], 1.0f)},
                             {"default", finite(defaults[i], finite(minimum[i], 0.0f))},
                             {"value", controls_[i]},
                             {"output", !lilv_port_is_a(plugin_, port, input)},
                             {"toggled", bool(lilv_port_has_property(plugin_, port, toggled))},
                             {"integer", bool(lilv_port_has_property(plugin_, port, integer))},
                             {"unit", unitText(port)}});
            lilv_node_free(name);
        }
        return ports;
    }
    // The value of a control port, none for other ports.
    float* control(std::uint32_t port) {
        if (port >= controls_.size() || !atomBuffers_[port].empty()) return nullptr;
        const bool audio = std::find(audioIn_.begin(), audioIn_.end(), port) != audioIn_.end() ||
                           std::find(audioOut_.begin(), audioOut_.end(), port) != audioOut_.end() ||
                           std::find(sideIn_.begin(), sideIn_.end(), port) != sideIn_.end() ||
                           std::find(sideOut_.begin(), sideOut_.end(), port) != sideOut_.end() ||
                           std::find(others_.begin(), others_.end(), port) != others_.end();
        return audio ? nullptr : &controls_[port];
    }
    bool isControlInput(std::uint32_t port) const {
        return std::find(controlIn_.begin(), controlIn_.end(), port) != controlIn_.end();
    }
    std::string portSymbol(std::uint32_t port) const { return symbol(port); }
    LilvInstance* instance() { return instance_; }
    const LilvPlugin* plugin() const { return plugin_; }
    const LV2_Feature* const* features() const { return features_.data(); }

private:
    // A property of the state being restored, with type already mapped to an id of this process.
    // The bytes are owned here so that the plug-in can read them during restore().
    struct StoredProperty {
        LV2_URID type;
        std::uint32_t flags;
        std::vector<std::uint8_t> bytes;
    };

    // lilv keeps ownership of the symbol node, unlike the name node, so it isn't freed.
    std::string symbol(std::uint32_t port) const {
        return lilv_node_as_string(lilv_port_get_symbol(plugin_, lilv_plugin_get_port_by_index(plugin_, port)));
    }

    // Sorts the ports by class and direction and gives each a starting value or buffer. The
    // vectors it fills keep their size afterwards, which matters because connectFixedPorts() gives
    // their addresses to the plug-in.
    void classifyPorts() {
        const std::uint32_t count = lilv_plugin_get_num_ports(plugin_);
        controls_.assign(count, 0.0f);
        std::vector<float> minimum(count), maximum(count), defaults(count);
        lilv_plugin_get_port_ranges_float(plugin_, minimum.data(), maximum.data(), defaults.data());
        atomBuffers_.resize(count);
        zeros_.assign(maxFrames_, 0.0f);
        LilvNode* input = host_.node(LV2_CORE__InputPort);
        LilvNode* audio = host_.node(LV2_CORE__AudioPort);
        LilvNode* control = host_.node(LV2_CORE__ControlPort);
        LilvNode* atom = host_.node(LV2_ATOM__AtomPort);
        LilvNode* sideChain = host_.node(LV2_CORE_PREFIX "isSideChain");
        LilvNode* reportsLatency = host_.node(LV2_CORE__reportsLatency);
        LilvNode* position = host_.node(LV2_TIME__Position);
        LilvNode* minimumSize = host_.node(LV2_RESIZE_PORT__minimumSize);
        for (std::uint32_t i = 0; i < count; ++i) {
            const LilvPort* port = lilv_plugin_get_port_by_index(plugin_, i);
            const bool isInput = lilv_port_is_a(plugin_, port, input);
            if (lilv_port_is_a(plugin_, port, audio)) {
                if (lilv_port_has_property(plugin_, port, sideChain))
                    (isInput ? sideIn_ : sideOut_).push_back(i);
                else
                    (isInput ? audioIn_ : audioOut_).push_back(i);
            } else if (lilv_port_is_a(plugin_, port, control)) {
                // The starting value is the default, else the minimum, else 0.
                controls_[i] = std::isnan(defaults[i]) ? (std::isnan(minimum[i]) ? 0.0f : minimum[i]) : defaults[i];
                if (isInput) {
                    controlIn_.push_back(i);
                } else if (lilv_port_has_property(plugin_, port, reportsLatency)) {
                    latencyPort_ = i;
                }
            } else if (lilv_port_is_a(plugin_, port, atom)) {
                // At least the size the plug-in asks for, so its events fit.
                std::size_t bytes = atomBufferBytes;
                if (LilvNode* minimum = lilv_port_get(plugin_, port, minimumSize)) {
                    if (lilv_node_is_int(minimum) && lilv_node_as_int(minimum) > 0)
                        bytes = std::max(bytes, std::size_t(lilv_node_as_int(minimum)));
                    lilv_node_free(minimum);
                }
                // Rounds up to a multiple of 8, the alignment that atoms are padded to: 20001
                // bytes become 20008. A non-empty buffer also marks the port as an atom port for
                // control() and connectFixedPorts().
                atomBuffers_[i].assign((bytes + 7) / 8 * 8, 0);
                if (isInput) {
                    atomIn_.push_back(i);
                    // Only ports that declare support for time positions get them; other atom
                    // inputs receive an empty sequence.
                    if (lilv_port_supports_event(plugin_, port, position)) timeInputs_.push_back(i);
                } else {
                    atomOut_.push_back(i);
                }
            } else {
                others_.push_back(i);
            }
        }
        const auto designated = [&](const char* designation, const char* direction) -> const LilvPort* {
            return lilv_plugin_get_port_by_designation(plugin_, host_.node(direction), host_.node(designation));
        };
        // A port can also be named as the latency output by its designation; that is only
        // consulted if no port carried the reportsLatency property.
        if (!latencyPort_)
            if (const LilvPort* port = designated(LV2_CORE__latency, LV2_CORE__OutputPort))
                latencyPort_ = lilv_port_get_index(plugin_, port);
        // Offline renders never bypass: the enabled port stays on; freewheeling is on.
        if (const LilvPort* port = designated(LV2_CORE_PREFIX "enabled", LV2_CORE__InputPort))
            controls_[lilv_port_get_index(plugin_, port)] = 1.0f;
        if (const LilvPort* port = designated(LV2_CORE__freeWheeling, LV2_CORE__InputPort))
            controls_[lilv_port_get_index(plugin_, port)] = 1.0f;
    }

    // Connects what stays the same from block to block. LV2 wants a valid connection for the ports
    // before run(), so the second loop finds the ports still left and gives them something
    // harmless to read or write. Audio ports count as connected here because run() connects them.
    void connectFixedPorts() {
        for (std::uint32_t i = 0; i < controls_.size(); ++i)
            if (!atomBuffers_[i].empty()) lilv_instance_connect_port(instance_, i, atomBuffers_[i].data());
        for (std::uint32_t port : controlIn_) lilv_instance_connect_port(instance_, port, &controls_[port]);
        if (latencyPort_) lilv_instance_connect_port(instance_, *latencyPort_, &controls_[*latencyPort_]);
        for (std::uint32_t i = 0; i < controls_.size(); ++i) {
            const bool connected = !atomBuffers_[i].empty() ||
                                   std::find(controlIn_.begin(), controlIn_.end(), i) != controlIn_.end() ||
                                   std::find(audioIn_.begin(), audioIn_.end(), i) != audioIn_.end() ||
                                   std::find(audioOut_.begin(), audioOut_.end(), i) != audioOut_.end() ||
                                   (latencyPort_ && *latencyPort_ == i);
            if (connected) continue;
            // Side chains listen to silence; other outputs write into scratch.
            const bool isSideOut = std::find(sideOut_.begin(), sideOut_.end(), i) != sideOut_.end();
            const bool isOther = std::find(others_.begin(), others_.end(), i) != others_.end();
            if (isSideOut || isOther) {
                // A buffer per port, a full block long, so that audio-rate writes fit.
                scratch_.emplace_back(maxFrames_, 0.0f);
                lilv_instance_connect_port(instance_, i, scratch_.back().data());
            } else if (std::find(sideIn_.begin(), sideIn_.end(), i) != sideIn_.end()) {
                // All side-chain inputs share this buffer, so nothing may write to it.
                lilv_instance_connect_port(instance_, i, zeros_.data());
            } else {
                // What is left here are control outputs other than latency. Their values land in
                // controls_, where control() and controlPorts() read them.
                lilv_instance_connect_port(instance_, i, &controls_[i]);
            }
        }
    }

public:
    void connect() { connectFixedPorts(); }

private:
    // Writes a new sequence into the buffer before each run, even if it holds no event; otherwise
    // the plug-in would read the last block's events again.
    void prepareAtomInput(std::uint32_t port, const TransportState* transport) {
        lv2_atom_forge_set_buffer(&forge_, atomBuffers_[port].data(), atomBuffers_[port].size());
        LV2_Atom_Forge_Frame sequence;
        lv2_atom_forge_sequence_head(&forge_, &sequence, 0);
        const bool takesTime = std::find(timeInputs_.begin(), timeInputs_.end(), port) != timeInputs_.end();
        // The first run sends a position even if the transport says nothing changed, so the
        // plug-in starts with a known tempo. After that it goes out only on a change, and the
        // plug-in counts on from there.
        if (takesTime && transport && (transport->changed || !sentPosition_)) {
            // Beats are quarter notes whatever the meter (6/8 is three of them a
            // bar), as the tempo counts them: the unit and the count say the same.
            const double beatsPerBar = transport->numerator * 4.0 / std::max<std::uint32_t>(transport->denominator, 1);
            // At 120 beats per minute and 48000 Hz, sample 96000 is 2 seconds or 4 beats. In 6/8
            // that is bar 1, counted from 0, and beat 1 within it, which is what bar and barBeat
            // below carry.
            const double beats = transport->tempo * (transport->samplePosition / rate_) / 60.0;
            const double bar = std::floor(beats / beatsPerBar);
            // The event sits at frame 0, so the position describes the start of this block.
            lv2_atom_forge_frame_time(&forge_, 0);
            LV2_Atom_Forge_Frame object;
            lv2_atom_forge_object(&forge_, &object, 0, host_.map(LV2_TIME__Position));
            lv2_atom_forge_key(&forge_, host_.map(LV2_TIME__frame));
            lv2_atom_forge_long(&forge_, std::int64_t(transport->samplePosition));
            lv2_atom_forge_key(&forge_, host_.map(LV2_TIME__speed));
            lv2_atom_forge_float(&forge_, transport->playing ? 1.0f : 0.0f);
            lv2_atom_forge_key(&forge_, host_.map(LV2_TIME__bar));
            lv2_atom_forge_long(&forge_, std::int64_t(bar));
            lv2_atom_forge_key(&forge_, host_.map(LV2_TIME__barBeat));
            lv2_atom_forge_float(&forge_, float(beats - bar * beatsPerBar));
            lv2_atom_forge_key(&forge_, host_.map(LV2_TIME__beatUnit));
            lv2_atom_forge_int(&forge_, 4);
            lv2_atom_forge_key(&forge_, host_.map(LV2_TIME__beatsPerBar));
            lv2_atom_forge_float(&forge_, float(beatsPerBar));
            lv2_atom_forge_key(&forge_, host_.map(LV2_TIME__beatsPerMinute));
            lv2_atom_forge_float(&forge_, float(transport->tempo));
            // The object lies inside the sequence, so the frames are closed in reverse order, the
            // sequence last.
            lv2_atom_forge_pop(&forge_, &object);
            deliveredTempo_ = float(transport->tempo);
            sentPosition_ = true;
            ++deliveries_;
        }
        lv2_atom_forge_pop(&forge_, &sequence);
    }

    // Called by the plug-in from within run(), or from work_response. The job runs on the calling
    // thread, so the block waits for it and a render gives the same result however long the job
    // takes. A plug-in without a work function gets an error back.
    static LV2_Worker_Status scheduleWork(LV2_Worker_Schedule_Handle handle, std::uint32_t size, const void* data) {
        auto* self = static_cast<PluginUnit*>(handle);
        if (!self->worker_ || !self->worker_->work) return LV2_WORKER_ERR_UNKNOWN;
        // Offline: the work runs at once, its responses after run().
        return self->worker_->work(lilv_instance_get_handle(self->instance_), &PluginUnit::respond, self, size, data);
    }
    static LV2_Worker_Status respond(LV2_Worker_Respond_Handle handle, std::uint32_t size, const void* data) {
        auto* self = static_cast<PluginUnit*>(handle);
        const auto* bytes = static_cast<const std::uint8_t*>(data);
        // Copies the bytes, because the plug-in's data need only be valid during this call while
        // delivery happens after run().
        self->responses_.emplace_back(bytes, bytes + size);
        return LV2_WORKER_SUCCESS;
    }

    // Called by the plug-in once per property while saveState() is in save(). The value is copied,
    // and a key stored twice keeps the later value.
    static LV2_State_Status storeProperty(LV2_State_Handle handle, std::uint32_t key, const void* value, std::size_t size,
                                          std::uint32_t type, std::uint32_t flags) {
        auto* self = static_cast<PluginUnit*>(handle);
        // Only portable values travel between processes and machines.
        if (!(flags & LV2_STATE_IS_PORTABLE)) return LV2_STATE_SUCCESS;
        const char* keyURI = self->host_.unmap(key);
        const char* typeURI = self->host_.unmap(type);
        if (!keyURI || !typeURI) return LV2_STATE_ERR_NO_PROPERTY;
        const auto* bytes = static_cast<const std::uint8_t*>(value);
        nlohmann::json entry = nlohmann::json::object();
        entry["type"] = typeURI;
        entry["flags"] = flags;
        entry["value"] = nlohmann::json::binary(std::vector<std::uint8_t>(bytes, bytes + size));
        self->properties_[keyURI] = std::move(entry);
        return LV2_STATE_SUCCESS;
    }
    // Null tells the plug-in that the saved state has no such property. The returned bytes still
    // belong to restoring_ and are only valid until restore() returns.
    static const void* retrieveProperty(LV2_State_Handle handle, std::uint32_t key, std::size_t* size, std::uint32_t* type,
                                        std::uint32_t* flags) {
        auto* self = static_cast<PluginUnit*>(handle);
        const auto found = self->restoring_.find(key);
        if (found == self->restoring_.end()) return nullptr;
        if (size) *size = found->second.bytes.size();
        if (type) *type = found->second.type;
        if (flags) *flags = found->second.flags;
        return found->second.bytes.data();
    }

    const LilvPlugin* plugin_;
    HostFeatures& host_;
    std::uint32_t maxFrames_;
    float rate_;
    std::int32_t minBlock_, maxBlock_, sequenceSize_;
    std::vector<LV2_Options_Option> options_;
    LV2_Worker_Schedule schedule_;
    std::vector<LV2_Feature> featureList_;
    std::vector<const LV2_Feature*> features_;
    LV2_Atom_Forge forge_;
    LilvInstance* instance_ = nullptr;
    const LV2_Worker_Interface* worker_ = nullptr;
    const LV2_State_Interface* state_ = nullptr;
    bool active_ = false;
    bool sentPosition_ = false;
    std::uint64_t deliveries_ = 0;
    double deliveredTempo_ = 0;

    // One entry per port, indexed by port number. Plug-ins read and write the entries directly
    // through their connections, so the vector must not be resized.
    std::vector<float> controls_;
    // Also indexed by port number, and empty for ports that aren't atom ports.
    std::vector<std::vector<std::uint8_t>> atomBuffers_;
    std::vector<float> zeros_;
    std::deque<std::vector<float>> scratch_;
    std::vector<std::uint32_t> audioIn_, audioOut_, sideIn_, sideOut_, controlIn_, atomIn_, atomOut_, timeInputs_, others_;
    std::optional<std::uint32_t> latencyPort_;
    // The value that latencyMoved() compares with; NaN until a probe or a first run sets it.
    float knownLatency_ = NAN;
    std::deque<std::vector<std::uint8_t>> responses_;
    nlohmann::json properties_;
    std::map<LV2_URID, StoredProperty> restoring_;
};

// The host features need the world, so they are made once it is open.
PluginChain::PluginChain(double sampleRate, std::uint32_t maxFrames, std::uint32_t channels)
    : world_(LilvPluginFacts::openWorld()), sampleRate_(sampleRate), maxFrames_(maxFrames), channels_(channels) {
    features_ = std::make_unique<HostFeatures>(world_);
    // Two sets of two channels for run() to alternate between, which is why channels_ must not
    // exceed 2.
    scratch_.assign(4, std::vector<float>(maxFrames, 0.0f));
}

PluginChain::~PluginChain() {
    // The order matters: the plug-in instances hold pointers into the features, and the features
    // own nodes that belong to the world.
    units_.clear();
    features_.reset();
    lilv_world_free(world_);
}

PluginChain::Identity PluginChain::identify(const LilvPlugin* plugin) {
    const auto facts = LilvPluginFacts::identify(world_, plugin);
    return {facts.uri, facts.name, facts.type, facts.subType, facts.manufacturer};
}

// Prefers the plug-in with the given URI, but only if its codes match as well; otherwise it takes
// the first installed one whose three codes match. `error` is written only when the result is
// null.
const LilvPlugin* PluginChain::find(std::uint32_t type, std::uint32_t subType, std::uint32_t manufacturer,
                                    const std::string& uri, std::string& error) {
    const auto matches = [&](const LilvPlugin* plugin) {
        const Identity identity = identify(plugin);
        return identity.subType == subType && identity.manufacturer == manufacturer && identity.type == type;
    };
    if (!uri.empty())
        if (const LilvPlugin* named = findURI(uri); named && matches(named)) return named;
    const LilvPlugins* all = lilv_world_get_all_plugins(world_);
    LILV_FOREACH (plugins, i, all) {
        const LilvPlugin* plugin = lilv_plugins_get(all, i);
        // The subtype needs only the URI, so only candidates load their data.
        if (InsertsUnitIdentity::subTypeFor(lilv_node_as_uri(lilv_plugin_get_uri(plugin))) != subType) continue;
        if (matches(plugin)) return plugin;
    }
    error = "No installed plug-in has the codes " + fourCharText(type) + " " + fourCharText(subType) + " " +
            fourCharText(manufacturer) + ".";
    return nullptr;
}

const LilvPlugin* PluginChain::findURI(const std::string& uri) {
    LilvNode* node = lilv_new_uri(world_, uri.c_str());
    const LilvPlugin* plugin = lilv_plugins_get_by_uri(lilv_world_get_all_plugins(world_), node);
    lilv_node_free(node);
    return plugin;
}

// An empty result means success, and the unit becomes the last in the chain. If instantiation
// fails the unit is dropped and the chain stays as it was. The new unit is connected but not
// active, so activate() has to follow before run().
std::string PluginChain::load(const LilvPlugin* plugin) {
    auto unit = std::make_unique<PluginUnit>(plugin, *features_, sampleRate_, maxFrames_);
    if (!unit->instantiate(sampleRate_)) return "The plug-in could not be instantiated.";
    unit->connect();
    units_.push_back(std::move(unit));
    return {};
}

// Any other count is brought into the range that the scratch buffers cover: 0 becomes 1 and 6
// becomes 2.
void PluginChain::setChannels(std::uint32_t channels) { channels_ = std::clamp(channels, 1u, 2u); }

void PluginChain::activate() {
    for (auto& unit : units_) unit->activate();
}

void PluginChain::reset() {
    for (auto& unit : units_) unit->reset();
}

// Probes each unit on its own with silence, so the result has one value per unit in chain order
// and not a sum. Call activate() before it.
std::vector<double> PluginChain::probeLatency() {
    std::vector<double> latencies;
    for (auto& unit : units_) latencies.push_back(unit->probeLatency());
    return latencies;
}

void PluginChain::run(const std::vector<const float*>& input, const std::vector<float*>& output, std::uint32_t frames,
                      const TransportState& transport) {
    // Ping-pong between two scratch sets, so no plug-in runs in place.
    std::vector<const float*> from = input;
    for (std::size_t u = 0; u < units_.size(); ++u) {
        std::vector<float*> to;
        // Unit 0 writes buffers 0 and 1, unit 1 reads those and writes 2 and 3, and unit 2 writes
        // 0 and 1 again. The index stays within the four buffers only for at most two channels and
        // `frames` up to maxFrames_.
        for (std::uint32_t c = 0; c < channels_; ++c) to.push_back(scratch_[(u % 2) * 2 + c].data());
        units_[u]->run(from, to, frames, &transport);
        // Checked after every run of the unit, since a plug-in may change its latency at any
        // block; the count lets the caller notice it later.
        if (units_[u]->latencyMoved()) ++units_[u]->latencyChanges;
        from.assign(to.begin(), to.end());
    }
    // `from` holds the last unit's output, or the input itself if the chain is empty, which then
    // passes audio through unchanged. As this is memcpy, input and output must not overlap in that
    // case.
    for (std::uint32_t c = 0; c < channels_; ++c) std::memcpy(output[c], from[c], frames * sizeof(float));
}

std::vector<double> PluginChain::currentLatencies() const {
    std::vector<double> latencies;
    for (const auto& unit : units_) latencies.push_back(unit->currentLatency());
    return latencies;
}

// An index past the end throws std::out_of_range here, as it does for the other calls that use
// at().
std::uint64_t PluginChain::latencyChanges(std::size_t index) const { return units_.at(index)->latencyChanges; }

std::uint64_t PluginChain::positionDeliveries() const {
    std::uint64_t total = 0;
    for (const auto& unit : units_) total += unit->deliveries();
    return total;
}

std::uint64_t PluginChain::positionDeliveries(std::size_t index) const { return units_.at(index)->deliveries(); }

double PluginChain::deliveredTempo(std::size_t index) const { return units_.at(index)->deliveredTempo(); }

nlohmann::json PluginChain::describe(std::size_t index) {
    PluginUnit& u = unit(index);
    return {{"name", u.name()}, {"inputs", u.audioInputs()}, {"outputs", u.audioOutputs()}, {"timeInput", u.hasTimeInput()}};
}

nlohmann::json PluginChain::saveState(std::size_t index) { return unit(index).saveState(); }

std::string PluginChain::restoreState(std::size_t index, const nlohmann::json& state) {
    return unit(index).restoreState(state);
}

bool PluginChain::setPort(std::size_t index, const std::string& symbol, float value) {
    return unit(index).setControl(symbol, value);
}

nlohmann::json PluginChain::controlPorts(std::size_t index) { return unit(index).controlPorts(); }
float* PluginChain::control(std::size_t index, std::uint32_t port) { return unit(index).control(port); }
bool PluginChain::isControlInput(std::size_t index, std::uint32_t port) { return unit(index).isControlInput(port); }
std::string PluginChain::portSymbol(std::size_t index, std::uint32_t port) { return unit(index).portSymbol(port); }
LilvInstance* PluginChain::instance(std::size_t index) { return unit(index).instance(); }
const LilvPlugin* PluginChain::plugin(std::size_t index) { return unit(index).plugin(); }
const LV2_Feature* const* PluginChain::unitFeatures(std::size_t index) { return unit(index).features(); }
LV2_URID_Map* PluginChain::uridMap() { return features_->mapFeature(); }
LV2_URID_Unmap* PluginChain::uridUnmap() { return features_->unmapFeature(); }

namespace {
// What setPresetPort() needs to reach the right unit, since lilv passes only one data pointer.
struct PresetTarget {
    PluginChain* chain;
    std::size_t index;
    std::vector<std::string> changed;
};
// lilv calls this for each port value in a preset. The value is untyped, so it is read only if
// type and size both fit a float, double or 32-bit int; other types are skipped and the port keeps
// its value.
void setPresetPort(const char* symbol, void* data, const void* value, std::uint32_t size, std::uint32_t type) {
    auto* target = static_cast<PresetTarget*>(data);
    LV2_URID_Map* map = target->chain->uridMap();
    float number = 0;
    if (type == map->map(map->handle, LV2_ATOM__Float) && size == sizeof(float))
        number = *static_cast<const float*>(value);
    else if (type == map->map(map->handle, LV2_ATOM__Double) && size == sizeof(double))
        number = float(*static_cast<const double*>(value));
    else if (type == map->map(map->handle, LV2_ATOM__Int) && size == sizeof(std::int32_t))
        number = float(*static_cast<const std::int32_t*>(value));
    else
        return;
    if (target->chain->setPort(target->index, symbol, number)) target->changed.emplace_back(symbol);
}
}  // namespace

nlohmann::json PluginChain::presets(std::size_t index) {
    const LilvPlugin* p = plugin(index);
    LilvNode* presetClass = lilv_new_uri(world_, LV2_PRESETS__Preset);
    LilvNode* label = lilv_new_uri(world_, LILV_NS_RDFS "label");
    LilvNodes* related = lilv_plugin_get_related(p, presetClass);
    nlohmann::json rows = nlohmann::json::array();
    LILV_FOREACH (nodes, i, related) {
        const LilvNode* preset = lilv_nodes_get(related, i);
        // A preset's own data, its label included, isn't in the world until its resource is
        // loaded, so this has to come before the label lookup.
        lilv_world_load_resource(world_, preset);
        LilvNodes* labels = lilv_world_find_nodes(world_, preset, label, nullptr);
        const LilvNode* first = labels ? lilv_nodes_get_first(labels) : nullptr;
        const std::string uri = lilv_node_as_uri(preset);
        // A preset without a label shows its URI as its name. The label belongs to `labels`, so it
        // is copied into the row before that is freed.
        rows.push_back({{"uri", uri}, {"name", first ? lilv_node_as_string(first) : uri}});
        lilv_nodes_free(labels);
    }
    lilv_nodes_free(related);
    lilv_node_free(label);
    lilv_node_free(presetClass);
    // LV2 presets have no numbers: a stable order by URI gives them one.
    std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a["uri"] < b["uri"]; });
    return rows;
}

std::string PluginChain::applyPreset(std::size_t index, const std::string& uri) {
    LilvNode* node = lilv_new_uri(world_, uri.c_str());
    // Loaded here too, so that a preset can be applied without presets() having been called
    // before.
    lilv_world_load_resource(world_, node);
    LilvState* state = lilv_state_new_from_world(world_, uridMap(), node);
    lilv_node_free(node);
    if (!state) return "No such preset: " + uri;
    PresetTarget target{this, index, {}};
    // Sets the port values through setPresetPort() and passes other properties to the plug-in's
    // own state interface, with the same features it was instantiated with. Ports that the preset
    // doesn't mention keep their values.
    lilv_state_restore(state, instance(index), &setPresetPort, &target, 0, unitFeatures(index));
    lilv_state_free(state);
    return {};
}

}  // namespace tarvello::insertshelper
