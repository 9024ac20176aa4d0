/*
 * Runs blocking work on serial threads and lends those threads out in groups. A group is granted
 * through the pool's queue, wrapped in a session, fed with blocks and given back by close(), which
 * first sends a barrier through each held lane. Each lane guards its block queue with its own
 * mutex, while the free list is reached through the pool's queue. The return can happen on a
 * lane's thread after the session is gone, so the pool's destructor waits for such late work too.
 */
#include "Tarvello/Media/MediaIO.h"

#include <algorithm>
#include <exception>
#include <utility>

#include <pthread.h>

#include "Platform/Log/Log.h"
#include "Platform/System/SystemInfo.h"

namespace tarvello::MediaIO {

std::int64_t laneCountFor(std::int64_t activeProcessors) {
    // Leaves two processors to the rest where it can: 2 processors give max(0, 1) = 1 lane, 6 give
    // 4, and 12 give 10, cut to 8.
    return std::min<std::int64_t>(std::max<std::int64_t>(activeProcessors - 2, 1), 8);
}

std::int64_t laneCount() {
    static const std::int64_t count = laneCountFor(systemInfo()->activeProcessorCount());
    return count;
}

namespace {
thread_local Lane* currentLane = nullptr;
}  // namespace

Lane::Lane(std::string label) : label_(std::move(label)) {
    thread_ = std::thread([this] { run(); });
    // Thread names hold 15 bytes: keep the lane's number visible.
    std::string shortName = "media-io." + label_.substr(label_.find_last_of('.') + 1);
    pthread_setname_np(thread_.native_handle(), shortName.substr(0, 15).c_str());
}

Lane::~Lane() {
    {
        // Set under the lock, so the lane cannot test its wait condition, miss the flag and then
        // sleep through the notification.
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    thread_.join();
}

void Lane::submit(std::function<void()> block) {
    // Notified under the lock: once a block has let the lane be destroyed, a
    // submitter from another lane must no longer touch it.
    std::lock_guard lock(mutex_);
    blocks_.push_back(std::move(block));
    wake_.notify_one();
}

bool Lane::isCurrent() const { return std::this_thread::get_id() == thread_.get_id(); }

Lane* Lane::current() { return currentLane; }

// Must not be called from a block on this same lane: running_ stays true until that block returns,
// so the wait would never end.
std::uint64_t Lane::waitUntilIdle() {
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [this] { return blocks_.empty() && !running_; });
    return completed_;
}

void Lane::run() {
    currentLane = this;
    for (;;) {
        std::function<void()> block;
        {
            std::unique_lock lock(mutex_);
            // The previous block is booked here rather than right after its call. By now its
            // function object and captures are destroyed, so whoever waits for idle knows they are
            // gone.
            if (running_) {
                running_ = false;
                ++completed_;
                if (blocks_.empty()) idle_.notify_all();
            }
            wake_.wait(lock, [this] { return stopping_ || !blocks_.empty(); });
            // An empty queue after the wait means stopping_ is set; blocks still queued at that
            // point are run first.
            if (blocks_.empty()) return;
            block = std::move(blocks_.front());
            blocks_.pop_front();
            running_ = true;
        }
        try {
            // Runs without the lock, so a block may submit more work, even to its own lane.
            block();
        } catch (const std::exception& error) {
            // A block's error has nobody to go to; the lane must live on.
            Logger("processing").error(std::string("Media-I/O-Spur: unerwarteter Fehler: ") + error.what());
        } catch (...) {
            Logger("processing").error("Media-I/O-Spur: unerwarteter Fehler");
        }
    }
}

// Grants all or nothing, from the end: with lanes 0, 1, 2, 3 free, a request for 2 gets 2 and 3
// and leaves 0 and 1.
std::optional<Lanes> Pool::LanePolicy::tryTake(std::int64_t count) {
    const auto n = static_cast<std::size_t>(count);
    if (available.size() < n) return std::nullopt;
    Lanes taken(available.end() - static_cast<std::ptrdiff_t>(n), available.end());
    available.resize(available.size() - n);
    return taken;
}

Pool::Pool(std::int64_t laneCount) {
    std::vector<Lane*> available;
    for (std::int64_t i = 0; i < std::max<std::int64_t>(laneCount, 0); ++i) {
        lanes_.push_back(std::make_unique<Lane>("de.morvane.Tarvello.media-io." + std::to_string(i)));
        available.push_back(lanes_.back().get());
    }
    queue_.update([&](LanePolicy& policy) { policy.available = std::move(available); });
}

Pool::~Pool() {
    // Lanes hand work to one another, so one quiet pass proves nothing: the pool
    // is drained once two passes in a row find every lane idle with the same count.
    std::vector<std::uint64_t> seen;
    for (;;) {
        std::vector<std::uint64_t> counts;
        counts.reserve(lanes_.size());
        for (const auto& lane : lanes_) counts.push_back(lane->isCurrent() ? 0 : lane->waitUntilIdle());
        // Counts of {5, 3}, then {6, 3}, need a third pass that finds {6, 3} again. An empty pool
        // leaves on the first pass, since both lists are empty.
        if (counts == seen) break;
        seen = std::move(counts);
    }
}

void Pool::checkCount(std::int64_t count) const {
    // A request the pool can never meet would wait forever.
    if (count < 1 || count > laneCount()) throw std::invalid_argument("MediaIO.Pool: lane count out of range");
}

bool Pool::owns(const Lane* lane) const {
    return std::any_of(lanes_.begin(), lanes_.end(), [lane](const auto& own) { return own.get() == lane; });
}

Lanes Pool::acquire(std::int64_t count, std::stop_token stop) {
    checkCount(count);
    if (const Lane* lane = Lane::current(); lane && owns(lane)) {
        throw std::logic_error("MediaIO.Pool: work on a media lane cannot wait for lanes of its own pool");
    }
    auto result = queue_.wait(count, std::move(stop), FirstComeQueue<LanePolicy>::StopCheck::beforeImmediate);
    if (!result.grant) throw CancellationError();
    return std::move(*result.grant);
}

std::optional<Lanes> Pool::acquireFor(std::int64_t count, std::chrono::steady_clock::duration timeout,
                                      std::stop_token stop) {
    checkCount(count);
    auto result = queue_.wait(count, std::move(stop), FirstComeQueue<LanePolicy>::StopCheck::beforeImmediate, timeout);
    // Only cancellation throws; a timeout comes back as an empty optional, which the caller must
    // check.
    if (result.end == FirstComeQueue<LanePolicy>::WaitEnd::cancelled) throw CancellationError();
    return std::move(result.grant);
}

Pool::WaiterId Pool::acquireAsync(std::int64_t count, std::stop_token stop,
                                  std::function<void(std::optional<Lanes>)> completion) {
    checkCount(count);
    return queue_.request(count, std::move(stop), FirstComeQueue<LanePolicy>::StopCheck::beforeImmediate,
                          std::move(completion));
}

bool Pool::cancelWaiter(WaiterId id) { return queue_.cancel(id); }

void Pool::release(const Lanes& lanes) {
    queue_.update([&](LanePolicy& policy) {
        policy.available.insert(policy.available.end(), lanes.begin(), lanes.end());
    });
}

std::size_t Pool::availableCount() const {
    return queue_.read([](const LanePolicy& policy) { return policy.available.size(); });
}

Pool& pool() {
    static Pool shared(laneCount());
    return shared;
}

void DrainGroup::enter() {
    std::lock_guard lock(mutex_);
    ++outstanding_;
}

void DrainGroup::leave() {
    std::vector<std::function<void()>> ready;
    {
        std::lock_guard lock(mutex_);
        if (--outstanding_ > 0) return;
        // Takes the -1 of a leave() without its enter() back to 0, so that the next enter() counts
        // as 1.
        outstanding_ = 0;
        ready.swap(notifications_);
    }
    // Called after the lock is released, so a block may use this group again without deadlocking.
    for (auto& block : ready) block();
}

void DrainGroup::notify(std::function<void()> block) {
    {
        std::lock_guard lock(mutex_);
        if (outstanding_ > 0) {
            notifications_.push_back(std::move(block));
            return;
        }
    }
    block();
}

// The lanes must not be empty, since the first serves as the primary lane. The state is shared
// because queued barrier blocks may outlive the session.
Session::Session(Pool& pool, Lanes lanes, std::int64_t requestedQueues)
    : state_(std::make_shared<State>()), requestedQueues_(requestedQueues) {
    state_->pool = &pool;
    state_->lanes = std::move(lanes);
}

Session::~Session() { close(); }

void Session::afterAllLanes(std::function<void()> block) { afterAllLanes(state_, std::move(block)); }

// Puts one fence block on each lane; as lanes are serial, it runs after everything queued there
// before. With three lanes, remaining goes 3, 2, 1, 0, and the fence that reaches 0 submits the
// block to the primary lane, behind whatever was queued there meanwhile. Entering the group before
// the first submit keeps it from looking drained while the barrier is under way.
void Session::afterAllLanes(const std::shared_ptr<State>& state, std::function<void()> block) {
    state->draining.enter();
    struct Fence {
        std::mutex mutex;
        std::size_t remaining;
    };
    auto fence = std::make_shared<Fence>();
    fence->remaining = state->lanes.size();
    auto finish = std::make_shared<std::function<void()>>(std::move(block));
    for (Lane* lane : state->lanes) {
        lane->submit([state, fence, finish] {
            {
                std::lock_guard lock(fence->mutex);
                if (--fence->remaining > 0) return;
            }
            state->lanes.front()->submit([state, finish] {
                try {
                    (*finish)();
                } catch (...) {
                    // A throwing block must still leave the group, or the lanes would never be
                    // returned; the lane then logs the rethrown error.
                    state->draining.leave();
                    throw;
                }
                state->draining.leave();
            });
        });
    }
}

void Session::close() {
    // A second pass would release the lanes twice and list each of them as free twice.
    if (closed_) return;
    closed_ = true;
    // This empty barrier must come before notify(): with nothing outstanding, notify() would
    // release the lanes at once, with work still queued on them.
    afterAllLanes(state_, [] {});
    auto state = state_;
    // Usually runs inside the last barrier's block on the primary lane, so a new holder's work on
    // that lane starts after this block ends.
    state_->draining.notify([state] { state->pool->release(state->lanes); });
}

}  // namespace tarvello::MediaIO
