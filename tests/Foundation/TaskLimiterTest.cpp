/*
 * Checks how a limited number of slots is handed out, narrowed under system pressure and given
 * back, and that a one-shot gate resumes once. Callback waiters write to a shared log whose order
 * is compared directly. Tests with threads poll the waiting count to know that a thread has queued
 * before they stop or release anything, because the outcome depends on that order. The contention
 * tests leave the timing to chance and check only what must hold under every interleaving.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Platform/Localization/Localization.h"
#include "Tarvello/Foundation/Resources/ContinuationGate.h"
#include "Tarvello/Foundation/Resources/TaskLimiter.h"
#include "support/Await.h"

namespace tarvello {
namespace {

using namespace std::chrono_literals;
// Upper bound for everything that should happen soon. Polls and futures return as soon as they are
// ready, so a long bound costs a passing run nothing.
constexpr auto patience = 20s;

template <class Condition>
bool eventuallyTrue(Condition condition) {
    // The condition is tested before the clock, so one that already holds returns true without
    // sleeping. The steady clock keeps the deadline unaffected by changes to the system time.
    const auto deadline = std::chrono::steady_clock::now() + patience;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(100us);
    }
    return true;
}

template <class T>
T await(std::future<T>& future, const char* what) {
    return testing::awaitOrExit(future, what, patience);
}

// Completions of non-blocking waiters, in the order they arrived.
struct Outcomes {
    std::mutex mutex;
    std::vector<std::string> log;
    // The callback keeps a pointer to this object, so the Outcomes must outlive any limiter that
    // may still call it. A refusal is logged with a mark: waiter d gives "d" when admitted and
    // "d!" when refused.
    auto recorder(std::string name) {
        return [this, name](bool acquired) {
            std::lock_guard lock(mutex);
            log.push_back(name + (acquired ? "" : "!"));
        };
    }
    // Returns a copy made under the lock, so a comparison works on a fixed snapshot.
    std::vector<std::string> get() {
        std::lock_guard lock(mutex);
        return log;
    }
};

TEST(TaskLimiter, BaseWidthsByProcessorCount) {
    using W = TaskLimiter::BaseWidths;
    // The first and third widths fit the processor count minus 4, held between 2 and 8: 11 gives
    // 7, 12 gives 8 and 64 stays at 8. The last fits half the count, rounded down and held between
    // 2 and 6, so 11 gives 5.
    const std::pair<std::int64_t, W> cases[] = {
        {1, {2, 1, 2, 2, 1, 2}},   {4, {2, 1, 2, 2, 1, 2}},  {5, {2, 1, 2, 2, 1, 2}},  {6, {2, 1, 2, 2, 1, 3}},
        {8, {4, 1, 4, 2, 1, 4}},   {10, {6, 1, 6, 3, 1, 5}}, {11, {7, 1, 7, 3, 1, 5}}, {12, {8, 1, 8, 4, 2, 6}},
        {14, {8, 1, 8, 4, 2, 6}},  {64, {8, 1, 8, 4, 2, 6}},
    };
    for (const auto& [processors, widths] : cases) EXPECT_EQ(TaskLimiter::baseWidthsFor(processors), widths) << processors;
    EXPECT_THROW(TaskLimiter(0), std::invalid_argument);
}

TEST(TaskLimiter, WaitersAreAdmittedOldestFirstAndCancelledOnesLeave) {
    TaskLimiter limiter(2);
    Outcomes outcomes;
    limiter.acquireAsync({}, outcomes.recorder("a"));
    limiter.acquireAsync({}, outcomes.recorder("b"));
    EXPECT_EQ(outcomes.get(), (std::vector<std::string>{"a", "b"})) << "free slots are taken at once";

    // The queue is c, d, e, f. d leaves through its stop token and e through its id, so both ways
    // out are covered and f moves up behind c.
    std::stop_source stopD;
    limiter.acquireAsync({}, outcomes.recorder("c"));
    limiter.acquireAsync(stopD.get_token(), outcomes.recorder("d"));
    const auto idE = limiter.acquireAsync({}, outcomes.recorder("e"));
    limiter.acquireAsync({}, outcomes.recorder("f"));
    EXPECT_EQ(limiter.waitingCount(), 4u);

    // The freed slot passes to c within this call, which is why the running count is still 2
    // below.
    limiter.release();
    EXPECT_EQ(outcomes.get().back(), "c");
    stopD.request_stop();
    // True means that this call removed the waiter. The second call finds nothing to remove, and e
    // is told of its refusal once.
    EXPECT_TRUE(limiter.cancelWaiter(idE));
    EXPECT_FALSE(limiter.cancelWaiter(idE));
    EXPECT_EQ(limiter.running(), 2);
    limiter.release();
    EXPECT_EQ(outcomes.get(), (std::vector<std::string>{"a", "b", "c", "d!", "e!", "f"}));

    // With one holder, extra releases stop at zero.
    limiter.release();
    limiter.release();
    // The count has gone from 2 to 1 to 0 by now. Letting it drop to -1 would later admit one
    // holder too many.
    limiter.release();
    EXPECT_EQ(limiter.running(), 0);
}

TEST(TaskLimiter, StopTokenIsCheckedOnlyWhenQueuing) {
    TaskLimiter limiter(1);
    std::stop_source stopped;
    stopped.request_stop();
    EXPECT_TRUE(limiter.acquire(stopped.get_token())) << "a free slot ignores the stop";
    EXPECT_EQ(limiter.running(), 1);
    // The slot is taken now, so this call would have to wait. The stop is seen before the waiter
    // joins the queue, hence the waiting count of 0.
    EXPECT_FALSE(limiter.acquire(stopped.get_token())) << "would queue: refused at once";
    EXPECT_EQ(limiter.waitingCount(), 0u);
    limiter.release();

    bool ran = false;
    // Unlike acquire, withSlot refuses a stopped token even though a slot is free here, and the
    // work is not run.
    EXPECT_THROW(limiter.withSlot(stopped.get_token(), [&] { ran = true; }), CancellationError);
    EXPECT_FALSE(ran);
    EXPECT_EQ(limiter.running(), 0);
    // The slot must come back when the work throws. At width 1 a lost slot would leave the next
    // withSlot call waiting with nobody to release it.
    EXPECT_THROW(limiter.withSlot({}, []() -> int { throw std::runtime_error("work failed"); }), std::runtime_error);
    EXPECT_EQ(limiter.running(), 0);
    EXPECT_EQ(limiter.withSlot({}, [] { return 7; }), 7);

    EXPECT_EQ(localized(CancellationError().localizationKey(), "en"), "The operation was cancelled.");
    EXPECT_EQ(localized(CancellationError().localizationKey(), "de"), "Der Vorgang wurde abgebrochen.");
}

TEST(TaskLimiter, BlockingWaitsEndByReleaseStopOrTimeout) {
    TaskLimiter limiter(1);
    ASSERT_TRUE(limiter.acquire());
    // A waiter that times out also leaves the queue. If it stayed, a later release could hand the
    // slot to a caller that has gone.
    EXPECT_EQ(limiter.acquireFor(10ms), TaskLimiter::Outcome::timedOut);
    EXPECT_EQ(limiter.waitingCount(), 0u);

    std::stop_source stop;
    auto stopped = std::async(std::launch::async, [&] { return limiter.acquire(stop.get_token()); });
    // Queues only after the first thread has, so the waiter to be stopped stands at the head and
    // the release must reach the one behind it.
    auto admitted = std::async(std::launch::async, [&] {
        EXPECT_TRUE(eventuallyTrue([&] { return limiter.waitingCount() == 1; }));
        return limiter.acquireFor(patience);
    });
    // Both must be queued before the stop, or the first thread might be refused on entry and the
    // wait itself would go untested.
    ASSERT_TRUE(eventuallyTrue([&] { return limiter.waitingCount() == 2; }));
    stop.request_stop();
    EXPECT_FALSE(await(stopped, "stopped waiter"));
    limiter.release();
    EXPECT_EQ(await(admitted, "admitted waiter"), TaskLimiter::Outcome::acquired);
    EXPECT_EQ(limiter.running(), 1);

    auto future = limiter.acquireFuture();
    EXPECT_EQ(future.wait_for(0s), std::future_status::timeout);
    limiter.release();
    EXPECT_TRUE(await(future, "future waiter"));
}

TEST(TaskLimiter, PressureNarrowsWithoutStoppingHoldersAndWidensAgain) {
    Outcomes outcomes;  // outlives the limiter, which refuses its last waiter when it goes
    TaskLimiter limiter(8);
    for (int i = 0; i < 8; ++i) ASSERT_TRUE(limiter.acquire());
    for (int i = 0; i < 6; ++i) limiter.acquireAsync({}, outcomes.recorder(std::to_string(i)));

    // Width 8 becomes 4 while 8 holders keep running. Four releases only bring the count down to
    // 4; the fifth makes it 3 and lets "0" in.
    limiter.apply(SystemPressure::elevated, 1);
    EXPECT_EQ(limiter.width(), 4);
    for (int i = 0; i < 4; ++i) limiter.release();
    EXPECT_TRUE(outcomes.get().empty()) << "4 still run at width 4";
    limiter.release();
    EXPECT_EQ(outcomes.get(), std::vector<std::string>{"0"});

    // Only a generation above the last one applied takes effect, so after 3 the late 2 and the
    // repeated 3 leave the width at 1.
    limiter.apply(SystemPressure::critical, 3);
    limiter.apply(SystemPressure::nominal, 2);  // older generation, arriving late
    limiter.apply(SystemPressure::nominal, 3);  // same generation
    EXPECT_EQ(limiter.width(), 1);
    EXPECT_EQ(limiter.pressureGeneration(), 3u);

    // Four are running when the width returns to 8, so "1" to "4" enter without any release and
    // "5" keeps waiting.
    limiter.apply(SystemPressure::nominal, 4);
    EXPECT_EQ(limiter.width(), 8);
    EXPECT_EQ(outcomes.get(), (std::vector<std::string>{"0", "1", "2", "3", "4"})) << "widening admits 4 at once";
    EXPECT_EQ(limiter.running(), 8);
    EXPECT_EQ(limiter.waitingCount(), 1u);

    // Half of 1 would round down to 0 and admit nobody, so the width must stay at 1 under every
    // pressure.
    TaskLimiter single(1);
    for (auto pressure : {SystemPressure::elevated, SystemPressure::critical, SystemPressure::nominal}) {
        single.apply(pressure, single.pressureGeneration() + 1);
        EXPECT_EQ(single.width(), 1);
    }
}

// Many threads queue in a known order; some are stopped at random moments
// while the slot passes along. Admissions must follow arrival order, and every
// waiter must end, admitted or refused.
TEST(TaskLimiterContention, FirstComeFirstServedUnderRandomCancels) {
    constexpr int waiters = 48;
    TaskLimiter limiter(1);
    ASSERT_TRUE(limiter.acquire());  // everyone must queue

    std::mutex mutex;
    std::vector<int> admittedOrder;
    // Sized before the threads start, because they reach into it by reference and growth would
    // move the elements.
    std::vector<std::stop_source> stops(waiters);
    std::vector<std::future<bool>> results;
    for (int i = 0; i < waiters; ++i) {
        results.push_back(std::async(std::launch::async, [&, i] {
            if (!limiter.acquire(stops[i].get_token())) return false;
            {
                // Logged while holding the only slot, so the next waiter cannot write before this
                // one and the log shows the true order of admission.
                std::lock_guard lock(mutex);
                admittedOrder.push_back(i);
            }
            std::this_thread::sleep_for(std::chrono::microseconds(50 * (i % 3)));
            limiter.release();
            return true;
        }));
        // Each thread is seen in the queue before the next one starts, which makes the index equal
        // to the arrival position.
        ASSERT_TRUE(eventuallyTrue([&] { return limiter.waitingCount() == static_cast<std::size_t>(i + 1); }));
    }

    // The fixed seed picks the same 16 waiters on each run, the set dropping repeated draws. Only
    // the timing of the stops against the passing slot varies.
    std::mt19937 random(20261216);
    std::set<int> cancelled;
    while (cancelled.size() < waiters / 3) cancelled.insert(static_cast<int>(random() % waiters));
    auto canceller = std::async(std::launch::async, [&] {
        for (int i : cancelled) {
            std::this_thread::sleep_for(std::chrono::microseconds(random() % 200));
            stops[i].request_stop();
        }
        return true;
    });
    limiter.release();

    int admitted = 0;
    for (int i = 0; i < waiters; ++i) {
        const bool got = await(results[i], "waiter");
        admitted += got;
        // A chosen waiter may be admitted before its stop arrives, so both results are valid for
        // it. The others must get the slot.
        if (!cancelled.count(i)) {
            EXPECT_TRUE(got) << "waiter " << i << " was lost";
        }
    }
    await(canceller, "canceller");
    std::lock_guard lock(mutex);
    EXPECT_EQ(static_cast<int>(admittedOrder.size()), admitted);
    // Cancelled waiters leave gaps, which is fine: 0, 2, 5 passes while 0, 5, 2 fails.
    EXPECT_TRUE(std::is_sorted(admittedOrder.begin(), admittedOrder.end())) << "a waiter was served out of order";
    EXPECT_EQ(limiter.running(), 0);
    EXPECT_EQ(limiter.waitingCount(), 0u);
}

// Blocking, timed and non-blocking waiters mixed at base width 3 while the
// pressure changes: never more holders than the base width, nothing lost, no deadlock.
TEST(TaskLimiterContention, MixedWaitersWhileTheWidthChanges) {
    TaskLimiter limiter(3);
    std::atomic<int> holders{0}, maxHolders{0}, completed{0};
    auto hold = [&] {
        const int now = ++holders;
        // A failed exchange reloads seen, so the loop ends once this thread has stored its count
        // or another has stored one at least as high.
        int seen = maxHolders.load();
        while (now > seen && !maxHolders.compare_exchange_weak(seen, now)) {
        }
        std::this_thread::sleep_for(20us);
        // Must come before the release. Otherwise the next holder could count itself while this
        // one is still counted, and the maximum could read 4 with 3 slots.
        --holders;
        limiter.release();
    };
    constexpr int threads = 12, rounds = 40;
    std::vector<std::future<void>> workers;
    for (int t = 0; t < threads; ++t) {
        workers.push_back(std::async(std::launch::async, [&, t] {
            std::mt19937 random(t);
            for (int r = 0; r < rounds; ++r) {
                std::stop_source stop;
                switch (random() % 3) {
                    case 0:
                        if (limiter.acquire(stop.get_token())) hold();
                        break;
                    case 1:
                        if (limiter.acquireFor(std::chrono::microseconds(random() % 300)) == TaskLimiter::Outcome::acquired) hold();
                        break;
                    default: {
                        auto future = limiter.acquireFuture(stop.get_token());
                        // The stop may come after admission, so the future's result decides
                        // whether there is a slot to hold and give back.
                        if (random() % 2) stop.request_stop();
                        if (await(future, "future waiter")) hold();
                    }
                }
                ++completed;
            }
        }));
    }
    std::uint64_t generation = 0;
    for (auto pressure : {SystemPressure::elevated, SystemPressure::critical, SystemPressure::nominal}) {
        std::this_thread::sleep_for(2ms);
        limiter.apply(pressure, ++generation);
    }
    for (auto& worker : workers) await(worker, "worker");
    EXPECT_EQ(completed, threads * rounds);
    // Compared with the base width, not the narrowed one, since holders admitted earlier keep
    // their slots when the width shrinks.
    EXPECT_LE(maxHolders, 3);
    EXPECT_EQ(limiter.running(), 0);
    EXPECT_EQ(limiter.waitingCount(), 0u);
}

}  // namespace
}  // namespace tarvello

namespace tarvello {
namespace {

TEST(ContinuationGate, CompletionAndCancellationResumeOnce) {
    for (int round = 0; round < 200; ++round) {
        ContinuationGate gate;
        std::atomic<int> resumed{0};
        std::atomic<bool> sawError{false};
        gate.arm([&](std::exception_ptr error) {
            ++resumed;
            sawError = error != nullptr;
        });
        // Both threads spin on this flag, so their resume calls start close together and either
        // can win.
        std::atomic<bool> go{false};
        auto racer = [&](std::exception_ptr error) {
            return std::async(std::launch::async, [&gate, &go, error] {
                while (!go) std::this_thread::yield();
                return gate.resume(error);
            });
        };
        auto completion = racer(nullptr);
        auto cancellation = racer(std::make_exception_ptr(CancellationError()));
        go = true;
        const bool completed = await(completion, "completion");
        const bool cancelled = await(cancellation, "cancellation");
        // resume returns true to the call that ran the callback. The error seen must therefore
        // match the winner: set if cancellation won, null if completion did.
        EXPECT_NE(completed, cancelled) << "exactly one of them resumes";
        EXPECT_EQ(resumed, 1);
        EXPECT_EQ(sawError, cancelled);
        EXPECT_FALSE(gate.take());
    }
}

}  // namespace
}  // namespace tarvello
