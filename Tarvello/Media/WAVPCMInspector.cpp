#include "Tarvello/Media/WAVPCMInspector.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "Platform/Media/RiffCompaction.h"
#include "Platform/Media/SampleReader.h"
#include "Platform/Media/Wave64.h"
#include "Tarvello/Media/MediaReadHandle.h"
#include "Tarvello/Media/PCMSampleData.h"
#include "Tarvello/Media/WavMetadata.h"

namespace tarvello {
namespace {

// Four identifier bytes as text; empty when any byte is not ASCII.
std::string asciiIdentifier(const std::uint8_t* p) {
    for (int i = 0; i < 4; ++i)
        if (p[i] > 0x7F) return {};
    return std::string(reinterpret_cast<const char*>(p), 4);
}

// Seconds of `stated` and `present` data bytes under the format read so far;
// none without a usable format.
std::optional<WAVPCMInspector::Shortfall> shortfallOf(std::optional<std::uint16_t> channels,
                                                      std::optional<std::uint16_t> bitDepth,
                                                      std::optional<double> sampleRate, std::uint64_t stated,
                                                      std::uint64_t present) {
    if (!channels || !bitDepth || !sampleRate || *channels < 1 || *bitDepth < 1 || !(*sampleRate >= 1)) return std::nullopt;
    const double frameBytes = double(*channels) * double((*bitDepth + 7u) / 8u);
    return WAVPCMInspector::Shortfall{double(stated) / frameBytes / *sampleRate,
                                      double(present) / frameBytes / *sampleRate};
}

constexpr std::uint64_t streamedSize = WavMetadata::streamedDataSize;

std::uint64_t readLE64(const std::uint8_t* p) { return std::uint64_t(readLE32(p)) | (std::uint64_t(readLE32(p + 4)) << 32); }

// The float words of a data chunk at `bodyStart` stating `stated` bytes, as
// far as the file holds them; none for other codings.
std::optional<pcm::FloatWords> floatWordsOf(bool isFloat, std::optional<std::uint16_t> bitDepth,
                                            std::uint64_t bodyStart, std::uint64_t stated,
                                            std::optional<std::uint64_t> fileSize) {
    if (!isFloat || (bitDepth != 32 && bitDepth != 64)) return std::nullopt;
    const std::uint64_t held = fileSize ? (*fileSize > bodyStart ? std::min(stated, *fileSize - bodyStart) : 0) : stated;
    if (held == 0) return std::nullopt;
    return pcm::FloatWords{bodyStart, held, int(*bitDepth), true};
}

// What a Wave64 file's header (already read) tells of its data chunk: how far
// the file falls short of it, and where float words lie. Its chunks are named
// by GUIDs and sized in 64 bits with their own header, on 8-byte bounds.
void walkWave64(MediaReadHandle& handle, WAVPCMInspector::Header& result) {
    const auto end = handle.trySeekToEnd();
    if (!end || !handle.trySeek(40)) return;
    std::optional<std::uint16_t> channels, bitDepth;
    std::optional<double> sampleRate;
    bool accepted = false, isFloat = false;
    for (int chunks = 0; chunks < 4096; ++chunks) {
        const auto at = handle.tryPosition();
        auto chunk = handle.tryRead(24);
        if (!at || !chunk || chunk->size() < 24) return;
        const std::uint64_t size = readLE64(chunk->data() + 16);
        if (size < 24) return;
        if (isWave64Chunk(chunk->data(), "fmt ") && !channels) {
            auto body = handle.tryRead(std::size_t(std::min<std::uint64_t>(size - 24, 64)));
            if (!body || body->size() < 16) return;
            const std::uint8_t* b = body->data();
            channels = readLE16(b + 2);
            sampleRate = double(readLE32(b + 4));
            bitDepth = readLE16(b + 14);
            std::uint16_t code = readLE16(b);
            if (code == 0xFFFE && body->size() >= 26) code = readLE16(b + 24);
            accepted = code == 1 || code == 3;
            isFloat = code == 3;
        } else if (isWave64Chunk(chunk->data(), "data")) {
            const std::uint64_t stated = size - 24, bodyStart = *at + 24;
            result.floatWords = floatWordsOf(isFloat, bitDepth, bodyStart, stated, end);
            std::uint64_t statedEnd = 0;
            if (!accepted || __builtin_add_overflow(bodyStart, stated, &statedEnd) || statedEnd <= *end) return;
            result.shortfall = shortfallOf(channels, bitDepth, sampleRate, stated, *end - std::min(bodyStart, *end));
            return;
        }
        std::uint64_t next = 0;
        if (__builtin_add_overflow(*at, (size + 7) & ~std::uint64_t(7), &next) || next >= *end || !handle.trySeek(next))
            return;
    }
}

// The chunks of a RIFF WAVE, RF64 or BW64 file from its 13th byte, walked
// once for everything its header tells: a data chunk that runs past the end
// of the file refuses the file and says by how much; the samples' header
// (`stated`) is left for the decoder to vouch for.
void walkRiff(MediaReadHandle& handle, bool wide, WAVPCMInspector::Header& result) {
    std::optional<std::uint64_t> wideDataSize;
    std::optional<std::uint16_t> channels, bitDepth, statedAlign;
    std::optional<double> sampleRate;
    bool accepted = false, isFloat = false;
    int formatChunks = 0, dataChunks = 0;
    std::size_t keptChunks = 0;
    std::optional<std::uint64_t> dataOffset, dataByteCount;
    // Learned once per walk: a crafted file may hold a great many chunks.
    const std::optional<std::uint64_t> fileSize = handle.trySeekToEnd();
    if (!handle.trySeek(12)) return;
    WAVPCMInspector::Chunks* const chunks = result.chunks ? &*result.chunks : nullptr;

    while (true) {
        auto chunk = handle.tryRead(8);
        if (!chunk || chunk->size() < 8) break;
        const std::string id = asciiIdentifier(chunk->data());
        const std::uint64_t size = readLE32(chunk->data() + 4);
        auto bodyStart = handle.tryPosition();
        if (!bodyStart) return;
        const bool beforeSound = chunks && !chunks->dataOffset;
        // No sound can follow it, and a reader would size what it takes by it.
        if (beforeSound && id != "data" && fileSize && *bodyStart + size > *fileSize) chunks->runsPastEnd = true;
        // A layout the decoder refuses to read (so many chunks it would stall a
        // reader) is no sound to the bytes roads either.
        if (ffmpeg::RiffCompaction::keeps(reinterpret_cast<const char*>(chunk->data()), std::uint32_t(size)) &&
            ++keptChunks > ffmpeg::RiffCompaction::maximumKept)
            return;

        // The first format is the one the decoder reads; a later one is ignored.
        // One too short to read is no PCM format (nothing is accepted), and
        // the chunks after it are walked all the same.
        if (id == "fmt " && ++formatChunks == 1) {
            auto body = handle.tryRead(static_cast<std::size_t>(std::min<std::uint64_t>(size, 64)));
            if (body && body->size() >= 16) {
                const std::uint8_t* b = body->data();
                const std::uint16_t tag = readLE16(b);
                channels = readLE16(b + 2);
                sampleRate = static_cast<double>(readLE32(b + 4));
                statedAlign = readLE16(b + 12);
                bitDepth = readLE16(b + 14);
                if (beforeSound)
                    chunks->format =
                        WAVPCMInspector::Chunks::Format{tag, *channels, readLE32(b + 4), *statedAlign, *bitDepth};
                if (tag != 0xFFFE || body->size() >= 26) {
                    const std::uint16_t code = tag == 0xFFFE ? readLE16(b + 24) : tag;
                    if (tag == 0xFFFE) result.channelMask = readLE32(b + 20);
                    accepted = code == 1 || code == 3;
                    isFloat = code == 3;
                }
            }
        } else if (id == "ds64" && wide && size >= 16) {
            auto body = handle.tryRead(16);
            if (!body || body->size() != 16) return;
            wideDataSize = std::uint64_t(readLE32(body->data() + 8)) | (std::uint64_t(readLE32(body->data() + 12)) << 32);
        } else if (id == "data") {
            if (wide) {
                // Only the shortfall is asked of these: the stated size, or nothing.
                if (size != 0xFFFFFFFFu || !wideDataSize) return;
                result.floatWords = floatWordsOf(isFloat, bitDepth, *bodyStart, *wideDataSize, fileSize);
                std::uint64_t stated = 0;
                if (fileSize && accepted && !__builtin_add_overflow(*bodyStart, *wideDataSize, &stated) &&
                    stated > *fileSize)
                    result.shortfall = shortfallOf(channels, bitDepth, sampleRate, *wideDataSize, *fileSize - *bodyStart);
                return;
            }
            ++dataChunks;
            dataOffset = *bodyStart;
            dataByteCount = size;
            if (beforeSound) {
                chunks->dataOffset = *bodyStart;
                chunks->dataBytes = fileSize ? std::min(size, *fileSize - std::min(*bodyStart, *fileSize)) : size;
            }
            // The decoder reads the first; a streamed size runs to the end.
            if (dataChunks == 1 && fileSize)
                result.floatWords = floatWordsOf(isFloat, bitDepth, *bodyStart, size, fileSize);
            // A writer that could not seek back (a pipe) leaves the largest size:
            // the sound runs to the end of the file, as the decoder reads it.
            if (size == streamedSize) {
                if (!fileSize || *fileSize < *bodyStart) return;
                dataByteCount = *fileSize - *bodyStart;
                break;
            }
            if (fileSize) {
                std::uint64_t end = 0;
                if (__builtin_add_overflow(*bodyStart, size, &end) || end > *fileSize) {
                    if (accepted) result.shortfall = shortfallOf(channels, bitDepth, sampleRate, size, *fileSize - *bodyStart);
                    return;
                }
            }
        }

        std::uint64_t next = 0;
        if (__builtin_add_overflow(*bodyStart, size + (size & 1), &next) || !handle.trySeek(next)) return;
    }
    if (wide) return;
    // A format stated after the sound.
    if (!result.floatWords && dataChunks == 1)
        result.floatWords = floatWordsOf(isFloat, bitDepth, *dataOffset, *dataByteCount, fileSize);

    if (!accepted) return;
    if (!channels || *channels < 1 || *channels > 32) return;
    if (!sampleRate || *sampleRate > 384000 || !std::isfinite(*sampleRate) || *sampleRate < 1) return;
    if (!dataOffset || !dataByteCount || *dataByteCount == 0) return;
    const std::uint16_t depth = bitDepth.value_or(0);
    if (isFloat ? depth != 32 : (depth != 8 && depth != 16 && depth != 24 && depth != 32)) return;
    const std::uint64_t blockAlign = static_cast<std::uint64_t>(*channels) * ((depth + 7u) / 8u);
    if (*dataByteCount < blockAlign) return;

    WAVPCMInspector::Info info;
    info.sampleRate = *sampleRate;
    info.channels = *channels;
    info.bitDepth = depth;
    info.isFloat = isFloat;
    info.sampleFrames = *dataByteCount / blockAlign;
    info.dataOffset = *dataOffset;
    info.dataByteCount = *dataByteCount;
    info.blockAlign = statedAlign.value_or(0);
    info.plainLayout = formatChunks == 1 && dataChunks == 1;
    result.stated = info;
}

WAVPCMInspector::Header walkFile(const OpenedFilePtr& file) {
    WAVPCMInspector::Header result;
    auto handle = MediaReadHandle::over(file);
    auto header = handle.tryRead(40);
    if (!header || header->size() < 12) return result;
    // The 64-bit forms are never read here, but a cut copy of one is still
    // said to be cut, under whatever name it goes by.
    if (header->size() == 40 && isWave64Header(header->data())) {
        walkWave64(handle, result);
        return result;
    }
    if (std::memcmp(header->data() + 8, "WAVE", 4) != 0) return result;
    const bool wide = std::memcmp(header->data(), "RF64", 4) == 0 || std::memcmp(header->data(), "BW64", 4) == 0;
    if (std::memcmp(header->data(), "RIFF", 4) != 0 && !wide) return result;
    if (!wide) result.chunks = WAVPCMInspector::Chunks{};
    walkRiff(handle, wide, result);
    // Under a name no WAV goes by its samples are no header's to read here;
    // its chunks are still what they are to any reader.
    if (!wide && !WAVPCMInspector::supportedExtensions().count(pcm::lowercasedExtension(file->path()))) {
        WAVPCMInspector::Header chunksOnly;
        chunksOnly.chunks = std::move(result.chunks);
        return chunksOnly;
    }
    return result;
}

WAVPCMInspector::Header vouchedFor(const OpenedFilePtr& file, WAVPCMInspector::Header walked) {
    // Samples under any header may carry compressed sound (IEC 61937 bursts,
    // or raw DTS or AC-3 words), or be words the decoder cannot read: the
    // decoder decides what they hold, and every road that reads a WAV's bytes
    // asks here, so none takes such a file for samples.
    if (walked.stated && SampleReader::readsAsPlainSamples(file)) walked.info = walked.stated;
    return walked;
}

std::optional<WAVPCMInspector::Info> inspectOpened(const OpenedFilePtr& file) {
    return vouchedFor(file, walkFile(file)).info;
}

std::optional<WAVPCMInspector::Info> inspectFile(const std::filesystem::path& url) {
    // A name no WAV goes by is not opened.
    if (!WAVPCMInspector::supportedExtensions().count(pcm::lowercasedExtension(url))) return std::nullopt;
    try {
        return inspectOpened(OpenedFile::open(url));
    } catch (const std::system_error&) {
        return std::nullopt;
    }
}

pcm::SoundData wavSoundData(const WAVPCMInspector::Info& info) {
    return {info.sampleRate, info.channels,      info.bitDepth,
            info.sampleFrames, info.dataOffset, info.dataByteCount,
            info.isFloat ? pcm::SampleCoding::wavFloat : pcm::SampleCoding::wavInteger};
}

const pcm::HeaderReader<WAVPCMInspector::Info> reader{inspectFile, wavSoundData};

}  // namespace

const std::set<std::string>& WAVPCMInspector::supportedExtensions() {
    static const std::set<std::string> extensions{"wav", "wave", "bwf"};
    return extensions;
}

std::optional<WAVPCMInspector::Info> WAVPCMInspector::inspect(const std::filesystem::path& url) noexcept {
    return reader.inspect(url);
}

std::optional<WAVPCMInspector::Shortfall> WAVPCMInspector::shortfall(const std::filesystem::path& url) noexcept {
    try {
        return walkFile(OpenedFile::open(url)).shortfall;
    } catch (...) {
        return std::nullopt;
    }
}

WAVPCMInspector::Header WAVPCMInspector::read(const OpenedFilePtr& file) noexcept { return vouch(file, walk(file)); }

WAVPCMInspector::Header WAVPCMInspector::walk(const OpenedFilePtr& file) noexcept {
    try {
        return walkFile(file);
    } catch (...) {
        return {};
    }
}

WAVPCMInspector::Header WAVPCMInspector::vouch(const OpenedFilePtr& file, Header walked) noexcept {
    try {
        return vouchedFor(file, std::move(walked));
    } catch (...) {
        return {};
    }
}

std::optional<double> WAVPCMInspector::leadingSilence(const std::filesystem::path& url, double window) noexcept {
    return reader.silence(url, window);
}

std::optional<std::pair<WAVPCMInspector::Info, std::vector<float>>> WAVPCMInspector::readSamples(
    const std::filesystem::path& url, std::int64_t maximumBytes) noexcept {
    return reader.samples(url, maximumBytes);
}

bool WAVPCMInspector::streamFrames(const std::filesystem::path& url, std::int64_t maximumBytes,
                                    std::size_t chunkFrames,
                                    const std::function<void(const Info&, std::span<const float>)>& take) {
    return reader.stream(url, maximumBytes, chunkFrames, take);
}

pcm::SoundData WAVPCMInspector::soundData(const Info& info) noexcept { return wavSoundData(info); }

}  // namespace tarvello
