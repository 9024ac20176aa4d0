/*
 * Seeks to a key frame before the wanted time, decodes forward until a picture reaches that time,
 * scales it to RGBA and only then turns it upright. Because the scaling comes first, its output
 * size is worked out from the upright size with the sides swapped back for quarter turns. Failures
 * inside, thrown or returned as null, reach the caller as a null picture.
 */
#include "Tarvello/Media/ThumbnailDecoder.h"

#include <algorithm>
#include <cmath>

#include "Platform/Media/FFmpegHandles.h"

extern "C" {
#include <libswscale/swscale.h>
}

namespace tarvello {
namespace {

struct ScalerCloser {
    void operator()(SwsContext* context) const { sws_freeContext(context); }
};

// Rotates an RGBA picture clockwise by a multiple of 90 degrees.
MediaImage rotate(const MediaImage& in, int clockwise) {
    if (clockwise == 0) return in;
    MediaImage out;
    // A quarter turn swaps the sides. Turned by 90, the top left pixel of a 4 x 2 picture lands at
    // x = 1, y = 0 of the 2 x 4 result, its top right corner; by 270 it lands at x = 0, y = 3, the
    // bottom left.
    const bool quarter = clockwise == 90 || clockwise == 270;
    out.width = quarter ? in.height : in.width;
    out.height = quarter ? in.width : in.height;
    out.rgba.resize(in.rgba.size());
    for (int y = 0; y < in.height; ++y) {
        for (int x = 0; x < in.width; ++x) {
            int nx = x, ny = y;
            if (clockwise == 90) {
                nx = in.height - 1 - y;
                ny = x;
            } else if (clockwise == 180) {
                nx = in.width - 1 - x;
                ny = in.height - 1 - y;
            } else {
                nx = y;
                ny = in.width - 1 - x;
            }
            std::copy_n(&in.rgba[(static_cast<std::size_t>(y) * in.width + x) * 4], 4,
                        &out.rgba[(static_cast<std::size_t>(ny) * out.width + nx) * 4]);
        }
    }
    return out;
}

std::shared_ptr<const MediaImage> decode(const std::filesystem::path& path, double seconds, int maxSide) {
    ffmpeg::quietLibraryLog();
    auto input = ffmpeg::openInput(path.string());
    const int index = ffmpeg::selectStream(input.get(), AVMEDIA_TYPE_VIDEO, -1, path.string());
    const AVStream* stream = input->streams[index];
    auto decoder = ffmpeg::openDecoder(path.string(), stream);
    const MediaTrack track = ffmpeg::describeStream(stream);

    const AVRational tb = stream->time_base;
    if (tb.num > 0 && tb.den > 0) {
        // The time in the stream's own ticks: 0.1 s at a time base of 1/90000 is 9000. The
        // backward flag lands at or before it, where decoding can start, and the flush drops what
        // the decoder held from the old position. A failed seek is not fatal, as the loop below
        // decodes up to the time anyway.
        const auto target = static_cast<std::int64_t>(seconds * tb.den / tb.num);
        if (av_seek_frame(input.get(), index, target, AVSEEK_FLAG_BACKWARD) >= 0) avcodec_flush_buffers(decoder.get());
    }

    auto packet = ffmpeg::makePacket();
    auto frame = ffmpeg::makeFrame();
    ffmpeg::FramePtr chosen, latest;
    bool draining = false;
    while (!chosen) {
        if (!draining) {
            int read = av_read_frame(input.get(), packet.get());
            if (read < 0) {
                draining = true;
                // The empty packet tells the decoder that the input has ended, so that it hands
                // out the pictures it still holds back. Nothing is read after this.
                avcodec_send_packet(decoder.get(), nullptr);
            } else {
                if (packet->stream_index == index) avcodec_send_packet(decoder.get(), packet.get());
                av_packet_unref(packet.get());
            }
        }
        bool gotAny = false;
        while (avcodec_receive_frame(decoder.get(), frame.get()) >= 0) {
            gotAny = true;
            const std::int64_t pts = frame->best_effort_timestamp;
            // A picture without a timestamp counts as being at the wanted time and is taken at
            // once.
            const double time = pts == AV_NOPTS_VALUE || tb.den == 0 ? seconds : pts * av_q2d(tb);
            // Keep the latest picture, so a clip shorter than `seconds` still gives its last one.
            latest.reset(av_frame_clone(frame.get()));
            // The clone holds its own reference to the picture's buffers, so this frame can be
            // released and used again.
            av_frame_unref(frame.get());
            // The small allowance accepts a picture whose time falls just short through rounding.
            if (time + 1e-6 >= seconds) {
                chosen = std::move(latest);
                break;
            }
        }
        // The end is reached when the drained decoder gives no further picture; without this a
        // clip that ends too early would loop for ever.
        if (draining && !gotAny) break;
    }
    if (!chosen) chosen = std::move(latest);
    if (!chosen || chosen->width <= 0 || chosen->height <= 0) return nullptr;

    // Rounds to the nearest quarter turn and brings it into 0...270: -90 becomes 270, and 450
    // becomes 90.
    int clockwise = static_cast<int>(std::lround(track.rotationDegrees / 90.0)) % 4 * 90;
    if (clockwise < 0) clockwise += 360;
    const bool quarter = clockwise == 90 || clockwise == 270;
    const double uprightW = quarter ? chosen->height : chosen->width;
    const double uprightH = quarter ? chosen->width : chosen->height;
    // Never above 1, so a small picture is not enlarged. For 1920 x 1080 turned by 90 and a
    // maxSide of 480, the upright size is 1080 x 1920 and the scale 0.25; the scaler writes 480 x
    // 270, which the turn makes 270 x 480. A very thin picture keeps at least one pixel a side.
    const double scale = std::min(1.0, std::min(maxSide / uprightW, maxSide / uprightH));
    const int outW = std::max(1, static_cast<int>(std::lround((quarter ? uprightH : uprightW) * scale)));
    const int outH = std::max(1, static_cast<int>(std::lround((quarter ? uprightW : uprightH) * scale)));

    std::unique_ptr<SwsContext, ScalerCloser> scaler(
        sws_getContext(chosen->width, chosen->height, static_cast<AVPixelFormat>(chosen->format), outW, outH,
                       AV_PIX_FMT_RGBA, SWS_BICUBIC, nullptr, nullptr, nullptr));
    if (!scaler) return nullptr;
    MediaImage image;
    image.width = outW;
    image.height = outH;
    image.rgba.resize(static_cast<std::size_t>(outW) * outH * 4);
    std::uint8_t* planes[4] = {image.rgba.data(), nullptr, nullptr, nullptr};
    // Rows lie close together at four bytes a pixel, as rotate() indexes them.
    int strides[4] = {outW * 4, 0, 0, 0};
    if (sws_scale(scaler.get(), chosen->data, chosen->linesize, 0, chosen->height, planes, strides) <= 0) return nullptr;
    return std::make_shared<const MediaImage>(rotate(image, clockwise));
}

}  // namespace

std::shared_ptr<const MediaImage> decodeThumbnail(const std::filesystem::path& path, double seconds,
                                                  int maxSide) noexcept {
    // The function is noexcept, so an exception let through here would end the program.
    try {
        return decode(path, seconds, maxSide);
    } catch (...) {
        return nullptr;
    }
}

}  // namespace tarvello
