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

std::vector<std::pair<StatePath, std::vector<StatePath>>> StackSumStore::allStacks() const {
    return {stacks.begin(), stacks.end()};
}

void StackSumStore::add(const StatePath& additionalTrack, const StatePath& mainTrack) {
    stacks[mainTrack].push_back(additionalTrack);
}

StackSumStore::AddResult StackSumStore::add(const std::vector<StatePath>& tracks, const std::vector<StatePath>& mainTracks) {
    if (tracks.empty() || mainTracks.empty()) return AddResult::noop;
    // A track that heads a stack of its own would nest stacks.
    for (const StatePath& track : tracks)
        if (auto stack = stacks.find(track); stack != stacks.end() && !stack->second.empty()) return AddResult::nested;
    for (const StatePath& main : mainTracks) {
        const auto stack = stacks.find(main);
        const std::vector<StatePath> existing = stack == stacks.end() ? std::vector<StatePath>{} : stack->second;
        for (const StatePath& track : tracks)
            if (std::find(existing.begin(), existing.end(), track) != existing.end()) return AddResult::duplicate;
        if (existing.size() + tracks.size() > capacity) return AddResult::capacityExceeded;
    }
    for (const StatePath& main : mainTracks) {
        auto& stack = stacks[main];
        stack.insert(stack.end(), tracks.begin(), tracks.end());
    }
    return AddResult::success;
}

void StackSumStore::removeAdditionalTrack(const StatePath& additionalTrack, const StatePath& mainTrack) {
    auto it = stacks.find(mainTrack);
    if (it == stacks.end()) return;
    std::erase(it->second, additionalTrack);
    if (it->second.empty()) stacks.erase(it);
}

std::vector<StatePath> StackSumStore::removeStack(const StatePath& mainTrack) {
    auto it = stacks.find(mainTrack);
    if (it == stacks.end()) return {};
    std::vector<StatePath> tracks = std::move(it->second);
    stacks.erase(it);
    return tracks;
}

bool StackSumStore::moveStack(const StatePath& from, const StatePath& to) {
    auto it = stacks.find(from);
    if (it == stacks.end() || from == to) return true;
    if (stacks.contains(to)) return false;
    for (const auto& [main, tracks] : stacks)
        if (std::find(tracks.begin(), tracks.end(), to) != tracks.end()) return false;
    auto node = stacks.extract(it);
    node.key() = to;
    stacks.insert(std::move(node));
    return true;
}

}  // namespace tarvello
