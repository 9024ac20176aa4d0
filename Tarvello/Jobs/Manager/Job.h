#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <utility>
#include <set>
#include <stop_token>
#include <string>
#include <vector>

#include <QtCore/QObject>

#include "Tarvello/AAF/AAFExportJobPayload.h"
#include "Tarvello/Foundation/Output/AAFExportPipeline.h"
#include "Tarvello/Inserts/InsertsConfig.h"
#include "Tarvello/Jobs/Manager/JobHandles.h"
#include "Tarvello/Jobs/Manager/JobState.h"
#include "Tarvello/Jobs/Recovery/JobRecoveryRecordOwner.h"
#include "Tarvello/Jobs/Recovery/JobRecoveryStore.h"
#include "Tarvello/Jobs/Recovery/SecurityScopedAccess.h"
#include "Tarvello/Matching/ZizurOrerQuality.h"
#include "Tarvello/Media/Export/AudioConversionPlan.h"
#include "Tarvello/Media/Export/ExtractAudioVariant.h"
#include "Tarvello/Media/LengthResolution.h"
#include "Tarvello/Media/Video/VideoConversionPlan.h"
#include "Tarvello/NameShift/NameShiftSourceRename.h"
#include "Tarvello/StackSum/StackSumRouting.h"
#include "Tarvello/Vadezi/DCP/DCPAuthoringPlan.h"
#include "VadeziMixer/Engine/VadeziUpmixConfiguration.h"

namespace tarvello {

// Everything a creator gives a job; the rest starts as a new job's does.
struct JobSpec {
    std::string displayName{};
    std::optional<std::filesystem::path> sourceVideoURL{};
    std::optional<std::filesystem::path> sourceAudioURL{};
    std::filesystem::path outputURL{};
    std::optional<AudioConversionPlan> audioPlan{};
    std::optional<VideoConversionPlan> videoPlan{};
    std::optional<AAFExportJobPayload> aafExport{};
    std::optional<LengthResolution> lengthResolution{};
    bool isAudioExtraction = false;
    bool isAudioCopy = false;
    bool isStackSum = false;
    std::optional<ExtractAudioVariant> extractVariant{};
    std::vector<std::filesystem::path> additionalTrackURLs{};
    std::optional<std::string> temporaryOutputAccessID{};
    std::optional<std::string> sharedStackSumGroupID{};
    std::optional<InsertsConfig> stackSumInsertsConfig{};
    std::optional<StackSumRouting> stackSumRouting{};
    std::optional<ZizurOrerQuality> zizurOrerQuality{};
    std::vector<std::filesystem::path> duckSpeechTrackURLs{};
    std::optional<VadeziUpmixConfiguration> vadeziUpmix{};
    std::optional<DCPAuthoringPlan> dcpPlan{};
    std::shared_ptr<RecoveryScopeOwner> recoveryScopeOwner{};
    std::shared_ptr<JobRecoveryRecordOwner> recoveryRecordOwner{};
    // The process's store unless a test gives its own.
    std::shared_ptr<JobRecoveryStore> recoveryStore{};
    // What the source-rename order's tokens describe: the moment (now when
    // none) and the place in a numbered batch.
    std::optional<std::chrono::system_clock::time_point> nameShiftDate{};
    std::optional<std::int64_t> nameShiftSequence{};
    // A job that must never rename its source, whatever the renaming scope says.
    bool keepsSourceName = false;
};

// One unit of work in the job list. Lives on the main thread; its state decides
// its list phase, and reaching an end state gives up its recovery protection.
class Job : public QObject {
    Q_OBJECT

public:
    using Clock = std::chrono::system_clock;

    explicit Job(JobSpec spec);
    ~Job() override;

    // Fixed at creation.
    const std::string& id() const { return id_; }
    const std::string& displayName() const { return spec_.displayName; }
    const std::optional<std::filesystem::path>& sourceVideoURL() const { return spec_.sourceVideoURL; }
    const std::optional<std::filesystem::path>& sourceAudioURL() const { return spec_.sourceAudioURL; }
    const std::filesystem::path& outputURL() const { return spec_.outputURL; }
    const std::optional<AudioConversionPlan>& audioPlan() const { return spec_.audioPlan; }
    const std::optional<VideoConversionPlan>& videoPlan() const { return spec_.videoPlan; }
    const std::optional<AAFExportJobPayload>& aafExport() const { return spec_.aafExport; }
    const std::optional<LengthResolution>& lengthResolution() const { return spec_.lengthResolution; }
    bool isAudioExtraction() const { return spec_.isAudioExtraction; }
    bool isAudioCopy() const { return spec_.isAudioCopy; }
    bool isStackSum() const { return spec_.isStackSum; }
    const std::optional<ExtractAudioVariant>& extractVariant() const { return spec_.extractVariant; }
    const std::vector<std::filesystem::path>& additionalTrackURLs() const { return spec_.additionalTrackURLs; }
    const std::optional<std::string>& temporaryOutputAccessID() const { return spec_.temporaryOutputAccessID; }
    const std::optional<std::string>& sharedStackSumGroupID() const { return spec_.sharedStackSumGroupID; }
    const std::optional<InsertsConfig>& stackSumInsertsConfig() const { return spec_.stackSumInsertsConfig; }
    const std::optional<StackSumRouting>& stackSumRouting() const { return spec_.stackSumRouting; }
    const std::optional<ZizurOrerQuality>& zizurOrerQuality() const { return spec_.zizurOrerQuality; }
    const std::vector<std::filesystem::path>& duckSpeechTrackURLs() const { return spec_.duckSpeechTrackURLs; }
    const std::optional<VadeziUpmixConfiguration>& vadeziUpmix() const { return spec_.vadeziUpmix; }
    const std::optional<DCPAuthoringPlan>& dcpPlan() const { return spec_.dcpPlan; }
    const std::optional<std::set<std::filesystem::path>>& aafInputURLs() const { return aafInputURLs_; }
    const std::shared_ptr<JobRecoveryStore>& recoveryStore() const { return spec_.recoveryStore; }
    // The order to rename the source audio once the job is done with it: set at
    // creation when renaming of sources is in effect for an audio-only job.
    const std::optional<NameShiftSourceRename>& sourceRename() const { return sourceRename_; }

    // Kept until the job ends; not observed.
    const std::shared_ptr<RecoveryScopeOwner>& recoveryScopeOwner() const { return spec_.recoveryScopeOwner; }
    const std::shared_ptr<JobRecoveryRecordOwner>& recoveryRecordOwner() const { return spec_.recoveryRecordOwner; }

    // Observed: each setter notifies only on a real change.
    const JobState& state() const { return state_; }
    // Notifies on change, then runs the transition effects on every assignment.
    void setState(JobState state);
    JobListPhase listPhase() const { return listPhase_; }
    const std::vector<std::string>& notes() const { return notes_; }
    void setNotes(std::vector<std::string> notes);
    const std::optional<Clock::time_point>& finishedAt() const { return finishedAt_; }
    void setFinishedAt(std::optional<Clock::time_point> when);
    // The running work's handle; a job without one has never started.
    const std::shared_ptr<std::stop_source>& task() const { return task_; }
    void setTask(std::shared_ptr<std::stop_source> task);
    const std::optional<std::filesystem::path>& producedURL() const { return producedURL_; }
    void setProducedURL(std::optional<std::filesystem::path> url);
    double audioStartOffset() const { return audioStartOffset_; }
    void setAudioStartOffset(double seconds);
    const std::optional<PreparedJobProfile>& preparedProfile() const { return preparedProfile_; }
    void setPreparedProfile(std::optional<PreparedJobProfile> profile);
    bool profilePreparationStarted() const { return profilePreparationStarted_; }
    void setProfilePreparationStarted(bool started);
    const std::optional<std::filesystem::path>& renamedSourceURL() const { return renamedSourceURL_; }
    void setRenamedSourceURL(std::optional<std::filesystem::path> url);
    const std::optional<std::string>& pendingSourceRenameNote() const { return pendingSourceRenameNote_; }
    // What the renamed source was right after its rename, so that an undo never
    // moves a file that took its place. Not observed.
    const std::optional<std::vector<std::uint8_t>>& renamedSourceIdentity() const { return renamedSourceIdentity_; }
    void setRenamedSourceIdentity(std::optional<std::vector<std::uint8_t>> identity) {
        renamedSourceIdentity_ = std::move(identity);
    }
    void setPendingSourceRenameNote(std::optional<std::string> note);
    bool aafCleanupDeferred() const { return aafCleanupDeferred_; }
    void setAAFCleanupDeferred(bool deferred);
    const std::optional<AAFExportPipeline::Phase>& aafExportPhase() const { return aafExportPhase_; }
    // A lossy delivery encoded again to hold its ceiling: the pass it is in
    // and the passes it may take; none before and after.
    const std::optional<std::pair<int, int>>& encodingPass() const { return encodingPass_; }
    void setEncodingPass(std::optional<std::pair<int, int>> pass);
    void setAAFExportPhase(std::optional<AAFExportPipeline::Phase> phase);
    const std::optional<AAFExportVerification::Summary>& aafVerificationSummary() const { return aafVerificationSummary_; }
    void setAAFVerificationSummary(std::optional<AAFExportVerification::Summary> summary);
    // An export's owner is made once its record is archived, after the job exists.
    void setRecoveryRecordOwner(std::shared_ptr<JobRecoveryRecordOwner> owner) {
        spec_.recoveryRecordOwner = std::move(owner);
    }

    // The files the job reads (URLs as stored, not standardized).
    std::set<std::filesystem::path> inputURLs() const;
    // The job's result is no picture.
    bool isNonVideoOutput() const;

Q_SIGNALS:
    void stateChanged();
    void listPhaseChanged();
    void notesChanged();
    void finishedAtChanged();
    void taskChanged();
    void producedURLChanged();
    void audioStartOffsetChanged();
    void preparedProfileChanged();
    void profilePreparationStartedChanged();
    void renamedSourceURLChanged();
    void pendingSourceRenameNoteChanged();
    void aafCleanupDeferredChanged();
    void aafExportPhaseChanged();
    void encodingPassChanged();
    void aafVerificationSummaryChanged();

private:
    std::set<std::filesystem::path> ordinaryInputs() const;
    void planSourceRename();

    std::string id_;
    JobSpec spec_;
    std::optional<std::set<std::filesystem::path>> aafInputURLs_;
    std::optional<NameShiftSourceRename> sourceRename_;
    JobState state_;
    JobListPhase listPhase_ = JobListPhase::waiting;
    std::vector<std::string> notes_;
    std::optional<Clock::time_point> finishedAt_;
    std::shared_ptr<std::stop_source> task_;
    std::optional<std::filesystem::path> producedURL_;
    double audioStartOffset_ = 0;
    std::optional<PreparedJobProfile> preparedProfile_;
    bool profilePreparationStarted_ = false;
    std::optional<std::filesystem::path> renamedSourceURL_;
    std::optional<std::string> pendingSourceRenameNote_;
    std::optional<std::vector<std::uint8_t>> renamedSourceIdentity_;
    bool aafCleanupDeferred_ = false;
    std::optional<AAFExportPipeline::Phase> aafExportPhase_;
    std::optional<std::pair<int, int>> encodingPass_;
    std::optional<AAFExportVerification::Summary> aafVerificationSummary_;
};

using JobPtr = std::shared_ptr<Job>;

}  // namespace tarvello
