/*
 * Checks how stems are scored against their mixture, how one candidate is picked from several, and
 * how two damaged candidates are fused into a whole one. Decaying tones act as audio whose correct
 * measurements are known, and candidates built to a chosen score isolate the selection rules from
 * the measuring. The fusion test silences a different second in each candidate and expects the
 * undamaged mixture back.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "Tarvello/DudarEzedu/DudarEzeduCandidate.h"
#include "Tarvello/DudarEzedu/DudarEzeduQualityMeasurement.h"

using namespace tarvello;

namespace {

DudarEzeduAudioBuffer tone(std::int64_t frames, float gain, double rate = 44100, float hz = 440) {
    auto b = DudarEzeduAudioBuffer::zeros(2, frames, rate);
    for (std::int64_t i = 0; i < frames; ++i) {
        // The envelope restarts every 4410 frames at any rate and falls from 1 to about 0.02,
        // which gives repeated onsets instead of a steady tone.
        const float t = static_cast<float>(i % 4410) / 4410.0f;
        const float v = gain * std::exp(-4 * t) * std::sin(2.0f * 3.14159265f * hz * i / static_cast<float>(rate));
        b.channels[0][static_cast<std::size_t>(i)] = v;
        // The second channel is the first at half level: fully correlated, yet not identical.
        b.channels[1][static_cast<std::size_t>(i)] = 0.5f * v;
    }
    return b;
}

// A candidate whose weighted score for "vocals" (a lead) is `score`: only the
// isolation varies, over fixed other components.
DudarEzeduCandidate scored(double score, bool faithful = true, std::string id = "") {
    DudarEzeduCandidate c;
    // std::to_string writes six decimals, so a score of 0.80 gets the id "0.800000" that the
    // selection table names as winner.
    c.id = id.empty() ? std::to_string(score) : id;
    c.kind = {"vocals"};
    c.origin = faithful ? DudarEzeduCandidate::Origin::faithful() : DudarEzeduCandidate::Origin::restored("base");
    // Dividing by the isolation weight of 0.30 cancels it in the weighted sum. Isolation may
    // exceed 1 here, as 0.91 gives about 3.03, so the sum must not limit its inputs.
    c.quality.isolation = score / 0.30;
    return c;
}

}  // namespace

TEST(StemQualityMeasurement, FieldsAndWeightedScores) {
    const auto mixture = tone(44100, 0.8f);
    const DudarEzeduMixtureContext context(mixture.channels);
    const DudarEzeduStemKind vocals{"vocals"};

    // The stem is the mixture itself, so fullness and residual contribution reach 1. With no other
    // stems, isolation and mixture consistency take the neutral 0.5, and the confidence of 1.5 is
    // limited to 1.
    const auto alone = dudarEzeduMeasureQuality(mixture, vocals, {}, mixture, context, 1.5);
    EXPECT_EQ(alone.isolation, 0.5);
    EXPECT_DOUBLE_EQ(alone.fullness, 1.0);
    EXPECT_DOUBLE_EQ(alone.residualContribution, 1.0);
    EXPECT_EQ(alone.spectralCleanliness, 1.0);
    EXPECT_NEAR(alone.stereoCoherence, 1.0, 1e-12);
    EXPECT_EQ(alone.mixtureConsistency, 0.5);
    EXPECT_EQ(alone.confidence, 1.0);

    // 4096 frames have no spectrum; 4097 are measured.
    EXPECT_EQ(dudarEzeduMeasureQuality(tone(4096, 1), vocals, {}, mixture, context, 1).fullness, 0.5);
    EXPECT_NE(dudarEzeduMeasureQuality(tone(4097, 1), vocals, {}, mixture, context, 1).fullness, 0.5);

    // The same signal elsewhere in the set leaves no isolation; a mono stem is coherent.
    const auto copy = mixture.scaled(0.5f);
    // The copy is at half level, so isolation depends on the shape of the signal and not its
    // loudness.
    EXPECT_NEAR(dudarEzeduMeasureQuality(mixture, vocals, {&copy}, mixture, context, 1).isolation, 0.0, 1e-9);
    auto mono = mixture;
    mono.channels.resize(1);
    EXPECT_EQ(dudarEzeduMeasureQuality(mono, vocals, {}, mixture, context, 1).stereoCoherence, 1.0);

    const auto silent = DudarEzeduAudioBuffer::zeros(2, 44100);
    const DudarEzeduMixtureContext silentContext(silent.channels);
    // A silent mixture has no energy to measure a share of, so the contribution is set to 0 rather
    // than divided by zero.
    EXPECT_EQ(dudarEzeduMeasureQuality(mixture, vocals, {}, silent, silentContext, 1).residualContribution, 0);

    // The values follow the declaration order of the fields, so reordering the struct can change
    // the expected sum.
    const DudarEzeduQualityScore lead{1, 1, 0.2, 1, 1, 0.8, 0.5, 0.9};
    EXPECT_NEAR(lead.weightedScore(vocals), 0.903, 1e-12);

    // Two-stem mode: vocals alone are scored with the mixture minus them.
    const auto half = mixture.scaled(0.5f);
    const std::map<DudarEzeduStemKind, DudarEzeduAudioBuffer> onlyVocals{{vocals, half}};
    const std::map<DudarEzeduStemKind, DudarEzeduAudioBuffer> both{{vocals, half}, {{"instrumental"}, half}};
    const double completed =
        dudarEzeduSetQualityScore(onlyVocals, mixture, context, 44100, DudarEzeduMode::vocalsAndInstrumental, 0.9);
    EXPECT_NEAR(completed,
                dudarEzeduSetQualityScore(both, mixture, context, 44100, DudarEzeduMode::vocalsAndInstrumental, 0.9),
                1e-6);
    // In multi-stem mode no missing stem is filled in, so the same input scores differently.
    EXPECT_NE(completed, dudarEzeduSetQualityScore(onlyVocals, mixture, context, 44100, DudarEzeduMode::multiStem, 0.9));
    EXPECT_EQ(dudarEzeduSetQualityScore({}, mixture, context, 44100, DudarEzeduMode::multiStem, 0.9), 0);
}

TEST(StemCandidates, SelectionMargins) {
    const DudarEzeduStemKind vocals{"vocals"};
    struct Case {
        std::vector<DudarEzeduCandidate> among;
        std::string winner;
    };
    // The first faithful candidate is the one to beat, wherever it stands; without one, it is the
    // first in the list. A faithful rival loses at +0.03 and wins at +0.06, while a restored one
    // loses at +0.09 and wins at +0.11. In the fifth case 0.95 is measured against the faithful
    // 0.80, not the 0.89 listed before it.
    const std::vector<Case> cases{
        {{scored(0.80), scored(0.83)}, "0.800000"},
        {{scored(0.80), scored(0.86), scored(0.85)}, "0.860000"},
        {{scored(0.80), scored(0.89, false)}, "0.800000"},
        {{scored(0.80), scored(0.91, false)}, "0.910000"},
        {{scored(0.89, false), scored(0.80), scored(0.95, false)}, "0.950000"},
        {{scored(0.50, false), scored(0.58, false), scored(0.61, false)}, "0.610000"},
        {{scored(0.50, false), scored(0.59, false)}, "0.500000"},
    };
    for (const auto& c : cases) EXPECT_EQ(DudarEzeduCandidate::best(c.among, vocals)->id, c.winner);
    // An empty list gives no candidate, so the result must be tested before it is dereferenced.
    EXPECT_FALSE(DudarEzeduCandidate::best({}, vocals));
    // A kind the program does not know is weighted as a residual mix.
    auto unknown = scored(0);
    // Isolation is 0 here, so the whole score comes from this field and shows its weight of 0.24.
    unknown.quality.residualContribution = 1;
    EXPECT_NEAR(unknown.score(DudarEzeduStemKind{"kazoo"}), 0.24, 1e-12);
}

TEST(StemCandidates, SegmentFusionTakesTheBetterSegments) {
    // At 4410 Hz, 2 s segments and 0.25 s fades keep the tail short.
    const double rate = 4410;
    // The 22350 frames last about 5.07 s: room for two 2 s segments plus a remainder, but not for
    // two of 3 s.
    const std::int64_t frames = 5 * 4410 + 300;
    const auto mixture = tone(frames, 0.8f, rate, 220);
    auto a = DudarEzeduCandidate{"A", {"vocals"}, mixture, {}, "one", {"model"}, 0.9, {}};
    // The copy is made before either candidate is damaged, so each ends up with only its own gap.
    auto b = a;
    b.id = "B";
    b.modelID = "two";
    b.origin = DudarEzeduCandidate::Origin::restored("A0");
    // A lost its middle second, B its first.
    for (std::int64_t i = 2 * 4410; i < 3 * 4410; ++i) a.audio.channels[0][i] = a.audio.channels[1][i] = 0;
    for (std::int64_t i = 0; i < 4410; ++i) b.audio.channels[0][i] = b.audio.channels[1][i] = 0;

    const auto fused = DudarEzeduCandidate::combine(a, b, {"vocals"}, mixture, rate, 2.0, 0.25);
    EXPECT_EQ(fused.modelID, "one+two");
    // One restored parent makes the fusion restored, and its base is the first candidate's id, not
    // the "A0" that B carried.
    EXPECT_EQ(fused.origin, DudarEzeduCandidate::Origin::restored("A"));
    // Both stage lists are joined in argument order without removing duplicates, and the fusion
    // step comes last.
    EXPECT_EQ(fused.pipelineStages, (std::vector<std::string>{"model", "model", "segmentFusion"}));
    EXPECT_EQ(fused.audio.frameCount(), frames);
    double worst = 0;
    for (std::size_t ch = 0; ch < 2; ++ch)
        for (std::int64_t i = 0; i < frames; ++i) {
            const float v = fused.audio.channels[ch][static_cast<std::size_t>(i)];
            // std::max would keep the old value when compared with a NaN, so a broken sample has
            // to be caught before it.
            ASSERT_TRUE(std::isfinite(v));
            worst = std::max(worst, std::abs(static_cast<double>(v) - mixture.channels[ch][static_cast<std::size_t>(i)]));
        }
    EXPECT_LT(worst, 1e-5);  // every segment came from the candidate that kept it

    // Too short to cut: the better whole candidate.
    const auto whole = DudarEzeduCandidate::combine(a, b, {"vocals"}, mixture, rate, 3.0, 0.25);
    // The test accepts either candidate, as the choice depends on their scores; what matters is
    // that the id belongs to an input and not to a fusion.
    EXPECT_TRUE(whole.id == "A" || whole.id == "B");
    auto empty = b;
    empty.audio.channels.clear();
    // Without audio on one side nothing can be fused, so the higher score decides, and a tie goes
    // to the first argument.
    EXPECT_EQ(DudarEzeduCandidate::combine(a, empty, {"vocals"}, mixture, rate, 2.0, 0.25).id,
              a.score() >= empty.score() ? "A" : "B");
}
