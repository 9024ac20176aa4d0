#include <algorithm>

#include "Tarvello/App/State/AppState.h"
#include "Tarvello/App/State/ProbeScheduling.h"
#include "Tarvello/Media/LocalIntelligence/LocalIntelligenceRuntime.h"

namespace tarvello {

namespace {
// A main track counts as music when it has this much music and less speech than a speech track.
constexpr double musicFloor = 0.4;
constexpr double speechFloor = 0.6;
}  // namespace

void AppState::probeSemanticDucking(const Path& mainTrack) {
    const auto& stacks = stackSum().stacks;
    auto stack = stacks.find(mainTrack);
    if (stack == stacks.end() || stack->second.empty()) return;
    std::vector<Path> candidates{mainTrack};
    candidates.insert(candidates.end(), stack->second.begin(), stack->second.end());

    for (const Path& url : candidates) {
        const std::string stamp = LocalIntelligenceRuntime::cacheKey(url, semanticFreshnessTag);
        if (auto it = audioSemanticFreshness().find(url); it != audioSemanticFreshness().end() && it->second != stamp) {
            audioSemanticSummaries.modify([&](auto& map) { map.erase(url); });
            audioSemanticFreshness.modify([&](auto& map) { map.erase(url); });
        }
        if (audioSemanticSummaries().contains(url) || semanticProbesInFlight().contains(url)) continue;
        semanticProbesInFlight.modify([&](auto& set) { set.insert(url); });
        const QUuid generation = QUuid::createUuid();
        semanticProbeGeneration.modify([&](auto& map) { map[url] = generation; });

        auto task = std::make_shared<TaskHandle>();
        registerSessionTask(task, {url});
        QPointer<AppState> owner(this);
        TaskHandle* handle = task.get();
        ProbeScheduling::measureUnderLimiter<FileSemanticEvidence>(
            TaskLimiter::semantic(), task,
            [measure = probeMeasurements.semanticEvidence, url](std::stop_token stop) { return measure(url, stop); },
            [owner, url, generation, stamp, handle](std::optional<FileSemanticEvidence> evidence) {
                // A shadow model's scores are never used.
                if (owner && !handle->isCancelled() && evidence && evidence->isActive) {
                    const auto& generations = owner->semanticProbeGeneration();
                    if (auto it = generations.find(url); it != generations.end() && it->second == generation) {
                        owner->audioSemanticSummaries.modify([&](auto& map) { map[url] = evidence->scores; });
                        owner->audioSemanticFreshness.modify([&](auto& map) { map[url] = stamp; });
                    }
                }
                deferSemanticProbeRelease(owner, url, generation);
            });
    }
}

void AppState::deferSemanticProbeRelease(QPointer<AppState> owner, Path url, QUuid generation) {
    if (!owner) return;
    QMetaObject::invokeMethod(
        owner.data(), [owner, url = std::move(url), generation] { finishSemanticProbe(owner, url, generation); },
        Qt::QueuedConnection);
}

std::vector<AppState::Path> AppState::duckSpeechTrackURLs(const Path& mainTrack) const {
    const auto& summaries = audioSemanticSummaries();
    auto main = summaries.find(mainTrack);
    if (main == summaries.end() || !(main->second.music >= musicFloor && main->second.speech < speechFloor)) return {};
    std::vector<Path> tracks;
    const auto& stacks = stackSum().stacks;
    auto stack = stacks.find(mainTrack);
    if (stack == stacks.end()) return tracks;
    for (const Path& track : stack->second) {
        auto summary = summaries.find(track);
        if (summary != summaries.end() && summary->second.speech >= speechFloor &&
            summary->second.music < summary->second.speech)
            tracks.push_back(track);
    }
    return tracks;
}

std::map<AppState::Path, std::vector<AppState::Path>> AppState::duckSpeechTracks(
    const std::vector<std::pair<Path, std::vector<Path>>>& stacks, const PathMap<LengthResolution>& resolutions) const {
    std::map<Path, std::vector<Path>> result;
    for (const auto& [mainTrack, tracks] : stacks) {
        if (!zizurOrerDuckingAudioURLs().contains(mainTrack)) continue;
        auto resolution = resolutions.find(mainTrack);
        if (resolution == resolutions.end() || resolution->second.kind != LengthResolution::Case::zizurOrer) continue;
        std::vector<Path> kept;
        for (const Path& track : duckSpeechTrackURLs(mainTrack))
            if (std::find(tracks.begin(), tracks.end(), track) != tracks.end()) kept.push_back(track);
        if (!kept.empty()) result[mainTrack] = std::move(kept);
    }
    return result;
}

}  // namespace tarvello
