/*
 * Turns a SetUpRequest into two running readers and a started writer. prepareWriting gives the
 * readers their outputs, adds the picture, timecode and sound inputs to the writer, then starts
 * the readers, the writer and its session, in that order. It returns boxes that pair each input
 * with the output feeding it. Failures are thrown, and a guard on the stack cancels whatever
 * exists by then. The smaller functions settle formats: the HEVC sample entry, the sound encoding,
 * the settings for a picture coded anew and the sound plan for a DNx MXF target.
 */
#include <algorithm>
#include <cmath>

extern "C" {
#include <libavcodec/codec_par.h>
#include <libavutil/macros.h>
}

#include "Platform/Localization/Localization.h"
#include "Platform/Log/Log.h"
#include "Platform/Media/FloatSoundOutput.h"
#include "Platform/Media/MediaError.h"
#include "Tarvello/Media/Mux/PassthroughMuxer.h"
#include "Tarvello/Media/Video/VideoColorTags.h"

namespace tarvello::PassthroughMuxer {

namespace {

const Logger& processingLog() {
    static const Logger logger("processing");
    return logger;
}

// Undoes what a failed set-up started, then lets the error go on.
struct SetUpUndo {
    // A reference, so the guard sees each reader and the writer as soon as they are stored. A
    // failure can come before they exist, hence the null checks in the destructor.
    SetUpResult& result;
    bool armed = true;
    ~SetUpUndo() {
        if (!armed) return;
        if (result.writer) result.writer->cancelWriting();
        if (result.videoReader) result.videoReader->cancelReading();
        if (result.audioReader) result.audioReader->cancelReading();
    }
};

[[noreturn]] void fail(MuxError error) { throw error; }

// Added HEVC frames that carry their parameter sets in band, which 'hvc1'
// forbids, make the track 'hev1'; those coded with sets of their own out of
// band get a description of their own and leave it 'hvc1'.
StreamFormat inBandParameterSets(StreamFormat hint, const std::vector<MovieSample>& added) {
    const auto describedApart = [](const MovieSample& sample) { return sample.ownCodec != nullptr; };
    // all_of is true for an empty list, so emptiness is tested apart. A single frame without a
    // description of its own is enough to change the track.
    if (!added.empty() && std::all_of(added.begin(), added.end(), describedApart)) return hint;
    const AVCodecParameters* par = hint.codec.get();
    // Formats other than 'hvc1' pass unchanged. That makes a second call harmless when a request
    // holds both a freeze tail and black frames: the first has already set 'hev1'.
    if (!par || hint.description.subtype != fourCharacterCode("hvc1")) return hint;
    // The parameters are reached through a pointer the request's own format also holds, so the tag
    // is changed on a copy. The const_cast touches only that copy; if it cannot be made, the hint
    // stays as it was.
    auto copy = copyCodecParameters(par);
    if (!copy) return hint;
    const_cast<AVCodecParameters*>(copy.get())->codec_tag = MKTAG('h', 'e', 'v', '1');
    hint.codec = copy;
    // The subtype repeats the codec tag set above; the two must change together.
    hint.description.subtype = fourCharacterCode("hev1");
    processingLog().notice("HEVC-Bild mit neu kodierten Bildern: Spur als 'hev1' geschrieben");
    return hint;
}

// The sound track's input and, when the writer encodes it, its encoding.
std::pair<std::shared_ptr<MovieWriter::Input>, std::optional<MovieWriter::SoundSettings>> makeAudioInput(
    MovieWriter& writer, const SetUpRequest& request) {
    // Copied sound returns no settings. prepareWriting relies on that to tell copied from encoded
    // sound, both in its error messages and in the sound box.
    if (!request.audioEncoded) {
        if (!request.audioFormatHint) fail(MuxError(MuxError::Case::cannotCreateWriter));
        return {writer.makePassthroughInput(*request.audioFormatHint), std::nullopt};
    }
    using Codec = MovieWriter::SoundSettings::Codec;
    MovieWriter::SoundSettings sound;
    sound.sampleRate = int(std::lround(request.audioSampleRate));
    // A channel count of zero or less is written as mono.
    sound.channels = std::max(1, request.audioChannels);
    using Kind = AudioConversionPlan::Codec::Kind;
    const std::optional<AudioConversionPlan>& plan = request.audioPlan;
    // A plan for MP3 is written as AAC too, at the bit rate the plan asks for.
    if (plan && (plan->codec.kind == Kind::aac || plan->codec.kind == Kind::mp3)) {
        // With an encoder configuration the wanted rate is first fitted to its profile, channels
        // and sample rate; without one it is taken as it stands. 192 kbps becomes 192000 bits per
        // second.
        const std::int64_t kbps =
            request.aacConfiguration
                ? AACEncoderCapabilities::acceptedBitrateKbps(plan->codec.bitrateKbps, request.aacConfiguration->profile,
                                                              sound.channels, request.aacConfiguration->sampleRate)
                : plan->codec.bitrateKbps;
        sound.codec = Codec::aac;
        sound.bitrate = kbps * 1000;
        return {writer.makeSoundInput(sound), sound};
    }
    // Codecs refused for a movie's sound fail here with a message of their own, before an input is
    // made. Whatever gets past these two checks, a missing plan included, is written as PCM.
    if (plan && (plan->codec.kind == Kind::oggVorbis || plan->codec.kind == Kind::opus || plan->codec.kind == Kind::flac))
        fail(MuxError::writerFailed(localized("error.mux.openAudioNotVideoAudio")));
    if (plan && (plan->codec.kind == Kind::g711uLaw || plan->codec.kind == Kind::g711aLaw))
        fail(MuxError::writerFailed(localized("error.mux.g711NotVideoAudio")));
    const auto pcm = plan ? plan->resolvedPCMFormat(request.sourceAudioFormat) : AudioConversionPlan::PCMFormat{};
    sound.codec = Codec::pcm;
    sound.isFloat = pcm.isFloat;
    // Float sound has 32 bits whatever depth the plan states. Integer depths other than 16, 24 and
    // 32 become 24, so 20 bits are widened and 8 bits as well.
    sound.bitsPerSample = pcm.isFloat ? 32 : int(pcm.bitDepth);
    if (sound.bitsPerSample != 16 && sound.bitsPerSample != 24 && sound.bitsPerSample != 32) sound.bitsPerSample = 24;
    return {writer.makeSoundInput(sound), sound};
}

}  // namespace

MovieWriter::FileType fileType(const std::filesystem::path& url) { return VideoConverter::fileType(url); }

VideoEncoder::Settings reencodeVideoSettings(const FormatDescription* sourceFormat, double width, double height) {
    VideoEncoder::Settings settings;
    // Without a format the subtype is 0, which matches no case and ends at H.264.
    const std::uint32_t subtype = sourceFormat ? sourceFormat->subtype : 0;
    switch (subtype) {
    case fourCharacterCode("ap4x"):
        processingLog().notice(
            "ProRes 4444 XQ kann von AVFoundation nicht geschrieben werden — Rueckfall auf ProRes 4444 (Struktur und "
            "Alpha bleiben, Datenrate der XQ-Stufe nicht).");
        [[fallthrough]];
    case fourCharacterCode("ap4h"):
    case fourCharacterCode("apch"):
    case fourCharacterCode("apcn"):
    case fourCharacterCode("apco"):
    case fourCharacterCode("apcs"):
        // The picture encoder writes one ProRes flavour, 422.
        settings.codec = VideoEncoder::Codec::proRes422;
        break;
    default: settings.codec = VideoEncoder::Codec::h264; break;
    }
    settings.width = int(width);
    settings.height = int(height);
    // A source that states no colour leaves the three codes at the settings' defaults.
    if (VideoColorTags::colorProperties(sourceFormat)) {
        const auto codes = VideoColorTags::fromFormatDescription(sourceFormat).codecCodes();
        settings.primaries = codes.primaries;
        settings.transfer = codes.transfer;
        settings.matrix = codes.matrix;
    }
    return settings;
}

std::optional<AudioConversionPlan> muxAudioPlan(const std::optional<AudioConversionPlan>& requested,
                                                VideoConversionPlan::Codec videoCodec) {
    // Other targets keep the requested plan, also when there is none. For this one the plan is
    // built afresh, and only the 16-bit choice and the loudness target are taken over.
    if (videoCodec != VideoConversionPlan::Codec::dnxhdMXF) return requested;
    AudioConversionPlan plan;
    plan.codec = AudioConversionPlan::Codec::pcm();
    plan.sampleRate = 48000;
    // Only a request for 16-bit integer PCM keeps 16 bits. 24-bit PCM, float, AAC or no request at
    // all give 24.
    const bool sixteen = requested && requested->codec.kind == AudioConversionPlan::Codec::Kind::pcm &&
                         !requested->pcmIsFloat && requested->pcmBitDepth == 16;
    plan.pcmBitDepth = sixteen ? 16 : 24;
    plan.pcmIsFloat = false;
    // The plan describes the temporary QuickTime movie that is muxed first, not the MXF file
    // converted from it.
    plan.fileExtension = "mov";
    plan.fileTypeRaw = "com.apple.quicktime-movie";
    plan.embedTags = false;
    // Carried over so that the sound is still normalised although the rest of the plan is
    // replaced.
    plan.loudness = requested ? requested->loudness : std::nullopt;
    return plan;
}

SetUpResult prepareWriting(const SetUpRequest& request) {
    SetUpResult result;
    // Declared after result and therefore destroyed before it: when an error unwinds, the readers
    // and the writer are still there to be cancelled.
    SetUpUndo undo{result};
    if (!request.pictureAsset || !request.audioAsset) fail(MuxError(MuxError::Case::cannotCreateReader));

    result.videoReader = std::make_shared<MovieReader>(*request.pictureAsset, request.stop);
    std::shared_ptr<MovieReader::Output> videoOutput;
    // The order of the candidates is their preference: the first one the reader accepts wins, and
    // null entries are skipped. The frame rate search below depends on the track of this choice.
    for (const auto& candidate : request.videoOutputCandidates)
        if (candidate && result.videoReader->canAdd(*candidate)) {
            videoOutput = candidate;
            break;
        }
    if (!videoOutput) fail(MuxError(MuxError::Case::cannotCreateReader));
    result.videoReader->add(videoOutput);

    result.audioReader = std::make_shared<MovieReader>(*request.audioAsset, request.stop);
    if (!request.audioOutput || !result.audioReader->canAdd(*request.audioOutput))
        fail(MuxError(MuxError::Case::cannotCreateReader));
    // The sound is read for the target length only, copied samples too.
    if (request.audioDuration.valid) request.audioOutput->setTimeLimit(request.audioDuration);
    result.audioReader->add(request.audioOutput);

    // Whatever standard exception the writer throws, callers see a MuxError; the original text is
    // dropped.
    try {
        result.writer = MovieWriter::create(request.outputURL, fileType(request.outputURL));
    } catch (const std::exception&) {
        fail(MuxError(MuxError::Case::cannotCreateWriter));
    }
    MovieWriter& writer = *result.writer;

    std::shared_ptr<MovieWriter::Input> videoInput;
    if (request.videoReencodeSettings) {
        const VideoEncoder::Settings& settings = *request.videoReencodeSettings;
        // A raster the encoder refuses is named as the converter names it.
        if (!writer.canApply(settings))
            fail(MuxError::writerFailed(VideoConversionPlan::rasterUnsupportedMessage(
                settings.codec == VideoEncoder::Codec::proRes422 ? VideoConversionPlan::Codec::proRes422
                : settings.codec == VideoEncoder::Codec::jpeg    ? VideoConversionPlan::Codec::jpeg
                                                                 : VideoConversionPlan::Codec::h264,
                settings.width, settings.height)));
        videoInput = writer.makeVideoInput(settings);
        // Coded anew, the picture keeps its mastering display and light levels.
        if (request.videoFormatHint) videoInput->sideData = request.videoFormatHint->sideData;
        videoInput->cleanAperture = request.videoCleanAperture;
    } else {
        if (!request.videoFormatHint) fail(MuxError(MuxError::Case::cannotCreateWriter));
        StreamFormat hint = *request.videoFormatHint;
        // One tick becomes 1/n second, so a scale of 90000 gives the time base 1/90000. A missing,
        // zero or negative scale keeps the source's.
        if (request.videoMediaTimeScale && *request.videoMediaTimeScale > 0) {
            hint.timeBaseNum = 1;
            hint.timeBaseDen = *request.videoMediaTimeScale;
        }
        if (!request.freezeTail.empty()) hint = inBandParameterSets(hint, request.freezeTail);
        if (!request.blackFrames.empty()) hint = inBandParameterSets(hint, request.blackFrames);
        // Only the track read by the chosen output counts. If it states no positive rate, 0/0 is
        // handed to the writer.
        int rateNum = 0, rateDen = 0;
        for (const auto& track : request.pictureAsset->tracks())
            if (track.kind == TrackKind::video && track.index == videoOutput->trackIndex() && track.frameRate > 0) {
                auto [num, den] = VideoConverter::rationalFrameRate(track.frameRate);
                rateNum = int(num);
                rateDen = int(den);
            }
        videoInput = writer.makePassthroughInput(hint, rateNum, rateDen);
    }
    videoInput->expectsMediaDataInRealTime = false;
    videoInput->transform = request.transform;
    if (!writer.canAdd(*videoInput)) fail(MuxError(MuxError::Case::cannotCreateWriter));
    writer.add(videoInput);

    std::shared_ptr<MovieWriter::Input> timecodeInput;
    std::optional<MovieSample> timecodeSample;
    // A requested timecode is not optional: if its track cannot be written, the whole set-up
    // fails.
    if (request.startTimecode) {
        auto made = makeTimecodeTrackInput(writer, request.timecodeFrameDuration, *request.startTimecode);
        // The sample stays empty when the writer refuses the input as well as when it cannot be
        // made, so the check below covers both cases with one message.
        if (made && writer.canAdd(*made->first))
            timecodeSample = makeTimecodeSample(made->second, request.timecodeSampleDuration, *request.startTimecode);
        if (!made || !timecodeSample) fail(MuxError::writerFailed(localized("error.video.timecodeWriteFailed")));
        timecodeInput = made->first;
        writer.add(timecodeInput);
        // A refused association is no error; the timecode track is then written without the link.
        if (videoInput->canAddTrackAssociation(*timecodeInput)) videoInput->addTrackAssociation(timecodeInput);
    }

    auto [audioInput, sound] = makeAudioInput(writer, request);
    audioInput->expectsMediaDataInRealTime = false;
    // What is presented ends with the target length, to the frame, however the samples fall.
    audioInput->timeLimit = request.audioDuration;
    if (!writer.canAdd(*audioInput)) {
        // Name the sound the container refuses, not the file.
        if (!sound) fail(MuxError::writerFailed(localized("error.mux.untouchedAudioIncompatible")));
        if (sound->codec == MovieWriter::SoundSettings::Codec::pcm)
            fail(MuxError::writerFailed(localized("error.mux.uncompressedAudioIncompatible")));
        fail(MuxError(MuxError::Case::cannotCreateWriter));
    }
    writer.add(audioInput);

    // Starting comes after all inputs are added. The readers go first, so a source that cannot be
    // read fails before the writer starts.
    if (!result.videoReader->startReading())
        fail(MuxError::readerFailed(result.videoReader->errorText().value_or(localized("error.reader.video"))));
    if (!result.audioReader->startReading())
        fail(MuxError::readerFailed(result.audioReader->errorText().value_or(localized("error.reader.audio"))));
    if (!writer.startWriting())
        fail(MuxError::writerFailed(writer.errorText().value_or(localized("error.writer.generic"))));
    // The movie's time starts at zero, the origin from which the pumps' sample times count.
    writer.startSession(MediaTime::make(0, 1));
    // Must follow startSession, since the timecode sample is written straight away and not by a
    // pump.
    if (timecodeInput) writeTimecodeTrack(timecodeInput, *timecodeSample);

    // From here on nothing is opened any more; the boxes only gather what each pump needs. The
    // added frames go to the picture's box, the encoding to the sound's.
    result.video = std::make_shared<Box>();
    result.video->input = videoInput;
    result.video->output = videoOutput;
    result.video->blackTemplate = request.blackTemplate;
    result.video->freezeTail = request.freezeTail;
    result.video->blackFrames = request.blackFrames;
    result.audio = std::make_shared<Box>();
    result.audio->input = audioInput;
    result.audio->output = request.audioOutput;
    result.audio->sound = sound;
    // The guard's destructor also runs on a normal return and would cancel the finished set-up if
    // it were still armed.
    undo.armed = false;
    return result;
}

}  // namespace tarvello::PassthroughMuxer
