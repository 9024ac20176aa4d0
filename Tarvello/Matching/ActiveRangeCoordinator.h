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
#include <vector>

#include "Tarvello/Matching/BlackLeadInDetector.h"
#include "Tarvello/Media/ErsterGewinnt.h"

namespace tarvello {

// How much black a movie has at its head and tail, detected at most once per
// movie file (path and modification time) at a time: every caller that asks
// meanwhile shares the running detection, and its answer, absent included, is
// kept for the life of the process.
class ActiveRangeCoordinator {
public:
    using Range = BlackLeadInDetector::ActiveRange;
    using LeaseDuplicator = std::function<std::shared_ptr<void>()>;
    // Runs one detection; the lease duplicator gives the scans duplicates of
    // the detection's read lease (empty when the caller reads without one).
    using Detection = std::function<std::optional<Range>(const std::filesystem::path&, double, const LeaseDuplicator&)>;

    struct Key {
        std::string path;
        std::optional<std::int64_t> modified;  // nanoseconds since 1970; absent when unreadable
        friend auto operator<=>(const Key&, const Key&) = default;
    };

    // The process's coordinator over BlackLeadInDetector::computeActiveRange.
    static ActiveRangeCoordinator& shared();

    explicit ActiveRangeCoordinator(Detection detection);
    // Waits for the detections still running: they refer to the coordinator.
    ~ActiveRangeCoordinator();
    ActiveRangeCoordinator(const ActiveRangeCoordinator&) = delete;
    ActiveRangeCoordinator& operator=(const ActiveRangeCoordinator&) = delete;

    // The shared answer for the movie. A caller stopped before or while it
    // waits gets absent at once; that absent is neither kept nor seen by the
    // others. `duplicateLease` gives a duplicate of the caller's read lease,
    // which a detection that this call starts holds while it runs.
    std::optional<Range> activeRange(const std::filesystem::path& url, double maximumSeconds,
                                     std::stop_token stop = {}, const LeaseDuplicator& duplicateLease = {});

    // Records a detection's answer, only when `token` is the detection in flight for the key.
    void finish(const Key& key, std::uint64_t token, const std::optional<Range>& range);

    // Detections started so far.
    std::uint64_t detectionsStarted() const;

    static Key keyOf(const std::filesystem::path& url);

private:
    using Box = ErsterGewinnt<std::optional<Range>>;
    struct InFlight {
        std::uint64_t token = 0;
        std::vector<std::shared_ptr<Box>> waiters;
    };

    Detection detection_;
    mutable std::mutex lock_;
    std::condition_variable idle_;
    std::uint64_t tokens_ = 0;
    std::map<Key, InFlight> inFlight_;
    std::map<Key, std::optional<Range>> cache_;
};

}  // namespace tarvello
