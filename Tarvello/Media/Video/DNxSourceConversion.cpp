/*
 * Decodes a DNx source picture by picture, scales each picture it keeps and has it encoded into a
 * new movie, with sound and timecode beside it. The first half settles rate, raster, colour and
 * fields and adds every track; only then does the writer start. One loop then feeds picture and
 * sound in turn, holding one pending item per track, until all sources are empty. A guard cancels
 * reader and writer on any exception. On success the writer is handed back still unfinished, so
 * finishing the movie is left to the caller.
 */
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <system_error>
#include <thread>
#include <tuple>

#include "Platform/Errors/Cancellation.h"
#include "Platform/Localization/Localization.h"
#include "Platform/Log/Log.h"
#include "Platform/Media/MediaError.h"
#include "Tarvello/Media/DNxMuxError.h"
#include "Tarvello/Media/Video/DNxConversion.h"
#include "Tarvello/Media/Video/VideoSourceFiles.h"

namespace tarvello::VideoConverter {

namespace {

const Logger& sourceConversionLog() {
    static const Logger logger("processing");
    return logger;
}

// The writer's own error text wins; the localized key is only the fallback for a writer that gives
// none.
MuxError writerError(const MovieWriter& writer, const char* key) {
    return MuxError::writerFailed(writer.errorText().value_or(localized(key)));
}

}  // namespace

DNxSourceConversion convertDNxSource(const std::filesystem::path& source, const VideoConversionPlan& plan,
                                     const std::filesystem::path& destination, const std::optional<MovAudio>& movAudio,
                                     const Progress& progress, std::stop_token stop) {
    std::unique_ptr<DNxMediaSource> decoder;
    // A source that is not a regular file leaves the decoder null, so it ends in the same error as
    // one that cannot be opened as DNx.
    if (isRegularInputFile(source)) decoder = DNxMediaSource::open(source, stop);
    if (!decoder) throw noReadableDNx(source);
    refuseCutMXF(source, decoder->durationSeconds);
    // Pixels that are not square are drawn square, as on every other road.
    MediaTrack shape;
    // Display and stored size start out equal, so a stated pixel aspect is the only thing that can
    // make the output shape differ from the stored raster.
    shape.width = shape.displayWidth = decoder->width;
    shape.height = shape.displayHeight = decoder->height;
    if (const auto aspect = statedPixelAspect(source)) std::tie(shape.pixelAspectNum, shape.pixelAspectDen) = *aspect;
    const auto size = plan.outputSize(shape);
    std::optional<double> sourceRate;
    // A rate that is NaN, infinite, zero or negative counts as unknown. The plan may still name an
    // output rate of its own; without one the conversion stops below.
    if (std::isfinite(decoder->frameRate) && decoder->frameRate > 0) sourceRate = decoder->frameRate;
    const auto outputRate = plan.targetFrameRate(sourceRate);
    if (!outputRate || !std::isfinite(*outputRate) || *outputRate <= 0)
        throw MuxError::readerFailed(localized("error.video.dnxSourceFrameRateUnknown"));
    const auto [fpsNum, fpsDen] = rationalFrameRate(*outputRate);
    double totalSeconds = decoder->durationSeconds.value_or(0);
    // The floor keeps the progress division away from zero and gives the timecode sample a length:
    // 0.001 s becomes 90 ticks of 1/90000 s.
    if (totalSeconds <= 0.001) totalSeconds = 0.001;
    // Pictures are dropped only when the cap lies clearly below the source rate. A cap of 25 on a
    // source of 50 reduces; a cap of 29.97 on 30000/1001 does not, because the margin of 0.001
    // absorbs the rounding.
    const bool reduce = plan.maxFrameRate && *plan.maxFrameRate > 0 && sourceRate &&
                        *plan.maxFrameRate + 0.001 < *sourceRate;

    std::optional<FormatDescription> colourSource;
    const auto colour = VideoColorTags::probe(source);
    // Colour is handed to the encoder settings only when all three tags are known; a partial set
    // leaves colourSource empty and a null pointer is passed.
    if (colour.primaries && colour.transfer && colour.matrix) {
        FormatDescription format;
        format.subtype = fourCharacterCode("2vuy");
        format.width = int(size.width);
        format.height = int(size.height);
        format.extensions = colour.formatExtensions();
        colourSource = format;
    }
    std::optional<SourceTimecode> timecode;
    // Timecode is counted in source frames, so it is read at the source rate and then converted to
    // the nominal rate of the output. Without a source rate the movie gets no timecode track.
    if (sourceRate) {
        const auto [num, den] = rationalFrameRate(*sourceRate);
        if (auto found = SourceTimecode::probe(source, num, den))
            timecode = found->converted(SourceTimecode::nominalFramesPerSecond(fpsNum, fpsDen));
    }

    std::error_code ignored;
    std::filesystem::remove(destination, ignored);
    std::shared_ptr<MovieWriter> writerHandle;
    try {
        writerHandle = MovieWriter::create(destination, fileType(destination));
    } catch (const std::exception& error) {
        sourceConversionLog().error(std::string("Ausgabedatei konnte nicht angelegt werden: ") + logPrivate(error.what()));
        throw MuxError(MuxError::Case::cannotCreateWriter);
    }
    MovieWriter& writer = *writerHandle;
    std::shared_ptr<MovieReader> soundReader;
    // Holds references to the two handles, so a sound reader opened further down is cancelled as
    // well. It is declared after both handles and is therefore destroyed before them. Every throw
    // up to the last lines relies on it.
    struct Release {
        std::shared_ptr<MovieWriter>& writer;
        std::shared_ptr<MovieReader>& reader;
        bool armed = true;
        ~Release() {
            if (!armed) return;
            if (reader) reader->cancelReading();
            writer->cancelWriting();
        }
    } release{writerHandle, soundReader};

    const int rateNum = int(fpsNum), rateDen = int(fpsDen);
    auto settings = VideoConversionPlan::writerOutputSettings(plan.codec, size.width, size.height,
                                                              colourSource ? &*colourSource : nullptr)
                        .encoderSettings(rateNum, rateDen);
    // Interlaced pictures keep their fields where they keep their height;
    // scaled, the field shown first alone is brought to the raster.
    const FieldOrder sourceFields = statedFieldOrder(source, stop);
    // The scaled height is rounded before it is compared. Interlaced 1080 lines written at 1080
    // keep both fields; written at 720 they go through the first field alone. An interlaced source
    // of odd height that is scaled takes neither way.
    const bool keepsFields = isInterlaced(sourceFields) && int(std::lround(size.height)) == decoder->height;
    const bool firstFieldOnly = isInterlaced(sourceFields) && !keepsFields && decoder->height % 2 == 0;
    if (keepsFields) settings.fieldOrder = sourceFields;
    // Asked before the input is made, so that an unsupported raster is reported with codec and
    // size instead of as a general writer error.
    if (!writer.canApply(settings))
        throw MuxError::writerFailed(VideoConversionPlan::rasterUnsupportedMessage(plan.codec, size.width, size.height));
    auto videoInput = writer.makeVideoInput(settings);
    videoInput->expectsMediaDataInRealTime = false;
    if (const auto stated = statedPictureFormat(source, stop)) {
        videoInput->sideData = stated->sideData;
        // Kept at its raster, the picture keeps the part of it that is shown;
        // drawn anew at another, that part scaled with it.
        if (std::lround(size.width) == decoder->width && std::lround(size.height) == decoder->height)
            videoInput->cleanAperture = stated->cleanAperture;
        else
            videoInput->cleanAperture = scaledCleanAperture(stated->cleanAperture, decoder->width, decoder->height,
                                                            int(std::lround(size.width)), int(std::lround(size.height)));
    }
    // The scaler learns the field order only when it has to pick one field. Kept fields are passed
    // as progressive, as their height does not change.
    PixelTransferScaler scaler(int(size.width), int(size.height),
                               firstFieldOnly ? sourceFields : FieldOrder::progressive);
    if (!writer.canAdd(*videoInput)) throw MuxError(MuxError::Case::cannotCreateWriter);
    writer.add(videoInput);

    std::shared_ptr<MovieWriter::Input> timecodeInput;
    std::optional<MovieSample> timecodeSample;
    if (timecode) {
        // The first time is the length of one output frame, the rate turned over: 30000/1001
        // frames per second gives 1001/30000 s. The single timecode sample then spans the whole
        // movie, so 10 s becomes 900000/90000.
        auto made = makeTimecodeTrackInput(writer, MediaTime::make(rateDen, rateNum), *timecode);
        if (made)
            timecodeSample =
                makeTimecodeSample(made->second, MediaTime::make(std::llround(totalSeconds * 90000), 90000), *timecode);
        if (!made || !timecodeSample || !writer.canAdd(*made->first))
            throw MuxError::writerFailed(localized("error.video.timecodeWriteFailed"));
        timecodeInput = made->first;
        writer.add(timecodeInput);
        if (videoInput->canAddTrackAssociation(*timecodeInput)) videoInput->addTrackAssociation(timecodeInput);
    }

    std::unique_ptr<DNxAudioSource> mxfSound;
    std::shared_ptr<MovieWriter::Input> mxfInput, movInput;
    std::shared_ptr<MovieReader::Output> movOutput;
    // The extension decides where sound comes from: for "mxf" the movAudio argument is not looked
    // at. An MXF for which no sound source opens is converted without sound, but sound that is
    // found and does not fit the writer is an error.
    if (lowercaseExtension(source) == "mxf") {
        mxfSound = DNxAudioSource::open(source, stop);
        if (mxfSound) {
            if (auto format = pcmStreamFormat(*mxfSound->formatDescription)) mxfInput = writer.makePassthroughInput(*format);
            if (!mxfInput || !writer.canAdd(*mxfInput))
                throw MuxError::writerFailed(localized("error.mux.mxfPcmIncompatible"));
            mxfInput->expectsMediaDataInRealTime = false;
            writer.add(mxfInput);
        }
    } else if (movAudio) {
        // Cancellation must get through, so it is caught ahead of the general handler. Any other
        // failure to open the movie for sound drops the reader, and the conversion goes on with
        // the picture alone.
        try {
            auto asset = MovieFile::open(source, stop);
            soundReader = std::make_shared<MovieReader>(*asset, stop);
            movOutput = MovieReader::trackOutput(movAudio->trackIndex);
            movOutput->alwaysCopiesSampleData = false;
            if (!soundReader->canAdd(*movOutput)) {
                soundReader->cancelReading();
                soundReader.reset();
            }
        } catch (const CancellationError&) {
            throw;
        } catch (const std::exception&) {
            soundReader.reset();
        }
        if (soundReader) {
            // A format error noted earlier for this track is raised only now, once the reader has
            // proved usable.
            if (movAudio->formatError) std::rethrow_exception(movAudio->formatError);
            soundReader->add(movOutput);
            if (movAudio->format) movInput = writer.makePassthroughInput(*movAudio->format);
            if (!movInput || !writer.canAdd(*movInput))
                throw MuxError::writerFailed(localized("error.mux.untouchedAudioIncompatible"));
            movInput->expectsMediaDataInRealTime = false;
            writer.add(movInput);
            if (!soundReader->startReading())
                throw MuxError::readerFailed(soundReader->errorText().value_or(localized("error.reader.audio")));
        }
    }

    if (!writer.startWriting()) throw writerError(writer, "error.writer.generic");
    writer.startSession(MediaTime::make(0, 1));
    // The timecode is one sample for the whole movie, so it is written in full here and takes no
    // part in the loop.
    if (timecodeInput) writeTimecodeTrack(timecodeInput, *timecodeSample);
    sourceConversionLog().debug(std::string("TARVELLO-DNX: convert start (mxfAudio=") + (mxfInput ? "1" : "0") +
                          ", movAudio=" + (movInput ? "1" : "0") + ")");

    std::optional<DNxMediaSource::Frame> picture = nextSourceFrame(*decoder, source);
    std::optional<SampleBuffer> mxfPending = mxfSound ? mxfSound->nextSampleBuffer() : std::nullopt;
    std::optional<MovieSample> movPending = movOutput ? movOutput->copyNextSampleBuffer() : std::nullopt;
    // A track without an input counts as done from the start.
    bool videoDone = false, mxfDone = !mxfInput, movDone = !movInput;
    std::int64_t n = 0, written = 0;
    PictureSpan span;
    // Several places may find a track at its end; the flag makes sure that markAsFinished reaches
    // each input once.
    auto finishOnce = [](const std::shared_ptr<MovieWriter::Input>& input, bool& done) {
        if (input && !done) {
            done = true;
            input->markAsFinished();
        }
    };

    // Each turn moves at most one item per track, which keeps sound and picture close together in
    // the file. A track whose input is not ready is passed over while the others go on.
    while (picture || mxfPending || movPending) {
        if (stop.stop_requested()) throw MuxError(MuxError::Case::cancelled);
        // Checked on every turn, because a failed writer might never report an input as ready
        // again and the loop would then wait without end.
        if (writer.status() == MovieWriter::Status::failed) throw writerError(writer, "error.video.dnxWriterFailed");
        bool moved = false;
        if (mxfPending && mxfInput->isReadyForMoreMediaData()) {
            auto sample = MovieSample::copyingBytes(mxfPending->data.data(), mxfPending->data.size(),
                                                    mxfPending->presentationTime, mxfPending->duration);
            if (!sample || !mxfInput->append(*sample)) throw writerError(writer, "error.video.mxfAudioWriteFailed");
            moved = true;
            mxfPending = mxfSound->nextSampleBuffer();
            if (!mxfPending) {
                finishOnce(mxfInput, mxfDone);
                sourceConversionLog().debug("TARVELLO-DNX: MXF-Ton fertig geschrieben");
            }
        }
        if (movPending && movInput->isReadyForMoreMediaData()) {
            if (!movInput->append(*movPending)) throw writerError(writer, "error.video.movAudioWriteFailed");
            moved = true;
            movPending = movOutput->copyNextSampleBuffer();
            if (!movPending) {
                finishOnce(movInput, movDone);
                sourceConversionLog().debug("TARVELLO-DNX: MOV-Ton fertig geschrieben");
            }
        }
        if (picture && videoInput->isReadyForMoreMediaData()) {
            const double t = picture->presentationSeconds;
            // Every decoded picture is counted, even one dropped below, so the completeness check
            // at the end measures the source and not the thinned output.
            span.add(t, picture->durationSeconds);
            std::optional<MediaTime> pts;
            MediaTime duration;
            if (reduce) {
                // Output slot n begins at n * fpsDen / fpsNum, and a picture is kept once its time
                // reaches that slot. Going from 50 to 25, the picture at 0 s fills slot 0, the one
                // at 0.02 s is dropped because slot 1 begins at 0.04 s, and the one at 0.04 s
                // fills slot 1. The tiny addend forgives rounding in the decoded times.
                if (!(t + 0.000001 < double(n) * double(fpsDen) / double(fpsNum))) {
                    // Kept pictures are stamped from the slot number and not from their own time,
                    // so the spacing stays exact: slot 3 at 25 frames per second is 3/25 s.
                    pts = MediaTime::make(n * fpsDen, rateNum);
                    duration = MediaTime::make(fpsDen, rateNum);
                    ++n;
                }
            } else {
                // Without reduction pictures keep their own times, in ticks of 1/600000 s. One
                // frame at 30000/1001 is exactly 20020 ticks. A picture without a usable duration
                // still gets one tick.
                pts = MediaTime::make(std::llround(t * 600000), 600000);
                duration = MediaTime::make(std::max<std::int64_t>(std::llround(picture->durationSeconds * 600000), 1), 600000);
            }
            if (pts) {
                auto frame = frameFromPixelBuffer(*scaler.scale(picture->pixelBuffer));
                if (!frame || !videoInput->append(MovieSample::picture(frame, *pts, duration)))
                    throw writerError(writer, "error.video.imageWriteFailed");
                ++written;
            }
            // A dropped picture counts as movement too, so the loop decodes the next one without
            // sleeping.
            moved = true;
            if (progress) progress(std::min(1.0, t / totalSeconds));
            picture = nextSourceFrame(*decoder, source);
            if (!picture) {
                // The check runs before the video track is closed and while the guard is still
                // armed, so an error from it cancels the movie. A rate of 0 stands for an unknown
                // one.
                checkSourceComplete(source, decoder->durationSeconds, span, sourceRate.value_or(0));
                finishOnce(videoInput, videoDone);
                sourceConversionLog().debug("TARVELLO-DNX: Video fertig, frames=" + std::to_string(written));
            }
        }
        // Catches tracks that had nothing to deliver from the beginning and so never reach the
        // closing calls above.
        if (!picture) finishOnce(videoInput, videoDone);
        if (!mxfPending) finishOnce(mxfInput, mxfDone);
        if (!movPending) finishOnce(movInput, movDone);
        // Sleeps only when no track could take anything, to give the writer time without spinning.
        if (!moved) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // Needed when the loop never ran because no source had a first item; otherwise these calls do
    // nothing.
    finishOnce(videoInput, videoDone);
    finishOnce(mxfInput, mxfDone);
    finishOnce(movInput, movDone);

    // A reader that returns no more samples may have reached the end or have failed; only its
    // status tells the two apart. It is read before the reader is cancelled.
    if (soundReader && soundReader->status() == MovieReader::Status::failed)
        throw MuxError::readerFailed(soundReader->errorText().value_or(localized("error.reader.audio")));
    if (soundReader) soundReader->cancelReading();
    // Disarmed last, so that every error above still cancels the writer. From here on the caller
    // holds it.
    release.armed = false;
    return DNxSourceConversion{writerHandle, size.width, size.height, sourceRate,
                               firstFieldOnly ? sourceFields : FieldOrder::progressive};
}

}  // namespace tarvello::VideoConverter
