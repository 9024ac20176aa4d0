#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "Tarvello/NameShift/NameShiftMediaFacts.h"

namespace tarvello {

// The values the tokens draw on for the one file being named.
struct NameShiftContext {
    std::chrono::system_clock::time_point date;
    std::optional<std::string> video;     // base name of the picture file
    std::optional<std::string> audio;     // base name of the audio file
    std::optional<std::string> loudness;  // name token of the loudness target
    std::string fileExtension;            // without the dot; may be empty
    std::optional<std::int64_t> sequence;  // zero-based place in the batch
    std::optional<std::filesystem::path> sourceAudio;
    std::optional<NameShiftMediaFacts> media;
    std::optional<double> commonFrameRate;
    std::string timeDisplayModeID = "adaptive";
    std::string regionCode = "DE";
    bool uses12HourClock = false;

    // The text stored under "display.timeMode", "adaptive" when none.
    static std::string currentTimeDisplayModeID();
    // The current locale's region ("DE" when it names none).
    static std::string currentRegionCode();
    // Whether the current locale's preferred hour ("j") shows a day period.
    static bool localeUses12HourClock();

    // Fills what every builder fills the same way: the common picture frame
    // rate as last published, the time display mode, the region and the clock.
    void fillDisplaySettings();
    // Now, no names, no extension, no position, no facts; display settings as above.
    static NameShiftContext sample();

    // Texts compare canonically.
    friend bool operator==(const NameShiftContext& a, const NameShiftContext& b);
};

}  // namespace tarvello
