/*
 * Walks the chunks of an AIFF or AIFF-C file to learn the format, place and length of its sound,
 * and feeds what it finds to the shared PCM reader. The walk collects facts in whatever order the
 * chunks come and judges them together only after the last one, so a file that fails a check
 * yields an empty or partly filled Header instead of an error. Callers with an open file get that
 * Header directly, while callers with a path go through aiffReader, which is built around the same
 * walk. No state is kept between calls apart from constant tables.
 */
#include "Tarvello/Media/AIFFPCMInspector.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "Tarvello/Media/MediaReadHandle.h"
#include "Tarvello/Media/PCMSampleData.h"

namespace tarvello {
namespace {

bool isASCII(const std::uint8_t* p) {
    return std::all_of(p, p + 4, [](std::uint8_t b) { return b <= 0x7F; });
}

// Compares exactly four bytes and looks for no terminator, so both pointers need four readable
// bytes. Case and blanks count: "raw " matches only with its trailing space.
bool equals(const std::uint8_t* p, const char* id) { return isASCII(p) && std::memcmp(p, id, 4) == 0; }

// Walks the chunks of the opened file once for everything its header tells.
AIFFPCMInspector::Header walkAIFF(const OpenedFilePtr& file) {
    AIFFPCMInspector::Header result;
    auto handle = std::optional(MediaReadHandle::over(file));
    auto header = handle->tryRead(12);
    if (!header || header->size() != 12 || !equals(header->data(), "FORM")) return result;
    const bool isAIFC = equals(header->data() + 8, "AIFC");
    if (!isAIFC && !equals(header->data() + 8, "AIFF")) return result;

    // Plain AIFF holds big-endian integers and starts out accepted. An AIFF-C becomes accepted
    // only through the coding type in its COMM chunk.
    bool accepted = !isAIFC, littleEndian = false, floatCoded = false;
    // The bits a sample takes on disk where the sound is stored uncompressed:
    // also float and the other integer codings, which only the decoder reads.
    // 0 while no coding is known.
    std::uint16_t wordBits = 0;
    std::optional<std::uint16_t> channels, bitDepth;
    std::optional<std::uint32_t> frames;
    std::optional<double> sampleRate;
    std::optional<std::uint64_t> dataOffset, dataByteCount;

    while (true) {
        auto chunk = handle->tryRead(8);
        // Running out of chunk headers is the normal end of the walk, and what was gathered so far
        // is judged below.
        if (!chunk || chunk->size() < 8) break;
        const std::uint8_t* id = chunk->data();
        // Held in 64 bits so that adding the pad byte or the sound offset to a size near
        // 0xFFFFFFFF cannot wrap.
        const std::uint64_t size = readBE32(chunk->data() + 4);
        // Noted before the body is read, so the seek at the foot of the loop lands on the next
        // chunk however much a branch consumed.
        auto bodyStart = handle->tryPosition();
        if (!bodyStart) return result;

        if (equals(id, "COMM")) {
            // At most 22 bytes are used; the cap of 64 keeps a huge stated size from causing a
            // huge read.
            auto body = handle->tryRead(static_cast<std::size_t>(std::min<std::uint64_t>(size, 64)));
            if (!body || body->size() < 18) return result;
            const std::uint8_t* b = body->data();
            channels = readBE16(b);
            frames = readBE32(b + 2);
            bitDepth = readBE16(b + 6);
            sampleRate = AIFFPCMInspector::extendedToDouble(b + 8);
            wordBits = *bitDepth;
            if (isAIFC) {
                // The four-byte coding type follows the 18 bytes that both kinds of file share.
                if (body->size() < 22) return result;
                const std::uint8_t* type = b + 18;
                accepted = equals(type, "NONE") || equals(type, "twos") || equals(type, "sowt");
                littleEndian = equals(type, "sowt");
                floatCoded = equals(type, "fl32") || equals(type, "FL32") || equals(type, "fl64") || equals(type, "FL64");
                // A coding of fixed width overrides the depth stated in COMM. An unknown coding
                // sets 0, which fails the range check after the loop, so neither a shortfall nor
                // float words are worked out for it.
                if (equals(type, "fl32") || equals(type, "FL32") || equals(type, "in32") || equals(type, "23ni"))
                    wordBits = 32;
                else if (equals(type, "fl64") || equals(type, "FL64"))
                    wordBits = 64;
                else if (equals(type, "in24") || equals(type, "42ni"))
                    wordBits = 24;
                else if (!accepted && !equals(type, "raw "))
                    wordBits = 0;
            }
        } else if (equals(id, "CHAN") && !dataOffset) {
            // After the sound's chunk it is read once the sound is found.
            auto body = handle->tryRead(static_cast<std::size_t>(std::min<std::uint64_t>(size, 12)));
            if (body && body->size() == 12) {
                // Descriptions take 20 bytes each after a 12-byte start. With a size of 32 and 2
                // announced, 12 + 40 exceeds 32, so the pair becomes 2 announced and 1 held.
                const std::uint64_t announced = readBE32(body->data() + 8);
                if (12 + 20 * announced > size)
                    result.layoutOverrun = std::pair{std::uint32_t(announced), std::uint32_t((size - 12) / 20)};
            }
        } else if (equals(id, "SSND")) {
            if (size < 8) return result;
            auto body = handle->tryRead(8);
            if (!body || body->size() < 8) return result;
            const std::uint64_t offset = readBE32(body->data());
            // The sound starts after two 32-bit fields and this offset. Together with the test for
            // size below 8, this keeps the byte count computed below from wrapping under zero.
            if (offset > size - 8) return result;
            std::uint64_t start = 0;
            if (__builtin_add_overflow(*bodyStart, 8 + offset, &start)) return result;
            dataOffset = start;
            dataByteCount = size - 8 - offset;
        }

        // Chunks are padded to an even length that their size leaves out: a size of 5 moves on by
        // 6.
        std::uint64_t next = 0;
        if (__builtin_add_overflow(*bodyStart, size + (size & 1), &next) || !handle->trySeek(next))
            return result;
    }

    // These limits hold for every coding. They put bytesPerFrame between 1 and 256, so the
    // divisions below never meet zero and the product with a 32-bit frame count fits 64 bits. A
    // layoutOverrun already found survives any of these returns.
    if (wordBits < 1 || wordBits > 64) return result;
    if (!channels || *channels < 1 || *channels > 32) return result;
    if (!frames || *frames == 0) return result;
    if (!sampleRate || !std::isfinite(*sampleRate) || *sampleRate < 1 || *sampleRate > 384000) return result;
    if (!dataOffset || !dataByteCount) return result;
    auto fileSize = handle->trySeekToEnd();
    if (!fileSize) return result;
    const std::uint64_t bytesPerFrame = static_cast<std::uint64_t>(*channels) * ((wordBits + 7u) / 8u);
    // A cut copy holds fewer frames than its COMM chunk states.
    const auto cut = [&](std::uint64_t presentBytes) {
        // Partial frames are dropped. At 48000 Hz with 4 bytes a frame, 480000 stated frames and
        // 960000 bytes present give 10 seconds stated and 5 present.
        result.shortfall = pcm::Shortfall{double(*frames) / *sampleRate,
                                          double(presentBytes / bytesPerFrame) / *sampleRate};
        return result;
    };
    std::uint64_t end = 0;
    if (__builtin_add_overflow(*dataOffset, *dataByteCount, &end)) return result;
    // The file's end is tested before the chunk's own size, because a cut file may still state the
    // full size in its SSND header. If the file ends before the sound begins, 0 bytes are present.
    if (end > *fileSize) return cut(*fileSize > *dataOffset ? std::min(*dataByteCount, *fileSize - *dataOffset) : 0);
    if (*dataByteCount < bytesPerFrame * *frames) return cut(*dataByteCount);
    if (floatCoded) result.floatWords = pcm::FloatWords{*dataOffset, *dataByteCount, wordBits, false};
    // Only the integer codings are read from the bytes here.
    if (!accepted) return result;
    // A 12-bit file passes the range check above but stops here, so it can report a shortfall yet
    // gives no Info.
    if (!bitDepth || (*bitDepth != 8 && *bitDepth != 16 && *bitDepth != 24 && *bitDepth != 32)) return result;

    AIFFPCMInspector::Info info;
    info.sampleRate = *sampleRate;
    info.channels = *channels;
    info.bitDepth = *bitDepth;
    info.sampleFrames = *frames;
    info.dataOffset = *dataOffset;
    info.dataByteCount = *dataByteCount;
    info.littleEndian = littleEndian;
    result.info = info;
    return result;
}

std::optional<AIFFPCMInspector::Info> inspectAIFF(const std::filesystem::path& url) {
    // A name no AIFF goes by is not opened.
    if (!AIFFPCMInspector::supportedExtensions().count(pcm::lowercasedExtension(url))) return std::nullopt;
    // Only std::system_error becomes an absent result here; anything else thrown goes on to the
    // caller.
    try {
        return walkAIFF(OpenedFile::open(url)).info;
    } catch (const std::system_error&) {
        return std::nullopt;
    }
}

pcm::SoundData aiffSoundData(const AIFFPCMInspector::Info& info) {
    // The values go in by position, so their order has to match that of SoundData.
    return {info.sampleRate, info.channels,      info.bitDepth,
            info.sampleFrames, info.dataOffset, info.dataByteCount,
            info.littleEndian ? pcm::SampleCoding::aiffLittleEndian : pcm::SampleCoding::aiffBigEndian};
}

const pcm::HeaderReader<AIFFPCMInspector::Info> aiffReader{inspectAIFF, aiffSoundData};

}  // namespace

// Entries are lower case because they are looked up with pcm::lowercasedExtension.
const std::set<std::string>& AIFFPCMInspector::supportedExtensions() {
    static const std::set<std::string> extensions{"aif", "aiff"};
    return extensions;
}

std::optional<double> AIFFPCMInspector::extendedToDouble(const std::uint8_t* b) noexcept {
    const bool negative = (b[0] & 0x80) != 0;
    const int exponent = ((b[0] & 0x7F) << 8) | b[1];
    std::uint64_t mantissa = 0;
    for (int i = 2; i < 10; ++i) mantissa = (mantissa << 8) | b[i];
    if (exponent == 0x7FFF) return std::nullopt;
    if (exponent == 0 && mantissa == 0) return 0.0;
    // The mantissa is an integer with 63 bits below its leading one, so the exponent bias of 16383
    // grows by 63 to 16446. For 44100 the exponent field is 16398 and the mantissa is 44100 x
    // 2^48; scaling by 2^-48 gives 44100.
    const double value = std::ldexp(static_cast<double>(mantissa), exponent - 16446);
    return negative ? -value : value;
}

std::optional<AIFFPCMInspector::Info> AIFFPCMInspector::inspect(const std::filesystem::path& url) noexcept {
    return aiffReader.inspect(url);
}

AIFFPCMInspector::Header AIFFPCMInspector::read(const OpenedFilePtr& file) noexcept {
    // The method is noexcept, so an exception that got out would end the program. A failure
    // therefore looks like a file with nothing to tell.
    try {
        Header header = walkAIFF(file);
        // A cut copy is one under any name (an AIFF-C's ".aifc"); its bytes
        // are read here only under the names the direct readers take.
        if (!supportedExtensions().count(pcm::lowercasedExtension(file->path()))) header.info.reset();
        return header;
    } catch (...) {
        return {};
    }
}

std::optional<double> AIFFPCMInspector::leadingSilence(const std::filesystem::path& url, double window) noexcept {
    return aiffReader.silence(url, window);
}

std::optional<std::pair<AIFFPCMInspector::Info, std::vector<float>>> AIFFPCMInspector::readSamples(
    const std::filesystem::path& url, std::int64_t maximumBytes) noexcept {
    return aiffReader.samples(url, maximumBytes);
}

bool AIFFPCMInspector::streamFrames(const std::filesystem::path& url, std::int64_t maximumBytes,
                                    std::size_t chunkFrames,
                                    const std::function<void(const Info&, std::span<const float>)>& take) {
    return aiffReader.stream(url, maximumBytes, chunkFrames, take);
}

pcm::SoundData AIFFPCMInspector::soundData(const Info& info) noexcept { return aiffSoundData(info); }

}  // namespace tarvello
