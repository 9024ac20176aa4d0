#include "TarvelloOMFHelper/Reader/OMFFile.h"

#include "Platform/Files/FileOps.h"

#include <cerrno>
#include <system_error>

#include <span>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tarvello {

OMFIOError OMFIOError::outOfBounds(std::uint64_t offset, std::uint64_t length, std::uint64_t fileSize) {
    return OMFIOError(Case::outOfBounds, "Read out of bounds (offset=" + std::to_string(offset) +
                                             ", length=" + std::to_string(length) +
                                             ", fileSize=" + std::to_string(fileSize) + ").");
}
OMFIOError OMFIOError::shortRead(std::int64_t expected, std::int64_t actual) {
    return OMFIOError(Case::shortRead,
                      "Short read (expected " + std::to_string(expected) + " bytes, got " + std::to_string(actual) + ").");
}
OMFIOError OMFIOError::malformed(const std::string& message) {
    return OMFIOError(Case::malformed, "Malformed OMF/Bento file: " + message);
}
OMFIOError OMFIOError::unsupported(const std::string& message) {
    return OMFIOError(Case::unsupported, "Unsupported OMF/Bento feature: " + message);
}

RandomAccessFile::RandomAccessFile(const std::filesystem::path& url) : url_(url) {
    fd_ = ::open(url.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) throw std::system_error(errno, std::generic_category(), url.string());
    struct stat status {};
    if (::fstat(fd_, &status) != 0) {
        const int error = errno;
        ::close(fd_);
        throw std::system_error(error, std::generic_category(), url.string());
    }
    // A FIFO or device would block or never end: only regular files have a size to trust.
    if (!S_ISREG(status.st_mode)) {
        ::close(fd_);
        throw std::system_error(EINVAL, std::generic_category(), url.string() + ": not a regular file");
    }
    size_ = static_cast<std::uint64_t>(status.st_size);
}

RandomAccessFile::~RandomAccessFile() {
    if (fd_ >= 0) ::close(fd_);
}

OMFBytes RandomAccessFile::read(std::uint64_t offset, std::int64_t count) const {
    if (count < 0) throw OMFIOError::malformed("negative read length");
    const auto length = static_cast<std::uint64_t>(count);
    if (offset > size_ || size_ - offset < length) throw OMFIOError::outOfBounds(offset, length, size_);
    OMFBytes bytes(length);
    std::uint64_t done = 0;
    {
        std::lock_guard guard(lock_);
        while (done < length) {
            ssize_t n = ::pread(fd_, bytes.data() + done, length - done, static_cast<off_t>(offset + done));
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) throw std::system_error(errno, std::generic_category(), url_.string());
            if (n == 0) break;
            done += static_cast<std::uint64_t>(n);
        }
    }
    if (done < length) throw OMFIOError::shortRead(count, static_cast<std::int64_t>(done));
    return bytes;
}

void RandomAccessFile::copy(const std::vector<BentoValueSegment>& segments, const std::filesystem::path& destination) const {
    if (!destination.is_absolute()) throw OMFIOError::malformed("non-file essence destination");
    for (const auto& segment : segments) {
        if (const auto* range = std::get_if<BentoStorage::Offset>(&segment.storage.value)) {
            if (range->start > size_ || size_ - range->start < range->length)
                throw OMFIOError::outOfBounds(range->start, range->length, size_);
        }
    }
    int out = ::open(destination.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (out < 0) throw std::system_error(errno ? errno : EIO, std::generic_category(), destination.string());
    auto writeAllBytes = [&](const std::uint8_t* data, std::size_t count) {
        writeAll(out, std::span<const std::byte>(reinterpret_cast<const std::byte*>(data), count));
    };
    try {
        for (const auto& segment : segments) {
            if (const auto* immediate = std::get_if<BentoStorage::Immediate>(&segment.storage.value)) {
                writeAllBytes(immediate->bytes.data(), immediate->bytes.size());
            } else if (const auto* range = std::get_if<BentoStorage::Offset>(&segment.storage.value)) {
                std::uint64_t start = range->start;
                std::uint64_t left = range->length;
                while (left > 0) {
                    const auto piece = static_cast<std::int64_t>(std::min<std::uint64_t>(left, copyPiece));
                    auto bytes = read(start, piece);
                    writeAllBytes(bytes.data(), bytes.size());
                    start += static_cast<std::uint64_t>(piece);
                    left -= static_cast<std::uint64_t>(piece);
                }
            }
        }
    } catch (...) {
        ::close(out);
        throw;
    }
    if (::close(out) != 0) throw std::system_error(errno, std::generic_category(), destination.string());
}

namespace OMFRead {
namespace {

std::uint64_t readUnsigned(const OMFBytes& bytes, std::int64_t offset, OMFByteOrder order, int width, const char* message) {
    if (static_cast<std::int64_t>(bytes.size()) < width || offset < 0 ||
        offset > static_cast<std::int64_t>(bytes.size()) - width)
        throw OMFIOError::malformed(message);
    std::uint64_t value = 0;
    for (int i = 0; i < width; ++i) {
        const std::uint8_t byte = bytes[static_cast<std::size_t>(offset + (order == OMFByteOrder::big ? i : width - 1 - i))];
        value = (value << 8) | byte;
    }
    return value;
}

}  // namespace

std::uint16_t u16(const OMFBytes& bytes, std::int64_t offset, OMFByteOrder order) {
    return static_cast<std::uint16_t>(readUnsigned(bytes, offset, order, 2, "u16 beyond buffer"));
}
std::uint32_t u32(const OMFBytes& bytes, std::int64_t offset, OMFByteOrder order) {
    return static_cast<std::uint32_t>(readUnsigned(bytes, offset, order, 4, "u32 beyond buffer"));
}
std::int32_t i32(const OMFBytes& bytes, std::int64_t offset, OMFByteOrder order) {
    return static_cast<std::int32_t>(u32(bytes, offset, order));
}
std::uint64_t u64(const OMFBytes& bytes, std::int64_t offset, OMFByteOrder order) {
    return readUnsigned(bytes, offset, order, 8, "u64 beyond buffer");
}
std::int64_t i64(const OMFBytes& bytes, std::int64_t offset, OMFByteOrder order) {
    return static_cast<std::int64_t>(u64(bytes, offset, order));
}

bool isValidUTF8(const std::uint8_t* bytes, std::size_t count) {
    std::size_t i = 0;
    while (i < count) {
        const std::uint8_t lead = bytes[i];
        std::size_t extra;
        std::uint32_t scalar;
        if (lead < 0x80) {
            ++i;
            continue;
        } else if ((lead & 0xE0) == 0xC0) {
            extra = 1;
            scalar = lead & 0x1F;
        } else if ((lead & 0xF0) == 0xE0) {
            extra = 2;
            scalar = lead & 0x0F;
        } else if ((lead & 0xF8) == 0xF0) {
            extra = 3;
            scalar = lead & 0x07;
        } else {
            return false;
        }
        if (i + extra >= count) return false;
        for (std::size_t k = 1; k <= extra; ++k) {
            if ((bytes[i + k] & 0xC0) != 0x80) return false;
            scalar = (scalar << 6) | (bytes[i + k] & 0x3F);
        }
        static constexpr std::uint32_t smallest[] = {0, 0x80, 0x800, 0x10000};
        if (scalar < smallest[extra] || scalar > 0x10FFFF || (scalar >= 0xD800 && scalar <= 0xDFFF)) return false;
        i += extra + 1;
    }
    return true;
}

std::string latin1ToUTF8(const std::uint8_t* bytes, std::size_t count) {
    std::string text;
    text.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint8_t byte = bytes[i];
        if (byte < 0x80) {
            text += static_cast<char>(byte);
        } else {
            text += static_cast<char>(0xC0 | (byte >> 6));
            text += static_cast<char>(0x80 | (byte & 0x3F));
        }
    }
    return text;
}

std::string asciiCString(const OMFBytes& bytes) {
    std::size_t end = 0;
    while (end < bytes.size() && bytes[end] != 0) ++end;
    if (isValidUTF8(bytes.data(), end)) return std::string(reinterpret_cast<const char*>(bytes.data()), end);
    return latin1ToUTF8(bytes.data(), end);
}

}  // namespace OMFRead
}  // namespace tarvello
