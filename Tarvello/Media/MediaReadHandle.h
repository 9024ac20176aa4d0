#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

#include "Platform/Files/FileOps.h"
#include "Platform/Files/OpenedFile.h"

namespace tarvello {

// A read-only, buffered handle on a regular file with an explicit position, for
// the direct header readers. Small reads are served from a read-ahead buffer, so
// a walk over many tiny chunk headers costs few system calls; seeks only move
// the position. The `try` calls report failure as an absent value; the others
// throw std::system_error carrying errno, as a file handle's own error.
class MediaReadHandle {
public:
    // Opens for reading; nothing when the file cannot be opened or is not a
    // regular file. Never blocks on a FIFO or device.
    static std::optional<MediaReadHandle> open(const std::filesystem::path& path);
    // The same, with the reason thrown: std::system_error, isNotRegularFileError
    // for a FIFO, device, socket or folder.
    static MediaReadHandle openChecked(const std::filesystem::path& path);
    // A handle of its own position over a file opened before.
    static MediaReadHandle over(OpenedFilePtr file) { return MediaReadHandle(std::move(file)); }

    // Reads up to `count` bytes at the current position (fewer at the end of
    // the file); nothing on an I/O error.
    std::optional<std::vector<std::uint8_t>> tryRead(std::size_t count);
    bool trySeek(std::uint64_t offset);
    std::optional<std::uint64_t> tryPosition() const { return position_; }
    // Answers the file's length and moves the position there.
    std::optional<std::uint64_t> trySeekToEnd();

    std::vector<std::uint8_t> read(std::size_t count);
    void seek(std::uint64_t offset);
    std::uint64_t seekToEnd();

    // The descriptor, for metadata calls (fstat, extended attributes) only:
    // reads go through the handle, whose position is its own.
    int fd() const { return file_->fd(); }

private:
    explicit MediaReadHandle(OpenedFilePtr file) : file_(std::move(file)) {}
    // Reads at the position straight into `out`, past the buffer.
    bool readDirect(std::uint8_t* out, std::size_t count, std::size_t& got);
    bool refill(std::size_t minimum);

    OpenedFilePtr file_;
    std::uint64_t position_ = 0;
    std::vector<std::uint8_t> buffer_;
    std::uint64_t bufferStart_ = 0;
    std::size_t readAhead_ = 0;
};

// Little- and big-endian field readers over a byte buffer; the caller checks bounds.
inline std::uint16_t readLE16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
inline std::uint32_t readLE32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
inline std::uint16_t readBE16(const std::uint8_t* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }
inline std::uint32_t readBE32(const std::uint8_t* p) {
    return (static_cast<std::uint32_t>(p[0]) << 24) | (static_cast<std::uint32_t>(p[1]) << 16) |
           (static_cast<std::uint32_t>(p[2]) << 8) | static_cast<std::uint32_t>(p[3]);
}

}  // namespace tarvello
