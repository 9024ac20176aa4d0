/*
 * Turns the first separation pass into the final set of stems. A kind whose leading candidate
 * scores low gets one more candidate from an expert model, then each kind settles on its best
 * candidate or on a fusion of two close ones. The stems are next made to add up to the mixture, by
 * subtraction in the two-stem mode and by weighted sharing otherwise, and what they still leave
 * over is measured. Candidates must all be in place before the choice, and the correction must
 * precede the residual analysis.
 */
#include <algorithm>
#include <cstdio>

#include "Platform/Errors/Cancellation.h"
#include "Platform/Files/FileOps.h"
#include "Platform/Text/PlainNumbers.h"
#include "Tarvello/DudarEzedu/DudarEzeduBackend.h"
#include "Tarvello/DudarEzedu/DudarEzeduChunkedSeparation.h"
#include "Tarvello/DudarEzedu/DudarEzeduEngine.h"
#include "Tarvello/DudarEzedu/DudarEzeduModelManager.h"
#include "Tarvello/DudarEzedu/DudarEzeduQualityMeasurement.h"

namespace tarvello {

namespace {

std::string expertStageLine(const char* format, double a, double b = 0, double c = 0) {
    char buffer[256];
    plainSnprintf(buffer, sizeof buffer, format, a, b, c);
    return buffer;
}

}  // namespace

// The primary result comes in by value, so its lists can be extended here and moved into the
// outcome. A failing expert costs only a diagnostic line, while a cancellation leaves the function
// as an exception.
DudarEzeduEngine::SeparationOutcome DudarEzeduEngine::completeSeparation(const Prepared& prepared,
                                                                         PrimarySeparation primary) const {
    using P = DudarEzeduPhase;
    const auto report = [this](P phase, double f) {
        if (progress) progress(phase, f);
    };
    DudarEzeduModelManager& manager = models ? *models : DudarEzeduModelManager::shared();
    const auto& mixture = prepared.mixture;
    auto& candidates = primary.candidates;
    auto& stages = primary.pipelineStages;
    auto& diagnostics = primary.diagnostics;
    // Agreement maps to the upper half of the scale: 0.6 gives a confidence of 0.8, and none at
    // all still gives 0.5.
    const double expertConfidence = 0.5 + 0.5 * primary.agreement;

    // Experts for the kinds whose first candidate is weak; what they add is not scored again.
    std::vector<DudarEzeduStemKind> kinds;
    // Empty lists are left out here, which is what makes the front() call in the next loop valid.
    for (const auto& [kind, list] : candidates)
        if (!list.empty()) kinds.push_back(kind);
    for (const auto& kind : kinds) {
        // The negated comparison also skips a score that is not a number. At exactly 0.62 the
        // candidate counts as good enough.
        if (!(candidates[kind].front().quality.weightedScore(kind) < 0.62)) continue;
        const auto experts = expertsFor ? expertsFor(kind) : DudarEzeduModelManifest::experts(kind);
        if (experts.empty()) continue;
        const DudarEzeduModelManifest& expert = experts.front();
        throwIfCancelled(stop);
        std::shared_ptr<DudarEzeduBackend> backend;
        try {
            backend = manager.backend(expert, true, {}, stop);
        } catch (const CancellationError&) {
            // Cancellation has its own handler ahead of the general one, so that it ends the job
            // and is not noted as an unavailable expert.
            throw;
        } catch (const std::exception&) {
            diagnostics.push_back("expert " + expert.modelID + " unavailable");
            continue;
        }
        DudarEzeduStems output;
        bool ran = true;
        try {
            output = separateInChunks(*backend, mixture, {}, stop);
        } catch (const CancellationError&) {
            // The backend was obtained, so it has to be released on this way out too; the release
            // after the try block is not reached.
            manager.release(expert.modelID);
            throw;
        } catch (const std::exception&) {
            diagnostics.push_back("expert " + expert.modelID + " unavailable");
            ran = false;
        }
        // Reached after both success and an ordinary failure. The local reference is dropped as
        // well, so this function does not hold the backend during the quality measurement.
        manager.release(expert.modelID);
        backend.reset();
        const auto found = output.find(kind);
        if (!ran || found == output.end()) continue;
        std::vector<const DudarEzeduAudioBuffer*> others;
        // These pointers refer into primary.stems, which must stay unchanged while they are in
        // use.
        for (const auto& [otherKind, stem] : primary.stems)
            if (otherKind != kind) others.push_back(&stem);
        DudarEzeduCandidate c;
        c.id = makeUUIDString();
        c.kind = kind;
        c.audio = found->second;
        c.origin = DudarEzeduCandidate::Origin::faithful();
        c.modelID = expert.modelID;
        c.pipelineStages = {"expert"};
        c.confidence = expertConfidence;
        c.quality = dudarEzeduMeasureQuality(c.audio, kind, others, mixture, prepared.analysis,
                                             std::clamp(expertConfidence, 0.0, 1.0));
        candidates[kind].push_back(std::move(c));
        stages.push_back("expert(" + kind.rawValue + ")");
        diagnostics.push_back("expert run for " + kind.rawValue);
    }
    report(P::refining, 0.85);

    SeparationOutcome out;
    for (const auto& [kind, list] : candidates) {
        auto chosen = DudarEzeduCandidate::best(list, kind);
        // Only a list of exactly two can be fused. Scores of 0.60 and 0.63 lie 0.03 apart and are
        // combined; 0.55 and 0.61 lie 0.06 apart, so the best one stands alone.
        if (list.size() == 2 &&
            std::abs(list[0].quality.weightedScore(kind) - list[1].quality.weightedScore(kind)) < 0.04) {
            chosen = DudarEzeduCandidate::combine(list[0], list[1], kind, mixture, mixture.sampleRate, 6.0, 0.25);
            stages.push_back("fusion(" + kind.rawValue + ")");
        }
        if (chosen) out.candidates.emplace(kind, std::move(*chosen));
    }
    report(P::refining, 1);
    report(P::restoring, 0);

    for (const auto& [kind, candidate] : out.candidates) out.stems[kind] = candidate.audio;
    if (mode == DudarEzeduMode::vocalsAndInstrumental) {
        if (const auto vocals = out.stems.find(DudarEzeduStemKind{"vocals"}); vocals != out.stems.end()) {
            const DudarEzeduAudioBuffer fitted = vocals->second.fitted(mixture.frameCount());
            // Defining the instrumental as mixture minus vocals makes the two add up to the
            // mixture, apart from float rounding. It replaces an instrumental stem the model may
            // have produced.
            DudarEzeduAudioBuffer instrumental = mixture.subtracting(fitted);
            instrumental.sampleRate = mixture.sampleRate;
            out.stems[DudarEzeduStemKind{"instrumental"}] = std::move(instrumental);
        }
        stages.push_back("strictComplementRecheck");
    } else if (out.stems.size() >= 2) {
        std::map<DudarEzeduStemKind, double> weights;
        for (const auto& [kind, candidate] : out.candidates) weights[kind] = candidate.confidence;
        auto [corrected, level] = enforceMixtureConsistency(out.stems, weights, mixture);
        out.stems = std::move(corrected);
        stages.push_back("weightedMixtureConsistency");
        diagnostics.push_back(expertStageLine("mixture consistency correction %.1f dB", level));
    }
    throwIfCancelled(stop);

    report(P::restoring, 0.25);
    diagnostics.push_back("restoration: kein lizenzierter Checkpoint vorhanden");
    report(P::restoring, 0.6);

    // Measured on the corrected stems, so the figures describe what remains after the step above.
    const auto residual = analyzeResidual(mixture, out.stems, mixture.sampleRate);
    diagnostics.push_back(expertStageLine("residual %.1f dB, structure %.2f, explained %.2f", residual.levelDB,
                                          residual.structure, residual.explainedShare));
    if (residual.levelDB > -18 && residual.structure > 0.35 && residual.suggestedMissingRole)
        diagnostics.push_back("residual suggests a missing " + std::string(dudarEzeduRoleName(*residual.suggestedMissingRole)));
    report(P::restoring, 1);

    out.refinementStages = std::move(stages);
    out.diagnostics = std::move(diagnostics);
    return out;
}

}  // namespace tarvello
