#include "Tarvello/AAF/Import/AAFEventSemanticProbe.h"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <regex>
#include <set>
#include <thread>
#include <unordered_map>

#include "Platform/Errors/Cancellation.h"
#include "Tarvello/AAF/Import/AAFBoundedWork.h"
#include "Platform/Media/SampleReader.h"
#include "Tarvello/AAF/Preparation/AAFMultichannelClips.h"
#include "Tarvello/AAF/Render/AAFRenderPlan.h"
#include "Tarvello/AAF/Render/AAFSemanticDecisionRule.h"
#include "Tarvello/Foundation/Resources/TaskLimiter.h"

namespace tarvello::AAFEventSemanticProbe {
namespace {

AAFStemRenderError unreadable(const std::filesystem::path& url, const std::exception& error) {
    return AAFStemRenderError::unreadableEssence(url.filename().string(), error.what());
}

bool confidentAtLeast(double confidence, double minimum) { return !std::isnan(confidence) && confidence >= minimum; }

AAFSemanticEvidence elementwiseMaximum(const AAFSemanticEvidence& a, const AAFSemanticEvidence& b) {
    return AAFSemanticEvidence::clamped(std::max(a.speech, b.speech), std::max(a.singing, b.singing),
                                        std::max(a.music, b.music), std::max(a.effects, b.effects),
                                        std::max(a.ambience, b.ambience), std::max(a.percussion, b.percussion));
}

// The names the decision rule weighs for one event.
struct EventNames {
    std::optional<std::string> track, clip, source;
};

// One run's shared state: the evidence found and the progress counter.
class ProbeRun {
public:
    ProbeRun(const std::function<void(double)>& progress, std::size_t total, LocalIntelligenceRuntime& runtime,
             AAFAnalysisCache& shared)
        : progress_(progress), total_(std::max<std::size_t>(1, total)), runtime_(runtime), shared_(shared) {}

    // The report goes out under the lock: the workers advance at once, and
    // the caller's callback is neither entered twice nor sent a step back.
    void advance(std::size_t by) {
        std::lock_guard lock(counterLock_);
        counter_ += by;
        if (progress_) progress_(0.9 * double(counter_) / double(total_));
    }

    // Analyses `queue` with at most `width` events in flight; the first error ends the wave.
    void wave(const std::vector<std::pair<const AAFClipEvent*, const AAFSourceEssence*>>& queue, std::int64_t width,
              std::stop_token stop) {
        runBoundedWork(queue.size(), width, stop, [&](std::size_t i, std::stop_token itemStop) {
            const auto [event, essence] = queue[i];
            std::optional<AAFSemanticEvidence> found;
            if (essence && essence->fileURL) {
                throwIfCancelled(itemStop);
                found = cachedEvidence(*event, *essence->fileURL, runtime_, shared_, itemStop);
            }
            if (found) {
                std::lock_guard lock(evidenceLock_);
                evidence[event->id] = *found;
            }
            advance(1);
        });
    }

    std::unordered_map<std::string, AAFSemanticEvidence> evidence;

private:
    const std::function<void(double)>& progress_;
    const std::size_t total_;
    LocalIntelligenceRuntime& runtime_;
    AAFAnalysisCache& shared_;
    std::mutex counterLock_;
    std::size_t counter_ = 0;
    std::mutex evidenceLock_;
};

// The channels of one multichannel clip are heard as one: each weighs what
// any of them holds (a dialogue centre beside music in the surrounds).
void mergeClipEvidence(std::unordered_map<std::string, AAFSemanticEvidence>& evidence,
                       const std::vector<std::vector<std::string>>& clips) {
    for (const auto& members : clips) {
        std::optional<AAFSemanticEvidence> merged;
        for (const auto& id : members)
            if (const auto found = evidence.find(id); found != evidence.end())
                merged = merged ? elementwiseMaximum(*merged, found->second) : found->second;
        if (!merged) continue;
        for (const auto& id : members)
            if (const auto found = evidence.find(id); found != evidence.end()) found->second = *merged;
    }
}

// One clip, one stem: its channels take the most confident decided role among them.
void agreeOnClipRole(Classifications& results, const std::vector<std::vector<std::string>>& clips) {
    for (const auto& members : clips) {
        const AAFSemanticDecision* winner = nullptr;
        std::set<AAFStemRole> roles;
        for (const auto& id : members) {
            const auto found = results.find(id);
            if (found == results.end()) continue;
            const AAFSemanticDecision& decision = found->second.decision;
            roles.insert(decision.role);
            if (decision.role != AAFStemRole::unclassified && (!winner || decision.confidence > winner->confidence))
                winner = &decision;
        }
        if (roles.size() < 2 || !winner) continue;
        const AAFSemanticDecision agreed{winner->role, winner->confidence, winner->reason + " (multichannel clip)"};
        for (const auto& id : members)
            if (const auto found = results.find(id); found != results.end()) found->second.decision = agreed;
    }
}

std::string sourceGroupKey(const AAFSourceEssence& essence) {
    if (!essence.sourceName) return essence.id;
    static const std::regex channelSuffix("_(L|R)(_[0-9]+)?$");
    return std::regex_replace(*essence.sourceName, channelSuffix, "");
}

}  // namespace

std::int64_t analysisWidth(std::int64_t activeProcessors) {
    if (activeProcessors >= 12) return 6;
    if (activeProcessors < 4) return 2;
    return activeProcessors / 2;
}

std::int64_t frameLength(const SampleReader& reader) {
    const double seconds = reader.track().durationSeconds.value_or(0);
    if (!(seconds > 0) || !std::isfinite(seconds)) return 0;
    return std::llround(seconds * double(reader.sampleRate()));
}

std::vector<float> readMono(SampleReader& reader, std::int64_t start, std::int64_t count,
                            std::optional<std::int64_t> channel, std::stop_token stop) {
    std::vector<float> mono;
    const int channels = reader.channels();
    if (count <= 0 || channels <= 0) return mono;
    mono.reserve(std::size_t(count));
    reader.seekToFrame(start);
    const bool oneChannel = channel && *channel < channels;
    const int chosen = oneChannel ? int(std::max<std::int64_t>(0, *channel)) : 0;
    const float share = 1.0f / float(channels);
    while (std::int64_t(mono.size()) < count) {
        throwIfCancelled(stop);
        auto chunk = reader.nextChunk();
        if (!chunk || chunk->frames <= 0) break;
        for (std::int64_t f = 0; f < chunk->frames && std::int64_t(mono.size()) < count; ++f) {
            const float* frame = chunk->samples.data() + std::size_t(f * channels);
            if (oneChannel) {
                mono.push_back(frame[chosen]);
            } else {
                float sum = 0;
                for (int c = 0; c < channels; ++c) sum += frame[c] * share;
                mono.push_back(sum);
            }
        }
    }
    return mono;
}

std::string cacheKey(const AAFClipEvent& event, const std::filesystem::path& url, const LocalIntelligenceRuntime& runtime) {
    const std::string prefix = "aaf-event|start=" + std::to_string(event.sourceStartSample) +
                               "|dur=" + std::to_string(event.duration.numerator()) + "/" +
                               std::to_string(event.duration.denominator()) +
                               "|ch=" + std::to_string(event.sourceChannel.value_or(-1)) +
                               "|model=" + runtime.modelFingerprint();
    return LocalIntelligenceRuntime::cacheKey(url, prefix);
}

namespace {

// The frames the event's windows start at and their length: at most three
// 10-second windows over its source range, or one centred on a short event.
struct ProbeWindowPlan {
    std::vector<std::int64_t> starts;
    std::int64_t frames = 0;  // the most a window reads
};

ProbeWindowPlan probeWindowPlan(const AAFClipEvent& event, double rate, int channels, std::int64_t length) {
    if (!(rate > 0) || channels <= 0 || length <= 0) return {};
    const std::int64_t start = std::clamp<std::int64_t>(event.sourceStartSample, 0, length);
    const std::int64_t frames =
        std::max<std::int64_t>(1, (event.duration * AAFRational(std::int64_t(rate))).roundedInt64());
    const std::int64_t end = std::min(length, start + frames);
    const std::int64_t count = end - start;
    if (count <= 0) return {};
    const std::int64_t w = std::int64_t(rate * 10);
    ProbeWindowPlan plan{{}, w};
    if (count > w) {
        plan.starts = {start, start + (count - w) / 2, end - w};
        std::sort(plan.starts.begin(), plan.starts.end());
        plan.starts.erase(std::unique(plan.starts.begin(), plan.starts.end()), plan.starts.end());
    } else {
        std::int64_t s = std::max<std::int64_t>(0, start - (w - count) / 2);
        if (s + w > length) s = std::max<std::int64_t>(0, length - w);
        plan.starts = {s};
    }
    return plan;
}

// Each window cut from the media resampled once for the run.
std::vector<LocalTimedMLTensor> readProbeWindows(AAFAnalysisCache& shared, const AAFAnalysisCache::Media& media,
                                                 const ProbeWindowPlan& plan, std::optional<std::int64_t> channel,
                                                 const std::filesystem::path& url, std::stop_token stop) {
    std::vector<LocalTimedMLTensor> windows;
    for (std::int64_t s : plan.starts) {
        throwIfCancelled(stop);
        const std::int64_t n = std::min(plan.frames, media.length - s);
        if (n <= 0) continue;
        AAFAnalysisCache::ModelRateSamples read;
        try {
            read = shared.modelRateSamples(url, channel, s, n, stop);
        } catch (const CancellationError&) {
            throw;
        } catch (const std::exception& error) {
            throw unreadable(url, error);
        }
        if (read.samples.empty()) continue;
        auto features = LocalAudioFeatureExtractor::modelRateWindows(read.samples);
        if (features.empty()) continue;
        LocalTimedMLTensor first = std::move(features.front());
        first.range = {double(s) / media.rate, double(s) / media.rate + double(read.frames) / media.rate};
        windows.push_back(std::move(first));
    }
    return windows;
}

std::optional<AAFSemanticEvidence> usableProbeEvidence(const LocalSemanticAnswer& answer) {
    if (!answer.evidence || !answer.isActive || answer.evidence->empty()) return std::nullopt;
    return aggregateSemanticEvidence(*answer.evidence);
}

}  // namespace

std::vector<LocalTimedMLTensor> analysisWindows(const AAFClipEvent& event, const std::filesystem::path& url,
                                                std::stop_token stop) {
    AAFAnalysisCache own;
    const auto media = own.media(url, stop);
    const ProbeWindowPlan plan = probeWindowPlan(event, media.rate, media.channels, media.length);
    if (plan.starts.empty()) return {};
    return readProbeWindows(own, media, plan, event.sourceChannel, url, stop);
}

std::optional<AAFSemanticEvidence> cachedEvidence(const AAFClipEvent& event, const std::filesystem::path& url,
                                                  LocalIntelligenceRuntime& runtime, std::stop_token stop) {
    AAFAnalysisCache own;
    return cachedEvidence(event, url, runtime, own, stop);
}

std::optional<AAFSemanticEvidence> cachedEvidence(const AAFClipEvent& event, const std::filesystem::path& url,
                                                  LocalIntelligenceRuntime& runtime, AAFAnalysisCache& shared,
                                                  std::stop_token stop) {
    const std::string key = cacheKey(event, url, runtime);
    if (const auto cached = runtime.cachedSemanticEvidence(key); cached.evidence) return usableProbeEvidence(cached);
    const auto media = shared.media(url, stop);
    const ProbeWindowPlan plan = probeWindowPlan(event, media.rate, media.channels, media.length);
    if (plan.starts.empty()) return std::nullopt;
    // Events whose windows read the same frames of the same channel share one answer.
    std::string windowKey = LocalIntelligenceRuntime::cacheKey(url, "aaf-event-windows") +
                            "|ch=" + std::to_string(event.sourceChannel.value_or(-1)) +
                            "|frames=" + std::to_string(plan.frames) + "|starts=";
    for (const auto s : plan.starts) windowKey += std::to_string(s) + ",";
    windowKey += "|model=" + runtime.modelFingerprint();
    return usableProbeEvidence(shared.answer(windowKey, [&]() -> LocalSemanticAnswer {
        const auto windows = TaskLimiter::aafAnalysis().withSlot(
            stop, [&] { return readProbeWindows(shared, media, plan, event.sourceChannel, url, stop); });
        if (windows.empty()) return {};
        return runtime.inferSemanticEvidence(windows, key, stop);
    }));
}

void applyContext(Classifications& results, const std::map<std::string, std::vector<std::string>>& groups,
                  double minimumConfidence, double minimumShare, double assignedConfidence,
                  std::size_t minimumMembers, const std::string& reason) {
    for (const auto& [key, members] : groups) {
        std::map<AAFStemRole, std::size_t> counts;
        std::size_t confident = 0;
        for (const auto& id : members) {
            const auto it = results.find(id);
            if (it == results.end()) continue;
            const auto& decision = it->second.decision;
            if (decision.role == AAFStemRole::unclassified || !confidentAtLeast(decision.confidence, minimumConfidence))
                continue;
            ++counts[decision.role];
            ++confident;
        }
        if (confident < minimumMembers || confident == 0) continue;
        const auto dominant = std::max_element(counts.begin(), counts.end(),
                                               [](const auto& a, const auto& b) { return a.second < b.second; });
        if (double(dominant->second) / double(confident) < minimumShare) continue;
        for (const auto& id : members) {
            const auto it = results.find(id);
            if (it == results.end() || it->second.decision.role != AAFStemRole::unclassified) continue;
            it->second.decision = {dominant->first, assignedConfidence, reason};
        }
    }
}

std::optional<Classifications> probe(const AAFTimeline& timeline, const std::function<void(double)>& progress,
                                     LocalIntelligenceRuntime& runtime, std::stop_token stop) {
    AAFAnalysisCache shared;
    return probe(timeline, progress, runtime, shared, stop);
}

std::optional<Classifications> probe(const AAFTimeline& timeline, const std::function<void(double)>& progress,
                                     LocalIntelligenceRuntime& runtime, AAFAnalysisCache& shared,
                                     std::stop_token stop) {
    if (!runtime.isAvailable(LocalIntelligenceSource::efficientATMN04)) return std::nullopt;

    AAFEssencesByID essences;
    for (const auto& essence : timeline.essences) essences.emplace(essence.id, essence);
    std::unordered_map<std::string, const AAFTrackState*> tracks;
    for (const auto& track : timeline.tracks) tracks.emplace(track.id, &track);
    const bool anySolo = std::any_of(timeline.tracks.begin(), timeline.tracks.end(), [](const auto& t) { return t.solo; });

    std::vector<AAFClipEvent> audible;
    for (const auto& event : timeline.events) {
        const auto track = tracks.find(event.trackID);
        if (track == tracks.end() || track->second->muted || event.clipMuted) continue;
        if (anySolo && !track->second->solo) continue;
        audible.push_back(event);
    }
    Classifications results;
    if (audible.empty()) return results;

    const auto partners = stereoPartners(audible, essences);
    auto essenceOf = [&](const AAFClipEvent& event) -> const AAFSourceEssence* {
        const auto it = essences.find(event.essenceID);
        return it == essences.end() ? nullptr : &it->second;
    };
    auto namesOf = [&](const AAFClipEvent& event) {
        EventNames names;
        if (const auto track = tracks.find(event.trackID); track != tracks.end()) names.track = track->second->name;
        names.clip = event.clipName;
        if (const auto* essence = essenceOf(event)) names.source = essence->sourceName;
        return names;
    };
    auto decide = [&](const AAFSemanticEvidence& evidence, const AAFClipEvent& event) {
        const EventNames names = namesOf(event);
        return AAFSemanticRule::decision(evidence, names.track, names.clip, names.source);
    };

    std::map<std::string, std::vector<const AAFClipEvent*>> sourceGroups;
    for (const auto& event : audible)
        if (const auto* essence = essenceOf(event)) sourceGroups[sourceGroupKey(*essence)].push_back(&event);

    using Queue = std::vector<std::pair<const AAFClipEvent*, const AAFSourceEssence*>>;
    Queue first;
    struct FastPathGroup {
        std::vector<const AAFClipEvent*> representatives, remaining;
    };
    std::vector<FastPathGroup> fastPathGroups;
    for (const auto& [key, members] : sourceGroups) {
        if (members.size() <= 3) {
            for (const auto* event : members) first.emplace_back(event, essenceOf(*event));
            continue;
        }
        auto sorted = members;
        std::stable_sort(sorted.begin(), sorted.end(), [](const AAFClipEvent* a, const AAFClipEvent* b) {
            if (a->duration == b->duration) return a->id < b->id;
            return a->duration.doubleValue() > b->duration.doubleValue();
        });
        FastPathGroup group{{sorted.begin(), sorted.begin() + 3}, {sorted.begin() + 3, sorted.end()}};
        for (const auto* event : group.representatives) first.emplace_back(event, essenceOf(*event));
        fastPathGroups.push_back(std::move(group));
    }

    const std::int64_t width = analysisWidth(std::int64_t(std::max(1u, std::thread::hardware_concurrency())));
    ProbeRun run(progress, audible.size(), runtime, shared);
    run.wave(first, width, stop);
    throwIfCancelled(stop);

    std::unordered_map<std::string, AAFSemanticDecision> fastPathDecisions;
    Queue second;
    for (const auto& group : fastPathGroups) {
        std::vector<AAFSemanticDecision> decisions;
        for (const auto* event : group.representatives) {
            const auto it = run.evidence.find(event->id);
            if (it == run.evidence.end()) break;
            decisions.push_back(decide(it->second, *event));
        }
        const bool holds = decisions.size() == group.representatives.size() &&
                           decisions.front().role != AAFStemRole::unclassified &&
                           std::all_of(decisions.begin(), decisions.end(), [&](const AAFSemanticDecision& d) {
                               return d.role == decisions.front().role && confidentAtLeast(d.confidence, 0.45);
                           });
        if (holds) {
            double smallest = decisions.front().confidence;
            for (const auto& d : decisions) smallest = std::min(smallest, d.confidence);
            const AAFSemanticDecision shared{decisions.front().role, smallest,
                                             "source-group fast path (" + std::to_string(group.representatives.size()) +
                                                 " representatives)"};
            for (const auto* event : group.remaining) fastPathDecisions[event->id] = shared;
            run.advance(group.remaining.size());
        } else {
            for (const auto* event : group.remaining) second.emplace_back(event, essenceOf(*event));
        }
    }
    run.wave(second, width, stop);
    throwIfCancelled(stop);

    for (const auto& event : audible) {
        const auto partner = partners.find(event.id);
        if (partner == partners.end()) continue;
        const auto own = run.evidence.find(event.id);
        const auto other = run.evidence.find(partner->second);
        if (own == run.evidence.end() || other == run.evidence.end()) continue;
        own->second = elementwiseMaximum(own->second, other->second);
    }
    const auto clips = multichannelClips(audible);
    mergeClipEvidence(run.evidence, clips);

    for (const auto& event : audible) {
        if (const auto fast = fastPathDecisions.find(event.id); fast != fastPathDecisions.end()) {
            results[event.id] = {fast->second, std::nullopt};
        } else if (const auto found = run.evidence.find(event.id); found != run.evidence.end()) {
            results[event.id] = {decide(found->second, event), found->second};
        } else {
            results[event.id] = {{AAFStemRole::unclassified, 0.0, noEvidenceReason}, std::nullopt};
        }
    }

    std::map<std::string, std::vector<std::string>> groupIDs;
    for (const auto& [key, members] : sourceGroups)
        for (const auto* event : members) groupIDs[key].push_back(event->id);
    applyContext(results, groupIDs, 0.3, 0.75, 0.45, 1, "source-group context");
    std::map<std::string, std::vector<std::string>> byTrack;
    for (const auto& event : audible) byTrack[event.trackID].push_back(event.id);
    applyContext(results, byTrack, 0.45, 0.75, 0.35, 3, "track context");

    for (const auto& event : audible) {
        const auto partner = partners.find(event.id);
        if (partner == partners.end()) continue;
        const auto a = results.find(event.id);
        const auto b = results.find(partner->second);
        if (a == results.end() || b == results.end() || a->second.decision.role == b->second.decision.role) continue;
        const AAFSemanticDecision winner =
            b->second.decision.confidence > a->second.decision.confidence ? b->second.decision : a->second.decision;
        if (winner.role == AAFStemRole::unclassified) continue;
        const AAFSemanticDecision agreed{winner.role, winner.confidence, winner.reason + " (stereo pair)"};
        a->second.decision = agreed;
        b->second.decision = agreed;
    }
    agreeOnClipRole(results, clips);
    if (progress) progress(1.0);
    return results;
}

}  // namespace tarvello::AAFEventSemanticProbe
