/*
 * Allocates the planes of a picture from its pixel format and size and gives access to them. A
 * table turns the format code into a layout, create turns the layout into row lengths and row
 * counts, and LibraryPlanes makes the memory. The accessors cope with a buffer that has no planes
 * by returning null or 0.
 */
#include "Platform/Media/PixelBuffer.h"

#include "Platform/Media/LibraryBuffers.h"
#include "Platform/Media/MediaAsset.h"

#include <vector>


namespace tarvello {

namespace {
// Rounds up to the next multiple of the alignment; with an alignment of 64, 1900 bytes would
// become 1920 and 1920 would stay.
int aligned(int bytes) {
    return (bytes + ffmpeg::libraryAlignment - 1) / ffmpeg::libraryAlignment * ffmpeg::libraryAlignment;
}

struct FormatInfo {
    bool known = false;
    bool biPlanar = false;
    bool tenBit = false;
    bool chroma420 = false;
};

// Formats that differ just in video or full range share a layout, as the range does not change the
// memory. An unlisted code returns known = false, which create refuses.
FormatInfo infoFor(std::uint32_t format) {
    switch (format) {
    case fourCharacterCode("420v"):
    case fourCharacterCode("420f"): return {true, true, false, true};
    case fourCharacterCode("422v"):
    case fourCharacterCode("422f"): return {true, true, false, false};
    case fourCharacterCode("x420"):
    case fourCharacterCode("xf20"): return {true, true, true, true};
    case fourCharacterCode("x422"):
    case fourCharacterCode("xf22"): return {true, true, true, false};
    case fourCharacterCode("2vuy"): return {true, false, false, false};
    default: return {};
    }
}
}  // namespace

std::shared_ptr<PixelBuffer> PixelBuffer::create(std::uint32_t pixelFormat, int width, int height) {
    FormatInfo info = infoFor(pixelFormat);
    // The upper limit also keeps the row arithmetic below well within int.
    if (!info.known || width <= 0 || height <= 0 || width > 32768 || height > 32768) return nullptr;
    auto buffer = std::make_shared<PixelBuffer>();
    buffer->format_ = pixelFormat;
    buffer->width_ = width;
    buffer->height_ = height;
    // Two pixels share a chroma pair, so an odd width is rounded up to leave room for the last
    // pair.
    const int evenWidth = (width + 1) / 2 * 2;
    std::vector<ffmpeg::LibraryPlanes::Shape> shapes;
    if (info.biPlanar) {
        int sampleBytes = info.tenBit ? 2 : 1;
        // At 1919 x 1079 in 'x420' the luma has 1079 rows of 3838 bytes and the chroma 540 rows of
        // 3840 bytes, before alignment. Rounding down would lose the chroma of the last row.
        int chromaRows = info.chroma420 ? (height + 1) / 2 : height;
        shapes.push_back({aligned(width * sampleBytes), height});
        shapes.push_back({aligned(evenWidth * sampleBytes), chromaRows});
    } else {
        // Packed 4:2:2 stores two pixels in four bytes, so a width of 1919 needs 3840 bytes a row.
        shapes.push_back({aligned(evenWidth * 2), height});
    }
    buffer->planes_ = ffmpeg::LibraryPlanes::make(shapes);
    if (!buffer->planes_) return nullptr;
    return buffer;
}

std::uint8_t* PixelBuffer::baseAddress(int plane) { return planes_ ? planes_->data(plane) : nullptr; }
const std::uint8_t* PixelBuffer::baseAddress(int plane) const { return planes_ ? planes_->data(plane) : nullptr; }
int PixelBuffer::bytesPerRow(int plane) const { return planes_ ? planes_->bytesPerRow(plane) : 0; }
int PixelBuffer::planeHeight(int plane) const { return planes_ ? planes_->rows(plane) : 0; }
bool PixelBuffer::isTenBit() const { return infoFor(format_).tenBit; }
bool PixelBuffer::isChroma420() const { return infoFor(format_).chroma420; }

}  // namespace tarvello
