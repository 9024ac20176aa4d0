/*
 * Builds the text lines that tell what was done to a job's media: how a length difference was
 * resolved, a move to a .mov output, a DNx proxy, and the level before and after. Each function
 * works from its arguments alone and keeps nothing between calls.
 */
#include <cmath>
#include <cstdio>

#include "Platform/Localization/Localization.h"
#include "Platform/Text/AsciiCase.h"
#include "Platform/Text/PlainNumbers.h"
#include "Tarvello/Jobs/Manager/JobManager.h"
#include "Tarvello/Media/Loudness/LevelText.h"

namespace tarvello {
namespace {

std::string lowercased(std::string text) {
    return ascii::lowercased(text);
}

// "Clip.MOV" gives "mov"; a name without an extension gives an empty string, which has no dot to
// erase.
std::string extensionOf(const std::filesystem::path& url) {
    std::string extension = url.extension().string();
    if (!extension.empty()) extension.erase(0, 1);
    return lowercased(extension);
}


}  // namespace

std::vector<std::string> JobManager::lengthResolutionNotes(const Path& sourceVideo, const Path& output,
                                                           const std::optional<LengthResolution>& resolution) {
    std::vector<std::string> notes;
    if (resolution) {
        using Case = LengthResolution::Case;
        switch (resolution->kind) {
        case Case::freezeLastFrame: notes.push_back(localized("hint.job.freeze")); break;
        case Case::extendWithBlack: notes.push_back(localized("hint.job.black")); break;
        case Case::fadeOutAudio: notes.push_back(localized("hint.job.fade")); break;
        case Case::retimeVideo: notes.push_back(localized("status.retiming")); break;
        case Case::zizurOrer: notes.emplace_back("Zizur Orer"); break;  // a name, not translated
        case Case::adoptLengthDifferenceTolerance: break;
        }
    }
    // Independent of the length case: an .mxf source with a .mov output gets this line, a .MOV
    // source does not.
    if (extensionOf(output) == "mov" && extensionOf(sourceVideo) != "mov") notes.push_back(localized("hint.job.pcmMov"));
    return notes;
}

std::vector<std::string> JobManager::dnxProxyNotes(const std::optional<VideoConversionPlan>& plan) {
    if (plan && VideoConversionPlan::isDNx(plan->codec)) return {localized("hint.job.dnxProxyProfile")};
    return {};
}

// The shortfall at the end is signed: a target of -14 with a resulting -17 gives 3, which is held
// against the tolerance. An absent ceilingHoldsLevel picks the capped wording.
std::vector<std::string> JobManager::loudnessNotes(const LoudnessOutcome& outcome) {
    const std::string unit = localized(outcome.isRMS ? "loudness.unit.rms" : "loudness.unit.lufs");
    // Only readings that are not RMS are screened: a level that is not finite, or is at or below
    // -69.9, returns one hint in place of all other lines.
    if (!outcome.isRMS && (!std::isfinite(outcome.measuredLevel) || outcome.measuredLevel <= -69.9))
        return {localized(outcome.tooShortToMeasure ? "hint.job.loudnessTooShort" : "hint.job.loudnessNotMeasurable")};
    // A projected level wins; without one, -30 measured with 12 dB of gain is told as -18.
    const double after = outcome.projectedLevel.value_or(outcome.measuredLevel + outcome.appliedGainDB);
    std::vector<std::string> notes;
    notes.push_back(localized("loudness.title") + " " + levelNumber(outcome.measuredLevel, 1) + " \u2192 " +
                    levelWithUnit(after, 1, unit));
    // A ceiling is met or missed by hundredths of a dB: the peak is told to two.
    if (outcome.deliveredTruePeakDBTP && std::isfinite(*outcome.deliveredTruePeakDBTP))
        notes.push_back(localizedFormat("hint.job.deliveredTruePeak", {levelNumber(*outcome.deliveredTruePeakDBTP, 2)}));
    // RMS outcomes never get this line; for the others exactly 10 dB already counts.
    if (!outcome.isRMS && outcome.appliedGainDB >= 10)
        notes.push_back(localizedFormat("hint.job.strongBoost", {levelNumber(outcome.appliedGainDB, 1)}));
    // Any miss outside the delivery's tolerance is told; the ceiling is named
    // only where it is what holds the level (a lossy file that peaks well
    // under it was held by its encoder, which its own note tells).
    if (outcome.targetLevel - after > deliveredTargetToleranceDB)
        notes.push_back(localizedFormat(outcome.ceilingHoldsLevel.value_or(true) ? "hint.job.loudnessCapped"
                                                                                 : "hint.job.loudnessShort",
                                        {levelWithUnit(after, 1, unit)}));
    return notes;
}

}  // namespace tarvello
