#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// Text as the renaming engine reads it: a sequence of characters (grapheme
// clusters), two of which are equal when they are canonically equivalent, so
// that a precomposed and a decomposed "é" match and a search never ends
// inside a character. Pure; any thread.
namespace tarvello::NameShiftText {

// The characters of a UTF-8 text, each as UTF-8.
std::vector<std::string> characters(std::string_view text);
std::size_t characterCount(std::string_view text);

// Canonical equivalence (equal NFD forms).
bool canonicallyEqual(std::string_view a, std::string_view b);

// The comparison key of one character: its NFD form, or its case-folded NFD
// form when case is ignored.
std::string characterKey(std::string_view character, bool ignoringCase);

// A text cut into characters with their keys, searched without regard to case
// when `ignoringCase` is set.
struct KeyedText {
    std::vector<std::string> characters;
    std::vector<std::string> keys;
    KeyedText(std::string_view text, bool ignoringCase);
};

// Character ranges [first, last) of the non-overlapping occurrences of
// `needle`, from the start. None for an empty needle.
std::vector<std::pair<std::size_t, std::size_t>> occurrences(const KeyedText& text, const KeyedText& needle);
// The occurrence with the last start, searching backwards from the end.
std::optional<std::pair<std::size_t, std::size_t>> lastOccurrence(const KeyedText& text, const KeyedText& needle);

// Every occurrence replaced; the replacement is not searched again.
std::string replacingAll(std::string_view text, std::string_view needle, std::string_view replacement, bool ignoringCase);
std::string replacingFirst(std::string_view text, std::string_view needle, std::string_view replacement,
                           bool ignoringCase);
std::string replacingLast(std::string_view text, std::string_view needle, std::string_view replacement,
                          bool ignoringCase);
bool contains(std::string_view text, std::string_view needle, bool ignoringCase);

// Character-wise, case-sensitive, canonical.
bool hasPrefix(std::string_view text, std::string_view prefix);
bool hasSuffix(std::string_view text, std::string_view suffix);

// Whether a character is a letter, or a number, by its first scalar's category.
bool isLetterCharacter(std::string_view character);
bool isNumberCharacter(std::string_view character);

// Spaces and tabs (the space separators and U+0009) trimmed from both ends.
std::string trimmingSpacesAndTabs(std::string_view text);

}  // namespace tarvello::NameShiftText
