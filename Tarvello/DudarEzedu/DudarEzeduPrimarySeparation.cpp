/*
 * Runs the primary model over a prepared mixture and turns the resulting stems into scored
 * candidates. The agreement between the augmented runs sets the confidence and decides whether a
 * refinement is tried, and the refined set replaces the first one only if its score is clearly
 * higher. In two-stem mode the instrumental is then derived from the final vocals. Stems, stage
 * names and diagnostics gather in one result; the candidates copy the stage list, so it has to be
 * complete before they are built.
 */
#include <algorithm>
#include <cstdarg>
#include <cstdio>

#include "Platform/Errors/Cancellation.h"
#include "Platform/Files/FileOps.h"
#include "Platform/Text/PlainNumbers.h"
#include "Tarvello/DudarEzedu/DudarEzeduBackend.h"
#include "Tarvello/DudarEzedu/DudarEzeduEngine.h"
#include "Tarvello/DudarEzedu/DudarEzeduError.h"
#include "Tarvello/DudarEzedu/DudarEzeduQualityMeasurement.h"

namespace tarvello {

namespace {

// Variadic arguments are not converted to fit the format, so callers must pass matching types: an
// int for %d, a double for %f and a char pointer, not a std::string, for %s.
std::string engineLine(const char* format, ...) {
    char buffer[512];
    va_list arguments;
    va_start(arguments, format);
    plainVsnprintf(buffer, sizeof buffer, format, arguments);
    va_end(arguments);
    return buffer;
}

// Picks the stem that refinement works on. Two-stem mode takes vocals whatever the manifest lists.
// Otherwise {drums, vocals} gives vocals, {drums, bass} gives drums, and an empty list gives
// nothing, which skips the refinement.
std::optional<DudarEzeduStemKind> refinementTarget(DudarEzeduMode mode, const DudarEzeduModelManifest& manifest) {
    const DudarEzeduStemKind vocals{"vocals"};
    if (mode == DudarEzeduMode::vocalsAndInstrumental) return vocals;
    const auto& kinds = manifest.outputStemKinds;
    if (std::find(kinds.begin(), kinds.end(), vocals) != kinds.end()) return vocals;
    if (kinds.empty()) return std::nullopt;
    return kinds.front();
}

}  // namespace

std::string DudarEzeduEngine::mixtureLine(const DudarEzeduSourceFormat& format, const DudarEzeduAudioBuffer& mixture) {
    // A rate of 0 gives 0 seconds instead of a division by zero; 441000 frames at 44100 Hz give
    // 10.00 s.
    const double seconds = format.sampleRate > 0 ? static_cast<double>(format.frameCount) / format.sampleRate : 0;
    return engineLine("mixture: %.2f s, %d ch @ %.0f Hz, msq %.3e", seconds, static_cast<int>(format.channelCount),
                      format.sampleRate, DudarEzeduQualityMeasures::meanSquare(mixture.channels));
}

DudarEzeduEngine::PrimarySeparation DudarEzeduEngine::separatePrimary(const Prepared& prepared) const {
    using P = DudarEzeduPhase;
    // The progress callback is optional, so it is tested before the call.
    const auto report = [this](P phase, double f) {
        if (progress) progress(phase, f);
    };
    const auto& mixture = prepared.mixture;
    const auto& profile = prepared.primaryManifest.inferenceProfile;
    DudarEzeduBackend& backend = *prepared.backend;

    report(P::separating, 0);
    PrimarySeparation out;
    std::tie(out.stems, out.agreement) =
        separateWithAugmentations(backend, mixture, [&](double f) { report(P::separating, f); }, stop);
    // A stop raised during the separation takes effect here, before the stems are scored or
    // refined.
    throwIfCancelled(stop);
    out.pipelineStages = {"tta(" + std::to_string(profile.testTimeAugmentations.size()) + ")"};
    out.diagnostics = {engineLine("tta agreement %.3f", out.agreement)};
    report(P::separating, 1);
    report(P::refining, 0);

    // Maps agreement 0 to 0.5 and agreement 1 to 1.0, so runs that agree at 0.9 give a confidence
    // of 0.95.
    const double confidence = 0.5 + 0.5 * out.agreement;
    const auto target = refinementTarget(mode, prepared.primaryManifest);
    // Runs that agree closely leave nothing for a refinement to find.
    if (target && profile.maxRefinementSteps >= 1 && out.agreement < 0.985) {
        // The search reports into the first 0.6 of the refining phase, which leaves room for the
        // fixed reports of 0.65 and 0.72 further down.
        auto [refined, weights] = refine(backend, mixture, out.stems, *target, profile.maxRefinementSteps,
                                         profile.refinementSearchPoints, [&](double f) { report(P::refining, 0.6 * f); },
                                         stop);
        // No weights means that no step was taken up, so the stems stay as they are and nothing
        // needs scoring.
        if (weights.empty()) {
            out.diagnostics.push_back("multi-step: kein Schritt verbessert den Eingang");
        } else {
            const double sampleRate = mixture.sampleRate;
            // Both sets are scored with the same mixture, analysis and confidence, so the
            // difference comes from the stems alone.
            const double s0 =
                dudarEzeduSetQualityScore(out.stems, mixture, prepared.analysis, sampleRate, mode, confidence);
            const double s1 = dudarEzeduSetQualityScore(refined, mixture, prepared.analysis, sampleRate, mode, confidence);
            // The margin keeps a small gain from replacing the stems: 0.70 to 0.73 is rejected,
            // 0.70 to 0.75 is accepted.
            if (s1 > s0 + 0.04) {
                out.stems = std::move(refined);
                out.pipelineStages.push_back("multiStep(" + std::to_string(weights.size()) + ")");
                std::string list;
                // Two weights give a text such as "0.50, 0.25", and the stage is then named
                // multiStep(2).
                for (double r : weights) list += (list.empty() ? "" : ", ") + engineLine("%.2f", r);
                out.diagnostics.push_back(engineLine("multi-step angenommen: %.4f → %.4f, r = %s", s0, s1, list.c_str()));
            } else {
                out.diagnostics.push_back(engineLine("multi-step verworfen: %.4f → %.4f (kein belastbarer Gewinn)", s0, s1));
            }
        }
    } else {
        out.diagnostics.push_back(engineLine("multi-step übersprungen (agreement %.3f)", out.agreement));
    }
    throwIfCancelled(stop);
    report(P::refining, 0.65);

    if (mode == DudarEzeduMode::vocalsAndInstrumental) {
        // Done after the refinement, because an instrumental taken from the earlier vocals would
        // no longer match the final ones.
        const auto vocals = out.stems.find(DudarEzeduStemKind{"vocals"});
        if (vocals == out.stems.end())
            throw DudarEzeduError::withText(DudarEzeduError::Case::inferenceFailed, "Modell lieferte keine Vocals");
        // Brought to the mixture's length first, so that the subtraction has a vocal sample for
        // each mixture frame.
        vocals->second = vocals->second.fitted(mixture.frameCount());
        // The two stems add up to the mixture by construction.
        out.stems[DudarEzeduStemKind{"instrumental"}] = mixture.subtracting(vocals->second);
        out.pipelineStages.push_back("complement(instrumental = mixture − vocals)");
    }

    // Quality gets the clamped value and the candidate the plain one; the two differ only when
    // agreement lies outside -1 to 1.
    const double clamped = std::clamp(confidence, 0.0, 1.0);
    for (const auto& [kind, stem] : out.stems) {
        // These pointers refer into out.stems, so the loop must not add or remove stems; it fills
        // out.candidates instead. With a single stem the list stays empty and its isolation
        // becomes the neutral 0.5.
        std::vector<const DudarEzeduAudioBuffer*> others;
        for (const auto& [otherKind, other] : out.stems)
            if (otherKind != kind) others.push_back(&other);
        DudarEzeduCandidate candidate;
        candidate.id = makeUUIDString();
        candidate.kind = kind;
        // A copy, so out.stems keeps its audio for the caller and for the comparisons of the stems
        // still to come.
        candidate.audio = stem;
        candidate.origin = DudarEzeduCandidate::Origin::faithful();
        candidate.modelID = prepared.primaryManifest.modelID;
        candidate.pipelineStages = out.pipelineStages;
        candidate.confidence = confidence;
        candidate.quality = dudarEzeduMeasureQuality(stem, kind, others, mixture, prepared.analysis, clamped);
        out.candidates[kind].push_back(std::move(candidate));
    }
    // Leaves the refining phase unfinished. Without an acquisition share the bar stands at 0.72 +
    // 0.72 × 0.16, about 0.835.
    report(P::refining, 0.72);
    return out;
}

}  // namespace tarvello
