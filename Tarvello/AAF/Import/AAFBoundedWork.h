#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

namespace tarvello {

// Runs work(i, stop) for i in 0..<count on at most `width` threads, taking the
// items in order. The first error stops the others and is rethrown once all
// have returned; a stop of the caller reaches each item's token.
template <class Work>
void runBoundedWork(std::size_t count, std::int64_t width, std::stop_token stop, Work&& work) {
    if (count == 0) return;
    std::atomic<std::size_t> next{0};
    std::exception_ptr failure;
    std::mutex failureLock;
    // GCC 12 takes the stop source's own constructor for a read of it.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
    std::stop_source local;
#pragma GCC diagnostic pop
    std::stop_callback forward(stop, [&] { local.request_stop(); });
    auto worker = [&] {
        for (;;) {
            if (local.stop_requested()) return;
            const std::size_t i = next++;
            if (i >= count) return;
            try {
                work(i, local.get_token());
            } catch (...) {
                std::lock_guard lock(failureLock);
                if (!failure) failure = std::current_exception();
                local.request_stop();
                return;
            }
        }
    };
    {
        std::vector<std::jthread> pool;
        const auto threads = std::min<std::size_t>(std::size_t(std::max<std::int64_t>(1, width)), count);
        for (std::size_t t = 0; t < threads; ++t) pool.emplace_back(worker);
    }
    if (failure) std::rethrow_exception(failure);
}

}  // namespace tarvello
