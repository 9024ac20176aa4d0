#pragma once

#include <cstdint>
#include <memory>

#include "Tarvello/Foundation/Resources/TaskLimiter.h"
#include "VadeziMixer/Engine/WorkerCrew.h"

namespace tarvello::LoudnessAnalyzer {

// How many threads one measurement may compute on, the caller's own included.
struct ThreadBudget {
    // The caller's share of its job's budget (CPU units); 1 measures on the caller's thread alone.
    std::int64_t allowed = 1;
    // Each helper beyond the caller holds one of its slots while the measurement
    // runs; slots are taken only when free, so a busy limiter means fewer helpers.
    TaskLimiter* limiter = nullptr;
};

// The budget every measurement of the program runs on, as an export's does:
// the active processors, narrowed under system pressure as every width is.
ThreadBudget processorBudget();

// The helper threads of one measurement, within its budget, the limiter's free
// slots and the machine's active processors. The helpers end, and the slots
// are given back, when it goes.
class MeasurementCrew {
public:
    explicit MeasurementCrew(const ThreadBudget& budget);
    ~MeasurementCrew();
    MeasurementCrew(const MeasurementCrew&) = delete;
    MeasurementCrew& operator=(const MeasurementCrew&) = delete;

    // Nothing when the caller's thread measures alone.
    const std::shared_ptr<WorkerCrew>& crew() const { return crew_; }
    int threads() const { return crew_ ? crew_->threads() : 1; }

private:
    TaskLimiter* limiter_ = nullptr;
    std::int64_t slots_ = 0;
    std::shared_ptr<WorkerCrew> crew_;
};

}  // namespace tarvello::LoudnessAnalyzer
