#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "Platform/Media/LibraryBuffers.h"

namespace tarvello {

// A picture in memory in one of the pixel formats the media layer hands out:
// bi-planar Y'CbCr ('420v' '420f' '422v' '422f' 8-bit; 'x420' 'xf20' 'x422'
// 'xf22' 10-bit in 16-bit little-endian words, top-aligned) or packed '2vuy'.
// Its planes are sized as the codec library sizes its own pictures, so that
// its scaler and decoders may write into them.
class PixelBuffer {
public:
    // None for an unknown format or a size that is not positive.
    static std::shared_ptr<PixelBuffer> create(std::uint32_t pixelFormat, int width, int height);

    std::uint32_t pixelFormat() const { return format_; }
    int width() const { return width_; }
    int height() const { return height_; }
    int planeCount() const { return planes_ ? planes_->count() : 0; }
    std::uint8_t* baseAddress(int plane);
    const std::uint8_t* baseAddress(int plane) const;
    int bytesPerRow(int plane) const;
    int planeHeight(int plane) const;

    bool isBiPlanar() const { return planeCount() == 2; }
    bool isTenBit() const;
    bool isChroma420() const;
    // Its planes as the scaler and the decoders write into them.
    ffmpeg::LibraryDestination libraryPlanes() const { return planes_ ? planes_->planes() : ffmpeg::LibraryDestination{}; }

private:
    std::uint32_t format_ = 0;
    int width_ = 0;
    int height_ = 0;
    std::optional<ffmpeg::LibraryPlanes> planes_;
};

}  // namespace tarvello
