#pragma once

#include <vector>

#include "Tarvello/Media/LocalIntelligence/LocalAudioFeatureExtractor.h"
#include "VadeziMixer/Engine/VadeziSemanticEvidence.h"

namespace tarvello {

// Content scores of audio, each between 0 and 1: the cinema engine's evidence
// record, which an imported project's events read too.
using LocalAudioSemanticScores = VadeziSemanticEvidence;
using AAFSemanticEvidence = LocalAudioSemanticScores;

enum class LocalIntelligenceSource { efficientATMN04, visionOCR, deterministicFallback };

// The scores of one analysed window.
struct LocalAudioSemanticEvidence {
    TimeRange range;
    LocalAudioSemanticScores scores;
    LocalIntelligenceSource source = LocalIntelligenceSource::efficientATMN04;
    friend bool operator==(const LocalAudioSemanticEvidence&, const LocalAudioSemanticEvidence&) = default;
};

namespace LocalAudioFeatureExtractor {

// The audio model's logits into the six scores of a window from `lower` to
// `upper` seconds: each score is the largest probability among its classes
// that the logits reach, 0 when they reach none.
LocalAudioSemanticEvidence evidence(const std::vector<double>& logits, double lower, double upper);

}  // namespace LocalAudioFeatureExtractor

}  // namespace tarvello
