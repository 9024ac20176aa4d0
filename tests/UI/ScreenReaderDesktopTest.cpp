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

// The empty window's invitation offers the game as an action, as its triple
// click with Alt does, to a reader that listened while the window was made.
TEST(ScreenReaderDesktop, TheEmptyDropZoneOffersTheGame) {
    if (DesktopSession::missingTool({"Xvfb", "openbox", "xdotool", "xwininfo", "xprop"}) || screenReaderMissing())
        GTEST_SKIP() << "the X tools or the screen reader's bus are not installed";
    ScreenReaderSession reader;
    startSessionBus(reader);
    if (::testing::Test::HasFatalFailure()) return;
    std::optional<WindowGeometry> settled;
    reader.desktop.start(settled, {{"QT_LINUX_ACCESSIBILITY_ALWAYS_ON", "1"}});
    if (::testing::Test::HasFatalFailure()) return;
    EXPECT_TRUE(screenReaderFinds(reader.desktop,
                                  {"action", localized("drop.empty", "en"),
                                   DropZoneEmptyState::startGameAction().toStdString()},
                                  60s));
}

}  // namespace
}  // namespace tarvello
