#pragma once

#include <optional>
#include <vector>

#include "Tarvello/Matching/MatchDataModel.h"

namespace tarvello {

namespace DeduzEzuruGlobalAssignment {
struct Edge;
}

namespace DeduzEzuruEngine {

// The one question whose answer settles the most: an ambiguous audio file of
// the largest open group, up to three of its candidates, and the unmatched
// audio files whose picture depends on the answer. `edges` are the pass's
// scored pairs, `result` the pass's result so far (its pairs and unmatched
// audio are read). None when no unmatched audio file is open to a choice.
std::optional<MatchDecisionQuestion> decisionQuestion(const std::vector<DeduzEzuruGlobalAssignment::Edge>& edges,
                                                      const MatchResult& result);

}  // namespace DeduzEzuruEngine
}  // namespace tarvello
