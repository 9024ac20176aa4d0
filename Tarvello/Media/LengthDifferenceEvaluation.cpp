/*
 * Judges whether audio and picture agree in length: the frame rate is snapped to a usual value,
 * the difference counted in quarter frames, and the count held against the tolerance. Shorter
 * audio is judged by the tolerance alone, longer audio first by the long-difference threshold.
 */
#include "Tarvello/Media/LengthDifferenceEvaluation.h"

#include <algorithm>
#include <cmath>

namespace tarvello {

double LengthDifferenceEvaluation::snappedRate(double rate) {
    if (!std::isfinite(rate) || rate <= 1) return rate;
    const double whole = std::round(rate);
    if (std::fabs(rate - whole) <= 0.001) return whole;
    // 29.97 * 1.001 rounds to 30, and 30 / 1.001 is 29.97003, near enough to be taken.
    const double ntsc = std::round(rate * 1001.0 / 1000.0) * 1000.0 / 1001.0;
    if (std::fabs(rate - ntsc) <= 0.001) return ntsc;
    return rate;
}

std::int64_t LengthDifferenceEvaluation::quarterFrames(std::optional<double> frameRate, double differenceSeconds) {
    constexpr double limit = 0x1p52;
    const double difference = std::fabs(differenceSeconds);
    if (std::isnan(difference) || difference <= 1e-9) return 0;

    const double rate = snappedRate(frameRate.value_or(25.0));
    // A rate that cannot be used leaves a step of 10 ms.
    double quarter = 0.01;
    if (std::isfinite(rate) && rate > 1 && rate <= 1'000'000) {
        quarter = 1.0 / (4.0 * rate);
    } else if (difference < 0.009999999) {
        return 0;
    }
    if (difference < quarter - 1e-9) return 0;
    // The small allowance keeps an exact multiple from being rounded up: 0.02 s at 25 is 2, not 3.
    const double count = std::ceil(difference / quarter - 1e-9);
    // Written as a negation so that an infinite count ends here, before the cast.
    if (!(count < limit)) return static_cast<std::int64_t>(limit);
    return count < 1 ? 1 : static_cast<std::int64_t>(count);
}

double LengthDifferenceEvaluation::longDifferenceThreshold(double videoDuration) {
    return std::clamp(videoDuration / 2, 10.0, 60.0);
}

std::optional<LengthMismatchKind> LengthDifferenceEvaluation::mismatchKind() const {
    const std::int64_t q = quarterFrames(frameRate, std::fabs(videoDuration - audioDuration));
    if (q == 0) return std::nullopt;
    const std::int64_t tolerance = std::clamp<std::int64_t>(toleranceQuarterFrames, 0, 999);
    if (videoDuration - audioDuration >= 0) {
        if (q > tolerance) return LengthMismatchKind::shorter;
        return std::nullopt;
    }
    if (audioDuration - videoDuration >= longDifferenceThreshold(videoDuration)) return LengthMismatchKind::longer;
    if (q <= tolerance) return std::nullopt;
    // At 25 and tolerance 0, 0.04 s more is 4 and slightly longer; 0.05 s is 5 and longer.
    return q < 5 ? LengthMismatchKind::slightlyLonger : LengthMismatchKind::longer;
}

}  // namespace tarvello
