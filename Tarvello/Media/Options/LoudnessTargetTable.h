#pragma once

#include <optional>
#include <string>

#include "Tarvello/Media/Options/ProcessingOptions.h"

namespace tarvello {

// Level and peak ceiling of a delivery standard, in dB.
struct LoudnessLevels {
    double level = 0;
    std::optional<double> ceiling;
    friend bool operator==(const LoudnessLevels&, const LoudnessLevels&) = default;
};

// How a standard's level is shown and named: integrated loudness in LKFS or
// LUFS, or an RMS level with a sample-peak ceiling.
enum class LoudnessUnitFamily { lkfs, lufs, rms };

// None for `off` and `custom`; the hot level when `hot` is set.
std::optional<LoudnessLevels> target(LoudnessOption option, bool hot);
LoudnessUnitFamily unitFamily(LoudnessOption option);
// "loudness.name.<raw value>" for the fifteen standards, empty for `off` and `custom`.
std::string nameKey(LoudnessOption option);
// The panel's label: numbers with an en dash, the unit, the ceiling and the name.
std::string label(LoudnessOption option, bool hot);
// A finite non-negative number with the localized decimal separator.
std::string formatLoudnessNumber(double value);

}  // namespace tarvello
