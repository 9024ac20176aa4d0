/*
 * Checks the loudness meter's four readings, integrated loudness, true peak, RMS and sample peak,
 * on synthetic programmes with known answers. Where chunking does not matter, measure() feeds a
 * whole Programme in one call and returns the result; other tests call process() themselves to
 * vary the chunks or spoil the stream. Expected values come from the levels the signals were built
 * with, from libebur128 for integrated loudness, and from an ideal band-limited reconstruction for
 * true peak. Sine levels are peak levels, so the RMS of a steady sine reads 3.01 dB lower.
 */
#include "VadeziMixer/Engine/LoudnessAnalyzer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "Ebur128Reference.h"
#include "HostileSignals.h"
#include "PeakMaterials.h"
#include "SignalFixtures.h"
#include "VadeziMixer/Engine/TruePeakLimiter.h"

namespace tarvello {
namespace {

using testing::Programme;

LoudnessMeasurement measure(const Programme& p, std::optional<std::vector<double>> weights = std::nullopt,
                            LoudnessTruePeakPrecision precision = LoudnessTruePeakPrecision::standard) {
    Analyzer a(p.channels(), p.sampleRate(), std::move(weights), precision);
    a.process(p.samples);
    return a.finish();
}

// A gating block lasts 400 ms, e.g. 0.4 · 44100 = 17640 frames. NaN is tried as well as 0 because
// a test such as rate <= 0 is false for NaN and would let it through.
TEST(LoudnessAnalyzer, GatingBlockLengthFollowsTheRate) {
    EXPECT_EQ(Analyzer::minimumIntegratedFrameCount(48000), 19200);
    EXPECT_EQ(Analyzer::minimumIntegratedFrameCount(44100), 17640);
    EXPECT_EQ(LoudnessChunkAnalyzer::minimumIntegratedFrameCount(8000), 3200);
    EXPECT_THROW(Analyzer(2, 0), std::invalid_argument);
    EXPECT_THROW(Analyzer(2, std::nan("")), std::invalid_argument);
}

TEST(LoudnessAnalyzer, KWeightingReproducesThe48kHzCoefficients) {
    const auto k = Analyzer::kWeighting(48000);
    EXPECT_NEAR(k.shelfB[0], 1.53512485958697, 1e-9);
    EXPECT_NEAR(k.shelfB[1], -2.69169618940638, 1e-9);
    EXPECT_NEAR(k.shelfB[2], 1.19839281085285, 1e-9);
    EXPECT_NEAR(k.shelfA[0], -1.69065929318241, 1e-9);
    EXPECT_NEAR(k.shelfA[1], 0.73248077421585, 1e-9);
    EXPECT_NEAR(k.highPassA[0], -1.99004745483398, 1e-9);
    EXPECT_NEAR(k.highPassA[1], 0.99007225036621, 1e-9);
}

// Steady and gated programmes after the EBU loudness meter test set.
TEST(LoudnessAnalyzer, ReadsTheReferenceProgrammesWithinATenthOfALU) {
    struct Case {
        const char* name;
        Programme programme;
        std::optional<std::vector<double>> weights;
        double expected;
    };
    auto stereo = [] { return Programme(2, 48000); };
    std::vector<Case> cases;
    // Durations are half those of the published set; the proportions, and so
    // the gating, stay the same.
    cases.push_back({"sine -23", stereo().sineAll(10, 1000, -23), {}, -23.0});
    cases.push_back({"sine -33", stereo().sineAll(10, 1000, -33), {}, -33.0});
    // The ungated mean here is about -24.2, so the relative gate, 10 LU lower, lies near -34.2 and
    // drops the -36 parts. What is left reads -23.
    cases.push_back({"gated -36/-23/-36", stereo().sineAll(5, 1000, -36).sineAll(30, 1000, -23).sineAll(5, 1000, -36),
                     {}, -23.0});
    cases.push_back({"gated -72/-36/-23/-36/-72",
                     stereo().sineAll(5, 1000, -72).sineAll(5, 1000, -36).sineAll(30, 1000, -23)
                         .sineAll(5, 1000, -36).sineAll(5, 1000, -72),
                     {}, -23.0});
    // Nothing is gated here: the power mean (20 · 10^-2.6 + 10.05 · 10^-2) / 30.05 is 0.00502,
    // which is -23.0.
    cases.push_back({"-26/-20/-26", stereo().sineAll(10, 1000, -26).sineAll(10.05, 1000, -20).sineAll(10, 1000, -26),
                     {}, -23.0});
    // Each channel's power counts times its weight: 2 · 10^-2.8 + 10^-2.4 + 2 · 1.41 · 10^-3 =
    // 0.00997, or -20.0 dB. A sine's mean power lies 3.01 dB under its peak, which gives -23.0.
    cases.push_back({"five channels", Programme(5, 48000).sine(10, 1000, {-28, -28, -24, -30, -30}),
                     std::vector<double>{1, 1, 1, 1.41, 1.41}, -23.0});
    cases.push_back({"one channel of stereo", stereo().sine(10, 1000, {-20, -INFINITY}), {}, -23.0});
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_NEAR(measure(c.programme, c.weights).integratedLUFS, c.expected, 0.1);
    }
}

TEST(LoudnessAnalyzer, TruePeakOfQuarterRateSinesWithinTolerance) {
    for (auto precision : {LoudnessTruePeakPrecision::standard, LoudnessTruePeakPrecision::high}) {
        for (double phaseDeg : {0.0, 45.0, 60.0, 67.5, 88.2}) {
            SCOPED_TRACE(phaseDeg);
            Programme p(2, 48000);
            // The fades matter: a sine that starts or stops abruptly can overshoot its own crest
            // once band-limited, and would then read too high.
            p.sine(2, 12000, {-6.0206, -6.0206}, phaseDeg * M_PI / 180).fadeEnds(0.01);
            const auto m = measure(p, std::nullopt, precision);
            EXPECT_LE(m.truePeakDBTP, -6.0206 + 0.2);
            EXPECT_GE(m.truePeakDBTP, -6.0206 - 0.4);
            EXPECT_GE(m.truePeakDBTP, m.samplePeakDBFS);
        }
    }
    // Samples 45° off the crests: the meter must see the 3 dB between them.
    Programme p(1, 48000);
    p.sine(1, 12000, {0.0}, M_PI / 4).fadeEnds(0.01);
    const auto m = measure(p);
    EXPECT_NEAR(m.samplePeakDBFS, -3.01, 0.02);
    EXPECT_NEAR(m.truePeakDBTP - m.samplePeakDBFS, 3.01, 0.2);
}

TEST(LoudnessAnalyzer, SilenceShortInputAndNoInputAreFloored) {
    for (double seconds : {0.0, 5.0}) {
        Programme silent(2, 48000);
        silent.silence(seconds);
        const auto m = measure(silent);
        EXPECT_EQ(m, (LoudnessMeasurement{-70.0, -120.0, -120.0, -120.0}));
    }
    Programme shortSine(2, 48000);
    // 0.39 s is 18720 frames, short of the 19200 for one gating block, so integrated loudness
    // stays at its floor while RMS and peaks are still read.
    shortSine.sineAll(0.39, 1000, -20);
    const auto m = measure(shortSine);
    EXPECT_EQ(m.integratedLUFS, -70.0);
    EXPECT_NEAR(m.rmsDBFS, -23.01, 0.05);
    EXPECT_NEAR(m.samplePeakDBFS, -20.0, 0.01);
}

// Five samples cannot fill whole stereo frames, so the first chunk is as bad as NaN or infinity.
// process() takes bad input without throwing; the error surfaces in finish(), and the clean second
// fed afterwards must not wash it out.
TEST(LoudnessAnalyzer, BadInputSpoilsTheMeasurementForGood) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    const std::vector<std::vector<float>> bad = {{0.1f, 0.2f, 0.3f, 0.4f, 0.5f}, {0.1f, nan}, {inf, 0.0f}};
    for (const auto& chunk : bad) {
        Analyzer a(2, 48000);
        Programme clean(2, 48000);
        clean.sineAll(1, 1000, -20);
        a.process(clean.samples);
        a.process(chunk);
        a.process(clean.samples);
        try {
            a.finish();
            ADD_FAILURE() << "finish() accepted bad samples";
        } catch (const LoudnessMeasurementError& e) {
            EXPECT_EQ(e.errorCase(), LoudnessMeasurementError::Case::invalidSamples);
            EXPECT_EQ(e.localizationKey(), "error.stackSum.invalidSourceSamples");
        }
    }
    // Values whose squares overflow single precision are still valid samples.
    Analyzer big(1, 48000);
    // 1e20 squared is 1e40, past the float maximum of about 3.4e38, so an infinite
    // single-precision sum of squares must not be taken for bad input. The peak is 20 ·
    // log10(1e20) = 400 dB.
    std::vector<float> loud(4800, 1e20f);
    big.process(loud);
    EXPECT_NEAR(big.finish().samplePeakDBFS, 400.0, 0.01);
}

TEST(LoudnessAnalyzer, ZeroWeightChannelCountsOnlyForLevelsAndPeaks) {
    Programme with(3, 48000), without(3, 48000);
    with.sine(10, 1000, {-23, -23, 0});
    without.sine(10, 1000, {-23, -23, -INFINITY});
    const std::vector<double> w{1, 1, 0};
    const auto a = measure(with, w), b = measure(without, w);
    EXPECT_NEAR(a.integratedLUFS, b.integratedLUFS, 1e-9);
    // The loud third channel has a relative power of 1 against two of 10^-2.3, so RMS rises by
    // about 10 · log10(1.01 / 0.01) = 20 dB although the loudness above must not move.
    EXPECT_GT(a.rmsDBFS, b.rmsDBFS + 10);
    EXPECT_NEAR(a.samplePeakDBFS, 0.0, 0.01);
    EXPECT_GE(a.truePeakDBTP, 0.0);
}

// The high-precision meter reads broadband, clipped and dense material as an
// ideal band-limited reconstruction does (its spectrum interpolated 16 and 32
// times, which agree); the standard meter stays the BS.1770 one.
TEST(LoudnessAnalyzer, HighPrecisionTruePeakReadsAsAnIdealReconstruction) {
    uint32_t seed = 40;
    for (double rate : {44100.0, 48000.0})
        for (auto material : testing::allPeakMaterials()) {
            SCOPED_TRACE(testing::peakMaterialName(material) + " at " + std::to_string(static_cast<int>(rate)));
            const auto x = testing::peakMaterial(material, rate, 1.5, ++seed);
            const double ideal = testing::idealPeakDB(x, 2, 32);
            // The reference has to agree with itself at 16 and 32 times before the meter is held
            // to it within 0.05 dB.
            ASSERT_NEAR(testing::idealPeakDB(x, 2, 16), ideal, 0.02);
            Analyzer a(2, rate, std::nullopt, LoudnessTruePeakPrecision::high);
            a.process(x);
            EXPECT_NEAR(a.finish().truePeakDBTP, ideal, 0.05);
        }
}

// Limited material reads near its ceiling on every block, where the standard
// pass that spares the spectrum of blocks which cannot raise the maximum must
// not spare the one that does: the reading stays that of an ideal
// reconstruction, also for bursts near Nyquist, which the standard meter reads
// lowest, and whatever the chunks.
TEST(LoudnessAnalyzer, HighPrecisionTruePeakOfLimitedMaterialReadsAsAnIdealReconstruction) {
    using testing::Hostile;
    uint32_t seed = 60;
    for (auto kind : {Hostile::nyquistBursts, Hostile::clippedNoise, Hostile::whiteNoise, Hostile::squareWaves}) {
        SCOPED_TRACE(testing::hostileName(kind));
        auto x = testing::hostileSignal(kind, 2, 48000, 1.0, ++seed);
        TruePeakLimiter limiter(48000, 2, -1.0);
        // Limits x in place, so the ideal peak has to be taken after this call.
        limiter.process(x);
        const double ideal = testing::idealPeakDB(x, 2, 32);
        double readings[2];
        for (size_t chunk : {size_t{4096}, size_t{777}}) {
            Analyzer a(2, 48000, std::nullopt, LoudnessTruePeakPrecision::high);
            // This overload counts frames, not samples. Neither chunk size divides the 48000
            // frames, so the last call is a short one.
            for (size_t f = 0; f < x.size() / 2; f += chunk)
                a.process(x.data() + 2 * f, std::min(chunk, x.size() / 2 - f));
            readings[chunk == 777] = a.finish().truePeakDBTP;
        }
        EXPECT_NEAR(readings[0], ideal, 0.03);
        EXPECT_EQ(readings[0], readings[1]);
    }
}

TEST(LoudnessAnalyzer, ChunkSizeDoesNotChangeTheResult) {
    Programme p(2, 48000);
    p.noise(0.5, 0.3, 7).sineAll(0.4, 997, -12).silence(0.1).noise(0.3, 0.9, 8);
    for (auto precision : {LoudnessTruePeakPrecision::standard, LoudnessTruePeakPrecision::high}) {
        const auto whole = measure(p, std::nullopt, precision);
        for (size_t chunkFrames : {size_t{1}, size_t{100}, size_t{48000}}) {
            SCOPED_TRACE(chunkFrames);
            Analyzer a(2, 48000, std::nullopt, precision);
            for (size_t f = 0; f < p.frames(); f += chunkFrames) {
                const size_t n = std::min(chunkFrames, p.frames() - f);
                a.process(std::span<const float>(p.samples.data() + f * 2, n * 2));
            }
            const auto m = a.finish();
            // Other chunks can add the sums in another order, so RMS gets a small tolerance; the
            // sample peak is a plain maximum and must match exactly.
            EXPECT_NEAR(m.integratedLUFS, whole.integratedLUFS, 1e-6);
            EXPECT_NEAR(m.truePeakDBTP, whole.truePeakDBTP, 1e-6);
            EXPECT_NEAR(m.rmsDBFS, whole.rmsDBFS, 1e-4);
            EXPECT_EQ(m.samplePeakDBFS, whole.samplePeakDBFS);
        }
    }
}

TEST(LoudnessAnalyzer, AgreesWithLibebur128OnMixedMaterial) {
    struct Case {
        int channels;
        double rate;
        std::vector<double> weights;
    };
    const std::vector<Case> cases = {
        {1, 44100, {1}}, {2, 48000, {1, 1}}, {2, 32000, {1, 1}}, {6, 48000, {1, 1, 1, 0, 1.41, 1.41}},
        {6, 96000, {1, 1, 1, 0, 1.41, 1.41}}, {2, 88200, {1, 1}}};
    uint32_t seed = 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.channels) + " ch @ " + std::to_string(c.rate));
        Programme p(c.channels, c.rate);
        p.noise(3, 0.05, seed).silence(2).sineAll(4, 440, -18).noise(2, 0.5, seed + 1).silence(1.5)
            .sineAll(3, 6000, -30).noise(4, 0.01, seed + 2).sineAll(2, 60, -8);
        // Each case uses three noise seeds, so stepping by 3 keeps the noise of one case out of
        // the next.
        seed += 3;
        const auto ours = measure(p, c.weights);
        const auto ref = testing::referenceLoudness(p.samples, c.channels, c.rate, c.weights);
        EXPECT_NEAR(ours.integratedLUFS, ref.integratedLUFS, 0.1);
    }
}

TEST(LoudnessAnalyzer, MeasureBufferAndChunkAnalyzerAgreeWithTheAnalyzer) {
    Programme p(2, 44100);
    p.noise(2, 0.2, 3);
    const auto direct = measure(p);
    EXPECT_EQ(LoudnessCore::measureBuffer(p.samples, 2, 44100), direct);
    LoudnessChunkAnalyzer chunked(2, 44100);
    chunked.process(p.samples);
    EXPECT_EQ(chunked.finish(), direct);

    const float data[] = {1, -3, 2, 0.5f};
    // Two values at a stride of 2 read the first channel, 1 and 2: peak 2, squares 1 + 4 = 5. All
    // four values give 1 + 9 + 4 + 0.25 = 14.25. These sums are exact in binary, so equality can
    // be asked for; a count of 0 gives a peak of 0.
    const auto stats = LoudnessCore::sampleStatistics(data, 2, 2);
    EXPECT_EQ(stats.peak, 2.0f);
    EXPECT_EQ(stats.sumSquares, 5.0f);
    EXPECT_EQ(LoudnessCore::sampleStatistics(data, 0).peak, 0.0f);
    EXPECT_EQ(LoudnessCore::wideSumSquares(data, 4), 14.25);
}

}  // namespace
}  // namespace tarvello
