#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <type_traits>
#include <utility>
#include <vector>

namespace tarvello {

// Strict first-come, first-served admission to a shared resource.
//
// The Policy owns the resource state and hands out grants:
//   using Grant = ...;
//   std::optional<Grant> tryTake(std::int64_t count);   // called under the lock
//
// A request is either granted at once (only when nobody waits), or queued at
// the end. Queued requests are served from the head only: a head that cannot be
// met stops the serving, so a newcomer never passes an older waiter. A waiter
// whose stop token fires (or that is cancelled by id) leaves the queue at once,
// and the queue is served again.
//
// Completions run exactly once, never under the lock: inline for an immediate
// grant or refusal, otherwise on the thread that frees the resource, cancels, or
// requests the stop. They must be short and must not block.
template <class Policy>
class FirstComeQueue {
public:
    using Grant = typename Policy::Grant;
    using Completion = std::function<void(std::optional<Grant>)>;
    using WaiterId = std::uint64_t;
    static constexpr WaiterId noWaiter = 0;

    // Whether a stop already requested refuses a request that could be granted at once.
    enum class StopCheck { beforeImmediate, onlyWhenQueued };
    enum class WaitEnd { granted, cancelled, timedOut };
    struct WaitResult {
        WaitEnd end;
        std::optional<Grant> grant;
    };

    template <class... Args>
    explicit FirstComeQueue(Args&&... args) : policy_(std::forward<Args>(args)...) {}

    ~FirstComeQueue() {
        Deliveries deliveries;
        {
            std::lock_guard lock(mutex_);
            for (auto& waiter : waiters_)
                deliveries.push_back({std::move(waiter.completion), std::nullopt, std::move(waiter.onStop)});
            waiters_.clear();
        }
        deliver(deliveries);
    }

    FirstComeQueue(const FirstComeQueue&) = delete;
    FirstComeQueue& operator=(const FirstComeQueue&) = delete;

    // Non-blocking request. Returns the waiter's id while it is queued, else noWaiter.
    WaiterId request(std::int64_t count, std::stop_token stop, StopCheck check, Completion completion) {
        WaiterId id = noWaiter;
        std::optional<Grant> immediate;
        {
            std::lock_guard lock(mutex_);
            const bool refuse = check == StopCheck::beforeImmediate && stop.stop_requested();
            if (!refuse && waiters_.empty()) immediate = policy_.tryTake(count);
            if (!refuse && !immediate && !stop.stop_requested()) {
                id = nextId_++;
                waiters_.push_back({id, count, std::move(completion), nullptr});
            }
        }
        if (id == noWaiter) {
            completion(std::move(immediate));
            return noWaiter;
        }
        if (stop.stop_possible()) {
            // Made outside the lock: the callback runs at once when the stop came meanwhile.
            auto onStop = std::make_unique<StopCallback>(stop, std::function<void()>([this, id] { cancel(id); }));
            {
                std::lock_guard lock(mutex_);
                if (auto it = find(id); it != waiters_.end()) {
                    it->onStop = std::move(onStop);
                    return id;
                }
            }
            onStop.reset();  // already served or cancelled; destroyed unlocked, it may wait for its callback
        }
        return id;
    }

    // Blocking request; a timeout leaves the queue like a cancellation.
    WaitResult wait(std::int64_t count, std::stop_token stop, StopCheck check,
                    std::optional<std::chrono::steady_clock::duration> timeout = std::nullopt) {
        {
            // The common case takes a free share without any allocation.
            std::lock_guard lock(mutex_);
            const bool refuse = check == StopCheck::beforeImmediate && stop.stop_requested();
            if (!refuse && waiters_.empty())
                if (auto grant = policy_.tryTake(count)) return {WaitEnd::granted, std::move(grant)};
        }
        struct Sync {
            std::mutex mutex;
            std::condition_variable done;
            bool finished = false;
            std::optional<Grant> grant;
        };
        auto sync = std::make_shared<Sync>();
        const WaiterId id = request(count, stop, check, [sync](std::optional<Grant> grant) {
            std::lock_guard lock(sync->mutex);
            sync->grant = std::move(grant);
            sync->finished = true;
            sync->done.notify_all();
        });
        std::unique_lock lock(sync->mutex);
        bool expired = false;
        if (timeout) {
            if (!sync->done.wait_for(lock, *timeout, [&] { return sync->finished; })) {
                lock.unlock();
                expired = cancel(id);
                lock.lock();
            }
        }
        // Either served, refused or removed by now: the completion follows at once.
        sync->done.wait(lock, [&] { return sync->finished; });
        if (sync->grant) return {WaitEnd::granted, std::move(sync->grant)};
        return {expired && !stop.stop_requested() ? WaitEnd::timedOut : WaitEnd::cancelled, std::nullopt};
    }

    // Removes a queued waiter and completes it with nothing. False when it was not queued.
    bool cancel(WaiterId id) {
        if (id == noWaiter) return false;
        Deliveries deliveries;
        {
            std::lock_guard lock(mutex_);
            auto it = find(id);
            if (it == waiters_.end()) return false;
            deliveries.push_back({std::move(it->completion), std::nullopt, std::move(it->onStop)});
            waiters_.erase(it);
            serveLocked(deliveries);
        }
        deliver(deliveries);
        return true;
    }

    // Changes the resource state under the lock, then serves the waiters.
    template <class F>
    void update(F&& change) {
        Deliveries deliveries;
        {
            std::lock_guard lock(mutex_);
            change(policy_);
            serveLocked(deliveries);
        }
        deliver(deliveries);
    }

    template <class F>
    auto read(F&& reader) const {
        std::lock_guard lock(mutex_);
        return reader(static_cast<const Policy&>(policy_));
    }

    std::size_t waitingCount() const {
        std::lock_guard lock(mutex_);
        return waiters_.size();
    }

private:
    using StopCallback = std::stop_callback<std::function<void()>>;
    struct Waiter {
        WaiterId id;
        std::int64_t count;
        Completion completion;
        std::unique_ptr<StopCallback> onStop;
    };
    struct Delivery {
        Completion completion;
        std::optional<Grant> grant;
        std::unique_ptr<StopCallback> onStop;
    };
    using Deliveries = std::vector<Delivery>;

    typename std::deque<Waiter>::iterator find(WaiterId id) {
        return std::find_if(waiters_.begin(), waiters_.end(), [id](const Waiter& w) { return w.id == id; });
    }

    void serveLocked(Deliveries& deliveries) {
        while (!waiters_.empty()) {
            auto grant = policy_.tryTake(waiters_.front().count);
            if (!grant) break;
            Waiter& head = waiters_.front();
            deliveries.push_back({std::move(head.completion), std::move(grant), std::move(head.onStop)});
            waiters_.pop_front();
        }
    }

    static void deliver(Deliveries& deliveries) {
        for (auto& delivery : deliveries) {
            // A stop callback must not outlive its waiter; destroying it here never
            // holds the lock that the callback takes.
            delivery.onStop.reset();
            delivery.completion(std::move(delivery.grant));
        }
    }

    mutable std::mutex mutex_;
    Policy policy_;
    std::deque<Waiter> waiters_;
    WaiterId nextId_ = 1;
};

}  // namespace tarvello
