#pragma once

#include <chrono>
#include <exception>
#include <cstdint>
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
#include <unordered_set>
#include <vector>

#include <QtCore/QMetaObject>
#include <QtCore/QObject>
#include <QtCore/QPointer>
#include <QtCore/QString>
#include <QtCore/QUuid>

#include "Platform/Files/HeldFiles.h"
#include "Tarvello/AAF/Import/AAFImportResult.h"
#include "Tarvello/App/BatchNotification/Fertigmeldung.h"
#include "Tarvello/App/Intake/DroppedMediaEntry.h"
#include "Tarvello/App/Intake/MultiMonoBatches.h"
#include "Tarvello/App/Model/ProcessingSettings.h"
#include "Tarvello/AAF/Import/AAFImportResult.h"
#include "Tarvello/App/OutputLocation/OutputLocationStore.h"
#include "Tarvello/App/Records/ProbeFindings.h"
#include "Tarvello/App/State/FocusNotifications.h"
#include "Tarvello/App/State/AppStateRecords.h"
#include "Tarvello/App/State/AppStateSeams.h"
#include "Tarvello/App/State/InputScopeAccess.h"
#include "Tarvello/App/State/Observed.h"
#include "Tarvello/App/State/TaskHandle.h"
#include "Tarvello/App/State/NameShiftPreview.h"
#include "Tarvello/App/State/UndoFocus.h"
#include "Tarvello/App/State/WorkspaceSnapshot.h"
#include "Tarvello/DudarEzedu/DudarEzeduScheduler.h"
#include "Tarvello/Inserts/InsertsStore.h"
#include "Tarvello/Jobs/CloudPreparation/CloudFilePreparer.h"
#include "Tarvello/Jobs/Manager/JobManager.h"
#include "Tarvello/Jobs/Recovery/JobRecoveryStore.h"
#include "Tarvello/Media/EdgeLevels.h"
#include "Tarvello/Media/Export/AudioSignatures.h"
#include "Tarvello/Media/MediaFile.h"
#include "Tarvello/Media/Multichannel/MultiMonoAsset.h"
#include "Tarvello/Media/Multichannel/MultiMonoErkennung.h"

namespace tarvello {

class DudarEzeduError;
class DudarEzeduEngine;
class DudarEzeduModelManager;
class DudarEzeduWorkspace;

// The one object behind the main window: workspace, matching state, selections,
// per-file analysis caches, dialog slots and session tasks. Lives on the main
// thread. Observed properties report writes through `propertyChanged` with the
// property's name: an equal assignment is silent where the type has equality,
// every assignment notifies where it has none, in-place changes always notify.
class AppState : public QObject, public ObservedOwner, public InsertsHistoryOwner {
    Q_OBJECT

public:
    using Path = std::filesystem::path;
    using PathSet = std::set<Path>;
    template <class T> using PathMap = std::map<Path, T>;
    using PairSet = std::set<MatchPair>;

    // Work other parts of the application fill in; an empty hook does nothing.
    struct Hooks {
        // What the debounce runs when it ends: the resolve loop (`startDeduzEzuruResolve`).
        std::function<void(AppState&)> resolveDeduzEzuru;
        // Completion handling of one finished job.
        std::function<void(AppState&, const JobPtr&)> handleJobFinished;
        // The release pass over deferred working files.
        std::function<void(AppState&)> releaseUnreferencedWorkFiles;
        // Whether the key window's first responder is a text view that takes Select All.
        std::function<bool()> textViewTakesSelectAll;
        // The Start action of the main window.
        std::function<void(AppState&)> startProcessing;
        // Stands in for the black lead-in analysis of one picture when set.
        std::function<void(AppState&, const std::filesystem::path&)> analyzeBlackLeadIn;
        // Starts matched pairs at once (quick drop).
        std::function<void(AppState&, const std::vector<MatchPair>&)> startDeduzEzuruPairs;
    };

    // Builds the job manager and the cloud preparer, reads the two matching
    // settings and subscribes to activation, settings changes and quit.
    // `notifier` receives the batch-finished and active-job callbacks; without
    // one the process's shared notifier does, made when first needed.
    explicit AppState(QObject* parent = nullptr, Fertigmeldung::Notifier* notifier = nullptr);
    ~AppState() override;

    Hooks hooks;

    // ---- Workspace lists and preparation rows
    Observed<std::optional<MediaFile>> referenceVideo{this, "referenceVideo"};
    Observed<std::vector<MediaFile>> audioFiles{this, "audioFiles"};
    bool audioFileIndexStale = true;
    PathMap<std::int64_t> audioFileIndexStorage;
    Observed<std::vector<MultiMonoVorbereitung>> multiMonoVorbereitungen{this, "multiMonoVorbereitungen"};
    Observed<std::vector<AAFVorbereitung>> aafVorbereitungen{this, "aafVorbereitungen"};
    std::map<QUuid, Path> aafWorkDirectories;
    Observed<std::optional<AAFRelinkAnfrage>> aafRelinkAnfrage{this, "aafRelinkAnfrage"};
    std::vector<AAFRelinkAnfrage> wartendeAAFRelinkAnfragen;
    bool relinkDialogOffen = false;
    ProgressBoxes vorbereitungsFortschritt;
    PathMap<ProgressBoxPtr> dudarEzeduProgressBoxes;
    PathMap<DudarEzeduProgress> dudarEzeduLaufenderFortschritt;
    Observed<std::vector<MediaFile>> extraVideos{this, "extraVideos"};

    // ---- Workspace session
    Observed<QUuid> sessionID{this, "sessionID", QUuid::createUuid()};
    Observed<std::map<QUuid, TaskHandlePtr>> sessionTasks{this, "sessionTasks"};
    Observed<std::map<QUuid, PathSet>> sessionTaskFiles{this, "sessionTaskFiles"};

    // ---- Matching state
    Observed<std::vector<MediaFile>> deduzEzuruVideos{this, "deduzEzuruVideos"};
    Observed<std::optional<MatchResult>> deduzEzuruResult{this, "deduzEzuruResult"};
    PathMap<std::optional<NearestCandidateSuggestion>> nearestCandidateSuggestionCache;
    // The pictures as the suggestions read them, each name read once for
    // every mix asked about; read again when the pictures change.
    std::vector<std::pair<MatchItem, FileProfile>> nearestCandidatePictures;
    Observed<std::uint64_t> deduzEzuruSuggestionRevision{this, "deduzEzuruSuggestionRevision", 0};
    Observed<PathMap<Path>> deduzEzuruAudioURLs{this, "deduzEzuruAudioURLs"};
    Observed<PathMap<std::vector<Path>>> deduzEzuruAudioURLLists{this, "deduzEzuruAudioURLLists"};
    CloudFilePreparer& cloudPrep() const { return *cloudPrep_; }
    Observed<std::int64_t> blackLeadAnalysisCount{this, "blackLeadAnalysisCount", 0};
    Observed<std::int64_t> contentHashAnalysisCount{this, "contentHashAnalysisCount", 0};
    Observed<QUuid> analysisGeneration{this, "analysisGeneration", QUuid::createUuid()};
    Observed<PathSet> contentHashScheduled{this, "contentHashScheduled"};
    Observed<PathSet> contentPrefingerprintScheduled{this, "contentPrefingerprintScheduled"};
    Observed<PairSet> deduzEzuruProcessedPairs{this, "deduzEzuruProcessedPairs"};
    Observed<PairSet> deduzEzuruPairsPreparing{this, "deduzEzuruPairsPreparing"};
    Observed<PairSet> oneToManyDeduzEzuruPairs{this, "oneToManyDeduzEzuruPairs"};
    Observed<PairSet> versionAutomationDeduzEzuruPairs{this, "versionAutomationDeduzEzuruPairs"};
    Observed<bool> isDeduzEzuruPaused{this, "isDeduzEzuruPaused", false};
    Observed<bool> deduzEzuruAutomationEnded{this, "deduzEzuruAutomationEnded", false};
    Observed<std::vector<MatchPair>> deduzEzuruSettledPairs{this, "deduzEzuruSettledPairs"};
    Observed<PathSet> deduzEzuruManuallyUnassignedAudio{this, "deduzEzuruManuallyUnassignedAudio"};
    Observed<PairSet> deduzEzuruRejectedPairs{this, "deduzEzuruRejectedPairs"};

    // ---- Selection
    Observed<PathSet> selectedVideoURLs{this, "selectedVideoURLs"};
    Observed<std::optional<Path>> selectionAnchorURL{this, "selectionAnchorURL"};
    Observed<PathSet> selectedAudioURLs{this, "selectedAudioURLs"};
    Observed<std::optional<AudioEntryIdentity>> audioEntryAnchor{this, "audioEntryAnchor"};
    Observed<std::optional<AudioEntryIdentity>> focusedAudioEntry{this, "focusedAudioEntry"};
    Observed<std::optional<AudioSelectionContext>> activeAudioSelection{this, "activeAudioSelection"};
    Observed<std::optional<AudioSelectionIntent>> audioSelectionIntent{this, "audioSelectionIntent"};
    Observed<AssignmentEvidenceIndex> assignmentEvidenceIndex{this, "assignmentEvidenceIndex",
                                                              AssignmentEvidenceIndex::build(std::nullopt)};
    std::uint64_t audioSelectionIntentRevision = 0;

    // ---- Stacks, stem separation, work files and drop-zone search
    Observed<StackSumStore> stackSum{this, "stackSum"};
    Observed<PathMap<AAFPreparedStemBinding>> preparedAAFProjects{this, "preparedAAFProjects"};
    Observed<std::set<AdditionalTrackRef>> selectedAdditionalTracks{this, "selectedAdditionalTracks"};
    Observed<PathMap<DudarEzeduTileState>> dudarEzeduTiles{this, "dudarEzeduTiles"};
    PathMap<DudarEzeduStackRecord> dudarEzeduStacks;
    std::map<QUuid, std::map<std::string, std::int64_t>> dudarEzeduBatchFailures;
    Observed<PathMap<Path>> directVideoAdditionalTrackOrigins{this, "directVideoAdditionalTrackOrigins"};
    PathMap<ManagedWorkResource> aufgeschobeneArbeitsdateien;
    Observed<QString> dropZoneSearchQuery{this, "dropZoneSearchQuery"};

    // ---- Undo history
    PathMap<std::int64_t> historyURLReferences;
    Observed<std::vector<UndoEntry>, true> undoStack{this, "undoStack"};
    Observed<std::vector<UndoEntry>, true> redoStack{this, "redoStack"};
    std::optional<BestandStruktur> redoBasis;
    std::int64_t undoCaptureDepth = 0;
    std::optional<std::vector<ManagedWorkResource>> workCleanupCollector;
    std::optional<std::vector<LernDelta>> lernDeltaCollector;

    // ---- Panels, alerts and warnings
    bool zufuegenDialogOffen = false;
    std::function<bool()> completedTaskDeleteHandler;
    Observed<std::optional<QString>> notice{this, "notice"};
    Observed<std::optional<QString>> errorMessage{this, "errorMessage"};
    Observed<std::optional<QString>> errorTitle{this, "errorTitle"};
    Observed<std::optional<AAFExportTrotzdemAnfrage>, true> aafExportTrotzdemAnfrage{this, "aafExportTrotzdemAnfrage"};
    std::vector<AAFExportTrotzdemAnfrage> wartendeAAFExportTrotzdemAnfragen;
    Observed<std::vector<Path>> skippedMonoFiles{this, "skippedMonoFiles"};
    Observed<bool> showInspector{this, "showInspector", false};
    bool inspectorVisibilityChosenByUser = false;
    Observed<bool> showJobOverview{this, "showJobOverview", false};
    Observed<std::weak_ptr<InsertsStore>, true> insertsStore{this, "insertsStore"};
    Observed<bool> inspectorContentWasPresent{this, "inspectorContentWasPresent", false};
    std::int64_t inspectorRevealGeneration = 0;
    Observed<std::int64_t> checkingFilesDepth{this, "checkingFilesDepth", 0};
    Observed<std::optional<std::vector<Path>>> pendingMonoWarning{this, "pendingMonoWarning"};
    Observed<std::vector<Path>> pendingMonoChainURLs{this, "pendingMonoChainURLs"};
    Observed<std::int64_t> trimNudgeCount{this, "trimNudgeCount", 0};

    // ---- Per-file analysis caches
    Observed<PathMap<std::int64_t>> blackLeadInFrames{this, "blackLeadInFrames"};
    // Pictures whose black filled the whole scan of their head: their count is a lower bound.
    Observed<PathSet> blackLeadInBeyondScan{this, "blackLeadInBeyondScan"};
    Observed<PathMap<EdgeTrims>> videoEdgeTrims{this, "videoEdgeTrims"};
    Observed<PathMap<bool>> videoLeadInAudioSilent{this, "videoLeadInAudioSilent"};
    Observed<PathMap<AudioTemporalSignature>> audioSignatures{this, "audioSignatures"};
    Observed<PathSet> signatureProbesInFlight{this, "signatureProbesInFlight"};
    Observed<PathSet> signatureProbesAttempted{this, "signatureProbesAttempted"};
    Observed<PathMap<AudioSpectralFingerprint>> audioFingerprints{this, "audioFingerprints"};
    Observed<PathSet> fingerprintProbesInFlight{this, "fingerprintProbesInFlight"};
    Observed<PathSet> fingerprintProbesAttempted{this, "fingerprintProbesAttempted"};
    Observed<PathMap<std::string>> audioFingerprintFreshness{this, "audioFingerprintFreshness"};
    // The files a pass asked to fingerprint beyond those it could start at once.
    struct EvidenceBacklog {
        QUuid session;
        std::vector<Path> urls;
        std::size_t next = 0;
        // Measurements of the session started and not yet landed: the marks in
        // flight go only after each write-back's turn, so they cannot tell.
        std::size_t running = 0;
        bool landedSincePass = false;
    };
    EvidenceBacklog fingerprintBacklog;
    Observed<PathMap<VisualSlateEvidence>> visualSlateEvidence{this, "visualSlateEvidence"};
    Observed<PathMap<VisualSlateEvidence>> visualSlateShadowEvidence{this, "visualSlateShadowEvidence"};
    Observed<PathSet> slateOCRProbesInFlight{this, "slateOCRProbesInFlight"};
    Observed<PathSet> slateOCRProbesAttempted{this, "slateOCRProbesAttempted"};
    Observed<PathMap<std::string>> slateEvidenceFreshness{this, "slateEvidenceFreshness"};
    Observed<PathMap<std::string>> audioSignatureFreshness{this, "audioSignatureFreshness"};
    Observed<PathMap<bool>> videoLeadInSilence{this, "videoLeadInSilence"};
    Observed<PathMap<bool>> videoLeadOutSilence{this, "videoLeadOutSilence"};
    Observed<PathMap<EdgeTrims>> audioEdgeTrims{this, "audioEdgeTrims"};
    Observed<PathSet> videoEdgeChecksInFlight{this, "videoEdgeChecksInFlight"};
    Observed<PathSet> audioEdgeChecksInFlight{this, "audioEdgeChecksInFlight"};
    Observed<PathSet> audioEdgeChecksErfolglos{this, "audioEdgeChecksErfolglos"};
    PathSet displayLoudnessInFlight;
    PathSet displayLoudnessAttempted;
    TaskHandlePtr bulkAudioEdgeTask;
    TaskHandlePtr bulkVideoEdgeTask;

    // ---- Dialog items and length decisions
    Observed<std::optional<BlackLeadWarning>> pendingBlackLeadWarning{this, "pendingBlackLeadWarning"};
    Observed<std::optional<LengthDialogItem>> lengthDialogItem{this, "lengthDialogItem"};
    Observed<std::optional<DCPDialogItem>, true> dcpDialogItem{this, "dcpDialogItem"};
    TaskHandlePtr dcpLeqMPreflightTask;
    Observed<std::vector<LengthQueueEntry>, true> lengthQueue{this, "lengthQueue"};
    Observed<PathMap<LengthResolution>> lengthResolutions{this, "lengthResolutions"};
    Observed<std::vector<Path>> lengthPendingURLs{this, "lengthPendingURLs"};
    Observed<double> lengthVideoDuration{this, "lengthVideoDuration", 0.0};
    Observed<QString> lengthVideoName{this, "lengthVideoName"};
    Observed<double> lengthVideoFrameRate{this, "lengthVideoFrameRate", 25.0};
    Observed<std::vector<PairLengthEntry>, true> deduzEzuruLengthQueue{this, "deduzEzuruLengthQueue"};
    Observed<std::vector<MatchPair>> deduzEzuruLengthPendingPairs{this, "deduzEzuruLengthPendingPairs"};
    Observed<std::map<MatchPair, LengthResolution>> deduzEzuruLengthResolutions{this, "deduzEzuruLengthResolutions"};
    Observed<std::optional<PairLengthEntry>, true> activeDeduzEzuruLengthEntry{this, "activeDeduzEzuruLengthEntry"};

    // ---- Jobs and completion
    JobManager& jobManager() const { return *jobManager_; }
    Observed<PathSet> pendingCompletedAudio{this, "pendingCompletedAudio"};
    Observed<PathSet> pendingCompletedVideo{this, "pendingCompletedVideo"};
    Observed<PairSet> pendingCompletedDeduzEzuruPairs{this, "pendingCompletedDeduzEzuruPairs"};
    Observed<TaskHandlePtr> completedFlushTask{this, "completedFlushTask"};

    // ---- Settings mirrors
    std::int64_t lastKnownLengthDifferenceTolerance = 0;
    bool lastKnownAutomaticVersionAssignment = false;

    // ---- Input access and content analysis
    Observed<PathMap<std::vector<std::uint8_t>>> inputBookmarks{this, "inputBookmarks"};
    Observed<std::map<std::string, Path>> inputSecurityScopedURLs{this, "inputSecurityScopedURLs"};
    Observed<PathMap<VadeziSemanticEvidence>> audioSemanticSummaries{this, "audioSemanticSummaries"};
    Observed<PathSet> semanticProbesInFlight{this, "semanticProbesInFlight"};
    Observed<PathMap<QUuid>> semanticProbeGeneration{this, "semanticProbeGeneration"};
    Observed<PathMap<std::string>> audioSemanticFreshness{this, "audioSemanticFreshness"};
    Observed<PathSet> zizurOrerDuckingAudioURLs{this, "zizurOrerDuckingAudioURLs"};

    // ---- Quick-drop mini mode
    Observed<bool> isMiniModeActive{this, "isMiniModeActive", false};
    Observed<bool> isMiniForceFieldEnabled{this, "isMiniForceFieldEnabled", false};
    Observed<std::optional<MiniForceFieldRetainedKind>> miniForceFieldRetainedKind{this, "miniForceFieldRetainedKind"};
    Observed<std::optional<Path>> miniForceFieldRetainedURL{this, "miniForceFieldRetainedURL"};
    Observed<bool> miniForceFieldClearWhenIdle{this, "miniForceFieldClearWhenIdle", false};
    Observed<bool> miniForceFieldCycleInFlight{this, "miniForceFieldCycleInFlight", false};
    Observed<std::vector<Path>> miniDropOrder{this, "miniDropOrder"};
    Observed<TaskHandlePtr> miniCleanupTask{this, "miniCleanupTask"};
    // The quick-drop picture whose lead-in check its automatic start waits for:
    // a long black lead-in is asked about before anything is written.
    std::optional<Path> miniStartAwaitingLeadIn;

    // ---- Output folder
    OutputLocationStore& outputLocation() const { return *outputLocation_; }
    Observed<bool> showOutputFolderAlert{this, "showOutputFolderAlert", false};
    Observed<QString> outputFolderIssueName{this, "outputFolderIssueName"};
    // Why the folder cannot be used, when that can be told (the same cause its
    // failed jobs named); empty when it cannot.
    Observed<QString> outputFolderIssueCause{this, "outputFolderIssueCause"};
    Observed<std::function<void()>, true> pendingOutputRetry{this, "pendingOutputRetry"};
    Observed<bool> outputLocationFallbackOnce{this, "outputLocationFallbackOnce", false};

    // ---- Processed files and start reservations
    Observed<PathSet> processedAudioURLs{this, "processedAudioURLs"};
    Observed<PathSet> processedVideoURLs{this, "processedVideoURLs"};
    Observed<PathSet> startreservierungen{this, "startreservierungen"};
    Observed<PathSet> videoStartreservierungen{this, "videoStartreservierungen"};
    PathMap<MultiMonoAsset> multiMonoAssets;
    // Earlier sessions whose split mono batches were carried into this one.
    std::set<QUuid> multiMonoCarriedSessions;
    // Whether a split mono batch started in `session` still writes into this one.
    bool multiMonoSessionHolds(const QUuid& session) const {
        return sessionID() == session || multiMonoCarriedSessions.contains(session);
    }

    // ---- PCM-in-picture hint
    Observed<bool> pendingPCMMovHint{this, "pendingPCMMovHint", false};
    Observed<std::optional<PCMMovContext>, true> pcmMovContext{this, "pcmMovContext"};
    // A start parked while the user is told that its multichannel mixes reach the picture as stereo.
    Observed<std::optional<PCMMovContext>, true> multichannelFoldContext{this, "multichannelFoldContext"};
    // The same for matched pairs: held as preparing until the answer.
    struct MultichannelFoldPairs {
        std::vector<MatchPair> pairs;
        std::map<MatchPair, LengthResolution> resolutions;
    };
    Observed<std::optional<MultichannelFoldPairs>, true> multichannelFoldPairs{this, "multichannelFoldPairs"};
    // A start of matched pairs that waits for the user's word on the pairs
    // whose own evidence speaks against them (a picture carrying another
    // mix's sound, names that point elsewhere): none of those is laid in
    // without it.
    struct PairsInDoubt {
        std::vector<MatchPair> certain, doubtful;
    };
    Observed<std::optional<PairsInDoubt>, true> pairsInDoubt{this, "pairsInDoubt"};
    // Pairs in doubt that a quick drop left out and has said so: they no
    // longer keep the quick-drop window away.
    Observed<PairSet> quickDropToldPairs{this, "quickDropToldPairs"};
    // The pairs in doubt a pause found, with what speaks against them: the
    // pause keeps them as they were, still to be asked about.
    struct HeldPairsInDoubt {
        std::vector<MatchPair> pairs;
        std::map<MatchPair, MatchConfidence> confidence;
        std::map<MatchPair, std::vector<MatchEvidence>> evidence;
    };
    HeldPairsInDoubt heldPairsInDoubt;

    // ---- Settings link and matching scheduler
    Observed<std::weak_ptr<ProcessingSettings>, true> settingsRef{this, "settingsRef"};
    Observed<bool> inputBookmarkHarvestInFlight{this, "inputBookmarkHarvestInFlight", false};
    Observed<bool> deduzEzuruResolveInFlight{this, "deduzEzuruResolveInFlight", false};
    Observed<bool> deduzEzuruResolveQueued{this, "deduzEzuruResolveQueued", false};
    Observed<TaskHandlePtr> deduzEzuruResolveDebounce{this, "deduzEzuruResolveDebounce"};
    Observed<std::int64_t> deduzEzuruRetryStep{this, "deduzEzuruRetryStep", 0};
    std::vector<PendingTileAssignment> pendingTileAssignments;
    std::uint64_t mediaIntentGeneration = 0;
    // File-system dates read once while the set of matching inputs stays the same.
    mutable PathMap<FileDates> fileDatesCache;
    PathSet fileDatesCacheSignature;
    Observed<TaskHandlePtr> noticeTask{this, "noticeTask"};

    // ---- Media lists, audio-file index and common frame rate
    std::optional<double> commonVideoFrameRate() const;
    std::optional<double> computeCommonVideoFrameRate() const;
    // The first file of `audioFiles` with that URL.
    std::optional<MediaFile> audioFile(const Path& url);
    // Whether `audioFiles`, or matching's pictures, hold a file of this URL as
    // they spell it: asked for every measurement that lands, so answered by
    // an index of each list instead of a search through it.
    bool listsAudioURL(const Path& url) const;
    bool listsMatchingPictureURL(const Path& url) const;
    // The frame rate common to the workspace's pictures as last published; any thread.
    static std::optional<double> publishedCommonVideoFrameRate();

    // ---- Preparation rows and progress boxes
    std::int64_t runningPreparationCount() const;
    void addAAFVorbereitung(AAFVorbereitung row);
    void removeAAFVorbereitung(const QUuid& id);
    void removeAllAAFVorbereitungen();
    void setAAFVorbereitungFortschritt(const QUuid& id, AAFImportPhase phase, double fraction);
    std::shared_ptr<ProgressBox> preparationProgressBox(const QUuid& id);
    void setMultiMonoVorbereitungFortschritt(const QUuid& id, double fraction);

    // ---- Session tasks and resets
    void registerSessionTask(const TaskHandlePtr& task, const PathSet& files);
    bool cancelSessionTasks(const PathSet& urls);
    // Tells every task of the session to stop (loads, probes, measurements,
    // preparations, submissions); each still ends and is forgotten on its own.
    void cancelAllSessionTasks();
    void resetSessionState();
    // The same, except that split mono groups still being interleaved keep
    // their rows and their tasks: their files arrive in the new session.
    void resetSessionStateKeepingMultiMonoRows();
    void resetAnalysisCaches();
    void stopInputSecurityScopes();
    void cancelBulkEdgeTasks();
    // A stable result of background work, applied on the main thread.
    using Apply = std::function<void(AppState&)>;
    // Runs `work` on a worker as a session task over `files`. What it returns is
    // applied on the main thread only while this state lives and `sessionID`
    // (with `guardGeneration` also `analysisGeneration`) is still that of the start.
    TaskHandlePtr startSessionWork(const PathSet& files, bool guardGeneration,
                                   std::function<Apply(std::stop_token)> work);

    // ---- Matching state
    bool isDeduzEzuruBusy() const;
    bool isDeduzEzuruWorking() const;
    bool deduzEzuruInputsSettled() const;
    // Debounced request for the next matching pass.
    void scheduleDeduzEzuruResolve();
    static constexpr int resolveDebounceMilliseconds = 180;
    // The request of the last measurement of a batch: nothing further is on
    // its way to wait for, so the pass starts once the event loop is free.
    void scheduleDeduzEzuruResolveAfterBatch();
    // The request of a landed load: the debounced one while other files still
    // load, the one after a batch once the last of them has landed.
    void scheduleDeduzEzuruResolveAfterLoad();

    // ---- Matching resolution and match items
    // Starts the resolve loop, or asks the running loop for one more resolution.
    void startDeduzEzuruResolve();
    static constexpr int resolvePauseMilliseconds = 120;
    static constexpr int resolvePassLimit = 64;
    // All one engine run is given: copies, never the state itself.
    struct MatchingRun {
        std::vector<MatchItem> videos;
        std::vector<MatchItem> audios;
        std::vector<MatchPair> settledPairs;
        PairSet rejectedPairs;
        std::int64_t toleranceQuarterFrames = 0;
        // A retry's wider tolerance; none for a resolution.
        std::optional<double> toleranceSeconds;
        bool trustMetadataCreationDate = false;
        bool automaticallyAssignVersions = false;
        std::vector<LearnedRule> learnedRules;
        // Ends the run between its steps (CancellationError): the quit waits for no match.
        std::stop_token stop;
    };
    // Runs on a worker; replaceable where a run has to be steered.
    using MatchingEngine = std::function<MatchResult(const MatchingRun&)>;
    static MatchResult runMatchingEngine(const MatchingRun& run);
    MatchingEngine matchingEngine = runMatchingEngine;
    // The stop every matching run of the program is given; requested at the quit.
    std::stop_source matchingRunsStop;
    // One resolution: checks, clean-up of the user's pair sets, the engine run
    // off the main thread, and the result applied unless an input changed meanwhile.
    static QCoro::Task<> resolveDeduzEzuru(QPointer<AppState> state);
    void updateVersionAutomationPairs(const std::vector<MatchPair>& pairs, bool automatic);
    void resetDeduzEzuruPauseIfNoChoice();
    bool hasDeduzEzuruContent() const;
    // The settled pairs alone, every other file waiting, while the automation rests.
    MatchResult pausedDeduzEzuruResult() const;
    // The engine's inputs: pictures sorted by URL text, audio files in list order.
    std::pair<std::vector<MatchItem>, std::vector<MatchItem>> buildDeduzEzuruProfiles(bool automatic);
    // No result yet, no settled pair, and more files than matching takes in while they load.
    bool isLargeDeduzEzuruWorkload() const;
    bool deduzEzuruAnalysisPending() const;
    static bool pairAvoidsURLs(const MatchPair& pair, const PathSet& urls);
    // Creation (birth) and modification dates from one status request; any thread.
    static FileDates readFileDates(const Path& url);
    // Reads on a worker the dates the cache lacks for the listed pictures and stores them here.
    QCoro::Task<> loadFileDates();
    // ---- end of matching resolution and match items

    // ---- Merge, prune and order rules
    static void mergeRetryPairDetails(MatchResult& current, const MatchResult& retry);
    static PairSet dropPairsOfRemovedFiles(const PairSet& pairs, const PathSet& urls);
    static std::vector<MediaFile> sortedByURLText(std::vector<MediaFile> files);

    // ---- Analysis probe completion
    static void finishSemanticProbe(QPointer<AppState> state, Path url, QUuid generation);
    static void finishVideoEdgeCheck(QPointer<AppState> state, Path url, QUuid session, QUuid generation);
    static void finishAudioEdgeCheck(QPointer<AppState> state, Path url, QUuid session, QUuid generation);
    static void finishSignatureProbe(QPointer<AppState> state, Path url);
    static void finishFingerprintProbe(QPointer<AppState> state, Path url);
    static void finishDisplayLoudness(QPointer<AppState> state, Path url, QUuid session);

    // ---- Selection
    std::vector<Path> displayedVideoURLs() const;
    std::vector<Path> selectedVideoURLsInDisplayOrder() const;
    std::vector<Path> selectedAudioURLsInListOrder() const;
    bool hasDeduzEzuruChoice() const;
    void selectVideo(const Path& url, bool toggle, bool extend);
    void selectAllVideos();
    void clearVideoSelection();
    void clearAudioSelection();
    void selectAll();
    void activateAudioSelection(const std::optional<AudioSelectionContext>& context, bool publishIntent);
    std::vector<AudioEntryIdentity> visibleAudioEntries() const;
    std::set<AudioEntryIdentity> selectedAudioEntries() const;
    void setSelectedAudioEntries(const std::set<AudioEntryIdentity>& entries);
    bool canModifyAudioEntries(const std::set<AudioEntryIdentity>& entries) const;
    void selectAudioEntry(const AudioEntryIdentity& entry, bool toggle, bool extend);

    // ---- Drop-zone search
    bool matchesDropZoneSearch(const Path& url) const;
    // Narrows the selections to what the query keeps; a blank query changes nothing.
    void applyDropZoneSearchToSelection();

    // ---- Black lead-in
    // Records the run and raises the warning when it reaches "check.blackLeadIn.threshold";
    // `beyondScan`: the run filled the scan, so its black lasts at least that long (`blackLeadInBeyondScan`).
    // `seconds`: how long the frames last by their own times; none: frames / rate.
    void applyBlackLeadThreshold(const Path& videoURL, std::int64_t frames, double frameRate, bool beyondScan,
                                 std::optional<double> seconds = std::nullopt);
    void startQuickDropPictureWhenClear();

    // ---- Forgetting removed files
    void forgetFiles(const PathSet& urls);

    // ---- Panels, alerts and dialog slots
    void setInspectorShownByUser(bool shown);
    void revealJobOverviewOnFirstJob();
    // Sets the notice and clears it after four seconds unless it was replaced.
    void showNotice(const QString& text);
    // An alert that stays until answered, or a paragraph of the one already waiting.
    void tellLasting(const std::string& title, const std::string& message);
    static constexpr int noticeMilliseconds = 4000;
    // Matching content, or skipped mono files.
    bool inspectorContentPresent() const;
    // The automatic reveal: only on the change to content, never after a user choice.
    void updateInspectorVisibility(bool allowReveal, bool delayed = false);
    QString errorAlertTitle() const;
    void dismissErrorAlert();
    void beginCheckingFiles();
    void endCheckingFiles();
    // One shown question and a waiting list, oldest first.
    QUuid askAAFExportTrotzdem(std::string projektname, std::function<void(bool)> antwort);
    void answerAAFExportTrotzdem(const QUuid& id, bool antwort);
    void showAAFRelinkAnfrage(AAFRelinkAnfrage anfrage);
    void dismissAAFRelinkAnfrage(const QUuid& id);
    // Asks for the media folder of the relink request on screen (nothing while
    // none is shown or the panel is already open); the panel's end dismisses
    // that request and, with a folder, imports its project again.
    void chooseRelinkFolder();
    struct RelinkSeams {
        using FolderChosen = std::function<void(std::optional<Path> folder)>;
        // Asks for one folder and calls back once. The windows install a folder
        // dialog on the main window; empty: no folder.
        std::function<void(const QString& prompt, const QString& message, FolderChosen done)> chooseFolder;
        // Imports `quelle` again with `mediaFolder` as its media folder. Empty: a new import of the project.
        std::function<void(AppState&, const Path& quelle, const Path& mediaFolder)> reimport;
    };
    RelinkSeams relinkSeams;

    // ---- Subscriptions
    void observeSettingsChanges();
    void prepareForTermination();

    void observedPropertyChanged(const char* name) override;

    // ---- Working-file custody and pruning
    static PathMap<ManagedWorkResource> referencedWorkResources(const std::vector<MediaFile>& audioFiles,
                                                                const StackSumStore& stackSum,
                                                                const PathMap<MultiMonoAsset>& multiMonoAssets,
                                                                const PathMap<AAFPreparedStemBinding>& preparedAAFProjects);
    PathMap<ManagedWorkResource> referencedWorkURLs() const;
    std::optional<ManagedWorkResource> workResource(const Path& url) const;
    void retireWorkResourcesOfURLs(const std::vector<Path>& urls);
    void retireMultiMonoAssets();
    void deferWorkResources(const std::vector<ManagedWorkResource>& resources);
    void deferOrphanedPreparedProjects();
    void forgetRetiredMultiMonoAssets();
    // The release pass: deletes the deferred working files nothing refers to any more.
    void releaseUnreferencedWorkFiles();
    // False only when a prepared project cannot be claimed now.
    bool deleteWorkResource(const ManagedWorkResource& resource);
    void pruneSelectionToRemainingAudio();
    PathSet workspaceVideos(const PathSet& among) const;
    // Every user removal of audio files ends here; with promotion a removed main
    // track hands its stack to one of its additional tracks.
    void removeAudioFiles(const PathSet& urls, bool promoteAdditionalTracks);
    void releaseStartReservations(const PathSet& urls);
    // Retires the tracks that are neither listed nor in any stack any more.
    void retireDetachedTracks(const std::vector<Path>& tracks);
    void removeDeduzEzuruVideo(const Path& url);

    // ---- Quick-drop window queries
    // The audio plan of the processing settings is not the standard one (the
    // plan of the default choices); two absent plans are equal.
    bool audioSettingsDifferFromStandard() const;
    // The processing settings convert pictures.
    bool videoSettingsRequestConversion() const;
    // The audio files and every additional track of every stack sum.
    std::vector<Path> quickDropWorkResourceURLs() const;
    // ---- end of quick-drop window queries

Q_SIGNALS:
    // One observed property changed; `name` is its name.
    void propertyChanged(const QString& name);

public:
    // ---- Workspace snapshots, undo and redo history, drop-zone selection and delete
    static constexpr std::size_t undoHistoryLimit = 50;
    // The notification an undo posts when it makes a matched audio file unmatched again.
    static constexpr const char* deduzEzuruUndoRestoredAudioNotification = deduzEzuruUndoRestoredAudioFocusNotification;

    // What undo and redo ask of the windows. The windows fill in the focus
    // members (`WindowSurroundings::install`); while they are empty no window
    // has the focus. The other members take the real answer when empty.
    struct UndoSurroundings {
        // The key window and its focus widget.
        std::function<KeyFocus()> keyFocus;
        // Whether the window is a plug-in editor's: its focus takes undo and redo.
        std::function<bool(const QObject* window)> isEditorWindow;
        TextViewUndo textViews;
        // Whether the Shift key is held down now.
        std::function<bool()> shiftKeyDown;
        // Shows and selects the files in the file manager.
        std::function<void(const std::vector<Path>&)> revealInFileManager;
        NameShiftUndoTarget nameShift;
    };
    UndoSurroundings undoSurroundings;

    static PathSet audioURLsInUse(const std::vector<MediaFile>& audioFiles, const StackSumStore& stackSum) {
        return tarvello::referencedAudioURLs(audioFiles, stackSum);
    }
    BestandSnapshot captureSnapshot() const;
    BestandStruktur captureBestandStruktur() const;
    // Writes the snapshot back; replaced work files go to deferred cleanup and
    // loads the snapshot caught unfinished start again.
    void restoreSnapshot(const BestandSnapshot& snapshot);
    void retireMultiMonoAssetsOfURLs(const std::vector<Path>& urls);
    // Runs the edit as one undo step, recorded only when it changed something.
    void performUndoable(const std::function<void()>& body);

    bool canUndo();
    bool canRedo();
    void undo();
    void redo();
    void pushUndoEntry(UndoEntry entry);
    void trimUndoHistory();
    void releaseHistoryReferences(const UndoEntry& entry);
    void discardRedoHistory();
    void clearUndoHistory();
    void recordInsertsChange(const InsertsWorkspace& before, bool keepsLaterPluginState) override;
    void removeInsertsUndoEntries() override;
    void purgeNonAppleUnitsFromHistory() override;
    void removeJobsUndoable(const std::vector<JobPtr>& jobs);
    void clearFinishedJobsUndoable();
    PathSet historyURLs(const UndoEntry& entry) const;
    PathMap<ManagedWorkResource> historyWorkResources(const UndoEntry& entry) const;
    // Hands the command to a key editor window or a focused text view; true when taken.
    bool forwardUndoToResponder(bool redo);

    // The stack of a removed main track passes to its first free additional
    // track; the URLs that leave the workspace with the main track.
    std::vector<Path> promoteFirstAdditionalTrack(const Path& mainURL);
    void removeReferenceVideo();
    void removeExtraVideo(const MediaFile& file);
    void forgetVideoAnalysis(const Path& url);
    void refreshDeduzEzuruAfterRemoval();

    void applyRubberBandSelection(const PathSet& urls);
    // The delete command: pictures and audio rows, each an undo step of its own.
    void deleteSelection();
    // What the Delete key and menu item do: a completed-task handler first, else
    // the selection removed as one undo step.
    void deleteCommand();
    void removeSelectedVideos();
    void removeSelectedAudioEntries();
    void resetDeduzEzuruLengthQueue(bool releasingPreparingPairs);
    std::optional<Path> keptAudioURL(const Path& ignoredSibling) const;
    void revealFilesInFinder(const std::vector<Path>& urls);
    std::set<std::string> stemRolesInWorkspace(const AAFPreparedProjectReference& project) const;

    // ---- Stack rows, stack drops and the matching facts of audio rows
    // The additional tracks of `mainTrack`'s stack in order, each with its display name.
    std::vector<std::pair<AdditionalTrackRef, std::string>> additionalTrackRows(const Path& mainTrack) const;
    // Files dropped from outside onto a main row: into its stack, or into every
    // selected stack when the row is one of several selected. One undo step.
    StackSumStore::AddResult addFilesToStack(const std::vector<Path>& urls, const Path& target);
    // Rows of the list dragged onto a main row: they leave the list for the
    // stack(s), a main track with its own additional tracks. One undo step.
    StackSumStore::AddResult addAudioRowsToStack(const std::vector<Path>& urls, const Path& target);
    bool isAudioAssignedInDeduzEzuru(const Path& url) const;
    // The weakest tier among the file's pairs of the current result.
    std::optional<MatchConfidence> deduzEzuruConfidence(const Path& url) const;
    std::optional<double> programAudioStartOffset(const Path& url) const;
    // The track heads the stack in its main track's place and row; the old main
    // track leads its additional tracks. One undo step.
    void promoteAdditionalTrack(const AdditionalTrackRef& ref);
    // The track leaves the stack for a row of its own right after its main track. One undo step.
    void useAdditionalTrackAsOwnAudioFile(const AdditionalTrackRef& ref);
    // A drag of rows onto `target`: the tracks to add, and the rows they go to.
    std::pair<std::vector<Path>, std::vector<Path>> resolveStackDrop(const std::vector<Path>& dragged,
                                                                     const Path& target) const;
    // A target already processed or being separated, or a track being separated.
    bool isStackEditLocked(const std::vector<Path>& tracks, const std::vector<Path>& targets) const;
    // Every additional track of the rows leaves its stack; the caller makes it undoable.
    void removeAllAdditionalTracks(const std::vector<Path>& mainTracks);
    // The rows go together with their stacks; the caller makes it undoable.
    void removeAudioFilesWithStacks(const std::vector<Path>& mainTracks);
    std::string removeActionTitleKey(const Path& url, bool isMainTrack) const;
    std::string removeSelectionActionTitleKey(const std::vector<Path>& urls, bool isMainTrack) const;
    // The focused row when selected, else the first selected row in display order.
    std::optional<AudioEntryIdentity> primarySelectedAudioEntry() const;
    // The visible row `offset` rows away, held at the first and the last.
    std::optional<AudioEntryIdentity> neighbouringAudioEntry(const AudioEntryIdentity& entry, std::int64_t offset) const;


    // ---- Notice timer, input access registry, quick-drop window state, video duration text, reference video load
    // Starts a one-shot timer that is dropped with `context`; replaceable so that time can be stepped by hand.
    using SingleShotTimer = std::function<void(std::chrono::milliseconds, QObject* context, std::function<void()>)>;
    static SingleShotTimer qtSingleShotTimer();
    SingleShotTimer singleShotTimer = qtSingleShotTimer();
    // The access calls behind the registry; replaceable where access must be granted.
    InputScopeAccess inputScopeAccess = InputScopeAccess::platform();
    // Starts and registers the access of `url` unless its key is registered.
    void startInputSecurityScope(const Path& url);
    // The retained file: records its bookmark, starts its access unless a registered entry covers it.
    void startForceFieldScope(const Path& url);
    // The bookmarked file and whether the bookmark is stale; nothing when it is gone.
    std::optional<std::pair<Path, bool>> resolveInputBookmark(const std::vector<std::uint8_t>& data,
                                                              BookmarkResolutionOptions options);
    // Ends every access and bookmark that does not reach the retained file.
    void narrowScopesToForceFieldFile(const Path& retained);

    // ---- Input bookmarks and missing inputs
    // Descriptors of bookmarked inputs, held while the input is listed; past
    // their cap an input is found again by path and identity only.
    std::shared_ptr<HeldFiles> heldInputs = std::make_shared<HeldFiles>();
    struct HarvestedBookmark {
        std::vector<std::uint8_t> bytes;
        std::shared_ptr<HeldFile> held;  // none past the cap
    };
    // One input to look for: its URL and stored bookmark.
    struct InputCheck {
        Path url;
        std::optional<std::vector<std::uint8_t>> bookmark;
    };
    // Bookmarks the listed inputs that have none, off the main thread; one harvest at a time.
    void harvestInputBookmarks();
    static std::vector<std::pair<Path, HarvestedBookmark>> createInputBookmarks(const std::vector<Path>& candidates,
                                                                                const InputScopeAccess& access,
                                                                                std::size_t descriptorRoom);
    void applyHarvestedInputBookmarks(QUuid session, std::vector<std::pair<Path, HarvestedBookmark>> harvested);
    // Follows inputs whose file moved and removes those whose file is gone,
    // naming them in one notice; true when a loss was confirmed.
    QCoro::Task<bool> removeMissingDeduzEzuruInputs(std::stop_token stop = {});
    static std::vector<Verlust> detectLostInputs(const std::vector<InputCheck>& checks,
                                                 const std::shared_ptr<const HeldFiles>& held,
                                                 const InputScopeAccess& access, std::stop_token stop);
    void endInputScope(const Path& url);
    std::size_t inputSecurityScopedURLCount() const { return inputSecurityScopedURLs().size(); }
    void forgetAudioAnalysis(const Path& url);
    // Closes the descriptors of inputs that are no longer listed or bookmarked.
    void releaseUnlistedInputHolds();
    int inputHoldReleasePause = 0;
    // The listed inputs' URLs in list order and as a set, made again only when
    // the order changed: a probe's finding rewrites a file, not the list. With
    // the list, the bookmarks and the held keys as at the last release, there
    // is nothing to release.
    struct ListedInputs {
        std::vector<Path> order;
        PathSet set;
        std::optional<std::uint64_t> releasedAtHeldChange;
    };
    ListedInputs listedInputsStorage;
    bool quickDropNeedsAttention() const;
    // The same without the black lead-in question.
    bool quickDropNeedsAttentionBesidesBlackLeadIn() const;
    bool hasUndecidedQuickDropPair() const;
    bool isQuickDropWaitingForAudio() const;
    bool isQuickDropWaitingForVideo() const;
    std::vector<Path> workspaceMediaURLs() const;
    std::vector<Path> audioURLsIncludingStackTracks() const;
    bool settingsYieldAudioPlan() const;
    bool settingsYieldVideoPlan() const;
    void recordMiniDropOrder(const std::vector<Path>& urls);
    void retainForceFieldCandidate(const std::vector<std::pair<Path, MediaKind>>& entries);
    void beginForceFieldCycleIfReady();
    std::optional<Path> forceFieldFileToKeep() const;
    // Empty without a measured, finite duration.
    std::string videoDurationText(std::optional<double> seconds) const;
    // The reference video's load body: inspects `url` off the main thread and gives
    // what replaces the placeholder `placeholderID`, unless the session, the
    // cancellation or the reference video has moved on by then.
    static Apply finishReferenceVideoLoad(const Path& url, QUuid session, std::string placeholderID,
                                          std::stop_token stop);
    // ---- end of notice timer, input access, quick-drop window state, video duration text, reference video load

    // ---- Display loudness, audio entry replacement
    // Fills the row's integrated loudness in the background, once per file and session.
    void measureDisplayLoudness(const Path& url);
    // Many pictures and files: measuring each for the list costs more than it shows.
    bool isLargeDeduzEzuruBatch() const;
    static constexpr std::size_t largeDeduzEzuruBatchLimit = 48;
    static void deferDisplayLoudnessRelease(QPointer<AppState> owner, QUuid session, Path url);
    // The write-back: only into this session's listed row that has audio facts.
    // The values that land in one turn of the event loop enter the list in one
    // change: a large drop's rows are not rebuilt once per measured file.
    void writeDisplayLoudness(QUuid session, const Path& url, double lufs);
    void flushDisplayLoudness();
    // Queues `flush` for the next turn of the event loop when `first` of its batch.
    void flushNextTurn(bool first, void (AppState::*flush)());
    struct MeasuredLoudness {
        QUuid session;
        Path url;
        double lufs = 0;
    };
    std::vector<MeasuredLoudness> displayLoudnessBatch_;
    // Rewrites every matching record that names `oldURL` to `newURL`; the audio list is the caller's.
    void replaceAudioURLInDeduzEzuruState(const Path& oldURL, const Path& newURL);
    // The row of `oldURL` becomes a loading row of `newURL` at the same place,
    // with selection, focus and anchor carried over. False changes nothing.
    bool replaceAudioFile(const Path& oldURL, const Path& newURL);
    // ---- end of display loudness, audio entry replacement

    // ---- Analysis probes: scheduling, signatures, fingerprints, slate text, content hashes, semantic ducking
    // What the probes measure with; each answers none when it cannot measure,
    // and may be replaced where a measurement has to be steered.
    struct ProbeMeasurements {
        std::function<std::optional<AudioTemporalSignature>(const Path&, std::stop_token)> signature;
        std::function<std::optional<AudioSpectralFingerprint>(const Path&, std::stop_token)> fingerprint;
        // Without `fingerprint`, a fingerprint is measured in these two halves:
        // the sound read on a media I/O lane, then its bands under the analysis
        // limiter, so that the lane reads the next file while workers work.
        std::function<std::optional<FirstMinuteSound>(const Path&, std::stop_token)> fingerprintSound;
        std::function<std::optional<AudioSpectralFingerprint>(const FirstMinuteSound&)> fingerprintOfSound;
        std::function<bool()> slateTextActive;
        std::function<std::optional<VisualSlateEvidence>(const Path&, std::stop_token)> slateText;
        std::function<std::optional<std::string>(const Path&, std::int64_t, std::stop_token)> partialFingerprint;
        std::function<std::optional<std::string>(const Path&, std::stop_token)> fullContentHash;
        // May throw; a throw counts as no result.
        std::function<std::optional<FileSemanticEvidence>(const Path&, std::stop_token)> semanticEvidence;
        static ProbeMeasurements standard();
    };
    ProbeMeasurements probeMeasurements = ProbeMeasurements::standard();

    static constexpr const char* signatureFreshnessTag = "deduzezuru-audio-signature";
    static constexpr const char* fingerprintFreshnessTag = "deduzezuru-audio-fingerprint";
    static constexpr const char* slateTextFreshnessTag = "deduzezuru-slate-ocr";
    static constexpr const char* semanticFreshnessTag = "ducking-semantic";

    // The evidence probes a stored matching result starts, in the order the resolution calls them.
    void probeAudioSignatures(const MatchResult& result);
    void probeAudioFingerprints(const MatchResult& result);
    void probeSlateText(const MatchResult& result);
    // Digests for the matching pictures that share their byte size with another.
    void scheduleContentHashes();

    // Queued main-thread steps that run after a probe's write-back, whatever the session.
    using InFlightRelease = void (*)(QPointer<AppState>, Path);
    static void deferInFlightRemoval(QPointer<AppState> owner, Path url, InFlightRelease release);
    using AnalysisFinish = void (*)(QPointer<AppState>, Path, QUuid session, QUuid generation);
    static void deferAnalysisFinish(QPointer<AppState> owner, QUuid session, QUuid generation, Path url,
                                    AnalysisFinish finish);
    // Ends a bulk edge task: frees its slot and, once no edge analysis runs, asks for matching.
    static void finishBulkEdgeAnalysis(QPointer<AppState> owner, QUuid session, TaskHandlePtr AppState::*slot);

    // Speech and music of a main track and its stack, for ducking speech under music.
    void probeSemanticDucking(const Path& mainTrack);
    static void deferSemanticProbeRelease(QPointer<AppState> owner, Path url, QUuid generation);
    // The stack tracks that carry speech under a main track that is mostly music.
    std::vector<Path> duckSpeechTrackURLs(const Path& mainTrack) const;
    // Per main track the tracks to duck, for the mains given the ZizurOrer ending with ducking.
    std::map<Path, std::vector<Path>> duckSpeechTracks(const std::vector<std::pair<Path, std::vector<Path>>>& stacks,
                                                       const PathMap<LengthResolution>& resolutions) const;
    // ---- end of analysis probes

    // ---- Black lead-in, video and audio edges
    // What the edge probes measure with; each answers none when it cannot
    // measure, and may be replaced where a measurement has to be steered.
    struct EdgeMeasurements {
        std::function<std::optional<BlackLeadInResult>(const Path&, std::stop_token)> blackHead;
        std::function<std::optional<BlackLeadInResult>(const Path&, std::stop_token)> blackTail;
        std::function<std::pair<std::optional<BlackLeadInResult>, std::optional<BlackLeadInResult>>(const Path&,
                                                                                                   std::stop_token)>
            blackHeadAndTail;
        // Strict silence and the audibility flag of the sound under a black head.
        std::function<EdgeLevels::LeadInSilence(const Path&, double, std::stop_token)> leadInSilence;
        // Strict silence of the sound under a black tail.
        std::function<std::optional<bool>(const Path&, double, std::stop_token)> leadOutSilence;
        std::function<std::optional<EdgeTrims>(const Path&, double, std::stop_token)> audioEdges;
        static EdgeMeasurements standard();
    };
    EdgeMeasurements edgeMeasurements = EdgeMeasurements::standard();
    // Seconds of picture the black detection reads at each end; seconds of sound at each end of an audio file.
    static constexpr double blackLeadScanSeconds = 2.0;
    static constexpr double audioEdgeWindowSeconds = 5.0;
    // A black tail longer than this has the sound under it measured.
    static constexpr double leadOutMeasureThreshold = 0.02;

    // Black picture and the sound under it at both ends of one video, once per analysis generation.
    void analyzeBlackLeadIn(const Path& url);
    // The same for a list of matching pictures in one task, written back in list order.
    void startBulkVideoEdgeAnalysis(const std::vector<Path>& urls);
    // The silent head and tail of one audio file, or of a list of them in one task.
    void analyzeAudioEdges(const Path& url);
    void startBulkAudioEdgeAnalysis(const std::vector<Path>& urls);
    // Starts the edge measurements matching still lacks, file by file or in bulk.
    void refreshEdgeAnalyses();
    bool prefersBulkEdgeAnalysis() const;
    // Main-thread tests of a bulk child before it measures.
    static bool shouldAnalyzeVideoEdges(QPointer<AppState> owner, QUuid session, const Path& url);
    static bool shouldAnalyzeAudioEdges(QPointer<AppState> owner, QUuid session, const Path& url);
    // The sound under a black head, in its own limiter slot, when the head has black frames; then `then`.
    static void measureLeadInSound(const EdgeMeasurements& m, std::stop_token stop,
                                   std::shared_ptr<LeadInBefund> befund, std::function<void()> then);
    // ---- end of black lead-in, video and audio edges

Q_SIGNALS:
    // Posted after an undo brought back an audio file that matching had placed.
    void deduzEzuruUndoRestoredAudio(const QString& audioPath);

public:
    // ---- Drop and open entry, media loads, adding dropped media, matching inputs
    // A file entry's load body: runs off the main thread and gives what to write
    // back; the write-back runs only while this state and the session of the start live.
    using MediaLoader = std::function<Apply(const Path& url, QUuid session, const MediaFile& entry, std::stop_token stop)>;
    // A loading entry with a fresh id and no facts.
    static MediaFile loadingPlaceholder(const Path& url, MediaKind kind);
    // Session task over just `url`: removing or resetting that file cancels the load.
    TaskHandlePtr startMediaLoad(const MediaFile& entry, const Path& url, MediaLoader loader);
    TaskHandlePtr startAudioLoad(const MediaFile& entry, const Path& url);
    // Survives the removal of single files; starts the picture's black lead-in analysis.
    TaskHandlePtr startVideoLoad(const MediaFile& entry, const Path& url, MediaLoader loader);
    // A WAV of coded sound is listed with its format and a provisional length
    // while its decode still runs (`owner` takes them), its final facts after.
    static Apply loadAudioFile(const Path& url, QUuid session, const MediaFile& entry, std::stop_token stop,
                               QPointer<AppState> owner);
    static Apply loadExtraVideo(const Path& url, QUuid session, const MediaFile& entry, std::stop_token stop);
    static Apply loadReferenceVideo(const Path& url, QUuid session, const MediaFile& entry, std::stop_token stop);
    static Apply probeNewDeduzEzuruVideos(const Path& url, QUuid session, const MediaFile& entry, std::stop_token stop);

    // The intake of dropped, opened and chosen files and folders.
    void handleDroppedURLs(const std::vector<Path>& urls);
    // The add-files panel; a second request while it is shown is ignored.
    void openAddFilesDialog();
    void finishAddFilesDialog(bool accepted, const std::vector<Path>& chosen);
    struct AddFilesSeams {
        using FilesChosen = std::function<void(bool accepted, std::vector<Path> chosen)>;
        // Shows the panel without a nested event loop and calls back once. The
        // windows install the add-files panel; empty: nothing is chosen.
        std::function<void(FilesChosen done)> openPanel;
    };
    AddFilesSeams addFilesSeams;
    static constexpr std::size_t immediateDropLimit = 12;

    // "quickdrop.enabled", read now; unset when the store cannot be read.
    static bool quickDropSetting();
    void addDroppedMedia(const std::vector<Path>& videoURLs, const std::vector<Path>& audioURLs);
    void addToDeduzEzuru(const std::vector<Path>& videoURLs, const std::vector<Path>& audioURLs, bool resolve);
    void appendExtraVideo(const Path& url);
    void appendAudioFile(const Path& url);
    // Every one not listed yet, as loading rows in one change of the list: a
    // large drop is listed without a rebuild of every row per file.
    void appendAudioFiles(const std::vector<Path>& urls);
    void setReferenceVideoFile(const Path& url);

    void appendDeduzEzuruVideos(const Path& url);
    void loadDeduzEzuruVideos(const std::vector<Path>& videoURLs, const std::vector<Path>& audioURLs);
    // Applies a batch inspection's (id, entry) results, in list order.
    void finishDeduzEzuruVideoInspection(QUuid session, const std::vector<std::pair<std::string, MediaFile>>& videos,
                                         const std::vector<std::pair<std::string, MediaFile>>& audio);
    // The pictures an action on `videoURL` applies to.
    std::vector<Path> videoActionTargets(const Path& videoURL) const;
    // Settles the pair unless a processed pair holds either file; false changes nothing.
    bool assignAudioToVideo(const Path& audioURL, const Path& videoURL, bool learn);
    // One sound on several pictures: makes it one-to-many and pauses the automation.
    bool assignDroppedAudioToVideo(const Path& audioURL, const std::vector<Path>& videoURLs);
    // Freezes the proposed pairs as settled while the automation rests.
    void pauseDeduzEzuru();
    // ---- end of drop and open entry, media loads, adding dropped media, matching inputs

    // ---- Dropped-file intake and classification, multi-mono grouping and preparation batches
    // Anything listed or being prepared.
    bool hasContent() const;
    // Access for a dropped folder, once per resolved path; a refusal is silent.
    void startFolderSecurityScope(const Path& folder);
    // Sorts one intake: cloud files, projects, errors, multi-mono groups and the rest into the lists.
    void classifyDroppedEntries(const std::vector<DroppedMediaEntry>& entries, bool projectOnly);
    struct DroppedItem {
        Path url;
        bool isFolder = false;
    };
    // The folder-drop task's body: walks the folders and builds the entries off the main thread.
    static Apply runFolderDrop(const std::vector<DroppedItem>& items, bool projectOnly, std::stop_token stop);
    // Runs `runFolderDrop` as a session task over no files.
    TaskHandlePtr startFolderDrop(std::vector<DroppedItem> items, bool projectOnly);
    static bool isCurrentSession(const QPointer<AppState>& state, QUuid session);
    // A cloud file that became local takes the road of a file dropped alone.
    static void intakeMaterializedFile(const QPointer<AppState>& state, const Path& url, bool insideFolder);
    static void reportCloudMaterializationFailure(const QPointer<AppState>& state, const Path& url);
    // ---- Project imports (AAF and OMF): rows, the engine's task, relink and adoption
    void startAAFImport(const Path& url, const std::optional<Path>& mediaSearchFolder);
    void cancelAAFImport(const QUuid& id);
    void resetAAFImports();
    void handleAAFImportFailure(const std::exception_ptr& error, const Path& quelle);
    void adoptAAFImport(const AAFImportResult& result, const QUuid& rowID);
    static std::string aafLogDescription(const std::exception_ptr& error);
    static QString aafStemListText(const std::vector<std::pair<AAFStemRole, Path>>& stems);

    // Listed audio files that a later drop may still group: no stack track, no settled
    // or processed pair, no interleaved file, and named like a channel file.
    std::vector<Path> multiMonoCandidatesInWorkspace() const;
    void groupMultiMonoFiles(const std::vector<MultiMonoErkennung::Gruppe>& groups, const std::vector<Path>& singles,
                             const std::vector<Path>& videos);
    // A flawed group's note, under a title that says its files were added one by one.
    void showAddedOneByOne(const QString& warning);
    static QString addedOneByOneTitle();
    static MultiMonoBatchResult runMultiMonoBatch(const QPointer<AppState>& state, QUuid session,
                                                  const std::vector<MultiMonoPreparation>& preparations,
                                                  QObject* context, std::stop_token stop);
    // Posts the fraction to the preparation's row on the main thread (through `context`).
    static void reportMultiMonoProgress(const QPointer<AppState>& state, QUuid session, QUuid preparationID,
                                        double fraction, QObject* context);
    // A batch that is stale, cancelled or without rows only removes its target folders.
    static void finishMultiMonoBatch(const QPointer<AppState>& state, QUuid session, QUuid batchID, bool cancelled,
                                     const std::vector<MultiMonoPreparation>& preparations,
                                     MultiMonoBatchResult result);
    // Cancels the row's whole batch.
    void cancelMultiMonoBatch(const QUuid& rowID);
    void dropPendingTileAssignments(const std::vector<Path>& urls);
    bool placeAudioOnVideoTile(const Path& audioURL, const Path& videoURL);
    // ---- end of dropped-file intake and classification, multi-mono grouping and preparation batches

    // ---- Start readiness, start reservations, output folder check, audio submission queries
    // Gives reservations back; observers hear of it once, even when nothing was reserved.
    void releaseStartReservations(const std::vector<Path>& urls);
    bool canStartProcessing() const;
    // A listed sound that is neither processed nor taken by a start.
    bool hasUnstartedAudio() const;
    // The channel counts of the unstarted sounds, each once, in list order.
    std::vector<std::int64_t> unstartedAudioChannelCounts() const;
    // Why Start is disabled, as a localization key, where the user can act on it.
    std::optional<std::string> startDisabledReason() const;
    // The insert slot whose unit is not installed, named where Start says why it waits.
    std::optional<std::string> uninstalledInsertsSlot() const;
    // Matching pictures are listed, no pair can be started yet, and matching is still at work.
    bool waitsForMatching() const;
    bool isProcessed(const MediaFile& file) const;
    // Reserved by a start, the reference picture of a running audio start, or read by a job.
    bool isVideoBusy(const Path& url) const;
    bool isLoudnessEnabled() const;
    // The reference video, then the extra videos, that are neither processed nor busy.
    std::vector<Path> pendingVideoURLs() const;
    // The given URLs still listed and not processed, in their order.
    std::vector<Path> pendingAudioURLs(const std::vector<Path>& urls) const;
    // Start of each audio file within the picture, in seconds; none where unknown.
    // A silent lead-in of the picture's sound wins over the matched offset.
    std::map<Path, double> audioStartOffsets(const Path& pictureURL, const std::vector<Path>& audioURLs) const;
    // What matching knows of a picture or an audio file, from its file and the
    // analysis caches.
    MatchItem videoMatchItem(const Path& url, std::optional<double> duration,
                             const std::optional<MediaFile>& file = std::nullopt) const;
    MatchItem audioMatchItem(const Path& url, std::optional<double> duration) const;
    // The cached creation (birth) and modification dates; absent where the file
    // system keeps none, the file cannot be read or the dates are not loaded yet.
    FileDates cachedFileDates(const Path& url) const;
    // Forgets the dates when the pictures or audio files changed.
    void validateFileDatesCache();
    struct OutputFolderCheck {
        bool mayProceed = false;
        // None means beside the sources.
        std::optional<Path> folder;
    };
    // Holds the start back behind the alert when the custom folder cannot be used.
    OutputFolderCheck checkOutputFolderAvailable(std::function<void()> retry);
    // True when a folder was chosen and the held-back start ran again.
    QCoro::Task<bool> reselectOutputFolderAndRetry();
    void useOriginalLocationOnceAndRetry();
    void cancelOutputFolderAlert();
    // Puts another store in place of the application's one; it must outlive the state.
    void useOutputLocationStore(OutputLocationStore& store) { outputLocation_ = &store; }
    // ---- end of start readiness, start reservations, output folder check, audio submission queries

    // ---- Work-file sources and recovery of queued jobs
    // Whether `url` is a work file of the workspace or bound to a prepared AAF project.
    bool isWorkFileSource(const Path& url) const;
    PathSet workFileSources(const std::vector<Path>& urls) const;
    // `urls` without the work files the workspace no longer lists; user files always stay.
    PathSet stillValidSources(const std::vector<Path>& urls, const PathSet& workFileSources) const;

    // Asks whether to put back `count` recovered jobs: true requeues, false discards.
    using RecoveryQuestion = std::function<QCoro::Task<bool>(std::int64_t count)>;
    RecoveryQuestion recoveryQuestion;
    // Once per launch: reads the recovery store off the main thread and offers
    // what an earlier run left queued. Does nothing under a test host.
    QCoro::Task<> showRecoveryAlert();
    // The offer itself, on a snapshot already read (none when it could not be read).
    QCoro::Task<> offerRecoveredJobs(std::optional<JobRecoveryStore::Snapshot> snapshot);
    // The one road by which recovered descriptors go back to the job manager.
    QCoro::Task<std::vector<RecoveredEnqueueEntry>> requeueRecoveredJobs(std::vector<JobRecoveryDescriptor> descriptors,
                                                                         std::stop_token stop = {});
    // Notices for what was not requeued; opens the job overview.
    void reportRecoveredRequeue(const std::vector<RecoveredEnqueueEntry>& results);
    // Tells the user, once each, of recovery lists kept aside because they could not be read.
    QCoro::Task<> tellQuarantinedRecoveryLists();
    // ---- end of work-file sources and recovery of queued jobs

    // ---- Audio job submission, PCM-in-picture hint, video conversion start
    // The audio files of a start laid into the reference picture, after its
    // pre-flight questions: checks the output folder, fixes the plans of this
    // moment and runs the submission as a session task over no files.
    void submitAudioJobs(std::vector<Path> urls, PathMap<LengthResolution> resolutions,
                         PathMap<std::vector<Path>> duckSpeechTracks);
    // The audio format option handed to the pair jobs with the plan: WAV for PCM
    // (or, without a plan, for a fade), M4A for other codecs, else the settings'.
    static AudioFormatOption submissionContainerFormat(const std::optional<AudioConversionPlan>& plan,
                                                       const PathMap<LengthResolution>& resolutions,
                                                       std::optional<AudioFormatOption> settingsFormat);
    // The audio files of a start without a reference picture, already reserved
    // and past the output folder check, converted on their own by a session task
    // over no files.
    TaskHandlePtr startAudioSubmissionWithoutReference(std::vector<Path> urls, AudioConversionPlan plan,
                                                       std::optional<Path> outputFolder);

    // Stem-sum jobs of stack heads (a head summed with its additional tracks).
    struct StackSumSubmission {
        std::vector<std::pair<Path, std::vector<Path>>> items;
        std::optional<AudioConversionPlan> plan;
        std::optional<Path> picture;
        std::optional<VideoConversionPlan> videoPlan;
        PathMap<LengthResolution> resolutions;
        AudioFormatOption containerFormat = AudioFormatOption::keepOriginal;
        std::optional<Path> outputFolder;
        PathMap<std::vector<Path>> duckSpeechTracks;
        InsertsConfig inserts;
        std::optional<PathMap<std::int64_t>> submissionOrder;
    };
    // Replaces the job manager's stem-sum enqueue (tests watch what is asked);
    // answers the heads that got a job.
    std::function<QCoro::Task<PathSet>(StackSumSubmission, std::stop_token)> stackSumEnqueue;

    static constexpr const char* pcmMovAcknowledgedKey = "warnings.pcmMovAcknowledged";
    // Whether PCM sound would be laid into the reference picture's MPEG-4 file
    // while the original format is kept, so that the user is told once first.
    bool checkPCMInMOVHint(const std::vector<Path>& urls, const PathMap<LengthResolution>& resolutions) const;
    // The parked sources' formats for the hint's message ("WAV/AIF"), else "PCM".
    QString pcmMovFormatsLabel() const;
    // The hint's plain answers: submit (and, asked to, never hint again) or give the files back.
    void resolvePCMMovHint(bool proceed, bool dontAskAgain);
    // The answer that runs `after` first (it may change and store settings) and
    // then submits, unless the workspace session changed meanwhile.
    void resolvePCMMovHint(std::function<QCoro::Task<>()> after);
    // The AAC answer: MPEG-4 pictures get AAC from now on, `storeStandard` keeps
    // the settings as the standard preset, then the parked files are submitted.
    void resolvePCMMovHintWithAACStandard(std::function<QCoro::Task<>()> storeStandard);
    // The listed sources of more than two channels that would be laid into the
    // reference picture: every road into a picture folds them to Lo/Ro stereo.
    std::vector<Path> multichannelSoundsIntoPicture(const std::vector<Path>& urls) const;
    // The listed mixes of more than two channels among the pairs' mixes, in order.
    std::vector<Path> multichannelMixesOf(const std::vector<MatchPair>& pairs) const;
    // The multichannel mixes of the start that waits for the note, in order.
    std::vector<Path> multichannelFoldMixes() const;
    bool multichannelFoldPending() const { return multichannelFoldContext() || multichannelFoldPairs(); }
    // Continue with the parked start (on to the PCM hint, or the pairs' jobs) or give its files back.
    void resolveMultichannelFoldNote(bool proceed);

    // Converts the pending pictures with `plan`: output folder check, read lease,
    // reservation, then one session task over no files.
    void startVideoJobs(VideoConversionPlan plan);
    bool isVideoInWorkspace(const Path& url) const;
    // The common end of a video start: gives its reservations back (same session only).
    void finishVideoStart(QUuid session, const std::vector<Path>& urls);
    // Measures, plans and enqueues the conversion of each picture, one at a
    // time, inside a media admission; answers the pictures that got jobs.
    QCoro::Task<PathSet> startVideoConversions(std::function<bool()> mayContinue, std::vector<Path> pending,
                                               QUuid session, VideoConversionPlan plan,
                                               std::optional<Path> outputFolder, OutputPlanner::NameOptions options,
                                               std::stop_token stop = {});
    // The free output file of one picture conversion at the target raster. Any
    // thread; reads no state of an instance; blocking file-system checks.
    static Path planVideoConversionOutput(const Path& source, const VideoConversionPlan& plan,
                                          const std::optional<Path>& outputFolder,
                                          const OutputPlanner::NameOptions& options, double targetWidth,
                                          double targetHeight);
    // ---- end of audio job submission, PCM-in-picture hint, video conversion start

    // ---- Length pre-flight and length decisions
    // The steps after the length questions; the start wires them. Unset, the
    // hint is never needed, nothing is submitted (the files are released again)
    // and no pair is enqueued.
    struct LengthCheckSteps {
        std::function<bool(AppState&, const std::vector<Path>& urls, const PathMap<LengthResolution>& resolutions)>
            checkPCMInMOVHint;
        std::function<bool(AppState&, const std::vector<Path>& urls)> checkMultichannelFold;
        std::function<void(AppState&, std::vector<Path> urls, PathMap<LengthResolution> resolutions,
                           std::map<Path, std::vector<Path>> duckSpeechTracks)>
            submitAudioJobs;
        std::function<void(AppState&, std::vector<MatchPair> pairs, std::map<MatchPair, LengthResolution> resolutions)>
            enqueueDeduzEzuruPairJob;
    };
    LengthCheckSteps lengthCheckSteps;
    // The rest of a reference start's comparison task: measures each file against
    // the picture (as `MediaInspector::visualDuration` gave it; none when unreadable)
    // and asks, merges into the running questions or leads the batch on. Results
    // are dropped when `session` is no longer current or `stop` was requested.
    QCoro::Task<> queueLengthMismatches(std::vector<Path> urls, MediaFile referenceVideo, QUuid session,
                                        std::optional<std::pair<double, std::optional<double>>> picture,
                                        std::stop_token stop = {});
    void proceedAfterLengthCheck(std::vector<Path> urls, PathMap<LengthResolution> resolutions,
                                 std::map<Path, std::vector<Path>> duckSpeechTracks);
    void proceedToPCMMovHint(std::vector<Path> urls, PathMap<LengthResolution> resolutions,
                             std::map<Path, std::vector<Path>> duckSpeechTracks);
    // Neither presenter replaces a question on screen: the other queue waits until it is answered.
    void showNextLengthDialogItem();
    void showNextDeduzEzuruLengthEntry();
    void resetLengthCheckState();
    void resolveLengthMismatch(std::optional<LengthResolution> resolution, bool applyToAll, bool duckMusicUnderSpeech);
    void resolveDeduzEzuruLengthMismatch(std::optional<LengthResolution> resolution, bool applyToAll);
    void skipLengthMismatch(bool applyToAll);
    void skipDeduzEzuruLengthMismatch(bool applyToAll);
    void cancelLengthDialog();
    // The sound's length from its exact frame count (the container's word when
    // that cannot be counted); none when unreadable. Blocks.
    static std::optional<double> preciseAudioDuration(const Path& url, std::stop_token stop = {});
    // ---- end of length pre-flight and length decisions
    // ---- Quick-drop cycle and reset, completed items, job-finished handling, workspace reset and removal
    // The force-field button; the switch binding gives the wanted state.
    void toggleMiniForceField();
    void setMiniForceFieldEnabled(bool wanted);
    void enableMiniForceField();
    // Clears at once when idle, else owes the clear to the cleanup task.
    void disableMiniForceField();
    // Jobs, file checks, start-road dialogs, matching work, a cycle's tasks or a pending flush.
    bool isMiniWorkspaceBusy() const;
    // (Re)starts the one cleanup task, which waits for idleness in 120 ms steps and then clears.
    void scheduleMiniCleanup();
    static constexpr int miniCleanupPollMilliseconds = 120;
    // One step of the cleanup task: wait again, end, or clear.
    void runMiniCleanup(const TaskHandlePtr& task);
    // Empties the workspace; with the flag the interleaved split-mono files go to deferred cleanup too.
    void clearWorkspaceForQuickDrop(bool retiringMultiMonoAssets);
    // Empties the workspace down to the retained file; without one, the full clear.
    void resetWorkspaceKeepingForceFieldFile();
    void resetMiniForceFieldState();
    // The quick-drop window's names for its status queries.
    // What needs the main window while the quick-drop window is up; the black
    // lead-in question stands over the quick-drop window itself.
    bool needsMainWindowAttention() const;
    bool isAwaitingAudio() const { return isQuickDropWaitingForAudio(); }
    bool isAwaitingVideo() const { return isQuickDropWaitingForVideo(); }

    // Finished items leave the workspace together, 300 ms after the first of them finished.
    void scheduleCompletedFlush();
    void flushCompletedItems();
    static constexpr int completedFlushMilliseconds = 300;
    // A finished pair leaves the matching state; its files leave once no other pair names them.
    void forgetCompletedDeduzEzuruPair(const MatchPair& pair);
    // Back to the ordinary lists: one former matching picture becomes the reference, several extras.
    void leaveDeduzEzuruMode();
    // Every pair record of matching emptied, each with its own notification, and the retry step back to 0.
    void forgetDeduzEzuruPairState();
    // Matching ends: no result, no pair record, no length question of a pair, not paused.
    void endDeduzEzuruMatching();
    // A Boolean setting read now; unset, or a store that cannot be read, is false.
    static bool settingFlag(std::string_view key);

    // Source renames that wait for a finished job's source to leave the workspace.
    struct NameShiftSourceBookkeeping {
        PathSet awaitingFlush;
        PathSet deferred;
        PathSet vetoed;
    };
    NameShiftSourceBookkeeping nameShiftSourceBookkeeping;
    // A failed or cancelled job of the source: it keeps its name until the workspace is reset.
    void vetoNameShiftSource(const Path& url);
    // Decides every source whose rename had to wait.
    void processPendingNameShiftSources();
    // Decides the flushed sources that waited for the flush.
    void settleNameShiftSources(const PathSet& urls);
    // Renames the source once all its jobs are done and nothing reads it, or says why not.
    void attemptNameShiftSourceRename(const Path& url);
    static void replacePendingSourceRenameNote(Job& job, std::optional<std::string> note);
    // Renames the job's renamed source back, unless the file there changed since.
    void undoNameShiftSourceRename(const JobPtr& job);
    // Standardized URLs of what the workspace lists and waiting or running jobs read.
    PathSet nameShiftSourcesInUse() const;
    // Its two parts: what the workspace lists, and what waiting or running jobs read.
    PathSet nameShiftSourcesListed() const;
    PathSet nameShiftSourcesInJobs() const;
    // What processing would write if it started now, for the renaming preview.
    using NameShiftPreviewSources = tarvello::NameShiftPreviewSources;
    NameShiftPreviewSources nameShiftPreviewSources() const;

    // Brings the workspace up to date after a job ended: processed marks, reveal, flush, cleanup.
    void handleJobFinished(const JobPtr& job);
    // A failed job says so in the error box, with its name and reason; one
    // cause brings one alert in a run of jobs (see failureCausesShown_).
    void showJobFailure(const Job& job);
    // An audio row whose file holds no readable sound leaves the list, and the
    // intake's error names it.
    void refuseUnreadableAudio(const Path& url, const std::string& id, const std::optional<std::string>& reason = {});
    // The facts of a loaded audio file, written into the list with those that
    // arrive in the same turn of the event loop: one change of the list for a
    // burst of a large drop, not one (and a rebuild of every row) per file.
    void takeLoadedAudio(QUuid session, std::string id, MediaFile inspected, bool provisional = false);
    void flushLoadedAudio();
    struct LoadedAudio {
        QUuid session;
        std::string id;
        MediaFile inspected;
        // Shown before its facts are final: nothing is measured or told of it.
        bool provisional = false;
    };
    std::vector<LoadedAudio> loadedAudioBatch_;
    // Adds a line to the intake's one error box.
    void showIntakeProblem(const QString& text);
    // A sound kept although it ends before its header does says so in that box.
    void noteHeaderShortfall(const Path& url, const std::optional<MediaFile::HeaderShortfall>& cut);

    // What other areas end on a reset; an empty member does only the state's own part.
    struct WorkspaceResetHooks {
        std::function<void(AppState&)> aafWorkspace;
        std::function<void(AppState&)> dudarEzedu;
    };
    WorkspaceResetHooks resetHooks;
    // The Reset action: the empty workspace of a fresh launch, jobs cancelled.
    void resetWorkspace();
    // The hold-to-reset buttons' tooltip: it names the insert chain while a reset empties it.
    static const char* resetTooltipKey();
    void resetAAFWorkspace();
    void resetDudarEzedu();
    // Every picture and audio file leaves; session, jobs and history stay.
    void removeAllMedia();
    void removeAudioFile(const MediaFile& file);
    static bool urlPathPrecedes(const Path& a, const Path& b) { return a.string() < b.string(); }
    // ---- end of quick-drop cycle and reset, completed items, job-finished handling, workspace reset and removal

    // ---- Audio extraction, picture audio into the workspace, retry of failed jobs
    // What happened to a video dropped onto an audio row's stack.
    enum class VideoToStackDropResult : std::uint8_t {
        success, multipleVideos, capacityExceeded, duplicate, targetLocked, noAudioTrack, extractionFailed
    };
    // One picture whose audio an extraction takes: the extension of its first
    // sound track and the extraction plan resolved against it (none: untouched).
    struct ExtractionItem {
        Path source;
        std::string audioExtension;
        std::optional<AudioConversionPlan> plan;
    };
    // Work of neighbours not built yet; an empty member takes the plain answer.
    struct ExtractionSeams {
        // False (after its own notice) while a blind comparison of insert chains runs; empty: the state's own guard.
        std::function<bool(AppState&)> exportAllowedDuringBlindCompare;
        // The chain to render with the state of open plug-in editors taken in.
        std::function<QCoro::Task<InsertsConfig>(InsertsConfig)> captureRenderConfiguration;
        // Replaces the job manager's stack-sum jobs of (main track, additional
        // tracks); answers the main tracks that got one.
        std::function<QCoro::Task<PathSet>(AppState&, std::vector<std::pair<Path, std::vector<Path>>> entries,
                                           AudioConversionPlan plan, std::optional<Path> folder,
                                           std::optional<std::string> accessID, ExtractAudioVariant variant,
                                           InsertsConfig inserts)>
            enqueueStackSums;
    };
    ExtractionSeams extractionSeams;

    // The context actions on pictures and audio files; `chooseFolder` asks for a folder.
    void extractAudio(std::vector<Path> pictures, std::vector<Path> audioFiles, ContextAudioExportFamily family,
                      ExtractAudioVariant variant, bool chooseFolder);
    // The audio of each picture into a new entry of the audio list, one after the other.
    void extractAudioToAudioList(std::vector<Path> pictures);
    // `base` or "base N" (N from 2), whichever no listed audio file is named.
    std::string uniqueAudioListBaseName(const std::string& base) const;
    QCoro::Task<> addExtractedAudioToList(Path url);
    // A video's audio as an additional track of `target`'s stack; `completion` runs at most once.
    void addVideoAudioToStack(std::vector<Path> videos, Path target, std::function<void(VideoToStackDropResult)> completion);
    // Stem separation has the file queued or running.
    bool isDudarEzeduBusy(const Path& url) const;
    static constexpr std::size_t stackCapacity = StackSumStore::capacity;

    // One output per item: folder (or the picture's), decorated and renamed name, first free name.
    static std::vector<std::pair<Path, Path>> planExtractionOutputs(const std::vector<ExtractionItem>& items,
                                                                    const std::optional<Path>& folder,
                                                                    const OutputPlanner::NameOptions& options);
    // The check the extraction preparation asks: the given URLs still valid for the request's session.
    std::function<PathSet(const PathSet&)> stillValidExtractionSources(QUuid session, std::vector<Path> allSources,
                                                                       PathSet workFileSources);
    // Whether a picture, or an audio file's output beside its real source, lies in the audio-list work folder.
    static bool sourcesInAudioListWorkFolder(const std::vector<Path>& pictures, const std::vector<Path>& audioFiles);

    // The retry action of a job row.
    void retryTask(const JobPtr& job);
    void retryDCPJob(const JobPtr& job);
    void showRetryOutcomeNotice(const RecoveredEnqueueResult& result);
    // ---- end of audio extraction, picture audio into the workspace, retry of failed jobs

    // ---- Cinema upmix and package start
    // One upmix job of the file into a folder the user picks; nothing while the
    // cinema features are off.
    void startVadeziUpmix(const Path& source, VadeziLayout layout);
    // Which picture and which multi-mono group a package action points at: a
    // pointed item inside a multi-selection offers nothing.
    std::optional<Path> dcpVideoURL(const std::optional<Path>& video) const;
    std::optional<MultiMonoAsset> dcpAudioAsset(const std::optional<Path>& audio) const;
    std::optional<std::pair<Path, MultiMonoAsset>> dcpSourcePair(const std::optional<Path>& video,
                                                                 const std::optional<Path>& audio) const;
    // The audio rows that offer the package action, with their picture.
    PathMap<Path> dcpAudioTargets() const;
    // Whether a package could be made of this file's picture if the file were
    // a surround group: a stereo mix that needs an upmix first.
    bool dcpNeedsUpmixFirst(const Path& audio) const;
    // For a picture's package while no group is listed: the one stereo mix
    // listed, which needs an upmix first.
    std::optional<Path> dcpMixToUpmix(const Path& video) const;
    // Opens the package sheet at once and checks picture and sound behind it.
    void startDCPLeqMPreflight(const Path& videoURL, const Path& interleavedURL);
    void applyDCPPreflightResult(const QUuid& session, const QUuid& itemID, const DCPPreflightResult& result);
    void appendLateDCPWarning(const QUuid& session, const QUuid& itemID, const std::string& message);
    // What the sheet hands on when the user creates the package.
    struct DCPSheetChoices {
        std::string title;
        DCPContentKind contentKind = DCPContentKind::advertisement;
        std::string language;
        std::string territory;
        DCPSourcePicture picture;
        DCPContainerPlacement placement;
        DCPPreflightResult preflight;
        VadeziEditRate editRate;
        bool audioConform1001 = false;
    };
    static DCPAuthoringPlan dcpPlanFor(const DCPDialogItem& item, const DCPSheetChoices& choices, const Path& destination,
                                       std::chrono::system_clock::time_point now);
    // Asks the folder, remembers language and territory, enqueues the package job.
    static QCoro::Task<> confirmDCPDialog(QPointer<AppState> state, QUuid session, DCPDialogItem item,
                                          DCPSheetChoices choices, TaskHandlePtr task);
    // ---- end of cinema upmix and package start


    // ---- Processing start, mono pre-flight and skipped mono files
    // Start: at most one road (matching pairs, the audio list, or picture
    // conversion); does nothing while a pre-flight question is open.
    void startProcessing();
    // False while a blind comparison runs (after its notice); stops an automatic A/B comparison.
    bool checkExportAllowedDuringBlindCompare();
    // Reserves the URLs and starts the audio road with its mono check.
    void startAudioJobs(const std::vector<Path>& urls);
    // The effectively mono files among `urls`, in their order; none when the check is off.
    QCoro::Task<std::vector<Path>> findMonoCandidates(std::vector<Path> urls, std::stop_token stop = {});
    // Asks about `mono` or goes on; a stale session ends it without a change.
    void continueAfterMonoCheck(const std::vector<Path>& urls, QUuid session, const std::vector<Path>& mono,
                                std::stop_token stop = {});
    void proceedAfterMonoCheck(const std::vector<Path>& urls);
    void startReferenceLengthCheck(const std::vector<Path>& urls);
    void startAudioJobsWithoutReference(const std::vector<Path>& urls);
    // The mono question's answers: keep the mono files, leave them out, or stop
    // the waiting starts and give their files back.
    void continueAfterMonoWarning(bool keepMono);
    void cancelMonoWarning();
    void scheduleInspectorReveal();
    void dismissSkippedMonoFile(const Path& url);
    static constexpr int monoCheckConcurrency = 4;
    // ---- end of processing start, mono pre-flight and skipped mono files

private:
    // The reasons of the job failures alerted since the jobs last all ended:
    // a job failing for one of them (every job into a removed output folder)
    // joins the alert while it is up, and brings no new one once it was dismissed.
    std::set<std::string> failureCausesShown_;
    // The failure alert now up: each cause with the jobs it stopped, and its text.
    struct FailureGroup {
        std::string cause;
        std::vector<std::string> names;
        std::string firstText;  // the first job's own text, told while it stands alone
    };
    std::vector<FailureGroup> failureAlertCauses_;
    QString failureAlertText_;
    void scheduleResolveAfter(std::chrono::milliseconds delay);
    void resetSession(bool keepingMultiMonoRows);
    void installHooks();
    void keepListedFilesFacts();
    void installJobManagerCallbacks(Fertigmeldung::Notifier* notifier);
    void subscribe();
    void publishCommonVideoFrameRate();
    void referenceVideoChanged();
    void deduzEzuruResultChanged();
    // Every row asks these per repaint; a search of the lists per row made a
    // large drop's rebuilds quadratic. Kept with the lists, rebuilt on first use
    // after any of them or the matching result changes.
    struct PathHash {
        std::size_t operator()(const Path& path) const noexcept { return std::filesystem::hash_value(path); }
    };
    struct RowLookup {
        std::unordered_map<Path, const MediaFile*, PathHash> audioByURL;
        std::unordered_map<Path, const MediaFile*, PathHash> pictureByURL;
        // Positions in the result's pairs, in its order.
        std::unordered_map<Path, std::vector<std::size_t>, PathHash> pairsByAudio;
        std::unordered_map<Path, Path, PathHash> keptByIgnoredSibling;
        std::optional<double> commonRate;
    };
    const RowLookup& rowLookup() const;
    // Only the result's part (pairsByAudio, keptByIgnoredSibling) brought up to date.
    const RowLookup& pairLookup() const;
    mutable RowLookup rowLookupStorage;
    // Each part is rebuilt only when its own lists change.
    mutable bool rowLookupAudioStale = true;
    mutable bool rowLookupPicturesStale = true;
    mutable bool rowLookupResultStale = true;
    // Whether a file of each list is still loading, asked on every change of
    // any property; none: to be read again since the list changed.
    mutable std::optional<bool> audioLoadingStorage;
    mutable std::optional<bool> picturesLoadingStorage;
    // The URLs of a list as it spells them, read again on first use after the
    // list changed: the measurements that land ask for each of their files.
    struct ListedURLs {
        std::unordered_set<std::string_view> texts;
        bool stale = true;
        bool holds(const std::vector<MediaFile>& files, const Path& url);
    };
    mutable ListedURLs listedAudioURLs;
    mutable ListedURLs listedPictureURLs;
    bool anyAudioLoading() const;
    bool anyMatchingPictureLoading() const;
    // What the Start checks ask of the unstarted sounds on every refresh, kept
    // until the list, the processed sounds or the reservations change.
    struct UnstartedAudio {
        bool any = false;
        std::vector<std::int64_t> channelCounts;
    };
    const UnstartedAudio& unstartedAudio() const;
    mutable std::optional<UnstartedAudio> unstartedAudioStorage;
    void selectedAudioURLsChanged();
    void insertsStoreChanged();
    void dcpDialogItemChanged();
    void dropZoneSearchQueryChanged();
    void finishEdgeCheck(Observed<PathSet>& inFlight, const Path& url, QUuid session, QUuid generation);
    std::optional<std::int64_t> firstPosition(const std::vector<AudioEntryIdentity>& rows,
                                              const AudioEntryIdentity& row) const;

    std::unique_ptr<CloudFilePreparer> cloudPrep_;
    std::unique_ptr<JobManager> jobManager_;
    OutputLocationStore* outputLocation_;
    bool hadReferenceVideo_ = false;
    QString appliedSearchQuery_;
    std::weak_ptr<InsertsStore> previousInsertsStore_;
    std::shared_ptr<void> toleranceChangeCancellable_;
    QMetaObject::Connection didBecomeActiveCancellable_;
    QMetaObject::Connection willTerminateCancellable_;

    // ---- Workspace snapshots, undo and redo history
    PathMap<ManagedWorkResource> snapshotWorkResources(const BestandSnapshot& snapshot) const;
    void restartUnfinishedLoads(const BestandSnapshot& snapshot);
    void startLoad(const MediaFile& entry, Observed<std::vector<MediaFile>>* list, bool fileBound);
    void postRestoredAudioNotice(const Path& audioURL, const KeyFocus& focus);
    void releaseRedoEntries(std::vector<UndoEntry> entries);
    KeyFocus currentKeyFocus() const;
    bool editorWindowIsKey(const KeyFocus& focus) const;
    bool focusIsTextView(const KeyFocus& focus) const;
    bool canPerform(bool redo);

    // ---- Drop and open entry, media loads, matching inputs
    bool startsPairsAtOnce() const;
    void eraseAudioAndRejection(const Path& audioURL, const std::vector<Path>& videoURLs);
    // Takes the settled pairs `displaced` picks out of the settled and one-to-many records.
    void displaceSettledPairs(const std::function<bool(const MatchPair&)>& displaced);
    void settle(const MatchPair& pair);

    // ---- Multi-mono preparation batches
    void startMultiMonoBatch(const QUuid& batchID, std::vector<MultiMonoPreparation> preparations);

    // ---- Black lead-in, video and audio edges
    // Marks the URLs in flight, counts them as running edge analyses and
    // registers one session task over `files` (empty: file removals leave it running).
    TaskHandlePtr beginEdgeAnalysis(Observed<PathSet>& inFlight, const std::vector<Path>& urls, const PathSet& files);
    void probeVideoLeadOutSilence(const Path& url, double trailingSeconds);
    void writeBackBlackLeadIn(const Path& url, QUuid session, QUuid generation, bool checkEnabled,
                              const LeadInBefund& befund);
    void applyVideoEdgeFinding(const LeadInBefund& befund, bool checkEnabled);
    // ---- end of black lead-in, video and audio edges

    // ---- Audio job submission, PCM-in-picture hint, video conversion start
    struct AudioSubmission;
    static QCoro::Task<> performAudioSubmission(QPointer<AppState> owner, AudioSubmission submission, TaskHandlePtr task);
    static QCoro::Task<> performAudioSubmissionWithoutReference(QPointer<AppState> owner, QUuid session,
                                                                std::vector<Path> urls, AudioConversionPlan plan,
                                                                std::optional<Path> outputFolder, TaskHandlePtr task);
    static QCoro::Task<PathSet> prepareJobsWithoutReference(QPointer<AppState> owner, std::function<bool()> mayContinue,
                                                            std::vector<Path> plainFiles,
                                                            std::vector<std::pair<Path, std::vector<Path>>> stackItems,
                                                            PathMap<std::int64_t> submissionOrder,
                                                            AudioConversionPlan plan, std::optional<Path> outputFolder,
                                                            std::stop_token stop);
    // The job manager's last test of pair sources: still pending, same session and picture.
    static std::function<PathSet(const PathSet&)> stillEligibleAudioURLs(QPointer<AppState> owner, QUuid session,
                                                                        std::optional<Path> picture);
    static QCoro::Task<PathSet> enqueueStackSums(QPointer<AppState> owner, StackSumSubmission submission,
                                                 std::stop_token stop);
    static QCoro::Task<> continueAfterPCMMovAction(QPointer<AppState> owner, std::function<QCoro::Task<>()> action,
                                                   PCMMovContext context, QUuid session);
    static QCoro::Task<> runVideoStart(QPointer<AppState> owner, std::shared_ptr<InputReadRegistry::Lease> lease,
                                       QUuid session, std::vector<Path> urls, VideoConversionPlan plan,
                                       std::optional<Path> outputFolder, OutputPlanner::NameOptions options,
                                       TaskHandlePtr task);
    // ---- end of audio job submission, PCM-in-picture hint, video conversion start

    // ---- Length pre-flight and length decisions
    // Brings up the waiting question of either queue when none is on screen.
    void presentWaitingLengthQuestion();
    LengthDialogItem makeLengthDialogItem(const Path& audioURL, double audioDuration,
                                          double videoDuration, const std::string& videoName,
                                          LengthMismatchKind kind, std::int64_t remainingCount,
                                          double videoFrameRate, const Path& pictureURL);
    // ---- end of length pre-flight and length decisions
    // ---- Audio extraction, picture audio into the workspace, retry of failed jobs
    struct ExtractionRequest;
    static QCoro::Task<> runExtractionRequest(QPointer<AppState> state, ExtractionRequest request, bool chooseFolder);
    static QCoro::Task<> runExtraction(QPointer<AppState> state, ExtractionRequest request, TaskHandlePtr task);
    static QCoro::Task<PathSet> submitExtractionJobs(QPointer<AppState> state, std::shared_ptr<ExtractionRequest> request,
                                                     std::vector<ExtractionItem> items, InsertsConfig inserts,
                                                     std::function<bool()> mayContinue, std::stop_token stop);
    static QCoro::Task<> runExtractToAudioList(QPointer<AppState> state, std::vector<Path> videos, QUuid session,
                                               TaskHandlePtr task);
    static QCoro::Task<> runVideoToStack(QPointer<AppState> state, Path video, Path target, QUuid session,
                                         TaskHandlePtr task, std::function<void(VideoToStackDropResult)> completion);
    // The audio file extension of a movie's first sound track, probed off the main thread; none without one.
    static QCoro::Task<std::optional<std::string>> probeAudioExtension(Path movie, std::stop_token stop);

    // ---- Quick-drop cycle and reset, completed items, workspace reset and removal
    // The media lists, the stacks and every matching record emptied, as the clears share them.
    void emptyWorkspaceLists();
    // The pending flush cancelled and what it would have taken forgotten.
    void cancelCompletedFlush();
    // ---- end of quick-drop cycle and reset, completed items, workspace reset and removal


    // ---- Processing start, mono pre-flight and skipped mono files
    // Ties Start and the length questions to the real roads.
    void installStartSteps();
    // ---- end of processing start, mono pre-flight and skipped mono files

public:
    // ---- Matched pairs to jobs
    using DeduzEzuruPairJobSnapshot = tarvello::DeduzEzuruPairJobSnapshot<MatchPair>;
    // Start with matching pictures: every pair of the result not processed yet,
    // or a matching run when there is no result.
    void startDeduzEzuruProcessing();
    // Takes the startable pairs of a batch, marks them as being prepared and
    // measures the pairs that need it in a session task; ignored while a length
    // question is on screen.
    void startDeduzEzuruPairs(const std::vector<MatchPair>& pairs);
    // The pairs of `batch` that may start, in picture order, each once.
    static std::vector<MatchPair> selectStartableDeduzEzuruPairs(const std::vector<MatchPair>& batch,
                                                                 const std::vector<Path>& pictureOrder,
                                                                 const PairSet& processed, const PairSet& preparing);
    // Releases the batch from the preparing set unless it was handed on.
    void removePreparingDeduzEzuruPair(bool handedOff, const std::vector<MatchPair>& batch);
    // Checks the output folder, freezes one snapshot per pair not processed yet
    // and hands them to the job manager one at a time in a session task.
    // `foldNoted`: the user was told that the pairs' multichannel mixes go in as stereo.
    void enqueueDeduzEzuruPairJob(std::vector<MatchPair> pairs, std::map<MatchPair, LengthResolution> resolutions,
                                  bool foldNoted = false);
    // "zizurOrer.quality" is "precise".
    static bool zizurOrerQualityIsPrecise();
    // The pair is still wanted by the workspace of `session`: the check the job manager applies.
    static std::function<PathSet(const PathSet&)> isDeduzEzuruPairStillWanted(QPointer<AppState> owner, QUuid session,
                                                                             MatchPair pair);
    void clearPreparingDeduzEzuruPairs(QUuid session, const std::vector<MatchPair>& pairs);
    // Per audio file, one stack-sum identity for its jobs when two or more of them
    // sum the same additional tracks at one loudness target (zizurOrer answers left out).
    static std::map<Path, std::string> sharedStackSumIdentities(const std::vector<DeduzEzuruPairJobSnapshot>& snapshots);
    // Whether the pair's job takes the version-automation output name, and the
    // audio's version token when its picture carries more than one pair.
    std::pair<bool, std::optional<std::string>> versionAutomationOutputName(const MatchPair& pair) const;
    static bool pairSharesVideo(const MatchPair& a, const MatchPair& b) { return a.videoURL == b.videoURL; }
    // The result's pairs not processed yet, in its order.
    std::vector<MatchPair> unprocessedDeduzEzuruPairs() const;
    // A pair of the current result whose own evidence speaks against it; the
    // user's pairs never are.
    bool isDeduzEzuruPairInDoubt(const MatchPair& pair) const;
    // The lines of the start's question: each pair in doubt, its mix, its
    // picture and what speaks against it.
    std::vector<std::string> pairsInDoubtLines() const;
    // Lays in the certain pairs of the waiting start, and the doubtful ones
    // too when `layThemIn`; else those stay as they are, unprocessed.
    void answerPairsInDoubt(bool layThemIn);
    // While the start asks, its question follows the current result: pairs
    // a later drop brings join it; with none left in doubt the start goes on.
    void refreshPairsInDoubt();
    // The result's unprocessed pairs not yet on their way, split by doubt.
    PairsInDoubt splitPairsInDoubt() const;
    // Says which pairs in doubt a quick drop left out, each once.
    void tellQuickDropLeftOutPairs();
    // Stands in for the start-offset refinement when set (blocking; any thread).
    std::function<double(const Path& picture, const Path& audio, double coarse, std::stop_token)> refineStartOffset;

private:
    struct PairJobStart;
    static QCoro::Task<> checkDeduzEzuruPairLengths(QPointer<AppState> owner, std::vector<MatchPair> batch,
                                                    QUuid session, TaskHandlePtr task);
    static QCoro::Task<> startMatchedPairJobs(QPointer<AppState> owner, PairJobStart start, TaskHandlePtr task);
    // Appends a measured batch's questions, behind open ones, and shows the next.
    void queueDeduzEzuruLengthQuestions(const std::vector<MatchPair>& batch, std::vector<PairLengthEntry> questions);
    // ---- end of matched pairs to jobs

public:
    // ---- Manual review, retry, view queries, drop assignment, clearing open items
    // The pair is in the current result, not processed, and pictures are listed.
    bool isDeduzEzuruPairEditable(const Path& audioURL, const Path& videoURL) const;
    // Takes one pair apart, rejects it and learns from it; the caller makes it undoable.
    void unassignDeduzEzuruPair(const Path& audioURL, const Path& videoURL);
    // Takes the pairs apart without checks or learning; the caller makes it undoable.
    void applyDeduzEzuruPairEdit(const std::vector<MatchPair>& pairs);
    bool hasEditableDeduzEzuruPairs() const;
    // Every editable pair taken apart as one undo step.
    void unassignAllDeduzEzuruPairs();
    // Patches the current result at once after pairs were taken out.
    void recomputeDeduzEzuruAfterEdit(const std::vector<MatchPair>& removed);
    void resumeDeduzEzuru();
    // Freezes the proposed pairs and stops the automation for this workspace.
    void endDeduzEzuruAutomation();
    void removeDeduzEzuruAudio(const Path& url);
    // Records the decision in the shared learning store; the delta joins the running undo step.
    void learnDeduzEzuruDecision(LearnedRule::Art art, const Path& audioURL, const Path& videoURL);

    // Length tolerance of a retry step in seconds, never above 1.
    double lengthToleranceSeconds(std::int64_t step) const;
    // The retry control: the next tolerance step as a session task.
    void startDeduzEzuruRetry();
    static QCoro::Task<> retryDeduzEzuruTask(QPointer<AppState> state, QUuid session, std::int64_t step,
                                             double tolerance, TaskHandlePtr task);
    // One attempt: true when finished, false when its answer was stale.
    static QCoro::Task<bool> retryDeduzEzuru(QPointer<AppState> state, QUuid session, std::int64_t step,
                                             double tolerance);
    void applyDeduzEzuruRetryResult(const MatchResult& merged, bool automatic, std::int64_t step);
    static constexpr int retryAttemptLimit = 8;
    static bool mediaFilesInURLOrder(const MediaFile& a, const MediaFile& b);
    static bool pairNotInSet(const std::pair<const MatchPair, std::vector<MatchEvidence>>& entry, const PathSet& urls);

    // An unmatched file's name and the lines that say why it has no picture.
    struct ReasonRow {
        std::string name;
        std::vector<std::string> lines;
        friend bool operator==(const ReasonRow&, const ReasonRow&) = default;
    };
    ReasonRow unmatchedReasonText(const UnmatchedAudio& unmatched) const;
    void exportUnmatchedAudioReport();
    bool canRetryDeduzEzuru() const;
    bool isDeduzEzuruCandidateAvailable(const Path& videoURL, const Path& audioURL) const;
    std::vector<Path> unmatchedCandidateRows(const Path& audioURL, const std::vector<Path>& videoURLs) const;
    // Cached per audio file until the result is stored again.
    std::optional<NearestCandidateSuggestion> nearestCandidateSuggestion(const Path& audioURL);
    std::optional<NearestCandidateSuggestion> computeNearestCandidateSuggestion(const Path& audioURL) const;
    std::vector<MatchItem> nearestCandidatePictureItems() const;
    // The same over the pictures profiled already (`nearestCandidatePictures` as kept up to date).
    std::optional<NearestCandidateSuggestion> computeNearestCandidateSuggestion(
        const Path& audioURL, const std::vector<std::pair<MatchItem, FileProfile>>& profiledPictures) const;
    std::optional<MatchDecisionQuestion> openDeduzEzuruQuestion() const;
    bool answerDeduzEzuruQuestion(const MatchDecisionQuestion& question, const Path& videoURL);
    // Pictures of the result and of processed pairs; unmatched audio files.
    std::pair<std::int64_t, std::int64_t> deduzEzuruSummaryCounts() const;
    // High-confidence pairs; low and medium ones.
    std::pair<std::int64_t, std::int64_t> deduzEzuruTierCounts() const;

    bool acceptsAssignmentDrop(const Path& videoURL) const;
    // All audio: one file, or exactly one complete set of split mono files.
    bool isTileAssignableDrop(const std::vector<Path>& urls) const;
    // A drop on a selection's tile before the tile was armed.
    void noteDwellRequired(const std::vector<Path>& urls, std::uint64_t generation);
    bool assignDroppedFilesToTile(const std::vector<Path>& urls, const Path& videoURL);

    // Removes the unmatched audio, the pictures without audio and the superseded pictures.
    void clearOpenDeduzEzuruItems();
    // ---- end of manual review, retry, view queries, drop assignment, clearing open items

public:
    // ---- Stem separation runs and their adoption as stacks
    // What a separation job ends with as it reaches the main thread: a result, or the error it failed with.
    struct DudarEzeduOutcome {
        std::optional<DudarEzeduJobResult> result;
        std::exception_ptr error;
    };
    // The services a job's engine uses; an empty member takes the shared one.
    struct DudarEzeduSeams {
        // The catalogue's primary model of a mode.
        std::function<std::optional<DudarEzeduModelManifest>(DudarEzeduMode)> primaryFor;
        // Runs on each job's engine before it starts (models, machine facts, gate).
        std::function<void(DudarEzeduEngine&)> configureEngine;
        DudarEzeduScheduler* scheduler = nullptr;
        DudarEzeduModelManager* models = nullptr;
        // Tells the user which weight file to place or replace where (a missing or
        // an unreadable one). The windows install a box over the main window;
        // empty: nothing is shown.
        std::function<void(const std::string& title, const std::string& advice, const std::filesystem::path& folder)>
            presentModelAdvice;
    };
    DudarEzeduSeams dudarEzeduSeams;

    // The modes the catalogue has a primary model for, two-stem first.
    std::vector<DudarEzeduMode> availableDudarEzeduModes() const;
    // Engine threads not yet ended, in every state of the process.
    static int runningDudarEzeduWorkers();
    // A listed mono or stereo audio row with no active tile and no split-mono asset.
    bool canStartDudarEzedu(const Path& url) const;
    // One batch over the rows that may start, in the given order.
    void startDudarEzedu(DudarEzeduMode mode, const std::vector<Path>& urls);
    // The fraction of an active tile: 0 queued, the last value while cancelling.
    std::optional<double> dudarEzeduFraction(const Path& url) const;
    // The live box of a running tile, made on first request.
    ProgressBoxPtr dudarEzeduProgressBox(const Path& url);
    void cancelDudarEzedu(const Path& url);
    // A progress report of job `jobID`, thinned to steps of one percent.
    void applyDudarEzeduProgress(const QUuid& jobID, const Path& url, DudarEzeduPhase phase, double fraction);
    void finishDudarEzeduJob(const std::shared_ptr<DudarEzeduWorkspace>& workspace, QUuid session,
                             const DudarEzeduJobDescriptor& descriptor, const DudarEzeduOutcome& outcome);
    // Only the descriptor's own tile goes; a newer job's tile stays.
    void removeDudarEzeduTile(const DudarEzeduJobDescriptor& descriptor);
    void recordDudarEzeduFailure(const std::exception_ptr& error, const DudarEzeduJobDescriptor& descriptor);
    // True when the mode's model lacks a weight file only the user can place, after telling the user so.
    bool adviseMissingDudarEzeduModel(DudarEzeduMode mode, bool firstOfBatch);
    // The same for a weight file that is there but holds no model of the network's shape.
    bool adviseUnreadableDudarEzeduModel(DudarEzeduMode mode, const DudarEzeduError& error, bool firstOfBatch);
    void dropDudarEzeduBatchFailuresIfIdle(const QUuid& batchID);
    // The source row replaced by its main-track stem, the other stems its stack; one undo step.
    void adoptDudarEzedu(const DudarEzeduJobResult& result, const DudarEzeduJobDescriptor& descriptor,
                         const std::shared_ptr<DudarEzeduWorkspace>& workspace);
    void applyPreparedDudarEzeduStack(const DudarEzeduStackSumBuilder::PreparedStack& prepared,
                                      const DudarEzeduJobDescriptor& descriptor);
    // What a user reads when the store refuses an addition; none for success and no-op.
    static std::optional<std::string> stackAddResultMessage(StackSumStore::AddResult result);
    // The stem names as one conjunction list in the first preferred localization.
    static std::string dudarEzeduStemList(const std::vector<DudarEzeduStemKind>& kinds);

private:
    static std::optional<double> dudarEzeduFractionOf(const DudarEzeduTileState& tile,
                                                      const PathMap<DudarEzeduProgress>& running);
    static QCoro::Task<> runDudarEzeduJob(QPointer<AppState> state, DudarEzeduJobDescriptor descriptor, QUuid session,
                                          TaskHandlePtr task);
    // ---- end of stem separation runs and their adoption as stacks

public:
    // ---- AAF project export start
    // The prepared projects behind audio files, or why there are none.
    struct AAFExportProjectLookup {
        enum class Case { notProjectStems, needsReimport, projects };
        Case kind = Case::notProjectStems;
        std::vector<AAFPreparedProjectReference> projects;  // in the order first met
    };
    AAFExportProjectLookup aafExportProject(const std::vector<Path>& urls) const;
    // The roles of the project's stems still listed or stacked in the workspace.
    std::set<AAFStemRole> aafStemRolesInWorkspace(const AAFPreparedProjectReference& project) const;
    // Asks once for a folder, then queues one export job per project, one after
    // the other; failures end in one alert.
    void startAAFExport(const std::vector<Path>& urls);
    // Asks the export-anyway question and answers once it is answered.
    QCoro::Task<bool> frageAAFExportTrotzdem(std::string projektname);
    // The folder of an export; the output location's panel unless replaced.
    std::function<QCoro::Task<std::optional<TemporaryOutputFolder>>()> chooseAAFExportFolder;

private:
    struct AAFExportStart;
    static QCoro::Task<> runAAFExportTask(QPointer<AppState> owner, std::shared_ptr<AAFExportStart> start,
                                          TaskHandlePtr task);
    // ---- end of AAF project export start
};

}  // namespace tarvello
