#include "Platform/Media/VideoEncoder.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "Platform/Media/FFmpegHandles.h"
#include "Platform/Media/LibraryBuffers.h"
#include "Platform/Media/MediaError.h"
#include "Platform/Media/RangedScaler.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

namespace tarvello {

namespace {

const char* encoderName(VideoEncoder::Codec codec) {
    switch (codec) {
    case VideoEncoder::Codec::h264: return "libx264";
    case VideoEncoder::Codec::jpeg: return "mjpeg";
    case VideoEncoder::Codec::proRes422: return "prores_ks";
    }
    return "";
}

AVPixelFormat pixelFormatFor(VideoEncoder::Codec codec) {
    switch (codec) {
    case VideoEncoder::Codec::h264: return AV_PIX_FMT_NV12;  // the encoder's own chroma layout
    case VideoEncoder::Codec::jpeg: return AV_PIX_FMT_YUVJ422P;
    case VideoEncoder::Codec::proRes422: return AV_PIX_FMT_YUV422P10LE;
    }
    return AV_PIX_FMT_NONE;
}

bool encodesFullRange(VideoEncoder::Codec codec) { return codec == VideoEncoder::Codec::jpeg; }

bool codesFields(const VideoEncoder::Settings& settings) {
    return isInterlaced(settings.fieldOrder) && settings.height % 2 == 0 &&
           (settings.codec == VideoEncoder::Codec::h264 || settings.codec == VideoEncoder::Codec::proRes422);
}

struct ContextCloser {
    void operator()(AVCodecContext* context) const { avcodec_free_context(&context); }
};

std::unique_ptr<AVCodecContext, ContextCloser> makeContext(const VideoEncoder::Settings& settings, bool globalHeader,
                                                           std::string& failure) {
    const AVCodec* codec = avcodec_find_encoder_by_name(encoderName(settings.codec));
    if (!codec) {
        failure = std::string("no encoder ") + encoderName(settings.codec);
        return nullptr;
    }
    std::unique_ptr<AVCodecContext, ContextCloser> context(avcodec_alloc_context3(codec));
    if (!context) {
        failure = "out of memory";
        return nullptr;
    }
    context->width = settings.width;
    context->height = settings.height;
    context->pix_fmt = pixelFormatFor(settings.codec);
    context->time_base = {settings.timeBaseNum, settings.timeBaseDen};
    if (settings.frameRateNum > 0 && settings.frameRateDen > 0)
        context->framerate = {settings.frameRateNum, settings.frameRateDen};
    context->sample_aspect_ratio = settings.sampleAspectNum > 0 && settings.sampleAspectDen > 0
                                       ? AVRational{settings.sampleAspectNum, settings.sampleAspectDen}
                                       : AVRational{1, 1};
    context->color_primaries = AVColorPrimaries(settings.primaries);
    context->color_trc = AVColorTransferCharacteristic(settings.transfer);
    context->colorspace = AVColorSpace(settings.matrix);
    context->color_range = encodesFullRange(settings.codec) ? AVCOL_RANGE_JPEG : AVCOL_RANGE_MPEG;
    if (codesFields(settings)) {
        context->flags |= AV_CODEC_FLAG_INTERLACED_DCT | AV_CODEC_FLAG_INTERLACED_ME;
        // As the codec library's own tools mark them, which the readers agree on.
        context->field_order = settings.fieldOrder == FieldOrder::topFirst ? AV_FIELD_TB : AV_FIELD_BT;
    } else {
        context->field_order = AV_FIELD_PROGRESSIVE;
    }
    context->thread_count = 0;
    // No encoder name or version goes into delivery files.
    context->flags |= AV_CODEC_FLAG_BITEXACT;
    if (globalHeader) context->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    AVDictionary* options = nullptr;
    switch (settings.codec) {
    case VideoEncoder::Codec::h264:
        // The field order goes into the stream's timing messages from the start.
        if (codesFields(settings))
            av_dict_set(&options, "x264-params",
                        settings.fieldOrder == FieldOrder::topFirst ? "tff=1:pic-struct=1" : "bff=1:pic-struct=1", 0);
        break;
    case VideoEncoder::Codec::jpeg:
        context->flags |= AV_CODEC_FLAG_QSCALE;
        context->global_quality = FF_QP2LAMBDA * jpegQuantiser(settings.quality.value_or(0.85));
        break;
    case VideoEncoder::Codec::proRes422:
        av_dict_set(&options, "profile", "2", 0);
        av_dict_set(&options, "vendor", "    ", 0);  // the frame header would name the encoder
        break;
    }
    int rc = avcodec_open2(context.get(), codec, &options);
    av_dict_free(&options);
    if (rc < 0) {
        failure = ffmpegErrorText(rc);
        return nullptr;
    }
    return context;
}

// Whether an H.264 SEI unit (its header byte included) holds only timing
// messages (buffering period, picture timing), which carry the field order.
bool onlyTimingMessages(const std::uint8_t* unit, std::size_t size) {
    // The payload without its emulation prevention bytes.
    std::vector<std::uint8_t> payload;
    payload.reserve(size);
    int zeros = 0;
    for (std::size_t i = 1; i < size; ++i) {
        if (zeros >= 2 && unit[i] == 3) {
            zeros = 0;
            continue;
        }
        zeros = unit[i] == 0 ? zeros + 1 : 0;
        payload.push_back(unit[i]);
    }
    std::size_t at = 0;
    bool any = false;
    // Messages until the stop bit: a type and a size, each run on by 0xFF bytes.
    while (at < payload.size() && payload[at] != 0x80) {
        auto number = [&](std::size_t& value) {
            value = 0;
            while (at < payload.size() && payload[at] == 0xFF) value += payload[at++];
            if (at >= payload.size()) return false;
            value += payload[at++];
            return true;
        };
        std::size_t type = 0, length = 0;
        if (!number(type) || !number(length) || length > payload.size() - at) return false;
        if (type > 1) return false;
        at += length;
        any = true;
    }
    return any;
}

// Drops the SEI units of a start-code framed H.264 frame that hold more than
// timing, where the encoder writes its name and settings; returns the new size.
std::size_t keepTimingMessagesOnly(std::uint8_t* data, std::size_t size) {
    auto startCode = [&](std::size_t at) -> std::size_t {
        if (at + 3 <= size && data[at] == 0 && data[at + 1] == 0 && data[at + 2] == 1) return 3;
        if (at + 4 <= size && data[at] == 0 && data[at + 1] == 0 && data[at + 2] == 0 && data[at + 3] == 1) return 4;
        return 0;
    };
    std::size_t out = 0, at = 0;
    while (at < size) {
        const std::size_t code = startCode(at);
        if (!code) return size;  // not start-code framed: left as it is
        std::size_t end = at + code;
        while (end < size && !startCode(end)) ++end;
        const std::size_t unit = at + code;
        std::size_t last = end;
        while (last > unit && data[last - 1] == 0) --last;  // zeros before the next start code
        const bool drop = last > unit && (data[unit] & 0x1F) == 6 && !onlyTimingMessages(data + unit, last - unit);
        if (!drop) {
            std::memmove(data + out, data + at, end - at);
            out += end - at;
        }
        at = end;
    }
    return out;
}

bool rasterAllowed(const VideoEncoder::Settings& settings) {
    if (settings.width < 1 || settings.height < 1 || settings.width > 16384 || settings.height > 16384) return false;
    // H.264 here is 4:2:0, whose chroma needs even sides (refused before the encoder
    // sees them); the ProRes encoder would take an odd width, a ProRes file must not have one.
    if (settings.codec == VideoEncoder::Codec::h264) return settings.width % 2 == 0 && settings.height % 2 == 0;
    return !(settings.codec == VideoEncoder::Codec::proRes422 && settings.width % 2);
}

}  // namespace

int jpegQuantiser(double quality) {
    if (!std::isfinite(quality)) quality = 0.85;
    return std::clamp(int(std::lround((1.0 - std::clamp(quality, 0.0, 1.0)) * 13.3)), 1, 31);
}

struct VideoEncoder::Converter {
    ffmpeg::RangedScaler scaler;
    ffmpeg::FramePtr frame = ffmpeg::makeFrame();
};

bool VideoEncoder::accepts(const Settings& settings) {
    if (!rasterAllowed(settings)) return false;
    std::string failure;
    return makeContext(settings, false, failure) != nullptr;
}

std::unique_ptr<VideoEncoder> VideoEncoder::open(const Settings& settings, bool globalHeader) {
    if (!rasterAllowed(settings)) throw MediaError(MediaError::Case::unsupported, {}, "raster");
    std::string failure;
    auto context = makeContext(settings, globalHeader, failure);
    if (!context) throw MediaError(MediaError::Case::unsupported, {}, failure);
    std::unique_ptr<VideoEncoder> encoder(new VideoEncoder);
    encoder->settings_ = settings;
    encoder->context_ = context.release();
    encoder->converter_ = std::make_unique<Converter>();
    return encoder;
}

VideoEncoder::~VideoEncoder() { avcodec_free_context(&context_); }

void VideoEncoder::encode(const AVFrame* picture, std::int64_t ticks, const std::function<void(AVPacket*)>& deliver) {
    AVFrame* input = converter_->frame.get();
    av_frame_unref(input);
    if (picture->format == context_->pix_fmt && picture->width == context_->width &&
        picture->height == context_->height) {
        if (int rc = av_frame_ref(input, picture); rc < 0)
            throw MediaError(MediaError::Case::outOfMemory, {}, ffmpegErrorText(rc));
    } else {
        // Fields are converted apart, so that no chroma line mixes the two.
        const bool fields = codesFields(settings_) && picture->height == context_->height;
        const int rows = fields ? 2 : 1;
        const bool sourceFull = picture->color_range == AVCOL_RANGE_JPEG;
        const bool targetFull = encodesFullRange(settings_.codec);
        SwsContext* scaler = converter_->scaler.get(picture->width, picture->height / rows,
                                                    AVPixelFormat(picture->format), sourceFull, context_->width,
                                                    context_->height / rows, context_->pix_fmt, targetFull, SWS_BICUBIC);
        if (!scaler) throw MediaError(MediaError::Case::unsupported, {}, "picture conversion");
        int space = picture->colorspace != AVCOL_SPC_UNSPECIFIED ? int(picture->colorspace) : SWS_CS_DEFAULT;
        const int* coefficients = sws_getCoefficients(space);
        sws_setColorspaceDetails(scaler, coefficients, sourceFull, coefficients, targetFull, 0, 1 << 16, 1 << 16);
        auto converted = ffmpeg::LibraryPicture::make(context_->pix_fmt, context_->width, context_->height);
        if (!converted) throw MediaError(MediaError::Case::outOfMemory, {}, ffmpegErrorText(AVERROR(ENOMEM)));
        for (int field = 0; field < rows; ++field) {
            const std::uint8_t* from[4] = {};
            int fromStride[4] = {};
            for (int plane = 0; plane < 4; ++plane) {
                if (picture->data[plane]) from[plane] = picture->data[plane] + field * picture->linesize[plane];
                fromStride[plane] = picture->linesize[plane] * rows;
            }
            if (ffmpeg::scaleInto(scaler, from, fromStride, picture->height / rows,
                                  fields ? converted->field(field) : converted->planes()) <= 0)
                throw MediaError(MediaError::Case::decodeFailed, {}, "picture conversion");
        }
        av_frame_move_ref(input, converted->frame());
    }
    input->interlaced_frame = codesFields(settings_) ? 1 : 0;
    input->top_field_first = settings_.fieldOrder == FieldOrder::topFirst ? 1 : 0;
    // The frame carries the colour too: some encoders write their headers from it.
    input->color_primaries = context_->color_primaries;
    input->color_trc = context_->color_trc;
    input->colorspace = context_->colorspace;
    input->color_range = context_->color_range;
    input->sample_aspect_ratio = context_->sample_aspect_ratio;
    input->pts = ticks;
    input->pict_type = AV_PICTURE_TYPE_NONE;
    if (context_->flags & AV_CODEC_FLAG_QSCALE) input->quality = context_->global_quality;
    if (int rc = avcodec_send_frame(context_, input); rc < 0)
        throw MediaError(MediaError::Case::unsupported, {}, ffmpegErrorText(rc));
    av_frame_unref(input);
    drain(deliver);
}

void VideoEncoder::flush(const std::function<void(AVPacket*)>& deliver) {
    int rc = avcodec_send_frame(context_, nullptr);
    if (rc < 0 && rc != AVERROR_EOF) throw MediaError(MediaError::Case::unsupported, {}, ffmpegErrorText(rc));
    drain(deliver);
}

void VideoEncoder::drain(const std::function<void(AVPacket*)>& deliver) {
    auto packet = ffmpeg::makePacket();
    while (true) {
        int rc = avcodec_receive_packet(context_, packet.get());
        if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return;
        if (rc < 0) throw MediaError(MediaError::Case::unsupported, {}, ffmpegErrorText(rc));
        if (settings_.codec == Codec::h264) {
            if ((rc = av_packet_make_writable(packet.get())) < 0)
                throw MediaError(MediaError::Case::outOfMemory, {}, ffmpegErrorText(rc));
            av_shrink_packet(packet.get(), int(keepTimingMessagesOnly(packet->data, std::size_t(packet->size))));
        }
        deliver(packet.get());
        av_packet_unref(packet.get());
    }
}

}  // namespace tarvello
