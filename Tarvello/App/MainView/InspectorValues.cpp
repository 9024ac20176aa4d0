#include "Tarvello/App/MainView/InspectorValues.h"

#include <algorithm>

namespace tarvello {

std::vector<InspectorScrollTarget> inspectorScrollTargets(bool assignmentsExpanded, const AssignmentEvidenceIndex& index,
                                                          const std::optional<MatchResult>& result) {
    std::vector<InspectorScrollTarget> targets;
    if (assignmentsExpanded)
        for (const MatchPair& pair : index.orderedPairs) targets.push_back(InspectorScrollTarget::assignment(pair));
    if (result)
        for (const UnmatchedAudio& entry : result->unmatchedAudio)
            targets.push_back(InspectorScrollTarget::unmatchedAudio(entry.audioURL));
    return targets;
}

std::map<std::filesystem::path, std::vector<MatchPair>> blockedCandidatesByAudio(const MatchResult& result) {
    std::map<std::filesystem::path, std::vector<MatchPair>> blocked;
    for (const auto& [pair, evidence] : result.pairEvidence)
        if (std::any_of(evidence.begin(), evidence.end(), [](const MatchEvidence& e) { return e.blocksAutomatic; }))
            blocked[pair.audioURL].push_back(pair);
    return blocked;
}

std::vector<MatchPair> entryBlockedCandidates(const std::map<std::filesystem::path, std::vector<MatchPair>>& blocked,
                                              const std::filesystem::path& audioURL) {
    const auto found = blocked.find(audioURL);
    if (found == blocked.end()) return {};
    std::vector<MatchPair> pairs = found->second;
    std::stable_sort(pairs.begin(), pairs.end(),
                     [](const MatchPair& a, const MatchPair& b) { return a.videoURL.string() < b.videoURL.string(); });
    if (pairs.size() > 3) pairs.resize(3);
    return pairs;
}

bool showsDecisionQuestion(const std::optional<MatchDecisionQuestion>& open,
                           const std::optional<MatchDecisionQuestion>& dismissed, bool busy, bool paused) {
    return open && open != dismissed && !busy && !paused;
}

}  // namespace tarvello
