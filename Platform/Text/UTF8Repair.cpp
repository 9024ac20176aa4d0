/*
 * Checks and repairs UTF-8 by walking the bytes one sequence at a time. Both public functions
 * advance by the length utf8SequenceAt gives; on 0 one stops and the other substitutes.
 */
#include "Platform/Text/UTF8Repair.h"

#include <cstdint>

namespace tarvello {

namespace {

// The length of the UTF-8 sequence at `at`, or 0 when none starts there.
std::size_t utf8SequenceAt(std::string_view bytes, std::size_t at) {
    // char may be signed, so 0xC3 would compare as negative without the cast.
    const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(bytes[i]); };
    const std::uint8_t lead = byte(at);
    if (lead < 0x80) return 1;
    std::size_t length = 0;
    std::uint8_t low = 0x80, high = 0xBF;  // the second byte's range
    if (lead >= 0xC2 && lead <= 0xDF) length = 2;
    else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        // E0 80 80 would be an overlong U+0000.
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;  // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) low = 0x90;
        // F4 90 80 80 would be U+110000, past the last scalar.
        if (lead == 0xF4) high = 0x8F;
    } else {
        return 0;
    }
    // Must precede the reads below, which would run past the end.
    if (at + length > bytes.size()) return 0;
    if (byte(at + 1) < low || byte(at + 1) > high) return 0;
    for (std::size_t i = 2; i < length; ++i)
        if (byte(at + i) < 0x80 || byte(at + i) > 0xBF) return 0;
    return length;
}

}  // namespace

bool isValidUTF8(std::string_view bytes) {
    for (std::size_t at = 0; at < bytes.size();) {
        const std::size_t length = utf8SequenceAt(bytes, at);
        if (length == 0) return false;
        at += length;
    }
    return true;
}

std::string repairedUTF8(std::string_view bytes) {
    std::string text;
    text.reserve(bytes.size());
    for (std::size_t at = 0; at < bytes.size();) {
        const std::size_t length = utf8SequenceAt(bytes, at);
        if (length == 0) {
            text += "\xEF\xBF\xBD";
            // Just one byte is skipped, so E2 41 gives U+FFFD and then "A".
            ++at;
        } else {
            text.append(bytes.substr(at, length));
            at += length;
        }
    }
    return text;
}

}  // namespace tarvello
