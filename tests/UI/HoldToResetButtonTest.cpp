/*
 * Checks when a held press runs its command and what cancels it, mostly without real waiting. The
 * fixture hands its fake time to the button: a press starts the ticker, advance() moves the clock
 * and ticks once, and a command that has come due waits in a queue until runLater(). Cancels are
 * counted by wrapping the catcher's own callback. The fall of the progress after a cancel and the
 * last test need the real event loop instead.
 */
#include <gtest/gtest.h>

#include <QtGui/QAccessible>
#include <QtTest/QTest>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QToolTip>

#include "Platform/Localization/Localization.h"
#include "Tarvello/App/Design/HoldToResetButton.h"
#include "UI/UiFixture.h"

namespace tarvello {
namespace {

// A hand-stepped clock, ticker and event loop turn.
struct FakeTime {
    double now = 10;
    bool ticking = false;
    std::function<void()> tick;
    std::vector<std::function<void()>> later;

    struct Ticker : HoldPressCatcher::Ticker {
        explicit Ticker(FakeTime& time) : time(time) {}
        void start(std::function<void()> tick) override {
            time.ticking = true;
            time.tick = std::move(tick);
        }
        // Leaves the callback in place, because a completed hold stops the ticker from inside that
        // very callback, and clearing it there would destroy a function while it runs.
        void stop() override { time.ticking = false; }
        FakeTime& time;
    };

    // The closures and the ticker point back to this object, so it must stay where it is and
    // outlive the button that receives them.
    HoldPressCatcher::Environment environment() {
        HoldPressCatcher::Environment result;
        result.uptime = [this] { return now; };
        result.ticker = std::make_unique<Ticker>(*this);
        result.later = [this](std::function<void()> step) { later.push_back(std::move(step)); };
        return result;
    }
    // However long the step, there is one tick, at its end: advance(0.4) goes straight past a
    // 0.375 s hold.
    void advance(double seconds) {
        now += seconds;
        if (ticking && tick) tick();
    }
    void runLater() {
        // The queue is emptied before the steps run, so a step that queues another neither
        // disturbs this loop nor has its successor run in the same turn.
        auto steps = std::move(later);
        later.clear();
        for (auto& step : steps) step();
    }
};

struct HoldButton : ::testing::Test {
    void SetUp() override {
        testing::uiApplication();
        HoldToResetButton::Options options;
        options.titleKey = "about.donate";
        options.tooltipKey = "hint.holdToDonate";
        button = std::make_unique<HoldToResetButton>(options, [this] { ++actions; }, nullptr, time.environment());
        button->setReduceMotion(true);
        button->resize(120, 26);
        button->show();
        cancels = 0;
        // The capture copies the present callback before the assignment replaces it; calling the
        // copy keeps the button's own response to a cancel.
        button->catcher().onCancel = [this, inner = button->catcher().onCancel] {
            ++cancels;
            inner();
        };
    }
    // The button goes first, while the fake time and the counters its callbacks use still exist.
    void TearDown() override {
        button.reset();
        testing::flushDeletes();
    }
    void press(QPoint at = QPoint(10, 10)) { QTest::mousePress(button.get(), Qt::LeftButton, {}, at); }
    void release(QPoint at = QPoint(10, 10)) { QTest::mouseRelease(button.get(), Qt::LeftButton, {}, at); }

    FakeTime time;
    std::unique_ptr<HoldToResetButton> button;
    int actions = 0;
    int cancels = 0;
};

TEST_F(HoldButton, FullHoldRunsOnceWhileHeldAndTheReleaseDoesNothing) {
    press();
    EXPECT_TRUE(button->isPressing());
    time.advance(0.2);
    // 0.2 / 0.375 is about 0.53, still short of the 0.58 at which the label changes colour.
    EXPECT_NEAR(button->progress(), 0.2 / 0.375, 1e-9);
    EXPECT_FALSE(button->labelIsWhite());
    // The total of 0.4 s exceeds the duration, and progress is capped at 1 instead of reaching
    // 1.07.
    time.advance(0.2);
    EXPECT_EQ(button->progress(), 1);
    EXPECT_FALSE(time.ticking);
    EXPECT_EQ(actions, 0);  // never inside the tick
    time.runLater();
    EXPECT_EQ(actions, 1);
    EXPECT_FALSE(button->isPressing());
    release();
    time.runLater();
    EXPECT_EQ(actions, 1);
    EXPECT_EQ(cancels, 0);
}

TEST_F(HoldButton, EarlyReleaseAndOtherCancels) {
    press();
    time.advance(0.3);
    release();
    time.runLater();
    EXPECT_EQ(actions, 0);
    EXPECT_EQ(cancels, 1);
    EXPECT_FALSE(button->isPressing());
    // The fake clock stands still here, so the fall back to 0 has to come from real events.
    EXPECT_TRUE(testing::spinUntil([&] { return button->progress() == 0; }, std::chrono::seconds(5)));

    // Released outside, after the full time: no commit.
    press();
    // The clock is set directly because advance() would tick and complete the hold before the
    // release could be judged by its position.
    time.now += 1;
    release(QPoint(500, 10));
    EXPECT_EQ(cancels, 2);

    // Dragged out.
    press();
    QTest::mouseMove(button.get(), QPoint(500, 10));
    EXPECT_EQ(cancels, 3);

    // The primary button found up at a tick.
    press();
    button->catcher().environment().primaryButtonDown = [] { return false; };
    time.advance(0.1);
    EXPECT_EQ(cancels, 4);
    // Put back, or the next tick of a later mouse hold would cancel it too.
    button->catcher().environment().primaryButtonDown = [] { return true; };

    // Turned off during a hold: cancelled and reset at once.
    press();
    time.advance(0.3);
    // At 0.3 s progress stands at 0.8, and it must read 0 right after this call, with no event
    // loop turn as after an early release.
    button->setEnabled(false);
    EXPECT_EQ(cancels, 5);
    EXPECT_EQ(button->progress(), 0);
    press();
    EXPECT_FALSE(button->catcher().isTrackingPress());
    EXPECT_FALSE(button->toolTip().isEmpty());
    button->accessibilityPress();
    EXPECT_EQ(actions, 0);
    button->setEnabled(true);
    // Runs the command within the call, needing neither a tick nor runLater().
    button->accessibilityPress();
    EXPECT_EQ(actions, 1);
}

TEST_F(HoldButton, AClickShowsTheHoldHintAndAHoldDoesNot) {
    // Qt shows one tooltip for the whole application, so one left from earlier would spoil the
    // check.
    QToolTip::hideText();
    press();
    time.advance(0.05);
    release();
    EXPECT_EQ(actions, 0);
    EXPECT_TRUE(QToolTip::isVisible());
    EXPECT_EQ(QToolTip::text(), button->toolTip());
    EXPECT_FALSE(QToolTip::text().isEmpty());
    QToolTip::hideText();

    // Slid off and released outside: no hint, the user left on purpose.
    press();
    release(QPoint(500, 10));
    EXPECT_FALSE(QToolTip::isVisible());

    // A completed hold runs the command and needs no hint.
    press();
    time.advance(0.4);
    // The command is already queued by the tick but has not run; a release in this gap must not
    // take it back.
    release();
    time.runLater();
    EXPECT_EQ(actions, 1);
    EXPECT_FALSE(QToolTip::isVisible());
}

TEST_F(HoldButton, AssistiveTechnologySeesANamedButtonWhosePressConfirms) {
    QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(button.get());
    ASSERT_NE(accessible, nullptr);
    EXPECT_EQ(accessible->role(), QAccessible::Button);
    EXPECT_EQ(accessible->text(QAccessible::Name).toStdString(), localized("about.donate"));
    QAccessibleActionInterface* actionsOf = accessible->actionInterface();
    ASSERT_NE(actionsOf, nullptr);
    ASSERT_TRUE(actionsOf->actionNames().contains(QAccessibleActionInterface::pressAction()));
    actionsOf->doAction(QAccessibleActionInterface::pressAction());
    EXPECT_EQ(actions, 1);  // at once, without a hold
    button->setEnabled(false);
    actionsOf->doAction(QAccessibleActionInterface::pressAction());
    EXPECT_EQ(actions, 1);
}

TEST_F(HoldButton, ReleaseAfterTheDurationBeforeTheTickCommits) {
    std::vector<double> progress;
    auto inner = button->catcher().onProgress;
    button->catcher().onProgress = [&](double v) {
        progress.push_back(v);
        inner(v);
    };
    press();
    // No tick sees the 0.4 s, so the release itself has to measure the time, report a final
    // progress of 1 and queue the command.
    time.now += 0.4;
    release();
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.back(), 1);
    time.runLater();
    EXPECT_EQ(actions, 1);

    // A duration of zero or less commits on the first tick.
    button->catcher().holdDuration = 0;
    press();
    time.advance(1.0 / 60);
    time.runLater();
    EXPECT_EQ(actions, 2);
}

TEST_F(HoldButton, OnePhysicalPressIsHandledOnce) {
    HoldPressCatcher& catcher = button->catcher();
    int downs = 0;
    auto inner = catcher.onDown;
    catcher.onDown = [&] {
        ++downs;
        inner();
    };
    catcher.beginPress(77, HoldPressCatcher::Druckquelle::maus);
    catcher.beginPress(77, HoldPressCatcher::Druckquelle::maus);
    // A press without a number is also ignored while another is being tracked.
    catcher.beginPress(std::nullopt, HoldPressCatcher::Druckquelle::maus);
    EXPECT_EQ(downs, 1);
    // The number differs from the 77 that began the press, yet the release ends it. No time has
    // passed, so it counts as a cancel, and the second release finds nothing to end.
    catcher.releasePress(78, false);
    catcher.releasePress(78, false);
    EXPECT_EQ(cancels, 1);
}

TEST_F(HoldButton, SpaceHoldsOtherKeysPassOn) {
    button->setFocus();
    QTest::keyPress(button.get(), Qt::Key_Return);
    EXPECT_FALSE(button->catcher().isTrackingPress());

    QTest::keyPress(button.get(), Qt::Key_Space);
    EXPECT_EQ(button->catcher().druckquelle(), HoldPressCatcher::Druckquelle::tastatur);
    // Keyboard holds skip the pointer checks.
    button->catcher().environment().primaryButtonDown = [] { return false; };
    // With the button reported as up, a mouse hold would be cancelled at this tick.
    time.advance(0.1);
    EXPECT_TRUE(button->catcher().isTrackingPress());
    // Neither a second key press nor an auto-repeat may restart the hold: 0.1 + 0.3 s passes 0.375
    // s only when counted from the first press.
    QTest::keyPress(button.get(), Qt::Key_Space, {}, -1);
    QKeyEvent repeat(QEvent::KeyPress, Qt::Key_Space, Qt::NoModifier, QStringLiteral(" "), true);
    QCoreApplication::sendEvent(button.get(), &repeat);
    time.advance(0.3);
    time.runLater();
    EXPECT_EQ(actions, 1);
    QTest::keyRelease(button.get(), Qt::Key_Space);
    EXPECT_EQ(actions, 1);
    button->catcher().environment().primaryButtonDown = [] { return true; };

    // Losing focus cancels a space hold.
    QTest::keyPress(button.get(), Qt::Key_Space);
    // Sent by hand, so the test does not depend on the window really being active.
    QFocusEvent out(QEvent::FocusOut);
    QCoreApplication::sendEvent(button.get(), &out);
    EXPECT_EQ(cancels, 1);

    // A space key-up during a mouse hold ends nothing.
    press();
    QTest::keyRelease(button.get(), Qt::Key_Space);
    EXPECT_TRUE(button->catcher().isTrackingPress());
    release();
}

TEST_F(HoldButton, LabelTurnsWhiteOnlyPastTheThreshold) {
    press();
    // This is 0.2175 s, exactly 58 % of the hold, where the label keeps its colour; 1 ms more
    // makes about 58.3 % and turns it white.
    time.advance(0.375 * 0.58);
    EXPECT_FALSE(button->labelIsWhite());
    time.advance(0.001);
    EXPECT_TRUE(button->labelIsWhite());
    release();
    EXPECT_EQ(button->controlHeight(), 26);
    EXPECT_EQ(button->cornerRadius(), 13);
}

TEST(HoldButtonOnTheEventLoop, HoldRunsTheActionAndAShortPressDoesNot) {
    testing::uiApplication();
    int actions = 0;
    HoldToResetButton::Options options;
    options.titleKey = "about.donate";
    // No environment is passed, so the button runs on its default clock and ticker.
    HoldToResetButton button(options, [&] { ++actions; });
    button.resize(120, 26);
    button.show();
    QTest::mousePress(&button, Qt::LeftButton, {}, QPoint(10, 10));
    // The last argument makes the test wait 50 ms before releasing, well short of the hold.
    QTest::mouseRelease(&button, Qt::LeftButton, {}, QPoint(10, 10), 50);
    // A condition that stays false just runs events for the whole time, here longer than a full
    // hold, so a command wrongly left pending would show.
    testing::spinUntil([] { return false; }, std::chrono::milliseconds(450));
    EXPECT_EQ(actions, 0);

    QTest::mousePress(&button, Qt::LeftButton, {}, QPoint(10, 10));
    // The mouse is still down while this waits, so only the hold itself can run the command.
    ASSERT_TRUE(testing::spinUntil([&] { return actions == 1; }, std::chrono::seconds(5)));
    QTest::mouseRelease(&button, Qt::LeftButton, {}, QPoint(10, 10));
    testing::spinUntil([] { return false; }, std::chrono::milliseconds(50));
    EXPECT_EQ(actions, 1);
    testing::flushDeletes();
}

}  // namespace
}  // namespace tarvello
