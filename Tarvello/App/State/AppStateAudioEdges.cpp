#include <algorithm>
#include <memory>

#include "Tarvello/App/State/AppState.h"
#include "Tarvello/App/State/EdgeProbeStages.h"

namespace tarvello {

namespace {

using Path = AppState::Path;

}  // namespace

bool AppState::shouldAnalyzeAudioEdges(QPointer<AppState> owner, QUuid session, const Path& url) {
    return owner && owner->sessionID() == session && owner->listsAudioURL(url) &&
           !owner->audioEdgeTrims().contains(url);
}

void AppState::analyzeAudioEdges(const Path& url) {
    if (deduzEzuruVideos().empty() || audioEdgeChecksInFlight().contains(url) ||
        audioEdgeChecksErfolglos().contains(url) || audioEdgeTrims().contains(url))
        return;
    auto task = beginEdgeAnalysis(audioEdgeChecksInFlight, {url}, {url});
    const QUuid session = sessionID();
    const QUuid generation = analysisGeneration();
    QPointer<AppState> owner(this);
    const EdgeMeasurements m = edgeMeasurements;
    EdgeProbeStages::stage<EdgeTrims>(
        TaskLimiter::analysis(), task->stopToken(),
        [m, url](std::stop_token s) { return m.audioEdges(url, audioEdgeWindowSeconds, s); },
        [task, owner, url, session, generation](std::optional<EdgeTrims> trims) {
            EdgeProbeStages::onMainThread(task, [task, owner, url, session, generation, trims] {
                if (owner && !task->isCancelled() && owner->sessionID() == session &&
                    owner->analysisGeneration() == generation) {
                    // A stored value stands even when the file left the list meanwhile.
                    if (trims) {
                        owner->audioEdgeTrims.modify([&](auto& map) { map.insert_or_assign(url, *trims); });
                        owner->scheduleDeduzEzuruResolve();
                    } else if (owner->listsAudioURL(url)) {
                        owner->audioEdgeChecksErfolglos.modify([&](auto& set) { set.insert(url); });
                    }
                }
                deferAnalysisFinish(owner, session, generation, url, &AppState::finishAudioEdgeCheck);
                task->finish();
            });
        });
}

void AppState::startBulkAudioEdgeAnalysis(const std::vector<Path>& urls) {
    if (deduzEzuruVideos().empty() || bulkAudioEdgeTask) return;
    std::vector<Path> pending;
    for (const Path& url : urls)
        if (!audioEdgeTrims().contains(url) && !audioEdgeChecksInFlight().contains(url) &&
            !audioEdgeChecksErfolglos().contains(url))
            pending.push_back(url);
    if (pending.empty()) return;
    auto task = beginEdgeAnalysis(audioEdgeChecksInFlight, pending, {});
    bulkAudioEdgeTask = task;
    const QUuid session = sessionID();
    const QUuid generation = analysisGeneration();
    QPointer<AppState> owner(this);
    const EdgeMeasurements m = edgeMeasurements;
    const std::stop_token stop = task->stopToken();

    auto child = [owner, session, m, stop](const Path& url, std::function<void(EdgeBefund)> report) {
        if (stop.stop_requested() || !shouldAnalyzeAudioEdges(owner, session, url)) return report({url, std::nullopt});
        EdgeProbeStages::stage<EdgeTrims>(
            TaskLimiter::analysis(), stop,
            [m, url](std::stop_token s) { return m.audioEdges(url, audioEdgeWindowSeconds, s); },
            [url, report](std::optional<EdgeTrims> trims) {
                report({url, trims});
            });
    };
    auto apply = [owner, session, generation, task](EdgeBefund befund) {
        if (!owner) return;
        AppState& state = *owner;
        const Path url = befund.url;
        const EdgeApplication application = edgeApplication(
            befund, state.sessionID() == session && state.analysisGeneration() == generation, task->isCancelled(),
            state.listsAudioURL(url), state.audioEdgeTrims().contains(url));
        if (!application.current) return;
        if (application.storesTrims)
            state.audioEdgeTrims.modify([&](auto& map) { map.insert_or_assign(url, *application.storesTrims); });
        if (application.marksUnsuccessful) state.audioEdgeChecksErfolglos.modify([&](auto& set) { set.insert(url); });
        state.audioEdgeChecksInFlight.modify([&](auto& set) { set.erase(url); });
        state.blackLeadAnalysisCount.set(lowerAnalysisCount(state.blackLeadAnalysisCount()));
    };
    auto ended = [owner, session, task] {
        finishBulkEdgeAnalysis(owner, session, &AppState::bulkAudioEdgeTask);
        task->finish();
    };
    EdgeProbeStages::runInListOrder<Path, EdgeBefund>(task, pending, child, apply, ended);
}

TaskHandlePtr AppState::beginEdgeAnalysis(Observed<PathSet>& inFlight, const std::vector<Path>& urls,
                                          const PathSet& files) {
    inFlight.modify([&](auto& set) { set.insert(urls.begin(), urls.end()); });
    blackLeadAnalysisCount.set(blackLeadAnalysisCount() + std::int64_t(urls.size()));
    auto task = std::make_shared<TaskHandle>();
    registerSessionTask(task, files);
    return task;
}

bool AppState::prefersBulkEdgeAnalysis() const {
    if (deduzEzuruResult() || !deduzEzuruSettledPairs().empty()) return false;
    const std::size_t videos = deduzEzuruVideos().size();
    const std::size_t audio = audioFiles().size();
    if (videos == 0 || audio == 0) return false;
    if (videos + audio > largeDeduzEzuruBatchLimit) return true;
    return videos > 2048 / audio;
}

void AppState::refreshEdgeAnalyses() {
    if (deduzEzuruVideos().empty()) return;
    std::vector<Path> videos;
    for (const MediaFile& file : deduzEzuruVideos())
        if (!videoEdgeTrims().contains(file.url())) videos.push_back(file.url());
    std::vector<Path> audio;
    for (const MediaFile& file : audioFiles())
        if (!audioEdgeTrims().contains(file.url()) && !audioEdgeChecksErfolglos().contains(file.url()))
            audio.push_back(file.url());
    if (prefersBulkEdgeAnalysis()) {
        startBulkVideoEdgeAnalysis(videos);
        startBulkAudioEdgeAnalysis(audio);
        return;
    }
    for (const Path& url : videos) analyzeBlackLeadIn(url);
    for (const Path& url : audio) analyzeAudioEdges(url);
}

}  // namespace tarvello
