#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>

#include "Tarvello/Media/Multichannel/SerielleArbeit.h"
#include "support/Await.h"
#include "support/ThreadCount.h"

namespace tarvello {
namespace {

using namespace std::chrono_literals;
using testing::settledThreadCount;
using testing::threadCount;

// A task that stands for a write held by its volume: it runs until released,
// holding a buffer of its own.
TEST(SerielleArbeit, AStopWaitsForTheRunningTaskOnlyAsLongAsItIsBoundToWait) {
    struct Case {
        const char* what;
        bool stop;
        bool endsWithinBound;
    };
    for (const Case c : {Case{"no stop: the wait lasts until the task ends", false, true},
                         Case{"a stop, the task ending within the bound", true, true},
                         Case{"a stop, the task stalled past the bound", true, false}}) {
        SCOPED_TRACE(c.what);
        const std::size_t threadsBefore = threadCount();
        std::promise<void> release;
        std::shared_future<void> released = release.get_future().share();
        auto buffer = std::make_shared<int>(7);
        const std::weak_ptr<int> bufferSeen = buffer;
        auto laterRan = std::make_shared<std::atomic<bool>>(false);
        std::promise<void> running;
        std::future<void> started = running.get_future();

        // The task queued behind is dropped by a stop; where the stalled task
        // is let go within the bound it could run first, so none is queued there.
        const bool queueLater = !(c.stop && c.endsWithinBound);
        std::atomic<int> asked = 0;
        auto outcome = std::async(std::launch::async, [&] {
            bool waited = false;
            bool ended = true;
            {
                SerielleArbeit arbeit(1);
                arbeit.gib([buffer = std::move(buffer), released, &running] {
                    running.set_value();
                    released.wait();
                });
                started.wait();
                if (queueLater) arbeit.gib([laterRan] { *laterRan = true; });
                if (!c.stop) {
                    // Released after the wait has asked for a stop at least once.
                    waited = arbeit.warte([&] {
                        if (++asked == 2) release.set_value();
                        return false;
                    });
                } else {
                    waited = arbeit.warte([&] { return ++asked >= 2; });
                    if (c.endsWithinBound) release.set_value();
                    ended = arbeit.beende(c.endsWithinBound ? 20000ms : 100ms);
                }
            }
            return std::pair{waited, ended};
        });
        if (outcome.wait_for(20s) != std::future_status::ready) {
            if (c.stop && !c.endsWithinBound) release.set_value();  // let the stalled task go before failing
            FAIL() << "the stop waited for the stalled task";
        }
        const auto [waited, ended] = outcome.get();
        EXPECT_GE(asked, 2) << "the stop was asked while the task ran";
        EXPECT_EQ(waited, !c.stop);
        EXPECT_EQ(ended, c.endsWithinBound);
        if (c.endsWithinBound) {
            EXPECT_TRUE(bufferSeen.expired()) << "what the task held went before the end was told";
            EXPECT_EQ(settledThreadCount(20000ms, threadsBefore), threadsBefore) << "its thread was joined";
        } else {
            EXPECT_FALSE(bufferSeen.expired()) << "the task still runs and holds its buffer";
            release.set_value();
            EXPECT_TRUE(testing::pollUntil([&] { return bufferSeen.expired(); }, 20000ms));
            EXPECT_EQ(settledThreadCount(20000ms, threadsBefore), threadsBefore) << "the thread left running ends with its task";
        }
        if (queueLater) {
            EXPECT_EQ(*laterRan, !c.stop) << "a task waiting behind a stop never runs";
        }
    }
}

}  // namespace
}  // namespace tarvello
