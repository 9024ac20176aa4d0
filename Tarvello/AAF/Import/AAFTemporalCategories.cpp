#include "Tarvello/AAF/Import/AAFTemporalCategories.h"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <unordered_map>
#include <unordered_set>

#include "Platform/Errors/Cancellation.h"
#include "Tarvello/AAF/Import/AAFBoundedWork.h"
#include "Tarvello/AAF/Import/AAFEventSemanticProbe.h"
#include "Tarvello/AAF/Import/AAFImportResult.h"
#include "Tarvello/AAF/Preparation/AAFMultichannelClips.h"
#include "Tarvello/AAF/Render/AAFRenderPlan.h"
#include "Tarvello/AAF/Render/AAFSemanticDecisionRule.h"
#include "Tarvello/Foundation/Resources/TaskLimiter.h"

namespace tarvello::AAFTemporalCategories {
namespace {

constexpr double temporalThreshold = 0.45;

bool reachesThreshold(double confidence) { return !std::isnan(confidence) && confidence >= temporalThreshold; }

std::int64_t roundHalfAwayFromZero(double value) { return std::int64_t(std::llround(value)); }

AAFSemanticEvidence clampedScores(const AAFSemanticEvidence& e) {
    return AAFSemanticEvidence::clamped(e.speech, e.singing, e.music, e.effects, e.ambience, e.percussion);
}

AAFSemanticEvidence groupMaximum(const std::vector<AAFSemanticEvidence>& list) {
    AAFSemanticEvidence top;
    for (const auto& e : list) {
        top.speech = std::max(top.speech, e.speech);
        top.singing = std::max(top.singing, e.singing);
        top.music = std::max(top.music, e.music);
        top.effects = std::max(top.effects, e.effects);
        top.ambience = std::max(top.ambience, e.ambience);
        top.percussion = std::max(top.percussion, e.percussion);
    }
    return clampedScores(top);
}

// Lookups of one run, shared read-only by its groups.
struct RunContext {
    std::unordered_map<std::string, AAFSourceEssence> essences;
    std::unordered_map<std::string, AAFTrackState> tracks;
    LocalIntelligenceRuntime& runtime;
    AAFAnalysisCache& shared;
    std::function<void()> advance;
};

AAFSemanticEvidence windowEvidence(const AAFClipEvent& event, const AAFSourceEssence& essence, double center,
                                   double duration, RunContext& run, std::stop_token stop) {
    const double rate = essence.sampleRate.doubleValue();
    const std::int64_t start = event.sourceStartSample + roundHalfAwayFromZero(std::max(center - 2.5, 0.0) * rate);
    const std::int64_t count = std::max<std::int64_t>(1, roundHalfAwayFromZero(rate * std::min(duration, 5.0)));
    const std::string key = LocalIntelligenceRuntime::cacheKey(*essence.fileURL, "aaf-temporal-v1") +
                            "|start=" + std::to_string(start) + "|count=" + std::to_string(count) +
                            "|ch=" + std::to_string(event.sourceChannel.value_or(-1)) + "|" +
                            run.runtime.modelFingerprint();
    LocalSemanticAnswer answer = run.runtime.cachedSemanticEvidence(key);
    if (!answer.evidence || !answer.isActive)
        answer = run.shared.answer(key, [&] {
            const auto windows = TaskLimiter::aafAnalysis().withSlot(
                stop, [&] { return readAnalysisSamples(run.shared, *essence.fileURL, event.sourceChannel, start, count, stop); });
            return run.runtime.inferSemanticEvidence(windows, key, stop);
        });
    if (!answer.evidence || !answer.isActive || answer.evidence->empty())
        throw AAFImportError::classificationUnavailable();
    return clampedScores(answer.evidence->front().scores);
}

std::vector<Observation> observe(const std::vector<const AAFClipEvent*>& group, RunContext& run, std::stop_token stop) {
    std::vector<Observation> observations;
    if (group.empty()) return observations;
    const double d = group.front()->duration.doubleValue();
    if (!(d > 0)) return observations;
    std::vector<const AAFSourceEssence*> essences;
    for (const auto* event : group) {
        const auto it = run.essences.find(event->essenceID);
        if (it == run.essences.end() || !it->second.fileURL) throw AAFStemRenderError::missingEssence(event->essenceID);
        essences.push_back(&it->second);
    }
    const AAFClipEvent& lead = *group.front();
    std::optional<std::string> trackName;
    if (const auto track = run.tracks.find(lead.trackID); track != run.tracks.end()) trackName = track->second.name;
    const std::optional<std::string>& sourceName = essences.front()->sourceName;

    for (double c : windowCenters(d)) {
        throwIfCancelled(stop);
        std::vector<AAFSemanticEvidence> perEvent;
        for (std::size_t i = 0; i < group.size(); ++i)
            perEvent.push_back(windowEvidence(*group[i], *essences[i], c, d, run, stop));
        AAFSemanticDecision decision =
            AAFSemanticRule::decision(groupMaximum(perEvent), trackName, lead.clipName, sourceName);
        if (d <= 5 && decision.confidence < temporalThreshold) {
            if (const auto ranked = rankedRole(groupMaximum(perEvent))) {
                std::vector<AAFSemanticEvidence> context;
                for (std::size_t i = 0; i < group.size(); ++i) {
                    const auto found = AAFEventSemanticProbe::cachedEvidence(*group[i], *essences[i]->fileURL,
                                                                              run.runtime, run.shared, stop);
                    if (!found) throw AAFImportError::classificationUnavailable();
                    context.push_back(*found);
                }
                const auto supported =
                    AAFSemanticRule::decision(groupMaximum(context), trackName, lead.clipName, sourceName);
                if (supported.role == *ranked && reachesThreshold(supported.confidence))
                    decision = {*ranked, supported.confidence, rankingSupportedReason};
            }
        }
        observations.push_back({AAFRational(std::llround(c * 1e6), 1000000), decision});
        run.advance();
    }
    return observations;
}

}  // namespace

std::int64_t groupConcurrency(std::int64_t activeProcessors) {
    if (activeProcessors <= 1) return 1;
    if (activeProcessors >= 8) return 4;
    return std::max<std::int64_t>(1, activeProcessors / 2);
}

std::vector<double> windowCenters(double duration) {
    if (!(duration > 0)) return {};
    if (duration <= 5) return {duration * 0.5};
    std::vector<double> centers;
    for (double c = 2.5; c < duration - 2.5; c += 2.5) centers.push_back(c);
    centers.push_back(duration - 2.5);
    return centers;
}

std::optional<AAFStemRole> rankedRole(const AAFSemanticEvidence& e) {
    const double m = std::max({e.speech, e.singing, e.music, e.effects, e.ambience, e.percussion});
    if (!(m > 0)) return std::nullopt;
    const auto scaled = AAFSemanticEvidence::clamped(e.speech / m, e.singing / m, e.music / m, e.effects / m,
                                                     e.ambience / m, e.percussion / m);
    const auto decision = AAFSemanticRule::decision(scaled, std::nullopt, std::nullopt, std::nullopt);
    if (decision.role == AAFStemRole::unclassified) return std::nullopt;
    return decision.role;
}

std::vector<AAFCategorySegment> segments(const std::vector<Observation>& observations) {
    std::vector<AAFSemanticDecision> decisions;
    for (const auto& o : observations) decisions.push_back(o.decision);
    if (decisions.size() >= 3) {
        const auto before = decisions;
        for (std::size_t i = 1; i + 1 < before.size(); ++i) {
            const auto& previous = before[i - 1];
            const auto& following = before[i + 1];
            if (previous.role == following.role && previous.role != AAFStemRole::unclassified &&
                reachesThreshold(previous.confidence) && reachesThreshold(following.confidence) &&
                before[i].confidence < temporalThreshold)
                decisions[i] = {previous.role, std::min(previous.confidence, following.confidence),
                                adjacentAgreementReason};
        }
    }
    for (auto& d : decisions)
        if (d.role == AAFStemRole::unclassified) d = {AAFStemRole::other, d.confidence, ambiguousOtherReason};
    std::vector<AAFCategorySegment> merged;
    for (std::size_t k = 0; k < decisions.size(); ++k) {
        if (!merged.empty() && merged.back().decision.role == decisions[k].role) continue;
        const AAFRational start =
            k == 0 ? AAFRational::zero
                   : (observations[k - 1].center + observations[k].center) * AAFRational(1, 2);
        merged.push_back({start, decisions[k]});
    }
    return merged;
}

std::vector<std::pair<std::size_t, std::size_t>> selectBoundaries(const std::vector<AAFRational>& starts,
                                                                  const std::vector<AAFStemRole>& roles,
                                                                  const AAFRational& lower, const AAFRational& upper) {
    return selectBoundariesOver(starts, roles, lower, upper);
}

std::vector<AAFCategorySegment> keepBoundariesOutsideFades(const std::vector<AAFCategorySegment>& list,
                                                           const std::vector<AAFClipEvent>& group) {
    if (list.size() <= 1 || group.empty()) return list;
    const AAFRational margin(1, 200);
    AAFRational lower = AAFRational::zero;
    for (const auto& e : group)
        if (e.fadeIn && e.fadeIn->duration > lower) lower = e.fadeIn->duration;
    if (lower > AAFRational::zero) lower = lower + margin;
    std::optional<AAFRational> upper;
    bool anyFadeOut = false;
    for (const auto& e : group) {
        AAFRational end = e.duration;
        if (e.fadeOut) {
            end = end - e.fadeOut->duration;
            anyFadeOut = true;
        }
        if (!upper || end < *upper) upper = end;
    }
    if (anyFadeOut) upper = *upper - margin;
    std::vector<AAFRational> starts;
    std::vector<AAFStemRole> roles;
    for (const auto& s : list) {
        starts.push_back(s.start);
        roles.push_back(s.decision.role);
    }
    std::vector<AAFCategorySegment> kept;
    for (const auto& [s, k] : selectBoundaries(starts, roles, lower, *upper)) kept.push_back({list[s].start, list[k].decision});
    return kept;
}

std::vector<LocalTimedMLTensor> readAnalysisSamples(AAFAnalysisCache& shared, const std::filesystem::path& url,
                                                    std::optional<std::int64_t> channel, std::int64_t start,
                                                    std::int64_t count, std::stop_token stop) {
    const auto media = shared.facts(url, stop);
    if (media.length < 1 || start < 0)
        throw AAFStemRenderError::unreadableEssence(url.filename().string(), "empty source or negative position");
    const std::int64_t frames = std::min(media.length - start, count);
    if (frames <= 0) return {};
    const auto read = shared.modelRateSamples(url, channel, start, frames, stop);
    if (read.samples.empty())
        throw AAFStemRenderError::unreadableEssence(url.filename().string(), "short analysis read");
    return LocalAudioFeatureExtractor::modelRateWindows(read.samples);
}

Routing categorize(const AAFTimeline& timeline, const std::function<void(double)>& progress,
                   LocalIntelligenceRuntime& runtime, std::stop_token stop) {
    AAFAnalysisCache shared;
    return categorize(timeline, progress, runtime, shared, stop);
}

Routing categorize(const AAFTimeline& timeline, const std::function<void(double)>& progress,
                   LocalIntelligenceRuntime& runtime, AAFAnalysisCache& shared, std::stop_token stop) {
    std::mutex progressLock;
    std::size_t completed = 0;
    std::size_t total = 0;
    RunContext run{{}, {}, runtime, shared, {}};
    for (const auto& essence : timeline.essences) run.essences.emplace(essence.id, essence);
    for (const auto& track : timeline.tracks) run.tracks.emplace(track.id, track);

    std::vector<AAFClipEvent> audible;
    for (const auto& event : timeline.events)
        if (timeline.isEventAudible(event)) audible.push_back(event);
    AAFEssencesByID essencesByID(run.essences.begin(), run.essences.end());
    const auto partners = AAFEventSemanticProbe::stereoPartners(audible, essencesByID);

    std::unordered_map<std::string, const AAFClipEvent*> audibleByID;
    for (const auto& event : audible) audibleByID.emplace(event.id, &event);
    // The channels of a multichannel clip are analysed together and share their segments.
    const auto clips = AAFEventSemanticProbe::multichannelClips(audible);
    std::unordered_map<std::string, const std::vector<std::string>*> clipOfEvent;
    for (const auto& members : clips)
        for (const auto& id : members) clipOfEvent.emplace(id, &members);
    std::vector<std::vector<const AAFClipEvent*>> groups;
    std::unordered_set<std::string> grouped;
    for (const auto& event : audible) {
        if (!grouped.insert(event.id).second) continue;
        std::vector<const AAFClipEvent*> group{&event};
        if (const auto clip = clipOfEvent.find(event.id); clip != clipOfEvent.end()) {
            for (const auto& id : *clip->second)
                if (grouped.insert(id).second) group.push_back(audibleByID.at(id));
        } else if (const auto partner = partners.find(event.id); partner != partners.end()) {
            const auto other = audibleByID.find(partner->second);
            if (other != audibleByID.end() && grouped.insert(partner->second).second) group.push_back(other->second);
        }
        groups.push_back(std::move(group));
    }
    // Groups of one media one after another, in its order: the analysis keeps
    // what it decoded and resampled of a media within a bound, and a feature's
    // events in timeline order leap from media to media.
    {
        std::vector<std::pair<std::tuple<std::string, std::int64_t, std::size_t>, std::vector<const AAFClipEvent*>>> keyed;
        for (auto& group : groups) {
            const auto essence = run.essences.find(group.front()->essenceID);
            std::string media =
                essence == run.essences.end() || !essence->second.fileURL ? std::string() : essence->second.fileURL->string();
            keyed.push_back({{std::move(media), group.front()->sourceStartSample, keyed.size()}, std::move(group)});
        }
        std::sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        for (std::size_t i = 0; i < keyed.size(); ++i) groups[i] = std::move(keyed[i].second);
    }
    for (const auto& group : groups) total += windowCenters(group.front()->duration.doubleValue()).size();
    // Reported under the lock, as the event probe does: in order, one at a time.
    run.advance = [&] {
        std::lock_guard lock(progressLock);
        ++completed;
        if (progress) progress(double(completed) / double(std::max<std::size_t>(total, 1)));
    };

    Routing routing;
    std::mutex routingLock;
    const auto width = groupConcurrency(std::int64_t(std::max(1u, std::thread::hardware_concurrency())));
    runBoundedWork(groups.size(), width, stop, [&](std::size_t i, std::stop_token groupStop) {
        throwIfCancelled(groupStop);
        const auto& group = groups[i];
        std::vector<AAFClipEvent> events;
        for (const auto* e : group) events.push_back(*e);
        const auto result = keepBoundariesOutsideFades(segments(observe(group, run, groupStop)), events);
        std::lock_guard lock(routingLock);
        for (const auto* e : group) routing[e->id] = result;
    });
    throwIfCancelled(stop);
    return routing;
}

}  // namespace tarvello::AAFTemporalCategories
