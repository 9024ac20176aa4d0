/*
 * Reduces the audio model's class logits to six content scores for one window. evidence() walks
 * the class sets of scoreClasses() and keeps the largest logistic probability of each, so a score
 * reflects its strongest class and not a sum. The sets are built once and pair with the score
 * fields by position alone.
 */
#include "Tarvello/Media/LocalIntelligence/LocalAudioSemanticEvidence.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <initializer_list>
#include <utility>

namespace tarvello::LocalAudioFeatureExtractor {

namespace {

// Both ends of a run are included, so {15, 15} is a single class.
std::vector<int> classRuns(std::initializer_list<std::pair<int, int>> runs) {
    std::vector<int> set;
    for (const auto& [from, to] : runs)
        for (int i = from; i <= to; ++i) set.push_back(i);
    return set;
}

// Logit indices of each score, in the order speech, singing, music, effects, ambience, percussion.
const std::array<std::vector<int>, 6>& scoreClasses() {
    // Sets may share classes: 246 counts for music and ambience, 254 and 255 for singing and
    // music, so one logit can raise two scores.
    static const std::array<std::vector<int>, 6> sets = {
        classRuns({{0, 7}, {15, 15}, {68, 68}, {70, 70}}),
        classRuns({{27, 37}, {238, 238}, {254, 255}}),
        classRuns({{137, 137}, {216, 217}, {219, 219}, {226, 226}, {228, 229}, {233, 233}, {235, 235}, {237, 237},
                   {239, 239}, {246, 246}, {251, 255}, {258, 259}, {263, 282}}),
        classRuns({{286, 287}, {354, 354}, {358, 361}, {388, 388}, {396, 396}, {398, 398}, {402, 402}, {404, 404},
                   {418, 420}, {424, 436}, {440, 440}, {443, 443}, {445, 445}, {458, 461}, {463, 463}, {466, 470},
                   {472, 472}, {481, 495}, {497, 499}, {504, 504}}),
        classRuns({{246, 246}, {283, 284}, {286, 295}, {298, 298}, {327, 327}, {506, 512}, {514, 514}, {526, 526}}),
        classRuns({{161, 183}, {218, 218}}),
    };
    return sets;
}

// Written so that neither branch overflows for large magnitudes.
double logisticOf(double x) {
    if (x >= 0) return 1.0 / (1.0 + std::exp(-x));
    // For negative x the exponential stays below 1; -9 gives about 0.00012.
    const double e = std::exp(x);
    return e / (1.0 + e);
}

}  // namespace

LocalAudioSemanticEvidence evidence(const std::vector<double>& logits, double lower, double upper) {
    LocalAudioSemanticEvidence result;
    result.range = {lower, upper};
    const auto& sets = scoreClasses();
    // Must keep the order of the sets in scoreClasses(), or scores land in the wrong fields.
    double* scores[6] = {&result.scores.speech,  &result.scores.singing,  &result.scores.music,
                         &result.scores.effects, &result.scores.ambience, &result.scores.percussion};
    for (std::size_t s = 0; s < sets.size(); ++s) {
        // Indices past the end of the logits are skipped: with 100 logits only speech and singing
        // have classes in reach. A NaN logit never replaces best, because the comparison fails.
        double best = 0;
        for (int index : sets[s])
            if (std::size_t(index) < logits.size()) best = std::max(best, logisticOf(logits[std::size_t(index)]));
        *scores[s] = best;
    }
    result.source = LocalIntelligenceSource::efficientATMN04;
    return result;
}

}  // namespace tarvello::LocalAudioFeatureExtractor
