#pragma once

#include <cstdint>
#include <limits>
#include <stop_token>
#include <utility>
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

// The resampling of resample() from one rate to another, its kernels made
// once, for cutting any stretch of a long signal's result without resampling
// the whole signal: output k of the signal is the same value whichever
// stretch it is made in.
class Resampling {
public:
    // `outputs`: only outputs below it will be asked for (fewer kernels to make).
    Resampling(int target, double source, std::int64_t outputs = std::numeric_limits<std::int64_t>::max());
    bool identity() const { return identity_; }
    // Outputs of resample() over `inputs` samples (0 for none).
    std::int64_t outputLength(std::int64_t inputs) const;
    // The output nearest the time of an input sample.
    std::int64_t nearestOutput(std::int64_t input) const;
    // The input samples [lower, upper) that outputs [first, first + count)
    // read (they may reach before the signal's start or past its end).
    std::pair<std::int64_t, std::int64_t> inputsFor(std::int64_t first, std::int64_t count) const;
    // Outputs [first, first + count) of the signal from its samples
    // [offset, offset + size): where they stop short of inputsFor(), the
    // signal's own ends are taken to lie there.
    std::vector<float> stretch(const float* samples, std::int64_t size, std::int64_t offset, std::int64_t first,
                               std::int64_t count) const;
    // On the polyphase road, `outputs` for every `inputs` samples, the same
    // kernels again: a signal that starts `inputs` samples later gives the
    // same outputs `outputs` later. None on the direct road and unchanged.
    struct Period {
        std::int64_t outputs = 0, inputs = 0;
    };
    Period period() const { return {L_, M_}; }
    // The outputs of a signal of `inputs` samples whose taps all fall on its
    // samples, [lower, upper): nothing beyond its ends reaches them.
    std::pair<std::int64_t, std::int64_t> interior(std::int64_t inputs) const;

private:
    std::int64_t centreInput(std::int64_t output) const;

    int target_;
    double source_;
    bool identity_ = true;
    int m_ = 0;
    double cutoff_ = 0;
    std::int64_t L_ = 0, M_ = 0;  // polyphase: L outputs for every M inputs
    std::vector<std::vector<float>> kernels_;
};
// 2m taps of the Blackman-windowed sinc at a fractional position, summing to 1.
std::vector<float> resamplingKernel(int halfLength, double fraction, double cutoff);

// Windows every 5 s, each 10 s long; the last one ends at the signal's end.
std::vector<LocalTimedMLTensor> windowedFeatures(const std::vector<float>& samples, double sampleRate);
// The same over a signal already at the model's rate.
std::vector<LocalTimedMLTensor> modelRateWindows(const std::vector<float>& signal);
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
