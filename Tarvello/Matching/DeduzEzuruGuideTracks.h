#pragma once

#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "Tarvello/Matching/DeduzEzuruEngine.h"

namespace tarvello::DeduzEzuruEngine {

// The mix whose sound each picture carries, found through an index of the
// mixes' fingerprint keys: each picture's sound is looked up once, and only
// the few mixes whose keys it meets most are compared in full, so the cost
// grows with the files, not with their pairs.
struct GuideTracks {
    // Every pair compared in full, with its result (none: too little agreement).
    struct Comparison {
        MatchURL mix;
        std::optional<FingerprintEvidence> evidence;
    };
    struct Picture {
        std::vector<Comparison> compared;  // a few per picture
        std::optional<std::pair<MatchURL, FingerprintEvidence>> guide;
    };
    // By the picture's path as written: a pass asks for every pair it weighs,
    // so a lookup must not walk the paths' components.
    std::unordered_map<std::string, Picture> pictures;

    // The comparison of a pair; none where it was not compared or agreed too little.
    std::optional<FingerprintEvidence> evidence(const MatchURL& audio, const MatchURL& video) const;
    // The mix whose sound the picture carries, if any.
    const MatchURL* guide(const MatchURL& video) const;
    bool isGuide(const MatchURL& audio, const MatchURL& video) const;
};

GuideTracks findGuideTracks(const std::vector<ProfiledItem>& videos, const std::vector<ProfiledItem>& audios);

}  // namespace tarvello::DeduzEzuruEngine
