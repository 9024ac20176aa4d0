/*
 * Converts between bytes and padded Base64, three bytes to four characters, through one 24-bit
 * word per group. Both base64Encode overloads end in appendBase64. Both decoders first ask
 * paddingOf, size the output exactly from its answer, then let decodeInto fill it. decodeInto
 * checks no bounds itself, so it depends on that order.
 */
#include "Platform/Crypto/Base64.h"

#include <array>

namespace tarvello {
namespace {

constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<std::int8_t, 256> decodingTable() {
    std::array<std::int8_t, 256> table{};
    // -1 marks bytes outside the alphabet, "=" among them, so padding in the middle of a text is
    // refused as well.
    for (auto& entry : table) entry = -1;
    for (int i = 0; i < 64; ++i) table[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
    return table;
}

}  // namespace

void appendBase64(std::string& out, std::span<const std::uint8_t> bytes) {
    const std::size_t at = out.size();
    // Rounds up to whole groups, so 4 bytes get 8 characters. Filling with "=" puts the padding in
    // place beforehand; the tail below overwrites only the characters it needs.
    out.resize(at + (bytes.size() + 2) / 3 * 4, '=');
    char* o = out.data() + at;
    const std::uint8_t* in = bytes.data();
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3, o += 4) {
        const std::uint32_t v = (std::uint32_t(in[i]) << 16) | (std::uint32_t(in[i + 1]) << 8) | in[i + 2];
        o[0] = alphabet[(v >> 18) & 63];
        o[1] = alphabet[(v >> 12) & 63];
        o[2] = alphabet[(v >> 6) & 63];
        o[3] = alphabet[v & 63];
    }
    const std::size_t rest = bytes.size() - i;
    if (rest > 0) {
        // A single byte 0x4D splits into 010011 and 010000, the missing bits being zero: indices
        // 19 and 16, giving "TQ==".
        std::uint32_t v = std::uint32_t(in[i]) << 16;
        if (rest == 2) v |= std::uint32_t(in[i + 1]) << 8;
        o[0] = alphabet[(v >> 18) & 63];
        o[1] = alphabet[(v >> 12) & 63];
        if (rest == 2) o[2] = alphabet[(v >> 6) & 63];
    }
}

std::string base64Encode(std::span<const std::uint8_t> bytes) {
    std::string out;
    appendBase64(out, bytes);
    return out;
}

std::string base64Encode(std::string_view bytes) {
    return base64Encode(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

namespace {

// Decodes into `out`, which has room for exactly the decoded bytes.
template <typename Byte>
bool decodeInto(std::string_view text, std::size_t padding, Byte* o) {
    static constexpr auto table = decodingTable();
    const std::size_t fullQuads = text.size() / 4 - (padding > 0 ? 1 : 0);
    const auto* in = reinterpret_cast<const unsigned char*>(text.data());
    for (std::size_t q = 0; q < fullQuads; ++q, in += 4, o += 3) {
        const int a = table[in[0]], b = table[in[1]], c = table[in[2]], d = table[in[3]];
        // -1 has its sign bit set, so a single bad character makes the OR negative.
        if ((a | b | c | d) < 0) return false;
        const std::uint32_t v = (std::uint32_t(a) << 18) | (std::uint32_t(b) << 12) | (std::uint32_t(c) << 6) | std::uint32_t(d);
        o[0] = static_cast<Byte>(v >> 16);
        o[1] = static_cast<Byte>(v >> 8);
        o[2] = static_cast<Byte>(v);
    }
    if (padding > 0) {
        // paddingOf has already seen the "=" characters, so they are not looked up here; "TWE="
        // yields 0x4D 0x61.
        const int a = table[in[0]], b = table[in[1]], c = padding == 2 ? 0 : table[in[2]];
        if ((a | b | c) < 0) return false;
        const std::uint32_t v = (std::uint32_t(a) << 18) | (std::uint32_t(b) << 12) | (std::uint32_t(c) << 6);
        o[0] = static_cast<Byte>(v >> 16);
        if (padding == 1) o[1] = static_cast<Byte>(v >> 8);
    }
    return true;
}

// The number of "=" at the end, or nothing when the length cannot be Base64.
std::optional<std::size_t> paddingOf(std::string_view text) {
    if (text.size() % 4 != 0) return std::nullopt;
    if (text.empty() || text.back() != '=') return 0;
    // A non-empty multiple of four has at least four characters, so size() - 2 is in range.
    return text[text.size() - 2] == '=' ? 2 : 1;
}

}  // namespace

std::optional<std::vector<std::uint8_t>> base64Decode(std::string_view text) {
    auto padding = paddingOf(text);
    if (!padding) return std::nullopt;
    std::vector<std::uint8_t> out(text.size() / 4 * 3 - *padding);
    if (!decodeInto(text, *padding, out.data())) return std::nullopt;
    return out;
}

bool base64DecodeInto(std::string_view text, std::string& out) {
    auto padding = paddingOf(text);
    if (!padding) return false;
    // The resize comes before text is read, so text must not view out's own buffer.
    out.resize(text.size() / 4 * 3 - *padding);
    return decodeInto(text, *padding, out.data());
}

}  // namespace tarvello
