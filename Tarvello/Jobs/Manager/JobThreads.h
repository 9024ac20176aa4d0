#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

namespace tarvello {

// The worker threads of started jobs. Ended threads are joined when the next
// one starts; destruction stops every job and joins all of them, so no job's
// body outlives its manager.
class JobThreads {
public:
    JobThreads() = default;
    JobThreads(const JobThreads&) = delete;
    JobThreads& operator=(const JobThreads&) = delete;
    ~JobThreads();

    void start(std::shared_ptr<std::stop_source> stop, std::function<void()> body);
    // Threads not yet joined.
    std::size_t count();
    // Stopped when the threads are; for work that waits on their behalf.
    std::stop_token shutdownToken() const { return shutdown_.get_token(); }

private:
    struct Entry {
        std::shared_ptr<std::stop_source> stop;
        std::shared_ptr<bool> ended;  // under mutex_
        std::thread thread;
    };
    void joinEnded();

    std::shared_ptr<std::mutex> mutex_ = std::make_shared<std::mutex>();
    std::vector<Entry> entries_;
    std::stop_source shutdown_;
};

}  // namespace tarvello
