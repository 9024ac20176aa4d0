/*
 * These tests check three decisions made about finished stems: how the part of the mixture that
 * the stems leave over is shared out among them, what a leftover says about a missing role, and
 * which stem becomes the main track. Seeded noise and pure tones serve as audio, so expected
 * shares and levels can be worked out by hand. The main track tests need no audio and work from
 * presence scores alone.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "Tarvello/DudarEzedu/DudarEzeduEngine.h"
#include "Tarvello/DudarEzedu/DudarEzeduMainTrackSelector.h"

namespace tarvello {
namespace {

using Kind = DudarEzeduStemKind;

DudarEzeduAudioBuffer consistencyNoise(std::size_t channels, std::size_t frames, unsigned seed, float gain = 0.3f) {
    // One generator fills the channels in turn, so they differ from each other, while the same
    // seed and shape repeat the same buffer.
    std::mt19937 random(seed);
    std::uniform_real_distribution<float> uniform(-1, 1);
    DudarEzeduAudioBuffer b;
    b.channels.assign(channels, std::vector<float>(frames));
    for (auto& c : b.channels)
        for (float& v : c) v = gain * uniform(random);
    return b;
}

DudarEzeduAudioBuffer consistencyTone(std::size_t frames, double cycles) {
    DudarEzeduAudioBuffer b;
    b.channels.assign(2, std::vector<float>(frames));
    // The cycle count covers the whole buffer and not a second: 700 cycles in 16384 frames are
    // about 1884 Hz at 44100. Both channels are identical.
    for (auto& c : b.channels)
        for (std::size_t i = 0; i < frames; ++i) c[i] = 0.5f * static_cast<float>(std::sin(2 * M_PI * cycles * i / frames));
    return b;
}

TEST(StemMixtureConsistency, TheResidualIsSpreadBackOverTheStems) {
    const auto mixture = consistencyNoise(2, 3000, 1);
    {
        const auto [stems, level] = DudarEzeduEngine::enforceMixtureConsistency({}, {}, mixture);
        // With no stems there is nothing to spread the leftover on, and the level is the floor of
        // -120 although the whole mixture is unexplained.
        EXPECT_TRUE(stems.empty());
        EXPECT_EQ(level, -120);
    }
    // Stems that already add up stay as they are.
    DudarEzeduStems exact{{Kind{"vocals"}, mixture.scaled(0.25f)}, {Kind{"instrumental"}, mixture.subtracting(mixture.scaled(0.25f))}};
    {
        const auto [stems, level] = DudarEzeduEngine::enforceMixtureConsistency(exact, {}, mixture);
        EXPECT_EQ(stems, exact);
        EXPECT_EQ(level, -120);
    }
    // Silent stems share it equally.
    const auto silence = DudarEzeduAudioBuffer::zeros(2, 3000);
    {
        // Weights of energy times prior are all zero here, so dividing by their sum is impossible
        // and the prior of 0.9 has no effect. The leftover is the whole mixture, hence a level of
        // 0 dB.
        const auto [stems, level] = DudarEzeduEngine::enforceMixtureConsistency(
            {{Kind{"vocals"}, silence}, {Kind{"instrumental"}, silence}}, {{Kind{"vocals"}, 0.9}}, mixture);
        EXPECT_EQ(stems.at(Kind{"vocals"}), mixture.scaled(0.5f));
        EXPECT_EQ(stems.at(Kind{"instrumental"}), mixture.scaled(0.5f));
        EXPECT_NEAR(level, 0, 1e-9);
    }
    // Energy times prior: no prior counts 0.5, a prior of 0 counts 0.05.
    const auto a = consistencyNoise(2, 3000, 2, 0.1f), b = consistencyNoise(2, 3000, 3, 0.1f);
    // The expected stems are built with the buffer's own operations because they are compared for
    // exact equality below; another order of float steps could differ in the last bit.
    const auto residual = mixture.subtracting(a.adding(b));
    auto meanSquare = [](const DudarEzeduAudioBuffer& x) {
        double s = 0, n = 0;
        for (const auto& c : x.channels)
            for (float v : c) s += double(v) * v, ++n;
        return s / n;
    };
    // Both stems have about the same energy, so the priors decide: 0.05 against 0.5 gives the
    // drums about 1/11 of the leftover and the bass about 10/11.
    const double wa = meanSquare(a) * 0.05, wb = meanSquare(b) * 0.5;
    const auto [stems, level] = DudarEzeduEngine::enforceMixtureConsistency({{Kind{"drums"}, a}, {Kind{"bass"}, b}},
                                                                            {{Kind{"drums"}, 0.0}}, mixture);
    EXPECT_EQ(stems.at(Kind{"drums"}), a.adding(residual.scaled(static_cast<float>(wa / (wa + wb)))));
    EXPECT_EQ(stems.at(Kind{"bass"}), b.adding(residual.scaled(static_cast<float>(wb / (wa + wb)))));
    // The level describes the leftover before it was spread; afterwards the stems add up to the
    // mixture, as the loop below checks sample by sample.
    EXPECT_NEAR(level, 10 * std::log10(meanSquare(residual) / meanSquare(mixture)), 1e-9);
    const auto sum = stems.at(Kind{"drums"}).adding(stems.at(Kind{"bass"}));
    for (std::size_t c = 0; c < 2; ++c)
        for (std::size_t i = 0; i < 3000; ++i) ASSERT_NEAR(sum.channels[c][i], mixture.channels[c][i], 1e-6);

    // A shorter mono stem keeps its shape; only its common part changes.
    const auto mono = consistencyNoise(1, 1000, 4);
    // A lone stem has a share of 1, so it becomes the mixture wherever the two overlap. Sample 999
    // is the last one they have in common.
    const auto [shaped, ignored] = DudarEzeduEngine::enforceMixtureConsistency({{Kind{"vocals"}, mono}}, {}, mixture);
    ASSERT_EQ(shaped.at(Kind{"vocals"}).channels.size(), 1u);
    EXPECT_EQ(shaped.at(Kind{"vocals"}).channels[0].size(), 1000u);
    EXPECT_FLOAT_EQ(shaped.at(Kind{"vocals"}).channels[0][999], mixture.channels[0][999]);
}

TEST(StemMixtureConsistency, TheResidualNamesWhatIsMissing) {
    const auto silent = DudarEzeduEngine::analyzeResidual(DudarEzeduAudioBuffer::zeros(2, 8192), {}, 48000);
    // Silence counts as fully explained, so a share of 1 goes with the floor level and no role is
    // suggested.
    EXPECT_EQ(silent.levelDB, -120);
    EXPECT_EQ(silent.explainedShare, 1);
    EXPECT_FALSE(silent.suggestedMissingRole);
    EXPECT_EQ(silent.residual.sampleRate, 48000);

    struct Case {
        const char* what;
        DudarEzeduAudioBuffer mixture;
        double levelDB;
        std::optional<DudarEzeduMusicalRole> suggestion;
    };
    // The first two cases use the same noise and differ only in level, on either side of -18 dB,
    // so the level alone must withhold the second suggestion. The tone then shows that the kind of
    // sound picks the role.
    const std::vector<Case> cases{
        {"noise above -18 dB", consistencyNoise(2, 16384, 5), -17.5, DudarEzeduMusicalRole::rhythmFoundation},
        {"noise below -18 dB", consistencyNoise(2, 16384, 5), -18.5, std::nullopt},
        {"a tone above -18 dB", consistencyTone(16384, 700), -12, DudarEzeduMusicalRole::harmonicAccompaniment},
    };
    for (const auto& c : cases) {
        // The stem is a scaled copy of the mixture, so the leftover is one too. For -12 dB the
        // leftover has a gain of 0.251, the stem keeps 0.749, and the explained share of the
        // energy is 1 - 0.063 = 0.937.
        const float keep = static_cast<float>(1 - std::pow(10.0, c.levelDB / 20));
        const auto a = DudarEzeduEngine::analyzeResidual(c.mixture, {{Kind{"vocals"}, c.mixture.scaled(keep)}}, 44100);
        EXPECT_NEAR(a.levelDB, c.levelDB, 0.01) << c.what;
        EXPECT_NEAR(a.explainedShare, 1 - std::pow(10.0, c.levelDB / 10), 1e-3) << c.what;
        EXPECT_EQ(a.suggestedMissingRole, c.suggestion) << c.what;
        EXPECT_GT(a.structure, 0.35) << c.what;
        EXPECT_GT(a.occupancy, 0.9) << c.what;
    }
}

TEST(StemMainTrack, TheHarmonicAccompanimentLeadsThenLowEndRhythmLead) {
    auto present = [](const char* kind, double level, double occupancy = 0.5, bool carries = false) {
        DudarEzeduPresenceScore p;
        p.relativeLevelDB = level;
        p.occupancy = occupancy;
        p.isPresent = true;
        return DudarEzeduMainTrackSelector::Entry{Kind{kind}, p, carries};
    };
    auto absent = [&](const char* kind) {
        // Level 0 and occupancy 1 would make this a strong candidate, so only the cleared flag can
        // keep it from being chosen.
        auto e = present(kind, 0, 1);
        e.presence.isPresent = false;
        return e;
    };
    struct Case {
        const char* what;
        std::vector<DudarEzeduMainTrackSelector::Entry> entries;
        std::optional<std::string> chosen;
    };
    // Role comes before score: the guitar at -40 dB beats a bass at 0 dB that is present
    // throughout. In the last case both levels count as 0, NaN included, so occupancy decides, 0.2
    // against 0.1; without a lower limit -200 dB would sink the kick.
    const std::vector<Case> cases{
        {"nothing present", {absent("guitar"), absent("bass")}, std::nullopt},
        {"the one present, even not eligible", {absent("guitar"), present("kick", -40)}, "kick"},
        {"harmonic before a louder bass", {present("bass", 0, 1), present("guitar", -40, 0.1)}, "guitar"},
        {"equal scores keep the earlier", {present("piano", -10), present("guitar", -10)}, "piano"},
        {"the louder of two harmonics", {present("piano", -30), present("guitar", -10)}, "guitar"},
        {"a residual mix that carries harmony", {present("bass", 0), present("other", -30, 0.1, true)}, "other"},
        {"a kind the program does not know counts as residual mix", {present("drums", 0), present("theremin", -30, 0.1, true)},
         "theremin"},
        {"without harmony the bass", {present("drums", 0), present("bass", -30), present("other", 0, 1)}, "bass"},
        {"drums before lead", {present("vocals", 0), present("drums", -30)}, "drums"},
        {"an eligible lead before a louder ineligible one", {present("backingVocals", 0), present("vocals", -30)}, "vocals"},
        {"no eligible role: the strongest", {present("kick", -30), present("snare", -10)}, "snare"},
        {"a level below the scale counts as 0", {present("kick", -200, 0.2), present("snare", NAN, 0.1)}, "kick"},
    };
    for (const auto& c : cases) {
        const auto chosen = DudarEzeduMainTrackSelector::select(c.entries);
        EXPECT_EQ(chosen ? std::optional(chosen->rawValue) : std::nullopt, c.chosen) << c.what;
    }
    DudarEzeduPresenceScore p{-6, 0.5, 0.2, 0.4, 0.9, true};
    // The level term is full at -6 dB and half at -25.5 dB, which fits a straight line from -45 to
    // -6 dB. The scores are 0.819 and 0.609; the 0.9 confidence adds nothing.
    EXPECT_NEAR(DudarEzeduMainTrackSelector::score(p), 0.42 * 1 + 0.63 * 0.5 + 0.18 * 0.2 + 0.12 * 0.4, 1e-12);
    p.relativeLevelDB = -25.5;
    EXPECT_NEAR(DudarEzeduMainTrackSelector::score(p), 0.42 * 0.5 + 0.63 * 0.5 + 0.18 * 0.2 + 0.12 * 0.4, 1e-12);
}

}  // namespace
}  // namespace tarvello
