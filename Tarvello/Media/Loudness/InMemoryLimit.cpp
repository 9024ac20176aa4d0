/*
 * Derives a byte limit from physical memory, asked of the system once per process; an unknown size
 * counts as 0 and gives limit 0.
 */
#include "Tarvello/Media/Loudness/InMemoryLimit.h"

#include "Platform/System/SystemInfo.h"

namespace tarvello::LoudnessAnalyzer {

std::uint64_t inMemoryByteLimit(std::uint64_t physical) {
    constexpr std::uint64_t gib = 1ull << 30;
    return physical >= 8 * gib ? gib : physical / 8;
}

std::uint64_t inMemoryByteLimit() {
    static const std::uint64_t limit = inMemoryByteLimit(LinuxSystemInfo().physicalMemory().value_or(0));
    return limit;
}

}  // namespace tarvello::LoudnessAnalyzer
