/*
 * Sorts the manager's jobs into an active and a completed section and serves them as the flat rows
 * of a list view, headers included. rebuild() derives sections, entries, selectable ids and the
 * row map together inside one model reset, so they agree with each other whenever a view reads
 * them. Signals of single jobs go through jobChanged(), which chooses between a rebuild, a new
 * layout and a plain repaint. While holdOrder() is on, a rebuild that a job asks for is remembered
 * and run on release. Output checks run beside this and find their row again by job id and token.
 */
#include "Tarvello/App/MainView/JobListModel.h"

#include <algorithm>

#include <QtCore/QFuture>

#include "Platform/Localization/Localization.h"
#include "Tarvello/App/MainView/JobRowDelegate.h"
#include "Tarvello/Jobs/Manager/JobManager.h"
#include "Tarvello/Jobs/OutputDelivery/OutputVisibility.h"

namespace tarvello {

namespace {

// Any other phase puts a job in the completed section, which is why doneJobs() has to filter that
// section once more.
bool isActivePhase(JobListPhase phase) { return phase == JobListPhase::waiting || phase == JobListPhase::running; }

}  // namespace

// Job ids share one namespace with the two header strings. rowOfEntry() compares with the headers
// first, so no job may carry either string as its id.
std::string JobListModel::Entry::id() const {
    switch (kind) {
    case Kind::activeHeader: return "header:active";
    case Kind::completedHeader: return "header:completed";
    case Kind::job: return job->id();
    }
    return {};
}

JobListModel::JobListModel(JobManager& manager, QObject* parent) : QAbstractListModel(parent), manager_(manager) {
    // Jobs added or removed show at once; only the moves of finishing jobs wait.
    connect(&manager, &JobManager::jobsChanged, this, &JobListModel::rebuild);
    // The manager may already hold jobs, and no jobsChanged would announce those.
    rebuild();
}

JobListModel::~JobListModel() = default;

std::vector<JobPtr> JobListModel::activeJobs(const std::vector<JobPtr>& jobs) {
    // Two buckets keep the manager's order inside each phase: waiting w1, running r1, waiting w2,
    // running r2 comes out as r1, r2, w1, w2.
    std::vector<JobPtr> running, waiting;
    for (const auto& job : jobs) {
        if (job->listPhase() == JobListPhase::running) running.push_back(job);
        else if (job->listPhase() == JobListPhase::waiting) waiting.push_back(job);
    }
    running.insert(running.end(), waiting.begin(), waiting.end());
    return running;
}

std::vector<JobPtr> JobListModel::completedJobs(const std::vector<JobPtr>& jobs) {
    // The position in the manager's list travels with the job, because the sort needs it to break
    // ties.
    std::vector<std::pair<std::size_t, JobPtr>> paired;
    for (std::size_t i = 0; i < jobs.size(); ++i)
        if (!isActivePhase(jobs[i]->listPhase())) paired.emplace_back(i, jobs[i]);
    // Latest finish first; a missing date is the distant past; on a tie the later job in the list first.
    std::stable_sort(paired.begin(), paired.end(), [](const auto& a, const auto& b) {
        const auto& da = a.second->finishedAt();
        const auto& db = b.second->finishedAt();
        const auto ta = da.value_or(Job::Clock::time_point::min());
        const auto tb = db.value_or(Job::Clock::time_point::min());
        if (ta != tb) return ta > tb;
        // Two jobs without a date both count as the earliest time and so tie: positions 2 and 5
        // are listed as 5, then 2.
        return a.first > b.first;
    });
    std::vector<JobPtr> completed;
    completed.reserve(paired.size());
    for (auto& [offset, job] : paired) completed.push_back(std::move(job));
    return completed;
}

std::vector<JobPtr> JobListModel::doneJobs(const std::vector<JobPtr>& completed) {
    std::vector<JobPtr> done;
    for (const auto& job : completed)
        if (job->listPhase() == JobListPhase::done) done.push_back(job);
    return done;
}

std::vector<JobListModel::Entry> JobListModel::entriesOf(const std::vector<JobPtr>& active,
                                                         const std::vector<JobPtr>& completed) {
    std::vector<Entry> entries;
    entries.reserve(active.size() + completed.size() + 2);
    const auto section = [&](Entry::Kind header, const std::vector<JobPtr>& jobs) {
        // An empty section gets no header. rowOfEntry() relies on this when it computes header
        // rows from the section sizes.
        if (jobs.empty()) return;
        entries.push_back({header, nullptr, false});
        for (const auto& job : jobs) entries.push_back({Entry::Kind::job, job, job == jobs.back()});
    };
    section(Entry::Kind::activeHeader, active);
    section(Entry::Kind::completedHeader, completed);
    if (!entries.empty()) {
        // These two flags concern the whole list, not a section. The front entry is a header and
        // the back entry a job, since a header is added only together with jobs.
        entries.front().first = true;
        entries.back().last = true;
    }
    return entries;
}

std::optional<JobListModel::Path> JobListModel::rowOutputURL(const Job& job) {
    if (job.state().kind != JobState::Case::done) return std::nullopt;
    return outputOf(job);
}

const JobListModel::Entry* JobListModel::entry(int row) const {
    // Callers pass the row of an invalid index, -1, straight in and get null. The pointer leads
    // into entries_, so it must not be kept across a rebuild.
    if (row < 0 || row >= static_cast<int>(entries_.size())) return nullptr;
    return &entries_[static_cast<std::size_t>(row)];
}

std::vector<JobListModel::Path> JobListModel::doneOutputs() const {
    std::vector<Path> outputs;
    outputs.reserve(done_.size());
    for (const auto& job : done_) outputs.push_back(outputOf(*job));
    return outputs;
}

// With three active jobs the active header is row 0, the jobs are rows 1 to 3 and the completed
// header is row 4, which is the size plus one.
int JobListModel::rowOfEntry(const std::string& entryID) const {
    if (entryID == Entry{Entry::Kind::activeHeader}.id()) return active_.empty() ? -1 : 0;
    if (entryID == Entry{Entry::Kind::completedHeader}.id())
        return completed_.empty() ? -1 : static_cast<int>(active_.empty() ? 0 : active_.size() + 1);
    return rowOf(entryID);
}

int JobListModel::rowOf(const std::string& jobID) const {
    const auto it = rows_.find(jobID);
    return it == rows_.end() ? -1 : it->second;
}

void JobListModel::rebuild() {
    // A full rebuild, whatever caused it, also settles one that was waiting for the release.
    rebuildHeld_ = false;
    const std::vector<std::string> before = std::move(selectableIDs_);
    const auto& jobs = manager_.jobs();
    std::unordered_map<Job*, Seen> seen;
    seen.reserve(jobs.size());
    for (const auto& job : jobs) {
        // A job is connected once. A second watch() would deliver each of its signals twice.
        if (!watched_.contains(job.get())) watch(job);
        seen.emplace(job.get(), Seen{job->listPhase(), job->finishedAt()});
    }
    // The raw pointers can still be used here because active_ and completed_ hold these jobs until
    // they are reassigned below.
    for (const auto& [job, old] : watched_)
        if (!seen.contains(job)) disconnect(job, nullptr, this, nullptr);
    watched_ = std::move(seen);

    beginResetModel();
    active_ = activeJobs(jobs);
    completed_ = completedJobs(jobs);
    done_ = doneJobs(completed_);
    selectableIDs_.clear();
    selectableIDs_.reserve(done_.size());
    for (const auto& job : done_) selectableIDs_.push_back(job->id());
    // Slots of modelReset run inside endResetModel() and may compare the old entries with the new
    // ones, as JobListView::keepScrollAnchor() does.
    previousEntries_ = std::move(entries_);
    entries_ = entriesOf(active_, completed_);
    rows_.clear();
    rows_.reserve(entries_.size());
    for (std::size_t i = 0; i < entries_.size(); ++i)
        if (entries_[i].job) rows_.emplace(entries_[i].job->id(), static_cast<int>(i));
    std::erase_if(checks_, [&](const auto& check) { return !rows_.contains(check.first); });
    endResetModel();
    // Kept for the views' reset handlers only: removed jobs are not held on to.
    previousEntries_.clear();
    // Sent after the reset, so that receivers can look up rows in the new list. The selectable ids
    // are announced last, and only if their content or order differs.
    Q_EMIT rebuilt();
    if (selectableIDs_ != before) Q_EMIT selectableIDsChanged();
}

void JobListModel::holdOrder(bool held) {
    if (orderHeld_ == held) return;
    orderHeld_ = held;
    // However many jobs asked during the hold, the release runs a single rebuild, and none if
    // nobody asked.
    if (held || !rebuildHeld_) return;
    rebuildHeld_ = false;
    rebuild();
}

void JobListModel::rebuildUnlessHeld() {
    if (!orderHeld_) {
        rebuild();
        return;
    }
    rebuildHeld_ = true;
}

void JobListModel::watch(const JobPtr& job) {
    // The connections capture the raw pointer, not the JobPtr, so that watching a job does not
    // keep it alive.
    Job* raw = job.get();
    // A row changes its height only with its phase (which rebuilds the list),
    // its notes or the pass its encoding is in.
    connect(raw, &Job::stateChanged, this, [this, raw] { jobChanged(raw, true, false); });
    connect(raw, &Job::listPhaseChanged, this, [this, raw] { jobChanged(raw, true, false); });
    connect(raw, &Job::finishedAtChanged, this, [this, raw] { jobChanged(raw, true, false); });
    connect(raw, &Job::notesChanged, this, [this, raw] { jobChanged(raw, false, true); });
    connect(raw, &Job::encodingPassChanged, this, [this, raw] { jobChanged(raw, false, true); });
    connect(raw, &Job::producedURLChanged, this, [this, raw] {
        if (std::any_of(done_.begin(), done_.end(), [&](const JobPtr& job) { return job.get() == raw; }))
            Q_EMIT doneOutputsChanged();
        jobChanged(raw, false, false);
    });
}

void JobListModel::jobChanged(Job* job, bool mayReorder, bool mayResize) {
    if (mayReorder) {
        // Compares with the values of the last rebuild. Running then and done now asks for a
        // rebuild, while a progress tick in the same phase falls through to the repaint. During a
        // hold the old values stay, so later signals ask again, which merely sets the flag once
        // more.
        const auto it = watched_.find(job);
        if (it != watched_.end() &&
            (it->second.phase != job->listPhase() || it->second.finishedAt != job->finishedAt())) {
            rebuildUnlessHeld();
            // Held: the row shows its new phase in place, at its height.
            if (!orderHeld_) return;
        }
    }
    const int row = rowOf(job->id());
    if (row < 0) return;
    const QModelIndex at = index(row);
    // The list view lays out every row on any change of data; a progress tick
    // only needs its row painted again.
    if (mayResize) Q_EMIT dataChanged(at, at);
    else Q_EMIT rowNeedsPaint(row);
}

// False also covers a job that is not done, a check still running and a result that belongs to an
// earlier output path.
bool JobListModel::ausgabeNachweislichWeg(const Job& job) const {
    const auto url = rowOutputURL(job);
    if (!url) return false;
    const auto it = checks_.find(job.id());
    return it != checks_.end() && it->second.url == url && it->second.missing;
}

void JobListModel::rowShown(const Job& job) {
    const auto url = rowOutputURL(job);
    if (!url) {
        // A job that is no longer done forgets its check, so its next finish is checked again even
        // at the same path.
        checks_.erase(job.id());
        return;
    }
    auto& check = checks_[job.id()];
    // Also returns while the check for this path is still running, so repeated paints start it
    // once. A fresh entry has no url and never matches.
    if (check.url == url) return;
    // A new check replaces the one still running for an older output.
    check = RowCheck{url, false, ++nextToken_};
    const std::uint64_t token = check.token;
    // The result is handled in this object's thread. The entry may be gone or replaced by then: if
    // check 1 was for an older path and check 2 has started, the answer carrying token 1 is
    // dropped.
    Fertigmeldung::isOutputMissing(*url).then(this, [this, id = job.id(), token](bool missing) {
        const auto found = checks_.find(id);
        if (found == checks_.end() || found->second.token != token) return;
        found->second.missing = missing;
        if (!missing) return;
        const int row = rowOf(id);
        if (row >= 0) Q_EMIT rowNeedsPaint(row);
    });
}

void JobListModel::keepChecksOnly(const std::set<std::string>& shownIDs) {
    std::erase_if(checks_, [&](const auto& check) { return !shownIDs.contains(check.first); });
}

int JobListModel::rowCount(const QModelIndex& parent) const {
    // The list is flat, so a valid parent has no children.
    return parent.isValid() ? 0 : static_cast<int>(entries_.size());
}

QVariant JobListModel::data(const QModelIndex& index, int role) const {
    const Entry* found = entry(index.row());
    if (!found) return {};
    if (role == Qt::DisplayRole || role == Qt::AccessibleTextRole) {
        if (found->job) return QString::fromStdString(found->job->displayName());
        return QString::fromStdString(
            localized(found->kind == Entry::Kind::activeHeader ? "jobs.section.active" : "jobs.section.completed"));
    }
    if (role == Qt::AccessibleDescriptionRole && found->job) {
        const JobState& state = found->job->state();
        if (state.kind == JobState::Case::failed)
            return QString::fromStdString(localized("status.failed") + ": " + state.reason);
        QStringList lines;
        for (const QString& line : JobRowDelegate::detailLines(*found->job)) lines << line;
        return lines.join(QStringLiteral(", "));
    }
    return {};
}

}  // namespace tarvello
