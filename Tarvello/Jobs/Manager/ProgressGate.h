#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>

#include "Tarvello/Foundation/Resources/JobResourceBudget.h"

namespace tarvello {

// One per running job: lets through only progress worth showing and records
// the job's last sign of life and phase for the stall watchdog. Any thread.
class ProgressGate {
public:
    using Modification = std::optional<std::chrono::system_clock::time_point>;

    struct State {
        double lastReported = -1;
        double lastSign = 0;  // uptime in seconds
        JobWatchdogPhase phase = JobWatchdogPhase::rendering;
        std::int64_t observedFileSize = -1;
        Modification observedModification;
    };

    struct Reading {
        JobWatchdogPhase phase;
        double secondsSinceSign;
    };

    // `uptime` answers seconds of system uptime; the monotonic clock by default.
    explicit ProgressGate(std::function<double()> uptime = {});

    // True when the value should reach the job: at 1 or above, or at least 0.01
    // above the last admitted one. Every value counts as a sign of life.
    bool admit(double progress);
    void heartbeat();
    void beginValidating();
    // The output file's size (-1 when missing) and modification date: growth or
    // any change of the date counts as a sign of life.
    void noteOutputActivity(std::int64_t size, Modification modification);
    Reading watchdogReading() const;
    State snapshot() const;

    // A step's progress placed in a larger task.
    static double secondHalf(double x) { return 0.5 + 0.5 * x; }
    static double withFlag(double x, bool flag) { return flag ? 0.1 + 0.9 * x : x; }

private:
    std::function<double()> uptime_;
    mutable std::mutex lock_;
    State state_;
};

}  // namespace tarvello
