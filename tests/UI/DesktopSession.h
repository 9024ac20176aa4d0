#pragma once

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>
#include <thread>

#include <sys/prctl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <QtCore/QProcess>
#include <QtCore/QProcessEnvironment>
#include <QtCore/QRegularExpression>
#include <QtCore/QStandardPaths>
#include <QtWidgets/QApplication>

#include "UI/FakeDesktopPortal.h"
#include "UI/ProcessWaits.h"
#include "helpers/LookOnStandardInput.h"
#include "support/ChildProcesses.h"
#include "support/MediaFixtures.h"
#include "UI/UiFixture.h"

// The real program on a virtual X display with a window manager, and the X
// tools that drive and measure it.
namespace tarvello::testing::desktop {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The build tree the test runs from.
inline fs::path buildFolder() {
    const char* build = std::getenv("TARVELLO_TEST_BUILD_DIR");
    return fs::path(build ? build : ".");
}

// A process that is ended (and reaped) whatever way the test leaves.
struct Child {
    QProcess process;
    ~Child() {
        if (process.state() == QProcess::NotRunning) return;
        process.terminate();
        if (!process.waitForFinished(2000)) {
            process.kill();
            process.waitForFinished(2000);
        }
    }
};

inline bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
        if (done()) return true;
        std::this_thread::sleep_for(50ms);
    }
    return done();
}

// Runs a short X tool and returns its output, or nothing when it failed.
inline std::optional<QString> tool(const QString& program, const QStringList& arguments, const QProcessEnvironment& environment) {
    QProcess process;
    process.setProcessEnvironment(environment);
    process.start(program, arguments);
    if (!process.waitForFinished(5000)) {
        process.kill();
        process.waitForFinished(2000);
        return std::nullopt;
    }
    if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) return std::nullopt;
    return QString::fromUtf8(process.readAllStandardOutput());
}

// Starts Xvfb in `server`; its display number, or nothing when it did not start.
// Without -noreset each short X tool that is the only client (the polls while
// the window manager starts, a test without one) resets the server, and every
// reset compiles the keymap again.
inline QString startVirtualDisplay(Child& server, const QString& screen = QStringLiteral("1920x1080x24")) {
    server.process.start("Xvfb", {"-displayfd", "1", "-screen", "0", screen, "-nolisten", "tcp", "-noreset"});
    if (!server.process.waitForStarted(5000)) return {};
    QString display;
    waitFor(
        [&] {
            server.process.waitForReadyRead(50);
            display = QString::fromUtf8(server.process.readAllStandardOutput()).trimmed();
            return !display.isEmpty();
        },
        10s);
    return display;
}

// Starts openbox (or the window manager `program` names) in `manager` on the
// display `environment` names; true once it has taken the screen (it announces
// itself on the root window). On a crowded machine it has been seen to end
// before that: it gets another try, and `messages` what it said when all fail.
inline bool startWindowManager(Child& manager, const QProcessEnvironment& environment, QString& messages,
                               const QString& program = QStringLiteral("openbox"), const QStringList& arguments = {}) {
    manager.process.setProcessEnvironment(environment);
    for (int attempt = 0; attempt < 3; ++attempt) {
        manager.process.start(program, arguments);
        if (!manager.process.waitForStarted(5000)) {
            messages += manager.process.errorString();
            return false;
        }
        bool managing = false;
        waitFor(
            [&] {
                if (manager.process.state() == QProcess::NotRunning) return true;
                const auto root = tool("xprop", {"-root", "_NET_SUPPORTING_WM_CHECK"}, environment);
                managing = root && root->contains("window id");
                return managing;
            },
            20s);
        if (managing && manager.process.state() != QProcess::NotRunning) return true;
        if (manager.process.state() != QProcess::NotRunning) {
            manager.process.kill();
            manager.process.waitForFinished(2000);
        }
        messages += QString::fromUtf8(manager.process.readAllStandardError());
    }
    return false;
}

// A child given variables of its own draws text with the tests' fonts too
// (support/fonts.conf, which every test process names).
inline void keepTestFonts(QProcessEnvironment& environment) {
    environment.insert("FONTCONFIG_FILE", qEnvironmentVariable("FONTCONFIG_FILE"));
}

// A private home (its XDG folders made) on an X display: the variables a
// program started there gets.
inline QProcessEnvironment privateHomeEnvironment(const fs::path& home, const QString& display) {
    for (const char* sub : {"config", "data", "cache", "tmp", "runtime"}) fs::create_directories(home / sub);
    fs::permissions(home / "runtime", fs::perms::owner_all, fs::perm_options::replace);
    QProcessEnvironment environment;
    environment.insert("PATH", qEnvironmentVariable("PATH"));
    environment.insert("DISPLAY", ":" + display);
    environment.insert("HOME", QString::fromStdString(home.string()));
    environment.insert("XDG_CONFIG_HOME", QString::fromStdString((home / "config").string()));
    environment.insert("XDG_DATA_HOME", QString::fromStdString((home / "data").string()));
    environment.insert("XDG_CACHE_HOME", QString::fromStdString((home / "cache").string()));
    environment.insert("XDG_RUNTIME_DIR", QString::fromStdString((home / "runtime").string()));
    environment.insert("TMPDIR", QString::fromStdString((home / "tmp").string()));
    // Where a desktop session keeps its bus; none listens there unless the session starts
    // one. Unset, libdbus would autolaunch a bus that outlives the test.
    environment.insert("DBUS_SESSION_BUS_ADDRESS", QString::fromStdString("unix:path=" + (home / "runtime" / "bus").string()));
    environment.insert("ASAN_OPTIONS", "detect_leaks=0");
    keepTestFonts(environment);
    return environment;
}

struct WindowGeometry {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
};

inline std::optional<WindowGeometry> geometryOf(const QString& window, const QProcessEnvironment& environment) {
    const auto output = tool("xwininfo", {"-id", window}, environment);
    if (!output) return std::nullopt;
    const auto number = [&](const char* label) -> std::optional<int> {
        const auto match = QRegularExpression(QString::fromLatin1(label) + ":\\s*(-?\\d+)").match(*output);
        if (!match.hasMatch()) return std::nullopt;
        return match.captured(1).toInt();
    };
    const auto x = number("Absolute upper-left X");
    const auto y = number("Absolute upper-left Y");
    const auto width = number("Width");
    const auto height = number("Height");
    if (!x || !y || !width || !height) return std::nullopt;
    return WindowGeometry{*x, *y, *width, *height};
}

// Starts the GTK drag source offering `file` and returns where its window
// shows; none when it did not show in time.
// `arguments` follow the script: files, or "--text" and the text.
inline std::optional<WindowGeometry> startGtkDragSource(Child& gtk, const fs::path& script, const QStringList& arguments,
                                                        const QProcessEnvironment& environment) {
    gtk.process.setProcessEnvironment(environment);
    gtk.process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    gtk.process.start("/usr/bin/python3", QStringList{QString::fromStdString(script.string())} + arguments);
    if (!gtk.process.waitForStarted(5000)) return std::nullopt;
    QString sourceWindow;
    if (!waitFor(
            [&] {
                const auto found = tool("xdotool", {"search", "--onlyvisible", "--name", "uri-drag-source"}, environment);
                if (!found || found->trimmed().isEmpty()) return false;
                sourceWindow = found->trimmed().split('\n').last();
                return true;
            },
            20s))
        return std::nullopt;
    std::optional<WindowGeometry> from;
    waitFor([&] { return (from = geometryOf(sourceWindow, environment)).has_value(); }, 10s);
    return from;
}

inline std::optional<WindowGeometry> startGtkDragSource(Child& gtk, const fs::path& script, const fs::path& file,
                                                        const QProcessEnvironment& environment) {
    return startGtkDragSource(gtk, script, QStringList{QString::fromStdString(file.string())}, environment);
}

// The program on a virtual X display with a window manager, with its
// own home; everything it started ends with it. A dark desktop is a private
// session bus whose portal answers that the user prefers dark.
struct DesktopSession {
    ShortTempFolder home{"tarvello-x11"};
    bool darkDesktop = false;
    Child bus;
    Child portal;
    Child server;
    Child manager;
    Child application;
    QProcessEnvironment environment;
    QString window;
    // Another program than the application, with its arguments and window class.
    std::optional<fs::path> program;
    QStringList arguments;
    QString windowClass = QStringLiteral("tarvello");
    // The virtual screen, as Xvfb takes it.
    QString screen = QStringLiteral("1920x1080x24");
    // How long a start may take to show its first window.
    std::chrono::milliseconds windowTimeout = 90s;
    // Another window manager than openbox, with its arguments.
    std::optional<std::pair<QString, QStringList>> windowManager;

    // The whole virtual screen as a picture (ffmpeg's X11 capture), at `name` (a path
    // with its folder) under the build's test-output/`area` folder.
    fs::path screenshot(const std::string& area, const std::string& name) const {
        const char* build = std::getenv("TARVELLO_TEST_BUILD_DIR");
        const fs::path file = fs::path(build ? build : ".") / "test-output" / area / (name + ".png");
        fs::create_directories(file.parent_path());
        const auto run = runTool({ffmpegTool().string(), "-v", "error", "-y", "-f", "x11grab", "-i",
                                  environment.value("DISPLAY").toStdString(), "-frames:v", "1", file.string()},
                                 std::chrono::seconds(30));
        EXPECT_EQ(run.exitCode, 0) << run.output;
        EXPECT_TRUE(fs::exists(file)) << file;
        return file;
    }

    // How many windows of the program show now (menus and dialogs among them).
    int shownWindowCount() const {
        const auto found = tool("xdotool", {"search", "--onlyvisible", "--classname", windowClass}, environment);
        return found ? int(found->trimmed().split('\n', Qt::SkipEmptyParts).size()) : 0;
    }

    // An alert over the main window: the program's smallest window while it
    // shows two or more.
    std::optional<QString> shownAlert() const {
        const auto found = tool("xdotool", {"search", "--onlyvisible", "--classname", windowClass}, environment);
        if (!found) return std::nullopt;
        std::optional<std::pair<int, QString>> smallest;
        int windows = 0;
        for (const QString& id : found->trimmed().split('\n', Qt::SkipEmptyParts)) {
            const auto geometry = geometryOf(id, environment);
            if (!geometry || geometry->width < 50) continue;
            ++windows;
            const int area = geometry->width * geometry->height;
            if (!smallest || area < smallest->first) smallest = std::pair{area, id};
        }
        if (windows < 2 || !smallest) return std::nullopt;
        return smallest->second;
    }

    // Presses Start's key (ctrl+B) in the main window, brought to the front first.
    void pressStart() const {
        tool("xdotool", {"windowactivate", "--sync", window}, environment);
        tool("xdotool", {"key", "--window", window, "--clearmodifiers", "ctrl+b"}, environment);
    }

    // Sends `key` to the alert until it takes it. Windows come and go while the
    // program starts, so the alert is looked up again for each try; a key that
    // closes it can make xdotool fail on the window it just closed, so an alert
    // gone after a key was sent counts as answered.
    bool answerAlert(const char* key, std::chrono::milliseconds timeout) const {
        bool keySent = false;
        return waitFor(
            [&] {
                const auto box = shownAlert();
                if (!box) return keySent;
                tool("xdotool", {"windowactivate", "--sync", *box}, environment);
                keySent = true;
                return tool("xdotool", {"key", "--window", *box, "--clearmodifiers", key}, environment).has_value();
            },
            timeout);
    }

    static std::optional<std::string> missingTool(std::initializer_list<const char*> needed) {
        for (const char* name : needed)
            if (QStandardPaths::findExecutable(QString::fromLatin1(name)).isEmpty()) return name;
        return std::nullopt;
    }

    // Starts the display, the window manager and the program (with these
    // variables besides); true once the main window stands still.
    void start(std::optional<WindowGeometry>& settled,
               std::initializer_list<std::pair<const char*, const char*>> programEnvironment = {}) {
        const char* build = std::getenv("TARVELLO_TEST_BUILD_DIR");
        const fs::path executable = program.value_or(fs::path(build ? build : ".") / "bin" / "tarvello");
        ASSERT_TRUE(fs::exists(executable)) << executable;
        ASSERT_FALSE(home.path.empty());

        const QString display = startVirtualDisplay(server, screen);
        ASSERT_FALSE(display.isEmpty()) << "Xvfb gave no display";

        // What the test set before the start (its own session bus) stands.
        const auto base = privateHomeEnvironment(home.path, display);
        for (const auto& key : base.keys())
            if (!environment.contains(key)) environment.insert(key, base.value(key));
        environment.insert("TARVELLO_LANGUAGE", "en");

        if (darkDesktop) startDarkPortal();
        if (::testing::Test::HasFatalFailure()) return;

        QString managerMessages;
        ASSERT_TRUE(windowManager ? startWindowManager(manager, environment, managerMessages, windowManager->first,
                                                       windowManager->second)
                                  : startWindowManager(manager, environment, managerMessages))
            << "the window manager did not take the screen: " << managerMessages.toStdString();

        QProcessEnvironment appEnvironment = environment;
        appEnvironment.insert("QT_QPA_PLATFORM", "xcb");
        for (const auto& [name, value] : programEnvironment) appEnvironment.insert(name, value);
        application.process.setProcessEnvironment(appEnvironment);
        application.process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        // A start that hangs gets its stack read by gdb, which a kernel that lets
        // a process trace only its own descendants would refuse.
        application.process.setChildProcessModifier([] { ::prctl(PR_SET_PTRACER, PR_SET_PTRACER_ANY, 0, 0, 0); });
        application.process.start(QString::fromStdString(executable.string()), arguments);
        ASSERT_TRUE(application.process.waitForStarted(10000));
        awaitSettledWindow(settled);
    }

    // The program started again as before, on the same display and home, once
    // its last start has ended; true once the main window stands still.
    void startAgain(std::optional<WindowGeometry>& settled) {
        ASSERT_TRUE(application.process.state() == QProcess::NotRunning || application.process.waitForFinished(30000))
            << "the program did not end";
        ASSERT_TRUE(waitFor(
            [&] {
                const auto found = tool("xdotool", {"search", "--onlyvisible", "--classname", windowClass}, environment);
                return !found || found->trimmed().isEmpty();
            },
            10s));
        application.process.start(application.process.program(), application.process.arguments());
        ASSERT_TRUE(application.process.waitForStarted(10000));
        awaitSettledWindow(settled);
    }

    // Where the window manager placed the main window's frame (the client's
    // corner less its frame extents): what a user sees move.
    std::optional<WindowGeometry> frameOfWindow() const {
        auto client = geometryOf(window, environment);
        const auto extents = tool("xprop", {"-id", window, "_NET_FRAME_EXTENTS"}, environment);
        if (!client || !extents) return std::nullopt;
        const auto match = QRegularExpression("=\\s*(\\d+),\\s*(\\d+),\\s*(\\d+),\\s*(\\d+)").match(*extents);
        if (!match.hasMatch()) return std::nullopt;
        const int left = match.captured(1).toInt(), right = match.captured(2).toInt(), top = match.captured(3).toInt(),
                  bottom = match.captured(4).toInt();
        return WindowGeometry{client->x - left, client->y - top, client->width + left + right,
                              client->height + top + bottom};
    }

    // The command lines of processes that carry the session's display but do not
    // descend from this test: what a program on it left to the system (a bus
    // autolaunched beside it, say), which would outlive the test.
    std::vector<std::string> processesOutsideTheTest() const {
        const std::string marker = "DISPLAY=" + environment.value("DISPLAY").toStdString();
        const auto processes = processParentsAndNames();
        const pid_t self = ::getpid();
        std::vector<std::string> found;
        for (const auto& [pid, entry] : processes) {
            if (pid == self || descendsFrom(pid, self, processes)) continue;
            const fs::path folder = fs::path("/proc") / std::to_string(pid);
            const std::string variables = readProcessFile(folder / "environ");
            bool onDisplay = false;
            for (std::size_t at = 0; at < variables.size() && !onDisplay;) {
                const std::size_t end = std::min(variables.find('\0', at), variables.size());
                onDisplay = std::string_view(variables).substr(at, end - at) == marker;
                at = end + 1;
            }
            if (!onDisplay) continue;
            std::string command = readProcessFile(folder / "cmdline");
            std::replace(command.begin(), command.end(), '\0', ' ');
            found.push_back(std::to_string(pid) + ": " + command);
        }
        return found;
    }

private:
    // The program's windows that exist but do not show, with their map states: a
    // window made but never mapped by the window manager looks so. Of each one
    // not shown, whether the window manager took it among its clients and the
    // state it gave it: one it never took was never asked for or its request got
    // lost; one it took but keeps unmapped it holds iconified or elsewhere.
    std::string unshownWindows() const {
        const auto all = tool("xdotool", {"search", "--classname", windowClass}, environment);
        const QStringList ids = all ? all->trimmed().split('\n', Qt::SkipEmptyParts) : QStringList{};
        std::string text = std::to_string(ids.size()) + " window(s) of the class exist";
        std::map<std::string, int> states;
        std::string unshown;
        const QString clients = tool("xprop", {"-root", "_NET_CLIENT_LIST"}, environment).value_or(QString());
        for (const QString& id : ids) {
            const auto info = tool("xwininfo", {"-id", id}, environment);
            const auto match = QRegularExpression("Map State:\\s*(\\w+)").match(info.value_or(QString()));
            const std::string state = match.hasMatch() ? match.captured(1).toStdString() : "unknown";
            ++states[state];
            if (state == "IsViewable") continue;
            // xdotool names windows in decimal, xprop in hexadecimal.
            const QString hex = "0x" + QString::number(id.toULongLong(), 16);
            const bool managed = QRegularExpression(QRegularExpression::escape(hex) + "(?![0-9a-f])").match(clients).hasMatch();
            const auto wmState = QRegularExpression("window state:\\s*(\\w+)")
                                     .match(tool("xprop", {"-id", id, "WM_STATE"}, environment).value_or(QString()));
            unshown += "; window " + hex.toStdString() + " " + state +
                       (managed ? ", among the window manager's clients" : ", not among the window manager's clients") +
                       (wmState.hasMatch() ? ", WM_STATE " + wmState.captured(1).toStdString() : ", no WM_STATE");
        }
        for (const auto& [state, number] : states) text += ", " + std::to_string(number) + " " + state;
        return text + unshown;
    }

    // Why no window of the program showed: whether it still runs and how much
    // of a processor it had (a start starved by a crowded machine looks unlike
    // a hang), what else the display shows, and what its log said last.
    std::string whyNoWindow(std::chrono::steady_clock::duration waited) const {
        std::string why = "no window of class " + windowClass.toStdString() + " showed within " +
                          std::to_string(std::chrono::duration_cast<std::chrono::seconds>(waited).count()) + " s; ";
        if (application.process.state() == QProcess::NotRunning) {
            why += "the program ended (exit code " + std::to_string(application.process.exitCode()) +
                   (application.process.exitStatus() == QProcess::CrashExit ? ", crashed" : "") + ")";
        } else {
            const std::string stat = readProcessFile(fs::path("/proc") / std::to_string(application.process.processId()) / "stat");
            const auto fields = QString::fromStdString(stat.substr(std::min(stat.rfind(')'), stat.size()))).split(' ');
            const double ticks = ::sysconf(_SC_CLK_TCK);
            const double cpu = fields.size() > 13 ? (fields[12].toDouble() + fields[13].toDouble()) / ticks : -1;
            why += "the program still runs and used " + QString::number(cpu, 'f', 1).toStdString() +
                   " s of processor time (load average " +
                   QString::fromStdString(readProcessFile("/proc/loadavg")).section(' ', 0, 2).toStdString() + ", " +
                   waits::memoryLeft() + ")";
        }
        const auto shown = tool("xdotool", {"search", "--onlyvisible", "--name", "."}, environment);
        why += "; windows on the display: ";
        int count = 0;
        for (const QString& id : shown ? shown->trimmed().split('\n', Qt::SkipEmptyParts) : QStringList{}) {
            const auto klass = tool("xprop", {"-id", id, "WM_CLASS"}, environment);
            why += (count++ ? ", " : "") + (klass ? klass->section('=', 1).trimmed().toStdString() : id.toStdString());
        }
        if (count == 0) why += "none";
        // xdotool finds nothing with the same failure as when the display does not answer.
        if (!tool("xprop", {"-root", "_NET_SUPPORTING_WM_CHECK"}, environment)) why += "; the display does not answer";
        why += "; " + unshownWindows();
        if (application.process.state() != QProcess::NotRunning)
            why += "; the program: " + waits::waitsOfProcessTree(pid_t(application.process.processId()));
        if (manager.process.state() != QProcess::NotRunning) {
            const auto wm = pid_t(manager.process.processId());
            why += "; the window manager: " + waits::processWaits(wm) + ", stack: " + waits::mainThreadStack(wm, 12);
        } else {
            why += "; the window manager ended";
        }
        // The display, the buses and what they started for the program.
        const auto processes = processParentsAndNames();
        const pid_t self = ::getpid();
        const auto skipped = {pid_t(application.process.processId()), pid_t(manager.process.processId())};
        for (const auto& [pid, entry] : processes) {
            if (!descendsFrom(pid, self, processes) || std::find(skipped.begin(), skipped.end(), pid) != skipped.end())
                continue;
            if (std::any_of(skipped.begin(), skipped.end(), [&](pid_t top) { return top > 0 && descendsFrom(pid, top, processes); }))
                continue;
            why += "; beside it: " + waits::processWaits(pid);
        }
        std::error_code error;
        for (auto it = fs::recursive_directory_iterator(home.path, error); !error && it != fs::recursive_directory_iterator();
             it.increment(error)) {
            if (!it->is_regular_file(error) || it->path().extension() != ".log") continue;
            const std::string text = readProcessFile(it->path());
            why += "; the end of " + it->path().filename().string() + ": " + text.substr(text.size() > 1500 ? text.size() - 1500 : 0);
        }
        return why;
    }

    // The program's window, the largest when an alert already stands beside it.
    // A sanitizer build beside many others can take long to show its first
    // window, so the wait is generous; it ends at once when the program does.
    void awaitSettledWindow(std::optional<WindowGeometry>& settled) {
        const auto waitStart = std::chrono::steady_clock::now();
        bool ended = false;
        ASSERT_TRUE(waitFor(
            [&] {
                // QProcess learns of the end only when asked (no event loop turns here).
                if (application.process.state() == QProcess::NotRunning || application.process.waitForFinished(0))
                    return ended = true;
                const auto found = tool("xdotool", {"search", "--onlyvisible", "--classname", windowClass}, environment);
                if (!found || found->trimmed().isEmpty()) return false;
                const QStringList shown = found->trimmed().split('\n', Qt::SkipEmptyParts);
                window = shown.last();
                int largest = 0;
                for (const QString& id : shown)
                    if (const auto g = geometryOf(id, environment); g && g->width * g->height > largest) {
                        largest = g->width * g->height;
                        window = id;
                    }
                return true;
            },
            windowTimeout) && !ended) << whyNoWindow(std::chrono::steady_clock::now() - waitStart);
        // Settled: the same geometry twice in a row.
        ASSERT_TRUE(waitFor(
            [&] {
                const auto first = geometryOf(window, environment);
                std::this_thread::sleep_for(300ms);
                const auto second = geometryOf(window, environment);
                if (!first || !second || first->width != second->width || first->x != second->x ||
                    first->y != second->y)
                    return false;
                settled = second;
                return true;
            },
            15s));
    }

    // A bus that only this session knows, which activates no service of the
    // machine, and the fake portal on it.
    void startDarkPortal() {
        const fs::path config = home.path / "bus.conf";
        std::ofstream(config) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                                 " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                                 "<busconfig><type>session</type>"
                              << "<listen>unix:dir=" << (home.path / "runtime").string() << "</listen>"
                              << "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                                 "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n";
        bus.process.setProcessEnvironment(environment);
        bus.process.start("dbus-daemon", {"--config-file=" + QString::fromStdString(config.string()), "--nofork",
                                          "--print-address=1"});
        ASSERT_TRUE(bus.process.waitForStarted(5000)) << "dbus-daemon did not start";
        QString address;
        ASSERT_TRUE(waitFor(
            [&] {
                bus.process.waitForReadyRead(50);
                address += QString::fromUtf8(bus.process.readAllStandardOutput());
                return address.contains('\n');
            },
            10s))
            << "the private session bus gave no address";
        environment.insert("DBUS_SESSION_BUS_ADDRESS", address.trimmed());

        QProcessEnvironment portalEnvironment = environment;
        portalEnvironment.insert(QString::fromLatin1(fakePortalSchemeVariable), "1");
        portal.process.setProcessEnvironment(portalEnvironment);
        portal.process.start(QString::fromStdString(fs::read_symlink("/proc/self/exe").string()),
                             {QStringLiteral("--tarvello-test-role=") + QString::fromLatin1(fakePortalRole)});
        ASSERT_TRUE(portal.process.waitForStarted(5000));
        QString said;
        ASSERT_TRUE(waitFor(
            [&] {
                portal.process.waitForReadyRead(50);
                said += QString::fromUtf8(portal.process.readAllStandardOutput());
                return said.contains(QStringLiteral("ROLE:ready"));
            },
            20s))
            << "the fake portal did not take its name: " << said.toStdString()
            << QString::fromUtf8(portal.process.readAllStandardError()).toStdString();
    }
};

// A second start of the program (bin/tarvello of the build) hands `files` to the
// session's running one, as the desktop hands over a drop, and ends.
inline void secondStartHandsOver(const DesktopSession& session, const std::vector<fs::path>& files) {
    Child second;
    QProcessEnvironment environment = session.environment;
    environment.insert("QT_QPA_PLATFORM", "xcb");
    second.process.setProcessEnvironment(environment);
    second.process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    QStringList arguments;
    for (const auto& file : files) arguments << QString::fromStdString(file.string());
    second.process.start(QString::fromStdString((buildFolder() / "bin" / "tarvello").string()), arguments);
    ASSERT_TRUE(second.process.waitForFinished(30000)) << "the second start did not hand over and end";
}

// A second of picture, `name`.mov, and its mix, `name` mix.wav, made in `folder`.
inline std::vector<fs::path> makeSecondLongSpot(const fs::path& folder, const std::string& name) {
    fs::create_directories(folder);
    const std::vector<fs::path> spot{folder / (name + ".mov"), folder / (name + " mix.wav")};
    testing::FixtureRecipe picture = testing::pictureRecipe("mpeg4");
    picture.videoFrames = 25;
    testing::makeMediaFixture(spot[0], picture);
    testing::FixtureRecipe mix;
    mix.frames = 48000;
    testing::makeMediaFixture(spot[1], mix);
    return spot;
}

// Presses Start's key, again every three seconds while `written` lists
// nothing (with `answering`, every question answered with its default on the
// way), until it lists `count` files; then, a moment later, the files it lists,
// to see that none came twice.
inline std::vector<fs::path> startUntilWritten(const DesktopSession& session,
                                               const std::function<std::vector<fs::path>()>& written, std::size_t count,
                                               bool answering, std::chrono::seconds timeout) {
    std::vector<fs::path> seen;
    auto lastPress = std::chrono::steady_clock::now() - 10s;
    const bool all = waitFor(
        [&] {
            seen = written();
            if (seen.size() >= count) return true;
            if (answering && session.shownAlert()) {
                session.answerAlert("Return", 5s);
                return false;
            }
            if (seen.empty() && std::chrono::steady_clock::now() - lastPress > 3s) {
                session.pressStart();
                lastPress = std::chrono::steady_clock::now();
            }
            return false;
        },
        timeout);
    if (!all) return seen;
    std::this_thread::sleep_for(1500ms);
    return written();
}

// Waits until a file being written has a size above zero that stays the same.
inline void waitUntilStill(const fs::path& file, std::chrono::milliseconds timeout) {
    std::uintmax_t size = 0;
    waitFor(
        [&] {
            std::error_code error;
            const auto now = fs::file_size(file, error);
            const bool still = !error && now > 0 && now == size;
            size = now;
            return still;
        },
        timeout);
}

// What tesseract reads in `picture`. One thread: the pictures are small, and
// its worker threads cost several times the CPU for no time saved.
inline std::string readScreenText(const fs::path& picture, std::chrono::milliseconds timeout = 30s) {
    return runTool({"/usr/bin/env", "OMP_THREAD_LIMIT=1", "/usr/bin/tesseract", picture.string(), "stdout"}, timeout).output;
}

// In a test's second process on the session's display: that process's own
// application, made before anything else makes one.
inline void childApplication() {
    if (QCoreApplication::instance()) return;
    static int argc = 1;
    static char name[] = "tests_UI";
    static char* argv[] = {name, nullptr};
    static QApplication app(argc, argv);
}

// What a program started with the look answerer shows, asked over its standard input.
inline nlohmann::json lookAt(DesktopSession& session) {
    if (auto shown = testing::askForLook(session.application.process)) return *shown;
    ADD_FAILURE() << "the program did not say what it shows";
    return nlohmann::json::object();
}

}  // namespace tarvello::testing::desktop
