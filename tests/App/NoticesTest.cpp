#include <chrono>

#include <gtest/gtest.h>

#include "AppStateTestFixture.h"

namespace tarvello {
namespace {

using namespace std::chrono_literals;
using testing::ChangeCounter;
using testing::makeState;
using testing::spinUntil;

// The same text again is silent but restarts the four seconds; whatever the
// notice holds when the latest timer fires goes, even a directly set one.
TEST(Notices, RepeatRestartsTheTimerAndTheLatestTimerClearsAnyNotice) {
    auto state = makeState();
    ChangeCounter changes(*state);
    state->showNotice(QStringLiteral("Saved"));
    spinUntil([] { return false; }, 2s);
    const auto firstTask = state->noticeTask();
    changes.reset();

    const auto repeated = std::chrono::steady_clock::now();
    state->showNotice(QStringLiteral("Saved"));
    EXPECT_EQ(changes["notice"], 0);
    EXPECT_EQ(changes["noticeTask"], 1);
    EXPECT_TRUE(firstTask->isCancelled());

    spinUntil([] { return false; }, 2500ms);  // past the first call's four seconds
    EXPECT_EQ(state->notice(), QStringLiteral("Saved"));

    state->notice.set(QStringLiteral("Set elsewhere"));
    ASSERT_TRUE(spinUntil([&] { return !state->notice(); }, 5s));
    EXPECT_GE(std::chrono::steady_clock::now() - repeated, 3900ms);
    EXPECT_TRUE(firstTask->isFinished());
}

}  // namespace
}  // namespace tarvello
