#pragma once

// The colour description of pictures as the media layer names it: format
// description extension keys and their constant texts, and the numeric codes of
// ITU-T H.273 (the numbering of the codec library) behind each constant.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace tarvello::ColorConstants {

// Extension keys of a video format description; the writer's colour properties use the same keys.
inline constexpr std::string_view primariesKey = "ColorPrimaries";
inline constexpr std::string_view transferKey = "TransferFunction";
inline constexpr std::string_view matrixKey = "YCbCrMatrix";
// Further extensions of pictures that the system builds itself.
inline constexpr std::string_view fieldCountKey = "FieldCount";
// With a field count of 2: which field of a woven picture is shown first.
inline constexpr std::string_view fieldDetailKey = "FieldDetail";
inline constexpr std::string_view fieldDetailTopFirst = "SpatialFirstLineEarly";
inline constexpr std::string_view fieldDetailBottomFirst = "SpatialFirstLineLate";
inline constexpr std::string_view pixelAspectRatioKey = "PixelAspectRatio";

// H.273 code 2: unspecified.
inline constexpr std::int32_t unspecified = 2;

enum class Kind { primaries, transfer, matrix };

using Entry = std::pair<std::int32_t, std::string_view>;

// The code table of one kind: each code and each constant occurs once.
std::span<const Entry> table(Kind kind);

// The constant of a code, none when the table has no such code.
std::optional<std::string> constant(Kind kind, std::int32_t code);
// The code of a constant (exact text), none when unknown.
std::optional<std::int32_t> code(Kind kind, std::string_view constant);

// Codes that the tables describe under a neighbouring constant: transfer 15
// (BT.2020, 12 bits) is 14, transfer 6 (SMPTE 170M) is 1, matrix 5 (BT.470 BG) is 6.
std::int32_t folded(Kind kind, std::int32_t code);

}  // namespace tarvello::ColorConstants
