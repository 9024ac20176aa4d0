/*
 * Derives how many segments to encode at once from the active processors.
 */
#include "Platform/Media/SegmentedEncoder.h"

#include "Platform/System/SystemInfo.h"

namespace tarvello {

int segmentWorkers() {
    const std::int64_t processors = LinuxSystemInfo().activeProcessorCount();
    // Three processors give 6, five are capped at 8, zero gives 1.
    return processors > 1 ? int(std::min<std::int64_t>(2 * processors, 8)) : 1;
}

}  // namespace tarvello
