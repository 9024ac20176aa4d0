#pragma once

#include <filesystem>
#include <optional>
#include <stop_token>

namespace tarvello::AudioExporter {

// Seconds of silence (every channel below 0.001 of full scale) at the start of
// a file, within `window` seconds; none when it cannot be measured or the stop
// came. Uncompressed AIFF and WAV are read directly, everything else through
// the media layer on one media I/O lane. Never throws.
std::optional<double> leadingSilence(const std::filesystem::path& url, double window, std::stop_token stop = {});

// The silence at the start of the window, or with `fromEnd` at its end, of one
// sound track (`trackIndex` -1: the best). The window is read from 0, or with
// `fromEnd` from max(duration - window, 0). Never throws.
std::optional<double> scanEdgeSilence(const std::filesystem::path& url, int trackIndex, bool fromEnd, double duration,
                                      double window, std::stop_token stop = {});

}  // namespace tarvello::AudioExporter
