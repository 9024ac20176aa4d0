/*
 * Measures how much black a video has at its head and tail and whether the sound under the leading
 * black is silent, then stores the findings in the state's per-video maps. analyzeBlackLeadIn
 * chains head, tail and sound as separate stages that fill one shared LeadInBefund, each started
 * from the completion of the one before. The result returns to the main thread, where
 * writeBackBlackLeadIn drops it if the session, the generation or the file lists have changed
 * meanwhile. A long enough black tail then starts one more probe, which stores its own answer.
 */
#include <algorithm>
#include <memory>

#include "Tarvello/App/State/AppState.h"
#include "Tarvello/App/State/EdgeProbeStages.h"
#include "Tarvello/Foundation/Workspace/TestIsolation.h"
#include "Tarvello/Matching/BlackLeadInDetector.h"

namespace tarvello {

namespace {

constexpr std::string_view blackLeadEnabledKey = "check.blackLeadIn.enabled";

// An empty detector result stays empty, so "not measured" remains distinct from a measurement of
// zero black frames.
std::optional<BlackLeadInResult> asFinding(const std::optional<BlackLeadInDetector::Result>& result) {
    if (!result) return std::nullopt;
    return BlackLeadInResult{result->blackFrames, result->frameRate, result->saettigt, result->seconds};
}

}  // namespace

AppState::EdgeMeasurements AppState::EdgeMeasurements::standard() {
    EdgeMeasurements m;
    m.blackHead = [](const Path& url, std::stop_token stop) {
        return asFinding(BlackLeadInDetector::detectLeadIn(url, blackLeadScanSeconds, stop));
    };
    m.blackTail = [](const Path& url, std::stop_token stop) {
        return asFinding(BlackLeadInDetector::detectLeadOut(url, blackLeadScanSeconds, stop));
    };
    m.blackHeadAndTail = [](const Path& url, std::stop_token stop) {
        auto [head, tail] = BlackLeadInDetector::detectLeadInAndOut(url, blackLeadScanSeconds, stop);
        return std::pair{asFinding(head), asFinding(tail)};
    };
    m.leadInSilence = [](const Path& url, double seconds, std::stop_token stop) {
        return EdgeLevels::leadInSilence(url, seconds, stop);
    };
    m.leadOutSilence = [](const Path& url, double seconds, std::stop_token stop) {
        return EdgeLevels::leadOutSilence(url, seconds, stop);
    };
    m.audioEdges = [](const Path& url, double window, std::stop_token stop) {
        return EdgeTrims::measureAudio(url, window, stop);
    };
    return m;
}

// With the check switched off this still measures as long as deduzEzuruVideos has entries. The
// setting is read once here and travels with the result, so a change made during the measurement
// does not affect this run.
void AppState::analyzeBlackLeadIn(const Path& url) {
    if (hooks.analyzeBlackLeadIn) {
        hooks.analyzeBlackLeadIn(*this, url);
        return;
    }
    const bool enabled = TarvelloTestEnvironment::defaults()->boolean(blackLeadEnabledKey);
    if (!enabled && deduzEzuruVideos().empty()) return;
    // A video that is being measured or already has trims is skipped, so repeated calls start no
    // second measurement.
    if (videoEdgeChecksInFlight().contains(url) || videoEdgeTrims().contains(url)) return;
    auto task = beginEdgeAnalysis(videoEdgeChecksInFlight, {url}, {url});
    // Taken now and compared again at write-back, which is how a result from an earlier session or
    // analysis run is recognised.
    const QUuid session = sessionID();
    const QUuid generation = analysisGeneration();
    QPointer<AppState> owner(this);
    const std::stop_token stop = task->stopToken();
    const EdgeMeasurements m = edgeMeasurements;
    // Shared by the stage callbacks. They run in sequence and each fills its own fields, so no
    // lock is taken.
    auto befund = std::make_shared<LeadInBefund>();
    befund->url = url;
    befund->shouldAnalyze = true;

    // The common end of the chain, reached after the sound stage or early on a stop. Only the
    // write-back depends on a living owner and an uncancelled task; closing the check and
    // finishing the task happen either way.
    auto land = [task, owner, url, session, generation, enabled, befund] {
        EdgeProbeStages::onMainThread(task, [task, owner, url, session, generation, enabled, befund] {
            if (owner && !task->isCancelled()) owner->writeBackBlackLeadIn(url, session, generation, enabled, *befund);
            deferAnalysisFinish(owner, session, generation, url, &AppState::finishVideoEdgeCheck);
            task->finish();
        });
    };
    // Each stage holds its own slot, so other probes can run between them.
    auto afterTail = [m, stop, befund, land](std::optional<BlackLeadInResult> tail) {
        befund->tail = tail;
        measureLeadInSound(m, stop, befund, land);
    };
    EdgeProbeStages::stage<BlackLeadInResult>(
        TaskLimiter::analysis(), stop, [m, url](std::stop_token s) { return m.blackHead(url, s); },
        [m, url, stop, befund, land, afterTail](std::optional<BlackLeadInResult> head) {
            befund->head = head;
            // A stop skips the tail stage but still goes through land, so the task gets finished.
            if (stop.stop_requested()) return land();
            EdgeProbeStages::stage<BlackLeadInResult>(
                TaskLimiter::analysis(), stop, [m, url](std::stop_token s) { return m.blackTail(url, s); }, afterTail);
        });
}

// Goes straight on to then if a stop was requested, the head result is missing or it has zero
// black frames, as there is no stretch to listen to. Otherwise the stretch measured is the black
// run itself: its runSeconds is the length handed to leadInSilence.
void AppState::measureLeadInSound(const EdgeMeasurements& m, std::stop_token stop, std::shared_ptr<LeadInBefund> befund,
                                  std::function<void()> then) {
    if (stop.stop_requested() || !befund->head || befund->head->blackFrames <= 0) return then();
    const double seconds = befund->head->runSeconds();
    EdgeProbeStages::stage<EdgeLevels::LeadInSilence>(
        TaskLimiter::analysis(), stop,
        [m, url = befund->url, seconds](std::stop_token s) { return std::optional(m.leadInSilence(url, seconds, s)); },
        [befund, then](std::optional<EdgeLevels::LeadInSilence> silence) {
            // Without an answer both fields stay unset, and applyVideoEdgeFinding then leaves the
            // existing map entries alone.
            if (silence) {
                befund->leadInSilent = silence->silence;
                befund->audibleLeadInSilent = silence->audioSilent;
            }
            then();
        });
}

void AppState::writeBackBlackLeadIn(const Path& url, QUuid session, QUuid generation, bool checkEnabled,
                                    const LeadInBefund& befund) {
    if (sessionID() != session || analysisGeneration() != generation) return;
    // The video may have been removed while it was being measured. It must still be a listed
    // video, the reference or an extra, or nothing is stored for it.
    const bool member = EdgeProbeStages::listsURL(deduzEzuruVideos(), url) ||
                        (referenceVideo() && referenceVideo()->url() == url) ||
                        EdgeProbeStages::listsURL(extraVideos(), url);
    if (!member) return;
    applyVideoEdgeFinding(befund, checkEnabled);
    // Only a tail strictly longer than the threshold is probed. The resolve below does not wait
    // for that probe, which schedules another one when its answer arrives.
    const double trailing = blackSeconds(befund.tail);
    if (trailing > leadOutMeasureThreshold) probeVideoLeadOutSilence(url, trailing);
    scheduleDeduzEzuruResolve();
}

void AppState::applyVideoEdgeFinding(const LeadInBefund& befund, bool checkEnabled) {
    const LeadInApplication application = leadInApplication(befund, true, true, checkEnabled);
    if (!application.storesFindings) return;
    const Path& url = befund.url;
    videoEdgeTrims.modify([&](auto& map) { map.insert_or_assign(url, application.trims); });
    if (befund.leadInSilent)
        videoLeadInSilence.modify([&](auto& map) { map.insert_or_assign(url, *befund.leadInSilent); });
    if (befund.audibleLeadInSilent)
        videoLeadInAudioSilent.modify([&](auto& map) { map.insert_or_assign(url, *befund.audibleLeadInSilent); });
    if (befund.leadOutSilent)
        videoLeadOutSilence.modify([&](auto& map) { map.insert_or_assign(url, *befund.leadOutSilent); });
    // head is read without a check here, so checksBlackLead may only be true when a head result
    // exists.
    if (application.checksBlackLead)
        applyBlackLeadThreshold(url, befund.head->blackFrames, befund.head->frameRate, befund.head->saettigt,
                                befund.head->seconds);
}

// Registers a task of its own, because the one from analyzeBlackLeadIn finishes right after the
// write-back that calls this.
void AppState::probeVideoLeadOutSilence(const Path& url, double trailingSeconds) {
    auto task = std::make_shared<TaskHandle>();
    registerSessionTask(task, {url});
    QPointer<AppState> owner(this);
    const QUuid session = sessionID();
    const EdgeMeasurements m = edgeMeasurements;
    EdgeProbeStages::stage<bool>(
        TaskLimiter::analysis(), task->stopToken(),
        [m, url, trailingSeconds](std::stop_token s) { return m.leadOutSilence(url, trailingSeconds, s); },
        [task, owner, url, session](std::optional<bool> silent) {
            EdgeProbeStages::onMainThread(task, [task, owner, url, session, silent] {
                if (owner && owner->sessionID() == session && !task->isCancelled() && silent) {
                    owner->videoLeadOutSilence.modify([&](auto& map) { map.insert_or_assign(url, *silent); });
                    owner->scheduleDeduzEzuruResolve();
                }
                task->finish();
            });
        });
}

}  // namespace tarvello
