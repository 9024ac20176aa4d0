// The real program on a virtual X display, read over the accessibility bus as
// a screen reader reads it from the moment the program starts.
#include <gtest/gtest.h>

#include <optional>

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

}  // namespace
}  // namespace tarvello
