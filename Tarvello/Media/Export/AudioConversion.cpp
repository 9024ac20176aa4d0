#include "Tarvello/Media/Export/AudioConversion.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <limits>
#include <string>

#include "Platform/Localization/Localization.h"
#include "Tarvello/Media/AACEncoderCapabilities.h"
#include "Tarvello/Media/Export/AudioExportError.h"
#include "Tarvello/Media/Export/MP3Writer.h"
#include "Tarvello/Media/Export/OpenAudioWriter.h"
#include "Tarvello/Media/Export/PCMWavWriters.h"
#include "Tarvello/Media/Export/SamplePump.h"
#include "Tarvello/Media/Export/StereoReadMatrix.h"
#include "Tarvello/Media/Loudness/LoudnessAnalyzer.h"
#include "Tarvello/Media/MediaIOLaneRunner.h"
#include "Tarvello/Media/Multichannel/Kanalbelegung.h"

namespace tarvello::AudioExporter {
namespace {

using Kind = AudioConversionPlan::Codec::Kind;

bool isWAVE(const AudioConversionPlan& plan) { return plan.fileTypeRaw == AudioConversionPlan::fileTypeWAVE; }

// PCM codecs whose packets hold packed interleaved samples as they are stored.
bool storedInterleaved(const MediaTrack& track) {
    static constexpr const char* names[] = {"pcm_s16le", "pcm_s16be", "pcm_s24le", "pcm_s24be", "pcm_s32le",
                                            "pcm_s32be", "pcm_f32le", "pcm_f32be"};
    return std::find(std::begin(names), std::end(names), track.codecName) != std::end(names);
}

std::string decibels(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.2f", value);
    std::string out = text;
    if (auto dot = out.find('.'); dot != std::string::npos) out.replace(dot, 1, localized("loudness.decimalSeparator"));
    return out;
}

// The true-peak ceiling the plan holds its output under; none without one.
std::optional<double> truePeakCeiling(const AudioConversionPlan& plan) {
    if (!plan.loudness) return std::nullopt;
    const LoudnessTarget& target = *plan.loudness;
    if (target.truePeakLimited) return target.truePeakCeiling.value_or(-0.25);
    if (target.truePeakCeiling && !target.peakIsSamplePeak) return target.truePeakCeiling;
    return std::nullopt;
}

bool isLossy(Kind kind) { return kind == Kind::aac || kind == Kind::mp3 || kind == Kind::oggVorbis || kind == Kind::opus; }

// Encodings of a lossy file after the first that may move its level to hold
// the ceiling; each aims this far under it, in the middle of the window a
// delivery settles in.
constexpr int kLossyPeakPasses = 6;
constexpr double kLossyPeakAimDB = 0.05;
constexpr double kLossyPeakWindowDB = 0.1;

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
            if (isWAVE(plan) && (format.bitDepth == 16 || format.bitDepth == 24) && c.source) {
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
    p.native = storedInterleaved(track);
    p.bigEndian = track.codecName.size() > 2 && track.codecName.ends_with("be");
    auto maskAndOrder = AudioTrackExtractor::waveChannelMaskAndOrder(Kanalbelegung::layoutOf(track), track.channels);
    p.channelMask = maskAndOrder.mask;
    p.order = maskAndOrder.order;
    return p;
}

namespace {

// One run of the chosen writer into the destination.
void convertOnce(const ConvertParameters& parameters) {
    const auto& plan = parameters.plan;
    MediaAsset asset = MediaAsset::probe(parameters.input, parameters.stop);
    auto audio = asset.tracksOf(TrackKind::audio);
    if (audio.empty()) throw AudioExportError::noAudioTrack();
    const MediaTrack track = *audio.front();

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
    const double duration = std::max(asset.durationSeconds.value_or(track.durationSeconds.value_or(0.0)), 0.001);
    std::optional<std::int64_t> G;
    if (streamRate && *streamRate != R) {
        const double frames = std::round(duration * T);
        if (std::isfinite(frames) && frames >= 0 && frames < 9.2e18) G = std::int64_t(frames);
    }
    const bool repair = source && source->isLinearPCM && source->isFloat;
    NichtEndlichZaehler counter;
    NichtEndlichZaehler* nichtEndlich = repair ? &counter : nullptr;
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
                p.limiterReadings = readings;
                p.nichtEndlich = nichtEndlich;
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
}

}  // namespace

// A lossy codec reshapes the waveform after the limiter (its filters, its
// quantisation), so the decoded file can peak over the ceiling the samples
// kept, and its low-pass takes energy the measurement before it counted. The
// written file is measured as a meter reads it; while it is over, the level
// is lowered by what it exceeds, and where a lowering left more room than it
// needed, raised again by what is unused, and the file encoded again.
bool mayLowerForPeaks(const AudioConversionPlan& plan) {
    return isLossy(plan.codec.kind) && truePeakCeiling(plan).has_value();
}

bool measuresAfterWriting(const AudioConversionPlan& plan) { return isLossy(plan.codec.kind) && plan.loudness; }

namespace {

LoudnessMeasurement measureWritten(const std::filesystem::path& written, std::stop_token stop) {
    try {
        return LoudnessAnalyzer::measureFile(written, std::nullopt, stop);
    } catch (...) {
        if (stop.stop_requested()) throw AudioExportError::cancelled();
        throw AudioExportError::failed(localized("error.export.lossyPeakUnmeasured"));
    }
}

// The target's level reached by what was delivered.
bool meetsTarget(const LoudnessTarget& target, const LoudnessMeasurement& m) {
    const double level = target.mode == LoudnessTarget::Mode::rmsDBFS ? m.rmsDBFS : m.integratedLUFS;
    return level >= target.lufs - kLossyPeakWindowDB;
}

}  // namespace

DeliveredLevel holdUnderLossyCeiling(const AudioConversionPlan& plan, const std::filesystem::path& written,
                                     const ExportNoteHandler& note, std::stop_token stop,
                                     const std::function<void(double)>& writeAgain) {
    DeliveredLevel delivered;
    if (!measuresAfterWriting(plan)) return delivered;
    LoudnessMeasurement m = measureWritten(written, stop);
    delivered.measured = m;
    if (!mayLowerForPeaks(plan)) return delivered;
    const double ceiling = *truePeakCeiling(plan);
    // Every lowering tried with what the file measured: an encoder's peaks
    // follow the level only roughly, so the next lowering is sought between
    // the largest known to leave the file over and the smallest known to hold,
    // where those are in order, and the loop ends on the best that held.
    std::vector<std::pair<double, LoudnessMeasurement>> tried{{0.0, m}};
    double lowered = 0;
    for (int pass = 0; pass < kLossyPeakPasses; ++pass) {
        const double excess = m.truePeakDBTP - ceiling;
        if (excess <= 0 && (excess >= -kLossyPeakWindowDB || !(lowered > 0) || meetsTarget(*plan.loudness, m))) break;
        double over = -1, under = std::numeric_limits<double>::infinity();
        for (const auto& [l, t] : tried) {
            if (t.truePeakDBTP > ceiling) over = std::max(over, l);
            else under = std::min(under, l);
        }
        double next = std::max(lowered + excess + kLossyPeakAimDB, 0.0);
        if (over < under && !(next > over && next < under)) next = (std::max(over, 0.0) + under) / 2;
        const bool seen = std::any_of(tried.begin(), tried.end(), [&](const auto& t) { return std::fabs(t.first - next) < 0.005; });
        if (seen || !std::isfinite(next)) break;
        lowered = next;
        if (stop.stop_requested()) throw AudioExportError::cancelled();
        writeAgain(lowered);
        m = measureWritten(written, stop);
        tried.emplace_back(lowered, m);
    }
    if (m.truePeakDBTP > ceiling || !(m.truePeakDBTP >= ceiling - kLossyPeakWindowDB)) {
        // The best that held: the one peaking closest under the ceiling.
        const std::pair<double, LoudnessMeasurement>* best = nullptr;
        for (const auto& t : tried)
            if (t.second.truePeakDBTP <= ceiling && (!best || t.second.truePeakDBTP > best->second.truePeakDBTP)) best = &t;
        if (!best)
            throw AudioExportError::failed(localizedFormat(
                "error.export.lossyPeakOver", {decibels(lowered), decibels(m.truePeakDBTP), decibels(ceiling)}));
        if (best->first != lowered) {
            lowered = best->first;
            if (stop.stop_requested()) throw AudioExportError::cancelled();
            writeAgain(lowered);
            m = measureWritten(written, stop);
            if (m.truePeakDBTP > ceiling)
                throw AudioExportError::failed(localizedFormat(
                    "error.export.lossyPeakOver", {decibels(lowered), decibels(m.truePeakDBTP), decibels(ceiling)}));
        }
    }
    delivered.loweredDB = lowered;
    delivered.measured = m;
    if (lowered > 0 && note)
        note(localizedFormat("hint.job.lossyPeakLowered", {decibels(ceiling), decibels(lowered), decibels(m.truePeakDBTP)}));
    return delivered;
}

float loweringFactor(double loweredDB) { return static_cast<float>(std::pow(10.0, -loweredDB / 20.0)); }

LoudnessOutcome deliveredOutcome(LoudnessOutcome outcome, const DeliveredLevel& delivered) {
    if (delivered.loweredDB > 0 && !outcome.projectedLevel) outcome.appliedGainDB -= delivered.loweredDB;
    if (delivered.measured) {
        outcome.projectedLevel = outcome.isRMS ? delivered.measured->rmsDBFS : delivered.measured->integratedLUFS;
        outcome.deliveredTruePeakDBTP = delivered.measured->truePeakDBTP;
    }
    return outcome;
}

DeliveredLevel convert(const ConvertParameters& parameters) {
    convertOnce(parameters);
    const bool limited = parameters.plan.loudness && parameters.plan.loudness->truePeakLimited;
    return holdUnderLossyCeiling(parameters.plan, parameters.destination, parameters.note, parameters.stop,
                                 [&](double loweredDB) {
                                     // The limiter's trim scales what it lets out; without a
                                     // limiter the gain does. The first pass told its notes.
                                     ConvertParameters again = parameters;
                                     if (limited)
                                         again.outputTrim = parameters.outputTrim * loweringFactor(loweredDB);
                                     else
                                         again.gainLinear =
                                             parameters.gainLinear.value_or(1.0f) * loweringFactor(loweredDB);
                                     again.note = nullptr;
                                     std::error_code ignored;
                                     std::filesystem::remove(parameters.destination, ignored);
                                     convertOnce(again);
                                 });
}

}  // namespace tarvello::AudioExporter
