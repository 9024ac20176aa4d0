#include "Tarvello/Media/Loudness/LoudnessAnalyzer.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <thread>

extern "C" {
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

#include "Platform/Errors/Cancellation.h"
#include "Platform/Files/FileOps.h"
#include "Platform/Files/OpenedFile.h"
#include "Platform/Media/AudioResampler.h"
#include "Platform/Media/MediaAsset.h"
#include "Platform/Media/MediaError.h"
#include "Platform/Media/SoundlessSamples.h"
#include "Platform/Localization/Localization.h"
#include "Tarvello/Media/MediaIOLaneRunner.h"
#include "Tarvello/Media/AIFFPCMInspector.h"
#include "Tarvello/Media/ErsterGewinnt.h"
#include "Tarvello/Media/Export/AudioExportError.h"
#include "Tarvello/Media/Export/ExportStageTypes.h"
#include "Tarvello/Media/Loudness/PCMChunkReader.h"
#include "Tarvello/Media/Multichannel/Kanalbelegung.h"
#include "Tarvello/Media/SoundFileFacts.h"
#include "Tarvello/Media/WAVPCMInspector.h"
#include "Tarvello/Media/StackSumConformError.h"

namespace tarvello::LoudnessAnalyzer {
namespace {

bool within1Hz(double r, std::initializer_list<double> rates) {
    for (double x : rates)
        if (std::abs(r - x) < 1) return true;
    return false;
}

// Frames read from a file's bytes at once: a whole number of the analyzer's
// steps, so that it cuts the programme where one run of it would and measures
// it to the same bits, and few enough that the helpers measure the first runs
// while the rest is read.
constexpr std::size_t directChunkFrames = 8 * readerChunkFrames;

// The first track's facts that a measurement needs, from a file's facts;
// none without a sound track of a rate and channels.
std::optional<Anlauf> anlaufAus(const SoundFileFacts& known) {
    if (!known.track || known.track->sampleRate <= 0 || known.track->channels <= 0) return std::nullopt;
    AudioTrackFacts track;
    track.streamIndex = known.track->index;
    track.sampleRate = known.track->sampleRate;
    track.channels = known.track->channels;
    track.duration = known.seconds().value_or(known.asset.durationSeconds.value_or(0));
    track.weights = known.gewichte();
    return Anlauf{track, track.duration};
}

// The rate a file of `nativeRate` is read and measured at: the one it will be
// written at, where that is one this layer reads; else its own.
double writtenRate(double nativeRate, const RateChooser& writtenAt) {
    if (!writtenAt) return nativeRate;
    const double rate = writtenAt(nativeRate);
    return std::isfinite(rate) && isSupportedSampleRate(rate) ? rate : nativeRate;
}

// A small mono or stereo PCM file measured straight from its bytes, as they
// are read; nothing when it is not read that way (or a read failed on the way),
// or is to be measured at another rate than its own.
std::optional<LoudnessMeasurement> measureDirect(const OpenedFilePtr& file, const Progress& progress,
                                                 const ThreadBudget& threads, bool repair,
                                                 LoudnessTruePeakPrecision precision, const RateChooser& writtenAt,
                                                 const std::stop_token& stop) {
    std::optional<MeasurementCrew> helpers;
    std::optional<Analyzer> analyzer;  // ends before its helpers
    std::vector<float> repaired;
    bool repairHere = false;
    std::optional<std::vector<double>> weights;  // of one or two channels at positions of their own
    // The words that hold no sound, for the facts: every one of them is read here.
    std::int64_t soundless = 0;
    std::int64_t frames = 0;
    const auto take = [&](std::int64_t channels, double rate, std::span<const float> run) {
        soundless += countSoundlessSamples(run);
        frames += std::int64_t(run.size()) / channels;
        if (!analyzer) {
            helpers.emplace(threads);
            analyzer.emplace(static_cast<int>(channels), rate, weights, precision, helpers->crew());
        }
        if (repairHere) {
            repaired.assign(run.begin(), run.end());
            repairInvalidSamples(repaired);
            run = repaired;
        }
        analyzer->process(run);
    };
    // The header is the file's fact, read once with its others; a read that
    // failed after its first runs is measured anew on the general road. The
    // facts may still be read for the row; the wait for them ends with the job.
    const auto facts = SoundFileFacts::find(file, stop);
    if (!facts) return std::nullopt;
    weights = facts->gewichte();
    const std::optional<pcm::SoundData> data = facts->aiff ? std::optional(AIFFPCMInspector::soundData(*facts->aiff))
                                               : facts->wav ? std::optional(WAVPCMInspector::soundData(*facts->wav))
                                                            : std::nullopt;
    if (data && writtenRate(data->sampleRate, writtenAt) != data->sampleRate) return std::nullopt;
    // Integer samples are always numbers: only float ones are copied to be repaired.
    repairHere = repair && data && data->coding == pcm::SampleCoding::wavFloat;
    if (!data || !pcm::streamFrames(*file, *data, directReadLimitBytes, directChunkFrames,
                                    [&](std::span<const float> run) { take(data->channels, data->sampleRate, run); }))
        return std::nullopt;
    facts->heardSoundlessSamples(frames, soundless);
    if (progress) progress(1.0);
    return analyzer->finish();
}

LoudnessMeasurement measureWhole(const std::filesystem::path& file, std::optional<TimeRange> timeRange,
                                 std::stop_token stop, const Progress& progress, const ThreadBudget& threads,
                                 bool repair, LoudnessTruePeakPrecision precision, const RateChooser& writtenAt);

LoudnessMeasurement measureTrackWith(const std::filesystem::path& file, const OpenedFilePtr& opened, double rate,
                                     const SourceFormat& format, std::optional<TimeRange> timeRange, double start,
                                     double duration, std::stop_token stop, const Progress& progress,
                                     std::shared_ptr<WorkerCrew> crew, bool repair, bool decodeAside,
                                     LoudnessTruePeakPrecision precision,
                                     std::optional<double> readRate = std::nullopt);

// The first track's facts as the file's facts tell them, or why they refuse
// its sound (a format the media layer cannot read, a count of channels no file
// holds), in the user's words.
struct AnlaufOderGrund {
    std::optional<Anlauf> anlauf;
    std::optional<std::string> grund;
};

AnlaufOderGrund anlaufOf(const OpenedFilePtr& file, std::stop_token stop) {
    if (stop.stop_requested()) return {};
    try {
        return {anlaufAus(*SoundFileFacts::of(file, stop)), std::nullopt};
    } catch (const MediaError& e) {
        if (e.errorCase() == MediaError::Case::unsupported) return {std::nullopt, e.localizedDescription()};
        return {};
    } catch (...) {
        return {};
    }
}

std::unique_ptr<LoudnessTrackReader> openTrackReaderOf(const std::filesystem::path& file, const OpenedFilePtr& opened,
                                                       double outputRate, std::int64_t channels,
                                                       std::optional<TimeRange> timeRange, std::stop_token stop);

}  // namespace

double analysisRate(double r) {
    if (within1Hz(r, {44100})) return 44100;
    if (within1Hz(r, {48000})) return 48000;
    // Outside the two the K-weighting is designed at the rate itself, as
    // every BS.1770 meter does: sound band-limited there and converted up
    // reads low against it (0.3 LU for pink noise at 8 kHz), and sound above
    // 24 kHz converted down to 48 kHz loses what the meters at its own rate
    // count (0.6 LU for pink noise to 43 kHz at 96 kHz).
    if (r < 44100 || r > 48000) return r;
    return std::abs(r - 44100) <= std::abs(r - 48000) ? 44100 : 48000;
}

std::vector<double> channelWeights(std::int64_t n, const AVChannelLayout* layout) {
    const auto count = static_cast<std::uint32_t>(std::clamp<std::int64_t>(n, 0, std::numeric_limits<std::uint32_t>::max()));
    auto weights = Kanalbelegung::erkenne(layout, count).belegung.gewichte();
    weights.resize(static_cast<std::size_t>(std::max<std::int64_t>(n, 0)), 1.0);
    return weights;
}

std::optional<std::vector<double>> placedWeights(const std::filesystem::path& file, std::int64_t channels,
                                                std::stop_token stop) {
    if (channels < 1) return std::nullopt;
    const auto facts = SoundFileFacts::find(file, std::move(stop));
    if (!facts || !facts->track || facts->track->channels != channels) return std::nullopt;
    return facts->gewichte();
}

SourceFormat sourceFormat(const AudioTrackFacts& track) {
    SourceFormat format;
    if (track.sampleRate <= 0 || track.channels <= 0) return format;
    const std::int64_t c = track.channels;
    if (c < 3) {
        format.channels = c == 2 ? 2 : 1;
        // One or two channels at positions of their own (a centre and its LFE) weigh by them.
        if (track.weights && std::int64_t(track.weights->size()) == c) format.weights = *track.weights;
    } else {
        format.channels = c;
        format.weights = track.weights && std::int64_t(track.weights->size()) == c ? *track.weights
                                                                                   : channelWeights(c, track.layout.get());
        format.useLayout = true;
    }
    format.hasNativeFormat = true;
    format.nativeRate = track.sampleRate;
    return format;
}

std::optional<Anlauf> loadAnlauf(const std::filesystem::path& file, std::stop_token stop) {
    if (stop.stop_requested()) return std::nullopt;
    // The track's facts are the file's, read once: its rate, channels, their
    // weights, and its length as it decodes.
    if (const auto known = SoundFileFacts::find(file, stop))
        if (auto anlauf = anlaufAus(*known)) return anlauf;
    auto facts = LoudnessTrackReader::probe(file, stop);
    if (!facts) return std::nullopt;
    facts->weights = placedWeights(file, facts->channels, stop);
    return Anlauf{*facts, facts->duration};
}

std::unique_ptr<LoudnessTrackReader> openTrackReader(const std::filesystem::path& file, double outputRate,
                                                     std::int64_t channels, std::optional<TimeRange> timeRange,
                                                     std::stop_token stop) {
    return openTrackReaderOf(file, nullptr, outputRate, channels, timeRange, std::move(stop));
}

namespace {

std::unique_ptr<LoudnessTrackReader> openTrackReaderOf(const std::filesystem::path& file, const OpenedFilePtr& opened,
                                                       double outputRate, std::int64_t channels,
                                                       std::optional<TimeRange> timeRange, std::stop_token stop) {
    LoudnessTrackReader::Options options;
    options.opened = opened;
    options.outputRate = outputRate;
    options.maximumChunkFrames = readerChunkFrames;
    options.stop = stop;
    if (timeRange) {
        options.rangeStart = timeRange->start;
        options.rangeLength = timeRange->duration;
    }
    try {
        auto reader = std::make_unique<LoudnessTrackReader>(file, options);
        // The reader keeps the track's channels; a count it cannot deliver is no reader.
        if (reader->channels() != channels) throw AudioExportError::cannotCreateReader();
        return reader;
    } catch (const TrackReadError&) {
        throw AudioExportError::cannotCreateReader();
    } catch (const MediaError& e) {
        throw AudioExportError::failed(e.localizedDescription());
    } catch (const CancellationError&) {
        throw AudioExportError::cancelled();
    }
}

}  // namespace

void throwIfReaderStopped(const LoudnessTrackReader& reader) {
    switch (reader.status()) {
        case LoudnessTrackReader::Status::failed:
            throw AudioExportError::failed(reader.errorText().empty() ? localized("error.reader.generic")
                                                                      : reader.errorText());
        case LoudnessTrackReader::Status::cancelled: throw AudioExportError::cancelled();
        default: return;
    }
}

double afterInsertsProgress(double fraction, bool afterInserts) {
    return afterInserts ? 0.2 + 0.8 * fraction : fraction;
}

LoudnessMeasurement measure(const std::filesystem::path& url, std::stop_token stop, const Progress& progress,
                            bool afterInserts, const ThreadBudget& threads, const RateChooser& writtenAt) {
    throwIfCancelled(stop);
    const auto report = [&](double p) {
        if (progress) progress(afterInsertsProgress(p, afterInserts));
    };
    const auto measurement = measureWhole(url, std::nullopt, stop, [&](double p) { report(0.14 * p); }, threads, true,
                                          LoudnessTruePeakPrecision::high, writtenAt);
    report(0.14);
    return measurement;
}

LoudnessMeasurement measureFile(const std::filesystem::path& file, std::optional<TimeRange> timeRange,
                                std::stop_token stop, const Progress& progress, const ThreadBudget& threads,
                                bool repair, LoudnessTruePeakPrecision precision, const RateChooser& writtenAt) {
    return measureWhole(file, timeRange, stop, progress, threads, repair, precision, writtenAt);
}

LoudnessMeasurement measureTrack(const std::filesystem::path& file, const Anlauf&, double rate,
                                 const SourceFormat& format, std::optional<TimeRange> timeRange, double start,
                                 double duration, std::stop_token stop, const Progress& progress,
                                 std::shared_ptr<WorkerCrew> crew, bool repair, bool decodeAside,
                                 LoudnessTruePeakPrecision precision) {
    return measureTrackWith(file, nullptr, rate, format, timeRange, start, duration, stop, progress, std::move(crew),
                            repair, decodeAside, precision);
}

namespace {

LoudnessMeasurement measureWhole(const std::filesystem::path& file, std::optional<TimeRange> timeRange,
                                 std::stop_token stop, const Progress& progress, const ThreadBudget& threads,
                                 bool repair, LoudnessTruePeakPrecision precision, const RateChooser& writtenAt) {
    throwIfCancelled(stop);
    // Opened once: its facts, its header and its samples are read through this
    // one opening. A pipe or device is refused unread.
    OpenedFilePtr opened;
    try {
        opened = OpenedFile::open(file);
    } catch (const std::system_error& e) {
        if (isNotRegularFileError(e))
            throw AudioExportError::failed(MediaError(MediaError::Case::notRegularFile, file.string()).localizedDescription());
        throw AudioExportError::noAudioTrack();
    }
    if (!timeRange)
        if (auto measured = measureDirect(opened, progress, threads, repair, precision, writtenAt, stop)) return *measured;
    // Coded sound in a WAV was measured on the standard meter, at its own rate,
    // as its facts decoded it to count it.
    // Its measuring may still run on the sound the decode queued: waited for.
    if (!timeRange && precision == LoudnessTruePeakPrecision::standard)
        if (const auto facts = SoundFileFacts::find(opened, stop);
            facts && facts->decodedLoudnessMeasuring && facts->track &&
            writtenRate(facts->track->sampleRate, writtenAt) == facts->track->sampleRate) {
            const auto decoded = facts->decodedLoudness(stop, progress);
            if (stop.stop_requested()) throw AudioExportError::cancelled();
            if (decoded && (repair || !decoded->nonFinite)) {
                if (progress) progress(1.0);
                return decoded->measurement;
            }
        }

    // The track facts load on their own thread; a stop hands over nothing at
    // once, so a stuck probe never keeps the measurement waiting. The loader
    // follows the same stop (every read of it is interrupted) and is joined on
    // every exit: no thread outlives the measurement.
    ErsterGewinnt<AnlaufOderGrund> handOver;
    std::jthread loader(
        [&opened, &handOver](std::stop_token loaderStop) { handOver.liefere(anlaufOf(opened, loaderStop)); });
    std::stop_callback relay(stop, [&loader] { loader.request_stop(); });
    const AnlaufOderGrund found = handOver.wert(stop, AnlaufOderGrund{});
    if (!found.anlauf) {
        if (stop.stop_requested()) throw AudioExportError::cancelled();
        // Sound the media layer refuses to read is said so, naming the file.
        if (found.grund) throw AudioExportError::failed(*found.grund);
        throw AudioExportError::noAudioTrack();
    }
    loader.join();
    const Anlauf& anlauf = *found.anlauf;

    const double start = timeRange ? timeRange->start : 0;
    const double duration = std::max(timeRange ? timeRange->duration : anlauf.duration, 0.001);
    const SourceFormat format = sourceFormat(anlauf.track);
    const double rate = analysisRate(format.nativeRate);
    const std::optional<double> readRate =
        format.hasNativeFormat ? std::optional(writtenRate(format.nativeRate, writtenAt)) : std::nullopt;
    throwIfCancelled(stop);
    // From three threads on, one of them decodes beside the others.
    const bool decodeAside = threads.allowed >= 3;
    const MeasurementCrew helpers({decodeAside ? threads.allowed - 1 : threads.allowed, threads.limiter});
    return runOnMediaIOLane(stop, [&] {
        return measureTrackWith(file, opened, rate, format, timeRange, start, duration, stop, progress, helpers.crew(),
                                repair, decodeAside, precision, readRate);
    });
}

// Chunks a source reads ahead on a thread of its own, so that reading goes on
// while the measuring thread splits and hands out the chunks before. Every
// wait on either side ends within a moment to look at the stops.
class ChunksAhead {
public:
    using Chunk = LoudnessTrackReader::Chunk;
    // Fills the chunk, whose room may be reused; false at the end (or on a stop).
    using Source = std::function<bool(Chunk&, const std::stop_token&)>;

    ChunksAhead(Source source, std::stop_token stop)
        : source_(std::move(source)),
          decoder_([this](std::stop_token own) { decode(own); }),
          relay_(stop, [this] { decoder_.request_stop(); }) {}

    // The next chunk; nothing once the source ends or `stop` is requested.
    std::optional<Chunk> next(const std::stop_token& stop) {
        std::unique_lock lock(mutex_);
        while (chunks_.empty() && !ended_) {
            if (stop.stop_requested()) return std::nullopt;
            changed_.wait_for(lock, kPoll);
        }
        if (chunks_.empty()) {
            if (error_) std::rethrow_exception(error_);
            return std::nullopt;
        }
        Chunk chunk = std::move(chunks_.front());
        chunks_.pop_front();
        lock.unlock();
        changed_.notify_all();
        return chunk;
    }

    // A chunk measured: its room serves a later one.
    void recycle(Chunk&& chunk) {
        const std::lock_guard lock(mutex_);
        if (spare_.size() < kAhead) spare_.push_back(std::move(chunk));
    }

    // Ends the reading thread; the source is the caller's again.
    void end() {
        decoder_.request_stop();
        changed_.notify_all();
        if (decoder_.joinable()) decoder_.join();
    }

    ~ChunksAhead() { end(); }

private:
    static constexpr std::size_t kAhead = 16;
    static constexpr std::chrono::milliseconds kPoll{50};

    void decode(const std::stop_token& own) {
        try {
            for (;;) {
                Chunk chunk;
                {
                    const std::lock_guard lock(mutex_);
                    if (!spare_.empty()) {
                        chunk = std::move(spare_.back());
                        spare_.pop_back();
                    }
                }
                if (!source_(chunk, own)) break;
                std::unique_lock lock(mutex_);
                while (chunks_.size() >= kAhead && !own.stop_requested()) changed_.wait_for(lock, kPoll);
                if (own.stop_requested()) break;
                chunks_.push_back(std::move(chunk));
                lock.unlock();
                changed_.notify_all();
            }
        } catch (...) {
            const std::lock_guard lock(mutex_);
            error_ = std::current_exception();
        }
        {
            const std::lock_guard lock(mutex_);
            ended_ = true;
        }
        changed_.notify_all();
    }

    Source source_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Chunk> chunks_;
    std::vector<Chunk> spare_;
    bool ended_ = false;
    std::exception_ptr error_;
    std::jthread decoder_;
    std::stop_callback<std::function<void()>> relay_;
};

// Tells the facts of `file` the words that hold no sound a measurement found
// in the first `frames` frames, as it read every one of them.
void tellSoundlessSamples(const std::filesystem::path& file, const OpenedFilePtr& opened, std::int64_t frames,
                          std::int64_t soundless, const std::stop_token& stop) {
    if (const auto facts = opened ? SoundFileFacts::find(opened, stop) : SoundFileFacts::known(file))
        facts->heardSoundlessSamples(frames, soundless);
}

LoudnessMeasurement measureTrackWith(const std::filesystem::path& file, const OpenedFilePtr& opened, double rate,
                                     const SourceFormat& format, std::optional<TimeRange> timeRange, double start,
                                     double duration, std::stop_token stop, const Progress& progress,
                                     std::shared_ptr<WorkerCrew> crew, bool repair, bool decodeAside,
                                     LoudnessTruePeakPrecision precision, std::optional<double> readRate) {
    // The track is read at its own rate: a 96 kHz programme keeps the overs that
    // come from above 24 kHz in its true peak, while loudness, RMS and sample
    // peak are measured at the analysis rate. One to be written at another rate
    // is read at that one, as its writer reads it.
    const double nativeRate = format.hasNativeFormat ? format.nativeRate : rate;
    const double readAt = readRate.value_or(nativeRate);
    double last = -1;
    // The words that hold no sound, told to the facts where every one of them was read.
    std::int64_t soundless = 0;
    std::int64_t frames = 0;
    const auto take = [&](StreamMeasurement& stream, std::vector<float>& samples, double time) {
        soundless += repair ? repairInvalidSamples(samples) : countSoundlessSamples(samples);
        frames += std::int64_t(samples.size()) / std::max<std::int64_t>(format.channels, 1);
        stream.feed(samples);
        const double fraction = std::min(time < start ? 0.0 : (time - start) / duration, 1.0);
        if (fraction - last >= 0.01) {
            if (progress) progress(fraction);
            last = fraction;
        }
    };
    // Uncompressed PCM is read from its bytes in the chunks the reader would
    // deliver, so that the analyzer sees the same blocks and the result is the
    // same to the bit; decoding it costs more than measuring it.
    if (!timeRange && format.hasNativeFormat && isSupportedSampleRate(nativeRate) && readAt == nativeRate) {
        if (auto pcm = opened ? PCMChunkReader::open(opened, format.channels, nativeRate, stop)
                              : PCMChunkReader::open(file, format.channels, nativeRate, stop)) {
            StreamMeasurement stream(format.channels, format.weights, nativeRate, crew, precision);
            const auto read = [&pcm, nativeRate](LoudnessTrackReader::Chunk& chunk) {
                chunk.time = static_cast<double>(pcm->framesRead()) / nativeRate;
                return pcm->next(chunk.samples, static_cast<std::size_t>(readerChunkFrames));
            };
            if (decodeAside) {
                // The conversion runs beside the splitting, as decoding does.
                ChunksAhead ahead([&read](LoudnessTrackReader::Chunk& chunk, const std::stop_token&) { return read(chunk); },
                                  stop);
                while (auto chunk = ahead.next(stop)) {
                    take(stream, chunk->samples, chunk->time);
                    ahead.recycle(std::move(*chunk));
                }
                ahead.end();
            } else {
                LoudnessTrackReader::Chunk chunk;
                while (!stop.stop_requested() && read(chunk)) take(stream, chunk.samples, chunk.time);
            }
            if (stop.stop_requested()) throw AudioExportError::cancelled();
            // Nothing left of the sound data is no silence, as for a decoder.
            if (pcm->framesRead() == 0)
                throw AudioExportError::failed(MediaError(MediaError::Case::noSamples, file.string()).localizedDescription());
            tellSoundlessSamples(file, opened, frames, soundless, stop);
            const LoudnessMeasurement measurement = stream.finish();
            if (progress) progress(1.0);
            return measurement;
        }
    }
    auto reader = openTrackReaderOf(file, opened, readAt, format.channels, timeRange, stop);
    StreamMeasurement stream(format.channels, format.weights, readAt, crew, precision);
    if (decodeAside) {
        // With helpers measuring, decoding on this thread too would hold them up.
        ChunksAhead ahead(
            [&reader](LoudnessTrackReader::Chunk& chunk, const std::stop_token& own) { return reader->next(chunk, own); },
            stop);
        while (auto chunk = ahead.next(stop)) {
            take(stream, chunk->samples, chunk->time);
            ahead.recycle(std::move(*chunk));
        }
        ahead.end();
        if (stop.stop_requested()) throw AudioExportError::cancelled();
    } else {
        LoudnessTrackReader::Chunk chunk;
        while (reader->next(chunk, stop)) {
            if (stop.stop_requested()) throw AudioExportError::cancelled();
            take(stream, chunk.samples, chunk.time);
        }
    }
    throwIfReaderStopped(*reader);
    // Decoded at its own rate from its start, its words are those the facts count.
    if (!timeRange && readAt == nativeRate) tellSoundlessSamples(file, opened, frames, soundless, stop);
    const LoudnessMeasurement measurement = stream.finish();
    if (progress) progress(1.0);
    return measurement;
}

}  // namespace

StreamMeasurement::StreamMeasurement(std::int64_t channels, Weights weights, double sampleRate,
                                     std::shared_ptr<WorkerCrew> crew, LoudnessTruePeakPrecision precision)
    // At the analysis rate one analyzer reads the true peak too, at the
    // precision asked: a second one would only repeat the loudness.
    : analyzer_(static_cast<int>(channels), analysisRate(sampleRate), weights,
                sampleRate != analysisRate(sampleRate) ? LoudnessTruePeakPrecision::standard : precision, crew),
      channels_(channels),
      needsResampling_(sampleRate != analysisRate(sampleRate)),
      rateRatio_(analysisRate(sampleRate) / sampleRate) {
    if (!isSupportedSampleRate(sampleRate)) throw StackSumConformError::converterSetupFailed();
    if (!needsResampling_) return;
    if (channels < 1 || channels > 64) throw StackSumConformError::converterSetupFailed();
    nativePeak_ = std::make_unique<Analyzer>(static_cast<int>(channels), sampleRate, weights, precision, crew);
    AVChannelLayout layout{};
    av_channel_layout_default(&layout, static_cast<int>(channels));
    const int made = swr_alloc_set_opts2(&converter_, &layout, AV_SAMPLE_FMT_FLT,
                                         static_cast<int>(analysisRate(sampleRate)), &layout, AV_SAMPLE_FMT_FLT,
                                         static_cast<int>(std::lround(sampleRate)), 0, nullptr);
    av_channel_layout_uninit(&layout);
    if (made < 0 || !converter_) throw StackSumConformError::converterSetupFailed();
    // The mastering-grade converter: soxr at its highest precision.
    av_opt_set_int(converter_, "resampler", SWR_ENGINE_SOXR, 0);
    av_opt_set_int(converter_, "precision", 33, 0);
    if (swr_init(converter_) < 0) {
        swr_free(&converter_);
        throw StackSumConformError::converterSetupFailed();
    }
}

StreamMeasurement::~StreamMeasurement() { swr_free(&converter_); }

std::vector<float> StreamMeasurement::resample(std::span<const float> samples, bool final) {
    // At its analysis rate a stream has no converter and nothing to convert.
    if (!converter_) return final ? std::vector<float>{} : std::vector<float>(samples.begin(), samples.end());
    const auto frames = static_cast<std::int64_t>(samples.size()) / channels_;
    std::vector<float> out;
    if (!final && frames == 0) return out;  // no input must never flush the converter
    if (frames > std::numeric_limits<int>::max()) throw StackSumConformError::converterSetupFailed();
    const std::uint8_t* input[] = {reinterpret_cast<const std::uint8_t*>(samples.data())};
    bool first = true;
    // Draining may take more than one call when the filter tail exceeds the buffer.
    for (;;) {
        const double capacity = std::max(std::floor(rateRatio_ * static_cast<double>(frames)) + 4096, 1024.0);
        if (capacity > std::numeric_limits<int>::max()) throw StackSumConformError::converterSetupFailed();
        const auto cap = static_cast<int>(capacity);
        const std::size_t offset = out.size();
        out.resize(offset + static_cast<std::size_t>(cap) * static_cast<std::size_t>(channels_));
        std::uint8_t* output[] = {reinterpret_cast<std::uint8_t*>(out.data() + offset)};
        const bool withInput = first && !final && frames > 0;
        const int n = swr_convert(converter_, output, cap, withInput ? input : nullptr,
                                  withInput ? static_cast<int>(frames) : 0);
        if (n < 0) throw StackSumConformError::decodeFailed(ffmpegErrorText(n));
        out.resize(offset + static_cast<std::size_t>(n) * static_cast<std::size_t>(channels_));
        first = false;
        if (!final || n == 0) break;
    }
    return out;
}

void StreamMeasurement::feed(std::span<const float> samples) {
    if (samples.empty()) return;
    if (!needsResampling_) {
        analyzer_.process(samples);
    } else {
        const auto converted = resample(samples, false);
        if (!converted.empty()) analyzer_.process(converted);
    }
    if (nativePeak_) nativePeak_->process(samples);
}

LoudnessMeasurement StreamMeasurement::finish() {
    if (needsResampling_) {
        const auto tail = resample({}, true);
        if (!tail.empty()) analyzer_.process(tail);
    }
    LoudnessMeasurement m = analyzer_.finish();
    if (nativePeak_) m.truePeakDBTP = nativePeak_->finish().truePeakDBTP;
    return m;
}

}  // namespace tarvello::LoudnessAnalyzer
