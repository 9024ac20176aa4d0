/*
 * Identifies a file by a digest of its bytes, taken from five slices or from the whole content.
 * Both ways open the file through the same guarded call and feed the digest from a read loop that
 * fills its buffer. A failed open, seek or read and a requested stop all give nothing, so a caller
 * cannot tell them apart by the result. The stop is tested between reads, once a slice or block.
 */
#include "Tarvello/Media/Fingerprint.h"

#include <array>
#include <cerrno>
#include <span>
#include <thread>
#include <vector>

#include <system_error>

#include <unistd.h>

#include "Platform/Crypto/Digest.h"
#include "Platform/Files/FileOps.h"

namespace tarvello::ContentFingerprint {
namespace {

// Only a regular file is read: a FIFO named like a media file would block the
// first read for ever and no stop could end it.
std::optional<UniqueFd> openForReading(const std::filesystem::path& path) {
    try {
        return openRegularFileForReading(path);
    } catch (const std::system_error&) {
        return std::nullopt;
    }
}

// Reads up to buffer.size() bytes, fewer only at the end of the file; -1 on failure.
std::int64_t readUpTo(int fd, std::span<std::byte> buffer) {
    std::size_t total = 0;
    while (total < buffer.size()) {
        // One read may bring less than was asked, so the loop goes on until the buffer is full or
        // a read brings 0. A read broken off by a signal is tried again.
        const ssize_t n = ::read(fd, buffer.data() + total, buffer.size() - total);
        if (n < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        if (n == 0) break;
        total += static_cast<std::size_t>(n);
    }
    return static_cast<std::int64_t>(total);
}

// Low byte first whatever the machine's own order, so the same file gives the same digest
// everywhere: 258 is fed as 02 01 and six zeros.
void feedInt64(Digest& digest, std::int64_t value) {
    std::array<std::byte, 8> bytes;
    auto u = static_cast<std::uint64_t>(value);
    for (auto& b : bytes) {
        b = static_cast<std::byte>(u & 0xFF);
        u >>= 8;
    }
    digest.update(bytes);
}

}  // namespace

std::optional<std::string> partialFingerprint(const std::filesystem::path& file, std::int64_t sizeBytes,
                                              std::stop_token stop) {
    const auto handle = openForReading(file);
    if (!handle) return std::nullopt;
    Digest digest;
    digest.update(std::string_view("tarvello-partial-fingerprint-v1"));
    feedInt64(digest, sizeBytes);
    // The last slice starts at `span` and so ends at the given size. For 1262144 bytes the span is
    // 1000000 and the slices start at 0, 250000, 500000, 750000 and 1000000. A file no larger than
    // one slice has span 0 and is read from its start five times.
    const std::int64_t span = sizeBytes > fingerprintSliceBytes ? sizeBytes - fingerprintSliceBytes : 0;
    std::vector<std::byte> slice(static_cast<std::size_t>(fingerprintSliceBytes));
    for (std::int64_t i = 0; i < 5; ++i) {
        if (stop.stop_requested()) return std::nullopt;
        // (i × span) ÷ 4 without overflowing for sizes near the 64-bit limit.
        const std::int64_t offset = (span / 4) * i + ((span % 4) * i) / 4;
        feedInt64(digest, offset);
        if (::lseek(handle->get(), static_cast<off_t>(offset), SEEK_SET) < 0) return std::nullopt;
        const std::int64_t n = readUpTo(handle->get(), slice);
        if (n < 0) return std::nullopt;
        // A file shorter than the given size may yield a short slice or none; its offset has been
        // fed all the same.
        if (n > 0) digest.update(std::span<const std::byte>(slice.data(), static_cast<std::size_t>(n)));
        std::this_thread::yield();
    }
    return digest.finishHex();
}

std::optional<std::string> contentHash(const std::filesystem::path& file, std::stop_token stop) {
    const auto handle = openForReading(file);
    if (!handle) return std::nullopt;
    Digest digest;
    std::vector<std::byte> block(1 << 20);
    for (;;) {
        if (stop.stop_requested()) return std::nullopt;
        const std::int64_t n = readUpTo(handle->get(), block);
        if (n < 0) return std::nullopt;
        if (n == 0) break;
        digest.update(std::span<const std::byte>(block.data(), static_cast<std::size_t>(n)));
        std::this_thread::yield();
    }
    return digest.finishHex();
}

}  // namespace tarvello::ContentFingerprint
