#include "Tarvello/Jobs/Manager/Job.h"

#include "Platform/Files/FileOps.h"
#include "Platform/Localization/Localization.h"
#include "Tarvello/Media/Export/AudioListWorkFolder.h"
#include "Tarvello/NameShift/NameShiftActivation.h"

namespace tarvello {
namespace {

// Stores and notifies only when the value really changes.
template <class T, class Signal>
void assign(Job* job, T& field, T value, Signal signal) {
    if (field == value) return;
    field = std::move(value);
    Q_EMIT (job->*signal)();
}

}  // namespace

Job::Job(JobSpec spec) : id_(makeUUIDString()), spec_(std::move(spec)) {
    if (!spec_.recoveryStore) spec_.recoveryStore = JobRecoveryStore::sharedPointer();
    if (spec_.aafExport) {
        auto inputs = spec_.aafExport->inputURLs();
        inputs.merge(ordinaryInputs());
        aafInputURLs_ = std::move(inputs);
    }
    planSourceRename();
}

// Only audio-only jobs that read their source as it is rename it, and never
// the application's own work files.
void Job::planSourceRename() {
    if (!spec_.sourceAudioURL || spec_.sourceVideoURL || spec_.isAudioCopy || spec_.aafExport || spec_.dcpPlan ||
        spec_.keepsSourceName)
        return;
    if (isInAudioListWorkFolder(*spec_.sourceAudioURL)) return;
    const auto activation = NameShiftActivation::current();
    if (!activation || !activation->renamesSources) return;
    sourceRename_ = NameShiftSourceRename{activation->rules, spec_.nameShiftDate.value_or(Clock::now()),
                                          spec_.nameShiftSequence};
    const auto outcome = sourceRename_->newName(*spec_.sourceAudioURL, std::nullopt);
    if (outcome.kind != NameShiftSourceRename::Outcome::Case::rename) return;
    pendingSourceRenameNote_ = localizedFormat("nameShift.job.sourceWillRename", {outcome.name});
    notes_.push_back(*pendingSourceRenameNote_);
}

Job::~Job() = default;

void Job::setState(JobState state) {
    const bool changed = !(state_ == state);
    state_ = std::move(state);
    if (changed) Q_EMIT stateChanged();
    // The effects run on every assignment, an equal one included.
    assign(this, listPhase_, state_.listPhase(), &Job::listPhaseChanged);
    if (!state_.isTerminal()) return;
    if (!spec_.aafExport) {
        if (spec_.recoveryStore) spec_.recoveryStore->remove(id_);
        spec_.recoveryScopeOwner.reset();
    } else {
        // The record owner removes the archived record itself once nobody holds it.
        spec_.recoveryRecordOwner.reset();
        spec_.recoveryScopeOwner.reset();
    }
}

void Job::setNotes(std::vector<std::string> notes) { assign(this, notes_, std::move(notes), &Job::notesChanged); }
void Job::setFinishedAt(std::optional<Clock::time_point> when) { assign(this, finishedAt_, when, &Job::finishedAtChanged); }
void Job::setAAFExportPhase(std::optional<AAFExportPipeline::Phase> phase) {
    assign(this, aafExportPhase_, phase, &Job::aafExportPhaseChanged);
}
void Job::setEncodingPass(std::optional<std::pair<int, int>> pass) {
    assign(this, encodingPass_, pass, &Job::encodingPassChanged);
}
void Job::setAAFVerificationSummary(std::optional<AAFExportVerification::Summary> summary) {
    assign(this, aafVerificationSummary_, summary, &Job::aafVerificationSummaryChanged);
}
void Job::setTask(std::shared_ptr<std::stop_source> task) { assign(this, task_, std::move(task), &Job::taskChanged); }
void Job::setProducedURL(std::optional<std::filesystem::path> url) {
    assign(this, producedURL_, std::move(url), &Job::producedURLChanged);
}
void Job::setAudioStartOffset(double seconds) { assign(this, audioStartOffset_, seconds, &Job::audioStartOffsetChanged); }
void Job::setPreparedProfile(std::optional<PreparedJobProfile> profile) {
    assign(this, preparedProfile_, std::move(profile), &Job::preparedProfileChanged);
}
void Job::setProfilePreparationStarted(bool started) {
    assign(this, profilePreparationStarted_, started, &Job::profilePreparationStartedChanged);
}
void Job::setRenamedSourceURL(std::optional<std::filesystem::path> url) {
    assign(this, renamedSourceURL_, std::move(url), &Job::renamedSourceURLChanged);
}
void Job::setPendingSourceRenameNote(std::optional<std::string> note) {
    assign(this, pendingSourceRenameNote_, std::move(note), &Job::pendingSourceRenameNoteChanged);
}
void Job::setAAFCleanupDeferred(bool deferred) {
    assign(this, aafCleanupDeferred_, deferred, &Job::aafCleanupDeferredChanged);
}

std::set<std::filesystem::path> Job::ordinaryInputs() const {
    std::set<std::filesystem::path> inputs(spec_.additionalTrackURLs.begin(), spec_.additionalTrackURLs.end());
    if (spec_.sourceVideoURL) inputs.insert(*spec_.sourceVideoURL);
    if (spec_.sourceAudioURL) inputs.insert(*spec_.sourceAudioURL);
    if (spec_.dcpPlan) {
        inputs.insert(spec_.dcpPlan->picture.url);
        for (const auto& [slot, file] : spec_.dcpPlan->audioSlots) inputs.insert(file);
    }
    return inputs;
}

std::set<std::filesystem::path> Job::inputURLs() const { return aafInputURLs_ ? *aafInputURLs_ : ordinaryInputs(); }

bool Job::isNonVideoOutput() const {
    return spec_.aafExport || spec_.isAudioExtraction || spec_.isAudioCopy ||
           (spec_.extractVariant && *spec_.extractVariant != ExtractAudioVariant::toAudioList);
}

}  // namespace tarvello
