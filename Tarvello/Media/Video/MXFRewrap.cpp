/*
 * Copies DNx packets from an MXF into a temporary QuickTime movie without decoding them. The copy
 * runs on the session's lane and returns reader, writer and path together; the calling thread then
 * finishes the writer and checks its status. A last task on the lane closes the reader and, unless
 * the movie was completed, removes it. Until the copy is handed over, a guard inside it does that
 * removal.
 */
#include "Tarvello/Media/Video/MXFRewrap.h"

#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include "Platform/Errors/Cancellation.h"
#include "Platform/Files/FileOps.h"
#include "Platform/Localization/Localization.h"
#include "Platform/Log/Log.h"
#include "Platform/Media/ColorConstants.h"
#include "Platform/Media/MediaAsset.h"
#include "Platform/Media/MovieWriter.h"
#include "Tarvello/Bridges/FFmpeg/DNxBridge.h"
#include "Tarvello/Foundation/Workspace/TemporaryWorkspace.h"
#include "Tarvello/Media/DNxMediaSources.h"
#include "Tarvello/Media/DNxMuxError.h"
#include "Tarvello/Media/Video/DNxConversion.h"
#include "Tarvello/Media/Video/VideoSourceFiles.h"
#include "Tarvello/Media/Video/LaneCall.h"
#include "Tarvello/Media/Video/SourceTimecode.h"
#include "Tarvello/Media/Video/VideoColorTags.h"

namespace tarvello {

namespace {

const Logger& processingLog() {
    static const Logger logger("processing");
    return logger;
}

// Lets the unique_ptr close the bridge handle on every way out, exceptions included; it is not
// called for a null handle.
struct PacketReaderCloser {
    void operator()(dnx_packet_reader* reader) const { dnx_packets_close(reader); }
};
using PacketReaderPtr = std::unique_ptr<dnx_packet_reader, PacketReaderCloser>;

// What the copy hands back to the finishing step, once.
struct Copied {
    // Kept open beyond the copy, so that the final cleanup can close it on the lane it was opened
    // on.
    PacketReaderPtr reader;
    std::shared_ptr<MovieWriter> writer;
    std::filesystem::path movie;
};

// Stops the writer (which removes its file) and removes what may be left.
void discard(const std::shared_ptr<MovieWriter>& writer, const std::filesystem::path& movie) {
    // The writer is stopped before the path is removed. A file that is already gone is no error,
    // so calling this twice for the same movie does no harm to the removal.
    if (writer) writer->cancelWriting();
    std::error_code ignored;
    if (!movie.empty()) std::filesystem::remove(movie, ignored);
}

// Must run on the lane that owns the bridge handle. It checks the source, describes the track,
// adds video and timecode, and then moves packets until the bridge reports the end. The writer
// comes back with its video input closed but not yet finished.
Copied copyPackets(const std::filesystem::path& source, const std::function<void(double)>& progress,
                   const std::stop_token& stop) {
    Copied copied;
    if (isRegularInputFile(source)) copied.reader.reset(dnx_packets_open(source.c_str()));
    if (!copied.reader) throw VideoConverter::noReadableDNx(source, "error.mxf.noReadableDNxTrack");
    dnx_packet_reader* reader = copied.reader.get();
    const int width = dnx_packets_width(reader), height = dnx_packets_height(reader);
    const int tbNum = dnx_packets_timebase_num(reader), tbDen = dnx_packets_timebase_den(reader);
    // Everything later relies on these being positive: tbDen is divided by for each time, and
    // tbNum in the overflow test for the timecode length.
    if (width < 1 || height < 1 || tbNum < 1 || tbDen < 1)
        throw MuxError::readerFailed(localized("error.mxf.unusableStreamParameters"));
    // The frame rate may be missing without stopping the copy, since packet times come from the
    // time base. Later steps replace or skip an unusable rate.
    const int fpsNum = dnx_packets_fps_num(reader), fpsDen = dnx_packets_fps_den(reader);
    const std::int64_t durationTicks = dnx_packets_duration(reader);
    // The source is checked as a conversion checks it: a picture lost to a
    // damaged index or a cut file would move the rest against the sound.
    std::optional<double> declaredSeconds;
    // A negative duration means unknown and leaves the value empty. Otherwise 250 ticks at 1/25
    // give 10 s.
    if (durationTicks >= 0) declaredSeconds = double(durationTicks) * double(tbNum) / double(tbDen);
    VideoConverter::refuseCutMXF(source, declaredSeconds);
    VideoConverter::PictureSpan span;

    const auto colour = VideoColorTags::probe(source);
    const auto timecode = SourceTimecode::probe(source, fpsNum, fpsDen);

    StreamFormat format;
    format.description.mediaType = FormatDescription::MediaType::video;
    // The packets are not changed, so the track has to carry the code of the DNx family they
    // already belong to.
    format.description.subtype = dnx_packets_is_dnxhr(reader) ? fourCharacterCode("AVdh") : fourCharacterCode("AVdn");
    format.description.width = width;
    format.description.height = height;
    format.description.extensions = colour.formatExtensions();
    // The frames keep their fields; the movie states their order again.
    addFieldExtensions(format.description.extensions, statedFieldOrder(source, stop));
    // How the picture is shown goes with it: the shape of its pixels, the part
    // of it shown, its mastering display and light levels.
    if (const auto aspect = statedPixelAspect(source))
        format.description.extensions[std::string(ColorConstants::pixelAspectRatioKey)] =
            std::to_string(aspect->first) + ":" + std::to_string(aspect->second);
    if (const auto stated = statedPictureFormat(source, stop)) {
        format.sideData = stated->sideData;
        format.cleanAperture = stated->cleanAperture;
    }
    format.timeBaseNum = tbNum;
    format.timeBaseDen = tbDen;

    try {
        // The fresh UUID keeps rewraps that run at the same time from writing to one file.
        copied.movie = TarvelloTemporaryWorkspace::directory() / ("TarvelloRewrap_" + makeUUIDString() + ".mov");
        copied.writer = MovieWriter::create(copied.movie, MovieWriter::FileType::quickTimeMovie);
    } catch (const std::exception& error) {
        processingLog().error(std::string("Rewrap-Film konnte nicht angelegt werden: ") + logPrivate(error.what()));
        copied.movie.clear();
        throw MuxError(MuxError::Case::cannotCreateWriter);
    }
    MovieWriter& writer = *copied.writer;
    // From here on every failure removes the movie.
    struct Discard {
        // A reference, so the guard sees the writer and path as they stand when it runs.
        Copied& copied;
        bool armed = true;
        ~Discard() {
            if (armed) discard(copied.writer, copied.movie);
        }
    } guard{copied};

    auto video = writer.makePassthroughInput(format, fpsNum, fpsDen);
    if (!video) throw MuxError::writerFailed(localized("error.mxf.rewrapFormatDescriptionFailed"));
    video->expectsMediaDataInRealTime = false;
    if (!writer.canAdd(*video)) throw MuxError(MuxError::Case::cannotCreateWriter);
    writer.add(video);

    std::shared_ptr<MovieWriter::Input> timecodeInput;
    std::optional<MovieSample> timecodeSample;
    if (timecode) {
        // The timecode sample covers the whole source. The division tests beforehand whether ticks
        // times tbNum fits into 64 bits; an unknown or too large duration falls back to one
        // second.
        const MediaTime wholeSource = durationTicks >= 0 && durationTicks <= INT64_MAX / tbNum
                                          ? MediaTime::make(durationTicks * tbNum, tbDen)
                                          : MediaTime::make(1, 1);
        // An unusable rate is raised to 1 on either side, so the frame length never has a zero or
        // negative part.
        auto made = makeTimecodeTrackInput(writer, MediaTime::make(std::max(fpsDen, 1), std::max(fpsNum, 1)), *timecode);
        // A track that could not be made, an input the writer refuses and a sample that fails all
        // leave timecodeSample empty, so the one test below covers the three.
        if (made && writer.canAdd(*made->first)) timecodeSample = makeTimecodeSample(made->second, wholeSource, *timecode);
        if (!timecodeSample) throw MuxError::writerFailed(localized("error.video.timecodeWriteFailed"));
        timecodeInput = made->first;
        writer.add(timecodeInput);
        if (video->canAddTrackAssociation(*timecodeInput)) video->addTrackAssociation(timecodeInput);
    }

    if (!writer.startWriting())
        throw MuxError::writerFailed(writer.errorText().value_or(localized("error.mxf.rewrapWriterNotStarting")));
    writer.startSession(MediaTime::make(0, 1));
    if (timecodeInput) writeTimecodeTrack(timecodeInput, *timecodeSample);

    throwIfCancelled(stop);
    while (true) {
        const std::uint8_t* data = nullptr;
        std::int32_t size = 0;
        std::int64_t pts = 0, duration = 0;
        // Zero is the regular end, a negative value an error, and a positive one a packet that
        // still has to pass the checks below.
        const int rc = dnx_packets_next(reader, &data, &size, &pts, &duration);
        if (rc == 0) break;
        std::int64_t time = 0, length = 0;
        // Times become numerators over tbDen: pts 10 in a time base of 1001/30000 is 10010/30000
        // s. A product that overflows is treated like an unreadable packet, as is one without
        // data. A duration below one tick counts as one.
        if (rc < 0 || !data || size <= 0 || __builtin_mul_overflow(pts, std::int64_t(tbNum), &time) ||
            __builtin_mul_overflow(std::max<std::int64_t>(duration, 1), std::int64_t(tbNum), &length)) {
            processingLog().error(std::string("DNx-Paket nicht lesbar: ") + logPrivate(dnx_last_error()));
            // A damaged packet is often just the place where the file ends, so a cut file gets its
            // own error. Otherwise the bridge's code is shown, or 1 when the bridge reported
            // success but the packet was unusable.
            if (VideoConverter::mxfFileIsCut(source))
                throw VideoConverter::sourceCutShort(source);
            throw MuxError::readerFailed(
                localizedFormat("error.mxf.packetReadError", {std::to_string(rc < 0 ? rc : 1)}));
        }
        span.add(double(time) / double(tbDen), double(length) / double(tbDen));
        auto sample = MovieSample::copyingBytes(data, std::size_t(size), MediaTime::make(time, tbDen),
                                                MediaTime::make(length, tbDen));
        if (!sample) throw MuxError::writerFailed(localized("error.dnx.packetBufferFailed"));
        // The copy waits here for the writer to take more. Cancellation is checked on each round,
        // or a stalled writer would keep the lane busy after a stop.
        while (!video->isReadyForMoreMediaData()) {
            throwIfCancelled(stop);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        if (!video->append(*sample))
            throw MuxError::writerFailed(localizedFormat(
                "error.mxf.rewrapFailed", {writer.errorText().value_or(localized("error.operationFailed"))}));
        // Both values are in the same ticks, so no conversion is needed. With an unknown or zero
        // duration no progress is reported here.
        if (progress && durationTicks >= 1) progress(std::min(1.0, double(pts) / double(durationTicks)));
        throwIfCancelled(stop);
    }
    // Reaching the end is not enough: the times gathered are held against the declared length. The
    // guard is still armed, so an error here removes the movie.
    VideoConverter::checkSourceComplete(source, declaredSeconds, span,
                                        fpsNum > 0 && fpsDen > 0 ? double(fpsNum) / double(fpsDen) : 0);
    video->markAsFinished();
    // Must come before the return, because the guard runs after the result has been built and
    // would otherwise delete the movie just handed over.
    guard.armed = false;
    return copied;
}

}  // namespace

// Must not be called from the session's own lane, since it waits there for the copy. On success
// nothing here removes the temporary movie any more, so that falls to whoever receives the path.
std::filesystem::path rewrapDNxMXFToQuickTime(const std::filesystem::path& source, MediaIO::Session& session,
                                              const std::function<void(double)>& progress, std::stop_token stop) {
    // The bridge handle stays on the primary lane from opening to closing.
    auto copied = std::make_shared<Copied>(callOnLane(session.lane(), [&] { return copyPackets(source, progress, stop); }));
    // Shared and not a plain local, because the cleanup task may read it after this function has
    // returned.
    auto completed = std::make_shared<bool>(false);
    struct FinalCleanup {
        MediaIO::Session& session;
        std::shared_ptr<Copied> copied;
        std::shared_ptr<bool> completed;
        ~FinalCleanup() {
            // The task takes its own shares of the state and is not waited for, so the reader may
            // close shortly after the caller has the path. If the copy itself throws, this cleanup
            // does not exist yet and the guard in the copy has done the work.
            session.lane().submit([copied = copied, completed = completed] {
                copied->reader.reset();
                if (!*completed) discard(copied->writer, copied->movie);
            });
        }
    } cleanup{session, copied, completed};

    copied->writer->finishWriting();
    // Success is read from the writer's status. On failure the error text is fetched first, before
    // discarding cancels the writer.
    if (copied->writer->status() != MovieWriter::Status::completed) {
        auto text = copied->writer->errorText().value_or(localized("error.mxf.rewrapIncomplete"));
        discard(copied->writer, copied->movie);
        throw MuxError::writerFailed(text);
    }
    // The copy usually stops short of the end, as the last of 250 one-tick packets starts at 249
    // and reports 0.996. The flag is set only after this call, so an exception from the callback
    // still discards the movie.
    if (progress) progress(1.0);
    *completed = true;
    return copied->movie;
}

}  // namespace tarvello
