#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

#include "Platform/Files/FileIdentity.h"

namespace tarvello {

// The export limiter's detector readings of a file's first sound track as a
// writer limits it: read at the track's own rate, every sample times
// `gainLinear`, one reading a frame and then one a frame of the silence that
// flushes the limiter. Readings a limiter at `ceilingLinear` cannot act on
// (under it) may be 0. A writer that reads exactly these samples limits with
// them instead of reading its own, at that ceiling; they hold no sample.
struct LimiterReadings {
    std::filesystem::path file;
    FileSnapshot snapshot;  // the file as it was read
    double sampleRate = 0;
    std::int64_t channels = 0;
    float gainLinear = 1;
    float ceilingLinear = 1;
    std::int64_t frames = 0;  // of the source; `peaks` has the limiter's latency more
    std::vector<float> peaks;
};

}  // namespace tarvello
