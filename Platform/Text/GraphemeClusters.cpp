/*
 * Splits UTF-8 text into characters by decoding it to scalars once and recording where each
 * character starts. Plain ASCII takes a short path; other text goes through a per-thread ICU
 * iterator, whose UTF-16 boundaries are mapped back to scalar offsets. The accessors then only cut
 * ranges out of the stored scalars.
 */
#include "Platform/Text/GraphemeClusters.h"

#include <algorithm>
#include <memory>

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "Platform/Text/UnicodeScalars.h"

namespace tarvello::unicode {
namespace {

// Making a break iterator costs far more than using one: one per thread. It
// keeps a reference to its text, so the text lives beside it.
struct CharacterBreaks {
    // Null when ICU could not make one; graphemeClusters() checks for that.
    std::unique_ptr<icu::BreakIterator> iterator;
    icu::UnicodeString text;
    CharacterBreaks() {
        UErrorCode status = U_ZERO_ERROR;
        iterator.reset(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
        if (U_FAILURE(status)) iterator.reset();
    }
};

CharacterBreaks& characterBreaks() {
    thread_local CharacterBreaks breaks;
    return breaks;
}

}  // namespace

// Needs i < count(). The view points into `scalars` and is valid only while this object keeps them
// unchanged.
std::u32string_view GraphemeClusters::character(std::size_t i) const {
    return std::u32string_view(scalars).substr(starts[i], starts[i + 1] - starts[i]);
}

std::string GraphemeClusters::utf8Character(std::size_t i) const { return utf8(character(i)); }

std::string GraphemeClusters::utf8Characters(std::size_t from, std::size_t to) const {
    // Returns before indexing, so an empty range is fine even on an object without starts.
    // Otherwise `to` may be at most count().
    if (from >= to) return {};
    return utf8(std::u32string_view(scalars).substr(starts[from], starts[to] - starts[from]));
}

GraphemeClusters graphemeClusters(std::string_view text) {
    GraphemeClusters clusters;
    clusters.scalars = scalars(text);
    const std::size_t n = clusters.scalars.size();
    // ASCII needs no break rules: each byte is a character, except CR LF.
    const bool plainASCII = std::all_of(text.begin(), text.end(), [](char c) { return (c & 0x80) == 0; }) &&
                            text.find("\r\n") == std::string_view::npos;
    // Empty text comes this way too and gets the single entry 0.
    if (plainASCII) {
        clusters.starts.resize(n + 1);
        for (std::size_t i = 0; i <= n; ++i) clusters.starts[i] = i;
        return clusters;
    }
    CharacterBreaks& state = characterBreaks();
    icu::BreakIterator* breaks = state.iterator.get();
    if (!breaks) {
        for (std::size_t i = 0; i <= n; ++i) clusters.starts.push_back(i);
        return clusters;
    }
    // ICU counts in UTF-16 units; map them back to scalar offsets.
    icu::UnicodeString& unicode = state.text;
    unicode.remove();
    std::vector<std::size_t> scalarAt;
    scalarAt.reserve(n + 1);
    for (std::size_t i = 0; i < n; ++i) {
        const auto c = static_cast<UChar32>(clusters.scalars[i]);
        unicode.append(c);
        scalarAt.push_back(i);
        // A scalar above U+FFFF takes two UTF-16 units, so it gets two entries. For "a", U+1F600,
        // "b" the table is 0, 1, 1, 2, 3, and ICU's boundaries 1, 3, 4 become 1, 2, 3.
        if (c > 0xFFFF) scalarAt.push_back(i);
    }
    // The boundary at the end of the text needs an entry as well.
    scalarAt.push_back(n);
    breaks->setText(unicode);
    // next() reports only the boundaries after the start, so 0 is added by hand.
    clusters.starts.push_back(0);
    for (std::int32_t end = breaks->next(); end != icu::BreakIterator::DONE; end = breaks->next())
        clusters.starts.push_back(scalarAt[static_cast<std::size_t>(end)]);
    if (clusters.starts.back() != n) clusters.starts.push_back(n);
    return clusters;
}

std::vector<std::string> graphemes(std::string_view text) {
    const GraphemeClusters clusters = graphemeClusters(text);
    std::vector<std::string> out;
    out.reserve(clusters.count());
    for (std::size_t i = 0; i < clusters.count(); ++i) out.push_back(clusters.utf8Character(i));
    return out;
}

}  // namespace tarvello::unicode
