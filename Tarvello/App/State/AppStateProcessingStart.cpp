/*
 * Starts processing for the current workspace. startProcessing stops at open questions, then picks
 * one road in a fixed order: Dedup pairs, audio files, or the video plan. Audio files are reserved
 * in startreservierungen before a background task begins, and the paths here that give up without
 * submitting release them again. The two coroutines carry their own copies of the inputs and hold
 * AppState only through a QPointer, because it may be gone when an await returns.
 * installStartSteps connects the start and length check hooks to the members that do the work.
 */
#include <exception>
#include <memory>
#include <optional>
#include <utility>

#include <QCoro/QCoroFuture>
#include <QtCore/QPointer>

#include "Platform/Localization/Localization.h"
#include "Tarvello/App/State/AppState.h"
#include "Tarvello/Jobs/Manager/AsyncBridge.h"
#include "Tarvello/Media/MediaInspector.h"

namespace tarvello {

namespace {

// The audio road's first step: the mono check over the files the start reserved.
QCoro::Task<> runAudioStart(QPointer<AppState> state, std::vector<AppState::Path> urls, QUuid session,
                            TaskHandlePtr task) {
    // The QPointer is tested before the first use and again after the await, since AppState can be
    // destroyed while the coroutine is suspended. Either way control reaches finish, so the handle
    // does not stay open.
    if (state) {
        const std::stop_token stop = task->stopToken();
        auto finding = state->findMonoCandidates(urls, stop);
        const std::vector<AppState::Path> mono = co_await std::move(finding);
        if (state) state->continueAfterMonoCheck(urls, session, mono, stop);
    }
    task->finish();
}

// Measures the reference picture, then compares each file's length with it.
QCoro::Task<> runReferenceLengthCheck(QPointer<AppState> state, MediaFile reference, QUuid session,
                                      std::vector<AppState::Path> urls, TaskHandlePtr task) {
    const std::stop_token stop = task->stopToken();
    // An empty outer optional means that nothing could be measured. The comparison still runs then
    // and receives the empty value.
    std::optional<std::pair<double, std::optional<double>>> picture;
    try {
        // The closure takes its own copies of the path and the stop token, so the background work
        // touches neither AppState nor the reference, which is moved away further down.
        auto measuring = AsyncBridge::inBackground(
            [url = reference.url(), stop] { return MediaInspector::visualDuration(url, stop); });
        picture = co_await std::move(measuring);
    } catch (const std::exception&) {
        picture.reset();  // an unreadable picture has no length
    }
    if (state) {
        auto comparing = state->queueLengthMismatches(urls, std::move(reference), session, picture, stop);
        co_await std::move(comparing);
        // Stopped without a reset, the comparison took nothing: give the files back.
        if (state && stop.stop_requested() && state->sessionID() == session) state->releaseStartReservations(urls);
    }
    task->finish();
}

}  // namespace

// Each lambda captures nothing and receives the AppState to work on as an argument, so the hooks
// hold no pointer to an instance.
void AppState::installStartSteps() {
    hooks.startProcessing = [](AppState& state) { state.startProcessing(); };
    lengthCheckSteps.checkPCMInMOVHint = [](AppState& state, const std::vector<Path>& urls,
                                            const PathMap<LengthResolution>& resolutions) {
        return state.checkPCMInMOVHint(urls, resolutions);
    };
    lengthCheckSteps.checkMultichannelFold = [](AppState& state, const std::vector<Path>& urls) {
        // The list of affected sounds is reduced to a yes or no: one entry or more means the fold
        // has to be asked about.
        return !state.multichannelSoundsIntoPicture(urls).empty();
    };
    lengthCheckSteps.submitAudioJobs = [](AppState& state, std::vector<Path> urls,
                                          PathMap<LengthResolution> resolutions,
                                          std::map<Path, std::vector<Path>> duckSpeechTracks) {
        state.submitAudioJobs(std::move(urls), std::move(resolutions), std::move(duckSpeechTracks));
    };
    hooks.startDeduzEzuruPairs = [](AppState& state, const std::vector<MatchPair>& pairs) {
        state.startDeduzEzuruPairs(pairs);
    };
    lengthCheckSteps.enqueueDeduzEzuruPairJob = [](AppState& state, std::vector<MatchPair> pairs,
                                                   std::map<MatchPair, LengthResolution> resolutions) {
        state.enqueueDeduzEzuruPairJob(std::move(pairs), std::move(resolutions));
    };
}

void AppState::startProcessing() {
    // While one of these questions is open, a second start does nothing; the reservations and the
    // question's state stay as they are.
    if (pendingMonoWarning() || lengthDialogItem() || pendingPCMMovHint() || multichannelFoldPending() ||
        pendingOutputRetry() || pairsInDoubt())
        return;
    if (!checkExportAllowedDuringBlindCompare()) return;
    if (!deduzEzuruVideos().empty()) {
        startDeduzEzuruProcessing();
        return;
    }
    const auto settings = settingsRef().lock();
    std::optional<VideoConversionPlan> videoPlan;
    if (settings) videoPlan = settings->makeVideoConversionPlan();
    // Processed and reserved files are left out, so a repeated start cannot take a file twice.
    // With a processed, b reserved and c new, pending is just c.
    std::vector<Path> pending;
    for (const MediaFile& file : audioFiles()) {
        const Path& url = file.url();
        if (!processedAudioURLs().contains(url) && !startreservierungen().contains(url)) pending.push_back(url);
    }
    if (!pending.empty()) {
        // With a reference the audio road starts even without an audio plan; without one a plan is
        // required. The return applies in both cases, so unprocessed audio keeps the video plan
        // from starting.
        if (referenceVideo() || (settings && settings->makeAudioConversionPlan())) startAudioJobs(pending);
        return;
    }
    if (videoPlan) startVideoJobs(*videoPlan);
}

// An expired store allows the export. When the comparison is not blind, a true answer also has a
// side effect: a running automatic comparison is told to stop.
bool AppState::checkExportAllowedDuringBlindCompare() {
    const auto store = insertsStore().lock();
    if (!store) return true;
    if (store->isBlind) {
        showNotice(QString::fromStdString(localized("inserts.compare.exportBlockedDuringBlind")));
        return false;
    }
    if (store->stopAutomaticComparison) store->stopAutomaticComparison();
    return true;
}

void AppState::startAudioJobs(const std::vector<Path>& urls) {
    // Reserved before the coroutine is called, because a QCoro task runs at once up to its first
    // suspension. The task is registered before that for the same reason.
    startreservierungen.modify([&](PathSet& reserved) { reserved.insert(urls.begin(), urls.end()); });
    auto task = std::make_shared<TaskHandle>();
    registerSessionTask(task, {});
    runAudioStart(QPointer<AppState>(this), urls, sessionID(), task);
}

void AppState::startReferenceLengthCheck(const std::vector<Path>& urls) {
    // The reference can have been removed since the start; the files are then given back, or
    // startProcessing would go on skipping them.
    if (!referenceVideo()) {
        releaseStartReservations(urls);
        return;
    }
    if (urls.empty()) return;
    auto task = std::make_shared<TaskHandle>();
    registerSessionTask(task, {});
    // The reference is passed by value, so replacing it during the measurement does not change
    // what this check compares with.
    runReferenceLengthCheck(QPointer<AppState>(this), *referenceVideo(), sessionID(), urls, task);
}

void AppState::startAudioJobsWithoutReference(const std::vector<Path>& urls) {
    if (urls.empty()) return;
    // Settings are read on every call. A retry from the folder alert enters here again and so
    // builds its plan from the settings of that moment.
    const auto settings = settingsRef().lock();
    std::optional<AudioConversionPlan> plan;
    if (settings) plan = settings->makeAudioConversionPlan();
    if (!plan) {
        releaseStartReservations(urls);
        return;
    }
    // The alert can outlive this object, so the retry goes through a QPointer and does nothing
    // once it is null.
    QPointer<AppState> self(this);
    const OutputFolderCheck folder = checkOutputFolderAvailable([self, urls] {
        if (self) self->startAudioJobsWithoutReference(urls);
    });
    // Unavailable: the files stay reserved while the alert holds the retry.
    if (!folder.mayProceed) return;
    startAudioSubmissionWithoutReference(urls, std::move(*plan), folder.folder);
}

}  // namespace tarvello
