#pragma once

#include <functional>
#include <optional>

#include "VadeziMixer/Engine/TruePeakLimiter.h"

namespace tarvello::LoudnessAnalyzer {

// Loudness after gain and true-peak limiter, and how hard the limiter worked.
struct TrialResult {
    double integratedLUFS = -70;
    double truePeakDBTP = -120;  // on the high-precision meter
    double gainReductionDB = 0;  // at least 0; infinite when the limiter's gain reached 0
};

struct GainBudgetResult {
    double gainDB = 0;
    double predictedLUFS = 0;
    float outputTrim = 1;  // linear, at most 1
    double truePeakDBTP = -120;  // delivered, on the high-precision meter: the last trial's, trimmed
    bool operator==(const GainBudgetResult&) const = default;
};

inline constexpr double defaultTruePeakCeiling = -0.25;
inline constexpr double limiterBudgetDB = 6;
inline constexpr double boundSafetyMarginDB = 0.0001;
inline constexpr double loudnessToleranceDB = 0.3;
inline constexpr int maximumTrials = 3;
inline constexpr double maximumGainAbovePlainDB = 12;
inline constexpr double trimMarginDB = kDeliveryTrimMarginDB;

// Runs one trial render at a gain (dB) as attempt 1, 2 or 3.
using TrialRender = std::function<TrialResult(double gainDB, int attempt)>;

// The gain reduction a trial at a gain (dB) would end with, where it is known
// exactly without rendering the trial; none where only a render tells.
using GainReductionForecast = std::function<std::optional<double>(double gainDB)>;

// Searches the gain at which the limited output meets `targetLUFS` while the
// limiter takes off at most 6 dB, from the source's measured loudness and true
// peak. The last trial's output is trimmed by what its true peak reads over the
// ceiling less trimMarginDB. Where a plain gain under the same ceiling (the
// source's peak brought trimMarginDB under it, at most to the target) would
// deliver louder by more than loudnessToleranceDB, that gain is the result,
// with no trim: the limiter, which then has nothing to catch, never leaves a
// delivery quieter than it by more than the search's tolerance. Throws
// AudioExportError::failed when the third trial still limits more. A trial that `forecast` shows limiting more than the
// budget is not rendered: only its gain reduction enters the search, which then
// comes to the same decision as with every trial rendered.
GainBudgetResult searchGainBudget(double targetLUFS, double ceilingDBTP, double measuredLUFS,
                                  double measuredTruePeak, const TrialRender& trial,
                                  const std::function<void(double)>& progress,
                                  const GainReductionForecast& forecast = {});

}  // namespace tarvello::LoudnessAnalyzer
