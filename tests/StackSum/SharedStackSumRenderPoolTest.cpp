#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "Platform/Errors/Cancellation.h"
#include "Tarvello/StackSum/SharedStackSumRenderPool.h"
#include "support/TempDir.h"

namespace tarvello {
namespace {

using namespace std::chrono_literals;

// A render that delivers a real file once it is let go.
struct GatedRender {
    std::filesystem::path file;
    std::promise<void> go;
    std::shared_future<void> released = go.get_future().share();
    std::atomic<int> runs{0};
    std::atomic<bool> stopped{false};
    std::atomic<bool> delivered{false};
    std::function<void(const SharedStackSumRenderPool::Progress&)> before;

    SharedStackSumRenderPool::Render render() {
        return [this](const SharedStackSumRenderPool::Progress& progress, std::stop_token stop) {
            ++runs;
            if (before) before(progress);
            while (released.wait_for(1ms) != std::future_status::ready) {
                if (stop.stop_requested()) stopped = true;
            }
            std::ofstream(file) << "mix";
            delivered = true;
            return SharedStackSumMixdown{file, 48000, 2, {"note one", "note two"}, {}};
        };
    }
};

// Waits, with a time-out, until `condition` holds.
bool eventually(const std::function<bool()>& condition) {
    for (int i = 0; i < 5000; ++i) {
        if (condition()) return true;
        std::this_thread::sleep_for(1ms);
    }
    return condition();
}

struct Seen {
    std::mutex lock;
    std::vector<double> values;
    void operator()(double v) {
        std::lock_guard guard(lock);
        values.push_back(v);
    }
    std::vector<double> copy() {
        std::lock_guard guard(lock);
        return values;
    }
};

TEST(SharedStackSumRenderPool, OneRenderForEveryJobOfTheGroupAndTheLateJoinerAtOnce) {
    testing::TempDir dir;
    SharedStackSumRenderPool pool;
    GatedRender gated;
    gated.file = dir / "mix.wav";
    std::promise<void> reported;
    gated.before = [&](const SharedStackSumRenderPool::Progress& progress) {
        progress(0.4);
        progress(0.2);  // overtaken by a later report
        progress(0.6);
        reported.set_value();
    };
    Seen first, second, late;
    auto a = std::async(std::launch::async, [&] { return pool.mixdown("g", std::ref(first), gated.render()); });
    ASSERT_EQ(reported.get_future().wait_for(10s), std::future_status::ready);
    auto b = std::async(std::launch::async, [&] { return pool.mixdown("g", std::ref(second), gated.render()); });
    ASSERT_TRUE(eventually([&] { return !second.copy().empty(); }));
    EXPECT_EQ(second.copy().front(), 0.3);  // joined at 0.6
    gated.go.set_value();
    ASSERT_EQ(a.wait_for(10s), std::future_status::ready);
    ASSERT_EQ(b.wait_for(10s), std::future_status::ready);
    const SharedStackSumMixdown one = a.get();
    const SharedStackSumMixdown two = b.get();
    EXPECT_EQ(one.url, two.url);
    EXPECT_EQ(two.notes, (std::vector<std::string>{"note one", "note two"}));
    EXPECT_EQ(first.copy(), (std::vector<double>{0.2, 0.2, 0.3}));
    EXPECT_EQ(gated.runs, 1);
    EXPECT_EQ(pool.rendersStarted(), 1u);

    EXPECT_EQ(pool.mixdown("g", std::ref(late), gated.render()).url, one.url);
    EXPECT_EQ(late.copy(), std::vector<double>{0.5});
    EXPECT_EQ(gated.runs, 1);

    // The last job of the group gone, the mixdown goes with it.
    pool.discard("g");
    EXPECT_FALSE(std::filesystem::exists(one.url));
    EXPECT_FALSE(pool.hasEntry("g"));
    pool.discard("g");  // nothing left: nothing happens
}

TEST(SharedStackSumRenderPool, AFailedRenderFailsEveryWaiterWithoutARetry) {
    SharedStackSumRenderPool pool;
    std::atomic<int> runs{0};
    auto failing = [&](const SharedStackSumRenderPool::Progress&, std::stop_token) -> SharedStackSumMixdown {
        ++runs;
        throw std::runtime_error("render failed");
    };
    EXPECT_THROW(pool.mixdown("f", {}, failing), std::runtime_error);
    EXPECT_THROW(pool.mixdown("f", {}, failing), std::runtime_error);
    EXPECT_EQ(runs, 1);
    pool.discard("f");
}

TEST(SharedStackSumRenderPool, AStoppedWaiterLeavesAloneAndTheLastOneStopsTheRender) {
    testing::TempDir dir;
    SharedStackSumRenderPool pool;
    GatedRender gated;
    gated.file = dir / "mix.wav";
    std::stop_source firstStop, secondStop;
    auto a = std::async(std::launch::async, [&] { return pool.mixdown("c", {}, gated.render(), firstStop.get_token()); });
    ASSERT_TRUE(eventually([&] { return gated.runs == 1; }));
    auto b = std::async(std::launch::async, [&] { return pool.mixdown("c", {}, gated.render(), secondStop.get_token()); });
    ASSERT_TRUE(eventually([&] { return pool.hasEntry("c"); }));
    std::this_thread::sleep_for(20ms);  // let the second waiter join
    firstStop.request_stop();
    ASSERT_EQ(a.wait_for(10s), std::future_status::ready);
    EXPECT_THROW(a.get(), CancellationError);
    EXPECT_FALSE(gated.stopped);
    EXPECT_TRUE(pool.hasEntry("c"));

    secondStop.request_stop();
    ASSERT_EQ(b.wait_for(10s), std::future_status::ready);
    EXPECT_THROW(b.get(), CancellationError);
    EXPECT_FALSE(pool.hasEntry("c"));
    ASSERT_TRUE(eventually([&] { return gated.stopped.load(); }));
    // The render still delivers: nobody owns the file, so it goes.
    gated.go.set_value();
    ASSERT_TRUE(eventually([&] { return gated.delivered.load(); }));
    EXPECT_TRUE(eventually([&] { return !std::filesystem::exists(gated.file); }));
}

}  // namespace
}  // namespace tarvello
