#include "Tarvello/Media/MediaReadHandle.h"

#include <cerrno>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>

namespace tarvello {
namespace {
[[noreturn]] void throwErrno(const char* what) {
    throw std::system_error(errno, std::generic_category(), what);
}
}  // namespace

std::optional<MediaReadHandle> MediaReadHandle::open(const std::filesystem::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    return MediaReadHandle(UniqueFd(fd));
}

std::optional<std::vector<std::uint8_t>> MediaReadHandle::tryRead(std::size_t count) {
    std::vector<std::uint8_t> bytes(count);
    std::size_t got = 0;
    while (got < count) {
        ssize_t n = ::read(fd_.get(), bytes.data() + got, count - got);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    bytes.resize(got);
    return bytes;
}

bool MediaReadHandle::trySeek(std::uint64_t offset) {
    if (offset > static_cast<std::uint64_t>(INT64_MAX)) return false;
    return ::lseek(fd_.get(), static_cast<off_t>(offset), SEEK_SET) >= 0;
}

std::optional<std::uint64_t> MediaReadHandle::tryPosition() const {
    off_t p = ::lseek(fd_.get(), 0, SEEK_CUR);
    if (p < 0) return std::nullopt;
    return static_cast<std::uint64_t>(p);
}

std::optional<std::uint64_t> MediaReadHandle::trySeekToEnd() {
    off_t p = ::lseek(fd_.get(), 0, SEEK_END);
    if (p < 0) return std::nullopt;
    return static_cast<std::uint64_t>(p);
}

std::vector<std::uint8_t> MediaReadHandle::read(std::size_t count) {
    auto bytes = tryRead(count);
    if (!bytes) throwErrno("read");
    return std::move(*bytes);
}

void MediaReadHandle::seek(std::uint64_t offset) {
    if (offset > static_cast<std::uint64_t>(INT64_MAX)) {
        errno = EINVAL;
        throwErrno("seek");
    }
    if (!trySeek(offset)) throwErrno("seek");
}

std::uint64_t MediaReadHandle::seekToEnd() {
    auto end = trySeekToEnd();
    if (!end) throwErrno("seek");
    return *end;
}

}  // namespace tarvello
