/*
 * Turns a source picture into DNx inside an MXF or QuickTime file. encodeDNx settles size, rate,
 * fields, colour tags and timecode in that order of need, then prepares an encoder and, for a DNx
 * source that needs no change, a passthrough that copies frames. An MXF target is written and
 * checked within the call, while a QuickTime target comes back as a started writer inside a pump
 * that the caller must run. The helpers before it supply the sound to copy, the offsets between
 * tracks, and rates or gaps found from packet times.
 */
#include <algorithm>
#include <cmath>
#include <limits>
#include <system_error>

#include "Platform/Errors/Cancellation.h"
#include "Platform/Localization/Localization.h"
#include "Platform/Log/Log.h"
#include "Platform/Media/ColorConstants.h"
#include "Platform/Media/MediaError.h"
#include "Platform/Media/MovieTimeLine.h"
#include "Platform/Media/PacketReader.h"
#include "Tarvello/Media/DNxMuxError.h"
#include "Tarvello/Media/Video/DNxConversion.h"
#include "Tarvello/Media/Video/VideoSourceFiles.h"
#include "Tarvello/Media/ValueFormatting.h"

namespace tarvello::VideoConverter {

namespace {

const Logger& encodeLog() {
    // Created on first use; the language makes this initialisation happen once even with several
    // threads.
    static const Logger logger("processing");
    return logger;
}

// The media layer's name for planar 4:2:2 at 10 bits.
constexpr std::uint32_t planar422Code = fourCharacterCode("v210");

MuxError unknownRate() { return MuxError::readerFailed(localized("error.video.dnxOutputFrameRateUnknown")); }

// Stops what the step opened when it leaves by an error.
struct OpenedParts {
    // Each part is null until it is opened, so an error halfway through cancels just what exists
    // by then.
    std::shared_ptr<MovieReader> avReader;
    std::shared_ptr<MovieReader> audioReader;
    std::shared_ptr<MovieWriter> writer;
    // Cleared right before the pump is returned, because the pump goes on using the same readers
    // and writer. The MXF branch leaves it set, so its reader is cancelled on return.
    bool armed = true;
    ~OpenedParts() {
        if (!armed) return;
        if (avReader) avReader->cancelReading();
        if (audioReader) audioReader->cancelReading();
        if (writer) writer->cancelWriting();
    }
};

// The closures share ownership, so reader and output live as long as the WatchedRead does. The
// last one tells failure from a normal end: no value means the reader has not failed, and an empty
// string means it failed without a text.
WatchedRead watchedRead(const std::shared_ptr<MovieReader>& reader, const std::shared_ptr<MovieReader::Output>& output) {
    return WatchedRead{
        [output] { return output->copyNextSampleBuffer(); },
        [reader] { reader->cancelReading(); },
        [reader]() -> std::optional<std::string> {
            if (reader->status() != MovieReader::Status::failed) return std::nullopt;
            return reader->errorText().value_or("");
        },
    };
}

}  // namespace

// Returns nothing when the movie has no audio track or cannot be opened, and the caller then goes
// on without sound. With several tracks the first one is taken.
std::optional<MovAudio> loadMovAudio(const std::filesystem::path& source, std::stop_token stop) {
    try {
        auto asset = MovieFile::open(source, stop);
        const auto tracks = asset->tracksOf(TrackKind::audio);
        if (tracks.empty()) return std::nullopt;
        MovAudio audio;
        audio.trackIndex = tracks.front()->index;
        // Trouble with the format of an existing track is not the same as having no sound. It is
        // kept in formatError, and encodeDNx throws it once its audio reader has accepted the
        // track.
        try {
            audio.positions = CopiedSoundPositions::of(source, audio.trackIndex, stop);
            audio.format = audio.positions.named(asset->format(audio.trackIndex));
            if (!audio.format) throw MuxError::readerFailed(localized("error.reader.audio"));
        } catch (...) {
            audio.format.reset();
            audio.formatError = std::current_exception();
        }
        return audio;
    } catch (const CancellationError&) {
        // Keeps a stop from being taken for a movie without sound.
        throw;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// All three leads are in seconds; encodeDNx turns them into frames or samples at the output's
// rates.
TrackLeads trackLeads(const MovieFile& movie, std::optional<int> soundTrack) {
    const MovieTimeLine line = movieTimeLine(movie.tracks(), soundTrack);
    // How long after the start of the movie's timecode track its time line
    // begins (a start before zero counts as zero, as on the time line).
    double timecode = 0;
    // The first timecode track decides, and a movie without one gets a lead of 0.
    for (const auto& track : movie.tracksOf(TrackKind::data))
        if (SourceTimecode::isTimecodeEntry(track->fourCC)) {
            // With an origin of 2 s and a timecode track starting at 1 s the lead is 1 s, which is
            // 25 frames at 25 fps. A start of -0.5 s counts as 0 and gives 2 s.
            timecode = line.origin - std::max(track->startSeconds.value_or(0), 0.0);
            break;
        }
    return TrackLeads{line.picture, line.sound, timecode};
}

// A picture whose frames keep a rate MXF takes, but with frames missing between
// them, averages a rate MXF does not take: it is refused with the count of the
// missing frames, not for a rate it never had. Nothing when its frames are whole.
void refusePictureWithGaps(const AVSource& av, std::stop_token stop) {
    // Takes the shortest step between pictures as the intended rate and counts how many pictures
    // should fit the whole span. Starts of 0, 0.04, 0.08 and 0.16 s with an end at 0.20 s give 25
    // fps, five expected pictures and one missing.
    std::vector<double> starts;
    double end = 0;
    try {
        PacketReader packets(av.asset->path(), TrackKind::video, av.videoTrack, stop);
        const MediaTrack& track = packets.track();
        // Without a usable time base the packet times cannot be turned into seconds, so nothing is
        // refused here.
        if (track.timeBaseNum <= 0 || track.timeBaseDen <= 0) return;
        const double tick = double(track.timeBaseNum) / double(track.timeBaseDen);
        while (auto packet = packets.next()) {
            starts.push_back(double(packet->pts) * tick);
            // A negative duration counts as zero, and the latest end wins whatever order the
            // packets come in.
            end = std::max(end, double(packet->pts + std::max<std::int64_t>(packet->duration, 0)) * tick);
        }
    } catch (const MediaError&) {
        return;  // the conversion reports what cannot be read
    }
    if (starts.size() < 2) return;
    // Packets can arrive in decoding order, which differs from display order where pictures are
    // reordered; steps make sense only between sorted times.
    std::sort(starts.begin(), starts.end());
    double step = 0;
    // Differences up to a microsecond count as the same time, so duplicates cannot pose as an
    // enormous rate.
    for (std::size_t i = 1; i < starts.size(); ++i)
        if (const double d = starts[i] - starts[i - 1]; d > 1e-6 && (step == 0 || d < step)) step = d;
    if (step <= 0) return;
    const auto [num, den] = rationalFrameRate(1.0 / step);
    // If even the shortest step gives a rate MXF does not take, gaps are not the cause, and the
    // caller goes on to report the rate itself.
    if (!isMXFFrameRate(num, den)) return;
    const double rate = double(num) / double(den);
    // The last picture is counted as at least one step long, so a missing duration on it does not
    // hide a picture from the count.
    const std::int64_t expected = std::llround((std::max(end, starts.back() + step) - starts.front()) * rate);
    const std::int64_t missing = expected - std::int64_t(starts.size());
    // More pictures than expected give a negative number and are not refused.
    if (missing > 0)
        throw MuxError::readerFailed(localizedFormat("error.video.picturesMissingBetween",
                                                     {missing, expected, formatDecimal(rate)}));
}

// The rate of a picture whose own pictures do not keep its average rate: the
// rate of the shortest step between them that recurs (30 for one that falls
// from 30 to 15 pictures a second and rises again, 60 for one that rises from
// 30 to 60, 30 for a 30 fps picture that lost a picture). None where every step
// lies within a tick of the average's (a constant rate, rounded to its ticks)
// or where the file keeps no index of its pictures' times.
std::optional<double> changingPictureRate(const std::filesystem::path& source, int videoTrack, double averageRate,
                                          std::stop_token stop) {
    // Works in whole ticks of the track's time base until the end, so that rounding in the file
    // can be judged as one tick more or less.
    std::vector<std::int64_t> times;
    double tick = 0;
    try {
        PacketReader packets(source, TrackKind::video, videoTrack, stop);
        const MediaTrack& track = packets.track();
        if (track.timeBaseNum <= 0 || track.timeBaseDen <= 0) return std::nullopt;
        tick = double(track.timeBaseNum) / double(track.timeBaseDen);
        // The index avoids reading all packets; they are read below only where pictures are
        // reordered.
        auto indexed = packets.indexedTimes();
        if (!indexed) return std::nullopt;
        times = std::move(*indexed);
        // The index holds decoding times; where pictures are reordered those
        // step unevenly where parts of other rates were joined, and only the
        // pictures' own times tell their rate.
        if (packets.reordersPictures()) {
            times.clear();
            // The lowest 64-bit value marks a packet without a time. Kept in the list, it would
            // sort first and make the first subtraction overflow.
            while (auto packet = packets.next())
                if (packet->pts != std::numeric_limits<std::int64_t>::min()) times.push_back(packet->pts);
        }
    } catch (const MediaError&) {
        return std::nullopt;  // the conversion reports what cannot be read
    }
    // Two times give a single step, and no step can recur. The negated comparison also turns away
    // a rate that is not a number.
    if (times.size() < 3 || !(averageRate > 0)) return std::nullopt;
    std::sort(times.begin(), times.end());
    std::vector<std::int64_t> steps;
    // Equal times make no step and are left out.
    for (std::size_t i = 1; i < times.size(); ++i)
        if (times[i] > times[i - 1]) steps.push_back(times[i] - times[i - 1]);
    // In ticks of 1/600 s, an average of 20 fps is 30 ticks with a slack of 1.15. Steps of 29 to
    // 31 count as constant; steps of 20 (30 fps) and 40 (15 fps) show a changing rate.
    const double average = 1.0 / (averageRate * tick);  // ticks
    const double slack = 1 + 0.005 * average;
    // If all times are equal there are no steps, the test holds for the empty list, and no rate is
    // returned.
    if (std::all_of(steps.begin(), steps.end(), [&](std::int64_t step) { return std::abs(double(step) - average) <= slack; }))
        return std::nullopt;
    std::sort(steps.begin(), steps.end());
    // After sorting, steps that recur lie side by side, within one tick of each other. From 5, 20,
    // 20 and 40 ticks of 1/600 s the lone 5 is passed over and 20 is chosen, which is 30 fps.
    for (std::size_t i = 0; i + 1 < steps.size(); ++i)
        if (double(steps[i + 1] - steps[i]) <= 1) {
            const auto [num, den] = rationalFrameRate(1.0 / (double(steps[i]) * tick));
            return double(num) / double(den);
        }
    // When no two steps agree, the shortest one gives the rate, without being brought to a frame
    // rate fraction.
    return steps.empty() ? std::nullopt : std::optional<double>(1.0 / (double(steps.front()) * tick));
}

// Through the bridge the source is opened here; otherwise the request must bring an AVSource with
// an asset. Size and rate come first because fields, timecode, encoder and leads are computed from
// them, and the choice between copying and encoding needs both.
DNxEncodeResult encodeDNx(const DNxEncodeRequest& request) {
    const auto& plan = request.plan;
    OpenedParts parts;
    std::unique_ptr<DNxMediaSource> dnxSource;
    std::shared_ptr<MovieReader::Output> avOutput;
    int width = 0, height = 0;
    int sourceWidth = 0, sourceHeight = 0;
    bool use2vuy = false;
    bool planarPictures = false;
    double sourceRate = 0, totalSeconds = 0;
    bool sourceRateChanges = false;
    // For one picture track at most one of these two leaves progressive. Both stay progressive
    // when interlaced frames are copied in a form the encoder itself would not code as fields.
    FieldOrder fieldOrder = FieldOrder::progressive;    // coded as fields
    FieldOrder deinterlaced = FieldOrder::progressive;  // the source's, coded as whole frames

    if (request.readsThroughBridge) {
        // Anything but a regular input file leaves dnxSource null and ends in the same error as a
        // file without readable DNx.
        if (isRegularInputFile(request.source)) dnxSource = DNxMediaSource::open(request.source, request.stop);
        if (!dnxSource) throw noReadableDNx(request.source);
        refuseCutMXF(request.source, dnxSource->durationSeconds);
        sourceRate = dnxSource->frameRate;
        // An unknown length becomes 0 here and is raised to a small positive value below.
        totalSeconds = dnxSource->durationSeconds.value_or(0);
        sourceWidth = dnxSource->width;
        sourceHeight = dnxSource->height;
        const auto size = plan.outputSize(sourceWidth, sourceHeight);
        width = int(std::lround(size.width));
        height = int(std::lround(size.height));
        if (!std::isfinite(sourceRate) || sourceRate <= 0) throw unknownRate();
    } else {
        if (!request.avSource || !request.avSource->asset) throw MuxError(MuxError::Case::noVideoTrack);
        const AVSource& av = *request.avSource;
        try {
            parts.avReader = std::make_shared<MovieReader>(*av.asset, request.stop);
        } catch (const std::exception&) {
            throw MuxError(MuxError::Case::cannotCreateReader);
        }
        width = int(std::lround(av.renderWidth));
        height = int(std::lround(av.renderHeight));
        // An interlaced picture keeps its fields where it keeps its height, needs
        // no turn and DNx codes fields (1080i at 25 or 29.97 frames). Elsewhere
        // it is deinterlaced, and the job says so.
        for (const auto& track : av.asset->tracks()) {
            if (track.index != av.videoTrack || !isInterlaced(track.fieldOrder)) continue;
            const FieldOrder kept = VideoConversionPlan::keptFieldOrder(track, height);
            // The rate has not been checked yet at this point. A missing or unusable one becomes 0
            // and leaves the fraction at 0/1; the error for it follows after the output is chosen.
            const double early = av.frameRate.value_or(0);
            const double capped = plan.maxFrameRate && *plan.maxFrameRate > 0 && *plan.maxFrameRate < early
                                      ? *plan.maxFrameRate
                                      : early;
            std::pair<std::int64_t, std::int64_t> earlyRate{0, 1};
            if (std::isfinite(capped) && capped > 0) earlyRate = rationalFrameRate(capped);
            if (isInterlaced(kept) &&
                DNxVideoEncoder::codesFields(width, height, int(earlyRate.first), int(earlyRate.second)))
                fieldOrder = kept;
            else
                deinterlaced = track.fieldOrder;
        }
        // MXF takes the decoder's planar 4:2:2 as it is where the reader gives it:
        // for 4:2:2 sources that is a copy, where '2vuy' is a full conversion.
        auto formats = readerPixelFormats(plan.codec);
        // Placed in front, the planar format is tried before the plan's own formats.
        if (request.toMXF) formats.insert(formats.begin(), planar422Code);
        // The formats are in order of preference, and the first one the reader accepts ends the
        // search.
        for (std::uint32_t format : formats) {
            auto settings = VideoConversionPlan::pixelBufferAttributes(format, av.renderWidth, av.renderHeight);
            // The reader does the deinterlacing, so the decision about fields has to be made
            // before any output is built.
            settings.deinterlace = isInterlaced(deinterlaced);
            auto full = MovieReader::videoCompositionOutput(av.videoTrack, settings, av.composition);
            full->alwaysCopiesSampleData = false;
            if (!parts.avReader->canAdd(*full)) {
                // A refused output is offered once more without a fixed size before the next
                // format is tried.
                settings.width.reset();
                settings.height.reset();
                full = MovieReader::videoCompositionOutput(av.videoTrack, settings, av.composition);
                full->alwaysCopiesSampleData = false;
                if (!parts.avReader->canAdd(*full)) continue;
            }
            avOutput = full;
            // These flags tell the later steps how the frames they receive are laid out, so they
            // must match the format just accepted.
            use2vuy = format == fourCharacterCode("2vuy");
            planarPictures = format == planar422Code;
            break;
        }
        if (!avOutput) throw MuxError(MuxError::Case::cannotCreateReader);
        parts.avReader->add(avOutput);
        // A missing or non-finite rate stops here; zero and negative rates are caught by the
        // common check below.
        if (!av.frameRate || !std::isfinite(*av.frameRate)) throw unknownRate();
        sourceRate = *av.frameRate;
        for (const auto& track : av.asset->tracks())
            if (track.index == av.videoTrack) sourceRateChanges = track.rateChanges;
        totalSeconds = av.duration.seconds();
    }
    // Keeps lengths computed from it above zero: an unknown length gives the QuickTime timecode
    // sample 90 units of 1/90000 s instead of none.
    if (totalSeconds <= 0.001) totalSeconds = 0.001;

    if (sourceRate <= 0) throw unknownRate();
    // MXF holds one rate: a picture whose rate changes within it is written at
    // its own rate, each picture at its time, not at its average with every
    // picture shown one frame long.
    bool conforms = false;
    if (request.toMXF) {
        const std::filesystem::path& path = request.readsThroughBridge ? request.source : request.avSource->asset->path();
        // The bridge path has no AVSource to name a track, hence -1.
        const int track = request.readsThroughBridge ? -1 : request.avSource->videoTrack;
        // The rate found replaces the average before the plan's cap is applied. A picture
        // averaging 20 fps with recurring steps of 30 fps and a cap of 25 is therefore written at
        // 25, not at 20.
        if (const auto own = changingPictureRate(path, track, sourceRate, request.stop)) {
            sourceRate = *own;
            conforms = true;
        }
    }
    // A cap counts only when it is positive and below the source: 60 capped at 30 gives 30, while
    // 25 capped at 30 stays 25.
    const double rate = plan.maxFrameRate && *plan.maxFrameRate > 0 && *plan.maxFrameRate < sourceRate
                            ? *plan.maxFrameRate
                            : sourceRate;
    const auto [fpsNum, fpsDen] = rationalFrameRate(rate);

    if (request.toMXF && !isMXFFrameRate(fpsNum, fpsDen)) {
        // Missing pictures are the more exact reason and are reported first. If this call returns,
        // the refusal that lists the accepted rates follows.
        if (request.avSource && request.avSource->asset) refusePictureWithGaps(*request.avSource, request.stop);
        std::string list;
        for (const auto& [n, d] : mxfFrameRates) list += (list.empty() ? "" : " / ") + formatDecimal(double(n) / double(d));
        throw MuxError::writerFailed(localizedFormat("error.mxf.frameRateUnsupported",
                                                     {formatDecimal(double(fpsNum) / double(fpsDen)), list}));
    }

    // A DNx source decoded anew keeps its fields as any other picture does;
    // one copied as it is keeps them in any case (below).
    FieldOrder sourceFields = FieldOrder::progressive;
    // The margin keeps a rounded cap from forcing a new encode: 30000/1001 is about 29.97003, and
    // a cap of 29.97 does not reduce it. On the reader path this stays false.
    const bool reduce = request.readsThroughBridge && plan.maxFrameRate && *plan.maxFrameRate > 0 &&
                        *plan.maxFrameRate + 0.001 < sourceRate;
    if (request.readsThroughBridge) {
        sourceFields = statedFieldOrder(request.source, request.stop);
        // Has to agree with the condition for opening the passthrough further down; otherwise the
        // note about deinterlacing would not match what is done to the frames.
        const bool copied = !reduce && width == sourceWidth && height == sourceHeight && !dnxSource->fullRange;
        // Fields are alternate lines, so they are kept only at an unchanged height and where the
        // encoder can code them at this size and rate.
        if (isInterlaced(sourceFields) && height == sourceHeight &&
            DNxVideoEncoder::codesFields(width, height, int(fpsNum), int(fpsDen)))
            fieldOrder = sourceFields;
        else if (isInterlaced(sourceFields) && !copied)
            deinterlaced = sourceFields;
    }

    auto extensions = request.colorTags.formatExtensions();
    if (!request.readsThroughBridge) {
        // The reader delivers composed pictures, described here with one field and square pixels;
        // the field order settled above is added afterwards.
        extensions[std::string(ColorConstants::fieldCountKey)] = "1";
        extensions[std::string(ColorConstants::pixelAspectRatioKey)] = "1:1";
    }
    // A DNx picture kept at its raster keeps the shape of its pixels.
    std::optional<std::pair<int, int>> pixelAspect;
    // A scaled picture keeps no stated pixel shape, so pixelAspect stays empty for it.
    if (request.readsThroughBridge && width == sourceWidth && height == sourceHeight)
        pixelAspect = statedPixelAspect(request.source);
    if (pixelAspect)
        extensions[std::string(ColorConstants::pixelAspectRatioKey)] =
            std::to_string(pixelAspect->first) + ":" + std::to_string(pixelAspect->second);
    // The encoder takes these extensions when it is created, so they must be complete by then.
    addFieldExtensions(extensions, fieldOrder);

    std::optional<SourceTimecode> timecode;
    const int base = SourceTimecode::nominalFramesPerSecond(fpsNum, fpsDen);
    // The start is first converted to the output's count per second and then moved on by the lead,
    // so the frames added are output frames. A lead of 2 s at 25 fps adds 50.
    if (request.sourceTimecode) {
        // The MXF file's first picture bears the timecode the movie gives it.
        timecode = request.sourceTimecode->converted(base).advanced(
            std::llround(request.leads.timecode * double(fpsNum) / double(fpsDen)));
    } else if (request.readsThroughBridge) {
        // The stated timecode is read at the source's rate and only then converted to the output's
        // count, because the two differ when the plan lowers the rate.
        const auto [sourceNum, sourceDen] = rationalFrameRate(sourceRate);
        if (auto found = SourceTimecode::probe(request.source, sourceNum, sourceDen)) timecode = found->converted(base);
    }

    // MXF frames come out of a pipeline; the QuickTime pump takes each at once.
    auto encoder = request.toMXF ? DNxVideoEncoder::createPipelined(width, height, int(fpsNum), int(fpsDen), extensions,
                                                                    fieldOrder)
                                 : DNxVideoEncoder::create(width, height, int(fpsNum), int(fpsDen), extensions,
                                                           fieldOrder);
    // No encoder means that this combination of size and rate was refused, so the message names
    // both.
    if (!encoder)
        throw MuxError::writerFailed(localizedFormat("error.video.dnxEncoderRejectsRaster",
                                                     {std::to_string(width), std::to_string(height),
                                                      formatDecimal(rate)}));

    std::unique_ptr<DNxPacketPassthrough> passthrough;
    if (request.readsThroughBridge) {
        // Full-range frames are coded anew: the output states limited range.
        if (!reduce && width == sourceWidth && height == sourceHeight && !dnxSource->fullRange) {
            // Copied frames keep their fields, whose order the new container states again.
            std::optional<std::map<std::string, std::string>> colour;
            // Built separately from extensions because copied frames carry the source's field
            // order even where fieldOrder stayed progressive.
            auto own = request.colorTags.formatExtensions();
            addFieldExtensions(own, sourceFields);
            if (!own.empty()) colour = own;
            // If this yields nothing, the conversion goes on with the encoder created above.
            passthrough = DNxPacketPassthrough::open(request.source, colour, request.stop);
            if (passthrough) passthrough->fieldOrder = sourceFields;
        }
    }

    // The media layer's reader deinterlaces by itself; the bridge's decoder does not.
    auto scaler = std::make_unique<PixelTransferScaler>(width, height,
                                                        request.readsThroughBridge ? deinterlaced : FieldOrder::progressive);

    // The container's mastering display and light levels go with the picture;
    // one kept at its raster keeps the part of it that is shown, one scaled
    // that part scaled with it.
    std::vector<StreamFormat::SideData> sideData;
    std::vector<std::uint8_t> cleanAperture;
    if (request.avSource && request.avSource->asset) {
        const AVSource& av = *request.avSource;
        const auto format = av.asset->format(av.videoTrack);
        if (format) sideData = format->sideData;
        for (const auto& track : av.asset->tracks())
            if (track.index == av.videoTrack)
                cleanAperture = VideoConversionPlan::keptCleanAperture(format, track, av.composition);
    } else if (const auto stated = statedPictureFormat(request.source, request.stop)) {
        sideData = stated->sideData;
        // An aperture is stated in pixels of its raster, so it can be taken over unchanged only at
        // the same size.
        cleanAperture = width == sourceWidth && height == sourceHeight
                            ? stated->cleanAperture
                            : scaledCleanAperture(stated->cleanAperture, sourceWidth, sourceHeight, width, height);
    }

    // The write borrows plain pointers to the encoder, source, scaler, passthrough and sound plan.
    // They stay owned by this call, and the result carries none of them out.
    if (request.toMXF) {
        DNxMXFWrite write;
        write.source = request.source;
        write.destination = request.destination;
        write.encoder = encoder.get();
        write.dnxSource = dnxSource.get();
        write.avReader = parts.avReader;
        write.avOutput = avOutput;
        write.use2vuy = use2vuy;
        write.planarPictures = planarPictures;
        write.fpsNum = fpsNum;
        write.fpsDen = fpsDen;
        write.totalSeconds = totalSeconds;
        write.reduce = reduce;
        write.scaler = scaler.get();
        write.sourceIsMXF = lowercaseExtension(request.source) == "mxf";
        write.mxfAudioPlan = &request.mxfAudioPlan;
        // The picture's lead is filled with whole frames: 2 s at 30000/1001 is 59.94 and becomes
        // 60.
        write.blackLeadFrames = std::llround(request.leads.picture * double(fpsNum) / double(fpsDen));
        // The plan may hold a stored error or no track, and then there is no sample rate to
        // compute with. For a track at 48000 Hz, a lead of 0.5 s is 24000 samples.
        if (const auto* track = std::get_if<MXFAudioTrack>(&request.mxfAudioPlan))
            write.silentLeadSamples = std::llround(request.leads.sound * double(track->sampleRate));
        write.colorTags = request.colorTags;
        if (pixelAspect) write.pixelAspect = *pixelAspect;
        write.sideData = std::move(sideData);
        write.cleanAperture = std::move(cleanAperture);
        write.timecode = timecode;
        write.passthrough = passthrough.get();
        // Unlike totalSeconds, this stays empty when the source states no length.
        if (dnxSource) write.declaredSeconds = dnxSource->durationSeconds;
        write.conformsToRate = conforms;
        write.progress = request.progress;
        write.stop = request.stop;
        const DNxMXFWritten written = writeDNxMXF(write);
        // The MXF file has a single rate, so it is held to that rate exactly and no separate limit
        // is passed.
        keepOnlyIfChecked(request.destination,
                          [&] { verifyDNxOutput(request.destination, width, height, rate, std::nullopt); });
        if (request.progress) request.progress(1.0);
        // The null pump tells the caller that the file is finished.
        DNxEncodeResult result{nullptr, width, height, rate, false, deinterlaced, written.soundCutSeconds};
        result.conformedToRate = conforms;
        result.framesRepeated = written.framesRepeated;
        result.picturesLeftOut = written.picturesLeftOut;
        return result;
    }

    // QuickTime: a writer whose picture input takes the DNx frames as they are.
    std::error_code ignored;
    // Clears an earlier file at this path. A failed removal is not reported here; creating the
    // writer comes next and has its own error.
    std::filesystem::remove(request.destination, ignored);
    try {
        parts.writer = MovieWriter::create(request.destination, MovieWriter::FileType::quickTimeMovie);
    } catch (const std::exception& error) {
        // The detailed text goes to the log, marked as private, while the caller gets the general
        // error.
        encodeLog().error(std::string("Ausgabedatei konnte nicht angelegt werden: ") + logPrivate(error.what()));
        throw MuxError(MuxError::Case::cannotCreateWriter);
    }
    MovieWriter& writer = *parts.writer;
    StreamFormat videoFormat;
    // The track must describe the frames it will receive, so the description comes from whichever
    // of the two supplies them.
    videoFormat.description = passthrough ? *passthrough->formatDescription : *encoder->formatDescription;
    // The extensions given to the passthrough do not include the pixel shape, so it is set again
    // here for both cases.
    if (pixelAspect)
        videoFormat.description.extensions[std::string(ColorConstants::pixelAspectRatioKey)] =
            extensions[std::string(ColorConstants::pixelAspectRatioKey)];
    // The picture's language is still the movie's.
    if (request.avSource && request.avSource->asset)
        if (const auto source = request.avSource->asset->format(request.avSource->videoTrack))
            for (const auto& tag : source->trackTags)
                if (tag.first == "language") videoFormat.trackTags.push_back(tag);
    // Copied frames keep their own time base. Encoded ones count in 1/fpsNum, so at 30000/1001 one
    // frame lasts 1001 ticks.
    videoFormat.timeBaseNum = passthrough ? passthrough->timeBaseNum : 1;
    videoFormat.timeBaseDen = passthrough ? passthrough->timeBaseDen : int(fpsNum);
    auto videoInput = writer.makePassthroughInput(videoFormat, int(fpsNum), int(fpsDen));
    videoInput->expectsMediaDataInRealTime = false;
    videoInput->sideData = std::move(sideData);
    videoInput->cleanAperture = std::move(cleanAperture);
    if (!writer.canAdd(*videoInput)) throw MuxError(MuxError::Case::cannotCreateWriter);
    writer.add(videoInput);

    std::shared_ptr<MovieWriter::Input> timecodeInput;
    std::optional<MovieSample> timecodeSample;
    if (timecode) {
        // A timecode that was found must be written: failing to make the track or its sample ends
        // the conversion instead of dropping it.
        auto made = makeTimecodeTrackInput(writer, MediaTime::make(fpsDen, std::int32_t(fpsNum)), *timecode);
        if (made)
            timecodeSample = makeTimecodeSample(made->second, MediaTime::make(std::llround(totalSeconds * 90000), 90000),
                                                *timecode);
        if (!made || !timecodeSample || !writer.canAdd(*made->first))
            throw MuxError::writerFailed(localized("error.video.timecodeWriteFailed"));
        timecodeInput = made->first;
        writer.add(timecodeInput);
        if (videoInput->canAddTrackAssociation(*timecodeInput)) videoInput->addTrackAssociation(timecodeInput);
    }

    auto pump = std::make_shared<DNxMOVPump>();
    if (lowercaseExtension(request.source) == "mxf") {
        // No audio source here means the file is written without a sound track; sound that is
        // found but cannot be taken by the writer is an error.
        pump->mxfAudio = DNxAudioSource::open(request.source, request.stop);
        if (pump->mxfAudio) {
            auto format = pcmStreamFormat(*pump->mxfAudio->formatDescription);
            if (format) pump->mxfAudioInput = writer.makePassthroughInput(*format);
            if (!pump->mxfAudioInput || !writer.canAdd(*pump->mxfAudioInput))
                throw MuxError::writerFailed(localized("error.mux.mxfPcmIncompatible"));
            writer.add(pump->mxfAudioInput);
        }
    } else if (request.movAudio) {
        std::shared_ptr<MovieReader::Output> output;
        try {
            // A DNx movie read through the bridge has no open asset, so the file is opened here
            // for its sound.
            auto asset = request.avSource && request.avSource->asset ? request.avSource->asset
                                                                     : std::shared_ptr<MovieFile>(MovieFile::open(request.source, request.stop));
            parts.audioReader = std::make_shared<MovieReader>(*asset, request.stop);
            output = MovieReader::trackOutput(request.movAudio->trackIndex);
            output->alwaysCopiesSampleData = false;
            // A reader that cannot take the track is dropped, and the picture is converted without
            // sound.
            if (!parts.audioReader->canAdd(*output)) {
                parts.audioReader->cancelReading();
                parts.audioReader.reset();
            }
        } catch (const CancellationError&) {
            throw;
        } catch (const std::exception&) {
            parts.audioReader.reset();
        }
        if (parts.audioReader) {
            // The stored format error is thrown only now, when the reader has shown that it can
            // take the track.
            if (request.movAudio->formatError) std::rethrow_exception(request.movAudio->formatError);
            parts.audioReader->add(output);
            if (request.movAudio->format) pump->audioInput = writer.makePassthroughInput(*request.movAudio->format);
            if (!pump->audioInput || !writer.canAdd(*pump->audioInput))
                throw MuxError::writerFailed(localized("error.mux.untouchedAudioIncompatible"));
            pump->audioInput->expectsMediaDataInRealTime = false;
            writer.add(pump->audioInput);
            pump->audioReader = parts.audioReader;
            pump->audioOutput = watchedRead(parts.audioReader, output);
            pump->audioPositions = request.movAudio->positions;
        }
    }

    // Tracks and outputs are all added by now. Readers start before the writer, and a failure at
    // any of these steps leaves with parts still armed, so everything opened is cancelled.
    if (parts.avReader && !parts.avReader->startReading())
        throw MuxError::readerFailed(parts.avReader->errorText().value_or(localized("error.reader.generic")));
    if (parts.audioReader && !parts.audioReader->startReading())
        throw MuxError::readerFailed(parts.audioReader->errorText().value_or(localized("error.reader.audio")));
    if (!writer.startWriting())
        throw MuxError::writerFailed(writer.errorText().value_or(localized("error.writer.generic")));
    // The session starts at zero before the first sample goes in; the timecode track is one sample
    // and is written here, ahead of the pump's pictures and sound.
    writer.startSession(MediaTime::make(0, 1));
    if (timecodeInput) writeTimecodeTrack(timecodeInput, *timecodeSample);

    pump->writer = parts.writer;
    pump->videoInput = videoInput;
    pump->avReader = parts.avReader;
    if (avOutput) pump->avOutput = watchedRead(parts.avReader, avOutput);
    // Ownership moves to the pump from here on, so later lines must read the source through the
    // pump and not through the local pointer.
    pump->dnxSource = std::move(dnxSource);
    pump->encoder = std::move(encoder);
    pump->scaler = std::move(scaler);
    pump->use2vuy = use2vuy;
    pump->totalSeconds = totalSeconds;
    pump->progress = request.progress;
    pump->frameGate = DNxFrameGate{fpsNum, fpsDen, reduce, 0};
    // Has to be read before the next line moves the passthrough away. It tells the caller that the
    // rate is a limit for copied frames, not an exact value.
    const bool upperBound = passthrough != nullptr;
    pump->passthrough = std::move(passthrough);
    pump->stillstandsFrist = request.stillstandsFrist;
    if (pump->dnxSource) pump->declaredSeconds = pump->dnxSource->durationSeconds;
    pump->source = request.source;
    // From here nothing is cancelled on leaving; ending the readers and the writer is up to
    // whoever holds the pump.
    parts.armed = false;
    DNxEncodeResult result{pump, width, height, rate, upperBound, deinterlaced};
    // Set from the movie's track on the reader path and false through the bridge. The caller then
    // checks the output without expecting one exact rate.
    result.timesOfAChangingRate = sourceRateChanges;
    return result;
}

}  // namespace tarvello::VideoConverter
