#pragma once

#include <exception>
#include <functional>
#include <mutex>
#include <utility>

namespace tarvello {

// Lets a reader's or writer's completion, its cancellation and a start-up check
// race to resume one waiting continuation: whoever takes it first resumes it,
// the others find the gate empty. The continuation receives nothing on success
// or the error that ended the wait.
class ContinuationGate {
public:
    using Continuation = std::function<void(std::exception_ptr)>;

    // Stores the continuation, replacing whatever was stored; a gate is armed once.
    void arm(Continuation continuation) {
        std::lock_guard lock(mutex_);
        continuation_ = std::move(continuation);
    }

    // Takes the continuation out, leaving the gate empty (an empty function when
    // someone else took it).
    Continuation take() {
        std::lock_guard lock(mutex_);
        return std::exchange(continuation_, nullptr);
    }

    // Takes the continuation and resumes it outside the lock; true when this call did.
    bool resume(std::exception_ptr error = nullptr) {
        Continuation continuation = take();
        if (!continuation) return false;
        continuation(std::move(error));
        return true;
    }

private:
    std::mutex mutex_;
    Continuation continuation_;
};

// Carries a value that must not be shared between threads from the side that
// makes it to the side that waits for it, exactly once.
template <class T>
struct OneShotTransfer {
    T value;
};

}  // namespace tarvello
