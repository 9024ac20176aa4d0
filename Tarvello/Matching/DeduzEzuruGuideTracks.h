#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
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
        std::optional<double> correlation;  // also where too low for evidence
    };
    struct Picture {
        std::vector<Comparison> compared;  // a few per picture
        std::optional<std::pair<MatchURL, FingerprintEvidence>> guide;
        // What the guide's name says of its creative, to know its other versions by.
        std::set<std::string> guideMotif;
        std::optional<FileProfile> guideProfile;
    };
    // By the picture's path as written: a pass asks for every pair it weighs,
    // so a lookup must not walk the paths' components.
    std::unordered_map<std::string, Picture> pictures;
    // Each mix's motif signature by its path as written, read once for the
    // pairs of every picture.
    std::unordered_map<std::string, std::set<std::string>> mixMotifs;
    // The paths of the mixes whose sound was indexed, in order, and of the
    // pictures whose sound was looked up: a finding over the same mixes answers
    // again for any of those pictures.
    std::vector<std::string> heardMixes;
    std::unordered_set<std::string> heardPictures;

    // The comparison of a pair; none where it was not compared or agreed too little.
    std::optional<FingerprintEvidence> evidence(const MatchURL& audio, const MatchURL& video) const;
    // The mix whose sound the picture carries, if any.
    const MatchURL* guide(const MatchURL& video) const;
    bool isGuide(const MatchURL& audio, const MatchURL& video) const;
    // The mix whose sound the picture carries when that is not `audio` nor a
    // mix of the guide's own creative whose sound agrees with the picture (a
    // fold of the guide, its stereo beside the 5.1, or a stem of it, the M&E):
    // such a picture is another mix's, not `audio`'s. None for a mix whose
    // sound is not measured.
    const MatchURL* guideOfAnotherMix(const MatchItem& audio, const FileProfile& profile, const MatchItem& video) const;
};

// `earlier`, when given, is a finding of the same run: where it heard the same
// mixes and every picture here, its comparisons are taken over instead of made
// again (the names' facts are read anew from `audios`).
GuideTracks findGuideTracks(const std::vector<ProfiledItem>& videos, const std::vector<ProfiledItem>& audios,
                            const GuideTracks* earlier = nullptr);

}  // namespace tarvello::DeduzEzuruEngine
