#include "Tarvello/Media/Loudness/PCMChunkReader.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <system_error>

#include <tmmintrin.h>
#include <unistd.h>

static_assert(std::endian::native == std::endian::little, "sample bytes are taken as little-endian words");

#include "Tarvello/Media/AIFFPCMInspector.h"
#include "Tarvello/Media/Export/AudioExportError.h"
#include "Tarvello/Media/WAVPCMInspector.h"

namespace tarvello::LoudnessAnalyzer {
namespace {

// Bytes asked of the file at once: few system calls, and the bytes are still
// in the cache when they are converted.
constexpr std::size_t kPCMReadBytes = 262144;

std::uint64_t pcmSampleBytes(std::int64_t bitDepth) { return static_cast<std::uint64_t>((bitDepth + 7) / 8); }

std::optional<pcm::SoundData> plainSoundData(const std::filesystem::path& file) {
    if (auto wav = WAVPCMInspector::inspect(file)) {
        // A frame size the header states otherwise, or a second format or data
        // chunk, could be read another way by the decoder.
        if (!wav->plainLayout ||
            wav->blockAlign != static_cast<std::uint64_t>(wav->channels) * pcmSampleBytes(wav->bitDepth))
            return std::nullopt;
        return WAVPCMInspector::soundData(*wav);
    }
    if (auto aiff = AIFFPCMInspector::inspect(file)) {
        const auto data = AIFFPCMInspector::soundData(*aiff);
        // The frame count and the sound data's length must tell the same length.
        if (data.dataByteCount != data.sampleFrames * static_cast<std::uint64_t>(data.channels) *
                                      pcmSampleBytes(data.bitDepth))
            return std::nullopt;
        return data;
    }
    return std::nullopt;
}

bool hasByteShuffle() {
    static const bool has = __builtin_cpu_supports("ssse3");
    return has;
}

// Four samples of 24 bits per shuffle, each moved into the top three bytes of
// a 32-bit lane, as the decoder widens them; exact in single precision. Stops
// where a 16-byte load would reach past the samples; answers the samples done.
__attribute__((target("ssse3"))) std::size_t convert24Shuffled(const std::uint8_t* in, std::size_t count,
                                                               float* out) {
    const __m128i order = _mm_setr_epi8(-1, 0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11);
    const __m128 scale = _mm_set1_ps(0x1p-31f);
    std::size_t i = 0;
    for (; i + 6 <= count; i += 4, in += 12) {
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in));
        const __m128i words = _mm_shuffle_epi8(bytes, order);
        _mm_storeu_ps(out + i, _mm_mul_ps(_mm_cvtepi32_ps(words), scale));
    }
    return i;
}

}  // namespace

void convertPCMSamples(const std::uint8_t* in, std::size_t count, std::int64_t bitDepth, pcm::SampleCoding coding,
                       float* out) {
    const bool little = coding != pcm::SampleCoding::aiffBigEndian;
    // The decoder widens integers to 32 bits and the float conversion scales
    // them by 2^-31 in single precision: exact up to 24 bits, rounded to
    // nearest at 32.
    if (coding == pcm::SampleCoding::wavFloat && bitDepth == 32) {
        std::memcpy(out, in, count * sizeof(float));
    } else if (coding != pcm::SampleCoding::wavFloat && little && bitDepth == 16) {
        // Eight samples at a time, each widened with its sign; exact.
        const __m128 scale = _mm_set1_ps(0x1p-15f);
        std::size_t i = 0;
        for (; i + 8 <= count; i += 8, in += 16) {
            const __m128i words = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in));
            const __m128i low = _mm_srai_epi32(_mm_unpacklo_epi16(words, words), 16);
            const __m128i high = _mm_srai_epi32(_mm_unpackhi_epi16(words, words), 16);
            _mm_storeu_ps(out + i, _mm_mul_ps(_mm_cvtepi32_ps(low), scale));
            _mm_storeu_ps(out + i + 4, _mm_mul_ps(_mm_cvtepi32_ps(high), scale));
        }
        for (; i < count; ++i, in += 2) {
            std::int16_t v;
            std::memcpy(&v, in, 2);
            out[i] = static_cast<float>(v) * 0x1p-15f;
        }
    } else if (coding != pcm::SampleCoding::wavFloat && little && bitDepth == 24) {
        // Four bytes at a time, the top one dropped: one load per sample, and
        // the last sample alone is assembled so that nothing past it is read.
        std::size_t i = 0;
        if (hasByteShuffle()) {
            i = convert24Shuffled(in, count, out);
            in += 3 * i;
        }
        for (; i + 1 < count; ++i, in += 3) {
            std::uint32_t u;
            std::memcpy(&u, in, 4);
            out[i] = static_cast<float>(static_cast<std::int32_t>(u << 8)) * 0x1p-31f;
        }
        if (i < count) {
            const std::uint32_t u = (std::uint32_t{in[0]} << 8) | (std::uint32_t{in[1]} << 16) |
                                    (std::uint32_t{in[2]} << 24);
            out[i] = static_cast<float>(static_cast<std::int32_t>(u)) * 0x1p-31f;
        }
    } else if (coding != pcm::SampleCoding::wavFloat && little && bitDepth == 32) {
        for (std::size_t i = 0; i < count; ++i, in += 4) {
            std::int32_t v;
            std::memcpy(&v, in, 4);
            out[i] = static_cast<float>(v) * 0x1p-31f;
        }
    } else {
        const std::uint64_t bytes = pcmSampleBytes(bitDepth);
        for (std::size_t i = 0; i < count; ++i, in += bytes)
            out[i] = pcm::decodeSample(in, bitDepth, coding).value_or(0.0f);
    }
}

std::unique_ptr<PCMChunkReader> PCMChunkReader::open(const std::filesystem::path& file, std::int64_t channels,
                                                     double sampleRate) {
    const auto data = plainSoundData(file);
    if (!data || data->channels != channels || data->sampleRate != sampleRate) return nullptr;
    return open(file, *data);
}

std::unique_ptr<PCMChunkReader> PCMChunkReader::open(const std::filesystem::path& file) {
    const auto data = plainSoundData(file);
    if (!data || data->channels < 1) return nullptr;
    return open(file, *data);
}

std::unique_ptr<PCMChunkReader> PCMChunkReader::open(const std::filesystem::path& file, const pcm::SoundData& data) {
    if (data.bitDepth != 8 && data.bitDepth != 16 && data.bitDepth != 24 && data.bitDepth != 32) return nullptr;
    UniqueFd fd;
    try {
        fd = openRegularFileForReading(file);
    } catch (const std::system_error&) {
        return nullptr;
    }
    return std::unique_ptr<PCMChunkReader>(new PCMChunkReader(std::move(fd), data));
}

PCMChunkReader::PCMChunkReader(UniqueFd fd, const pcm::SoundData& data)
    : fd_(std::move(fd)),
      data_(data),
      frameBytes_(static_cast<std::uint64_t>(data.channels) * pcmSampleBytes(data.bitDepth)),
      dataEnd_(data.dataOffset + data.dataByteCount / frameBytes_ * frameBytes_),
      position_(data.dataOffset),
      bytes_(std::max<std::size_t>(kPCMReadBytes / frameBytes_, 1) * frameBytes_) {}

bool PCMChunkReader::next(std::vector<float>& out, std::size_t frames) {
    const std::size_t wanted = std::min<std::uint64_t>(frames, bytes_.size() / frameBytes_) * frameBytes_;
    if (held_ < wanted && !fileEnded_ && position_ < dataEnd_) {
        std::memmove(bytes_.data(), bytes_.data() + taken_, held_);
        taken_ = 0;
        while (held_ < bytes_.size() && position_ < dataEnd_) {
            const std::size_t room = std::min<std::uint64_t>(bytes_.size() - held_, dataEnd_ - position_);
            const ssize_t got = ::pread(fd_.get(), bytes_.data() + held_, room, static_cast<off_t>(position_));
            if (got < 0) {
                if (errno == EINTR) continue;
                throw AudioExportError::failed(std::error_code(errno, std::generic_category()).message());
            }
            // A file cut short while it is read ends where its bytes end, as a decoder's reading does.
            if (got == 0) {
                fileEnded_ = true;
                break;
            }
            held_ += static_cast<std::size_t>(got);
            position_ += static_cast<std::uint64_t>(got);
        }
    }
    const std::size_t take = std::min(wanted, held_ / frameBytes_ * frameBytes_);
    if (take == 0) {
        out.clear();
        return false;
    }
    const auto count = static_cast<std::size_t>(take / pcmSampleBytes(data_.bitDepth));
    // The same length chunk after chunk: the vector's room is reused, never cleared.
    out.resize(count);
    convertPCMSamples(bytes_.data() + taken_, count, data_.bitDepth, data_.coding, out.data());
    taken_ += take;
    held_ -= take;
    framesRead_ += take / frameBytes_;
    return true;
}

}  // namespace tarvello::LoudnessAnalyzer
