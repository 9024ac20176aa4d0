#include <csignal>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include "UI/DesktopSession.h"

namespace tarvello::testing::desktop {
namespace {

// Starts `session` with the failures it reports caught instead of failing the
// test: their messages.
std::vector<std::string> startFailures(DesktopSession& session, std::optional<WindowGeometry>& settled) {
    ::testing::TestPartResultArray results;
    {
        ::testing::ScopedFakeTestPartResultReporter reporter(
            ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &results);
        session.start(settled);
    }
    std::vector<std::string> messages;
    for (int i = 0; i < results.size(); ++i) messages.push_back(results.GetTestPartResult(i).message());
    return messages;
}

// A start that shows no window says why the wait gave up, and gives up at once
// when the program has ended instead of waiting out its time.
TEST(DesktopSessionWait, SaysWhyNoWindowShowed) {
    if (const auto missing = DesktopSession::missingTool({"Xvfb", "openbox", "xdotool", "xwininfo", "xprop"}))
        GTEST_SKIP() << *missing << " is not installed";
    DesktopSession session;
    session.program = "/bin/sh";
    session.arguments = {"-c", "exit 3"};
    std::optional<WindowGeometry> settled;
    const auto start = std::chrono::steady_clock::now();
    const std::vector<std::string> failures = startFailures(session, settled);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 60s);
    ASSERT_EQ(failures.size(), 1u);
    const std::string& message = failures.front();
    EXPECT_NE(message.find("no window of class tarvello showed within"), std::string::npos) << message;
    EXPECT_NE(message.find("the program ended (exit code 3)"), std::string::npos) << message;
    EXPECT_FALSE(settled);
}

// A start that waits without a window says on what: the main thread's call and
// stack, and what waits in the processes it started.
TEST(DesktopSessionWait, SaysWhatAStartWithoutAWindowWaitsOn) {
    if (const auto missing = DesktopSession::missingTool({"Xvfb", "openbox", "xdotool", "xwininfo", "xprop", "gdb"}))
        GTEST_SKIP() << *missing << " is not installed";
    DesktopSession session;
    session.program = "/bin/sh";
    session.arguments = {"-c", "sleep 600; exit 0"};
    session.windowTimeout = 2s;
    std::optional<WindowGeometry> settled;
    const std::vector<std::string> failures = startFailures(session, settled);
    for (const pid_t sleeper : descendantsNamedByParents("sleep")) ::kill(sleeper, SIGKILL);
    ASSERT_EQ(failures.size(), 1u);
    const std::string& message = failures.front();
    EXPECT_NE(message.find("the program still runs"), std::string::npos) << message;
    EXPECT_NE(message.find("0 window(s) of the class exist"), std::string::npos) << message;
    // The shell waits for its child, in the call and on its stack; the child sleeps.
    const auto program = message.find("; the program: ");
    ASSERT_NE(program, std::string::npos) << message;
    const std::string shell = message.substr(program, message.find("; started by it: ") - program);
    EXPECT_NE(shell.find("main thread S in wait4"), std::string::npos) << message;
    EXPECT_NE(shell.find("its main thread's stack: "), std::string::npos) << message;
    EXPECT_NE(shell.substr(shell.find("stack: ")).find("wait"), std::string::npos) << message;
    EXPECT_NE(message.find("started by it: "), std::string::npos) << message;
    EXPECT_NE(message.find(" sleep (0.0 s, "), std::string::npos) << message;
    EXPECT_NE(message.find("memory available "), std::string::npos) << message;
    EXPECT_NE(message.find("nanosleep"), std::string::npos) << message;
    EXPECT_NE(message.find("the window manager: "), std::string::npos) << message;
    EXPECT_NE(message.find(" openbox ("), std::string::npos) << message;
    EXPECT_NE(message.find("beside it: "), std::string::npos) << message;
    EXPECT_NE(message.find(" Xvfb ("), std::string::npos) << message;
}

// A window that was made but does not show says whether the window manager took
// it among its clients and in what state.
TEST(DesktopSessionWait, SaysWhetherTheWindowManagerTookAWindowThatDoesNotShow) {
    if (const auto missing = DesktopSession::missingTool({"Xvfb", "openbox", "xdotool", "xwininfo", "xprop", "python3"}))
        GTEST_SKIP() << *missing << " is not installed";
    // A GTK window of the program's class: only made, or shown iconified.
    const char* script =
        "import sys, gi\n"
        "gi.require_version('Gtk', '3.0')\n"
        "from gi.repository import GLib, Gtk\n"
        "GLib.set_prgname('tarvello')\n"
        "w = Gtk.Window(title='unshown')\n"
        "if sys.argv[1] == 'iconic':\n"
        "    w.iconify()\n"
        "    w.show()\n"
        "else:\n"
        "    w.realize()\n"
        "Gtk.main()\n";
    struct Case {
        const char* mode;
        const char* said;
    };
    for (const Case& c : {Case{"made", ", not among the window manager's clients, no WM_STATE"},
                          Case{"iconic", ", among the window manager's clients, WM_STATE Iconic"}}) {
        SCOPED_TRACE(c.mode);
        DesktopSession session;
        session.program = "/usr/bin/python3";
        session.arguments = {"-c", script, c.mode};
        session.windowTimeout = 5s;
        std::optional<WindowGeometry> settled;
        const std::vector<std::string> failures = startFailures(session, settled);
        ASSERT_EQ(failures.size(), 1u);
        const std::string& message = failures.front();
        EXPECT_NE(message.find("1 window(s) of the class exist, 1 IsUnMapped; window 0x"), std::string::npos) << message;
        EXPECT_NE(message.find(c.said), std::string::npos) << message;
    }
}

}  // namespace
}  // namespace tarvello::testing::desktop
