/*
 * Turns a picture file into the codec of a plan along one of three roads. The entry function first
 * refuses sources without usable pictures, then sends DNx targets and DNx sources to their own
 * conversions and the rest through the media layer. That last road works out raster and rate,
 * takes lanes from the pool, builds reader and writer on a lane, pumps the samples and checks the
 * written file after reader and writer have been ended. Pumps and clean-up share the session, the
 * stop flags and the reader and writer, so once these exist every exit ends them before an error
 * goes on.
 */
#include "Tarvello/Media/Video/VideoConverter.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <cstdio>

#include "Platform/Errors/Cancellation.h"
#include "Platform/Localization/Localization.h"
#include "Platform/Log/Log.h"
#include "Platform/Media/MediaError.h"
#include "Platform/Media/PacketReader.h"
#include "Tarvello/Media/DNxMediaSources.h"
#include "Tarvello/Media/DNxMuxError.h"
#include "Tarvello/Media/DNxProbes.h"
#include "Tarvello/Media/Export/AudioExportError.h"
#include "Tarvello/Media/Video/CopiedSoundPositions.h"
#include "Tarvello/Media/Video/DNxConversion.h"
#include "Tarvello/Media/Video/VideoSourceFiles.h"
#include "Tarvello/Media/Video/LaneCall.h"

namespace tarvello::VideoConverter {

namespace {

// A four-character code as its letters, or in hexadecimal where they would not print.
std::string codeText(std::uint32_t code) {
    // The highest byte comes first, so 0x61766331 reads "avc1". One unprintable byte turns the
    // whole code into hexadecimal, not just that letter: 0x00000001 gives "0x00000001". Bytes from
    // 0x80 up are caught whether char is signed (they are negative, below 0x20) or unsigned (above
    // 0x7e).
    std::string text;
    for (int shift = 24; shift >= 0; shift -= 8) {
        const auto c = char((code >> shift) & 0xff);
        if (c < 0x20 || c > 0x7e) {
            char hex[16];
            std::snprintf(hex, sizeof hex, "0x%08x", code);
            return hex;
        }
        text += c;
    }
    return text;
}

// Blocks until the output is written and checked. Tracks are used through pointers into the opened
// movie, so the asset has to outlive set-up, pumping and the final check.
void convertThroughMediaLayer(const std::filesystem::path& source, const std::filesystem::path& destination,
                              const VideoConversionPlan& plan, const Progress& progress, std::stop_token stop,
                              MediaIO::Pool& pool, const Note& note) {
    auto asset = MovieFile::open(source, stop);
    const auto videoTracks = asset->tracksOf(TrackKind::video);
    if (videoTracks.empty()) throw MuxError(MuxError::Case::noVideoTrack);
    const MediaTrack& videoTrack = *videoTracks.front();
    const auto audioTracks = asset->tracksOf(TrackKind::audio);
    const MediaTime duration = asset->duration();
    const double durationSeconds = duration.seconds();

    // Raster and reading grid are settled once here; the writer's target size, the size expected
    // of the pictures and the final check all take them from this result.
    const auto scaling = plan.makeScalingComposition(duration, videoTrack);
    std::optional<FormatDescription> videoFormat;
    if (auto format = asset->format(videoTrack.index)) videoFormat = format->description;
    std::vector<std::optional<StreamFormat>> audioFormats;
    std::vector<CopiedSoundPositions> positions;
    for (const MediaTrack* track : audioTracks) {
        // Both lists grow by one entry per sound track, in track order. The set-up and the loop
        // over the finished sound boxes match them by index, so a track must not be skipped here
        // even when it has no format.
        positions.push_back(CopiedSoundPositions::of(source, track->index, stop));
        audioFormats.push_back(positions.back().named(asset->format(track->index)));
    }

    const auto sourceRate = VideoConversionPlan::loadFrameRate(videoTrack);
    // A source rate that is unknown, or that yields no target rate, counts as 25. The same
    // fraction then serves the pictures and the timecode, so the two cannot drift apart: 29.97
    // becomes 30000/1001 for both.
    const double frameRate = sourceRate ? plan.targetFrameRate(sourceRate).value_or(25) : 25;
    const auto [rateNum, rateDen] = rationalFrameRate(frameRate);
    auto timecode = SourceTimecode::load(source, stop, pool);
    if (timecode) timecode = timecode->converted(SourceTimecode::nominalFramesPerSecond(rateNum, rateDen));

    throwIfCancelled(stop);
    // One queue for each sound track and one for the picture, but no more lanes than the pool has:
    // three sound tracks on a pool of two lanes ask for two lanes and four queues.
    const std::int64_t queues = std::int64_t(audioTracks.size()) + 1;
    MediaIO::Session session(pool, pool.acquire(std::min(pool.laneCount(), queues), stop), queues);
    // A stop may arrive while the lanes are being acquired. The session holds them by now, so it
    // is closed before the error leaves.
    if (stop.stop_requested()) {
        session.close();
        throw CancellationError();
    }

    SetUpRequest request;
    request.asset = asset.get();
    request.videoTrack = &videoTrack;
    request.audioTracks = audioTracks;
    request.composition = scaling.composition;
    request.sourceFormat = videoFormat;
    request.audioFormats = audioFormats;
    request.plan = plan;
    request.targetWidth = scaling.width;
    request.targetHeight = scaling.height;
    request.output = destination;
    request.timecode = timecode;
    request.rateNum = rateNum;
    request.rateDen = rateDen;
    request.timecodeSampleDuration = duration;
    request.stop = stop;
    SetUpResult built;
    // If set-up throws, there is no reader or writer in hand to end, so closing the session is the
    // whole clean-up.
    try {
        built = callOnLane(session.lane(), [&] { return setUpMediaLayer(request); });
    } catch (...) {
        session.close();
        throw;
    }

    // Boxes are shared as const, so one that needs its channels reordered is copied, given its
    // positions and put back in the same slot. This has to happen before the pumps start, since
    // they take the boxes as they are then.
    for (std::size_t i = 0; i < built.audioBoxes.size() && i < positions.size(); ++i)
        if (positions[i].order) {
            Box ordered = *built.audioBoxes[i];
            ordered.positions = positions[i];
            built.audioBoxes[i] = std::make_shared<const Box>(std::move(ordered));
        }
    auto video = std::make_shared<const Box>(
        Box{built.videoInput, built.videoOutput, VideoConversionPlan::Size{scaling.width, scaling.height}});
    auto videoFlag = std::make_shared<StopFlag>();
    std::vector<StopFlagPtr> audioFlags;
    for (std::size_t i = 0; i < built.audioBoxes.size(); ++i) audioFlags.push_back(std::make_shared<StopFlag>());
    // The clean-up sets every flag in this list, while the pumps get the sound flags separately,
    // in the order of their boxes. Both lists point to the same flag objects, so setting one here
    // reaches its pump.
    std::vector<StopFlagPtr> flags = audioFlags;
    flags.push_back(videoFlag);
    const ReaderBox reader{built.reader};
    const WriterBox writer{built.writer};
    try {
        runPumps(video, session, videoFlag, built.audioBoxes, audioFlags, progress, durationSeconds, stop);
        finishConversion(reader, writer, session);
    } catch (const MuxError& error) {
        // The writer's own error is fetched before the clean-up stops the writer. It is needed
        // afterwards to tell a full volume from other write failures.
        const auto refused = built.writer->writeError();
        endConversion(reader, writer, session, flags);
        // A movie that met a full volume says which one.
        if (error.errorCase() == MuxError::Case::writerFailed && refused)
            if (auto full = fullVolumeText(destination, refused)) throw MuxError::writerFailed(*full);
        throw;
    } catch (...) {
        endConversion(reader, writer, session, flags);
        throw;
    }
    endConversion(reader, writer, session, flags);

    // Runs only after the clean-up, when the writer is done with the file. A failed check removes
    // the output, so the caller is not left with a wrong movie.
    keepOnlyIfChecked(destination, [&] {
        // Pictures of a changing rate keep their times: their average is no rate to hold the output to.
        const auto sourceRate = videoTrack.rateChanges && scaling.composition.keepsSourceTiming
                                    ? std::nullopt
                                    : VideoConversionPlan::loadFrameRate(videoTrack);
        verifyVideoOutput(destination, sourceRate, plan, scaling.width,
                          scaling.height, stop);
    });
    // The reader deinterlaces what it scales or turns, and what a codec of whole
    // frames takes: a progressive frame was meant.
    if (note && VideoConversionPlan::deinterlaces(videoTrack, scaling.height, plan.codec)) {
        // Asking again without the codec tells the two causes apart. If the field order would have
        // been kept at this height, only the codec forced whole frames, as with Photo-JPEG at the
        // source's size; otherwise scaling or turning did, as with 1080 lines brought to 720.
        const bool top = videoTrack.fieldOrder == FieldOrder::topFirst;
        if (isInterlaced(VideoConversionPlan::keptFieldOrder(videoTrack, scaling.height)))
            note(localized(top ? "video.note.deinterlacedWholeFramesTopFirst"
                               : "video.note.deinterlacedWholeFramesBottomFirst"));
        else
            note(localized(top ? "video.note.deinterlacedTopFirst" : "video.note.deinterlacedBottomFirst"));
    }
    if (progress) progress(1.0);
}

}  // namespace

std::pair<std::int64_t, std::int64_t> rationalFrameRate(double rate) {
    struct Known {
        double rate;
        std::int64_t num;
        std::int64_t den;
    };
    // The order matters where tolerances overlap: 23.985 lies within 0.02 of both 23.976 and 24,
    // and the earlier entry wins, giving 24000/1001.
    static constexpr std::array<Known, 9> known{{
        {23.976, 24000, 1001},
        {29.97, 30000, 1001},
        {59.94, 60000, 1001},
        {24, 24, 1},
        {25, 25, 1},
        {30, 30, 1},
        {48, 48, 1},
        {50, 50, 1},
        {60, 60, 1},
    }};
    for (const auto& entry : known)
        if (std::abs(rate - entry.rate) < 0.02) return {entry.num, entry.den};
    // Callers pass finite positive rates; anything else stays representable.
    const double thousandths = std::isfinite(rate) ? std::clamp(std::round(rate * 1000), 1.0, double(INT32_MAX)) : 1.0;
    // A rate outside the table keeps three decimals: 12.5 becomes 12500/1000. Zero, negative and
    // non-finite rates end at 1/1000, so neither part is ever zero.
    return {std::int64_t(thousandths), 1000};
}

MovieWriter::FileType fileType(const std::filesystem::path& url) {
    // Only the file name decides, not the content; a path without an extension counts as
    // QuickTime.
    const std::string extension = lowercaseExtension(url);
    if (extension == "mp4") return MovieWriter::FileType::mpeg4;
    if (extension == "m4v") return MovieWriter::FileType::appleM4V;
    return MovieWriter::FileType::quickTimeMovie;
}

void refuseMissingPicture(const std::filesystem::path& source) {
    std::error_code error;
    // Only a definite absence is refused. When the lookup itself fails, for instance for lack of
    // permission, the file passes and opening it reports the problem.
    if (!std::filesystem::exists(source, error) && !error)
        throw MuxError::readerFailed(localizedFormat("error.video.sourceMissing", {source.filename().string()}));
}

void refuseEmptyPicture(const std::filesystem::path& source, std::stop_token stop) {
    // Stays false until the track has been opened and its codec and index have passed, so a file
    // that cannot be examined is not called empty.
    bool empty = false;
    try {
        if (!isRegularInputFile(source)) return;
        // The first packet that holds bytes settles it: an empty track's rate
        // and length are guesses that the conversion would otherwise take for
        // facts, and samples of no bytes are no pictures.
        PacketReader packets(source, TrackKind::video, -1, stop);
        // A codec the media layer does not know cannot be read on any road.
        if (packets.track().codecName == "none")
            throw MuxError::readerFailed(localizedFormat("error.video.pictureCodecUnknown",
                                                         {source.filename().string(), codeText(packets.track().fourCC)}));
        // Samples of no bytes among others would leave the picture short and
        // move what follows them against the sound.
        if (const auto census = packets.indexCensus(); census && census->empty > 0 && census->empty < census->samples)
            throw MuxError::readerFailed(localizedFormat(
                "error.video.emptyPictures", {census->empty, census->samples, source.filename().string(), census->firstEmpty + 1}));
        // A track whose samples are all empty, say 40 of 40, passes the index check above because
        // that wants some with bytes, and is caught here instead. The scan stops at the first
        // packet with bytes, so a sound file costs little reading.
        empty = true;
        while (auto packet = packets.next())
            if (packet->size > 0) {
                empty = false;
                break;
            }
    } catch (const MediaError&) {
        // An unreadable file or one without a picture track is no finding of this check; the
        // conversion that follows raises its own error.
        return;
    }
    if (empty) throw MuxError::readerFailed(localizedFormat("error.video.emptyPictureTrack", {source.filename().string()}));
}

void refuseIncompleteDNxMovie(const std::filesystem::path& source, std::stop_token stop) {
    if (!isRegularInputFile(source) || lowercaseExtension(source) == "mxf" || !isDNxQuickTimeMovie(source)) return;
    // Read as a conversion reads it: the decoder's declared length, the packets' span.
    auto decoder = DNxMediaSource::open(source, stop);
    // Two separate readings are compared: the decoder supplies the declared length and rate, the
    // packets show the time really covered. If either cannot be opened there is nothing to
    // compare, and the file passes.
    auto packets = DNxPacketPassthrough::open(source, std::nullopt, stop);
    if (!decoder || !packets) return;
    PictureSpan span;
    while (auto packet = packets->nextPacket()) span.add(packet->presentationTime.seconds(), packet->duration.seconds());
    checkSourceComplete(source, decoder->durationSeconds, span, decoder->frameRate);
}

void convert(const std::filesystem::path& source, const std::filesystem::path& destination,
             const VideoConversionPlan& plan, const Progress& progress, std::stop_token stop, MediaIO::Pool& pool,
             const Note& note) {
    // The media layer names a missing movie itself; the DNx bridge would take a
    // missing MXF file for one without DNx video.
    if (lowercaseExtension(source) == "mxf") refuseMissingPicture(source);
    // Comes before the choice of road, so all three roads refuse an empty picture with the same
    // message.
    refuseEmptyPicture(source, stop);
    // The target is asked before the source, so a DNx source with a DNx target takes this road and
    // not the one for DNx sources below.
    if (VideoConversionPlan::isDNx(plan.codec)) {
        try {
            return convertToDNx(source, destination, plan, progress, stop, pool, note);
        } catch (const MuxError& error) {
            // A movie that met a full volume says which one, as every other conversion does.
            if (error.errorCase() != MuxError::Case::writerFailed) throw;
            // Unlike on the media layer road, no write error is at hand here, so the destination
            // alone is asked. If its volume is not full, the original error goes on unchanged.
            if (auto full = fullVolumeText(destination)) throw MuxError::writerFailed(*full);
            throw;
        }
    }
    // Only regular files are asked; anything else fails when it is opened below.
    if (lowercaseExtension(source) == "mxf" || (isRegularInputFile(source) && isDNxQuickTimeMovie(source)))
        return convertFromDNx(source, destination, plan, progress, stop, pool, note);
    convertThroughMediaLayer(source, destination, plan, progress, std::move(stop), pool, note);
}

}  // namespace tarvello::VideoConverter
