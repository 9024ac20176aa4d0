#include "Tarvello/Media/Loudness/GainBudgetSearch.h"

#include <algorithm>
#include <cmath>

#include "Platform/Localization/Localization.h"
#include "Tarvello/Media/Export/AudioExportError.h"

namespace tarvello::LoudnessAnalyzer {
namespace {

// min that keeps `a` when the comparison fails on a NaN, as the plain difference wins then.
double minPreferringFirst(double a, double b) { return b < a ? b : a; }

}  // namespace

GainBudgetResult searchGainBudget(double target, double ceiling, double measuredLUFS, double measuredTruePeak,
                                  const TrialRender& trial, const std::function<void(double)>& progress,
                                  const GainReductionForecast& forecast) {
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
            return {gain, r.integratedLUFS + trim, static_cast<float>(std::pow(10.0, trim / 20.0)),
                    r.truePeakDBTP + trim};
        }
        gain = next;
    }
}

}  // namespace tarvello::LoudnessAnalyzer
