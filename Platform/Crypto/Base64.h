#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tarvello {

// Base64 of RFC 4648, standard alphabet, padded with "=", no line breaks.
std::string base64Encode(std::span<const std::uint8_t> bytes);
std::string base64Encode(std::string_view bytes);
// Appends the Base64 text of `bytes` to `out`.
void appendBase64(std::string& out, std::span<const std::uint8_t> bytes);

// Strict reading: only the standard alphabet, a length that is a multiple of
// four and padding only at the end. Nothing for any other text.
std::optional<std::vector<std::uint8_t>> base64Decode(std::string_view text);
// The same into text; false (and `out` unspecified) for text that is not Base64.
bool base64DecodeInto(std::string_view text, std::string& out);

}  // namespace tarvello
