/*
 * Takes a fingerprint of a media file, made of its stat data and digests of the whole file and of
 * a PCM payload where one is found, and later tells whether the file is still the same. The main
 * capture does this in one pass: it notes the state, reads and hashes, optionally copies the same
 * bytes, and compares the state again at the end. recapture runs it against an earlier
 * fingerprint, while verify reads the contents only when nothing but the status-change time has
 * moved. The JSON functions store a fingerprint and bring it back.
 */
#include "Tarvello/Foundation/Output/AAFMediaVersion.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "Platform/Crypto/Digest.h"
#include "Platform/Errors/Cancellation.h"
#include "Platform/Files/FileOps.h"

namespace tarvello {
namespace {

using FailureCase = AAFMediaVersion::FailureCase;
using MediaFailure = AAFMediaVersion::Failure;
using FileState = AAFMediaVersion::FileState;

constexpr std::size_t captureBlockBytes = 1 << 20;

const char* keyFor(FailureCase failureCase) {
    switch (failureCase) {
    case FailureCase::unavailable: return "aaf.mediaVersion.unavailable";
    case FailureCase::notRegularFile: return "aaf.mediaVersion.notRegularFile";
    case FailureCase::changed: return "aaf.mediaVersion.changed";
    case FailureCase::invalidDigest: return "aaf.mediaVersion.invalidDigest";
    case FailureCase::destinationExists: return "aaf.mediaVersion.destinationExists";
    case FailureCase::writeFailed: return "aaf.mediaVersion.writeFailed";
    }
    return "aaf.mediaVersion.unavailable";
}

// Takes errno as it stands, so nothing that could alter it may run between the failed call and
// this one.
[[noreturn]] void throwSystemError() { throw std::system_error(errno, std::generic_category()); }

FileState stateOfDescriptor(int fd) {
    struct stat status {};
    if (::fstat(fd, &status) != 0) throw MediaFailure(FailureCase::unavailable);
    return FileState(status);
}

// stat follows links, as the open in capture does, so both describe the link's target.
FileState stateOfPath(const std::filesystem::path& path) {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) throw MediaFailure(FailureCase::unavailable);
    return FileState(status);
}

// Reads exactly what is there up to `length` bytes at `offset`; fewer at the end.
std::size_t readAt(int fd, std::int64_t offset, unsigned char* buffer, std::size_t length) {
    std::size_t done = 0;
    while (done < length) {
        const ssize_t n = ::pread(fd, buffer + done, length - done, static_cast<off_t>(offset + std::int64_t(done)));
        if (n < 0) {
            if (errno == EINTR) continue;
            throwSystemError();
        }
        if (n == 0) break;
        done += static_cast<std::size_t>(n);
    }
    return done;
}

// Each byte is widened before the shift, so that a top byte of 0x80 or more does not run into the
// sign bit of an int. The bytes 24 00 00 00 give 0x24, or 36.
std::uint32_t littleEndian32(const unsigned char* bytes) {
    return std::uint32_t(bytes[0]) | std::uint32_t(bytes[1]) << 8 | std::uint32_t(bytes[2]) << 16 |
           std::uint32_t(bytes[3]) << 24;
}

std::uint16_t littleEndian16(const unsigned char* bytes) { return std::uint16_t(bytes[0] | bytes[1] << 8); }

bool isLowercaseHexDigest(const std::string& text) {
    return text.size() == 64 &&
           std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The destination of a copy, from its creation to the end of the capture. What
// it created is removed unless the copy completed, and only while the path
// still names that same regular file.
struct CopyDestination {
    std::filesystem::path path;
    UniqueFd handle;
    bool completed = false;
    // Device and inode of the file this copy created; while it is empty, nothing is deleted.
    std::optional<std::pair<std::int64_t, std::uint64_t>> createdIdentity;

    ~CopyDestination() { finishCopy(); }

    // Runs through the destructor on each way out of capture, exceptions included. Comparing
    // device and inode keeps a file that has meanwhile taken the path from being deleted.
    void finishCopy() {
        handle.reset();
        if (completed || !createdIdentity) return;
        struct stat status {};
        if (::stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode) &&
            static_cast<std::int64_t>(status.st_dev) == createdIdentity->first &&
            status.st_ino == createdIdentity->second)
            ::unlink(path.c_str());
    }
};

void checkCancellation(const AAFMediaVersion::CancellationCheck& isCancelled) {
    if (isCancelled && isCancelled()) throw CancellationError();
}

}  // namespace

AAFMediaVersion::Failure::Failure(FailureCase failureCase) : LocalizedError(keyFor(failureCase)), case_(failureCase) {}

AAFMediaVersion::FileState::FileState(const struct stat& status) {
    // States taken from stat pass through here, so a pipe, directory or device is refused before
    // its contents are read.
    if (!S_ISREG(status.st_mode) || status.st_size < 0) throw Failure(FailureCase::notRegularFile);
    device = static_cast<std::int64_t>(status.st_dev);
    inode = status.st_ino;
    bytes = status.st_size;
    modifiedSeconds = status.st_mtim.tv_sec;
    modifiedNanoseconds = status.st_mtim.tv_nsec;
    changedSeconds = status.st_ctim.tv_sec;
    changedNanoseconds = status.st_ctim.tv_nsec;
}

// Walks the chunks and yields offset and length of the data chunk, or nothing when the structure
// does not fit, the format is not PCM or the payload is empty. A failed read throws
// std::system_error, which capture treats as no payload.
std::optional<std::pair<std::int64_t, std::int64_t>> AAFMediaVersion::audioPayloadRange(int fd, std::int64_t size) {
    // The headers alone take 44 bytes: 12 for RIFF/WAVE, 8 + 16 for the format chunk and 8 for the
    // start of the data chunk.
    if (size < 44) return std::nullopt;
    unsigned char header[12];
    if (readAt(fd, 0, header, 12) < 12) return std::nullopt;
    // Only RIFF/WAVE: RF64, AIFF and AIFF-C get no range.
    if (std::memcmp(header, "RIFF", 4) != 0 || std::memcmp(header + 8, "WAVE", 4) != 0) return std::nullopt;
    const std::int64_t riffSize = littleEndian32(header + 4);
    // The stored size leaves out the first 8 bytes: 1036 means that the RIFF part ends at 1044,
    // and bytes after that are not searched. The minimum of 12 puts the end at 20 or later, so the
    // first chunk header at 12 fits; the loop tests this only after its first pass.
    if (riffSize < 12 || riffSize + 8 > size) return std::nullopt;
    const std::int64_t end = riffSize + 8;

    static constexpr std::array<unsigned char, 12> guidTail{0x00, 0x00, 0x10, 0x00, 0x80, 0x00,
                                                            0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
    bool sawFormat = false, pcm = false, sawData = false;
    std::int64_t dataOffset = 0, dataLength = 0;
    std::int64_t chunk = 12;
    do {
        unsigned char chunkHeader[8];
        if (readAt(fd, chunk, chunkHeader, 8) < 8) return std::nullopt;
        const std::int64_t chunkSize = littleEndian32(chunkHeader + 4);
        // A chunk that reaches past the end fails the whole walk, so a returned range lies inside
        // the file.
        if (chunk + 8 + chunkSize > end) return std::nullopt;
        if (std::memcmp(chunkHeader, "fmt ", 4) == 0) {
            // A second format chunk would leave open which one describes the data, so it yields no
            // range; the same goes for a second data chunk.
            if (sawFormat || chunkSize < 16) return std::nullopt;
            sawFormat = true;
            unsigned char format[64];
            const std::size_t got = readAt(fd, chunk + 8, format, static_cast<std::size_t>(std::min<std::int64_t>(chunkSize, 64)));
            if (got < 16) return std::nullopt;
            const std::uint16_t tag = littleEndian16(format);
            // With this tag the real one stands at byte 24 and the bytes to compare begin at 28,
            // so 28 + 12 = 40 bytes of format are needed.
            if (tag == 0xFFFE) {
                if (chunkSize < 40 || got < 40) return std::nullopt;
                if (!std::equal(guidTail.begin(), guidTail.end(), format + 28)) return std::nullopt;
                pcm = littleEndian16(format + 24) == 1;
            } else {
                pcm = tag == 1;
            }
        } else if (std::memcmp(chunkHeader, "data", 4) == 0) {
            if (sawData) return std::nullopt;
            sawData = true;
            dataOffset = chunk + 8;
            dataLength = chunkSize;
        }
        // Odd sizes are followed by a padding byte: a size of 5 moves on by 8 + 5 + 1 = 14, just
        // as a size of 6 does.
        chunk += 8 + chunkSize + (chunkSize % 2);
    } while (chunk + 8 <= end);
    // Judged after the walk, because the data chunk may come before the format chunk.
    if (!sawData || !pcm || dataLength <= 0) return std::nullopt;
    return std::make_pair(dataOffset, dataLength);
}

AAFMediaVersion AAFMediaVersion::capture(const std::filesystem::path& source,
                                         const std::optional<std::filesystem::path>& copyingTo) {
    return capture(source, std::nullopt, copyingTo, CancellationCheck{});
}

AAFMediaVersion AAFMediaVersion::capture(const std::filesystem::path& source,
                                         const std::optional<std::filesystem::path>& copyingTo,
                                         const std::stop_token& cancellation) {
    // Holding the token by reference is enough, since the check is called only while capture runs.
    return capture(source, std::nullopt, copyingTo, [&cancellation] { return cancellation.stop_requested(); });
}

AAFMediaVersion AAFMediaVersion::capture(const std::filesystem::path& source,
                                         const std::optional<AAFMediaVersion>& expected,
                                         const std::optional<std::filesystem::path>& copyingTo,
                                         const CancellationCheck& isCancelled) {
    checkCancellation(isCancelled);
    // Non-blocking, so that opening a named pipe returns at once; its stat refuses it.
    UniqueFd input(::open(source.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!input.valid()) throw Failure(FailureCase::unavailable);
    const FileState initial = stateOfDescriptor(input.get());
    // Compared before the destination is created, so a source that has already changed leaves no
    // file behind.
    if (expected && expected->fileState != initial) throw Failure(FailureCase::changed);

    std::optional<CopyDestination> copy;
    if (copyingTo) {
        copy.emplace();
        copy->path = *copyingTo;
        // O_EXCL turns an existing destination into an error instead of overwriting it.
        const int fd = ::open(copyingTo->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) throw Failure(errno == EEXIST ? FailureCase::destinationExists : FailureCase::writeFailed);
        copy->handle.reset(fd);
        const FileState created = stateOfDescriptor(fd);
        copy->createdIdentity.emplace(created.device, created.inode);
    }

    std::optional<std::pair<std::int64_t, std::int64_t>> range;
    try {
        range = audioPayloadRange(input.get(), initial.bytes);
    } catch (const std::system_error&) {
        // A payload that cannot be walked is no payload; the whole-file digest still counts.
    }
    Digest wholeFile, audio;
    if (::lseek(input.get(), 0, SEEK_SET) < 0) throwSystemError();
    checkCancellation(isCancelled);

    std::vector<unsigned char> block(captureBlockBytes);
    std::int64_t position = 0, audioCount = 0;
    for (;;) {
        const ssize_t n = ::read(input.get(), block.data(), block.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            throwSystemError();
        }
        if (n == 0) break;
        const std::int64_t length = n;
        std::int64_t blockEnd = 0;
        // More bytes than first noted mean that the file grew during the read.
        if (__builtin_add_overflow(position, length, &blockEnd) || blockEnd > initial.bytes)
            throw Failure(FailureCase::changed);
        const auto* bytes = reinterpret_cast<const std::byte*>(block.data());
        wholeFile.update(std::span(bytes, static_cast<std::size_t>(length)));
        if (range) {
            // Cuts the payload's share out of this block. With a payload of 2000000 bytes at
            // offset 44 and full blocks of 1048576, the first block gives bytes 44 to 1048576,
            // which is 1048532, and the second gives the rest up to 2000044, which is 951468;
            // together they make 2000000.
            const std::int64_t from = std::max(position, range->first);
            const std::int64_t to = std::min(blockEnd, range->first + range->second);
            if (from < to) {
                audio.update(std::span(bytes + (from - position), static_cast<std::size_t>(to - from)));
                audioCount += to - from;
            }
        }
        // The bytes just hashed are the ones written, so the digest describes the copy without a
        // second read.
        if (copy) writeAll(copy->handle.get(), std::span(bytes, static_cast<std::size_t>(length)));
        position = blockEnd;
        checkCancellation(isCancelled);
    }
    checkCancellation(isCancelled);

    if (position != initial.bytes) throw Failure(FailureCase::changed);
    // The descriptor shows changes to the opened file; the path shows whether the name now leads
    // to another one. Both are asked after the last read, so that changes during the reading are
    // noticed.
    if (stateOfDescriptor(input.get()) != initial) throw Failure(FailureCase::changed);
    if (stateOfPath(source) != initial) throw Failure(FailureCase::changed);

    AAFMediaVersion version;
    version.fileState = initial;
    version.sha256 = wholeFile.finishHex();
    if (expected && version.sha256 != expected->sha256) throw Failure(FailureCase::changed);
    if (range && audioCount == range->second) {
        version.audioSHA256 = audio.finishHex();
        version.audioOffset = range->first;
        version.audioBytes = range->second;
    }
    if (expected && expected->audioSHA256 && version.audioSHA256 != expected->audioSHA256)
        throw Failure(FailureCase::changed);

    if (copy) {
        const FileState written = stateOfDescriptor(copy->handle.get());
        if (written.bytes != initial.bytes) throw Failure(FailureCase::changed);
        if (stateOfPath(copy->path) != written) throw Failure(FailureCase::changed);
        // release gives up the descriptor first, so that finishCopy does not close it a second
        // time. A close error can be the first sign of a failed write and counts as a failure;
        // after EINTR Linux has already closed the descriptor.
        if (::close(copy->handle.release()) != 0 && errno != EINTR) throwSystemError();
        // The result describes the copy and not the source, so a later verify has to be given the
        // copy's path.
        version.fileState = written;
        copy->completed = true;
    }
    return version;
}

AAFMediaVersion AAFMediaVersion::recapture(const std::filesystem::path& source,
                                           const std::filesystem::path& destination,
                                           const CancellationCheck& isCancelled) const {
    // Checked first, so that a malformed digest, for example one read from JSON, is reported as
    // such and not as a changed file.
    if (!isLowercaseHexDigest(sha256)) throw Failure(FailureCase::invalidDigest);
    return capture(source, *this, destination, isCancelled);
}

AAFMediaVersion AAFMediaVersion::verify(const std::filesystem::path& path, const CancellationCheck& isCancelled) const {
    const FileState current = stateOfPath(path);
    if (current.device != fileState.device) throw Failure(FailureCase::changed);
    if (current.inode != fileState.inode || current.bytes != fileState.bytes ||
        current.modifiedSeconds != fileState.modifiedSeconds ||
        current.modifiedNanoseconds != fileState.modifiedNanoseconds)
        throw Failure(FailureCase::changed);
    // When the status-change time agrees as well, the contents are taken as unchanged and not
    // read.
    if (current.changedSeconds == fileState.changedSeconds &&
        current.changedNanoseconds == fileState.changedNanoseconds)
        return *this;
    // Only the status-change time moved (permissions, links): the contents decide.
    AAFMediaVersion fresh = capture(path, std::nullopt, std::nullopt, isCancelled);
    if (fresh.sha256 != sha256 || (audioSHA256 && fresh.audioSHA256 != audioSHA256) ||
        fresh.fileState.inode != fileState.inode || fresh.fileState.bytes != fileState.bytes)
        throw Failure(FailureCase::changed);
    // Carries the new status-change time, so a caller who keeps this version is spared the read
    // next time.
    return fresh;
}

void to_json(nlohmann::json& json, const AAFMediaVersion::FileState& s) {
    json = nlohmann::json{{"device", s.device},
                          {"inode", s.inode},
                          {"bytes", s.bytes},
                          {"modifiedSeconds", s.modifiedSeconds},
                          {"modifiedNanoseconds", s.modifiedNanoseconds},
                          {"changedSeconds", s.changedSeconds},
                          {"changedNanoseconds", s.changedNanoseconds}};
}

void from_json(const nlohmann::json& json, AAFMediaVersion::FileState& s) {
    json.at("device").get_to(s.device);
    json.at("inode").get_to(s.inode);
    json.at("bytes").get_to(s.bytes);
    json.at("modifiedSeconds").get_to(s.modifiedSeconds);
    json.at("modifiedNanoseconds").get_to(s.modifiedNanoseconds);
    json.at("changedSeconds").get_to(s.changedSeconds);
    json.at("changedNanoseconds").get_to(s.changedNanoseconds);
}

void to_json(nlohmann::json& json, const AAFMediaVersion& version) {
    json = nlohmann::json{{"fileState", version.fileState}, {"sha256", version.sha256}};
    // A missing value leaves out its key instead of writing null; from_json accepts either form.
    if (version.audioSHA256) json["audioSHA256"] = *version.audioSHA256;
    if (version.audioOffset) json["audioOffset"] = *version.audioOffset;
    if (version.audioBytes) json["audioBytes"] = *version.audioBytes;
}

void from_json(const nlohmann::json& json, AAFMediaVersion& version) {
    json.at("fileState").get_to(version.fileState);
    json.at("sha256").get_to(version.sha256);
    const auto optionalMember = [&json](const char* key) -> const nlohmann::json* {
        const auto found = json.find(key);
        return found == json.end() || found->is_null() ? nullptr : &*found;
    };
    // Cleared first, so that an object used again does not keep audio values that the JSON lacks.
    version.audioSHA256.reset();
    version.audioOffset.reset();
    version.audioBytes.reset();
    if (const auto* value = optionalMember("audioSHA256")) version.audioSHA256 = value->get<std::string>();
    if (const auto* value = optionalMember("audioOffset")) version.audioOffset = value->get<std::int64_t>();
    if (const auto* value = optionalMember("audioBytes")) version.audioBytes = value->get<std::int64_t>();
}

}  // namespace tarvello
