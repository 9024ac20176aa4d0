/*
 * Connects the library's output callbacks to a file descriptor. The sink variants wrap the plain
 * ones and also track the position, the first write error and how far writeback was started.
 */
#include "Platform/Media/DescriptorIO.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

extern "C" {
#include <libavformat/avio.h>
#include <libavutil/error.h>
}

namespace tarvello::ffmpeg {

int writeToDescriptor(void* opaque, std::uint8_t* buffer, int size) {
    const int fd = *static_cast<int*>(opaque);
    int done = 0;
    while (done < size) {
        ssize_t n = ::write(fd, buffer + done, std::size_t(size - done));
        if (n < 0 && errno == EINTR) continue;
        // A write of zero bytes sets no errno and could repeat forever, so it ends as an I/O
        // error.
        if (n <= 0) return n < 0 ? AVERROR(errno) : AVERROR(EIO);
        done += int(n);
    }
    return done;
}

std::int64_t seekDescriptor(void* opaque, std::int64_t offset, int whence) {
    const int fd = *static_cast<int*>(opaque);
    if (whence & AVSEEK_SIZE) {
        struct stat info {};
        return ::fstat(fd, &info) == 0 ? std::int64_t(info.st_size) : AVERROR(errno);
    }
    // The force flag belongs to the library; lseek would reject it.
    off_t at = ::lseek(fd, off_t(offset), whence & ~AVSEEK_FORCE);
    return at < 0 ? AVERROR(errno) : at;
}

int writeToSink(void* opaque, std::uint8_t* buffer, int size) {
    auto& sink = *static_cast<WritebackSink*>(opaque);
    const int written = writeToDescriptor(&sink.fd, buffer, size);
    if (written < 0 && sink.writeError == 0) sink.writeError = AVUNERROR(written);
    if (written <= 0) return written;
    sink.position += written;
    // With 3 MiB writes from the start, the third reaches 9 MiB, passes the 8 MiB stride and
    // starts writeback for all nine.
    if (sink.position - sink.startedUpTo >= writebackStride) {
        // Only starts the writeback; a failure here shows at the closing fsync.
        ::sync_file_range(sink.fd, sink.startedUpTo, sink.position - sink.startedUpTo, SYNC_FILE_RANGE_WRITE);
        sink.startedUpTo = sink.position;
    }
    return written;
}

std::int64_t seekSink(void* opaque, std::int64_t offset, int whence) {
    auto& sink = *static_cast<WritebackSink*>(opaque);
    const std::int64_t at = seekDescriptor(&sink.fd, offset, whence);
    // A size query returns the file's length and moves nothing, so it must not become the
    // position.
    if (at >= 0 && !(whence & AVSEEK_SIZE)) sink.position = at;
    return at;
}

}  // namespace tarvello::ffmpeg
