#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "Platform/Media/MediaSample.h"
#include "Platform/Media/MovieSample.h"
#include "Platform/Media/PixelBuffer.h"

struct AVFrame;
struct SwsContext;

namespace tarvello {

// Brings pixel buffers to one raster and keeps their pixel format ('2vuy' and
// the bi-planar formats of PixelBuffer). The whole picture is stretched over the
// whole raster; the aspect ratio is the caller's concern. Used from one thread
// at a time.
class PixelScaler {
public:
    // Why a frame could not be scaled: `allocation` tells a buffer that could
    // not be made from a transfer that failed; `status` is the library's code.
    struct Failure {
        bool allocation = false;
        int status = 0;
    };

    // None for a raster that is not positive.
    static std::unique_ptr<PixelScaler> create(int width, int height);
    ~PixelScaler();
    PixelScaler(const PixelScaler&) = delete;
    PixelScaler& operator=(const PixelScaler&) = delete;

    int width() const { return width_; }
    int height() const { return height_; }

    // The same buffer when it already has the raster, else a new one. Throws Failure.
    std::shared_ptr<PixelBuffer> scale(const std::shared_ptr<PixelBuffer>& frame);

private:
    PixelScaler() = default;
    SwsContext* contextFor(int format, int sourceWidth, int sourceHeight);

    int width_ = 0;
    int height_ = 0;
    SwsContext* context_ = nullptr;
    int contextFormat_ = -1;
    int contextWidth_ = 0;
    int contextHeight_ = 0;
};

// A decoded picture of the media layer ('2vuy' UYVY or bi-planar NV12) as a
// pixel buffer; none for another layout.
std::shared_ptr<PixelBuffer> pixelBufferFromFrame(const AVFrame& frame);
// A pixel buffer as a picture the media layer's encoders take (bi-planar 4:2:2
// 8-bit becomes planar 4:2:2, which the library's converters know); none when
// memory runs out or the format is unknown.
std::shared_ptr<const AVFrame> frameFromPixelBuffer(const PixelBuffer& buffer);

// The stream format of packed little-endian linear PCM described by hand, with
// the codec set-up a movie writer needs; none for a layout it cannot name.
std::optional<StreamFormat> pcmStreamFormat(const FormatDescription& description);

}  // namespace tarvello
