#pragma once

#include <cstdint>
#include <functional>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <stop_token>
#include <utility>
#include <vector>

#include "Tarvello/DudarEzedu/DudarEzeduAudioBuffer.h"
#include "Tarvello/DudarEzedu/DudarEzeduCandidate.h"
#include "Tarvello/DudarEzedu/DudarEzeduCapacity.h"
#include "Tarvello/DudarEzedu/DudarEzeduJobResult.h"
#include "Tarvello/DudarEzedu/DudarEzeduLockedBox.h"
#include "Tarvello/DudarEzedu/DudarEzeduModelManifest.h"
#include "Tarvello/DudarEzedu/DudarEzeduProgress.h"
#include "Tarvello/DudarEzedu/DudarEzeduScores.h"
#include "Tarvello/DudarEzedu/DudarEzeduStemDescriptor.h"
#include "Tarvello/DudarEzedu/DudarEzeduStemKind.h"

namespace tarvello {

class DudarEzeduBackend;
class DudarEzeduInferenceGate;
class DudarEzeduModelManager;
class DudarEzeduScheduler;
class DudarEzeduWorkspace;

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

// The stem separation engine: one job, from a source file to its stems.
class DudarEzeduEngine {
public:
    using Progress = std::function<void(DudarEzeduPhase phase, double fraction)>;

    // After staging: the primary model loaded and the source checked.
    struct Staged {
        DudarEzeduModelManifest primaryManifest;
        DudarEzeduValidator::PreflightReport preflight;
        std::shared_ptr<DudarEzeduBackend> backend;
        std::vector<std::string> diagnostics;
    };

    // The input of a separation: the source as stereo float at the model rate.
    struct Prepared {
        DudarEzeduModelManifest primaryManifest;
        DudarEzeduValidator::PreflightReport preflight;
        std::shared_ptr<DudarEzeduBackend> backend;
        DudarEzeduAudioBuffer mixture;
        DudarEzeduSourceFormat sourceFormat;
        DudarEzeduMixtureContext analysis;
        std::vector<std::string> diagnostics;
    };

    // What the primary separation hands to the expert stage.
    struct PrimarySeparation {
        DudarEzeduStems stems;
        std::map<DudarEzeduStemKind, std::vector<DudarEzeduCandidate>> candidates;
        double agreement = 0;
        std::vector<std::string> pipelineStages;
        std::vector<std::string> diagnostics;
    };

    struct SeparationOutcome {
        DudarEzeduStems stems;  // at the model rate
        std::map<DudarEzeduStemKind, DudarEzeduCandidate> candidates;
        std::vector<std::string> refinementStages;
        std::vector<std::string> restoredStems;  // no restoration model here: always empty
        std::vector<std::string> diagnostics;
    };

    DudarEzeduMode mode = DudarEzeduMode::vocalsAndInstrumental;
    std::filesystem::path sourceURL;
    std::string assetID;
    std::shared_ptr<DudarEzeduWorkspace> workspace;
    Progress progress;  // any thread
    std::shared_ptr<DudarEzeduInferenceGate> gate;
    std::stop_token stop;
    // The shared manager and the built-in catalogue unless set.
    DudarEzeduModelManager* models = nullptr;
    std::function<std::vector<DudarEzeduModelManifest>(const DudarEzeduStemKind&)> expertsFor;
    std::function<std::optional<DudarEzeduModelManifest>(DudarEzeduMode)> primaryFor;
    DudarEzeduScheduler* scheduler = nullptr;  // the shared one unless set
    DudarEzeduValidator::MachineFacts machine;  // the real machine unless set

    // The whole job: staging with the preflight and the primary backend, then
    // in memory or segment by segment, and the release of its reservation and
    // model use on every way out. Throws DudarEzeduError and CancellationError.
    DudarEzeduJobResult run() const;
    // A file too long for memory, two stems streamed to disk window by window.
    DudarEzeduJobResult runSegmented(const Staged& staged, std::int64_t segmentFrames) const;

    // "mixture: 12.34 s, 2 ch @ 48000 Hz, msq 1.234e-02"
    static std::string mixtureLine(const DudarEzeduSourceFormat& format, const DudarEzeduAudioBuffer& mixture);

    // The primary model's separation: augmented, refined when the runs
    // disagree and a refined set scores clearly better, the instrumental as
    // the complement of the vocals in the two-stem mode, and one measured
    // candidate per stem. Throws CancellationError and DudarEzeduError.
    PrimarySeparation separatePrimary(const Prepared& prepared) const;
    // Experts for weak stems, one candidate chosen (or two close ones fused) per
    // kind, the stems made consistent with the mixture and the residual noted.
    // Fails only with CancellationError.
    SeparationOutcome completeSeparation(const Prepared& prepared, PrimarySeparation primary) const;
    SeparationOutcome separate(const Prepared& prepared) const {
        return completeSeparation(prepared, separatePrimary(prepared));
    }

    // The stems brought back to the source's rate, channels and length, judged
    // present or not, balanced against the source in the multi-stem mode, written
    // into the workspace, checked, and the main track chosen. Throws
    // DudarEzeduError, CancellationError and the source's read errors.
    DudarEzeduJobResult finalize(const Prepared& prepared, const SeparationOutcome& outcome) const;
    // Present when it is loud and busy enough, by how much its spectrum moves.
    static bool isPresent(const DudarEzeduPresenceScore& presence);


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

private:
    Staged stage(const std::string& reservationID, DudarEzeduLockedBox<std::optional<std::string>>& modelUse) const;
    Prepared prepare(const Staged& staged) const;
    void releaseResources(const std::string& reservationID, DudarEzeduLockedBox<std::optional<std::string>>& modelUse) const;
    DudarEzeduModelManager& modelManager() const;
    DudarEzeduScheduler& jobScheduler() const;
    // Where a job's stems come from: the source and the primary model only.
    DudarEzeduProvenance provenanceOf(const DudarEzeduModelManifest& primary, const std::string& sourceHash,
                                      const std::vector<std::string>& stages, const std::vector<std::string>& restored) const;
};

}  // namespace tarvello
