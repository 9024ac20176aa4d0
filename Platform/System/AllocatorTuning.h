#pragma once

namespace tarvello {

// Sets the allocator's thresholds once, at the start of a long-running
// program and before its threads allocate.
void tuneAllocatorForLongRuns();

// Gives the memory the allocator holds free back to the system; any thread.
void giveBackFreedMemory();

}  // namespace tarvello
