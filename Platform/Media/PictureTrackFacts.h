#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tarvello {

// What the cinema package inspection reads of a movie's first picture track.
struct PictureTrackFacts {
    // a, b, c, d of the track's display transform (identity when none is stored).
    std::array<double, 4> transform{1, 0, 0, 1};
    // Size of the first decoded picture, and whether it matches the stream's stated size.
    int decodedWidth = 0;
    int decodedHeight = 0;
    bool decodedSizeMatches = false;
    int pixelAspectNum = 1;
    int pixelAspectDen = 1;
    std::string fourCC;  // "unknown" when the stream names none
    // Colour tags as the platform names them ("ITU_R_709_2", "SMPTE_ST_2084_PQ", …); none when unstated.
    std::optional<std::string> colorPrimaries;
    std::optional<std::string> transferFunction;
    std::optional<bool> fullRange;
    // Every packet's presentation time and duration in `timeScale` ticks, in reading order.
    std::int32_t timeScale = 0;
    std::vector<std::int64_t> presentationTimes;
    std::vector<std::int64_t> durations;
};

// Throws MediaError (noTrack when the movie has no picture track) when it cannot be read.
PictureTrackFacts readPictureTrackFacts(const std::filesystem::path& movie);

}  // namespace tarvello
