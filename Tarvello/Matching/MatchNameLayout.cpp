/*
 * Cuts a file name into plain, highlighted and extension pieces and renders them as a ladder of
 * layouts. layouts segments the name into characters once, countedPieces hands each piece its
 * share of them, and countedSegments renders the same pieces again for each rung. The rungs first
 * tighten the limit on plain runs, then mark pieces as dropped in the order dropOrder gives, and
 * these marks accumulate. utf16Highlights stands apart from the ladder and maps spans straight to
 * UTF-16 offsets.
 */
#include "Tarvello/Matching/MatchNameLayout.h"

#include <algorithm>
#include <cmath>
#include <numeric>

#include "Platform/Text/GraphemeClusters.h"
#include "Platform/Text/UnicodeScalars.h"

namespace tarvello {

std::string_view highlightKindName(MatchHighlightKind kind) {
    switch (kind) {
        case MatchHighlightKind::sharedTerm: return "sharedTerm";
        case MatchHighlightKind::version: return "version";
        case MatchHighlightKind::date: return "date";
        case MatchHighlightKind::technical: return "technical";
    }
    // Reached only by a value that matches no enumerator, which a cast can produce.
    return "technical";
}

namespace MatchNameLayout {
namespace {

// Ranks the extension among the highlights in dropOrder: a highlight of weight 0.05 gives way
// before it, one of 0.5 after it.
constexpr double extensionWeight = 0.06;

// A piece with its characters, so that shortening never segments twice.
struct CountedPiece {
    Piece piece;
    unicode::GraphemeClusters characters;
};

// A drawn run with its length in characters, which the clean-up asks for.
struct CountedSegment {
    Segment segment;
    std::size_t characterCount = 0;
    bool isEllipsis() const { return segment.text == ellipsis; }
};

CountedSegment ellipsisSegment() { return {{std::string(ellipsis), std::nullopt}, 1}; }

// Judges by length alone, so a single plain letter counts as much as a dash. The ellipsis is one
// character too and has to be ruled out here.
bool isLoneSeparator(const CountedSegment& s) {
    return !s.segment.kind && s.characterCount == 1 && !s.isEllipsis();
}

// Removes the first lone separator beside an ellipsis; else the second of
// two neighbouring ellipses. False when neither is left.
bool cleanUpOnce(std::vector<CountedSegment>& out) {
    // n is stale after an erase, so each erase returns at once and the caller starts over. The
    // restart matters: taking the dash out of "…", "-", "…" makes two ellipses neighbours, which
    // the next call merges.
    const std::size_t n = out.size();
    for (std::size_t i = 0; i < n; ++i) {
        if (!isLoneSeparator(out[i])) continue;
        const bool leftEllipsis = i > 0 && out[i - 1].isEllipsis();
        const bool rightEllipsis = i + 1 < n && out[i + 1].isEllipsis();
        const bool remove = i == 0 ? rightEllipsis : (i + 1 == n ? leftEllipsis : leftEllipsis || rightEllipsis);
        if (remove) {
            out.erase(out.begin() + static_cast<std::ptrdiff_t>(i));
            return true;
        }
    }
    for (std::size_t i = 1; i < n; ++i) {
        if (out[i - 1].isEllipsis() && out[i].isEllipsis()) {
            out.erase(out.begin() + static_cast<std::ptrdiff_t>(i));
            return true;
        }
    }
    return false;
}

Layout countedSegments(const std::vector<CountedPiece>& pieces, int plainLimit, bool keepPlainWhole) {
    const std::size_t limit = static_cast<std::size_t>(std::max(0, plainLimit));
    std::vector<CountedSegment> out;
    auto lastIsEllipsis = [&out] { return !out.empty() && out.back().isEllipsis(); };
    for (const CountedPiece& counted : pieces) {
        const Piece& piece = counted.piece;
        if (piece.dropped) {
            if (!lastIsEllipsis()) out.push_back(ellipsisSegment());
            continue;
        }
        CountedSegment segment{{piece.text, piece.kind}, counted.characters.count()};
        // The ellipsis takes one character itself, so cutting a run of limit + 1 would save
        // nothing. With limit 4, "abcde" stays and "abcdef" becomes "abcd…"; with limit 0, a
        // single character stays and two become a bare ellipsis.
        if (!piece.kind && !piece.isExtension && !keepPlainWhole && segment.characterCount > limit + 1) {
            segment.segment.text = counted.characters.utf8Characters(0, limit) + std::string(ellipsis);
            segment.characterCount = limit + 1;
        }
        // A run cut at limit 0 is a bare ellipsis and merges with one already there, such as that
        // of a dropped piece.
        if (segment.isEllipsis() && lastIsEllipsis()) continue;
        out.push_back(std::move(segment));
    }
    // Each successful pass removes one segment, so the loop ends.
    while (cleanUpOnce(out)) {
    }
    Layout layout;
    layout.reserve(out.size());
    for (auto& s : out) layout.push_back(std::move(s.segment));
    return layout;
}

// The last character that is a dot, when the text after it is not empty.
std::optional<std::size_t> extensionDot(const unicode::GraphemeClusters& characters) {
    const std::size_t n = characters.count();
    for (std::size_t i = n; i-- > 0;) {
        if (characters.character(i) == U".") {
            // A trailing dot ends the search: "a.b." has no extension, not even from its earlier
            // dot.
            if (i + 1 == n) return std::nullopt;
            return i;
        }
    }
    return std::nullopt;
}

std::vector<CountedPiece> countedPieces(const unicode::GraphemeClusters& characters,
                                        const std::vector<MatchHighlightSpan>& spans) {
    const auto n = static_cast<std::int64_t>(characters.count());
    std::int64_t stemEnd = n;
    if (const auto dot = extensionDot(characters)) {
        const auto dotIndex = static_cast<std::int64_t>(*dot);
        // A span that covers the dot or text after it, even one skipped below, keeps the extension
        // from being split off. In "song.mp4" the dot is character 4, so a span 0 to 4 leaves the
        // extension alone and 0 to 5 does not.
        const bool spanReachesIn = std::any_of(spans.begin(), spans.end(), [dotIndex](const MatchHighlightSpan& s) {
            return s.upperBound > dotIndex;
        });
        // A dot at index 0 would leave an empty stem, so ".name" is not split.
        if (dotIndex >= 1 && !spanReachesIn) stemEnd = dotIndex;
    }
    std::vector<std::size_t> order(spans.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    // Stable, so of two usable spans with the same start the one listed first wins and the other
    // is skipped as an overlap.
    std::stable_sort(order.begin(), order.end(),
                     [&spans](std::size_t a, std::size_t b) { return spans[a].lowerBound < spans[b].lowerBound; });

    std::vector<CountedPiece> out;
    auto append = [&](std::int64_t from, std::int64_t to, std::optional<MatchHighlightKind> kind, double weight,
                      bool isExtension) {
        const auto a = static_cast<std::size_t>(from);
        const auto b = static_cast<std::size_t>(to);
        // The piece's characters are the name's, cut out rather than found again.
        unicode::GraphemeClusters part;
        part.scalars = characters.scalars.substr(characters.starts[a], characters.starts[b] - characters.starts[a]);
        part.starts.reserve(b - a + 1);
        // Starts are offsets into the scalars, shifted so that the piece begins at 0. Both ends
        // are included because b - a characters need b - a + 1 starts, the last one marking the
        // end.
        for (std::size_t i = a; i <= b; ++i) part.starts.push_back(characters.starts[i] - characters.starts[a]);
        out.push_back({{characters.utf8Characters(a, b), kind, weight, isExtension, false}, std::move(part)});
    };
    std::int64_t cursor = 0;
    for (std::size_t index : order) {
        const MatchHighlightSpan& span = spans[index];
        // Skips spans that begin past the stem, overlap an earlier one, or are empty or reversed.
        // The cursor begins at 0, so a negative start is skipped as well. Once 2 to 6 is taken, 4
        // to 9 is left out whole, not trimmed.
        if (span.lowerBound >= stemEnd || span.lowerBound < cursor || span.lowerBound >= span.upperBound) continue;
        if (cursor < span.lowerBound) append(cursor, span.lowerBound, std::nullopt, 0, false);
        // With no extension split off, stemEnd is the character count, so a span running past the
        // name is trimmed to it.
        const std::int64_t end = std::min(span.upperBound, stemEnd);
        append(span.lowerBound, end, span.kind, span.weight, false);
        cursor = end;
    }
    if (cursor < stemEnd) append(cursor, stemEnd, std::nullopt, 0, false);
    if (stemEnd < n) append(stemEnd, n, std::nullopt, extensionWeight, true);
    return out;
}

// Lowest weight first; on a tie the later piece first. A weight that is not
// a number counts as the lowest, so sorting stays well defined.
std::vector<std::size_t> dropOrder(const std::vector<CountedPiece>& pieces) {
    std::vector<std::size_t> droppable;
    for (std::size_t i = 0; i < pieces.size(); ++i)
        if (pieces[i].piece.kind || pieces[i].piece.isExtension) droppable.push_back(i);
    auto key = [&pieces](std::size_t i) {
        const double w = pieces[i].piece.weight;
        return std::isnan(w) ? -INFINITY : w;
    };
    std::stable_sort(droppable.begin(), droppable.end(), [&](std::size_t a, std::size_t b) {
        if (key(a) != key(b)) return key(a) < key(b);
        // The extension is the last piece, so it goes before a highlight of equal weight.
        return a > b;
    });
    return droppable;
}

}  // namespace

std::vector<Piece> pieces(std::string_view name, const std::vector<MatchHighlightSpan>& spans) {
    std::vector<Piece> out;
    for (auto& counted : countedPieces(unicode::graphemeClusters(name), spans)) out.push_back(std::move(counted.piece));
    return out;
}

Layout segments(const std::vector<Piece>& pieces, int plainLimit, bool keepPlainWhole) {
    std::vector<CountedPiece> counted;
    counted.reserve(pieces.size());
    // A Piece carries no character boundaries, so its text has to be segmented again here.
    for (const Piece& piece : pieces) counted.push_back({piece, unicode::graphemeClusters(piece.text)});
    return countedSegments(counted, plainLimit, keepPlainWhole);
}

std::vector<Layout> layouts(std::string_view name, const std::vector<MatchHighlightSpan>& spans) {
    const unicode::GraphemeClusters characters = unicode::graphemeClusters(name);
    if (characters.count() == 0) return {Layout{}};
    std::vector<CountedPiece> cut = countedPieces(characters, spans);
    std::vector<Layout> ladder;
    auto add = [&ladder](Layout layout) {
        // A tighter limit may change nothing: "ab.mp4" without spans looks the same whole, at 8
        // and at 4, and gains a second rung only at 0, "…" with ".mp4".
        if (ladder.empty() || ladder.back() != layout) ladder.push_back(std::move(layout));
    };
    add(countedSegments(cut, 0, true));
    for (int limit : plainLimits) add(countedSegments(cut, limit, false));
    const std::vector<std::size_t> order = dropOrder(cut);
    // The last piece in the order, the one with the highest weight, is never dropped. The test
    // adds to k because order may be empty, and size() - 1 would then wrap around.
    for (std::size_t k = 0; k + 1 < order.size(); ++k) {
        cut[order[k]].piece.dropped = true;
        add(countedSegments(cut, 0, false));
    }
    return ladder;
}

std::string shownName(std::string_view name) { return unicode::utf8(unicode::scalars(name)); }

std::vector<UTF16Highlight> utf16Highlights(std::string_view name, const std::vector<MatchHighlightSpan>& spans) {
    const unicode::GraphemeClusters characters = unicode::graphemeClusters(name);
    const std::size_t n = characters.count();
    // UTF-16 offset of every character start.
    std::vector<std::size_t> offsets(n + 1, 0);
    for (std::size_t i = 0; i < n; ++i) {
        std::size_t units = 0;
        // Scalars above U+FFFF take two UTF-16 units. For U+1F600 followed by "a" the offsets are
        // 0, 2, 3, so the span 1 to 2 gives start 2 and length 1.
        for (char32_t c : characters.character(i)) units += c > 0xFFFF ? 2 : 1;
        offsets[i + 1] = offsets[i] + units;
    }
    std::vector<UTF16Highlight> out;
    for (const MatchHighlightSpan& span : spans) {
        // Unlike countedPieces, this leaves out a span that runs past the end instead of trimming
        // it, and keeps overlapping ones. An upper bound of n is valid because offsets has n + 1
        // entries.
        if (span.lowerBound < 0 || span.lowerBound >= span.upperBound || span.upperBound > static_cast<std::int64_t>(n))
            continue;
        const std::size_t from = offsets[static_cast<std::size_t>(span.lowerBound)];
        out.push_back({span.kind, from, offsets[static_cast<std::size_t>(span.upperBound)] - from});
    }
    return out;
}

}  // namespace MatchNameLayout
}  // namespace tarvello
