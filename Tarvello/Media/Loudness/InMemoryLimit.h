#pragma once

#include <cstdint>

namespace tarvello::LoudnessAnalyzer {

// The largest buffer a component may hold in memory: 1 GiB with at least 8 GiB
// of physical memory, else an eighth of it. Stands in until the system pressure
// monitor publishes the process-wide value.
std::uint64_t inMemoryByteLimit();
std::uint64_t inMemoryByteLimit(std::uint64_t physicalMemoryBytes);

}  // namespace tarvello::LoudnessAnalyzer
