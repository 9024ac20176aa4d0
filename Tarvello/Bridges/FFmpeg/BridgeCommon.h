#pragma once

// Shared by the bridge's families; not part of its interface.

#include <cstdarg>
#include <cstdint>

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

// The shared input step: empty path -> -10; open or analysis failure -> -1.
int openInput(const char* path, AVFormatContext** input);

// Average frame rate when both terms are positive, else the real base rate, else 25/1.
AVRational streamFrameRate(const AVStream* stream);

bool isDNxCodec(const AVStream* stream);

}  // namespace tarvello::bridge
