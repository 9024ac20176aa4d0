#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <atomic>
#include <stop_token>
#include <thread>

#include "Tarvello/Foundation/Resources/JobResourceBudget.h"
#include "Tarvello/Jobs/Manager/ProgressGate.h"

namespace tarvello {

// Sleeps for the duration; false when the stop came first.
using StallSleep = std::function<bool(std::chrono::nanoseconds, std::stop_token)>;
bool sleepUnlessStopped(std::chrono::nanoseconds duration, std::stop_token stop);

// What one watchdog looks at. The gate's clock is the watchdog's clock.
struct StallWatch {
    std::shared_ptr<ProgressGate> gate;
    std::filesystem::path workingURL;
    JobResourceDemand demand;
    // Raised on a stall (on the main thread), read by the job when it fails.
    std::shared_ptr<std::atomic_bool> stalled;
    StallSleep sleep;
    // Called once, from the watchdog's thread, when the job is found stalled.
    std::function<void()> onStall;
};

// A watchdog running on a thread of its own until it is cancelled or has
// reported a stall. Destroying the handle cancels and joins it, so it never
// outlives what it watches.
class StallWatchdogTask {
public:
    explicit StallWatchdogTask(std::function<void(std::stop_token)> body) : thread_(std::move(body)) {}
    StallWatchdogTask(const StallWatchdogTask&) = delete;
    StallWatchdogTask& operator=(const StallWatchdogTask&) = delete;
    ~StallWatchdogTask() = default;  // jthread: stop, then join

    void cancel() { thread_.request_stop(); }

private:
    std::jthread thread_;
};

}  // namespace tarvello
