#pragma once

namespace tarvello {

// Gives the memory the allocator holds free back to the system; any thread.
// The program leaves the allocator's thresholds to adapt as it allocates:
// fixed ones handed every freed top and large block back at once, and the
// next file's buffers were faulted in page by page. Where a long run's peak
// matters (a segment encoded, a batch ended), it gives back here instead.
void giveBackFreedMemory();

}  // namespace tarvello
