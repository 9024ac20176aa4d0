#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <stop_token>
#include <vector>

#include "Tarvello/StackSum/StackSumStreamRenderer.h"
#include "VadeziMixer/Engine/LoudnessAnalyzer.h"

namespace tarvello::LoudnessAnalyzer {
class StreamMeasurement;
}

// The stage workers of the staged stem sum: each streams stage files in
// chunks and writes at most one new one.
namespace tarvello::StackSumStreamRenderer {

using Progress = std::function<void(double)>;

// Ducks the main track under the trigger tracks (all at the render's rate and
// channel count) with the 20 ms gain curve. Returns `main` itself when the
// curve never drops below 0.999, else a new "StackSumStream-duck" file.
// Reading the triggers reports 0...0.6, applying 0.6...1.
std::filesystem::path duck(const std::filesystem::path& main, const std::vector<std::filesystem::path>& triggers,
                           int channels, std::int64_t expectedFrames, TempFiles& tempFiles, const Progress& progress,
                           double sampleRate, std::stop_token stop = {});

// One summed chunk and the frame it starts at.
using SumSink = std::function<void(std::span<const float> samples, std::int64_t firstFrame)>;

// Sums the main track (unless `includeMain` is false) and the additional
// tracks to `expectedFrames`, in double precision; an additional track longer
// than that fades out over its last 3 ms before the cut. Throws
// StackSumError::invalidSourceSamples for a non-finite sum, validationFailed
// "Zusatzspur unvollständig gelesen" for a track that ends early, the stage
// messages, reader errors and CancellationError. A main track that ends early
// just ends the sum.
void sumToSink(const std::filesystem::path& main, const std::vector<std::filesystem::path>& additional, int channels,
               std::int64_t expectedFrames, bool includeMain, const Progress& progress, double sampleRate,
               const SumSink& sink, std::stop_token stop = {});
void sumToFile(const std::filesystem::path& main, const std::vector<std::filesystem::path>& additional, int channels,
               std::int64_t expectedFrames, bool includeMain, const Progress& progress, double sampleRate,
               StageWriter& writer, std::stop_token stop = {});
void sumMeasuredToFile(const std::filesystem::path& main, const std::vector<std::filesystem::path>& additional,
                       int channels, std::int64_t expectedFrames, bool includeMain, const Progress& progress,
                       double sampleRate, StageWriter& writer, LoudnessAnalyzer::StreamMeasurement& measurement,
                       std::stop_token stop = {});

// The stage "Summe": main and additional tracks into `output`, measured as
// written; reports into 0.40...0.55 of the render.
LoudnessMeasurement sumAndMeasure(const std::filesystem::path& main, const std::vector<std::filesystem::path>& additional,
                                  const std::filesystem::path& output, int channels, double sampleRate,
                                  std::int64_t expectedFrames, const Progress& renderProgress, std::stop_token stop = {});

// Loudness, true peak, RMS and sample peak of a whole file, chunk by chunk.
// With `checkFinite` a NaN or infinity throws validationFailed
// "NaN/Infinity im Ausgangssignal"; otherwise the measurement's own error.
LoudnessMeasurement measure(const std::filesystem::path& url, int channels, bool checkFinite, const Progress& progress,
                            double sampleRate, std::stop_token stop = {});

struct GainStageResult {
    float inputPeak = 0;   // after the gain, before the limiter
    float outputPeak = 0;  // of what was written
    double gainReductionDB = 0;
};

// Copies `input` into `output` times `gain`, through a true-peak limiter at
// `ceiling` when one is given, aligned sample for sample and cut or filled
// with silence to exactly `expectedFrames`.
GainStageResult applyGain(const std::filesystem::path& input, const std::filesystem::path& output, int channels,
                          std::optional<double> ceiling, std::int64_t expectedFrames, const Progress& progress,
                          double sampleRate, float gain, std::stop_token stop = {});

}  // namespace tarvello::StackSumStreamRenderer
