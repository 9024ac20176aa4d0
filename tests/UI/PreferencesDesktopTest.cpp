#include <gtest/gtest.h>

#include <optional>
#include <thread>

#include "UI/DesktopSession.h"

namespace tarvello {
namespace {

using namespace testing::desktop;

// The real program under a window manager: Ctrl+, opens the settings window,
// each tab sizes it to its pane, and the long AAF pane keeps the window on
// the screen.
TEST(PreferencesDesktop, SettingsWindowFollowsItsTabsAndStaysOnTheScreen) {
    if (const auto missing = DesktopSession::missingTool({"Xvfb", "openbox", "xdotool", "xwininfo", "xprop"}))
        GTEST_SKIP() << *missing << " is not installed";
    DesktopSession session;
    std::optional<WindowGeometry> mainWindow;
    session.start(mainWindow);
    if (::testing::Test::HasFatalFailure()) return;
    const QProcessEnvironment& environment = session.environment;

    tool("xdotool", {"windowactivate", "--sync", session.window}, environment);
    ASSERT_TRUE(tool("xdotool", {"key", "--window", session.window, "--clearmodifiers", "ctrl+comma"}, environment));
    QString settings;
    ASSERT_TRUE(waitFor(
        [&] {
            const auto found = tool("xdotool", {"search", "--onlyvisible", "--name", "^Settings$"}, environment);
            if (!found || found->trimmed().isEmpty()) return false;
            settings = found->trimmed().split('\n').last();
            return true;
        },
        20s))
        << "Ctrl+, opened no settings window";

    // The same geometry all through 400 ms: the window has settled. Watched
    // throughout, so it counts from the last change rather than in fixed steps.
    const auto settled = [&]() -> std::optional<WindowGeometry> {
        std::optional<WindowGeometry> seen;
        auto since = std::chrono::steady_clock::now();
        const bool still = waitFor(
            [&] {
                const auto now = geometryOf(settings, environment);
                if (!now) return false;
                if (!seen || now->height != seen->height || now->y != seen->y) {
                    seen = now;
                    since = std::chrono::steady_clock::now();
                    return false;
                }
                return std::chrono::steady_clock::now() - since >= 400ms;
            },
            15s);
        return still ? seen : std::nullopt;
    };
    const auto general = settled();
    ASSERT_TRUE(general);
    EXPECT_EQ(general->width, 620);

    // Nine tabs: eight steps reach the last, a ninth comes round to the first.
    std::vector<int> heights{general->height};
    tool("xdotool", {"windowactivate", "--sync", settings}, environment);
    for (int step = 1; step <= 9; ++step) {
        ASSERT_TRUE(tool("xdotool", {"key", "--window", settings, "--clearmodifiers", "ctrl+Next"}, environment));
        const auto now = settled();
        ASSERT_TRUE(now) << "step " << step;
        heights.push_back(now->height);
    }
    EXPECT_EQ(heights.back(), heights.front()) << "round to the general tab";
    int distinct = 0;
    for (std::size_t i = 1; i < heights.size(); ++i) distinct += heights[i] != heights[i - 1];
    EXPECT_GE(distinct, 6) << "switching tabs resizes the window to the pane";

    // The AAF tab (the eighth) opened with the window low on the screen: its bottom stays on the screen.
    // The window is moved low only on the tab before it, so that no taller pane passed on the way
    // has already lifted it (a slow machine lays out every pane it passes).
    for (int step = 1; step <= 6; ++step)
        ASSERT_TRUE(tool("xdotool", {"key", "--window", settings, "--clearmodifiers", "ctrl+Next"}, environment));
    ASSERT_TRUE(settled());
    ASSERT_TRUE(tool("xdotool", {"windowmove", "--sync", settings, "100", "500"}, environment));
    tool("xdotool", {"windowactivate", "--sync", settings}, environment);
    ASSERT_TRUE(tool("xdotool", {"key", "--window", settings, "--clearmodifiers", "ctrl+Next"}, environment));
    const auto aaf = settled();
    ASSERT_TRUE(aaf);
    EXPECT_LE(aaf->y + aaf->height, 1080) << "top " << aaf->y << ", height " << aaf->height;
    // The top edge moves up only as far as the bottom needs to stay on the screen.
    EXPECT_TRUE(aaf->y >= 480 || aaf->y + aaf->height >= 1078)
        << "top " << aaf->y << ", height " << aaf->height;

    // Low on the screen again, the next tab's pane would reach below it: the
    // whole frame, title bar and border included, is lifted onto the screen.
    ASSERT_TRUE(tool("xdotool", {"windowmove", "--sync", settings, "100", "900"}, environment));
    tool("xdotool", {"windowactivate", "--sync", settings}, environment);
    ASSERT_TRUE(tool("xdotool", {"key", "--window", settings, "--clearmodifiers", "ctrl+Next"}, environment));
    const auto cinema = settled();
    ASSERT_TRUE(cinema);
    const auto extents = tool("xprop", {"-id", settings, "_NET_FRAME_EXTENTS"}, environment);
    ASSERT_TRUE(extents);
    const QStringList sides = extents->section('=', 1).split(',', Qt::SkipEmptyParts);
    ASSERT_EQ(sides.size(), 4) << extents->toStdString();
    const int top = sides[2].trimmed().toInt();
    const int bottom = sides[3].trimmed().toInt();
    EXPECT_GT(top, 0) << "the window manager frames the window";
    EXPECT_GE(cinema->y - top, 0);
    EXPECT_LE(cinema->y + cinema->height + bottom, 1080) << "top " << cinema->y << ", height " << cinema->height;
}

}  // namespace
}  // namespace tarvello
