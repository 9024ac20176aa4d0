#pragma once

#include <stop_token>

#include "Tarvello/Bridges/FFmpeg/DNxBridge.h"

namespace tarvello::bridge {

// The bridge's interrupt asking `stop`, which must outlive every handle given it.
inline dnx_interrupt interruptFor(const std::stop_token& stop) {
    return dnx_interrupt{
        [](void* opaque) { return static_cast<const std::stop_token*>(opaque)->stop_requested() ? 1 : 0; },
        const_cast<std::stop_token*>(&stop)};
}

}  // namespace tarvello::bridge
