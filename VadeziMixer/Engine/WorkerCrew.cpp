/*
 * Runs queued pieces on helper threads and on the owners that call wait(), with queue, counters
 * and group state guarded by one mutex. submit() counts a piece into its group before queueing it,
 * run() counts it out after the work, and wait() returns at zero. A Group must therefore outlive
 * its pieces.
 */
#include "VadeziMixer/Engine/WorkerCrew.h"

#include <algorithm>
#include <utility>

namespace tarvello {

WorkerCrew::WorkerCrew(int threads) {
    // The owner counts as one thread: 8 gives 7 helpers, 0 or 1 gives none.
    const int helpers = std::clamp(threads, 1, 64) - 1;
    helpers_.reserve(static_cast<std::size_t>(helpers));
    for (int i = 0; i < helpers; ++i)
        helpers_.emplace_back([this] {
            std::unique_lock lock(mutex_);
            for (;;) {
                work_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
                // Stopping alone doesn't end a helper; pieces still queued are run first.
                if (queue_.empty()) return;
                Piece piece = std::move(queue_.front());
                queue_.pop_front();
                run(std::move(piece), lock);
            }
        });
}

WorkerCrew::~WorkerCrew() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    work_.notify_all();
    for (auto& helper : helpers_) helper.join();
}

void WorkerCrew::submit(Group& group, std::function<void()> piece) {
    {
        std::lock_guard lock(mutex_);
        ++group.pending_;
        queue_.push_back({&group, std::move(piece)});
        // Without helpers only a waiting owner can run it.
        if (helpers_.empty() && waiting_ > 0) done_.notify_all();
    }
    work_.notify_one();
}

void WorkerCrew::run(Piece piece, std::unique_lock<std::mutex>& lock) {
    lock.unlock();
    std::exception_ptr error;
    try {
        piece.work();
    } catch (...) {
        error = std::current_exception();
    }
    // Destroys the captures outside the lock and before the count drops, so none outlives the
    // owner's wait().
    piece.work = nullptr;
    lock.lock();
    if (error && !piece.group->error_) piece.group->error_ = error;
    // Only the owners waiting for a group hear of it: idle helpers sleep on.
    if (--piece.group->pending_ == 0 && waiting_ > 0) done_.notify_all();
}

void WorkerCrew::wait(Group& group) {
    std::unique_lock lock(mutex_);
    while (group.pending_ > 0) {
        if (!queue_.empty()) {
            Piece piece = std::move(queue_.front());
            queue_.pop_front();
            run(std::move(piece), lock);
            continue;
        }
        ++waiting_;
        done_.wait(lock, [&] { return group.pending_ == 0 || !queue_.empty(); });
        --waiting_;
    }
    // Clearing the error leaves the group reusable.
    if (group.error_) std::rethrow_exception(std::exchange(group.error_, nullptr));
}

}  // namespace tarvello
