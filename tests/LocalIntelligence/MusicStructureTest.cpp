#include <cmath>

#include <gtest/gtest.h>

#include "MusicFixtures.h"
#include "Tarvello/Media/LocalIntelligence/ZizurOrerMusicIntelligence.h"

namespace tarvello {
namespace {

namespace Intelligence = ZizurOrerMusicIntelligence;
constexpr double structureFps = 93.75;

ZizurOrerAnalysis structuredMusic(double duration, double firstDownbeat = 0, double beat = 0.5) {
    return testing::steadyAnalysis(duration, beat, firstDownbeat);
}

// Chroma of the frames from t0 to t1 set to one pitch class (or a mixture).
void paintChroma(ZizurOrerAnalysis& a, double t0, double t1, const std::vector<float>& profile) {
    const auto frames = a.chroma.size() / 12;
    for (auto i = std::size_t(t0 * structureFps); i < std::min(frames, std::size_t(t1 * structureFps)); ++i)
        for (int p = 0; p < 12; ++p) a.chroma[12 * i + std::size_t(p)] = profile[std::size_t(p)];
}

std::vector<float> pitchProfile(unsigned seed) {
    std::vector<float> profile(12);
    for (int p = 0; p < 12; ++p) {
        seed = seed * 1103515245u + 12345u;
        profile[std::size_t(p)] = float((seed >> 16) % 1000) / 100.0f;
    }
    return profile;
}

TEST(MusicStructure, DownbeatShiftFollowsTheHarmonicChanges) {
    // The chords change on the beats at 0.9, 2.9, … while the analysis says 1.9.
    auto a = structuredMusic(40, 1.9);
    for (int bar = 0; bar < 20; ++bar) paintChroma(a, 0.9 + 2 * bar, 2.9 + 2 * bar, pitchProfile(unsigned(bar + 1)));
    const auto estimate = Intelligence::estimateDownbeatShift(a);
    EXPECT_EQ(estimate.shift, 2);
    EXPECT_GE(estimate.confidence, 0.35);
    const auto study = Intelligence::study(a);
    EXPECT_EQ(study.downbeatShiftBeats, 2);
    EXPECT_NEAR(study.analysis.firstDownbeat, 0.9, 1e-12);  // fmod(2.9, 2.0)
    EXPECT_DOUBLE_EQ(study.downbeatConfidence, estimate.confidence);

    // Already right: no shift, the confidence still reported.
    auto right = a;
    right.firstDownbeat = 0.9;
    const auto kept = Intelligence::study(right);
    EXPECT_EQ(kept.downbeatShiftBeats, 0);
    EXPECT_EQ(kept.analysis.firstDownbeat, 0.9);
    EXPECT_GT(kept.downbeatConfidence, 0.35);

    // 15 beats before the end less one beat: no estimate; 16: an estimate.
    EXPECT_EQ(Intelligence::estimateDownbeatShift(structuredMusic(8.0)).confidence, 0);
    auto sixteen = structuredMusic(8.51);
    paintChroma(sixteen, 1.0, 3.0, pitchProfile(3));
    paintChroma(sixteen, 3.0, 5.0, pitchProfile(4));
    paintChroma(sixteen, 5.0, 7.0, pitchProfile(5));
    EXPECT_GT(Intelligence::estimateDownbeatShift(sixteen).confidence, 0);
    EXPECT_EQ(Intelligence::estimateDownbeatShift(structuredMusic(40, 0, 0.1)).confidence, 0);
}

TEST(MusicStructure, RepetitionMapFindsTheChorus) {
    // 40 bars: an 8-bar chorus at bars 0, 16 and 32, every other bar different.
    auto a = structuredMusic(80.4);
    for (int bar = 0; bar < 40; ++bar) {
        const bool chorus = bar % 16 < 8;
        paintChroma(a, 2 * bar, 2 * bar + 2, pitchProfile(chorus ? unsigned(1000 + bar % 16) : unsigned(bar + 1)));
    }
    const auto map = Intelligence::repetitionMap(a);
    ASSERT_TRUE(map);
    ASSERT_EQ(map->barScores.size(), 40u);
    EXPECT_GT(map->confidence, 0.25);
    // The first and last chorus hear two others; the middle one hears both at one lag.
    EXPECT_GT(map->score(0.0), 0.6);
    EXPECT_GT(map->score(64.0), 0.6);
    EXPECT_NEAR(map->score(32.0), 1.0 / 3, 1e-9);
    EXPECT_LT(map->score(18.0 + 8.0), 0.2);  // a verse bar
    EXPECT_EQ(map->barScores[39], 0.0);
    EXPECT_EQ(map->score(1000), 0.0);  // after the last bar: the last bar's score
    EXPECT_EQ(map->score(-5), map->barScores[0]);

    // All bars different: nothing stands out.
    auto verse = structuredMusic(80.4);
    for (int bar = 0; bar < 40; ++bar) paintChroma(verse, 2 * bar, 2 * bar + 2, pitchProfile(unsigned(bar + 7)));
    EXPECT_FALSE(Intelligence::repetitionMap(verse));
    EXPECT_FALSE(Intelligence::repetitionMap(structuredMusic(26.4)));  // 13 bars
}

TEST(MusicStructure, PhraseMapFromNoveltyAtPhraseStarts) {
    auto a = structuredMusic(40.4);  // 20 bars
    for (int bar = 1; bar < 20; bar += 8) a.novelty[std::size_t(2 * bar * structureFps)] = 1.0f;
    const auto map = Intelligence::phraseMap(a);
    ASSERT_TRUE(map);
    EXPECT_EQ(map->period, 8);
    EXPECT_EQ(map->phase, 1);
    EXPECT_EQ(map->confidence, 1.0);

    // 12 bars: period 4 only.
    auto twelve = structuredMusic(24.4);
    for (int bar = 2; bar < 12; bar += 4) twelve.novelty[std::size_t(2 * bar * structureFps)] = 1.0f;
    const auto four = Intelligence::phraseMap(twelve);
    ASSERT_TRUE(four);
    EXPECT_EQ(four->period, 4);
    EXPECT_EQ(four->phase, 2);

    EXPECT_FALSE(Intelligence::phraseMap(structuredMusic(14.4)));  // 7 bars
    EXPECT_FALSE(Intelligence::phraseMap(structuredMusic(40.4)));  // flat novelty: ratio 1
    auto weak = structuredMusic(40.4);
    weak.gridConfidence = 0.2;
    EXPECT_FALSE(Intelligence::phraseMap(weak));
}

TEST(MusicStructure, MeanChromaOfASpan) {
    auto a = structuredMusic(4);
    paintChroma(a, 1, 2, std::vector<float>(12, 3.0f));
    EXPECT_EQ(Intelligence::meanChroma(a, 1, 2), std::vector<double>(12, 3.0));
    // An empty span reads one frame; a span past the end reads the last.
    EXPECT_EQ(Intelligence::meanChroma(a, 1.5, 1.5), std::vector<double>(12, 3.0));
    EXPECT_EQ(Intelligence::meanChroma(a, 100, 200), std::vector<double>(12, 1.0));
    EXPECT_EQ(Intelligence::meanChroma(ZizurOrerAnalysis{}, 0, 1), std::vector<double>(12, 0.0));
    EXPECT_EQ(Intelligence::spanChromaFeature(a, 0, 1), std::vector<double>(12, 0.0));  // flat: no feature
}

}  // namespace
}  // namespace tarvello
