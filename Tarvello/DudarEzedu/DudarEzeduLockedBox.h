#pragma once

#include <mutex>
#include <utility>

namespace tarvello {

// A value shared between threads; it is only ever read or changed under its lock.
template <typename Value>
class DudarEzeduLockedBox {
public:
    DudarEzeduLockedBox() = default;
    explicit DudarEzeduLockedBox(Value value) : value_(std::move(value)) {}

    DudarEzeduLockedBox(const DudarEzeduLockedBox&) = delete;
    DudarEzeduLockedBox& operator=(const DudarEzeduLockedBox&) = delete;

    // Runs `body` on the value while holding the lock and answers its result.
    template <typename Body>
    decltype(auto) withLock(Body&& body) {
        std::lock_guard lock(mutex_);
        return std::forward<Body>(body)(value_);
    }

    Value get() const {
        std::lock_guard lock(mutex_);
        return value_;
    }

    void set(Value value) {
        std::lock_guard lock(mutex_);
        value_ = std::move(value);
    }

private:
    mutable std::mutex mutex_;
    Value value_{};
};

}  // namespace tarvello
