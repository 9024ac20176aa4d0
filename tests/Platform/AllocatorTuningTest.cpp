#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>
#include <vector>

#include "Platform/System/AllocatorTuning.h"

namespace tarvello {
namespace {

// Exports and the job manager give memory back from threads of their own,
// several at once; the first calls of a fresh process are the ones at risk,
// so each round runs in a process of its own with its threads let go together.
TEST(AllocatorTuning, ThreadsGiveFreedMemoryBackAtOnceFromAFreshProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (int round = 0; round < 10; ++round) {
        EXPECT_EXIT(
            {
                constexpr int threads = 8;
                std::atomic<int> ready{0};
                std::atomic<bool> go{false};
                std::vector<std::thread> givers;
                for (int i = 0; i < threads; ++i)
                    givers.emplace_back([&] {
                        ready.fetch_add(1);
                        while (!go.load()) std::this_thread::yield();
                        giveBackFreedMemory();
                    });
                while (ready.load() < threads) std::this_thread::yield();
                go.store(true);
                for (auto& giver : givers) giver.join();
                std::_Exit(0);
            },
            testing::ExitedWithCode(0), "")
            << "round " << round;
    }
}

}  // namespace
}  // namespace tarvello
