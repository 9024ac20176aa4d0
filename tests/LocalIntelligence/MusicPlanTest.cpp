/*
 * Checks how a stretch of music is chosen to lie under a hook of a given length, first by the
 * single scoring and fading steps and then by the finished plan. The tests start from a steady 0.5
 * s beat, so a bar lasts 2 s, and change one curve or field of a copy to see what that alone does.
 * Plans are judged by their times and by the German text of their diagnostics.
 */
#include <cmath>

#include <gtest/gtest.h>

#include "MusicFixtures.h"
#include "Tarvello/Matching/ZizurOrerPlan.h"

namespace tarvello {
namespace {

// Turns seconds into frame indices when a test edits a curve, so it has to agree with the frame
// rate of the analysis.
constexpr double planFps = 93.75;

ZizurOrerAnalysis steadyMusic(double duration, double beat = 0.5) { return testing::steadyAnalysis(duration, beat); }

TEST(MusicCandidateScore, MeasuresAndTheirEdges) {
    // The result is an element of the list, not an interpolated value, which would be 3.55 here.
    EXPECT_EQ(ZizurOrerPlan::percentile85({1, 2, 3, 4}), 4);
    EXPECT_EQ(ZizurOrerPlan::percentile85({7}), 7);
    EXPECT_EQ(ZizurOrerPlan::percentile85({}), 0);
    // The range is cut to the list and its end is exclusive: -2 to 2 leaves the values 1 and 2. A
    // range that ends before it starts gives 0.
    EXPECT_EQ(ZizurOrerPlan::meanValue({1, 2, 3, 4}, -2, 2, 10), 1.5);
    EXPECT_EQ(ZizurOrerPlan::meanValue({1, 2, 3, 4}, 3, 2, 10), 0);

    const auto a = steadyMusic(60);
    EXPECT_EQ(ZizurOrerPlan::contourScore(a, 10, 10.1), 0.5);  // under 16 frames
    EXPECT_EQ(ZizurOrerPlan::contourScore(a, 10, 20), 0.5);    // constant energy
    auto rising = a;
    // Frame 1000 is at 10.67 s, so the span from 9 to 25 s starts low and stays high after the
    // step.
    for (std::size_t i = 0; i < rising.energy.size(); ++i) rising.energy[i] = i < 1000 ? 0.2f : 1.0f;
    EXPECT_GT(ZizurOrerPlan::contourScore(rising, 9.0, 25.0), 0.75);

    auto tiny = a;
    // A beat of 0.01 s is shorter than one frame, which leaves no usable lag, and the score stays
    // at the neutral 0.5.
    tiny.beatDuration = 0.01;
    EXPECT_EQ(ZizurOrerPlan::periodicity(tiny, true, 10), 0.5);
    EXPECT_EQ(ZizurOrerPlan::periodicity(a, false, 10), 0.5);
    auto silent = a;
    silent.onsetEnvelope.assign(silent.onsetEnvelope.size(), 0.0f);
    // A silent envelope scores below neutral, unlike a beat that cannot be measured.
    EXPECT_EQ(ZizurOrerPlan::periodicity(silent, true, 10), 0.3);
    EXPECT_GT(ZizurOrerPlan::periodicity(a, true, 10), 0.85);  // beats 46.875 frames apart

    // Energy that falls away after t is a close; one that rises is not.
    auto falls = a;
    for (std::size_t i = std::size_t(20 * planFps); i < falls.energy.size(); ++i) falls.energy[i] = 0.2f;
    EXPECT_EQ(ZizurOrerPlan::endingScore(falls, std::nullopt, 20), 0.75);
    // A time after the end of the 60 s track gets the neutral value.
    EXPECT_EQ(ZizurOrerPlan::endingScore(a, std::nullopt, 61), 0.5);
    auto sung = a;
    sung.vocalPhrases = {{19, 21}};
    EXPECT_NEAR(ZizurOrerPlan::endingScore(sung, std::nullopt, 20), 0.2, 1e-12);

    // With a period of 8 bars and phase 1, phrases start at bars 1, 9 and so on. 2.0 s is bar 1
    // and earns the full 0.5; 10.0 s is bar 5, half a period on, and earns 0.3 of it; 4.0 s is bar
    // 2 and earns nothing.
    EXPECT_EQ(ZizurOrerPlan::phraseAlignmentBonus(8, 1, a, 2.0, 0.5), 0.5);
    EXPECT_NEAR(ZizurOrerPlan::phraseAlignmentBonus(8, 1, a, 10.0, 0.5), 0.15, 1e-12);
    EXPECT_EQ(ZizurOrerPlan::phraseAlignmentBonus(8, 1, a, 4.0, 0.5), 0);
}

TEST(MusicCandidateScore, SilenceVoicesAndBarBonus) {
    const auto a = steadyMusic(100);
    // Both levels come from the unchanged track and serve its edited copies too, so all scores
    // share one scale.
    const double e85 = ZizurOrerPlan::percentile85(a.energy), o85 = ZizurOrerPlan::percentile85(a.onsetEnvelope);
    const auto score = [&](const ZizurOrerAnalysis& m, double c, double x = 10) {
        return ZizurOrerPlan::candidateScore(m, false, true, std::nullopt, std::nullopt, c, x, e85, o85);
    };
    // Bar 16 after the downbeat earns 0.1, bar 12 0.06, bar 13 nothing.
    EXPECT_NEAR(score(a, 32) - score(a, 26), 0.1, 1e-9);
    // The steady track is otherwise alike at these times, so the difference leaves just the bonus:
    // 24 s is bar 12 and 26 s is bar 13.
    EXPECT_NEAR(score(a, 24) - score(a, 26), 0.06, 1e-9);
    // A plain candidate scores above 0, so the zeros below mean that a candidate was ruled out.
    EXPECT_GT(score(a, 26), 0);

    auto quiet = a;
    for (std::size_t i = std::size_t(40 * planFps); i < std::size_t(44 * planFps); ++i) quiet.energy[i] = 0.01f;
    EXPECT_EQ(score(quiet, 40), 0);  // the first three seconds nearly silent

    auto sung = a;
    // The phrase starts 0.03 s after the candidate at 26 s, close enough to count as its entry.
    sung.vocalPhrases = {{26.03, 30}};
    EXPECT_EQ(score(sung, 28), 0);  // inside a phrase
    EXPECT_GT(score(sung, 26), 0);  // on the vocal entry of a short bed
    EXPECT_EQ(score(sung, 26.1, 20), 0);
}

TEST(MusicPlan, ShortMusicStartsAtZeroAndSaysSo) {
    const auto a = steadyMusic(8);
    const auto plan = ZizurOrerPlan::make(a, ZizurOrerQuality::fast, {}, 12);
    EXPECT_TRUE(plan.shortTrack);
    EXPECT_EQ(plan.startTime, 0);
    EXPECT_NE(plan.diagnostics.find(" · KURZ-TRACK"), std::string::npos);
    EXPECT_EQ(plan.diagnostics.find("PRÄZISE"), std::string::npos);
    EXPECT_EQ(plan.diagnostics.find("Anchor "), 0u);
}

TEST(MusicPlan, HookFitsAndLeadInFollowsTheTier) {
    const auto a = steadyMusic(120);
    // Each pair holds a hook length and the longest lead-in for it; 7.5 s already belongs to the
    // longer tier.
    for (const auto& [x, maximum] : {std::pair{7.4, 0.5}, std::pair{7.5, 1.0}, std::pair{30.0, 4.0}}) {
        const auto plan = ZizurOrerPlan::make(a, ZizurOrerQuality::fast, {}, x);
        EXPECT_FALSE(plan.shortTrack) << x;
        EXPECT_LE(plan.anchorTime - plan.startTime, maximum + 0.15 + 0.03) << x;
        EXPECT_GE(plan.anchorTime - plan.startTime, -0.03) << x;
        // The hook has to end 0.05 s before the music does: 30 s of 120 s must start by 89.95 s.
        EXPECT_LE(plan.startTime + x, a.duration - 0.05 + 1e-9) << x;
        EXPECT_GT(plan.fadeOutDuration, 0) << x;
        EXPECT_LE(plan.fadeOutDuration, std::max(x * 0.25, 0.2)) << x;
    }
    const auto precise = ZizurOrerPlan::make(a, ZizurOrerQuality::precise, {}, 20);
    EXPECT_NE(precise.diagnostics.find(" · PRÄZISE (ohne Phrasenkarte — freies Raster)"), std::string::npos)
        << precise.diagnostics;
}

TEST(MusicPlan, FadesFollowTheEndingAndTheLead) {
    auto busy = steadyMusic(60);
    // A flat envelope wipes out the beats, so the fades depend on the onset level and not on where
    // a beat falls.
    busy.onsetEnvelope.assign(busy.onsetEnvelope.size(), 0.6f);
    auto quiet = steadyMusic(60);
    quiet.onsetEnvelope.assign(quiet.onsetEnvelope.size(), 0.05f);
    EXPECT_EQ(ZizurOrerPlan::chooseFadeOut(busy, 20, 20, 10), 1.2);
    EXPECT_EQ(ZizurOrerPlan::chooseFadeOut(quiet, 20, 20, 10), 2.8);
    // A quarter of 8 s would allow 2 s, so the 0.8 s comes from the short length itself and not
    // from the cap.
    EXPECT_EQ(ZizurOrerPlan::chooseFadeOut(quiet, 8, 8, 10), 0.8);
    EXPECT_EQ(ZizurOrerPlan::chooseFadeOut(quiet, 20, 0.4, 10), 0.2);  // capped at a quarter, at least 0.2
    // A quiet start gets a soft fade; a long lead keeps it well before the hook.
    EXPECT_NEAR(ZizurOrerPlan::chooseFadeIn(quiet, 10, 10), 1.1, 1e-6);
    EXPECT_NEAR(ZizurOrerPlan::chooseFadeIn(quiet, 10, 12), 1.0, 1e-6);  // 2 − max(0.8, 1)
    EXPECT_EQ(ZizurOrerPlan::chooseFadeIn(busy, 10, 10), 0.015);          // on an attack
}

TEST(MusicPlan, SnapsAndCutAlignment) {
    // One frame lasts 0.0107 s, so the tolerance below is little more than a frame.
    const auto a = steadyMusic(60);
    // A start just after a beat snaps back onto its attack.
    EXPECT_NEAR(ZizurOrerPlan::fineSnap(a, 10.05), 10.0 + 0.026666666666666665, 0.012);
    auto sung = a;
    sung.vocalPhrases = {{10.1, 12}};
    EXPECT_EQ(ZizurOrerPlan::fineSnap(sung, 10.05), 10.05);  // would land right before a voice

    // The cut falls at 1.1 + 2.0 = 3.1 s of the music, 0.1 s after the beat at 3.0. An offset of
    // 0.008 s is too small to yield a shift.
    EXPECT_NEAR(*ZizurOrerPlan::beatOnCutShift({2.0}, a, 1.1, 20), 0.1, 1e-9);
    EXPECT_FALSE(ZizurOrerPlan::beatOnCutShift({2.0}, a, 0.008, 20));
    EXPECT_FALSE(ZizurOrerPlan::beatOnCutShift({0.2, 13}, a, 1.1, 20));  // no cut in 0.3…12 s
    auto loose = a;
    loose.gridConfidence = 0.29;
    EXPECT_FALSE(ZizurOrerPlan::beatOnCutShift({2.0}, loose, 1.1, 20));
}

TEST(MusicPlan, PreciseFadeAtTheLastCut) {
    const auto a = steadyMusic(120);
    const auto plan = ZizurOrerPlan::make(a, ZizurOrerQuality::precise, {5.0, 17.5}, 20);
    // The fade runs from the last cut to the end, 20 - 17.5 = 2.5 s, which is within the quarter
    // of the length allowed.
    EXPECT_NEAR(plan.fadeOutDuration, 2.5, 1e-9);
    EXPECT_NE(plan.diagnostics.find(" · Schnitte 2"), std::string::npos) << plan.diagnostics;
    EXPECT_NE(plan.diagnostics.find("Fade am letzten Schnitt"), std::string::npos) << plan.diagnostics;
}

}  // namespace
}  // namespace tarvello
