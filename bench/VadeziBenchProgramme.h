#pragma once

// The stereo programme the cinema benches render: wide noise under a centred
// 220 Hz tone that comes and goes, 16-bit.

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <vector>

#include "WavHeader.h"

namespace tarvello::bench {

inline void writeUpmixProgramme(const std::filesystem::path& path, int rate, int seconds) {
    std::mt19937 random(11);
    std::normal_distribution<float> noise(0, 2000);
    std::vector<std::int16_t> block(2 * std::size_t(rate));
    std::ofstream out(path, std::ios::binary);
    writePCMWavHeader(out, 2, rate, 16, std::uint64_t(block.size()) * 2 * std::uint64_t(seconds));
    for (int s = 0; s < seconds; ++s) {
        for (int i = 0; i < rate; ++i) {
            const double tone = (s % 3 ? 6000.0 : 0.0) * std::sin(2 * M_PI * 220 * i / rate);
            const float shared = noise(random);
            block[2 * std::size_t(i)] = std::int16_t(std::lround(tone + 0.6 * shared + noise(random)));
            block[2 * std::size_t(i) + 1] = std::int16_t(std::lround(tone + 0.6 * shared + noise(random)));
        }
        out.write(reinterpret_cast<const char*>(block.data()), std::streamsize(block.size() * 2));
    }
}

}  // namespace tarvello::bench
