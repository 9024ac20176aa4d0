/*
 * Turns raw PCM bytes into floats, singly or in bulk, and builds on that a scan for leading
 * silence and two direct reads of small files. Both direct reads pass the same gate, then fetch
 * blocks by position, cut them to whole frames and convert them; one collects the samples, the
 * other lends each run to a callback. The scan fetches its window in one piece and decodes sample
 * by sample, so that it can stop at the first loud enough one.
 */
#include "Tarvello/Media/PCMSampleData.h"

#include <algorithm>
#include <bit>
#include <cctype>
#include <cmath>
#include <cstring>
#include <string>

#include <cerrno>
#include <system_error>

#include <tmmintrin.h>
#include <unistd.h>

#include "Platform/Files/FileOps.h"
#include "Platform/Files/OpenedFile.h"
#include "Platform/Text/AsciiCase.h"
#include "Tarvello/Media/MediaReadHandle.h"

// The bulk conversion copies little-endian file words straight into native integers and floats,
// which would come out byte-swapped on a big-endian machine.
static_assert(std::endian::native == std::endian::little, "float samples are taken as little-endian words");

namespace tarvello::pcm {
namespace {

// Bytes read and converted at once by the direct read: few system calls, and
// the bytes are still in the cache when they are converted.
constexpr std::uint64_t directReadBlockBytes = 262144;

// Rounds up to whole bytes, so 20 bits take (20 + 7) / 8 = 3. The floor of 1 keeps a depth of 0
// from giving a zero that callers would divide by.
std::uint64_t bytesPerSample(std::int64_t bitDepth) {
    return static_cast<std::uint64_t>(std::max<std::int64_t>(1, (bitDepth + 7) / 8));
}

bool littleEndian(SampleCoding coding) { return coding != SampleCoding::aiffBigEndian; }

// Shifts bytes in from the most significant down: 01 02 gives 0x0201 as little-endian and 0x0102
// as big-endian. The result is not sign-extended; callers cast or shift for that.
std::uint32_t assemble(const std::uint8_t* p, int count, bool little) {
    std::uint32_t v = 0;
    for (int i = 0; i < count; ++i) {
        std::uint32_t b = p[little ? count - 1 - i : i];
        v = (v << 8) | b;
    }
    return v;
}

// Reads `count` bytes at `offset`; nothing on a failure or when none arrive.
std::optional<std::vector<std::uint8_t>> readRange(const std::filesystem::path& path, std::uint64_t offset,
                                                   std::uint64_t count) {
    auto handle = MediaReadHandle::open(path);
    if (!handle || !handle->trySeek(offset)) return std::nullopt;
    auto bytes = handle->tryRead(static_cast<std::size_t>(count));
    // Only an empty result is refused, so the caller must work out its frames from the size it
    // gets, not from the size it asked for.
    if (!bytes || bytes->empty()) return std::nullopt;
    return bytes;
}

}  // namespace

std::optional<float> decodeSample(const std::uint8_t* p, std::int64_t bitDepth, SampleCoding coding) {
    const bool little = littleEndian(coding);
    if (coding == SampleCoding::wavFloat) {
        if (bitDepth != 32) return std::nullopt;
        // The word's bits are taken over unchanged, neither scaled nor clamped, so a float beyond
        // full scale stays as it is.
        std::uint32_t bits = assemble(p, 4, true);
        float f;
        std::memcpy(&f, &bits, sizeof f);
        return f;
    }
    switch (bitDepth) {
    case 8:
        // Unsigned bytes are centred on 128: 0 gives -1, 128 gives 0 and 255 gives 127/128.
        if (coding == SampleCoding::wavInteger) return static_cast<float>((static_cast<int>(p[0]) - 128) * 0x1p-7);
        return static_cast<float>(static_cast<std::int8_t>(p[0]) * 0x1p-7);
    case 16:
        return static_cast<float>(static_cast<std::int16_t>(assemble(p, 2, little)) * 0x1p-15);
    case 24: {
        // Moves the 24-bit sign into bit 31, then shifts back arithmetically to spread it:
        // 0xFFFFFF becomes 0xFFFFFF00, then -1.
        std::int32_t v = static_cast<std::int32_t>(assemble(p, 3, little) << 8) >> 8;
        return static_cast<float>(v * 0x1p-23);
    }
    case 32:
        // The product is formed in double, where it is exact, so the value is rounded just once,
        // on the way to float.
        return static_cast<float>(static_cast<std::int32_t>(assemble(p, 4, little)) * 0x1p-31);
    default:
        return std::nullopt;
    }
}

namespace {

// Must be true before convert24Shuffled is called, as a processor without these instructions
// cannot run it. The answer is found once and kept.
bool hasByteShuffle() {
    static const bool has = __builtin_cpu_supports("ssse3");
    return has;
}

// Four samples of 24 bits per shuffle, each moved into the top three bytes of
// a 32-bit lane, as the decoder widens them; exact in single precision. Stops
// where a 16-byte load would reach past the samples; answers the samples done.
__attribute__((target("ssse3"))) std::size_t convert24Shuffled(const std::uint8_t* in, std::size_t count,
                                                               float* out) {
    // An index of -1 writes a zero byte, so the bytes 01 02 03 become the lane 0x03020100, the
    // sample times 256 with its sign in bit 31. The last four bytes loaded are not used.
    const __m128i order = _mm_setr_epi8(-1, 0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11);
    const __m128 scale = _mm_set1_ps(0x1p-31f);
    std::size_t i = 0;
    // A load covers 16 bytes, more than five samples, so six must remain even though four are
    // converted. With 10 samples the loop runs at 0 and 4 and returns 8; with 9 it returns 4.
    for (; i + 6 <= count; i += 4, in += 12) {
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in));
        const __m128i words = _mm_shuffle_epi8(bytes, order);
        _mm_storeu_ps(out + i, _mm_mul_ps(_mm_cvtepi32_ps(words), scale));
    }
    return i;
}

}  // namespace

// The input must hold `count` whole samples and `out` room for as many floats. Each branch has to
// agree with decodeSample, so a change to one scaling needs the same change there.
void convertSamples(const std::uint8_t* in, std::size_t count, std::int64_t bitDepth, SampleCoding coding,
                    float* out) {
    const bool little = littleEndian(coding);
    const bool integer = coding != SampleCoding::wavFloat;
    // The decoder widens integers to 32 bits and the float conversion scales
    // them by 2^-31 in single precision: exact up to 24 bits, rounded to
    // nearest at 32, as decodeSample gives them.
    if (!integer) {
        // Float words are copied bit for bit; a float depth other than 32 is written as silence,
        // so `out` is filled either way.
        if (bitDepth == 32) std::memcpy(out, in, count * sizeof(float));
        else std::fill_n(out, count, 0.0f);
    } else if (bitDepth == 8) {
        // Plain loops the compiler widens into vectors.
        if (coding == SampleCoding::wavInteger)
            for (std::size_t i = 0; i < count; ++i) out[i] = static_cast<float>(int{in[i]} - 128) * 0x1p-7f;
        else
            for (std::size_t i = 0; i < count; ++i) out[i] = static_cast<float>(static_cast<std::int8_t>(in[i])) * 0x1p-7f;
    } else if (little && bitDepth == 16) {
        // Eight samples at a time, each widened with its sign; exact.
        const __m128 scale = _mm_set1_ps(0x1p-15f);
        std::size_t i = 0;
        for (; i + 8 <= count; i += 8, in += 16) {
            const __m128i words = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in));
            // Pairing each word with itself fills both halves of a 32-bit lane, and the arithmetic
            // shift leaves the word with its sign: 0x8000 becomes 0x80008000, then -32768, which
            // scales to -1.
            const __m128i low = _mm_srai_epi32(_mm_unpacklo_epi16(words, words), 16);
            const __m128i high = _mm_srai_epi32(_mm_unpackhi_epi16(words, words), 16);
            _mm_storeu_ps(out + i, _mm_mul_ps(_mm_cvtepi32_ps(low), scale));
            _mm_storeu_ps(out + i + 4, _mm_mul_ps(_mm_cvtepi32_ps(high), scale));
        }
        // The up to seven samples left over, or all of a shorter input.
        for (; i < count; ++i, in += 2) {
            std::int16_t v;
            std::memcpy(&v, in, 2);
            out[i] = static_cast<float>(v) * 0x1p-15f;
        }
    } else if (little && bitDepth == 24) {
        // Four bytes at a time, the top one dropped: one load per sample, and
        // the last sample alone is assembled so that nothing past it is read.
        std::size_t i = 0;
        if (hasByteShuffle()) {
            // The shuffle advanced only its own copy of the pointer, so this one is moved past the
            // samples done: 8 samples are 24 bytes.
            i = convert24Shuffled(in, count, out);
            in += 3 * i;
        }
        // The load takes in the first byte of the next sample, and the shift pushes it out: 01 02
        // 03 04 loads as 0x04030201 and becomes 0x03020100. This needs a following sample, hence i
        // + 1.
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
    } else if (little && bitDepth == 32) {
        for (std::size_t i = 0; i < count; ++i, in += 4) {
            std::int32_t v;
            std::memcpy(&v, in, 4);
            // The conversion to float rounds; scaling by a power of two after it adds no further
            // error.
            out[i] = static_cast<float>(v) * 0x1p-31f;
        }
    } else if (bitDepth == 16) {
        for (std::size_t i = 0; i < count; ++i, in += 2)
            out[i] = static_cast<float>(static_cast<std::int16_t>((in[0] << 8) | in[1])) * 0x1p-15f;
    } else if (bitDepth == 24) {
        for (std::size_t i = 0; i < count; ++i, in += 3) {
            // The first byte is the highest here: 01 02 03 becomes 0x01020300, again the sample
            // times 256.
            const std::uint32_t u = (std::uint32_t{in[0]} << 24) | (std::uint32_t{in[1]} << 16) |
                                    (std::uint32_t{in[2]} << 8);
            out[i] = static_cast<float>(static_cast<std::int32_t>(u)) * 0x1p-31f;
        }
    } else if (bitDepth == 32) {
        for (std::size_t i = 0; i < count; ++i, in += 4)
            out[i] = static_cast<float>(static_cast<std::int32_t>(assemble(in, 4, false))) * 0x1p-31f;
    } else {
        // An integer depth with no branch above, such as 20, yields silence rather than leaving
        // `out` unset.
        std::fill_n(out, count, 0.0f);
    }
}

std::optional<double> leadingSilence(const std::filesystem::path& path, const SoundData& data, double window) {
    // Written as a negation so that a NaN window is refused too.
    if (!(window > 0)) return std::nullopt;
    // Rounded up, so a window that ends inside a frame includes that frame.
    const double wanted = std::ceil(data.sampleRate * window);
    if (!std::isfinite(wanted) || !std::isnormal(wanted) || wanted <= 0) return std::nullopt;
    // Beyond the file's own frames the count is limited anyway; this also keeps the cast defined.
    std::uint64_t frames = wanted >= static_cast<double>(data.sampleFrames) ? data.sampleFrames
                                                                            : static_cast<std::uint64_t>(wanted);
    const std::uint64_t sampleBytes = bytesPerSample(data.bitDepth);
    const std::uint64_t frameBytes = static_cast<std::uint64_t>(data.channels) * sampleBytes;
    if (frameBytes == 0) return std::nullopt;
    std::uint64_t bytes = 0;
    if (__builtin_mul_overflow(frames, frameBytes, &bytes)) return std::nullopt;
    bytes = std::min(bytes, data.dataByteCount);
    // A window over the byte limit is refused, not shortened: an answer for less than was asked
    // could pass for the whole window's.
    if (bytes < 1 || bytes > leadingSilenceByteLimit) return std::nullopt;

    auto buffer = readRange(path, data.dataOffset, bytes);
    if (!buffer) return std::nullopt;
    // Clamping to the data size or a short read can leave part of a frame at the end; the division
    // drops it.
    const std::uint64_t framesRead = buffer->size() / frameBytes;
    if (framesRead < 1) return std::nullopt;
    for (std::uint64_t i = 0; i < framesRead; ++i) {
        for (std::int64_t j = 0; j < data.channels; ++j) {
            auto sample = decodeSample(buffer->data() + i * frameBytes + static_cast<std::uint64_t>(j) * sampleBytes,
                                       data.bitDepth, data.coding);
            // One channel reaching the threshold ends the scan, and the time is that of its frame:
            // frame 4800 at 48 kHz gives 0.1 s.
            if (sample && std::fabs(*sample) >= 0.001f) return static_cast<double>(i) / data.sampleRate;
        }
    }
    // Silence throughout gives the length actually scanned, not an absent value.
    return static_cast<double>(framesRead) / data.sampleRate;
}

namespace {

// Admitting only one or two channels also keeps the frame size above zero for the divisions in
// both direct reads. A negative maximum is refused before the cast, which would turn it into a
// huge limit.
bool readsDirectly(const SoundData& data, std::int64_t maximumBytes) {
    if (data.sampleRate != 44100.0 && data.sampleRate != 48000.0) return false;
    if (data.channels != 1 && data.channels != 2) return false;
    return data.dataByteCount != 0 && maximumBytes >= 0 &&
           data.dataByteCount <= static_cast<std::uint64_t>(maximumBytes);
}

// Up to `wanted` bytes at `offset` into `into`: fewer only where the file
// ends; nothing on a read error.
std::optional<std::size_t> readAt(int fd, std::uint8_t* into, std::size_t wanted, std::uint64_t offset) {
    std::size_t held = 0;
    while (held < wanted) {
        // pread names its own offset and leaves the descriptor's position alone, so an already
        // opened file can be read without disturbing it. It may return less than asked, so the
        // loop requests the rest.
        const ssize_t got = ::pread(fd, into + held, wanted - held, static_cast<off_t>(offset + held));
        // A signal interrupted the call before it read anything; the same request is made again.
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return std::nullopt;
        if (got == 0) break;
        held += static_cast<std::size_t>(got);
    }
    return held;
}

}  // namespace

std::optional<std::vector<float>> readSamples(const std::filesystem::path& path, const SoundData& data,
                                              std::int64_t maximumBytes) {
    if (!readsDirectly(data, maximumBytes)) return std::nullopt;
    UniqueFd fd;
    try {
        fd = openRegularFileForReading(path);
    } catch (const std::system_error&) {
        // A file that cannot be opened is reported as absent, like one the gate refuses.
        return std::nullopt;
    }
    const std::uint64_t sampleBytes = bytesPerSample(data.bitDepth);
    // Whole frames only, as the decoder delivers them: a torn last frame is dropped.
    const std::uint64_t frameBytes = sampleBytes * static_cast<std::uint64_t>(data.channels);
    // With 16-bit stereo, 1003 bytes hold 250 frames of 4 bytes, so reading ends 1000 bytes in.
    const std::uint64_t end = data.dataOffset + data.dataByteCount / frameBytes * frameBytes;
    // Read and converted a block at a time, each while its bytes are still in
    // the cache; a file shorter than its header says ends where its bytes end.
    std::vector<std::uint8_t> block(static_cast<std::size_t>(
        std::min<std::uint64_t>(end - data.dataOffset, std::max<std::uint64_t>(directReadBlockBytes / frameBytes, 1) * frameBytes)));
    // Sized once for all the header promises, which the gate has held to `maximumBytes`, and cut
    // at the end to what arrived.
    std::vector<float> samples(static_cast<std::size_t>((end - data.dataOffset) / sampleBytes));
    std::size_t count = 0;
    std::uint64_t offset = data.dataOffset;
    while (offset < end && count < samples.size()) {
        // The block's size is a multiple of the frame size, for 24-bit stereo 43690 * 6 = 262140
        // bytes, so no frame is split between two full blocks.
        const auto wanted = static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), end - offset));
        const auto held = readAt(fd.get(), block.data(), wanted, offset);
        // A read error discards what was converted so far, whereas an early end of the file keeps
        // it.
        if (!held) return std::nullopt;
        // Bytes are cut to whole frames, then counted as samples: 10 bytes of 16-bit stereo give
        // 8, thus 4 samples. The minimum keeps the conversion inside `samples`.
        const auto whole = std::min<std::size_t>(static_cast<std::size_t>(*held / frameBytes * frameBytes / sampleBytes),
                                                 samples.size() - count);
        convertSamples(block.data(), whole, data.bitDepth, data.coding, samples.data() + count);
        count += whole;
        offset += *held;
        // readAt comes back short only at the end of the file, so nothing more is to be had.
        if (*held < wanted) break;
    }
    if (count == 0) return std::nullopt;
    samples.resize(count);
    return samples;
}

bool streamFrames(const std::filesystem::path& path, const SoundData& data, std::int64_t maximumBytes,
                  std::size_t chunkFrames, const std::function<void(std::span<const float>)>& take) {
    // Checked before opening, so a file that does not qualify is never opened.
    if (!readsDirectly(data, maximumBytes) || chunkFrames == 0) return false;
    try {
        return streamFrames(*OpenedFile::open(path), data, maximumBytes, chunkFrames, take);
    } catch (const std::system_error&) {
        return false;
    }
}

bool streamFrames(const OpenedFile& file, const SoundData& data, std::int64_t maximumBytes, std::size_t chunkFrames,
                  const std::function<void(std::span<const float>)>& take) {
    // Repeated because callers with an opened file enter here directly.
    if (!readsDirectly(data, maximumBytes) || chunkFrames == 0) return false;
    const int fd = file.fd();
    const std::uint64_t sampleBytes = bytesPerSample(data.bitDepth);
    const auto channels = static_cast<std::uint64_t>(data.channels);
    const std::uint64_t frameBytes = sampleBytes * channels;
    // Rounded up to whole frames, since `end` below still includes a torn last frame: 1003 bytes
    // at 4 per frame need a block of 1004. A smaller chunk size sets the block instead.
    std::vector<std::uint8_t> block(static_cast<std::size_t>(std::min<std::uint64_t>(
        (data.dataByteCount + frameBytes - 1) / frameBytes * frameBytes, chunkFrames * frameBytes)));
    std::vector<float> samples(block.size() / sampleBytes);
    std::uint64_t offset = data.dataOffset;
    const std::uint64_t end = data.dataOffset + data.dataByteCount;
    bool handed = false;
    while (offset < end) {
        const auto wanted = static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), end - offset));
        const auto held = readAt(fd, block.data(), wanted, offset);
        if (!held) return false;
        // Drops the torn frame at the end of the data; its bytes are read but not converted.
        const auto frames = static_cast<std::size_t>(*held / frameBytes);
        if (frames == 0) break;
        const std::size_t count = frames * static_cast<std::size_t>(channels);
        convertSamples(block.data(), count, data.bitDepth, data.coding, samples.data());
        // The span points into a buffer the next round overwrites, so `take` must copy what it
        // wants to keep.
        take(std::span<const float>(samples.data(), count));
        handed = true;
        offset += *held;
        if (*held < wanted) break;
    }
    // True once at least one run was handed over, even if the file ended before its stated size;
    // false if it held no whole frame.
    return handed;
}

// Only the last extension counts: "a.b.WAV" gives "wav", and a name without one gives an empty
// string.
std::string lowercasedExtension(const std::filesystem::path& path) {
    std::string ext = path.extension().string();
    if (!ext.empty() && ext.front() == '.') ext.erase(0, 1);
    return ascii::lowercased(ext);
}

}  // namespace tarvello::pcm
