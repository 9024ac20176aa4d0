#include <algorithm>
#include <bit>
#include <climits>
#include <cmath>

#include "Platform/Errors/Cancellation.h"
#include "Platform/Files/FileOps.h"
#include "Platform/Files/OpenedFile.h"
#include "Platform/Localization/Localization.h"
#include "Platform/Media/FloatSoundOutput.h"
#include "Platform/Media/MediaAsset.h"
#include "Platform/Media/MediaError.h"
#include "Platform/Media/MatchingEncoder.h"
#include "Platform/Media/PictureDecodeCheck.h"
#include "Platform/Media/SampleReader.h"
#include "Tarvello/Foundation/Workspace/TemporaryWorkspace.h"
#include "Tarvello/Media/Export/SourceCompleteness.h"
#include "Tarvello/Media/Export/AudioConversion.h"
#include "Tarvello/Media/Export/LoudnessGainStep.h"
#include "Tarvello/Media/Export/WavFileWriter.h"
#include "Tarvello/Media/MediaIOLaneRunner.h"
#include "Tarvello/Media/PCMSampleData.h"
#include "Tarvello/Media/ValueFormatting.h"
#include "Tarvello/Media/Multichannel/MehrkanalVorstufe.h"
#include "Tarvello/Media/SoundFileFacts.h"
#include "Tarvello/Media/Mux/MuxTime.h"
#include "Tarvello/Media/Mux/PassthroughMuxer.h"
#include "Tarvello/Media/Video/MXFRewrap.h"

namespace tarvello::PassthroughMuxer {

namespace {

namespace fs = std::filesystem;

// How far a movie's written sound may read over its ceiling before it is
// written again: the rounding of its 24-bit samples and of the reading.
constexpr double kWrittenPeakToleranceDB = 0.001;

double atLeastOneMillisecond(double seconds) { return std::isfinite(seconds) && seconds > 0.001 ? seconds : 0.001; }

MediaTime timeOf(double seconds) { return MediaTime::make(std::int64_t(std::llround(seconds * 90000)), 90000); }

// Deletes the files it was given when it goes, on every way out.
class OwnedTemporaries {
public:
    OwnedTemporaries() = default;
    OwnedTemporaries(const OwnedTemporaries&) = delete;
    OwnedTemporaries& operator=(const OwnedTemporaries&) = delete;
    ~OwnedTemporaries() {
        for (const auto& path : paths_) removeTemporaryFile(path);
    }
    void add(const fs::path& path) { paths_.push_back(path); }

private:
    std::vector<fs::path> paths_;
};

// Fails before a large intermediate is written when its volume cannot hold it.
void requireSpaceFor(const std::vector<fs::path>& inputs) {
    const std::int64_t needed = TarvelloTemporaryWorkspace::intermediateNeed(inputs);
    const auto available = TarvelloTemporaryWorkspace::availableCapacity(TarvelloTemporaryWorkspace::directory());
    if (available && *available < needed) throw TarvelloTemporaryWorkspace::InsufficientSpace(needed, *available);
}

Progress mapped(const Progress& progress, double offset, double scale) {
    if (!progress) return {};
    return [progress, offset, scale](double p) { progress(offset + scale * p); };
}

void muxMovie(const fs::path& sourceVideo, const fs::path& sourceAudio, const fs::path& output,
              const std::optional<AudioConversionPlan>& audioPlan, const std::optional<VideoConversionPlan>& videoPlan,
              const std::optional<LengthResolution>& lengthResolution, double audioStartOffset,
              const LoudnessReport& loudnessReport, const Progress& progress, std::stop_token stop,
              MediaIO::Pool& pool, const SoundCeiling& ceiling, bool soundPastPicture);

// Converts the DNx road's intermediate: what it says of the intermediate's
// pictures it says of the master's, whose pictures they are, never of a file
// the user does not know.
void convertNamingMaster(const fs::path& intermediate, const fs::path& master, const fs::path& output,
                         const VideoConversionPlan& plan, const Progress& progress, std::stop_token stop,
                         MediaIO::Pool& pool, const VideoConverter::Note& note) {
    auto named = [&](std::string text) {
        for (const std::string& name : {intermediate.string(), intermediate.filename().string()})
            for (auto at = text.find(name); at != std::string::npos; at = text.find(name, at))
                text.replace(at, name.size(), master.filename().string());
        return text;
    };
    try {
        VideoConverter::convert(intermediate, output, plan, progress, stop, pool, note);
    } catch (const MuxError& error) {
        if (error.message().find(intermediate.filename().string()) == std::string::npos) throw;
        if (error.errorCase() == MuxError::Case::writerFailed) throw MuxError::writerFailed(named(error.message()));
        throw MuxError::readerFailed(named(error.message()));
    } catch (const MediaError& error) {
        if (std::string(error.what()).find(intermediate.filename().string()) == std::string::npos) throw;
        throw MuxError::readerFailed(named(error.what()));
    }
}

// Whether black or held pictures of the picture's own codec can be made:
// copies of its frames (held ones of any codec that codes each picture alone),
// DNx templates or frames its encoder codes.
bool extendsInOwnCodec(const StreamFormat& format, LengthResolution::Case extension) {
    const bool copies = extension == LengthResolution::Case::freezeLastFrame ? heldFramesAreCopies(format)
                                                                            : heldFramesAreCopies(format.description.subtype);
    return copies || MatchingEncoder::open(format, MediaTime::make(1, 25)) != nullptr;
}

// Whether the first picture track of the file goes into a QuickTime movie as
// it is and takes the black or held pictures of its own codec an `extension` asks.
bool passesThroughQuickTime(const fs::path& file, std::optional<LengthResolution::Case> extension,
                            std::stop_token stop) {
    try {
        auto movie = MovieFile::open(file, stop);
        const auto tracks = movie->tracksOf(TrackKind::video);
        if (tracks.empty()) return true;  // the mux names what is missing
        const auto format = movie->format(tracks.front()->index);
        if (!format) return true;
        if (!MovieWriter::carriesPictures(MovieWriter::FileType::quickTimeMovie, *format)) return false;
        return !extension || extendsInOwnCodec(*format, *extension);
    } catch (const MediaError&) {
        return true;
    }
}

void muxIntoDNx(const fs::path& sourceVideo, const fs::path& sourceAudio, const fs::path& output,
                const std::optional<AudioConversionPlan>& audioPlan, const VideoConversionPlan& videoPlan,
                const std::optional<LengthResolution>& lengthResolution, double audioStartOffset,
                const LoudnessReport& loudnessReport, const Progress& progress, std::stop_token stop,
                MediaIO::Pool& pool, const VideoConverter::Note& note) {
    requireSpaceFor({sourceVideo, sourceAudio});
    auto intermediateName = [] {
        return TarvelloTemporaryWorkspace::directory() / ("TarvelloDNxCombined_" + makeUUIDString() + ".mov");
    };
    const fs::path intermediate = intermediateName();
    OwnedTemporaries temporaries;
    temporaries.add(intermediate);
    // A picture no QuickTime movie carries (AV1, VP9), or whose black or held
    // pictures cannot be coded in its own codec, cannot pass through the
    // intermediate: it is converted to DNx first, once, and the mix laid into
    // that as into a DNx master, its black and held pictures DNx too.
    std::optional<LengthResolution::Case> extension;
    if (lengthResolution && (lengthResolution->kind == LengthResolution::Case::extendWithBlack ||
                             lengthResolution->kind == LengthResolution::Case::freezeLastFrame))
        extension = lengthResolution->kind;
    if (!passesThroughQuickTime(sourceVideo, extension, stop)) {
        const fs::path dnxPicture = intermediateName();
        temporaries.add(dnxPicture);
        VideoConversionPlan first = videoPlan;
        first.codec = VideoConversionPlan::Codec::dnxhdMOV;
        VideoConverter::convert(sourceVideo, dnxPicture, first, mapped(progress, 0, 0.5), stop, pool, note);
        throwIfCancelled(stop);
        if (videoPlan.codec == VideoConversionPlan::Codec::dnxhdMOV) {
            muxMovie(dnxPicture, sourceAudio, output, audioPlan, std::nullopt, lengthResolution, audioStartOffset,
                     loudnessReport, mapped(progress, 0.5, 0.5), stop, pool, SoundCeiling{std::nullopt, note, {}},
                     false);
            return;
        }
        std::optional<LoudnessOutcome> outcome;
        muxMovie(dnxPicture, sourceAudio, intermediate, muxAudioPlan(audioPlan, videoPlan.codec), std::nullopt,
                 lengthResolution, audioStartOffset, [&outcome](const LoudnessOutcome& o) { outcome = o; },
                 mapped(progress, 0.5, 0.2), stop, pool, SoundCeiling{std::nullopt, note, {}}, true);
        throwIfCancelled(stop);
        // The DNx pictures are copied into MXF as they are.
        VideoConversionPlan copied;
        copied.codec = VideoConversionPlan::Codec::dnxhdMXF;
        convertNamingMaster(intermediate, sourceVideo, output, copied, mapped(progress, 0.7, 0.3), stop, pool, note);
        if (outcome && loudnessReport) loudnessReport(*outcome);
        return;
    }
    // The intermediate is no delivery: its level is told once the movie is converted.
    std::optional<LoudnessOutcome> outcome;
    // What the intermediate cuts it tells; what MXF cuts the converter tells.
    muxMovie(sourceVideo, sourceAudio, intermediate, muxAudioPlan(audioPlan, videoPlan.codec), std::nullopt,
             lengthResolution, audioStartOffset, [&outcome](const LoudnessOutcome& o) { outcome = o; },
             mapped(progress, 0, 0.3), stop, pool, SoundCeiling{std::nullopt, note, {}},
             videoPlan.codec == VideoConversionPlan::Codec::dnxhdMXF);
    throwIfCancelled(stop);
    convertNamingMaster(intermediate, sourceVideo, output, videoPlan, mapped(progress, 0.3, 0.7), stop, pool, note);
    if (outcome && loudnessReport) loudnessReport(*outcome);
}

// The measurement's decision: the gain, the limiter and what to report.
struct LoudnessApplied {
    std::optional<float> gainLinear;
    std::optional<TruePeakLimiter> limiter;
    LoudnessOutcome outcome;
    // For a limited target, the plain gain under its ceiling, as the plain road sets it.
    std::optional<double> plainGainDB;
};

LoudnessApplied measureLoudness(const fs::path& soundFile, const LoudnessTarget& target, double targetSeconds,
                                double soundSeconds, double sampleRate, int channels, const Progress& progress,
                                std::stop_token stop, bool lossySound) {
    std::optional<LoudnessAnalyzer::TimeRange> range;
    if (targetSeconds > 0 && targetSeconds < soundSeconds - 0.001) range = LoudnessAnalyzer::TimeRange{0, targetSeconds};
    const LoudnessAnalyzer::ThreadBudget threads = LoudnessAnalyzer::processorBudget();
    // The true peak a plain gain is held by is read on the high-precision
    // meter, as the export reads it: the standard one reads transients and
    // near-Nyquist material up to 1 dB low.
    // Samples that are no number or infinite are read as the pump writes them:
    // silence. The sound is measured at the movie's rate, as the pump reads it.
    const LoudnessAnalyzer::RateChooser writtenAt = [sampleRate](double) { return sampleRate; };
    const auto measurement = LoudnessAnalyzer::measureFile(soundFile, range, stop, mapped(progress, 0, 0.12), threads,
                                                           true, LoudnessTruePeakPrecision::high, writtenAt);
    std::optional<LoudnessAnalyzer::GainBudgetResult> budget;
    const bool measurable = !isUnmeasurable(target, measurement.integratedLUFS);
    if (measurable && AudioExporter::usesGainBudget(target)) {
        budget = LoudnessAnalyzer::gainBudget(soundFile, range, target, measurement.integratedLUFS,
                                              measurement.truePeakDBTP, writtenAt, stop, mapped(progress, 0.12, 0.18),
                                              std::nullopt, threads, nullptr, true);
    } else if (progress) {
        progress(0.3);
    }
    auto decision = AudioExporter::decideLoudness(target, measurement, budget);
    if (lossySound) AudioExporter::takePlainRoadGain(decision);
    LoudnessApplied applied;
    applied.gainLinear = decision.step.gainLinear;
    // A plain gain that won is written as the plain road writes it, without the limiter.
    if (budget && !budget->plain) {
        applied.limiter.emplace(sampleRate, channels, effectiveCeiling(target), 1.5, 120);
        applied.limiter->outputTrimLinear = decision.step.outputTrim;
    }
    applied.plainGainDB = decision.step.plainGainDB;
    applied.outcome = decision.outcome;
    return applied;
}

// The mix at the movie's rate, converted once: its measurement, the gain
// search's trials and every writing read it as it is, where each read the
// mix through the converter again.
struct ConvertedSound {
    fs::path file;
    std::shared_ptr<NichtEndlichZaehler> soundless = std::make_shared<NichtEndlichZaehler>();
};

// Converts `frames` frames of the track as the writer reads it (the same
// reader and converter, float samples that hold no sound silenced and counted
// at the source's rate) into a float work file; none where the work folder
// cannot hold it or the mix does not read (the writing then reads the mix
// itself and says what is wrong, as it did).
std::optional<ConvertedSound> convertedOnce(const fs::path& soundFile, int trackIndex, int rate, int channels,
                                            std::int64_t frames, std::stop_token stop, MediaIO::Pool& pool) {
    const auto bytes = std::uint64_t(std::max<std::int64_t>(frames, 0)) * std::uint64_t(channels) * sizeof(float);
    if (frames <= 0 || channels < 1 || bytes > AudioExporter::wavDataByteLimit) return std::nullopt;
    ConvertedSound converted;
    try {
        const fs::path folder = TarvelloTemporaryWorkspace::directory();
        const auto available = TarvelloTemporaryWorkspace::availableCapacity(folder);
        // Room for the movie's own writing is left beside it.
        if (!available || std::uint64_t(*available) < 2 * bytes + (std::uint64_t(64) << 20)) return std::nullopt;
        converted.file = folder / ("tarvello-converted-" + makeUUIDString() + ".wav");
    } catch (const std::exception&) {
        return std::nullopt;
    }
    try {
        runOnMediaIOLane(pool, stop, [&] {
            SampleReaderOptions options;
            options.trackIndex = trackIndex;
            options.stop = stop;
            options.sampleRate = rate;
            options.channels = channels;
            options.soundless = converted.soundless.get();
            SampleReader reader(soundFile, options);
            WavFileWriter writer(converted.file, [channels, rate](std::uint32_t dataBytes) {
                return AudioExporter::wavHeaderFloat(channels, dataBytes, rate);
            });
            std::int64_t written = 0;
            while (written < frames) {
                auto chunk = reader.nextChunk();
                if (!chunk || chunk->frames <= 0) break;
                const std::int64_t taken = std::min(chunk->frames, frames - written);
                if constexpr (std::endian::native == std::endian::big)
                    for (float& v : chunk->samples) v = std::bit_cast<float>(__builtin_bswap32(std::bit_cast<std::uint32_t>(v)));
                writer.append({reinterpret_cast<const std::uint8_t*>(chunk->samples.data()),
                               std::size_t(taken) * std::size_t(channels) * sizeof(float)});
                written += taken;
            }
            writer.finish();
        });
    } catch (const CancellationError&) {
        removeTemporaryFile(converted.file);
        throw;
    } catch (const std::exception&) {
        removeTemporaryFile(converted.file);
        throwIfCancelled(stop);
        return std::nullopt;
    }
    return converted;
}

// A stereo fold of a multichannel source, described as the source's own
// samples: the movie takes the fold at the source's depth (integer or float),
// not at the float of its work file. The depth is the one the fold read.
SourceStreamDescription foldedDescription(SourceStreamDescription fold, const MediaTrack& source) {
    fold.isLinearPCM = false;  // a source of another codec: 24-bit
    if (const auto described = AudioExporter::streamDescriptionOf(source)) {
        fold.isLinearPCM = described->isLinearPCM;
        fold.isFloat = described->isFloat;
        fold.bitsPerChannel = described->bitsPerChannel;
    }
    return fold;
}

// The rate at which pictures are added after the picture's last one: the
// pump spaces them by that one's length, which for a rate that changes within
// the picture (30 fps that falls to 15 and rises again) is not its average.
double addedPictureRate(const MovieFile& picture, const MediaTrack& track, double nominal, std::stop_token stop) {
    const auto length = lastPictureLength(picture.path(), track.index,
                                          freezeWindowStart(track.startSeconds, track.durationSeconds), stop);
    return length && length->seconds() > 0 ? 1.0 / length->seconds() : nominal;
}

// Reader outputs bind to the one reader they are added to: a movie written
// again needs new ones.
using OutputsFactory = std::function<std::vector<std::shared_ptr<MovieReader::Output>>()>;

// The picture's side of the hand-over: writer settings and the frames that
// extend it; returns what makes its reader outputs.
OutputsFactory choosePicture(SetUpRequest& setUp, MovieFile& picture, const MediaTrack& track,
                   const std::optional<VideoConversionPlan>& videoPlan, const LengthDecision& length,
                   double pictureEnd, double soundSeconds, std::stop_token stop, MediaIO::Pool& pool,
                   const std::function<void(const std::string&)>& note, const std::string& masterName) {
    const std::optional<StreamFormat> format = picture.format(track.index);
    setUp.videoFormatHint = format;
    const FormatDescription* description = format ? &format->description : nullptr;

    if (videoPlan) {
        const auto scaling = videoPlan->makeScalingComposition(picture.duration(), track);
        const auto pixelFormats = VideoConverter::readerPixelFormats(videoPlan->codec);
        const int index = track.index;
        const bool deinterlace = VideoConversionPlan::deinterlaces(track, scaling.height, videoPlan->codec);
        OutputsFactory outputs = [pixelFormats, scaling, index, deinterlace] {
            std::vector<std::shared_ptr<MovieReader::Output>> candidates;
            for (std::uint32_t pixelFormat : pixelFormats) {
                auto attributes = VideoConversionPlan::pixelBufferAttributes(pixelFormat, scaling.width, scaling.height);
                attributes.deinterlace = deinterlace;
                candidates.push_back(MovieReader::videoCompositionOutput(index, attributes, scaling.composition));
            }
            return candidates;
        };
        const auto sourceRate = VideoConversionPlan::loadFrameRate(track);
        const auto [num, den] =
            VideoConverter::rationalFrameRate(videoPlan->targetFrameRate(sourceRate).value_or(sourceRate.value_or(25)));
        setUp.videoReencodeSettings =
            VideoConversionPlan::writerOutputSettings(videoPlan->codec, scaling.width, scaling.height, description)
                .encoderSettings(int(num), int(den), VideoConversionPlan::pictureTick(scaling.composition, track));
        setUp.videoReencodeSettings->fieldOrder =
            VideoConversionPlan::keptFieldOrder(track, scaling.height, videoPlan->codec);
        setUp.videoCleanAperture = VideoConversionPlan::keptCleanAperture(format, track, scaling.composition);
        return outputs;
    }

    setUp.transform = readDisplayMatrix(picture.path(), track.index, stop);
    const double rate = frameRate(track);
    if (length.freezeUntil) {
        if (format && heldFramesAreCopies(*format)) {
            if (auto last = readFreezeTail(picture, track, stop, pool)) setUp.freezeTail = {std::move(*last)};
        } else if (format) {
            bool decoded = false;
            try {
                setUp.freezeTail = runOnMediaIOLane(pool, stop, [&] {
                    const double added = addedPictureRate(picture, track, rate, stop);
                    const int count = extensionFrameCount(std::max(rate, added), soundSeconds - pictureEnd);
                    auto held = readFreezePicture(picture, track, stop);
                    decoded = held != nullptr;
                    return encodeFreezeTail(*format, held.get(), count, added);
                });
            } catch (const CancellationError&) {
                throw;
            } catch (const std::exception&) {
                setUp.freezeTail.clear();
            }
            // Refused before anything is written, saying why: the master's last
            // picture does not decode, or its codec cannot be coded here.
            if (setUp.freezeTail.empty())
                throw MuxError::writerFailed(localizedFormat(
                    decoded ? "error.mux.heldPictureCodec" : "error.mux.lastPictureUndecodable",
                    {masterName, codecDisplayName(track)}));
        }
    } else if (length.blackUntil && length.compressedBlack && format) {
        setUp.blackTemplate = makeBlackTemplateInSession(*format, stop, pool);
        if (!setUp.blackTemplate) {
            const std::uint32_t subtype = format->description.subtype;
            if (subtype == fourCharacterCode("AVdn") || subtype == fourCharacterCode("AVdh")) {
                std::optional<MovieSample> dnxBlack;
                try {
                    dnxBlack = runOnMediaIOLane(pool, stop, [&]() -> std::optional<MovieSample> {
                        const auto facts = readDNxFrameFacts(picture, track.index);
                        if (!facts) return std::nullopt;
                        return makeDNxBlackTemplate(*format, *facts, rate);
                    });
                } catch (const CancellationError&) {
                    throw;
                } catch (const std::exception&) {
                }
                if (!dnxBlack) throw MuxError::writerFailed(localized("mux.error.dnxBlackTail"));
                setUp.blackTemplate = std::move(dnxBlack);
            } else {
                auto frames = runOnMediaIOLane(pool, stop, [&] {
                    const double added = addedPictureRate(picture, track, rate, stop);
                    const int count = extensionFrameCount(std::max(rate, added), *length.blackUntil - pictureEnd);
                    return encodeBlackFrames(*format, count, added);
                });
                // A lone frame of a codec whose frames stand alone serves every black frame.
                if (frames.size() == 1 && heldFramesAreCopies(subtype)) setUp.blackTemplate = std::move(frames.front());
                else setUp.blackFrames = std::move(frames);
            }
        }
    }
    const bool decodedBlack =
        length.blackUntil && (!length.compressedBlack || !format ||
                              (!setUp.blackTemplate && setUp.blackFrames.empty()));
    if (decodedBlack) {
        // The picture is decoded and re-encoded so that black frames can follow it.
        FrameReader::Composition composition;
        composition.renderWidth = std::abs(track.width);
        composition.renderHeight = std::abs(track.height);
        const int index = track.index;
        OutputsFactory outputs = [index, composition]() -> std::vector<std::shared_ptr<MovieReader::Output>> {
            return {MovieReader::videoCompositionOutput(
                index, VideoConversionPlan::pixelBufferAttributes(fourCharacterCode("BGRA"), composition.renderWidth,
                                                                  composition.renderHeight),
                composition)};
        };
        auto settings = reencodeVideoSettings(description, composition.renderWidth, composition.renderHeight);
        // No black frame of the master's own codec can be made: the picture is
        // coded anew, and the job says so.
        if (note && length.compressedBlack) {
            const char* coded = settings.codec == VideoEncoder::Codec::proRes422 ? "ProRes 422"
                                : settings.codec == VideoEncoder::Codec::jpeg    ? "Photo-JPEG"
                                                                                 : "H.264";
            note(localizedFormat("mux.note.pictureCodedAnew",
                                 {masterName, codecDisplayName(track), std::string(coded)}));
        }
        const auto [num, den] = VideoConverter::rationalFrameRate(rate);
        settings.frameRateNum = int(num);
        settings.frameRateDen = int(den);
        // The stored raster is kept, so its pixels keep their shape.
        settings.sampleAspectNum = track.pixelAspectNum;
        settings.sampleAspectDen = track.pixelAspectDen;
        if (const MediaTime tick = VideoConversionPlan::pictureTick(composition, track); tick.valid && tick.value <= INT32_MAX) {
            settings.timeBaseNum = int(tick.value);
            settings.timeBaseDen = tick.timescale;
        }
        settings.fieldOrder = VideoConversionPlan::keptFieldOrder(track, composition.renderHeight);
        setUp.videoReencodeSettings = settings;
        setUp.videoCleanAperture = VideoConversionPlan::keptCleanAperture(format, track, composition);
        setUp.blackTemplate.reset();
        setUp.blackFrames.clear();
        return outputs;
    }
    // Frame durations that time scale 600 cannot hold keep the track's own scale.
    if (track.frameRate > 0 && track.timeBaseNum == 1 && track.timeBaseDen > 0) {
        const auto [num, den] = VideoConverter::rationalFrameRate(track.frameRate);
        const std::int64_t at600 = std::llround(double(den) * 600.0 / double(num));
        if (at600 * num != den * 600) setUp.videoMediaTimeScale = track.timeBaseDen;
    }
    // Re-timed pictures fall between the ticks of a coarse scale: a finer one keeps them apart.
    if (length.retimeFactor && track.timeBaseNum == 1 && track.timeBaseDen > 0)
        setUp.videoMediaTimeScale = MuxTime::finerTimescale(track.timeBaseDen);
    const int index = track.index;
    return [index]() -> std::vector<std::shared_ptr<MovieReader::Output>> { return {MovieReader::trackOutput(index)}; };
}

}  // namespace

LengthDecision decideLength(const std::optional<LengthResolution>& resolution, MediaTime picture, MediaTime sound,
                            bool hasAudioPlan, const std::filesystem::path& soundFile, bool pictureReencoded) {
    const double pictureSeconds = atLeastOneMillisecond(picture.seconds());
    const double soundSeconds = atLeastOneMillisecond(sound.seconds());
    LengthDecision d;
    d.targetDuration = picture;
    auto toSound = [&] {
        d.targetDuration = sound;
        d.toSound = true;
    };
    if (!resolution) {
        const std::string ext = pcm::lowercasedExtension(soundFile);
        const bool uncompressed = ext == "wav" || ext == "aiff" || ext == "aif" || ext == "caf";
        if (soundSeconds > pictureSeconds + 0.0005 && (hasAudioPlan || uncompressed))
            d.fade = FadeSpec{std::max(pictureSeconds - 0.01, 0.0), pictureSeconds};
        return d;
    }
    switch (resolution->kind) {
    case LengthResolution::Case::freezeLastFrame:
        toSound();
        d.freezeUntil = soundSeconds;
        break;
    case LengthResolution::Case::extendWithBlack:
        toSound();
        d.blackUntil = soundSeconds;
        d.compressedBlack = !pictureReencoded;
        break;
    case LengthResolution::Case::retimeVideo:
        toSound();
        d.retimeFactor = soundSeconds / pictureSeconds;
        break;
    case LengthResolution::Case::zizurOrer:
        throw MuxError::writerFailed(localized("error.mux.zizurOrerOwnPipeline"));
    case LengthResolution::Case::fadeOutAudio: {
        const double m = resolution->milliseconds;
        double fadeLength = std::isnan(m) ? 0.5 : m <= 1 ? 0.001 : m / 1000;
        fadeLength = std::min(fadeLength, pictureSeconds);
        d.fade = FadeSpec{pictureSeconds - fadeLength, pictureSeconds};
        break;
    }
    case LengthResolution::Case::adoptLengthDifferenceTolerance: break;
    }
    return d;
}

int extensionFrameCount(double frameRate, double seconds) {
    const double n = std::ceil(frameRate * seconds) + 2;
    if (!(n >= 1)) return 1;
    return int(std::min(n, double(INT_MAX)));
}

SoundDecision decideSound(const std::optional<AudioConversionPlan>& plan,
                          const std::optional<SourceStreamDescription>& source, double trackRate, bool fades) {
    SoundDecision d;
    const double sourceRate = source ? source->sampleRate : 48000;
    d.sampleRate = plan && plan->sampleRate ? *plan->sampleRate : sourceRate;
    using Kind = AudioConversionPlan::Codec::Kind;
    if (plan && (plan->codec.kind == Kind::aac || plan->codec.kind == Kind::mp3)) {
        d.aac = AACEncoderCapabilities::configuration(d.sampleRate);
        d.sampleRate = d.aac->sampleRate;
    }
    d.channels = source ? (source->channels <= 1 ? std::max(source->channels, 1) : 2) : 2;
    d.untouched = !plan && !fades;
    d.decodesAtRate = !d.untouched && ((plan && plan->sampleRate) || d.sampleRate != sourceRate || trackRate != sourceRate);
    return d;
}

void mux(const std::filesystem::path& sourceVideo, const std::filesystem::path& sourceAudio,
         const std::filesystem::path& output, const std::optional<AudioConversionPlan>& audioPlan,
         const std::optional<VideoConversionPlan>& videoPlan, const std::optional<LengthResolution>& lengthResolution,
         double audioStartOffset, const LoudnessReport& loudnessReport, const Progress& progress,
         std::stop_token stop, MediaIO::Pool& pool, const SoundCeiling& ceiling) {
    // The sound is opened once for the whole movie: its facts, its measurement
    // and its reading go through this opening.
    OpenedFilePtr heldSound;
    try {
        heldSound = OpenedFile::open(sourceAudio);
    } catch (const std::system_error&) {
        // The readers say in their own words what the file lacks.
    }
    if (holdsNoFrame(sourceAudio, stop)) throw MediaError(MediaError::Case::noSamples, sourceAudio.string());
    refuseWhatNoRoadCanUse(sourceAudio, stop);
    // A copy cut short of its header is laid in the whole frames it holds, and said to be.
    if (ceiling.note)
        if (auto cut = shortSourceNote(sourceAudio, stop)) ceiling.note(*cut);
    if (videoPlan && VideoConversionPlan::isDNx(videoPlan->codec)) {
        muxIntoDNx(sourceVideo, sourceAudio, output, audioPlan, *videoPlan, lengthResolution, audioStartOffset,
                   loudnessReport, progress, stop, pool, ceiling.note);
        return;
    }
    muxMovie(sourceVideo, sourceAudio, output, audioPlan, videoPlan, lengthResolution, audioStartOffset,
             loudnessReport, progress, stop, pool, ceiling, false);
}

namespace {

void muxMovie(const fs::path& sourceVideo, const fs::path& sourceAudio, const fs::path& output,
              const std::optional<AudioConversionPlan>& audioPlan, const std::optional<VideoConversionPlan>& videoPlan,
              const std::optional<LengthResolution>& lengthResolution, double audioStartOffset,
              const LoudnessReport& loudnessReport, const Progress& progress, std::stop_token stop,
              MediaIO::Pool& pool, const SoundCeiling& ceiling, bool soundPastPicture) {
    OwnedTemporaries temporaries;
    if (pcm::lowercasedExtension(sourceVideo) == "mxf") VideoConverter::refuseMissingPicture(sourceVideo);
    VideoConverter::refuseEmptyPicture(sourceVideo, stop);
    VideoConverter::refuseIncompleteDNxMovie(sourceVideo, stop);
    const auto vorstufe = MehrkanalVorstufe::prepare(sourceAudio, DownmixEinstellungen::standard(), stop);
    if (vorstufe.temporaer) temporaries.add(*vorstufe.temporaer);
    const fs::path soundFile = vorstufe.url;

    fs::path picturePath = sourceVideo;
    if (pcm::lowercasedExtension(sourceVideo) == "mxf") {
        requireSpaceFor({sourceVideo});
        throwIfCancelled(stop);
        picturePath = MediaIO::withSession(pool, 1, stop, [&](MediaIO::Session& session) {
            throwIfCancelled(stop);
            return rewrapDNxMXFToQuickTime(sourceVideo, session, mapped(progress, 0, 0.08), stop);
        });
        temporaries.add(picturePath);
    }
    // The rest goes on from where the rewrap ended, not from 0 again.
    const Progress onward = picturePath == sourceVideo ? progress : mapped(progress, 0.08, 0.92);

    auto picture = MovieFile::open(picturePath, stop);
    const auto videoTracks = picture->tracksOf(TrackKind::video);
    if (videoTracks.empty()) throw MuxError(MuxError::Case::noVideoTrack);
    auto sound = MovieFile::open(soundFile, stop);
    const auto audioTracks = sound->tracksOf(TrackKind::audio);
    if (audioTracks.empty()) throw MuxError(MuxError::Case::noAudioTrack);
    const MediaTrack& track = *videoTracks.front();
    const MediaTrack& soundTrack = *audioTracks.front();
    // A copied picture whose first or last pictures do not decode would make a
    // movie no player shows there: the master is named, before anything is written.
    if (!videoPlan)
        if (const auto damaged = undecodablePictureAt(picturePath, stop))
            throw MuxError::readerFailed(localizedFormat("error.mux.masterPicturesDamaged",
                                                         {sourceVideo.filename().string(), formatFixed(*damaged, 3)}));
    // A copied picture goes only into a movie that carries its codec: refused
    // before anything is read or written, naming the codec. One that black
    // frames of its own codec cannot extend is coded anew, whatever its codec.
    if (!videoPlan)
        if (const auto format = picture->format(track.index);
            format && !MovieWriter::carriesPictures(fileType(output), *format)) {
            const bool codedAnew = lengthResolution && lengthResolution->kind == LengthResolution::Case::extendWithBlack &&
                                   !extendsInOwnCodec(*format, LengthResolution::Case::extendWithBlack);
            if (!codedAnew)
                throw MuxError::writerFailed(localizedFormat(
                    fileType(output) == MovieWriter::FileType::quickTimeMovie ? "error.mux.pictureCodecNotInQuickTime"
                                                                             : "error.mux.pictureCodecNotInMPEG4",
                    {sourceVideo.filename().string(), codecDisplayName(track)}));
        }

    auto durationOf = [](const MovieFile& file, const MediaTrack& t) {
        if (file.duration().valid) return file.duration();
        return timeOf(t.durationSeconds.value_or(0));
    };
    const MediaTime pictureTime = durationOf(*picture, track);
    // A compressed sound's container may count its encoder's priming and
    // padding (an MP3 of 23.000 s says 23.04 s): its decoded frames are its length.
    const MediaTime soundTime = [&] {
        const MediaTime stated = durationOf(*sound, soundTrack);
        if (soundTrack.isPCM || !(soundTrack.sampleRate >= 1 && soundTrack.sampleRate <= INT32_MAX)) return stated;
        std::int64_t frames = 0;
        try {
            // Asked of the file's facts, which count a sound file once; a movie's sound is counted here.
            const auto facts = SoundFileFacts::of(soundFile, stop);
            const bool same = facts->track && facts->track->index == soundTrack.index;
            frames = same && facts->frames ? *facts->frames : countAudioFrames(soundFile, soundTrack.index, stop);
        } catch (const MediaError&) {
            return stated;  // the pumps report what cannot be read
        }
        return frames > 0 ? MediaTime::make(frames, static_cast<std::int32_t>(soundTrack.sampleRate)) : stated;
    }();
    const double pictureSeconds = atLeastOneMillisecond(pictureTime.seconds());
    const double soundSeconds = atLeastOneMillisecond(soundTime.seconds());
    // Frames are added from where the picture ends, which a movie's own sound may outlast.
    const double pictureEnd = track.durationSeconds && *track.durationSeconds > 0
                                  ? std::min(pictureSeconds, track.startSeconds.value_or(0) + *track.durationSeconds)
                                  : pictureSeconds;
    // A mix laid from a later first picture plays that much later: its lengths
    // are weighed where it ends on the movie, and it is read only as far as the
    // movie lasts after its start.
    const MediaTime soundStart = startOffsetTime(audioStartOffset);
    const MediaTime soundEndOnMovie = MuxTime::add(soundStart, soundTime);
    LengthDecision length = decideLength(lengthResolution, pictureTime, soundEndOnMovie.valid ? soundEndOnMovie : soundTime,
                                         audioPlan.has_value(), soundFile, videoPlan.has_value());
    const MediaTime soundKept = length.toSound ? soundTime : MuxTime::subtract(length.targetDuration, soundStart);
    if (length.fade) {
        const double lead = soundStart.seconds();
        length.fade = FadeSpec{std::max(length.fade->start - lead, 0.0), std::max(length.fade->end - lead, 0.0)};
    }

    const auto sourceRate = VideoConversionPlan::loadFrameRate(track);
    const double rate = videoPlan ? videoPlan->targetFrameRate(sourceRate).value_or(sourceRate.value_or(25))
                                  : sourceRate.value_or(25);
    const auto [rateNum, rateDen] = VideoConverter::rationalFrameRate(rate);

    RunRequest request;
    SetUpRequest& setUp = request.setUp;
    setUp.stop = stop;
    setUp.outputURL = output;
    if (fileType(output) == MovieWriter::FileType::quickTimeMovie) {
        if (auto timecode = SourceTimecode::load(picturePath, stop, pool)) {
            setUp.startTimecode = timecode->converted(SourceTimecode::nominalFramesPerSecond(rateNum, rateDen));
            setUp.timecodeFrameDuration = MediaTime::make(rateDen, std::int32_t(rateNum));
            setUp.timecodeSampleDuration = length.targetDuration;
        }
    }
    std::error_code ignored;
    fs::remove(output, ignored);

    const OutputsFactory pictureOutputs =
        choosePicture(setUp, *picture, track, videoPlan, length, pictureEnd,
                      atLeastOneMillisecond((soundEndOnMovie.valid ? soundEndOnMovie : soundTime).seconds()), stop, pool,
                      ceiling.note, sourceVideo.filename().string());

    auto sourceDescription = AudioExporter::streamDescriptionOf(soundTrack);
    if (vorstufe.quellspur && sourceDescription) sourceDescription = foldedDescription(*sourceDescription, *vorstufe.quellspur);
    // The fold is a float work file: it is never copied as it is.
    const SoundDecision soundChoice = decideSound(audioPlan, sourceDescription, soundTrack.sampleRate,
                                                  length.fade.has_value() || vorstufe.umgerechnet);
    const int soundIndex = soundTrack.index;
    std::optional<ConvertedSound> converted;
    const auto soundOutput = [soundIndex, soundChoice, &converted](const std::shared_ptr<NichtEndlichZaehler>& repaired)
        -> std::shared_ptr<MovieReader::Output> {
        if (soundChoice.untouched) return MovieReader::trackOutput(soundIndex, repaired);
        // The converted mix is read as it is: its only track, at its rate.
        auto decoded = std::make_shared<FloatSoundOutput>(converted ? 0 : soundIndex);
        decoded->countSoundlessSamples(repaired);
        decoded->setOutputFormat(soundChoice.decodesAtRate && !converted ? int(std::lround(soundChoice.sampleRate)) : 0,
                                 soundChoice.channels);
        return decoded;
    };
    if (soundChoice.untouched) setUp.audioFormatHint = sound->format(soundTrack.index);
    setUp.audioEncoded = !soundChoice.untouched;
    setUp.audioSampleRate = soundChoice.sampleRate;
    setUp.audioChannels = soundChoice.channels;
    setUp.aacConfiguration = soundChoice.aac;
    setUp.audioPlan = audioPlan;
    if (vorstufe.umgerechnet && !audioPlan) setUp.audioPlan = AudioConversionPlan{};  // PCM of the source's depth
    setUp.sourceAudioFormat = sourceDescription;
    setUp.audioDuration = soundKept.valid && soundKept.value > 0 ? soundKept : MediaTime::make(1, 1000);
    // An intermediate for MXF keeps what runs past its picture: the MXF writer cuts it and says how much.
    if (soundPastPicture && !length.toSound && !length.fade && MuxTime::compare(soundTime, setUp.audioDuration) > 0)
        setUp.audioDuration = soundTime;
    setUp.pictureAsset = picture.get();
    setUp.audioAsset = sound.get();
    // Sound read only to the movie's end leaves the rest out: the job says how much.
    // A PCM mix cut short of its header ran past the picture only by the frames it holds.
    const double heldSeconds = [&] {
        try {
            const auto facts = soundTrack.isPCM ? SoundFileFacts::of(soundFile, stop) : nullptr;
            if (facts && facts->shortfall && facts->track && facts->track->index == soundTrack.index)
                if (const auto seconds = facts->seconds()) return std::min(*seconds, soundTime.seconds());
        } catch (const MediaError&) {
            // The pumps report what cannot be read.
        }
        return soundTime.seconds();
    }();
    const double soundCut = length.toSound || MuxTime::compare(soundTime, setUp.audioDuration) <= 0
                                ? 0
                                : std::max(heldSeconds - setUp.audioDuration.seconds(), 0.0);

    // The ceiling the encoded sound is held under: the plan's, or the one
    // its sound was brought under upstream.
    std::optional<AudioConversionPlan> ceilingPlan = audioPlan;
    if (ceilingPlan && !ceilingPlan->loudness) ceilingPlan->loudness = ceiling.appliedUpstream;
    const bool heldAfterWriting = ceilingPlan && AudioExporter::mayLowerForPeaks(*ceilingPlan);
    std::optional<LoudnessOutcome> outcome;
    std::optional<double> plainGainDB;
    // Measured and written more than once, a mix at another rate is converted
    // once, as far as the movie takes it.
    std::unique_ptr<MovieFile> convertedAsset;
    if (audioPlan && audioPlan->loudness && !soundChoice.untouched && soundChoice.decodesAtRate &&
        std::lround(soundChoice.sampleRate) != std::lround(soundTrack.sampleRate) && setUp.audioDuration.valid &&
        setUp.audioDuration.timescale > 0) {
        const int rate = int(std::lround(soundChoice.sampleRate));
        const __int128 kept = (__int128(setUp.audioDuration.value) * rate + setUp.audioDuration.timescale / 2) /
                              setUp.audioDuration.timescale;
        converted = convertedOnce(soundFile, soundTrack.index, rate, soundChoice.channels,
                                  std::int64_t(std::min<__int128>(kept, INT64_MAX)), stop, pool);
        if (converted) {
            temporaries.add(converted->file);
            try {
                convertedAsset = MovieFile::open(converted->file, stop);
                setUp.audioAsset = convertedAsset.get();
            } catch (const MediaError&) {
                converted.reset();
            }
        }
    }
    if (audioPlan && audioPlan->loudness) {
        // The converted mix is as long as the movie's sound: it is measured whole.
        auto applied = measureLoudness(converted ? converted->file : soundFile, *audioPlan->loudness,
                                       converted ? 0.0 : setUp.audioDuration.seconds(), soundSeconds,
                                       soundChoice.sampleRate, soundChoice.channels, onward, stop,
                                       audioPlan->codec.kind == AudioConversionPlan::Codec::Kind::aac);
        request.gainLinear = applied.gainLinear;
        request.limiter = std::move(applied.limiter);
        plainGainDB = applied.plainGainDB;
        // Told once the movie is written: a write that fails (a full disk)
        // delivered no level and no peak.
        outcome = applied.outcome;
    }
    request.fade = length.fade;
    request.startOffsetSeconds = audioStartOffset;
    request.video.retimeFactor = length.retimeFactor;
    request.video.freezeUntil = length.freezeUntil;
    request.video.blackUntil = length.blackUntil;
    request.video.frameDuration = MediaTime::make(rateDen, std::int32_t(rateNum));
    request.video.progress.totalSeconds = length.targetDuration.seconds();
    request.video.progress.mapped = request.gainLinear.has_value();
    request.video.progress.callback = onward;
    // A movie held under its ceiling gives each encoding its share of the
    // writing's progress, as the audio export does; its measurements the rest.
    const double writingFrom = request.video.progress.mapped ? 0.3 : 0.0;
    const auto onWritingScale = [onward, writingFrom](double p) {
        if (onward) onward(writingFrom + (1 - writingFrom) * p);
    };
    if (heldAfterWriting && onward) {
        request.video.progress.mapped = false;
        request.video.progress.callback = [plan = *ceilingPlan, onWritingScale](double v) {
            onWritingScale(AudioExporter::lossyPassProgress(plan, 0, v, false));
        };
    }

    // The samples the first writing repaired are told once, on every way out;
    // what it clipped, once the movie is written.
    struct RepairedNote {
        const std::function<void(const std::string&)>& note;
        std::shared_ptr<NichtEndlichZaehler> first;
        ~RepairedNote() {
            if (first) first->reportNonFinite(note);
        }
    } repaired{ceiling.note, nullptr};
    using PCMKind = AudioConversionPlan::Codec::Kind;
    const bool integerSound =
        setUp.audioEncoded && (!setUp.audioPlan || setUp.audioPlan->codec.kind == PCMKind::pcm) &&
        !(setUp.audioPlan ? setUp.audioPlan->resolvedPCMFormat(setUp.sourceAudioFormat) : AudioConversionPlan::PCMFormat{})
             .isFloat;
    // AAC keeps what its filters leave of them, and a player that decodes it
    // to integer samples clips that.
    const bool lossySound = setUp.audioEncoded && setUp.audioPlan && setUp.audioPlan->codec.kind == PCMKind::aac;
    std::shared_ptr<KappungsZaehler> firstClipped;
    // What the movie's lossy sound keeps beyond full scale, where its reading counted it.
    std::shared_ptr<const KappungsZaehler> keptOvers;
    // Reader outputs serve one run; the limiter is copied before it has seen a sample.
    // Each run returns what it counted clipped.
    const auto write = [&](RunRequest pass) {
        pass.setUp.videoOutputCandidates = pictureOutputs();
        pass.nichtEndlich = std::make_shared<NichtEndlichZaehler>();
        pass.setUp.audioOutput = soundOutput(pass.nichtEndlich);
        if (integerSound || lossySound) pass.kappung = std::make_shared<KappungsZaehler>();
        if (!firstClipped) firstClipped = pass.kappung;
        if (!repaired.first) {
            repaired.first = pass.nichtEndlich;
            // What the fold replaced is told with what the pump replaces.
            if (vorstufe.bericht) repaired.first->add(vorstufe.bericht->nichtEndlichErsetzt);
            if (converted) repaired.first->add(converted->soundless->stand());
        }
        const std::stop_token passStop = pass.setUp.stop;
        auto clipped = pass.kappung;
        MediaIO::withSession(pool, 2, passStop, [&](MediaIO::Session& session) { runMux(session, std::move(pass), passStop); });
        return clipped;
    };
    write(request);
    // The movie of `from` written again lower, to `to`. As the export does:
    // the limiter's trim lowers where one limits, else the gain.
    const auto lowered = [&](const RunRequest& from, double loweredDB, const fs::path& to) {
        RunRequest again = from;
        if (again.limiter)
            again.limiter->outputTrimLinear *= AudioExporter::loweringFactor(loweredDB);
        else
            again.gainLinear = from.gainLinear.value_or(1.0f) * AudioExporter::loweringFactor(loweredDB);
        again.setUp.outputURL = to;
        return again;
    };
    if (heldAfterWriting) {
        // The movie of `from` held under the plan's ceiling in `to`, told to
        // `note`. A movie's sound is encoded in one piece: no passages are asked for.
        const auto held = [&](const RunRequest& from, const AudioConversionPlan& plan, const fs::path& to,
                              const ExportNoteHandler& note, bool told) {
            const auto writeAt = [&](double loweredDB, const AudioExporter::PassageTrims&,
                                     const AudioExporter::DecodedLength&, const fs::path& again,
                                     std::stop_token passStop, const std::function<void(double)>& passProgress) {
                RunRequest next = lowered(from, loweredDB, again);
                next.setUp.stop = passStop;
                next.video.progress.mapped = false;
                next.video.progress.callback = passProgress;
                write(std::move(next));
            };
            // One movie after another: each run holds two lanes and its picture encoder's threads.
            return AudioExporter::holdUnderLossyCeiling(plan, to, note, stop, writeAt, told ? std::function<void(double)>(onWritingScale) : nullptr,
                                                        {}, told ? ceiling.onPass : nullptr);
        };
        // A limited AAC sound short of its target is weighed against the
        // plain gain under the same ceiling, laid in as the plain road lays it.
        RunRequest plain = request;
        std::shared_ptr<KappungsZaehler> plainClipped;
        if (plainGainDB) {
            plain.limiter.reset();
            plain.gainLinear = float(std::pow(10.0, *plainGainDB / 20.0));
            plain.video.progress.callback = nullptr;
        }
        const AudioConversionPlan plainPlan = [&] {
            AudioConversionPlan p = *ceilingPlan;
            p.loudness = AudioExporter::plainUnderSameCeiling(*p.loudness);
            return p;
        }();
        AudioExporter::WeighedDelivery weighed;
        try {
            // The plain movie is written after the limited one, not beside it, as every movie is.
            weighed = AudioExporter::louderOfLimitedAndPlain(
                *ceilingPlan, output, ceiling.note,
                [&](const fs::path& to, const ExportNoteHandler& note, std::stop_token, const AudioExporter::FirstMeasured&, bool) {
                    return held(request, *ceilingPlan, to, note, true);
                },
                plainGainDB && request.limiter ? AudioExporter::WeighedRoad([&](const fs::path& to, const ExportNoteHandler& note,
                                                                                std::stop_token, const AudioExporter::FirstMeasured&, bool) {
                    plain.setUp.outputURL = to;
                    plainClipped = write(plain);
                    return held(plain, plainPlan, to, note, false);
                })
                                               : AudioExporter::WeighedRoad{});
        } catch (...) {
            std::error_code gone;
            fs::remove(output, gone);  // a movie over its ceiling is no delivery
            throw;
        }
        if (weighed.plain) {
            firstClipped = plainClipped;
            if (outcome) {
                // Stated as the plain road states it.
                outcome->appliedGainDB = *plainGainDB;
                outcome->projectedLevel.reset();
            }
        }
        if (outcome) outcome = AudioExporter::deliveredOutcome(*outcome, weighed.delivered);
    } else if (outcome && outcome->deliveredTruePeakDBTP) {
        // Cut and faded to the picture, resampled to its rate, the movie's
        // sound is not the mix: its peak is read from what was written, by
        // the meter a lossy one is, and where that passes the ceiling the
        // movie is written again lower.
        std::optional<LoudnessMeasurement> measured;
        // The lossy sound's reading counts what it keeps beyond full scale
        // too: here it has no ceiling (one under a ceiling is held above), so
        // the sound read is the one the movie keeps, never written again.
        auto counted = lossySound ? std::make_shared<KappungsZaehler>() : nullptr;
        try {
            measured = AudioExporter::measureDecoded(output, stop, {}, nullptr, counted.get());
            keptOvers = counted;
        } catch (...) {
            if (stop.stop_requested()) {
                std::error_code gone;
                fs::remove(output, gone);
                throw;
            }
            outcome->deliveredTruePeakDBTP.reset();  // stated as unknown rather than as the mix's
        }
        const std::optional<double> ceilingDB =
            audioPlan->loudness->truePeakLimited ? std::optional<double>(effectiveCeiling(*audioPlan->loudness))
            : audioPlan->loudness->peakIsSamplePeak ? std::nullopt
                                                    : audioPlan->loudness->truePeakCeiling;
        if (measured && ceilingDB) {
            const auto writeAt = [&](double loweredDB, const fs::path& to) {
                RunRequest again = lowered(request, loweredDB, to);
                again.video.progress.callback = nullptr;
                write(std::move(again));
            };
            AudioExporter::DeliveredLevel delivered;
            try {
                delivered = AudioExporter::holdWrittenUnderCeiling(*ceilingDB, kWrittenPeakToleranceDB, output, *measured,
                                                                   stop, writeAt);
            } catch (...) {
                std::error_code gone;
                fs::remove(output, gone);  // a movie over its ceiling is no delivery
                throw;
            }
            measured = delivered.measured;
            if (delivered.loweredDB != 0) {
                outcome->appliedGainDB -= delivered.loweredDB;
                if (outcome->projectedLevel) *outcome->projectedLevel -= delivered.loweredDB;
            }
        }
        if (measured) outcome->deliveredTruePeakDBTP = measured->truePeakDBTP;
        // A limited level is the one the written sound holds: the search's trial is no reading of it.
        if (measured && outcome->projectedLevel && audioPlan->loudness->truePeakLimited)
            outcome->projectedLevel = outcome->isRMS ? measured->rmsDBFS : measured->integratedLUFS;
    }
    if (outcome && loudnessReport) loudnessReport(*outcome);
    if (firstClipped && integerSound) firstClipped->reportClipped(ceiling.note);
    else if (firstClipped && firstClipped->gekappt() > 0 && ceiling.note && keptOvers) {
        keptOvers->reportBeyondFullScale(ceiling.note);
    } else if (firstClipped && firstClipped->gekappt() > 0 && ceiling.note) {
        // As a lossy export says it: what the written sound keeps, not what its encoder was handed.
        try {
            AudioExporter::reportKeptBeyondFullScale(output, ceiling.note, stop);
        } catch (...) {
            std::error_code gone;
            fs::remove(output, gone);
            throw;
        }
    }
    if (ceiling.note && soundCut >= 0.0005) ceiling.note(localizedFormat("mux.note.soundCut", {formatFixed(soundCut, 3)}));
    // The pump's last report is its last picture's start.
    if (progress) progress(1.0);
}

}  // namespace

}  // namespace tarvello::PassthroughMuxer
