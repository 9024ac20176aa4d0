#include "Tarvello/Media/Loudness/GainBudget.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <system_error>

#include "Platform/Errors/Cancellation.h"
#include "Tarvello/Media/MediaIOLaneRunner.h"
#include "Tarvello/Media/Export/AudioExportError.h"
#include "Tarvello/Media/Export/ExportStageTypes.h"
#include "Tarvello/Foundation/Resources/SystemPressure.h"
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
    InMemorySource source{{}, format.channels, rate, format.weights, format.nativeRate};
    source.samples.reserve(static_cast<std::size_t>(format.channels * expectedFrames));
    LoudnessTrackReader::Chunk chunk;
    while (reader->next(chunk, stop)) {
        if (stop.stop_requested()) throw AudioExportError::cancelled();
        // Silenced as read, before any trial's gain, as the writers read them.
        repairInvalidSamples(chunk.samples);
        source.samples.insert(source.samples.end(), chunk.samples.begin(), chunk.samples.end());
    }
    throwIfReaderStopped(*reader);
    if (source.samples.empty()) return std::nullopt;
    return source;
}

// Multiplies every sample by `gain` as the writers do; false when one is not
// finite after it (the writers' repair would then change it).
bool applyGainFindingNonFinite(std::span<float> samples, float gain) {
    bool finite = true;
    for (float& x : samples) {
        x *= gain;
        finite &= std::isfinite(x);
    }
    return finite;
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

namespace {

// Blocks of frames whose readings a limiter at its ceiling cannot act on.
struct QuietBlocks {
    static constexpr std::int64_t frames = 4096;
    std::vector<bool> loud;  // per block of the source: its readings matter
    bool matters(std::int64_t frame) const {
        const auto block = static_cast<std::size_t>(frame / frames);
        return block >= loud.size() || loud[block];
    }
};

// The detector's readings of frames [0, frames) at `samples`, in pieces on the
// crew; `before` frames precede them there (the pieces that start near 0 warm
// up on them) and are all there is before them when under the detector's memory.
// With `quiet`, the blocks it holds quiet read 0 instead; frame 0 is the
// source's frame `first`.
void readPeakPieces(const float* samples, std::int64_t before, std::int64_t frames, std::int64_t width,
                    double sampleRate, const std::shared_ptr<WorkerCrew>& crew, std::stop_token stop, float* peaks,
                    const QuietBlocks* quiet = nullptr, std::int64_t first = 0) {
    const std::int64_t memory = makeLimiter(sampleRate, width, 0).detectionMemoryFrames();
    // Readings depend only on the last `memory` frames, so pieces that first
    // read that much before their start give what one pass would.
    const int threads = crew ? crew->threads() : 1;
    const std::int64_t piece = std::max<std::int64_t>(peakPieceFrames, (frames + 4 * threads - 1) / (4 * threads));
    auto readPiece = [&](std::int64_t start) {
        if (stop.stop_requested()) return;
        const std::int64_t end = std::min(frames, start + piece);
        std::optional<TruePeakLimiter> limiter;
        std::int64_t readTo = -1;  // where the limiter's readings go on
        std::vector<float> discarded;
        for (std::int64_t at = start; at < end;) {
            std::int64_t next = end;
            if (quiet)
                next = std::min(end, ((first + at) / QuietBlocks::frames + 1) * QuietBlocks::frames - first);
            if (quiet && !quiet->matters(first + at)) {
                std::fill(peaks + at, peaks + next, 0.0f);
                at = next;
                continue;
            }
            if (readTo != at) {
                // The ceiling does not enter the detector's readings.
                limiter.emplace(makeLimiter(sampleRate, width, 0));
                const std::int64_t warm = std::min(at + before, memory);
                discarded.resize(static_cast<std::size_t>(std::max<std::int64_t>(warm, 1)));
                limiter->readPeaks(samples + (at - warm) * width, static_cast<int>(warm), discarded.data());
            }
            limiter->readPeaks(samples + at * width, static_cast<int>(next - at), peaks + at);
            readTo = at = next;
        }
    };
    if (!crew || frames <= piece) {
        for (std::int64_t start = 0; start < frames; start += piece) readPiece(start);
    } else {
        WorkerCrew::Group group;
        for (std::int64_t start = 0; start < frames; start += piece) crew->submit(group, [&, start] { readPiece(start); });
        crew->wait(group);
    }
}

// The readings of the silence that flushes the detector after the frames
// that end at `end`, `before` of them readable.
std::vector<float> readTailPeaks(const float* end, std::int64_t before, std::int64_t width, double sampleRate) {
    TruePeakLimiter limiter = makeLimiter(sampleRate, width, 0);
    const std::int64_t warm = std::min<std::int64_t>(before, limiter.detectionMemoryFrames());
    const std::int64_t latency = limiter.latencyFrames();
    std::vector<float> discarded(static_cast<std::size_t>(std::max<std::int64_t>(warm, 1)));
    limiter.readPeaks(end - warm * width, static_cast<int>(warm), discarded.data());
    const std::vector<float> silence(static_cast<std::size_t>(latency * width), 0.0f);
    std::vector<float> peaks(static_cast<std::size_t>(latency));
    limiter.readPeaks(silence.data(), static_cast<int>(latency), peaks.data());
    return peaks;
}

// A trial's source delivered other frames than the readings were taken of.
struct ReadingsOutOfStep {};

}  // namespace

std::vector<float> readLimiterPeaks(std::span<const float> samples, std::int64_t channels, double sampleRate,
                                    const std::shared_ptr<WorkerCrew>& crew, std::stop_token stop) {
    const std::int64_t width = std::max<std::int64_t>(channels, 1);
    const std::int64_t frames = static_cast<std::int64_t>(samples.size()) / width;
    std::vector<float> peaks(static_cast<std::size_t>(frames));
    readPeakPieces(samples.data(), 0, frames, width, sampleRate, crew, stop, peaks.data());
    if (stop.stop_requested()) throw AudioExportError::cancelled();
    const auto tail = readTailPeaks(samples.data() + frames * width, frames, width, sampleRate);
    peaks.insert(peaks.end(), tail.begin(), tail.end());
    return peaks;
}


namespace {

// Why readTrackPeaksInto stopped before the end.
enum class PeakReading { complete, nonFinite, tooLong };

// The detector's readings of a track read from the file, in order into `sink`
// a gathering at a time (read in pieces on the crew), then those of the
// silence that flushes it. Samples that hold no sound read as 0 (`foundNaN`
// tells); with `gain` every sample is then taken times it, and one not finite
// after it ends the reading. More than
// `frameLimit` frames end it too.
PeakReading readTrackPeaksInto(const std::filesystem::path& file, double sampleRate, const SourceFormat& format,
                               std::optional<TimeRange> timeRange, std::int64_t frameLimit,
                               const std::shared_ptr<WorkerCrew>& crew, std::stop_token stop,
                               std::optional<float> gain, const QuietBlocks* quiet,
                               const std::function<void(std::span<const float>)>& sink, bool* foundNaN = nullptr) {
    auto reader = openTrackReader(file, sampleRate, format.channels, timeRange, stop);
    const std::int64_t width = std::max<std::int64_t>(format.channels, 1);
    const std::int64_t memory = makeLimiter(sampleRate, width, 0).detectionMemoryFrames();
    const int threads = crew ? crew->threads() : 1;
    // Frames gathered before the crew reads them: a few pieces for each thread.
    const std::int64_t gather = peakPieceFrames * 4 * threads;
    std::vector<float> gathered;
    std::int64_t done = 0;
    std::vector<float> window;  // `history` frames already read, then those to read
    std::int64_t history = 0;
    auto readGathered = [&] {
        const std::int64_t frames = static_cast<std::int64_t>(window.size()) / width - history;
        gathered.resize(static_cast<std::size_t>(frames));
        readPeakPieces(window.data() + history * width, history, frames, width, sampleRate, crew, stop,
                       gathered.data(), quiet, done);
        if (stop.stop_requested()) throw AudioExportError::cancelled();
        sink(gathered);
        done += frames;
        const std::int64_t keep = std::min(memory, history + frames);
        window.erase(window.begin(), window.end() - keep * width);
        history = keep;
    };
    if (foundNaN) *foundNaN = false;
    LoudnessTrackReader::Chunk chunk;
    while (reader->next(chunk, stop)) {
        if (stop.stop_requested()) throw AudioExportError::cancelled();
        // Silenced before the gain, as the writers silence them.
        if (repairInvalidSamples(chunk.samples) > 0 && foundNaN) *foundNaN = true;
        if (gain && !applyGainFindingNonFinite(chunk.samples, *gain)) return PeakReading::nonFinite;
        window.insert(window.end(), chunk.samples.begin(), chunk.samples.end());
        if (static_cast<std::int64_t>(window.size()) / width - history >= gather) readGathered();
        if (done > frameLimit) return PeakReading::tooLong;
    }
    throwIfReaderStopped(*reader);
    readGathered();
    if (done > frameLimit) return PeakReading::tooLong;
    sink(readTailPeaks(window.data() + history * width, history, width, sampleRate));
    return PeakReading::complete;
}

std::optional<std::vector<float>> readTrackPeaksOf(const std::filesystem::path& file, double sampleRate,
                                                   const SourceFormat& format, std::optional<TimeRange> timeRange,
                                                   std::uint64_t byteLimit, const std::shared_ptr<WorkerCrew>& crew,
                                                   std::stop_token stop, std::optional<float> gain,
                                                   const QuietBlocks* quiet) {
    std::vector<float> peaks;
    const auto limit = static_cast<std::int64_t>(std::min<std::uint64_t>(byteLimit / sizeof(float), 1ull << 62));
    const auto append = [&](std::span<const float> values) { peaks.insert(peaks.end(), values.begin(), values.end()); };
    if (readTrackPeaksInto(file, sampleRate, format, timeRange, limit, crew, stop, gain, quiet, append) !=
        PeakReading::complete)
        return std::nullopt;
    return peaks;
}

}  // namespace

std::optional<std::vector<float>> readTrackLimiterPeaks(const std::filesystem::path& file, double sampleRate,
                                                        const SourceFormat& format, std::optional<TimeRange> timeRange,
                                                        std::uint64_t byteLimit,
                                                        const std::shared_ptr<WorkerCrew>& crew,
                                                        std::stop_token stop, std::optional<float> gain) {
    return readTrackPeaksOf(file, sampleRate, format, timeRange, byteLimit, crew, stop, gain, nullptr);
}

TrialResult renderTrial(std::span<const float> samples, std::int64_t channels, const Weights& weights,
                        double sampleRate, double gainDB, double ceilingDB, int attempt, int attempts,
                        const Progress& progress, std::shared_ptr<WorkerCrew> crew, std::span<const float> peaks,
                        LoudnessTruePeakPrecision precision) {
    const std::int64_t limiterChannels = std::max<std::int64_t>(channels, 1);
    // The trim is set from the output's high-precision true peak.
    StreamMeasurement stream(channels, weights, sampleRate, std::move(crew), precision);
    TruePeakLimiter limiter = makeLimiter(sampleRate, channels, ceilingDB);
    const auto g = static_cast<float>(std::pow(10.0, gainDB / 20.0));
    const auto n = static_cast<std::int64_t>(samples.size());
    const std::int64_t block = limiterChannels * trialBlockFrames;
    std::vector<float> scratch(static_cast<std::size_t>(std::min(std::max<std::int64_t>(n, 1), block)));
    for (std::int64_t offset = 0; offset < n; offset += block) {
        const std::int64_t k = std::min(n - offset, block);
        const float* in = samples.data() + offset;
        for (std::int64_t i = 0; i < k; ++i) scratch[static_cast<std::size_t>(i)] = in[i] * g;
        const int frames = static_cast<int>(k / limiterChannels);
        if (peaks.empty()) {
            repairInvalidSamples(std::span<float>(scratch.data(), static_cast<std::size_t>(k)));
            limiter.processFrames(scratch.data(), frames);
        } else {
            limiter.processFramesWithPeaks(scratch.data(), peaks.data() + offset / limiterChannels, g, frames);
        }
        stream.feed(std::span<const float>(scratch.data(), static_cast<std::size_t>(k)));
        if (progress)
            progress((static_cast<double>(offset + k) / static_cast<double>(n) + attempt - 1) / attempts);
    }
    if (!peaks.empty()) {
        stream.feed(limiter.flushWithPeaks(peaks.data() + n / limiterChannels, g));
        const LoudnessMeasurement m = stream.finish();
        return {m.integratedLUFS, m.truePeakDBTP, gainReduction(limiter)};
    }
    return finishTrial(limiter, stream);
}

double trialGainReduction(float largestReading, double gainDB, double sampleRate, std::int64_t channels,
                          double ceilingDB) {
    const float ceiling = makeLimiter(sampleRate, channels, ceilingDB).ceilingLinear();
    const auto g = static_cast<float>(std::pow(10.0, gainDB / 20.0));
    // As the limiter takes each reading, and as gainReduction reads the result.
    const float peak = largestReading * g;
    const float a = std::min(1.0f, ceiling < peak ? ceiling / peak : 1.0f);
    return a > 0 ? std::max(-20.0 * std::log10(static_cast<double>(a)), 0.0) : std::numeric_limits<double>::infinity();
}

namespace {

// The readings a trial limits with: none, in memory, or in a scratch file.
struct TrialPeaks {
    std::span<const float> memory;
    const ReadingsStore* stored = nullptr;
    std::int64_t size() const { return stored ? stored->size() : static_cast<std::int64_t>(memory.size()); }
    bool empty() const { return size() == 0; }
    const float* range(std::int64_t first, std::int64_t count, std::vector<float>& buffer) const {
        if (!stored) return memory.data() + first;
        buffer.resize(static_cast<std::size_t>(count));
        stored->read(first, buffer);
        return buffer.data();
    }
};

TrialResult renderTrackTrialWith(const std::filesystem::path& file, double sampleRate, const SourceFormat& format,
                                 std::optional<TimeRange> timeRange, double ceilingDB, double gainDB, double start,
                                 double duration, std::stop_token stop, const Progress& progress,
                                 std::shared_ptr<WorkerCrew> crew, const TrialPeaks& peaks) {
    auto reader = openTrackReader(file, sampleRate, format.channels, timeRange, stop);
    StreamMeasurement stream(format.channels, format.weights, sampleRate, std::move(crew),
                             LoudnessTruePeakPrecision::high);
    TruePeakLimiter limiter = makeLimiter(sampleRate, format.channels, ceilingDB);
    const std::int64_t limiterChannels = std::max<std::int64_t>(format.channels, 1);
    const auto g = static_cast<float>(std::pow(10.0, gainDB / 20.0));
    const std::int64_t readFrames = peaks.size() - limiter.latencyFrames();
    std::vector<float> buffer;
    std::int64_t done = 0;
    double last = -1;
    LoudnessTrackReader::Chunk chunk;
    while (reader->next(chunk, stop)) {
        if (stop.stop_requested()) throw AudioExportError::cancelled();
        auto& samples = chunk.samples;
        repairInvalidSamples(samples);
        for (float& x : samples) x *= g;
        const std::int64_t frames = static_cast<std::int64_t>(samples.size()) / limiterChannels;
        if (peaks.empty()) {
            limiter.processFrames(samples.data(), static_cast<int>(frames));
        } else {
            if (done + frames > readFrames) throw ReadingsOutOfStep{};
            limiter.processFramesWithPeaks(samples.data(), peaks.range(done, frames, buffer), g,
                                           static_cast<int>(frames));
            done += frames;
        }
        if (!samples.empty()) stream.feed(samples);
        const double fraction = std::min(chunk.time < start ? 0.0 : (chunk.time - start) / duration, 1.0);
        if (fraction - last >= 0.02) {
            if (progress) progress(fraction);
            last = fraction;
        }
    }
    throwIfReaderStopped(*reader);
    if (peaks.empty()) return finishTrial(limiter, stream);
    if (done != readFrames) throw ReadingsOutOfStep{};
    stream.feed(limiter.flushWithPeaks(peaks.range(done, limiter.latencyFrames(), buffer), g));
    const LoudnessMeasurement m = stream.finish();
    return {m.integratedLUFS, m.truePeakDBTP, gainReduction(limiter)};
}

// The blocks where a limiter at `ceiling` may act on readings of the source at
// `gain`, from its readings at 0 dB. Those scale with the gain to within a
// rounding of 1e-5 of the largest sample the detector sees (the readings of
// the last `memory` frames hold it): a block whose readings at 0 dB stay a
// thousandth under the ceiling after the gain reads under it at the gain.
QuietBlocks storedQuietBlocks(const ReadingsStore& unscaled, std::int64_t frames, std::int64_t memory, float gain,
                              float ceiling) {
    QuietBlocks quiet;
    const std::int64_t blocks = (frames + QuietBlocks::frames - 1) / QuietBlocks::frames;
    quiet.loud.resize(static_cast<std::size_t>(blocks));
    std::vector<float> window;
    for (std::int64_t b = 0; b < blocks; ++b) {
        const std::int64_t from = std::max<std::int64_t>(b * QuietBlocks::frames - memory, 0);
        const std::int64_t to = std::min(frames, (b + 1) * QuietBlocks::frames);
        window.resize(static_cast<std::size_t>(to - from));
        unscaled.read(from, window);
        const float largest = *std::max_element(window.begin(), window.end());
        quiet.loud[static_cast<std::size_t>(b)] =
            !(static_cast<double>(largest) * gain * 1.001 < static_cast<double>(ceiling));
    }
    return quiet;
}

// The readings of a track into a new scratch file; none when it cannot be
// written (the trials and the writer then read their own) or the reading
// stopped short (`result` tells why).
std::shared_ptr<ReadingsStore> storeTrackPeaks(const std::filesystem::path& file, double sampleRate,
                                               const SourceFormat& format, std::optional<TimeRange> timeRange,
                                               std::int64_t frameLimit, const std::shared_ptr<WorkerCrew>& crew,
                                               std::stop_token stop, std::optional<float> gain,
                                               const QuietBlocks* quiet, bool* foundNaN, PeakReading& result) {
    std::shared_ptr<ReadingsStore> store;
    try {
        store = std::make_shared<ReadingsStore>();
        result = readTrackPeaksInto(file, sampleRate, format, timeRange, frameLimit, crew, stop, gain, quiet,
                                    [&](std::span<const float> values) { store->append(values); }, foundNaN);
        if (result != PeakReading::complete) return nullptr;
        store->finish();
    } catch (const std::system_error&) {
        result = PeakReading::tooLong;
        return nullptr;
    }
    return store;
}

}  // namespace

TrialResult renderTrackTrial(const std::filesystem::path& file, double sampleRate, const SourceFormat& format,
                             std::optional<TimeRange> timeRange, double ceilingDB, double gainDB, double start,
                             double duration, std::stop_token stop, const Progress& progress,
                             std::shared_ptr<WorkerCrew> crew, std::span<const float> peaks) {
    return renderTrackTrialWith(file, sampleRate, format, timeRange, ceilingDB, gainDB, start, duration, stop,
                                progress, std::move(crew), TrialPeaks{peaks});
}

GainBudgetResult gainBudget(const std::filesystem::path& file, std::optional<TimeRange> timeRange,
                            const LoudnessTarget& target, double measuredLUFS, double measuredTruePeak,
                            const RateChooser& chooser, std::stop_token stop, const Progress& progress,
                            std::optional<std::uint64_t> byteLimit, const ThreadBudget& threads,
                            std::shared_ptr<const LimiterReadings>* writerReadings) {
    const double ceiling = effectiveCeiling(target);
    const std::uint64_t limit = byteLimit.value_or(tarvello::inMemoryByteLimit());
    if (writerReadings) writerReadings->reset();
    const std::optional<FileSnapshot> snapshot = writerReadings ? fileSnapshot(file) : std::nullopt;
    const Anlauf anlauf = requireAnlauf(file, stop);
    const SourceFormat format = sourceFormat(anlauf.track);
    const double rate = outputRate(format.nativeRate, chooser);
    const std::int64_t estimate = frameEstimate(rate, timeRange ? timeRange->duration : anlauf.duration);
    const std::int64_t width = std::max<std::int64_t>(format.channels, 1);
    const MeasurementCrew helpers(threads);
    // Every trial reads the source from the file again, so memory stays what
    // a few blocks take however long the programme is. One reading of the
    // detector serves every trial's gain; it waits in a scratch file, and is
    // taken where it always was (where it fitted in memory, beside the
    // samples when those fitted too), so the search comes to the same gains.
    const std::int64_t sampleBytes = estimateBytes(format.channels, estimate);
    const bool samplesFitted = sampleBytes >= 0 && static_cast<std::uint64_t>(sampleBytes) <= limit;
    std::shared_ptr<ReadingsStore> peaks;
    bool foundNaN = false;
    if (samplesFitted || static_cast<std::uint64_t>(estimateBytes(1, estimate)) <= limit) {
        PeakReading read = PeakReading::complete;
        const auto frameLimit = static_cast<std::int64_t>(std::min<std::uint64_t>(limit / sizeof(float), 1ull << 62));
        peaks = runOnMediaIOLane(stop, [&] {
            return storeTrackPeaks(file, rate, format, timeRange, samplesFitted ? std::numeric_limits<std::int64_t>::max()
                                                                                : frameLimit,
                                   helpers.crew(), stop, std::nullopt, nullptr, &foundNaN, read);
        });
        const std::int64_t latency = makeLimiter(rate, width, ceiling).latencyFrames();
        const std::int64_t frames = peaks ? peaks->size() - latency : 0;
        // Samples that fitted were read whole: then the readings had to fit beside them.
        if (peaks && samplesFitted && frames > 0) {
            const auto count = static_cast<std::uint64_t>(frames) * static_cast<std::uint64_t>(width);
            if ((count + count / static_cast<std::uint64_t>(width)) * 4 > limit) peaks.reset();
        } else if (peaks && static_cast<std::uint64_t>(frames) > limit / sizeof(float)) {
            peaks.reset();
        }
    }
    const double start = timeRange ? timeRange->start : 0;
    const double duration = std::max(timeRange ? timeRange->duration : anlauf.duration, 0.001);
    auto trial = [&](double gainDB, int attempt) -> TrialResult {
        Progress scaled;
        if (progress) scaled = [&](double p) { progress((p + attempt - 1) / maximumTrials); };
        auto render = [&] {
            return runOnMediaIOLane(stop, [&] {
                return renderTrackTrialWith(file, rate, format, timeRange, ceiling, gainDB, start, duration, stop,
                                            scaled, helpers.crew(), TrialPeaks{{}, peaks.get()});
            });
        };
        try {
            return render();
        } catch (const ReadingsOutOfStep&) {
            // The file no longer reads as it did: the limiter reads its own.
        } catch (const std::system_error&) {
            // The scratch file no longer reads back: the limiter reads its own.
        }
        peaks.reset();
        return render();
    };
    // Every trial limits with the shared readings while they last: a trial
    // whose gain reduction they show over the budget needs no render.
    const auto forecast = [&](double gainDB) -> std::optional<double> {
        if (!peaks) return std::nullopt;
        return trialGainReduction(peaks->largest(), gainDB, rate, width, ceiling);
    };
    const GainBudgetResult result =
        searchGainBudget(target.lufs, ceiling, measuredLUFS, measuredTruePeak, trial, progress, forecast);
    // The trials' readings are of the source at 0 dB and scale with the gain
    // only to within rounding; a writer's limiter must read exactly what it
    // limits, so the writer's readings are taken again at its gain where the
    // limiter can act on them: elsewhere they read 0, which it takes as the
    // readings under its ceiling they are. A source read at another rate goes
    // through another resampler in the writer: it gets none.
    if (!writerReadings || !peaks || foundNaN || timeRange || !snapshot) return result;
    if (format.nativeRate != rate) return result;
    auto readings = std::make_shared<LimiterReadings>();
    readings->file = file;
    readings->snapshot = *snapshot;
    readings->sampleRate = rate;
    readings->gainLinear = static_cast<float>(std::pow(10.0, result.gainDB / 20.0));
    readings->channels = width;
    const TruePeakLimiter shape = makeLimiter(rate, readings->channels, ceiling);
    readings->ceilingLinear = shape.ceilingLinear();
    const std::int64_t latency = shape.latencyFrames();
    try {
        const QuietBlocks quiet = storedQuietBlocks(*peaks, peaks->size() - latency, shape.detectionMemoryFrames(),
                                                    readings->gainLinear, readings->ceilingLinear);
        peaks.reset();
        PeakReading read = PeakReading::complete;
        auto stored = runOnMediaIOLane(stop, [&] {
            return storeTrackPeaks(file, rate, format, timeRange, std::numeric_limits<std::int64_t>::max(),
                                   helpers.crew(), stop, readings->gainLinear, &quiet, nullptr, read);
        });
        if (!stored) return result;
        readings->stored = std::move(stored);
    } catch (const std::system_error&) {
        return result;
    }
    readings->frames = readings->count() - latency;
    if (readings->frames < 0 || fileSnapshot(file) != snapshot) return result;
    *writerReadings = std::move(readings);
    return result;
}

GainBudgetResult gainBudget(const std::filesystem::path& url, const LoudnessTarget& target,
                            const RateChooser& outputRate, const Progress& progress, bool afterInserts,
                            double integratedLUFS, double truePeakDBTP, std::stop_token stop,
                            const ThreadBudget& threads, std::shared_ptr<const LimiterReadings>* writerReadings) {
    const auto report = [&](double p) {
        if (progress) progress(afterInsertsProgress(p, afterInserts));
    };
    const auto result = gainBudget(url, std::nullopt, target, integratedLUFS, truePeakDBTP, outputRate, stop,
                                   [&](double p) { report(0.14 + 0.21 * std::clamp(p, 0.0, 1.0)); }, std::nullopt,
                                   threads, writerReadings);
    report(0.35);
    return result;
}

}  // namespace LoudnessAnalyzer
}  // namespace tarvello
