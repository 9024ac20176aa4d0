// The game view on a virtual X display: real key events open the track menu and switch
// the track, and a screen reader's library finds, reads and drives the view over the
// accessibility bus of a private session bus.

#include <fstream>

#include <gtest/gtest.h>

#include <QtCore/QProcess>
#include <QtGui/QWindow>

#include "GameView/GameViewScript.h"
#include "Platform/Localization/Localization.h"
#include "Tarvello/Game/Tracks/VortaneRacetrackLibrary.h"
#include "UI/DesktopSession.h"
#include "support/PrivateSessionBus.h"
#include "support/QtTestApplication.h"
#include "support/ScopedEnvironment.h"
#include "support/TempDir.h"

namespace tarvello::testing {
namespace {

constexpr const char* onDisplayMarker = "VORTANE_ON_DISPLAY";

// The display run ends without running the application's exit routines: with the
// accessibility bridge on, Qt 6.4's post routines crash once the bus is gone.
struct LeaveWithoutExitRoutines : ::testing::EmptyTestEventListener {
    void OnTestProgramEnd(const ::testing::UnitTest& unit) override {
        std::fflush(stdout);
        std::fflush(stderr);
        std::_Exit(unit.Passed() ? 0 : 1);
    }
};
const bool leaveWithoutExitRoutines = [] {
    if (std::getenv(onDisplayMarker)) ::testing::UnitTest::GetInstance()->listeners().Append(new LeaveWithoutExitRoutines);
    return true;
}();

TEST(VortaneGameOnDisplay, KeysAndAssistiveTechnologyDriveTheViewOnAVirtualDisplay) {
    if (std::getenv(onDisplayMarker)) GTEST_SKIP() << "inside the display run";
    if (const auto missing = desktop::DesktopSession::missingTool({"Xvfb", "xdotool"}))
        GTEST_SKIP() << *missing << " is not installed";
    if (!std::filesystem::exists("/usr/lib/python3/dist-packages/pyatspi") ||
        !std::filesystem::exists("/usr/share/dbus-1/services/org.a11y.Bus.service"))
        GTEST_SKIP() << "python3-pyatspi or at-spi2-core is not installed";
    desktop::Child server;
    const QString display = desktop::startVirtualDisplay(server, QStringLiteral("1280x800x24"));
    ASSERT_FALSE(display.isEmpty()) << "Xvfb gave no display";
    TempDir runtime;
    std::filesystem::permissions(runtime.path(), std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::replace);
    ScopedEnvironment environment;
    environment.set("DISPLAY", ":" + display.toStdString());
    environment.set("QT_QPA_PLATFORM", "xcb");
    environment.set("QT_LINUX_ACCESSIBILITY_ALWAYS_ON", "1");
    environment.set("TARVELLO_LANGUAGE", "en");
    environment.set("XDG_RUNTIME_DIR", runtime.path().string());
    environment.unset("TARVELLO_RACETRACKS");
    expectPassesUnderPrivateSessionBus(onDisplayMarker, "VortaneGameOnDisplayRun.*", std::chrono::seconds(240));
}

// A shown, focused game view on the display, ticked by hand.
struct ViewOnDisplay {
    int exits = 0;
    VortaneGameView view{[this] { ++exits; }, nullptr, scriptedOptions()};
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();

    ViewOnDisplay() {
        view.resize(900, 640);
        view.show();
        EXPECT_TRUE(spinUntil([&] { return view.windowHandle() && view.windowHandle()->isExposed(); }));
        view.activateWindow();
        view.setFocus();
        EXPECT_TRUE(xdotool({"windowfocus", "--sync", QString::number(view.winId())}));
        spinUntil([&] { return view.hasFocus() && QGuiApplication::focusWindow() == view.windowHandle(); });
    }
    bool xdotool(const QStringList& arguments) const { return desktop::tool("xdotool", arguments, environment).has_value(); }
    // A key through the X server, then the events it made.
    void key(const QString& name) const {
        EXPECT_TRUE(xdotool({"key", name}));
        spinUntil([] { return false; }, std::chrono::milliseconds(120));
    }
};

TEST(VortaneGameOnDisplayRun, TheTrackMenuSwitchesToABundledTrackAndIgnoresABrokenOne) {
    if (!std::getenv(onDisplayMarker)) GTEST_SKIP() << "runs on the virtual display only";
    desktop::childApplication();
    ViewOnDisplay shown;
    VortaneGameCore& core = shown.view.core();
    for (int i = 0; i < 5; ++i) shown.view.tickNow();

    shown.key("n");
    ASSERT_TRUE(spinUntil([&] { return core.trackMenuVisible; })) << "n did not open the menu";
    ASSERT_GE(core.trackMenuEntries.size(), 2u);
    const auto n = static_cast<std::int64_t>(core.trackMenuEntries.size());
    const std::int64_t target = (core.trackMenuIndex + 1) % n;
    const std::string name = core.trackMenuEntries[static_cast<std::size_t>(target)].name;
    shown.key("Down");
    ASSERT_TRUE(spinUntil([&] { return core.trackMenuIndex == target; }));
    shown.key("Return");
    ASSERT_TRUE(spinUntil([&] { return !core.trackMenuVisible; }));
    const std::string layout = VortaneRacetrackLibrary::layoutKey(name);
    EXPECT_EQ(VortaneTrack::current()->layoutName, layout);
    EXPECT_EQ(core.simulation.trackSnapshot->layoutName, layout);
    EXPECT_EQ(core.simulation.elapsed, 0);
    for (int i = 0; i < 30; ++i) shown.view.tickNow();
    EXPECT_GT(core.simulation.elapsed, 0.3) << "the new run does not run";

    TempDir tracks;
    std::ofstream(tracks.path() / "Broken.csv") << "# x_m,y_m,w_tr_right_m,w_tr_left_m\n1,2\nnot a track\n";
    ScopedEnvironment library("TARVELLO_RACETRACKS", tracks.path().string());
    const auto before = VortaneTrack::current();
    const double elapsed = core.simulation.elapsed;
    shown.key("n");
    ASSERT_TRUE(spinUntil([&] { return core.trackMenuVisible; }));
    ASSERT_EQ(core.trackMenuEntries.size(), 1u);
    shown.key("Return");
    ASSERT_TRUE(spinUntil([&] { return !core.trackMenuVisible; }));
    EXPECT_EQ(VortaneTrack::current(), before);
    EXPECT_EQ(core.simulation.elapsed, elapsed);
}

TEST(VortaneGameOnDisplayRun, AScreenReaderFindsReadsAndDrivesTheView) {
    if (!std::getenv(onDisplayMarker)) GTEST_SKIP() << "runs on the virtual display only";
    desktop::childApplication();
    ViewOnDisplay shown;
    VortaneGameCore& core = shown.view.core();
    QProcess probe;
    probe.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    QStringList said;
    QObject::connect(&probe, &QProcess::readyReadStandardOutput, [&] {
        while (probe.canReadLine()) {
            const QString line = QString::fromUtf8(probe.readLine()).trimmed();
            said << line;
            // The screen reader listens: the craft falls below a quarter of its energy.
            if (line == "LISTENING") {
                core.simulation.energy = 20;
                core.updateAccessibilityStatus(true);
            }
        }
    });
    probe.start("/usr/bin/python3", {QString::fromStdString((sourceRoot() / "tests/GameView/tools/atspi_probe.py").string()),
                                     QString::fromStdString(localized("vortane.a11y.label"))});
    ASSERT_TRUE(spinUntil([&] { return probe.state() == QProcess::NotRunning; }, std::chrono::seconds(120)))
        << said.join('\n').toStdString();
    const std::string transcript = said.join('\n').toStdString();
    EXPECT_EQ(probe.exitCode(), 0) << transcript;
    const auto line = [&](const QString& prefix) {
        for (const QString& l : said)
            if (l.startsWith(prefix)) return l.mid(prefix.size()).trimmed().toStdString();
        return std::string("<missing>");
    };
    EXPECT_EQ(line("ROLE "), "panel") << transcript;
    EXPECT_EQ(line("DESCRIPTION "), localized("vortane.a11y.help")) << transcript;
    EXPECT_EQ(line("ENERGY "), "100") << transcript;
    // The bridge adds its own increase and decrease after the game's three.
    EXPECT_EQ(line("ACTIONS ").rfind(localized("vortane.a11y.pause") + "|" + localized("vortane.a11y.restart") + "|" +
                                         localized("vortane.a11y.exit"),
                                     0),
              0u)
        << transcript;
    EXPECT_EQ(line("VALUE "), formatLocalized(localized("vortane.a11y.value"),
                                              {localized("vortane.a11y.status.active"), std::int64_t{100}}))
        << transcript;
    EXPECT_EQ(line("STATUS "), formatLocalized(localized("vortane.a11y.value"),
                                               {localized("vortane.a11y.status.active"), std::int64_t{20}}))
        << transcript;
    EXPECT_EQ(line("PAUSED "), localized("vortane.a11y.resume")) << transcript;
    EXPECT_EQ(line("ANNOUNCED "), "20") << transcript;
    EXPECT_TRUE(said.contains("RESTARTED")) << transcript;
    EXPECT_TRUE(said.contains("EXITED")) << transcript;
    EXPECT_TRUE(spinUntil([&] { return core.isExiting; }));
    EXPECT_FALSE(core.accessibilityPaused);
}

}  // namespace
}  // namespace tarvello::testing
