/*
 * Builds the reader and writer for one conversion, joins the matching sound tracks and starts both
 * sides, so that samples can be pumped at once. The reader's picture and sound outputs are settled
 * first, then the output file is created, then the writer gets its picture, timecode and sound
 * inputs. A refused step throws, and a guard cancels whatever has been built by then. On success
 * the guard is disarmed and the running pair passes to the caller.
 */
#include <system_error>

#include "Platform/Localization/Localization.h"
#include "Platform/Log/Log.h"
#include "Platform/Media/MediaError.h"
#include "Tarvello/Media/DNxMuxError.h"
#include "Tarvello/Media/Video/VideoConverter.h"

namespace tarvello::VideoConverter {

namespace {

// A local static is built at its first use, and the language makes that safe across threads.
const Logger& processingLog() {
    static const Logger logger("processing");
    return logger;
}

MuxError timecodeFailure() { return MuxError::writerFailed(localized("error.video.timecodeWriteFailed")); }

}  // namespace

// The order is the order of preference: setUpMediaLayer takes the first format that the reader
// accepts. For proRes422 that means v210, then 2vuy, then BGRA.
std::vector<std::uint32_t> readerPixelFormats(VideoConversionPlan::Codec codec) {
    switch (codec) {
    case VideoConversionPlan::Codec::h264: return {fourCharacterCode("420v"), fourCharacterCode("BGRA")};
    case VideoConversionPlan::Codec::jpeg: return {fourCharacterCode("2vuy"), fourCharacterCode("BGRA")};
    case VideoConversionPlan::Codec::proRes422:
        return {fourCharacterCode("v210"), fourCharacterCode("2vuy"), fourCharacterCode("BGRA")};
    case VideoConversionPlan::Codec::dnxhdMOV:
    case VideoConversionPlan::Codec::dnxhdMXF: return {fourCharacterCode("2vuy"), fourCharacterCode("420v")};
    }
    // A codec without a case above gets no format, which makes the set-up throw
    // cannotCreateReader.
    return {};
}

SetUpResult setUpMediaLayer(const SetUpRequest& request) {
    SetUpResult result;
    // Whatever was built is stopped again when a step fails.
    struct Release {
        // Refers to the result declared before it, so the guard is destroyed first and finds the
        // pointers intact. Either may still be null when an early step throws.
        SetUpResult& built;
        bool armed = true;
        ~Release() {
            if (!armed) return;
            if (built.reader) built.reader->cancelReading();
            if (built.writer) built.writer->cancelWriting();
        }
    } release{result};

    result.reader = std::make_shared<MovieReader>(*request.asset, request.stop);
    MovieReader& reader = *result.reader;
    const int videoIndex = request.videoTrack->index;
    // Decided once, so that the full and the reduced request below agree.
    const bool deinterlace =
        VideoConversionPlan::deinterlaces(*request.videoTrack, request.targetHeight, request.plan.codec);
    // Each format is tried with full attributes, then reduced, before the next one has its turn. A
    // preferred format with reduced settings therefore wins over a later one with full settings.
    for (std::uint32_t pixelFormat : readerPixelFormats(request.plan.codec)) {
        auto attributes = VideoConversionPlan::pixelBufferAttributes(pixelFormat, request.targetWidth, request.targetHeight);
        attributes.deinterlace = deinterlace;
        auto full = MovieReader::videoCompositionOutput(videoIndex, attributes, request.composition);
        full->alwaysCopiesSampleData = false;
        if (reader.canAdd(*full)) {
            result.videoOutput = full;
            break;
        }
        // Keeps the pixel format and the deinterlacing choice and leaves the two fields between
        // them empty.
        auto reduced = MovieReader::videoCompositionOutput(
            videoIndex, FrameReader::Settings{pixelFormat, {}, {}, deinterlace}, request.composition);
        reduced->alwaysCopiesSampleData = false;
        if (reader.canAdd(*reduced)) {
            result.videoOutput = reduced;
            break;
        }
    }
    if (!result.videoOutput) throw MuxError(MuxError::Case::cannotCreateReader);
    reader.add(result.videoOutput);

    std::vector<std::shared_ptr<MovieReader::Output>> audioOutputs;
    // The outputs follow the order of audioTracks and the inputs further down that of
    // audioFormats. Both lists must match entry by entry, because boxes pairs them by position.
    for (const MediaTrack* track : request.audioTracks) {
        auto output = MovieReader::trackOutput(track->index);
        output->alwaysCopiesSampleData = false;
        // One unreadable sound track ends the whole set-up; it is not left out silently.
        if (!reader.canAdd(*output)) throw MuxError::readerFailed(localized("error.mux.untouchedAudioUnreadable"));
        reader.add(output);
        audioOutputs.push_back(output);
    }

    // An older output is removed only after the reader has accepted picture and sound, so a
    // refusal there leaves it in place. The error is ignored because a missing file is the usual
    // case.
    std::error_code ignored;
    std::filesystem::remove(request.output, ignored);
    try {
        result.writer = MovieWriter::create(request.output, fileType(request.output));
    } catch (const std::exception& error) {
        // The detailed text goes to the log, marked private; the caller gets only the general
        // case.
        processingLog().error(std::string("Ausgabedatei konnte nicht angelegt werden: ") + logPrivate(error.what()));
        throw MuxError(MuxError::Case::cannotCreateWriter);
    }
    MovieWriter& writer = *result.writer;

    // Brought into range before narrowing to int: a rate of 0 becomes 1, and 3000000000 becomes
    // 2147483647.
    const int rateNum = int(std::clamp<std::int64_t>(request.rateNum, 1, INT32_MAX));
    const int rateDen = int(std::clamp<std::int64_t>(request.rateDen, 1, INT32_MAX));
    const FormatDescription* sourceFormat = request.sourceFormat ? &*request.sourceFormat : nullptr;
    auto settings = VideoConversionPlan::writerOutputSettings(request.plan.codec, request.targetWidth,
                                                              request.targetHeight, sourceFormat)
                        .encoderSettings(rateNum, rateDen,
                                         VideoConversionPlan::pictureTick(request.composition, *request.videoTrack));
    // Must be set before the settings are tested and the input is made from them.
    settings.fieldOrder =
        VideoConversionPlan::keptFieldOrder(*request.videoTrack, request.targetHeight, request.plan.codec);
    // A refusal is reported as an unsupported raster, with the codec and the target size.
    if (!writer.canApply(settings))
        throw MuxError::writerFailed(VideoConversionPlan::rasterUnsupportedMessage(
            request.plan.codec, request.targetWidth, request.targetHeight));
    result.videoInput = writer.makeVideoInput(settings);
    result.videoInput->expectsMediaDataInRealTime = false;
    if (request.asset) {
        const auto format = request.asset->format(request.videoTrack->index);
        if (format) result.videoInput->sideData = format->sideData;
        // The picture is coded anew, but its language is still the movie's.
        if (format)
            for (const auto& tag : format->trackTags)
                if (tag.first == "language") result.videoInput->trackTags.push_back(tag);
        result.videoInput->cleanAperture =
            VideoConversionPlan::keptCleanAperture(format, *request.videoTrack, request.composition);
    }
    if (!writer.canAdd(*result.videoInput)) throw MuxError(MuxError::Case::cannotCreateWriter);
    writer.add(result.videoInput);

    std::shared_ptr<MovieWriter::Input> timecodeInput;
    std::optional<MovieSample> timecodeSample;
    if (request.timecode) {
        // One frame lasts rateDen / rateNum seconds: a rate of 30000/1001 gives 1001/30000.
        auto made = makeTimecodeTrackInput(writer, MediaTime::make(rateDen, rateNum), *request.timecode);
        if (!made) throw timecodeFailure();
        // Tested after the track has been made, so a timecode that cannot be turned into a track
        // is an error for M4V too.
        if (writer.fileType() == MovieWriter::FileType::appleM4V) {
            // M4V files carry no timecode track; the picture goes without it.
            processingLog().notice("M4V-Ausgabe ohne Timecode-Spur");
        } else {
            if (!writer.canAdd(*made->first)) throw timecodeFailure();
            // Without a valid duration the sample is given one second.
            const MediaTime duration = request.timecodeSampleDuration.valid ? request.timecodeSampleDuration
                                                                            : MediaTime::make(1, 1);
            timecodeSample = makeTimecodeSample(made->second, duration, *request.timecode);
            if (!timecodeSample) throw timecodeFailure();
            timecodeInput = made->first;
            writer.add(timecodeInput);
            // The link is optional: if it is refused, the timecode track stays in the file without
            // it.
            if (result.videoInput->canAddTrackAssociation(*timecodeInput))
                result.videoInput->addTrackAssociation(timecodeInput);
        }
    }

    std::vector<std::shared_ptr<MovieWriter::Input>> audioInputs;
    for (const auto& format : request.audioFormats) {
        std::shared_ptr<MovieWriter::Input> input;
        if (format) input = writer.makePassthroughInput(*format);
        // A missing format, an input that could not be made and one that the writer refuses all
        // end in the same error.
        if (!input || !writer.canAdd(*input))
            throw MuxError::writerFailed(localized("error.mux.untouchedAudioIncompatible"));
        input->expectsMediaDataInRealTime = false;
        writer.add(input);
        audioInputs.push_back(input);
    }

    // Every output and input has been added by now; reading and writing start only with the
    // complete set of tracks.
    if (!reader.startReading())
        throw MuxError::readerFailed(reader.errorText().value_or(localized("error.reader.generic")));
    if (!writer.startWriting())
        throw MuxError::writerFailed(writer.errorText().value_or(localized("error.writer.generic")));
    writer.startSession(MediaTime::make(0, 1));
    // The timecode is a single sample written here, after the session has begun, and gets no box
    // for the pumps. The sample was set together with the input, so it can be dereferenced.
    if (timecodeInput) writeTimecodeTrack(timecodeInput, *timecodeSample);

    result.audioBoxes = boxes(audioInputs, audioOutputs);
    // The last step before returning: from here on the caller must end the reader and writer.
    release.armed = false;
    return result;
}

}  // namespace tarvello::VideoConverter
