#pragma once

// Byte-by-byte builders for the hand-made WAV and AIFF fixtures of the tests.

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/TempDir.h"

namespace tarvello::testing {

using ByteVector = std::vector<std::uint8_t>;

struct Bytes {
    ByteVector data;
    Bytes& ascii(const std::string& s) {
        data.insert(data.end(), s.begin(), s.end());
        return *this;
    }
    Bytes& le16(std::uint32_t v) { return u8(v & 0xFF).u8((v >> 8) & 0xFF); }
    Bytes& le32(std::uint32_t v) { return le16(v & 0xFFFF).le16(v >> 16); }
    Bytes& be16(std::uint32_t v) { return u8((v >> 8) & 0xFF).u8(v & 0xFF); }
    Bytes& be32(std::uint32_t v) { return be16(v >> 16).be16(v & 0xFFFF); }
    Bytes& u8(std::uint32_t v) {
        data.push_back(static_cast<std::uint8_t>(v));
        return *this;
    }
    Bytes& raw(const ByteVector& v) {
        data.insert(data.end(), v.begin(), v.end());
        return *this;
    }
    Bytes& zeros(std::size_t n) {
        data.insert(data.end(), n, 0);
        return *this;
    }
    operator ByteVector() const { return data; }
};

// A little-endian RIFF chunk with its pad byte (unless `pad` is false); the
// size field may lie about the body when `declaredSize` is given.
inline ByteVector riffChunk(const std::string& id, const ByteVector& body, bool pad = true,
                            std::int64_t declaredSize = -1) {
    Bytes b;
    b.ascii(id).le32(declaredSize >= 0 ? static_cast<std::uint32_t>(declaredSize)
                                       : static_cast<std::uint32_t>(body.size()));
    b.raw(body);
    if (pad && body.size() % 2) b.u8(0);
    return b;
}

inline ByteVector wavFile(std::initializer_list<ByteVector> chunks, const std::string& magic = "RIFF") {
    Bytes b;
    std::uint32_t size = 4;
    for (const auto& c : chunks) size += static_cast<std::uint32_t>(c.size());
    b.ascii(magic).le32(size).ascii("WAVE");
    for (const auto& c : chunks) b.raw(c);
    return b;
}

// A "fmt " body of 16 bytes (or more with `extra` zero bytes).
inline ByteVector fmtBody(std::uint16_t tag, std::uint16_t channels, std::uint32_t rate, std::uint16_t bits,
                          std::size_t extra = 0) {
    Bytes b;
    const std::uint32_t align = channels * ((bits + 7u) / 8u);
    b.le16(tag).le16(channels).le32(rate).le32(rate * align).le16(align).le16(bits);
    b.zeros(extra);
    return b;
}

// An extensible "fmt " body whose SubFormat begins with `code`, its words of
// `bits` holding `validBits` (0: all of them).
inline ByteVector extensibleFmtBody(std::uint16_t code, std::uint16_t channels, std::uint32_t rate,
                                    std::uint16_t bits, std::uint16_t validBits = 0) {
    Bytes b;
    b.raw(fmtBody(0xFFFE, channels, rate, bits));
    b.le16(22).le16(validBits ? validBits : bits).le32(3).le16(code);
    b.raw({0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71});
    return b;
}

inline ByteVector pcm16(std::initializer_list<int> samples) {
    Bytes b;
    for (int s : samples) b.le16(static_cast<std::uint16_t>(static_cast<std::int16_t>(s)));
    return b;
}

inline ByteVector float32(std::initializer_list<float> samples) {
    Bytes b;
    for (float s : samples) {
        std::uint32_t bits;
        static_assert(sizeof bits == sizeof s);
        __builtin_memcpy(&bits, &s, sizeof bits);
        b.le32(bits);
    }
    return b;
}

inline void writeBytes(const std::filesystem::path& path, const ByteVector& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Hand-made header files of one reader, written into a per-test folder.
template <class Reader, const char* defaultName>
class HeaderFixtureTest : public ::testing::Test {
protected:
    std::filesystem::path write(const ByteVector& bytes, const std::string& name = defaultName) {
        auto path = dir_ / name;
        writeBytes(path, bytes);
        return path;
    }
    auto inspect(const ByteVector& bytes, const std::string& name = defaultName) {
        return Reader::inspect(write(bytes, name));
    }
    TempDir dir_;
};

inline ByteVector readBytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return ByteVector(std::istreambuf_iterator<char>(in), {});
}

// Read system calls (read, pread and the like) the calling thread has made, as
// the kernel counts them; nothing where it keeps no such count.
inline std::optional<std::uint64_t> threadReadCalls() {
    std::ifstream in("/proc/thread-self/io");
    std::string key;
    std::uint64_t value = 0;
    while (in >> key >> value)
        if (key == "syscr:") return value;
    return std::nullopt;
}

// A big-endian IFF chunk with its pad byte.
inline ByteVector iffChunk(const std::string& id, const ByteVector& body, std::int64_t declaredSize = -1) {
    Bytes b;
    b.ascii(id).be32(declaredSize >= 0 ? static_cast<std::uint32_t>(declaredSize)
                                       : static_cast<std::uint32_t>(body.size()));
    b.raw(body);
    if (body.size() % 2) b.u8(0);
    return b;
}

inline ByteVector aiffFile(const std::string& formType, std::initializer_list<ByteVector> chunks) {
    Bytes b;
    std::uint32_t size = 4;
    for (const auto& c : chunks) size += static_cast<std::uint32_t>(c.size());
    b.ascii("FORM").be32(size).ascii(formType);
    for (const auto& c : chunks) b.raw(c);
    return b;
}

// The 80-bit extended form of a positive whole rate.
inline ByteVector extended80(std::uint64_t rate) {
    Bytes b;
    int exponent = 16383 + 63;
    std::uint64_t mantissa = rate;
    while (!(mantissa & (1ull << 63))) {
        mantissa <<= 1;
        --exponent;
    }
    b.be16(static_cast<std::uint32_t>(exponent));
    b.be32(static_cast<std::uint32_t>(mantissa >> 32)).be32(static_cast<std::uint32_t>(mantissa));
    return b;
}

inline ByteVector commBody(std::uint16_t channels, std::uint32_t frames, std::uint16_t bits, std::uint64_t rate,
                           const std::string& compression = "") {
    Bytes b;
    b.be16(channels).be32(frames).be16(bits).raw(extended80(rate));
    if (!compression.empty()) b.ascii(compression).u8(0).u8(0);
    return b;
}

inline ByteVector ssndBody(const ByteVector& samples, std::uint32_t offset = 0) {
    Bytes b;
    b.be32(offset).be32(0).zeros(offset).raw(samples);
    return b;
}

}  // namespace tarvello::testing
