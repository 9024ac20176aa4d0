#include "Tarvello/Media/Export/AudioConversion.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <exception>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <numbers>
#include <span>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <unistd.h>

#include "Platform/Files/FileOps.h"
#include "Platform/Localization/Localization.h"
#include "Platform/Media/SampleReader.h"
#include "Platform/Media/SegmentedAACEncoder.h"
#include "Platform/Media/SegmentedEncoder.h"
#include "Platform/Text/PlainNumbers.h"
#include "Tarvello/Foundation/Output/OutputTransaction.h"
#include "Tarvello/Foundation/Workspace/TestIsolation.h"
#include "Tarvello/Media/AACEncoderCapabilities.h"
#include "Tarvello/Media/Export/AudioExportError.h"
#include "Tarvello/Media/Export/MP3Writer.h"
#include "Tarvello/Media/Export/OpenAudioWriter.h"
#include "Tarvello/Media/Export/OpusOutputGain.h"
#include "Tarvello/Media/Export/PCMWavWriters.h"
#include "Tarvello/Media/Export/PassageDraws.h"
#include "Tarvello/Media/Export/SamplePump.h"
#include "Tarvello/Media/Export/StereoReadMatrix.h"
#include "Tarvello/Media/Loudness/LevelText.h"
#include "Tarvello/Media/Loudness/LoudnessAnalyzer.h"
#include "Tarvello/Media/Loudness/LoudnessTrackReader.h"
#include "Tarvello/Media/Loudness/MeasurementCrew.h"
#include "Tarvello/Media/MediaIO.h"
#include "Tarvello/Media/MediaIOLaneRunner.h"
#include "Tarvello/Media/Multichannel/Kanalbelegung.h"
#include "Tarvello/Media/SoundFileFacts.h"
#include "VadeziMixer/Engine/VadeziSignalBuffer.h"

namespace tarvello::AudioExporter {
namespace {

using Kind = AudioConversionPlan::Codec::Kind;

bool isWAVE(const AudioConversionPlan& plan) { return plan.fileTypeRaw == AudioConversionPlan::fileTypeWAVE; }

std::string decibels(double value, int digits = 2) { return levelNumber(value, digits); }

// The true-peak ceiling the plan holds its output under; none without one.
std::optional<double> truePeakCeiling(const AudioConversionPlan& plan) {
    if (!plan.loudness) return std::nullopt;
    const LoudnessTarget& target = *plan.loudness;
    if (target.truePeakLimited) return target.truePeakCeiling.value_or(-0.25);
    if (target.truePeakCeiling && !target.peakIsSamplePeak) return target.truePeakCeiling;
    return std::nullopt;
}

bool isLossy(Kind kind) { return kind == Kind::aac || kind == Kind::mp3 || kind == Kind::oggVorbis || kind == Kind::opus; }

// Encodings a lossy file under a ceiling takes at most, the first included,
// but for one more where nothing held and the codec jumped further than shown.
// The second aims this far under the ceiling, in the middle of the window a
// delivery settles in; the third hedges (lossyHedgeDB).
constexpr int kLossyEncodings = 3;
constexpr double kLossyPeakAimDB = 0.05;
constexpr double kLossyPeakWindowDB = 0.1;
// Pieces raised at once toward the window: one in it is enough.
constexpr int kRaisedPieces = 3;
// How near its target a delivery's level counts as there: a file further under
// it, with room under its ceiling, is raised.
constexpr double kLossyTargetToleranceLU = 0.05;
// How much louder the plain gain's lossy file must be than the limited one's
// to be published instead: a limited file that close to it stands.
constexpr double kPlainLouderLU = 0.09;

// How much further the hedging encoding is lowered where the first went over:
// about the largest jump a codec's decoded peak takes between encodings of
// the same transient material at levels a few tenths of a dB apart. AAC's,
// written without noise substitution, jump by up to 0.3 dB on a limited drum
// mix at 320 kbit/s, Vorbis's by 0.2, MP3's and Opus's by under 0.05.
double lossyHedgeDB(Kind kind) { return kind == Kind::aac || kind == Kind::oggVorbis ? 0.3 : 0.1; }
// The share of one encoding's progress its writing takes; the decoded file's
// measurement the rest.
constexpr double kLossyEncodingShare = 0.8;

}  // namespace

ConversionWriter chooseConversionWriter(const AudioConversionPlan& plan, const WriterChoice& c) {
    switch (plan.codec.kind) {
        case Kind::oggVorbis:
        case Kind::opus:
        case Kind::flac: return ConversionWriter::openAudio;
        case Kind::mp3: return ConversionWriter::mp3;
        case Kind::pcm: {
            const auto format = plan.resolvedPCMFormat(c.source);
            if (format.isFloat && isWAVE(plan)) return ConversionWriter::floatWAV;
            if (isWAVE(plan) && (format.bitDepth == 8 || format.bitDepth == 16 || format.bitDepth == 24) && c.source) {
                const auto& s = *c.source;
                if (c.requiresProcessing || c.targetRate != c.sourceRate || !s.isLinearPCM || s.isFloat ||
                    format.bitDepth < s.bitsPerChannel)
                    return ConversionWriter::integerWAV;
            }
            const bool streamRateOK = !c.streamRate || *c.streamRate == c.sourceRate;
            if (c.probed && !c.sourceFormatGiven && !c.requiresProcessing && !c.hasGain && !plan.sampleRate &&
                c.targetRate == c.sourceRate && streamRateOK && c.probed->isLinearPCM && !c.probed->isFloat &&
                c.probed->bitsPerChannel == 32 && c.probed->channels < 3 &&
                format == AudioConversionPlan::PCMFormat{32, false} && isWAVE(plan))
                return ConversionWriter::pcmCopy;
            return ConversionWriter::assetWriter;
        }
        default: return ConversionWriter::assetWriter;
    }
}

std::optional<SourceStreamDescription> streamDescriptionOf(const MediaTrack& track) {
    if (track.sampleRate <= 0 || track.channels <= 0) return std::nullopt;
    return SourceStreamDescription{double(track.sampleRate), track.isPCM, track.isFloat, track.bitsPerSample,
                                   track.channels};
}

std::shared_ptr<const LimiterReadings> readingsForWriter(const std::shared_ptr<const LimiterReadings>& readings,
                                                         const WriterRoad& road) {
    if (!readings || !road.gainLinear) return nullptr;
    const std::string& container = road.containerName;
    const bool wholeFramesFromTheStart = container == "wav" || container == "w64" || container == "aiff";
    if (!road.linearPCM || !wholeFramesFromTheStart || road.folds || road.frameLimit) return nullptr;
    if (road.limiterRate != road.trackRate || readings->sampleRate != road.trackRate) return nullptr;
    if (readings->channels != road.channels || readings->gainLinear != *road.gainLinear) return nullptr;
    if (readings->file != road.input || fileSnapshot(road.input) != readings->snapshot) return nullptr;
    return readings;
}

double mappedProgress(double p, bool afterMeasurement, bool afterInserts) {
    const double q = afterMeasurement ? 0.35 + 0.65 * p : p;
    return afterInserts ? 0.2 + 0.8 * q : q;
}

AudioTrackExtractor::PCMCopyParameters pcmCopyParameters(const MediaTrack& track, const std::filesystem::path& source,
                                                         const std::filesystem::path& url) {
    AudioTrackExtractor::PCMCopyParameters p;
    p.source = source;
    p.trackIndex = track.index;
    p.url = url;
    p.bitsPerSample = track.bitsPerSample;
    p.isFloat = track.isFloat;
    p.channels = track.channels;
    p.sampleRate = track.sampleRate;
    p.bytesPerSample = track.bitsPerSample / 8;
    p.bytesPerFrame = track.channels * p.bytesPerSample;
    p.native = AudioTrackExtractor::storedInterleaved(track);
    p.bigEndian = track.codecName.size() > 2 && track.codecName.ends_with("be");
    auto maskAndOrder = AudioTrackExtractor::waveChannelMaskAndOrder(track);
    p.channelMask = maskAndOrder.mask;
    p.order = maskAndOrder.order;
    return p;
}

namespace {

// One run of the chosen writer into the destination; answers whether it wrote
// samples of 8 bits, whose rounding moves the level and peak the samples had.
// With `oversHanded`, a lossy file's decode for what it keeps beyond full
// scale is left to the measurement that follows, and told whether it is due.
bool convertOnce(const ConvertParameters& parameters, bool* oversHanded = nullptr) {
    const auto& plan = parameters.plan;
    const auto facts = SoundFileFacts::of(parameters.input, parameters.stop);
    const MediaAsset& asset = facts->asset;
    if (!facts->track) throw AudioExportError::noAudioTrack();
    const MediaTrack track = *facts->track;

    const auto probed = streamDescriptionOf(track);
    const std::optional<double> streamRate =
        track.sampleRate > 0 ? std::optional<double>(track.sampleRate) : std::nullopt;
    const auto source = parameters.sourceFormat ? parameters.sourceFormat : probed;
    const double R = probed ? probed->sampleRate : 48000.0;
    const int C = probed ? std::min(probed->channels, 2) : 2;
    double T = plan.sampleRate.value_or(R);
    std::optional<bool> aacHE;
    if (plan.codec.kind == Kind::aac) {
        const auto configuration = AACEncoderCapabilities::configuration(T);
        T = configuration.sampleRate;
        aacHE = configuration.profile == AACEncoderCapabilities::Profile::he;
    }
    const bool rateKept = !plan.sampleRate && T == R && (!streamRate || *streamRate == R);
    const double duration =
        std::max(facts->seconds().value_or(asset.durationSeconds.value_or(track.durationSeconds.value_or(0.0))), 0.001);
    std::optional<std::int64_t> G;
    if (streamRate && *streamRate != R) {
        const double frames = std::round(duration * T);
        if (std::isfinite(frames) && frames >= 0 && frames < 9.2e18) G = std::int64_t(frames);
    }
    const bool repair = source && source->isLinearPCM && source->isFloat;
    NichtEndlichZaehler counter;
    NichtEndlichZaehler* nichtEndlich = repair ? &counter : nullptr;
    // Integer samples hold nothing beyond full scale: what lies there is
    // clipped, and the job says so (a float source's overs, a gain's).
    const bool integerOutput = plan.codec.kind == Kind::flac ||
                               (plan.codec.kind == Kind::pcm && !plan.resolvedPCMFormat(source).isFloat);
    // A lossy file keeps what its filters leave of them, decoded as float; a
    // player that decodes it to integer samples clips that, and the job says
    // so too.
    const bool lossyOutput = plan.codec.kind == Kind::aac || plan.codec.kind == Kind::mp3 ||
                             plan.codec.kind == Kind::opus || plan.codec.kind == Kind::oggVorbis;
    KappungsZaehler clipped;
    KappungsZaehler* kappung = integerOutput || lossyOutput ? &clipped : nullptr;
    const auto matrix = stereoReadMatrix(track, C);
    const std::optional<double> readerRate = rateKept ? std::nullopt : std::optional<double>(T);
    const auto progress = [&parameters](double fraction) {
        if (parameters.progress)
            parameters.progress(mappedProgress(fraction, parameters.afterMeasurement, parameters.afterInserts));
    };
    const auto tagSource = parameters.metadataSource.value_or(parameters.input);

    WriterChoice choice{probed,    source, parameters.sourceFormat.has_value(), parameters.requiresProcessing,
                        parameters.gainLinear.has_value(), T, R, streamRate};
    const ConversionWriter writer = chooseConversionWriter(plan, choice);
    WriterRoad road;
    road.input = parameters.input;
    road.containerName = asset.containerName;
    road.linearPCM = track.isPCM;
    road.trackRate = probed ? R : 0;
    road.channels = C;
    road.folds = matrix.has_value();
    road.limiterRate = writer == ConversionWriter::openAudio ? plan.sampleRate.value_or(R)
                       : writer == ConversionWriter::mp3     ? mp3SampleRate(plan.sampleRate.value_or(R))
                                                             : T;
    road.frameLimit = G.has_value();
    road.gainLinear = parameters.gainLinear;
    const auto readings = readingsForWriter(parameters.limiterReadings, road);
    try {
        switch (writer) {
            case ConversionWriter::openAudio: {
                OpenAudioWriterParameters p;
                p.source = parameters.input;
                p.trackIndex = track.index;
                p.url = parameters.destination;
                p.plan = plan;
                p.ditherRequested = parameters.requiresProcessing;
                p.sourceFormat = source;
                p.channels = C;
                p.matrix = matrix;
                p.sourceSampleRate = R;
                p.gainLinear = parameters.gainLinear;
                p.outputTrim = parameters.outputTrim;
                p.limiterReadings = readings;
                p.duration = duration;
                p.grenzeFrames = G;
                p.nichtEndlich = nichtEndlich;
                p.kappung = kappung;
                p.note = parameters.note;
                p.progress = progress;
                p.stop = parameters.stop;
                p.defaults = parameters.defaults;
                runOnMediaIOLane(parameters.stop, [&] { writeOpenAudio(p); });
                break;
            }
            case ConversionWriter::mp3: {
                MP3WriterParameters p;
                p.source = parameters.input;
                p.trackIndex = track.index;
                p.url = parameters.destination;
                p.sampleRate = plan.sampleRate;
                p.sourceSampleRate = R;
                p.channels = C;
                p.matrix = matrix;
                p.bitrateKbps = plan.codec.bitrateKbps;
                p.loudness = plan.loudness;
                p.outputTrim = parameters.outputTrim;
                p.limiterReadings = readings;
                p.duration = duration;
                p.grenzeFrames = G;
                p.gainLinear = parameters.gainLinear;
                p.nichtEndlich = nichtEndlich;
                p.kappung = kappung;
                if (plan.embedTags) {
                    p.id3Tag = MetadataTags::id3v2TagFromSettings(parameters.tagStore);
                } else if (auto tags = MetadataTags::readSourceTags(tagSource); !tags.isEmpty()) {
                    p.id3Tag = MetadataTags::id3v2Tag(tags);
                }
                p.note = parameters.note;
                p.progress = progress;
                p.stop = parameters.stop;
                runOnMediaIOLane(parameters.stop, [&] { writeMP3(p); });
                break;
            }
            case ConversionWriter::floatWAV:
            case ConversionWriter::integerWAV: {
                PCMWriterParameters p;
                p.source = parameters.input;
                p.trackIndex = track.index;
                p.url = parameters.destination;
                p.channels = C;
                p.matrix = matrix;
                p.readerSampleRate = readerRate;
                p.sampleRate = T;
                p.bitDepth = int(plan.resolvedPCMFormat(source).bitDepth);
                p.loudness = plan.loudness;
                p.outputTrim = parameters.outputTrim;
                p.limiterReadings = readings;
                p.duration = duration;
                p.grenzeFrames = G;
                p.gainLinear = parameters.gainLinear;
                p.nichtEndlich = nichtEndlich;
                p.kappung = kappung;
                p.progress = progress;
                p.stop = parameters.stop;
                p.defaults = parameters.defaults;
                const bool isFloat = writer == ConversionWriter::floatWAV;
                runOnMediaIOLane(parameters.stop, [&] { isFloat ? writeFloatWAV(p) : writeIntegerPCMWAV(p); });
                break;
            }
            case ConversionWriter::pcmCopy: {
                if (!plan.fileTypeRaw) throw AudioExportError::cannotCreateWriter();
                if (!track.isPCM) throw AudioExportError::cannotCreateReader();
                const int bits = track.bitsPerSample;
                const bool bitsAllowed = track.isFloat ? bits == 32 : (bits == 16 || bits == 24 || bits == 32);
                if (track.channels < 1 || track.channels > 32 || track.sampleRate <= 0 || !bitsAllowed)
                    throw AudioExportError::failed(localizedFormat(
                        "error.extract.pcmFormatUnsupported",
                        {std::to_string(bits), std::string(track.isFloat ? "Float" : "Integer")}));
                auto p = pcmCopyParameters(track, parameters.input, parameters.destination);
                p.progress = progress;
                p.duration = duration;
                p.stop = parameters.stop;
                runOnMediaIOLane(parameters.stop, [&] { AudioTrackExtractor::copyPCMToWAV(p); });
                break;
            }
            case ConversionWriter::assetWriter: {
                if (!plan.fileTypeRaw) throw AudioExportError::cannotCreateWriter();
                AssetWriterParameters p;
                p.source = parameters.input;
                p.trackIndex = track.index;
                p.destination = parameters.destination;
                p.plan = plan;
                p.fileType = *plan.fileTypeRaw;
                if (plan.embedTags) {
                    p.metadata = MetadataTags::mpeg4ItemsFromSettings(parameters.tagStore);
                } else if (encodingContainer(p.fileType) == AudioEncodingSettings::Container::m4a) {
                    p.metadata = MetadataTags::sourceMetadataItems(tagSource);
                }
                p.channels = C;
                p.matrix = matrix;
                p.readerSampleRate = readerRate;
                p.sampleRate = T;
                p.aacProfileHE = aacHE;
                p.aacSampleRate = T;
                p.sourceFormat = source;
                p.gainLinear = parameters.gainLinear;
                p.outputTrim = parameters.outputTrim;
                p.passageTrims = parameters.passageTrims;
                p.segmentRecall = parameters.segmentRecall;
                p.limiterReadings = readings;
                p.nichtEndlich = nichtEndlich;
                p.kappung = kappung;
                p.grenzeFrames = G;
                p.duration = duration;
                p.progress = progress;
                p.stop = parameters.stop;
                writeWithAssetWriter(p);
                break;
            }
        }
    } catch (...) {
        counter.reportNonFinite(parameters.note);
        throw;
    }
    counter.reportNonFinite(parameters.note);
    if (integerOutput) clipped.reportClipped(parameters.note);
    else if (oversHanded)
        *oversHanded = clipped.gekappt() > 0 && parameters.note;
    else if (clipped.gekappt() > 0 && parameters.note)
        reportKeptBeyondFullScale(parameters.destination, parameters.note, parameters.stop);
    return plan.codec.kind == Kind::pcm && plan.resolvedPCMFormat(source) == AudioConversionPlan::PCMFormat{8, false};
}

}  // namespace

// A lossy codec reshapes the waveform after the limiter (its filters, its
// quantisation), so the decoded file can peak over the ceiling the samples
// kept, or well under it where its low-pass rounds off the transients, and its
// low-pass takes energy the measurement before it counted. The written file is
// decoded and measured; where it peaks over, or leaves room unused while it
// misses its target, the file is encoded again at another level.
bool mayLowerForPeaks(const AudioConversionPlan& plan) {
    return isLossy(plan.codec.kind) && truePeakCeiling(plan).has_value();
}

bool measuresAfterWriting(const AudioConversionPlan& plan) { return isLossy(plan.codec.kind) && plan.loudness; }

namespace {

// How far one encoding has come (0...1): its writing first, then its measurement.
double withinEncoding(double fraction, bool measuring) {
    return measuring ? kLossyEncodingShare + (1 - kLossyEncodingShare) * fraction : kLossyEncodingShare * fraction;
}

}  // namespace

double lossyPassProgress(const AudioConversionPlan& plan, int pass, double fraction, bool measuring) {
    if (!measuresAfterWriting(plan)) return fraction;
    const int passes = mayLowerForPeaks(plan) ? kLossyEncodings : 1;
    return std::clamp((std::clamp(pass, 0, passes - 1) + withinEncoding(fraction, measuring)) / passes, 0.0, 1.0);
}

void reportKeptBeyondFullScale(const std::filesystem::path& file, const ExportNoteHandler& note, std::stop_token stop) {
    KappungsZaehler kept;
    runOnMediaIOLane(stop, [&] {
        SampleReaderOptions options;
        options.stop = stop;
        SampleReader reader(file, options);
        while (auto chunk = reader.nextChunk()) kept.add(chunk->samples);
    });
    kept.reportBeyondFullScale(note);
}

namespace {

// A decoded file's samples, kept in a nameless scratch file in the chunks the
// reader handed them in, so that a file that decodes to them times a factor
// is measured without decoding it. Unusable once a write failed.
class KeptDecode {
public:
    KeptDecode() {
        try {
            fd_.reset(openNamelessScratchFile());
        } catch (const std::exception&) {
            usable_ = false;
        }
    }
    void add(std::span<const float> samples) {
        if (!usable_) return;
        try {
            writeAll(fd_.get(), std::as_bytes(samples));
            chunks_.push_back(samples.size());
        } catch (const std::system_error&) {
            usable_ = false;
        }
    }
    bool usable() const { return usable_; }
    // Each chunk in turn, read back; false where one does not read back whole.
    bool replay(const std::function<void(std::vector<float>&)>& body) const {
        std::vector<float> chunk;
        off_t at = 0;
        for (const std::size_t size : chunks_) {
            chunk.resize(size);
            const auto bytes = std::as_writable_bytes(std::span<float>(chunk));
            std::size_t done = 0;
            while (done < bytes.size()) {
                const ssize_t n = ::pread(fd_.get(), bytes.data() + done, bytes.size() - done, at + off_t(done));
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) return false;
                done += std::size_t(n);
            }
            at += off_t(bytes.size());
            body(chunk);
        }
        return true;
    }
    double sampleRate = 0;
    std::int64_t channels = 0;
    std::optional<std::vector<double>> weights;

private:
    UniqueFd fd_;
    std::vector<std::size_t> chunks_;
    bool usable_ = true;
};

LoudnessMeasurement measureDecodedKeeping(const std::filesystem::path& file, std::stop_token stop,
                                          const std::function<void(double)>& progress, DecodedLength* length,
                                          KappungsZaehler* overs, KeptDecode* kept) {
    return runOnMediaIOLane(stop, [&] {
        LoudnessTrackReader::Options options;
        options.stop = stop;
        LoudnessTrackReader reader(file, options);
        AudioTrackFacts facts = reader.facts();
        facts.weights = LoudnessAnalyzer::placedWeights(file, facts.channels, stop);
        const auto format = LoudnessAnalyzer::sourceFormat(facts);
        const double rate = reader.outputRate();
        LoudnessAnalyzer::MeasurementCrew crew(LoudnessAnalyzer::processorBudget());
        Analyzer analyzer(int(reader.channels()), rate, format.weights, LoudnessTruePeakPrecision::high, crew.crew());
        const double duration = reader.facts().duration;
        std::int64_t frames = 0;
        if (kept) {
            kept->sampleRate = rate;
            kept->channels = reader.channels();
            kept->weights = format.weights;
        }
        while (auto chunk = reader.next(stop)) {
            if (overs) overs->add(chunk->samples);
            if (kept) kept->add(chunk->samples);
            analyzer.process(chunk->samples);
            frames += std::int64_t(chunk->samples.size()) / reader.channels();
            if (progress && duration > 0) progress(std::clamp(chunk->time / duration, 0.0, 1.0));
        }
        LoudnessAnalyzer::throwIfReaderStopped(reader);
        if (length) *length = DecodedLength{frames, rate, int(reader.channels())};
        LoudnessMeasurement m = analyzer.finish();
        // Loudness is read at an analysis rate: a file at another one is measured as every file is.
        if (rate != LoudnessAnalyzer::analysisRate(rate)) {
            const auto standard = LoudnessAnalyzer::measureFile(file, std::nullopt, stop);
            m.integratedLUFS = standard.integratedLUFS;
            m.rmsDBFS = standard.rmsDBFS;
            m.gatingBlocks = standard.gatingBlocks;
        }
        if (progress) progress(1.0);
        return m;
    });
}

// What a file that decodes to the kept samples times `factor` measures, as
// measureDecoded reads it: the same samples through the same meter in the
// same chunks; none where they do not read back or its loudness would be
// read at another rate.
std::optional<LoudnessMeasurement> measureScaled(const KeptDecode& kept, float factor, std::stop_token stop) {
    if (!kept.usable() || kept.sampleRate != LoudnessAnalyzer::analysisRate(kept.sampleRate)) return std::nullopt;
    return runOnMediaIOLane(stop, [&]() -> std::optional<LoudnessMeasurement> {
        LoudnessAnalyzer::MeasurementCrew crew(LoudnessAnalyzer::processorBudget());
        Analyzer analyzer(int(kept.channels), kept.sampleRate, kept.weights, LoudnessTruePeakPrecision::high, crew.crew());
        const bool whole = kept.replay([&](std::vector<float>& chunk) {
            if (stop.stop_requested()) throw AudioExportError::cancelled();
            for (float& x : chunk) x *= factor;
            analyzer.process(chunk);
        });
        if (!whole) return std::nullopt;
        return analyzer.finish();
    });
}

}  // namespace

LoudnessMeasurement measureDecoded(const std::filesystem::path& file, std::stop_token stop,
                                   const std::function<void(double)>& progress, DecodedLength* length,
                                   KappungsZaehler* overs) {
    return measureDecodedKeeping(file, stop, progress, length, overs, nullptr);
}

namespace {

// The decoded file's high-precision true peak within each zone between
// `bounds` (frames at `rate`), read with a little of the sound either side
// faded in and out, so that a peak at a zone's edge is read as in the whole;
// none where the file holds another count of frames than `totalFrames`.
std::optional<std::vector<double>> measureDecodedZones(const std::filesystem::path& file,
                                                       const std::vector<std::int64_t>& bounds,
                                                       std::int64_t totalFrames, std::stop_token stop) {
    return runOnMediaIOLane(stop, [&]() -> std::optional<std::vector<double>> {
        LoudnessTrackReader::Options options;
        options.stop = stop;
        LoudnessTrackReader reader(file, options);
        const int channels = int(reader.channels());
        const double rate = reader.outputRate();
        const auto context = std::int64_t(0.1 * rate);
        const std::size_t zones = bounds.size() - 1;
        std::vector<double> peaks(zones, -INFINITY);
        std::vector<std::unique_ptr<Analyzer>> meters(zones);
        std::vector<float> piece;
        std::size_t next = 0;  // the first zone not finished
        std::int64_t at = 0;
        const auto finishUpTo = [&](std::int64_t position) {
            for (; next < zones && bounds[next + 1] + context <= position; ++next)
                if (meters[next]) peaks[next] = meters[next]->finish().truePeakDBTP, meters[next].reset();
        };
        while (auto chunk = reader.next(stop)) {
            const auto frames = std::int64_t(chunk->samples.size() / std::size_t(channels));
            for (std::size_t z = next; z < zones && bounds[z] - context < at + frames; ++z) {
                if (bounds[z + 1] <= bounds[z]) continue;
                const std::int64_t from = std::max(at, bounds[z] - context);
                const std::int64_t to = std::min(at + frames, bounds[z + 1] + context);
                if (to <= from) continue;
                if (!meters[z]) meters[z] = std::make_unique<Analyzer>(channels, rate, std::nullopt, LoudnessTruePeakPrecision::high);
                piece.assign(chunk->samples.begin() + std::ptrdiff_t((from - at) * channels),
                             chunk->samples.begin() + std::ptrdiff_t((to - at) * channels));
                for (std::int64_t f = from; f < to; ++f) {
                    const std::int64_t outside = f < bounds[z] ? bounds[z] - f : f >= bounds[z + 1] ? f - bounds[z + 1] + 1 : 0;
                    if (outside == 0) continue;
                    const auto weight = float(0.5 + 0.5 * std::cos(std::numbers::pi * double(outside) / double(context + 1)));
                    for (int c = 0; c < channels; ++c) piece[std::size_t((f - from) * channels + c)] *= weight;
                }
                meters[z]->process(piece);
            }
            at += frames;
            finishUpTo(at);
        }
        LoudnessAnalyzer::throwIfReaderStopped(reader);
        if (at != totalFrames) return std::nullopt;
        finishUpTo(INT64_MAX);
        return peaks;
    });
}

LoudnessMeasurement measureWritten(const std::filesystem::path& written, std::stop_token stop,
                                   const std::function<void(double)>& progress, DecodedLength* length = nullptr,
                                   KappungsZaehler* overs = nullptr, KeptDecode* kept = nullptr) {
    try {
        return measureDecodedKeeping(written, stop, progress, length, overs, kept);
    } catch (...) {
        if (stop.stop_requested()) throw AudioExportError::cancelled();
        throw AudioExportError::failed(localized("error.export.lossyPeakUnmeasured"));
    }
}

double levelOf(const LoudnessTarget& target, const LoudnessMeasurement& m) {
    return target.mode == LoudnessTarget::Mode::rmsDBFS ? m.rmsDBFS : m.integratedLUFS;
}

// The target's level reached by what was delivered, neither short of it nor
// past it by more than the tolerance, whatever the codec.
bool meetsTarget(const LoudnessTarget& target, const LoudnessMeasurement& m) {
    return std::fabs(levelOf(target, m) - target.lufs) <= kLossyTargetToleranceLU;
}

// One encoding and what its decoded file measured.
struct Encoding {
    double lowered = 0;
    LoudnessMeasurement measured;
    DecodedLength length;
    PassageTrims trims;
    // Made to raise a piece into the window: it gains a trace of loudness,
    // so it is better only where it peaks higher.
    bool raisedPiece = false;
};

// An encoding under a registered working name beside the delivery, so that
// a crash leaves it to the start-up cleanup and no file of the user's is ever
// taken; removed unless it was put in the delivery's place.
struct WorkingEncoding {
    std::filesystem::path file;
    explicit WorkingEncoding(const std::filesystem::path& written) {
        file = OutputTransaction::makeWorkingURL(written, *TarvelloTestEnvironment::defaults());
    }
    WorkingEncoding(const WorkingEncoding&) = delete;
    WorkingEncoding& operator=(const WorkingEncoding&) = delete;
    ~WorkingEncoding() {
        std::error_code ignored;
        std::filesystem::remove(file, ignored);
        try {
            OutputTransaction::unregisterWorkingFile(file, *TarvelloTestEnvironment::defaults());
        } catch (const std::exception&) {
            // The start-up cleanup drops an entry whose file is gone.
        }
    }
};

// `level`, a raise from `from` held to the target's shortfall there; from
// one past its target, lowered by at least as much as it went past.
double notPastTarget(const LoudnessTarget& target, const Encoding& from, double level) {
    const double shortfall = target.lufs - levelOf(target, from.measured);
    return std::max(level, from.lowered - shortfall);
}

// The levels of the second and third encodings, from the first: one aimed at
// the middle of the window under the ceiling, one that hedges. Overshoot is
// taken to follow the level dB for dB; the codec's jumps between encodings
// are what the hedge is for. A raise never goes past the target.
std::vector<double> candidateLevels(const LoudnessTarget& target, double ceiling, const Encoding& first, bool held,
                                    double hedge) {
    const double aimed = notPastTarget(target, first, first.lowered + first.measured.truePeakDBTP - (ceiling - kLossyPeakAimDB));
    // Over, the jump the first took over the ceiling is the least the hedge allows for.
    const double over = first.measured.truePeakDBTP - ceiling;
    const double hedged = held ? first.lowered + (aimed - first.lowered) / 2 : aimed + std::max(hedge, over);
    std::vector<double> levels;
    for (const double level : {aimed, hedged}) {
        const bool known = std::fabs(level - first.lowered) < 0.005 ||
                           std::any_of(levels.begin(), levels.end(), [&](double l) { return std::fabs(l - level) < 0.005; });
        if (std::isfinite(level) && !known) levels.push_back(level);
    }
    return levels;
}

// How far a codec's decoded peaks jumped between the encodings made, each
// read at the level it was lowered from: the most any two lay apart. Lowered
// passages only take peaks down, so an encoding of them that peaks higher
// is the codec's jump too.
double jumpAmong(const Encoding& first, const std::vector<std::optional<Encoding>>& candidates) {
    const auto offset = [](const Encoding& e) { return e.measured.truePeakDBTP + e.lowered; };
    double lowest = offset(first), highest = lowest;
    for (const auto& c : candidates)
        if (c) lowest = std::min(lowest, offset(*c)), highest = std::max(highest, offset(*c));
    return highest - lowest;
}

// How far under the ceiling the last encoding is aimed where none before it
// held: the window's foot and the jump the codec was seen to take (at most
// 1.5 dB in all), so that a codec that jumps no further lands in the window.
double lastMargin(double jump) { return kLossyPeakWindowDB - 0.01 + std::clamp(jump, 0.0, 1.5); }

// Where that last one went over all the same, the one made after it instead
// of failing the delivery: the larger of the jump and half as much again as
// the codec's hedge. A codec at a low bit rate jumps by more than two
// encodings show: AAC at 80 kbit/s by 0.4 dB where the first two lay 0.17
// apart.
double hedgedLastMargin(double jump, double hedge) {
    return kLossyPeakWindowDB - 0.01 + std::clamp(std::max(jump, 1.5 * hedge), 0.0, 1.5);
}

// The third level, one after the other, from the first two. A codec's decoded
// peak follows its level dB for dB over steps of a few hundredths of a dB,
// and jumps by up to tenths of a dB (more at low bit rates) between levels
// further apart, as its quantiser takes other decisions; where the two were
// far apart their slope (within reason) says how the peaks moved meanwhile.
// Where one held and the other went over, the third lies between them, on
// the line through both, aimed at the middle of the window: should it jump
// over, the one that held is kept. Where both held short of the window, it
// is raised from the second dB for dB. Where neither held, nothing stands
// behind it: it is lowered the more of the line through both aimed at the
// middle and the second dB for dB aimed under the window's foot by the
// jump the codec was seen to take (lastMargin).
// Never past the target; none where it would repeat a level already encoded.
std::optional<double> thirdLevel(const LoudnessTarget& target, double ceiling, const Encoding& first,
                                 const Encoding& second, double jump) {
    const auto holdsCeiling = [&](const Encoding& e) { return e.measured.truePeakDBTP <= ceiling; };
    double slope = 1.0;
    if (std::fabs(second.lowered - first.lowered) >= 0.05) {
        const double s = (first.measured.truePeakDBTP - second.measured.truePeakDBTP) / (second.lowered - first.lowered);
        if (std::isfinite(s)) slope = std::clamp(s, 0.5, 2.0);
    }
    const double peak = second.measured.truePeakDBTP;
    const double alongLine = second.lowered + (peak - (ceiling - kLossyPeakAimDB)) / slope;
    double next = 0;
    if (holdsCeiling(first) != holdsCeiling(second)) {
        next = alongLine;
        const double lo = std::min(first.lowered, second.lowered), hi = std::max(first.lowered, second.lowered);
        if (!(next > lo && next < hi)) next = (lo + hi) / 2;
    } else if (holdsCeiling(second)) {
        next = second.lowered + peak - (ceiling - kLossyPeakAimDB);
    } else {
        next = std::max(alongLine, second.lowered + peak - (ceiling - lastMargin(jump)));
    }
    next = notPastTarget(target, second, next);
    const bool seen = std::fabs(next - first.lowered) < 0.005 || std::fabs(next - second.lowered) < 0.005;
    if (seen || !std::isfinite(next)) return std::nullopt;
    return next;
}

}  // namespace

DeliveredLevel holdUnderLossyCeiling(const AudioConversionPlan& plan, const std::filesystem::path& written,
                                     const ExportNoteHandler& note, std::stop_token stop, const LossyEncoder& encode,
                                     const std::function<void(double)>& progress,
                                     const SegmentsAt& segmentsAt, const EncodingPassHandler& onPass,
                                     bool drawsPassages, bool tellsKeptOvers, const CopiedAtGain& copiedAtGain,
                                     const FirstMeasured& onFirstMeasured) {
    DeliveredLevel delivered;
    if (!measuresAfterWriting(plan)) return delivered;
    Encoding first;
    KappungsZaehler kept;
    // Encodings that are copies of the first at another gain are measured from its decode.
    std::optional<KeptDecode> firstDecode;
    if (copiedAtGain && mayLowerForPeaks(plan)) firstDecode.emplace();
    first.measured = measureWritten(
        written, stop, [&](double f) {
            if (progress) progress(lossyPassProgress(plan, 0, f, true));
        },
        &first.length, tellsKeptOvers ? &kept : nullptr, firstDecode ? &*firstDecode : nullptr);
    if (tellsKeptOvers) kept.reportBeyondFullScale(note);
    delivered.encodings = 1;
    delivered.measured = first.measured;
    // Sound of more channels is not encoded in segments whose stretches can be drawn.
    drawsPassages = drawsPassages && first.length.channels >= 1 && first.length.channels <= 2;
    if (!mayLowerForPeaks(plan)) {
        if (onFirstMeasured) onFirstMeasured(first.measured, false);
        if (progress) progress(1.0);
        return delivered;
    }
    const LoudnessTarget& target = *plan.loudness;
    const double ceiling = *truePeakCeiling(plan);
    const auto holds = [&](const Encoding& e) { return e.measured.truePeakDBTP <= ceiling; };
    // Within the window under the ceiling, or at the target, and never past
    // it: nothing to gain.
    const auto settled = [&](const Encoding& e) {
        return holds(e) && levelOf(target, e.measured) <= target.lufs + kLossyTargetToleranceLU &&
               (e.measured.truePeakDBTP >= ceiling - kLossyPeakWindowDB || meetsTarget(target, e.measured));
    };
    // The better of two that held: the nearer its target, short of it or past it.
    const auto better = [&](const Encoding& a, const Encoding& b) {
        return std::fabs(levelOf(target, a.measured) - target.lufs) < std::fabs(levelOf(target, b.measured) - target.lufs);
    };

    const std::vector<double> planned =
        settled(first) ? std::vector<double>{}
                       : candidateLevels(target, ceiling, first, holds(first), lossyHedgeDB(plan.codec.kind));
    if (onFirstMeasured) onFirstMeasured(first.measured, !planned.empty());
    // The candidates, each added as it is to be made: its level, its passages,
    // its working name, what it measured and how far it has come.
    std::vector<double> levels;
    std::vector<PassageTrims> trims;
    std::vector<std::unique_ptr<WorkingEncoding>> files;
    std::vector<std::optional<Encoding>> candidates;
    // Each candidate's share of the progress: a third each.
    std::mutex progressMutex;
    std::vector<double> fractions;
    const auto add = [&](double level, PassageTrims passages) {
        levels.push_back(level);
        trims.push_back(std::move(passages));
        files.push_back(std::make_unique<WorkingEncoding>(written));
        candidates.emplace_back();
        fractions.push_back(0);
        return levels.size() - 1;
    };
    double told = lossyPassProgress(plan, 0, 1.0, true);
    const auto report = [&](std::size_t i, double f, bool measuring) {
        if (!progress) return;
        std::lock_guard lock(progressMutex);
        fractions[i] = withinEncoding(f, measuring);
        const double value = lossyPassProgress(plan, int(i) + 1, f, measuring);
        if (value > told) progress(told = value);
    };
    // A stop reaches the encoding or measurement under way.
    std::stop_source halt;
    std::stop_callback forward(stop, [&] { halt.request_stop(); });
    // The pass told: the highest begun.
    int passTold = 0;
    const auto tellPass = [&](int pass) {
        std::lock_guard lock(progressMutex);
        if (!onPass || (pass != 0 && pass <= passTold)) return;
        passTold = pass;
        onPass(pass, std::max(pass, kLossyEncodings));
    };
    const auto run = [&](std::size_t i) {
        tellPass(int(i) + 2);
        const auto& to = files[i]->file;
        encode(levels[i], trims[i], first.length, to, halt.get_token(), [&, i](double f) { report(i, f, false); });
        if (halt.stop_requested()) throw AudioExportError::cancelled();
        Encoding e{levels[i], {}, {}, trims[i]};
        std::optional<LoudnessMeasurement> scaled;
        if (firstDecode)
            if (const auto factor = copiedAtGain(to)) scaled = measureScaled(*firstDecode, *factor, halt.get_token());
        if (scaled) {
            e.measured = *scaled;
            e.length = first.length;
            report(i, 1.0, true);
        } else {
            e.measured = measureWritten(to, halt.get_token(), [&, i](double f) { report(i, f, true); }, &e.length);
        }
        candidates[i] = std::move(e);
    };
    // Where an encoding went over in a few passages of sound encoded in
    // segments of its own, those passages alone are lowered in the next: the
    // segments outside them encode to the same frames, so the rest keeps
    // the peak it had. The decoded file's zones are read for it; none where
    // they cannot be (the whole file is lowered instead).
    const auto zonesOf = [&](const std::filesystem::path& file, const std::vector<std::int64_t>& bounds,
                             std::int64_t frames) -> std::optional<std::vector<double>> {
        try {
            return measureDecodedZones(file, bounds, frames, halt.get_token());
        } catch (...) {
            if (stop.stop_requested()) throw AudioExportError::cancelled();
            return std::nullopt;
        }
    };
    struct Passages {
        PassagePlan plan;
        // Where it went over in segments' bodies alone: passages inside them,
        // whose segments are encoded again around them alone.
        std::optional<PassagePlan> inBodies;
    };
    const auto passagesOf = [&](const Encoding& over, const std::filesystem::path& file) -> std::optional<Passages> {
        const auto layout = segmentsAt ? segmentsAt(over.length.sampleRate) : std::nullopt;
        const std::int64_t frames = over.length.frames;
        const double rate = over.length.sampleRate;
        if (!layout || frames <= 0) return std::nullopt;
        const auto peaks = zonesOf(file, passageZoneBounds(*layout, frames, rate), frames);
        if (!peaks) return std::nullopt;
        const double hedge = lossyHedgeDB(plan.codec.kind);
        auto coarse = planPassageTrims(*layout, frames, rate, *peaks, ceiling, INFINITY, hedge);
        if (!coarse) return std::nullopt;
        Passages passages{std::move(*coarse), std::nullopt};
        if (const auto bodies = overInBodiesAlone(*layout, frames, rate, *peaks, ceiling)) {
            const auto fine = fineZoneBounds(*layout, frames, rate, *bodies);
            if (const auto finePeaks = zonesOf(file, fine.bounds, frames))
                passages.inBodies = planPassagesInBodies(*layout, rate, fine, *finePeaks, ceiling, hedge);
        }
        return passages;
    };
    if (!planned.empty()) {
        if (stop.stop_requested()) throw AudioExportError::cancelled();
        // Each encoding is made when it is needed.
        const auto attempt = [&](double level, PassageTrims passages) -> const Encoding& {
            if (stop.stop_requested()) throw AudioExportError::cancelled();
            run(add(level, std::move(passages)));
            return *candidates.back();
        };
        // Passages are lowered once at most: should a segment's encoder not hand
        // over after its passage, the rest came out anew and the loop goes on
        // as if none had been tried.
        bool passagesTried = false;
        // What the rest of a sound that went over in a few passages peaks at
        // where that lies under the window: the level is aimed from it.
        std::optional<double> restPeak;
        const auto nothingHeld = [&] {
            return !holds(first) &&
                   std::none_of(candidates.begin(), candidates.end(), [&](const auto& c) { return c && holds(*c); });
        };
        // Whether the next encoding is the last, with nothing that held behind it.
        const auto lastWithNothingHeld = [&] {
            return 1 + candidates.size() + 1 >= std::size_t(kLossyEncodings) && nothingHeld();
        };
        const auto inPassages = [&](const Encoding& over, const std::filesystem::path& file) {
            restPeak.reset();
            if (passagesTried || holds(over)) return false;
            const auto passages = passagesOf(over, file);
            if (!passages) return false;
            const PassagePlan& chosen = passages->inBodies ? *passages->inBodies : passages->plan;
            // Passages drawn into the window take the delivery's peak there, whatever the rest peaks at.
            const bool drawn =
                drawsPassages && passages->inBodies && over.measured.truePeakDBTP - ceiling <= kMostDrawnPassageOverDB;
            if (!drawn && chosen.keptPeakDBTP < ceiling - kLossyPeakWindowDB) {
                restPeak = chosen.keptPeakDBTP;
                return false;
            }
            passagesTried = true;
            // Passages inside bodies are encoded again around them alone, the
            // rest recalled.
            PassageTrims trims = chosen.trims;
            trims.drawIntoWindow = drawn && chosen.keptPeakDBTP < ceiling - kLossyPeakWindowDB;
            return holds(attempt(over.lowered, std::move(trims)));
        };
        // Where the best that held peaks under the window short of its
        // target, the last encoding raises the pieces that peak highest in
        // segments' bodies into the window, drawn there by the encoder, and
        // recalls the rest as it was.
        const auto raised = [&](const Encoding& base, const std::filesystem::path& file) {
            if (!drawsPassages || !holds(base) || settled(base) ||
                ceiling - kLossyPeakAimDB - base.measured.truePeakDBTP > kMostPassageRaiseDB)
                return false;
            const auto layout = segmentsAt ? segmentsAt(base.length.sampleRate) : std::nullopt;
            const std::int64_t frames = base.length.frames;
            const double rate = base.length.sampleRate;
            if (!layout || frames <= 0) return false;
            std::vector<int> bodies(std::size_t(segmentCount(*layout, frames)));
            for (std::size_t k = 0; k < bodies.size(); ++k) bodies[k] = int(k);
            const auto fine = fineZoneBounds(*layout, frames, rate, bodies);
            const auto peaks = zonesOf(file, fine.bounds, frames);
            if (!peaks) return false;
            auto trims =
                planRaisedPieces(*layout, rate, fine, *peaks, ceiling, kLossyPeakWindowDB, base.trims, kMostPassageRaiseDB,
                                kRaisedPieces);
            if (!trims) return false;
            trims->drawIntoWindow = true;
            attempt(base.lowered, std::move(*trims));
            candidates.back()->raisedPiece = true;
            return true;
        };
        // The best that held so far, and its file.
        const auto bestHeld = [&]() -> std::optional<std::pair<Encoding, std::filesystem::path>> {
            std::optional<std::pair<Encoding, std::filesystem::path>> best;
            if (holds(first)) best.emplace(first, written);
            for (std::size_t i = 0; i < candidates.size(); ++i) {
                const auto& c = candidates[i];
                if (c && holds(*c) && (!best || better(*c, best->first))) best.emplace(*c, files[i]->file);
            }
            return best;
        };
        if (inPassages(first, written)) {
            if (!settled(*candidates.back()))
                if (const auto best = bestHeld()) raised(best->first, best->second);
        } else {
            // Where the rest peaks under the window, and the passages over
            // it by no more than a codec's jump, it is the rest that is aimed
            // into the window; the passages that then go over are lowered. A
            // passage louder by more is the programme's, and the level is
            // aimed from it as before.
            double level = planned[0];
            if (restPeak && first.measured.truePeakDBTP - *restPeak <= lossyHedgeDB(plan.codec.kind)) {
                const double fromRest =
                    notPastTarget(target, first, first.lowered + *restPeak - (ceiling - kLossyPeakAimDB));
                if (std::fabs(fromRest - first.lowered) >= 0.005) level = fromRest;
            }
            // Three encodings at most: where the passages lowered after the
            // first went over still, the second is the last, and with
            // nothing that held behind it, it allows for the jump the two
            // before it took apart.
            const bool thirdLeft = 1 + candidates.size() + 1 < std::size_t(kLossyEncodings);
            // The margin the last was aimed with, where nothing held behind it.
            std::optional<double> aimedMargin;
            if (!thirdLeft && lastWithNothingHeld()) {
                aimedMargin = lastMargin(jumpAmong(first, candidates));
                level = std::max(level, first.lowered + first.measured.truePeakDBTP - (ceiling - *aimedMargin));
            }
            const Encoding second = attempt(level, {});
            // A codec that jumped by more than its hedge between the first two
            // levels leaves a third level to chance: where one held, pieces
            // of it are drawn into the window instead.
            const auto best = bestHeld();
            if (thirdLeft && !settled(second) && !inPassages(second, files.back()->file) &&
                !(best && jumpAmong(first, candidates) > lossyHedgeDB(plan.codec.kind) &&
                  raised(best->first, best->second))) {
                const double jump = jumpAmong(first, candidates);
                if (const auto third = thirdLevel(target, ceiling, first, second, jump)) {
                    if (!holds(first) && !holds(second)) aimedMargin = lastMargin(jump);
                    attempt(*third, {});
                }
            }
            // Nothing held: the last was aimed on the jumps the codec showed,
            // and it jumped further. Rather than fail the delivery, one more,
            // from the one lowered most, allows for the codec's hedge as well.
            if (aimedMargin && nothingHeld()) {
                const double hedged =
                    hedgedLastMargin(jumpAmong(first, candidates), lossyHedgeDB(plan.codec.kind));
                if (hedged > *aimedMargin + 0.005) {
                    const Encoding* lowest = &first;
                    for (const auto& c : candidates)
                        if (c && c->lowered > lowest->lowered) lowest = &*c;
                    attempt(lowest->lowered + lowest->measured.truePeakDBTP - (ceiling - hedged), {});
                }
            }
        }
    }

    // The one published: the best that held, else the one lowered most.
    Encoding current = first;
    std::optional<std::size_t> chosen;
    for (std::size_t i = 0; i < levels.size(); ++i) {
        if (!candidates[i]) continue;
        ++delivered.encodings;
        const Encoding& c = *candidates[i];
        // One that settles before one that does not.
        const bool replaces =
            holds(current) ? holds(c) && (settled(c) != settled(current) ? settled(c)
                                          : c.raisedPiece && !settled(c)
                                              ? c.measured.truePeakDBTP > current.measured.truePeakDBTP
                                              : better(c, current))
                           : holds(c) || c.lowered > current.lowered;
        if (replaces) current = c, chosen = i;
    }
    if (!holds(current))
        throw AudioExportError::failed(localizedFormat("error.export.lossyPeakOver",
                                                       {decibels(current.lowered), decibels(current.measured.truePeakDBTP),
                                                        decibels(ceiling)}));
    // The delivery is replaced at once by a finished encoding.
    if (chosen) std::filesystem::rename(files[*chosen]->file, written);
    delivered.loweredDB = current.lowered;
    delivered.measured = current.measured;
    delivered.ceilingHolds = current.measured.truePeakDBTP >= ceiling - kLossyPeakWindowDB;
    if (note) {
        const std::string peak = decibels(current.measured.truePeakDBTP);
        if (current.lowered > 0)
            note(localizedFormat("hint.job.lossyPeakLowered", {decibels(ceiling), decibels(current.lowered), peak}));
        else if (current.lowered < 0 && !delivered.ceilingHolds && meetsTarget(target, current.measured))
            // Raised to its target, far under the ceiling: the target, not the room, set the raise.
            note(localizedFormat("hint.job.lossyLevelRaised", {decibels(-current.lowered), peak, decibels(ceiling)}));
        else if (current.lowered < 0)
            note(localizedFormat("hint.job.lossyPeakRaised", {decibels(ceiling), decibels(-current.lowered), peak}));
        else
            note(localizedFormat("hint.job.lossyPeakDelivered", {peak, decibels(ceiling)}));
        std::int64_t lowered = 0, raised = 0;
        double deepest = 0, seconds = 0, highest = 0, raisedSeconds = 0;
        for (const auto& passage : current.trims.passages) {
            const double length = double(passage.to - passage.from) / current.length.sampleRate;
            const double dB = passage.deliveredDB();
            if (dB < 0) {
                ++raised;
                highest = std::max(highest, -dB);
                raisedSeconds += length;
            } else if (dB > 0) {
                // A passage raised back to the level around it is lowered no more.
                ++lowered;
                deepest = std::max(deepest, dB);
                seconds += length;
            }
        }
        if (lowered > 0)
            note(localizedFormat("hint.job.lossyPeakPassages", {lowered, decibels(seconds, 1), decibels(deepest)}));
        if (raised > 0)
            note(localizedFormat("hint.job.lossyPeakPassagesRaised",
                                 {raised, decibels(raisedSeconds, 1), decibels(highest), decibels(ceiling)}));
        // Said by the tolerance the job's notes tell a missed target by, not the raise's finer one.
        if (!delivered.ceilingHolds && levelOf(target, current.measured) < target.lufs - deliveredTargetToleranceDB)
            note(localizedFormat("hint.job.lossyPeakShort",
                                 {std::to_string(delivered.encodings), peak,
                                  decibels(ceiling - current.measured.truePeakDBTP), decibels(ceiling)}));
    }
    if (passTold > 0) tellPass(0);
    if (progress) progress(1.0);
    return delivered;
}

namespace {

// Judges set on a recall for one encoding, taken off again when it ends.
class DrawnPassages {
public:
    DrawnPassages(std::shared_ptr<AACSegmentRecall> recall, std::shared_ptr<const PassageDrawAims> aims)
        : recall_(aims ? std::move(recall) : nullptr) {
        if (recall_) recall_->setStretchJudges(passageDrawJudges(std::move(aims)));
    }
    ~DrawnPassages() {
        if (recall_) recall_->setStretchJudges(nullptr);
    }
    DrawnPassages(const DrawnPassages&) = delete;
    DrawnPassages& operator=(const DrawnPassages&) = delete;

private:
    std::shared_ptr<AACSegmentRecall> recall_;
};

}  // namespace

float loweringFactor(double loweredDB) { return static_cast<float>(std::pow(10.0, -loweredDB / 20.0)); }

LoudnessOutcome deliveredOutcome(LoudnessOutcome outcome, const DeliveredLevel& delivered) {
    if (delivered.loweredDB != 0 && !outcome.projectedLevel) outcome.appliedGainDB -= delivered.loweredDB;
    if (delivered.measured) {
        outcome.projectedLevel = outcome.isRMS ? delivered.measured->rmsDBFS : delivered.measured->integratedLUFS;
        outcome.deliveredTruePeakDBTP = delivered.measured->truePeakDBTP;
        outcome.ceilingHoldsLevel = delivered.ceilingHolds;
    }
    return outcome;
}


DeliveredLevel holdWrittenUnderCeiling(double ceiling, double toleranceDB, const std::filesystem::path& written,
                                      const LoudnessMeasurement& measured, std::stop_token stop,
                                      const WrittenAgain& writeAt) {
    DeliveredLevel delivered{0, measured, 1, false};
    while (delivered.measured->truePeakDBTP > ceiling + toleranceDB && delivered.encodings < kLossyEncodings) {
        const double lowered = delivered.loweredDB + delivered.measured->truePeakDBTP - (ceiling - kLossyPeakAimDB);
        const WorkingEncoding again(written);
        writeAt(lowered, again.file);
        delivered.measured = measureWritten(again.file, stop, {});
        delivered.loweredDB = lowered;
        ++delivered.encodings;
        std::filesystem::rename(again.file, written);
    }
    return delivered;
}

namespace {

// The plain gain's file written on a thread of its own beside the limited
// one: stopped by the job's stop or by `halt`, its level or its error held
// for `take`. Ends the thread (stopped first) on every way out.
class PlainBeside {
public:
    PlainBeside(const WeighedRoad& plain, const std::filesystem::path& to, std::vector<std::string>& notes,
                std::stop_token stop)
        : thread_([this, &plain, to, &notes](std::stop_token own) {
              try {
                  delivered_ = plain(to, [&notes](const std::string& text) { notes.push_back(text); }, own, {}, true);
              } catch (...) {
                  error_ = std::current_exception();
              }
          }),
          forward_(std::move(stop), [this] { thread_.request_stop(); }) {}
    PlainBeside(const PlainBeside&) = delete;
    PlainBeside& operator=(const PlainBeside&) = delete;
    ~PlainBeside() { halt(); }
    // Stops the file where it stands and waits for the thread.
    void halt() {
        thread_.request_stop();
        if (thread_.joinable()) thread_.join();
    }
    // Waits for the file: its level, or its error thrown here.
    DeliveredLevel take() {
        if (thread_.joinable()) thread_.join();
        if (error_) std::rethrow_exception(error_);
        return *delivered_;
    }

private:
    std::optional<DeliveredLevel> delivered_;
    std::exception_ptr error_;
    std::jthread thread_;
    std::stop_callback<std::function<void()>> forward_;
};

}  // namespace

WeighedDelivery louderOfLimitedAndPlain(const AudioConversionPlan& plan, const std::filesystem::path& written,
                                        const ExportNoteHandler& note, const WeighedRoad& limited,
                                        const WeighedRoad& plain, std::stop_token stop, bool beside,
                                        bool shortForeseen) {
    const bool weighs = plan.loudness && plan.loudness->truePeakLimited && isLossy(plan.codec.kind) &&
                        plan.loudness->mode == LoudnessTarget::Mode::integratedLUFS;
    if (!weighs || !plain) return {limited(written, note, stop, {}, false), false};
    const auto tell = [&](const std::vector<std::string>& notes) {
        if (note)
            for (const auto& text : notes) note(text);
    };
    const auto keptIn = [](std::vector<std::string>& notes) {
        return [&notes](const std::string& text) { notes.push_back(text); };
    };
    std::vector<std::string> limitedNotes;
    std::vector<std::string> plainNotes;
    const LoudnessTarget& target = *plan.loudness;
    std::optional<WorkingEncoding> plainFile;
    // One more file at a time, where the media lanes take two at once, and
    // only where the limited file is likely to end short: a file that is
    // not weighed is not written.
    std::optional<PlainBeside> besideRun;
    const auto startBeside = [&] {
        if (besideRun || !beside || MediaIO::laneCount() < 2 || stop.stop_requested()) return;
        plainFile.emplace(written);
        besideRun.emplace(plain, plainFile->file, plainNotes, stop);
    };
    if (shortForeseen) startBeside();
    const FirstMeasured firstMeasured = [&](const LoudnessMeasurement& first, bool more) {
        if (more || levelOf(target, first) < target.lufs - kLossyTargetToleranceLU) startBeside();
    };
    WeighedDelivery weighed;
    try {
        weighed.delivered = limited(written, keptIn(limitedNotes), stop, beside ? firstMeasured : FirstMeasured{}, false);
    } catch (...) {
        if (besideRun) besideRun->halt();
        tell(limitedNotes);
        throw;
    }
    if (!weighed.delivered.measured ||
        levelOf(target, *weighed.delivered.measured) >= target.lufs - kLossyTargetToleranceLU) {
        if (besideRun) besideRun->halt();
        tell(limitedNotes);
        return weighed;
    }
    if (!plainFile) plainFile.emplace(written);
    std::optional<DeliveredLevel> plainDelivered;
    try {
        plainDelivered = besideRun ? besideRun->take() : plain(plainFile->file, keptIn(plainNotes), stop, {}, false);
    } catch (const AudioExportError& error) {
        // A plain gain the codec takes over its ceiling at every level leaves the limited file.
        if (error.errorCase() != AudioExportError::Case::failed) {
            tell(limitedNotes);
            throw;
        }
    } catch (...) {
        tell(limitedNotes);
        throw;
    }
    const auto levelOrSilence = [&](const DeliveredLevel& d) {
        return d.measured ? levelOf(target, *d.measured) : -INFINITY;
    };
    if (plainDelivered && levelOrSilence(*plainDelivered) > levelOrSilence(weighed.delivered) + kPlainLouderLU) {
        std::filesystem::rename(plainFile->file, written);
        tell(plainNotes);
        return {*plainDelivered, true};
    }
    tell(limitedNotes);
    return weighed;
}

namespace {

DeliveredLevel convertOnRoad(const ConvertParameters& parameters) {
    const auto& plan = parameters.plan;
    // Each encoding reports within its own share of the writer's progress.
    const auto passProgress = [&parameters](double mapped) {
        if (parameters.progress)
            parameters.progress(mappedProgress(mapped, parameters.afterMeasurement, parameters.afterInserts));
    };
    const auto forPass = [&](int pass) {
        ConvertParameters p = parameters;
        if (parameters.progress && measuresAfterWriting(plan))
            p.progress = [&plan, pass, passProgress](double raw) {
                // The writer's own mapping is undone: its fraction is the encoding's.
                passProgress(lossyPassProgress(plan, pass, raw, false));
            };
        p.afterMeasurement = measuresAfterWriting(plan) ? false : parameters.afterMeasurement;
        p.afterInserts = measuresAfterWriting(plan) ? false : parameters.afterInserts;
        return p;
    };
    // Encodings again at other levels or with passages lowered take the
    // segments that kept their samples from the ones before, on one
    // processor as on many: without them only the whole could be lowered.
    std::shared_ptr<AACSegmentRecall> recall = parameters.segmentRecall;
    if (!recall && mayLowerForPeaks(plan) && plan.codec.kind == Kind::aac)
        // Kept off the heap, so that what is held does not grow with the programme.
        recall = std::make_shared<AACSegmentRecall>(std::size_t(256) << 20, [] { return openNamelessScratchFile(); });
    ConvertParameters firstPass = forPass(0);
    firstPass.segmentRecall = recall;
    // A lossy file measured as written tells what it keeps beyond full scale from that decode.
    bool oversHanded = false;
    const bool rounded = convertOnce(firstPass, isLossy(plan.codec.kind) && measuresAfterWriting(plan) ? &oversHanded : nullptr);
    const bool limited = plan.loudness && plan.loudness->truePeakLimited;
    if ((rounded || (limited && !isLossy(plan.codec.kind))) && plan.loudness) {
        // Rounded to 8 bits, or limited, the file is what tells its level and
        // peak: it is measured as written, as a lossy file is (the search's
        // trial is no statement of it). Where the rounding took a peak over
        // the ceiling the limiter held, it is written again lower.
        const auto writeLower = [&](double lowered, const std::filesystem::path& to) {
            ConvertParameters lower = parameters;
            lower.destination = to;
            lower.progress = nullptr;
            lower.note = nullptr;
            if (plan.loudness->truePeakLimited)
                lower.outputTrim = parameters.outputTrim * loweringFactor(lowered);
            else
                lower.gainLinear = parameters.gainLinear.value_or(1.0f) * loweringFactor(lowered);
            convertOnce(lower);
        };
        const LoudnessMeasurement first = measureWritten(parameters.destination, parameters.stop, {});
        const auto ceiling = truePeakCeiling(plan);
        DeliveredLevel delivered{0, first, 1, false};
        if (ceiling)
            delivered = holdWrittenUnderCeiling(*ceiling, 0, parameters.destination, first, parameters.stop, writeLower);
        // A limited file that passes its target by more than the search's
        // tolerance (its trial read the limiter otherwise) is written again
        // lower by what it passes it: the trim scales level and peak alike.
        const double over = delivered.measured->integratedLUFS - plan.loudness->lufs;
        if (limited && plan.loudness->mode == LoudnessTarget::Mode::integratedLUFS &&
            over > LoudnessAnalyzer::loudnessToleranceDB && std::isfinite(over)) {
            const WorkingEncoding again(parameters.destination);
            writeLower(delivered.loweredDB + over, again.file);
            delivered.measured = measureWritten(again.file, parameters.stop, {});
            delivered.loweredDB += over;
            ++delivered.encodings;
            std::filesystem::rename(again.file, parameters.destination);
        }
        // The ceiling holds the level only where the file peaks at it, as for a lossy file.
        delivered.ceilingHolds = ceiling && delivered.measured->truePeakDBTP >= *ceiling - kLossyPeakWindowDB;
        return delivered;
    }
    // What a stretch is drawn for: the encoding's passages, and the rate and
    // channels the first encoding decodes to. AAC of one or two channels
    // alone is encoded in segments whose stretches can be drawn.
    const bool draws = recall && plan.codec.kind == Kind::aac;
    const auto drawAims = [&](const PassageTrims& passages, const DecodedLength& decoded, std::stop_token stop,
                              std::shared_ptr<DrawnDepths> kept) -> std::shared_ptr<const PassageDrawAims> {
        if (!draws || passages.empty() || !(decoded.sampleRate > 0) || decoded.channels < 1 || decoded.channels > 2)
            return nullptr;
        auto aims = std::make_shared<PassageDrawAims>();
        aims->trims = passages;
        aims->ceiling = *truePeakCeiling(plan);
        aims->windowDB = kLossyPeakWindowDB;
        aims->intoWindow = passages.drawIntoWindow;
        aims->sampleRate = int(std::lround(decoded.sampleRate));
        aims->channels = decoded.channels;
        aims->stop = stop;
        aims->kept = std::move(kept);
        return aims;
    };
    // Copies of the first Opus encoding at another header gain, and the factor
    // they decode to its samples by, where the first has no gain of its own.
    std::mutex copiesMutex;
    std::map<std::filesystem::path, float> copies;
    const bool copiesFromFirstDecode = plan.codec.kind == Kind::opus && parameters.keepsFirstDecode;
    return holdUnderLossyCeiling(
        plan, parameters.destination, parameters.note, parameters.stop,
        [&](double loweredDB, PassageTrims& passages, const DecodedLength& decoded, const std::filesystem::path& to,
            std::stop_token stop, const std::function<void(double)>& progress) {
            // Opus says in its header by how much its decoder scales what it
            // decodes: the first encoding, with its gain changed, is the same
            // file at another level, no encoding again and no new peaks.
            OpusHeaderGains gains;
            if (plan.codec.kind == Kind::opus && passages.empty() &&
                copyWithOpusGain(parameters.destination, to, -loweredDB, &gains)) {
                if (gains.before == 0) {
                    std::lock_guard lock(copiesMutex);
                    copies[to] = opusDecoderGainFactor(gains.copied);
                }
                if (progress) progress(1.0);
                return;
            }
            // The limiter's trim scales what it lets out; without a
            // limiter the gain does. The first pass told its notes.
            ConvertParameters again = parameters;
            again.destination = to;
            again.stop = stop;
            again.progress = progress;
            again.afterMeasurement = false;
            again.afterInserts = false;
            if (limited)
                again.outputTrim = parameters.outputTrim * loweringFactor(loweredDB);
            else
                again.gainLinear = parameters.gainLinear.value_or(1.0f) * loweringFactor(loweredDB);
            again.note = nullptr;
            again.passageTrims = passages;
            again.segmentRecall = recall;
            // The stretches around the passages are drawn into the window,
            // and the depths the draws were kept at told back.
            const auto kept = std::make_shared<DrawnDepths>();
            {
                const DrawnPassages drawn(recall, drawAims(passages, decoded, stop, kept));
                convertOnce(again);
            }
            for (auto& passage : passages.passages)
                if (const auto it = kept->dB.find(passage.from); it != kept->dB.end()) passage.drawnDB = it->second;
        },
        passProgress,
        [&plan](double rate) -> std::optional<SegmentLayout> {
            // AAC of one or two channels in M4A is encoded in segments.
            if (plan.codec.kind != Kind::aac || !(rate >= 1)) return std::nullopt;
            return SegmentedAACEncoder::layoutFor(int(rate), segmentWorkers());
        },
        parameters.onEncodingPass, draws, oversHanded,
        copiesFromFirstDecode ? CopiedAtGain([&](const std::filesystem::path& to) -> std::optional<float> {
            std::lock_guard lock(copiesMutex);
            const auto it = copies.find(to);
            if (it == copies.end()) return std::nullopt;
            return it->second;
        })
                              : CopiedAtGain{},
        parameters.onFirstMeasured);
}

}  // namespace

DeliveredLevel convert(const ConvertParameters& parameters) { return convertOnRoad(parameters); }

}  // namespace tarvello::AudioExporter
