#pragma once

// Shared by the bridge's families; not part of its interface.

#include <cstdarg>
#include <cstdint>

#include "Platform/Media/RiffCompaction.h"
#include "Tarvello/Bridges/FFmpeg/DNxBridge.h"

extern "C" {
#include <libavformat/avformat.h>
}

namespace tarvello::bridge {

// A per-thread error text of one family: one line, truncated.
using ErrorBuffer = char[512];
void formatErrorInto(ErrorBuffer& buffer, const char* format, va_list args);
// "%s: %s (FFmpeg %d)" with the library's text for `code` (at most 64 bytes).
void formatLibraryErrorInto(ErrorBuffer& buffer, const char* step, int code);

// The dnx families' per-thread error text.
void clearError();
void setError(const char* format, ...) __attribute__((format(printf, 1, 2)));
void setLibraryError(const char* step, int code);

// Sets the library's log level to errors, once per process.
void setUpLogging();

// A file opened for reading: our own descriptor of a regular file, read by the
// library through an I/O context of ours that asks the caller's interrupt.
// Lives at one address from opening to closing (the library points at it).
struct Input {
    AVFormatContext* format = nullptr;
    AVIOContext* io = nullptr;
    int fd = -1;
    // The compacted view of a RIFF file of many empty chunks, as the media
    // layer's opens read it; empty for any other file.
    ffmpeg::RiffCursor riff;
    dnx_interrupt interrupt{};

    Input() = default;
    Input(const Input&) = delete;
    Input& operator=(const Input&) = delete;
    ~Input() { close(); }

    bool cancelled() const { return interrupt.cancelled && interrupt.cancelled(interrupt.opaque) != 0; }
    void close();
};

// The shared input step: empty path -> -10; not a regular file, open or analysis
// failure -> -1; cancelled -> -12. `interrupt` may be null.
int openInput(const char* path, const dnx_interrupt* interrupt, Input& input);

// The next packet of any stream: 0, AVERROR_EOF at the real end, AVERROR_EXIT
// when cancelled (asked before reading too), else the library's or the file's
// read error, which the demuxers may report as the end.
int readFrame(Input& input, AVPacket* packet);

// Sets the error text of a failed readFrame and returns the bridge's code:
// -12 when cancelled, else -9.
int readFailure(const char* step, int code);

// Average frame rate when both terms are positive, else the real base rate, else 25/1.
AVRational streamFrameRate(const AVStream* stream);

bool isDNxCodec(const AVStream* stream);

}  // namespace tarvello::bridge
