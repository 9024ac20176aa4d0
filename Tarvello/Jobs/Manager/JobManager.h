#pragma once

#include <cstdint>
#include <deque>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <QtCore/QObject>
#include <QtCore/QPointer>
// moc cannot parse the coroutine headers; it needs none of them.
#ifndef Q_MOC_RUN
#include <coroutine>

#include <QCoro/QCoroTask>

#include "Tarvello/Jobs/Manager/MatchedPairRequest.h"
#endif

#include "Platform/Errors/Cancellation.h"
#include "Tarvello/AAF/AAFPreparedProjectReference.h"
#include "Tarvello/AAF/AAFPreparedProjectStore.h"
#include "Tarvello/AAF/Worker/AAFExportPipelineRun.h"
#include "Tarvello/AAF/ExportPlan/AAFExportPlanBuild.h"
#include "Tarvello/Foundation/Resources/JobResourceBudget.h"
#include "Tarvello/Foundation/Resources/TaskLimiter.h"
#include "Tarvello/Jobs/Manager/DestinationFolderAccess.h"
#include "Tarvello/Jobs/Manager/Job.h"
#include "Tarvello/Jobs/Manager/JobManagerRecords.h"
#include "Tarvello/Jobs/Manager/JobThreads.h"
#include "Tarvello/Jobs/Manager/StallWatchdog.h"
#include "Tarvello/Jobs/Manager/MediaAdmission.h"
#include "Tarvello/Jobs/Manager/MediaJobRun.h"
#include "Tarvello/Jobs/Manager/JobSourceCheck.h"
#include "Tarvello/Jobs/Manager/MediaRecoveryResolution.h"
#include "Tarvello/Jobs/Manager/OutputReservation.h"
#include "Tarvello/Jobs/OutputDelivery/MatchedPairNaming.h"
#include "Tarvello/Jobs/Recovery/InputReadRegistry.h"
#include "Tarvello/Jobs/Recovery/JobRecoveryDescriptor.h"
#include "Tarvello/Jobs/Recovery/JobRecoveryStore.h"
#include "Tarvello/Jobs/OutputDelivery/OutputPlanner.h"
#include "Tarvello/Media/Loudness/GainBudget.h"
#include "Tarvello/StackSum/SharedStackSumRenderPool.h"
#include "VadeziMixer/Engine/VadeziSemanticTimeline.h"
#include "VadeziMixer/Engine/VadeziUpmixPhase.h"

namespace tarvello {

class LocalIntelligenceRuntime;
class DCPEssenceBackend;

// The one main-thread owner of all job bookkeeping: the job list and the run
// queue, admissions of requests still being prepared, the batch tally, output
// reservations, temporary output folders and the hand-over to crash recovery.
// Every member is used on the main thread unless it says otherwise.
class JobManager : public QObject {
    Q_OBJECT

public:
    using Path = std::filesystem::path;
    using PathSet = std::set<Path>;
    using Clock = std::chrono::system_clock;

    struct Dependencies {
        JobResourceBudget resourceBudget;
        std::shared_ptr<JobRecoveryStore> recoveryStore;  // the process's store when absent
        std::shared_ptr<const AAFPreparedProjectStore> aafProjectStore;
        std::shared_ptr<AAFExportWorkerClient> aafExportClient;
        TaskLimiter* aafAdmissionLimiter = nullptr;  // also the profiling limiter
    };

    explicit JobManager(Dependencies dependencies, QObject* parent = nullptr);
    ~JobManager() override;

    // Installed by the application state.
    std::function<void(const StapelBilanz&)> onStapelAbgeschlossen;
    std::function<void(std::int64_t)> onAktiveAuftraegeGeaendert;
    std::function<void()> onJobsBecameNonEmpty;
    std::function<void(const JobPtr&)> onJobFinished;
    std::function<void()> onInputReadFinished;

    // Overrides for tests and tools: the first replaces the built-in profiling
    // of queued jobs; the second receives every admitted job once its demand is
    // booked, in place of the runner of its kind.
    std::function<void()> queuedProfilePreparer;
    std::function<void(const JobPtr&)> jobRunner;
    // Ends a security scope that was started on a folder.
    std::function<void(const Path&)> stopSecurityScope;
    // Releases the shared stem-sum render of a group that lost its last job;
    // the process's render pool discards it unless replaced.
    std::function<void(const std::string&)> releaseSharedStackSumRender;
    // Whether output names are web-safe ("output.name.webSafe").
    std::function<bool()> webSafeNames;

    const JobResourceBudget& resourceBudget() const { return resourceBudget_; }
    const std::shared_ptr<JobRecoveryStore>& aafRecoveryStore() const { return store_; }
    const std::shared_ptr<const AAFPreparedProjectStore>& aafProjectStore() const { return projectStore_; }
    const std::shared_ptr<AAFExportWorkerClient>& aafExportClient() const { return exportClient_; }
    TaskLimiter& aafAdmissionLimiter() const { return *limiter_; }
    TaskLimiter& profilingLimiter() const { return *limiter_; }

    // The job list. Every change reports the active count, and a list that was
    // empty and is not any more calls onJobsBecameNonEmpty.
    const std::vector<JobPtr>& jobs() const { return jobs_; }
    void setJobs(std::vector<JobPtr> jobs);
    const std::vector<JobPtr>& queue() const { return queue_; }
    void setQueue(std::vector<JobPtr> queue);

    std::int64_t activeJobCount() const;
    bool hasUnfinishedWork() const;
    bool hasPendingAAFWork() const;
    const StapelBilanz& stapelBilanz() const { return stapelBilanz_; }
    // Books an ended job in the tally; true while unfinished work remains.
    bool recordJobOutcome(const JobPtr& job);
    // Ends the batch when nothing is unfinished; true while unfinished work remains.
    bool completeBatchIfIdle();

    // Admissions: every change reports the active count, then completes the
    // batch and resumes drain waiters when idle.
    const std::map<std::string, AdmissionBoxPtr>& aafAdmissions() const { return aafAdmissions_; }
    const std::map<std::string, AdmissionBoxPtr>& mediaAdmissions() const { return mediaAdmissions_; }
    void insertAAFAdmission(const std::string& id, AdmissionBoxPtr box);
    void removeAAFAdmission(const std::string& id);
    void insertMediaAdmission(const std::string& id, AdmissionBoxPtr box);
    void removeMediaAdmission(const std::string& id);

    // AAF export jobs whose recovery record owner is still alive.
    const std::set<std::string>& aafRecordOwners() const { return aafRecordOwners_; }
    void insertAAFRecordOwner(const std::string& id);
    void removeAAFRecordOwner(const std::string& id);

    // Returns once no admission and no AAF record owner is pending.
    QCoro::Task<> waitForAAFDrain();
    void resumeAAFDrainWaitersIfIdle();
    std::size_t aafDrainWaiterCount() const { return drainWaiters_.size(); }

    bool aafTerminationRequested() const { return aafTerminationRequested_; }
    void setAAFTerminationRequested(bool requested) { aafTerminationRequested_ = requested; }
    const std::string& cancellationGeneration() const { return cancellationGeneration_; }
    const std::string& folderAccessGeneration() const { return folderAccessGeneration_; }

    std::shared_ptr<InputReadRegistry> inputReaders();
    bool isSourceInUse(const Path& url);
    // Whether one of the jobs still reads the file (ended jobs do not, except AAF exports).
    static bool jobsUse(const Path& url, const std::vector<JobPtr>& jobs);
    std::shared_ptr<InputReadRegistry::Lease> leaseProjectManifests(const std::vector<AAFPreparedProjectReference>& projects);

    // List operations on ended jobs, cancel-all and the end of folder scopes.
    void remove(const JobPtr& job);
    void restoreJob(const JobPtr& job, std::int64_t index);
    void clearFinishedJobs();
    void cancelAll();
    void endDestinationFolderScopes();
    // Cancels everything and empties the list.
    void reset();
    // Cancels every job and admission that reads one of the files: by written
    // form at once, through links in a follow-up on a media I/O lane.
    void cancelJobsReading(PathSet urls);

    // Cancels one job: a waiting one completely, a running one by its task.
    void cancel(const JobPtr& job);
    // Cancels the jobs with one write of the recovery store.
    void cancelJobsInRecoveryBatch(const std::vector<JobPtr>& jobs);

    // Media admission: reads `sources` under a lease and counts as pending work
    // while `operation` runs with its continue check.
    using AdmissionOperation = std::function<QCoro::Task<PathSet>(std::function<bool()> mayContinue)>;
    QCoro::Task<PathSet> withMediaAdmission(PathSet sources, AdmissionOperation operation, std::stop_token stop = {});
    std::function<bool()> admissionMayContinue(AdmissionBoxPtr box, std::stop_token stop = {});
    // The task cancellation handler of an admission; any thread.
    static void handleAdmissionCancellation(AdmissionBoxPtr box, QPointer<JobManager> manager);
    void finishMediaAdmission(std::shared_ptr<InputReadRegistry::Lease> lease, const std::string& id);
    void closeMediaAdmission(std::shared_ptr<InputReadRegistry::Lease> lease,
                             const std::optional<std::string>& accessID, const std::string& id);

    // Temporary output folders.
    const std::map<std::string, TemporaryOutputAccessState>& temporaryOutputAccesses() const { return temporaryAccesses_; }
    std::string openTemporaryOutputAccess(const Path& folder, bool scopeStarted);
    void completeTemporaryOutputAccessSetup(const std::string& id);
    void retainTemporaryOutputAccess(const std::optional<std::string>& id);
    void releaseTemporaryOutputAccess(const std::optional<std::string>& id);
    void endTemporaryOutputAccessIfIdle(const std::string& id);

    // Destination folders granted in this run.
    const std::set<Path>& accessedFolders() const { return accessedFolders_; }
    void noteAccessedFolder(const Path& folder);
    std::string keepStartedFolderAccess(std::shared_ptr<SecurityScopedAccess> access);
    std::size_t startedSecurityScopedFolderCount() const { return startedFolders_.size(); }

    // Output reservations: a free name that no other job holds.
    QCoro::Task<Path> reserveOutputPath(Path url, bool reserveCompanion, std::function<bool()> isCancelled,
                                        std::stop_token stop = {});
    void releaseOutputReservation(const Path& url);
    const std::set<std::string>& reservedOutputPaths() const { return reservedPaths_; }
    const std::map<Path, std::set<std::string>>& reservedOutputKeys() const { return reservedKeys_; }
    const std::map<Path, Path>& reservedOutputCompanions() const { return reservedCompanions_; }

    // Records the prepared jobs for recovery, then lists and queues them.
    // Answers the primary sources of the committed jobs; never throws.
    QCoro::Task<PathSet> commitPreparedJobs(std::vector<JobPtr> preparedJobs, std::map<std::string, Path> sourceURLsByPath,
                                            std::shared_ptr<InputReadRegistry::Lease> lease, AdmissionBoxPtr admission,
                                            std::optional<std::string> sharedStackSumGroupID,
                                            std::function<PathSet(const PathSet&)> availableSources, bool pumpsQueue,
                                            std::optional<PathSet> outputURLsToRelease,
                                            std::function<void(const JobPtr&)> onJobCommitted, std::stop_token stop = {});
    // One job alone; throws CancellationError or a write failure when it was not committed.
    QCoro::Task<bool> commitSingleJob(JobPtr job, Path sourceURL, std::shared_ptr<InputReadRegistry::Lease> lease,
                                      AdmissionBoxPtr admission, std::stop_token stop = {});

    // The recoverable description of a job, or nothing (DCP, shared stem sum, no source).
    std::optional<JobRecoveryDescriptor> makeRecoveryDescriptor(const Job& job, bool includeBookmarks) const;

    // Shared stem-sum groups and the end-of-work pieces.
    const std::map<std::string, std::set<std::string>>& sharedStackSumGroupJobs() const { return stackSumGroups_; }
    void leaveSharedStackSumGroup(const JobPtr& job);
    const std::shared_ptr<void>& processingActivity() const { return processingActivity_; }
    void setProcessingActivity(std::shared_ptr<void> activity);
    void endProcessingActivityIfIdle();
    // Tombstones a cancelled export's record off the main thread; failures are logged.
    static QCoro::Task<> persistAAFCancellation(std::shared_ptr<JobRecoveryRecordOwner> owner);
    // True when no callback was called.
    static bool notifyInputReadFinishedTask(QPointer<JobManager> manager);

    // Scheduling.
    std::int64_t running() const { return running_; }
    const ResourceUsage& resourceUsage() const { return resourceUsage_; }
    const std::map<std::string, JobResourceDemand>& runningDemands() const { return runningDemands_; }
    // Starts as many queued jobs as fit the budget, first fit in queue order.
    void pumpQueue();
    void prepareQueuedProfiles();
    // Books the job's demand, marks it running and hands it to the runner.
    void startJob(const JobPtr& job);
    // Gives a started job's demand back.
    void releaseRunningDemand(const JobPtr& job);

    // Standardized (dot segments removed) and canonical (links resolved) forms.
    static Path standardized(const Path& url);
    static PathSet canonicalURLs(const PathSet& urls);

public:
    // Destination folder access.
    using PreparedFolderAccess = tarvello::PreparedFolderAccess;
    // Shows the folder chooser and answers the folder picked, or nothing when
    // the user cancelled. Installed by the main window; without one nothing is
    // ever chosen.
    using FolderChooser = std::function<QCoro::Task<std::optional<Path>>(FolderChooserRequest)>;
    FolderChooser folderChooser;
    // Where the granted folders' bookmarks are kept; the test-aware settings when unset.
    void setFolderBookmarkDefaults(std::shared_ptr<Defaults> defaults) { folderBookmarkDefaults_ = std::move(defaults); }
    std::shared_ptr<Defaults> folderBookmarkDefaults() const;

    // Whether jobs may write into `folder`: granted earlier in this run, by a
    // stored bookmark, by a write test or by a folder the user picks. Throws
    // CancellationError when stopped, terminating or when the folder scopes
    // ended meanwhile.
    QCoro::Task<bool> prepareFolderAccess(Path folder, std::function<bool()> isCancelled, std::stop_token stop = {});
    // One chooser at a time: a second request waits until the first closed.
    QCoro::Task<std::optional<Path>> chooseFolderPrompt(Path folder);
    // Stores what a probe or check found; whether the folder was granted.
    bool rememberFolderAccess(PreparedFolderAccess prepared, const Path& folder);
    bool isFolderChooserOpen() const { return folderChooserOpen_; }

    // Requeue of recovered jobs.
    using ResolvedMediaRecovery = tarvello::ResolvedMediaRecovery;
    using MediaRecoveryResolutionFailure = tarvello::MediaRecoveryResolutionFailure;
    // Puts the described jobs back into the queue, one after the other, under one
    // admission that reads their files; one entry per descriptor handled, in
    // order. Stopping withdraws the descriptors not yet handled. Never throws.
    QCoro::Task<std::vector<RecoveredEnqueueEntry>> requeueRecoveredJobs(std::vector<JobRecoveryDescriptor> descriptors,
                                                                         std::stop_token stop = {});
    // Withdraws the descriptors without making jobs; true when all went.
    QCoro::Task<bool> discardRecoveredJobs(std::vector<JobRecoveryDescriptor> descriptors);
    // The loop of requeueRecoveredJobs under an admission already registered.
    QCoro::Task<std::vector<RecoveredEnqueueEntry>> requeueRecoveredDescriptors(std::vector<JobRecoveryDescriptor> descriptors,
                                                                                AdmissionBoxPtr admission,
                                                                                std::stop_token stop = {});
    // Rebuilds one media job from its descriptor and hands it to the commit.
    QCoro::Task<RecoveredEnqueueResult> requeueRecoveredMediaJob(JobRecoveryDescriptor descriptor, AdmissionBoxPtr admission,
                                                                 RecoverySourceResolver resolver, std::stop_token stop = {});
    // A plain recovered export admitted again as a new job under a limiter slot.
    QCoro::Task<RecoveredEnqueueResult> requeueRecoveredAAFExport(JobRecoveryDescriptor descriptor, AdmissionBoxPtr admission);
    QCoro::Task<bool> withdrawRecoveredDescriptors(std::vector<JobRecoveryDescriptor> descriptors);
    void finishAdmission(const std::string& id);
    // The files the descriptors read: their sources and tracks, an export's inputs.
    static PathSet recoveryInputURLs(const std::vector<JobRecoveryDescriptor>& descriptors);

    // ---- Working-file custody
    // Whether a listed job reads the file: ended jobs only when they export a project.
    bool isJobInput(const Path& url) const;

Q_SIGNALS:
    void jobsChanged();
    // Writing into the folder stays refused after the folder chooser: the user
    // cancelled it or chose a folder that does not contain it.
    void folderAccessRefused(const QString& folder);
    void queueChanged();
    void admissionsChanged();
    void stapelBilanzChanged();
    void temporaryOutputAccessesChanged();
    void reservedOutputsChanged();
    void sharedStackSumGroupJobsChanged();
    void processingActivityChanged();
    void aafDrainWaitersChanged();
    void aafRecordOwnersChanged();
    void foldersChanged();
    void schedulingChanged();

public:
    // Media admission and audio file jobs.
    // The step that turns an admitted request into committed jobs: it gets the
    // plans resolved per source, the admission, its read lease and the caller's stop.
    using MediaPreparationStep = std::function<QCoro::Task<PathSet>(
        ResolvedSourcePlans, AdmissionBoxPtr, std::shared_ptr<InputReadRegistry::Lease>, std::stop_token)>;
    // Adapts the plan to each source, one after the other; a failure travels in
    // the map. Throws CancellationError only; any thread.
    static ResolvedSourcePlans resolveSourcePlans(const AudioConversionPlan& plan,
                                                  const std::vector<MediaAdmissionItem>& items, std::stop_token stop,
                                                  const SourcePlanResolver& resolver = {});
    // The exporter's bit-rate adaptation unless a test gives its own.
    SourcePlanResolver sourcePlanResolver;
    // Leases every input, counts as pending work and can be withdrawn as a whole
    // through `stop`; answers the sources of the committed jobs. Never throws.
    QCoro::Task<PathSet> enqueueMediaJobsResolvingPlans(std::optional<AudioConversionPlan> plan,
                                                        std::vector<MediaAdmissionItem> items, PathSet extraInputs,
                                                        std::optional<std::string> temporaryOutputAccessID,
                                                        MediaPreparationStep step, std::stop_token stop = {});
    // The same admission around the video conversion step.
    QCoro::Task<PathSet> enqueueJobsResolvingPlans(std::optional<AudioConversionPlan> plan,
                                                   std::vector<MediaAdmissionItem> items, PathSet extraInputs,
                                                   std::optional<std::string> temporaryOutputAccessID,
                                                   std::vector<std::pair<Path, Path>> pictures, VideoConversionPlan videoPlan,
                                                   std::function<PathSet(const PathSet&)> availableSources,
                                                   std::stop_token stop = {});
    // False once termination was asked for, the caller stopped or the admission was withdrawn.
    static bool isMediaAdmissionOpen(const JobManager* manager, const AdmissionBox& box, const std::stop_token& stop);
    // The body's result; CancellationError when the predicate says stop (asked twice first).
    template <class Body>
    static auto runUnlessStopped(const std::function<bool()>& stopped, Body&& body) {
        if (stopped && stopped()) throw CancellationError();
        if (stopped && stopped()) throw CancellationError();
        return std::forward<Body>(body)();
    }

    // Where an audio file job writes: folder, decorated and renamed name, the
    // effective plan's extension, first free variant on disk. Any thread.
    static Path planAudioFileOutputURL(const Path& source, const std::optional<AudioConversionPlan>& plan,
                                       const ResolvedSourcePlans& resolvedPlans, const std::optional<Path>& folder,
                                       const OutputPlanner::NameOptions& options, std::optional<std::int64_t> sequence);
    using AudioFileOutputNamer = std::function<Path(const Path&, const std::optional<AudioConversionPlan>&,
                                                    const ResolvedSourcePlans&, const std::optional<Path>&,
                                                    const OutputPlanner::NameOptions&, std::optional<std::int64_t>)>;
    // planAudioFileOutputURL unless a test watches what is asked of it; runs on a media I/O lane.
    AudioFileOutputNamer audioFileOutputNamer;
    // One job per audio file: untouched copies without a plan, else conversions.
    QCoro::Task<PathSet> prepareUntouchedJobs(ResolvedSourcePlans resolvedPlans, AdmissionBoxPtr admission,
                                              std::shared_ptr<InputReadRegistry::Lease> lease, std::vector<Path> sources,
                                              std::optional<AudioConversionPlan> plan, std::optional<Path> folder,
                                              OutputPlanner::NameOptions options,
                                              std::optional<std::string> temporaryOutputAccessID,
                                              std::optional<ExtractAudioVariant> extractVariant,
                                              std::optional<InsertsConfig> insertsConfig, std::stop_token stop = {});
    // Conversions whose names may number the sources for the renaming rules.
    QCoro::Task<PathSet> prepareNameShiftJobs(ResolvedSourcePlans resolvedPlans, AdmissionBoxPtr admission,
                                              std::shared_ptr<InputReadRegistry::Lease> lease, std::vector<Path> sources,
                                              std::optional<std::map<Path, std::int64_t>> sequenceNumbers,
                                              AudioConversionPlan plan, std::optional<Path> folder,
                                              OutputPlanner::NameOptions options, std::optional<InsertsConfig> insertsConfig,
                                              std::stop_token stop = {});
    // One extraction job per (picture, proposed output).
    QCoro::Task<PathSet> prepareExtractionJobs(ResolvedSourcePlans resolvedPlans, AdmissionBoxPtr admission,
                                               std::shared_ptr<InputReadRegistry::Lease> lease,
                                               std::vector<std::pair<Path, Path>> sources, bool folderGiven,
                                               std::optional<std::string> temporaryOutputAccessID,
                                               std::optional<AudioConversionPlan> plan,
                                               std::optional<ExtractAudioVariant> variant,
                                               std::optional<InsertsConfig> insertsConfig,
                                               std::function<PathSet(const PathSet&)> availableSources,
                                               std::stop_token stop = {});
    // One video conversion job per (picture, planned output).
    QCoro::Task<PathSet> makeEnqueuedJobs(AdmissionBoxPtr admission, std::shared_ptr<InputReadRegistry::Lease> lease,
                                          std::vector<std::pair<Path, Path>> items, VideoConversionPlan videoPlan,
                                          std::function<PathSet(const PathSet&)> sourceSetHandler,
                                          std::stop_token stop = {});
    // A job that failed before it could be prepared, so that the failure is listed.
    JobPtr makeMediaJob(const Path& source, const Path& output, const std::optional<AudioConversionPlan>& plan,
                        const std::exception_ptr& error) const;
    // Note lines of a job: its length remedy, a DNx proxy profile, its loudness result.
    static std::vector<std::string> lengthResolutionNotes(const Path& sourceVideo, const Path& output,
                                                          const std::optional<LengthResolution>& resolution);
    static std::vector<std::string> dnxProxyNotes(const std::optional<VideoConversionPlan>& plan);
    static std::vector<std::string> loudnessNotes(const LoudnessOutcome& outcome);

    // Matched audio-and-picture pairs and the other media entries.
    // One job per audio source that lays it into the picture. Commits happen in
    // the order the requests came; a cancelled caller withdraws its request.
    // Answers the audio sources whose jobs were enqueued; never throws.
    QCoro::Task<PathSet> enqueueMatchedPairs(MatchedPairRequest request, std::stop_token stop = {});
    // Plans, reserves and commits the jobs of one admitted request, then ends
    // the admission. Never throws; empty when stopped or failed.
    QCoro::Task<PathSet> planMatchedPairBatch(MatchedPairBatch batch, std::stop_token stop = {});
    // One pair's output URL; blocking file reads, for a media I/O lane. Throws
    // CancellationError when stopped and the lease's error when it is void.
    static Path planMatchedPairOutput(const std::function<bool()>& isCancelled, const InputReadRegistry::Lease& lease,
                                      const MatchedPairNaming::Pair& pair);
    // Finishes when the latest matched-pair preparation has finished.
    const std::shared_ptr<MediaAdmissionTail>& mediaAdmissionTail() const { return mediaAdmissionTail_; }
    // One conversion job per (picture, planned output) under one admission;
    // answers the pictures whose jobs were enqueued. Never throws.
    QCoro::Task<PathSet> enqueueVideoConversions(std::vector<std::pair<Path, Path>> pictures, VideoConversionPlan videoPlan,
                                                 std::function<PathSet(const PathSet&)> availableSources,
                                                 std::stop_token stop = {});

    // Media job pipeline.
    // The body of a media job: checks its lease, takes one road into the
    // working file and ends through the run's end. Blocking; never on the main
    // thread; never throws.
    static void runMediaJob(MediaJobRun run);
    // The run of a job as it is now: its values, a registered working name
    // beside the output, a fresh gate and stall flag, its note sinks. The lease,
    // the watchdog, the manager and the end are the starter's. Main thread.
    static MediaJobRun mediaJobRunFor(const JobPtr& job);
    // Runs the body on a thread of its own; the answer stops it.
    static std::shared_ptr<std::stop_source> launchMediaJob(MediaJobRun run);
    // Whether the file holds data. Any thread; never fails.
    static bool fileSize(const Path& url);
    // The failed state of a job, its text and cause; checks the sources itself when given no check.
    JobState failedState(const std::exception_ptr& error, const Job& job,
                         const std::optional<JobQuellenbefund>& check) const;
    // Removes the item when a URL is given; failures are ignored.
    static void removeItemIfPresent(const std::optional<Path>& url);
    // The stem-sum roads of a media job: its own sum laid into the picture, a
    // group's shared mixdown laid into it, or the sum delivered as an audio file.
    static void runStackSumRoad(MediaJobRun& run, MediaJobRoad road, const std::function<void(double)>& progress);
    // What the render of a group's shared mixdown takes from the job that starts it.
    struct SharedStackSumRenderInput {
        std::shared_ptr<InputReadRegistry::Lease> lease;  // a duplicate of the job's, released when the render ends
        Path main;
        std::vector<Path> additionalTrackURLs;
        std::optional<LoudnessTarget> target;
        std::optional<ExtractAudioVariant> extractVariant;
        std::optional<StackSumRouting> stackSumRouting;
        std::optional<InsertsConfig> stackSumInsertsConfig;
    };
    // Renders a group's mixdown once for the pool: notes collected, no ducking,
    // 0...1 progress. Throws what the render throws; the lease ends either way.
    static SharedStackSumMixdown renderSharedStackSumMixdown(const SharedStackSumRenderInput& input,
                                                             const std::function<void(double)>& progress,
                                                             std::stop_token stop);
    // Appends the text of `key` to the job's notes; false when the job is gone.
    static bool appendHint(const std::weak_ptr<Job>& job, std::string_view key);
    // end of media job pipeline.
    // Plain-text job list and unmatched-audio reports.
    // What the save panel shows; the panel answers the chosen file or nothing.
    struct TextReportSavePanel {
        std::string title;
        std::string message;
        std::string prompt;
        std::string suggestedName;
        std::optional<Path> startingFolder;
    };
    using TextReportSaver = std::function<QCoro::Task<std::optional<Path>>(TextReportSavePanel)>;
    // Installed by the job list window; without one nothing is saved.
    TextReportSaver textReportSavePanel;
    // Opens a saved report in the default application; false when that failed.
    std::function<bool(const Path&)> openTextReport;
    // A warning alert: message and informative text (may be empty).
    std::function<void(const std::string&, const std::string&)> showTextReportAlert;
    // One entry of the unmatched-audio report.
    struct UnmatchedAudioEntry {
        std::string heading;
        std::vector<std::string> details;
    };
    QCoro::Task<> exportJobList(std::vector<JobPtr> jobs);
    QCoro::Task<> exportUnmatchedAudio(std::vector<UnmatchedAudioEntry> entries);
    static std::string jobListReport(const std::vector<JobPtr>& jobs, Clock::time_point date);
    static std::string unmatchedAudioReport(const std::vector<UnmatchedAudioEntry>& entries, Clock::time_point date);
    static std::string jobListFileName(Clock::time_point date);
    static std::string unmatchedAudioFileName(Clock::time_point date);
    // Asks for a file, writes the text atomically as UTF-8 and opens it; an empty text does nothing.
    QCoro::Task<> saveTextReport(std::string text, std::string suggestedName, std::string title);
    static std::string reportStatusText(const JobState& state);
    static std::vector<std::string> processingLines(const Job& job);
    static std::string audioFormatDescription(const AudioConversionPlan& plan);
    static std::string loudnessDescription(const LoudnessTarget& target);
    // "%.<digits>f" with the report language's decimal separator.
    static std::string formatDecimal(double value, int fractionDigits);
    // A level in dB: one fraction digit, two where the value has them (a
    // ceiling of -0.25 dBTP is no -0.3).
    static std::string formatLevel(double value);
    // The language the reports are written in ("de" or "en").
    static std::string reportLanguage();
    // end of plain-text job list and unmatched-audio reports.

    // Job finish, completion check and media job end.
    // Ends a started job: settles its output and working file, decides its end
    // state and failure text, gives back what it held, counts it and pumps the
    // queue. `error` is null for a run that succeeded; `completion` is made here
    // when the caller has none. Never throws.
    QCoro::Task<> finishJob(JobPtr job, std::exception_ptr error, std::optional<Path> workingFile, bool stalled,
                            std::optional<JobAbschlussBefund> completion);
    // Whether the run left a usable output; clears the working file when it did
    // not, and checks the sources of a failed run. Blocking; any thread.
    static JobAbschlussBefund checkCompletion(bool succeeded, const Path& outputURL,
                                              const std::optional<Path>& workingFile, const std::vector<Path>& sources);
    // Discards the working file and takes back the published output (only while
    // it is still the file that was published). Blocking; any thread.
    static void cleanUpOutputs(bool discard, const std::optional<Path>& workingFile, bool remove, const Path& publishedOutput);
    // On a media I/O lane: discards the working file unless it is already gone
    // and, after a successful run, takes the published output back. Errors are logged.
    static QCoro::Task<> cleanUpCancelledJob(std::optional<Path> workingFile, bool workingFileCleared, bool succeeded,
                                             Path outputURL);
    // Removes a stem-sum mixdown unless a shared group owns it; throws when it cannot.
    static void removeIntermediateFile(const std::optional<std::string>& groupID, const Path& file);
    // Whether anything (a dangling link too) is at the path.
    static bool itemExists(const Path& url);
    // A file step of the finish on a media I/O lane, waiting for a free one.
    static QCoro::Task<bool> onFinishLane(std::function<bool()> operation, std::stop_token stop = {});
    // Picture, audio, then the additional tracks, as far as present.
    static std::vector<Path> finishSources(const Job& job);
    // The state as the closing log line writes it.
    static std::string stateDescription(const JobState& state);
    // A task cancellation or the cancelled case of the mux or export error.
    static bool isCancellationLike(const std::exception_ptr& error);

    // The end of a media job, on its own thread (never the main thread), as the
    // run's end: after the stage that wrote the working file, validate and
    // publish it without replacing anything, or take the failure path; then
    // hand the job to the finish step on the main thread and wait for it, end
    // the run's interval and watchdog and release its lease. Never throws.
    static void completeMediaJob(MediaJobRun& run, std::exception_ptr stageError);
    // Removes what the run made, checks the sources, finishes as failed, ends.
    static void failMediaJob(MediaJobRun& run, std::exception_ptr error, bool intermediatesRemoved = false);
    // Stops the watchdog once; a second end changes nothing.
    static void endMediaJobInterval(MediaJobRun& run);
    // end of job finish, completion check and media job end.

    // Job scheduling and dispatch.
    // What profiling a queued media job, or estimating a cinema upmix from its
    // source, does: made on the main thread from the job, run once on a worker
    // (media jobs under the profiling limiter). An empty work leaves the job
    // unprofiled. Replaces the built-in estimates when set.
    using ProfileWork = std::function<PreparedJobProfile()>;
    std::function<ProfileWork(const Job&)> profileWork;
    // Replaces the media pipeline as the body of a started media job; run on a
    // thread of its own that the manager joins when it ends.
    std::function<void(MediaJobRun)> mediaJobBody;
    // Begins the processing activity; logind's idle-sleep inhibitor on the
    // system bus unless replaced.
    std::function<std::shared_ptr<void>()> beginProcessingActivity;
    // The stall watchdog's clock (seconds of CLOCK_MONOTONIC) and its sleep.
    std::function<double()> stallClock;
    StallSleep stallSleep;

    // Profiles.
    static MediaValidationContract neutralValidationContract();
    static PreparedJobProfile aafExportProfile();
    // Workers of a DCP job from the performance cores and the pressure level (0 to 2).
    static std::int64_t dcpWorkers(std::int64_t performanceCores, int pressureLevel);
    static PreparedJobProfile dcpProfile(std::int64_t workers, bool fourK);
    // Memory a cinema upmix holds for a source of `frames` at `sampleRate`.
    static std::uint64_t vadeziUpmixMemoryEstimate(VadeziLayout layout, std::int64_t frames, double sampleRate,
                                                   std::uint64_t physicalMemory);
    static PreparedJobProfile vadeziUpmixProfile(std::uint64_t estimate);
    // The built-in background work: the upmix estimate, or the media job profiler.
    static ProfileWork defaultProfileWork(const Job& job);
    // The chain of the job, else the persisted active one, has a slot that renders.
    static bool hasActiveInserts(const Job& job);

    // Fails a job that never ran: it leaves the queue and gives back its output
    // name, its temporary output access and its stem-sum group place.
    void failUnstartedJob(const JobPtr& job, const std::string& reason);
    // Media job threads not yet joined.
    std::size_t mediaJobThreadCount() { return jobThreads_.count(); }

    // The stall watchdog of a media job: samples the working file every 15
    // seconds and reports a stall once the silence exceeds the phase's limit.
    static void watchForStall(StallWatch watch, std::stop_token stop);
    static void sampleOutputFile(const Path& url, ProgressGate& gate);
    // Main thread: raises the flag and stops the job's task when it still runs.
    static void markStalled(const std::shared_ptr<std::atomic_bool>& stalled, const std::weak_ptr<Job>& job);
    static double stallLimit(JobWatchdogPhase phase, const JobResourceDemand& demand);
    // end of job scheduling and dispatch.

    // ---- Stem-sum jobs
    // What a stem-sum request asks for: one job per main track, summed with its
    // additional tracks, laid into `picture` or delivered as audio.
    struct StackSumJobRequest {
        std::vector<std::pair<Path, std::vector<Path>>> items;
        std::optional<std::map<Path, std::int64_t>> sequenceNumbers;  // else the item's position
        std::optional<Path> picture;
        std::optional<AudioConversionPlan> audioPlan;
        std::optional<VideoConversionPlan> videoPlan;
        std::map<Path, LengthResolution> lengthResolutions;
        AudioFormatOption containerFormat = AudioFormatOption::keepOriginal;
        std::optional<Path> outputFolder;
        std::optional<std::string> temporaryOutputAccessID;
        std::optional<ExtractAudioVariant> extractVariant;
        InsertsConfig insertsConfig;
        std::map<Path, std::vector<Path>> duckSpeechTracks;
    };
    // Leases every main track, additional track and the picture, then prepares
    // and commits the jobs; answers the main tracks that got one. Never throws.
    QCoro::Task<PathSet> enqueueMediaJobs(StackSumJobRequest request, std::stop_token stop = {});
    // The preparation step of that admission: names, reserves and builds each
    // job; a job whose plan or input is missing is listed as failed at once.
    QCoro::Task<PathSet> prepareDuckingAndStackSumJobs(StackSumJobRequest request, OutputPlanner::NameOptions options,
                                                       ResolvedSourcePlans resolvedPlans, AdmissionBoxPtr admission,
                                                       std::shared_ptr<InputReadRegistry::Lease> lease,
                                                       std::stop_token stop);
    // The output of one stem-sum job, planned and free on disk. Any thread.
    static Path planStackSumOutputURL(const StackSumJobRequest& request, const Path& main,
                                      const OutputPlanner::NameOptions& options, std::int64_t sequence,
                                      const ResolvedSourcePlans& resolvedPlans);
    // The first of `urls` that does not exist; CancellationError when `stopped` holds. Any thread.
    static std::optional<Path> firstMissingInput(const std::function<bool()>& stopped, const std::vector<Path>& urls);
    // ---- end of stem-sum jobs

    // ---- Cinema jobs
    // One cinema upmix of `source` into a result folder in `destination`,
    // admitted under a read lease of the source. Throws CancellationError when
    // refused or stopped, the lease's custody error, or a write failure when
    // the job was not enqueued.
    QCoro::Task<JobPtr> enqueueVadeziUpmix(Path source, Path destination, VadeziUpmixConfiguration configuration,
                                           std::optional<std::string> accessID, std::stop_token stop = {});
    // One package job, listed and queued at once; the package pipeline reports
    // its own errors when it runs.
    JobPtr enqueueDCPJob(const DCPAuthoringPlan& plan, const Path& picture, const Path& audio,
                         const std::optional<std::string>& accessID);
    // Book an admitted cinema job as running and start its task.
    void runVadeziUpmixJob(const JobPtr& job);
    void runDCPJob(const JobPtr& job);
    // Ends a cinema job from its ticket, also when the job left the list
    // (`job` null): end state, removal of a result folder that must not stay,
    // resources, access, outcome and the queue pump. Never throws.
    // `onDone` tells what the result delivers, only to a job that ends done.
    QCoro::Task<> finishVadeziJob(JobPtr job, VadeziTicket ticket, std::exception_ptr error, bool failed,
                                  std::optional<Path> publishedOutput, std::function<void(Job&)> onDone = {});
    // The adaptive mode's evidence takes the bar's first 18 %.
    static double scaleVadeziProgress(const VadeziUpmixConfiguration& configuration, double fraction);
    static void noteVadeziLoudness(Job& job, const Path& folder, double leqM, double correctionDB);
    static void noteVadeziAdaptiveFallback(Job& job);
    // Runs `step` on the main thread and waits for its end from a job thread;
    // false when it did not run to its end (no application, shutdown).
    static bool awaitOnMainThread(std::function<QCoro::Task<>()> step, const std::stop_token& shutdown);
    // The render tool; the bundle's when unset. Nothing: the in-process engine renders.
    std::function<std::optional<Path>()> locateVadeziMixer;
    // The package builder; the process's installed one when unset.
    std::function<std::shared_ptr<DCPEssenceBackend>()> dcpBackend;
    // The adaptive timeline of a source, reporting the job's own fractions
    // (0 ... 0.18); the process's model runtime when unset. When it answers
    // nothing an adaptive job renders with the fallback note.
    using AdaptiveEvidence = std::function<std::optional<VadeziSemanticTimeline>(
        const Path&, const std::function<void(double, VadeziUpmixPhase)>&, std::stop_token)>;
    AdaptiveEvidence vadeziAdaptiveEvidence;
    static AdaptiveEvidence adaptiveEvidenceOf(LocalIntelligenceRuntime& runtime);
    // ---- end of cinema jobs

    // ---- Plain audio files without a picture
    // One renamed conversion per file, beside its source or in `folder`, numbered
    // by `submissionOrder` for the renaming rules, under one admission that reads
    // every file; the queue is pumped for what was committed. Answers the files
    // that got jobs; never throws.
    QCoro::Task<PathSet> enqueueAudioFiles(std::vector<Path> urls, AudioConversionPlan plan,
                                           std::map<Path, std::int64_t> submissionOrder, std::optional<Path> folder,
                                           std::optional<InsertsConfig> insertsConfig, std::stop_token stop = {});
    // ---- end of plain audio files without a picture

    // ---- AAF project export
    // The custody lease of a project, moved on into the record owner that keeps it.
    struct ProjectLeaseHolder {
        std::unique_ptr<AAFPreparedProjectDirectoryLease> lease;
    };
    using ProjectLease = std::shared_ptr<ProjectLeaseHolder>;
    struct AAFJobAdmission {
        ProjectLease projectLease;
        std::optional<AAFExportJobPayload> payload;
        std::shared_ptr<RecoveryScopeOwner> scopes;
        std::shared_ptr<InputReadRegistry::Lease> lease;
    };
    // Leases the project's "project.json", registers the admission as pending
    // AAF work (withdrawn as a whole when `stop` is requested) and runs `work`;
    // afterwards removes the admission, releases the lease and the output
    // access unless the queued job took it over. CancellationError when AAF
    // work is ending. Errors of the work pass through.
    using AAFAdmissionWork =
        std::function<QCoro::Task<JobPtr>(AdmissionBoxPtr admission, std::shared_ptr<bool> jobCreated)>;
    QCoro::Task<JobPtr> withAAFAdmission(AAFPreparedProjectReference project, std::optional<std::string> accessID,
                                         AAFAdmissionWork work, std::stop_token stop = {});
    // Resolves the project's media, builds and stores its plan under the
    // admission limiter, then queues one export job. Throws the plan builder's
    // Failure, CancellationError, fileWriteNoPermission for a refused folder,
    // and the store's and media access's errors.
    QCoro::Task<JobPtr> enqueueAAFExport(Path destinationURL, std::function<bool()> isCancelled,
                                         std::shared_ptr<const AAFPreparedProjectStore> store,
                                         AAFPreparedProjectReference project,
                                         std::optional<std::set<AAFStemRole>> verbliebeneKategorien,
                                         AdmissionBoxPtr admission,
                                         AAFExportPlanBuilder::KategorienInBlenden kategorienInBlenden,
                                         std::optional<AAFExportJobPayload::ExecutionLimits> executionLimits,
                                         std::optional<std::string> temporaryOutputAccessID,
                                         std::shared_ptr<bool> jobCreated);
    // Blocking, off the main thread: custody, sources, read lease, media, plan, payload.
    static AAFJobAdmission prepareAAFJobAdmission(const std::function<bool()>& isCancelled,
                                                  const AAFPreparedProjectStore& store,
                                                  const AAFPreparedProjectReference& project,
                                                  const std::optional<std::set<AAFStemRole>>& verbliebeneKategorien,
                                                  const AdmissionBoxPtr& admission, InputReadRegistry& readers,
                                                  AAFExportPlanBuilder::KategorienInBlenden kategorienInBlenden,
                                                  const std::optional<AAFExportJobPayload::ExecutionLimits>& limits);
    // An admitted export to a listed, queued job with its archived recovery
    // record; `onQueued` (requeue only) runs once it is in the queue.
    QCoro::Task<JobPtr> enqueueAdmittedAAFExport(AAFExportJobPayload payload, Path destinationURL,
                                                 AdmissionBoxPtr admission, ProjectLease projectLease,
                                                 std::shared_ptr<RecoveryScopeOwner> scopes,
                                                 std::optional<std::string> temporaryOutputAccessID,
                                                 std::function<void()> onQueued = {});
    // The admission's cancellation handler: flags it, stops its preparation and
    // cancels the jobs it made, one by one on the main thread. Any thread.
    static void handleAAFAdmissionCancellation(AdmissionBoxPtr box, QPointer<JobManager> manager);
    static ProjectLease acquireAAFProjectCustody(const AdmissionBox& box, ProjectLease held,
                                                 const AAFPreparedProjectStore& store, const AAFExportJobPayload& payload);
    static std::shared_ptr<JobRecoveryRecordOwner> archiveAAFRecord(const AdmissionBox& box,
                                                                    std::shared_ptr<JobRecoveryStore> store,
                                                                    const JobRecoveryDescriptor& descriptor,
                                                                    ProjectLease projectLease,
                                                                    QPointer<JobManager> manager, std::string recordID);
    static void aafRecordOwnerReleased(QPointer<JobManager> manager, std::string recordID);

    // The run of a queued export job: books it, then checks its inputs, reloads
    // its plan, runs the pipeline and settles the publication on a job thread.
    void runAAFExportJob(const JobPtr& job, const AAFExportJobPayload& payload, const JobResourceDemand& demand);
    struct OpenedAAFExportPlan {
        AAFExportDocument document;
        // What the import played, which the written file must play.
        std::shared_ptr<const AAFExportPlayback::Played> played;
        std::shared_ptr<InputReadRegistry::Lease> lease;
    };
    // Blocking: the sources still the job's, the plan file intact, every media file unchanged.
    static OpenedAAFExportPlan openAAFExportPlan(const AAFExportJobPayload& payload, const AAFPreparedProjectStore& store,
                                                 const std::function<bool()>& isCancelled, const PathSet& expected,
                                                 InputReadRegistry& readers);
    // Overall progress: a third per phase.
    static double aafExportOverallProgress(AAFExportPipeline::Phase phase, double fraction);
    QCoro::Task<> completeAAFExport(JobPtr job, AAFExportPipeline::Outcome outcome, bool outputValid);
    // (cleanedUp, outputChanged); never throws.
    static std::pair<bool, bool> settleAAFPublication(const OutputTransaction::AAFPublication& publication,
                                                      bool finalize, Defaults& defaults);
    // Where the export job's tools are registered; the application's registry unless a test gives one.
    ChildRegistry* aafChildRegistry = nullptr;
    // The working-file register's store for export runs; the test-aware one when absent.
    std::shared_ptr<Defaults> aafPublicationDefaults;
    // ---- end of AAF project export

private:
    struct DrainAwaiter;
    struct CommitState;

    void notifyJobsAdded(const std::vector<JobPtr>& previous);
    void admissionsDidChange();
    void reportActiveCount();
    void cancelAdmissionBoxes();
    void finishNeverStarted(const std::vector<JobPtr>& jobs);
    void postInputReadFinished();
    void commitOutputReservation(const PreparedOutputReservation& reservation);
    // Appends to the job list and the queue, in this order, without pumping.
    void listAndQueue(const std::vector<JobPtr>& jobs);
    PathSet commitJobs(std::vector<JobPtr>& jobs, const AdmissionBoxPtr& admission,
                       const std::optional<std::string>& groupID, bool pumpsQueue,
                       const std::function<void(const JobPtr&)>& onJobCommitted);
    void listAsFailed(std::vector<JobPtr>& jobs, const std::string& reason);

    static QCoro::Task<> cancelWorkReadingInputs(QPointer<JobManager> manager,
                                                 std::vector<std::shared_ptr<InputReadRegistry::Lease>> callerLeases,
                                                 PathSet leaseURLs, PathSet discarded,
                                                 std::vector<std::pair<AdmissionBoxPtr, PathSet>> admissions,
                                                 std::vector<std::pair<std::string, PathSet>> kept);

    // Read on the main thread only: lets callbacks from other threads reach a manager that still exists.
    std::shared_ptr<JobManager*> alive_;

    JobResourceBudget resourceBudget_;
    std::shared_ptr<JobRecoveryStore> store_;
    std::shared_ptr<const AAFPreparedProjectStore> projectStore_;
    std::shared_ptr<AAFExportWorkerClient> exportClient_;
    TaskLimiter* limiter_;

    std::vector<JobPtr> jobs_;
    std::vector<JobPtr> queue_;
    StapelBilanz stapelBilanz_;
    std::map<std::string, AdmissionBoxPtr> aafAdmissions_;
    std::map<std::string, AdmissionBoxPtr> mediaAdmissions_;
    std::set<std::string> aafRecordOwners_;
    std::vector<std::coroutine_handle<>> drainWaiters_;
    bool aafTerminationRequested_ = false;
    std::string cancellationGeneration_;
    std::string folderAccessGeneration_;
    std::shared_ptr<InputReadRegistry> inputReaders_;

    std::map<std::string, TemporaryOutputAccessState> temporaryAccesses_;
    std::set<Path> accessedFolders_;
    std::map<std::string, std::shared_ptr<SecurityScopedAccess>> startedFolders_;
    std::set<std::string> reservedPaths_;
    std::map<Path, std::set<std::string>> reservedKeys_;
    std::map<Path, Path> reservedCompanions_;
    std::map<std::string, std::set<std::string>> stackSumGroups_;
    std::shared_ptr<void> processingActivity_;

    std::int64_t running_ = 0;
    ResourceUsage resourceUsage_;
    std::map<std::string, JobResourceDemand> runningDemands_;

    // Media admission and audio file jobs.
    struct AudioFileJobRequest;
    QCoro::Task<PathSet> prepareAudioFileJobs(AudioFileJobRequest request);
    // Folder access (unless `checksFolder` is false) and the reservation of one
    // planned output: the reserved URL, nothing when the folder was refused;
    // throws on cancellation and errors.
    QCoro::Task<std::optional<Path>> prepareJobOutput(Path planned, bool checksFolder, std::function<bool()> isCancelled,
                                                      std::stop_token stop);
    void releasePreparedOutputs(const std::vector<JobPtr>& jobs);
    void listFailedJobs(const std::vector<JobPtr>& failed);
    // One job per (picture, output) whose folder is granted, made by `makeJob`
    // with the reserved output, then committed and pumped.
    QCoro::Task<PathSet> preparePictureJobs(AdmissionBoxPtr admission, std::shared_ptr<InputReadRegistry::Lease> lease,
                                            std::vector<std::pair<Path, Path>> pictures, bool checksFolder,
                                            std::function<JobPtr(const Path& picture, const Path& output)> makeJob,
                                            std::function<PathSet(const PathSet&)> availableSources, std::stop_token stop);

    // Destination folder access.
    struct FolderChooserTurn;
    void closeFolderChooser();
    std::shared_ptr<Defaults> folderBookmarkDefaults_;
    bool folderChooserOpen_ = false;
    std::deque<std::coroutine_handle<>> folderChooserWaiters_;

    // Matched audio-and-picture pairs.
    static QCoro::Task<> runMatchedPairPreparation(QPointer<JobManager> manager, MatchedPairBatch batch,
                                                   std::stop_token stop, std::shared_ptr<PathSet> result,
                                                   std::shared_ptr<MediaAdmissionTail> done);
    void endMatchedPairAdmission(const MatchedPairBatch& batch);
    std::shared_ptr<MediaAdmissionTail> mediaAdmissionTail_;

    // Job scheduling and dispatch.
    void beginStartAccounting(const JobPtr& job, const JobResourceDemand& demand);
    void startMediaJob(const JobPtr& job);
    void startMediaProfiling(const JobPtr& job);
    void startUpmixEstimate(const JobPtr& job);
    void continueMediaProfiling(std::weak_ptr<Job> job, ProfileWork work, std::shared_ptr<InputReadRegistry::Lease> lease);
    void applyMediaProfile(const JobPtr& job, PreparedJobProfile profile);
    // Last member: its end stops and joins every job thread first.
    JobThreads jobThreads_;
    // end of job scheduling and dispatch.
};

}  // namespace tarvello
