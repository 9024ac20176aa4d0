/*
 * Checks a list of videos for black at head and tail and for sound under that black, as one bulk
 * task. Per video the black detection comes first, then the silence check of a black tail, then
 * the head's sound measurement; one shared LeadInBefund gathers the answers on the way. A finding
 * reaches AppState through apply, which first compares session and generation, since either may
 * have changed while the probes ran.
 */
#include <algorithm>
#include <memory>

#include "Tarvello/App/State/AppState.h"
#include "Tarvello/App/State/EdgeProbeStages.h"
#include "Tarvello/Foundation/Workspace/TestIsolation.h"

namespace tarvello {

namespace {

using Path = AppState::Path;
using HeadAndTail = std::pair<std::optional<BlackLeadInResult>, std::optional<BlackLeadInResult>>;

// The sound stages of one bulk child after its detection: the tail's, then the head's, each only for a black end.
void measureSoundUnderBlack(const AppState::EdgeMeasurements& m, std::stop_token stop,
                            std::shared_ptr<LeadInBefund> befund, std::function<void(LeadInBefund)> report) {
    // Last stage on both routes below. It captures by value because it may run from a stage's
    // callback, after this function has returned.
    auto leadIn = [m, stop, befund, report] {
        AppState::measureLeadInSound(m, stop, befund, [befund, report] { report(*befund); });
    };
    // Without a black tail there is nothing to listen to, so leadOutSilent stays as it was and the
    // head gets its turn at once.
    if (stop.stop_requested() || !befund->tail || befund->tail->blackFrames <= 0) return leadIn();
    const double seconds = befund->tail->runSeconds();
    EdgeProbeStages::stage<bool>(
        TaskLimiter::analysis(), stop,
        [m, url = befund->url, seconds](std::stop_token s) { return m.leadOutSilence(url, seconds, s); },
        [befund, leadIn](std::optional<bool> silent) {
            // An empty answer is stored as it is; the head is measured whatever came back.
            befund->leadOutSilent = silent;
            leadIn();
        });
}

}  // namespace

// Asked when a video's turn comes, not when it is queued, so one that was removed or got its trims
// in the meantime is skipped. The null test on owner has to stay first.
bool AppState::shouldAnalyzeVideoEdges(QPointer<AppState> owner, QUuid session, const Path& url) {
    return owner && owner->sessionID() == session && owner->listsMatchingPictureURL(url) &&
           !owner->videoEdgeTrims().contains(url);
}

void AppState::startBulkVideoEdgeAnalysis(const std::vector<Path>& urls) {
    if (deduzEzuruVideos().empty() || bulkVideoEdgeTask) return;
    std::vector<Path> pending;
    for (const Path& url : urls)
        if (!videoEdgeTrims().contains(url) && !videoEdgeChecksInFlight().contains(url)) pending.push_back(url);
    if (pending.empty()) return;
    auto task = beginEdgeAnalysis(videoEdgeChecksInFlight, pending, {});
    bulkVideoEdgeTask = task;
    // Read once for the whole pass: results are judged against the state at its start.
    const QUuid session = sessionID();
    const QUuid generation = analysisGeneration();
    const bool enabled = TarvelloTestEnvironment::defaults()->boolean("check.blackLeadIn.enabled");
    QPointer<AppState> owner(this);
    const EdgeMeasurements m = edgeMeasurements;
    const std::stop_token stop = task->stopToken();

    auto child = [owner, session, m, stop](const Path& url, std::function<void(LeadInBefund)> report) {
        // A skipped video still reports, so that apply can take it out of the bookkeeping.
        if (stop.stop_requested() || !shouldAnalyzeVideoEdges(owner, session, url))
            return report(LeadInBefund::skipped(url));
        auto befund = std::make_shared<LeadInBefund>();
        befund->url = url;
        befund->shouldAnalyze = true;
        EdgeProbeStages::stage<HeadAndTail>(
            TaskLimiter::analysis(), stop,
            [m, url](std::stop_token s) { return std::optional(m.blackHeadAndTail(url, s)); },
            [m, stop, befund, report](std::optional<HeadAndTail> ends) {
                if (ends) std::tie(befund->head, befund->tail) = *ends;
                measureSoundUnderBlack(m, stop, befund, report);
            });
    };
    auto apply = [owner, session, generation, enabled](LeadInBefund befund) {
        // A stale result must leave before the in-flight set and the count are touched, as both
        // may by now belong to a newer pass.
        if (!owner || owner->sessionID() != session || owner->analysisGeneration() != generation) return;
        // Only the finding depends on this test. If one of three videos was delisted midway, two
        // findings are applied, but three URLs leave the in-flight set.
        if (befund.shouldAnalyze && owner->listsMatchingPictureURL(befund.url))
            owner->applyVideoEdgeFinding(befund, enabled);
        owner->videoEdgeChecksInFlight.modify([&](auto& set) { set.erase(befund.url); });
        owner->blackLeadAnalysisCount.set(lowerAnalysisCount(owner->blackLeadAnalysisCount()));
    };
    auto ended = [owner, session, task] {
        finishBulkEdgeAnalysis(owner, session, &AppState::bulkVideoEdgeTask);
        task->finish();
    };
    EdgeProbeStages::runInListOrder<Path, LeadInBefund>(task, pending, child, apply, ended);
}

}  // namespace tarvello
