#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <vector>

#include "support/MediaFixtures.h"

namespace tarvello::testing {

// A stereo file of 32-bit float samples, as written.
inline void writeFloatWav(const std::filesystem::path& path, const std::vector<double>& l, const std::vector<double>& r) {
    std::vector<std::int32_t> bits;
    bits.reserve(l.size() * 2);
    for (std::size_t i = 0; i < l.size(); ++i)
        for (double v : {l[i], r[i]}) {
            const float f = float(v);
            std::int32_t word;
            std::memcpy(&word, &f, 4);
            bits.push_back(word);
        }
    writePCMWav(path, 48000, 2, 32, bits);
    // Mark the samples as IEEE float (format tag 3).
    std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
    file.seekp(20);
    file.put(3);
}

}  // namespace tarvello::testing
