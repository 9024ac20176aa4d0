/*
 * Turns the coded pictures of one video track into finished samples: the constructor picks the
 * stream, checks the settings, opens the decoder and seeks; next() then pulls one picture per
 * call. It takes source pictures from decode(), which gives them a usable time, and passes the
 * ones it hands out through convert(), which scales, turns and relabels them. With source timing a
 * decoded picture gives at most one sample; on the grid, two neighbouring source pictures are held
 * so that one can be repeated or skipped. All of it works on one State, whose decoding position
 * moves forward after the opening seek, so calls to next() must not overlap, while interrupt() may
 * come from another thread.
 */
#include "Platform/Media/FrameReader.h"

#include <cmath>
#include <cstring>

#include "Platform/Errors/Cancellation.h"
#include "Platform/Media/FFmpegHandles.h"
#include "Platform/Media/GuardedInput.h"
#include "Platform/Media/LibraryBuffers.h"
#include "Platform/Media/MediaError.h"
#include "Platform/Media/RangedScaler.h"

extern "C" {
#include <libavutil/imgutils.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

namespace tarvello {

namespace {

// The layout and range a pixel format code asks for. The default format, AV_PIX_FMT_NONE, marks a
// code that is not supported.
struct Target {
    AVPixelFormat format = AV_PIX_FMT_NONE;
    bool fullRange = false;
};

// Codes can share a layout and differ in range alone: 420v and 420f both give NV12, the first
// limited, the second full. A new code needs an entry here and an output format that the scaler
// can write.
Target targetFor(std::uint32_t code) {
    switch (code) {
    case fourCharacterCode("420v"): return {AV_PIX_FMT_NV12, false};
    case fourCharacterCode("420f"): return {AV_PIX_FMT_NV12, true};
    case fourCharacterCode("422v"): return {AV_PIX_FMT_NV16, false};
    case fourCharacterCode("2vuy"): return {AV_PIX_FMT_UYVY422, false};
    // 10-bit 4:2:2, kept planar: the layout the ProRes encoder takes.
    case fourCharacterCode("v210"): return {AV_PIX_FMT_YUV422P10LE, false};
    case fourCharacterCode("BGRA"): return {AV_PIX_FMT_BGRA, true};
    // 16-bit R, G, B, A little-endian, for the cinema package's colour conversion.
    case fourCharacterCode("l64r"): return {AV_PIX_FMT_RGBA64LE, true};
    default: return {};
    }
}

// Whatever lacks the RGB flag counts as YUV here, grey layouts included; a format the library does
// not know gives false.
bool isYUV(AVPixelFormat format) {
    const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(format);
    return desc && !(desc->flags & AV_PIX_FMT_FLAG_RGB);
}

// Depth of the first component, taken for the whole format; an unknown format counts as 8 bits.
int bitDepth(AVPixelFormat format) {
    const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(format);
    return desc ? desc->comp[0].depth : 8;
}

// Clockwise quarter turns of one plane of `Sample`s.
template <class Sample>
void rotatePlane(const std::uint8_t* source, int sourceStride, int width, int height, std::uint8_t* target,
                 int targetStride, int degrees) {
    // Strides are in bytes while x and nx count samples, so rows are addressed on byte pointers
    // and cast afterwards. Width and height are the source's; for 90 and 270 degrees the target
    // must have them swapped.
    for (int y = 0; y < height; ++y) {
        const auto* row = reinterpret_cast<const Sample*>(source + std::ptrdiff_t(y) * sourceStride);
        for (int x = 0; x < width; ++x) {
            // For a plane 4 wide and 2 high turned by 90 degrees, the top left sample (0,0) lands
            // in column 1 of row 0, and the top right one (3,0) in column 1 of row 3: the top row
            // becomes the right column.
            int nx = x, ny = y;
            if (degrees == 90) { nx = height - 1 - y; ny = x; }
            else if (degrees == 180) { nx = width - 1 - x; ny = height - 1 - y; }
            else if (degrees == 270) { nx = y; ny = width - 1 - x; }
            reinterpret_cast<Sample*>(target + std::ptrdiff_t(ny) * targetStride)[nx] = row[x];
        }
    }
}

// Throws instead of returning an empty picture, so callers use the result unchecked.
ffmpeg::LibraryPicture allocateFrame(AVPixelFormat format, int width, int height) {
    auto picture = ffmpeg::LibraryPicture::make(format, width, height);
    if (!picture) throw MediaError(MediaError::Case::outOfMemory, {});
    return std::move(*picture);
}

// Takes the frame over and frees it with the library's own call once the last holder lets go. The
// frame is const to its holders because a repeated grid picture hands the same one to several
// samples.
std::shared_ptr<const AVFrame> share(ffmpeg::FramePtr frame) {
    return std::shared_ptr<const AVFrame>(frame.release(), [](const AVFrame* owned) {
        auto* f = const_cast<AVFrame*>(owned);
        av_frame_free(&f);
    });
}

}  // namespace

// Everything one reader keeps between calls. Times inside are in the track's ticks until timeOf()
// or a comparison brings in the time base.
struct FrameReader::State {
    // Declared first and so destroyed last: the decoder and the frame source below are built on
    // the context this input owns.
    std::unique_ptr<ffmpeg::GuardedInput> input;
    int streamIndex = -1;
    // Not usable until the constructor has stored the stream's own base and checked that both
    // parts are positive.
    AVRational timeBase{0, 1};
    std::int64_t nominalTicks = 0;  // one frame of the track's rate in its ticks; 0 when unknown
    std::int64_t originTicks = 0;   // the composition's origin in the track's ticks
    Composition composition;
    Target target;
    // Clockwise, and one of 0, 90, 180 or 270 after the constructor.
    int rotation = 0;
    ffmpeg::CodecPtr decoder;
    // Holds work on the raw decoder pointer above, so it must go before the decoder does; the
    // order of declaration sees to that.
    std::unique_ptr<ffmpeg::FrameDecoder> frames;
    ffmpeg::RangedScaler scaler;
    ffmpeg::RangedScaler finisher;  // rotated pictures to the target format
    bool sourceEnded = false;
    std::int64_t deinterlaced = 0;  // interlaced pictures handed out as their first field
    bool wholeFrames = false;        // deinterlaced at any size

    // Grid timing: the source frame shown now, the one after it, and the step count.
    ffmpeg::FramePtr current;
    ffmpeg::FramePtr pending;
    // The converted form of `current`, empty until a grid step first shows it and cleared when
    // `current` moves on.
    std::shared_ptr<const AVFrame> currentConverted;
    // Number of the next grid picture; its time is this times the grid step.
    std::int64_t step = 0;
    // In the stream's own ticks, before the origin is taken off, as it stands in for the time of a
    // following picture that has none.
    std::int64_t lastTimestamp = AV_NOPTS_VALUE;

    const std::string name() const { return input->path().string(); }

    // The next decoded frame with a usable time at or after zero; none at the end.
    ffmpeg::FramePtr decode() {
        // Pictures before zero or wholly before the start are dropped in this loop, so one call
        // may decode many. Once the end is seen, later calls return null without asking the
        // decoder again.
        while (!sourceEnded) {
            auto frame = ffmpeg::makeFrame();
            bool got = false;
            try {
                got = frames->next(frame.get());
            } catch (const MediaError&) {
                // A stopped read surfaces as a media error from the decoder; the stop token tells
                // it apart from real damage. After a bare interrupt() the media error itself goes
                // on to the caller.
                if (input->stopRequested()) throw CancellationError();
                throw;
            }
            if (!got) {
                sourceEnded = true;
                break;
            }
            // A picture without a time is placed one nominal frame after the last one, or at 0 if
            // it is the first. With 512 ticks a frame, one that follows tick 1024 gets 1536. At
            // least one tick is added, so time still advances when the rate is unknown.
            std::int64_t ts = frame->best_effort_timestamp;
            if (ts == AV_NOPTS_VALUE)
                ts = lastTimestamp == AV_NOPTS_VALUE ? 0 : lastTimestamp + std::max<std::int64_t>(nominalTicks, 1);
            if (ts < 0) continue;  // before the start of the presentation
            lastTimestamp = ts;
            // An origin rounded into these ticks may lie a tick past the first picture.
            frame->pts = std::max<std::int64_t>(ts - originTicks, 0);
            if (endsAtOrBeforeStart(frame.get())) continue;
            return frame;
        }
        return nullptr;
    }

    // The picture's own duration if it states one, otherwise one nominal frame, and at least one
    // tick in either case.
    std::int64_t durationTicks(const AVFrame* frame) const {
        return frame->pkt_duration > 0 ? frame->pkt_duration : std::max<std::int64_t>(nominalTicks, 1);
    }

    // With a start of 2/25 s and a time base of 1/25, a picture at tick 1 lasting 1 ends at 2 and
    // is dropped; one at tick 1 lasting 2 ends at 3 and is kept, since it is showing at the start.
    // Expects pts with the origin already taken off. An end too large to compute keeps the
    // picture.
    bool endsAtOrBeforeStart(const AVFrame* frame) const {
        const MediaTime& start = composition.start;
        if (!composition.keepsSourceTiming || !start.valid) return false;
        std::int64_t end = 0;
        if (__builtin_add_overflow(frame->pts, durationTicks(frame), &end)) return false;
        return av_compare_ts(end, timeBase, start.value, {1, start.timescale}) <= 0;
    }

    // Jumps to the key frame at or before the start; a source that cannot seek is decoded from its beginning.
    void seekToStart() {
        const MediaTime& start = composition.start;
        if (!composition.keepsSourceTiming || !start.valid || start.value <= 0) return;
        // The start counts from the origin while the seek wants stream time, so the origin is
        // added back: a start of 2 s at 1/12800 with an origin of 1024 ticks seeks to 25600 + 1024
        // = 26624. Landing earlier does no harm, as decode() drops what ends by the start.
        const std::int64_t target = av_rescale_q(start.value, {1, start.timescale}, timeBase) + originTicks;
        if (av_seek_frame(input->context(), streamIndex, target, AVSEEK_FLAG_BACKWARD) >= 0) {
            frames->restart();
            return;
        }
        av_seek_frame(input->context(), streamIndex, 0, AVSEEK_FLAG_BACKWARD);
        frames->restart();
    }

    // The ranges are the scaler's own; the matrix follows the source.
    void describeColour(SwsContext* context, const AVFrame* source) {
        // The same coefficients go to both sides, so a YUV to YUV conversion keeps its matrix and
        // one to RGB uses the source's. An unspecified matrix falls back to the scaler's default.
        int space = source->colorspace != AVCOL_SPC_UNSPECIFIED ? int(source->colorspace) : SWS_CS_DEFAULT;
        const int* coefficients = sws_getCoefficients(space);
        int* sourceTable = nullptr;
        int* targetTable = nullptr;
        int sourceFull = 0, targetFull = 0, brightness = 0, contrast = 0, saturation = 0;
        // Read first so that the ranges and picture adjustments can be written back unchanged; the
        // setter takes them all at once.
        if (sws_getColorspaceDetails(context, &sourceTable, &sourceFull, &targetTable, &targetFull, &brightness,
                                     &contrast, &saturation) < 0)
            return;
        sws_setColorspaceDetails(context, coefficients, sourceFull, coefficients, targetFull, brightness, contrast,
                                 saturation);
    }

    // Brings one picture to the render size and target format, in one scaling pass when upright. A
    // turned picture takes three: scale to a 4:4:4 stage, rotate its planes, then convert the
    // stage to the target.
    std::shared_ptr<const AVFrame> convert(const AVFrame* source) {
        const int width = composition.renderWidth;
        const int height = composition.renderHeight;
        const bool quarter = rotation == 90 || rotation == 270;
        const auto sourceFormat = AVPixelFormat(source->format);
        // Rotated pictures go through full-chroma planes, which turn without touching chroma siting.
        // A picture already in the asked layout is handed on as it is, not copied.
        const bool interlaced = source->interlaced_frame && source->height % 2 == 0;
        // A picture whose range is unspecified counts as limited here, as it does for the scaler
        // below.
        if (rotation == 0 && sourceFormat == target.format && source->width == width && source->height == height &&
            isYUV(sourceFormat) && (source->color_range == AVCOL_RANGE_JPEG) == target.fullRange &&
            !(interlaced && wholeFrames)) {
            // The clone refers to the same pixel buffers but has fields of its own, so the labels
            // set next leave the decoder's frame alone.
            ffmpeg::FramePtr same(av_frame_clone(source));
            if (!same) throw MediaError(MediaError::Case::outOfMemory, {});
            same->color_range = target.fullRange ? AVCOL_RANGE_JPEG : AVCOL_RANGE_MPEG;
            same->sample_aspect_ratio = {1, 1};
            return share(std::move(same));
        }
        // An interlaced picture keeps its fields where it keeps its height and
        // turns not: each field is converted apart. Scaled or turned, it is
        // deinterlaced: the field shown first alone is brought to the raster.
        const bool keepsFields = interlaced && rotation == 0 && height == source->height && !wholeFrames;
        const bool firstFieldOnly = interlaced && !keepsFields;
        // An interlaced picture is read as two half-height ones by doubling the stride. Odd
        // heights were not taken as interlaced above, so the division by rows is exact.
        const int rows = interlaced ? 2 : 1;
        // The deeper of source and target decides the stage: a 10-bit source bound for BGRA still
        // turns in 16 bits, so precision is lost in the last conversion and not before.
        const AVPixelFormat stage = rotation == 0 ? target.format
                                    : std::max(bitDepth(sourceFormat), bitDepth(target.format)) > 8
                                        ? AV_PIX_FMT_YUV444P16LE
                                        : AV_PIX_FMT_YUV444P;
        // The render size is that of the upright result, so a quarter turn swaps it for the stage:
        // 1080x1920 at 90 degrees is scaled to 1920x1080 first and turned afterwards.
        const int stageWidth = quarter ? height : width;
        const int stageHeight = quarter ? width : height;
        const bool sourceFull = source->color_range == AVCOL_RANGE_JPEG;
        // A stage that will be turned keeps the source's range, which leaves the change of range
        // to the finishing pass.
        const bool stageFull = rotation == 0 ? target.fullRange : sourceFull;
        SwsContext* scaling = scaler.get(source->width, source->height / rows, sourceFormat, sourceFull, stageWidth,
                                         keepsFields ? stageHeight / 2 : stageHeight, stage, stageFull, SWS_BICUBIC);
        if (!scaling) throw MediaError(MediaError::Case::unsupported, name(), "picture conversion");
        describeColour(scaling, source);

        auto scaled = allocateFrame(stage, stageWidth, stageHeight);
        // When the bottom field is shown first, reading begins on the second line.
        const int firstField = firstFieldOnly && !source->top_field_first ? 1 : 0;
        for (int field = 0; field < (keepsFields ? 2 : 1); ++field) {
            const std::uint8_t* from[4] = {};
            int fromStride[4] = {};
            for (int plane = 0; plane < 4; ++plane) {
                // Field 1 of a plane with a stride of 1920 starts at byte 1920 and steps 3840.
                // Absent planes stay null, with no offset added to them.
                if (source->data[plane])
                    from[plane] = source->data[plane] + (field + firstField) * source->linesize[plane];
                fromStride[plane] = source->linesize[plane] * rows;
            }
            if (ffmpeg::scaleInto(scaling, from, fromStride, source->height / rows,
                                  keepsFields ? scaled.field(field) : scaled.planes()) <= 0)
                throw MediaError(MediaError::Case::decodeFailed, name(), "picture conversion");
        }
        if (firstFieldOnly) ++deinterlaced;
        scaled->interlaced_frame = keepsFields ? 1 : 0;
        scaled->top_field_first = keepsFields ? source->top_field_first : 0;
        scaled->color_range = stageFull ? AVCOL_RANGE_JPEG : AVCOL_RANGE_MPEG;
        scaled->colorspace = source->colorspace;

        ffmpeg::FramePtr result(scaled.release());
        if (rotation != 0) {
            auto turned = allocateFrame(stage, width, height);
            // Both stage formats have three planes of full size, so one width and height serves
            // them all.
            for (int plane = 0; plane < 3; ++plane) {
                if (stage == AV_PIX_FMT_YUV444P16LE)
                    rotatePlane<std::uint16_t>(result->data[plane], result->linesize[plane], stageWidth, stageHeight,
                                               turned->data[plane], turned->linesize[plane], rotation);
                else
                    rotatePlane<std::uint8_t>(result->data[plane], result->linesize[plane], stageWidth, stageHeight,
                                              turned->data[plane], turned->linesize[plane], rotation);
            }
            SwsContext* finishing = finisher.get(width, height, stage, stageFull, width, height, target.format,
                                                 target.fullRange, SWS_BICUBIC);
            if (!finishing) throw MediaError(MediaError::Case::unsupported, name(), "picture conversion");
            // describeColour() reads the matrix from the frame it is given, so the labels must be
            // on the turned picture before that call.
            turned->color_range = result->color_range;
            turned->colorspace = result->colorspace;
            describeColour(finishing, turned.frame());
            auto finished = allocateFrame(target.format, width, height);
            if (ffmpeg::scaleInto(finishing, *turned.frame(), finished.planes()) <= 0)
                throw MediaError(MediaError::Case::decodeFailed, name(), "picture conversion");
            result.reset(finished.release());
        }
        // Scaling leaves primaries and transfer as they were, so the source's labels still hold
        // for the result.
        result->color_primaries = source->color_primaries;
        result->color_trc = source->color_trc;
        result->colorspace = source->colorspace;
        result->color_range = isYUV(target.format) ? (target.fullRange ? AVCOL_RANGE_JPEG : AVCOL_RANGE_MPEG)
                                                   : AVCOL_RANGE_JPEG;
        result->sample_aspect_ratio = {1, 1};
        return share(std::move(result));
    }

    // Folds the numerator of the time base into the value: tick 3 at 1001/30000 becomes
    // 3003/30000, with nothing rounded.
    MediaTime timeOf(std::int64_t ticks) const {
        std::int64_t value = 0;
        if (__builtin_mul_overflow(ticks, std::int64_t(timeBase.num), &value))
            throw MediaError(MediaError::Case::readFailed, name(), "frame time out of range");
        return MediaTime::make(value, timeBase.den);
    }

    // The end itself is outside: with a duration of 10/25, 9/25 passes and 10/25 does not. Without
    // a valid duration everything passes.
    bool beforeEnd(std::int64_t value, std::int32_t timescale) const {
        const MediaTime& end = composition.duration;
        return !end.valid || av_compare_ts(value, {1, timescale}, end.value, {1, end.timescale}) < 0;
    }
};

// Both the table and the scaler in use must know the format.
bool FrameReader::supportsPixelFormat(std::uint32_t pixelFormat) {
    Target target = targetFor(pixelFormat);
    return target.format != AV_PIX_FMT_NONE && sws_isSupportedOutput(target.format);
}

FrameReader::FrameReader(std::unique_ptr<ffmpeg::GuardedInput> input, int streamIndex,
                         const Composition& composition, const Settings& settings)
    : state_(std::make_unique<State>()) {
    State& s = *state_;
    s.input = std::move(input);
    const std::string name = s.name();
    AVFormatContext* context = s.input->context();
    s.streamIndex = ffmpeg::selectStream(context, AVMEDIA_TYPE_VIDEO, streamIndex, name);
    AVStream* stream = context->streams[s.streamIndex];
    // Packets of the other streams would be read for nothing, so the demuxer is told to drop them.
    for (unsigned i = 0; i < context->nb_streams; ++i)
        if (int(i) != s.streamIndex) context->streams[i]->discard = AVDISCARD_ALL;
    s.timeBase = stream->time_base;
    if (s.timeBase.num <= 0 || s.timeBase.den <= 0) throw MediaError(MediaError::Case::unsupported, name, "time base");
    AVRational rate = stream->avg_frame_rate.num > 0 && stream->avg_frame_rate.den > 0 ? stream->avg_frame_rate
                                                                                         : stream->r_frame_rate;
    // At 25 frames a second and a time base of 1/12800 this is 512 ticks.
    if (rate.num > 0 && rate.den > 0) s.nominalTicks = av_rescale_q(1, av_inv_q(rate), s.timeBase);

    s.composition = composition;
    if (composition.origin.valid && composition.origin.value > 0)
        s.originTicks = av_rescale_q_rnd(composition.origin.value, {1, composition.origin.timescale}, s.timeBase,
                                         AV_ROUND_NEAR_INF);
    s.target = targetFor(settings.pixelFormat);
    s.wholeFrames = settings.deinterlace;
    // A size in the settings is a cross-check, not a request to scale: it has to equal the render
    // size.
    if (!supportsPixelFormat(settings.pixelFormat) || composition.renderWidth < 1 || composition.renderHeight < 1 ||
        (settings.width && *settings.width != composition.renderWidth) ||
        (settings.height && *settings.height != composition.renderHeight))
        throw MediaError(MediaError::Case::invalidArgument, name, "picture settings");
    // A grid step of zero would give the same time for ever, so it is refused here.
    if (!composition.keepsSourceTiming && (!composition.frameDuration.valid || composition.frameDuration.value <= 0))
        throw MediaError(MediaError::Case::invalidArgument, name, "frame duration");
    // The remainder of a negative angle is negative, hence the second one: -90 becomes 270. Angles
    // that are not quarter turns are shown unturned.
    s.rotation = ((int(std::lround(composition.rotationDegrees)) % 360) + 360) % 360;
    if (s.rotation % 90) s.rotation = 0;

    const AVCodec* codec = avcodec_find_decoder(stream->codecpar->codec_id);
    if (!codec) throw MediaError(MediaError::Case::unsupported, name, avcodec_get_name(stream->codecpar->codec_id));
    s.decoder.reset(avcodec_alloc_context3(codec));
    if (!s.decoder) throw MediaError(MediaError::Case::outOfMemory, name);
    if (int rc = avcodec_parameters_to_context(s.decoder.get(), stream->codecpar); rc < 0)
        throw MediaError(MediaError::Case::decodeFailed, name, ffmpegErrorText(rc));
    s.decoder->pkt_timebase = stream->time_base;
    constexpr std::int64_t smallPicturePixels = 640 * 360;
    const bool small = static_cast<std::int64_t>(stream->codecpar->width) * stream->codecpar->height <= smallPicturePixels;
    // Damage a decoder marks only on one thread would pass unseen on more.
    const bool oneThread = (settings.briefRead && small) ||
                           (settings.refusesDamage && ffmpeg::FrameDecoder::concealsOnlyOnOneThread(codec->id));
    // Zero lets the library choose the number of threads. This and the thread type take effect
    // when the decoder is opened, so they come first.
    s.decoder->thread_count = oneThread ? 1 : 0;
    s.decoder->thread_type = FF_THREAD_FRAME | FF_THREAD_SLICE;
    // Set before opening, so that the decoder's frame threads take it too.
    if (settings.quietDecoder) s.decoder->log_level_offset = AV_LOG_TRACE;
    if (int rc = avcodec_open2(s.decoder.get(), codec, nullptr); rc < 0)
        throw MediaError(MediaError::Case::decodeFailed, name, ffmpegErrorText(rc));
    s.frames = std::make_unique<ffmpeg::FrameDecoder>(context, s.streamIndex, s.decoder.get(), name);
    if (settings.refusesDamage) s.frames->judgeAsShown();
    // Comes last, since it needs the time base, the origin, the composition and the frame source.
    s.seekToStart();
}

FrameReader::~FrameReader() = default;

void FrameReader::interrupt() { state_->input->interrupt(); }

std::optional<MovieSample> FrameReader::next() {
    State& s = *state_;
    const MediaTime step = s.composition.frameDuration;
    // Source timing: the first picture at or past the duration ends the read, and no conversion is
    // spent on it.
    if (s.composition.keepsSourceTiming) {
        auto frame = s.decode();
        if (!frame) return std::nullopt;
        MediaTime time = s.timeOf(frame->pts);
        if (!s.beforeEnd(time.value, time.timescale)) return std::nullopt;
        MediaTime duration = s.timeOf(s.durationTicks(frame.get()));
        return MovieSample::picture(s.convert(frame.get()), time, duration);
    }

    // Computed from the step count and not summed up. Overflow is treated as the end of the track.
    std::int64_t gridValue = 0;
    if (__builtin_mul_overflow(s.step, step.value, &gridValue)) return std::nullopt;
    const AVRational gridBase{1, step.timescale};
    if (!s.current && !s.pending) s.pending = s.decode();
    // The frame showing at the grid time is the last one that starts at or before it.
    while (s.pending && av_compare_ts(s.pending->pts, s.timeBase, gridValue, gridBase) <= 0) {
        s.current = std::move(s.pending);
        s.currentConverted.reset();
        s.pending = s.decode();
    }
    // The track begins after this grid time: its first picture is shown early, so the grid has no
    // gap at the head.
    if (!s.current) {
        if (!s.pending) return std::nullopt;
        s.current = std::move(s.pending);
        s.pending = s.decode();
    }
    // No later picture exists, so the last one is held for its own duration and no longer.
    if (!s.pending) {
        std::int64_t end = s.current->pts + s.durationTicks(s.current.get());
        if (av_compare_ts(gridValue, gridBase, end, s.timeBase) >= 0) return std::nullopt;
    }
    if (!s.beforeEnd(gridValue, step.timescale)) return std::nullopt;
    // Converted once however many steps show it; the samples then share one frame.
    if (!s.currentConverted) s.currentConverted = s.convert(s.current.get());
    ++s.step;
    return MovieSample::picture(s.currentConverted, MediaTime::make(gridValue, step.timescale), step);
}

}  // namespace tarvello
