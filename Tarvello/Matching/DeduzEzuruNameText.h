#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// How the engine reads the characters of names and tokens. Internal to the
// matching engine.
namespace tarvello::DeduzEzuruEngine::NameText {

// A character is numeric or a letter by its first scalar.
bool isNumericCharacter(std::u32string_view character);
bool isLetterCharacter(std::u32string_view character);

std::size_t characterCount(std::string_view text);
// Every character numeric (or a letter); true for an empty text.
bool allNumeric(std::string_view text);
bool allLetters(std::string_view text);
bool anyNonNumeric(std::string_view text);

// The value of a decimal digit of any script (full-width, Arabic-Indic,
// Devanagari …); none for any other character.
std::optional<int> digitValue(char32_t scalar);

// The text with the decimal digits of every script written as ASCII digits.
std::string asciiDigits(std::string_view text);

// A format character (Unicode Cf: direction marks U+200E and U+200F, joiners,
// the soft hyphen, a byte order mark): it shows nothing, so a name reads as
// the same name without it.
bool isFormatScalar(char32_t scalar);
bool isFormatCharacter(std::u32string_view character);
// The text without its format characters.
std::string withoutFormatCharacters(std::string_view text);

// A whole decimal 64-bit integer: an optional sign, then decimal digits of any
// script, no overflow.
std::optional<std::int64_t> parseInteger(std::string_view text);


}  // namespace tarvello::DeduzEzuruEngine::NameText
