#pragma once

#include <unordered_map>
#include <optional>
#include <vector>

#include "Tarvello/Matching/MatchDataModel.h"

// The one-to-one assignment of audio files to pictures: the largest summed
// score, with each chosen pair's margin and each audio file's near-equal
// alternatives. Pure functions; nothing survives a call.
namespace tarvello::DeduzEzuruGlobalAssignment {

// One scored pair. Only finite weights above 0 take part; the largest weight of
// a repeated pair counts.
struct Edge {
    MatchURL audio;
    MatchURL video;
    double weight = 0;
    friend bool operator==(const Edge&, const Edge&) = default;
};

struct Solution {
    // Ascending by the audio URL's absolute text.
    std::vector<MatchPair> pairs;
    // Per pair: the summed score the best assignment that moves its audio file
    // loses; infinite when nothing can move it. Never negative. Hashed: a run
    // of many small components merges one entry at a time.
    std::unordered_map<MatchPair, double, MatchPairHash> margins;
    // Per audio file with a usable edge: the pictures it could take at a loss
    // below epsilon, cheapest first (its own picture with loss 0).
    std::unordered_map<MatchURL, std::vector<MatchURL>, MatchURLHash> alternatives;
    double totalWeight = 0;
    friend bool operator==(const Solution&, const Solution&) = default;
};

// Solves every connected component of the audio/picture graph on its own and
// merges the results. With a forced pair the result holds exactly that pair (and
// the rest of the assignment around it) or is empty.
Solution solve(const std::vector<Edge>& edges, const std::optional<MatchPair>& forcedPair, double epsilon);
// One component; `solve` is its only caller.
Solution solveComponent(const std::vector<Edge>& edges, const std::optional<MatchPair>& forcedPair, double epsilon);

}  // namespace tarvello::DeduzEzuruGlobalAssignment

namespace tarvello::DeduzEzuruEngine {

// The pairs in the order of the pictures as the user sees them; pairs of a
// picture that is not listed come last. Pairs of one picture go by the audio
// file names as a file browser orders them (numbers by value, case ignored).
std::vector<MatchPair> pairsInPictureOrder(std::vector<MatchPair> pairs, const std::vector<MatchURL>& pictures);

}  // namespace tarvello::DeduzEzuruEngine
