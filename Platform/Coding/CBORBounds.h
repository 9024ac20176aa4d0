#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace tarvello {

// How far a CBOR item may reach once decoded: arrays, maps and tags nested at
// most `depth` levels, at most `items` data items in all (every key, value and
// element counts).
struct CBORBounds {
    int depth = 0;
    std::size_t items = 0;
};

// Whether the bytes hold one well-formed CBOR item within the bounds, with
// nothing after it. A linear walk without recursion, before any decoder (which
// recurses per level and allocates per item) sees the bytes.
bool cborWithinBounds(std::span<const std::uint8_t> bytes, const CBORBounds& bounds);

}  // namespace tarvello
