#pragma once

// The channel layout record of QuickTime, MPEG-4 and CAF files ('chan'), read by
// us: the codec library keeps only its own idea of the order and loses what the
// box says (a film-order 5.1 probes as wave order, described orders as unknown).

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace tarvello {

struct MediaAsset;
class OpenedFile;

// The published layout tags carry their layout number in the upper 16 bits and
// their channel count in the lower 16 bits.
namespace ChannelLayoutTag {
inline constexpr std::uint32_t useChannelDescriptions = 0;
inline constexpr std::uint32_t useChannelBitmap = 1u << 16;
inline constexpr std::uint32_t discreteInOrderNumber = 147;
inline constexpr std::uint32_t unknownNumber = 0xFFFF;

constexpr std::uint32_t make(std::uint32_t number, std::uint32_t channels) { return (number << 16) | channels; }
constexpr std::uint32_t number(std::uint32_t tag) { return tag >> 16; }
constexpr std::uint32_t channels(std::uint32_t tag) { return tag & 0xFFFF; }
}  // namespace ChannelLayoutTag

// The published channel labels that the layouts below use.
namespace ChannelLabel {
inline constexpr std::uint32_t unused = 0;
inline constexpr std::uint32_t left = 1;
inline constexpr std::uint32_t right = 2;
inline constexpr std::uint32_t center = 3;
inline constexpr std::uint32_t lfeScreen = 4;
inline constexpr std::uint32_t leftSurround = 5;
inline constexpr std::uint32_t rightSurround = 6;
inline constexpr std::uint32_t leftCenter = 7;
inline constexpr std::uint32_t rightCenter = 8;
inline constexpr std::uint32_t centerSurround = 9;
inline constexpr std::uint32_t leftSurroundDirect = 10;
inline constexpr std::uint32_t rightSurroundDirect = 11;
inline constexpr std::uint32_t topCenterSurround = 12;
inline constexpr std::uint32_t verticalHeightLeft = 13;
inline constexpr std::uint32_t verticalHeightCenter = 14;
inline constexpr std::uint32_t verticalHeightRight = 15;
inline constexpr std::uint32_t topBackLeft = 16;
inline constexpr std::uint32_t topBackCenter = 17;
inline constexpr std::uint32_t topBackRight = 18;
inline constexpr std::uint32_t rearSurroundLeft = 33;
inline constexpr std::uint32_t rearSurroundRight = 34;
inline constexpr std::uint32_t leftWide = 35;
inline constexpr std::uint32_t rightWide = 36;
inline constexpr std::uint32_t lfe2 = 37;
inline constexpr std::uint32_t leftTotal = 38;
inline constexpr std::uint32_t rightTotal = 39;
inline constexpr std::uint32_t hearingImpaired = 40;
inline constexpr std::uint32_t narration = 41;
inline constexpr std::uint32_t mono = 42;
inline constexpr std::uint32_t centerSurroundDirect = 44;
inline constexpr std::uint32_t haptic = 45;
inline constexpr std::uint32_t leftTopMiddle = 49;
inline constexpr std::uint32_t rightTopMiddle = 51;
inline constexpr std::uint32_t leftTopRear = 52;
inline constexpr std::uint32_t rightTopRear = 54;
inline constexpr std::uint32_t ambisonicW = 200;
inline constexpr std::uint32_t ambisonicX = 201;
inline constexpr std::uint32_t ambisonicY = 202;
inline constexpr std::uint32_t ambisonicZ = 203;
inline constexpr std::uint32_t msMid = 204;
inline constexpr std::uint32_t msSide = 205;
inline constexpr std::uint32_t xyX = 206;
inline constexpr std::uint32_t xyY = 207;
inline constexpr std::uint32_t headphonesLeft = 301;
inline constexpr std::uint32_t headphonesRight = 302;
}  // namespace ChannelLabel

// One channel layout as a file states it: a tag, a channel bitmap (with the
// bitmap tag) and one label per channel description (with the descriptions tag).
struct ChannelLayoutRecord {
    std::uint32_t tag = ChannelLayoutTag::useChannelDescriptions;
    std::uint32_t bitmap = 0;
    std::vector<std::uint32_t> labels;
    friend bool operator==(const ChannelLayoutRecord&, const ChannelLayoutRecord&) = default;
};

// Reads the big-endian layout structure (tag, bitmap, description count, then
// 20 bytes per description); nothing when it is cut short.
std::optional<ChannelLayoutRecord> parseChannelLayout(std::span<const std::byte> bytes);

// A layout structure that announces more channel descriptions than its
// bytes hold: the count announced and the count held; none for a whole one.
// The codec library then keeps no layout of it at all, whatever its tag.
std::optional<std::pair<std::uint32_t, std::uint32_t>> channelLayoutOverrun(std::span<const std::byte> bytes);

// The labels of a published layout tag, in channel order; nothing for a tag
// outside the table (also for the descriptions, bitmap, discrete and unknown tags).
std::optional<std::vector<std::uint32_t>> expandChannelLayoutTag(std::uint32_t tag);

// Sets the layout record of every sound track of a QuickTime, MPEG-4 or CAF file
// whose sample description carries a 'chan' box, and of an AIFF or AIFF-C
// file's sound from its 'CHAN' chunk; a QuickTime, MPEG-4 or CAF record that
// runs past its box is kept as its overrun. Never throws: a file it cannot read
// keeps its tracks as they are.
void attachChannelLayoutBoxes(MediaAsset& asset) noexcept;
// The same, read through the asset's file as it was opened.
void attachChannelLayoutBoxes(MediaAsset& asset, const OpenedFile& file) noexcept;

}  // namespace tarvello
