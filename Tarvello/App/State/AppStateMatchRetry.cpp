/*
 * Matches the audio that stayed unmatched once more, with a length tolerance that grows with each
 * retry step. An attempt copies the state it depends on, runs the engine in the background, and
 * merges the answer only if that state is still the same afterwards; if not, a new attempt starts,
 * up to a fixed limit. The step is stored together with the merged result, so a retry that ends
 * early leaves it where it was. Since the state object can be gone after any suspension, the
 * coroutines hold it by QPointer and test it before use.
 */
#include <algorithm>

#include <QtCore/QPointer>
#include <QtCore/QUrl>

#include <QCoro/QCoroFuture>

#include "Tarvello/App/State/AppState.h"
#include "Tarvello/App/State/LengthCheckRules.h"
#include "Tarvello/App/State/SessionTaskEnd.h"
#include "Tarvello/Foundation/Workspace/TestIsolation.h"
#include "Tarvello/Jobs/Manager/AsyncBridge.h"
#include "Tarvello/Jobs/Recovery/LengthMismatchModel.h"
#include "Tarvello/Matching/DeduzEzuruLernspeicher.h"

namespace tarvello {

namespace {

constexpr std::string_view retryAutomaticKey = "match.automaticallyAssignVersions";
constexpr std::string_view retryTrustDateKey = "match.trustMetadataCreationDate";

std::string retryURLText(const std::filesystem::path& url) {
    return QUrl::fromLocalFile(QString::fromStdString(url.string())).toEncoded().toStdString();
}

}  // namespace

// Example: a usable tolerance of 1, a slowest rate of 25 and step 2 give 2 * (5 + 5) / 25 = 0.8;
// step 3 would give 1.2 and is capped at 1.0. A step below 1 counts as 1.
double AppState::lengthToleranceSeconds(std::int64_t step) const {
    const std::int64_t q =
        LengthCheckRules::usableTolerance(TarvelloTestEnvironment::defaults()->integer(LengthToleranceSetting::key));
    std::optional<double> rate;
    // The slowest picture decides, as its frames last longest and so give the widest tolerance.
    // Rates of 1.0 or less are ignored, and with no usable rate 24 is assumed.
    for (const MediaFile& file : deduzEzuruVideos())
        if (file.video && file.video->frameRate > 1.0 && (!rate || file.video->frameRate < *rate))
            rate = file.video->frameRate;
    const double tolerance =
        static_cast<double>(std::max<std::int64_t>(step, 1)) * (5.0 * static_cast<double>(q) + 5.0) / rate.value_or(24.0);
    return std::min(tolerance, 1.0);
}

// Compares the percent-encoded URLs, not the raw paths.
bool AppState::mediaFilesInURLOrder(const MediaFile& a, const MediaFile& b) {
    return retryURLText(a.url()) < retryURLText(b.url());
}

// Looks at the audio side only; the picture of the pair plays no part.
bool AppState::pairNotInSet(const std::pair<const MatchPair, std::vector<MatchEvidence>>& entry, const PathSet& urls) {
    return !urls.contains(entry.first.audioURL);
}

void AppState::startDeduzEzuruRetry() {
    if (isDeduzEzuruPaused() || !deduzEzuruResult()) return;
    const std::int64_t step = deduzEzuruRetryStep() + 1;
    auto task = std::make_shared<TaskHandle>();
    // No files: a removal does not end it, a new session does.
    registerSessionTask(task, {});
    retryDeduzEzuruTask(QPointer<AppState>(this), sessionID(), step, lengthToleranceSeconds(step), task);
}

QCoro::Task<> AppState::retryDeduzEzuruTask(QPointer<AppState> state, QUuid session, std::int64_t step,
                                            double tolerance, TaskHandlePtr task) {
    SessionTaskEnd end{task};
    // An attempt returns true when there is nothing more to do, even if it changed nothing, and
    // false when its inputs moved during the run. Step and tolerance stay the same for all
    // attempts; after the last one the result is left as it stands.
    for (int attempt = 0; attempt < retryAttemptLimit; ++attempt) {
        if (!state || task->isCancelled()) co_return;
        auto attempting = retryDeduzEzuru(state, session, step, tolerance);
        if (co_await std::move(attempting)) co_return;
    }
}

QCoro::Task<bool> AppState::retryDeduzEzuru(QPointer<AppState> state, QUuid session, std::int64_t step,
                                            double tolerance) {
    if (!state || state->sessionID() != session || state->isDeduzEzuruPaused() || !state->deduzEzuruResult())
        co_return true;
    // A copy, because the stored result can be replaced while the engine runs. It is both the base
    // for the merge and the value compared afterwards.
    const MatchResult current = *state->deduzEzuruResult();
    auto defaults = TarvelloTestEnvironment::defaults();
    const bool automatic = defaults->boolean(retryAutomaticKey);

    PathSet usedPictures;
    for (const MatchPair& pair : current.pairs) usedPictures.insert(pair.videoURL);
    std::vector<MediaFile> pictures;
    // With automatic versions on, pictures that already have a pair are offered as well; otherwise
    // only free ones are.
    for (const MediaFile& file : state->deduzEzuruVideos())
        if (automatic || !usedPictures.contains(file.url())) pictures.push_back(file);

    MatchingRun run;
    for (const MediaFile& file : sortedByURLText(std::move(pictures))) run.videos.push_back(state->videoMatchItem(file.url(), file.duration));
    PathSet retried;
    for (const UnmatchedAudio& unmatched : current.unmatchedAudio) retried.insert(unmatched.audioURL);
    for (const MediaFile& file : state->audioFiles())
        if (retried.contains(file.url())) run.audios.push_back(state->audioMatchItem(file.url(), file.duration));
    if (run.audios.empty() || run.videos.empty()) co_return true;

    // In automatic mode every current pair is handed over as settled, proposals included. The real
    // settled pairs are therefore copied separately for the comparison after the run.
    run.settledPairs = automatic ? current.pairs : state->deduzEzuruSettledPairs();
    const std::vector<MatchPair> settledBefore = state->deduzEzuruSettledPairs();
    run.rejectedPairs = state->deduzEzuruRejectedPairs();
    run.toleranceQuarterFrames = LengthCheckRules::usableTolerance(defaults->integer(LengthToleranceSetting::key));
    run.toleranceSeconds = tolerance;
    run.trustMetadataCreationDate = defaults->boolean(retryTrustDateKey);
    run.automaticallyAssignVersions = automatic;
    run.learnedRules = DeduzEzuruLernspeicher::shared().rules();
    run.stop = state->matchingRunsStop.get_token();

    // The closure owns copies of the engine and the run, so the worker never reaches into the
    // state.
    auto running = AsyncBridge::inBackground(run.stop, [engine = state->matchingEngine, run] { return engine(run); });
    MatchResult found;
    try {
        found = co_await running;
    } catch (...) {
        co_return true;  // stopped at the quit, or a worker that could not answer: nothing changes
    }
    if (!state || state->sessionID() != session) co_return true;
    // The answer was built on a result, pair sets or a mode that no longer apply; false asks for
    // another attempt with fresh copies.
    if (state->deduzEzuruResult() != current || state->deduzEzuruSettledPairs() != settledBefore ||
        state->deduzEzuruRejectedPairs() != run.rejectedPairs ||
        TarvelloTestEnvironment::defaults()->boolean(retryAutomaticKey) != automatic)
        co_return false;

    MatchResult merged = current;
    merged.pairs.insert(merged.pairs.end(), found.pairs.begin(), found.pairs.end());
    mergeRetryPairDetails(merged, found);
    merged.decisionQuestion = found.decisionQuestion;
    // Replaced, not appended: the run covered exactly the audio that was unmatched, so its list is
    // the whole remainder.
    merged.unmatchedAudio = found.unmatchedAudio;
    PathSet placed, superseded;
    for (const MatchPair& pair : merged.pairs) placed.insert(pair.videoURL);
    for (const SupersededVideo& video : current.supersededVideos) superseded.insert(video.videoURL);
    // Rebuilt from the live picture list, because pictures placed by this run must drop out.
    // Superseded versions are not reported as lacking audio.
    merged.videosWithoutAudio.clear();
    for (const MediaFile& file : state->deduzEzuruVideos())
        if (!placed.contains(file.url()) && !superseded.contains(file.url()))
            merged.videosWithoutAudio.push_back(file.url());

    std::vector<MatchPair> collected;
    // Only new pairs are worth an undo step. Without any, the step still advances, so the next
    // retry searches with a wider tolerance until the cap is reached.
    if (!found.pairs.empty()) {
        state->performUndoable([&] { state->applyDeduzEzuruRetryResult(merged, automatic, step); });
        for (const MatchPair& pair : found.pairs)
            if (!state->deduzEzuruProcessedPairs().contains(pair)) collected.push_back(pair);
    } else {
        if (state->deduzEzuruRetryStep() != step) state->deduzEzuruRetryStep.set(step);
        state->deduzEzuruResult.set(std::move(merged));
    }
    if (!collected.empty() && (state->isMiniModeActive() || settingFlag("quickdrop.enabled")) &&
        state->hooks.startDeduzEzuruPairs)
        state->hooks.startDeduzEzuruPairs(*state, collected);
    co_return true;
}

// Runs as the body of one undo step, so the version marks, the retry step and the result change
// together. It gets the merged pairs, earlier ones included, not just those newly found.
void AppState::applyDeduzEzuruRetryResult(const MatchResult& merged, bool automatic, std::int64_t step) {
    updateVersionAutomationPairs(merged.pairs, automatic);
    if (deduzEzuruRetryStep() != step) deduzEzuruRetryStep.set(step);
    deduzEzuruResult.set(merged);
}

}  // namespace tarvello
