/*
 * Gives a test a measurement whose timing and result it steers from another thread. A call to
 * measure() counts itself, waits at the gate, sleeps for the hold time and then hands back the
 * given value or nothing. The test closes the gate before it starts the work, reads the counters
 * while calls are parked, and opens the gate to let them finish. The counters are changed and read
 * under one mutex.
 */
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <thread>

namespace tarvello::testing {

// A stand-in measurement that counts its calls and how many run at once, and
// that can be held at a gate until the test opens it (never longer than 20 s).
class ProbeMeter {
public:
    template <class T>
    std::optional<T> measure(const std::filesystem::path& url, std::stop_token stop, std::optional<T> value) {
        {
            // Counted before the gate, so a parked call already shows in calls() and running().
            // The increment comes first: with two calls inside, a third sets running_ and peak_ to
            // 3.
            std::lock_guard lock(mutex_);
            ++calls_[url];
            peak_ = std::max(peak_, ++running_);
        }
        {
            std::unique_lock lock(mutex_);
            // Ends on an open gate, a stop request or the time limit. The result is ignored, so a
            // call that timed out goes on like a released one.
            gate_.wait_for(lock, stop, std::chrono::seconds(20), [&] { return open_; });
        }
        if (hold_.count() > 0) std::this_thread::sleep_for(hold_);
        std::lock_guard lock(mutex_);
        --running_;
        ++returned_;
        // Checked after the wait, so a stop that came while parked still yields nothing, yet the
        // call counts as returned.
        if (stop.stop_requested() || failing_.contains(url)) return std::nullopt;
        return value;
    }

    void close() {
        std::lock_guard lock(mutex_);
        open_ = false;
    }
    void open() {
        {
            std::lock_guard lock(mutex_);
            open_ = true;
        }
        gate_.notify_all();
    }
    void hold(std::chrono::milliseconds duration) {
        std::lock_guard lock(mutex_);
        hold_ = duration;
    }
    void fail(const std::filesystem::path& url) {
        std::lock_guard lock(mutex_);
        failing_.insert(url);
    }
    int calls(const std::filesystem::path& url) {
        std::lock_guard lock(mutex_);
        auto it = calls_.find(url);
        return it == calls_.end() ? 0 : it->second;
    }
    int totalCalls() {
        std::lock_guard lock(mutex_);
        int sum = 0;
        for (const auto& [url, count] : calls_) sum += count;
        return sum;
    }
    int running() {
        std::lock_guard lock(mutex_);
        return running_;
    }
    int peak() {
        std::lock_guard lock(mutex_);
        return peak_;
    }
    int returned() {
        std::lock_guard lock(mutex_);
        return returned_;
    }

    ~ProbeMeter() { open(); }

private:
    std::mutex mutex_;
    // The _any variant is needed because its wait_for accepts a stop token.
    std::condition_variable_any gate_;
    bool open_ = true;
    std::chrono::milliseconds hold_{0};
    std::map<std::filesystem::path, int> calls_;
    std::set<std::filesystem::path> failing_;
    int running_ = 0;
    int peak_ = 0;
    int returned_ = 0;
};

}  // namespace tarvello::testing
