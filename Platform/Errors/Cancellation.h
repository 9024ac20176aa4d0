#pragma once

#include <exception>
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

// Whether `error` holds CancellationError; an empty pointer does not.
inline bool isCancellationError(const std::exception_ptr& error) {
    if (!error) return false;
    try {
        std::rethrow_exception(error);
    } catch (const CancellationError&) {
        return true;
    } catch (...) {
    }
    return false;
}

}  // namespace tarvello
