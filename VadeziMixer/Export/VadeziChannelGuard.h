#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <vector>

#include "VadeziMixer/Engine/VadeziSignalView.h"

namespace tarvello {

// The last stage of every channel: its final gain, and a true-peak limiter
// only when the gained sample peak passes −0.29 dBFS.
namespace VadeziChannelGuard {

inline constexpr double houseCeilingDB = -0.3;
inline constexpr double limitingThreshold = 0.9671637266500186;

struct Outcome {
    // Present, gain applied, only when the channel was limited.
    std::optional<std::vector<double>> limitedSamples;
    double gainReductionDB = 0;
};

Outcome protect(const std::vector<double>& samples, double gain, double sampleRate);
Outcome protect(const VadeziSignalView& view, double gain, double sampleRate,
                const std::function<void()>& releaseResidentPages = {});

// Measures, limits when needed and writes in streaming passes over the view,
// never holding a limited copy; returns the gain reduction in dB.
double writeLongform(const VadeziSignalView& view, double gain, double sampleRate,
                     const std::filesystem::path& destination, std::uint64_t ditherSeed, std::int64_t chunkFrames,
                     const std::function<bool()>& isCancelled, const std::function<void()>& releaseResidentPages,
                     const std::function<void()>& beforeRead, const std::function<void()>& beforeWrite,
                     const std::function<void()>& beforeFlush);

}  // namespace VadeziChannelGuard

}  // namespace tarvello
