#include <chrono>
#include <functional>
#include <vector>

#include <QtCore/QPointer>
#include <gtest/gtest.h>

#include "AppStateTestFixture.h"

namespace tarvello {
namespace {

using namespace std::chrono_literals;
using testing::ChangeCounter;
using testing::makeState;
using testing::spinUntil;

// Timers that fire only when the test says so, dropped with their context as Qt's are.
struct NoticeTimers {
    struct Pending {
        std::chrono::milliseconds delay;
        QPointer<QObject> context;
        std::function<void()> action;
    };
    std::vector<Pending> pending;

    AppState::SingleShotTimer timer() {
        return [this](std::chrono::milliseconds delay, QObject* context, std::function<void()> action) {
            pending.push_back({delay, context, std::move(action)});
        };
    }
    void fire(std::size_t index) {
        if (pending.at(index).context) pending.at(index).action();
    }
};

// The same text again is silent but restarts the four seconds; the older timer
// then does nothing, and the latest clears whatever is shown, even a notice set directly.
TEST(Notices, RepeatRestartsTheTimerAndTheLatestTimerClearsAnyNotice) {
    auto state = makeState();
    NoticeTimers timers;
    state->singleShotTimer = timers.timer();
    ChangeCounter changes(*state);

    state->showNotice(QStringLiteral("Saved"));
    const auto firstTask = state->noticeTask();
    changes.reset();
    state->showNotice(QStringLiteral("Saved"));
    EXPECT_EQ(changes["notice"], 0);
    EXPECT_EQ(changes["noticeTask"], 1);
    EXPECT_TRUE(firstTask->isCancelled());
    ASSERT_EQ(timers.pending.size(), 2u);
    EXPECT_EQ(timers.pending[0].delay, 4000ms);
    EXPECT_EQ(timers.pending[1].delay, 4000ms);

    timers.fire(0);
    EXPECT_EQ(state->notice(), QStringLiteral("Saved"));
    EXPECT_TRUE(firstTask->isFinished());

    state->notice.set(QStringLiteral("Set elsewhere"));
    timers.fire(1);
    EXPECT_FALSE(state->notice());
    EXPECT_TRUE(state->noticeTask()->isFinished());

    // A timer with nothing to clear notifies nothing.
    state->showNotice(QStringLiteral("Next"));
    state->notice.set(std::nullopt);
    changes.reset();
    timers.fire(2);
    EXPECT_EQ(changes["notice"], 0);
}

// On the real event loop a newer notice replaces an older one and goes four seconds after it.
TEST(Notices, RealTimerClearsFourSecondsAfterTheLatestCall) {
    auto state = makeState();
    state->showNotice(QStringLiteral("first"));
    spinUntil([] { return false; }, 1s);
    const auto latest = std::chrono::steady_clock::now();
    state->showNotice(QStringLiteral("second"));
    ASSERT_TRUE(spinUntil([&] { return !state->notice(); }, 8s));
    // Qt's coarse timers may fire up to 5 % early (and round to the millisecond); the first
    // call's timer would end a whole second sooner.
    EXPECT_GE(std::chrono::steady_clock::now() - latest, 3500ms);
}

}  // namespace
}  // namespace tarvello
