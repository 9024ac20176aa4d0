/*
 * Pure rules with no shared state, for weighing audio length against picture length and for
 * warning about a large loudness gain. The threshold that decides an overrun also caps an adopted
 * tolerance, and the tolerance check asks about the overrun first, so no tolerance settles an
 * overrun.
 */
#include "Tarvello/App/State/LengthCheckRules.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "Platform/Text/PlainNumbers.h"
#include "Tarvello/Media/LengthDifferenceEvaluation.h"
#include "Tarvello/Media/ValueFormatting.h"

namespace tarvello::LengthCheckRules {

std::int64_t usableTolerance(std::int64_t stored) { return std::clamp<std::int64_t>(stored, 0, 999); }

bool overrunsPicture(double audioDuration, double videoDuration) {
    return audioDuration - videoDuration >= LengthDifferenceEvaluation::longDifferenceThreshold(videoDuration);
}

std::int64_t adoptedTolerance(std::int64_t requested, double videoDuration, double frameRate) {
    // One quarter frame under the threshold: if that is worth 40 quarter frames, the cap is 39 and
    // a request of 60 is stored as 39.
    const std::int64_t cap =
        quarterFrames(LengthDifferenceEvaluation::longDifferenceThreshold(videoDuration), frameRate) - 1;
    const std::int64_t tolerance = std::min(requested, std::clamp<std::int64_t>(cap, 0, 999));
    // A negative request passes the minimum unchanged and becomes 0 here.
    return std::max<std::int64_t>(tolerance, 0);
}

bool settledByTolerance(double audioDuration, double videoDuration, double frameRate, std::int64_t tolerance) {
    if (overrunsPicture(audioDuration, videoDuration)) return false;
    return LengthDifferenceEvaluation::quarterFrames(frameRate, videoDuration - audioDuration) <= tolerance;
}

std::optional<LoudnessBoostHint> loudnessBoostHint(double targetLUFS, std::optional<double> measuredLUFS,
                                                   const std::string& unitText, const std::string& decimalSeparator) {
    if (!measuredLUFS || !std::isfinite(*measuredLUFS) || *measuredLUFS <= -69.9) return std::nullopt;
    const double boost = targetLUFS - *measuredLUFS;
    // Written as a negation so that a NaN boost, from a NaN target, also gives no hint.
    if (!(boost >= 10.0)) return std::nullopt;
    const double magnitude = std::fabs(targetLUFS);
    std::string number;
    // The bound keeps the cast within the integer's range. A target of -23 is shown as 23 and one
    // of -23.5 as 23.5 with the given separator, each behind the dash added below.
    if (magnitude == std::floor(magnitude) && magnitude < 1e15) {
        number = std::to_string(static_cast<std::int64_t>(magnitude));
    } else {
        char text[64];
        plainSnprintf(text, sizeof text, "%.1f", magnitude);
        number = text;
        if (auto dot = number.find('.'); dot != std::string::npos) number.replace(dot, 1, decimalSeparator);
    }
    return LoudnessBoostHint{boost, "\u2013" + number + "\u00A0" + unitText};
}

}  // namespace tarvello::LengthCheckRules
