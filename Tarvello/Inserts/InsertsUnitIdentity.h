#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tarvello {

// Four-character codes, first character in the most significant byte.
constexpr std::uint32_t fourCharCode(const char (&code)[5]) {
    return (std::uint32_t(std::uint8_t(code[0])) << 24) | (std::uint32_t(std::uint8_t(code[1])) << 16) |
           (std::uint32_t(std::uint8_t(code[2])) << 8) | std::uint32_t(std::uint8_t(code[3]));
}
std::string fourCharText(std::uint32_t code);

namespace InsertsUnitIdentity {

inline constexpr std::uint32_t effectType = fourCharCode("aufx");
inline constexpr std::uint32_t musicEffectType = fourCharCode("aumf");
inline constexpr std::uint32_t builtinManufacturer = fourCharCode("appl");

// A printable code (digits and ASCII letters) from the SHA-256 of `text`:
// the manufacturer code of a maintainer name, the subtype code of a plug-in URI.
std::uint32_t hashedCode(std::string_view text);

// The plug-ins of the program's own bundle, with fixed codes.
struct BuiltinUnit {
    std::string_view uri;
    std::uint32_t subType;
    std::string_view name;
};
inline constexpr BuiltinUnit builtinUnits[] = {
    {"https://morvane.de/tarvello/lv2/delay", fourCharCode("dely"), "AUDelay"},
    {"https://morvane.de/tarvello/lv2/graphic-eq", fourCharCode("greq"), "AUGraphicEQ"},
};
const BuiltinUnit* builtinUnit(std::string_view uri);

// Subtype and manufacturer of a plug-in: fixed for the built-ins, hashed otherwise.
std::uint32_t subTypeFor(std::string_view uri);
std::uint32_t manufacturerFor(std::string_view uri, std::string_view maintainer);

}  // namespace InsertsUnitIdentity
}  // namespace tarvello
