/*
 * Exercises the upmix from stereo to 5.1 and 7.1, from its control curves, masks and level caps up
 * to complete renders. Most render tests make seeded noise, analyze it, optionally overwrite the
 * analysed confidence, and hand signals, analysis and configuration to the engine; they then judge
 * the named channels by energy ratios or by exact comparison. Exact comparison is used where
 * storage, thread count, layout or an inactive option must not alter a sample. The views passed to
 * pending renders point into the tests' own vectors, which must outlive the call. The processor
 * budget is a setting outside the render arguments, so the test that changes it also puts it back.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "support/MediaFixtures.h"
#include "support/TempDir.h"
#include "SignalFixtures.h"
#include "VadeziMixer/Engine/VadeziAudioReader.h"
#include "VadeziMixer/Engine/VadeziBandEnergy.h"
#include "VadeziMixer/Engine/VadeziProgramAnalyzer.h"
#include "VadeziMixer/Engine/VadeziSideBySide.h"
#include "VadeziMixer/Engine/VadeziUpmixEngine.h"

namespace tarvello {
namespace {

namespace UE = VadeziUpmixEngine;
using C = VadeziChannel;

// Different seeds for left and right give nearly uncorrelated channels, which read as wide sound;
// passing one vector for both gives a mono source.
std::vector<double> upmixNoise(std::size_t n, unsigned seed, double sigma = 0.1) {
    return testing::gaussianNoise(n, seed, sigma);
}

// The first sample is exactly 0, which the boundary-fade test relies on.
std::vector<double> upmixSine(std::size_t n, double frequency, double amplitude, double rate = 48000) {
    std::vector<double> x(n);
    for (std::size_t i = 0; i < n; ++i) x[i] = amplitude * std::sin(2 * M_PI * frequency * double(i) / rate);
    return x;
}

double upmixEnergy(const std::vector<double>& x) { return VadeziMath::energy(x); }

// Energy of the bands centred in [low, high] Hz.
double bandEnergy(const std::vector<double>& x, double low, double high) {
    // Bands are chosen by their centre, not by their edges. The range 20 to 50 Hz therefore takes
    // the centres near 25.1, 31.6 and 39.8 Hz, and leaves out 19.95 and 50.12.
    const auto bands = VadeziQC::thirdOctaveEnergy(x, 48000);
    const auto& centers = VadeziMath::thirdOctaveCenters();
    double sum = 0;
    for (std::size_t b = 0; b < centers.size(); ++b)
        if (centers[b] >= low && centers[b] <= high) sum += bands[b];
    return sum;
}

VadeziUpmixConfiguration upmixConfiguration(VadeziLayout layout, VadeziUpmixStyle style = VadeziUpmixStyle::cinematic) {
    // This is the baseline configuration. Tests that need the contour or the adaptive mode switch
    // that one field on the returned copy, so a difference in output can be traced to it.
    return {layout, style, false, VadeziLoudnessMode::off, VadeziAnalysisQuality::parametric};
}

TEST(VadeziUpmixControls, StyleBoundsIntentTargetsAndSmoothing) {
    const auto natural = UE::StyleBounds::bounds(VadeziUpmixStyle::natural);
    const auto cinematic = UE::StyleBounds::bounds(VadeziUpmixStyle::cinematic);
    EXPECT_EQ(natural, (UE::StyleBounds{-12.5, -9, 0.55, -10, -13}));
    EXPECT_EQ(cinematic, (UE::StyleBounds{-7.5, -6, 0.8, -6, -9}));

    // Values up to 0.03 count as no intent, values above 1 are limited to 1, and negative or NaN
    // input gives 0, so a bad estimate cannot reach the controls.
    for (const auto& [x, expected] : std::vector<std::pair<double, double>>{
             {0.03, 0}, {0.5, 0.7343}, {1, 1}, {7, 1}, {-1, 0}, {std::nan(""), 0}})
        EXPECT_NEAR(UE::adaptivePositiveIntent(x), expected, 5e-5) << x;

    const auto zero = UE::AdaptiveControls::target({});
    EXPECT_EQ(zero, (UE::AdaptiveControls{1, 1, 1, 0.08, 0, 1, 0, 0, 0, 0}));
    // Pure speech evidence raises the centre above 1 and cuts the surrounds and rears to about
    // half, keeping a voice on the screen.
    const auto speech = UE::AdaptiveControls::target({1, 0, 0, 0, 0, 0});
    EXPECT_DOUBLE_EQ(speech.center, 1.2);
    EXPECT_DOUBLE_EQ(speech.surround, 0.52);
    EXPECT_DOUBLE_EQ(speech.rear, 0.5);
    EXPECT_DOUBLE_EQ(speech.lfeImpact, 0.04);
    EXPECT_NEAR(speech.highSurround, 0.72, 1e-12);
    EXPECT_DOUBLE_EQ(UE::AdaptiveControls::target({0, 0.5, 0.2, 0, 0, 0}).music, 0.41);

    auto controls = UE::AdaptiveControls::neutral;
    EXPECT_EQ(controls, UE::AdaptiveControls());
    // A time step of zero or less must leave the controls untouched; an exponential step with
    // negative time would move them away from the goal.
    for (double h : {0.0, -1.0}) {
        auto unchanged = controls;
        unchanged.smooth(speech, h);
        EXPECT_EQ(unchanged, controls);
    }
    auto reached = controls;
    // A step far longer than the time constants lands on the goal, which shows that these six
    // fields are all smoothed.
    reached.smooth(speech, 1e6);
    for (auto field : {&UE::AdaptiveControls::center, &UE::AdaptiveControls::surround, &UE::AdaptiveControls::rear,
                       &UE::AdaptiveControls::lfeImpact, &UE::AdaptiveControls::highSurround, &UE::AdaptiveControls::speech})
        EXPECT_NEAR(reached.*field, speech.*field, 1e-12);
    // The LFE control moves faster upwards than downwards: its time constant is 0.045 s rising and
    // 0.18 s falling. After one constant a gap of 1 shrinks to 1/e ≈ 0.368, so 0 rises to 0.632
    // and 2 falls to 1.368.
    UE::AdaptiveControls rising = controls, falling = controls;
    rising.lfeImpact = 0;
    falling.lfeImpact = 2;
    UE::AdaptiveControls goal = controls;
    goal.lfeImpact = 1;
    rising.smooth(goal, 0.045);
    falling.smooth(goal, 0.18);
    EXPECT_NEAR(rising.lfeImpact, 1 - std::exp(-1.0), 1e-12);
    EXPECT_NEAR(falling.lfeImpact, 1 + std::exp(-1.0), 1e-12);

    const UE::AdaptiveControls music{1, 1, 1, 1, 1, 1, 0, 1, 0, 0};
    EXPECT_DOUBLE_EQ(UE::adaptiveMusicWidthEligibility(0.9, 0, 1000, 0, music), 0.9);
    EXPECT_DOUBLE_EQ(UE::adaptiveMusicWidthEligibility(0.9, 0.5, 100, 0, music), 0.9);
    EXPECT_DOUBLE_EQ(UE::adaptiveMusicWidthEligibility(0.9, 0.5, 1000, 0, UE::AdaptiveControls::neutral), 0.72);
    // The limits have to hold for any mix of controls, so 2000 random sets are tried. The fixed
    // seed makes a failing set repeatable.
    std::mt19937 random(5);
    std::uniform_real_distribution<double> unit(0, 1);
    for (int i = 0; i < 2000; ++i) {
        UE::AdaptiveControls c{unit(random) * 2, 1, unit(random) * 3, 1, 1, 1, unit(random), unit(random),
                               unit(random), unit(random)};
        const double base = unit(random) * 0.5;
        const double share = UE::adaptiveMusicSideSurroundShare(base, unit(random), 120 + unit(random) * 15000,
                                                                unit(random), unit(random), c);
        EXPECT_LE(share, 0.42);
        // A share above 0.4 is a special allowance: it needs almost no speech and a base that was
        // already at least 0.385.
        if (share > 0.4) { EXPECT_TRUE(c.speech < 0.12 && base >= 0.385); }
        // The first argument runs from -0.5 to 1.5, deliberately beyond 0 to 1, to show that the
        // angle stays between 0.08 and π/2 - 0.05 even then.
        const double angle = UE::adaptiveRearSplitAngle(unit(random) * 2 - 0.5, c);
        EXPECT_GE(angle, 0.08);
        EXPECT_LE(angle, M_PI / 2 - 0.05 + 1e-15);
    }
    // The weight is 1 at 45 Hz and has fallen by 90 Hz, further in the natural style: 0.5^2.2 ≈
    // 0.218 against 0.38 for cinematic.
    EXPECT_NEAR(UE::adaptiveMusicLFESubExtensionWeight(90, VadeziUpmixStyle::cinematic), 0.38, 1e-12);
    EXPECT_NEAR(UE::adaptiveMusicLFESubExtensionWeight(90, VadeziUpmixStyle::natural), std::pow(0.5, 2.2), 1e-12);
    EXPECT_EQ(UE::adaptiveMusicLFESubExtensionWeight(45, VadeziUpmixStyle::natural), 1);
    EXPECT_NEAR(UE::dialogueCeiling(0.5), 0.2117, 1e-4);
    EXPECT_NEAR(UE::dialogueCeiling(1), 0.97 * UE::dialogueCeilingValue, 1e-12);
    // The expected value is 0.325, halfway between 0.25 and 0.4.
    EXPECT_DOUBLE_EQ(UE::anteiligerDialogDeckel(0.4, 0.25, 0.25), 0.5 * 0.25 + 0.5 * 0.4);
}

TEST(VadeziUpmixShaping, PatternsMasksChannelListsAndCoherentGain) {
    const auto first = VadeziDecorrelator::pattern(13, 388817);
    // The sign holds for six neighbouring entries at a time. With 13 entries the groups are 0 to 5
    // positive, 6 to 11 negative and a last group cut to one positive entry.
    for (int k = 0; k < 13; ++k) EXPECT_DOUBLE_EQ(first[std::size_t(k)], (k >= 6 && k < 12 ? -1 : 1) * M_PI / 2) << k;
    const std::vector<std::pair<std::uint64_t, std::string>> signs{{388817, "+-++-+--++-+"},
                                                                   {388818, "-++-+--++-++"},
                                                                   {388819, "++-+--++-+++"},
                                                                   {388820, "+-+--++-+++-"}};
    for (const auto& [seed, expected] : signs) {
        const auto p = VadeziDecorrelator::pattern(72, seed);
        std::string got;
        // One entry per group of six is enough: 72 entries give 12 signs. Each following seed
        // yields the same sequence moved on by one group, so 388818 starts with the second sign of
        // 388817.
        for (int g = 0; g < 12; ++g) got += p[std::size_t(6 * g)] > 0 ? '+' : '-';
        EXPECT_EQ(got, expected) << seed;
    }
    EXPECT_TRUE(VadeziDecorrelator::pattern(0, 1).empty());

    // Bins of 5 Hz put the edge-case frequencies on bins.
    const auto centre = UE::centerBandWeighting(4001, 5);
    const auto lfe = UE::lfeBandWindow(4001, 5);
    const auto speech = UE::speechBandMask(4001, 5);
    // With 5 Hz per bin, 115 Hz is bin 23 and the last bin, 4000, is 20000 Hz. The frequencies
    // asked for must be multiples of 5, as the index is truncated.
    const auto at = [](const std::vector<double>& m, double f) { return m[std::size_t(f / 5)]; };
    EXPECT_EQ(at(centre, 70), 0);
    // The centre weighting climbs from 0 at 70 Hz to 1 at 160 Hz, so 115 Hz, the midpoint, has
    // half weight. From 16 kHz it stays at 0.45 rather than going to 0.
    EXPECT_NEAR(at(centre, 115), 0.5, 1e-12);
    EXPECT_EQ(at(centre, 160), 1);
    EXPECT_NEAR(at(centre, 16000), 0.45, 1e-12);
    EXPECT_NEAR(at(centre, 20000), 0.45, 1e-12);
    EXPECT_EQ(at(lfe, 100), 1);
    // The LFE window closes between 100 and 120 Hz, with its half point midway at 110 Hz.
    EXPECT_NEAR(at(lfe, 110), 0.5, 1e-12);
    EXPECT_NEAR(at(lfe, 120), 0, 1e-12);
    // The speech mask fades in from 150 to 300 Hz and out from 4000 to 6000 Hz; the half points
    // lie midway at 225 and 5000 Hz.
    for (const auto& [f, m] : std::vector<std::pair<double, double>>{
             {150, 0}, {225, 0.5}, {300, 1}, {4000, 1}, {5000, 0.5}, {6000, 0}})
        EXPECT_NEAR(at(speech, f), m, 1e-12) << f;

    EXPECT_EQ(UE::frontChannels(VadeziLayout::fiveOne), UE::frontChannels(VadeziLayout::sevenOne));
    // Channels are handled two at a time, so six channels make three pairs and eight make four.
    EXPECT_EQ(UE::channelPairs(VadeziLayout::fiveOne).size(), 3u);
    EXPECT_EQ(UE::channelPairs(VadeziLayout::sevenOne).size(), 4u);

    EXPECT_EQ(UE::coherentGainFor(UE::coherentCeiling), 1);
    EXPECT_EQ(UE::coherentGainFor(0), 1);
    // The gain must be the largest double that keeps the product at or under the ceiling. The next
    // representable value up already passes it, so plain division without a correction for
    // rounding may not be enough.
    const double g = UE::coherentGainFor(1.0);
    EXPECT_LE(g * 1.0, UE::coherentCeiling);
    EXPECT_GT(std::nextafter(g, 1.0) * 1.0, UE::coherentCeiling);
    EXPECT_NEAR(UE::coherentGainFor(2.0), 0.48303, 1e-5);
}

// The samples are copied into the buffers, so the caller's arrays keep the levels from before a
// cap and can serve as the reference afterwards.
UE::ChannelBuffers upmixBuffersOf(const std::map<C, std::vector<double>>& arrays) {
    UE::ChannelBuffers buffers;
    for (const auto& [channel, x] : arrays) {
        auto buffer = VadeziScratchAllocator::inMemory.buffer(std::int64_t(x.size()));
        std::copy(x.begin(), x.end(), buffer->samples().begin());
        buffers[channel] = buffer;
    }
    return buffers;
}

std::vector<double> upmixSamplesOf(const VadeziSignalBufferPtr& buffer) {
    return {buffer->samples().begin(), buffer->samples().end()};
}

TEST(VadeziUpmixShaping, CapsHoldAsEnergyRatiosAndNeverRaise) {
    const std::size_t n = 48000;
    const auto front = upmixNoise(n, 1, 0.1);
    const auto bass = upmixSine(n, 60, 1);
    const double frontLow = VadeziQC::lowFrequencyEnergy({front, front, front}, 48000);
    const double bassLow = VadeziQC::lowFrequencyEnergy({bass}, 48000);
    const double cap = -6;
    // An LFE 6 dB over the cap, one at it (to rounding) and one below it.
    for (const double over : {6.0, 0.0, -3.0}) {
        // Energy goes with the square of amplitude, hence the square root. With over = 6 the LFE's
        // low-band energy equals that of the three fronts, 0 dB against a cap of -6, and the cap
        // must scale it by 10^(-6/20) ≈ 0.501.
        const double amplitude = std::sqrt(frontLow / bassLow * std::pow(10.0, (cap + over) / 10));
        auto lfe = bass;
        for (double& x : lfe) x *= amplitude;
        auto buffers = upmixBuffersOf({{C::left, front}, {C::right, front}, {C::center, front}, {C::lfe, lfe}});
        UE::enforceLFECapInPlace(buffers, VadeziLayout::fiveOne, 48000, cap);
        const auto after = upmixSamplesOf(buffers[C::lfe]);
        if (over > 1e-9) {
            // Sample 1000 of the 60 Hz sine is at 1.25 periods, where the sine is 1. Dividing
            // there is well conditioned, unlike near a zero crossing.
            EXPECT_NEAR(after[1000] / lfe[1000], std::pow(10.0, -over / 20), 1e-9);
            EXPECT_NEAR(10 * std::log10(VadeziQC::lowFrequencyEnergy({after}, 48000) / frontLow), cap, 1e-9);
        } else if (over < 0) {
            EXPECT_EQ(after, lfe);  // below the cap: untouched
        } else {
            EXPECT_NEAR(after[1000], lfe[1000], 1e-12);
        }
    }
    // Surrounds 4 dB over a −9 dB cap; the rears of a 5.1 are never touched.
    const double gain = std::sqrt(3 * std::pow(10.0, -5.0 / 10) / 2);
    auto surround = front;
    for (double& x : surround) x *= gain;
    auto buffers = upmixBuffersOf({{C::left, front}, {C::right, front}, {C::center, front}, {C::leftSideSurround, surround},
                              {C::rightSideSurround, surround}, {C::leftRearSurround, surround}});
    UE::enforceSurroundCapInPlace(buffers, VadeziLayout::fiveOne, -9);
    // The measured ratio counts the two sides only. If the cap had included the rear channel in
    // its sum, the sides would end up below -9 dB.
    const double ratio = 10 * std::log10(2 * upmixEnergy(upmixSamplesOf(buffers[C::leftSideSurround])) / (3 * upmixEnergy(front)));
    EXPECT_NEAR(ratio, -9, 1e-9);
    EXPECT_EQ(upmixSamplesOf(buffers[C::leftRearSurround]), surround);
    // No front energy: nothing capped.
    auto noFront = upmixBuffersOf({{C::left, std::vector<double>(n)}, {C::leftSideSurround, surround}});
    UE::enforceSurroundCapInPlace(noFront, VadeziLayout::fiveOne, -9);
    EXPECT_EQ(upmixSamplesOf(noFront[C::leftSideSurround]), surround);
}

VadeziSourceAnalysis upmixAnalysisOf(const std::vector<double>& left, const std::vector<double>& right) {
    return VadeziProgramAnalyzer::analyze(left, right, 48000, std::nullopt);
}

TEST(VadeziUpmixRender, MonoSourceStaysOnTheScreen) {
    const auto x = upmixNoise(3 * 48000, 7);
    auto analysis = upmixAnalysisOf(x, x);
    // Identical left and right leave no difference signal, so nothing is there for the surrounds
    // to carry.
    const auto program = UE::render(x, x, analysis, upmixConfiguration(VadeziLayout::sevenOne), std::nullopt);
    ASSERT_EQ(program.channels.size(), 8u);
    const auto& L = program.channels.at(C::left);
    const auto& R = program.channels.at(C::right);
    const auto& centre = program.channels.at(C::center);
    const double e = upmixEnergy(L);
    ASSERT_GT(e, 0);
    // A factor of 1e-20 in energy is -200 dB: only rounding residue is accepted.
    for (C s : UE::surroundChannels(VadeziLayout::sevenOne)) EXPECT_LT(upmixEnergy(program.channels.at(s)), e * 1e-20);
    double difference = 0;
    for (std::size_t i = 0; i < L.size(); ++i) difference = std::max(difference, std::abs(L[i] - R[i]));
    EXPECT_LT(difference, 1e-12);
    EXPECT_GT(upmixEnergy(centre), 0.01 * e);
    // The centre takes nothing below 70 Hz.
    EXPECT_LT(10 * std::log10(bandEnergy(centre, 20, 50) / bandEnergy(L, 20, 50)), -40);
}

TEST(VadeziUpmixRender, WideNoiseFillsTheRoomByStyle) {
    const std::size_t n = 4 * 48000;
    const auto l = upmixNoise(n, 11), r = upmixNoise(n, 12);
    auto analysis = upmixAnalysisOf(l, r);
    // The confidence has to be replaced before the render, which reads it from the analysis. The
    // measured one would not guarantee an LFE loud enough to test.
    analysis.confidence = {0, 0, 0.6, 0.2, 0.2};  // effects: a sounding LFE
    std::map<VadeziUpmixStyle, double> surroundEnergy;
    for (VadeziUpmixStyle style : {VadeziUpmixStyle::natural, VadeziUpmixStyle::cinematic}) {
        const auto p = UE::render(l, r, analysis, upmixConfiguration(VadeziLayout::sevenOne, style), std::nullopt);
        const auto& ch = p.channels;
        const double front = upmixEnergy(ch.at(C::left)) + upmixEnergy(ch.at(C::right)) + upmixEnergy(ch.at(C::center));
        // Uncorrelated sides share almost nothing, so the centre must stay 30 dB or more below the
        // fronts together.
        EXPECT_LT(upmixEnergy(ch.at(C::center)), 1e-3 * front) << rawValue(style);
        const double sides = upmixEnergy(ch.at(C::leftSideSurround)) + upmixEnergy(ch.at(C::rightSideSurround));
        const double rears = upmixEnergy(ch.at(C::leftRearSurround)) + upmixEnergy(ch.at(C::rightRearSurround));
        EXPECT_GT(rears, sides) << rawValue(style);
        surroundEnergy[style] = sides + rears;
        const auto bounds = UE::StyleBounds::bounds(style);
        // The caps are upper limits, so the test asks for at most the cap and adds 1e-9 dB for
        // rounding. The same holds for the LFE below.
        EXPECT_LE(10 * std::log10((sides + rears) / front), bounds.surroundCapDB + 1e-9);
        const auto& lfe = ch.at(C::lfe);
        ASSERT_GT(upmixEnergy(lfe), 0);
        // A lower limit of 0 takes in the lowest centre at 19.95 Hz. The band centred near 125.9
        // Hz falls outside 120, so the reference ends with the 100 Hz band.
        EXPECT_LT(10 * std::log10(bandEnergy(lfe, 250, 20000) / bandEnergy(lfe, 0, 120)), -30);
        // Only low-frequency energy is compared, and against the three fronts together, the same
        // measure the cap test above uses.
        const double lfeRatio = VadeziQC::lowFrequencyEnergy({lfe}, 48000) /
                                VadeziQC::lowFrequencyEnergy({ch.at(C::left), ch.at(C::right), ch.at(C::center)}, 48000);
        EXPECT_LE(10 * std::log10(lfeRatio), bounds.lfeCapDB + 1e-9);
    }
    EXPECT_GT(surroundEnergy[VadeziUpmixStyle::cinematic], surroundEnergy[VadeziUpmixStyle::natural]);
}

TEST(VadeziUpmixRender, LayoutsScratchAndAlignment) {
    // The length is no multiple of the 512-sample hop, so the last hop is partial and any padding
    // or trimming error shows in the channel sizes.
    const std::size_t n = 48000 + 777;
    const auto l = upmixNoise(n, 21), r = upmixNoise(n, 22);
    const auto analysis = upmixAnalysisOf(l, r);
    const VadeziSignalView lv{std::span<const double>(l)}, rv{std::span<const double>(r)};
    const auto render = [&](VadeziLayout layout, const VadeziScratchAllocator& scratch) {
        const auto pending = UE::renderPending(lv, rv, analysis, upmixConfiguration(layout), std::nullopt, scratch);
        std::map<C, std::vector<double>> arrays;
        // The samples are copied out because the pending result, which holds the buffers, ends
        // with this lambda.
        for (const auto& [channel, buffer] : pending.channels) arrays[channel] = upmixSamplesOf(buffer);
        return arrays;
    };
    const auto five = render(VadeziLayout::fiveOne, VadeziScratchAllocator::inMemory);
    const auto seven = render(VadeziLayout::sevenOne, VadeziScratchAllocator::inMemory);
    const auto sevenOnDisk = render(VadeziLayout::sevenOne, VadeziScratchAllocator::onDisk);
    EXPECT_EQ(five.size(), 6u);
    // Going from 5.1 to 7.1 may only redistribute the surrounds; the screen channels and the LFE
    // must stay the same bit for bit.
    for (C c : {C::left, C::right, C::center, C::lfe}) EXPECT_EQ(five.at(c), seven.at(c)) << rawValue(c);
    EXPECT_EQ(seven, sevenOnDisk);
    for (const auto& [channel, x] : seven) EXPECT_EQ(x.size(), n);

    // An impulse lands where it was on the screen channels.
    for (const std::size_t at : {std::size_t(1000), std::size_t(5000), n - 1000}) {
        std::vector<double> a(n, 0.0), b(n, 0.0);
        a[at] = 0.5;
        b[at] = 0.25;
        auto impulse = upmixAnalysisOf(a, b);
        impulse.confidence = {0, 0, 0.6, 0.2, 0.2};
        const auto p = UE::render(a, b, impulse, upmixConfiguration(VadeziLayout::fiveOne), std::nullopt);
        // The surrounds' quarter-turn rotations and the LFE's narrow band spread an impulse.
        for (C channel : {C::left, C::right, C::center}) {
            const auto& x = p.channels.at(channel);
            const auto peak = std::max_element(x.begin(), x.end(), [](double u, double v) { return std::abs(u) < std::abs(v); });
            EXPECT_EQ(std::size_t(peak - x.begin()), at) << rawValue(channel);
        }
    }
}

// Past 4096 hops the file-backed render hands its pages back mid-way; the
// samples normalized before and after must not change.
TEST(VadeziUpmixRender, LongFileBackedRenderMatchesMemory) {
    // The length passes the 4096-hop mark by 3001 samples, a little under six hops, so there is
    // audio both before and after the pages are handed back.
    const std::size_t n = 4096 * 512 + 3001;
    const auto l = upmixNoise(n, 61), r = upmixNoise(n, 62);
    // Both renders receive the same analysis, so it need not describe the whole signal; the first
    // second is enough for a comparison between them.
    const auto analysis = upmixAnalysisOf(std::vector<double>(l.begin(), l.begin() + 48000),
                                          std::vector<double>(r.begin(), r.begin() + 48000));
    const VadeziSignalView lv{std::span<const double>(l)}, rv{std::span<const double>(r)};
    const auto configuration = upmixConfiguration(VadeziLayout::fiveOne);
    const auto memory = UE::renderPending(lv, rv, analysis, configuration, std::nullopt, VadeziScratchAllocator::inMemory);
    const auto disk = UE::renderPending(lv, rv, analysis, configuration, std::nullopt, VadeziScratchAllocator::onDisk);
    for (const auto& [channel, buffer] : memory.channels) {
        // Without this check the test could compare memory with memory and still pass. The count
        // is asserted before std::equal, which takes no end for the second range and would read
        // past a shorter buffer.
        ASSERT_EQ(disk.channels.at(channel)->backing(), VadeziSignalBuffer::Backing::fileBacked);
        ASSERT_EQ(disk.channels.at(channel)->count(), std::int64_t(n));
        EXPECT_TRUE(std::equal(buffer->samples().begin(), buffer->samples().end(),
                               disk.channels.at(channel)->samples().begin()))
            << rawValue(channel);
    }
}

TEST(VadeziUpmixRender, ProcessorCountChangesNoSample) {
    // Frames go through batches (a partial one last); each pair of channels is
    // overlap-added by one thread in frame order, whatever the thread count.
    const std::size_t n = 100 * 512 + 777;
    const auto l = upmixNoise(n, 71), r = upmixNoise(n, 72);
    const auto analysis = upmixAnalysisOf(l, r);
    const VadeziSignalView lv{std::span<const double>(l)}, rv{std::span<const double>(r)};
    const auto renderWith = [&](int processors) {
        // The budget applies beyond this call, so it is cleared again right after the render;
        // otherwise later tests would run with it.
        VadeziSideBySide::setProcessorBudgetForTesting(processors);
        auto pending = UE::renderPending(lv, rv, analysis, upmixConfiguration(VadeziLayout::sevenOne), std::nullopt,
                                         VadeziScratchAllocator::inMemory);
        VadeziSideBySide::setProcessorBudgetForTesting(std::nullopt);
        return pending;
    };
    // One processor gives the reference. Equality is exact because floating-point sums depend on
    // their order: overlap-adding frames in another order would change the last bits.
    const auto alone = renderWith(1);
    for (int processors : {2, 5}) {
        const auto shared = renderWith(processors);
        for (const auto& [channel, buffer] : alone.channels)
            EXPECT_TRUE(std::equal(buffer->samples().begin(), buffer->samples().end(),
                                   shared.channels.at(channel)->samples().begin()))
                << rawValue(channel) << " with " << processors;
    }
}

TEST(VadeziUpmixRender, ShortProgrammesFadesAndContour) {
    // The lengths go from nothing through one to three samples, shorter than a fade, up to one
    // with room for two full fades of 144 samples.
    for (std::size_t n : {0u, 1u, 2u, 3u, 1001u}) {
        // Opposite constants give a signal that starts and ends away from zero, which is what
        // makes the fade necessary.
        std::vector<double> l(n, 0.25), r(n, -0.25);
        const auto analysis = upmixAnalysisOf(l, r);
        int progressCalls = 0;
        const auto p = UE::render(l, r, analysis, upmixConfiguration(VadeziLayout::fiveOne), std::nullopt,
                                  [&](double) { ++progressCalls; });
        EXPECT_EQ(p.channels.size(), 6u);
        for (const auto& [channel, x] : p.channels) EXPECT_EQ(x.size(), n);
        // An empty programme has no ends to fade and reports 0; even a single sample reports the 3
        // ms fade.
        EXPECT_EQ(p.boundaryFadeMilliseconds, n == 0 ? 0 : 3) << n;
        if (n == 0) { EXPECT_EQ(progressCalls, 0); }
        if (n >= 1001) {
            // 144-sample fades at both ends: the outer samples become 0.
            EXPECT_EQ(p.channels.at(C::left).front(), 0);
            EXPECT_EQ(p.channels.at(C::left).back(), 0);
        }
    }
    // A programme that starts and ends at zero is not faded.
    auto tone = upmixSine(4800, 1000, 0.5);
    // The sine begins at 0 by itself, but its last sample, index 4799, is one step short of a full
    // period and not 0, so it is set by hand.
    tone.back() = 0;
    const auto p = UE::render(tone, tone, upmixAnalysisOf(tone, tone), upmixConfiguration(VadeziLayout::fiveOne), std::nullopt);
    EXPECT_EQ(p.boundaryFadeMilliseconds, 0);

    // The contour changes the finished channels but not the pre-contour ones, nor the LFE.
    const auto l = upmixNoise(48000, 31), r = upmixNoise(48000, 32);
    auto analysis = upmixAnalysisOf(l, r);
    analysis.confidence = {0, 0, 0.6, 0.2, 0.2};
    auto contoured = upmixConfiguration(VadeziLayout::fiveOne);
    contoured.leqMContourEnabled = true;
    const auto plain = UE::render(l, r, analysis, upmixConfiguration(VadeziLayout::fiveOne), std::nullopt);
    // With the contour off, both sets of channels must be identical, so the plain render can serve
    // as the reference for the contoured one.
    EXPECT_EQ(plain.channels, plain.preContourChannels);
    EXPECT_FALSE(plain.contourApplied);
    const auto withContour = UE::render(l, r, analysis, contoured, std::nullopt);
    EXPECT_TRUE(withContour.contourApplied);
    EXPECT_EQ(withContour.preContourChannels, plain.channels);
    EXPECT_NE(withContour.channels.at(C::left), plain.channels.at(C::left));
    EXPECT_EQ(withContour.channels.at(C::lfe), plain.channels.at(C::lfe));
}

TEST(VadeziUpmixRender, CancellationAndProgress) {
    const std::int64_t n = 40000;
    const auto l = upmixNoise(std::size_t(n), 41), r = upmixNoise(std::size_t(n), 42);
    const auto analysis = upmixAnalysisOf(l, r);
    const VadeziSignalView lv{std::span<const double>(l)}, rv{std::span<const double>(r)};
    // This rounds up the number of hops needed for the signal plus one transform length, so a
    // partial hop at the end counts too.
    const std::int64_t hops = (n + UE::fftSize + UE::hopSize - 1) / UE::hopSize;
    // One poll per 16 hops, one per channel and per 2^18 of its samples, then after the fades and each cap.
    const std::int64_t polls = (hops + 15) / 16 + 8 * (1 + (n + 262143) / 262144) + 3;
    int seen = 0;
    std::vector<double> progress;
    // The comma expression counts the poll and then returns false, so this run is never cancelled
    // and shows the full number of polls.
    UE::renderPending(lv, rv, analysis, upmixConfiguration(VadeziLayout::sevenOne), std::nullopt,
                      VadeziScratchAllocator::inMemory, [&] { return ++seen, false; },
                      [&](double f) { progress.push_back(f); });
    EXPECT_EQ(seen, polls);
    ASSERT_FALSE(progress.empty());
    EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
    EXPECT_LE(progress.back(), 1.0);
    // Cancelling is tried at every poll in turn. The count must equal at: the render stops at the
    // first true and does not ask again on its way out.
    for (int at = 1; at <= polls; ++at) {
        int count = 0;
        EXPECT_THROW(UE::renderPending(lv, rv, analysis, upmixConfiguration(VadeziLayout::sevenOne), std::nullopt,
                                       VadeziScratchAllocator::inMemory, [&] { return ++count == at; }),
                     VadeziUpmixError)
            << at;
        EXPECT_EQ(count, at);
    }
    // A request made during hop h is seen at the next multiple of 16.
    int hop = 0;
    bool requested = false;
    int pollsAfterRequest = 0;
    try {
        UE::renderPending(
            lv, rv, analysis, upmixConfiguration(VadeziLayout::fiveOne), std::nullopt, VadeziScratchAllocator::inMemory,
            [&] {
                // Only polls after the request are counted. One means the very next poll saw it
                // and ended the render.
                if (requested) ++pollsAfterRequest;
                return requested;
            },
            [&](double) {
                // The counter advances by 32 per progress call, so a final value of 32 shows that
                // progress was reported once and that no further report followed the request.
                hop += 32;
                requested = true;
            });
        FAIL() << "not cancelled";
    } catch (const VadeziUpmixError& error) {
        EXPECT_TRUE(error.isCancellation());
    }
    EXPECT_EQ(hop, 32);
    EXPECT_EQ(pollsAfterRequest, 1);
}

TEST(VadeziSemanticTimeline, EvidenceBetweenAndBeyondThePoints) {
    VadeziSemanticTimeline timeline;
    EXPECT_TRUE(timeline.isEmpty());
    EXPECT_FALSE(timeline.evidence(1));
    timeline.points = {{1, {0, 0, 0, 0, 0, 0}}, {3, {1, 0, 2, -1, 0.5, 0}}};
    // Before the first point, its values are used unchanged; there is no fade from zero.
    EXPECT_EQ(timeline.evidence(0)->speech, 0);
    EXPECT_EQ(timeline.evidence(1)->speech, 0);
    EXPECT_EQ(timeline.evidence(9)->music, 2);  // the last point as it stands
    // Time 2 is midway between the points at 1 and 3, where the interpolation weight is 0.5.
    // Effects would come to -0.5 and are therefore raised to 0.
    const auto middle = *timeline.evidence(2);
    EXPECT_DOUBLE_EQ(middle.speech, 0.5);
    EXPECT_DOUBLE_EQ(middle.ambience, 0.25);
    EXPECT_DOUBLE_EQ(middle.music, 1);    // limited to 1
    EXPECT_DOUBLE_EQ(middle.effects, 0);  // limited to 0
    // The interpolation is smooth, not linear. A quarter of the way along, t = 0.25 gives 3t² -
    // 2t³ = 0.15625 instead of 0.25.
    EXPECT_NEAR(timeline.evidence(1.5)->speech, 3 * 0.0625 - 2 * 0.015625, 1e-15);
    // Two points at one time: the gap counts as 1e-9 s.
    timeline.points = {{1, {0, 0, 0, 0, 0, 0}}, {1, {1, 0, 0, 0, 0, 0}}};
    EXPECT_EQ(timeline.evidence(1)->speech, 0);
}

TEST(VadeziUpmixRender, AdaptiveModeFollowsTheTimeline) {
    const std::size_t n = 3 * 48000;
    const auto common = upmixNoise(n, 51);
    const auto l = upmixNoise(n, 52), r = upmixNoise(n, 53);
    std::vector<double> a(n), b(n);
    for (std::size_t i = 0; i < n; ++i) {
        // The shared noise has energy 1 and each private part 0.25, so the channels correlate at
        // about 1 / 1.25 = 0.8. That leaves material for both the centre and the surrounds.
        a[i] = common[i] + 0.5 * l[i];
        b[i] = common[i] + 0.5 * r[i];
    }
    const auto analysis = upmixAnalysisOf(a, b);
    auto adaptive = upmixConfiguration(VadeziLayout::sevenOne);
    adaptive.analysisQuality = VadeziAnalysisQuality::adaptive;
    const auto parametric = UE::render(a, b, analysis, upmixConfiguration(VadeziLayout::sevenOne), std::nullopt);
    // Without a timeline, or with an empty one, adaptive renders as parametric.
    EXPECT_EQ(UE::render(a, b, analysis, adaptive, std::nullopt).channels, parametric.channels);
    EXPECT_EQ(UE::render(a, b, analysis, adaptive, VadeziSemanticTimeline{}).channels, parametric.channels);
    const auto surroundOf = [](const UE::VadeziMixeredProgram& p) {
        double e = 0;
        for (C c : UE::surroundChannels(VadeziLayout::sevenOne)) e += upmixEnergy(p.channels.at(c));
        return e;
    };
    const auto timelineOf = [](VadeziSemanticEvidence evidence) {
        VadeziSemanticTimeline t;
        t.duration = 3;
        // Equal points at both ends hold the evidence constant over the three seconds, so the
        // smoothed controls have time to settle.
        t.points = {{0, evidence}, {3, evidence}};
        return t;
    };
    // In the evidence the third value is music and the first is speech; both renders share signal
    // and analysis, so differences come from the timeline alone.
    const auto music = UE::render(a, b, analysis, adaptive, timelineOf({0, 0, 1, 0, 0, 0}));
    const auto speech = UE::render(a, b, analysis, adaptive, timelineOf({1, 0, 0, 0, 0, 0}));
    EXPECT_NE(music.channels, parametric.channels);
    EXPECT_GT(surroundOf(music), surroundOf(speech));
    // Sustained music feeds the LFE; a programme of speech keeps it near silent.
    EXPECT_GT(upmixEnergy(music.channels.at(C::lfe)), 100 * upmixEnergy(speech.channels.at(C::lfe)));
}

// Wide music with a centred voice: the speech band stays out of the surrounds.
TEST(VadeziUpmixRender, CentredVoiceIsHeldOutOfTheSurrounds) {
    testing::TempDir dir;
    ASSERT_EQ(testing::runTool({"/usr/bin/espeak-ng", "-w", (dir / "raw.wav").string(),
                                "Every cinema upmix keeps the dialogue on the screen, where the audience expects it."})
                  .exitCode,
              0);
    // The speech is brought to 48 kHz, the rate that the analysis, the band measurement and the
    // music all use; otherwise the sample-by-sample mix would shift its pitch.
    ASSERT_TRUE(testing::runFFmpeg({"-i", (dir / "raw.wav").string(), "-ar", "48000", "-ac", "2",
                                    (dir / "voice.wav").string()}));
    const auto music = dir / "music.wav";
    // Naming the noise twice gives each of the two channels its own generator, so the music is
    // wide and has little in the centre.
    ASSERT_EQ(testing::runTool({"/usr/bin/sox", "-n", "-r", "48000", "-c", "2", music.string(), "synth", "5",
                                "pinknoise", "pinknoise", "gain", "-18"})
                  .exitCode,
              0);
    const auto wide = VadeziAudioReader::read(music);
    const auto voice = VadeziAudioReader::read(dir / "voice.wav");
    auto withVoice = wide;
    // The same voice samples go into both channels, which places the voice in the centre. Mixing
    // stops with the shorter of the two, so the music may run on alone.
    for (std::size_t i = 0; i < withVoice.left.size() && i < voice.left.size(); ++i) {
        withVoice.left[i] += 0.5 * voice.left[i];
        withVoice.right[i] += 0.5 * voice.left[i];
    }
    // The result is the surround-to-front level in dB over the bands centred between 300 and 4000
    // Hz. A ratio is used because adding the voice also raises the fronts.
    const auto speechRatio = [&](const VadeziSourceAudio& source) {
        const auto analysis = upmixAnalysisOf(source.left, source.right);
        const auto p = UE::render(source.left, source.right, analysis, upmixConfiguration(VadeziLayout::fiveOne), std::nullopt);
        double s = 0, f = 0;
        for (C c : UE::surroundChannels(VadeziLayout::fiveOne)) s += bandEnergy(p.channels.at(c), 300, 4000);
        for (C c : UE::frontChannels(VadeziLayout::fiveOne)) f += bandEnergy(p.channels.at(c), 300, 4000);
        return 10 * std::log10(s / f);
    };
    // The voice must lower that ratio by more than 1 dB, measured on the same music, so the
    // music's own spread cancels out of the comparison.
    EXPECT_LT(speechRatio(withVoice), speechRatio(wide) - 1);
}

}  // namespace
}  // namespace tarvello
