#include "Tarvello/App/State/AppStateRecords.h"

#include <algorithm>

namespace tarvello {

const StatePath& AudioEntryIdentity::mainURL() const {
    if (const auto* ref = additionalRef()) return ref->mainTrack;
    return std::get<StatePath>(value_);
}

std::size_t AudioEntryIdentity::hash() const {
    std::size_t seed = std::hash<std::size_t>{}(value_.index());
    if (const auto* ref = additionalRef()) {
        seed = combineHash(seed, std::filesystem::hash_value(ref->mainTrack));
        return combineHash(seed, std::filesystem::hash_value(ref->additionalTrack));
    }
    return combineHash(seed, std::filesystem::hash_value(std::get<StatePath>(value_)));
}

AssignmentEvidenceIndex AssignmentEvidenceIndex::build(const std::optional<MatchResult>& result) {
    AssignmentEvidenceIndex index;
    if (!result) return index;
    for (const MatchPair& pair : result->pairs) {
        index.allPairs.insert(pair);
        if (!result->pairEvidence.contains(pair)) continue;
        index.orderedPairs.push_back(pair);
        index.displayedPairs.insert(pair);
        index.byAudio[pair.audioURL].push_back(pair);
    }
    return index;
}

}  // namespace tarvello
