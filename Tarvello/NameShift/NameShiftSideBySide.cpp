/*
 * Splits the indexes below a count into contiguous blocks, runs the first on the calling thread
 * and the others on helper threads.
 */
#include "Tarvello/NameShift/NameShiftSideBySide.h"

#include <algorithm>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace tarvello::NameShiftSideBySide {

void forEach(std::size_t count, const std::function<void(std::size_t)>& work) {
    // Below this a thread costs more than it saves.
    constexpr std::size_t leastBlock = 1024;
    const std::size_t threads = std::min<std::size_t>(
        {std::max(1u, std::thread::hardware_concurrency()), 8, (count + leastBlock - 1) / leastBlock});
    if (threads <= 1) {
        for (std::size_t i = 0; i < count; ++i) work(i);
        return;
    }
    // Rounded up so that the blocks cover every index: 2050 items on 3 threads give blocks of 684,
    // the last holding 682.
    const std::size_t block = (count + threads - 1) / threads;
    std::exception_ptr failure;
    std::mutex failureLock;
    auto run = [&](std::size_t part) {
        try {
            for (std::size_t i = part * block; i < std::min(count, (part + 1) * block); ++i) work(i);
        } catch (...) {
            const std::lock_guard hold(failureLock);
            if (!failure) failure = std::current_exception();
        }
    };
    {
        // Each jthread joins when destroyed, so after this scope `failure` can be read without the
        // lock.
        std::vector<std::jthread> helpers;
        for (std::size_t part = 1; part < threads; ++part) helpers.emplace_back(run, part);
        run(0);
    }
    if (failure) std::rethrow_exception(failure);
}

}  // namespace tarvello::NameShiftSideBySide
