#pragma once

namespace tarvello {

// Gives the memory the allocator holds free back to the system; any thread.
// The program leaves the allocator's thresholds to adapt as it allocates:
// fixed ones handed every freed top and large block back at once, and the
// next file's buffers were faulted in page by page. Where a long run's peak
// matters (a segment encoded, a batch ended), it gives back here instead.
void giveBackFreedMemory();

// Sets the allocator up once, at the start of a long-running program and
// before its threads allocate. Each thread that allocates got an arena of its
// own, up to eight per processor, and the allocator never hands back the top
// of an arena other than the main one: the arenas the lanes, pools and
// encoders had used kept what they had held, and 45 deliveries left 45 MiB
// resident that nothing used. The threads share the main arena: a second
// one kept its top too (giving back trims the main arena's top alone, a
// thread arena's only past the trim threshold), and what one 100-file batch
// left in it stayed, 2 to 8 MiB by which threads had landed there. The
// thresholds stand where a long run's adaptation leaves them (blocks up to
// 32 MiB from the heap, tops kept up to 64 MiB), so that the intake's buffers
// are not faulted in again for every file; a batch's end gives back what it
// freed.
void tuneAllocatorForLongRuns();

// While one lives, malloc maps every block of 128 KiB and more. A long lossy
// export frees blocks of many MiB (segments' samples, encoders, decoders) on
// threads of their own: each such block freed raised the threshold under which
// blocks come from the arenas, whose tops the allocator keeps, so an hour's
// export held a tenth more than ten minutes'. Mapped, a block goes back whole,
// but each one is faulted in anew: work that allocates such blocks block by
// block pays for that in time, for nothing where it holds no more at an hour.
// When the last one ends the thresholds are those of
// tuneAllocatorForLongRuns() again.
class LargeBlocksMapped {
public:
    LargeBlocksMapped();
    ~LargeBlocksMapped();
    LargeBlocksMapped(const LargeBlocksMapped&) = delete;
    LargeBlocksMapped& operator=(const LargeBlocksMapped&) = delete;
};

}  // namespace tarvello
