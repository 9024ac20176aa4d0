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

// The name a sentence gives a file beside another it names: its file name,
// with as many of its folders before it as tell the two apart where both
// have the one name ("ep1/Scene_002_mix.wav" beside "ep2/Scene_002_mix.wav").
std::string distinctFileName(const MatchURL& shown, const MatchURL& beside);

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
