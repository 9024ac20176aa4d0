#pragma once

#include <stop_token>

#include "Platform/Errors/LocalizedError.h"

namespace tarvello {

// The one error of cooperative cancellation: thrown by work whose stop token
// was triggered, before or while it waited, and passed through unchanged.
class CancellationError : public LocalizedError {
public:
    CancellationError() : LocalizedError("error.operation.cancelled") {}
};

// Throws CancellationError when a stop was requested.
inline void throwIfCancelled(const std::stop_token& stop) {
    if (stop.stop_requested()) throw CancellationError();
}

}  // namespace tarvello
