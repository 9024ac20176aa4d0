#include "Tarvello/Media/Export/AudioConversion.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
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

// Passes of a lossy encoder after the first that may lower the level to hold
// the ceiling; each takes a little more than the overshoot it saw.
constexpr int kLossyPeakPasses = 4;
constexpr double kLossyPeakStepDB = 0.05;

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
// kept. The written file is measured as a meter reads it; while it is over,
// the level is lowered by the overshoot and the file encoded again.
bool mayLowerForPeaks(const AudioConversionPlan& plan) {
    return isLossy(plan.codec.kind) && truePeakCeiling(plan).has_value();
}

double holdUnderLossyCeiling(const AudioConversionPlan& plan, const std::filesystem::path& written,
                             const ExportNoteHandler& note, std::stop_token stop,
                             const std::function<void(double)>& writeAgain) {
    if (!mayLowerForPeaks(plan)) return 0;
    const double ceiling = *truePeakCeiling(plan);
    double loweredDB = 0;
    for (int pass = 0;; ++pass) {
        double peak = 0;
        try {
            peak = LoudnessAnalyzer::measureFile(written, std::nullopt, stop).truePeakDBTP;
        } catch (...) {
            if (stop.stop_requested()) throw AudioExportError::cancelled();
            throw AudioExportError::failed(localized("error.export.lossyPeakUnmeasured"));
        }
        const double over = peak - ceiling;
        if (!(over > 0)) {
            if (loweredDB > 0 && note)
                note(localizedFormat("hint.job.lossyPeakLowered",
                                     {decibels(ceiling), decibels(loweredDB), decibels(peak)}));
            return loweredDB;
        }
        if (pass == kLossyPeakPasses)
            throw AudioExportError::failed(
                localizedFormat("error.export.lossyPeakOver", {decibels(loweredDB), decibels(peak), decibels(ceiling)}));
        loweredDB += over + kLossyPeakStepDB * (pass + 1);
        if (stop.stop_requested()) throw AudioExportError::cancelled();
        writeAgain(loweredDB);
    }
}

float loweringFactor(double loweredDB) { return static_cast<float>(std::pow(10.0, -loweredDB / 20.0)); }

LoudnessOutcome loweredOutcome(LoudnessOutcome outcome, double loweredDB) {
    if (!(loweredDB > 0)) return outcome;
    if (outcome.projectedLevel)
        *outcome.projectedLevel -= loweredDB;  // the limiter's trim took it
    else
        outcome.appliedGainDB -= loweredDB;
    return outcome;
}

double convert(const ConvertParameters& parameters) {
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
