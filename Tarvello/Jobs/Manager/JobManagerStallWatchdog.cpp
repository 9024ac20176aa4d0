/*
 * Watches a running job for signs of life and reports a stall when they stay away too long. The
 * loop wakes at a fixed interval, feeds the output file's size and modification time into the
 * progress gate, then compares the time since the last sign with a limit drawn from phase,
 * expected duration and load. Passing the limit calls the stall handler once and ends the loop.
 */
#include <sys/stat.h>

#include <algorithm>
#include <condition_variable>

#include "Tarvello/Jobs/Manager/JobManager.h"

namespace tarvello {
namespace {

using namespace std::chrono_literals;

constexpr std::chrono::nanoseconds sampleInterval = 15s;

struct PhaseLimits {
    double factor, base, perLoadUnit, minimum, maximum;
};

PhaseLimits limitsOf(JobWatchdogPhase phase) {
    switch (phase) {
    case JobWatchdogPhase::rendering: return {0.3, 150, 12, 240, 1800};
    case JobWatchdogPhase::finalizing: return {0.18, 420, 18, 600, 1800};
    case JobWatchdogPhase::validating: return {0.1, 210, 8, 300, 1200};
    }
    return {0.3, 150, 12, 240, 1800};
}

}  // namespace

// The predicate is constantly false, so only the timeout or a stop request ends the wait; spurious
// wake-ups do not shorten it.
bool sleepUnlessStopped(std::chrono::nanoseconds duration, std::stop_token stop) {
    std::mutex mutex;
    std::condition_variable_any wake;
    std::unique_lock lock(mutex);
    wake.wait_for(lock, stop, duration, [] { return false; });
    return !stop.stop_requested();
}

double JobManager::stallLimit(JobWatchdogPhase phase, const JobResourceDemand& demand) {
    const PhaseLimits limits = limitsOf(phase);
    const double expected =
        demand.expectedDuration && *demand.expectedDuration >= 0 ? *demand.expectedDuration : 0;
    const double load = static_cast<double>(demand.codecWeight) + static_cast<double>(demand.peakCPUUnits);
    // Rendering with 600 expected seconds and a load of 4 gives 0.3 * 600 + 150 + 12 * 4 = 378,
    // which lies within 240 to 1800 and stays as it is.
    const double raw = limits.factor * expected + limits.base + limits.perLoadUnit * load;
    // A NaN or infinite duration must not disable the watchdog.
    if (!(raw == raw)) return limits.maximum;
    return std::clamp(raw, limits.minimum, limits.maximum);
}

void JobManager::sampleOutputFile(const Path& url, ProgressGate& gate) {
    struct stat attributes {};
    // A file that cannot be looked at leaves the gate untouched, so the silence keeps counting.
    if (::lstat(url.c_str(), &attributes) != 0) return;
    const auto modified = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(attributes.st_mtim.tv_sec) + std::chrono::nanoseconds(attributes.st_mtim.tv_nsec)));
    gate.noteOutputActivity(static_cast<std::int64_t>(attributes.st_size), modified);
}

void JobManager::watchForStall(StallWatch watch, std::stop_token stop) {
    while (!stop.stop_requested()) {
        if (!watch.sleep(sampleInterval, stop) || stop.stop_requested()) return;
        sampleOutputFile(watch.workingURL, *watch.gate);
        const ProgressGate::Reading reading = watch.gate->watchdogReading();
        if (reading.secondsSinceSign > stallLimit(reading.phase, watch.demand)) {
            if (watch.onStall) watch.onStall();
            return;
        }
    }
}

void JobManager::markStalled(const std::shared_ptr<std::atomic_bool>& stalled, const std::weak_ptr<Job>& job) {
    // Set before the stop is requested, so code that reacts to the stop can already read the flag.
    stalled->store(true);
    auto running = job.lock();
    if (running && running->task()) running->task()->request_stop();
}

}  // namespace tarvello
