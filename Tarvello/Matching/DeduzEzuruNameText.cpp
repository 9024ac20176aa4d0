/*
 * Reads UTF-8 names as the characters a person sees, and turns written numbers of any script into
 * integers. Whole-text checks share one loop over grapheme clusters and judge each cluster by its
 * first scalar. Number parsing rewrites the digits as ASCII first and then leaves the range check
 * to from_chars. Nothing is kept between calls.
 */
#include "Tarvello/Matching/DeduzEzuruNameText.h"

#include <algorithm>
#include <charconv>

#include <unicode/uchar.h>

#include "Platform/Text/GraphemeClusters.h"
#include "Platform/Text/UnicodeScalars.h"

namespace tarvello::DeduzEzuruEngine::NameText {
namespace {

// Stops at the first character that fails. A text without characters runs no test and passes, so a
// caller for whom empty is no number has to check that itself.
template <class Test>
bool everyCharacter(std::string_view text, Test test) {
    const auto clusters = unicode::graphemeClusters(text);
    for (std::size_t i = 0; i < clusters.count(); ++i)
        if (!test(clusters.character(i))) return false;
    return true;
}

}  // namespace

bool isNumericCharacter(std::u32string_view character) {
    return !character.empty() && unicode::hasNumericType(character.front());
}

bool isLetterCharacter(std::u32string_view character) {
    return !character.empty() && unicode::isAlphabetic(character.front());
}

std::size_t characterCount(std::string_view text) { return unicode::graphemeClusters(text).count(); }

bool allNumeric(std::string_view text) { return everyCharacter(text, isNumericCharacter); }

bool allLetters(std::string_view text) { return everyCharacter(text, isLetterCharacter); }

// False for an empty text, because allNumeric is true there.
bool anyNonNumeric(std::string_view text) { return !allNumeric(text); }

std::optional<int> digitValue(char32_t scalar) {
    if (scalar >= U'0' && scalar <= U'9') return static_cast<int>(scalar - U'0');
    const auto c = static_cast<UChar32>(scalar);
    if (u_charType(c) != U_DECIMAL_DIGIT_NUMBER) return std::nullopt;
    return u_charDigitValue(c);
}

std::string asciiDigits(std::string_view text) {
    // In UTF-8 a byte with the high bit set belongs to a scalar outside ASCII; without such a byte
    // there is no digit to rewrite and decoding is spared.
    if (std::all_of(text.begin(), text.end(), [](char c) { return (c & 0x80) == 0; })) return std::string(text);
    std::string out;
    for (const char32_t scalar : unicode::scalars(text)) {
        if (const auto value = digitValue(scalar))
            out += static_cast<char>('0' + *value);
        else
            out += unicode::utf8(std::u32string_view(&scalar, 1));
    }
    return out;
}

bool isFormatScalar(char32_t scalar) { return u_charType(static_cast<UChar32>(scalar)) == U_FORMAT_CHAR; }

bool isFormatCharacter(std::u32string_view character) {
    return !character.empty() && std::all_of(character.begin(), character.end(), isFormatScalar);
}

std::string withoutFormatCharacters(std::string_view text) {
    // The lowest format character, U+00AD, lies above ASCII, so a pure ASCII text has none to
    // drop.
    if (std::all_of(text.begin(), text.end(), [](char c) { return (c & 0x80) == 0; })) return std::string(text);
    std::u32string kept = unicode::scalars(text);
    std::erase_if(kept, isFormatScalar);
    return unicode::utf8(kept);
}

std::optional<std::int64_t> parseInteger(std::string_view written) {
    const std::string ascii = asciiDigits(written);
    std::string_view text = ascii;
    std::string_view digits = text;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
    // from_chars takes a leading minus but no plus, so the plus goes and the minus stays: "+12" is
    // read as "12".
    if (text.front() == '+') text.remove_prefix(1);
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

}  // namespace tarvello::DeduzEzuruEngine::NameText
