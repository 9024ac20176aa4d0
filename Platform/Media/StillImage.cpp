/*
 * Decodes one picture of a video stream near a given time and returns it upright as tightly packed
 * RGBA, within a size limit. decodeStillImage seeks, decodes forward to the wanted time and scales
 * the picture as it is stored. packedImage then drops the row padding, and rotated turns the
 * result last, so that it works on the smaller picture.
 */
#include "Platform/Media/StillImage.h"

#include <algorithm>
#include <cmath>

#include "Platform/Media/FFmpegHandles.h"
#include "Platform/Media/LibraryBuffers.h"
#include "Platform/Media/MediaError.h"

extern "C" {
#include <libswscale/swscale.h>
}

namespace tarvello {

namespace {

// Handles quarter turns only; for any other angle the pixels keep their places.
RGBAImage rotated(const RGBAImage& image, int clockwise) {
    if (clockwise == 0) return image;
    RGBAImage out;
    bool quarter = clockwise == 90 || clockwise == 270;
    out.width = quarter ? image.height : image.width;
    out.height = quarter ? image.width : image.height;
    out.pixels.resize(image.pixels.size());
    for (int y = 0; y < image.height; ++y)
        for (int x = 0; x < image.width; ++x) {
            int nx = x, ny = y;
            // In a 4 by 3 picture turned by 90, the top left pixel goes to x = 3 - 1 - 0 = 2, y =
            // 0, the top right of the 3 by 4 result.
            if (clockwise == 90) { nx = image.height - 1 - y; ny = x; }
            else if (clockwise == 180) { nx = image.width - 1 - x; ny = image.height - 1 - y; }
            else if (clockwise == 270) { nx = y; ny = image.width - 1 - x; }
            std::copy_n(&image.pixels[(std::size_t(y) * image.width + x) * 4], 4,
                        &out.pixels[(std::size_t(ny) * out.width + nx) * 4]);
        }
    return out;
}

}  // namespace

// Expects four bytes per pixel in the first plane. Rows are copied one at a time because linesize
// may exceed width * 4.
RGBAImage packedImage(const AVFrame& frame) {
    RGBAImage image{frame.width, frame.height,
                    std::vector<std::uint8_t>(std::size_t(frame.width) * std::size_t(frame.height) * 4)};
    for (int row = 0; row < frame.height; ++row)
        std::copy_n(frame.data[0] + std::ptrdiff_t(row) * frame.linesize[0], std::size_t(frame.width) * 4,
                    image.pixels.data() + std::size_t(row) * std::size_t(frame.width) * 4);
    return image;
}

RGBAImage decodeStillImage(const std::filesystem::path& path, double atSeconds, int maxWidth, int maxHeight,
                           std::stop_token stop) {
    const std::string name = path.string();
    if (maxWidth < 1 || maxHeight < 1 || !std::isfinite(atSeconds))
        throw MediaError(MediaError::Case::invalidArgument, name, "still image size or time");
    auto input = ffmpeg::openInput(name, std::move(stop));
    int index = ffmpeg::selectStream(input.get(), AVMEDIA_TYPE_VIDEO, -1, name);
    AVStream* stream = input->streams[index];
    for (unsigned i = 0; i < input->nb_streams; ++i)
        if (int(i) != index) input->streams[i]->discard = AVDISCARD_ALL;
    MediaTrack track = ffmpeg::describeStream(stream);
    auto decoder = ffmpeg::openDecoder(name, stream);
    auto frame = ffmpeg::makeFrame();
    auto kept = ffmpeg::makeFrame();

    const double base = av_q2d(stream->time_base);
    // The stream may not start at zero, so its start is added: with a time base of 1/16384 and a
    // start of 1000, two seconds give 32768 + 1000 = 33768.
    const std::int64_t target =
        ffmpeg::streamStartTicks(stream) + (base > 0 ? std::int64_t(std::max(atSeconds, 0.0) / base) : 0);
    // Lands at or before the target, since decoding needs an earlier key picture. The result is
    // not checked: if the seek fails, the loop below still passes over pictures before the target.
    if (atSeconds > 0) av_seek_frame(input.get(), index, target, AVSEEK_FLAG_BACKWARD);

    bool have = false;
    ffmpeg::FrameDecoder frames(input.get(), index, decoder.get(), name);
    // Keeps the latest picture, so a time past the end yields the last one. A picture without a
    // timestamp cannot be compared and ends the search.
    while (frames.next(frame.get())) {
        av_frame_unref(kept.get());
        av_frame_move_ref(kept.get(), frame.get());
        have = true;
        std::int64_t ts = kept->best_effort_timestamp;
        if (ts == AV_NOPTS_VALUE || ts >= target) break;
    }
    if (!have) throw MediaError(MediaError::Case::decodeFailed, name, "no picture");

    const int rotation = int(std::lround(track.rotationDegrees)) % 360;
    const bool quarter = rotation == 90 || rotation == 270;
    // Fit the upright picture, then scale the stored one to the matching size.
    const int uprightW = quarter ? kept->height : kept->width;
    const int uprightH = quarter ? kept->width : kept->height;
    // The 1.0 keeps small pictures from being enlarged. A stored 1920 by 1080 with a quarter turn
    // is 1080 by 1920 upright; in a 540 by 540 limit the scale is 0.28125, giving 304 by 540
    // upright and 540 by 304 stored.
    const double scale = std::min({1.0, double(maxWidth) / uprightW, double(maxHeight) / uprightH});
    // A very thin picture could round to zero, so each side keeps at least one pixel.
    const int outW = std::max(1, int(std::lround(uprightW * scale)));
    const int outH = std::max(1, int(std::lround(uprightH * scale)));
    const int storedW = quarter ? outH : outW;
    const int storedH = quarter ? outW : outH;

    SwsContext* scaler = sws_getContext(kept->width, kept->height, AVPixelFormat(kept->format), storedW, storedH,
                                        AV_PIX_FMT_RGBA, SWS_BICUBIC, nullptr, nullptr, nullptr);
    if (!scaler) throw MediaError(MediaError::Case::unsupported, name, "picture conversion");
    // The scaler writes past a tightly packed picture: it fills one the library's size, whose rows are then packed.
    auto scaled = ffmpeg::LibraryPicture::make(AV_PIX_FMT_RGBA, storedW, storedH);
    if (!scaled) {
        sws_freeContext(scaler);
        throw MediaError(MediaError::Case::outOfMemory, name);
    }
    int rows = ffmpeg::scaleInto(scaler, *kept, scaled->planes());
    // Freed before the check, so that the throw does not leak it.
    sws_freeContext(scaler);
    if (rows <= 0) throw MediaError(MediaError::Case::decodeFailed, name, "picture conversion");
    return rotated(packedImage(*scaled->frame()), rotation);
}

}  // namespace tarvello
