#pragma once

#include <optional>
#include <string>
#include <vector>

#include "Tarvello/Matching/DeduzEzuruEngine.h"
#include "Tarvello/Matching/MatchDataModel.h"

namespace tarvello {

// The labels the inspector shows, in the current language at each call.
std::string localizedTitle(MatchEvidenceKind kind);
std::string localizedTitle(MatchEvidenceState state);

namespace DeduzEzuruEngine {

// The typed evidence of one pair, six to nine entries: duration, name,
// version, language, a blocking instance or motif, role, fingerprint, then
// context and learned where they apply. No side effects but the fingerprint
// memo; any thread. With `fingerprintsCompared` the given comparison stands
// for an excluded pair too (a pass has compared what there is to compare).
std::vector<MatchEvidence> buildEvidence(const MatchItem& audioItem, const FileProfile& audio,
                                         const MatchItem& videoItem, const FileProfile& video, const PairScore& score,
                                         const std::optional<FingerprintEvidence>& evaluatedFingerprint,
                                         bool fingerprintsCompared = false);

}  // namespace DeduzEzuruEngine
}  // namespace tarvello
