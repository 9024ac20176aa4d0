/*
 * Gives plug-ins four-character subtype and manufacturer codes. Both lookups first search the
 * built-in table by URI for fixed codes and otherwise fall back to hashedCode, so the same text
 * yields the same code on each run.
 */
#include "Tarvello/Inserts/InsertsUnitIdentity.h"

#include "Platform/Crypto/Digest.h"

namespace tarvello {

std::string fourCharText(std::uint32_t code) {
    std::string text(4, ' ');
    for (int i = 0; i < 4; ++i) text[std::size_t(i)] = char((code >> (24 - 8 * i)) & 0xFF);
    return text;
}

namespace InsertsUnitIdentity {

std::uint32_t hashedCode(std::string_view text) {
    static constexpr std::string_view alphabet = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
    Digest digest;
    digest.update(text);
    const auto bytes = digest.finish();
    std::uint64_t value = 0;
    for (int i = 0; i < 8; ++i) value = (value << 8) | bytes[std::size_t(i)];
    std::uint32_t code = 0;
    for (int i = 0; i < 4; ++i) {
        // Remainders are taken lowest first and fill the code from its first character: a value of
        // 72 gives 10, then 1, 0, 0, which reads "A100". Changing the alphabet or this order
        // changes the hashed codes.
        code = (code << 8) | std::uint8_t(alphabet[value % alphabet.size()]);
        value /= alphabet.size();
    }
    return code;
}

const BuiltinUnit* builtinUnit(std::string_view uri) {
    for (const auto& unit : builtinUnits)
        if (unit.uri == uri) return &unit;
    return nullptr;
}

std::uint32_t subTypeFor(std::string_view uri) {
    if (const auto* unit = builtinUnit(uri)) return unit->subType;
    return hashedCode(uri);
}

std::uint32_t manufacturerFor(std::string_view uri, std::string_view maintainer) {
    if (builtinUnit(uri)) return builtinManufacturer;
    // The system maker's code belongs to the program's own units alone, so no
    // maintainer name can make a plug-in pass for one of them.
    const std::uint32_t code = hashedCode(maintainer);
    // The built-in code consists of letters from the hash alphabet, so a hash can land on it.
    return code == builtinManufacturer ? hashedCode(std::string(maintainer) + '\n') : code;
}

}  // namespace InsertsUnitIdentity
}  // namespace tarvello
