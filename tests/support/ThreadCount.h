#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <thread>

namespace tarvello::testing {

// Threads of this process, as the kernel lists them.
inline std::size_t threadCount() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++n;
    return n;
}

// A thread just joined can stay listed while the kernel tears it down (long on
// a busy core): the fewest threads seen within `within`, looking no further
// once `enough` is reached.
inline std::size_t settledThreadCount(std::chrono::milliseconds within, std::size_t enough = 0) {
    std::size_t fewest = threadCount();
    const auto until = std::chrono::steady_clock::now() + within;
    while (fewest > enough && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        fewest = std::min(fewest, threadCount());
    }
    return fewest;
}

}  // namespace tarvello::testing
