/*
 * Sizes the limits for concurrent jobs from the machine's memory and processors, then tests and
 * books demands against them. A caller asks fits, books with add, and later gives the same demand
 * to remove. Nothing here locks, so the test and the booking must happen under one lock held by
 * the caller.
 */
#include "Tarvello/Foundation/Resources/JobResourceBudget.h"

#include <algorithm>
#include <limits>

namespace tarvello {
namespace {

constexpr std::uint64_t gib = 1ull << 30;

// a + b, held at the type's largest value instead of wrapping.
template <class Int>
Int saturatingAdd(Int a, Int b) {
    Int sum;
    // On overflow the sign of b tells the direction; for unsigned types b < 0 is false, so they
    // stop at the maximum.
    if (__builtin_add_overflow(a, b, &sum)) return b < 0 ? std::numeric_limits<Int>::min() : std::numeric_limits<Int>::max();
    return sum;
}

// used + more <= limit, without overflow.
template <class Int>
bool withinLimit(Int used, Int more, Int limit) {
    Int sum;
    if (__builtin_add_overflow(used, more, &sum)) return false;
    return sum <= limit;
}

}  // namespace

JobResourceBudget::JobResourceBudget(std::uint64_t physicalMemory, std::int64_t processorCount) {
    // 8 GiB gives 1.92 GiB and 16 GiB gives 5.44 GiB; 64 GiB would give 26.88 GiB, which the clamp
    // cuts to 16 GiB.
    const double factor = physicalMemory < 12 * gib ? 0.24 : physicalMemory < 24 * gib ? 0.34 : 0.42;
    const auto bytes = static_cast<std::uint64_t>(factor * static_cast<double>(physicalMemory));
    memoryBytes = std::clamp(bytes, gib, 16 * gib);
    // One processor counts as two and yields 4 CPU units, 4 I/O units and 2 jobs; twelve yield 12,
    // 8 and 6.
    const std::int64_t n = processorCount <= 1 ? 2 : processorCount;
    cpuUnits = std::max<std::int64_t>(n, 4);
    ioUnits = std::min<std::int64_t>(cpuUnits, 8);
    maxJobs = n <= 3 ? 2 : std::min<std::int64_t>(n / 2, 8);
}

bool ResourceUsage::fits(const JobResourceDemand& demand, const JobResourceBudget& budget) const {
    if (jobs == 0) return true;
    return jobs < budget.maxJobs && withinLimit(memoryBytes, demand.memoryBytes, budget.memoryBytes) &&
           withinLimit(cpuUnits, demand.cpuUnits, budget.cpuUnits) &&
           withinLimit(ioUnits, demand.ioUnits, budget.ioUnits);
}

void ResourceUsage::add(const JobResourceDemand& demand) {
    // Negative demands would break the invariant; they count as nothing.
    cpuUnits = saturatingAdd(cpuUnits, std::max<std::int64_t>(demand.cpuUnits, 0));
    memoryBytes = saturatingAdd(memoryBytes, demand.memoryBytes);
    ioUnits = saturatingAdd(ioUnits, std::max<std::int64_t>(demand.ioUnits, 0));
    jobs = saturatingAdd<std::int64_t>(jobs, 1);
}

void ResourceUsage::remove(const JobResourceDemand& demand) {
    cpuUnits = std::max<std::int64_t>(saturatingAdd(cpuUnits, -std::max<std::int64_t>(demand.cpuUnits, 0)), 0);
    // Unsigned, so comparing first keeps a larger demand from wrapping the total.
    memoryBytes = demand.memoryBytes > memoryBytes ? 0 : memoryBytes - demand.memoryBytes;
    ioUnits = std::max<std::int64_t>(saturatingAdd(ioUnits, -std::max<std::int64_t>(demand.ioUnits, 0)), 0);
    jobs = std::max<std::int64_t>(jobs - 1, 0);
}

}  // namespace tarvello
