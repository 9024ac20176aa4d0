#pragma once

#include <optional>
#include <utility>
#include <vector>

#include "Tarvello/Media/LocalIntelligence/ZizurOrerAnalysis.h"

namespace tarvello {

// Structure read out of a music analysis: whether the downbeat sits on the
// right beat, which bars come back elsewhere (chorus-like material), and how
// bars group into phrases.
namespace ZizurOrerMusicIntelligence {

struct RepetitionMap {
    std::vector<double> barScores;  // one per bar start, 0…1; the last three are 0
    double confidence = 0;
    double firstBarStart = 0;
    double barDuration = 0;
    friend bool operator==(const RepetitionMap&, const RepetitionMap&) = default;

    // The score of the bar nearest to t, clamped to the first and last bar.
    double score(double t) const;
};

struct MusicStudy {
    ZizurOrerAnalysis analysis;  // with the downbeat moved when a correction applied
    std::optional<RepetitionMap> repetition;
    int downbeatShiftBeats = 0;
    double downbeatConfidence = 0;
};

struct PhraseMap {
    int period = 8;  // bars
    int phase = 0;   // index of the first bar that starts a phrase
    double confidence = 0;
    friend bool operator==(const PhraseMap&, const PhraseMap&) = default;
};

struct DownbeatShift {
    int shift = 0;  // beats, 0…3
    double confidence = 0;
};

MusicStudy study(const ZizurOrerAnalysis& analysis);
DownbeatShift estimateDownbeatShift(const ZizurOrerAnalysis& analysis);
std::optional<RepetitionMap> repetitionMap(const ZizurOrerAnalysis& analysis);
std::optional<PhraseMap> phraseMap(const ZizurOrerAnalysis& analysis);
// The mean chroma of the frames from t0 up to t1 (at least one frame).
std::vector<double> meanChroma(const ZizurOrerAnalysis& analysis, double t0, double t1);
// Log-compressed, centred, unit-length chroma of a span (all zero when flat).
std::vector<double> spanChromaFeature(const ZizurOrerAnalysis& analysis, double t0, double t1);

}  // namespace ZizurOrerMusicIntelligence

}  // namespace tarvello
