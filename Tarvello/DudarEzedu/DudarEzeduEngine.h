#pragma once

#include <map>
#include <optional>
#include <utility>

#include "Tarvello/DudarEzedu/DudarEzeduAudioBuffer.h"
#include "Tarvello/DudarEzedu/DudarEzeduStemDescriptor.h"
#include "Tarvello/DudarEzedu/DudarEzeduStemKind.h"

namespace tarvello {

using DudarEzeduStems = std::map<DudarEzeduStemKind, DudarEzeduAudioBuffer>;

// What the stems leave of the mixture, and what it most likely is.
struct DudarEzeduResidualAnalysis {
    DudarEzeduAudioBuffer residual;
    double levelDB = -120;  // against the mixture, at least -120
    double structure = 0;
    double occupancy = 0;
    double explainedShare = 1;  // of the mixture's energy
    std::optional<DudarEzeduMusicalRole> suggestedMissingRole;
};

// The stem separation engine.
class DudarEzeduEngine {
public:
    // Spreads the residual (mixture minus the stems' sum) over the stems by
    // energy times prior weight, so that they add up to the mixture again.
    // Answers the corrected stems and the residual's level in dB.
    static std::pair<DudarEzeduStems, double> enforceMixtureConsistency(const DudarEzeduStems& stems,
                                                                        const std::map<DudarEzeduStemKind, double>& priors,
                                                                        const DudarEzeduAudioBuffer& mixture);
    static DudarEzeduResidualAnalysis analyzeResidual(const DudarEzeduAudioBuffer& mixture, const DudarEzeduStems& stems,
                                                      double sampleRate);
};

}  // namespace tarvello
