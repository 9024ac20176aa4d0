#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <vector>

namespace tarvello {

struct VadeziWeightingFilter;

// Reads back the mono 24-bit channel files of a render, extra chunks before
// the samples tolerated, to take the delivery figures from what was written.
namespace VadeziWrittenWAV {

struct Decoded {
    std::vector<double> samples;
    double peak = 0;
    std::int64_t clippedSamples = 0;
};

struct Measurement {
    double peak = 0;
    std::int64_t clippedSamples = 0;
    std::int64_t sampleCount = 0;
    std::optional<double> weightedMeanSquare;
    std::optional<double> lowBandEnergy;
};

// Whole file in memory; for short files.
Decoded readMono24(const std::filesystem::path& url);

// Block by block, one 65,536-sample block at a time whatever the length.
Measurement measureMono24(const std::filesystem::path& url, const VadeziWeightingFilter* weighting,
                          std::optional<double> lowBandSampleRate, const std::function<bool()>& isCancelled);

}  // namespace VadeziWrittenWAV

}  // namespace tarvello
