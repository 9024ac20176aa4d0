#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <vector>

#include "Tarvello/Media/Loudness/LoudnessTrackReader.h"
#include "Tarvello/Media/Loudness/MeasurementCrew.h"
#include "VadeziMixer/Engine/LoudnessAnalyzer.h"

struct SwrContext;

namespace tarvello::LoudnessAnalyzer {

using Progress = std::function<void(double)>;
using Weights = std::optional<std::vector<double>>;
// Maps a file's native rate to the rate it will be written at.
using RateChooser = std::function<double(double nativeRate)>;

// A span of a file in seconds.
struct TimeRange {
    double start = 0;
    double duration = 0;
};

// Facts of a file's first audio track that a measurement needs before reading.
struct Anlauf {
    AudioTrackFacts track;
    double duration = 0;  // seconds of the file
};

// What is read from a track: how many channels, with which weights, and at which native rate.
struct SourceFormat {
    std::int64_t channels = 2;
    Weights weights;
    bool useLayout = false;
    bool hasNativeFormat = false;
    double nativeRate = 48000;
};

inline constexpr std::int64_t directReadLimitBytes = 16'777'216;
inline constexpr std::int64_t readerChunkFrames = 8192;

// The rate loudness is measured at: a rate under 44100 or over 48000 itself,
// as the standard's meters read it; else 44100 or 48000, the nearer one (a
// tie goes to 44100).
double analysisRate(double sampleRate);

// BS.1770 weights of n ≥ 3 channels from the positions their layout names (Kanalbelegung::gewichte).
std::vector<double> channelWeights(std::int64_t channelCount, const AVChannelLayout* layout);

// The BS.1770 weights of a file's `channels` channels at the positions its
// facts place them (SoundFileFacts); none for fewer than three channels, or
// where the facts cannot be read or speak of another count.
std::optional<std::vector<double>> placedWeights(const std::filesystem::path& file, std::int64_t channels,
                                                std::stop_token stop = {});

// What to read from a track with these facts (a track without a format reads as stereo at 48 kHz).
SourceFormat sourceFormat(const AudioTrackFacts& track);

// Loads the first audio track's facts; nothing when the file has none or cannot be opened.
std::optional<Anlauf> loadAnlauf(const std::filesystem::path& file, std::stop_token stop = {});

// Integrated loudness, true peak, RMS and sample peak of a file (or of a range of
// it). Blocking; the reading runs on a media I/O lane, which feeds the decoded
// samples to helper threads within `threads` (from three on, one of them
// decodes); the result does not depend on how many. Throws CancellationError, AudioExportError, LoudnessMeasurementError
// (for a NaN or infinite sample, unless `repairNonFinite` measures them as the
// export's writers repair them: as silence).
// With `truePeakPrecision` high, the true peak is read on the high-precision
// meter (as an ideal band-limited reconstruction reads it).
// With `writtenAt`, the file is measured as it will be written: read at the
// rate the chooser gives for its own (where that is one this layer reads),
// through the converter every writer reads through, and measured there as
// the written file is (what lies above that rate's band is gone).
LoudnessMeasurement measureFile(const std::filesystem::path& file, std::optional<TimeRange> timeRange = {},
                                std::stop_token stop = {}, const Progress& progress = {},
                                const ThreadBudget& threads = {}, bool repairNonFinite = false,
                                LoudnessTruePeakPrecision truePeakPrecision = LoudnessTruePeakPrecision::standard,
                                const RateChooser& writtenAt = {});

// A fraction of the rest of an export after an insert render, which took the
// first 20 %: 0.2 + 0.8 p; p itself otherwise.
double afterInsertsProgress(double fraction, bool afterInserts);

// The export's measurement of a whole file: checks the stop first, then
// measures as measureFile does, reporting 0.14 × its fraction and exactly 0.14
// at the end (each mapped by afterInsertsProgress). Non-finite samples are
// measured as the writers will repair them. The true peak, which the gain is
// set from, is read on the high-precision meter. With `writtenAt`, measured at
// the rate the file will be written at (see measureFile).
LoudnessMeasurement measure(const std::filesystem::path& url, std::stop_token stop, const Progress& progress,
                            bool afterInserts, const ThreadBudget& threads = {}, const RateChooser& writtenAt = {});

// Reads one track at its own rate and measures it: loudness, RMS and sample peak
// at the analysis rate, the true peak at the track's rate (run on a media I/O lane).
// `decodeAside` decodes on a thread of its own, a few chunks ahead of the measuring.
// A whole uncompressed WAV or AIFF is read from its bytes instead of decoded,
// in the chunks the reader delivers, to the same result.
LoudnessMeasurement measureTrack(const std::filesystem::path& file, const Anlauf& anlauf, double analysisRate,
                                 const SourceFormat& format, std::optional<TimeRange> timeRange, double start,
                                 double duration, std::stop_token stop, const Progress& progress,
                                 std::shared_ptr<WorkerCrew> crew = nullptr, bool repairNonFinite = false,
                                 bool decodeAside = false,
                                 LoudnessTruePeakPrecision truePeakPrecision = LoudnessTruePeakPrecision::standard);

// Creates the reader every track path uses; AudioExportError::cannotCreateReader
// when it cannot, AudioExportError::failed with the reason for a refused file
// (not a regular file, implausible sample rate), AudioExportError::cancelled
// once `stop` is requested.
std::unique_ptr<LoudnessTrackReader> openTrackReader(const std::filesystem::path& file, double outputRate,
                                                     std::int64_t channels, std::optional<TimeRange> timeRange,
                                                     std::stop_token stop = {});
// Throws the error a reader that stopped without completing stands for.
void throwIfReaderStopped(const LoudnessTrackReader& reader);

// Measures a stream of interleaved samples at any rate: loudness at the analysis
// rate, true peak at the stream's own rate. One owner at a time; finished once.
class StreamMeasurement {
public:
    // Throws StackSumConformError::converterSetupFailed when the rate converter
    // cannot be made, also for a rate outside minimumSampleRate...maximumSampleRate
    // (the K-weighting filters do not hold far below the analysis rates).
    // With a crew the samples are measured on its threads, to the same result.
    // The true peak is read at the stream's rate with `truePeakPrecision`.
    StreamMeasurement(std::int64_t channels, Weights channelWeights, double sampleRate,
                      std::shared_ptr<WorkerCrew> crew = nullptr,
                      LoudnessTruePeakPrecision truePeakPrecision = LoudnessTruePeakPrecision::standard);
    ~StreamMeasurement();
    StreamMeasurement(const StreamMeasurement&) = delete;
    StreamMeasurement& operator=(const StreamMeasurement&) = delete;

    // A whole number of frames at the stream's rate; empty input does nothing.
    void feed(std::span<const float> samples);
    LoudnessMeasurement finish();

    bool needsResampling() const { return needsResampling_; }
    double rateRatio() const { return rateRatio_; }

    // Converts samples from the stream rate to the analysis rate; `final` drains the converter.
    std::vector<float> resample(std::span<const float> samples, bool final);

private:
    Analyzer analyzer_;
    std::unique_ptr<Analyzer> nativePeak_;
    std::int64_t channels_;
    bool needsResampling_;
    double rateRatio_;
    SwrContext* converter_ = nullptr;
};

}  // namespace tarvello::LoudnessAnalyzer
