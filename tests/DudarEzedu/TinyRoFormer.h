#pragma once

#include "Tarvello/DudarEzedu/Network/RoFormerConfiguration.h"

namespace tarvello::testing {

// A network small enough to load and run in milliseconds under the sanitizers.
inline RoFormerConfiguration tinyRoFormerConfiguration() {
    RoFormerConfiguration c;
    c.dim = 8;
    c.depth = 1;
    c.heads = 2;
    c.dimHead = 4;
    c.numBands = 4;
    c.nFFT = 64;
    c.hopLength = 16;
    return c;
}

}  // namespace tarvello::testing
