/*
 * Serves positioned reads from a read-ahead buffer over a shared opened file. tryRead takes what
 * the buffer holds, then either refills it or, for large requests, reads straight into the result.
 * Seeking changes only position_, and reads use pread, so handles over the same descriptor do not
 * disturb one another. The throwing calls wrap the `try` calls and rely on errno.
 */
#include "Tarvello/Media/MediaReadHandle.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <system_error>

#include <sys/stat.h>
#include <unistd.h>

namespace tarvello {
namespace {

// Read-ahead starts small, so that hopping from chunk header to chunk header over
// large bodies reads little, and doubles while the reads run on sequentially.
constexpr std::size_t firstReadAhead = 4096;
constexpr std::size_t largestReadAhead = 256 * 1024;
// off_t is signed, so a larger offset would turn negative in the cast for pread.
constexpr std::uint64_t largestOffset = INT64_MAX;

[[noreturn]] void throwErrno(const char* what) {
    throw std::system_error(errno, std::generic_category(), what);
}

}  // namespace

// Only system errors become an absent value; others, such as a failed allocation, still reach the
// caller.
std::optional<MediaReadHandle> MediaReadHandle::open(const std::filesystem::path& path) {
    try {
        return openChecked(path);
    } catch (const std::system_error&) {
        return std::nullopt;
    }
}

MediaReadHandle MediaReadHandle::openChecked(const std::filesystem::path& path) {
    return MediaReadHandle(OpenedFile::open(path));
}

// Loops because pread may deliver fewer bytes than asked; 0 bytes means the end of the file.
// position_ is not moved here, which leaves that to the caller.
bool MediaReadHandle::readDirect(std::uint8_t* out, std::size_t count, std::size_t& got) {
    got = 0;
    while (got < count && position_ + got <= largestOffset) {
        ssize_t n = ::pread(file_->fd(), out + got, count - got, static_cast<off_t>(position_ + got));
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    return true;
}

bool MediaReadHandle::refill(std::size_t minimum) {
    // Sequential means the position stands exactly at the buffer's end. Read-ahead then grows from
    // 4096 through 8192 to 256 KiB after six doublings; a jump elsewhere drops it back to 4096.
    const bool sequential = readAhead_ != 0 && position_ == bufferStart_ + buffer_.size();
    readAhead_ = sequential ? std::min(readAhead_ * 2, largestReadAhead) : firstReadAhead;
    buffer_.resize(std::max(readAhead_, minimum));
    bufferStart_ = position_;
    std::size_t got = 0;
    const bool ok = readDirect(buffer_.data(), buffer_.size(), got);
    // Shrunk to what was read, or emptied on failure, so that takeBuffered never hands out bytes
    // that did not come from the file.
    buffer_.resize(ok ? got : 0);
    return ok;
}

std::optional<std::vector<std::uint8_t>> MediaReadHandle::tryRead(std::size_t count) {
    std::vector<std::uint8_t> bytes;
    auto takeBuffered = [&] {
        // The first test also protects the unsigned subtraction, which would wrap for a position
        // before the buffer.
        if (position_ < bufferStart_ || position_ - bufferStart_ >= buffer_.size()) return;
        const std::size_t from = static_cast<std::size_t>(position_ - bufferStart_);
        const std::size_t n = std::min(count - bytes.size(), buffer_.size() - from);
        bytes.insert(bytes.end(), buffer_.begin() + static_cast<std::ptrdiff_t>(from),
                     buffer_.begin() + static_cast<std::ptrdiff_t>(from + n));
        position_ += n;
    };
    takeBuffered();
    if (bytes.size() == count) return bytes;
    const std::size_t remaining = count - bytes.size();
    // Large remainders skip the buffer and save a copy. For 300 bytes with 100 buffered, the other
    // 200 come through refill instead.
    if (remaining >= largestReadAhead) {
        const std::size_t before = bytes.size();
        bytes.resize(count);
        std::size_t got = 0;
        if (!readDirect(bytes.data() + before, remaining, got)) return std::nullopt;
        bytes.resize(before + got);
        position_ += got;
        return bytes;
    }
    if (!refill(remaining)) return std::nullopt;
    takeBuffered();
    return bytes;
}

bool MediaReadHandle::trySeek(std::uint64_t offset) {
    if (offset > largestOffset) return false;
    position_ = offset;
    return true;
}

std::optional<std::uint64_t> MediaReadHandle::trySeekToEnd() {
    // Learned without moving the descriptor's own offset, which other readers may share.
    struct stat info {};
    if (::fstat(file_->fd(), &info) != 0) return std::nullopt;
    position_ = static_cast<std::uint64_t>(info.st_size);
    return position_;
}

std::vector<std::uint8_t> MediaReadHandle::read(std::size_t count) {
    auto bytes = tryRead(count);
    if (!bytes) throwErrno("read");
    return std::move(*bytes);
}

void MediaReadHandle::seek(std::uint64_t offset) {
    if (!trySeek(offset)) {
        // trySeek makes no system call, so errno must be set by hand before throwErrno reads it.
        errno = EINVAL;
        throwErrno("seek");
    }
}

std::uint64_t MediaReadHandle::seekToEnd() {
    auto end = trySeekToEnd();
    if (!end) throwErrno("seek");
    return *end;
}

}  // namespace tarvello
