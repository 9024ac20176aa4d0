// The real program on a virtual X display: Alt with a triple click on the empty drop
// zone starts the game, keys fly it, Escape fades it out and the invitation returns.

#include <cmath>
#include <thread>

#include <gtest/gtest.h>

#include "GameView/GameViewScript.h"
#include "UI/DesktopSession.h"

namespace tarvello::testing {
namespace {

using namespace desktop;

// The mean colour of a square of the screen, from the sampling script.
std::optional<std::array<double, 3>> screenMean(int x, int y, int side, const QProcessEnvironment& environment) {
    const auto script = sourceRoot() / "tests" / "GameView" / "tools" / "screen_sample.py";
    const auto output = tool("/usr/bin/python3",
                             {QString::fromStdString(script.string()), QString::number(x - side / 2),
                              QString::number(y - side / 2), QString::number(side), QString::number(side)},
                             environment);
    if (!output) return std::nullopt;
    const auto parts = output->trimmed().split(' ');
    if (parts.size() != 3) return std::nullopt;
    return std::array<double, 3>{parts[0].toDouble(), parts[1].toDouble(), parts[2].toDouble()};
}

double colourDistance(const std::array<double, 3>& a, const std::array<double, 3>& b) {
    return std::abs(a[0] - b[0]) + std::abs(a[1] - b[1]) + std::abs(a[2] - b[2]);
}

TEST(VortaneGameDesktop, AltTripleClickStartsTheGameKeysFlyItAndEscapeLeaves) {
    if (const auto missing = DesktopSession::missingTool({"Xvfb", "openbox", "xdotool", "xwininfo", "xprop"}))
        GTEST_SKIP() << *missing << " is not installed";
    DesktopSession session;
    // The window manager's own Alt-click (move the window) would take the click: a
    // configuration without mouse bindings.
    std::filesystem::create_directories(session.home.path / "config" / "openbox");
    std::ofstream(session.home.path / "config" / "openbox" / "rc.xml")
        << "<?xml version=\"1.0\"?>\n<openbox_config xmlns=\"http://openbox.org/3.4/rc\">"
           "<mouse><context name=\"Frame\"/><context name=\"Client\"/></mouse></openbox_config>\n";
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

    xdo({"keydown", "alt"});
    xdo({"click", "--repeat", "3", "--delay", "80", "1"});
    xdo({"keyup", "alt"});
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
