/*
 * Scales pixel buffers with the library's scaler and converts between pixel buffers, library
 * frames and PCM descriptions. PixelScaler keeps one scaling context and rebuilds it when the
 * source's format or size changes. 8-bit bi-planar 4:2:2 takes a detour through planar pictures,
 * both for scaling and for making a frame, and the two interleaving helpers do that reordering.
 * The conversion functions at the end stand apart from the scaler and copy the pixels into memory
 * their result owns.
 */
#include "Platform/Media/PixelScaler.h"

#include <cstring>

#include "Platform/Media/LibraryBuffers.h"
#include "Platform/Media/MediaAsset.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

namespace tarvello {

namespace {

// The range is lost here, since the video and full range codes map to the same library format.
// Whoever needs it must ask fullRange with the original code.
AVPixelFormat formatOf(std::uint32_t code) {
    switch (code) {
    case fourCharacterCode("420v"):
    case fourCharacterCode("420f"): return AV_PIX_FMT_NV12;
    case fourCharacterCode("422v"):
    case fourCharacterCode("422f"): return AV_PIX_FMT_NV16;
    case fourCharacterCode("x420"):
    case fourCharacterCode("xf20"): return AV_PIX_FMT_P010LE;
    case fourCharacterCode("x422"):
    case fourCharacterCode("xf22"): return AV_PIX_FMT_P210LE;
    case fourCharacterCode("2vuy"): return AV_PIX_FMT_UYVY422;
    default: return AV_PIX_FMT_NONE;
    }
}

// '2vuy' is not listed and therefore counts as video range.
bool fullRange(std::uint32_t code) {
    return code == fourCharacterCode("420f") || code == fourCharacterCode("422f") || code == fourCharacterCode("xf20") ||
           code == fourCharacterCode("xf22");
}

// Bi-planar 4:2:2 8-bit, which the library's scaler does not take, goes through planar 4:2:2.
void deinterleave(const PixelBuffer& buffer, std::uint8_t* const planes[3], const int strides[3]) {
    // 4:2:2 has a chroma row for each luma row, so one loop serves both; a width of 1919 has 960
    // pairs. The planes must have room for that many samples a row.
    const int width = buffer.width(), height = buffer.height(), chroma = (width + 1) / 2;
    for (int row = 0; row < height; ++row) {
        std::memcpy(planes[0] + std::ptrdiff_t(row) * strides[0],
                    buffer.baseAddress(0) + std::ptrdiff_t(row) * buffer.bytesPerRow(0), std::size_t(width));
        // The second plane alternates Cb and Cr, so pair x sits at bytes 2x and 2x + 1. Strides
        // are applied row by row because the two sides may pad their rows differently.
        const std::uint8_t* pair = buffer.baseAddress(1) + std::ptrdiff_t(row) * buffer.bytesPerRow(1);
        std::uint8_t* cb = planes[1] + std::ptrdiff_t(row) * strides[1];
        std::uint8_t* cr = planes[2] + std::ptrdiff_t(row) * strides[2];
        for (int x = 0; x < chroma; ++x) {
            cb[x] = pair[2 * x];
            cr[x] = pair[2 * x + 1];
        }
    }
}

// The inverse of deinterleave, with the same rounding of the chroma width; the buffer must already
// have the size of the planes.
void interleave(const std::uint8_t* const planes[3], const int strides[3], PixelBuffer& buffer) {
    const int width = buffer.width(), height = buffer.height(), chroma = (width + 1) / 2;
    for (int row = 0; row < height; ++row) {
        std::memcpy(buffer.baseAddress(0) + std::ptrdiff_t(row) * buffer.bytesPerRow(0),
                    planes[0] + std::ptrdiff_t(row) * strides[0], std::size_t(width));
        std::uint8_t* pair = buffer.baseAddress(1) + std::ptrdiff_t(row) * buffer.bytesPerRow(1);
        const std::uint8_t* cb = planes[1] + std::ptrdiff_t(row) * strides[1];
        const std::uint8_t* cr = planes[2] + std::ptrdiff_t(row) * strides[2];
        for (int x = 0; x < chroma; ++x) {
            pair[2 * x] = cb[x];
            pair[2 * x + 1] = cr[x];
        }
    }
}


}  // namespace

// The raster is fixed for the scaler's life. No context is made yet, as the source format and size
// are known at the first frame that needs scaling.
std::unique_ptr<PixelScaler> PixelScaler::create(int width, int height) {
    if (width <= 0 || height <= 0) return nullptr;
    std::unique_ptr<PixelScaler> scaler(new PixelScaler);
    scaler->width_ = width;
    scaler->height_ = height;
    return scaler;
}

// The context may still be null when no frame needed scaling; the library accepts that.
PixelScaler::~PixelScaler() { sws_freeContext(context_); }

// Returns the context for this source, reusing the last one when format and size are the same. The
// scaler still owns it, and a later call with another source frees it, so callers must not keep
// the pointer.
SwsContext* PixelScaler::contextFor(int format, int sourceWidth, int sourceHeight) {
    if (!context_ || format != contextFormat_ || sourceWidth != contextWidth_ || sourceHeight != contextHeight_) {
        sws_freeContext(context_);
        // The format is the same on both sides, so this resizes without converting the layout. If
        // the library refuses, context_ stays null and the next call tries again, even for the
        // same source.
        context_ = sws_getContext(sourceWidth, sourceHeight, AVPixelFormat(format), width_, height_,
                                  AVPixelFormat(format), SWS_BICUBIC, nullptr, nullptr, nullptr);
        contextFormat_ = format;
        contextWidth_ = sourceWidth;
        contextHeight_ = sourceHeight;
    }
    return context_;
}

std::shared_ptr<PixelBuffer> PixelScaler::scale(const std::shared_ptr<PixelBuffer>& frame) {
    if (!frame) throw Failure{false, AVERROR(EINVAL)};
    // No copy is made here: the result is the caller's own buffer, and writing to it changes the
    // input.
    if (frame->width() == width_ && frame->height() == height_) return frame;
    auto target = PixelBuffer::create(frame->pixelFormat(), width_, height_);
    if (!target) throw Failure{true, AVERROR(ENOMEM)};
    const AVPixelFormat format = formatOf(frame->pixelFormat());
    if (format == AV_PIX_FMT_NONE) throw Failure{false, AVERROR(EINVAL)};

    // The planar pictures exist for this one call: the source is split into `in`, scaled into
    // `out`, and joined again in `target`, so the caller gets back the format it passed in.
    if (format == AV_PIX_FMT_NV16) {
        auto in = ffmpeg::LibraryPicture::make(AV_PIX_FMT_YUV422P, frame->width(), frame->height());
        auto out = ffmpeg::LibraryPicture::make(AV_PIX_FMT_YUV422P, width_, height_);
        if (!in || !out) throw Failure{true, AVERROR(ENOMEM)};
        deinterleave(*frame, (*in)->data, (*in)->linesize);
        // The cache key is the planar format that is really scaled, not the buffer's own format.
        SwsContext* context = contextFor(AV_PIX_FMT_YUV422P, frame->width(), frame->height());
        if (!context) throw Failure{false, AVERROR(EINVAL)};
        int rc = ffmpeg::scaleInto(context, *in->frame(), out->planes());
        // The result counts rows written, so 0 is a failure too. It carries no library code of its
        // own and is reported as EINVAL.
        if (rc <= 0) throw Failure{false, rc < 0 ? rc : AVERROR(EINVAL)};
        interleave((*out)->data, (*out)->linesize, *target);
        return target;
    }

    SwsContext* context = contextFor(format, frame->width(), frame->height());
    if (!context) throw Failure{false, AVERROR(EINVAL)};
    const std::uint8_t* source[4] = {frame->baseAddress(0), frame->baseAddress(1), nullptr, nullptr};
    const int sourceStrides[4] = {frame->bytesPerRow(0), frame->bytesPerRow(1), 0, 0};
    int rc = ffmpeg::scaleInto(context, source, sourceStrides, frame->height(), target->libraryPlanes());
    if (rc <= 0) throw Failure{false, rc < 0 ? rc : AVERROR(EINVAL)};
    return target;
}

// The code is chosen from the frame's layout, and for NV12 from its range as well: full range
// gives '420f', while limited or unstated range gives '420v'.
std::shared_ptr<PixelBuffer> pixelBufferFromFrame(const AVFrame& frame) {
    std::uint32_t code = 0;
    switch (frame.format) {
    case AV_PIX_FMT_UYVY422: code = fourCharacterCode("2vuy"); break;
    case AV_PIX_FMT_NV12: code = frame.color_range == AVCOL_RANGE_JPEG ? fourCharacterCode("420f") : fourCharacterCode("420v"); break;
    default: return nullptr;
    }
    auto buffer = PixelBuffer::create(code, frame.width, frame.height);
    if (!buffer) return nullptr;
    for (int plane = 0; plane < buffer->planeCount(); ++plane) {
        if (!frame.data[plane]) return nullptr;
        // The two sides may pad rows differently, so the shorter row length is copied. A line size
        // may be negative when rows are stored bottom up: its absolute value gives the byte count,
        // and the signed value below still steps to the next row.
        const int bytes = std::min(buffer->bytesPerRow(plane), std::abs(frame.linesize[plane]));
        for (int row = 0; row < buffer->planeHeight(plane); ++row)
            std::memcpy(buffer->baseAddress(plane) + std::ptrdiff_t(row) * buffer->bytesPerRow(plane),
                        frame.data[plane] + std::ptrdiff_t(row) * frame.linesize[plane], std::size_t(bytes));
    }
    return buffer;
}

// The frame gets its own copy of the pixels, so it may outlive the buffer.
std::shared_ptr<const AVFrame> frameFromPixelBuffer(const PixelBuffer& buffer) {
    const AVPixelFormat format = formatOf(buffer.pixelFormat());
    if (format == AV_PIX_FMT_NONE) return nullptr;
    // The picture must be made as planar 4:2:2 for 8-bit 4:2:2, matching the branch below that
    // fills three planes from two.
    auto made = ffmpeg::LibraryPicture::make(format == AV_PIX_FMT_NV16 ? AV_PIX_FMT_YUV422P : format, buffer.width(),
                                             buffer.height());
    if (!made) return nullptr;
    AVFrame* frame = made->frame();
    if (format == AV_PIX_FMT_NV16) {
        deinterleave(buffer, frame->data, frame->linesize);
    } else {
        for (int plane = 0; plane < buffer.planeCount(); ++plane) {
            const int bytes = std::min(buffer.bytesPerRow(plane), frame->linesize[plane]);
            for (int row = 0; row < buffer.planeHeight(plane); ++row)
                std::memcpy(frame->data[plane] + std::ptrdiff_t(row) * frame->linesize[plane],
                            buffer.baseAddress(plane) + std::ptrdiff_t(row) * buffer.bytesPerRow(plane),
                            std::size_t(bytes));
        }
    }
    // The library format does not carry the range, so it is put on the frame from the original
    // code.
    frame->color_range = fullRange(buffer.pixelFormat()) ? AVCOL_RANGE_JPEG : AVCOL_RANGE_MPEG;
    frame->sample_aspect_ratio = {1, 1};
    // release hands the frame over to the shared pointer, whose deleter now frees it. The cast is
    // needed because av_frame_free takes a pointer to a non-const frame pointer and clears it.
    return std::shared_ptr<const AVFrame>(made->release(), [](const AVFrame* owned) {
        auto* f = const_cast<AVFrame*>(owned);
        av_frame_free(&f);
    });
}

std::optional<StreamFormat> pcmStreamFormat(const FormatDescription& description) {
    // A rate below 1 has to be refused here because it becomes the denominator of the time base.
    if (description.mediaType != FormatDescription::MediaType::audio || description.subtype != fourCharacterCode("lpcm") ||
        description.channelsPerFrame < 1 || description.sampleRate < 1)
        return std::nullopt;
    const bool isFloat = description.formatFlags & FormatDescription::flagFloat;
    AVCodecID id = AV_CODEC_ID_NONE;
    // Float is accepted at 32 bits alone, integers at 16, 24 and 32. Other depths leave the id at
    // none and are refused before anything is allocated.
    switch (description.bitsPerChannel) {
    case 16: id = isFloat ? AV_CODEC_ID_NONE : AV_CODEC_ID_PCM_S16LE; break;
    case 24: id = isFloat ? AV_CODEC_ID_NONE : AV_CODEC_ID_PCM_S24LE; break;
    case 32: id = isFloat ? AV_CODEC_ID_PCM_F32LE : AV_CODEC_ID_PCM_S32LE; break;
    default: break;
    }
    if (id == AV_CODEC_ID_NONE) return std::nullopt;
    AVCodecParameters* par = avcodec_parameters_alloc();
    if (!par) return std::nullopt;
    par->codec_type = AVMEDIA_TYPE_AUDIO;
    par->codec_id = id;
    par->sample_rate = int(description.sampleRate);
    av_channel_layout_default(&par->ch_layout, int(description.channelsPerFrame));
    par->bits_per_coded_sample = int(description.bitsPerChannel);
    // Bytes of one frame over all channels: 24-bit stereo gives 24 / 8 * 2 = 6.
    par->block_align = int(description.bitsPerChannel / 8 * description.channelsPerFrame);
    StreamFormat format;
    format.description = description;
    // From here the shared pointer owns the parameters, and copies of the format share them.
    format.codec = std::shared_ptr<const AVCodecParameters>(par, [](const AVCodecParameters* owned) {
        auto* p = const_cast<AVCodecParameters*>(owned);
        avcodec_parameters_free(&p);
    });
    // One tick is one sample frame, so times in this format are frame counts.
    format.timeBaseNum = 1;
    format.timeBaseDen = int(description.sampleRate);
    return format;
}

}  // namespace tarvello
