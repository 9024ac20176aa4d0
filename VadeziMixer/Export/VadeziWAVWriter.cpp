/*
 * Writes mono 24-bit PCM WAV files from double samples, dithered from a seed the caller gives. All
 * three writers build the header first, so an impossible length or rate is refused before the
 * destination is touched. The span form assembles the whole file in memory, the view form streams
 * blocks into a newly created destination, and writeStreaming lets a producer push blocks into a
 * staging file that takes the final name only once it is complete. Each uses one dither object for
 * the whole file and syncs the data to disk before it returns.
 */
#include "VadeziMixer/Export/VadeziWAVWriter.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <optional>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Platform/Files/FileOps.h"
#include "VadeziMixer/Engine/IntegerPCMDither.h"
#include "VadeziMixer/Engine/VadeziUpmixError.h"
#include "VadeziMixer/Export/VadeziExportErrors.h"

namespace tarvello::VadeziWAVWriter {

namespace fs = std::filesystem;

namespace {

// The 24 must agree with the bit depth and the three bytes per sample that header() declares.
IntegerPCMDither channelDither(std::uint64_t seed) { return IntegerPCMDither(24, 1, false, seed, std::nullopt); }

// RIFF numbers are little-endian, so the low byte goes first whatever the host order: 24 becomes
// 18 00 in hex. Bits above the lower 16 are dropped.
void put16(std::vector<std::uint8_t>& out, std::uint32_t v) {
    out.push_back(std::uint8_t(v));
    out.push_back(std::uint8_t(v >> 8));
}
void put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(std::uint8_t(v >> (8 * i)));
}
// Reads exactly four characters, which is why the format tag is passed with its trailing space.
void putTag(std::vector<std::uint8_t>& out, const char* tag) {
    for (int i = 0; i < 4; ++i) out.push_back(std::uint8_t(tag[i]));
}

void writeBytes(int fd, const std::vector<std::uint8_t>& bytes) {
    writeAll(fd, std::span<const std::byte>(reinterpret_cast<const std::byte*>(bytes.data()), bytes.size()));
}

void syncDescriptor(int fd) {
    if (::fsync(fd) != 0) throw std::system_error(errno, std::generic_category(), "fsync");
}

}  // namespace

std::vector<std::uint8_t> header(std::int64_t sampleCount, double sampleRate, const fs::path& destination) {
    const auto refuse = [&] { return VadeziUpmixError::writeFailed(vadeziFileName(destination)); };
    // The negative test comes first so that the unsigned cast is sound, and dividing the limit by
    // 3 avoids an overflow that multiplying the count could cause.
    if (sampleCount < 0 || std::uint64_t(sampleCount) > maximumDataBytes / 3) throw refuse();
    const std::uint64_t dataSize = std::uint64_t(sampleCount) * 3;
    // NaN would fail both range comparisons below and reach the integer cast, so it has to be
    // stopped here.
    if (!std::isfinite(sampleRate)) throw refuse();
    const double rounded = std::round(sampleRate);
    // Three times 1431655765 is 4294967295, the largest 32-bit value, so the byte rate written
    // below cannot wrap.
    if (rounded < 0 || rounded > 1431655765.0) throw refuse();
    const auto rate = std::uint32_t(rounded);
    std::vector<std::uint8_t> out;
    out.reserve(44);
    putTag(out, "RIFF");
    // The RIFF size leaves out its own tag and size field, hence 44 - 8 = 36 header bytes plus the
    // data: 1000 samples give 3000 + 36 = 3036.
    put32(out, std::uint32_t(dataSize + 36));
    putTag(out, "WAVE");
    putTag(out, "fmt ");
    put32(out, 16);
    put16(out, 1);
    put16(out, 1);
    put32(out, rate);
    // Bytes per second for one channel of three-byte samples: 48000 Hz gives 144000.
    put32(out, rate * 3);
    put16(out, 3);
    put16(out, 24);
    putTag(out, "data");
    put32(out, std::uint32_t(dataSize));
    return out;
}

void write(std::span<const double> samples, const fs::path& destination, double sampleRate, std::uint64_t ditherSeed,
           double gain) {
    std::vector<std::uint8_t> head = header(std::int64_t(samples.size()), sampleRate, destination);
    auto dither = channelDither(ditherSeed);
    const std::vector<std::uint8_t> payload = dither.quantizeToBytes(samples, gain);
    std::string file;
    file.reserve(payload.size() + 44);
    file.append(reinterpret_cast<const char*>(head.data()), head.size());
    file.append(reinterpret_cast<const char*>(payload.data()), payload.size());
    // The sync opens the file by its name, so it can only follow the write. Errors from header()
    // and the quantizer arise outside this block and pass through unchanged.
    try {
        writeFileAtomically(destination, file, 0666);
        synchronisiere(destination);
    } catch (const std::exception& error) {
        throw VadeziUpmixError::writeFailed(vadeziErrorDescription(error));
    }
}

// The file is created under its final name, so after a cancel or a failed write the part already
// written remains there.
void write(const VadeziSignalView& view, const fs::path& destination, double sampleRate, std::uint64_t ditherSeed,
           double gain, const CancelCheck& isCancelled, const Hook& releaseResidentPages) {
    const std::vector<std::uint8_t> head = header(view.count, sampleRate, destination);
    auto dither = channelDither(ditherSeed);
    // A new file only: whatever already has the name, a link above all, stays as it is.
    UniqueFd fd(::open(destination.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!fd.valid()) throw VadeziUpmixError::writeFailed(vadeziFileName(destination));
    vadeziAsWriteFailure([&] {
        writeBytes(fd.get(), head);
        // Holds one block at most, and at least one element even for an empty view, for which the
        // loop never runs and the file is just the header.
        std::vector<double> block(std::size_t(std::min<std::int64_t>(std::max<std::int64_t>(view.count, 1), blockSamples)));
        for (std::int64_t p = 0; p < view.count;) {
            if (isCancelled && isCancelled()) throw VadeziUpmixError::cancelled();
            const std::int64_t n = std::min(view.count - p, blockSamples);
            // The view is read by index, while the quantizer needs contiguous doubles.
            for (std::int64_t j = 0; j < n; ++j) block[std::size_t(j)] = view[p + j];
            writeBytes(fd.get(), dither.quantizeToBytes(std::span<const double>(block.data(), std::size_t(n)), gain));
            p += n;
            // Here p stands on a block boundary or at the end, so the hook fires only where such a
            // position is also a multiple of pageReleaseSamples.
            if (p % pageReleaseSamples == 0 && releaseResidentPages) releaseResidentPages();
        }
        syncDescriptor(fd.get());
    });
}

namespace {

// The consumer side of one streaming write.
class VadeziStreamingWAVPayloadSink {
public:
    VadeziStreamingWAVPayloadSink(int fd, std::int64_t sampleCount, const CancelCheck& isCancelled,
                                  const Hook& beforeWrite, IntegerPCMDither dither)
        : fd_(fd), sampleCount_(sampleCount), isCancelled_(isCancelled), beforeWrite_(beforeWrite),
          dither_(std::move(dither)) {}

    void consume(std::span<const double> block) {
        if (isCancelled_ && isCancelled_()) throw VadeziUpmixError::cancelled();
        const auto n = std::int64_t(block.size());
        // Checked before the hook and the write, so an oversized block leaves no bytes behind:
        // with 10 samples promised and 8 written, a block of 3 is refused.
        if (sampleCount_ - writtenSamples_ < n) throw VadeziUpmixError::writeFailed("Safety-Limiter: zu viele Samples");
        if (beforeWrite_) beforeWrite_();
        writeBytes(fd_, dither_.quantizeToBytes(block, 1.0));
        writtenSamples_ += n;
    }
    std::int64_t writtenSamples() const { return writtenSamples_; }

private:
    // Borrowed: the caller keeps the descriptor open while the sink is in use and closes it
    // afterwards.
    int fd_;
    std::int64_t sampleCount_;
    // Held by reference, like the hook below, so both callbacks must outlive the sink.
    const CancelCheck& isCancelled_;
    const Hook& beforeWrite_;
    IntegerPCMDither dither_;
    std::int64_t writtenSamples_ = 0;
};

}  // namespace

void writeStreaming(std::int64_t sampleCount, const fs::path& destination, double sampleRate,
                    std::uint64_t ditherSeed, const CancelCheck& isCancelled, const Hook& beforePayloadWrite,
                    const Hook& beforeSynchronize, const std::function<void(const Consumer&)>& produce) {
    const std::vector<std::uint8_t> head = header(sampleCount, sampleRate, destination);
    // Staging sits in the destination's own folder because a rename cannot cross file systems. For
    // front.wav the name is .front.wav.limiter-, a fresh UUID and .tmp.
    const fs::path staging =
        destination.parent_path() / ("." + destination.filename().string() + ".limiter-" + makeUUIDString() + ".tmp");
    // Renamed into place as it is: the user's umask decides its mode from the start.
    UniqueFd fd(::open(staging.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!fd.valid()) throw VadeziUpmixError::writeFailed(vadeziFileName(destination));
    // Device and inode identify the created file, so that removeStaging can recognise it later.
    struct ::stat made {};
    if (::fstat(fd.get(), &made) != 0) {
        fd.reset();
        ::unlink(staging.c_str());
        throw VadeziUpmixError::writeFailed(vadeziFileName(destination));
    }
    const auto removeStaging = [&] {
        fd.reset();
        // Only the file this call made: another one put at the name stays.
        struct ::stat now {};
        if (::lstat(staging.c_str(), &now) == 0 && now.st_dev == made.st_dev && now.st_ino == made.st_ino)
            ::unlink(staging.c_str());
    };
    try {
        vadeziAsWriteFailure([&] {
            writeBytes(fd.get(), head);
            VadeziStreamingWAVPayloadSink sink(fd.get(), sampleCount, isCancelled, beforePayloadWrite,
                                               channelDither(ditherSeed));
            // The consumer refers to the local sink, so the producer may call it only until
            // produce returns.
            produce([&](std::span<const double> block) { sink.consume(block); });
            // The sink refuses surplus samples and this catches missing ones, so the sizes already
            // written in the header match the payload.
            if (sink.writtenSamples() != sampleCount) throw VadeziUpmixError::writeFailed(vadeziFileName(destination));
            if (beforeSynchronize) beforeSynchronize();
            syncDescriptor(fd.get());
            // The descriptor is released first so that cleanup does not close the same number
            // again. Closing by hand lets a late write error stop the rename.
            if (::close(fd.release()) != 0) throw std::system_error(errno, std::generic_category(), "close");
            // An existing destination makes the rename fail instead of being replaced.
            if (::renameat2(AT_FDCWD, staging.c_str(), AT_FDCWD, destination.c_str(), RENAME_NOREPLACE) != 0)
                throw VadeziUpmixError::writeFailed(vadeziFileName(destination));
        });
    } catch (...) {
        removeStaging();
        throw;
    }
}

// A read-only descriptor is enough, since fsync flushes the file's data whichever descriptor wrote
// it. Failures leave as system_error, which the caller translates.
void synchronisiere(const fs::path& file) {
    UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) throw std::system_error(errno, std::generic_category(), file.string());
    syncDescriptor(fd.get());
}

}  // namespace tarvello::VadeziWAVWriter
