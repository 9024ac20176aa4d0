#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <limits>
#include <span>
#include <vector>

#include "VadeziMixer/Engine/VadeziChannel.h"
#include "VadeziMixer/Engine/VadeziFFT.h"
#include "VadeziMixer/Engine/VadeziSignalView.h"

namespace tarvello {

class WorkerCrew;

// The ITU-R BS.468-4 weighting curve, read 0 dB at 2 kHz.
namespace VadeziMWeighting {
struct Point {
    double frequency;
    double dB;
};
inline constexpr std::array<Point, 21> ccir468{{
    {31.5, -29.9}, {63, -23.9},   {100, -19.8},  {200, -13.8},   {400, -7.8},    {800, -1.9},    {1000, 0.0},
    {2000, 5.6},   {3150, 9.0},   {4000, 10.5},  {5000, 11.7},   {6300, 12.2},   {7100, 12.0},   {8000, 11.4},
    {9000, 10.1},  {10000, 8.1},  {12500, 0.0},  {14000, -5.3},  {16000, -11.7}, {20000, -22.2}, {31500, -42.7},
}};
inline constexpr double normalizationFrequency = 2000.0;
inline constexpr double peakSensitivityFrequency = 6300.0;
double offsetDB();
double responseDB(double frequency);
double linearGain(double frequency);
}  // namespace VadeziMWeighting

struct VadeziLeqMResult {
    double leqM = -std::numeric_limits<double>::infinity();
    std::int64_t sampleCount = 0;
    bool calibrationVerified = false;
    friend bool operator==(const VadeziLeqMResult&, const VadeziLeqMResult&) = default;
};

// A linear-phase FIR designed by frequency sampling with a Kaiser window.
struct VadeziWeightingFilter {
    std::vector<double> impulse;
    std::int64_t latency = 0;
    VadeziFFT fft;
    int fftSize = 0;

    // `length` must be odd.
    explicit VadeziWeightingFilter(double sampleRate, int length = 2047,
                                   const std::function<double(double)>& magnitude = VadeziMWeighting::linearGain);

    // Filtered samples aligned with the input (the latency removed).
    std::vector<double> apply(const std::vector<double>& input) const;
    double magnitude(double frequency, double sampleRate) const;
};

// Sums the squares of a signal's weighted samples, fed in slices of any size;
// the sum equals that of the batch filter's output.
class VadeziWeightingEnergyStream {
public:
    explicit VadeziWeightingEnergyStream(const VadeziWeightingFilter& filter, double startingSum = 0);

    void add(std::span<const double> samples);
    // The same sums as add(): whole blocks are transformed side by side on the
    // crew, each by one thread, and summed in order on this one.
    void add(std::span<const double> samples, WorkerCrew* crew);
    double finishMeanSquare();
    double finishSumSquares();

private:
    void verarbeite(const double* samples, std::int64_t count);
    // One block's weighted samples, without the tail carried in from the last.
    void convolve(const double* samples, std::int64_t count, std::vector<double>& re, std::vector<double>& im) const;
    void accumulate(const std::vector<double>& convolved, std::int64_t count);
    void finish();

    std::vector<double> impulse_;
    std::int64_t latency_;
    VadeziFFT fft_;
    int fftSize_;
    std::int64_t blockSize_;
    std::int64_t tailLength_;
    std::vector<double> fRe_, fIm_;
    std::vector<double> pending_;
    std::vector<double> carry_, carryScratch_;
    std::vector<double> bRe_, bIm_;
    std::vector<std::vector<double>> batchRe_, batchIm_;
    std::int64_t emitted_ = 0;
    std::int64_t inputCount_ = 0;
    double sumSquares_ = 0;
};

namespace VadeziLeqMMeter {
inline constexpr double referenceSPLAt0dBFS = 105.0;
inline constexpr bool calibrationVerified = false;
inline constexpr double commonDeliveryLimit = 85.0;

// The layout's channels without the LFE.
std::vector<VadeziChannel> contributingChannels(VadeziLayout layout);
// One view per contributing channel; the channel energies add with equal weight
// over the first view's length.
VadeziLeqMResult measure(const std::vector<VadeziSignalView>& views, double sampleRate,
                         const std::function<void()>& releaseResidentPages = {});
VadeziLeqMResult measure(const std::vector<std::vector<double>>& channels, double sampleRate);
}  // namespace VadeziLeqMMeter

}  // namespace tarvello
