/*
 * Decodes, resamples and JPEG-encodes RGBA pictures, keeping no picture state between calls.
 * Scaling and encoding follow one path: check the pixel buffer, allocate a library picture with
 * frameOf(), and let convertInto() fill it. Scaling then packs the result into an RGBAImage again,
 * while encoding passes it to the MJPEG encoder. Failures found here are thrown as MediaError.
 */
#include "Platform/Media/CoverImage.h"

#include <algorithm>
#include <climits>
#include <cmath>

#include "Platform/Media/FFmpegHandles.h"
#include "Platform/Media/LibraryBuffers.h"
#include "Platform/Media/MediaError.h"

extern "C" {
#include <libavutil/imgutils.h>
#include <libswscale/swscale.h>
}

namespace tarvello {
namespace {

struct ScalerCloser {
    void operator()(SwsContext* context) const { sws_freeContext(context); }
};
using ScalerPtr = std::unique_ptr<SwsContext, ScalerCloser>;

// Rows must be packed without padding, 4 bytes a pixel: 3 × 2 pixels need exactly 24 bytes.
// convertInto() relies on this for its stride and reads no length itself.
bool validImage(const RGBAImage& image) {
    return image.width > 0 && image.height > 0 &&
           image.pixels.size() == std::size_t(image.width) * std::size_t(image.height) * 4;
}

// Converts RGBA into a picture of another size and pixel format.
void convertInto(const RGBAImage& image, ffmpeg::LibraryPicture& picture) {
    const AVFrame* frame = picture.frame();
    ffmpeg::quietLibraryLog();
    ScalerPtr scaler(sws_getContext(image.width, image.height, AV_PIX_FMT_RGBA, frame->width, frame->height,
                                    AVPixelFormat(frame->format), SWS_BICUBIC | SWS_ACCURATE_RND, nullptr, nullptr,
                                    nullptr));
    if (!scaler) throw MediaError(MediaError::Case::unsupported, "", "image conversion");
    const std::uint8_t* source[4] = {image.pixels.data(), nullptr, nullptr, nullptr};
    const int strides[4] = {image.width * 4, 0, 0, 0};
    // The scaler returns the number of rows it wrote, so any other count than the full height
    // means an incomplete picture.
    if (ffmpeg::scaleInto(scaler.get(), source, strides, image.height, picture.planes()) != frame->height)
        throw MediaError(MediaError::Case::decodeFailed, "", "image conversion");
}

ffmpeg::LibraryPicture frameOf(int width, int height, AVPixelFormat format) {
    auto picture = ffmpeg::LibraryPicture::make(format, width, height);
    if (!picture) throw MediaError(MediaError::Case::outOfMemory, "");
    return std::move(*picture);
}

}  // namespace

RGBAImage decodeImageFile(const std::filesystem::path& path) {
    return decodeStillImage(path, 0, INT_MAX, INT_MAX);
}

RGBAImage scaleImage(const RGBAImage& image, int width, int height) {
    if (!validImage(image) || width < 1 || height < 1)
        throw MediaError(MediaError::Case::invalidArgument, "", "image size");
    ffmpeg::LibraryPicture picture = frameOf(width, height, AV_PIX_FMT_RGBA);
    convertInto(image, picture);
    return packedImage(*picture.frame());
}

std::vector<std::uint8_t> encodeJPEG(const RGBAImage& image, double quality) {
    if (!validImage(image)) throw MediaError(MediaError::Case::invalidArgument, "", "image size");
    const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_MJPEG);
    if (!codec) throw MediaError(MediaError::Case::unsupported, "", "mjpeg");
    ffmpeg::CodecPtr context(avcodec_alloc_context3(codec));
    if (!context) throw MediaError(MediaError::Case::outOfMemory, "");
    context->width = image.width;
    context->height = image.height;
    // The full-range variant of 4:2:0, as JPEG files expect; limited-range samples would look
    // washed out.
    context->pix_fmt = AV_PIX_FMT_YUVJ420P;
    // The encoder does not open without a time base; for a single picture its value does not
    // matter.
    context->time_base = AVRational{1, 25};
    context->flags |= AV_CODEC_FLAG_QSCALE | AV_CODEC_FLAG_BITEXACT;
    // Quality 1 is the finest quantiser, 0 the coarsest the encoder offers.
    const double q = std::clamp(std::round(1 + (1 - std::clamp(quality, 0.0, 1.0)) * 20), 1.0, 31.0);
    // The library counts quality in lambda units, 118 to a quantiser step: quality 0.8 gives q = 5
    // and a global quality of 590.
    context->global_quality = int(q * FF_QP2LAMBDA);
    if (int rc = avcodec_open2(context.get(), codec, nullptr); rc < 0)
        throw MediaError(MediaError::Case::unsupported, "", ffmpegErrorText(rc));

    ffmpeg::LibraryPicture picture = frameOf(image.width, image.height, AV_PIX_FMT_YUVJ420P);
    convertInto(image, picture);
    ffmpeg::FramePtr frame(picture.release());
    // With the QSCALE flag the encoder takes the quantiser from the frame, so the context's value
    // is repeated here.
    frame->quality = context->global_quality;
    frame->pts = 0;
    ffmpeg::PacketPtr packet = ffmpeg::makePacket();
    if (int rc = avcodec_send_frame(context.get(), frame.get()); rc < 0)
        throw MediaError(MediaError::Case::decodeFailed, "", ffmpegErrorText(rc));
    // A null frame ends the input, so the encoder hands out what it holds instead of asking for
    // another picture.
    avcodec_send_frame(context.get(), nullptr);
    if (int rc = avcodec_receive_packet(context.get(), packet.get()); rc < 0)
        throw MediaError(MediaError::Case::decodeFailed, "", ffmpegErrorText(rc));
    // The packet frees its data on return, hence the copy; one MJPEG packet is a complete JPEG
    // file.
    return std::vector<std::uint8_t>(packet->data, packet->data + packet->size);
}

}  // namespace tarvello
