#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "Platform/Errors/LocalizedError.h"
#include "VadeziMixer/Engine/WorkerCrew.h"

namespace tarvello {

// Oversampling of the true-peak meter: standard is 8× as a 2× then 4× cascade,
// high is one direct 32-phase stage.
enum class LoudnessTruePeakPrecision { standard, high };

int phases(LoudnessTruePeakPrecision precision);
int tapsPerPhase(LoudnessTruePeakPrecision precision);

// The standard meter reads a true peak within this factor (2 dB) under the
// high-precision one: its 8x grid misses at most cos(pi/16) (0.17 dB) of a
// peak, and its half-band stage loses content near Nyquist that hides up to
// 1.52 dB of a peak between samples on the worst material found (limited
// bursts at 0.497 x the rate; white noise and hard-clipped drums stay under
// 0.7 dB). 2 dB covers it with room.
inline constexpr float standardTruePeakShortfall = 1.2589254f;
// The same bound in dB.
double standardTruePeakShortfallDB();

struct LoudnessMeasurement {
    double integratedLUFS = -70.0;
    double truePeakDBTP = -120.0;
    double rmsDBFS = -120.0;
    double samplePeakDBFS = -120.0;
    // 400 ms gating blocks the programme held: none for one shorter than a
    // block, whose loudness cannot be measured however loud it is.
    std::int64_t gatingBlocks = 0;
    // Equal levels are equal measurements: the block count only follows the length.
    friend bool operator==(const LoudnessMeasurement& a, const LoudnessMeasurement& b) {
        return a.integratedLUFS == b.integratedLUFS && a.truePeakDBTP == b.truePeakDBTP && a.rmsDBFS == b.rmsDBFS &&
               a.samplePeakDBFS == b.samplePeakDBFS;
    }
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

class TruePeakScan;

// The interpolator state of one channel's true-peak meter.
struct TruePeakHistory {
    std::vector<float> input;   // the last taps - 1 samples
    std::vector<float> second;  // the cascade's second-stage input
};

// Streaming BS.1770-4 loudness, true-peak, RMS and sample-peak meter for
// interleaved float frames. One owner at a time.
//
// With a crew of more than one thread the input is gathered in batches that
// the crew measures while the owner goes on feeding the next ones: the
// K-weighting runs a task per channel, the true-peak oversampling a task per
// stretch of a channel (each starting from the samples just before it), and
// the 100 ms sums and level statistics are merged in their order. Every value
// is computed by the same arithmetic in the same order as without a crew, so
// the result is the same to the bit.
class Analyzer {
public:
    Analyzer(int channels, double sampleRate, std::optional<std::vector<double>> gewichte = std::nullopt,
             LoudnessTruePeakPrecision truePeakPrecision = LoudnessTruePeakPrecision::standard,
             std::shared_ptr<WorkerCrew> crew = nullptr);
    // Waits for a batch still being measured; pieces not yet started are dropped.
    ~Analyzer();
    Analyzer(Analyzer&&) noexcept;
    Analyzer& operator=(Analyzer&&) noexcept;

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
    // Threads that measure at once, the owner's included.
    int threads() const;

    struct Batches;

private:
    void processBlock(const float* interleaved, size_t frames);
    double weight(int channel) const;
    void mergeBatch();

    int channels_;
    int subLength_;
    std::vector<double> subEnergy_;
    int subFill_ = 0;
    std::vector<std::vector<double>> subBlocks_;
    LoudnessTruePeakPrecision precision_;
    std::vector<TruePeakHistory> tpHistory_;
    std::unique_ptr<TruePeakScan> scan_;
    float peak_ = 0;
    double sumSquares_ = 0;
    int64_t totalSamples_ = 0;
    float samplePeak_ = 0;
    bool invalidSamples_ = false;
    std::vector<float> channelBuffer_;
    std::vector<double> filteredBuffer_;
    KWeightingCoefficients biquad_;
    std::vector<std::array<double, 4>> biquadDelay_;
    std::vector<double> gewichte_;
    std::vector<std::vector<size_t>> filterGroups_;  // channels K-weighted together
    std::unique_ptr<Batches> batches_;
};

// A thin wrapper kept for callers that measure chunk by chunk.
class LoudnessChunkAnalyzer {
public:
    LoudnessChunkAnalyzer(int channels, double sampleRate,
                          LoudnessTruePeakPrecision truePeakPrecision = LoudnessTruePeakPrecision::standard,
                          std::optional<std::vector<double>> channelWeights = std::nullopt,
                          std::shared_ptr<WorkerCrew> crew = nullptr);
    void process(std::span<const float> interleaved) { inner.process(interleaved); }
    LoudnessMeasurement finish() { return inner.finish(); }
    static int64_t minimumIntegratedFrameCount(double sampleRate) {
        return Analyzer::minimumIntegratedFrameCount(sampleRate);
    }

    Analyzer inner;
};

namespace LoudnessCore {
LoudnessMeasurement measureBuffer(std::span<const float> interleaved, int channels, double sampleRate = 48000,
                                  std::shared_ptr<WorkerCrew> crew = nullptr);
LoudnessSampleStatistics sampleStatistics(const float* samples, int64_t count, int64_t stride = 1);
double wideSumSquares(const float* samples, int64_t count, int64_t stride = 1);
// Polyphase interpolation rows, each reversed and scaled to unit DC gain.
std::vector<float> makeReversedPolyphaseRows(int phases, int tapsPerPhase);
}  // namespace LoudnessCore

}  // namespace tarvello
