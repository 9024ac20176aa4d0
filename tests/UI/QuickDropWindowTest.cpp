// The quick-drop window's styling and saved place, and its controls, offscreen.
#include <gtest/gtest.h>

#include <QtGui/QFontMetricsF>
#include <QtTest/QTest>
#include <QtWidgets/QMainWindow>

#include "Platform/Defaults/Defaults.h"
#include "Tarvello/App/QuickDrop/MiniQuickDropControls.h"
#include "Tarvello/App/QuickDrop/MiniQuickDropWindowStyler.h"
#include "UI/UiFixture.h"

namespace tarvello {
namespace {

using AuxiliaryWindowPlacement::ScreenArea;

// Each entry gives a screen's full rectangle, then its visible one. The first is the main screen;
// the second stands to its right, from x 1920 to 3200, with nothing reserved. The frames expected
// below are worked out from these numbers, so a change here changes them too.
const std::vector<ScreenArea> twoScreens{
    {QRectF(0, 0, 1920, 1200), QRectF(0, 30, 1920, 1170)},
    {QRectF(1920, 0, 1280, 1024), QRectF(1920, 0, 1280, 1024)},
};

// The saved string supplies the corner and the size argument supplies the size. A corner still on
// a screen is returned as it is, even at x 10, which is nearer the edge than the 16 kept when a
// frame is brought back. For -5000, 10 the result is 0 + 16 and 30 + 16, counted from the visible
// area. A nan, or text that is no frame, gives no result.
TEST(QuickDropWindowPlace, SavedFramesKeepTheirCornerAndComeBackOnScreen) {
    const QSize size(344, 164);
    struct Row {
        std::string saved;
        std::optional<QRectF> expected;
    };
    for (const auto& [saved, expected] : std::vector<Row>{
             {"{{500, 400}, {344, 164}}", QRectF(500, 400, 344, 164)},
             // Saved with another size: the corner stays, the size is fixed.
             {"{{2000, 100}, {800, 600}}", QRectF(2000, 100, 344, 164)},
             // Off every screen: into the main screen's visible area, 16 in from its edge.
             {"{{9000, 9000}, {344, 164}}", QRectF(1920 - 16 - 344, 1200 - 16 - 164, 344, 164)},
             // An implausible size does not matter: the size is fixed.
             {"{{10, 40}, {1e300, 1e300}}", QRectF(10, 40, 344, 164)},
             {"{{-5000, 10}, {344, 164}}", QRectF(16, 46, 344, 164)},
             {"{{nan, 10}, {344, 164}}", std::nullopt},
             {"garbage", std::nullopt},
             {"", std::nullopt},
         }) {
        SCOPED_TRACE(saved);
        EXPECT_EQ(MiniQuickDropWindowStyler::restoredFrame(saved, size, twoScreens), expected);
    }
}

struct StyledWindow : ::testing::Test {
    void SetUp() override {
        testing::uiApplication();
        defaults = Defaults::suite("quickdrop-window-test");
        // Clearing the key lets each test start without a saved place, even if the named suite
        // still holds one.
        defaults->remove(MiniQuickDropWindowStyler::frameAutosaveName);
    }
    // The flag is captured by value because the function is called only after this method has
    // returned. The defaults pointer is shared, so a test can read back what the styler saves.
    MiniQuickDropWindowStyler::Environment environment(bool compositing) {
        return {[compositing] { return compositing; }, [] { return twoScreens; }, defaults};
    }
    std::shared_ptr<Defaults> defaults;
};

TEST_F(StyledWindow, FixedFramelessOnTopMaskedWithoutACompositorAndSavedWhenMoved) {
    // The place must be stored before the styler is built, since the position is checked right
    // after construction.
    defaults->set(MiniQuickDropWindowStyler::frameAutosaveName, std::string("{{700, 300}, {344, 164}}"));
    QMainWindow window;
    window.resize(500, 500);
    auto* styler = new MiniQuickDropWindowStyler(&window, QSize(344, 164), environment(false));
    EXPECT_TRUE(window.windowFlags().testFlag(Qt::FramelessWindowHint));
    EXPECT_TRUE(window.windowFlags().testFlag(Qt::WindowStaysOnTopHint));
    EXPECT_EQ(window.minimumSize(), QSize(344, 164));
    EXPECT_EQ(window.maximumSize(), QSize(344, 164));
    EXPECT_EQ(window.pos(), QPoint(700, 300));
    EXPECT_FALSE(window.testAttribute(Qt::WA_TranslucentBackground));
    EXPECT_TRUE(styler->usesMask());
    EXPECT_FALSE(window.mask().contains(QPoint(0, 0))) << "the corner is cut";
    EXPECT_TRUE(window.mask().contains(QPoint(172, 82)));

    window.show();
    // The count is read after show(), so geometry written up to then is not held against the two
    // calls that follow.
    const int writes = styler->geometryWrites();
    styler->applyWindowStyle();
    styler->applyWindowStyle();
    EXPECT_EQ(styler->geometryWrites(), writes) << "an unchanged window is left alone";

    window.move(820, 410);
    // Pending events run before the saved string is read, in case the save depends on one of them.
    QCoreApplication::processEvents();
    EXPECT_EQ(defaults->string(MiniQuickDropWindowStyler::frameAutosaveName), "{{820, 410}, {344, 164}}");
}

TEST_F(StyledWindow, TranslucentWithACompositorAndWithoutASavedPlaceAtTheTopTrailingCorner) {
    // The cast gives both entries the type const char*, which the braced list needs. An unusable
    // saved place must lead to the same frame as none.
    for (const char* saved : {static_cast<const char*>(nullptr), "{{nan, 10}, {344, 164}}"}) {
        SCOPED_TRACE(saved ? saved : "nothing saved");
        if (saved) defaults->set(MiniQuickDropWindowStyler::frameAutosaveName, std::string(saved));
        QMainWindow window;
        // Starting at 0, 0 means that the position checked below has to come from the styler.
        window.move(0, 0);
        auto* styler = new MiniQuickDropWindowStyler(&window, QSize(344, 164), environment(true));
        EXPECT_TRUE(window.testAttribute(Qt::WA_TranslucentBackground));
        EXPECT_FALSE(styler->usesMask());
        EXPECT_TRUE(window.mask().isEmpty());
        // The main screen's visible area starts 30 down and ends at 1920.
        EXPECT_EQ(window.pos(), QPoint(1920 - 344, 30));
        EXPECT_EQ(window.size(), QSize(344, 164));
    }
    // With an empty list of screens there is no corner to use, so there is no frame.
    EXPECT_EQ(MiniQuickDropWindowStyler::defaultFrame(QSize(344, 164), {}), std::nullopt);
}

TEST(QuickDropControls, StatusLineKeepsItsBaselineAndTakesNoClicks) {
    testing::uiApplication();
    QWidget parent;
    parent.resize(344, 164);
    auto* label = new BaselineLabelView(&parent);
    label->setGeometry(0, 0, 344, 164);
    BaselineLabelView::Inputs inputs;
    inputs.text = QStringLiteral("A status line far too long to fit the narrow window at its preferred size");
    inputs.baselineFromTop = 128.5;
    inputs.maximumTextWidth = 312;
    inputs.fontSize = 16.5;
    inputs.minimumFontSize = 12.5;
    label->apply(inputs);
    EXPECT_EQ(label->fittedFontSize(), 12.5) << "too long at every size: the minimum, truncated";
    inputs.text = QStringLiteral("Processing 2 of 3");
    label->apply(inputs);
    EXPECT_EQ(label->fittedFontSize(), 16.5);
    inputs.maximumTextWidth = 1000;
    label->apply(inputs);
    EXPECT_EQ(label->usableWidth(), 344) << "the view's width limits the text";
    inputs.maximumTextWidth = 0;
    label->apply(inputs);
    EXPECT_EQ(label->usableWidth(), 0);
    EXPECT_TRUE(label->testAttribute(Qt::WA_TransparentForMouseEvents));

    // A narrower width shrinks the text in quarter points until it fits.
    inputs.text = QStringLiteral("Drop a picture and its audio here");
    // Measures the current text in the label's own font, so the limit follows the installed face
    // instead of a fixed pixel count.
    const auto width = [&](double s) {
        return QFontMetricsF(quickDropFont(s, QFont::DemiBold, label)).horizontalAdvance(inputs.text);
    };
    // The factor keeps the answer strictly between both sizes: 12.5 / 16.5 is about 0.76, below
    // 0.88. If width grew exactly with size, the limit would fall at 14.52 and the fitted size
    // would be 14.5, eight steps down.
    const double limit = width(16.5) * 0.88;
    inputs.maximumTextWidth = limit;
    label->apply(inputs);
    const double size = label->fittedFontSize();
    EXPECT_LT(size, 16.5);
    EXPECT_GT(size, 12.5);
    EXPECT_DOUBLE_EQ(std::fmod(16.5 - size, 0.25), 0.0);
    EXPECT_LE(width(size), limit);
    // One step larger no longer fits, so the result is the largest fitting step and not just a
    // small enough one.
    EXPECT_GT(width(size + 0.25), limit);
}

TEST(QuickDropControls, ActionButtonTakesClicksOnItsWholeCapsuleOnly) {
    testing::uiApplication();
    int clicks = 0;
    MiniQuickDropActionButton button("miniQuickDrop.convertOnly", true, [&] { ++clicks; });
    button.show();
    EXPECT_EQ(button.size(), QSize(116, 26));
    QTest::mouseClick(&button, Qt::LeftButton, {}, QPoint(20, 13));
    QTest::mouseClick(&button, Qt::LeftButton, {}, QPoint(100, 20));
    EXPECT_EQ(clicks, 2);
    // The ends have a radius of 13, half the height, around a centre at 13, 13. The point 1, 1
    // lies about 17 away from it and so misses the capsule, though it is inside the widget's
    // rectangle.
    QTest::mouseClick(&button, Qt::LeftButton, {}, QPoint(1, 1));
    EXPECT_EQ(clicks, 2) << "outside the rounded end";
}

TEST(QuickDropControls, GlyphBreathesOnlyWhileItWaits) {
    testing::uiApplication();
    PoeticProcessGlyph glyph(nullptr, [] { return 0.0; });
    glyph.configure(MiniDropPhase::idle, 0, false);
    EXPECT_TRUE(glyph.isTicking());
    glyph.configure(MiniDropPhase::processing, 0.5, false);
    EXPECT_FALSE(glyph.isTicking());
    // The last argument turns reduce motion on. Progress falls from 0.5 to 0 in the same call and
    // is read back at once, so an animated change would still show a value in between.
    glyph.configure(MiniDropPhase::waitingForAudio, 0, true);
    EXPECT_FALSE(glyph.isTicking()) << "paused under reduce motion";
    EXPECT_EQ(glyph.shownProgress(), 0) << "jumps without animation";
}

}  // namespace
}  // namespace tarvello
