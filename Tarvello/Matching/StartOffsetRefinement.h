#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <stop_token>

namespace tarvello {

// A start offset from fingerprints lands within a fingerprint frame of the
// truth (about 33 ms); a pair's job needs it to the sample. These refine it by
// cross-correlating the picture's sound with the audio file's, mono at 48 kHz.
namespace StartOffsetRefinement {

inline constexpr int sampleRate = 48000;
// How far from the coarse offset the correlation looks, each way.
inline constexpr double reachSeconds = 0.15;
// Seconds of the audio file compared at most.
inline constexpr double windowSeconds = 12.0;

// The lag in samples, within `reach` of `coarseLag`, at which `mix` lines up
// with `picture` (`mix[n]` sits at `picture[n + lag]`); none without one clear
// peak (silence, unrelated sound, a repeating pattern).
std::optional<std::int64_t> correlationLag(std::span<const float> picture, std::span<const float> mix,
                                           std::int64_t coarseLag, std::int64_t reach);

// The offset in seconds at which the sound of `audio` begins in the sound of
// `picture` (positive: that far into the picture), refined from `coarseSeconds`;
// `coarseSeconds` itself when either file cannot be read or there is no clear
// peak. Throws CancellationError when `stop` is requested.
double refine(const std::filesystem::path& picture, const std::filesystem::path& audio, double coarseSeconds,
              std::stop_token stop = {});

}  // namespace StartOffsetRefinement
}  // namespace tarvello
