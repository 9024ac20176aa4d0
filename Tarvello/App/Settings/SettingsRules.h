#pragma once

#include <optional>

namespace tarvello {

// The height a settings pane reports: the first non-empty height in view
// order wins; later reports are ignored once one is held.
inline void reduceSettingsTabHeight(std::optional<double>& value, const std::optional<double>& next) {
    if (!value) value = next;
}

// The Audio Unit host tempo as shown: a non-finite tempo is 120, the tempo is
// held to 20…400, and a tempo within 0.05 of a whole number shows no fraction.
struct HostTempoDisplay {
    double value = 120;
    int fractionDigits = 0;

    friend bool operator==(const HostTempoDisplay&, const HostTempoDisplay&) = default;
};
HostTempoDisplay hostTempoDisplay(double beatsPerMinute);

}  // namespace tarvello
