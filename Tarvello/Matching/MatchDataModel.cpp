/*
 * Turns the matching value types into hashes and fixed texts, and raw values back into kinds. Both
 * struct hashes fold their parts through `combineHash`, one after another. The text functions are
 * plain switches returning views of string literals, so the results never dangle; evidence kinds
 * can also be read back from their text.
 */
#include "Tarvello/Matching/MatchDataModel.h"

#include <bit>
#include <functional>

namespace tarvello {

std::size_t combineHash(std::size_t seed, std::size_t value) {
    // The shifts of the seed make order count: swapping seed and value generally gives another
    // hash.
    return seed ^ (value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2));
}

std::size_t MatchPairHash::operator()(const MatchPair& pair) const noexcept {
    return combineHash(std::filesystem::hash_value(pair.audioURL), std::filesystem::hash_value(pair.videoURL));
}

std::optional<MatchHighlightKind> matchHighlightKind(std::int64_t raw) {
    // Checked before the cast: 3 passes, -1 and 4 give none. A kind numbered above 3 needs this
    // bound raised.
    if (raw < 0 || raw > 3) return std::nullopt;
    return static_cast<MatchHighlightKind>(raw);
}

std::size_t hashValue(const MatchHighlightSpan& span) {
    // 0 and -0 hash alike.
    const double weight = span.weight == 0 ? 0.0 : span.weight;
    std::size_t seed = std::hash<int>{}(static_cast<int>(span.kind));
    seed = combineHash(seed, std::hash<std::int64_t>{}(span.lowerBound));
    seed = combineHash(seed, std::hash<std::int64_t>{}(span.upperBound));
    // Hashes the bits, which differ for 0.0 and -0.0 though the two compare equal.
    return combineHash(seed, std::hash<std::uint64_t>{}(std::bit_cast<std::uint64_t>(weight)));
}

std::string_view rawValue(MatchEvidenceKind kind) {
    switch (kind) {
        case MatchEvidenceKind::duration: return "duration";
        case MatchEvidenceKind::name: return "name";
        case MatchEvidenceKind::version: return "version";
        case MatchEvidenceKind::language: return "language";
        case MatchEvidenceKind::instance: return "instance";
        case MatchEvidenceKind::motif: return "motif";
        case MatchEvidenceKind::role: return "role";
        case MatchEvidenceKind::fingerprint: return "fingerprint";
        case MatchEvidenceKind::context: return "context";
        case MatchEvidenceKind::learned: return "learned";
        case MatchEvidenceKind::selection: return "selection";
    }
    return {};
}

std::optional<MatchEvidenceKind> matchEvidenceKind(std::string_view raw) {
    // Searches by `rawValue`, so each spelling stands in one place. The match is exact ("Name"
    // gives none), and a kind left out of `allMatchEvidenceKinds` is never found.
    for (MatchEvidenceKind kind : allMatchEvidenceKinds)
        if (rawValue(kind) == raw) return kind;
    return std::nullopt;
}

std::string_view displayLabel(PictureFinishStage stage) {
    switch (stage) {
        case PictureFinishStage::offline: return "OFFLINE";
        case PictureFinishStage::online: return "ONLINE";
        case PictureFinishStage::unknown: break;
    }
    return "unbekannt";
}

std::string_view rawValue(RuntimeSource source) {
    switch (source) {
        case RuntimeSource::program: return "program";
        case RuntimeSource::nominal: return "nominal";
        // Shares the final return with values outside the enum, so the text is never empty.
        case RuntimeSource::technical: break;
    }
    return "technical";
}

}  // namespace tarvello
