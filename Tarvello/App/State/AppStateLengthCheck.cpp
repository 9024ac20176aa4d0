#include <algorithm>

#include <QtCore/QPointer>
#include <QtCore/QThread>

#include <QCoro/QCoroFuture>

#include "Platform/Localization/Localization.h"
#include "Platform/Media/MediaAsset.h"
#include "Platform/Media/MediaError.h"
#include "Tarvello/App/Records/TestEnvironment.h"
#include "Tarvello/App/State/AppState.h"
#include "Tarvello/App/State/LengthCheckRules.h"
#include "Tarvello/Jobs/Manager/AsyncBridge.h"
#include "Tarvello/Media/MediaInspector.h"

namespace tarvello {

namespace {

std::string newItemID() { return QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper().toStdString(); }

// The extension without its dot, as the plan builder takes it.
std::string pictureExtension(const std::filesystem::path& picture) {
    std::string extension = picture.extension().string();
    if (!extension.empty() && extension.front() == '.') extension.erase(0, 1);
    return extension;
}

template <class Entry>
std::int64_t countOfKind(const std::vector<Entry>& queue, LengthMismatchKind kind) {
    return std::count_if(queue.begin(), queue.end(), [kind](const Entry& e) { return e.kind == kind; });
}

}  // namespace

std::optional<double> AppState::preciseAudioDuration(const Path& url, std::stop_token stop) {
    try {
        const MediaAsset asset = MediaAsset::probe(url, stop);
        if (const MediaTrack* track = asset.firstTrack(TrackKind::audio); track && track->sampleRate > 0) {
            try {
                const std::int64_t frames = countAudioFrames(url, track->index, stop);
                if (frames > 0) return static_cast<double>(frames) / track->sampleRate;
            } catch (const MediaError&) {
                // Not countable: the container's own word below.
            }
        }
        if (stop.stop_requested()) return std::nullopt;
        return MediaInspector::audioDuration(asset);
    } catch (...) {
        return std::nullopt;
    }
}

QCoro::Task<> AppState::queueLengthMismatches(std::vector<Path> urls, MediaFile referenceVideo, QUuid session,
                                              std::optional<std::pair<double, std::optional<double>>> picture,
                                              std::stop_token stop) {
    Q_ASSERT(QThread::currentThread() == thread());
    QPointer<AppState> self(this);
    if (!picture) {
        if (sessionID() == session && !stop.stop_requested()) proceedAfterLengthCheck(std::move(urls), {}, {});
        co_return;
    }
    const double videoDuration = picture->first;
    const double frameRate = picture->second.value_or(25.0);
    const std::int64_t tolerance =
        LengthCheckRules::usableTolerance(TarvelloTestEnvironment::defaults()->integer(LengthToleranceSetting::key));

    std::vector<LengthQueueEntry> mismatches;
    for (const Path& url : urls) {
        std::optional<double> duration;
        try {
            // Made apart from the await: temporaries inside a co_await expression are not safe here.
            auto reading = AsyncBridge::onLane(stop, [url, stop] { return preciseAudioDuration(url, stop); });
            duration = co_await reading;
        } catch (...) {
            duration.reset();  // stopped before it was read
        }
        if (!self) co_return;
        if (stop.stop_requested()) break;
        if (!duration) continue;
        const LengthDifferenceEvaluation evaluation{videoDuration, *duration, frameRate, tolerance};
        if (auto kind = evaluation.mismatchKind()) mismatches.push_back({url, *duration, *kind});
    }
    if (sessionID() != session || stop.stop_requested()) co_return;

    if (mismatches.empty()) {
        proceedAfterLengthCheck(std::move(urls), {}, {});
        co_return;
    }
    // A reference question on screen or waiting is a running cycle; a question
    // of a matched pair on screen is not, and does not take this cycle's place.
    const bool cycleRunning = !lengthQueue().empty() || (lengthDialogItem() && !activeDeduzEzuruLengthEntry());
    if (!cycleRunning) {
        lengthPendingURLs.set(urls);
        lengthVideoDuration.set(videoDuration);
        lengthVideoName.set(QString::fromStdString(referenceVideo.url().filename().string()));
        lengthVideoFrameRate.set(frameRate);
        lengthQueue.set(std::move(mismatches));
        lengthResolutions.set({});
        zizurOrerDuckingAudioURLs.set({});
        showNextLengthDialogItem();
        co_return;
    }
    lengthPendingURLs.modify([&](std::vector<Path>& pending) {
        for (const Path& url : urls)
            if (std::find(pending.begin(), pending.end(), url) == pending.end()) pending.push_back(url);
    });
    lengthQueue.modify([&](std::vector<LengthQueueEntry>& queue) {
        for (auto& mismatch : mismatches) {
            const bool queued = std::any_of(queue.begin(), queue.end(),
                                            [&](const LengthQueueEntry& e) { return e.url == mismatch.url; });
            if (!queued) queue.push_back(std::move(mismatch));
        }
    });
}

void AppState::proceedAfterLengthCheck(std::vector<Path> urls, PathMap<LengthResolution> resolutions,
                                       std::map<Path, std::vector<Path>> duckSpeechTracks) {
    if (lengthCheckSteps.checkMultichannelFold && lengthCheckSteps.checkMultichannelFold(*this, urls)) {
        multichannelFoldContext.set(PCMMovContext{std::move(urls), std::move(resolutions), std::move(duckSpeechTracks)});
        return;
    }
    proceedToPCMMovHint(std::move(urls), std::move(resolutions), std::move(duckSpeechTracks));
}

void AppState::proceedToPCMMovHint(std::vector<Path> urls, PathMap<LengthResolution> resolutions,
                                   std::map<Path, std::vector<Path>> duckSpeechTracks) {
    const bool hint = lengthCheckSteps.checkPCMInMOVHint && lengthCheckSteps.checkPCMInMOVHint(*this, urls, resolutions);
    if (!hint) {
        if (lengthCheckSteps.submitAudioJobs)
            lengthCheckSteps.submitAudioJobs(*this, std::move(urls), std::move(resolutions), std::move(duckSpeechTracks));
        else
            releaseStartReservations(urls);
        return;
    }
    pcmMovContext.set(PCMMovContext{std::move(urls), std::move(resolutions), std::move(duckSpeechTracks)});
    pendingPCMMovHint.set(true);
}

void AppState::resetLengthCheckState() {
    lengthQueue.set({});
    lengthResolutions.set({});
    zizurOrerDuckingAudioURLs.set({});
    lengthPendingURLs.set({});
    lengthVideoDuration.set(0.0);
    lengthVideoName.set(QString());
    lengthVideoFrameRate.set(25.0);
}

LengthDialogItem AppState::makeLengthDialogItem(const Path& audioURL, double audioDuration, double videoDuration,
                                                const std::string& videoName, LengthMismatchKind kind,
                                                std::int64_t remainingCount, double videoFrameRate,
                                                const Path& pictureURL) {
    LengthDialogItem item;
    item.id = newItemID();
    item.audioURL = audioURL;
    item.audioDuration = audioDuration;
    item.videoDuration = videoDuration;
    item.videoName = videoName;
    item.kind = kind;
    item.remainingCount = remainingCount;
    item.videoFrameRate = videoFrameRate;

    const auto settings = settingsRef().lock();
    if (!settings) return item;
    // Without a picture the audio is planned as if for a QuickTime movie.
    const std::string extension = pictureURL.empty() ? std::string("mov") : pictureExtension(pictureURL);
    const auto plan = settings->makeAudioConversionPlan(extension);
    if (!plan || !plan->loudness || plan->loudness->mode != LoudnessTarget::Mode::integratedLUFS) return item;
    const auto file = audioFile(audioURL);
    if (!file || !file->audio) return item;
    if (auto hint = LengthCheckRules::loudnessBoostHint(plan->loudness->lufs, file->audio->lufs,
                                                         localized("loudness.unit.lufs"),
                                                         localized("loudness.decimalSeparator"))) {
        item.neededBoostLU = hint->neededBoostLU;
        item.boostTargetLabel = std::move(hint->boostTargetLabel);
    }
    return item;
}

void AppState::showNextLengthDialogItem() {
    if (lengthDialogItem()) return;
    if (lengthQueue().empty()) {
        std::vector<Path> urls = lengthPendingURLs();
        PathMap<LengthResolution> resolutions = lengthResolutions();
        std::vector<std::pair<Path, std::vector<Path>>> stacks;
        for (const Path& url : urls) {
            const auto& all = stackSum().stacks;
            auto stack = all.find(url);
            stacks.emplace_back(url, stack == all.end() ? std::vector<Path>{} : stack->second);
        }
        // Reads the ducking marks, so it comes before the reset.
        auto duck = duckSpeechTracks(stacks, resolutions);
        resetLengthCheckState();
        proceedAfterLengthCheck(std::move(urls), std::move(resolutions), std::move(duck));
        presentWaitingLengthQuestion();
        return;
    }
    LengthQueueEntry entry;
    lengthQueue.modify([&](std::vector<LengthQueueEntry>& queue) {
        entry = queue.front();
        queue.erase(queue.begin());
    });
    const std::int64_t remaining = countOfKind(lengthQueue(), entry.kind);
    if (entry.kind == LengthMismatchKind::slightlyLonger) trimNudgeCount.set(trimNudgeCount() + 1);
    const Path picture = referenceVideo() ? referenceVideo()->url() : Path();
    lengthDialogItem.set(makeLengthDialogItem(entry.url, entry.duration, lengthVideoDuration(),
                                              lengthVideoName().toStdString(), entry.kind, remaining,
                                              lengthVideoFrameRate(), picture));
    const auto& shown = *lengthDialogItem();
    if (shown.kind == LengthMismatchKind::longer &&
        LengthCheckRules::overrunsPicture(shown.audioDuration, shown.videoDuration))
        probeSemanticDucking(shown.audioURL);
}

void AppState::showNextDeduzEzuruLengthEntry() {
    if (deduzEzuruLengthQueue().empty()) {
        std::vector<MatchPair> pairs = deduzEzuruLengthPendingPairs();
        std::map<MatchPair, LengthResolution> resolutions = deduzEzuruLengthResolutions();
        resetDeduzEzuruLengthQueue(false);
        deduzEzuruPairsPreparing.modify([&](PairSet& preparing) {
            for (const MatchPair& pair : pairs) preparing.erase(pair);
        });
        if (lengthCheckSteps.enqueueDeduzEzuruPairJob && !pairs.empty())
            lengthCheckSteps.enqueueDeduzEzuruPairJob(*this, std::move(pairs), std::move(resolutions));
        presentWaitingLengthQuestion();
        return;
    }
    // Waits for the question on screen; its answer brings this one up.
    if (lengthDialogItem()) return;
    PairLengthEntry entry;
    deduzEzuruLengthQueue.modify([&](std::vector<PairLengthEntry>& queue) {
        entry = queue.front();
        queue.erase(queue.begin());
    });
    activeDeduzEzuruLengthEntry.set(entry);
    if (entry.kind == LengthMismatchKind::slightlyLonger) trimNudgeCount.set(trimNudgeCount() + 1);
    const std::int64_t remaining = countOfKind(deduzEzuruLengthQueue(), entry.kind);
    lengthDialogItem.set(makeLengthDialogItem(entry.pair.audioURL, entry.audioDuration, entry.videoDuration,
                                              entry.videoName, entry.kind, remaining, entry.videoFrameRate,
                                              entry.pair.videoURL));
}

void AppState::presentWaitingLengthQuestion() {
    if (lengthDialogItem()) return;
    if (!lengthQueue().empty())
        showNextLengthDialogItem();
    else if (!deduzEzuruLengthQueue().empty())
        showNextDeduzEzuruLengthEntry();
}

}  // namespace tarvello
