/*
 * Decodes both strings to Unicode scalars and accepts an occurrence only where each neighbouring
 * scalar is missing or fails a word test. The two public functions share one search and differ
 * only in that test.
 */
#include "Tarvello/AAF/Render/AAFWholeWord.h"

#include <string>

#include "Platform/Text/UnicodeScalars.h"

namespace tarvello {

namespace {

bool isLetterOrNumber(char32_t c) { return unicode::isLetter(c) || unicode::isNumeric(c); }

bool containsBoundedWord(std::string_view text, std::string_view word, bool (*isWordScalar)(char32_t)) {
    const std::u32string haystack = unicode::scalars(text);
    const std::u32string needle = unicode::scalars(word);
    if (needle.empty()) return false;
    // The search resumes one scalar on, not after the match, so overlapping occurrences count: "a
    // a" in "xa a a" is refused at 1, where x precedes it, and accepted at 3.
    for (std::size_t at = haystack.find(needle); at != std::u32string::npos; at = haystack.find(needle, at + 1)) {
        const bool freeBefore = at == 0 || !isWordScalar(haystack[at - 1]);
        const std::size_t end = at + needle.size();
        const bool freeAfter = end >= haystack.size() || !isWordScalar(haystack[end]);
        if (freeBefore && freeAfter) return true;
    }
    return false;
}

}  // namespace

bool containsWholeWord(std::string_view text, std::string_view word) {
    return containsBoundedWord(text, word, isLetterOrNumber);
}

bool containsLetterBoundedWord(std::string_view text, std::string_view word) {
    return containsBoundedWord(text, word, unicode::isLetter);
}

}  // namespace tarvello
