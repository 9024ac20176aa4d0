// The racing game's cost in the program itself, while nobody steers and while it is flown
// (BM_FlownGameInTheProgram below, with its frames counted on the screen): bin/tarvello on a
// virtual display (Xvfb, 1920 x 1080) under openbox, the game opened on the empty drop
// zone by a triple click with Super held, then left alone with no key held: first the
// patrolling drones and the fading hints, then the demo pilot that takes over after 20 s.
// Three windows: the default one, maximised, and the default one at device scale 2
// (QT_SCALE_FACTOR=2). The program draws the world through its overlay there, as it does
// wherever OpenGL is only a software rasteriser.
//
// The figures: `idleCores` and `demoCores` (the program's processor time, all its threads,
// per second of wall time, over each phase; the goal is at most 0.15), `windowWidth` and
// `windowHeight` (device pixels) and `pictureChanged` (1 when the game's picture moved
// during the phase, so an unfocused, standing game is not taken for a cheap one).
// Needs Xvfb (with its damage extension), openbox, xdotool, xwininfo and python3 with Gdk;
// phase lengths in seconds from TARVELLO_BENCH_IDLE_SECONDS (12) and
// TARVELLO_BENCH_DEMO_SECONDS (10).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <unistd.h>

#include <QtCore/QCoreApplication>
#include <QtCore/QProcess>
#include <QtCore/QProcessEnvironment>
#include <QtCore/QRegularExpression>
#include <QtCore/QStandardPaths>
#include <QtCore/QTemporaryDir>

#include "GameView/ScreenSample.h"

// After Qt's headers: Xlib's macros would clash with their names.
#include <X11/Xlib.h>
#include <X11/extensions/Xdamage.h>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct IdleChild {
    QProcess process;
    ~IdleChild() {
        if (process.state() == QProcess::NotRunning) return;
        process.terminate();
        if (!process.waitForFinished(3000)) {
            process.kill();
            process.waitForFinished(3000);
        }
    }
};

bool idleWaitFor(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
        if (done()) return true;
        std::this_thread::sleep_for(100ms);
    }
    return done();
}

std::optional<QString> idleTool(const QString& program, const QStringList& arguments, const QProcessEnvironment& environment) {
    QProcess process;
    process.setProcessEnvironment(environment);
    process.start(program, arguments);
    if (!process.waitForFinished(10000)) {
        process.kill();
        process.waitForFinished(2000);
        return std::nullopt;
    }
    if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) return std::nullopt;
    return QString::fromUtf8(process.readAllStandardOutput());
}

struct IdleGeometry {
    int x = 0, y = 0, width = 0, height = 0;
};

std::optional<IdleGeometry> idleGeometry(const QString& window, const QProcessEnvironment& environment) {
    const auto output = idleTool("xwininfo", {"-id", window}, environment);
    if (!output) return std::nullopt;
    const auto number = [&](const char* label) -> std::optional<int> {
        const auto match = QRegularExpression(QString::fromLatin1(label) + ":\\s*(-?\\d+)").match(*output);
        if (!match.hasMatch()) return std::nullopt;
        return match.captured(1).toInt();
    };
    const auto x = number("Absolute upper-left X"), y = number("Absolute upper-left Y");
    const auto width = number("Width"), height = number("Height");
    if (!x || !y || !width || !height) return std::nullopt;
    return IdleGeometry{*x, *y, *width, *height};
}

std::optional<std::array<double, 3>> idleScreenMean(int x, int y, int side, const QProcessEnvironment& environment) {
    return tarvello::testing::screenMean(TARVELLO_BENCH_SOURCE_DIR, x, y, side, environment);
}

// Processor seconds the process has used, all its threads.
std::optional<double> idleProcessorSeconds(qint64 pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    double user = 0, system = 0;
    // After the name: state is field 3, utime 14 and stime 15.
    for (int index = 3; index <= 15 && fields >> field; ++index) {
        if (index == 14) user = std::stod(field);
        if (index == 15) system = std::stod(field);
    }
    return (user + system) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

double idleSeconds(const char* variable, double fallback) {
    const char* text = std::getenv(variable);
    return text ? std::max(std::atof(text), 1.0) : fallback;
}

bool idleToolsPresent() {
    for (const char* name : {"Xvfb", "openbox", "xdotool", "xwininfo", "xprop"})
        if (QStandardPaths::findExecutable(QString::fromLatin1(name)).isEmpty()) return false;
    return true;
}

// Counts the program's drawn frames: each flush of its window to the screen damages it once.
class IdleFrameCounter {
public:
    IdleFrameCounter(const QString& display, const QString& window) {
        display_ = XOpenDisplay(display.toLatin1().constData());
        int error = 0;
        if (!display_ || !XDamageQueryExtension(display_, &eventBase_, &error)) return;
        damage_ = XDamageCreate(display_, window.toULong(), XDamageReportRawRectangles);
        XSync(display_, False);
    }
    ~IdleFrameCounter() {
        if (!display_) return;
        if (damage_) XDamageDestroy(display_, damage_);
        XCloseDisplay(display_);
    }
    bool ready() const { return damage_ != 0; }
    // Frames drawn from now on, each whole second's count kept too.
    void restart() {
        drain();
        frames_ = 0;
        perSecond_.clear();
        started_ = std::chrono::steady_clock::now();
    }
    // Reads the frames drawn so far; call often enough that X's queue holds no more than a moment.
    void drain() {
        while (display_ && XPending(display_) > 0) {
            XEvent event;
            XNextEvent(display_, &event);
            if (event.type != eventBase_ + XDamageNotify) continue;
            const auto& notify = reinterpret_cast<const XDamageNotifyEvent&>(event);
            // The rectangles of one flush share its server time.
            if (notify.timestamp == lastTime_) continue;
            lastTime_ = notify.timestamp;
            ++frames_;
            const auto second = static_cast<std::size_t>(
                std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count());
            if (perSecond_.size() <= second) perSecond_.resize(second + 1, 0);
            ++perSecond_[second];
        }
    }
    long frames() const { return frames_; }
    // The fewest frames of any whole second so far.
    double lowestSecond() const {
        if (perSecond_.size() < 2) return static_cast<double>(frames_);
        return *std::min_element(perSecond_.begin(), perSecond_.end() - 1);
    }

private:
    Display* display_ = nullptr;
    Damage damage_ = 0;
    int eventBase_ = 0;
    Time lastTime_ = 0;
    long frames_ = 0;
    std::vector<long> perSecond_;
    std::chrono::steady_clock::time_point started_;
};

// Processor seconds the program's main thread has used.
std::optional<double> idleMainThreadSeconds(qint64 pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/schedstat");
    double nanoseconds = 0;
    if (!(stat >> nanoseconds)) return std::nullopt;
    return nanoseconds * 1e-9;
}

// The program on its own virtual display with the game open in its window.
struct IdleProgramGame {
    QTemporaryDir home;
    IdleChild server, manager, application;
    QProcessEnvironment environment;
    QString display, window;
    IdleGeometry shown;
    int x = 0, y = 0;
    qint64 pid = 0;
    std::chrono::steady_clock::time_point opened;

    std::optional<QString> xdo(const QStringList& arguments) const { return idleTool("xdotool", arguments, environment); }
    // The program's cores over `seconds` and whether its picture moved meanwhile.
    std::pair<double, bool> phase(double seconds) const;
};

std::pair<double, bool> IdleProgramGame::phase(double seconds) const {
    const auto before = idleScreenMean(x, y, 200, environment);
    const auto p0 = idleProcessorSeconds(pid);
    const auto w0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    const auto p1 = idleProcessorSeconds(pid);
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - w0).count();
    const auto after = idleScreenMean(x, y, 200, environment);
    const bool moved = before && after && tarvello::testing::colourDistance(*before, *after) > 0.05;
    return {p0 && p1 ? (*p1 - *p0) / wall : -1, moved};
}

// Starts the program in window setup `setup` (0 the default window, 1 maximised, 2 the
// default one at device scale 2) and opens the game; the reason when that failed.
std::optional<const char*> idleOpenGame(IdleProgramGame& game, int setup) {
    if (!idleToolsPresent()) return "needs Xvfb, openbox, xdotool, xwininfo and xprop";
    const fs::path program = fs::read_symlink("/proc/self/exe").parent_path() / "tarvello";
    if (!fs::exists(program)) return "bin/tarvello is not built";
    auto& server = game.server.process;
    server.start("Xvfb", {"-displayfd", "1", "-screen", "0", "1920x1080x24", "-nolisten", "tcp", "-noreset"});
    QString display;
    idleWaitFor(
        [&] {
            server.waitForReadyRead(50);
            display += QString::fromUtf8(server.readAllStandardOutput());
            return display.contains('\n');
        },
        10s);
    display = display.trimmed();
    if (display.isEmpty()) return "Xvfb gave no display";
    game.display = ":" + display;
    const fs::path root(game.home.path().toStdString());
    for (const char* sub : {"config", "data", "cache", "tmp", "runtime"}) fs::create_directories(root / sub);
    fs::permissions(root / "runtime", fs::perms::owner_all, fs::perm_options::replace);
    QProcessEnvironment& environment = game.environment;
    environment.insert("PATH", qEnvironmentVariable("PATH"));
    environment.insert("DISPLAY", game.display);
    environment.insert("HOME", game.home.path());
    for (const auto& [name, sub] : {std::pair{"XDG_CONFIG_HOME", "config"}, std::pair{"XDG_DATA_HOME", "data"},
                                    std::pair{"XDG_CACHE_HOME", "cache"}, std::pair{"XDG_RUNTIME_DIR", "runtime"},
                                    std::pair{"TMPDIR", "tmp"}})
        environment.insert(name, QString::fromStdString((root / sub).string()));
    // No bus listens in the private runtime: the program autolaunches none beside the measurement.
    environment.insert("DBUS_SESSION_BUS_ADDRESS", QString::fromStdString("unix:path=" + (root / "runtime" / "bus").string()));
    environment.insert("ASAN_OPTIONS", "detect_leaks=0");
    game.manager.process.setProcessEnvironment(environment);
    game.manager.process.start("openbox", {});
    if (!idleWaitFor(
            [&] {
                const auto shown = idleTool("xprop", {"-root", "_NET_SUPPORTING_WM_CHECK"}, environment);
                return shown && shown->contains("window id");
            },
            20s))
        return "openbox did not take the screen";
    QProcessEnvironment programEnvironment = environment;
    programEnvironment.insert("QT_QPA_PLATFORM", "xcb");
    programEnvironment.insert("TARVELLO_LANGUAGE", "en");
    if (setup == 2) programEnvironment.insert("QT_SCALE_FACTOR", "2");
    auto& application = game.application.process;
    application.setProcessEnvironment(programEnvironment);
    application.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    application.start(QString::fromStdString(program.string()), {});
    QString& window = game.window;
    if (!idleWaitFor(
            [&] {
                const auto found = game.xdo({"search", "--onlyvisible", "--classname", "tarvello"});
                if (!found || found->trimmed().isEmpty()) return false;
                window = found->trimmed().split('\n').last();
                return true;
            },
            60s))
        return "the program's window did not show";
    std::optional<IdleGeometry> shown;
    if (setup == 1) {
        // openbox maximises a window on a double click on its title bar.
        idleWaitFor([&] { return (shown = idleGeometry(window, environment)).has_value(); }, 20s);
        if (!shown) return "the window has no geometry";
        game.xdo({"mousemove", QString::number(shown->x + shown->width / 2), QString::number(shown->y - 8)});
        game.xdo({"click", "--repeat", "2", "--delay", "80", "1"});
        std::this_thread::sleep_for(1500ms);
        shown.reset();
    }
    idleWaitFor(
        [&] {
            const auto first = idleGeometry(window, environment);
            std::this_thread::sleep_for(500ms);
            const auto second = idleGeometry(window, environment);
            if (!first || !second || first->width != second->width || first->height != second->height) return false;
            shown = second;
            return true;
        },
        20s);
    if (!shown) return "the window did not stand still";
    if (setup == 1 && shown->width < 1800) return "the window was not maximised";
    game.shown = *shown;
    game.xdo({"windowactivate", "--sync", window});
    // In the upper part of the window the empty drop zone, above its invitation's text.
    game.x = shown->x + shown->width / 2;
    game.y = shown->y + shown->height * 22 / 100;
    game.xdo({"mousemove", QString::number(game.x), QString::number(game.y)});
    std::optional<std::array<double, 3>> invitation;
    idleWaitFor([&] { return (invitation = idleScreenMean(game.x, game.y, 60, environment)).has_value(); }, 20s);
    if (!invitation) return "the screen could not be sampled";
    game.xdo({"keydown", "super"});
    game.xdo({"click", "--repeat", "3", "--delay", "80", "1"});
    game.xdo({"keyup", "super"});
    if (!idleWaitFor(
            [&] {
                const auto shownGame = idleScreenMean(game.x, game.y, 60, environment);
                return shownGame && tarvello::testing::colourDistance(*shownGame, *invitation) > 6;
            },
            30s))
        return "the game did not show";
    game.opened = std::chrono::steady_clock::now();
    game.pid = application.processId();
    return std::nullopt;
}

// Once in each window: 0 the default one, 1 maximised, 2 the default one at device scale 2.
void idleInTheThreeWindows(benchmark::internal::Benchmark* bench) {
    bench->ArgName("window")->Arg(0)->Arg(1)->Arg(2)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
}

// arg 0: the default window, 1: maximised, 2: the default window at device scale 2.
void BM_UnattendedGameInTheProgram(benchmark::State& state) {
    IdleProgramGame game;
    if (const auto failed = idleOpenGame(game, static_cast<int>(state.range(0)))) {
        state.SkipWithError(*failed);
        return;
    }
    double idleCores = 0, demoCores = 0;
    bool idleMoved = false, demoMoved = false;
    for (auto _ : state) {
        // The entry fade and the first passes of the light come first.
        std::this_thread::sleep_for(3s);
        std::tie(idleCores, idleMoved) = game.phase(idleSeconds("TARVELLO_BENCH_IDLE_SECONDS", 12));
        // The demo takes over 20 s after the last input.
        std::this_thread::sleep_until(game.opened + 24s);
        std::tie(demoCores, demoMoved) = game.phase(idleSeconds("TARVELLO_BENCH_DEMO_SECONDS", 10));
    }
    state.counters["idleCores"] = idleCores;
    state.counters["demoCores"] = demoCores;
    state.counters["pictureChanged"] = idleMoved && demoMoved ? 1 : 0;
    state.counters["windowWidth"] = game.shown.width;
    state.counters["windowHeight"] = game.shown.height;
    state.counters["goalCores"] = 0.15;
}
BENCHMARK(BM_UnattendedGameInTheProgram)->Apply(idleInTheThreeWindows);

// Main-thread processor time per drawn frame, frames a second and cores over one flying phase.
struct IdleFlight {
    double cores = 0, mainCores = 0, mainMsPerFrame = 0, fps = 0, lowestFps = 0;
    bool moved = false;
};

IdleFlight idleFlight(const IdleProgramGame& game, IdleFrameCounter& frames, double seconds) {
    IdleFlight flight;
    const auto before = idleScreenMean(game.x, game.y, 200, game.environment);
    const auto p0 = idleProcessorSeconds(game.pid);
    const auto m0 = idleMainThreadSeconds(game.pid);
    const auto w0 = std::chrono::steady_clock::now();
    frames.restart();
    const auto end = w0 + std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(seconds));
    while (std::chrono::steady_clock::now() < end) {
        frames.drain();
        std::this_thread::sleep_for(2ms);
    }
    frames.drain();
    const auto p1 = idleProcessorSeconds(game.pid);
    const auto m1 = idleMainThreadSeconds(game.pid);
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - w0).count();
    const auto after = idleScreenMean(game.x, game.y, 200, game.environment);
    flight.moved = before && after && tarvello::testing::colourDistance(*before, *after) > 0.05;
    const double drawn = static_cast<double>(frames.frames());
    if (p0 && p1) flight.cores = (*p1 - *p0) / wall;
    if (m0 && m1) {
        flight.mainCores = (*m1 - *m0) / wall;
        flight.mainMsPerFrame = drawn > 0 ? (*m1 - *m0) * 1000 / drawn : 0;
    }
    flight.fps = drawn / wall;
    flight.lowestFps = frames.lowestSecond();
    return flight;
}

// The game flown in the program: forward and fire held (with the keys' auto-repeat as a
// player's keyboard sends it; other xdotool key names in TARVELLO_BENCH_HELD_KEYS), then, 20 s after the key's release, the demo pilot. Same windows as above. The
// figures per phase: `mainMsPerFrame` (the main thread's processor time per frame drawn to
// the screen; the goal is at most 10), `fps` and `lowestFps` (the fewest frames of any whole
// second), `cores` (all threads) and `mainCores`; phase lengths from
// TARVELLO_BENCH_HELD_SECONDS and TARVELLO_BENCH_DEMO_SECONDS (10 each).
void BM_FlownGameInTheProgram(benchmark::State& state) {
    IdleProgramGame game;
    if (const auto failed = idleOpenGame(game, static_cast<int>(state.range(0)))) {
        state.SkipWithError(*failed);
        return;
    }
    IdleFrameCounter frames(game.display, game.window);
    if (!frames.ready()) {
        state.SkipWithError("the display has no damage extension");
        return;
    }
    const char* keys = std::getenv("TARVELLO_BENCH_HELD_KEYS");
    const QStringList heldKeys = QString::fromLatin1(keys ? keys : "w space").split(' ', Qt::SkipEmptyParts);
    IdleFlight held, demo;
    for (auto _ : state) {
        std::this_thread::sleep_for(3s);
        for (const auto& key : heldKeys) game.xdo({"keydown", key});
        // The speed builds up first.
        std::this_thread::sleep_for(1s);
        held = idleFlight(game, frames, idleSeconds("TARVELLO_BENCH_HELD_SECONDS", 10));
        for (const auto& key : heldKeys) game.xdo({"keyup", key});
        const auto released = std::chrono::steady_clock::now();
        std::this_thread::sleep_until(released + 23s);
        demo = idleFlight(game, frames, idleSeconds("TARVELLO_BENCH_DEMO_SECONDS", 10));
    }
    for (const auto& [name, flight] : {std::pair{"held", held}, std::pair{"demo", demo}}) {
        const std::string prefix(name);
        state.counters[prefix + "MainMsPerFrame"] = flight.mainMsPerFrame;
        state.counters[prefix + "Fps"] = flight.fps;
        state.counters[prefix + "LowestFps"] = flight.lowestFps;
        state.counters[prefix + "Cores"] = flight.cores;
        state.counters[prefix + "MainCores"] = flight.mainCores;
    }
    state.counters["pictureChanged"] = held.moved && demo.moved ? 1 : 0;
    state.counters["windowWidth"] = game.shown.width;
    state.counters["windowHeight"] = game.shown.height;
    state.counters["goalMainMs"] = 10;
}
BENCHMARK(BM_FlownGameInTheProgram)->Apply(idleInTheThreeWindows);

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
