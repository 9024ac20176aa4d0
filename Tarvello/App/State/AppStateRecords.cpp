/*
 * Gives the state's small record types their hashes, lookups and texts. AssignmentEvidenceIndex is
 * built in one pass over a match result and then answers which pair a selection points to and
 * which pairs it marks. The two identity types wrap a variant, and their hashes cover the
 * alternative as well as the paths.
 */
#include "Tarvello/App/State/AppStateRecords.h"

#include <algorithm>

#include "Platform/Localization/Localization.h"
#include "Tarvello/Matching/DeduzEzuruEvidenceLabels.h"

namespace tarvello {

const StatePath& AudioEntryIdentity::mainURL() const {
    if (const auto* ref = additionalRef()) return ref->mainTrack;
    // Without an additional track the variant has to hold the plain path; std::get would throw
    // otherwise.
    return std::get<StatePath>(value_);
}

std::size_t AudioEntryIdentity::hash() const {
    // The alternative's index goes in first, so a main track and a reference that starts with the
    // same path are hashed from different seeds.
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
        // A pair without evidence is recorded here and nowhere else. With evidence for the first
        // of two pairs only, allPairs has two entries and the other containers one.
        index.allPairs.insert(pair);
        if (!result->pairEvidence.contains(pair)) continue;
        index.orderedPairs.push_back(pair);
        index.displayedPairs.insert(pair);
        index.byAudio[pair.audioURL].push_back(pair);
    }
    return index;
}

std::optional<MatchPair> AssignmentEvidenceIndex::targetPair(const std::optional<AudioSelectionContext>& context) const {
    if (!context) return std::nullopt;
    // With a video in the context only that exact pair will do, and there is no fallback to
    // another pair of the same audio. Without one, the audio's first pair in result order is the
    // target.
    if (context->videoURL) {
        MatchPair pair{context->audioURL, *context->videoURL};
        if (displayedPairs.contains(pair)) return pair;
        return std::nullopt;
    }
    const auto it = byAudio.find(context->audioURL);
    if (it == byAudio.end() || it->second.empty()) return std::nullopt;
    return it->second.front();
}

bool AssignmentEvidenceIndex::isSelected(const MatchPair& pair,
                                         const std::optional<AudioSelectionContext>& context) const {
    if (!context || !displayedPairs.contains(pair)) return false;
    // Without a video every displayed pair of the audio is selected: for audio a with videos v and
    // w both are marked, while targetPair names just the first.
    if (!context->videoURL) return pair.audioURL == context->audioURL;
    return pair.audioURL == context->audioURL && pair.videoURL == *context->videoURL;
}

std::size_t InspectorScrollTarget::hash() const {
    std::size_t seed = std::hash<std::size_t>{}(value_.index());
    // Both paths enter the hash in a fixed order, audio before video, so exchanging them generally
    // changes the value.
    if (const auto* p = pair()) {
        seed = combineHash(seed, std::filesystem::hash_value(p->audioURL));
        return combineHash(seed, std::filesystem::hash_value(p->videoURL));
    }
    return combineHash(seed, std::filesystem::hash_value(std::get<StatePath>(value_)));
}

std::string evidenceDescription(const MatchEvidence& evidence) {
    std::string line = formatLocalized(localized("match.evidence.description"),
                                       {localizedTitle(evidence.state), localizedTitle(evidence.kind), evidence.detail});
    if (evidence.blocksAutomatic) line += "\n" + localized("match.evidence.blocksAutomatic");
    return line;
}

std::string assignmentEvidenceText(const MatchPair& pair, const std::vector<MatchEvidence>& evidence) {
    std::string text = pair.audioURL.filename().string() + "\n" + pair.videoURL.filename().string() + "\n";
    // Each entry brings its own leading line break, which together with the one after the video
    // name leaves a blank line before the first entry.
    for (const MatchEvidence& entry : evidence) text += "\n" + evidenceDescription(entry);
    return text;
}

}  // namespace tarvello
