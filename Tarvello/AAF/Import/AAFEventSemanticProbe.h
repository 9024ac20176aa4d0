#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "Tarvello/AAF/Import/AAFAnalysisCache.h"
#include "Tarvello/AAF/Preparation/AAFStereoPartners.h"
#include "Tarvello/AAF/Timeline/AAFTimeline.h"
#include "Tarvello/Media/LocalIntelligence/LocalIntelligenceRuntime.h"

namespace tarvello {
class SampleReader;
}

namespace tarvello::AAFEventSemanticProbe {

struct EventClassification {
    AAFSemanticDecision decision;
    std::optional<AAFSemanticEvidence> evidence;  // only when the decision came from the event's own audio
    friend bool operator==(const EventClassification&, const EventClassification&) = default;
};
using Classifications = std::map<std::string, EventClassification>;

inline constexpr const char* noEvidenceReason = "no analyzable audio evidence";

// Width of an analysis pool: half the processors, 2 below 4, 6 from 12 on.
std::int64_t analysisWidth(std::int64_t activeProcessors);

// ---- One event's audio evidence

// "aaf-event|start=…|dur=n/d|ch=…|model=…" through the runtime's file key.
std::string cacheKey(const AAFClipEvent& event, const std::filesystem::path& url, const LocalIntelligenceRuntime& runtime);
// At most three 10-second windows over the event's source range (start, middle,
// end), or one centred on a short event. Throws AAFStemRenderError
// unreadableEssence and CancellationError.
std::vector<LocalTimedMLTensor> analysisWindows(const AAFClipEvent& event, const std::filesystem::path& url,
                                                std::stop_token stop = {});
// The event's evidence, from the runtime's cache or computed under a slot of
// the AAF analysis limiter (its windows are read beside each other; the model
// still answers one at a time); none in shadow mode, without windows or without
// an answer. Throws as analysisWindows.
std::optional<AAFSemanticEvidence> cachedEvidence(const AAFClipEvent& event, const std::filesystem::path& url,
                                                  LocalIntelligenceRuntime& runtime, std::stop_token stop = {});
// The same through one import's shared analysis: events whose windows read
// the same frames are read and scored once.
std::optional<AAFSemanticEvidence> cachedEvidence(const AAFClipEvent& event, const std::filesystem::path& url,
                                                  LocalIntelligenceRuntime& runtime, AAFAnalysisCache& shared,
                                                  std::stop_token stop = {});

// `count` frames from `start` made mono: the mean of all channels when
// `channel` is absent or out of range, else that channel (negative counts as 0).
// Stops early at the end of the file. Throws the media layer's errors and CancellationError.
std::vector<float> readMono(SampleReader& reader, std::int64_t start, std::int64_t count,
                            std::optional<std::int64_t> channel, std::stop_token stop);
// Frames of the reader's track at its own rate.
std::int64_t frameLength(const SampleReader& reader);

// ---- The run over a timeline

// Every unclassified member of a group whose confident decisions agree enough
// takes their dominant role.
void applyContext(Classifications& results, const std::map<std::string, std::vector<std::string>>& groups,
                  double minimumConfidence, double minimumShare, double assignedConfidence,
                  std::size_t minimumMembers, const std::string& reason);

// A decision for every audible event; none when the model is unavailable.
// Throws CancellationError and the evidence's errors.
std::optional<Classifications> probe(const AAFTimeline& timeline, const std::function<void(double)>& progress,
                                     LocalIntelligenceRuntime& runtime, std::stop_token stop = {});
std::optional<Classifications> probe(const AAFTimeline& timeline, const std::function<void(double)>& progress,
                                     LocalIntelligenceRuntime& runtime, AAFAnalysisCache& shared,
                                     std::stop_token stop = {});

}  // namespace tarvello::AAFEventSemanticProbe
