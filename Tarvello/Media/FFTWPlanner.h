#pragma once

#include <mutex>

namespace tarvello {

// Only executing a plan is thread-safe in FFTW; making and destroying one is
// not, in any part of the process: every planner call takes this one lock.
inline std::mutex& fftwPlannerMutex() {
    static std::mutex mutex;
    return mutex;
}

}  // namespace tarvello
