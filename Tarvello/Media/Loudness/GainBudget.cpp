#include "Tarvello/Media/Loudness/GainBudget.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "Platform/Errors/Cancellation.h"
#include "Tarvello/Media/MediaIOLaneRunner.h"
#include "Tarvello/Media/Export/AudioExportError.h"
#include "Tarvello/Jobs/Resources/SystemPressure.h"
#include "VadeziMixer/Engine/TruePeakLimiter.h"

namespace tarvello {

bool isUnmeasurable(const LoudnessTarget& target, double x) {
    return target.mode == LoudnessTarget::Mode::integratedLUFS && !(x > -69.9 && std::isfinite(x));
}

double effectiveCeiling(const LoudnessTarget& target) {
    return target.truePeakCeiling.value_or(LoudnessAnalyzer::defaultTruePeakCeiling);
}

double gain(const LoudnessTarget& target, const LoudnessMeasurement& m) {
    const double measured = target.mode == LoudnessTarget::Mode::rmsDBFS ? m.rmsDBFS : m.integratedLUFS;
    double g = target.lufs - measured;
    if (target.truePeakLimited) {
        const double limit = effectiveCeiling(target) - m.truePeakDBTP + LoudnessAnalyzer::limiterBudgetDB;
        return g > limit ? limit : g;
    }
    if (target.truePeakCeiling) {
        const double peak = target.peakIsSamplePeak ? m.samplePeakDBFS : m.truePeakDBTP;
        const double predicted = g + peak;
        if (predicted > *target.truePeakCeiling) g -= predicted - *target.truePeakCeiling;
    }
    return g;
}

namespace LoudnessAnalyzer {
namespace {

constexpr double lookAheadMs = 1.5;
constexpr double releaseMs = 120;

TruePeakLimiter makeLimiter(double rate, std::int64_t channels, double ceilingDB) {
    return TruePeakLimiter(rate, static_cast<int>(std::max<std::int64_t>(channels, 1)), ceilingDB, lookAheadMs, releaseMs);
}

double gainReduction(const TruePeakLimiter& limiter) {
    const double a = limiter.minimumDetectorAttenuation;
    return a > 0 ? std::max(-20.0 * std::log10(a), 0.0) : std::numeric_limits<double>::infinity();
}

TrialResult finishTrial(TruePeakLimiter& limiter, StreamMeasurement& stream) {
    const auto tail = limiter.flush();
    stream.feed(tail);
    const LoudnessMeasurement m = stream.finish();
    return {m.integratedLUFS, m.truePeakDBTP, gainReduction(limiter)};
}

// The first audio track's facts, for reading it again; the file must still have one.
Anlauf requireAnlauf(const std::filesystem::path& file, std::stop_token stop) {
    auto anlauf = loadAnlauf(file, stop);
    if (!anlauf) {
        throwIfCancelled(stop);
        throw AudioExportError::noAudioTrack();
    }
    return *anlauf;
}

std::optional<InMemorySource> decodeTrack(const std::filesystem::path& file, const SourceFormat& format,
                                          std::optional<TimeRange> timeRange, std::int64_t expectedFrames,
                                          double rate, std::stop_token stop) {
    auto reader = openTrackReader(file, rate, format.channels, timeRange, stop);
    InMemorySource source{{}, format.channels, rate, format.weights};
    source.samples.reserve(static_cast<std::size_t>(format.channels * expectedFrames));
    while (auto chunk = reader->next(stop)) {
        if (stop.stop_requested()) throw AudioExportError::cancelled();
        source.samples.insert(source.samples.end(), chunk->samples.begin(), chunk->samples.end());
    }
    throwIfReaderStopped(*reader);
    if (source.samples.empty()) return std::nullopt;
    return source;
}

}  // namespace

double outputRate(double nativeRate, const RateChooser& chooser) {
    if (chooser) {
        const double r = chooser(nativeRate);
        if (std::isfinite(r) && r >= 8000 && r <= 768000) return r;
    }
    return analysisRate(nativeRate);
}

std::int64_t frameEstimate(double rate, double seconds) {
    constexpr double limit = 1099511627776.0;  // 2^40
    double product = rate * std::max(seconds, 0.001);
    if (std::isnan(product)) product = 0;
    product = std::clamp(product, -limit, limit);
    return static_cast<std::int64_t>(std::round(product)) + frameEstimateMargin;
}

std::int64_t estimateBytes(std::int64_t channels, std::int64_t frames) {
    std::int64_t bytes = 0;
    if (__builtin_mul_overflow(channels, frames, &bytes) || __builtin_mul_overflow(bytes, std::int64_t{4}, &bytes))
        return std::numeric_limits<std::int64_t>::max();
    return bytes;
}

std::optional<InMemorySource> loadSamples(const std::filesystem::path& file, std::optional<TimeRange> timeRange,
                                          const RateChooser& chooser, std::stop_token stop,
                                          std::optional<std::uint64_t> byteLimit) {
    const Anlauf anlauf = requireAnlauf(file, stop);
    const double seconds = timeRange ? timeRange->duration : anlauf.duration;
    const SourceFormat format = sourceFormat(anlauf.track);
    const double rate = outputRate(format.nativeRate, chooser);
    const std::int64_t frames = frameEstimate(rate, seconds);
    const std::int64_t bytes = estimateBytes(format.channels, frames);
    const std::uint64_t limit = byteLimit.value_or(tarvello::inMemoryByteLimit());
    if (bytes < 0 || static_cast<std::uint64_t>(bytes) > limit) return std::nullopt;
    return runOnMediaIOLane(stop, [&] { return decodeTrack(file, format, timeRange, frames, rate, stop); });
}

TrialResult renderTrial(std::span<const float> samples, std::int64_t channels, const Weights& weights,
                        double sampleRate, double gainDB, double ceilingDB, int attempt, int attempts,
                        const Progress& progress, std::shared_ptr<WorkerCrew> crew) {
    StreamMeasurement stream(channels, weights, sampleRate, std::move(crew));
    TruePeakLimiter limiter = makeLimiter(sampleRate, channels, ceilingDB);
    const std::int64_t limiterChannels = std::max<std::int64_t>(channels, 1);
    const auto g = static_cast<float>(std::pow(10.0, gainDB / 20.0));
    const auto n = static_cast<std::int64_t>(samples.size());
    const std::int64_t block = limiterChannels * trialBlockFrames;
    std::vector<float> scratch(static_cast<std::size_t>(std::min(std::max<std::int64_t>(n, 1), block)));
    for (std::int64_t offset = 0; offset < n; offset += block) {
        const std::int64_t k = std::min(n - offset, block);
        for (std::int64_t i = 0; i < k; ++i)
            scratch[static_cast<std::size_t>(i)] = samples[static_cast<std::size_t>(offset + i)] * g;
        limiter.processFrames(scratch.data(), static_cast<int>(k / limiterChannels));
        stream.feed(std::span<const float>(scratch.data(), static_cast<std::size_t>(k)));
        if (progress)
            progress((static_cast<double>(offset + k) / static_cast<double>(n) + attempt - 1) / attempts);
    }
    return finishTrial(limiter, stream);
}

TrialResult renderTrackTrial(const std::filesystem::path& file, double sampleRate, const SourceFormat& format,
                             std::optional<TimeRange> timeRange, double ceilingDB, double gainDB, double start,
                             double duration, std::stop_token stop, const Progress& progress,
                             std::shared_ptr<WorkerCrew> crew) {
    auto reader = openTrackReader(file, sampleRate, format.channels, timeRange, stop);
    StreamMeasurement stream(format.channels, format.weights, sampleRate, std::move(crew));
    TruePeakLimiter limiter = makeLimiter(sampleRate, format.channels, ceilingDB);
    const std::int64_t limiterChannels = std::max<std::int64_t>(format.channels, 1);
    const auto g = static_cast<float>(std::pow(10.0, gainDB / 20.0));
    double last = -1;
    while (auto chunk = reader->next(stop)) {
        if (stop.stop_requested()) throw AudioExportError::cancelled();
        auto& samples = chunk->samples;
        for (float& x : samples) x *= g;
        limiter.processFrames(samples.data(), static_cast<int>(static_cast<std::int64_t>(samples.size()) / limiterChannels));
        if (!samples.empty()) stream.feed(samples);
        const double fraction = std::min(chunk->time < start ? 0.0 : (chunk->time - start) / duration, 1.0);
        if (fraction - last >= 0.02) {
            if (progress) progress(fraction);
            last = fraction;
        }
    }
    throwIfReaderStopped(*reader);
    return finishTrial(limiter, stream);
}

GainBudgetResult gainBudget(const std::filesystem::path& file, std::optional<TimeRange> timeRange,
                            const LoudnessTarget& target, double measuredLUFS, double measuredTruePeak,
                            const RateChooser& chooser, std::stop_token stop, const Progress& progress,
                            std::optional<std::uint64_t> byteLimit, const ThreadBudget& threads) {
    const double ceiling = effectiveCeiling(target);
    const std::optional<InMemorySource> source = loadSamples(file, timeRange, chooser, stop, byteLimit);
    const MeasurementCrew helpers(threads);
    auto trial = [&](double gainDB, int attempt) -> TrialResult {
        if (source)
            return renderTrial(source->samples, source->channels, source->weights, source->sampleRate, gainDB,
                               ceiling, attempt, maximumTrials, progress, helpers.crew());
        const Anlauf anlauf = requireAnlauf(file, stop);
        const double start = timeRange ? timeRange->start : 0;
        const double duration = std::max(timeRange ? timeRange->duration : anlauf.duration, 0.001);
        const SourceFormat format = sourceFormat(anlauf.track);
        const double rate = outputRate(format.nativeRate, chooser);
        Progress scaled;
        if (progress) scaled = [&](double p) { progress((p + attempt - 1) / maximumTrials); };
        return runOnMediaIOLane(stop, [&] {
            return renderTrackTrial(file, rate, format, timeRange, ceiling, gainDB, start, duration, stop, scaled,
                                    helpers.crew());
        });
    };
    return searchGainBudget(target.lufs, ceiling, measuredLUFS, measuredTruePeak, trial, progress);
}

GainBudgetResult gainBudget(const std::filesystem::path& url, const LoudnessTarget& target,
                            const RateChooser& outputRate, const Progress& progress, bool afterInserts,
                            double integratedLUFS, double truePeakDBTP, std::stop_token stop,
                            const ThreadBudget& threads) {
    const auto report = [&](double p) {
        if (progress) progress(afterInsertsProgress(p, afterInserts));
    };
    const auto result = gainBudget(url, std::nullopt, target, integratedLUFS, truePeakDBTP, outputRate, stop,
                                   [&](double p) { report(0.14 + 0.21 * std::clamp(p, 0.0, 1.0)); }, std::nullopt,
                                   threads);
    report(0.35);
    return result;
}

}  // namespace LoudnessAnalyzer
}  // namespace tarvello
