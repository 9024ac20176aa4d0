#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include <QtCore/QAbstractListModel>
#include <QtCore/QPointer>

#include "Tarvello/Jobs/Manager/Job.h"

namespace tarvello {

class JobManager;

// The entries of the job list: the header and jobs of the active section
// (running, then waiting), then those of the completed section (the most
// recently finished first). A progress tick changes one row; a job that
// changes its phase or finish time rebuilds the list.
class JobListModel : public QAbstractListModel {
    Q_OBJECT
public:
    using Path = std::filesystem::path;

    struct Entry {
        enum class Kind { activeHeader, completedHeader, job };
        Kind kind = Kind::job;
        JobPtr job{};
        bool lastInSection = false;
        bool first = false;
        bool last = false;
        // The entry's identity: a header keeps one, a job keeps its own across sections.
        std::string id() const;
    };

    explicit JobListModel(JobManager& manager, QObject* parent = nullptr);
    ~JobListModel() override;

    // The rules, on any list of jobs.
    static std::vector<JobPtr> activeJobs(const std::vector<JobPtr>& jobs);
    static std::vector<JobPtr> completedJobs(const std::vector<JobPtr>& jobs);
    static std::vector<JobPtr> doneJobs(const std::vector<JobPtr>& completed);
    static std::vector<Entry> entriesOf(const std::vector<JobPtr>& active, const std::vector<JobPtr>& completed);
    // What a job made: the produced file or folder when known, else the planned output.
    static Path outputOf(const Job& job) { return job.producedURL().value_or(job.outputURL()); }
    // The output whose loss the row watches: only of a finished job.
    static std::optional<Path> rowOutputURL(const Job& job);

    JobManager& manager() const { return manager_; }
    const std::vector<Entry>& entries() const { return entries_; }
    const std::vector<JobPtr>& active() const { return active_; }
    const std::vector<JobPtr>& completed() const { return completed_; }
    const std::vector<JobPtr>& done() const { return done_; }
    // The done jobs' identities and what they made, in list order.
    const std::vector<std::string>& selectableIDs() const { return selectableIDs_; }
    std::vector<Path> doneOutputs() const;
    const Entry* entry(int row) const;
    // The row of a job, or -1.
    int rowOf(const std::string& jobID) const;
    // The row of an entry by its identity (a header's or a job's), or -1.
    int rowOfEntry(const std::string& entryID) const;
    // The entries before the rebuild, while the views handle its reset.
    const std::vector<Entry>& previousEntries() const { return previousEntries_; }

    // Whether the finished job's output is provably gone, by the last check of
    // its current output that came back while its row was shown.
    bool ausgabeNachweislichWeg(const Job& job) const;
    // The row is on screen: checks its output off the main thread unless the
    // current output was checked since it came on screen.
    void rowShown(const Job& job);
    // Rows that left the screen check again when they come back.
    void keepChecksOnly(const std::set<std::string>& shownIDs);

    // While the pointer is over the list its rows stay where they are, so that
    // a click lands on the row it was aimed at: a job that changes its phase
    // is repainted in place, and the reordering waits for the release.
    void holdOrder(bool held);
    bool holdsOrder() const { return orderHeld_; }

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;

Q_SIGNALS:
    // The selectable jobs (done, in list order) changed.
    void selectableIDsChanged();
    // A done job made another file or folder than it planned.
    void doneOutputsChanged();
    // The entries were rebuilt.
    void rebuilt();
    // A row looks different at the same height.
    void rowNeedsPaint(int row);

private:
    struct RowCheck {
        std::optional<Path> url;
        bool missing = false;
        std::uint64_t token = 0;
    };

    void rebuild();
    void rebuildUnlessHeld();
    void watch(const JobPtr& job);
    void jobChanged(Job* job, bool mayReorder, bool mayResize);

    JobManager& manager_;
    bool orderHeld_ = false;
    bool rebuildHeld_ = false;
    std::vector<JobPtr> active_;
    std::vector<JobPtr> completed_;
    std::vector<JobPtr> done_;
    std::vector<std::string> selectableIDs_;
    std::vector<Entry> entries_;
    std::vector<Entry> previousEntries_;
    std::unordered_map<std::string, int> rows_;
    // The phase and finish time each watched job had at the last rebuild.
    struct Seen {
        JobListPhase phase;
        std::optional<Job::Clock::time_point> finishedAt;
    };
    std::unordered_map<Job*, Seen> watched_;
    std::unordered_map<std::string, RowCheck> checks_;
    std::uint64_t nextToken_ = 0;
};

}  // namespace tarvello
