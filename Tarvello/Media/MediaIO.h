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
#include <stdexcept>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "Platform/Errors/Cancellation.h"
#include "Tarvello/Foundation/Resources/FirstComeQueue.h"

namespace tarvello {

// The serial lanes on which blocking media reads and writes run. The process
// has one pool; callers take lanes, run their work on them and give them back,
// strictly first come, first served.
namespace MediaIO {

// Lanes for a machine with this many active processors: min(max(c - 2, 1), 8).
std::int64_t laneCountFor(std::int64_t activeProcessors);
// The lane count of this process, fixed on first use.
std::int64_t laneCount();

// One serial executor with a thread of its own: blocks submitted to it run one
// after another, in submission order.
class Lane {
public:
    explicit Lane(std::string label);
    ~Lane();  // runs what is still queued, then ends the thread
    Lane(const Lane&) = delete;
    Lane& operator=(const Lane&) = delete;

    const std::string& label() const { return label_; }
    void submit(std::function<void()> block);
    // Whether the calling thread is this lane's thread.
    bool isCurrent() const;
    // The lane whose thread calls, or nothing off the lanes.
    static Lane* current();
    // Blocks until nothing is queued or running; answers how many blocks have run so far.
    std::uint64_t waitUntilIdle();

private:
    void run();

    std::string label_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable idle_;
    std::deque<std::function<void()>> blocks_;
    bool running_ = false;
    std::uint64_t completed_ = 0;
    bool stopping_ = false;
    std::thread thread_;
};

using Lanes = std::vector<Lane*>;

class Pool {
public:
    using WaiterId = std::uint64_t;

    // Lane i is labelled "de.morvane.Tarvello.media-io.<i>"; 0 gives an empty pool.
    explicit Pool(std::int64_t laneCount);
    // Waits until no lane has work left, also work that lanes hand to one
    // another (a closing session's barriers), then ends the lanes. A session
    // still open when its pool goes is the caller's error.
    ~Pool();
    Pool(const Pool&) = delete;
    Pool& operator=(const Pool&) = delete;

    std::int64_t laneCount() const { return static_cast<std::int64_t>(lanes_.size()); }

    // Blocks until `count` lanes are free and every earlier request was served.
    // Throws CancellationError when stopped before or while waiting,
    // std::invalid_argument for a count outside 1...laneCount(), and
    // std::logic_error when called from work on one of this pool's lanes: that
    // work holds a lane itself, and on a small pool the wait would never end.
    Lanes acquire(std::int64_t count, std::stop_token stop = {});
    // As acquire, but gives up (nothing taken) after the timeout.
    std::optional<Lanes> acquireFor(std::int64_t count, std::chrono::steady_clock::duration timeout,
                                    std::stop_token stop = {});
    // Non-blocking: the completion receives the lanes, or nothing when stopped
    // or cancelled. It runs inline when served at once, else on the thread that
    // frees the lanes or stops the request; it must be short.
    WaiterId acquireAsync(std::int64_t count, std::stop_token stop, std::function<void(std::optional<Lanes>)> completion);
    bool cancelWaiter(WaiterId id);

    // Appends the lanes, in order, to the free list and serves the waiters.
    void release(const Lanes& lanes);

    std::size_t availableCount() const;
    std::size_t waitingCount() const { return queue_.waitingCount(); }

private:
    struct LanePolicy {
        using Grant = Lanes;
        std::vector<Lane*> available;  // taken from and returned to the end
        std::optional<Lanes> tryTake(std::int64_t count);
    };

    void checkCount(std::int64_t count) const;
    bool owns(const Lane* lane) const;

    FirstComeQueue<LanePolicy> queue_;
    // Destroyed first: blocks still queued on the lanes may give lanes back to queue_.
    std::vector<std::unique_ptr<Lane>> lanes_;
};

// The one pool of the process, with laneCount() lanes, made on first use.
Pool& pool();

// Counts outstanding barriers; notifies once the count drops to zero.
class DrainGroup {
public:
    void enter();
    void leave();
    // Runs `block` when nothing is outstanding: at once, or on the thread of the last leave().
    void notify(std::function<void()> block);

private:
    std::mutex mutex_;
    std::int64_t outstanding_ = 0;
    std::vector<std::function<void()>> notifications_;
};

// Lanes held for one reader/writer pump. Closing returns the lanes once all
// work queued on them has run; a session not closed by hand closes when it goes.
class Session {
public:
    Session(Pool& pool, Lanes lanes, std::int64_t requestedQueues);
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    Lane& lane() const { return *state_->lanes.front(); }
    const Lanes& lanes() const { return state_->lanes; }
    std::int64_t requestedQueues() const { return requestedQueues_; }

    // Runs `block` on the primary lane after all work queued on every lane of the
    // session before this call; returns at once.
    void afterAllLanes(std::function<void()> block);
    // Hands the lanes back after they have drained; returns at once. Only the first call counts.
    void close();

private:
    struct State {
        Pool* pool;
        Lanes lanes;
        DrainGroup draining;
    };
    static void afterAllLanes(const std::shared_ptr<State>& state, std::function<void()> block);

    std::shared_ptr<State> state_;
    std::int64_t requestedQueues_;
    bool closed_ = false;
};

// Takes min(laneCount, queues) lanes of the pool, runs body(session) and closes
// the session whether the body returns or throws. queues must be at least 1.
template <class Body>
auto withSession(Pool& lanePool, std::int64_t queues, std::stop_token stop, Body&& body) -> decltype(body(std::declval<Session&>())) {
    if (queues < 1) throw std::invalid_argument("MediaIO.withSession: at least one lane");
    throwIfCancelled(stop);
    Session session(lanePool, lanePool.acquire(std::min(lanePool.laneCount(), queues), stop), queues);
    throwIfCancelled(stop);  // the session's destructor returns the lanes
    return body(session);
}

template <class Body>
auto withSession(std::int64_t queues, std::stop_token stop, Body&& body) {
    return withSession(pool(), queues, std::move(stop), std::forward<Body>(body));
}

}  // namespace MediaIO
}  // namespace tarvello
