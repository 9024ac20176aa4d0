#include "Platform/System/AllocatorTuning.h"

#include <malloc.h>

namespace tarvello {

void tuneAllocatorForLongRuns() {
    // Each thread that allocates gets an arena of its own, and an arena keeps
    // the free top of its heap up to the trim threshold, which the allocator
    // raises with every large block freed (to 64 MiB at most). A batch runs
    // its jobs and their codecs on dozens of threads, and a trim gives back
    // the main arena's top only: the others stayed at their peak for good.
    // A fixed threshold shrinks every top as it is freed; large blocks up to
    // a few MiB stay in the arenas, as the raised threshold let them, and are
    // not mapped and unmapped one by one.
    ::mallopt(M_MMAP_THRESHOLD, 4 << 20);
    ::mallopt(M_TRIM_THRESHOLD, 256 << 10);
}

void giveBackFreedMemory() { ::malloc_trim(0); }

}  // namespace tarvello
