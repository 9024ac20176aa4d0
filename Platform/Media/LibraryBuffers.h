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

#include <cstddef>

struct AVBufferRef;
struct AVFrame;
struct AVPacket;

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

}  // namespace tarvello::ffmpeg
