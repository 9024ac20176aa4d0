// The quick-drop window on a real X server with a window manager: above other
// windows, undecorated, 344 × 164, and back where the user left it after a
// restart of the program.
#include <gtest/gtest.h>


#include <sstream>
#include <thread>

#include "Platform/Defaults/Defaults.h"
#include "Platform/Process/ChildProcess.h"
#include "Tarvello/App/QuickDrop/MiniQuickDropWindowStyler.h"
#include "UI/DesktopSession.h"
#include "UI/UiFixture.h"
#include "support/MediaFixtures.h"
#include "support/ScopedEnvironment.h"
#include "support/TempDir.h"

// The array is declared outside the namespaces on purpose: inside one it would name a different
// variable and fail to link.
extern char** environ;

namespace tarvello {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Only the tool's output is kept, so callers judge a call by the text they find in it.
std::string xTool(const std::vector<std::string>& argv) { return testing::runTool(argv, 10s).output; }

// An X server on a free display with a window manager.
struct XServer {
    // Members are destroyed in reverse order, so the window manager's handle goes before that of
    // the server it is connected to.
    testing::desktop::Child server;
    testing::desktop::Child windowManager;
    std::string display;

    bool start() {
        const QString number = testing::desktop::startVirtualDisplay(server);
        if (number.isEmpty()) return false;
        // The helper returns the bare number, so "99" becomes the display name ":99".
        display = ":" + number.toStdString();
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("DISPLAY", QString::fromStdString(display));
        environment.remove("WAYLAND_DISPLAY");
        QString messages;
        return testing::desktop::startWindowManager(windowManager, environment, messages);
    }

    // Builds a child's environment from this process's own. The map holds each name once, so an
    // override replaces the inherited value instead of adding a second entry. WAYLAND_DISPLAY is
    // erased after the overrides, so it is absent whatever the caller passes.
    static std::vector<std::string> environmentWith(const std::map<std::string, std::string>& overrides) {
        std::map<std::string, std::string> variables;
        for (char** entry = environ; *entry; ++entry) {
            const std::string text = *entry;
            const auto equals = text.find('=');
            // The split is at the first equals sign, so "A=b=c" gives the name A and the value
            // "b=c". An entry without the sign is dropped.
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
    // -1 stands for a value that was not found, which no expected size or place below equals.
    int x = -1, y = -1, width = -1, height = -1;
};

Geometry quickDropGeometry(const std::string& display, const std::string& window) {
    const std::string info = xTool({"/usr/bin/xwininfo", "-display", display, "-id", window});
    // Finds the label's first occurrence and reads the number after its colon; the stream skips
    // the blanks between. The search minds case, so "Width" does not stop at xwininfo's "Border
    // width".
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
    // Declared before the child processes, so it is destroyed after them and the display outlasts
    // the programs shown on it.
    XServer x;
    ASSERT_TRUE(x.start()) << "no X server or window manager";

    testing::TempDir home;
    testing::ShortTempFolder runtime;
    for (const char* sub : {"config", "data", "cache", "tmp"}) fs::create_directories(home.path() / sub);
    testing::ScopedEnvironment scoped;
    // The xdotool calls name no display and depend on this variable; xprop and xwininfo get theirs
    // as an argument.
    scoped.set("DISPLAY", x.display);
    scoped.set("XDG_CONFIG_HOME", (home.path() / "config").string());
    // The program starts in the quick-drop mode.
    const auto store = Defaults::suite(std::string(Defaults::standardSuiteName));
    // Stops the test before the first write if the settings would land anywhere but in the
    // temporary folder. The variable above has to be set before the store is opened.
    ASSERT_EQ(Defaults::storageDirectory(), home.path() / "config" / "Tarvello" / "defaults");
    store->set("Tarvello.PrimaryWindowMode", std::string("miniQuickDrop"));

    const char* build = std::getenv("TARVELLO_TEST_BUILD_DIR");
    const fs::path program = fs::path(build ? build : ".") / "bin" / "tarvello";
    ChildProcess::Options options;
    // The child gets its own home and folders, with the same config folder as the store above, so
    // both processes work on the same settings. The language is fixed because the window is
    // searched for by its English title.
    options.environment = XServer::environmentWith({
        {"DISPLAY", x.display}, {"QT_QPA_PLATFORM", "xcb"}, {"HOME", home.path().string()},
        {"XDG_RUNTIME_DIR", runtime.path.string()}, {"XDG_CONFIG_HOME", (home.path() / "config").string()},
        {"XDG_DATA_HOME", (home.path() / "data").string()}, {"XDG_CACHE_HOME", (home.path() / "cache").string()},
        {"TMPDIR", (home.path() / "tmp").string()}, {"ASAN_OPTIONS", "detect_leaks=0"}, {"TARVELLO_LANGUAGE", "en"}});
    options.workingDirectory = home.path();

    // Polls until a visible window has exactly this title. xdotool prints one id per line and the
    // first is taken; it has to start with a digit, so that an empty answer or a message does not
    // end the wait.
    auto findWindow = [&x]() -> std::string {
        std::string id;
        testing::desktop::waitFor([&] {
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

    // The window manager may set the state some time after the window appears, so one early read
    // could miss it.
    EXPECT_TRUE(testing::desktop::waitFor([&] {
        return xTool({"/usr/bin/xprop", "-display", x.display, "-id", window, "_NET_WM_STATE"}).find("_NET_WM_STATE_ABOVE") !=
               std::string::npos;
    }, 5s)) << "not above other windows";
    // Motif hints: flags with the decorations bit, then no decorations.
    const std::string motif = xTool({"/usr/bin/xprop", "-display", x.display, "-id", window, "_MOTIF_WM_HINTS"});
    // xprop prints no equals sign for a property that is not set, so this tells a missing hint
    // from one with other values.
    ASSERT_NE(motif.find('='), std::string::npos) << motif;
    std::istringstream values(motif.substr(motif.find('=') + 1));
    unsigned long flags = 0, functions = 0, decorations = 1;
    char comma = 0;
    // The hex mode accepts the 0x prefix and the char takes up the commas: "0x2, 0x0, 0x0" gives
    // flags 2, functions 0 and decorations 0.
    values >> std::hex >> flags >> comma >> functions >> comma >> decorations;
    ASSERT_TRUE(values) << motif;
    EXPECT_TRUE(flags & 0x2) << motif;
    EXPECT_EQ(decorations, 0u) << "decorated: " << motif;

    const Geometry shown = quickDropGeometry(x.display, window);
    EXPECT_EQ(shown.width, 344);
    EXPECT_EQ(shown.height, 164);

    xTool({"/usr/bin/xdotool", "windowmove", window, "500", "400"});
    // The wait comes before the program is ended, so the save must follow from the move itself and
    // not from quitting. The prefix covers just the origin; the size is checked after the restart.
    EXPECT_TRUE(testing::desktop::waitFor([&] {
        const auto saved = store->string(MiniQuickDropWindowStyler::frameAutosaveName);
        return saved && saved->starts_with("{{500, 400}");
    }, 10s)) << "the new place was not saved";

    first->terminate();
    // The first process has to be gone before the next search, or its window could be found in
    // place of the second one's.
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
