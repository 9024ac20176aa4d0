#pragma once

#include <cstdint>
#include <optional>

namespace tarvello {

enum class JobSchedulingClass { audioDominant, passthroughMux, videoEncode };

// Phase of a running job as the progress watchdog sees it.
enum class JobWatchdogPhase { rendering, finalizing, validating };

// What all running jobs may hold together; sized once from the machine.
struct JobResourceBudget {
    std::int64_t cpuUnits = 0;
    std::uint64_t memoryBytes = 0;
    std::int64_t ioUnits = 0;
    std::int64_t maxJobs = 0;

    JobResourceBudget() = default;
    JobResourceBudget(std::uint64_t physicalMemory, std::int64_t processorCount);

    bool operator==(const JobResourceBudget&) const = default;
};

// What one job holds while it runs. Only the sustained units and the memory
// count against the budget.
struct JobResourceDemand {
    JobSchedulingClass schedulingClass = JobSchedulingClass::audioDominant;
    std::int64_t cpuUnits = 0;
    std::int64_t peakCPUUnits = 0;
    std::uint64_t memoryBytes = 0;
    std::int64_t ioUnits = 0;
    std::int64_t peakIOUnits = 0;
    std::optional<double> expectedDuration;
    std::int64_t codecWeight = 0;

    bool operator==(const JobResourceDemand&) const = default;
};

// The running total of the demands of admitted jobs; no field is ever negative.
struct ResourceUsage {
    std::int64_t cpuUnits = 0;
    std::uint64_t memoryBytes = 0;
    std::int64_t ioUnits = 0;
    std::int64_t jobs = 0;

    // With nothing running every demand fits, however large.
    bool fits(const JobResourceDemand& demand, const JobResourceBudget& budget) const;
    void add(const JobResourceDemand& demand);
    void remove(const JobResourceDemand& demand);

    bool operator==(const ResourceUsage&) const = default;
};

}  // namespace tarvello
