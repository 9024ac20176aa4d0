#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarvello {

class Defaults;

// How durations are shown, as the user chose it (stored under "display.timeMode").
struct TimeDisplayMode {
    enum class Case { adaptive, clock, timecodeAdaptive, fps };

    Case kind = Case::adaptive;
    // Only for `fps`: labelled frames per second, NTSC (x 1000 / 1001), drop frame.
    std::int64_t nominal = 0;
    bool ntsc = false;
    bool dropFrame = false;

    static constexpr std::string_view defaultsKey = "display.timeMode";

    static TimeDisplayMode adaptive() { return {}; }
    static TimeDisplayMode clock() { return {Case::clock}; }
    static TimeDisplayMode timecodeAdaptive() { return {Case::timecodeAdaptive}; }
    static TimeDisplayMode fps(std::int64_t nominal, bool ntsc, bool dropFrame) {
        return {Case::fps, nominal, ntsc, dropFrame};
    }

    // The seventeen modes, in the order of the preferences menu.
    static const std::vector<TimeDisplayMode>& allModes();

    // Any text that is no mode's raw value gives `adaptive`.
    static TimeDisplayMode fromRawValue(std::string_view raw);
    std::string rawValue() const;
    std::string titleKey() const;
    // Frames per second of an `fps` mode (nominal at least 1).
    double effectiveRate() const;

    // The stored choice; "adaptive" when nothing usable is stored.
    static TimeDisplayMode current(const Defaults& defaults);
    static TimeDisplayMode current();

    friend bool operator==(const TimeDisplayMode&, const TimeDisplayMode&) = default;
};

// The loudness figure that lists show ("display.loudnessMeasure").
enum class LoudnessDisplayMeasure { lufs, rms, none };
std::optional<LoudnessDisplayMeasure> loudnessDisplayMeasure(std::string_view raw);
std::string_view rawValue(LoudnessDisplayMeasure measure);

}  // namespace tarvello
