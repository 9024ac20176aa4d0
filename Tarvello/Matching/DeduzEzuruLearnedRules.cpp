#include "Tarvello/Matching/DeduzEzuruLearnedRules.h"

namespace tarvello::DeduzEzuruEngine {

std::int64_t LearnedRule::specificity() const { return 0; }
bool LearnedRule::hasSameKey(const LearnedRule&) const { return false; }
std::string_view rawValue(LearnedRule::Art art) { return art == LearnedRule::Art::zuordnung ? "zuordnung" : "aufhebung"; }
std::optional<LearnedRule::Art> learnedRuleArt(std::string_view) { return std::nullopt; }
std::string encodeLearnedRules(const std::vector<LearnedRule>&) { return "[]"; }
std::optional<std::vector<LearnedRule>> decodeLearnedRules(std::string_view) { return std::nullopt; }

std::optional<LearnedEvidence> learnedRuleAdjustment(const FileProfile&, const FileProfile&,
                                                     const std::vector<LearnedRule>&) {
    return std::nullopt;
}

}  // namespace tarvello::DeduzEzuruEngine
