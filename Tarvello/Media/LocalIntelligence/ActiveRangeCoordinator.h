#pragma once

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>

#include "Tarvello/Media/ErsterGewinnt.h"

namespace tarvello {

// Runs at most one active-range detection per movie file (path and
// modification time) at a time, shares it with every caller that asks
// meanwhile, and keeps its answer, absent included, for the process's life.
// The detection itself comes from the caller's layer; `Range` is its answer.
template <class Range>
class ActiveRangeCoordinator {
public:
    using Detection = std::function<std::optional<Range>(const std::filesystem::path&, double)>;

    struct Key {
        std::string path;
        std::optional<std::int64_t> modified;  // nanoseconds since 1970, absent when unreadable
        friend auto operator<=>(const Key&, const Key&) = default;
    };

    // `duplicateLease` gives a duplicate of the caller's read lease, held by the detection while it runs.
    explicit ActiveRangeCoordinator(Detection detection, std::function<std::shared_ptr<void>()> duplicateLease = {})
        : detection_(std::move(detection)), duplicateLease_(std::move(duplicateLease)) {}

    // The shared answer for the file; a stopped caller gets absent at once,
    // which is not kept and changes nothing for the others.
    std::optional<Range> activeRange(const std::filesystem::path& url, double maximumSeconds, std::stop_token stop = {}) {
        if (stop.stop_requested()) return std::nullopt;
        const Key key = keyOf(url);
        auto box = std::make_shared<ErsterGewinnt<std::optional<Range>>>();
        {
            std::lock_guard lock(lock_);
            if (const auto cached = cache_.find(key); cached != cache_.end()) return cached->second;
            auto running = inFlight_.find(key);
            if (running == inFlight_.end()) {
                const std::uint64_t token = ++tokens_;
                running = inFlight_.emplace(key, InFlight{token, {}}).first;
                std::shared_ptr<void> lease = duplicateLease_ ? duplicateLease_() : nullptr;
                // Never cancelled by its waiters: it always runs to its end and records its answer.
                std::thread([this, key, token, url, maximumSeconds, lease = std::move(lease)]() mutable {
                    std::optional<Range> range;
                    try {
                        range = detection_(url, maximumSeconds);
                    } catch (...) {
                    }
                    finish(key, token, range);
                    lease.reset();
                }).detach();
            }
            running->second.waiters.push_back(box);
        }
        std::stop_callback onStop(stop, [&] { box->liefere(std::nullopt); });
        return box->wert();
    }

    // Detections started so far (diagnostics).
    std::uint64_t detectionsStarted() const {
        std::lock_guard lock(lock_);
        return tokens_;
    }

    // Waits for running detections: a coordinator is destroyed only after its detections ended.
    ~ActiveRangeCoordinator() {
        std::unique_lock lock(lock_);
        idle_.wait(lock, [&] { return inFlight_.empty(); });
    }

private:
    struct InFlight {
        std::uint64_t token = 0;
        std::vector<std::shared_ptr<ErsterGewinnt<std::optional<Range>>>> waiters;
    };

    static Key keyOf(const std::filesystem::path& url) {
        Key key{url.string(), std::nullopt};
        struct ::statx status {};
        if (::statx(AT_FDCWD, key.path.c_str(), 0, STATX_MTIME, &status) == 0 && (status.stx_mask & STATX_MTIME))
            key.modified = std::int64_t(status.stx_mtime.tv_sec) * 1'000'000'000 + status.stx_mtime.tv_nsec;
        return key;
    }

    void finish(const Key& key, std::uint64_t token, const std::optional<Range>& range) {
        std::vector<std::shared_ptr<ErsterGewinnt<std::optional<Range>>>> waiters;
        {
            std::lock_guard lock(lock_);
            const auto running = inFlight_.find(key);
            if (running == inFlight_.end() || running->second.token != token) return;
            cache_[key] = range;
            waiters = std::move(running->second.waiters);
            inFlight_.erase(running);
            // Last touch of the coordinator: a destructor waiting for this may go on.
            idle_.notify_all();
        }
        for (const auto& waiter : waiters) waiter->liefere(range);
    }

    Detection detection_;
    std::function<std::shared_ptr<void>()> duplicateLease_;
    mutable std::mutex lock_;
    std::condition_variable idle_;
    std::uint64_t tokens_ = 0;
    std::map<Key, InFlight> inFlight_;
    std::map<Key, std::optional<Range>> cache_;
};

}  // namespace tarvello
