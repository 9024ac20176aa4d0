#include "Tarvello/NameShift/NameShiftEngine.h"
#include "Tarvello/NameShift/NameShiftText.h"

#include <algorithm>

namespace tarvello::NameShiftEngine {
namespace {

bool isHighlightWordCharacter(const std::string& character) {
    return NameShiftText::isLetterCharacter(character) || NameShiftText::isNumberCharacter(character);
}

// Ranges that touch are merged into one.
void addHighlightRange(std::vector<std::pair<std::size_t, std::size_t>>& ranges, std::size_t from, std::size_t to) {
    if (!ranges.empty() && ranges.back().second == from) ranges.back().second = to;
    else ranges.emplace_back(from, to);
}

struct HighlightToken {
    std::string text;
    std::size_t characters = 0;
    bool operator==(const HighlightToken& other) const { return text == other.text; }
};

bool isASCIIWordByte(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

std::vector<HighlightToken> countedHighlightTokens(std::string_view text) {
    std::vector<HighlightToken> tokens;
    // ASCII without a line break pair: one character per byte, no tables needed.
    if (std::all_of(text.begin(), text.end(), [](char c) { return (c & 0x80) == 0; }) &&
        text.find("\r\n") == std::string_view::npos) {
        tokens.reserve(text.size());
        for (std::size_t at = 0; at < text.size();) {
            std::size_t end = at;
            while (end < text.size() && isASCIIWordByte(text[end])) ++end;
            if (end == at) end = at + 1;
            tokens.push_back({std::string(text.substr(at, end - at)), end - at});
            at = end;
        }
        return tokens;
    }
    HighlightToken word;
    for (const std::string& character : NameShiftText::characters(text)) {
        if (isHighlightWordCharacter(character)) {
            word.text += character;
            ++word.characters;
            continue;
        }
        if (word.characters) tokens.push_back(std::move(word));
        word = {};
        tokens.push_back({character, 1});
    }
    if (word.characters) tokens.push_back(std::move(word));
    return tokens;
}

}  // namespace

std::vector<std::string> highlightTokens(std::string_view text) {
    std::vector<std::string> tokens;
    for (auto& token : countedHighlightTokens(text)) tokens.push_back(std::move(token.text));
    return tokens;
}

ChangedRanges changedRanges(std::string_view before, std::string_view after) {
    const std::vector<HighlightToken> a = countedHighlightTokens(before);
    const std::vector<HighlightToken> b = countedHighlightTokens(after);
    ChangedRanges ranges;
    if (a == b) return ranges;
    const std::size_t n = a.size();
    const std::size_t m = b.size();
    // Longest common subsequence lengths, filled from the ends.
    std::vector<std::size_t> table((n + 1) * (m + 1), 0);
    auto at = [&](std::size_t i, std::size_t j) -> std::size_t& { return table[i * (m + 1) + j]; };
    for (std::size_t i = n; i-- > 0;)
        for (std::size_t j = m; j-- > 0;)
            at(i, j) = a[i] == b[j] ? at(i + 1, j + 1) + 1 : std::max(at(i + 1, j), at(i, j + 1));
    std::size_t i = 0, j = 0, p = 0, q = 0;
    while (i < n || j < m) {
        if (i < n && j < m && a[i] == b[j]) {
            p += a[i].characters;
            q += b[j].characters;
            ++i;
            ++j;
        } else if (j < m && (i == n || at(i + 1, j) < at(i, j + 1))) {
            const std::size_t length = b[j].characters;
            addHighlightRange(ranges.changed, q, q + length);
            q += length;
            ++j;
        } else {
            const std::size_t length = a[i].characters;
            addHighlightRange(ranges.removed, p, p + length);
            p += length;
            ++i;
        }
    }
    return ranges;
}

}  // namespace tarvello::NameShiftEngine
