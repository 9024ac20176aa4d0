#include "Tarvello/Media/Loudness/GainBudgetSearch.h"

#include <algorithm>
#include <cmath>
#include <optional>

#include "Platform/Localization/Localization.h"
#include "Tarvello/Media/Export/AudioExportError.h"

namespace tarvello::LoudnessAnalyzer {
namespace {

// min that keeps `a` when the comparison fails on a NaN, as the plain difference wins then.
double minPreferringFirst(double a, double b) { return b < a ? b : a; }

// The limited search's result, unless the plain gain wins.
GainBudgetResult louderOf(const GainBudgetResult& limited, const std::optional<GainBudgetResult>& plain) {
    return plain && plainGainIsLouder(limited.predictedLUFS, *plain) ? *plain : limited;
}

}  // namespace

std::optional<GainBudgetResult> plainGainUnderCeiling(double target, double ceiling, double measuredLevel,
                                                      double measuredPeak, const GainReductionForecast& forecast,
                                                      bool withoutLimiter) {
    double gain = std::min(target - measuredLevel, ceiling - trimMarginDB - measuredPeak);
    if (!std::isfinite(gain)) return std::nullopt;
    // Written without the limiter, the source at this gain peaks where the
    // meter reads it: the detector's wider reading does not lower it.
    if (withoutLimiter) return GainBudgetResult{gain, measuredLevel + gain, 1.0f, measuredPeak + gain, true};
    if (const std::optional<double> reduction = forecast ? forecast(gain) : std::nullopt; reduction && *reduction > 0) {
        if (!std::isfinite(*reduction)) return std::nullopt;
        gain -= *reduction + boundSafetyMarginDB;
    }
    return GainBudgetResult{gain, measuredLevel + gain, 1.0f, measuredPeak + gain, false};
}

bool plainGainIsLouder(double limitedLevel, const GainBudgetResult& plain) {
    // Within the tolerance the limiter's result stands, as it did: a lossy
    // codec's peaks on unlimited transients can take more off a delivery held
    // under its ceiling than the few hundredths the plain gain won.
    return plain.predictedLUFS > limitedLevel + loudnessToleranceDB;
}

GainBudgetResult searchGainBudget(double target, double ceiling, double measuredLUFS, double measuredTruePeak,
                                  const TrialRender& trial, const std::function<void(double)>& progress,
                                  const GainReductionForecast& forecast, bool plainWithoutLimiter) {
    double bound = ceiling - measuredTruePeak + limiterBudgetDB;
    double gain = minPreferringFirst(target - measuredLUFS, bound);
    const double highest = target - measuredLUFS + maximumGainAbovePlainDB;
    for (int attempt = 1;; ++attempt) {
        // Such a trial only lowers the bound: its loudness and true peak never
        // decide, so its render would be spent for nothing.
        const std::optional<double> known = forecast ? forecast(gain) : std::nullopt;
        const TrialResult r = known && *known > limiterBudgetDB ? TrialResult{-70, -120, *known} : trial(gain, attempt);
        if (r.gainReductionDB > 0) bound = std::min(bound, gain + limiterBudgetDB - r.gainReductionDB - boundSafetyMarginDB);
        if (r.gainReductionDB > limiterBudgetDB) {
            if (attempt >= maximumTrials) throw AudioExportError::failed(localized("error.loudness.gainBudget"));
            gain = std::min(bound, gain);
            continue;
        }
        const double next = std::min(highest, std::min(bound, gain + (target - r.integratedLUFS)));
        if (std::abs(target - r.integratedLUFS) <= loudnessToleranceDB || attempt >= maximumTrials || next == gain) {
            if (progress) progress(1.0);
            const double trim = deliveryTrimDB(ceiling, r.truePeakDBTP, trimMarginDB);
            const GainBudgetResult limited{gain, r.integratedLUFS + trim, static_cast<float>(std::pow(10.0, trim / 20.0)),
                                           r.truePeakDBTP + trim};
            return louderOf(limited, plainGainUnderCeiling(target, ceiling, measuredLUFS, measuredTruePeak, forecast,
                                                           plainWithoutLimiter));
        }
        gain = next;
    }
}

}  // namespace tarvello::LoudnessAnalyzer
