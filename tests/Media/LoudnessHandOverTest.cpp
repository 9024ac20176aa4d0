/*
 * Checks a hand-over between threads that takes one value, keeps the first and turns later ones
 * away, and the error type of the conform step. Waiters run in std::async and the test thread
 * delivers or stops, so both orders of delivery and waiting occur.
 */
#include <chrono>
#include <future>
#include <stop_token>
#include <thread>

#include <gtest/gtest.h>

#include "Tarvello/Media/ErsterGewinnt.h"
#include "Tarvello/Media/StackSumConformError.h"

namespace tarvello {
namespace {

using namespace std::chrono_literals;

TEST(ErsterGewinnt, FirstDeliveryWinsWhicheverSideComesFirst) {
    ErsterGewinnt<int> early;
    EXPECT_TRUE(early.liefere(1));
    EXPECT_FALSE(early.liefere(2));
    EXPECT_EQ(early.wert(), 1);
    // Reading does not use the value up: a second read, here with a time limit, gives it again.
    EXPECT_EQ(early.wert(10ms), 1);

    ErsterGewinnt<int> late;
    auto waiter = std::async(std::launch::async, [&] { return late.wert(); });
    // Gives the waiter time to block first. The result is 7 in either order, so a slow start does
    // not fail the test.
    std::this_thread::sleep_for(20ms);
    late.liefere(7);
    late.liefere(8);
    ASSERT_EQ(waiter.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(waiter.get(), 7);

    ErsterGewinnt<int> never;
    EXPECT_EQ(never.wert(20ms), std::nullopt);
}

TEST(ErsterGewinnt, StopDeliversTheFallbackAndLaterValuesAreDropped) {
    ErsterGewinnt<std::optional<int>> handOver;
    std::stop_source stop;
    auto waiter = std::async(std::launch::async, [&] { return handOver.wert(stop.get_token(), std::nullopt); });
    std::this_thread::sleep_for(20ms);
    stop.request_stop();
    ASSERT_EQ(waiter.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(waiter.get(), std::nullopt);
    // The stop counts as the delivery, so a value that comes after it is refused.
    EXPECT_FALSE(handOver.liefere(3));

    // Already stopped: returns at once.
    ErsterGewinnt<std::optional<int>> second;
    EXPECT_EQ(second.wert(stop.get_token(), std::nullopt), std::nullopt);
}

TEST(StackSumConformError, CasesCarryTheirKeys) {
    EXPECT_EQ(StackSumConformError::converterSetupFailed().localizationKey(), "error.conform.converterSetup");
    auto decode = StackSumConformError::decodeFailed("swr");
    EXPECT_EQ(decode.localizationKey(), "error.conform.decodeFailed");
    EXPECT_EQ(decode.detail(), "swr");
    EXPECT_EQ(StackSumConformError::unsupportedChannelCount(9).arguments(), (std::vector<FormatArgument>{std::int64_t{9}}));
    // Equality takes in the arguments, not the case alone.
    EXPECT_NE(StackSumConformError::unsupportedChannelCount(9), StackSumConformError::unsupportedChannelCount(3));
}

}  // namespace
}  // namespace tarvello
