// The quick-drop window on a real X server with a window manager: above other
// windows, undecorated, 344 × 164, and back where the user left it after a
// restart of the program.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <csignal>
#include <sstream>
#include <thread>

#include "Platform/Defaults/Defaults.h"
#include "Platform/Process/ChildProcess.h"
#include "Tarvello/App/QuickDrop/MiniQuickDropWindowStyler.h"
#include "UI/UiFixture.h"
#include "support/MediaFixtures.h"
#include "support/ScopedEnvironment.h"
#include "support/TempDir.h"

extern char** environ;

namespace tarvello {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

bool waitForDesktop(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(50ms);
    }
    return condition();
}

std::string xTool(const std::vector<std::string>& argv) { return testing::runTool(argv, 10s).output; }

// An X server on a free display, its number read from -displayfd.
struct XServer {
    std::shared_ptr<ChildProcess> server;
    std::shared_ptr<ChildProcess> windowManager;
    std::string display;

    bool start() {
        int pipeFDs[2];
        if (::pipe2(pipeFDs, O_CLOEXEC) != 0) return false;
        ChildProcess::Options options;
        options.arguments = {"-displayfd", "1", "-screen", "0", "1920x1080x24", "-nolisten", "tcp"};
        options.standardOutput = pipeFDs[1];
        server = ChildProcess::launch("/usr/bin/Xvfb", options);
        ::close(pipeFDs[1]);
        std::string number;
        pollfd readable{pipeFDs[0], POLLIN, 0};
        const auto deadline = std::chrono::steady_clock::now() + 15s;
        while (number.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
            if (::poll(&readable, 1, 200) <= 0) continue;
            char buffer[32];
            const ssize_t got = ::read(pipeFDs[0], buffer, sizeof buffer);
            if (got <= 0) break;
            number.append(buffer, static_cast<std::size_t>(got));
        }
        ::close(pipeFDs[0]);
        if (number.find('\n') == std::string::npos) return false;
        display = ":" + number.substr(0, number.find('\n'));

        ChildProcess::Options manager;
        manager.environment = environmentWith({{"DISPLAY", display}});
        // The manager announces itself on the root window. On a crowded machine
        // it has been seen to end before it took the screen: it gets another try.
        for (int attempt = 0; attempt < 3; ++attempt) {
            windowManager = ChildProcess::launch("/usr/bin/openbox", manager);
            bool managing = false;
            waitForDesktop([&] {
                if (!windowManager->isRunning()) return true;
                managing = xTool({"/usr/bin/xprop", "-display", display, "-root", "_NET_SUPPORTING_WM_CHECK"})
                               .find("window id") != std::string::npos;
                return managing;
            }, 20s);
            if (managing && windowManager->isRunning()) return true;
            if (windowManager->isRunning()) {
                windowManager->terminate();
                windowManager->wait(2s);
            }
        }
        return false;
    }

    static std::vector<std::string> environmentWith(const std::map<std::string, std::string>& overrides) {
        std::map<std::string, std::string> variables;
        for (char** entry = environ; *entry; ++entry) {
            const std::string text = *entry;
            const auto equals = text.find('=');
            if (equals != std::string::npos) variables[text.substr(0, equals)] = text.substr(equals + 1);
        }
        for (const auto& [name, value] : overrides) variables[name] = value;
        variables.erase("WAYLAND_DISPLAY");
        std::vector<std::string> environment;
        for (const auto& [name, value] : variables) environment.push_back(name + "=" + value);
        return environment;
    }
};

struct Geometry {
    int x = -1, y = -1, width = -1, height = -1;
};

Geometry quickDropGeometry(const std::string& display, const std::string& window) {
    const std::string info = xTool({"/usr/bin/xwininfo", "-display", display, "-id", window});
    auto field = [&info](const std::string& label) {
        const auto at = info.find(label + ":");
        if (at == std::string::npos) return -1;
        std::istringstream rest(info.substr(at + label.size() + 1));
        int value = -1;
        rest >> value;
        return value;
    };
    return {field("Absolute upper-left X"), field("Absolute upper-left Y"), field("Width"), field("Height")};
}

TEST(QuickDropDesktop, FloatsUndecoratedAtItsSizeAndKeepsItsPlaceAcrossARestart) {
    for (const char* needed : {"/usr/bin/Xvfb", "/usr/bin/openbox", "/usr/bin/xprop", "/usr/bin/xwininfo", "/usr/bin/xdotool"})
        if (!fs::exists(needed)) GTEST_SKIP() << needed << " is missing";
    XServer x;
    ASSERT_TRUE(x.start()) << "no X server or window manager";

    testing::TempDir home;
    testing::ShortTempFolder runtime;
    for (const char* sub : {"config", "data", "cache", "tmp"}) fs::create_directories(home.path() / sub);
    testing::ScopedEnvironment scoped;
    scoped.set("DISPLAY", x.display);
    scoped.set("XDG_CONFIG_HOME", (home.path() / "config").string());
    // The program starts in the quick-drop mode.
    const auto store = Defaults::suite(std::string(Defaults::standardSuiteName));
    ASSERT_EQ(Defaults::storageDirectory(), home.path() / "config" / "Tarvello" / "defaults");
    store->set("Tarvello.PrimaryWindowMode", std::string("miniQuickDrop"));

    const char* build = std::getenv("TARVELLO_TEST_BUILD_DIR");
    const fs::path program = fs::path(build ? build : ".") / "bin" / "tarvello";
    ChildProcess::Options options;
    options.environment = XServer::environmentWith({
        {"DISPLAY", x.display}, {"QT_QPA_PLATFORM", "xcb"}, {"HOME", home.path().string()},
        {"XDG_RUNTIME_DIR", runtime.path.string()}, {"XDG_CONFIG_HOME", (home.path() / "config").string()},
        {"XDG_DATA_HOME", (home.path() / "data").string()}, {"XDG_CACHE_HOME", (home.path() / "cache").string()},
        {"TMPDIR", (home.path() / "tmp").string()}, {"ASAN_OPTIONS", "detect_leaks=0"}, {"TARVELLO_LANGUAGE", "en"}});
    options.workingDirectory = home.path();

    auto findWindow = [&x]() -> std::string {
        std::string id;
        waitForDesktop([&] {
            const std::string found =
                xTool({"/usr/bin/xdotool", "search", "--onlyvisible", "--name", "^Quick Drop$"});
            id = found.substr(0, found.find('\n'));
            return !id.empty() && std::isdigit(static_cast<unsigned char>(id.front()));
        }, 30s);
        return id;
    };

    auto first = ChildProcess::launch(program, options);
    const std::string window = findWindow();
    ASSERT_FALSE(window.empty()) << "the quick-drop window never appeared";

    EXPECT_TRUE(waitForDesktop([&] {
        return xTool({"/usr/bin/xprop", "-display", x.display, "-id", window, "_NET_WM_STATE"}).find("_NET_WM_STATE_ABOVE") !=
               std::string::npos;
    }, 5s)) << "not above other windows";
    // Motif hints: flags with the decorations bit, then no decorations.
    const std::string motif = xTool({"/usr/bin/xprop", "-display", x.display, "-id", window, "_MOTIF_WM_HINTS"});
    ASSERT_NE(motif.find('='), std::string::npos) << motif;
    std::istringstream values(motif.substr(motif.find('=') + 1));
    unsigned long flags = 0, functions = 0, decorations = 1;
    char comma = 0;
    values >> std::hex >> flags >> comma >> functions >> comma >> decorations;
    ASSERT_TRUE(values) << motif;
    EXPECT_TRUE(flags & 0x2) << motif;
    EXPECT_EQ(decorations, 0u) << "decorated: " << motif;

    const Geometry shown = quickDropGeometry(x.display, window);
    EXPECT_EQ(shown.width, 344);
    EXPECT_EQ(shown.height, 164);

    xTool({"/usr/bin/xdotool", "windowmove", window, "500", "400"});
    EXPECT_TRUE(waitForDesktop([&] {
        const auto saved = store->string(MiniQuickDropWindowStyler::frameAutosaveName);
        return saved && saved->starts_with("{{500, 400}");
    }, 10s)) << "the new place was not saved";

    first->terminate();
    ASSERT_TRUE(first->wait(30s)) << "the program did not quit";

    auto second = ChildProcess::launch(program, options);
    const std::string again = findWindow();
    ASSERT_FALSE(again.empty());
    const Geometry restored = quickDropGeometry(x.display, again);
    EXPECT_EQ(restored.x, 500);
    EXPECT_EQ(restored.y, 400);
    EXPECT_EQ(restored.width, 344);
    EXPECT_EQ(restored.height, 164);
    second->terminate();
    EXPECT_TRUE(second->wait(30s));
}

}  // namespace
}  // namespace tarvello
