#pragma once

#include <mutex>
#include <utility>

namespace tarvello {

// A process-wide value whose lock is held only while one copy goes in or out;
// the value it replaces is destroyed after the lock is released.
template <class Value>
class LockedValue {
public:
    void set(Value value) {
        {
            std::lock_guard guard(lock_);
            std::swap(value_, value);
        }
    }
    Value get() const {
        std::lock_guard guard(lock_);
        return value_;
    }

private:
    mutable std::mutex lock_;
    Value value_{};
};

}  // namespace tarvello
