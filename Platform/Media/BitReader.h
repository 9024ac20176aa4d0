#pragma once

#include <cstdint>

namespace tarvello {

// Reads a byte string's bits from the most significant on, as codecs'
// headers lay them out. The caller asks `fits` before reading.
struct BitReader {
    const std::uint8_t* data;
    int size;
    int at = 0;
    bool fits(int bits) const { return at + bits <= size * 8; }
    std::uint32_t read(int bits) {
        std::uint32_t value = 0;
        for (int i = 0; i < bits; ++i, ++at) value = (value << 1) | ((data[at >> 3] >> (7 - (at & 7))) & 1u);
        return value;
    }
};

}  // namespace tarvello
