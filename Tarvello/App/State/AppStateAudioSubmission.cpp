#include <algorithm>
#include <utility>

#include <QtCore/QPointer>

#include "Platform/Localization/Localization.h"
#include "Tarvello/App/State/AppState.h"
#include "Tarvello/App/State/SessionTaskEnd.h"
#include "Tarvello/Inserts/InsertsStore.h"

namespace tarvello {

namespace {

using Path = std::filesystem::path;
using PathSet = std::set<Path>;
using StackItems = std::vector<std::pair<Path, std::vector<Path>>>;


// The chain captured for every job of a submission, as it renders now.
InsertsConfig capturedInserts() { return InsertsPluginWindowHost::shared().renderSnapshot(persistedActiveInserts()); }

struct SplitSources {
    std::vector<Path> plainFiles;
    StackItems stackItems;
};

// A file whose stack lists additional tracks heads a stem sum; every other file is plain.
SplitSources splitByStacks(const std::vector<Path>& pending, const StackSumStore& stackSum) {
    SplitSources split;
    for (const Path& url : pending) {
        const auto stack = stackSum.stacks.find(url);
        if (stack != stackSum.stacks.end() && !stack->second.empty())
            split.stackItems.emplace_back(url, stack->second);
        else
            split.plainFiles.push_back(url);
    }
    return split;
}

}  // namespace

// What the submission into the reference picture fixed when it was asked for.
struct AppState::AudioSubmission {
    QUuid session;
    std::vector<Path> urls;
    PathMap<LengthResolution> resolutions;
    PathMap<std::vector<Path>> duckSpeechTracks;
    Path picture;
    std::optional<AudioConversionPlan> audioPlan;
    AudioFormatOption containerFormat = AudioFormatOption::keepOriginal;
    std::optional<VideoConversionPlan> videoPlan;
    std::optional<std::string> statusNote;
    std::optional<Path> outputFolder;
};

// ---- Into the reference picture

AudioFormatOption AppState::submissionContainerFormat(const std::optional<AudioConversionPlan>& plan,
                                                     const PathMap<LengthResolution>& resolutions,
                                                     std::optional<AudioFormatOption> settingsFormat) {
    if (plan)
        return plan->codec.kind == AudioConversionPlan::Codec::Kind::pcm ? AudioFormatOption::wav : AudioFormatOption::m4a;
    if (std::any_of(resolutions.begin(), resolutions.end(), [](const auto& entry) {
            return entry.second.kind == LengthResolution::Case::fadeOutAudio;
        }))
        return AudioFormatOption::wav;
    return settingsFormat.value_or(AudioFormatOption::keepOriginal);
}

void AppState::submitAudioJobs(std::vector<Path> urls, PathMap<LengthResolution> resolutions,
                               PathMap<std::vector<Path>> duckSpeechTracks) {
    if (!referenceVideo()) {
        releaseStartReservations(urls);
        return;
    }
    if (urls.empty()) return;
    QPointer<AppState> self(this);
    const OutputFolderCheck check = checkOutputFolderAvailable([self, urls, resolutions, duckSpeechTracks] {
        if (self) self->submitAudioJobs(urls, resolutions, duckSpeechTracks);
    });
    // The alert shows; the files stay reserved for its retry.
    if (!check.mayProceed) return;

    const Path picture = referenceVideo()->url();
    const auto settings = settingsRef().lock();
    std::optional<AudioConversionPlan> audioPlan;
    if (settings) {
        // The extension as written: the plan folds its case itself.
        const std::string extension = picture.extension().string();
        audioPlan = settings->makeAudioConversionPlan(extension.empty() ? std::string() : extension.substr(1));
    }
    const AudioFormatOption containerFormat = submissionContainerFormat(
        audioPlan, resolutions, settings ? std::optional(settings->audioFormat()) : std::nullopt);

    AudioSubmission submission;
    submission.session = sessionID();
    submission.urls = std::move(urls);
    submission.resolutions = std::move(resolutions);
    submission.duckSpeechTracks = std::move(duckSpeechTracks);
    submission.picture = picture;
    submission.audioPlan = std::move(audioPlan);
    submission.containerFormat = containerFormat;
    if (settings) submission.videoPlan = settings->makeVideoConversionPlan();
    if (settings && settings->audioFormat() == AudioFormatOption::mp3) submission.statusNote = localized("status.mp3ToAAC");
    submission.outputFolder = check.folder;

    auto task = std::make_shared<TaskHandle>();
    registerSessionTask(task, {});
    performAudioSubmission(self, std::move(submission), task);
}

QCoro::Task<> AppState::performAudioSubmission(QPointer<AppState> owner, AudioSubmission submission, TaskHandlePtr task) {
    SessionTaskEnd end{task};
    if (!owner) co_return;
    // A reset has already emptied the reservations of its session.
    if (owner->sessionID() != submission.session) co_return;
    const Path picture = submission.picture;
    const auto pictureStillReference = [&] {
        return owner->referenceVideo() && owner->referenceVideo()->url() == picture;
    };
    if (task->isCancelled() || !pictureStillReference()) {
        owner->releaseStartReservations(submission.urls);
        co_return;
    }

    const SplitSources split = splitByStacks(owner->pendingAudioURLs(submission.urls), owner->stackSum());
    const InsertsConfig inserts = capturedInserts();

    // Keeps renaming and clean-up away from the stacked files until their jobs exist.
    PathSet stackFiles;
    for (const auto& [head, tracks] : split.stackItems) {
        stackFiles.insert(head);
        stackFiles.insert(tracks.begin(), tracks.end());
    }
    const auto stackLease = owner->jobManager().inputReaders()->acquireLease(stackFiles);

    PathSet accepted;
    if (!split.plainFiles.empty()) {
        MatchedPairRequest request;
        request.picture = picture;
        request.audioSources = split.plainFiles;
        request.audioPlan = submission.audioPlan;
        request.containerFormat = submission.containerFormat;
        request.videoPlan = submission.videoPlan;
        request.lengthResolutions = submission.resolutions;
        request.audioStartOffsets = owner->audioStartOffsets(picture, split.plainFiles);
        request.noteLine = submission.statusNote;
        request.outputFolder = submission.outputFolder;
        request.inserts = inserts;
        request.availableSources = stillEligibleAudioURLs(owner, submission.session, picture);
        // The queue is pumped once, when the whole submission is in.
        request.pumpsQueue = false;
        auto enqueueing = owner->jobManager().enqueueMatchedPairs(std::move(request), task->stopToken());
        const PathSet pairs = co_await std::move(enqueueing);
        accepted.insert(pairs.begin(), pairs.end());
    }

    if (!owner || owner->sessionID() != submission.session || task->isCancelled() || !pictureStillReference()) {
        if (owner && owner->sessionID() == submission.session) owner->releaseStartReservations(submission.urls);
        stackLease->release();
        co_return;
    }

    // The plain files were filtered by the job manager; the heads are filtered here.
    std::vector<Path> heads;
    for (const auto& item : split.stackItems) heads.push_back(item.first);
    const std::vector<Path> stillPending = owner->pendingAudioURLs(heads);
    StackItems stackItems;
    for (const auto& item : split.stackItems)
        if (std::find(stillPending.begin(), stillPending.end(), item.first) != stillPending.end())
            stackItems.push_back(item);
    if (!stackItems.empty()) {
        StackSumSubmission stacks;
        stacks.items = std::move(stackItems);
        stacks.plan = submission.audioPlan;
        stacks.picture = picture;
        stacks.videoPlan = submission.videoPlan;
        stacks.resolutions = submission.resolutions;
        stacks.containerFormat = submission.containerFormat;
        stacks.outputFolder = submission.outputFolder;
        stacks.duckSpeechTracks = submission.duckSpeechTracks;
        stacks.inserts = inserts;
        auto enqueueing = enqueueStackSums(owner, std::move(stacks), task->stopToken());
        const PathSet summed = co_await std::move(enqueueing);
        accepted.insert(summed.begin(), summed.end());
    }

    if (owner) {
        owner->jobManager().pumpQueue();
        // After a reset these files belong to no start of this session: marking
        // them would keep the same files, added again, from ever being started.
        if (owner->sessionID() == submission.session) {
            if (!accepted.empty())
                owner->processedAudioURLs.modify(
                    [&](PathSet& processed) { processed.insert(accepted.begin(), accepted.end()); });
            owner->releaseStartReservations(submission.urls);
        }
    }
    stackLease->release();
}

std::function<PathSet(const PathSet&)> AppState::stillEligibleAudioURLs(QPointer<AppState> owner, QUuid session,
                                                                       std::optional<Path> picture) {
    return [owner, session, picture](const PathSet& candidates) -> PathSet {
        if (!owner || owner->sessionID() != session) return {};
        const auto& reference = owner->referenceVideo();
        const std::optional<Path> current = reference ? std::optional(reference->url()) : std::nullopt;
        if (current != picture) return {};
        const auto pending = owner->pendingAudioURLs(std::vector<Path>(candidates.begin(), candidates.end()));
        return PathSet(pending.begin(), pending.end());
    };
}

QCoro::Task<AppState::PathSet> AppState::enqueueStackSums(QPointer<AppState> owner, StackSumSubmission submission,
                                                          std::stop_token stop) {
    if (!owner || submission.items.empty()) co_return PathSet{};
    if (owner->stackSumEnqueue) {
        auto enqueueing = owner->stackSumEnqueue(std::move(submission), stop);
        co_return co_await std::move(enqueueing);
    }
    JobManager::StackSumJobRequest request;
    request.items = std::move(submission.items);
    if (submission.submissionOrder)
        request.sequenceNumbers = std::map<Path, std::int64_t>(submission.submissionOrder->begin(),
                                                                submission.submissionOrder->end());
    request.picture = std::move(submission.picture);
    request.audioPlan = std::move(submission.plan);
    request.videoPlan = std::move(submission.videoPlan);
    request.lengthResolutions = {submission.resolutions.begin(), submission.resolutions.end()};
    request.containerFormat = submission.containerFormat;
    request.outputFolder = std::move(submission.outputFolder);
    request.insertsConfig = std::move(submission.inserts);
    request.duckSpeechTracks = {submission.duckSpeechTracks.begin(), submission.duckSpeechTracks.end()};
    auto enqueueing = owner->jobManager().enqueueMediaJobs(std::move(request), stop);
    co_return co_await std::move(enqueueing);
}

// ---- Without a reference picture

TaskHandlePtr AppState::startAudioSubmissionWithoutReference(std::vector<Path> urls, AudioConversionPlan plan,
                                                             std::optional<Path> outputFolder) {
    auto task = std::make_shared<TaskHandle>();
    registerSessionTask(task, {});
    performAudioSubmissionWithoutReference(QPointer<AppState>(this), sessionID(), std::move(urls), std::move(plan),
                                           std::move(outputFolder), task);
    return task;
}

QCoro::Task<> AppState::performAudioSubmissionWithoutReference(QPointer<AppState> owner, QUuid session,
                                                               std::vector<Path> urls, AudioConversionPlan plan,
                                                               std::optional<Path> outputFolder, TaskHandlePtr task) {
    SessionTaskEnd end{task};
    if (!owner || owner->sessionID() != session) co_return;
    if (task->isCancelled()) {
        owner->releaseStartReservations(urls);
        co_return;
    }
    const std::vector<Path> pending = owner->pendingAudioURLs(urls);
    if (pending.empty()) {
        owner->releaseStartReservations(urls);
        co_return;
    }

    SplitSources split = splitByStacks(pending, owner->stackSum());
    PathMap<std::int64_t> submissionOrder;
    for (std::size_t position = 0; position < pending.size(); ++position)
        submissionOrder.emplace(pending[position], static_cast<std::int64_t>(position));

    // A prepared stem is read together with its project's manifest.
    PathSet admission(pending.begin(), pending.end());
    for (const auto& item : split.stackItems) admission.insert(item.second.begin(), item.second.end());
    for (const Path& url : PathSet(admission)) {
        const auto binding = owner->preparedAAFProjects().find(url);
        if (binding != owner->preparedAAFProjects().end())
            admission.insert(binding->second.project.directory / "project.json");
    }

    // Marked before the admission is awaited, so that a second start does not take them.
    owner->processedAudioURLs.modify([&](PathSet& processed) { processed.insert(pending.begin(), pending.end()); });

    const std::stop_token stop = task->stopToken();
    auto admitting = owner->jobManager().withMediaAdmission(
        std::move(admission),
        [owner, plain = std::move(split.plainFiles), stacks = std::move(split.stackItems), submissionOrder, plan,
         outputFolder, stop](std::function<bool()> mayContinue) {
            return prepareJobsWithoutReference(owner, std::move(mayContinue), plain, stacks, submissionOrder, plan,
                                               outputFolder, stop);
        },
        stop);
    const PathSet accepted = co_await std::move(admitting);

    // A reset has emptied both sets; touching them now could free a file a new session holds.
    if (!owner || owner->sessionID() != session) co_return;
    PathSet refused;
    for (const Path& url : pending)
        if (!accepted.contains(url)) refused.insert(url);
    if (!refused.empty())
        owner->processedAudioURLs.modify([&](PathSet& processed) {
            for (const Path& url : refused) processed.erase(url);
        });
    owner->releaseStartReservations(urls);
}

QCoro::Task<AppState::PathSet> AppState::prepareJobsWithoutReference(
    QPointer<AppState> owner, std::function<bool()> mayContinue, std::vector<Path> plainFiles, StackItems stackItems,
    PathMap<std::int64_t> submissionOrder, AudioConversionPlan plan, std::optional<Path> outputFolder,
    std::stop_token stop) {
    if (!owner || !mayContinue()) co_return PathSet{};
    const InsertsConfig inserts = capturedInserts();
    PathSet accepted;
    if (!plainFiles.empty() && owner && mayContinue()) {
        auto enqueueing =
            owner->jobManager().enqueueAudioFiles(plainFiles, plan, submissionOrder, outputFolder, inserts, stop);
        const PathSet converted = co_await std::move(enqueueing);
        accepted.insert(converted.begin(), converted.end());
    }
    if (!stackItems.empty() && owner && mayContinue()) {
        StackSumSubmission stacks;
        stacks.items = std::move(stackItems);
        stacks.plan = plan;
        stacks.outputFolder = outputFolder;
        stacks.inserts = inserts;
        stacks.submissionOrder = std::move(submissionOrder);
        auto enqueueing = enqueueStackSums(owner, std::move(stacks), stop);
        const PathSet summed = co_await std::move(enqueueing);
        accepted.insert(summed.begin(), summed.end());
    }
    co_return accepted;
}

}  // namespace tarvello
