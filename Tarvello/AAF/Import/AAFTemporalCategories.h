#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "Tarvello/AAF/Import/AAFAnalysisCache.h"
#include "Tarvello/AAF/Preparation/AAFPreparedRenderPlan.h"
#include "Tarvello/AAF/Render/AAFTemporalCategoryBoundaries.h"
#include "Tarvello/AAF/Timeline/AAFTimeline.h"
#include "Tarvello/Media/LocalIntelligence/LocalIntelligenceRuntime.h"

namespace tarvello::AAFTemporalCategories {

inline constexpr const char* adjacentAgreementReason = "adjacent temporal agreement";
inline constexpr const char* ambiguousOtherReason = "temporal evidence ambiguous \u2014 Other";
inline constexpr const char* rankingSupportedReason = "own event audio ranking supported by adjacent source context";

// One analysed window: its centre in seconds from the event start (to the microsecond).
struct Observation {
    AAFRational center;
    AAFSemanticDecision decision;
    friend bool operator==(const Observation&, const Observation&) = default;
};

using Routing = std::map<std::string, std::vector<AAFCategorySegment>>;

// Concurrent groups for a processor count: 1, half of 2…7, 4 from 8 on.
std::int64_t groupConcurrency(std::int64_t activeProcessors);

// Centres of 5-second windows with a 2.5-second hop, the last ending at `duration`.
std::vector<double> windowCenters(double duration);
// None when every score is 0, or when the scores scaled to their largest still
// leave the rule undecided.
std::optional<AAFStemRole> rankedRole(const AAFSemanticEvidence& evidence);
// Smoothed, unclassified turned into Other, and merged where the role repeats.
std::vector<AAFCategorySegment> segments(const std::vector<Observation>& observations);
std::vector<std::pair<std::size_t, std::size_t>> selectBoundaries(const std::vector<AAFRational>& starts,
                                                                  const std::vector<AAFStemRole>& roles,
                                                                  const AAFRational& lower, const AAFRational& upper);
// No change of category inside a fade or within 5 ms of its edge.
std::vector<AAFCategorySegment> keepBoundariesOutsideFades(const std::vector<AAFCategorySegment>& segments,
                                                           const std::vector<AAFClipEvent>& group);
// The model input of `count` frames from `start` (mono as readMono), cut from
// the media as the run's analysis resampled it. Throws the media layer's
// errors, AAFStemRenderError unreadableEssence and CancellationError.
std::vector<LocalTimedMLTensor> readAnalysisSamples(AAFAnalysisCache& shared, const std::filesystem::path& url,
                                                    std::optional<std::int64_t> channel, std::int64_t start,
                                                    std::int64_t count, std::stop_token stop = {});

// Category segments for every audible event, a stereo pair or the channels of a
// multichannel clip sharing them.
// Throws AAFStemRenderError, AAFImportError classificationUnavailable,
// CancellationError and the media layer's errors.
Routing categorize(const AAFTimeline& timeline, const std::function<void(double)>& progress,
                   LocalIntelligenceRuntime& runtime, std::stop_token stop = {});
// The same through one import's shared analysis, which the event probe filled.
Routing categorize(const AAFTimeline& timeline, const std::function<void(double)>& progress,
                   LocalIntelligenceRuntime& runtime, AAFAnalysisCache& shared, std::stop_token stop = {});

}  // namespace tarvello::AAFTemporalCategories
