#include "Tarvello/Matching/DeduzEzuruDecisionQuestion.h"

namespace tarvello::DeduzEzuruEngine {

std::optional<MatchDecisionQuestion> decisionQuestion(const std::vector<DeduzEzuruGlobalAssignment::Edge>&,
                                                      const MatchResult&) {
    return std::nullopt;
}

}  // namespace tarvello::DeduzEzuruEngine
