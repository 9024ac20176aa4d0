/*
 * Checks the parts that move the main window and its panels together: pixel rounding, easing, the
 * arbiter that lets one transaction run at a time, the scheduler that defers a commit to the event
 * loop, and the driver that steps frames towards their targets. Most driver tests set a clock
 * variable and call tick by hand, so each step falls at an exact time. Frames go to recording
 * sinks, and only the last test moves real widgets.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include <QtCore/QEventLoop>
#include <QtCore/QTimer>

#include "Tarvello/App/Geometry/WindowGeometryTransaction.h"
#include "UI/UiFixture.h"

namespace tarvello {
namespace {

using Result = MainWindowFrameTransitionResult;

// Runs the event loop for a few passes, bounded in time.
void runPasses(int milliseconds = 30) {
    // A local loop is needed because scheduled actions run only while events are processed. The
    // timer ends it even if nothing else happens.
    QEventLoop loop;
    QTimer::singleShot(milliseconds, &loop, &QEventLoop::quit);
    loop.exec();
}

// Keeps the last frame it was given as its current one, so a later transition starts from where
// the previous one left it.
class RecordingSink : public MainWindowFrameSink {
public:
    explicit RecordingSink(QRectF frame, double scale = 2) : frame_(frame), scale_(scale) {}
    QRectF currentFrame() const override { return frame_; }
    void applyFrame(const QRectF& frame, bool) override {
        frame_ = frame;
        applied.push_back(frame);
        // Called after the frame is stored, so a callback that gives the driver a new command
        // already sees this frame as the current one.
        if (onApply) onApply();
    }
    double backingScale() const override { return scale_; }
    std::vector<QRectF> applied;
    std::function<void()> onApply;

private:
    QRectF frame_;
    double scale_;
};

TEST(GeometryTransaction, PixelRoundingAndMatching) {
    // At scale 2 the grid is half a point: 10.26 * 2 = 20.52 rounds to 21, which gives 10.5.
    EXPECT_DOUBLE_EQ(roundToPixel(10.26, 2), 10.5);
    // A scale of zero or infinity cannot make a grid, and the results are those of scale 1: 10.26
    // gives 10 and 10.6 gives 11.
    EXPECT_DOUBLE_EQ(roundToPixel(10.26, 0), 10);
    EXPECT_DOUBLE_EQ(roundToPixel(10.6, std::numeric_limits<double>::infinity()), 11);
    EXPECT_DOUBLE_EQ(roundToPixel(-2.25, 2), -2.5);  // halves away from zero
    EXPECT_DOUBLE_EQ(roundToPixel(std::nan(""), 2), 0);

    const QRectF base(10, 10, 100, 100);
    // One pixel at scale 2 is 0.5 points. A shift of exactly that still matches, while 0.6 does
    // not.
    EXPECT_TRUE(framesMatchWithinPixel(base, base.adjusted(0.5, 0, 0.5, 0), 2));
    EXPECT_FALSE(framesMatchWithinPixel(base, base.adjusted(0.6, 0, 0.6, 0), 2));
    EXPECT_TRUE(framesMatchWithinPixel(base, base.adjusted(0, 1, 0, 1), 1));
    EXPECT_TRUE(framesMatchWithinPixel(base, base.adjusted(0, 0, 1, 0), 0.5));
    // A scale that is not a number allows one point, as scale 1 does: 1 matches and 1.01 does not.
    EXPECT_TRUE(framesMatchWithinPixel(base, base.adjusted(0, 0, 0, 1), std::nan("")));
    EXPECT_FALSE(framesMatchWithinPixel(base, base.adjusted(0, 0, 0, 1.01), std::nan("")));
}

TEST(GeometryTransaction, EaseInOut) {
    EXPECT_NEAR(easeInOutProgress(0.5), 0.5, 1e-6);
    EXPECT_EQ(easeInOutProgress(0), 0);
    EXPECT_EQ(easeInOutProgress(1), 1);
    // Progress outside 0 to 1 is held at the nearer end, so an early or late clock cannot
    // overshoot the target.
    EXPECT_EQ(easeInOutProgress(-3), 0);
    EXPECT_EQ(easeInOutProgress(7), 1);
    EXPECT_LT(easeInOutProgress(0.2), 0.2);
    EXPECT_GT(easeInOutProgress(0.8), 0.8);
    // The curve is symmetric about its middle: what it lags at 0.2 it leads by at 0.8.
    EXPECT_NEAR(easeInOutProgress(0.2) + easeInOutProgress(0.8), 1, 1e-5);
}

TEST(GeometryTransaction, ArbiterRules) {
    WindowPanelGeometryArbiter arbiter;
    // Desired and committed are still equal, so there is nothing to do unless forced. The refusal
    // uses up no id, and the forced transaction gets 1.
    EXPECT_FALSE(arbiter.beginTransaction(false));
    auto forced = arbiter.beginTransaction(true);
    ASSERT_TRUE(forced);
    EXPECT_EQ(forced->id, 1u);
    // In flight: nothing else, even forced.
    arbiter.desired = {301, 0};
    EXPECT_FALSE(arbiter.beginTransaction(true));
    arbiter.completeTransaction();
    auto next = arbiter.beginTransaction(false);
    ASSERT_TRUE(next);
    EXPECT_EQ(next->id, 2u);
    EXPECT_EQ(next->to, (WindowPanelGeometry{301, 0}));
    arbiter.abortTransaction();
    // Completing the first transaction committed the target it began with, not the 301 that was
    // set while it was in flight. Aborting the second then leaves that value in place.
    EXPECT_EQ(arbiter.committed, WindowPanelGeometry{});
    arbiter.blockers.insert(WindowPanelGeometryArbiter::Blocker::userLiveResize);
    // Desired still differs from committed here, so the blocker alone causes the refusal, and
    // forcing does not override it.
    EXPECT_FALSE(arbiter.beginTransaction(true));
    arbiter.blockers.clear();
    for (WindowPanelGeometry bad : {WindowPanelGeometry{-1, 0}, WindowPanelGeometry{0, std::nan("")},
                                    WindowPanelGeometry{std::numeric_limits<double>::infinity(), 0}}) {
        arbiter.desired = bad;
        EXPECT_FALSE(arbiter.beginTransaction(true));
    }
    arbiter.desired = {0, 221};
    auto third = arbiter.beginTransaction(false);
    ASSERT_TRUE(third);
    // The aborted transaction used up id 2, while the refused attempts since then used none.
    EXPECT_EQ(third->id, 3u);
    arbiter.completeTransaction();
    EXPECT_EQ(arbiter.committed, (WindowPanelGeometry{0, 221}));

    MainWindowProgrammaticFrameMutationRegistry registry;
    const auto a = registry.begin();
    const auto b = registry.begin();
    EXPECT_NE(a, b);
    registry.end(a);
    // Ending the same token twice must not count against the other one, so the registry stays
    // active until b ends as well.
    registry.end(a);
    EXPECT_TRUE(registry.isActive());
    registry.end(b);
    EXPECT_FALSE(registry.isActive());
}

TEST(GeometryTransaction, SchedulerCoalescesAndHonoursCancel) {
    testing::uiApplication();
    MainRunLoopCommitScheduler scheduler(MainRunLoopCommitScheduler::Activity::beforeWaiting);
    std::vector<int> ran;
    scheduler.schedule([&] { ran.push_back(1); });
    scheduler.schedule([&] { ran.push_back(2); });
    scheduler.schedule([&] { ran.push_back(3); });
    runPasses();
    // All three were scheduled before the loop ran, so each replaced the one before it.
    EXPECT_EQ(ran, std::vector<int>{3});
    EXPECT_FALSE(scheduler.isPending());

    // An action that schedules again runs the new one on a later pass.
    ran.clear();
    int depth = 0;
    scheduler.schedule([&] {
        ++depth;
        ran.push_back(depth);
        scheduler.schedule([&] { ran.push_back(depth * 10); });
        --depth;
    });
    runPasses();
    // The nested action reads depth when it runs. By then depth is back to 0, so it adds 0 * 10 =
    // 0. Run on the spot, it would have added 10.
    EXPECT_EQ(ran, (std::vector<int>{1, 0}));

    ran.clear();
    scheduler.schedule([&] { ran.push_back(4); });
    scheduler.cancel();
    runPasses();
    EXPECT_TRUE(ran.empty());

    MainRunLoopCommitScheduler after(MainRunLoopCommitScheduler::Activity::afterWaiting);
    after.schedule([&] { ran.push_back(5); });
    runPasses();
    EXPECT_EQ(ran, std::vector<int>{5});

    // Released with a call pending: nothing runs.
    ran.clear();
    {
        MainRunLoopCommitScheduler gone(MainRunLoopCommitScheduler::Activity::beforeWaiting);
        gone.schedule([&] { ran.push_back(6); });
    }
    runPasses();
    EXPECT_TRUE(ran.empty());
}

TEST(GeometryTransaction, DriverStepsOnThePixelGridAndEndsExactly) {
    testing::uiApplication();
    double clock = 100;
    MainRunLoopWindowFrameAnimationDriver driver([&] { return clock; });
    auto window = std::make_shared<RecordingSink>(QRectF(0, 0, 100, 100), 2);
    auto view = std::make_shared<RecordingSink>(QRectF(0, 0, 10, 10), 2);
    std::vector<Result> results;
    // The targets are off the pixel grid, and the view's width is negative, to tell the
    // intermediate steps, which are rounded and bounded, from the last one, which is not.
    driver.animateTransition(window, QRectF(10.3, 0, 0.2, 200), {{view, QRectF(0, 0, -40, 10)}}, 0.22,
                             [&](Result r) { results.push_back(r); });
    const auto generation = driver.activeGeneration();
    ASSERT_TRUE(generation);

    clock = 99;  // before the start: p = 0
    driver.tick(*generation);
    EXPECT_EQ(window->applied.back(), QRectF(0, 0, 100, 100));

    // Half of 0.22 seconds, where eased progress is 0.5. Height is halfway from 100 to 200, and x,
    // near 5.15, must land on a half point.
    clock = 100.11;
    driver.tick(*generation);
    const QRectF middle = window->applied.back();
    EXPECT_DOUBLE_EQ(std::fmod(middle.x() * 2, 1), 0);
    EXPECT_DOUBLE_EQ(middle.height(), 150);
    // Halfway from 10 to -40 is -15, which is raised to zero.
    EXPECT_GE(view->applied.back().width(), 0);
    EXPECT_TRUE(results.empty());

    clock = 500;  // late: exact targets, completed
    driver.tick(*generation);
    // The last step applies the targets as given: 10.3 is not rounded, 0.2 is not raised to one,
    // and -40 stays negative.
    EXPECT_EQ(window->applied.back(), QRectF(10.3, 0, 0.2, 200));
    EXPECT_EQ(view->applied.back(), QRectF(0, 0, -40, 10));
    EXPECT_EQ(results, std::vector<Result>{Result::completed});
    EXPECT_FALSE(driver.isAnimating());

    // A late callback of the finished generation changes nothing.
    const auto count = window->applied.size();
    driver.tick(*generation);
    EXPECT_EQ(window->applied.size(), count);

    // Intermediate widths never fall below one point for the window, zero for views.
    driver.animateTransition(window, QRectF(0, 0, 0, 0), {{view, QRectF(0, 0, 0, 0)}}, 1, [](Result) {});
    // Halfway through one second. The window starts from its last width of 0.2, so the plain value
    // of 0.1 has to be raised to 1.
    clock = 500.5;
    driver.tick(*driver.activeGeneration());
    EXPECT_GE(window->applied.back().width(), 1);
    EXPECT_GE(window->applied.back().height(), 1);
    driver.stop();
}

TEST(GeometryTransaction, NewCommandsStopTheRunningTransitionFirst) {
    testing::uiApplication();
    double clock = 0;
    MainRunLoopWindowFrameAnimationDriver driver([&] { return clock; });
    auto window = std::make_shared<RecordingSink>(QRectF(0, 0, 100, 100));
    std::vector<std::string> log;
    driver.animateTransition(window, QRectF(0, 0, 200, 100), {}, 0.22,
                             [&](Result r) { log.push_back(r == Result::stopped ? "first stopped" : "first done"); });
    // The second request stops the first; the first's completion starts a
    // third, which takes over, so the second is dropped.
    driver.animateTransition(window, QRectF(0, 0, 300, 100), {}, 0.22, [&](Result) { log.push_back("second"); });
    // The first callback only logs, so the second transition is the one now running, and it has
    // not reported yet.
    EXPECT_EQ(log, std::vector<std::string>{"first stopped"});
    EXPECT_TRUE(driver.isAnimating());

    log.clear();
    driver.animateTransition(window, QRectF(0, 0, 400, 100), {}, 0.22, [&](Result r) {
        log.push_back(r == Result::stopped ? "a stopped" : "a done");
        // Starting a transition from inside the stopped callback happens while the request that
        // caused the stop is still being handled. The inner one wins and the outer one is dropped.
        if (r == Result::stopped) driver.animateTransition(window, QRectF(0, 0, 500, 100), {}, 0.22, [&](Result) {
            log.push_back("c");
        });
    });
    log.clear();
    driver.animateTransition(window, QRectF(0, 0, 600, 100), {}, 0.22, [&](Result) { log.push_back("b"); });
    // "second" was stopped by the 400 request; then 400 stopped by the 600
    // request, whose completion started 500, so 600 never starts.
    clock = 10;
    // The clock is far past the 0.22 seconds, so a single tick lands on the target of whichever
    // transition survived.
    driver.tick(*driver.activeGeneration());
    EXPECT_EQ(window->applied.back(), QRectF(0, 0, 500, 100));

    // Immediate moves stop the animation; interrupt reports whether one ran.
    driver.setFrameImmediately(*window, true, QRectF(1, 2, 3, 4));
    EXPECT_EQ(window->currentFrame(), QRectF(1, 2, 3, 4));
    EXPECT_FALSE(driver.interrupt());

    // Duration 0 applies at once; a sink that issues a new command stops the rest.
    auto view = std::make_shared<RecordingSink>(QRectF(0, 0, 10, 10));
    std::vector<Result> results;
    driver.animateTransition(window, QRectF(0, 0, 50, 50), {{view, QRectF(5, 5, 5, 5)}}, 0,
                             [&](Result r) { results.push_back(r); });
    EXPECT_EQ(view->currentFrame(), QRectF(5, 5, 5, 5));
    // With no duration the result arrives before animateTransition returns, with no tick needed.
    EXPECT_EQ(results, std::vector<Result>{Result::completed});
    window->onApply = [&] {
        window->onApply = nullptr;
        driver.interrupt();
    };
    driver.animateTransition(window, QRectF(0, 0, 60, 60), {{view, QRectF(6, 6, 6, 6)}}, 0,
                             [&](Result r) { results.push_back(r); });
    // The window is moved first, and its callback interrupts the driver. The transition therefore
    // reports stopped, and the view keeps its old frame instead of getting the 6, 6 one.
    EXPECT_EQ(results.back(), Result::stopped);
    EXPECT_EQ(view->currentFrame(), QRectF(5, 5, 5, 5));
}

TEST(GeometryTransaction, DriverRunsOnItsTimer) {
    testing::uiApplication();
    MainRunLoopWindowFrameAnimationDriver driver;
    auto window = std::make_shared<RecordingSink>(QRectF(0, 0, 100, 100));
    std::optional<Result> result;
    driver.animateTransition(window, QRectF(0, 0, 200, 100), {}, 0.05, [&](Result r) { result = r; });
    // Here the driver uses its own clock and timer, so the test has to run events until the result
    // comes, for five seconds at most.
    ASSERT_TRUE(testing::spinUntil([&] { return result.has_value(); }, std::chrono::seconds(5)));
    EXPECT_EQ(*result, Result::completed);
    EXPECT_EQ(window->currentFrame(), QRectF(0, 0, 200, 100));
    // More than one frame means that it stepped on the way and did not jump straight to the
    // target.
    EXPECT_GT(window->applied.size(), 1u);
}

TEST(GeometryTransaction, WidgetSinksOnTheDoubleDensityScreen) {
    testing::uiApplication();
    QWidget window;
    window.setGeometry(100, 100, 400, 300);
    auto* child = new QWidget(&window);
    child->setGeometry(0, 0, 50, 50);
    window.show();
    auto sink = std::make_shared<WidgetWindowFrameSink>(&window);
    // The expected 2 depends on the screen that the test application runs on, not on anything set
    // in this test.
    EXPECT_EQ(sink->backingScale(), 2);
    auto view = std::make_shared<WidgetViewFrameSink>(child);
    EXPECT_EQ(view->backingScale(), 2);
    MainRunLoopWindowFrameAnimationDriver driver;
    std::optional<Result> result;
    driver.animateTransition(sink, QRectF(120, 110, 500, 320), {{view, QRectF(10, 10, 60, 60)}}, 0,
                             [&](Result r) { result = r; });
    EXPECT_EQ(result, Result::completed);
    EXPECT_EQ(window.geometry(), QRect(120, 110, 500, 320));
    // The child's frame is in its parent's coordinates, so moving the window in the same
    // transition does not shift it.
    EXPECT_EQ(child->geometry(), QRect(10, 10, 60, 60));
}

}  // namespace
}  // namespace tarvello
