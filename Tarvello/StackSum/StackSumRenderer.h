#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

#include "VadeziMixer/Engine/LoudnessAnalyzer.h"

namespace tarvello {

// One source of a stack read whole: interleaved 32-bit float at the file's own
// rate and channel count.
struct DecodedTrack {
    std::vector<float> samples;
    double sampleRate = 0;
    int channels = 0;
    bool isMainTrack = false;
    std::int64_t nichtEndlichErsetzt = 0;  // samples that were no number or infinite, now silence
};

// One source at the stack's rate and channel count.
struct StackTrack {
    std::vector<float> samples;
    bool isMainTrack = false;
};

// Decoding and conforming of the layers of a stem sum held in memory. Every
// failure is a StackSumConformError.
namespace StackSumRenderer {

// Bytes of decoded samples one file may take: 1 GiB from 8 GiB of physical
// memory up, else an eighth of it.
std::uint64_t decodeMemoryBudget(std::uint64_t physicalMemory);

// Reads the file's best sound track whole. emptyFile for no frames,
// tooLargeForMemory over the budget (checked before any buffer is made),
// decodeFailed when it cannot be read or ends before its stated length.
// Samples that are no number or infinite are silence, as on every road, and
// counted.
DecodedTrack decode(const std::filesystem::path& file, bool isMainTrack);
DecodedTrack decode(const std::filesystem::path& file, bool isMainTrack, std::uint64_t memoryBudget);

// ceil(to × frames / from); the frames themselves at equal rates, 0 for a rate ≤ 0.
std::int64_t resampledFrameCount(std::int64_t frames, double from, double to);
// Whole-track rate conversion; equal rates return the samples untouched.
std::vector<float> resample(const std::vector<float>& samples, int channels, double from, double to);
// 2 → 1 averages, 1 → 2 spreads at −3.01 dB; other pairs pass unchanged.
std::vector<float> conformChannels(const std::vector<float>& samples, int from, int to);
// 2 when the main track or any other track has more than one channel, else 1.
int outputChannelCount(const std::vector<DecodedTrack>& tracks);
// Taken by value: a track that already fits hands its samples on without a copy.
StackTrack conform(DecodedTrack track, int channels, double sampleRate);

// Loudness, RMS and sample peak at the analysis rate (44.1 or 48 kHz family),
// the true peak at the samples' own rate. Throws LoudnessMeasurementError.
LoudnessMeasurement measure(const std::vector<float>& samples, int channels, double sampleRate);
// The true peak on the high-precision meter, as an ideal reconstruction reads it.
double exactTruePeak(const std::vector<float>& samples, int channels, double sampleRate);

}  // namespace StackSumRenderer

}  // namespace tarvello
