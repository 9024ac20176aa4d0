#pragma once

#include <vector>

#include "Tarvello/Media/LocalIntelligence/LocalAudioFeatureExtractor.h"

namespace tarvello {

// Content scores of audio, each between 0 and 1.
struct LocalAudioSemanticScores {
    double speech = 0;
    double singing = 0;
    double music = 0;
    double effects = 0;
    double ambience = 0;
    double percussion = 0;
    friend bool operator==(const LocalAudioSemanticScores&, const LocalAudioSemanticScores&) = default;
};

// The same six scores where an imported project's events and the cinema upmix read them.
using AAFSemanticEvidence = LocalAudioSemanticScores;
using VadeziSemanticEvidence = LocalAudioSemanticScores;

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
