#pragma once

#include <cstdint>

namespace tarvello::ffmpeg {

// Write and seek callbacks of a custom output context over a file descriptor;
// the opaque pointer is an int* to the descriptor. Short writes are retried;
// errors come back as the library's codes for errno.
int writeToDescriptor(void* opaque, std::uint8_t* buffer, int size);
std::int64_t seekDescriptor(void* opaque, std::int64_t offset, int whence);

}  // namespace tarvello::ffmpeg
