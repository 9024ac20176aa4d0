#include "Tarvello/App/State/ProbeScheduling.h"

#include <algorithm>

namespace tarvello::ProbeScheduling {

namespace {
const std::vector<Path>* ambiguousCandidates(const UnmatchedAudio& entry) {
    const auto* ambiguous = std::get_if<UnmatchedReason::Ambiguous>(&entry.reason.value);
    return ambiguous ? &ambiguous->candidates : nullptr;
}

std::size_t leadingCount(const std::vector<Path>& candidates) {
    return std::min(candidates.size(), leadingCandidateCount);
}
}  // namespace

std::vector<Path> evidenceCandidates(const MatchResult& result) {
    std::vector<Path> urls;
    for (const UnmatchedAudio& entry : result.unmatchedAudio) {
        const auto* candidates = ambiguousCandidates(entry);
        if (!candidates) continue;
        urls.push_back(entry.audioURL);
        urls.insert(urls.end(), candidates->begin(),
                    candidates->begin() + static_cast<std::ptrdiff_t>(leadingCount(*candidates)));
    }
    return urls;
}

std::vector<Path> fingerprintCandidates(const MatchResult& result) {
    std::vector<Path> urls = evidenceCandidates(result);
    const auto certain = [&](const MatchPair& pair) {
        const auto confidence = result.pairConfidence.find(pair);
        return confidence == result.pairConfidence.end() || confidence->second == MatchConfidence::high;
    };
    for (const bool certainPairs : {false, true})
        for (const MatchPair& pair : result.pairs) {
            if (certain(pair) != certainPairs) continue;
            urls.push_back(pair.audioURL);
            urls.push_back(pair.videoURL);
        }
    for (const UnmatchedAudio& entry : result.unmatchedAudio) urls.push_back(entry.audioURL);
    urls.insert(urls.end(), result.videosWithoutAudio.begin(), result.videosWithoutAudio.end());
    // A picture taken for an older version is heard too: its own sound may be
    // another mix's, which makes it no version at all.
    for (const SupersededVideo& older : result.supersededVideos) urls.push_back(older.videoURL);
    return urls;
}

std::set<Path> slateTextCandidates(const MatchResult& result, const std::set<Path>& videos) {
    std::set<Path> urls;
    for (const UnmatchedAudio& entry : result.unmatchedAudio) {
        const auto* candidates = ambiguousCandidates(entry);
        if (!candidates) continue;
        for (std::size_t i = 0; i < leadingCount(*candidates); ++i)
            if (videos.contains((*candidates)[i])) urls.insert((*candidates)[i]);
    }
    return urls;
}

}  // namespace tarvello::ProbeScheduling
