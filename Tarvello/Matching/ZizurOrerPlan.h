#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Tarvello/Matching/ZizurOrerQuality.h"
#include "Tarvello/Media/LocalIntelligence/ZizurOrerMusicIntelligence.h"

namespace tarvello {

// How a piece of music is laid under a picture: where it starts, which moment
// (the hook) meets the picture after a short lead-in, and its fades.
struct ZizurOrerPlan {
    double startTime = 0;   // seconds into the music file
    double anchorTime = 0;  // the hook, seconds into the music file
    double fadeInDuration = 0;
    double fadeOutDuration = 0;
    bool shortTrack = false;  // no hook left enough music after it; the bed starts at 0
    std::string diagnostics;
    friend bool operator==(const ZizurOrerPlan&, const ZizurOrerPlan&) = default;

    struct Candidate {
        double time = 0;
        double score = 0;
    };
    using PhraseMap = ZizurOrerMusicIntelligence::PhraseMap;
    using RepetitionMap = ZizurOrerMusicIntelligence::RepetitionMap;

    // The plan for an active picture of `targetDuration` seconds; cuts are
    // seconds from the active start (used only in the precise quality).
    static ZizurOrerPlan make(const ZizurOrerAnalysis& analysis, ZizurOrerQuality quality,
                              const std::vector<double>& cuts, double targetDuration);

    static double chooseStart(const ZizurOrerAnalysis& analysis, int minimumBars, int maximumBars,
                              const std::vector<Candidate>& candidates, double anchor, double preferredLeadIn,
                              double maximumLeadIn, double targetDuration);
    // Moves a start onto the attack of the nearest beat, unless that lands just before a voice.
    static double fineSnap(const ZizurOrerAnalysis& analysis, double t);
    // Seconds to move the start earlier so that beats land on the cuts.
    static std::optional<double> beatOnCutShift(const std::vector<double>& cuts, const ZizurOrerAnalysis& analysis,
                                                double start, double targetDuration);
    static double chooseFadeIn(const ZizurOrerAnalysis& analysis, double start, double anchor);
    static double chooseFadeOut(const ZizurOrerAnalysis& analysis, double targetDuration, double bedLength,
                                double start);

    // The analysis frame of t, limited to the frames there are.
    static std::int64_t frameOf(const ZizurOrerAnalysis& analysis, double t);
    static bool insideVocalPhrase(const ZizurOrerAnalysis& analysis, double t);
    // Some vocal phrase starts within 0.06 s of t.
    static bool atVocalEntry(const ZizurOrerAnalysis& analysis, double t);

    // MARK: candidate scoring

    // Mean of values[from…to), the end capped at `limit`; 0 for an empty range.
    static double meanValue(const std::vector<float>& values, std::int64_t from, std::int64_t to, std::int64_t limit);
    static double percentile85(const std::vector<float>& values);
    // How naturally the music closes at t (0…1).
    static double endingScore(const ZizurOrerAnalysis& analysis, const std::optional<PhraseMap>& phraseMap, double t);
    // How steady the beat is around t (0…1).
    static double periodicity(const ZizurOrerAnalysis& analysis, bool rhythmic, double t);
    static double phraseAlignmentBonus(int period, int phase, const ZizurOrerAnalysis& analysis, double t,
                                       double confidence);
    // How well the energy from t0 to t1 follows a rise-then-hold shape (0…1).
    static double contourScore(const ZizurOrerAnalysis& analysis, double t0, double t1);
    // The hook score of candidate time c for a bed of x seconds (0 or more).
    static double candidateScore(const ZizurOrerAnalysis& analysis, bool precise, bool rhythmic,
                                 const std::optional<PhraseMap>& phraseMap, const std::optional<RepetitionMap>& repetition,
                                 double c, double x, double e85, double o85);
};

}  // namespace tarvello
