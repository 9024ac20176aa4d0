#include "Tarvello/NameShift/NameShiftText.h"

#include <algorithm>

#include "Platform/Text/AsciiCase.h"
#include "Platform/Text/GraphemeClusters.h"
#include "Platform/Text/UnicodeScalars.h"

namespace tarvello::NameShiftText {
namespace {

bool isASCII(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return (c & 0x80) == 0; });
}

// ASCII without a carriage return: every byte is one character and its own
// canonical form, so byte comparisons give what character comparisons give.
bool isPlainASCII(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return (c & 0x80) == 0 && c != '\r'; });
}

std::string joinedCharacters(const std::vector<std::string>& characters, std::size_t from, std::size_t to) {
    std::string out;
    for (std::size_t i = from; i < to; ++i) out += characters[i];
    return out;
}

// The text with the given character ranges (ascending, disjoint) replaced.
std::string replacingRanges(const KeyedText& text, const std::vector<std::pair<std::size_t, std::size_t>>& ranges,
                            std::string_view replacement) {
    std::string out;
    std::size_t at = 0;
    for (const auto& [first, last] : ranges) {
        out += joinedCharacters(text.characters, at, first);
        out += replacement;
        at = last;
    }
    out += joinedCharacters(text.characters, at, text.characters.size());
    return out;
}

bool matchesAt(const KeyedText& text, const KeyedText& needle, std::size_t at) {
    if (at + needle.keys.size() > text.keys.size()) return false;
    return std::equal(needle.keys.begin(), needle.keys.end(), text.keys.begin() + static_cast<std::ptrdiff_t>(at));
}

char32_t firstScalar(std::string_view character) {
    const std::u32string scalars = unicode::scalars(character);
    return scalars.empty() ? U'\0' : scalars.front();
}

}  // namespace

std::vector<std::string> characters(std::string_view text) {
    if (isASCII(text) && text.find("\r\n") == std::string_view::npos) {
        std::vector<std::string> out;
        out.reserve(text.size());
        for (const char c : text) out.emplace_back(1, c);
        return out;
    }
    return unicode::graphemes(text);
}

std::size_t characterCount(std::string_view text) {
    if (isASCII(text) && text.find("\r\n") == std::string_view::npos) return text.size();
    return unicode::graphemeClusters(text).count();
}

bool canonicallyEqual(std::string_view a, std::string_view b) {
    if (a == b) return true;
    if (isASCII(a) && isASCII(b)) return false;
    return unicode::decomposed(a) == unicode::decomposed(b);
}

std::string characterKey(std::string_view character, bool ignoringCase) {
    if (character.size() == 1 && isASCII(character)) {
        const char c = character.front();
        if (ignoringCase && c >= 'A' && c <= 'Z') return std::string(1, static_cast<char>(c - 'A' + 'a'));
        return std::string(character);
    }
    const std::string decomposedCharacter = unicode::decomposed(character);
    return ignoringCase ? unicode::caseFoldedDecomposed(decomposedCharacter) : decomposedCharacter;
}

KeyedText::KeyedText(std::string_view text, bool ignoringCase) : characters(NameShiftText::characters(text)) {
    keys.reserve(characters.size());
    for (const auto& character : characters) keys.push_back(characterKey(character, ignoringCase));
}

std::vector<std::pair<std::size_t, std::size_t>> occurrences(const KeyedText& text, const KeyedText& needle) {
    std::vector<std::pair<std::size_t, std::size_t>> found;
    if (needle.keys.empty()) return found;
    for (std::size_t at = 0; at + needle.keys.size() <= text.keys.size();) {
        if (matchesAt(text, needle, at)) {
            found.emplace_back(at, at + needle.keys.size());
            at += needle.keys.size();
        } else {
            ++at;
        }
    }
    return found;
}

std::optional<std::pair<std::size_t, std::size_t>> lastOccurrence(const KeyedText& text, const KeyedText& needle) {
    if (needle.keys.empty() || needle.keys.size() > text.keys.size()) return std::nullopt;
    for (std::size_t at = text.keys.size() - needle.keys.size() + 1; at-- > 0;)
        if (matchesAt(text, needle, at)) return std::pair{at, at + needle.keys.size()};
    return std::nullopt;
}

std::string replacingAll(std::string_view text, std::string_view needle, std::string_view replacement,
                         bool ignoringCase) {
    if (needle.empty()) return std::string(text);
    if (!ignoringCase && isASCII(text) && isASCII(needle) && text.find('\r') == std::string_view::npos &&
        needle.find('\r') == std::string_view::npos) {
        std::string out;
        std::size_t at = 0;
        for (std::size_t hit = text.find(needle); hit != std::string_view::npos; hit = text.find(needle, at)) {
            out.append(text.substr(at, hit - at));
            out.append(replacement);
            at = hit + needle.size();
        }
        out.append(text.substr(at));
        return out;
    }
    const KeyedText keyed(text, ignoringCase);
    return replacingRanges(keyed, occurrences(keyed, KeyedText(needle, ignoringCase)), replacement);
}

std::string replacingFirst(std::string_view text, std::string_view needle, std::string_view replacement,
                           bool ignoringCase) {
    const KeyedText keyed(text, ignoringCase);
    const KeyedText keyedNeedle(needle, ignoringCase);
    const auto found = occurrences(keyed, keyedNeedle);
    if (found.empty()) return std::string(text);
    return replacingRanges(keyed, {found.front()}, replacement);
}

std::string replacingLast(std::string_view text, std::string_view needle, std::string_view replacement,
                          bool ignoringCase) {
    const KeyedText keyed(text, ignoringCase);
    const auto found = lastOccurrence(keyed, KeyedText(needle, ignoringCase));
    if (!found) return std::string(text);
    return replacingRanges(keyed, {*found}, replacement);
}

bool contains(std::string_view text, std::string_view needle, bool ignoringCase) {
    if (needle.empty()) return false;
    if (isPlainASCII(text) && isPlainASCII(needle)) {
        if (!ignoringCase) return text.find(needle) != std::string_view::npos;
        return std::search(text.begin(), text.end(), needle.begin(), needle.end(),
                           [](char a, char b) { return ascii::lower(a) == ascii::lower(b); }) != text.end();
    }
    const KeyedText keyed(text, ignoringCase);
    const KeyedText keyedNeedle(needle, ignoringCase);
    for (std::size_t at = 0; at + keyedNeedle.keys.size() <= keyed.keys.size(); ++at)
        if (matchesAt(keyed, keyedNeedle, at)) return true;
    return false;
}

bool hasPrefix(std::string_view text, std::string_view prefix) {
    if (prefix.empty()) return true;
    if (isPlainASCII(text) && isPlainASCII(prefix)) return text.starts_with(prefix);
    const KeyedText keyed(text, false);
    return matchesAt(keyed, KeyedText(prefix, false), 0);
}

bool hasSuffix(std::string_view text, std::string_view suffix) {
    if (suffix.empty()) return true;
    if (isPlainASCII(text) && isPlainASCII(suffix)) return text.ends_with(suffix);
    const KeyedText keyed(text, false);
    const KeyedText keyedSuffix(suffix, false);
    if (keyedSuffix.keys.size() > keyed.keys.size()) return false;
    return matchesAt(keyed, keyedSuffix, keyed.keys.size() - keyedSuffix.keys.size());
}

bool isLetterCharacter(std::string_view character) {
    if (character.size() == 1 && isASCII(character)) {
        const char c = ascii::lower(character.front());
        return c >= 'a' && c <= 'z';
    }
    return unicode::isLetter(firstScalar(character));
}

bool isNumberCharacter(std::string_view character) {
    if (character.size() == 1 && isASCII(character)) return character.front() >= '0' && character.front() <= '9';
    return unicode::isNumeric(firstScalar(character));
}

std::string trimmingSpacesAndTabs(std::string_view text) {
    const std::u32string scalars = unicode::scalars(text);
    std::size_t start = 0;
    std::size_t end = scalars.size();
    while (start < end && unicode::isHorizontalSpace(scalars[start])) ++start;
    while (end > start && unicode::isHorizontalSpace(scalars[end - 1])) --end;
    if (start == 0 && end == scalars.size()) return std::string(text);
    return unicode::utf8(std::u32string_view(scalars).substr(start, end - start));
}

}  // namespace tarvello::NameShiftText
