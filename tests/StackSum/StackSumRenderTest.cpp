/*
 * Runs whole stacks through StackSumEngine::render and checks the sum, the order of refusals, the
 * cutting of layers, the routing and the final peak guard. Tracks are mostly built in memory as
 * interleaved stereo at 48 kHz, with one flagged as the main track. Results are compared with
 * exact values where nothing should touch the samples, and otherwise with sox, with ffmpeg or with
 * the project's own measure. Inserts are plain callables here, so a test can count calls, change
 * lengths or inject bad values.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "StackSum/StackSumPeer.h"
#include "Tarvello/StackSum/StackSumEngine.h"
#include "Tarvello/StackSum/StackSumRenderer.h"
#include "support/MediaFixtures.h"
#include "support/TempDir.h"

namespace tarvello {
namespace {

namespace E = StackSumEngine;


// Without a target no loudness is aimed for, and what is left to change the sum is the inserts and
// the final guard.
E::Parameters stereoAt48k(std::optional<LoudnessTarget> target = std::nullopt) {
    E::Parameters parameters;
    parameters.target = std::move(target);
    parameters.sampleRate = 48000;
    parameters.channels = 2;
    return parameters;
}

// Each channel is tuned 10 % of the base frequency above the one before, such as 440 and 484 Hz,
// so swapped or merged channels would show. The rate is fixed at 48 kHz.
std::vector<float> sine(std::size_t frames, int channels, double level, double hz) {
    std::vector<float> out(frames * std::size_t(channels));
    for (std::size_t f = 0; f < frames; ++f)
        for (int c = 0; c < channels; ++c)
            out[f * std::size_t(channels) + std::size_t(c)] =
                float(level * std::sin(2 * M_PI * hz * (1 + 0.1 * c) * double(f) / 48000));
    return out;
}

StackSumError::Case errorOf(const std::vector<StackTrack>& tracks, const E::Inserts& inserts = {},
                            StackSumRouting routing = {}) {
    try {
        E::render(tracks, stereoAt48k(), routing, inserts, 48000);
    } catch (const StackSumError& e) {
        return e.errorCase();
    }
    ADD_FAILURE() << "rendered";
    // No caller expects this case, so a stack that renders by mistake also fails the caller's
    // comparison.
    return StackSumError::Case::multichannelLimiterUnsupported;
}

TEST(StackSumRender, QuietStemsSumAsSoxMixesThem) {
    testing::TempDir dir;
    testing::writeSineWav(dir / "main.wav", 48000, 2, 24000, -24, 440);
    testing::writeSineWav(dir / "stem1.wav", 48000, 2, 24000, -26, 660);
    testing::writeSineWav(dir / "stem2.wav", 48000, 2, 12000, -28, 990);
    std::vector<StackTrack> tracks;
    for (const char* name : {"main.wav", "stem1.wav", "stem2.wav"}) {
        // The list is still empty for the first file, which makes main.wav the main track and the
        // stems layers.
        const DecodedTrack decoded = StackSumRenderer::decode(dir / name, tracks.empty());
        tracks.push_back(StackSumRenderer::conform(decoded, 2, 48000));
    }
    const E::StackSumOutput out = E::render(tracks, stereoAt48k(), {}, {}, 48000);
    EXPECT_EQ(out.frames, 24000);
    EXPECT_FALSE(out.report.deviationNote);
    EXPECT_TRUE(out.report.targetReached);
    EXPECT_EQ(out.report.appliedGainDB, 0);
    // Untouched by any stage: the raw and the final figures are those of the output.
    const LoudnessMeasurement figures = StackSumRenderer::measure(out.samples, 2, 48000);
    // Exact equality is fair: the same function measures the same samples, so even a tiny change
    // by a later stage would show.
    EXPECT_EQ(out.report.rawSumLUFS, figures.integratedLUFS);
    EXPECT_EQ(out.report.finalLUFS, figures.integratedLUFS);
    EXPECT_EQ(out.report.finalTruePeakDBTP, figures.truePeakDBTP);

    // Given no volumes, sox scales each input down by the number of inputs when mixing; an
    // explicit 1 for each keeps a plain sum. The second stem is half as long and simply adds
    // nothing after its end.
    const testing::ToolRun sox = testing::runTool({"/usr/bin/sox", "-m", "-v", "1", (dir / "main.wav").string(), "-v",
                                                   "1", (dir / "stem1.wav").string(), "-v", "1",
                                                   (dir / "stem2.wav").string(), "-t", "f32", (dir / "sox.f32").string()});
    ASSERT_EQ(sox.exitCode, 0) << sox.output;
    const std::vector<float> peer = testing::readRawFloats(dir / "sox.f32");
    ASSERT_EQ(peer.size(), out.samples.size());
    for (std::size_t i = 0; i < peer.size(); ++i) ASSERT_NEAR(out.samples[i], peer[i], 1e-7) << "sample " << i;
}

TEST(StackSumRender, RefusesBadStacksInOrder) {
    const std::vector<float> good(2000, 0.1f);
    std::vector<float> withNaN = good;
    withNaN[7] = NAN;
    std::vector<float> odd(1001, 0.1f);
    using C = StackSumError::Case;
    EXPECT_EQ(errorOf({}), C::emptyStack);
    // Each stack here has more than one fault, which fixes the order of the checks: first the main
    // track, then the length of every layer, and the sample values last. In the next line the odd
    // length in the third track wins over the NaN in the second.
    EXPECT_EQ(errorOf({{odd, false}, {withNaN, false}}), C::noMainTrack);
    EXPECT_EQ(errorOf({{good, true}, {withNaN, false}, {odd, false}}), C::layerFormatMismatch);
    EXPECT_EQ(errorOf({{good, true}, {withNaN, false}}), C::invalidSourceSamples);
    // One sample is not a whole stereo frame.
    EXPECT_EQ(errorOf({{{0.1f}, true}}), C::layerFormatMismatch);
    // Inserts must return as many samples as they were given; one extra is refused under either
    // routing.
    const E::Inserts oneMore = [](const std::vector<float>& s, int) {
        std::vector<float> out = s;
        out.push_back(0);
        return out;
    };
    EXPECT_EQ(errorOf({{good, true}}, oneMore), C::layerFormatMismatch);
    EXPECT_EQ(errorOf({{good, true}}, oneMore, {true, false}), C::layerFormatMismatch);
    // The sources are good here, so the refusal shows that the output of the inserts is scanned as
    // well.
    const E::Inserts poison = [](const std::vector<float>& s, int) {
        std::vector<float> out = s;
        out[3] = INFINITY;
        return out;
    };
    EXPECT_EQ(errorOf({{good, true}}, poison), C::invalidSourceSamples);

    EXPECT_FALSE(E::containsNonFiniteSamples({}));
    EXPECT_TRUE(E::containsNonFiniteSamples(withNaN));
    EXPECT_FALSE(E::containsNonFiniteSamples(good));
}

TEST(StackSumRender, LayersAreCutToTheMainTrackWithAShortFade) {
    const std::size_t frames = 1000;
    const std::vector<float> main(frames * 2, 0.0f);
    const std::vector<float> longer(1200 * 2, 0.25f);
    const std::vector<float> shorter(500 * 2, 0.125f);
    // The main track is silent, so the output is the layers alone. The levels are exact in binary,
    // which allows equality: 0.25 + 0.125 = 0.375.
    const E::StackSumOutput out = E::render({{main, true}, {longer, false}, {shorter, false}}, stereoAt48k(), {}, {},
                                            48000);
    ASSERT_EQ(out.samples.size(), frames * 2);
    EXPECT_EQ(out.samples[0], 0.375f);
    EXPECT_EQ(out.samples[2 * 499 + 1], 0.375f);
    EXPECT_EQ(out.samples[2 * 500], 0.25f);  // the shorter layer just stops
    // 144 frames (3 ms) of raised-cosine fade, the first at full level.
    EXPECT_EQ(out.samples[2 * 855], 0.25f);
    // The fade covers the last 144 of 1000 frames, so it starts at frame 856 with a factor of 1.
    // Frame 928 is 72 frames in, halfway, where the factor is 0.5 and 0.25 becomes 0.125. The last
    // frame is step 143 of 144, so it is close to zero but not zero.
    EXPECT_EQ(out.samples[2 * 856], 0.25f);
    EXPECT_LT(out.samples[2 * 857], 0.25f);
    EXPECT_NEAR(out.samples[2 * 928], 0.125f, 1e-6);
    EXPECT_LT(out.samples[2 * 999], 0.0001f);
    EXPECT_GT(out.samples[2 * 999], 0.0f);
}

TEST(StackSumRender, LoudnessAndInsertsFollowTheRouting) {
    testing::TempDir dir;
    LoudnessTarget target;
    target.lufs = -20;
    target.truePeakCeiling = -1;
    const std::vector<float> main = sine(48000 * 3, 2, 0.05, 440);
    const std::vector<float> stem = sine(48000 * 3, 2, 0.05, 1250);
    const std::vector<StackTrack> tracks{{main, true}, {stem, false}};
    int insertCalls = 0;
    std::size_t insertInput = 0;
    // Halving lowers the level by 6.02 dB, a known mark by which the report shows what was
    // measured before the inserts and what after.
    const E::Inserts halve = [&](const std::vector<float>& s, int) {
        ++insertCalls;
        insertInput = s.size();
        std::vector<float> out = s;
        for (float& x : out) x *= 0.5f;
        return out;
    };

    // Whole mix: the sum reaches the target under its ceiling.
    const E::StackSumOutput mix = E::render(tracks, stereoAt48k(target), {}, halve, 48000);
    EXPECT_EQ(insertCalls, 1);
    const auto peer = testing::peerLoudness(mix.samples, 2, 48000, dir / "mix.f32");
    ASSERT_TRUE(peer);
    EXPECT_NEAR(peer->integratedLUFS, -20, 0.1);
    EXPECT_LE(peer->truePeakDBTP, -1);
    EXPECT_NEAR(mix.report.finalLUFS, -20, 0.1);
    EXPECT_TRUE(mix.report.stageMeasuredLevel);
    // The gain is worked out from the level after the inserts, so the two add up to the target
    // exactly.
    EXPECT_NEAR(*mix.report.stageMeasuredLevel + mix.report.appliedGainDB, -20, 1e-9);
    EXPECT_NEAR(mix.report.rawSumLUFS, *mix.report.stageMeasuredLevel + 6.02, 0.05);  // measured before the inserts

    // Main track only: the main track alone is brought to the target; the mix is louder.
    const E::StackSumOutput mainOnly = E::render(tracks, stereoAt48k(target), {true, true}, halve, 48000);
    EXPECT_EQ(insertCalls, 2);
    // The sum of both tracks has the same sample count, so it is the measured level below that
    // shows the main track went in alone.
    EXPECT_EQ(insertInput, main.size());
    const LoudnessMeasurement mainAlone = StackSumRenderer::measure(main, 2, 48000);
    EXPECT_NEAR(*mainOnly.report.stageMeasuredLevel, mainAlone.integratedLUFS - 6.02, 0.05);
    // The main track sits at -20 and the stem adds to it, so the mix must be a little louder. The
    // upper bound would be passed if the stem had been raised along with the main track.
    EXPECT_GT(mainOnly.report.finalLUFS, -19.8);
    EXPECT_LT(mainOnly.report.finalLUFS, -18.0);

    // No inserts function: nothing is processed, whatever the routing.
    const E::StackSumOutput plain = E::render({{main, true}}, stereoAt48k(), {true, false}, {}, 48000);
    EXPECT_EQ(plain.samples, main);
}

TEST(StackSumRender, FinalGuardHoldsTheDefaultCeiling) {
    // 0.95 is about -0.45 dBFS, above the ceiling of -1 that holds when no target is given, so the
    // guard has to step in.
    const std::vector<float> hot = sine(48000, 2, 0.95, 3000);
    const E::StackSumOutput out = E::render({{hot, true}}, stereoAt48k(), {}, {}, 48000);
    EXPECT_LE(out.report.finalTruePeakDBTP, -1.0 + 0.1);
    EXPECT_EQ(out.report.finalTruePeakDBTP, StackSumRenderer::measure(out.samples, 2, 48000).truePeakDBTP);
    EXPECT_GT(out.report.rawSumTruePeakDBTP, -1.0);
    EXPECT_EQ(out.report.effectiveCeilingDBTP, -1.0);
    EXPECT_GT(out.report.limiterGainReductionDB, 0.05);
    ASSERT_TRUE(out.report.deviationNote);
    // The note states the ceiling with two decimals, so the search does not depend on the wording
    // around it.
    EXPECT_NE(out.report.deviationNote->find("-1.00"), std::string::npos);
    EXPECT_EQ(out.samples.size(), hot.size());

    // Under −1.3 dBTP the main track comes back untouched.
    const std::vector<float> calm = sine(4800, 2, 0.5, 440);
    // 0.5 is about -6 dBFS, clear of the guard, so the samples must be identical and not just
    // close.
    EXPECT_EQ(E::render({{calm, true}}, stereoAt48k(), {}, {}, 48000).samples, calm);
}

}  // namespace
}  // namespace tarvello
