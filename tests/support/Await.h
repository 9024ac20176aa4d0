#pragma once

#include <chrono>
#include <cstdlib>
#include <future>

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

}  // namespace tarvello::testing
