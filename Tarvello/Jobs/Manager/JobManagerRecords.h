#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace tarvello {

class Job;

// The tally of one batch of jobs, reported when the manager falls idle.
struct StapelBilanz {
    std::int64_t fertig = 0;
    std::int64_t fehlgeschlagen = 0;
    std::int64_t abgebrochen = 0;
    std::vector<std::filesystem::path> ergebnisse;  // results of done jobs, in the order they ended
    bool operator==(const StapelBilanz&) const = default;
};

// One admission being turned into jobs: what it reads, what it made so far and
// how to stop its preparation.
struct AAFAdmissionCancellation {
    bool cancelled = false;
    std::vector<std::weak_ptr<Job>> jobs;
    std::set<std::filesystem::path> sourceURLs;
    std::function<void()> cancelPreparation;  // any thread
};

// The admission's value behind its own lock, shared by the manager's tables and
// the preparing work on any thread. Closures taken out run after unlocking.
class AdmissionBox {
public:
    explicit AdmissionBox(std::set<std::filesystem::path> sources) { value_.sourceURLs = std::move(sources); }

    // Sets the flag and stops the preparation, if one was installed.
    void cancel() {
        std::function<void()> stop;
        {
            std::lock_guard guard(lock_);
            value_.cancelled = true;
            stop.swap(value_.cancelPreparation);
        }
        if (stop) stop();
    }
    bool isCancelled() const {
        std::lock_guard guard(lock_);
        return value_.cancelled;
    }
    std::set<std::filesystem::path> sourceURLs() const {
        std::lock_guard guard(lock_);
        return value_.sourceURLs;
    }
    std::vector<std::shared_ptr<Job>> jobs() const {
        std::lock_guard guard(lock_);
        std::vector<std::shared_ptr<Job>> live;
        for (const auto& weak : value_.jobs)
            if (auto job = weak.lock()) live.push_back(std::move(job));
        return live;
    }
    void appendJobs(const std::vector<std::shared_ptr<Job>>& jobs) {
        std::lock_guard guard(lock_);
        for (const auto& job : jobs) value_.jobs.push_back(job);
    }
    // False, and nothing installed, when the admission is already cancelled:
    // the caller stops itself then.
    bool installCancelPreparation(std::function<void()> stop) {
        std::lock_guard guard(lock_);
        if (value_.cancelled) return false;
        value_.cancelPreparation = std::move(stop);
        return true;
    }

    void clearCancelPreparation() {
        std::function<void()> dropped;
        std::lock_guard guard(lock_);
        dropped.swap(value_.cancelPreparation);
    }
    void replaceSourceURLs(std::set<std::filesystem::path> sources) {
        std::lock_guard guard(lock_);
        value_.sourceURLs = std::move(sources);
    }

private:
    mutable std::mutex lock_;
    AAFAdmissionCancellation value_;
};

using AdmissionBoxPtr = std::shared_ptr<AdmissionBox>;

// A folder picked for one export whose scope stays open while jobs write there.
struct TemporaryOutputAccessState {
    std::filesystem::path folder;                   // standardized
    std::optional<std::filesystem::path> scopedURL;  // as opened, when a scope was started
    std::int64_t retainedJobs = 0;
    bool setupComplete = false;
    bool operator==(const TemporaryOutputAccessState&) const = default;
};

// The outcome of re-enqueueing one recovered job.
struct RecoveredEnqueueResult {
    enum class Case { sourceMissing, enqueued, outputUnavailable, persistenceUnavailable, projectInUse, cancelled, unsupported };
    Case kind = Case::enqueued;
    std::string name;  // sourceMissing only
    friend bool operator==(const RecoveredEnqueueResult& a, const RecoveredEnqueueResult& b) {
        return a.kind == b.kind && (a.kind != Case::sourceMissing || a.name == b.name);
    }
};

struct RecoveredEnqueueEntry {
    std::string displayName;
    RecoveredEnqueueResult result;
};

// How cinema upmix and DCP work names its job without holding it.
struct VadeziTicket {
    std::string jobID;
    std::optional<std::string> temporaryOutputAccessID;
    bool operator==(const VadeziTicket&) const = default;
};

// Note lines that the stem-sum stage of a job collects from any thread.
class SharedStackSumNoteCollector {
public:
    void add(std::string line) {
        std::lock_guard guard(lock_);
        notes_.push_back(std::move(line));
    }
    std::vector<std::string> notes() const {
        std::lock_guard guard(lock_);
        return notes_;
    }

private:
    mutable std::mutex lock_;
    std::vector<std::string> notes_;
};

}  // namespace tarvello
