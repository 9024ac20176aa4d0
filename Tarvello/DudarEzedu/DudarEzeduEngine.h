#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <stop_token>
#include <utility>
#include <vector>

#include "Tarvello/DudarEzedu/DudarEzeduAudioBuffer.h"
#include "Tarvello/DudarEzedu/DudarEzeduStemDescriptor.h"
#include "Tarvello/DudarEzedu/DudarEzeduStemKind.h"

namespace tarvello {

class DudarEzeduBackend;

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

    // One separation per augmentation of the profile, each undone on its
    // outputs and averaged; answers the stems and how well the runs agreed
    // (0 to 1; 0.75 for a single run). A dual-mono mixture is not run again
    // for its exchanged channels. Throws CancellationError and forward errors.
    static std::pair<DudarEzeduStems, double> separateWithAugmentations(DudarEzeduBackend& backend,
                                                                        const DudarEzeduAudioBuffer& mixture,
                                                                        const std::function<void(double)>& progress = {},
                                                                        std::stop_token stop = {});
    // Separates blends of the mixture and the target's estimate again while a
    // blend scores better than the plain mixture on the loudest window;
    // answers the stems and the blend weights applied, one per step.
    static std::pair<DudarEzeduStems, std::vector<double>> refine(DudarEzeduBackend& backend,
                                                                  const DudarEzeduAudioBuffer& mixture,
                                                                  const DudarEzeduStems& stems,
                                                                  const DudarEzeduStemKind& target, std::int64_t maxSteps,
                                                                  std::int64_t searchPoints,
                                                                  const std::function<void(double)>& progress = {},
                                                                  std::stop_token stop = {});
    // The start of the window of that length with the highest mean square.
    static std::int64_t loudestWindowStart(const DudarEzeduAudioBuffer& buffer, std::int64_t length);
    static DudarEzeduStems stems(const DudarEzeduStems& stems, const DudarEzeduStemKind& excluding);
};

}  // namespace tarvello
