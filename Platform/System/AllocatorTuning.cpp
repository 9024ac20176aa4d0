#include "Platform/System/AllocatorTuning.h"

#include <malloc.h>

#include <mutex>

namespace tarvello {

namespace {

std::mutex& largeBlocksMutex() {
    static std::mutex mutex;
    return mutex;
}

int& largeBlocksHolders() {
    static int holders = 0;
    return holders;
}

// The most the adaptation reaches on 64-bit systems, and its trim threshold.
void setLongRunThresholds() {
    ::mallopt(M_MMAP_THRESHOLD, 32 << 20);
    ::mallopt(M_TRIM_THRESHOLD, 64 << 20);
}

}  // namespace

void giveBackFreedMemory() {
    // The allocator sets itself up on its first call, unguarded: under the
    // sanitizers, whose allocator stands in for it, nothing else has done so
    // by then, and two threads giving back at once crashed in that set-up.
    static std::mutex giving;
    std::lock_guard lock(giving);
    ::malloc_trim(0);
}

void tuneAllocatorForLongRuns() {
    ::mallopt(M_ARENA_MAX, 1);
    setLongRunThresholds();
}

LargeBlocksMapped::LargeBlocksMapped() {
    std::lock_guard lock(largeBlocksMutex());
    if (largeBlocksHolders()++ == 0) ::mallopt(M_MMAP_THRESHOLD, 128 << 10);
}

LargeBlocksMapped::~LargeBlocksMapped() {
    std::lock_guard lock(largeBlocksMutex());
    if (--largeBlocksHolders() == 0) setLongRunThresholds();
}

}  // namespace tarvello
