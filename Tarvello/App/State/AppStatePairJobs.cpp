/*
 * Takes matched picture and sound pairs from the start request to queued jobs. The path runs
 * through the question about doubtful pairs, the length check, the enqueue step that fixes plans
 * and snapshots, and a coroutine that refines start offsets and submits one request per pair.
 * deduzEzuruPairsPreparing marks the pairs under way, so a second start skips them; a batch that
 * ends without jobs must be taken out of it again. The workspace can change while a coroutine
 * waits, so owner, session and stop token are checked again before the state is touched.
 */
#include <algorithm>
#include <exception>
#include <utility>

#include <QtCore/QPointer>
#include <QtCore/QThread>

#include <QCoro/QCoroFuture>

#include "Platform/Localization/Localization.h"
#include "Tarvello/App/Records/TestEnvironment.h"
#include "Tarvello/App/State/AppState.h"
#include "Tarvello/App/State/LengthCheckRules.h"
#include "Tarvello/App/State/MediaListLookup.h"
#include "Tarvello/App/State/SessionTaskEnd.h"
#include "Tarvello/Inserts/InsertsStore.h"
#include "Tarvello/Jobs/Manager/AsyncBridge.h"
#include "Tarvello/Matching/DeduzEzuruGlobalAssignment.h"
#include "Tarvello/Matching/StartOffsetRefinement.h"
#include "Tarvello/Media/MediaInspector.h"

namespace tarvello {

namespace {

// film.mov gives mov, without the dot; a name without extension gives an empty string.
std::string pairPictureExtension(const std::filesystem::path& picture) {
    const std::string extension = picture.extension().string();
    return extension.empty() ? std::string() : extension.substr(1);
}

bool answeredWithZizurOrer(const std::optional<LengthResolution>& resolution) {
    return resolution && resolution->kind == LengthResolution::Case::zizurOrer;
}

std::optional<LoudnessTarget> planLoudness(const std::optional<AudioConversionPlan>& plan) {
    return plan ? plan->loudness : std::nullopt;
}

}  // namespace

// What one job request fixed on the main thread when it was made.
struct AppState::PairJobStart {
    QUuid session;
    std::vector<MatchPair> pairs;
    std::vector<DeduzEzuruPairJobSnapshot> snapshots;
    std::optional<VideoConversionPlan> videoPlan;
    std::optional<Path> outputFolder;
    InsertsConfig inserts;
    bool effectsMainOnly = false;
    bool loudnessMainOnly = false;
    bool zizurOrerPrecise = false;
};

// ---- Start and length questions

void AppState::startDeduzEzuruProcessing() {
    // Without a result there is nothing to start yet: this call schedules the matching and ends
    // without starting a pair.
    if (!deduzEzuruResult()) {
        scheduleDeduzEzuruResolve();
        return;
    }
    // A pair that its own evidence speaks against is laid in only on the
    // user's word: the start asks first.
    PairsInDoubt start = splitPairsInDoubt();
    // One doubtful pair holds back the certain ones too; both lists wait together for
    // answerPairsInDoubt.
    if (!start.doubtful.empty()) {
        pairsInDoubt.set(std::move(start));
        return;
    }
    if (!start.certain.empty()) startDeduzEzuruPairs(start.certain);
}

// Pairs already being prepared are left out, so nobody is asked about a pair that is under way.
AppState::PairsInDoubt AppState::splitPairsInDoubt() const {
    PairsInDoubt start;
    for (const MatchPair& pair : unprocessedDeduzEzuruPairs())
        if (!deduzEzuruPairsPreparing().contains(pair))
            (isDeduzEzuruPairInDoubt(pair) ? start.doubtful : start.certain).push_back(pair);
    return start;
}

// Brings an open question in line with the current result. Once no doubtful pair is left, the
// question closes and the certain pairs start without an answer; otherwise the stored lists are
// replaced only if they differ.
void AppState::refreshPairsInDoubt() {
    if (!pairsInDoubt()) return;
    PairsInDoubt start = splitPairsInDoubt();
    if (start.doubtful.empty()) {
        pairsInDoubt.set(std::nullopt);
        if (!start.certain.empty()) startDeduzEzuruPairs(start.certain);
        return;
    }
    if (start.certain != pairsInDoubt()->certain || start.doubtful != pairsInDoubt()->doubtful)
        pairsInDoubt.set(std::move(start));
}

// Reports the doubtful pairs a quick drop left out, once per pair as long as the told set keeps
// them.
void AppState::tellQuickDropLeftOutPairs() {
    const auto& result = deduzEzuruResult();
    if (!result || deduzEzuruVideos().empty()) return;
    std::vector<std::string> lines;
    PairSet told = quickDropToldPairs();
    for (const MatchPair& pair : result->pairs) {
        // The insert comes last in the condition, so a pair is marked as told only if it is
        // unprocessed, doubtful and reported now.
        if (deduzEzuruProcessedPairs().contains(pair) || !isDeduzEzuruPairInDoubt(pair) || !told.insert(pair).second)
            continue;
        lines.push_back(localizedFormat("check.pairsInDoubt.pair",
                                        {pair.audioURL.filename().string(), pair.videoURL.filename().string()}));
    }
    if (lines.empty()) return;
    quickDropToldPairs.set(std::move(told));
    std::string list;
    for (const std::string& line : lines) list += (list.empty() ? "" : "; ") + line;
    showNotice(QString::fromStdString(localizedFormat("quickDrop.pairsInDoubt.leftOut", {list})));
}

// A single conflicting piece of evidence is enough. A pair with no evidence, or no result at all,
// is not in doubt.
bool AppState::isDeduzEzuruPairInDoubt(const MatchPair& pair) const {
    const auto& result = deduzEzuruResult();
    if (!result) return false;
    const auto evidence = result->pairEvidence.find(pair);
    if (evidence == result->pairEvidence.end()) return false;
    return std::any_of(evidence->second.begin(), evidence->second.end(),
                       [](const MatchEvidence& e) { return e.state == MatchEvidenceState::conflicts; });
}

// Builds one line per doubtful pair: the two file names, then the detail of each conflict behind a
// dash. A pair whose conflicts have vanished from the result keeps its line without reasons.
std::vector<std::string> AppState::pairsInDoubtLines() const {
    std::vector<std::string> lines;
    const auto& waiting = pairsInDoubt();
    const auto& result = deduzEzuruResult();
    if (!waiting || !result) return lines;
    for (const MatchPair& pair : waiting->doubtful) {
        std::vector<std::string> against;
        if (const auto evidence = result->pairEvidence.find(pair); evidence != result->pairEvidence.end())
            for (const MatchEvidence& e : evidence->second)
                if (e.state == MatchEvidenceState::conflicts) against.push_back(e.detail);
        std::string line = localizedFormat("check.pairsInDoubt.pair", {pair.audioURL.filename().string(),
                                                                       pair.videoURL.filename().string()});
        for (const std::string& reason : against) line += " \u2014 " + reason;
        lines.push_back(std::move(line));
    }
    return lines;
}

// Certain pairs go ahead on either answer; the doubtful join them on a yes. With two certain and
// one doubtful, yes starts three and no starts two, provided the current result still has them.
void AppState::answerPairsInDoubt(bool layThemIn) {
    std::optional<PairsInDoubt> waiting = pairsInDoubt();
    if (!waiting) return;
    pairsInDoubt.set(std::nullopt);
    std::vector<MatchPair> pairs = std::move(waiting->certain);
    if (layThemIn) pairs.insert(pairs.end(), waiting->doubtful.begin(), waiting->doubtful.end());
    // Only what the current result still pairs: the files may have changed meanwhile.
    const std::vector<MatchPair> current = unprocessedDeduzEzuruPairs();
    std::erase_if(pairs, [&](const MatchPair& pair) { return std::find(current.begin(), current.end(), pair) == current.end(); });
    if (!pairs.empty()) {
        startDeduzEzuruPairs(pairs);
        return;
    }
    // Nothing goes ahead: the user is told so rather than left waiting.
    if (!layThemIn) showNotice(QString::fromStdString(localized("check.pairsInDoubt.noneLaid")));
}

// Filters and orders without touching state. Batch A, A, B with B already preparing gives A alone.
std::vector<MatchPair> AppState::selectStartableDeduzEzuruPairs(const std::vector<MatchPair>& batch,
                                                                const std::vector<Path>& pictureOrder,
                                                                const PairSet& processed, const PairSet& preparing) {
    PairSet kept;
    std::vector<MatchPair> startable;
    for (const MatchPair& pair : DeduzEzuruEngine::pairsInPictureOrder(batch, pictureOrder)) {
        if (processed.contains(pair) || preparing.contains(pair) || !kept.insert(pair).second) continue;
        startable.push_back(pair);
    }
    return startable;
}

void AppState::startDeduzEzuruPairs(const std::vector<MatchPair>& pairs) {
    // Not remembered: the pairs stay unprocessed, so a later start takes them.
    if (lengthDialogItem() || activeDeduzEzuruLengthEntry()) return;
    std::vector<MatchPair> startable =
        selectStartableDeduzEzuruPairs(pairs, displayedVideoURLs(), deduzEzuruProcessedPairs(), deduzEzuruPairsPreparing());
    if (startable.empty()) return;
    // Marked before the check begins, so a second start during the measuring skips these pairs.
    deduzEzuruPairsPreparing.modify([&](PairSet& preparing) { preparing.insert(startable.begin(), startable.end()); });
    auto task = std::make_shared<TaskHandle>();
    registerSessionTask(task, {});
    checkDeduzEzuruPairLengths(QPointer<AppState>(this), std::move(startable), sessionID(), task);
}

void AppState::removePreparingDeduzEzuruPair(bool handedOff, const std::vector<MatchPair>& batch) {
    if (handedOff) return;
    deduzEzuruPairsPreparing.modify([&](PairSet& preparing) {
        for (const MatchPair& pair : batch) preparing.erase(pair);
    });
}

// Measures one-to-many and version-automation pairs; other pairs pass without a question. The
// batch then goes on as a whole, either behind the queued questions or directly to the enqueue
// step. A change of session or a stop ends it early.
QCoro::Task<> AppState::checkDeduzEzuruPairLengths(QPointer<AppState> owner, std::vector<MatchPair> batch,
                                                   QUuid session, TaskHandlePtr task) {
    SessionTaskEnd end{task};
    if (!owner) co_return;
    const std::stop_token stop = task->stopToken();
    // A batch of a replaced workspace touches nothing of the new one.
    const auto abandoned = [&] { return !owner || owner->sessionID() != session || stop.stop_requested(); };
    // After a stop within the same session the marks are removed, so the pairs can be started
    // again; after a reset the new session's marks stay untouched.
    const auto release = [&] {
        if (owner && owner->sessionID() == session) owner->removePreparingDeduzEzuruPair(false, batch);
    };
    const std::int64_t tolerance =
        LengthCheckRules::usableTolerance(TarvelloTestEnvironment::defaults()->integer(LengthToleranceSetting::key));

    std::vector<PairLengthEntry> questions;
    for (const MatchPair& pair : batch) {
        if (!owner->oneToManyDeduzEzuruPairs().contains(pair) && !owner->versionAutomationDeduzEzuruPairs().contains(pair))
            continue;
        if (abandoned()) {
            release();
            co_return;
        }
        std::optional<std::pair<double, std::optional<double>>> picture;
        std::optional<double> audio;
        try {
            // The lambda runs off the main thread and so copies the pair and the token. Sound is
            // measured only when the picture could be read, as one without the other raises no
            // question.
            auto measuring = AsyncBridge::onLane(stop, [pair, stop] {
                auto video = MediaInspector::visualDuration(pair.videoURL, stop);
                std::optional<double> sound;
                if (video) sound = preciseAudioDuration(pair.audioURL, stop);
                return std::make_pair(video, sound);
            });
            auto measured = co_await measuring;
            picture = measured.first;
            audio = measured.second;
        } catch (const std::exception&) {
            picture.reset();  // stopped or unreadable: no question
        }
        if (abandoned()) {
            release();
            co_return;
        }
        if (!picture || !audio) continue;
        // A picture with no known frame rate is judged at 25 frames per second.
        const double frameRate = picture->second.value_or(25.0);
        const LengthDifferenceEvaluation evaluation{picture->first, *audio, frameRate, tolerance};
        if (const auto kind = evaluation.mismatchKind())
            questions.push_back(PairLengthEntry::make(pair, *audio, picture->first, frameRate, *kind));
    }
    if (abandoned()) {
        release();
        co_return;
    }
    // The preparing marks stay set while questions are open, for the whole batch and not just the
    // pairs asked about.
    if (!questions.empty()) {
        owner->queueDeduzEzuruLengthQuestions(batch, std::move(questions));
        co_return;
    }
    owner->removePreparingDeduzEzuruPair(false, batch);
    if (owner->lengthCheckSteps.enqueueDeduzEzuruPairJob)
        owner->lengthCheckSteps.enqueueDeduzEzuruPairJob(*owner, std::move(batch), {});
}

// The pending list takes the full batch, the queue just the questions: three pairs with one
// mismatch give three pending and one queued.
void AppState::queueDeduzEzuruLengthQuestions(const std::vector<MatchPair>& batch,
                                              std::vector<PairLengthEntry> questions) {
    // Questions of an earlier batch still open: this batch waits behind them
    // and is handed on together with it after the last answer.
    const bool open = !deduzEzuruLengthQueue().empty() || activeDeduzEzuruLengthEntry();
    if (!open) {
        deduzEzuruLengthPendingPairs.set(batch);
        deduzEzuruLengthQueue.set(std::move(questions));
        deduzEzuruLengthResolutions.set({});
    } else {
        // Answers already given are kept here, and a pair already pending is not added twice.
        deduzEzuruLengthPendingPairs.modify([&](std::vector<MatchPair>& pending) {
            for (const MatchPair& pair : batch)
                if (std::find(pending.begin(), pending.end(), pair) == pending.end()) pending.push_back(pair);
        });
        deduzEzuruLengthQueue.modify([&](std::vector<PairLengthEntry>& queue) {
            for (auto& question : questions) queue.push_back(std::move(question));
        });
    }
    // An entry on screen is left in place; showing the next is needed only when none is active.
    if (!activeDeduzEzuruLengthEntry()) showNextDeduzEzuruLengthEntry();
}

// ---- Job requests

bool AppState::zizurOrerQualityIsPrecise() {
    return TarvelloTestEnvironment::defaults()->string("zizurOrer.quality") == std::optional<std::string>("precise");
}

// Three gates come first: a usable output folder, at least one unprocessed pair, and the fold
// note, which foldNoted skips once it has been answered. What gets through is gathered in a
// PairJobStart, so the coroutine works from one set of plans however long it waits.
void AppState::enqueueDeduzEzuruPairJob(std::vector<MatchPair> pairs, std::map<MatchPair, LengthResolution> resolutions,
                                        bool foldNoted) {
    if (pairs.empty()) return;
    QPointer<AppState> self(this);
    // The retry may run after this call has returned, so it holds copies of the arguments and a
    // QPointer, and goes through the gates again.
    const OutputFolderCheck folder = checkOutputFolderAvailable([self, pairs, resolutions, foldNoted] {
        if (self) self->enqueueDeduzEzuruPairJob(pairs, resolutions, foldNoted);
    });
    const auto releaseGiven = [&] {
        deduzEzuruPairsPreparing.modify([&](PairSet& preparing) {
            for (const MatchPair& pair : pairs) preparing.erase(pair);
        });
    };
    if (!folder.mayProceed) {
        releaseGiven();
        return;
    }
    PairJobStart start;
    for (const MatchPair& pair : pairs)
        if (!deduzEzuruProcessedPairs().contains(pair) &&
            std::find(start.pairs.begin(), start.pairs.end(), pair) == start.pairs.end())
            start.pairs.push_back(pair);
    if (start.pairs.empty()) {
        releaseGiven();
        return;
    }
    // Needed again here because the length check dropped the marks before handing over; inserting
    // a marked pair changes nothing.
    deduzEzuruPairsPreparing.modify([&](PairSet& preparing) { preparing.insert(start.pairs.begin(), start.pairs.end()); });
    // Every road into a picture folds a multichannel mix to Lo/Ro: the user is told first.
    if (!foldNoted && !multichannelMixesOf(start.pairs).empty()) {
        // The marks stay while the note is open. resolveMultichannelFoldNote either calls back
        // with foldNoted set or removes them.
        multichannelFoldPairs.set(MultichannelFoldPairs{start.pairs, std::move(resolutions)});
        return;
    }

    const auto settings = settingsRef().lock();
    if (settings) start.videoPlan = settings->makeVideoConversionPlan();
    // The chain as stored now; the job start takes the live states of open editors into it.
    start.inserts = persistedActiveInserts();
    start.effectsMainOnly = settingFlag("routing.effectsMainOnly");
    start.loudnessMainOnly = settingFlag("routing.loudnessMainOnly");
    start.zizurOrerPrecise = zizurOrerQualityIsPrecise();
    // The audio plan is made per pair because it depends on the picture's extension, so one mix
    // can get different plans for a .mov and an .mp4 picture.
    for (const MatchPair& pair : start.pairs) {
        std::optional<AudioConversionPlan> plan;
        if (settings) plan = settings->makeAudioConversionPlan(pairPictureExtension(pair.videoURL));
        const auto answer = resolutions.find(pair);
        const auto stack = stackSum().stacks.find(pair.audioURL);
        auto [versionName, version] = versionAutomationOutputName(pair);
        start.snapshots.push_back(DeduzEzuruPairJobSnapshot::make(
            pair, std::move(plan), answer == resolutions.end() ? std::nullopt : std::optional(answer->second),
            stack == stackSum().stacks.end() ? std::vector<Path>{} : stack->second, versionName, std::move(version)));
    }
    start.outputFolder = folder.folder;
    start.session = sessionID();

    auto task = std::make_shared<TaskHandle>();
    registerSessionTask(task, {});
    startMatchedPairJobs(self, std::move(start), task);
}

// Captures the insert chain, drops pairs that no longer hold, refines offsets and then submits
// pair by pair. current() is asked again between these steps, since the user can change the
// workspace during the waits.
QCoro::Task<> AppState::startMatchedPairJobs(QPointer<AppState> owner, PairJobStart start, TaskHandlePtr task) {
    SessionTaskEnd end{task};
    if (!owner) co_return;
    const std::stop_token stop = task->stopToken();
    const QUuid session = start.session;
    const auto current = [&] { return owner && owner->sessionID() == session && !stop.stop_requested(); };
    const auto cleanUp = [&] {
        if (owner) owner->clearPreparingDeduzEzuruPairs(session, start.pairs);
    };
    // Every job of the request renders with the chain captured here.
    if (owner->extractionSeams.captureRenderConfiguration) {
        auto capturing = owner->extractionSeams.captureRenderConfiguration(start.inserts);
        start.inserts = co_await std::move(capturing);
    } else {
        start.inserts = InsertsPluginWindowHost::shared().renderSnapshot(start.inserts);
    }
    if (!current()) {
        cleanUp();
        co_return;
    }

    std::vector<DeduzEzuruPairJobSnapshot> valid;
    for (const DeduzEzuruPairJobSnapshot& snapshot : start.snapshots) {
        const MatchPair& pair = snapshot.pair;
        if (listsURL(owner->audioFiles(), pair.audioURL) && listsURL(owner->deduzEzuruVideos(), pair.videoURL) &&
            !owner->deduzEzuruManuallyUnassignedAudio().contains(pair.audioURL) &&
            !owner->deduzEzuruRejectedPairs().contains(pair))
            valid.push_back(snapshot);
    }

    // Worked out from the valid pairs, so a dropped pair does not count towards a shared group.
    const std::map<Path, std::string> sharedSums = sharedStackSumIdentities(valid);
    // A copy taken once, so later pairs are named by the same state as the first even if the set
    // changes during the waits.
    const PairSet oneToMany = owner->oneToManyDeduzEzuruPairs();
    std::map<MatchPair, std::map<Path, double>> offsets;
    for (const auto& snapshot : valid)
        offsets.emplace(snapshot.pair, owner->audioStartOffsets(snapshot.pair.videoURL, {snapshot.pair.audioURL}));
    // A matched offset is only near the truth; each is refined to the sample off the main thread.
    auto refine = owner->refineStartOffset;
    if (!refine)
        refine = [](const Path& picture, const Path& audio, double coarse, std::stop_token token) {
            return StartOffsetRefinement::refine(picture, audio, coarse, token);
        };
    for (auto& [pair, byAudio] : offsets) {
        for (auto& [audio, seconds] : byAudio) {
            // Leaves the inner loop only; the outer one reaches the same test for the next pair
            // and starts no more work.
            if (!current()) break;
            try {
                auto refining = AsyncBridge::onLane(stop, [refine, picture = pair.videoURL, audio, coarse = seconds, stop] {
                    return refine(picture, audio, coarse, stop);
                });
                // Assigned only on success: if refining throws, the coarse offset stays and the
                // pair can still be queued.
                seconds = co_await refining;
            } catch (const std::exception&) {
                // Stopped: the loop below ends the request.
            }
        }
    }

    for (const DeduzEzuruPairJobSnapshot& snapshot : valid) {
        if (!current()) break;
        const MatchPair& pair = snapshot.pair;
        MatchedPairRequest request;
        request.picture = pair.videoURL;
        request.audioSources = {pair.audioURL};
        request.audioPlan = snapshot.plan;
        request.containerFormat = snapshot.containerFormat;
        request.videoPlan = start.videoPlan;
        if (snapshot.resolution) request.lengthResolutions.emplace(pair.audioURL, *snapshot.resolution);
        request.audioStartOffsets = offsets[pair];
        if (!snapshot.additionalTracks.empty()) request.additionalTracks.emplace(pair.audioURL, snapshot.additionalTracks);
        request.outputFolder = start.outputFolder;
        request.inserts = start.inserts;
        // Tested again for this pair: it was not counted towards the group if answered with
        // zizurOrer, yet other pairs of the same mix may have earned an ID.
        if (const auto shared = sharedSums.find(pair.audioURL);
            shared != sharedSums.end() && !answeredWithZizurOrer(snapshot.resolution))
            request.sharedStackSumGroupID = shared->second;
        request.stackSumRouting = StackSumRouting{start.effectsMainOnly, start.loudnessMainOnly};
        request.zizurOrerQuality = start.zizurOrerPrecise ? ZizurOrerQuality::precise : ZizurOrerQuality::fast;
        request.namesAfterPictureAndAudio = oneToMany.contains(pair);
        request.usesVersionName = snapshot.useVersionAutomationOutputName;
        request.audioVersion = snapshot.versionAutomationAudioVersion;
        request.availableSources = isDeduzEzuruPairStillWanted(owner, session, pair);
        // Pumped once, when the whole request is in.
        request.pumpsQueue = false;
        auto enqueueing = owner->jobManager().enqueueMatchedPairs(std::move(request), stop);
        const PathSet queued = co_await std::move(enqueueing);
        // Only a pair whose sound the manager reports as queued is recorded as processed; others
        // stay open for a later start. After a reset the next round of the loop ends it.
        if (!owner || owner->sessionID() != session || !queued.contains(pair.audioURL)) continue;
        owner->processedAudioURLs.modify([&](PathSet& processed) { processed.insert(pair.audioURL); });
        owner->deduzEzuruProcessedPairs.modify([&](PairSet& processed) { processed.insert(pair); });
        const auto& settled = owner->deduzEzuruSettledPairs();
        if (std::find(settled.begin(), settled.end(), pair) == settled.end())
            owner->deduzEzuruSettledPairs.modify([&](std::vector<MatchPair>& pairs) { pairs.push_back(pair); });
    }
    if (current()) {
        owner->jobManager().pumpQueue();
        owner->scheduleDeduzEzuruResolve();
    }
    // Comes after the pairs were recorded as processed: with the marks removed earlier, a pair
    // would for a moment be in neither set and could be started twice.
    cleanUp();
}

// Returns a filter that passes the URLs through whole or gives back an empty set. It reads the
// workspace when called, not when made, so a pair rejected in between is stopped.
std::function<AppState::PathSet(const AppState::PathSet&)> AppState::isDeduzEzuruPairStillWanted(
    QPointer<AppState> owner, QUuid session, MatchPair pair) {
    return [owner, session, pair](const PathSet& urls) -> PathSet {
        if (!owner || owner->sessionID() != session) return {};
        const auto pictures = owner->displayedVideoURLs();
        if (std::find(pictures.begin(), pictures.end(), pair.videoURL) == pictures.end()) return {};
        if (!listsURL(owner->audioFiles(), pair.audioURL)) return {};
        if (owner->deduzEzuruManuallyUnassignedAudio().contains(pair.audioURL)) return {};
        if (owner->deduzEzuruRejectedPairs().contains(pair)) return {};
        return urls;
    };
}

// A late clean-up from an earlier session must not remove marks that the current one has set for
// the same pairs.
void AppState::clearPreparingDeduzEzuruPairs(QUuid session, const std::vector<MatchPair>& pairs) {
    if (sessionID() != session) return;
    removePreparingDeduzEzuruPair(false, pairs);
}

// Gives one ID to a mix whose stacked pairs agree on their loudness target, leaving out pairs
// answered with zizurOrer. Two pairs at one target share an ID, a single pair gets none, and a
// third pair with another target leaves all three without.
std::map<AppState::Path, std::string> AppState::sharedStackSumIdentities(
    const std::vector<DeduzEzuruPairJobSnapshot>& snapshots) {
    std::map<Path, std::vector<const DeduzEzuruPairJobSnapshot*>> stacked;
    for (const auto& snapshot : snapshots)
        if (!snapshot.additionalTracks.empty() && !answeredWithZizurOrer(snapshot.resolution))
            stacked[snapshot.pair.audioURL].push_back(&snapshot);
    std::map<Path, std::string> identities;
    for (const auto& [audio, group] : stacked) {
        if (group.size() < 2) continue;
        const auto target = planLoudness(group.front()->plan);
        if (std::all_of(group.begin(), group.end(), [&](const auto* s) { return planLoudness(s->plan) == target; }))
            identities.emplace(audio, QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper().toStdString());
    }
    return identities;
}

// ---- Version-automation names

std::pair<bool, std::optional<std::string>> AppState::versionAutomationOutputName(const MatchPair& pair) const {
    if (!versionAutomationDeduzEzuruPairs().contains(pair)) return {false, std::nullopt};
    // A set, so a pair that is both settled and in version automation counts once. Alone on its
    // picture the pair gets no version; with a second pair on the same picture, the version taken
    // from the sound file's profile goes along to tell them apart.
    PairSet onPicture;
    for (const MatchPair& other : deduzEzuruSettledPairs())
        if (pairSharesVideo(other, pair)) onPicture.insert(other);
    for (const MatchPair& other : versionAutomationDeduzEzuruPairs())
        if (pairSharesVideo(other, pair)) onPicture.insert(other);
    if (onPicture.size() <= 1) return {true, std::nullopt};
    MatchItem item;
    item.url = pair.audioURL;
    return {true, FileProfile(std::move(item)).version};
}

std::vector<MatchPair> AppState::unprocessedDeduzEzuruPairs() const {
    std::vector<MatchPair> pending;
    if (!deduzEzuruResult()) return pending;
    for (const MatchPair& pair : deduzEzuruResult()->pairs)
        if (!deduzEzuruProcessedPairs().contains(pair)) pending.push_back(pair);
    return pending;
}

}  // namespace tarvello
