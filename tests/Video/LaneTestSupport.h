#pragma once

#include <chrono>
#include <thread>

#include "Tarvello/Media/MediaIO.h"

namespace tarvello::testing {

// Lanes go back to their pool shortly after a session closes; a pool must not
// go while a close is still draining on its lanes.
inline bool lanesBack(MediaIO::Pool& pool) {
    using namespace std::chrono_literals;
    for (auto until = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < until;) {
        if (std::int64_t(pool.availableCount()) == pool.laneCount()) return true;
        std::this_thread::sleep_for(5ms);
    }
    return false;
}

}  // namespace tarvello::testing
