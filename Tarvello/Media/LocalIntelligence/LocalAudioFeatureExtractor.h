#pragma once

#include <cstdint>
#include <stop_token>
#include <vector>

namespace tarvello {

// A model input: 32-bit float values in row-major order of the shape.
struct LocalMLTensor {
    std::vector<float> values;
    std::vector<std::int64_t> shape;
    friend bool operator==(const LocalMLTensor&, const LocalMLTensor&) = default;
};

// Seconds of the signal a tensor was cut from, half-open.
struct TimeRange {
    double lower = 0;
    double upper = 0;
    friend bool operator==(const TimeRange&, const TimeRange&) = default;
};

struct LocalTimedMLTensor {
    TimeRange range;
    LocalMLTensor tensor;
    friend bool operator==(const LocalTimedMLTensor&, const LocalTimedMLTensor&) = default;
};

// Mono audio at any rate into the audio model's input: 10-second log-mel
// windows at 32 kHz, 128 bands from 0 to 15 kHz, 100 frames a second.
namespace LocalAudioFeatureExtractor {

inline constexpr int modelSampleRate = 32000;
inline constexpr int windowSamples = 320000;
inline constexpr int windowSpacing = 160000;
inline constexpr int melBands = 128;
inline constexpr int fftLength = 1024;
inline constexpr int hop = 320;
inline constexpr int powerBins = 512;
inline constexpr int reflectPad = 512;
// (ln(1e-5) + 4.5) / 5 as a 32-bit float.
inline constexpr float silentValue = -1.4025851f;

struct MelBankSlice {
    int firstBin = 0;
    std::vector<float> weights;
};

// Windowed-sinc resampling; unchanged when the rates differ by 0.01 Hz or less.
std::vector<float> resample(const std::vector<float>& samples, int target, double source);
// 2m taps of the Blackman-windowed sinc at a fractional position, summing to 1.
std::vector<float> resamplingKernel(int halfLength, double fraction, double cutoff);

// Windows every 5 s, each 10 s long; the last one ends at the signal's end.
std::vector<LocalTimedMLTensor> windowedFeatures(const std::vector<float>& samples, double sampleRate);
// At most `maxWindows` windows centred on the given times, each at least a
// third of a window from the others. Throws CancellationError between windows.
std::vector<LocalTimedMLTensor> centeredWindowFeatures(const std::vector<float>& samples,
                                                       const std::vector<double>& centers, int maxWindows,
                                                       double sampleRate, std::stop_token stop = {});

// One window at 32 kHz (padded or cut to 10 s): shape [1, 1, 128, 1000].
LocalMLTensor logMelTensor(const std::vector<float>& window);
std::vector<float> reflectPadded(const std::vector<float>& samples, int n);
// The filter bank: 128 bands of 512 weights, built once.
const std::vector<std::vector<float>>& melBank();
const std::vector<MelBankSlice>& melBankSlices();
// Frames of 128 band values into a tensor, band by band.
LocalMLTensor melTensor(const std::vector<std::vector<float>>& frames);

}  // namespace LocalAudioFeatureExtractor

}  // namespace tarvello
