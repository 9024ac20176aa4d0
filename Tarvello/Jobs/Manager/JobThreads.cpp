/*
 * Runs each job body on its own thread and joins ended ones at the next start or count. The mutex
 * covers the ended flags but not the list, so start and count must not overlap.
 */
#include "Tarvello/Jobs/Manager/JobThreads.h"

namespace tarvello {

JobThreads::~JobThreads() {
    // Every stop is requested before the first join, so the jobs wind down side by side.
    shutdown_.request_stop();
    for (auto& entry : entries_) entry.stop->request_stop();
    for (auto& entry : entries_)
        if (entry.thread.joinable()) entry.thread.join();
}

void JobThreads::start(std::shared_ptr<std::stop_source> stop, std::function<void()> body) {
    joinEnded();
    auto ended = std::make_shared<bool>(false);
    // An exception leaving the body would end the program, so bodies must catch their own.
    std::thread thread([mutex = mutex_, ended, body = std::move(body)] {
        body();
        std::lock_guard guard(*mutex);
        *ended = true;
    });
    entries_.push_back({std::move(stop), std::move(ended), std::move(thread)});
}

std::size_t JobThreads::count() {
    joinEnded();
    return entries_.size();
}

void JobThreads::joinEnded() {
    std::vector<Entry> ended;
    {
        std::lock_guard guard(*mutex_);
        for (auto it = entries_.begin(); it != entries_.end();) {
            if (*it->ended) {
                ended.push_back(std::move(*it));
                it = entries_.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (auto& entry : ended) entry.thread.join();
}

}  // namespace tarvello
