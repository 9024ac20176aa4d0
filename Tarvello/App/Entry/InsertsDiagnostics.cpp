#include "Tarvello/App/Entry/InsertsDiagnostics.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <QApplication>
#include <QEventLoop>
#include <QPointer>
#include <QTimer>
#include <QWidget>

#include "Platform/Bundle/Bundle.h"
#include "Platform/Defaults/Defaults.h"
#include "Platform/Files/FileOps.h"
#include "Platform/Files/ItemOps.h"
#include "Tarvello/App/About/AboutView.h"
#include "Tarvello/App/Inserts/AudioUnitEditorWindow.h"
#include "Tarvello/App/Inserts/InsertsEditorWindowHost.h"
#include "Tarvello/Foundation/Workspace/TemporaryWorkspace.h"
#include "Tarvello/Inserts/AudioUnitHostServices.h"
#include "Tarvello/Inserts/InsertsPluginWindowHost.h"
#include "Tarvello/Inserts/InsertsRenderHelper.h"
#include "Tarvello/Inserts/InsertsStore.h"
#include "Tarvello/Inserts/InsertsUnitIdentity.h"

namespace tarvello::PostInsertsPlayerDiagnostics {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;

constexpr double sourceRates[] = {44100, 48000};
// Long enough that a loaded machine still plays it while the second chain of a
// case is prepared: a source that ends stops the clock and with it the switch.
constexpr int sourceSeconds = 30;
// How long a check waits beyond its own pause for what a loaded machine delays.
constexpr auto settleLimit = std::chrono::seconds(10);
constexpr double toneAmplitude = 0.0001;
// Codes of the system's own errors in "errorCode": one stable value per kind.
constexpr int selfTestErrorCode = 1;

std::mutex factoryMutex;
AuditionFactory& installedFactory() {
    static AuditionFactory factory;
    return factory;
}

// Lets the event loop run (editor windows appear meanwhile) for `duration`.
void pauseRunningEvents(std::chrono::milliseconds duration) {
    QEventLoop loop;
    QTimer::singleShot(duration, &loop, &QEventLoop::quit);
    loop.exec();
}

// Runs the event loop for at least `pause`, then until `done` holds or the
// settle limit has passed; whether it holds.
bool pauseUntil(std::chrono::milliseconds pause, const std::function<bool()>& done) {
    pauseRunningEvents(pause);
    const auto deadline = std::chrono::steady_clock::now() + settleLimit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        pauseRunningEvents(10ms);
    }
    return true;
}

void putLE(std::ofstream& out, std::uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out.put(char((value >> (8 * i)) & 0xFF));
}

// The unit's name as the plug-in states it, asked of a render helper.
std::string requestedUnitName(const AudioUnitID& unit) {
    try {
        InsertsRenderHelper helper(48000, 2, 512);
        const json loaded = helper.call({{"op", "load"},
                                         {"type", unit.type},
                                         {"subType", unit.subType},
                                         {"manufacturer", unit.manufacturer}},
                                        insertsHelperLimits().instantiation);
        const std::string name = loaded.value("name", "");
        if (!name.empty()) return name;
    } catch (const std::exception&) {
    }
    return "Requested Audio Unit";
}

json failureRecord(json record, const std::exception& error) {
    record["result"] = "FAIL";
    record["error"] = error.what();
    if (const auto* load = dynamic_cast<const AudioUnitLoadFailure*>(&error))
        record["errorCode"] = load->underlying().code;
    else
        record["errorCode"] = selfTestErrorCode;
    return record;
}

InsertsConfig caseChain(const Case& c) {
    InsertsConfig chain;
    chain.slots = InsertsConfig::defaultSlots();
    chain.enabled = c.unit.has_value();
    if (c.unit) {
        auto& slot = chain.slots[0];
        slot = AudioEffectSlotConfig::emptySlot();
        slot.component = *c.unit;
        slot.name = c.name;
        slot.manufacturerName = c.unit->manufacturer == InsertsUnitIdentity::builtinManufacturer ? "Apple" : "";
    }
    return chain;
}

// One audition case, from its input to its record.
json runAuditionCase(const std::filesystem::path& source, double rate, const Case& c,
                     const std::optional<AudioUnitID>& additional, json record) {
    const InsertsConfig chain = caseChain(c);
    AuditionFactory factory;
    {
        const std::lock_guard lock(factoryMutex);
        factory = installedFactory();
    }
    std::unique_ptr<Audition> audition;
    try {
        if (!factory) throw std::runtime_error("The player's audition engine is not available in this build.");
        audition = factory(source, chain, -1.0);
    } catch (const std::exception& e) {
        return failureRecord(std::move(record), e);
    }
    try {
        audition->start();
        // A sound server that starts late meters nothing at first: the peak
        // is what was metered by the time the output has played something.
        float peak = 0;
        pauseUntil(180ms, [&] {
            peak = std::max(peak, audition->takePeak());
            return peak > 0 && audition->position() > 0;
        });
        const double before = audition->position();
        const std::optional<std::string> identityA = audition->audibleIdentity();
        const std::string identityB = makeUUIDString();
        audition->installChain(chain, identityB);
        audition->requestIdentity(identityB);
        const bool switched =
            pauseUntil(120ms, [&] { return audition->audibleIdentity() == identityB && !audition->isTransitioning(); });
        if (identityA) {
            audition->requestIdentity(*identityA);
            pauseUntil(120ms, [&] { return audition->audibleIdentity() == identityA && !audition->isTransitioning(); });
        }
        const auto inProcess = audition->liveUnitsInProcess();
        const bool passed = peak > 0 && before > 0 && before < audition->position() && switched &&
                            identityA && audition->audibleIdentity() == identityA && !audition->needsRebuild() &&
                            std::none_of(inProcess.begin(), inProcess.end(), [](bool in) { return in; });
        // items() of a temporary would outlive it.
        const json diagnostics = audition->diagnostics();
        for (const auto& [key, value] : diagnostics.items()) record[key] = value;
        record["peak"] = peak;
        record["positionBeforeSwitch"] = before;
        record["positionAfterSwitch"] = audition->position();
        record["abSwitchCompleted"] = switched;
        record["result"] = passed ? "PASS" : "FAIL";
    } catch (const std::exception& e) {
        record = failureRecord(std::move(record), e);
        audition->shutdown();
        return record;
    }
    const bool editorWanted = record["result"] == "PASS" && rate == 48000 &&
                              (c.name == "AUGraphicEQ" || (additional && c.unit && *c.unit == *additional));
    if (editorWanted) {
        const json editor = runEditorCase(chain.enabled, chain.slots);
        record["editor"] = editor;
        if (!editor.contains("result") || editor["result"] != "PASS") record["result"] = "FAIL";
    }
    audition->shutdown();
    return record;
}

json viewHierarchy(QWidget* view) {
    json entries = json::array();
    entries.push_back({{"class", view->metaObject()->className()}, {"width", view->width()}, {"height", view->height()}});
    for (QObject* child : view->children())
        if (auto* widget = qobject_cast<QWidget*>(child); widget && !widget->isWindow())
            for (auto& entry : viewHierarchy(widget)) entries.push_back(std::move(entry));
    return entries;
}

AudioUnitID builtinUnit(std::uint32_t subType) {
    return {InsertsUnitIdentity::effectType, subType, InsertsUnitIdentity::builtinManufacturer};
}

std::string operatingSystemText() {
    utsname name{};
    if (uname(&name) != 0) return "Linux";
    return std::string(name.sysname) + " " + name.release + " " + name.version;
}

}  // namespace

void installAuditionFactory(AuditionFactory factory) {
    const std::lock_guard lock(factoryMutex);
    installedFactory() = std::move(factory);
}

std::vector<Case> caseList(const std::optional<AudioUnitID>& requested, const std::string& requestedName) {
    std::vector<Case> cases{{"none", std::nullopt},
                            {"AUDelay", builtinUnit(tarvello::fourCharCode("dely"))},
                            {"AUGraphicEQ", builtinUnit(tarvello::fourCharCode("greq"))}};
    if (requested) cases.push_back({requestedName, requested});
    return cases;
}

void writeSourceFile(const std::filesystem::path& path, double sampleRate) {
    const auto frames = std::uint32_t(sampleRate * sourceSeconds);
    const std::uint32_t dataBytes = frames * 2 * 4;
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) throw std::runtime_error("The test tone could not be written to " + path.string() + ".");
    out.write("RIFF", 4);
    putLE(out, 36 + dataBytes, 4);
    out.write("WAVEfmt ", 8);
    putLE(out, 16, 4);
    putLE(out, 3, 2);  // IEEE float
    putLE(out, 2, 2);
    putLE(out, std::uint32_t(sampleRate), 4);
    putLE(out, std::uint32_t(sampleRate) * 8, 4);
    putLE(out, 8, 2);
    putLE(out, 32, 2);
    out.write("data", 4);
    putLE(out, dataBytes, 4);
    std::vector<float> block;
    block.reserve(2 * 4096);
    for (std::uint32_t i = 0; i < frames; ++i) {
        const float value = float(std::sin(double(i) * 6283.185307179586 / sampleRate) * toneAmplitude);
        block.push_back(value);
        block.push_back(value);
        if (block.size() == block.capacity() || i + 1 == frames) {
            out.write(reinterpret_cast<const char*>(block.data()), std::streamsize(block.size() * sizeof(float)));
            block.clear();
        }
    }
    out.flush();
    if (!out) throw std::runtime_error("The test tone could not be written to " + path.string() + ".");
}

json runEditorCase(bool chainEnabled, const std::vector<AudioEffectSlotConfig>& slots) {
    const std::string suite = "Tarvello.AudioDiagnostics." + makeUUIDString();
    std::shared_ptr<Defaults> defaults;
    try {
        defaults = Defaults::suite(suite);
    } catch (const std::exception&) {
        return {{"result", "FAIL"}};
    }
    json record;
    {
        InsertsPluginWindowHost registry;
        InsertsStore store(defaults, &registry);
        InsertsEditorWindowHost host(registry, store);
        store.restoreWorkspace(chainEnabled, slots, false);
        const AudioEffectSlotConfig slot = store.config().slots.at(0);
        host.openEditor(slot);
        AudioUnitEditorWindow* window = nullptr;
        // A plug-in UI under load takes a while; the open itself is bounded.
        const auto openDeadline = std::chrono::steady_clock::now() + InsertsEditorWindowHost::openLimit + settleLimit;
        while (!window && std::chrono::steady_clock::now() < openDeadline &&
               (host.isPendingOpen(slot.id) || host.isOpen(slot.id))) {
            for (QWidget* candidate : QApplication::topLevelWidgets())
                if (auto* editor = qobject_cast<AudioUnitEditorWindow*>(candidate);
                    editor && editor->isVisible() && editor->windowOpacity() > 0.9) {
                    window = editor;
                    break;
                }
            if (!window) pauseRunningEvents(20ms);
        }
        if (!window) {
            host.closeEditor(slot.id, true);
            record = {{"result", "FAIL"}, {"opened", false}};
        } else {
            const json hierarchy = viewHierarchy(window);
            store.captureEditorStates();
            const auto saved = store.config().slots.at(0).stateData;
            const QRect frame = window->frameGeometry();
            const QPointer<AudioUnitEditorWindow> closing = window;
            const auto visible = [&] { return closing && closing->isVisible(); };
            host.closeEditor(slot.id, true);
            pauseUntil(0ms, [&] { return !visible(); });
            const bool closed = !visible() && !host.isOpen(slot.id);
            const bool passed = frame.width() > 100 && frame.height() > 100 && saved && closed && hierarchy.size() > 1;
            record = {{"result", passed ? "PASS" : "FAIL"},
                      {"opened", true},
                      {"closed", closed},
                      {"viewHierarchy", hierarchy},
                      {"width", frame.width()},
                      {"height", frame.height()},
                      {"remotePluginSliderGestureVerified", false},
                      {"stateBytes", saved ? saved->size() : 0}};
        }
    }
    Defaults::removeSuite(suite);
    defaults.reset();
    // The suite was this case's alone: its file goes too, not just its values.
    std::error_code ignored;
    for (const char* ending : {".sqlite", ".sqlite-wal", ".sqlite-shm", ".sqlite-journal"})
        std::filesystem::remove(Defaults::storageDirectory() / (suite + ending), ignored);
    return record;
}

std::string buildText() {
    const AppBuildInfo& info = AppBuildInfo::current();
    const std::string none = AppBuildInfo::make("", "", "").build;
    if (info.build != none) return info.build;
    return info.version != none ? info.version : "unknown";
}

void releaseOwnWorkspace() {
    // An inherited workspace belongs to the process that handed it over.
    if (TarvelloTemporaryWorkspace::inheritedPath()) return;
    const auto& own = TarvelloTemporaryWorkspace::owner();
    if (!own) return;
    try {
        removeItem(own->directory(), OwnedTemporaryWorkspace::directoryStat(own->directory()).identity);
    } catch (const std::exception&) {
        // The start-up sweep takes it later.
    }
}

std::string overallResult(const json& cases) {
    if (!cases.is_array() || cases.empty()) return "FAIL";
    for (const auto& record : cases)
        if (!record.contains("result") || record["result"] != "PASS") return "FAIL";
    return "PASS";
}

json run(const std::optional<AudioUnitID>& additionalComponent) {
    const auto cases = caseList(additionalComponent, additionalComponent ? requestedUnitName(*additionalComponent) : "");
    json records = json::array();
    const std::filesystem::path work = TarvelloTemporaryWorkspace::directory() / ("Tarvello-AudioDiagnostics-" + makeUUIDString());
    bool workReady = true;
    try {
        std::filesystem::create_directories(work);
    } catch (const std::exception& e) {
        records = json::array({{{"result", "FAIL"}, {"error", e.what()}}});
        workReady = false;
    }
    for (const double rate : sourceRates) {
        if (!workReady) break;
        const auto source = work / ("source-" + std::to_string(int(rate)) + ".wav");
        try {
            writeSourceFile(source, rate);
        } catch (const std::exception& e) {
            records.push_back({{"result", "FAIL"}, {"error", e.what()}});
            break;
        }
        for (const auto& c : cases)
            records.push_back(runAuditionCase(source, rate, c, additionalComponent, {{"sourceRate", rate}, {"plugin", c.name}}));
    }
    std::error_code ignored;
    std::filesystem::remove_all(work, ignored);
    return {{"result", overallResult(records)},
            {"bundlePath", Bundle::rootDirectory().string()},
            {"build", buildText()},
            {"operatingSystem", operatingSystemText()},
            {"cases", records},
            {"physicalListening", false},
            {"sourcePeakDBFS", -80}};
}

int writeReport(const json& report, const std::optional<std::filesystem::path>& path) {
    std::string text;
    try {
        text = report.dump(2);  // nlohmann's objects keep their keys sorted
    } catch (const std::exception&) {
        return unfinishedExitStatus;
    }
    if (!path) {
        std::fwrite(text.data(), 1, text.size(), stdout);
        std::fputc('\n', stdout);
        std::fflush(stdout);
    } else {
        // Never over an existing file.
        const int fd = ::open(path->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd < 0) return unfinishedExitStatus;
        std::size_t written = 0;
        while (written < text.size()) {
            const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
            if (n <= 0) {
                ::close(fd);
                ::unlink(path->c_str());
                return unfinishedExitStatus;
            }
            written += std::size_t(n);
        }
        if (::close(fd) != 0) return unfinishedExitStatus;
    }
    return report.value("result", "") == "PASS" ? passedExitStatus : failedExitStatus;
}

std::optional<std::uint32_t> fourCharCode(std::string_view text) {
    if (text.size() != 4) return std::nullopt;
    std::uint32_t code = 0;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte > 0x7E) return std::nullopt;
        code = (code << 8) | byte;
    }
    return code;
}

Parsed parseArguments(const std::vector<std::string>& arguments) {
    if (arguments.size() < 2 || arguments[1] != flag) return {};
    const Parsed malformed{Outcome::malformed, {}};
    const std::size_t further = arguments.size() - 2;
    Request request;
    if (further == 0) return {Outcome::accepted, request};
    request.report = std::filesystem::path(arguments[2]);
    if (further == 1) return {Outcome::accepted, request};
    if (further != 5 || arguments[3] != componentFlag) return malformed;
    const auto type = fourCharCode(arguments[4]);
    const auto subtype = fourCharCode(arguments[5]);
    const auto manufacturer = fourCharCode(arguments[6]);
    if (!type || !subtype || !manufacturer) return malformed;
    request.component = ComponentCode{*type, *subtype, *manufacturer};
    return {Outcome::accepted, request};
}

void runIfRequested(int argc, char** argv) {
    std::vector<std::string> arguments(argv, argv + argc);
    const Parsed parsed = parseArguments(arguments);
    switch (parsed.outcome) {
    case Outcome::notRequested:
        return;
    case Outcome::malformed:
        std::fputs("usage: tarvello --diagnose-inserts [REPORT [--component TYPE SUBTYPE MANUFACTURER]]\n"
                   "       each code is exactly four printable ASCII characters\n",
                   stderr);
        std::exit(usageExitStatus);
    case Outcome::accepted:
        break;
    }
    std::optional<AudioUnitID> component;
    if (parsed.request.component)
        component = AudioUnitID{parsed.request.component->type, parsed.request.component->subtype,
                                parsed.request.component->manufacturer};
    // Whatever hangs, the process ends in time.
    const auto limit = component ? 180s : 60s;
    std::thread([limit] {
        std::this_thread::sleep_for(limit);
        std::_Exit(watchdogExitStatus);
    }).detach();
    // Plug-in UIs embed only into X11 windows (XWayland included); without any
    // display the editors fall back to their generic views.
    if (!std::getenv("QT_QPA_PLATFORM")) {
        if (std::getenv("DISPLAY"))
            ::setenv("QT_QPA_PLATFORM", "xcb", 1);
        else if (!std::getenv("WAYLAND_DISPLAY"))
            ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    }
    QApplication application(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    int status = unfinishedExitStatus;
    QTimer::singleShot(0, &application, [&] {
        status = writeReport(run(component), parsed.request.report);
        QApplication::exit(0);
    });
    application.exec();
    // The process ends without running destructors (plug-in UI toolkits do not
    // survive them): what it made is released here.
    releaseOwnWorkspace();
    std::fflush(nullptr);
    std::_Exit(status);
}

}  // namespace tarvello::PostInsertsPlayerDiagnostics
