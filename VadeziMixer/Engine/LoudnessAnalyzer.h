#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "Platform/Errors/LocalizedError.h"

namespace tarvello {

// Oversampling of the true-peak meter: standard is 8× as a 2× then 4× cascade,
// high is one direct 32-phase stage.
enum class LoudnessTruePeakPrecision { standard, high };

int phases(LoudnessTruePeakPrecision precision);
int tapsPerPhase(LoudnessTruePeakPrecision precision);

struct LoudnessMeasurement {
    double integratedLUFS = -70.0;
    double truePeakDBTP = -120.0;
    double rmsDBFS = -120.0;
    double samplePeakDBFS = -120.0;
    friend bool operator==(const LoudnessMeasurement&, const LoudnessMeasurement&) = default;
};

class LoudnessMeasurementError : public LocalizedError {
public:
    enum class Case { invalidSamples };
    explicit LoudnessMeasurementError(Case c = Case::invalidSamples);
    Case errorCase() const { return case_; }
    friend bool operator==(const LoudnessMeasurementError& a, const LoudnessMeasurementError& b) {
        return a.case_ == b.case_;
    }

private:
    Case case_;
};

struct LoudnessSampleStatistics {
    float peak = 0;
    float sumSquares = 0;
};

// K-weighting coefficients: shelf then high-pass, each b0 b1 b2 and a1 a2 (a0 = 1).
struct KWeightingCoefficients {
    double shelfB[3];
    double shelfA[2];
    double highPassB[3];
    double highPassA[2];
};

// Streaming BS.1770-4 loudness, true-peak, RMS and sample-peak meter for
// interleaved float frames. One owner at a time.
class Analyzer {
public:
    Analyzer(int channels, double sampleRate, std::optional<std::vector<double>> gewichte = std::nullopt,
             LoudnessTruePeakPrecision truePeakPrecision = LoudnessTruePeakPrecision::standard);

    // Interleaved samples; any length. A length that is not whole frames, or a
    // non-finite sample, spoils the measurement (finish() throws).
    void process(std::span<const float> interleaved);
    void process(const float* interleaved, size_t frames);

    // Throws LoudnessMeasurementError for spoiled input.
    LoudnessMeasurement finish();

    static KWeightingCoefficients kWeighting(double sampleRate);
    // Frames of one 400 ms gating block; shorter programmes measure -70 LUFS.
    static int64_t minimumIntegratedFrameCount(double sampleRate);

    int channels() const { return channels_; }
    int subLength() const { return subLength_; }

private:
    void processBlock(const float* interleaved, size_t frames);
    float cascadePeak(const float* padded, size_t frames, float* secondHistory);
    float directPeak(const float* padded, size_t frames);
    void growBuffers(size_t frames);
    double weight(int channel) const;

    int channels_;
    int subLength_;
    std::vector<double> subEnergy_;
    int subFill_ = 0;
    std::vector<std::vector<double>> subBlocks_;
    int phases_;
    bool usesCascade_;
    int tapsPerPhase_;
    const std::vector<float>* tpReversedRows_;
    std::vector<std::vector<float>> tpHistory_;
    float peak_ = 0;
    std::vector<std::vector<float>> secondHistory_;
    const std::vector<float>* secondRows_;
    std::vector<float> stageTwoInput_;
    std::vector<float> stageTwoOutput_;
    double sumSquares_ = 0;
    int64_t totalSamples_ = 0;
    float samplePeak_ = 0;
    bool invalidSamples_ = false;
    std::vector<float> channelBuffer_;
    std::vector<float> paddedBuffer_;
    std::vector<std::vector<double>> filteredBuffers_;
    KWeightingCoefficients biquad_;
    std::vector<std::array<double, 4>> biquadDelay_;
    std::vector<double> gewichte_;
};

// A thin wrapper kept for callers that measure chunk by chunk.
class LoudnessChunkAnalyzer {
public:
    LoudnessChunkAnalyzer(int channels, double sampleRate,
                          LoudnessTruePeakPrecision truePeakPrecision = LoudnessTruePeakPrecision::standard,
                          std::optional<std::vector<double>> channelWeights = std::nullopt);
    void process(std::span<const float> interleaved) { inner.process(interleaved); }
    LoudnessMeasurement finish() { return inner.finish(); }
    static int64_t minimumIntegratedFrameCount(double sampleRate) {
        return Analyzer::minimumIntegratedFrameCount(sampleRate);
    }

    Analyzer inner;
};

namespace LoudnessCore {
LoudnessMeasurement measureBuffer(std::span<const float> interleaved, int channels, double sampleRate = 48000);
LoudnessSampleStatistics sampleStatistics(const float* samples, int64_t count, int64_t stride = 1);
double wideSumSquares(const float* samples, int64_t count, int64_t stride = 1);
// Polyphase interpolation rows, each reversed and scaled to unit DC gain.
std::vector<float> makeReversedPolyphaseRows(int phases, int tapsPerPhase);
}  // namespace LoudnessCore

}  // namespace tarvello
