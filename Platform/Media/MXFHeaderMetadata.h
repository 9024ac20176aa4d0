#pragma once

// The header metadata of a finished MXF file as it lies in the file: its KLV
// items, its primer and its one picture descriptor, read with positioned
// reads beside whatever else reads the file. Its readers (the movie's format)
// and its editors (the MXF writer's finishing step) share this one parsing.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace tarvello::mxf {

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::uint8_t cdciDescriptorKey[16] = {0x06, 0x0E, 0x2B, 0x34, 0x02, 0x53, 0x01, 0x01,
                                                       0x0D, 0x01, 0x01, 0x01, 0x01, 0x01, 0x28, 0x00};
inline constexpr std::uint8_t fillKey[16] = {0x06, 0x0E, 0x2B, 0x34, 0x01, 0x01, 0x01, 0x02,
                                             0x03, 0x01, 0x02, 0x10, 0x01, 0x00, 0x00, 0x00};

// Labels compared without their version byte (7), which writers vary.
bool sameLabel(const std::uint8_t* at, const std::uint8_t (&label)[16]);
std::uint64_t bigEndianValue(const std::uint8_t* at, int bytes);

struct Item {
    std::size_t start = 0;        // of the key
    std::size_t lengthBytes = 0;  // the BER length field's width
    std::size_t value = 0;        // where the value begins
    std::size_t size = 0;         // of the value
    std::size_t end() const { return value + size; }
};

// One KLV item at `at` in `data`, within `limit`.
std::optional<Item> itemAt(const Bytes& data, std::size_t at, std::size_t limit);

// The local items of a set's value, each [tag, value begin, value size).
struct LocalItem {
    std::uint16_t tag = 0;
    std::size_t value = 0;
    std::size_t size = 0;
};
std::optional<std::vector<LocalItem>> localItems(const Bytes& region, const Item& set);

// The closed header's metadata of a finished file: where it lies, its bytes,
// its primer and its one picture descriptor.
struct HeaderMetadata {
    std::size_t start = 0;
    Bytes region;
    Item primer;
    Item descriptor;
    std::optional<Item> last;  // the item that ends the metadata
};

// Null, or why the metadata cannot be taken up. `onlyCopy`: refused where
// the footer repeats the metadata, which an edit of the header would contradict.
const char* loadHeaderMetadata(int fd, HeaderMetadata& metadata, bool onlyCopy);

// The part of a frame the picture descriptor says is shown, in pixels of a
// whole frame (fields counted together) from its top left corner, with the
// frame it lies in; none where the file states no part, states the whole
// frame, states one outside it, or cannot be read.
struct ShownPart {
    int frameWidth = 0;
    int frameHeight = 0;
    std::array<int, 4> rectangle{};  // width, height, x, y
};
std::optional<ShownPart> shownPart(int fd);

}  // namespace tarvello::mxf
