#pragma once

#include <chrono>
#include <cstdlib>
#include <future>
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

}  // namespace tarvello::testing
