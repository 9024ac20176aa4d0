#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "Tarvello/Media/Options/ProcessingOptions.h"
#include "Tarvello/Media/Export/AudioConversionPlan.h"

namespace tarvello {

// The loudness part of the processing settings, as read at one moment.
struct LoudnessChoice {
    LoudnessOption loudness = LoudnessOption::off;
    std::string customLUFSText;
    std::string customTruePeakText;
    bool customUsesRMS = false;
};

// A typed level or ceiling ("−23", "-23 LUFS", "-1dBTP", "-23,0"): the number
// when it is a plain decimal within [minimum, maximum], else none.
std::optional<double> parseLoudnessValue(std::string_view text, double minimum, double maximum);

// The name token of a level: "-23LUFS", "-22.6LUFS", "-14RMS"; the point is
// always the decimal separator.
std::string loudnessToken(double level, std::string_view unit);

// The target a choice asks for; none for `off` and for unusable custom entries.
std::optional<LoudnessTarget> makeLoudnessTarget(const LoudnessChoice& choice, bool hotTargets);

// The custom option is selected and its entries cannot be used.
bool hasInvalidCustomLoudness(const LoudnessChoice& choice);
// Each custom entry judged on its own: a level must hold a number from -70 to
// 0; a ceiling too, unless it is left empty.
bool isInvalidCustomLevel(std::string_view text);
bool isInvalidCustomCeiling(std::string_view text);

}  // namespace tarvello
