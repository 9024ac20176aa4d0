#include "Tarvello/Matching/ActiveRangeCoordinator.h"

#include <thread>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>

namespace tarvello {

ActiveRangeCoordinator& ActiveRangeCoordinator::shared() {
    // Never destroyed: a detection still running at exit must not hold the exit up.
    static auto* coordinator =
        new ActiveRangeCoordinator([](const std::filesystem::path& url, double maximumSeconds,
                                      const LeaseDuplicator& duplicateLease) {
            BlackLeadInDetector::Options options;
            options.duplicateLease = duplicateLease;
            return BlackLeadInDetector::computeActiveRange(url, maximumSeconds, {}, options);
        });
    return *coordinator;
}

ActiveRangeCoordinator::ActiveRangeCoordinator(Detection detection) : detection_(std::move(detection)) {}

ActiveRangeCoordinator::~ActiveRangeCoordinator() {
    std::unique_lock lock(lock_);
    idle_.wait(lock, [&] { return inFlight_.empty(); });
}

ActiveRangeCoordinator::Key ActiveRangeCoordinator::keyOf(const std::filesystem::path& url) {
    Key key{url.string(), std::nullopt};
    struct ::statx status {};
    if (::statx(AT_FDCWD, key.path.c_str(), 0, STATX_MTIME, &status) == 0 && (status.stx_mask & STATX_MTIME))
        key.modified = std::int64_t(status.stx_mtime.tv_sec) * 1'000'000'000 + status.stx_mtime.tv_nsec;
    return key;
}

std::optional<ActiveRangeCoordinator::Range> ActiveRangeCoordinator::activeRange(const std::filesystem::path& url,
                                                                                 double maximumSeconds,
                                                                                 std::stop_token stop,
                                                                                 const LeaseDuplicator& duplicateLease) {
    if (stop.stop_requested()) return std::nullopt;
    const Key key = keyOf(url);
    auto box = std::make_shared<Box>();
    {
        // The cache, the running detections and the start of a new one are looked at
        // and changed in one step, so two callers of one key always share a detection.
        std::lock_guard lock(lock_);
        if (const auto cached = cache_.find(key); cached != cache_.end()) return cached->second;
        auto running = inFlight_.find(key);
        if (running == inFlight_.end()) {
            const std::uint64_t token = ++tokens_;
            running = inFlight_.emplace(key, InFlight{token, {}}).first;
            std::shared_ptr<void> lease = duplicateLease ? duplicateLease() : nullptr;
            // Scans take copies of the detection's own duplicate.
            LeaseDuplicator scansLease;
            if (duplicateLease) scansLease = [lease] { return lease; };
            // Never cancelled by its waiters: it runs to its end and records its answer.
            std::thread([this, key, token, url, maximumSeconds, lease = std::move(lease),
                         scansLease = std::move(scansLease)]() mutable {
                std::optional<Range> range;
                try {
                    range = detection_(url, maximumSeconds, scansLease);
                } catch (...) {
                }
                finish(key, token, range);
                scansLease = nullptr;
                lease.reset();
            }).detach();
        }
        running->second.waiters.push_back(box);
    }
    std::stop_callback onStop(stop, [&] { box->liefere(std::nullopt); });
    return box->wert();
}

void ActiveRangeCoordinator::finish(const Key& key, std::uint64_t token, const std::optional<Range>& range) {
    std::vector<std::shared_ptr<Box>> waiters;
    {
        std::lock_guard lock(lock_);
        const auto running = inFlight_.find(key);
        if (running == inFlight_.end() || running->second.token != token) return;
        cache_[key] = range;
        waiters = std::move(running->second.waiters);
        inFlight_.erase(running);
        // The detection's last touch of the coordinator: a destructor waiting for it may go on.
        idle_.notify_all();
    }
    for (const auto& waiter : waiters) waiter->liefere(range);
}

std::uint64_t ActiveRangeCoordinator::detectionsStarted() const {
    std::lock_guard lock(lock_);
    return tokens_;
}

}  // namespace tarvello
