#pragma once

#include <string>
#include <string_view>

namespace tarvello::unicode {

// The scalars of UTF-8 text; a byte sequence that is not UTF-8 becomes U+FFFD.
std::u32string scalars(std::string_view utf8);
std::string utf8(std::u32string_view scalars);

// Character classes as the Unicode general categories define them.
bool isAlphanumeric(char32_t scalar);  // letters, marks and numbers
bool isNumeric(char32_t scalar);       // decimal digits, letter numbers, other numbers
bool isHorizontalSpace(char32_t scalar);  // space separators and the tab
bool hasNumericType(char32_t scalar);     // any numeric value: digits, fractions, numerals, 一
bool isAlphabetic(char32_t scalar);       // the Alphabetic property: letters of every script
bool isWhiteSpace(char32_t scalar);       // white space and line breaks
bool isLetter(char32_t scalar);           // the letter categories (Lu, Ll, Lt, Lm, Lo)

// One scalar to one scalar, so positions stay where they were.
char32_t simpleLowercase(char32_t scalar);
// Full lower-casing without a locale.
std::string lowercased(std::string_view utf8);
// Full upper-casing without a locale ("ß" gives "SS").
std::string uppercased(std::string_view utf8);
// Canonical composition (NFC); the text as it is where ICU fails.
std::string composed(std::string_view utf8);
// Canonical decomposition with the nonspacing marks dropped, recomposed: "ä" gives "a".
std::string withoutDiacritics(std::string_view utf8);
// Canonical decomposition (NFD); the text as it is where ICU fails.
std::string decomposed(std::string_view utf8);
// Full default case folding, then NFD: one key for names that differ only in case or composition.
std::string caseFoldedDecomposed(std::string_view utf8);
// Compatibility composition with full case folding (NFKC_Casefold): one key
// for texts that differ only in case, composition, width ("Ａ" and "a") or
// invisible format characters; other scripts' look-alikes stay apart.
std::string compatibilityFolded(std::string_view utf8);

}  // namespace tarvello::unicode
