/*
 * Pins the arithmetic that limits parallel work: a budget derived from memory and processor count,
 * the usage that demands are added to and removed from, and the narrowing of widths under
 * pressure. The expected figures are written out as literals, so a changed percentage, bound or
 * rounding shows up here. The functions take the machine's size as arguments, which keeps the
 * results independent of the host, apart from the closing checks on physicalMemoryBytes.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "Tarvello/Foundation/Resources/JobResourceBudget.h"
#include "Tarvello/Foundation/Resources/SystemPressure.h"

namespace tarvello {
namespace {

constexpr std::uint64_t gib = 1ull << 30;

TEST(JobResourceBudget, MemoryShareByMachineSize) {
    // The share is 24% below 12 GiB, 34% from there and 42% from 24 GiB, rounded down and held
    // between 1 and 16 GiB. For example, 24% of 4 GiB is under 1 GiB and is raised to it, while
    // 42% of 48 GiB is about 20 GiB and is cut to 16.
    const std::pair<std::uint64_t, std::uint64_t> cases[] = {
        {4 * gib, 1'073'741'824},        {8 * gib, 2'061'584'302},  {12 * gib - 1, 3'092'376'452},
        {12 * gib, 4'380'866'641},       {16 * gib, 5'841'155'522}, {24 * gib - 1, 8'761'733'283},
        {24 * gib, 10'823'317'585},      {32 * gib, 14'431'090'114}, {48 * gib, 17'179'869'184},
        {std::numeric_limits<std::uint64_t>::max(), 17'179'869'184}, {0, 1'073'741'824},
    };
    for (auto [memory, expected] : cases) EXPECT_EQ(JobResourceBudget(memory, 8).memoryBytes, expected) << memory;
}

TEST(JobResourceBudget, UnitsByProcessorCount) {
    struct Case {
        std::int64_t processors, cpu, io, jobs;
    };
    // CPU units equal the processor count but are at least 4, I/O units are the count held between
    // 4 and 8, and jobs are half the count held between 2 and 8. So 10 processors give 10, 8 and
    // 5, and zero or negative counts get the minimums.
    const Case cases[] = {{-3, 4, 4, 2}, {0, 4, 4, 2}, {1, 4, 4, 2}, {2, 4, 4, 2}, {3, 4, 4, 2}, {4, 4, 4, 2},
                          {6, 6, 6, 3},  {8, 8, 8, 4}, {10, 10, 8, 5}, {12, 12, 8, 6}, {16, 16, 8, 8}, {24, 24, 8, 8}};
    for (const auto& c : cases) {
        JobResourceBudget budget(16 * gib, c.processors);
        EXPECT_EQ(budget.cpuUnits, c.cpu) << c.processors;
        EXPECT_EQ(budget.ioUnits, c.io) << c.processors;
        EXPECT_EQ(budget.maxJobs, c.jobs) << c.processors;
    }
}

JobResourceDemand demand(std::int64_t cpu, std::uint64_t memory, std::int64_t io) {
    JobResourceDemand d;
    d.cpuUnits = cpu;
    d.memoryBytes = memory;
    d.ioUnits = io;
    d.peakCPUUnits = 1000;  // peaks never count
    d.peakIOUnits = 1000;
    return d;
}

TEST(ResourceUsage, FitTest) {
    const JobResourceBudget budget(16 * gib, 8);  // cpu 8, memory 5841155522, io 8, jobs 4
    const auto huge = demand(100, 100 * gib, 100);
    ResourceUsage usage;
    // An idle machine must accept even an oversized demand, or such a job could never start.
    EXPECT_TRUE(usage.fits(huge, budget)) << "nothing runs: anything fits";
    usage.add(demand(1, gib, 1));
    EXPECT_FALSE(usage.fits(huge, budget));
    EXPECT_TRUE(usage.fits(demand(7, budget.memoryBytes - gib, 7), budget)) << "exactly full fits";
    EXPECT_FALSE(usage.fits(demand(8, 0, 0), budget));
    EXPECT_FALSE(usage.fits(demand(0, budget.memoryBytes - gib + 1, 0), budget));
    EXPECT_FALSE(usage.fits(demand(0, 0, 8), budget));
    // Added to the 1 GiB in use, this demand would wrap to 1 GiB minus one byte and seem to fit.
    EXPECT_FALSE(usage.fits(demand(0, std::numeric_limits<std::uint64_t>::max(), 0), budget)) << "no wrap-around";

    // Empty demands still take a slot each: one job runs already, so three more reach the limit of
    // four.
    for (int i = 0; i < 3; ++i) usage.add(demand(0, 0, 0));
    EXPECT_EQ(usage.jobs, budget.maxJobs);
    EXPECT_FALSE(usage.fits(demand(0, 0, 0), budget)) << "job slots full";
}

TEST(ResourceUsage, AddAndRemoveNeverGoNegative) {
    ResourceUsage usage;
    usage.add(demand(3, 100, 2));
    usage.add(demand(1, 50, 1));
    EXPECT_EQ(usage, (ResourceUsage{4, 150, 3, 2}));
    usage.remove(demand(1, 50, 1));
    EXPECT_EQ(usage, (ResourceUsage{3, 100, 2, 1}));
    // Removing more than is in use stops at zero; an unsigned memory figure would otherwise wrap
    // to a huge value.
    usage.remove(demand(10, 1000, 10));
    EXPECT_EQ(usage, (ResourceUsage{0, 0, 0, 0}));
    usage.remove(demand(0, 0, 0));
    EXPECT_EQ(usage.jobs, 0);
}

TEST(SystemPressure, ScaledWidths) {
    const std::int64_t bases[] = {1, 2, 4, 5, 6, 8};
    // Half the base, rounded up, so 5 becomes 3 and 1 stays 1; a width of zero would stop work
    // altogether.
    const std::int64_t elevated[] = {1, 1, 2, 3, 3, 4};
    for (std::size_t i = 0; i < std::size(bases); ++i) {
        EXPECT_EQ(scaledWidth(SystemPressure::nominal, bases[i]), bases[i]);
        EXPECT_EQ(scaledWidth(SystemPressure::elevated, bases[i]), elevated[i]) << bases[i];
        EXPECT_EQ(scaledWidth(SystemPressure::critical, bases[i]), 1);
    }
    EXPECT_LT(SystemPressure::nominal, SystemPressure::elevated);
    EXPECT_LT(SystemPressure::elevated, SystemPressure::critical);
    EXPECT_EQ(toString(SystemPressure::elevated), "elevated");
}

TEST(SystemPressure, InMemoryBufferLimit) {
    EXPECT_EQ(inMemoryByteLimitFor(4 * gib), 536'870'912u);
    // The limit is an eighth of memory, capped at 1 GiB. Eight bytes below 8 GiB give one byte
    // below the cap.
    EXPECT_EQ(inMemoryByteLimitFor(8 * gib - 8), gib - 1);
    EXPECT_EQ(inMemoryByteLimitFor(8 * gib), gib);
    EXPECT_EQ(inMemoryByteLimitFor(64 * gib), gib);
    EXPECT_EQ(inMemoryByteLimit(), inMemoryByteLimitFor(physicalMemoryBytes()));
    EXPECT_GT(physicalMemoryBytes(), 0u);
}

}  // namespace
}  // namespace tarvello
