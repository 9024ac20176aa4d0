/*
 * Turns the little-endian 24-bit codes of a written channel file back into doubles and gathers
 * peak and full-scale counts on the way. Two readers share the decoder. One loads the file whole
 * and decodes as much of the sample chunk as is present; the other walks the chunks through a
 * descriptor, streams fixed blocks into optional energy meters and rejects a sample chunk that is
 * cut short. Both step over chunks until they meet "data".
 */
#include "VadeziMixer/Export/VadeziWrittenWAV.h"

#include <cerrno>
#include <cmath>
#include <cstring>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>

#include "Platform/Files/FileOps.h"
#include "VadeziMixer/Engine/VadeziLeqMMeter.h"
#include "VadeziMixer/Engine/VadeziPreferences.h"
#include "VadeziMixer/Engine/VadeziUpmixError.h"
#include "VadeziMixer/Export/VadeziExportErrors.h"
#include "VadeziMixer/VadeziQC/VadeziQCReport.h"

namespace tarvello::VadeziWrittenWAV {

namespace fs = std::filesystem;

namespace {

constexpr std::int64_t measureBlock = 65536;

struct SampleTally {
    double peak = 0;
    std::int64_t clipped = 0;

    // Builds one sample from three bytes and updates the running figures, so each sample must pass
    // through exactly once. Bytes 00 00 80 give 0x800000, which becomes -8388608 and decodes to
    // -1.0; FF FF 7F gives 8388607, just below 1.0.
    double decode(const std::uint8_t* b) {
        std::int32_t code = std::int32_t(std::uint32_t(b[0]) | (std::uint32_t(b[1]) << 8) | (std::uint32_t(b[2]) << 16));
        // Sign extension from 24 to 32 bits: FF FF FF is 16777215, minus 16777216 leaves -1.
        if (code & 0x800000) code -= 0x1000000;
        // Both end codes count, so a sample that lands exactly on full scale is tallied as well.
        if (code == 8388607 || code == -8388608) ++clipped;
        const double value = double(code) / 8388608.0;
        peak = std::max(peak, std::abs(value));
        return value;
    }
};

// Assembled byte by byte because chunk fields can sit at unaligned offsets, and so that the host's
// byte order does not matter.
std::uint32_t le32(const std::uint8_t* b) {
    return std::uint32_t(b[0]) | (std::uint32_t(b[1]) << 8) | (std::uint32_t(b[2]) << 16) | (std::uint32_t(b[3]) << 24);
}

VadeziUpmixError headerUnreadable() {
    return VadeziUpmixError::writeFailed(VadeziLocalization::text("vadezi.error.wavHeaderUnreadable"));
}

// Reads exactly `size` bytes; false at a short read. Throws std::system_error on a read error.
bool readExactly(int fd, std::uint8_t* into, std::size_t size) {
    std::size_t done = 0;
    while (done < size) {
        const ssize_t got = ::read(fd, into + done, size - done);
        if (got < 0) {
            // A signal may interrupt the read before any byte arrives; retrying keeps that from
            // being reported as a failure.
            if (errno == EINTR) continue;
            throw std::system_error(errno, std::generic_category(), "read");
        }
        if (got == 0) return false;
        done += std::size_t(got);
    }
    return true;
}

}  // namespace

Decoded readMono24(const fs::path& url) {
    std::string bytes;
    {
        // The inner scope closes the descriptor before decoding starts; only the bytes are needed
        // from then on.
        int error = 0;
        UniqueFd fd(::open(url.c_str(), O_RDONLY | O_CLOEXEC));
        if (!fd.valid()) throw VadeziUpmixError::writeFailed(vadeziErrnoDescription(errno));
        auto all = readAll(fd.get(), std::size_t(-1), &error);
        if (!all) throw VadeziUpmixError::writeFailed(vadeziErrnoDescription(error));
        bytes = std::move(*all);
    }
    const auto* b = reinterpret_cast<const std::uint8_t*>(bytes.data());
    const std::size_t length = bytes.size();
    // 45 is the 44-byte header plus one byte, so a file holding nothing but a header is refused
    // here.
    if (length < 45 || std::memcmp(b, "RIFF", 4) != 0 || std::memcmp(b + 8, "WAVE", 4) != 0) throw headerUnreadable();
    std::uint64_t p = 12;
    while (true) {
        if (length < p + 8)
            throw VadeziUpmixError::writeFailed(VadeziLocalization::text("vadezi.error.wavDataMissing"));
        const std::uint32_t size = le32(b + p + 4);
        if (std::memcmp(b + p, "data", 4) == 0) break;
        // Chunks are padded to even length: a size of 5 advances 8 + 5 + 1 = 14 bytes. The 64-bit
        // sum cannot wrap for a size near 4 GiB.
        p += 8 + std::uint64_t(size) + (size & 1);
    }
    const std::uint64_t start = p + 8;
    // The declared size is capped at the file's real end, and the division drops a trailing
    // partial sample: 10 bytes give 3 samples.
    const std::uint64_t end = std::min<std::uint64_t>(start + le32(b + p + 4), length);
    const std::uint64_t n = (end - start) / 3;
    Decoded decoded;
    SampleTally tally;
    decoded.samples.reserve(std::size_t(n));
    for (std::uint64_t i = 0; i < n; ++i) decoded.samples.push_back(tally.decode(b + start + 3 * i));
    decoded.peak = tally.peak;
    decoded.clippedSamples = tally.clipped;
    return decoded;
}

Measurement measureMono24(const fs::path& url, const VadeziWeightingFilter* weighting,
                          std::optional<double> lowBandSampleRate, const std::function<bool()>& isCancelled) {
    const std::string name = vadeziFileName(url);
    UniqueFd fd(::open(url.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) throw VadeziUpmixError::writeFailed(name);
    return vadeziAsWriteFailure([&] {
        std::uint8_t head[12];
        if (!readExactly(fd.get(), head, 12)) throw VadeziUpmixError::writeFailed(name);
        if (std::memcmp(head, "RIFF", 4) != 0 || std::memcmp(head + 8, "WAVE", 4) != 0) throw headerUnreadable();
        std::uint32_t size = 0;
        while (true) {
            std::uint8_t chunk[8];
            // Seeking beyond the end of the file can succeed, so a file without a "data" chunk is
            // noticed here, as a short read.
            if (!readExactly(fd.get(), chunk, 8)) throw VadeziUpmixError::writeFailed(name);
            size = le32(chunk + 4);
            if (std::memcmp(chunk, "data", 4) == 0) break;
            const off_t here = ::lseek(fd.get(), 0, SEEK_CUR);
            if (here < 0) throw std::system_error(errno, std::generic_category(), "lseek");
            if (::lseek(fd.get(), here + off_t(size) + off_t(size & 1), SEEK_SET) < 0)
                throw std::system_error(errno, std::generic_category(), "lseek");
        }
        // Stricter than the whole-file reader: a size of 10 bytes is refused instead of rounded
        // down to 3 samples.
        if (size % 3 != 0) throw VadeziUpmixError::writeFailed(name);
        std::optional<VadeziWeightingEnergyStream> weighted;
        if (weighting) weighted.emplace(*weighting);
        std::optional<VadeziLowBandEnergyStream> lowBand;
        if (lowBandSampleRate) lowBand.emplace(*lowBandSampleRate);
        Measurement result;
        result.sampleCount = std::int64_t(size / 3);
        std::int64_t remaining = result.sampleCount;
        std::vector<double> block(static_cast<std::size_t>(measureBlock));
        std::vector<std::uint8_t> bytes;
        SampleTally tally;
        while (remaining > 0) {
            if (isCancelled && isCancelled()) throw VadeziUpmixError::cancelled();
            // 100000 samples are read as 65536 and then 34464; the span below covers only k
            // values, so leftovers of the previous block never reach the meters.
            const std::int64_t k = std::min(remaining, measureBlock);
            bytes.resize(std::size_t(k * 3));
            if (!readExactly(fd.get(), bytes.data(), bytes.size())) throw VadeziUpmixError::writeFailed(name);
            for (std::int64_t j = 0; j < k; ++j) block[std::size_t(j)] = tally.decode(bytes.data() + 3 * j);
            const std::span<const double> values(block.data(), std::size_t(k));
            if (weighted) weighted->add(values);
            if (lowBand) lowBand->add(values);
            remaining -= k;
        }
        result.peak = tally.peak;
        result.clippedSamples = tally.clipped;
        // The meters are closed only after the last block; a figure that was not asked for stays
        // an empty optional.
        if (weighted) result.weightedMeanSquare = weighted->finishMeanSquare();
        if (lowBand) result.lowBandEnergy = lowBand->meanEnergy();
        return result;
    });
}

}  // namespace tarvello::VadeziWrittenWAV
