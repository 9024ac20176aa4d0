#pragma once

#include <map>
#include <vector>

#include "Tarvello/DudarEzedu/DudarEzeduAudioBuffer.h"
#include "Tarvello/DudarEzedu/DudarEzeduProgress.h"
#include "Tarvello/DudarEzedu/DudarEzeduScores.h"

namespace tarvello {

// The normalised correlation of the first channels over their common length;
// 0 when either is silent or empty.
double dudarEzeduFirstChannelCorrelation(const DudarEzeduAudioBuffer& a, const DudarEzeduAudioBuffer& b);

// One stem's quality record, measured against the mixture and the other stems
// of its set. Spectral cleanliness and mixture consistency are not measured
// here and take their fixed values 1 and 0.5.
DudarEzeduQualityScore dudarEzeduMeasureQuality(const DudarEzeduAudioBuffer& stem, const DudarEzeduStemKind& kind,
                                                const std::vector<const DudarEzeduAudioBuffer*>& others,
                                                const DudarEzeduAudioBuffer& mixture,
                                                const DudarEzeduMixtureContext& context, double confidence);

// The mean weighted score of a stem set; in the two-stem mode a set of vocals
// alone is completed with the mixture minus the vocals first. Empty: 0.
double dudarEzeduSetQualityScore(const std::map<DudarEzeduStemKind, DudarEzeduAudioBuffer>& stems,
                                 const DudarEzeduAudioBuffer& mixture, const DudarEzeduMixtureContext& context,
                                 double sampleRate, DudarEzeduMode mode, double confidence);

}  // namespace tarvello
