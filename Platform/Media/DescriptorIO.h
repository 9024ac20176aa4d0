#pragma once

#include <cstdint>

namespace tarvello::ffmpeg {

// Write and seek callbacks of a custom output context over a file descriptor;
// the opaque pointer is an int* to the descriptor. Short writes are retried;
// errors come back as the library's codes for errno.
int writeToDescriptor(void* opaque, std::uint8_t* buffer, int size);
std::int64_t seekDescriptor(void* opaque, std::int64_t offset, int whence);

// A descriptor written mostly front to back whose written stretches are handed
// to the disk while writing goes on, so that a closing fsync has little left
// to wait for. Use writeToSink and seekSink with a pointer to it as opaque.
struct WritebackSink {
    int fd = -1;
    std::int64_t position = 0;
    std::int64_t startedUpTo = 0;  // writeback was started for everything before
    int writeError = 0;            // errno of the first write that failed: a full volume shows here
};
inline constexpr std::int64_t writebackStride = std::int64_t(8) << 20;
int writeToSink(void* opaque, std::uint8_t* buffer, int size);
std::int64_t seekSink(void* opaque, std::int64_t offset, int whence);

}  // namespace tarvello::ffmpeg
