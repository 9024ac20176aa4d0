#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <stop_token>
#include <type_traits>
#include <utility>

#include "Platform/Errors/Cancellation.h"
#include "Tarvello/Foundation/Resources/FirstComeQueue.h"
#include "Tarvello/Foundation/Resources/SystemPressure.h"

namespace tarvello {

// A first-come counting gate: at most `width` holders at once, later callers
// wait in arrival order, a waiter that is stopped leaves the queue at once, and
// the width follows the system pressure. A narrower width never stops a
// holder; it only admits nobody until enough holders have released.
class TaskLimiter {
public:
    using WaiterId = std::uint64_t;
    enum class Outcome { acquired, cancelled, timedOut };

    // baseWidth is the width under nominal pressure, at least 1.
    explicit TaskLimiter(std::int64_t baseWidth);

    // Blocking. True: a slot is held and must be released once. False: stopped
    // while waiting, or stopped when it would have had to queue; nothing held.
    // A free slot is taken without looking at the stop token: callers check it
    // afterwards (withSlot does).
    bool acquire(std::stop_token stop = {});
    // As acquire, but gives up after the timeout (nothing held).
    Outcome acquireFor(std::chrono::steady_clock::duration timeout, std::stop_token stop = {});
    // Non-blocking, for the main thread: the completion receives true with a slot
    // held, false when stopped or cancelled. It runs inline when a slot is free,
    // else on the thread that frees the slot or stops the waiter; it must be
    // short. Returns the waiter's id while it waits.
    WaiterId acquireAsync(std::stop_token stop, std::function<void(bool)> completion);
    std::future<bool> acquireFuture(std::stop_token stop = {});
    // Removes a waiting caller, which receives false. False when it no longer waits.
    bool cancelWaiter(WaiterId id);

    // Gives one slot back (never below zero holders) and admits waiters.
    void release();

    // Sets the width for a pressure level unless the generation is not newer
    // than the last one applied.
    void apply(SystemPressure pressure, std::uint64_t generation);

    std::int64_t baseWidth() const { return baseWidth_; }
    std::int64_t width() const;
    std::int64_t running() const;
    std::uint64_t pressureGeneration() const;
    std::size_t waitingCount() const { return queue_.waitingCount(); }

    // The calling pattern of every user: refuse when stopped, wait for a slot,
    // check the stop again, run, and release on every exit. Throws
    // CancellationError for a stop before the work starts.
    template <class Work>
    auto withSlot(std::stop_token stop, Work&& work) -> std::invoke_result_t<Work&> {
        throwIfCancelled(stop);
        if (!acquire(stop)) throw CancellationError();
        struct Release {
            TaskLimiter* limiter;
            ~Release() { limiter->release(); }
        } release{this};
        throwIfCancelled(stop);
        return work();
    }

    // The six process-wide limiters, made on first use from the number of
    // active processors at that moment.
    static TaskLimiter& analysis();
    static TaskLimiter& loudnessDisplay();
    static TaskLimiter& inspection();
    static TaskLimiter& jobPreparation();
    static TaskLimiter& semantic();
    static TaskLimiter& aafAnalysis();
    // All six, in the order pressure reaches them.
    static std::array<TaskLimiter*, 6> all();
    static void applyToAll(SystemPressure pressure, std::uint64_t generation);
    // Back to the base width and generation 0, for tests that restart the monitor.
    void resetPressureForTesting();

    struct BaseWidths {
        std::int64_t analysis, loudnessDisplay, inspection, jobPreparation, semantic, aafAnalysis;
        bool operator==(const BaseWidths&) const = default;
    };
    static BaseWidths baseWidthsFor(std::int64_t activeProcessors);

private:
    struct Admitted {};
    struct SlotPolicy {
        using Grant = Admitted;
        std::int64_t width;
        std::int64_t running = 0;
        std::uint64_t pressureGeneration = 0;
        std::optional<Admitted> tryTake(std::int64_t) {
            if (running >= width) return std::nullopt;
            ++running;
            return Admitted{};
        }
    };
    using Queue = FirstComeQueue<SlotPolicy>;

    const std::int64_t baseWidth_;
    Queue queue_;
};

}  // namespace tarvello
