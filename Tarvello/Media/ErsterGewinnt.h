#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <stop_token>

namespace tarvello {

// First-wins hand-over of one value between a producer and one waiter: the
// first delivery is kept, later ones change nothing, and the waiter wakes once.
// A stop callback may deliver a fallback value into the same hand-over, so a
// cancelled waiter never hangs on a slow producer.
template <typename T>
class ErsterGewinnt {
public:
    struct Zustand {
        std::optional<T> wert;
        bool geliefert = false;
    };

    ErsterGewinnt() = default;
    ErsterGewinnt(const ErsterGewinnt&) = delete;
    ErsterGewinnt& operator=(const ErsterGewinnt&) = delete;

    // Returns whether this delivery was the first.
    bool liefere(T value) {
        {
            std::lock_guard lock(lock_);
            if (zustand_.geliefert) return false;
            zustand_.geliefert = true;
            zustand_.wert.emplace(std::move(value));
        }
        delivered_.notify_all();
        return true;
    }

    // Waits for the delivered value.
    T wert() {
        std::unique_lock lock(lock_);
        delivered_.wait(lock, [&] { return zustand_.geliefert; });
        return *zustand_.wert;
    }

    // Waits at most `timeout`; nothing when no value arrived in time.
    template <typename Rep, typename Period>
    std::optional<T> wert(std::chrono::duration<Rep, Period> timeout) {
        std::unique_lock lock(lock_);
        if (!delivered_.wait_for(lock, timeout, [&] { return zustand_.geliefert; })) return std::nullopt;
        return *zustand_.wert;
    }

    // Waits until a value arrives; a stop request delivers `onStop` first.
    T wert(std::stop_token stop, T onStop) {
        std::stop_callback cancel(stop, [&] { liefere(onStop); });
        return wert();
    }

    bool istGeliefert() const {
        std::lock_guard lock(lock_);
        return zustand_.geliefert;
    }

private:
    mutable std::mutex lock_;
    std::condition_variable delivered_;
    Zustand zustand_;
};

}  // namespace tarvello
