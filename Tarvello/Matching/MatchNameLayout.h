#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Tarvello/Matching/MatchNameEvidence.h"

namespace tarvello {

std::string_view highlightKindName(MatchHighlightKind kind);

// Shortened renderings of a file name that keep its matched parts visible
// longest: plain runs shrink first, then the least telling highlights give
// way one by one. Positions count user-perceived characters; bytes that are
// not UTF-8 read as U+FFFD.
namespace MatchNameLayout {

inline constexpr std::string_view ellipsis = "\u2026";
inline constexpr std::array<int, 3> plainLimits{8, 4, 0};

struct Piece {
    std::string text;
    std::optional<MatchHighlightKind> kind;
    double weight = 0;
    bool isExtension = false;
    bool dropped = false;
    friend bool operator==(const Piece&, const Piece&) = default;
};

struct Segment {
    std::string text;
    std::optional<MatchHighlightKind> kind;
    friend bool operator==(const Segment&, const Segment&) = default;
};

using Layout = std::vector<Segment>;

// The name cut at its used spans, then its extension.
std::vector<Piece> pieces(std::string_view name, const std::vector<MatchHighlightSpan>& spans);
Layout segments(const std::vector<Piece>& pieces, int plainLimit, bool keepPlainWhole);
// From the full name to the most compact rendering; never empty, and no two
// neighbours equal.
std::vector<Layout> layouts(std::string_view name, const std::vector<MatchHighlightSpan>& spans);

// The name as it is drawn: valid UTF-8.
std::string shownName(std::string_view name);
// Where a span lies in the UTF-16 of `shownName`, for the whole-name fallback.
struct UTF16Highlight {
    MatchHighlightKind kind = MatchHighlightKind::technical;
    std::size_t start = 0;
    std::size_t length = 0;
    friend bool operator==(const UTF16Highlight&, const UTF16Highlight&) = default;
};
// The valid spans (0 <= lower < upper <= character count), in the order given.
std::vector<UTF16Highlight> utf16Highlights(std::string_view name, const std::vector<MatchHighlightSpan>& spans);

}  // namespace MatchNameLayout
}  // namespace tarvello
