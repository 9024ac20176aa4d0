#pragma once

#include <optional>
#include <string>

#include "Tarvello/AAF/Timeline/AAFTrackState.h"
#include "Tarvello/Media/LocalIntelligence/LocalAudioSemanticEvidence.h"

namespace tarvello::AAFSemanticRule {

inline constexpr const char* residualReason = "residual: neither speech nor music present";
inline constexpr const char* noiseFloorReason = "semantic evidence below noise floor";
inline constexpr const char* ambiguousReason = "semantic evidence ambiguous";
inline constexpr const char* metadataReason = "local audio semantics + bounded AAF metadata";
inline constexpr const char* declaredSourceReason = "local audio semantics + declared source asset category";

// The stem a clip's audio belongs to, from its six scores and the names the
// project gives its track, the clip and its source. Pure: reads only its arguments.
AAFSemanticDecision decision(const AAFSemanticEvidence& evidence, const std::optional<std::string>& trackName,
                             const std::optional<std::string>& clipName, const std::optional<std::string>& sourceName);

}  // namespace tarvello::AAFSemanticRule
