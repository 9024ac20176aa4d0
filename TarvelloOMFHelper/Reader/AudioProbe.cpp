#include "TarvelloOMFHelper/Reader/AudioProbe.h"

#include <cmath>
#include <cstdio>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tarvello::AudioProbe {
namespace {

std::string chunkID(const OMFBytes& data, std::size_t at) {
    std::string id;
    for (std::size_t i = at; i < at + 4; ++i) {
        if (data[i] >= 0x80) return {};
        id += static_cast<char>(data[i]);
    }
    return id;
}

std::size_t nextChunk(std::size_t at, std::uint32_t size) { return at + 8 + size + (size % 2); }

std::optional<AudioFormatInfo> wave(const OMFBytes& data) {
    if (chunkID(data, 8) != "WAVE") return std::nullopt;
    const auto order = OMFByteOrder::little;
    for (std::size_t o = 12; o + 8 <= data.size();) {
        const std::string id = chunkID(data, o);
        const std::uint32_t size = OMFRead::u32(data, static_cast<std::int64_t>(o + 4), order);
        if (id == "fmt " && size >= 16 && data.size() >= o + 24) {
            const auto at = static_cast<std::int64_t>(o);
            const std::uint16_t tag = OMFRead::u16(data, at + 8, order);
            AudioFormatInfo info;
            info.channels = OMFRead::u16(data, at + 10, order);
            info.sampleRate = AAFRational(OMFRead::u32(data, at + 12, order));
            info.bitDepth = OMFRead::u16(data, at + 22, order);
            if (tag == 1) {
                info.codec = "PCM";
            } else if (tag == 3) {
                info.codec = "IEEE Float";
            } else {
                char text[32];
                std::snprintf(text, sizeof text, "WAVE format 0x%04X", tag);
                info.codec = text;
            }
            return info;
        }
        o = nextChunk(o, size);
    }
    return std::nullopt;
}

std::optional<AudioFormatInfo> aiff(const OMFBytes& data) {
    const std::string form = chunkID(data, 8);
    if (form != "AIFF" && form != "AIFC") return std::nullopt;
    const auto order = OMFByteOrder::big;
    for (std::size_t o = 12; o + 8 <= data.size();) {
        const std::string id = chunkID(data, o);
        const std::uint32_t size = OMFRead::u32(data, static_cast<std::int64_t>(o + 4), order);
        if (id == "COMM" && data.size() >= o + 26) {
            const auto at = static_cast<std::int64_t>(o);
            AudioFormatInfo info;
            info.channels = OMFRead::u16(data, at + 8, order);
            info.bitDepth = OMFRead::u16(data, at + 14, order);
            auto rate = extended80(data.data() + o + 16, 10);
            const double rounded = rate ? std::round(*rate) : 0;
            if (rate && std::isfinite(*rate) && *rate > 0 && rounded < 9.2e18 && rounded > 0) {
                info.sampleRate = AAFRational(static_cast<std::int64_t>(rounded));
            } else {
                info.invalidSampleRate = true;
            }
            info.codec = "AIFF";
            if (form == "AIFC") {
                info.codec = "AIFC";
                if (size >= 22 && data.size() >= o + 30) {
                    std::string compression = chunkID(data, o + 26);
                    if (!compression.empty()) info.codec = compression;
                }
            }
            return info;
        }
        o = nextChunk(o, size);
    }
    return std::nullopt;
}

}  // namespace

std::optional<double> extended80(const std::uint8_t* bytes, std::size_t count) {
    if (count != 10) return std::nullopt;
    const int exponent = ((bytes[0] & 0x7F) << 8) | bytes[1];
    if (exponent == 0) return 0.0;
    std::uint64_t mantissa = 0;
    for (int i = 2; i < 10; ++i) mantissa = (mantissa << 8) | bytes[i];
    double value = std::ldexp(static_cast<double>(mantissa), exponent - 16383 - 63);
    if (exponent == 0x7FFF) value = mantissa == 0 ? std::nan("") : INFINITY;
    return (bytes[0] & 0x80) ? -value : value;
}

std::optional<AudioFormatInfo> probe(const OMFBytes& data) {
    if (data.size() < 12) return std::nullopt;
    const std::string kind = chunkID(data, 0);
    if (kind == "RIFF" || kind == "RF64") return wave(data);
    if (kind == "FORM") return aiff(data);
    return std::nullopt;
}

std::optional<AudioFormatInfo> probe(const std::filesystem::path& url) {
    int fd = ::open(url.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return std::nullopt;
    struct stat status {};
    // A FIFO or device named like a media file must not hang the probe.
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        ::close(fd);
        return std::nullopt;
    }
    OMFBytes data(fileProbeBytes);
    std::size_t held = 0;
    while (held < data.size()) {
        ssize_t n = ::read(fd, data.data() + held, data.size() - held);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        held += static_cast<std::size_t>(n);
    }
    ::close(fd);
    data.resize(held);
    return probe(data);
}

}  // namespace tarvello::AudioProbe
