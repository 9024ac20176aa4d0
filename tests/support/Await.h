#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

namespace tarvello::testing {

// The value of a future that must become ready. A thread stuck for good cannot
// be joined: the process ends instead of hanging the suite.
template <class T>
T awaitOrExit(std::future<T>& future, const char* what, std::chrono::seconds patience = std::chrono::seconds(20)) {
    if (future.wait_for(patience) != std::future_status::ready) {
        ADD_FAILURE() << "no progress: " << what;
        std::_Exit(1);
    }
    return future.get();
}

// Whether `condition` came true within `patience`, for conditions that can
// only be polled (another process's state): looks every millisecond.
template <class Condition>
bool pollUntil(Condition condition, std::chrono::milliseconds patience) {
    const auto deadline = std::chrono::steady_clock::now() + patience;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Where threads that must run at the same time meet: each arrives and waits
// until `parties` have, or until `patience` passes. Proves overlap by the
// order of events, however slowly a loaded machine runs each thread.
class Meeting {
public:
    explicit Meeting(int parties, std::chrono::milliseconds patience = std::chrono::seconds(20))
        : parties_(parties), patience_(patience) {}
    // Whether all the parties met while this one waited.
    bool arriveAndWait() {
        std::unique_lock lock(mutex_);
        ++arrived_;
        changed_.notify_all();
        const bool met = changed_.wait_for(lock, patience_, [this] { return arrived_ >= parties_; });
        if (met) ++met_;
        return met;
    }
    // How many arrivals found all the parties there.
    int met() {
        std::lock_guard lock(mutex_);
        return met_;
    }

private:
    const int parties_;
    const std::chrono::milliseconds patience_;
    std::mutex mutex_;
    std::condition_variable changed_;
    int arrived_ = 0;
    int met_ = 0;
};

}  // namespace tarvello::testing
