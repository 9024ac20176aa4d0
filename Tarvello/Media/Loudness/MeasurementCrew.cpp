#include "Tarvello/Media/Loudness/MeasurementCrew.h"

#include <algorithm>
#include <chrono>
#include <system_error>

#include "Platform/System/SystemInfo.h"
#include "Tarvello/Foundation/Resources/SystemPressure.h"

namespace tarvello::LoudnessAnalyzer {

namespace {
constexpr std::int64_t maximumThreads = 16;
}

ThreadBudget processorBudget() {
    std::int64_t processors = 1;
    if (const auto info = systemInfo()) processors = std::max<std::int64_t>(info->activeProcessorCount(), 1);
    return ThreadBudget{scaledWidth(currentSystemPressure(), processors), nullptr};
}

MeasurementCrew::MeasurementCrew(const ThreadBudget& budget) : limiter_(budget.limiter) {
    std::int64_t processors = 1;
    if (const auto info = systemInfo()) processors = info->activeProcessorCount();
    const std::int64_t wanted = std::clamp<std::int64_t>(std::min(budget.allowed, processors), 1, maximumThreads);
    std::int64_t helpers = wanted - 1;
    if (limiter_) {
        // A helper never queues: the measurement goes on with what is free.
        std::int64_t taken = 0;
        while (taken < helpers && limiter_->acquireFor(std::chrono::steady_clock::duration::zero()) ==
                                      TaskLimiter::Outcome::acquired)
            ++taken;
        slots_ = taken;
        helpers = taken;
    }
    if (helpers < 1) return;
    try {
        crew_ = std::make_shared<WorkerCrew>(static_cast<int>(helpers + 1));
    } catch (const std::system_error&) {
        // No thread to be had: the caller's thread measures alone.
        for (; slots_ > 0; --slots_) limiter_->release();
    }
}

MeasurementCrew::~MeasurementCrew() {
    // The helpers end before their slots are given back.
    crew_.reset();
    for (std::int64_t i = 0; i < slots_; ++i) limiter_->release();
}

}  // namespace tarvello::LoudnessAnalyzer
