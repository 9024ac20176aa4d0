#include "Tarvello/Jobs/Manager/ProgressGate.h"

#include <time.h>

namespace tarvello {
namespace {

double monotonicSeconds() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

}  // namespace

ProgressGate::ProgressGate(std::function<double()> uptime) : uptime_(uptime ? std::move(uptime) : monotonicSeconds) {
    state_.lastSign = uptime_();
}

bool ProgressGate::admit(double progress) {
    std::lock_guard guard(lock_);
    state_.lastSign = uptime_();
    if (progress >= 0.995) state_.phase = JobWatchdogPhase::finalizing;
    // Plain comparisons: NaN is never admitted.
    if (progress >= 1.0 || progress - state_.lastReported >= 0.01) {
        state_.lastReported = progress;
        return true;
    }
    return false;
}

void ProgressGate::heartbeat() {
    std::lock_guard guard(lock_);
    state_.lastSign = uptime_();
}

void ProgressGate::beginValidating() {
    std::lock_guard guard(lock_);
    state_.phase = JobWatchdogPhase::validating;
    state_.lastSign = uptime_();
}

void ProgressGate::noteOutputActivity(std::int64_t size, Modification modification) {
    std::lock_guard guard(lock_);
    if (size <= state_.observedFileSize && modification == state_.observedModification) return;
    state_.observedFileSize = size;
    state_.observedModification = modification;
    state_.lastSign = uptime_();
}

ProgressGate::Reading ProgressGate::watchdogReading() const {
    std::lock_guard guard(lock_);
    return {state_.phase, uptime_() - state_.lastSign};
}

ProgressGate::State ProgressGate::snapshot() const {
    std::lock_guard guard(lock_);
    return state_;
}

}  // namespace tarvello
