// The racing game's cost in the program itself while nobody steers: bin/tarvello on a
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
// Needs Xvfb, openbox, xdotool, xwininfo and python3 with Gdk; phase lengths in seconds
// from TARVELLO_BENCH_IDLE_SECONDS (12) and TARVELLO_BENCH_DEMO_SECONDS (10).
#include <benchmark/benchmark.h>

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

#include <unistd.h>

#include <QtCore/QCoreApplication>
#include <QtCore/QProcess>
#include <QtCore/QProcessEnvironment>
#include <QtCore/QRegularExpression>
#include <QtCore/QStandardPaths>
#include <QtCore/QTemporaryDir>

#include "GameView/ScreenSample.h"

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

// arg 0: the default window, 1: maximised, 2: the default window at device scale 2.
void BM_UnattendedGameInTheProgram(benchmark::State& state) {
    if (!idleToolsPresent()) {
        state.SkipWithError("needs Xvfb, openbox, xdotool, xwininfo and xprop");
        return;
    }
    const fs::path program = fs::read_symlink("/proc/self/exe").parent_path() / "tarvello";
    if (!fs::exists(program)) {
        state.SkipWithError("bin/tarvello is not built");
        return;
    }
    const int setup = static_cast<int>(state.range(0));
    QTemporaryDir home;
    IdleChild server, manager, application;
    server.process.start("Xvfb", {"-displayfd", "1", "-screen", "0", "1920x1080x24", "-nolisten", "tcp", "-noreset"});
    QString display;
    idleWaitFor(
        [&] {
            server.process.waitForReadyRead(50);
            display += QString::fromUtf8(server.process.readAllStandardOutput());
            return display.contains('\n');
        },
        10s);
    display = display.trimmed();
    if (display.isEmpty()) {
        state.SkipWithError("Xvfb gave no display");
        return;
    }
    const fs::path root(home.path().toStdString());
    for (const char* sub : {"config", "data", "cache", "tmp", "runtime"}) fs::create_directories(root / sub);
    fs::permissions(root / "runtime", fs::perms::owner_all, fs::perm_options::replace);
    QProcessEnvironment environment;
    environment.insert("PATH", qEnvironmentVariable("PATH"));
    environment.insert("DISPLAY", ":" + display);
    environment.insert("HOME", home.path());
    for (const auto& [name, sub] : {std::pair{"XDG_CONFIG_HOME", "config"}, std::pair{"XDG_DATA_HOME", "data"},
                                    std::pair{"XDG_CACHE_HOME", "cache"}, std::pair{"XDG_RUNTIME_DIR", "runtime"},
                                    std::pair{"TMPDIR", "tmp"}})
        environment.insert(name, QString::fromStdString((root / sub).string()));
    environment.insert("ASAN_OPTIONS", "detect_leaks=0");
    manager.process.setProcessEnvironment(environment);
    manager.process.start("openbox", {});
    if (!idleWaitFor(
            [&] {
                const auto shown = idleTool("xprop", {"-root", "_NET_SUPPORTING_WM_CHECK"}, environment);
                return shown && shown->contains("window id");
            },
            20s)) {
        state.SkipWithError("openbox did not take the screen");
        return;
    }
    QProcessEnvironment programEnvironment = environment;
    programEnvironment.insert("QT_QPA_PLATFORM", "xcb");
    programEnvironment.insert("TARVELLO_LANGUAGE", "en");
    if (setup == 2) programEnvironment.insert("QT_SCALE_FACTOR", "2");
    application.process.setProcessEnvironment(programEnvironment);
    application.process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    application.process.start(QString::fromStdString(program.string()), {});
    QString window;
    if (!idleWaitFor(
            [&] {
                const auto found =
                    idleTool("xdotool", {"search", "--onlyvisible", "--classname", "tarvello"}, environment);
                if (!found || found->trimmed().isEmpty()) return false;
                window = found->trimmed().split('\n').last();
                return true;
            },
            60s)) {
        state.SkipWithError("the program's window did not show");
        return;
    }
    const auto xdo = [&](const QStringList& arguments) { return idleTool("xdotool", arguments, environment); };
    std::optional<IdleGeometry> shown;
    if (setup == 1) {
        // openbox maximises a window on a double click on its title bar.
        idleWaitFor([&] { return (shown = idleGeometry(window, environment)).has_value(); }, 20s);
        if (!shown) {
            state.SkipWithError("the window has no geometry");
            return;
        }
        xdo({"mousemove", QString::number(shown->x + shown->width / 2), QString::number(shown->y - 8)});
        xdo({"click", "--repeat", "2", "--delay", "80", "1"});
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
    if (!shown || (setup == 1 && shown->width < 1800)) {
        state.SkipWithError(shown ? "the window was not maximised" : "the window did not stand still");
        return;
    }
    xdo({"windowactivate", "--sync", window});
    // In the upper part of the window the empty drop zone, above its invitation's text.
    const int x = shown->x + shown->width / 2;
    const int y = shown->y + shown->height * 22 / 100;
    xdo({"mousemove", QString::number(x), QString::number(y)});
    std::optional<std::array<double, 3>> invitation;
    idleWaitFor([&] { return (invitation = idleScreenMean(x, y, 60, environment)).has_value(); }, 20s);
    if (!invitation) {
        state.SkipWithError("the screen could not be sampled");
        return;
    }
    xdo({"keydown", "super"});
    xdo({"click", "--repeat", "3", "--delay", "80", "1"});
    xdo({"keyup", "super"});
    if (!idleWaitFor(
            [&] {
                const auto game = idleScreenMean(x, y, 60, environment);
                return game && tarvello::testing::colourDistance(*game, *invitation) > 6;
            },
            30s)) {
        state.SkipWithError("the game did not show");
        return;
    }
    const auto opened = std::chrono::steady_clock::now();
    const qint64 pid = application.process.processId();
    // Over one phase: the program's cores and whether its picture moved.
    const auto phase = [&](double seconds) -> std::pair<double, bool> {
        const auto before = idleScreenMean(x, y, 200, environment);
        const auto p0 = idleProcessorSeconds(pid);
        const auto w0 = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
        const auto p1 = idleProcessorSeconds(pid);
        const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - w0).count();
        const auto after = idleScreenMean(x, y, 200, environment);
        const bool moved = before && after && tarvello::testing::colourDistance(*before, *after) > 0.05;
        return {p0 && p1 ? (*p1 - *p0) / wall : -1, moved};
    };
    double idleCores = 0, demoCores = 0;
    bool idleMoved = false, demoMoved = false;
    for (auto _ : state) {
        // The entry fade and the first passes of the light come first.
        std::this_thread::sleep_for(3s);
        std::tie(idleCores, idleMoved) = phase(idleSeconds("TARVELLO_BENCH_IDLE_SECONDS", 12));
        // The demo takes over 20 s after the last input.
        std::this_thread::sleep_until(opened + 24s);
        std::tie(demoCores, demoMoved) = phase(idleSeconds("TARVELLO_BENCH_DEMO_SECONDS", 10));
    }
    state.counters["idleCores"] = idleCores;
    state.counters["demoCores"] = demoCores;
    state.counters["pictureChanged"] = idleMoved && demoMoved ? 1 : 0;
    state.counters["windowWidth"] = shown->width;
    state.counters["windowHeight"] = shown->height;
    state.counters["goalCores"] = 0.15;
}
BENCHMARK(BM_UnattendedGameInTheProgram)
    ->ArgName("window")  // 0 default, 1 maximised, 2 scale 2
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
