#include "Tarvello/Matching/DeduzEzuruEvidenceLabels.h"

namespace tarvello {

std::string localizedTitle(MatchEvidenceKind) { return {}; }
std::string localizedTitle(MatchEvidenceState) { return {}; }

namespace DeduzEzuruEngine {

std::vector<MatchEvidence> buildEvidence(const MatchItem&, const FileProfile&, const MatchItem&, const FileProfile&,
                                         const PairScore&, const std::optional<FingerprintEvidence>&) {
    return {};
}

}  // namespace DeduzEzuruEngine
}  // namespace tarvello
