#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace tarvello {

// A fixed set of helper threads that run queued pieces of one piece of work
// (a measurement) beside the thread that owns it. With `threads` of 1 there is
// no helper: the owner runs every piece itself when it waits, so at most
// `threads` threads ever compute at once. Helpers end with the crew.
class WorkerCrew {
public:
    // Pieces submitted together; wait() returns once all of them have run.
    class Group {
    public:
        Group() = default;
        Group(const Group&) = delete;
        Group& operator=(const Group&) = delete;

    private:
        friend class WorkerCrew;
        std::size_t pending_ = 0;
        std::exception_ptr error_;
    };

    explicit WorkerCrew(int threads);
    ~WorkerCrew();
    WorkerCrew(const WorkerCrew&) = delete;
    WorkerCrew& operator=(const WorkerCrew&) = delete;

    int threads() const { return static_cast<int>(helpers_.size()) + 1; }

    void submit(Group& group, std::function<void()> piece);
    // Runs queued pieces on the calling thread until the group is done, then
    // rethrows the first error of one of its pieces.
    void wait(Group& group);

private:
    struct Piece {
        Group* group;
        std::function<void()> work;
    };
    void run(Piece piece, std::unique_lock<std::mutex>& lock);

    std::mutex mutex_;
    std::condition_variable work_;  // helpers wait here for pieces
    std::condition_variable done_;  // owners wait here for their groups
    int waiting_ = 0;               // owners in wait()
    std::deque<Piece> queue_;
    bool stopping_ = false;
    std::vector<std::jthread> helpers_;
};

}  // namespace tarvello
