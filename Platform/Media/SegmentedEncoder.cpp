#include "Platform/Media/SegmentedEncoder.h"

#include <malloc.h>

#include <mutex>

#include "Platform/System/SystemInfo.h"

namespace tarvello {

int segmentWorkers() {
    const std::int64_t processors = LinuxSystemInfo().activeProcessorCount();
    return processors > 1 ? int(std::min<std::int64_t>(2 * processors, 8)) : 1;
}

void keepLargeBlocksMapped() {
    static std::once_flag once;
    std::call_once(once, [] { ::mallopt(M_MMAP_THRESHOLD, 128 << 10); });
}

}  // namespace tarvello
