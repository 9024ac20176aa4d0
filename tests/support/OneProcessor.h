#pragma once

#include <sched.h>

namespace tarvello::testing {

// The processors the calling thread may run on, and the first of them alone.
struct ProcessorChoice {
    cpu_set_t allowed;
    cpu_set_t first;
};

inline ProcessorChoice processorChoice() {
    ProcessorChoice choice;
    CPU_ZERO(&choice.allowed);
    CPU_ZERO(&choice.first);
    if (sched_getaffinity(0, sizeof choice.allowed, &choice.allowed) != 0) return choice;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
        if (CPU_ISSET(cpu, &choice.allowed)) {
            CPU_SET(cpu, &choice.first);
            break;
        }
    return choice;
}

// The calling thread on the first of its processors alone while this lives;
// threads it starts meanwhile inherit that. `pinned()` says whether it took.
class PinnedToOneProcessor {
public:
    PinnedToOneProcessor() : choice_(processorChoice()) {
        pinned_ = CPU_COUNT(&choice_.first) == 1 && sched_setaffinity(0, sizeof choice_.first, &choice_.first) == 0;
    }
    ~PinnedToOneProcessor() {
        if (pinned_) sched_setaffinity(0, sizeof choice_.allowed, &choice_.allowed);
    }
    PinnedToOneProcessor(const PinnedToOneProcessor&) = delete;
    PinnedToOneProcessor& operator=(const PinnedToOneProcessor&) = delete;
    bool pinned() const { return pinned_; }

private:
    ProcessorChoice choice_;
    bool pinned_ = false;
};

}  // namespace tarvello::testing
