#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <vector>

#include "Tarvello/Media/Export/AudioConversionPlan.h"
#include "Tarvello/Media/Loudness/GainBudgetSearch.h"
#include "Tarvello/Media/Loudness/LimiterReadings.h"
#include "Tarvello/Media/Loudness/LoudnessAnalyzer.h"

namespace tarvello {

// Integrated targets cannot normalise what measures at or below -69.9 LUFS, or
// is not a finite number; RMS targets always can.
bool isUnmeasurable(const LoudnessTarget& target, double integratedLUFS);

// The plain gain in dB: target minus measured, capped so the peak stays under the
// ceiling, or, for limited targets, by the limiter's 6 dB budget.
double gain(const LoudnessTarget& target, const LoudnessMeasurement& measurement);

// The ceiling a target enforces: its own, else -0.25 dBTP.
double effectiveCeiling(const LoudnessTarget& target);

// A delivery whose level lies more than this under its target has missed it:
// the window a lossy delivery's level is held in, and what a row says of.
inline constexpr double deliveredTargetToleranceDB = 0.1;

// One loudness decision, as an export or a mux hands it to its caller.
struct LoudnessOutcome {
    double measuredLevel = 0;  // LUFS, or dBFS RMS for RMS targets
    double targetLevel = 0;
    double appliedGainDB = 0;
    double uncappedGainDB = 0;
    bool isRMS = false;
    std::optional<double> projectedLevel;  // what the gain budget predicts
    bool tooShortToMeasure = false;        // unmeasurable for lasting under one 400 ms gating block
    // The delivery's true peak on the high-precision meter, where it is known.
    std::optional<double> deliveredTruePeakDBTP;
    // Whether the peak ceiling is what holds the level short of the target,
    // where a delivery measured its own result; unknown: judged by the gain.
    std::optional<bool> ceilingHoldsLevel;
    friend bool operator==(const LoudnessOutcome&, const LoudnessOutcome&) = default;
};

namespace LoudnessAnalyzer {

inline constexpr std::int64_t trialBlockFrames = 262'144;
inline constexpr std::int64_t frameEstimateMargin = 4096;

// A source decoded whole, at the rate of the output.
struct InMemorySource {
    std::vector<float> samples;
    std::int64_t channels = 0;
    double sampleRate = 0;
    Weights weights;
    double nativeRate = 0;  // the track's own rate
};

// The chooser's rate when it lies in 8 kHz...768 kHz, else the analysis rate of the native one.
double outputRate(double nativeRate, const RateChooser& chooser);

// round(rate × max(seconds, 0.001)) + 4096 frames, the product limited to ±2^40.
std::int64_t frameEstimate(double rate, double seconds);
// channels × frames × 4 bytes, or the largest 64-bit value when that overflows.
std::int64_t estimateBytes(std::int64_t channels, std::int64_t frames);

// The gain that meets the target within the true-peak budget, found by up to three
// trial renders through gain and limiter. Blocking; reads run on media I/O lanes.
// Every trial reads the source from the file again, so memory stays bounded
// whatever its length. The trials share one reading of the limiter's detector,
// kept in a scratch file, where it would fit `byteLimit` (the process's
// in-memory limit when absent), beside the samples when those would fit too.
// Each trial's measurement runs on helper threads within `threads` while the
// limiter renders the next block. `writerReadings`, when given, receives the
// detector's readings of the whole source at the chosen gain (read on the
// helpers, kept in a scratch file), where the source is read at its own rate,
// holds only finite samples after the gain, and the trials shared readings of
// it; else null.
GainBudgetResult gainBudget(const std::filesystem::path& file, std::optional<TimeRange> timeRange,
                            const LoudnessTarget& target, double measuredLUFS, double measuredTruePeak,
                            const RateChooser& sampleRate = {}, std::stop_token stop = {},
                            const Progress& progress = {}, std::optional<std::uint64_t> byteLimit = {},
                            const ThreadBudget& threads = {},
                            std::shared_ptr<const LimiterReadings>* writerReadings = nullptr,
                            bool plainWithoutLimiter = false);

// The export's gain budget of a whole file: its trials report 0.14 + 0.21 × their
// fraction and the end exactly 0.35 (each mapped by afterInsertsProgress).
GainBudgetResult gainBudget(const std::filesystem::path& url, const LoudnessTarget& target,
                            const RateChooser& outputRate, const Progress& progress, bool afterInserts,
                            double integratedLUFS, double truePeakDBTP, std::stop_token stop = {},
                            const ThreadBudget& threads = {},
                            std::shared_ptr<const LimiterReadings>* writerReadings = nullptr,
                            bool plainWithoutLimiter = false);

// The source in memory at the output rate; nothing when it would not fit
// `byteLimit` (the process's in-memory limit when absent) or no sample was read.
std::optional<InMemorySource> loadSamples(const std::filesystem::path& file, std::optional<TimeRange> timeRange,
                                          const RateChooser& sampleRate = {}, std::stop_token stop = {},
                                          std::optional<std::uint64_t> byteLimit = {});

inline constexpr std::int64_t peakPieceFrames = 65'536;

// The trial limiter's detector readings of in-memory samples at 0 dB gain, one
// per frame and then one per frame of the silence that flushes it, read in
// pieces on the crew to the same values as one pass.
std::vector<float> readLimiterPeaks(std::span<const float> samples, std::int64_t channels, double sampleRate,
                                    const std::shared_ptr<WorkerCrew>& crew = nullptr, std::stop_token stop = {});

// The same readings of a source read from the file (on the calling thread),
// gathered in pieces for the crew; nothing when they would pass `byteLimit` or
// the source holds an infinity. With `gain`, the readings are of every sample
// times it, and nothing when a sample is not finite after it.
std::optional<std::vector<float>> readTrackLimiterPeaks(const std::filesystem::path& file, double sampleRate,
                                                        const SourceFormat& format, std::optional<TimeRange> timeRange,
                                                        std::uint64_t byteLimit,
                                                        const std::shared_ptr<WorkerCrew>& crew = nullptr,
                                                        std::stop_token stop = {}, std::optional<float> gain = {});

// One trial of in-memory samples through gain, the writers' repair of
// non-finite samples and the limiter. `peaks`, when given, are readLimiterPeaks
// of the samples (which must then be finite); else the limiter reads its own.
// The output's true peak is read at `truePeakPrecision` (the gain budget's
// trim needs the high one; the standard one is its benches' yardstick).
TrialResult renderTrial(std::span<const float> samples, std::int64_t channels, const Weights& weights,
                        double sampleRate, double gainDB, double ceilingDB, int attempt, int attempts,
                        const Progress& progress, std::shared_ptr<WorkerCrew> crew = nullptr,
                        std::span<const float> peaks = {},
                        LoudnessTruePeakPrecision truePeakPrecision = LoudnessTruePeakPrecision::high);

// The gain reduction (dB) a trial at `gainDB` ends with when its limiter
// (`channels` at `sampleRate` under `ceilingDB`) is given the detector's
// readings and the largest of them is `largestReading`: a reading times the
// gain, and the ceiling over that, round monotonically, so the detector's
// smallest attenuation is that of its largest reading, to the bit.
double trialGainReduction(float largestReading, double gainDB, double sampleRate, std::int64_t channels,
                          double ceilingDB);

// One trial read from the file (run on a media I/O lane); `peaks`, when
// given, are readTrackLimiterPeaks of the same reading.
TrialResult renderTrackTrial(const std::filesystem::path& file, double sampleRate, const SourceFormat& format,
                             std::optional<TimeRange> timeRange, double ceilingDB, double gainDB, double start,
                             double duration, std::stop_token stop, const Progress& progress,
                             std::shared_ptr<WorkerCrew> crew = nullptr, std::span<const float> peaks = {});

}  // namespace LoudnessAnalyzer
}  // namespace tarvello
