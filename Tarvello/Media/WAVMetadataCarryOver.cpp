/*
 * Rewrites a WAV file so that it takes over another file's bext, iXML and INFO chunks while its
 * own sound data is copied unchanged. copyChunks drives the whole path: it reads both chunk lists,
 * fits the source's chunks to the target's sound, merges the INFO entries, works out the new size,
 * writes a temporary file beside the target and renames it over the target. The target's handle
 * and its status from the start are used throughout, so that the file replaced is the one that was
 * read. Files that cannot be opened or read as a chunk list are left alone without an error.
 */
#include "Tarvello/Media/WavMetadata.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "Platform/Files/FileOps.h"
#include "Tarvello/Foundation/Output/OutputTransaction.h"
#include "Tarvello/Foundation/Workspace/TestIsolation.h"
#include "Tarvello/Media/WavMetadataError.h"

namespace tarvello {
namespace {

using Bytes = WavMetadata::Bytes;
using ChunkRef = WavMetadata::ChunkRef;

// Sound is copied and compared in pieces of 4 MiB, so a large data chunk does not have to fit in
// memory.
constexpr std::uint64_t copyBlock = 4u << 20;
// The largest size that the 32-bit RIFF size field can hold.
constexpr std::uint64_t riffLimit = 0xFFFFFFFFull;
// Positions within the bext body. The time reference is a 64-bit value in bytes 338 to 345, so the
// 16-bit version follows at 346.
constexpr std::size_t timeReferenceOffset = 338;
constexpr std::size_t versionOffset = 346;
// Five 16-bit loudness values; the end at 422 is exclusive.
constexpr std::size_t loudnessOffset = 412;
constexpr std::size_t loudnessEnd = 422;

FileOperationError fileReadCorruptFile() { return FileOperationError(FileOperationError::Code::fileReadCorruptFile); }
FileOperationError fileWriteOutOfSpace() { return FileOperationError(FileOperationError::Code::fileWriteOutOfSpace); }

// The temporary file's entry in the working-file register, so that a crash leaves it to the start-up cleanup.
// A failure is thrown: a file that the register does not know of must not be made.
void registerTemporary(const std::filesystem::path& path) {
    OutputTransaction::registerIfWorkingFile(path, *TarvelloTestEnvironment::defaults());
}
void unregisterTemporary(const std::filesystem::path& path) {
    // A failure here is swallowed, so it cannot hide the outcome of the file operation that came
    // before it.
    try {
        OutputTransaction::unregisterWorkingFile(path, *TarvelloTestEnvironment::defaults());
    } catch (const std::exception&) {
    }
}

// Removes the temporary file; its entry goes once nothing is left at its path.
void discardTemporary(const std::filesystem::path& path) {
    std::error_code ec;
    const bool removed = std::filesystem::remove(path, ec);
    // The path's own entry is tested without following links, so even a dangling link counts as
    // still there and keeps its registration.
    if (removed || !std::filesystem::exists(std::filesystem::symlink_status(path, ec))) unregisterTemporary(path);
}

// Nothing when the file cannot be opened, which leaves the step undone; a FIFO,
// device or folder is refused with its own error, and never waited on.
std::optional<MediaReadHandle> openForCarryOver(const std::filesystem::path& path) {
    try {
        return MediaReadHandle::openChecked(path);
    } catch (const std::system_error& error) {
        if (isNotRegularFileError(error)) throw WavMetadataError(WavMetadataError::Case::notRegularFile, path);
        return std::nullopt;
    }
}

// Asks the open descriptor, not the path, so the answer belongs to the file being read even if the
// path has since been given to another one.
struct stat statusOf(const MediaReadHandle& handle) {
    struct stat status {};
    if (::fstat(handle.fd(), &status) != 0) throw std::system_error(errno, std::generic_category(), "fstat");
    return status;
}

// Device and inode together identify a file, whatever name it was reached by.
bool sameItem(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// The path of the file that the target names, every symlink resolved, while it is
// still the file that was read. A link is written through: it keeps pointing at
// that file, which then holds the new bytes.
std::optional<std::filesystem::path> resolvedTarget(const std::filesystem::path& target, const struct stat& opened) {
    std::error_code ec;
    auto real = std::filesystem::canonical(target, ec);
    struct stat status {};
    // The link status of the resolved path is used: if a symlink has been put there meanwhile, it
    // is not a regular file and is refused.
    if (ec || ::lstat(real.c_str(), &status) != 0 || !S_ISREG(status.st_mode) || !sameItem(status, opened))
        return std::nullopt;
    return real;
}

// A file without any write bit counts as read-only for every user, root too.
bool isReadOnly(const std::filesystem::path& path, const struct stat& status) {
    // Tested before the access check, which grants root a file of mode 0444.
    if ((status.st_mode & 0222) == 0) return true;
    // Asks with the effective user and group, which are the ones that count for writing.
    if (::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) == 0) return false;
    // Other errors, such as a path that has vanished, do not count as read-only.
    return errno == EACCES || errno == EPERM || errno == EROFS;
}

// Gives the new file the old one's owner, extended attributes (ACLs among them)
// and mode, as far as the process may; what it may not set stays as created.
void carryFileAttributes(int from, int to, const struct stat& status) {
    // If owner and group cannot both be set, the group is tried alone; an owner of -1 means no
    // change.
    if (::fchown(to, status.st_uid, status.st_gid) != 0 && ::fchown(to, static_cast<uid_t>(-1), status.st_gid) != 0) {
        // Another owner is only for root to give, another group only for its members.
    }
    // The first call only asks for the size. If the list has grown by the second call, that one
    // fails, got is negative and the loop does not run.
    const ssize_t listSize = ::flistxattr(from, nullptr, 0);
    if (listSize > 0) {
        std::vector<char> names(static_cast<std::size_t>(listSize));
        const ssize_t got = ::flistxattr(from, names.data(), names.size());
        for (std::size_t i = 0; got > 0 && i < static_cast<std::size_t>(got);) {
            const char* name = names.data() + i;
            // The names stand one after another, each ended by a zero byte: for "user.a" and
            // "user.b" i goes from 0 to 7 to 14. strnlen keeps the search inside the buffer.
            i += ::strnlen(name, static_cast<std::size_t>(got) - i) + 1;
            const ssize_t valueSize = ::fgetxattr(from, name, nullptr, 0);
            // An attribute that cannot be read, or has gone since the listing, is skipped and the
            // rest still carried.
            if (valueSize < 0) continue;
            std::vector<char> value(static_cast<std::size_t>(valueSize));
            const ssize_t length = ::fgetxattr(from, name, value.data(), value.size());
            if (length >= 0 && ::fsetxattr(to, name, value.data(), static_cast<std::size_t>(length), 0) != 0) {
                // Attributes of a namespace closed to this process stay behind.
            }
        }
    }
    // The mode comes after the owner, because a change of owner can clear the set-user-ID and
    // set-group-ID bits.
    if (::fchmod(to, status.st_mode & 07777) != 0) {
        // The new file keeps its private mode.
    }
}

// Lowest byte first: 0x12345678 is stored as 78 56 34 12.
void putLE32(std::uint8_t* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// Owns the new file's descriptor and writes at its current position. Errors come out as
// exceptions, which copyChunks catches in order to remove the temporary file.
class WriteHandle {
public:
    explicit WriteHandle(UniqueFd fd) : fd_(std::move(fd)) {}
    void write(const std::uint8_t* data, std::size_t size) {
        writeAll(fd_.get(), std::span(reinterpret_cast<const std::byte*>(data), size));
    }
    void write(const Bytes& bytes) { write(bytes.data(), bytes.size()); }
    std::uint64_t seekToEnd() {
        off_t end = ::lseek(fd_.get(), 0, SEEK_END);
        if (end < 0) throw std::system_error(errno, std::generic_category(), "seek");
        return static_cast<std::uint64_t>(end);
    }
    // Leaves the position behind the patched bytes, so a plain write afterwards would overwrite
    // what follows them.
    void writeAt(std::uint64_t offset, const std::uint8_t* data, std::size_t size) {
        if (::lseek(fd_.get(), static_cast<off_t>(offset), SEEK_SET) < 0)
            throw std::system_error(errno, std::generic_category(), "seek");
        write(data, size);
    }
    int fd() const { return fd_.get(); }
    void close() { fd_.reset(); }

private:
    UniqueFd fd_;
};

// The size counts the payload alone, without these eight bytes or a pad byte. It is cut to 32
// bits, which copyChunks makes harmless by checking the total beforehand.
void writeHeader(WriteHandle& out, const std::string& id, std::uint64_t size) {
    std::uint8_t header[8];
    auto code = WavMetadata::fourCC(id);
    std::copy(code.begin(), code.end(), header);
    putLE32(header + 4, static_cast<std::uint32_t>(size));
    out.write(header, 8);
}

void writeChunk(const std::string& id, const Bytes& payload, WriteHandle& out) {
    writeHeader(out, id, payload.size());
    out.write(payload);
    // Chunks start at even offsets. A payload of 5 bytes takes 8 + 5 + 1 = 14 in the file while
    // its size field still says 5.
    if (payload.size() & 1) out.write(Bytes{0});
}

void copyChunk(const std::string& id, std::uint64_t size, MediaReadHandle& from, std::uint64_t offset,
               WriteHandle& out) {
    writeHeader(out, id, size);
    from.seek(offset);
    std::uint64_t remaining = size;
    while (remaining > 0) {
        auto block = from.read(static_cast<std::size_t>(std::min(remaining, copyBlock)));
        // The file ends before the chunk's stated size. Without this throw the loop would not end,
        // as remaining would stop falling.
        if (block.empty()) throw fileReadCorruptFile();
        out.write(block);
        remaining -= block.size();
    }
    if (size & 1) out.write(Bytes{0});
}

// The list type is in the first four bytes; the rest of the body is not needed to tell.
bool isInfoListChunk(MediaReadHandle& handle, const ChunkRef& chunk) {
    // The body is read only for a LIST chunk. The read moves the handle's position, so later
    // readers must seek for themselves.
    return chunk.id == "LIST" &&
           WavMetadata::isInfoList(WavMetadata::readChunkBody(
               handle, std::min<std::uint64_t>(static_cast<std::uint64_t>(chunk.size), 4), chunk.payloadOffset));
}

// Whether the two files hold the same format and the same sound data, byte for byte.
bool sameAudio(MediaReadHandle& a, const std::vector<ChunkRef>& aChunks, MediaReadHandle& b,
               const std::vector<ChunkRef>& bChunks) {
    auto first = [](const std::vector<ChunkRef>& chunks, const char* id) -> const ChunkRef* {
        auto it = std::find_if(chunks.begin(), chunks.end(), [&](const ChunkRef& c) { return c.id == id; });
        return it == chunks.end() ? nullptr : &*it;
    };
    // Both sizes are compared before any content, so files of different length are told apart
    // without reading their sound.
    for (const char* id : {"fmt ", "data"}) {
        const ChunkRef* x = first(aChunks, id);
        const ChunkRef* y = first(bChunks, id);
        if (!x || !y || x->size != y->size) return false;
    }
    for (const char* id : {"fmt ", "data"}) {
        const ChunkRef* x = first(aChunks, id);
        const ChunkRef* y = first(bChunks, id);
        for (std::uint64_t done = 0, size = static_cast<std::uint64_t>(x->size); done < size;) {
            const std::uint64_t n = std::min(size - done, copyBlock);
            auto p = WavMetadata::readChunkBody(a, n, x->payloadOffset + done);
            auto q = WavMetadata::readChunkBody(b, n, y->payloadOffset + done);
            // The length test matters: two reads cut short at the same point would otherwise
            // compare as equal.
            if (p.size() != n || p != q) return false;
            done += n;
        }
    }
    return true;
}

// True when a bext of version 2 or later, at least 422 bytes long, has a loudness value other than
// 0x7FFF. One such value is enough.
bool hasLoudness(const Bytes& bext) {
    if (bext.size() < loudnessEnd || readLE16(bext.data() + versionOffset) < 2) return false;
    for (std::size_t i = loudnessOffset; i < loudnessEnd; i += 2)
        if (readLE16(bext.data() + i) != 0x7FFF) return true;
    return false;
}

// Reads one field from the first "fmt " chunk that has at least minimum bytes. The rate occupies
// bytes 4 to 7 and so needs 8; the channel count occupies bytes 2 and 3 and needs 4.
std::optional<std::uint32_t> formatField(MediaReadHandle& handle, const std::vector<ChunkRef>& chunks,
                                         std::int64_t minimum, bool rate) {
    auto it = std::find_if(chunks.begin(), chunks.end(),
                           [&](const ChunkRef& c) { return c.id == "fmt " && c.size >= minimum; });
    if (it == chunks.end()) return std::nullopt;
    auto body = WavMetadata::readChunkBody(handle, static_cast<std::uint64_t>(it->size), it->payloadOffset);
    // The chunk list states a size, but a file cut short can return fewer bytes.
    if (body.size() < static_cast<std::size_t>(minimum)) return std::nullopt;
    return rate ? readLE32(body.data() + 4) : readLE16(body.data() + 2);
}

}  // namespace

// Moves the handle to the offset and may return fewer bytes than asked for, so callers must check
// the length before using fixed offsets.
WavMetadata::Bytes WavMetadata::readChunkBody(MediaReadHandle& handle, std::uint64_t size, std::uint64_t offset) {
    handle.seek(offset);
    return handle.read(static_cast<std::size_t>(size));
}

std::optional<std::uint32_t> WavMetadata::sampleRate(MediaReadHandle& handle, const std::vector<ChunkRef>& chunks) {
    return formatField(handle, chunks, 8, true);
}

std::optional<std::uint16_t> WavMetadata::channelCount(MediaReadHandle& handle, const std::vector<ChunkRef>& chunks) {
    auto count = formatField(handle, chunks, 4, false);
    if (!count) return std::nullopt;
    // Loses nothing, since formatField reads this field as 16 bits.
    return static_cast<std::uint16_t>(*count);
}

WavMetadata::Bytes WavMetadata::buildInfo(const InfoMap& map) {
    Bytes body{'I', 'N', 'F', 'O'};
    for (const auto& [key, value] : map) {  // std::map: ascending byte order
        auto code = fourCC(key);
        body.insert(body.end(), code.begin(), code.end());
        // The size counts the closing zero but not the pad byte. "Test" gives 4 + 1 = 5, so a pad
        // follows and the entry takes 8 + 6 = 14 bytes; "Abc" gives 4 and needs none.
        const std::uint32_t size = static_cast<std::uint32_t>(value.size() + 1);
        std::uint8_t sizeBytes[4];
        putLE32(sizeBytes, size);
        body.insert(body.end(), sizeBytes, sizeBytes + 4);
        body.insert(body.end(), value.begin(), value.end());
        body.push_back(0);
        if (size & 1) body.push_back(0);
    }
    return body;
}

// Converts the sample position at which the recording starts from one rate to the other, so that
// it marks the same moment. Position 48000 at 48000 Hz becomes 44100 at 44100 Hz. A body too short
// for the field, an unknown source rate or equal rates leave it unchanged.
WavMetadata::Bytes WavMetadata::rescaleTimeReference(Bytes bext, std::uint32_t sourceRate, std::uint32_t targetRate) {
    if (bext.size() < versionOffset || sourceRate == 0 || sourceRate == targetRate) return bext;
    const std::uint64_t t = readLE32(bext.data() + timeReferenceOffset) |
                            (static_cast<std::uint64_t>(readLE32(bext.data() + timeReferenceOffset + 4)) << 32);
    // A 64-bit position times a 32-bit rate can need 96 bits.
    const unsigned __int128 p = static_cast<unsigned __int128>(t) * targetRate;
    // If the upper half reaches the divisor, the quotient no longer fits into 64 bits, and the old
    // value is kept.
    if (static_cast<std::uint64_t>(p >> 64) >= sourceRate) return bext;
    std::uint64_t q = static_cast<std::uint64_t>(p / sourceRate);
    const std::uint64_t r = static_cast<std::uint64_t>(p - static_cast<unsigned __int128>(q) * sourceRate);
    // Rounds halves up: position 1 from 48000 to 44100 gives quotient 0 and remainder 44100, which
    // is at least 24000, so the result is 1.
    if (r >= (static_cast<std::uint64_t>(sourceRate) + 1) / 2) {
        if (q == UINT64_MAX) return bext;
        ++q;
    }
    putLE32(bext.data() + timeReferenceOffset, static_cast<std::uint32_t>(q));
    putLE32(bext.data() + timeReferenceOffset + 4, static_cast<std::uint32_t>(q >> 32));
    return bext;
}

WavMetadata::Bytes WavMetadata::clearLoudness(Bytes bext) {
    if (!hasLoudness(bext)) return bext;
    // Writes 0x7FFF, low byte first, into each value; hasLoudness then takes them as not set.
    for (std::size_t i = loudnessOffset; i < loudnessEnd; i += 2) {
        bext[i] = 0xFF;
        bext[i + 1] = 0x7F;
    }
    return bext;
}

std::array<std::uint8_t, 4> WavMetadata::fourCC(const std::string& id) {
    // Short ids are filled up with spaces, "fmt" becoming "fmt ", and longer ones are cut after
    // four characters.
    std::array<std::uint8_t, 4> code{' ', ' ', ' ', ' '};
    std::copy_n(id.begin(), std::min<std::size_t>(id.size(), 4), code.begin());
    return code;
}

void WavMetadata::copyChunks(const std::filesystem::path& source, const std::filesystem::path& target,
                             const InfoMap& info) {
    auto targetHandle = openForCarryOver(target);
    if (!targetHandle) return;
    // Kept for later: it decides whether the path still names this file, whether it is read-only,
    // and which owner and mode the new file gets.
    const struct stat targetStatus = statusOf(*targetHandle);
    auto targetChunks = chunks(*targetHandle);
    if (!targetChunks) return;
    auto sourceHandle = openForCarryOver(source);
    if (!sourceHandle) return;
    auto sourceChunks = chunks(*sourceHandle);
    if (!sourceChunks) return;

    // If the source has several chunks of one kind, the last one counts.
    std::optional<Bytes> bext, ixml;
    InfoMap sourceInfo;
    for (const auto& chunk : *sourceChunks) {
        if (chunk.id != "bext" && chunk.id != "iXML" && !isInfoListChunk(*sourceHandle, chunk)) continue;
        auto body = readChunkBody(*sourceHandle, static_cast<std::uint64_t>(chunk.size), chunk.payloadOffset);
        if (chunk.id == "bext")
            bext = std::move(body);
        else if (chunk.id == "iXML")
            ixml = std::move(body);
        else
            sourceInfo = parseInfo(body);
    }

    const auto sourceRate = sampleRate(*sourceHandle, *sourceChunks);
    const auto targetRate = sampleRate(*targetHandle, *targetChunks);
    // Without both rates the time reference is carried over as it stands.
    if (bext && sourceRate && targetRate) bext = rescaleTimeReference(std::move(*bext), *sourceRate, *targetRate);
    // Loudness figures describe the source's sound; other sound must not claim them.
    if (bext && hasLoudness(*bext) && !sameAudio(*sourceHandle, *sourceChunks, *targetHandle, *targetChunks))
        bext = clearLoudness(std::move(*bext));
    // The iXML goes over whole or not at all. Source and target at 48000 Hz with 2 and 1 channels
    // disagree, so it is dropped; an unknown channel count drops it too.
    if (ixml) {
        const auto sourceChannels = channelCount(*sourceHandle, *sourceChunks);
        const auto targetChannels = channelCount(*targetHandle, *targetChunks);
        const bool ratesAgree = sourceRate == targetRate;  // both unknown, or both known and equal
        const bool channelsAgree = sourceChannels && targetChannels && *sourceChannels == *targetChannels;
        if (!ratesAgree || !channelsAgree) ixml.reset();
    }

    // Records whether the target has chunks of its own that a rewrite would replace or remove.
    bool targetHasCarried = false;
    InfoMap targetInfo;
    for (const auto& chunk : *targetChunks) {
        if (chunk.id == "bext" || chunk.id == "iXML") targetHasCarried = true;
        if (!isInfoListChunk(*targetHandle, chunk)) continue;
        targetInfo = parseInfo(readChunkBody(*targetHandle, static_cast<std::uint64_t>(chunk.size), chunk.payloadOffset));
        targetHasCarried = true;
    }
    // Later entries overwrite earlier ones: the source's give way to the target's, and both to
    // those passed in. If one key has A, B and C there, C is written.
    InfoMap merged = sourceInfo;
    for (const auto& [k, v] : targetInfo) merged[k] = v;
    for (const auto& [k, v] : info) merged[k] = v;

    const bool hasData = std::any_of(targetChunks->begin(), targetChunks->end(),
                                     [](const ChunkRef& c) { return c.id == "data"; });
    // The carried chunks are placed around the data chunk, so without one there is nowhere to put
    // them.
    if (targetChunks->empty() || !hasData) return;
    // Stops only if there is nothing to add and nothing to take out. A target with its own bext is
    // rewritten without it even when the source offers none.
    if (!bext && !ixml && merged.empty() && !targetHasCarried) return;
    std::optional<Bytes> infoBody;
    if (!merged.empty()) infoBody = buildInfo(merged);

    auto chunkTotal = [](std::uint64_t size) { return 8 + size + (size & 1); };
    // The RIFF size leaves out the first eight bytes but includes the four of "WAVE".
    std::uint64_t total = 4;
    std::uint64_t dataChunks = 0;
    for (const auto& chunk : *targetChunks) {
        // Must skip the same chunks as the writing loop below, or the total would not match the
        // file.
        if (chunk.id == "bext" || chunk.id == "iXML" || isInfoListChunk(*targetHandle, chunk)) continue;
        total += chunkTotal(static_cast<std::uint64_t>(chunk.size));
        if (chunk.id == "data") ++dataChunks;
    }
    // The carried chunks stand around every data chunk.
    for (const auto* body : {bext ? &*bext : nullptr, infoBody ? &*infoBody : nullptr, ixml ? &*ixml : nullptr})
        if (body) total += dataChunks * chunkTotal(body->size());
    // A file too large for the size field is not begun; the target keeps what it has.
    if (total > riffLimit) return;

    // The temporary file goes into the directory of the resolved file, since a rename works only
    // within one file system.
    const auto destination = resolvedTarget(target, targetStatus);
    if (!destination) return;
    // Replacing a file is no way around its being read-only.
    if (isReadOnly(*destination, targetStatus))
        throw WavMetadataError(WavMetadataError::Case::readOnlyTarget, target);

    const auto temporary = destination->parent_path() / (".tarvello-meta-" + makeUUIDString() + ".wav");
    // Registered before it exists, as a working URL is: a crash at any later point
    // leaves nothing that the start-up cleanup cannot find.
    registerTemporary(temporary);
    UniqueFd created;
    try {
        // Fails if the name is already taken, so no existing file is overwritten. Mode 0600 keeps
        // the copy private until the target's mode is carried over.
        created = createExclusive(temporary, 0600);
    } catch (const std::system_error&) {
        unregisterTemporary(temporary);
        return;
    }
    WriteHandle out(std::move(created));

    std::exception_ptr failure;
    try {
        // The four zero bytes hold the place of the RIFF size, which is filled in once the length
        // is known.
        out.write(Bytes{'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E'});
        for (const auto& chunk : *targetChunks) {
            const auto size = static_cast<std::uint64_t>(chunk.size);
            // The target's own versions are left out; the merged or adapted ones are written
            // beside the data chunk.
            if (chunk.id == "bext" || chunk.id == "iXML") continue;
            if (chunk.id == "LIST" && isInfoListChunk(*targetHandle, chunk)) continue;
            if (chunk.id == "data") {
                // The bext goes before the sound, the INFO list and iXML after it. Other chunks
                // keep their order.
                if (bext) writeChunk("bext", *bext, out);
                copyChunk(chunk.id, size, *targetHandle, chunk.payloadOffset, out);
                if (infoBody) writeChunk("LIST", *infoBody, out);
                if (ixml) writeChunk("iXML", *ixml, out);
                continue;
            }
            copyChunk(chunk.id, size, *targetHandle, chunk.payloadOffset, out);
        }
        const std::uint64_t length = out.seekToEnd();
        // The length actually written is checked once more before being cut to 32 bits.
        if (length < 8 || length - 8 > riffLimit) throw fileWriteOutOfSpace();
        std::uint8_t riffSize[4];
        putLE32(riffSize, static_cast<std::uint32_t>(length - 8));
        out.writeAt(4, riffSize, 4);
        carryFileAttributes(targetHandle->fd(), out.fd(), targetStatus);
        // Brings the contents to disk before the rename, so that after a crash the target's name
        // does not stand for unwritten data.
        syncFile(out.fd());
    } catch (...) {
        // Held back so that the file can be closed and removed before the error goes on to the
        // caller.
        failure = std::current_exception();
    }

    out.close();
    if (failure) {
        discardTemporary(temporary);
        std::rethrow_exception(failure);
    }
    // The target must still be the file that was read; one put in its place meanwhile is not replaced.
    struct stat current {};
    if (::lstat(destination->c_str(), &current) != 0 || !sameItem(current, targetStatus)) {
        discardTemporary(temporary);
        return;
    }
    if (::rename(temporary.c_str(), destination->c_str()) == 0) {
        // The rename has taken the temporary name away, so its entry would point to nothing.
        unregisterTemporary(temporary);
        try {
            // Makes the rename itself lasting. A failure is ignored, since the new file is already
            // in place.
            syncDirectory(destination->parent_path());
        } catch (const std::system_error&) {
        }
        return;
    }
    // Replacing failed: the target is unchanged; a file left behind stays registered for start-up cleanup.
    std::error_code ec;
    if (!std::filesystem::exists(std::filesystem::symlink_status(temporary, ec))) unregisterTemporary(temporary);
}

}  // namespace tarvello
