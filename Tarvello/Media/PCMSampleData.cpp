#include "Tarvello/Media/PCMSampleData.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <string>

#include "Tarvello/Media/MediaReadHandle.h"

namespace tarvello::pcm {
namespace {

std::uint64_t bytesPerSample(std::int64_t bitDepth) {
    return static_cast<std::uint64_t>(std::max<std::int64_t>(1, (bitDepth + 7) / 8));
}

bool littleEndian(SampleCoding coding) { return coding != SampleCoding::aiffBigEndian; }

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
    if (!bytes || bytes->empty()) return std::nullopt;
    return bytes;
}

}  // namespace

std::optional<float> decodeSample(const std::uint8_t* p, std::int64_t bitDepth, SampleCoding coding) {
    const bool little = littleEndian(coding);
    if (coding == SampleCoding::wavFloat) {
        if (bitDepth != 32) return std::nullopt;
        std::uint32_t bits = assemble(p, 4, true);
        float f;
        std::memcpy(&f, &bits, sizeof f);
        return f;
    }
    switch (bitDepth) {
    case 8:
        if (coding == SampleCoding::wavInteger) return static_cast<float>((static_cast<int>(p[0]) - 128) * 0x1p-7);
        return static_cast<float>(static_cast<std::int8_t>(p[0]) * 0x1p-7);
    case 16:
        return static_cast<float>(static_cast<std::int16_t>(assemble(p, 2, little)) * 0x1p-15);
    case 24: {
        std::int32_t v = static_cast<std::int32_t>(assemble(p, 3, little) << 8) >> 8;
        return static_cast<float>(v * 0x1p-23);
    }
    case 32:
        return static_cast<float>(static_cast<std::int32_t>(assemble(p, 4, little)) * 0x1p-31);
    default:
        return std::nullopt;
    }
}

std::optional<double> leadingSilence(const std::filesystem::path& path, const SoundData& data, double window) {
    if (!(window > 0)) return std::nullopt;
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
    if (bytes < 1 || bytes > leadingSilenceByteLimit) return std::nullopt;

    auto buffer = readRange(path, data.dataOffset, bytes);
    if (!buffer) return std::nullopt;
    const std::uint64_t framesRead = buffer->size() / frameBytes;
    if (framesRead < 1) return std::nullopt;
    for (std::uint64_t i = 0; i < framesRead; ++i) {
        for (std::int64_t j = 0; j < data.channels; ++j) {
            auto sample = decodeSample(buffer->data() + i * frameBytes + static_cast<std::uint64_t>(j) * sampleBytes,
                                       data.bitDepth, data.coding);
            if (sample && std::fabs(*sample) >= 0.001f) return static_cast<double>(i) / data.sampleRate;
        }
    }
    return static_cast<double>(framesRead) / data.sampleRate;
}

std::optional<std::vector<float>> readSamples(const std::filesystem::path& path, const SoundData& data,
                                              std::int64_t maximumBytes) {
    if (data.sampleRate != 44100.0 && data.sampleRate != 48000.0) return std::nullopt;
    if (data.channels != 1 && data.channels != 2) return std::nullopt;
    if (data.dataByteCount == 0 || maximumBytes < 0 ||
        data.dataByteCount > static_cast<std::uint64_t>(maximumBytes))
        return std::nullopt;
    auto buffer = readRange(path, data.dataOffset, data.dataByteCount);
    if (!buffer) return std::nullopt;
    const std::uint64_t sampleBytes = bytesPerSample(data.bitDepth);
    const std::uint64_t count = buffer->size() / sampleBytes;
    if (count < static_cast<std::uint64_t>(data.channels)) return std::nullopt;
    std::vector<float> samples;
    samples.reserve(count);
    for (std::uint64_t i = 0; i < count; ++i)
        samples.push_back(decodeSample(buffer->data() + i * sampleBytes, data.bitDepth, data.coding).value_or(0.0f));
    if (samples.size() < static_cast<std::size_t>(data.channels)) return std::nullopt;
    return samples;
}

std::string lowercasedExtension(const std::filesystem::path& path) {
    std::string ext = path.extension().string();
    if (!ext.empty() && ext.front() == '.') ext.erase(0, 1);
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
    return ext;
}

}  // namespace tarvello::pcm
