#pragma once

// Every block the program hands the codec library or its scaler to write into
// comes from here, sized as the library sizes its own: their vector code
// writes whole registers, past the last pixel of a row and past the last row,
// and decoders read past the end of a packet. A buffer sized by our own
// arithmetic (width × height × 4) is overrun outside the reach of any
// sanitizer, which instruments only what it compiled.
//
// In a test host (or with TARVELLO_GUARD_LIBRARY_BUFFERS=1, which the test
// host passes on to the processes it starts) each block ends against an
// inaccessible page, so a write past it faults where it happens; the release
// program takes its blocks from the library's allocator.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

struct AVBufferRef;
struct AVFrame;
struct AVPacket;
struct SwsContext;

namespace tarvello::ffmpeg {

// The start of every block and every picture row is a multiple of this (the
// widest vector the library's code stores).
inline constexpr int libraryAlignment = 64;

// Whether blocks end at a guard page in this process.
bool libraryBuffersGuarded();

// A block of at least `bytes` (rounded up to the alignment; a guarded block
// ends exactly there), zeroed when asked; null when memory runs out.
AVBufferRef* allocateLibraryBuffer(std::size_t bytes, bool zeroed = false);

// The bytes of one picture plane of `rows` rows `stride` bytes apart that a
// scaler or codec writes into: the rows padded to the library's own picture
// height, and the tail its last row may overrun. Zero for a negative size or
// one too large to address.
std::size_t libraryPlaneBytes(int stride, int rows);

// Fills in the buffers of a frame whose format and size (a picture) or format,
// sample count and channel layout (sound) are set, laid out as
// av_frame_get_buffer lays out its own: rows and planes aligned, the height
// padded, padding after each plane. Returns 0 or the library's error code.
int allocateFrameBuffers(AVFrame* frame);

// A packet of `size` bytes followed by the zeroed padding that decoders read
// past its end. Returns 0 or the library's error code.
int allocatePacket(AVPacket* packet, int size);

// A buffer for avio_alloc_context of `bytes`: the library frees it and may
// replace it, so it comes from the library's allocator even in a test host.
unsigned char* allocateIOBuffer(int bytes);

// The rows of one plane of a picture or of planes this facility made: the
// only destination the scaler is handed. Made by LibraryPicture and
// LibraryPlanes alone; the default one is no plane.
class LibraryPlane {
public:
    LibraryPlane() = default;
    std::uint8_t* data() const { return data_; }
    int stride() const { return stride_; }
    explicit operator bool() const { return data_ != nullptr; }
    // Every other row of the plane, from its first (0) or its second (1): one field.
    LibraryPlane field(int which) const;

private:
    friend class LibraryPicture;
    friend class LibraryPlanes;
    LibraryPlane(std::uint8_t* data, int stride) : data_(data), stride_(stride) {}
    std::uint8_t* data_ = nullptr;
    int stride_ = 0;
};
using LibraryDestination = std::array<LibraryPlane, 4>;

// A picture whose planes this facility made (allocateFrameBuffers), for the
// scaler to write into. The frame goes to the caller with release() once
// written.
class LibraryPicture {
public:
    // Nothing for an unusable size or when memory runs out.
    static std::optional<LibraryPicture> make(int pixelFormat, int width, int height);
    LibraryPicture(LibraryPicture&& other) noexcept;
    LibraryPicture& operator=(LibraryPicture&& other) noexcept;
    ~LibraryPicture();

    AVFrame* frame() const { return frame_; }
    AVFrame* operator->() const { return frame_; }
    LibraryDestination planes() const;
    // One field of every plane: every other row, from the first (0) or the second (1).
    LibraryDestination field(int which) const;
    // The frame, now the caller's to free.
    AVFrame* release();

private:
    explicit LibraryPicture(AVFrame* frame) : frame_(frame) {}
    AVFrame* frame_ = nullptr;
};

// Planes of a picture held apart from a frame (a pixel buffer's), each a block
// of this facility sized by libraryPlaneBytes.
class LibraryPlanes {
public:
    struct Shape {
        int bytesPerRow = 0;
        int rows = 0;
    };
    // Zeroed planes; nothing for an unusable size or when memory runs out.
    static std::optional<LibraryPlanes> make(const std::vector<Shape>& shapes);
    LibraryPlanes(LibraryPlanes&& other) noexcept;
    LibraryPlanes& operator=(LibraryPlanes&& other) noexcept;
    ~LibraryPlanes();

    int count() const { return int(planes_.size()); }
    std::uint8_t* data(int plane) const;
    int bytesPerRow(int plane) const;
    int rows(int plane) const;
    LibraryPlane plane(int plane) const;
    LibraryDestination planes() const;

private:
    struct Block {
        AVBufferRef* buffer = nullptr;
        Shape shape;
    };
    LibraryPlanes() = default;
    std::vector<Block> planes_;
};

// The scaler writing `sourceRows` rows of the source into planes this
// facility made: the one way the program has it write. Returns what the
// scaler returns (the rows written, or a negative code).
int scaleInto(SwsContext* scaler, const std::uint8_t* const source[4], const int sourceStrides[4], int sourceRows,
              const LibraryDestination& destination);
int scaleInto(SwsContext* scaler, const AVFrame& source, const LibraryDestination& destination);

}  // namespace tarvello::ffmpeg
