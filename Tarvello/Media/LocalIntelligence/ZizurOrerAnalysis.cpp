/*
 * Answers timing questions about an analysed piece of music from its stored bar grid and vocal
 * phrases, and builds the errors of the fitting. The queries leave the analysis unchanged and
 * answer with an empty result when the grid is unusable or no phrase matches. An error pairs its
 * case with either a key or a ready text, and only the latter fills message().
 */
#include "Tarvello/Media/LocalIntelligence/ZizurOrerAnalysis.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace tarvello {

// With a duration of 10, bars of 2 and a downbeat at 5, s folds to 1 and the starts are 1, 3, 5, 7
// and 9, the end being 9.5.
std::vector<double> ZizurOrerAnalysis::barStarts() const {
    std::vector<double> starts;
    // The negated test turns away NaN too; a step of zero would keep the last loop from ending.
    if (!(barDuration > 0.1)) return starts;
    double s = firstDownbeat;
    if (!std::isfinite(s)) return starts;
    // Folded by division rather than by repeated subtraction: a far-off downbeat costs nothing.
    if (s > barDuration) {
        s -= std::floor(s / barDuration) * barDuration;
        // A downbeat on a whole number of bars folds to one bar, not to 0: with bars of 2, 4
        // becomes 2.
        if (s == 0) s = barDuration;
        while (s > barDuration) s -= barDuration;
    }
    if (s < 0) s += barDuration;
    const double end = duration - 0.5;
    if (s >= end) return starts;
    for (double t = s; t < end; t += barDuration) starts.push_back(t);
    return starts;
}

std::optional<double> ZizurOrerAnalysis::timeToNextVocalPhrase(double t) const {
    std::optional<double> best;
    for (const auto& phrase : vocalPhrases)
        if (phrase.lower >= t) best = std::min(best.value_or(std::numeric_limits<double>::infinity()), phrase.lower);
    if (!best) return std::nullopt;
    return *best - t;
}

std::optional<double> ZizurOrerAnalysis::timeSinceVocalPhraseEnd(double t) const {
    std::optional<double> best;
    for (const auto& phrase : vocalPhrases)
        if (phrase.upper <= t) best = std::max(best.value_or(-std::numeric_limits<double>::infinity()), phrase.upper);
    if (!best) return std::nullopt;
    return t - *best;
}

ZizurOrerError::ZizurOrerError(Case errorCase, std::string key) : LocalizedError(std::move(key)), case_(errorCase) {}

// Bases are initialised before members, so the base gets message before the move empties it.
ZizurOrerError::ZizurOrerError(Case errorCase, OwnText, std::string message)
    : LocalizedError(OwnText{}, message), case_(errorCase), message_(std::move(message)) {}

ZizurOrerError ZizurOrerError::analysisFailed(std::string message) {
    return ZizurOrerError(Case::analysisFailed, OwnText{}, std::move(message));
}
ZizurOrerError ZizurOrerError::renderFailed(std::string message) {
    return ZizurOrerError(Case::renderFailed, OwnText{}, std::move(message));
}
ZizurOrerError ZizurOrerError::noAudioTrack() { return ZizurOrerError(Case::noAudioTrack, "error.noAudioTrackInFile"); }
ZizurOrerError ZizurOrerError::noVideoTrack() { return ZizurOrerError(Case::noVideoTrack, "error.noVideoTrackInFile"); }
ZizurOrerError ZizurOrerError::cannotCreateReader() {
    return ZizurOrerError(Case::cannotCreateReader, "error.cannotCreateReader.single");
}
ZizurOrerError ZizurOrerError::cancelled() { return ZizurOrerError(Case::cancelled, "error.cancelled"); }

}  // namespace tarvello
