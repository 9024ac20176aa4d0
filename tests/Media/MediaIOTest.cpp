/*
 * Exercises the pool of media lanes and the two ways of borrowing from it: sessions, which hold
 * several lanes for a body of work, and the lane runner, which runs one callable on one lane.
 * Requests enter a first-come queue and end in a grant, a timeout or a cancellation, and granted
 * lanes have to come back. To reach a given interleaving the tests hold lanes, gate lane work on
 * promises and poll the waiting count. The helpers bound their waits, so a stuck pool shows up as
 * a failure.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "Tarvello/Media/MediaIOLaneRunner.h"
#include "Tarvello/Media/MediaIO.h"
#include "support/Await.h"

namespace tarvello {
namespace {

using namespace std::chrono_literals;
using MediaIO::Lanes;
using MediaIO::Pool;

constexpr auto patience = 10s;

// Cuts the label after its last dot: "de.morvane.Tarvello.media-io.5" gives "5", the index of the
// lane in its pool.
std::string laneNumber(const MediaIO::Lane* lane) {
    return lane->label().substr(lane->label().find_last_of('.') + 1);
}

std::vector<std::string> numbers(const Lanes& lanes) {
    std::vector<std::string> out;
    for (auto* lane : lanes) out.push_back(laneNumber(lane));
    return out;
}

// Records what each asynchronous request received, in the order they were served.
struct Served {
    std::mutex mutex;
    std::vector<std::pair<std::string, std::optional<Lanes>>> log;

    // The returned callback keeps a pointer to this object, so the Served must outlive the
    // requests it is given to. It stores the lanes without releasing them, which means a served
    // request goes on occupying its lanes.
    auto recorder(std::string name) {
        return [this, name](std::optional<Lanes> lanes) {
            std::lock_guard lock(mutex);
            log.emplace_back(name, std::move(lanes));
        };
    }
    std::vector<std::string> names() {
        std::lock_guard lock(mutex);
        std::vector<std::string> out;
        // A request that ended without lanes is marked: a cancelled "two" reads "two!", a granted
        // one "two".
        for (auto& [name, lanes] : log) out.push_back(name + (lanes ? "" : "!"));
        return out;
    }
};

// Waits (bounded) until the condition holds.
template <class Condition>
bool eventually(Condition condition) {
    // The deadline is fixed once on the steady clock, so a change of the system time cannot
    // stretch it. The condition is tried before the deadline is looked at, so it runs at least
    // once.
    const auto deadline = std::chrono::steady_clock::now() + patience;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

template <class T>
T await(std::future<T>& future, const char* what) {
    return testing::awaitOrExit(future, what, patience);
}

// Returns once everything queued on the lane so far has run.
void drain(MediaIO::Lane& lane) {
    std::promise<void> reached;
    auto future = reached.get_future();
    // A lane runs its blocks in the order of submission, so when this one runs the earlier ones
    // are done.
    lane.submit([&reached] { reached.set_value(); });
    await(future, "lane drain");
}

// Queues a request for one lane that, once served, requests the stop and gives
// its lane back: a request served in the same turn is stopped after its grant.
void stopWhenServed(Pool& pool, std::stop_source& stop) {
    // The callback calls release() from inside the grant, so the pool has to accept calls from its
    // own callbacks. The lanes are present because this request has an empty stop token and is not
    // cancelled by id.
    pool.acquireAsync(1, {}, [&pool, &stop](std::optional<Lanes> lanes) {
        stop.request_stop();
        pool.release(*lanes);
    });
}

TEST(MediaIOLanes, LaneCountFollowsProcessors) {
    // The expected count is the processors less two, kept between 1 and 8: 4 gives 2, 8 gives 6,
    // 64 would give 62 and is capped at 8, and 0 still gives one lane.
    const std::pair<std::int64_t, std::int64_t> cases[] = {{0, 1}, {1, 1}, {3, 1}, {4, 2}, {8, 6}, {10, 8}, {64, 8}};
    for (auto [processors, lanes] : cases) EXPECT_EQ(MediaIO::laneCountFor(processors), lanes) << processors;
    EXPECT_GE(MediaIO::laneCount(), 1);
    EXPECT_EQ(MediaIO::pool().laneCount(), MediaIO::laneCount());
}

TEST(MediaIOLanes, LanesCirculateLastInFirstOut) {
    Pool pool(6);
    EXPECT_EQ(pool.availableCount(), 6u);
    auto one = pool.acquire(1);
    EXPECT_EQ(one.front()->label(), "de.morvane.Tarvello.media-io.5");
    auto rest = pool.acquire(5);
    EXPECT_EQ(numbers(rest), (std::vector<std::string>{"0", "1", "2", "3", "4"}));
    // Lanes 0 and 1 go back first and 5 last, leaving 0, 1, 5 as the free list. A request for one
    // takes 5 from the end, and the next request takes 0 and 1 as a block that keeps its order.
    pool.release({rest[0], rest[1]});
    pool.release({one[0]});
    EXPECT_EQ(numbers(pool.acquire(1)), std::vector<std::string>{"5"});
    EXPECT_EQ(numbers(pool.acquire(2)), (std::vector<std::string>{"0", "1"}));
}

TEST(MediaIOLanes, CountsThePoolCannotMeetAreRefused) {
    Pool pool(2);
    EXPECT_THROW(pool.acquire(0), std::invalid_argument);
    EXPECT_THROW(pool.acquire(3), std::invalid_argument);
    // A pool without lanes can be built, but it can meet no request, so even a count of one is
    // refused instead of waiting forever.
    Pool empty(0);
    EXPECT_EQ(empty.laneCount(), 0);
    EXPECT_THROW(empty.acquire(1), std::invalid_argument);
}

TEST(MediaIOLanes, NewcomerWaitsBehindLargerRequest) {
    Pool pool(4);
    // Three of four lanes are out, so one is free. The request for one would fit but must not
    // overtake, or a steady flow of small requests could starve the larger one.
    auto held = pool.acquire(3);
    Served served;
    pool.acquireAsync(2, {}, served.recorder("two"));
    pool.acquireAsync(1, {}, served.recorder("one"));
    EXPECT_TRUE(served.names().empty()) << "one lane is free, but the request for 2 came first";
    EXPECT_EQ(pool.waitingCount(), 2u);

    pool.release({held[0]});
    EXPECT_EQ(served.names(), std::vector<std::string>{"two"});
    pool.release({held[1]});
    EXPECT_EQ(served.names(), (std::vector<std::string>{"two", "one"}));
    EXPECT_EQ(pool.waitingCount(), 0u);
}

TEST(MediaIOLanes, CancellingTheHeadLetsSmallerRequestsThrough) {
    Pool pool(4);
    auto held = pool.acquire(3);
    Served served;
    std::stop_source cancelTwo;
    pool.acquireAsync(2, cancelTwo.get_token(), served.recorder("two"));
    pool.acquireAsync(1, {}, served.recorder("one"));
    // The stop ends the cancelled request and serves the queue again within this call: "two"
    // leaves empty-handed and "one" takes the free lane. The log can therefore be read right after
    // it without waiting.
    cancelTwo.request_stop();
    EXPECT_EQ(served.names(), (std::vector<std::string>{"two!", "one"}));
    EXPECT_EQ(pool.availableCount(), 0u);

    // Cancelling by id does the same; a served request is no longer found.
    Served more;
    auto id = pool.acquireAsync(1, {}, more.recorder("late"));
    EXPECT_TRUE(pool.cancelWaiter(id));
    EXPECT_FALSE(pool.cancelWaiter(id));
    EXPECT_EQ(more.names(), std::vector<std::string>{"late!"});
}

TEST(MediaIOLanes, StoppedOrTimedOutRequestsTakeNothing) {
    Pool pool(1);
    std::stop_source stopped;
    stopped.request_stop();
    // A lane is free here, so the exception comes from the stop token alone, and the request is
    // turned down without taking the lane.
    EXPECT_THROW(pool.acquire(1, stopped.get_token()), CancellationError);
    EXPECT_EQ(pool.availableCount(), 1u);

    auto held = pool.acquire(1);
    // A timeout is an empty result, not an exception. The expired request has to leave the queue,
    // or a later release would grant lanes to nobody.
    EXPECT_FALSE(pool.acquireFor(1, 20ms).has_value());
    EXPECT_EQ(pool.waitingCount(), 0u);

    // A blocked waiter is released by its stop token.
    std::stop_source stop;
    auto waiting = std::async(std::launch::async, [&] { return pool.acquire(1, stop.get_token()); });
    // A stop before the request is queued would repeat the early check above, so the test first
    // waits until the thread is seen in the queue.
    ASSERT_TRUE(eventually([&] { return pool.waitingCount() == 1; }));
    stop.request_stop();
    ASSERT_EQ(waiting.wait_for(patience), std::future_status::ready);
    EXPECT_THROW(waiting.get(), CancellationError);
    pool.release(held);
    EXPECT_EQ(pool.availableCount(), 1u);
}

TEST(MediaIOSession, AfterAllLanesWaitsForEveryLaneAndRunsOnTheFirst) {
    Pool pool(3);
    MediaIO::withSession(pool, 3, {}, [&](MediaIO::Session& session) {
        ASSERT_EQ(session.lanes().size(), 3u);
        std::promise<void> gate;
        auto opened = gate.get_future().share();
        std::atomic<bool> longBlockDone{false};
        session.lanes()[2]->submit([&, opened] {
            opened.wait_for(patience);
            longBlockDone = true;
        });
        std::promise<bool> ranAfter;
        session.afterAllLanes([&] { ranAfter.set_value(longBlockDone && session.lane().isCurrent()); });
        auto result = ranAfter.get_future();
        // Lanes 1 and 0 have run everything queued so far, and anything their
        // blocks queued on the primary lane in turn: only lane 2 still holds it back.
        drain(*session.lanes()[1]);
        drain(session.lane());
        drain(session.lane());
        EXPECT_EQ(result.wait_for(0s), std::future_status::timeout);
        gate.set_value();
        ASSERT_EQ(result.wait_for(patience), std::future_status::ready);
        EXPECT_TRUE(result.get());
    });
    // The lanes go back once their queued work has run, which can be after withSession returns, so
    // the count is polled.
    EXPECT_TRUE(eventually([&] { return pool.availableCount() == 3; }));
}

TEST(MediaIOSession, CloseReturnsLanesOnlyAfterQueuedWork) {
    Pool pool(2);
    std::promise<void> gate;
    auto opened = gate.get_future().share();
    {
        MediaIO::Session session(pool, pool.acquire(2), 2);
        session.lanes()[1]->submit([opened] { opened.wait_for(patience); });
        session.close();
        // The primary lane has passed its barrier and whatever that queued next.
        drain(session.lane());
        drain(session.lane());
        // The first lane is idle by now, yet it is not returned on its own: the lanes go back
        // together after the slowest one. The gate opens after the session object is gone, so the
        // return must not depend on that object.
        EXPECT_EQ(pool.availableCount(), 0u);
    }
    gate.set_value();
    EXPECT_TRUE(eventually([&] { return pool.availableCount() == 2; }));
}

// A pool that goes while a closed session still drains: the lane that finishes
// last hands its barrier to the session's first lane, which must still exist
// (AddressSanitizer reports the use after free), and the session's work still runs.
TEST(MediaIOSession, APoolDestroyedWhileASessionDrainsWaitsForIt) {
    std::atomic<bool> slowDone{false};
    std::atomic<bool> finished{false};
    {
        auto pool = std::make_unique<Pool>(3);
        MediaIO::Session session(*pool, pool->acquire(3), 3);
        session.lanes()[2]->submit([&] {
            // The sleep makes lane 2 finish last, so its barrier reaches the first lane while the
            // pool is already being destroyed.
            std::this_thread::sleep_for(100ms);
            slowDone = true;
        });
        session.afterAllLanes([&] { finished = slowDone.load(); });
        session.close();
        // Destroying the pool has to block until the lanes have run dry, which is why finished can
        // be read below without polling. The session object outlives the pool here, so its
        // destructor must not need the pool once close() has been called.
        pool.reset();
    }
    EXPECT_TRUE(finished);
}

TEST(MediaIOSession, CapsTheCountAndReturnsLanesOnEveryExit) {
    Pool pool(2);
    // acquire() would refuse five lanes from a pool of two. The session cuts the request to two
    // instead, but still reports the five through requestedQueues().
    MediaIO::withSession(pool, 5, {}, [&](MediaIO::Session& session) {
        EXPECT_EQ(session.lanes().size(), 2u);
        EXPECT_EQ(session.requestedQueues(), 5);
        EXPECT_EQ(&session.lane(), session.lanes().front());
    });
    EXPECT_TRUE(eventually([&] { return pool.availableCount() == 2; }));

    EXPECT_THROW(MediaIO::withSession(pool, 1, {}, [](MediaIO::Session&) { throw std::runtime_error("body"); }),
                 std::runtime_error);
    EXPECT_TRUE(eventually([&] { return pool.availableCount() == 2; }));
    EXPECT_THROW(MediaIO::withSession(pool, 0, {}, [](MediaIO::Session&) {}), std::invalid_argument);
}

TEST(MediaIOSession, StopAfterTheLanesWereGrantedClosesAndThrows) {
    Pool pool(2);
    auto held = pool.acquire(2);
    std::stop_source stop;
    stopWhenServed(pool, stop);  // served just ahead of the session: stops it between grant and body
    std::atomic<bool> bodyRan{false};
    auto session = std::async(std::launch::async, [&] {
        MediaIO::withSession(pool, 1, stop.get_token(), [&](MediaIO::Session&) { bodyRan = true; });
    });
    // The session's request has to be queued behind the stopping one before the lanes are
    // released. Stopped any earlier it would be turned down before its grant, and the path from
    // grant to body would not be reached.
    ASSERT_TRUE(eventually([&] { return pool.waitingCount() == 2; }));
    pool.release(held);
    ASSERT_EQ(session.wait_for(patience), std::future_status::ready);
    EXPECT_THROW(session.get(), CancellationError);
    EXPECT_FALSE(bodyRan);
    EXPECT_TRUE(eventually([&] { return pool.availableCount() == 2; }));
}

TEST(MediaIOLaneRunner, RunsOnALaneAndPassesResultsThrough) {
    Pool pool(2);
    const auto caller = std::this_thread::get_id();
    EXPECT_EQ(runOnMediaIOLane(pool, {}, [&] { return std::this_thread::get_id() != caller; }), true);
    // An empty optional returned by the work is a result like any other and must not be mistaken
    // for a call that got no lane.
    EXPECT_EQ(runOnMediaIOLane(pool, {}, [] { return std::optional<double>{}; }), std::nullopt);
    EXPECT_EQ(runOnMediaIOLane({}, [] { return 5; }), 5) << "the process-wide pool";
    bool called = false;
    runOnMediaIOLane(pool, {}, [&] { called = true; });
    EXPECT_TRUE(called);

    struct ReadFailed : std::runtime_error {
        using std::runtime_error::runtime_error;
    };
    try {
        runOnMediaIOLane(pool, {}, []() -> int { throw ReadFailed("unreadable"); });
        FAIL() << "the work's error must reach the caller";
    } catch (const ReadFailed& error) {
        EXPECT_STREQ(error.what(), "unreadable");
    }
    // The runner gives its lane back before the caller gets the result or the error, so unlike
    // after a session the count is checked without polling.
    EXPECT_EQ(pool.availableCount(), 2u);
}

TEST(MediaIOLaneRunner, CancelledCallerTakesNoLaneAndSkipsTheWork) {
    Pool pool(1);
    std::stop_source stop;
    stop.request_stop();
    bool called = false;
    EXPECT_THROW(runOnMediaIOLane(pool, stop.get_token(), [&] { called = true; }), CancellationError);
    EXPECT_FALSE(called);
    EXPECT_EQ(pool.availableCount(), 1u);
}

TEST(MediaIOLaneRunner, QueuedCallsAreServedInOrderAndCancelledOnesLeave) {
    Pool pool(1);
    auto held = pool.acquire(1);
    std::mutex mutex;
    std::vector<int> order;
    std::vector<std::stop_source> stops(4);
    std::vector<std::future<int>> calls;
    // With the one lane held, the four calls queue in the order of the loop. Cancelling call 1
    // ends its future without the lane, and the release lets 0, 2 and 3 run one after another.
    for (int i = 0; i < 4; ++i) {
        calls.push_back(runOnMediaIOLaneAsync(pool, stops[i].get_token(), [&, i] {
            std::lock_guard lock(mutex);
            order.push_back(i);
            return i;
        }));
    }
    EXPECT_EQ(pool.waitingCount(), 4u);
    stops[1].request_stop();
    ASSERT_EQ(calls[1].wait_for(0s), std::future_status::ready) << "a cancelled call ends at once";
    EXPECT_THROW(calls[1].get(), CancellationError);

    pool.release(held);
    for (int i : {0, 2, 3}) {
        ASSERT_EQ(calls[i].wait_for(patience), std::future_status::ready);
        EXPECT_EQ(calls[i].get(), i);
    }
    EXPECT_EQ(order, (std::vector<int>{0, 2, 3}));
    EXPECT_EQ(pool.availableCount(), 1u);
}

TEST(MediaIOLaneRunner, StopBetweenGrantAndWorkReturnsTheLane) {
    Pool pool(2);
    auto held = pool.acquire(2);
    std::stop_source stop;
    stopWhenServed(pool, stop);
    bool called = false;
    auto call = runOnMediaIOLaneAsync(pool, stop.get_token(), [&] { called = true; });
    pool.release(held);
    ASSERT_EQ(call.wait_for(patience), std::future_status::ready);
    EXPECT_THROW(call.get(), CancellationError);
    EXPECT_FALSE(called);
    EXPECT_EQ(pool.availableCount(), 2u);
}

TEST(MediaIOLaneRunner, StopWhileTheWorkRunsKeepsItsValue) {
    Pool pool(1);
    std::stop_source stop;
    std::promise<void> started, proceed;
    auto go = proceed.get_future();
    auto call = runOnMediaIOLaneAsync(pool, stop.get_token(), [&] {
        started.set_value();
        go.wait_for(patience);
        return 42;
    });
    // The stop must come after the work has begun, so the test waits for the started signal. From
    // there on the value is delivered instead of a CancellationError.
    ASSERT_EQ(started.get_future().wait_for(patience), std::future_status::ready);
    stop.request_stop();
    proceed.set_value();
    ASSERT_EQ(call.wait_for(patience), std::future_status::ready);
    EXPECT_EQ(call.get(), 42);
}

// Work that runs on a lane and asks for a lane again: on a pool of one lane
// waiting would never end, so the nested work runs on the lane it is already on.
TEST(MediaIOLaneRunner, NestedCallsRunOnTheLaneTheyAreOn) {
    Pool pool(1);
    // The outer call runs on a thread of its own so that the wait below can be bounded: a nested
    // call that queued for the single lane would block its thread for good.
    auto outer = std::async(std::launch::async, [&] {
        return runOnMediaIOLane(pool, {}, [&] {
            const auto laneThread = std::this_thread::get_id();
            auto inner = runOnMediaIOLane(pool, {}, [&] { return std::this_thread::get_id() == laneThread; });
            // Even the asynchronous form must run in place. Its future is read on the lane itself,
            // so work left in the lane's queue could not start before that read ended.
            auto deeper = runOnMediaIOLaneAsync(pool, {}, [&] {
                return runOnMediaIOLane(pool, {}, [] { return 3; });
            });
            // A nested call keeps the runner's cancellation rule and error passing.
            std::stop_source stopped;
            stopped.request_stop();
            bool called = false;
            bool cancelled = false;
            try {
                runOnMediaIOLane(pool, stopped.get_token(), [&] { called = true; });
            } catch (const CancellationError&) {
                cancelled = true;
            }
            bool errorPassed = false;
            try {
                runOnMediaIOLane(pool, {}, []() -> int { throw std::out_of_range("inner"); });
            } catch (const std::out_of_range&) {
                errorPassed = true;
            }
            return inner && deeper.get() == 3 && cancelled && !called && errorPassed;
        });
    });
    EXPECT_TRUE(await(outer, "nested lane call"));
    EXPECT_EQ(pool.availableCount(), 1u);
    EXPECT_EQ(pool.waitingCount(), 0u);
}

// Lane work that would wait for lanes of its own pool is refused at once
// instead of waiting for itself.
TEST(MediaIOLaneRunner, LaneWorkCannotWaitForItsOwnPool) {
    Pool pool(1);
    auto outer = std::async(std::launch::async, [&] {
        return runOnMediaIOLane(pool, {}, [&] {
            // The text of the first error is kept and compared in full below, because
            // std::invalid_argument, thrown for impossible counts, is a logic_error too and would
            // be caught here as well.
            std::string refusals;
            try {
                pool.acquire(1);
            } catch (const std::logic_error& error) {
                refusals += error.what();
            }
            try {
                MediaIO::withSession(pool, 1, {}, [](MediaIO::Session&) {});
            } catch (const std::logic_error&) {
                refusals += "|session";
            }
            return refusals;
        });
    });
    EXPECT_EQ(await(outer, "lane acquiring its own pool"),
              "MediaIO.Pool: work on a media lane cannot wait for lanes of its own pool|session");
    EXPECT_EQ(pool.availableCount(), 1u);
    // Lanes of another pool stay available to it.
    Pool other(1);
    EXPECT_EQ(runOnMediaIOLane(pool, {}, [&] { return numbers(other.acquire(1)); }), std::vector<std::string>{"0"});
}

// The lane pool under the same load, with requests for several lanes at once:
// no lane is ever held twice and every lane comes back.
TEST(MediaIOLaneContention, NoLaneHeldTwiceNoneLost) {
    MediaIO::Pool pool(4);
    std::mutex mutex;
    std::set<MediaIO::Lane*> held;
    std::atomic<bool> doubleHold{false};
    constexpr int threads = 10, rounds = 30;
    std::vector<std::future<void>> workers;
    for (int t = 0; t < threads; ++t) {
        workers.push_back(std::async(std::launch::async, [&, t] {
            // A fixed seed per thread repeats its choices from run to run, though not the
            // interleaving. Requests ask for one to three of the four lanes, wait up to four
            // milliseconds, and about one in four is stopped beforehand, so grants, timeouts and
            // cancellations mix.
            std::mt19937 random(100 + t);
            for (int r = 0; r < rounds; ++r) {
                std::stop_source stop;
                const auto count = static_cast<std::int64_t>(1 + random() % 3);
                std::optional<MediaIO::Lanes> lanes;
                if (random() % 4 == 0) stop.request_stop();
                try {
                    lanes = pool.acquireFor(count, std::chrono::milliseconds(random() % 5), stop.get_token());
                } catch (const CancellationError&) {
                }
                if (!lanes) continue;
                {
                    std::lock_guard lock(mutex);
                    for (auto* lane : *lanes)
                        if (!held.insert(lane).second) doubleHold = true;
                }
                std::this_thread::sleep_for(10us);
                {
                    // The lanes leave the set before they go back to the pool. In the other order
                    // another thread could be granted a lane still listed here, and a correct pool
                    // would be reported as a double hold.
                    std::lock_guard lock(mutex);
                    for (auto* lane : *lanes) held.erase(lane);
                }
                pool.release(*lanes);
            }
        }));
    }
    for (auto& worker : workers) ASSERT_EQ(worker.wait_for(patience), std::future_status::ready);
    EXPECT_FALSE(doubleHold);
    EXPECT_EQ(pool.availableCount(), 4u);
    EXPECT_EQ(pool.waitingCount(), 0u);
}

}  // namespace
}  // namespace tarvello
