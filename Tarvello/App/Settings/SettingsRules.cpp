/*
 * Turns a host tempo into the number and the count of decimals to show, in that order of repair,
 * clamp and rounding.
 */
#include "Tarvello/App/Settings/SettingsRules.h"

#include <algorithm>
#include <cmath>

namespace tarvello {

HostTempoDisplay hostTempoDisplay(double beatsPerMinute) {
    double tempo = std::isfinite(beatsPerMinute) ? beatsPerMinute : 120.0;
    tempo = std::clamp(tempo, 20.0, 400.0);
    const double whole = std::round(tempo);  // half away from zero
    // 119.97 becomes 120 without decimals, 119.9 keeps one.
    if (std::abs(tempo - whole) < 0.05) return {whole, 0};
    return {tempo, 1};
}

}  // namespace tarvello
