#include "VadeziMixer/Engine/TruePeakLimiter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "Ebur128Reference.h"
#include "SignalFixtures.h"
#include "VadeziMixer/Engine/LoudnessAnalyzer.h"

namespace tarvello {
namespace {

using testing::Programme;

// The whole output of one stream: every block's output followed by the flush.
std::vector<float> runStream(TruePeakLimiter& limiter, std::vector<float> input, size_t blockFrames) {
    const int ch = limiter.channels();
    const size_t frames = input.size() / ch;
    for (size_t f = 0; f < frames; f += blockFrames)
        limiter.processFrames(input.data() + f * ch, static_cast<int>(std::min(blockFrames, frames - f)));
    auto tail = limiter.flush();
    input.insert(input.end(), tail.begin(), tail.end());
    return input;
}

TEST(TruePeakLimiter, LatencyIsTheLookAheadInFramesWithAFloorOfEight) {
    struct Case {
        double rate, lookAheadMs;
        int expected;
    };
    for (const auto& c : std::vector<Case>{{48000, 1.5, 72}, {44100, 1.5, 66}, {96000, 1.5, 144}, {8000, 1.5, 12},
                                           {48000, 0.1, 8}, {1000, 1.5, 8}, {48000, 0.1875, 9}, {48000, NAN, 8}}) {
        TruePeakLimiter l(c.rate, 2, -1.0, c.lookAheadMs);
        EXPECT_EQ(l.latencyFrames(), c.expected) << c.rate << " Hz, " << c.lookAheadMs << " ms";
    }
}

TEST(TruePeakLimiter, QuietSignalIsOnlyDelayedAndTrimmed) {
    Programme p(2, 48000);
    p.sine(0.5, 997, {-6, -12});
    TruePeakLimiter l(48000, 2, -1.0);
    l.outputTrimLinear = 0.5f;
    const auto out = runStream(l, p.samples, 4096);
    const size_t lag = 72 * 2;
    ASSERT_EQ(out.size(), p.samples.size() + lag);
    for (size_t i = 0; i < lag; ++i) ASSERT_EQ(out[i], 0.0f);
    for (size_t i = 0; i < p.samples.size(); ++i) ASSERT_EQ(out[lag + i], p.samples[i] * 1.0f * 0.5f) << i;
    EXPECT_EQ(l.maximumRequiredGainReductionDB(), 0.0);
    EXPECT_EQ(l.lastBlockGainReductionDB(), 0.0);
}

TEST(TruePeakLimiter, SingleFullScaleSampleMeetsTheCeilingWithARampBeforeIt) {
    // Channel 0 carries the impulse, channel 1 a constant that shows the gain.
    const size_t t0 = 500, frames = 1000;
    std::vector<float> in(frames * 2, 0.0f);
    for (size_t f = 0; f < frames; ++f) in[f * 2 + 1] = 0.25f;
    in[t0 * 2] = 1.0f;
    TruePeakLimiter l(48000, 2, -0.3);
    const auto out = runStream(l, in, frames);
    const int lag = l.latencyFrames();
    auto gainAt = [&](size_t f) { return out[(f + lag) * 2 + 1] / 0.25f; };
    const float ceiling = static_cast<float>(std::pow(10.0, -0.3 / 20));
    EXPECT_NEAR(out[(t0 + lag) * 2], ceiling, 1e-6);
    EXPECT_NEAR(ceiling, 0.96605, 1e-5);
    EXPECT_EQ(gainAt(t0 - 73), 1.0f);
    EXPECT_LT(gainAt(t0 - 72), 1.0f);
    const float step = (1.0f - ceiling) / 65;
    for (size_t f = t0 - 72; f <= t0 - 8; ++f) EXPECT_NEAR(gainAt(f), 1.0f - step * (f - (t0 - 73)), 1e-5) << f;
    for (size_t f = t0 - 8; f <= t0; ++f) EXPECT_NEAR(gainAt(f), ceiling, 1e-6) << f;
    EXPECT_NEAR(l.maximumRequiredGainReductionDB(), 0.3, 1e-4);
}

TEST(TruePeakLimiter, BlockSizeDoesNotChangeTheOutput) {
    Programme p(2, 48000);
    p.noise(0.3, 1.5, 11).sineAll(0.2, 3000, 3).silence(0.05).noise(0.2, 0.2, 12);
    TruePeakLimiter whole(48000, 2, -1.0);
    const auto reference = runStream(whole, p.samples, p.frames());
    for (size_t block : {size_t{1}, size_t{17}, size_t{4096}}) {
        TruePeakLimiter l(48000, 2, -1.0);
        EXPECT_EQ(runStream(l, p.samples, block), reference) << block;
    }
}

TEST(TruePeakLimiter, FlushReturnsTheDelayedTail) {
    TruePeakLimiter fresh(48000, 1, -1.0);
    EXPECT_TRUE(fresh.flush().empty());
    EXPECT_TRUE(fresh.flush().empty());

    for (size_t n : {size_t{1}, size_t{10}, size_t{72}, size_t{200}}) {
        SCOPED_TRACE(n);
        TruePeakLimiter l(48000, 1, -1.0);
        std::vector<float> in(n);
        for (size_t i = 0; i < n; ++i) in[i] = 0.001f * static_cast<float>(i + 1);
        auto block = in;
        l.processFrames(block.data(), static_cast<int>(n));
        const auto tail = l.flush();
        ASSERT_EQ(tail.size(), 72u);
        block.insert(block.end(), tail.begin(), tail.end());
        std::vector<float> expected(72, 0.0f);
        expected.insert(expected.end(), in.begin(), in.end());
        EXPECT_EQ(block, expected);
        EXPECT_TRUE(l.flush().empty());
    }
}

TEST(TruePeakLimiter, PartialFramesAndRefusedBlocksAreLeftAlone) {
    TruePeakLimiter l(48000, 2, -1.0);
    std::vector<float> seven{0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f, 0.7f};
    l.process(seven);
    EXPECT_EQ(seven[6], 0.7f);
    EXPECT_EQ(seven[0], 0.0f);  // still filling the delay line

    Programme p(2, 48000);
    p.noise(0.1, 1.2, 5);
    TruePeakLimiter a(48000, 2, -1.0), b(48000, 2, -1.0);
    a.prepareCapacity(512);
    a.prepareCapacity(-3);
    std::vector<float> big(1024 * 2, 0.9f);
    const auto before = big;
    EXPECT_FALSE(a.processPrepared(big.data(), 1024));
    EXPECT_FALSE(a.processPrepared(big.data(), -1));
    EXPECT_EQ(big, before);
    auto x = p.samples, y = p.samples;
    for (size_t f = 0; f < p.frames(); f += 512) {
        const int n = static_cast<int>(std::min<size_t>(512, p.frames() - f));
        ASSERT_TRUE(a.processPrepared(x.data() + f * 2, n));
        b.processFrames(y.data() + f * 2, n);
    }
    EXPECT_EQ(x, y);
}

TEST(TruePeakLimiter, UndetectedAndReferenceOnlyChannels) {
    // A peak on an undetected channel causes no gain reduction, yet the
    // channel is delayed and gained with the others.
    const size_t frames = 400;
    std::vector<float> in(frames * 2, 0.0f);
    for (size_t f = 0; f < frames; ++f) in[f * 2] = f == 200 ? 1.0f : 0.0f;
    in[100 * 2 + 1] = 4.0f;
    TruePeakLimiter l(48000, 2, -1.0, 1.5, 120, 1);
    const auto out = runStream(l, in, frames);
    EXPECT_EQ(out[(100 + 72) * 2 + 1], 4.0f);
    EXPECT_LT(out[(200 + 72) * 2], 1.0f);

    // A reference-only channel steers the gain but passes through unchanged.
    std::vector<float> ref(frames * 2, 0.1f);
    ref[150 * 2 + 1] = 2.0f;
    const auto input = ref;
    TruePeakLimiter r(48000, 2, -1.0, 1.5, 120, std::nullopt, TruePeakLimiter::ChannelRange{1, 2});
    r.processFrames(ref.data(), static_cast<int>(frames));
    for (size_t f = 72; f < frames; ++f) ASSERT_EQ(ref[f * 2 + 1], input[f * 2 + 1]) << f;
    EXPECT_LT(ref[(150 + 72) * 2], 0.06f);

    EXPECT_THROW(TruePeakLimiter(48000, 4, -1, 1.5, 120, 2, TruePeakLimiter::ChannelRange{1, 3}),
                 std::invalid_argument);
    EXPECT_THROW(TruePeakLimiter(48000, 4, -1, 1.5, 120, 2, TruePeakLimiter::ChannelRange{-1, 1}),
                 std::invalid_argument);
    EXPECT_NO_THROW(TruePeakLimiter(48000, 4, -1, 1.5, 120, 2, TruePeakLimiter::ChannelRange{1, 1}));
}

TEST(TruePeakLimiter, ResetStartsANewStream) {
    Programme p(1, 48000);
    p.noise(0.2, 2.0, 9);
    TruePeakLimiter l(48000, 1, -1.0);
    l.outputTrimLinear = 0.8f;
    const auto first = runStream(l, p.samples, 333);
    EXPECT_GT(l.maximumRequiredGainReductionDB(), 5.0);
    l.resetState();
    EXPECT_EQ(l.maximumRequiredGainReductionDB(), 0.0);
    EXPECT_EQ(runStream(l, p.samples, 333), first);
}

// Dense programme: many steady partials below `maximumHz` with a slow swell.
std::vector<float> partials(int channels, double rate, double seconds, double maximumHz, double amplitude,
                            uint32_t seed) {
    std::mt19937 gen(seed);
    std::uniform_real_distribution<double> frequency(40, maximumHz), phase(0, 2 * M_PI);
    const size_t frames = static_cast<size_t>(rate * seconds);
    std::vector<float> out(frames * channels);
    for (int c = 0; c < channels; ++c) {
        std::vector<double> f(40), ph(40);
        for (int k = 0; k < 40; ++k) f[k] = frequency(gen), ph[k] = phase(gen);
        for (size_t i = 0; i < frames; ++i) {
            double v = 0;
            for (int k = 0; k < 40; ++k) v += std::sin(2 * M_PI * f[k] * static_cast<double>(i) / rate + ph[k]);
            const double swell = 0.75 + 0.25 * std::sin(2 * M_PI * 1.5 * static_cast<double>(i) / rate);
            out[i * channels + c] = static_cast<float>(amplitude * swell * v);
        }
    }
    return out;
}

double worstTruePeak(const std::vector<float>& out, int channels, double rate) {
    double worst = testing::referenceLoudness(out, channels, rate).truePeakDBTP;
    for (auto precision : {LoudnessTruePeakPrecision::standard, LoudnessTruePeakPrecision::high}) {
        Analyzer a(channels, rate, std::nullopt, precision);
        a.process(out);
        worst = std::max(worst, a.finish().truePeakDBTP);
    }
    return worst;
}

// Tones driven into the limiter stay under the ceiling in true peak, as both
// our meter and libebur128 read it.
TEST(TruePeakLimiter, TonesStayUnderTheCeilingInTruePeak) {
    struct Case {
        int channels;
        double rate, ceilingDB;
    };
    for (const auto& c : std::vector<Case>{{2, 48000, -1.0}, {6, 48000, -2.0}, {1, 44100, -0.3}, {2, 96000, -1.0}}) {
        SCOPED_TRACE(std::to_string(c.channels) + " ch, " + std::to_string(c.rate));
        Programme p(c.channels, c.rate);
        p.sineAll(0.25, 11000, 4).sineAll(0.25, 100, 6).sine(0.25, 15000, {8}).sineAll(0.25, 1000, -6)
            .sineAll(0.25, c.rate / 4, 3).fadeEnds(0.01);
        TruePeakLimiter l(c.rate, c.channels, c.ceilingDB);
        EXPECT_LE(worstTruePeak(runStream(l, p.samples, 1000), c.channels, c.rate), c.ceilingDB);
    }
}

// Dense material pushed well into the limiter stays under the ceiling too.
TEST(TruePeakLimiter, DenseProgrammeStaysUnderTheCeilingInTruePeak) {
    for (double rate : {44100.0, 48000.0}) {
        SCOPED_TRACE(rate);
        auto in = partials(2, rate, 1.5, 16000, 0.4, 4);
        TruePeakLimiter l(rate, 2, -1.0);
        const auto out = runStream(l, in, 4096);
        EXPECT_LE(worstTruePeak(out, 2, rate), -1.0);
        EXPECT_GT(l.maximumRequiredGainReductionDB(), 15.0);
    }
}

}  // namespace
}  // namespace tarvello
