// The real program on a virtual X display under openbox as installed: Super with a triple
// click on the empty drop zone starts the game (openbox takes Alt+click for itself), keys
// fly it, Escape fades it out and the invitation returns.

#include <cmath>
#include <thread>

#include <gtest/gtest.h>

#include "GameView/GameViewScript.h"
#include "GameView/ScreenSample.h"
#include "UI/DesktopSession.h"

namespace tarvello::testing {
namespace {

using namespace desktop;

std::optional<std::array<double, 3>> screenMean(int x, int y, int side, const QProcessEnvironment& environment) {
    return testing::screenMean(sourceRoot(), x, y, side, environment);
}

TEST(VortaneGameDesktop, SuperTripleClickStartsTheGameUnderStockOpenboxKeysFlyItAndEscapeLeaves) {
    if (const auto missing = DesktopSession::missingTool({"Xvfb", "openbox", "xdotool", "xwininfo", "xprop"}))
        GTEST_SKIP() << *missing << " is not installed";
    DesktopSession session;
    // The window manager keeps its stock bindings, Alt+drag moving the window among them.
    std::optional<WindowGeometry> shown;
    session.start(shown, {{"LIBGL_ALWAYS_SOFTWARE", "1"}, {"GALLIUM_DRIVER", "llvmpipe"}, {"LP_NUM_THREADS", "2"}});
    if (HasFatalFailure()) return;
    ASSERT_TRUE(shown);
    const auto& environment = session.environment;
    const auto xdo = [&](const QStringList& arguments) { return tool("xdotool", arguments, environment); };
    // In the upper third of the window the empty drop zone, above its invitation's text.
    const int x = shown->x + shown->width / 2;
    const int y = shown->y + shown->height * 22 / 100;
    xdo({"mousemove", QString::number(x), QString::number(y)});
    std::optional<std::array<double, 3>> invitation;
    ASSERT_TRUE(waitFor([&] { return (invitation = screenMean(x, y, 60, environment)).has_value(); }, 10s));

    xdo({"keydown", "super"});
    xdo({"click", "--repeat", "3", "--delay", "80", "1"});
    xdo({"keyup", "super"});
    std::optional<std::array<double, 3>> game;
    ASSERT_TRUE(waitFor(
        [&] {
            game = screenMean(x, y, 60, environment);
            return game && colourDistance(*game, *invitation) > 6;
        },
        30s))
        << "the game did not show";

    // Flying forward changes the picture.
    xdo({"keydown", "w"});
    std::this_thread::sleep_for(1500ms);
    const auto flown = screenMean(x, y, 200, environment);
    ASSERT_TRUE(flown);
    // A loaded machine may show few frames a second: the picture has a while to change.
    EXPECT_TRUE(waitFor(
        [&] {
            const auto later = screenMean(x, y, 200, environment);
            return later && colourDistance(*flown, *later) > 0.05;
        },
        15s))
        << "the tunnel did not move";
    xdo({"keyup", "w"});

    xdo({"key", "Escape"});
    EXPECT_TRUE(waitFor(
        [&] {
            const auto back = screenMean(x, y, 60, environment);
            return back && colourDistance(*back, *invitation) < 3;
        },
        30s))
        << "the invitation did not return";
    ASSERT_EQ(session.application.process.state(), QProcess::Running) << "the program lives on";
    // And it ends cleanly: the world surface's window change leaves nothing dangling.
    session.application.process.terminate();
    ASSERT_TRUE(session.application.process.waitForFinished(30000));
    EXPECT_EQ(session.application.process.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(session.application.process.exitCode(), 0);
}

}  // namespace
}  // namespace tarvello::testing
