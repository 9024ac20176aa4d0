#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tarvello {

// What a highlighted stretch of a file name is. The raw values run against the
// declaration order, and ordering follows them.
enum class MatchHighlightKind : std::uint8_t { sharedTerm = 3, version = 2, date = 1, technical = 0 };

// One highlighted stretch of a file name, in characters of the shown name.
struct MatchHighlightSpan {
    MatchHighlightKind kind = MatchHighlightKind::technical;
    std::int64_t lowerBound = 0;
    std::int64_t upperBound = 0;
    double weight = 0;
    friend bool operator==(const MatchHighlightSpan&, const MatchHighlightSpan&) = default;
};

// The two names of a candidate pair with their highlights.
struct MatchNameEvidence {
    std::string audioName;
    std::string videoName;
    std::vector<MatchHighlightSpan> audioSpans;
    std::vector<MatchHighlightSpan> videoSpans;
    friend bool operator==(const MatchNameEvidence&, const MatchNameEvidence&) = default;
};

}  // namespace tarvello
