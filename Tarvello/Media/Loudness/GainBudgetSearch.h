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
    // A plain gain under the ceiling won: the delivery is the source at that
    // gain, written without the limiter, as the plain road writes it.
    bool plain = false;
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

// What a plain gain delivers under the same ceiling: the target, or the
// source's peak brought trimMarginDB under the ceiling. Written without the
// limiter (`plain` set), that gain stands; where the limiter stays on the
// road and `forecast` shows its detector would still act there (it reads a
// neighbourhood, the meter the ideal signal), the gain stays under what it
// reads. None where the measurement is not a number.
std::optional<GainBudgetResult> plainGainUnderCeiling(double targetLevel, double ceilingDBTP, double measuredLevel,
                                                      double measuredPeak, const GainReductionForecast& forecast = {},
                                                      bool withoutLimiter = true);

// Whether the plain gain delivers louder than a limited road's level by more
// than the search's tolerance. On sparse material the limiter squashes the hits
// that carry the gated loudness while the gain lifts the bed into the relative
// gate, so the limited output can end quieter than the source itself: every
// limited road takes the plain gain then.
bool plainGainIsLouder(double limitedLevel, const GainBudgetResult& plain);

// Searches the gain at which the limited output meets `targetLUFS` while the
// limiter takes off at most 6 dB, from the source's measured loudness and true
// peak. The last trial's output is trimmed by what its true peak reads over the
// ceiling less trimMarginDB. Where a plain gain under the same ceiling (the
// source's peak brought trimMarginDB under it, at most to the target) would
// deliver louder by more than loudnessToleranceDB, that gain is the result,
// with no trim (and, with `plainWithoutLimiter`, to be written without the
// limiter): the limiter never leaves a delivery quieter than it by more than
// the search's tolerance. Throws
// AudioExportError::failed when the third trial still limits more. A trial that `forecast` shows limiting more than the
// budget is not rendered: only its gain reduction enters the search, which then
// comes to the same decision as with every trial rendered.
GainBudgetResult searchGainBudget(double targetLUFS, double ceilingDBTP, double measuredLUFS,
                                  double measuredTruePeak, const TrialRender& trial,
                                  const std::function<void(double)>& progress,
                                  const GainReductionForecast& forecast = {}, bool plainWithoutLimiter = false);

}  // namespace tarvello::LoudnessAnalyzer
