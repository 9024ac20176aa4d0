// The real program on a virtual X display, read over the accessibility bus as
// a screen reader reads it from the moment the program starts.
#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <thread>

#include "Platform/Localization/Localization.h"
#include "Tarvello/App/MainView/DropZoneEmptyState.h"
#include "UI/DesktopSession.h"
#include "UI/ScreenReaderSession.h"

namespace tarvello {
namespace {

using namespace std::chrono_literals;
using namespace testing::desktop;

// The program on the display with a screen reader listening from its start.
void startReadFromTheStart(ScreenReaderSession& reader) {
    if (DesktopSession::missingTool({"Xvfb", "openbox", "xdotool", "xwininfo", "xprop"}) || screenReaderMissing())
        GTEST_SKIP() << "the X tools or the screen reader's bus are not installed";
    startSessionBus(reader);
    if (::testing::Test::HasFatalFailure()) return;
    std::optional<WindowGeometry> settled;
    reader.desktop.start(settled, {{"QT_LINUX_ACCESSIBILITY_ALWAYS_ON", "1"}});
}

// The empty window's invitation offers the game as an action, as its triple
// click with Alt does, to a reader that listened while the window was made.
TEST(ScreenReaderDesktop, TheEmptyDropZoneOffersTheGame) {
    ScreenReaderSession reader;
    startReadFromTheStart(reader);
    if (::testing::Test::IsSkipped() || ::testing::Test::HasFatalFailure()) return;
    EXPECT_TRUE(screenReaderFinds(reader.desktop,
                                  {"action", localized("drop.empty", "en"),
                                   DropZoneEmptyState::startGameAction().toStdString()},
                                  60s));
}

// The main window's pop-ups are read by the row they stand in: the video and
// the audio pop-up, both showing "Keep Original", as "Video" and "Audio".
TEST(ScreenReaderDesktop, TheSettingsPopUpsAreNamedByTheirRows) {
    ScreenReaderSession reader;
    startReadFromTheStart(reader);
    if (::testing::Test::IsSkipped() || ::testing::Test::HasFatalFailure()) return;
    for (const char* key : {"settings.video", "settings.audio"}) {
        SCOPED_TRACE(key);
        EXPECT_TRUE(screenReaderFinds(reader.desktop, {"role", localized(key, "en"), "combo box"}, 60s));
    }
}

// A finished job's row is read with its menu's items; a click gives the list
// the keyboard, and the menu key, then Shift+F10, open the row's menu, which
// the screen reader reads while it is open.
TEST(ScreenReaderDesktop, AFinishedJobsRowOffersItsMenuAndTheKeyboardOpensIt) {
    ScreenReaderSession reader;
    startReadFromTheStart(reader);
    if (::testing::Test::IsSkipped() || ::testing::Test::HasFatalFailure()) return;
    DesktopSession& session = reader.desktop;
    const fs::path folder = session.home.path / "spot";
    const auto spot = makeSecondLongSpot(folder, "Spot");
    secondStartHandsOver(session, spot);
    if (::testing::Test::HasFatalFailure()) return;
    std::this_thread::sleep_for(1500ms);
    const auto deliveries = [&] {
        std::vector<fs::path> found;
        std::error_code error;
        for (const auto& entry : fs::directory_iterator(folder, error))
            if (entry.path() != spot[0] && entry.path().extension() == ".mov" &&
                !entry.path().filename().string().starts_with("."))
                found.push_back(entry.path());
        return found;
    };
    ASSERT_EQ(startUntilWritten(session, deliveries, 1, false, 90s).size(), 1u) << "Start made no movie";

    const std::string remove = localized("task.removeFromList", "en");
    const auto row = screenReaderReads(session, {"action", "", remove}, 60s);
    ASSERT_TRUE(row) << "no row offers " << remove;
    EXPECT_NE(row->find(localized("status.showInFinder", "en")), std::string::npos) << *row;
    int x = 0, y = 0;
    ASSERT_EQ(std::sscanf(row->c_str() + row->find(" at "), " at %d %d", &x, &y), 2) << *row;

    tool("xdotool", {"windowactivate", "--sync", session.window}, session.environment);
    tool("xdotool", {"mousemove", "--sync", QString::number(x), QString::number(y), "click", "1"}, session.environment);
    for (const char* key : {"Menu", "shift+F10"}) {
        SCOPED_TRACE(key);
        std::this_thread::sleep_for(500ms);
        tool("xdotool", {"key", "--clearmodifiers", key}, session.environment);
        EXPECT_TRUE(screenReaderFinds(session, {"role", remove, "menu item"}, 30s)) << "the menu is not read";
        tool("xdotool", {"key", "Escape"}, session.environment);
    }
}

}  // namespace
}  // namespace tarvello
