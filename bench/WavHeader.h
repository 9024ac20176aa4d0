#pragma once

// The headers of the WAV files the benchmarks make.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>
#include <ostream>

#include <unistd.h>

namespace tarvello::bench {

inline void write24BitWavHeader(std::ostream& out, int channels, int rate, std::uint32_t mask, std::uint64_t dataBytes) {
    auto le = [&](std::uint64_t v, int bytes) {
        for (int i = 0; i < bytes; ++i) out.put(static_cast<char>((v >> (8 * i)) & 0xFF));
    };
    out.write("RIFF", 4);
    le(dataBytes + 60, 4);
    out.write("WAVEfmt ", 8);
    le(40, 4);
    le(0xFFFE, 2);
    le(static_cast<std::uint64_t>(channels), 2);
    le(static_cast<std::uint64_t>(rate), 4);
    le(static_cast<std::uint64_t>(rate) * static_cast<std::uint64_t>(channels) * 3, 4);
    le(static_cast<std::uint64_t>(channels) * 3, 2);
    le(24, 2);
    le(22, 2);
    le(24, 2);
    le(mask, 4);
    // The PCM sub-format GUID.
    const unsigned char guid[16] = {1, 0, 0, 0, 0, 0, 0x10, 0, 0x80, 0, 0, 0xAA, 0, 0x38, 0x9B, 0x71};
    out.write(reinterpret_cast<const char*>(guid), 16);
    out.write("data", 4);
    le(dataBytes, 4);
}

// The 44-byte header of a plain integer PCM WAV file.
inline void writePCMWavHeader(std::ostream& out, int channels, int rate, int bits, std::uint64_t dataBytes) {
    auto le = [&](std::uint64_t v, int bytes) {
        for (int i = 0; i < bytes; ++i) out.put(static_cast<char>((v >> (8 * i)) & 0xFF));
    };
    const auto frameBytes = static_cast<std::uint64_t>(channels) * static_cast<std::uint64_t>(bits / 8);
    out.write("RIFF", 4);
    le(dataBytes + 36, 4);
    out.write("WAVEfmt ", 8);
    le(16, 4);
    le(1, 2);
    le(static_cast<std::uint64_t>(channels), 2);
    le(static_cast<std::uint64_t>(rate), 4);
    le(static_cast<std::uint64_t>(rate) * frameBytes, 4);
    le(frameBytes, 2);
    le(static_cast<std::uint64_t>(bits), 2);
    out.write("data", 4);
    le(dataBytes, 4);
}

// Appends one 24-bit little-endian sample of `x` (clipped to the format's range)
// and writes the block out once it passes 1 MiB.
inline void put24BitSample(std::ostream& out, std::vector<char>& block, double x) {
    const auto v = static_cast<std::int32_t>(std::lround(std::clamp(x, -1.0, 0.999) * 8388607.0));
    for (int b = 0; b < 3; ++b) block.push_back(static_cast<char>((v >> (8 * b)) & 0xFF));
    if (block.size() > (1 << 20)) {
        out.write(block.data(), static_cast<std::streamsize>(block.size()));
        block.clear();
    }
}

// A 48 kHz 24-bit WAV of `frames` frames at `path`, made once and kept:
// `frame(i, x)` sets frame i's samples x[0 ... channels). Made under a name of
// its own and renamed whole, as another run may be reading it.
inline std::filesystem::path kept24BitProgramme(const std::filesystem::path& path, int channels, std::uint32_t mask,
                                                std::int64_t frames,
                                                const std::function<void(std::int64_t, double*)>& frame) {
    const std::uint64_t dataBytes = std::uint64_t(frames) * std::uint64_t(channels) * 3;
    if (std::filesystem::exists(path) && std::filesystem::file_size(path) == dataBytes + 68) return path;
    const auto making = path.parent_path() / (".making-" + std::to_string(::getpid()) + "-" + path.filename().string());
    std::ofstream out(making, std::ios::binary | std::ios::trunc);
    write24BitWavHeader(out, channels, 48000, mask, dataBytes);
    std::vector<char> block;
    std::vector<double> x(static_cast<std::size_t>(channels));
    for (std::int64_t i = 0; i < frames; ++i) {
        frame(i, x.data());
        for (double v : x) put24BitSample(out, block, v);
    }
    out.write(block.data(), std::streamsize(block.size()));
    out.close();
    std::filesystem::rename(making, path);
    return path;
}

}  // namespace tarvello::bench
