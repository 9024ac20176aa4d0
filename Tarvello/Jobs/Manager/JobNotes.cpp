#include <cmath>
#include <cstdio>

#include "Platform/Localization/Localization.h"
#include "Platform/Text/AsciiCase.h"
#include "Platform/Text/PlainNumbers.h"
#include "Tarvello/Jobs/Manager/JobManager.h"

namespace tarvello {
namespace {

std::string lowercased(std::string text) {
    return ascii::lowercased(text);
}

std::string extensionOf(const std::filesystem::path& url) {
    std::string extension = url.extension().string();
    if (!extension.empty()) extension.erase(0, 1);
    return lowercased(extension);
}

std::string withDecimalSeparator(std::string number) {
    const std::string separator = localized("loudness.decimalSeparator");
    std::string out;
    for (char c : number) {
        if (c == '.') out += separator;
        else out += c;
    }
    return out;
}

std::string decimals(double value, int digits) {
    char buffer[64];
    plainSnprintf(buffer, sizeof buffer, "%.*f", digits, value);
    return withDecimalSeparator(buffer);
}

std::string oneDecimal(double value) { return decimals(value, 1); }

// The sign follows the value, not its rounded text; negative zero has none.
std::string signedNumber(double value, int digits) {
    return (value < 0 ? "\u2013" : "") + decimals(std::fabs(value), digits);
}

std::string levelNumber(double value) { return signedNumber(value, 1); }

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
    if (extensionOf(output) == "mov" && extensionOf(sourceVideo) != "mov") notes.push_back(localized("hint.job.pcmMov"));
    return notes;
}

std::vector<std::string> JobManager::dnxProxyNotes(const std::optional<VideoConversionPlan>& plan) {
    if (plan && VideoConversionPlan::isDNx(plan->codec)) return {localized("hint.job.dnxProxyProfile")};
    return {};
}

std::vector<std::string> JobManager::loudnessNotes(const LoudnessOutcome& outcome) {
    const std::string unit = localized(outcome.isRMS ? "loudness.unit.rms" : "loudness.unit.lufs");
    if (!outcome.isRMS && (!std::isfinite(outcome.measuredLevel) || outcome.measuredLevel <= -69.9))
        return {localized(outcome.tooShortToMeasure ? "hint.job.loudnessTooShort" : "hint.job.loudnessNotMeasurable")};
    const double after = outcome.projectedLevel.value_or(outcome.measuredLevel + outcome.appliedGainDB);
    const std::string noBreakSpace = "\u00A0";
    std::vector<std::string> notes;
    notes.push_back(localized("loudness.title") + " " + levelNumber(outcome.measuredLevel) + " \u2192 " + levelNumber(after) +
                    noBreakSpace + unit);
    // A ceiling is met or missed by hundredths of a dB: the peak is told to two.
    if (outcome.deliveredTruePeakDBTP && std::isfinite(*outcome.deliveredTruePeakDBTP))
        notes.push_back(localizedFormat("hint.job.deliveredTruePeak", {signedNumber(*outcome.deliveredTruePeakDBTP, 2)}));
    if (!outcome.isRMS && outcome.appliedGainDB >= 10)
        notes.push_back(localizedFormat("hint.job.strongBoost", {oneDecimal(outcome.appliedGainDB)}));
    // Any miss outside the delivery's tolerance is told; the ceiling is named
    // only where it is what holds the level (a lossy file that peaks well
    // under it was held by its encoder, which its own note tells).
    if (outcome.targetLevel - after > deliveredTargetToleranceDB)
        notes.push_back(localizedFormat(outcome.ceilingHoldsLevel.value_or(true) ? "hint.job.loudnessCapped"
                                                                                 : "hint.job.loudnessShort",
                                        {levelNumber(after) + noBreakSpace + unit}));
    return notes;
}

}  // namespace tarvello
