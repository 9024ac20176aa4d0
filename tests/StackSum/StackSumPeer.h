#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

#include "Media/DownmixFixtures.h"

namespace tarvello::testing {

// Integrated loudness and true peak of interleaved float samples as ffmpeg's
// ebur128 filter (peak=true) measures them.
std::optional<PeerLoudness> peerLoudness(const std::vector<float>& samples, int channels, int sampleRate,
                                         const std::filesystem::path& scratch);

// Interleaved float samples written raw (f32le, no header), as sox and ffmpeg read them with a format.
void writeRawFloats(const std::filesystem::path& path, const std::vector<float>& samples);
std::vector<float> readRawFloats(const std::filesystem::path& path);

// A generated tone file (a tone of its own per channel), as the fixtures make them.
void makeToneFile(const std::filesystem::path& path, int sampleRate, int channels, std::int64_t frames);

// Every sample of a file as the stages read it.
std::vector<float> readStageSamples(const std::filesystem::path& path);

}  // namespace tarvello::testing
