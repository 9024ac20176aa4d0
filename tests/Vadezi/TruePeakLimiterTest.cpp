#include "VadeziMixer/Engine/TruePeakLimiter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <limits>
#include <memory>
#include <random>
#include <sstream>

#include "Ebur128Reference.h"
#include "HostileSignals.h"
#include "SignalFixtures.h"
#include "VadeziMixer/Engine/LoudnessAnalyzer.h"
#include "support/MediaFixtures.h"
#include "support/TempDir.h"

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
    const size_t delay = static_cast<size_t>(l.detectionDelayFrames());
    ASSERT_EQ(lag, 72);
    ASSERT_EQ(delay, 39u);
    auto gainAt = [&](size_t f) { return out[(f + lag) * 2 + 1] / 0.25f; };
    const float ceiling = static_cast<float>(std::pow(10.0, -0.3 / 20));
    EXPECT_NEAR(ceiling, 0.96605, 1e-5);
    // A click is broadband: its content near Nyquist asks for up to 0.3 dB more.
    const float floor = gainAt(t0);
    EXPECT_LE(out[(t0 + lag) * 2], ceiling);
    EXPECT_GT(out[(t0 + lag) * 2], ceiling * 0.966f);
    EXPECT_EQ(gainAt(t0 - 73), 1.0f);
    EXPECT_LT(gainAt(t0 - 72), 1.0f);
    // The gain falls over the look-ahead, fastest before the detector's delay.
    for (size_t f = t0 - 72; f < t0; ++f) EXPECT_GE(gainAt(f), gainAt(f + 1)) << f;
    EXPECT_LT(gainAt(t0 - delay), 0.5f * (1.0f + floor));
    EXPECT_NEAR(l.maximumRequiredGainReductionDB(), -20 * std::log10(floor), 1e-3);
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

// Stretches too quiet to read above the ceiling are not read: what the
// limiter writes is still what it writes from every one of its readings.
TEST(TruePeakLimiter, QuietStretchesLimitAsTheirReadingsWould) {
    // Signs of the short half-band row: the pattern its sum of |h| reads most from.
    const std::vector<float> worst = {-1, 1, -1, 1, 1, -1, 1, -1};
    for (const double rate : {8000.0, 48000.0}) {
        SCOPED_TRACE(rate);
        Programme p(3, rate);
        p.noise(0.3, 0.05, 21);
        const size_t quietEnd = p.frames();
        p.silence(0.01).noise(0.2, 0.4, 22).sineAll(0.1, rate * 0.45, -7).silence(0.05).noise(0.3, 0.05, 23);
        for (const float level : {0.47f, 0.52f})
            for (int r = 0; r < 40; ++r)
                for (float v : worst) p.samples.insert(p.samples.end(), {level * v, -level * v, 0.0f});
        p.noise(0.2, 0.05, 24);
        const size_t frames = p.frames();
        // Spikes just after quiet stretches, off any block boundary; a loud
        // channel the detector does not read; a sample that is not a number.
        for (const size_t f : {size_t{777}, frames / 3 + 5, frames / 2 + 1}) p.samples[f * 3] = 1.6f;
        for (size_t f = 0; f < frames; f += 97) p.samples[f * 3 + 2] = 3.0f;
        p.samples[(frames - 999) * 3 + 1] = std::numeric_limits<float>::quiet_NaN();

        TruePeakLimiter reader(rate, 3, -1.0, 1.5, 120, 2), given(rate, 3, -1.0, 1.5, 120, 2);
        std::vector<float> peaks(frames + static_cast<size_t>(reader.latencyFrames()));
        reader.readPeaks(p.samples.data(), static_cast<int>(frames), peaks.data());
        const std::vector<float> silence(static_cast<size_t>(reader.latencyFrames()) * 3, 0.0f);
        reader.readPeaks(silence.data(), reader.latencyFrames(), peaks.data() + frames);
        auto expected = p.samples;
        given.processFramesWithPeaks(expected.data(), peaks.data(), 1.0f, static_cast<int>(frames));
        const auto tail = given.flushWithPeaks(peaks.data() + frames, 1.0f);
        expected.insert(expected.end(), tail.begin(), tail.end());
        ASSERT_LT(given.minimumDetectorAttenuation, 0.7f);

        for (const size_t block : {size_t{1}, size_t{300}, size_t{5000}}) {
            TruePeakLimiter own(rate, 3, -1.0, 1.5, 120, 2);
            const auto out = runStream(own, p.samples, block);
            ASSERT_EQ(out.size(), expected.size());
            EXPECT_EQ(std::memcmp(out.data(), expected.data(), out.size() * sizeof(float)), 0) << block;
            EXPECT_EQ(own.minimumDetectorAttenuation, given.minimumDetectorAttenuation) << block;
        }
        // Past a skipped stretch the detector reads on as one that read it.
        TruePeakLimiter skipping(rate, 3, -1.0, 1.5, 120, 2);
        auto quiet = std::vector<float>(p.samples.begin(), p.samples.begin() + static_cast<long>(quietEnd * 3));
        skipping.processFrames(quiet.data(), static_cast<int>(quietEnd));
        std::vector<float> later(frames - quietEnd);
        skipping.readPeaks(p.samples.data() + quietEnd * 3, static_cast<int>(later.size()), later.data());
        EXPECT_EQ(std::memcmp(later.data(), peaks.data() + quietEnd, later.size() * sizeof(float)), 0);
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

// Channels read on threads of their own give the samples and the readings of
// one thread: at each rate's detector, with quiet stretches, loud channels
// outside the detection, reference-only channels, and samples that are not a
// number on one channel but not another (the first channel's reading wins).
TEST(TruePeakLimiter, ThreadedDetectionWritesWhatOneThreadWrites) {
    constexpr int channels = 18;
    for (const double rate : {8000.0, 48000.0, 96000.0, 192000.0}) {
        SCOPED_TRACE(rate);
        using testing::Hostile;
        std::vector<float> in = testing::hostileSignal(Hostile::musicMix, channels, rate, 0.6, 31);
        const auto bursts = testing::hostileSignal(Hostile::nyquistBursts, channels, rate, 0.3, 32);
        const size_t quiet = static_cast<size_t>(rate * 0.2) * channels;
        in.insert(in.end(), quiet, 0.001f);
        in.insert(in.end(), bursts.begin(), bursts.end());
        const size_t frames = in.size() / channels;
        for (size_t f = 0; f < frames; ++f) {
            for (int c = 0; c < channels; ++c) in[f * channels + c] *= 0.2f + 0.05f * static_cast<float>(c);
            if (f % 89 == 0) in[f * channels + 16] = 5.0f;
        }
        const float nan = std::numeric_limits<float>::quiet_NaN();
        in[(frames / 3) * channels + 0] = nan;
        in[(frames / 2) * channels + 5] = nan;
        in[(frames / 2 + 40) * channels + 9] = -nan;

        const auto make = [&] {
            return TruePeakLimiter(rate, channels, -1.0, 1.5, 120, 10, TruePeakLimiter::ChannelRange{2, 6});
        };
        TruePeakLimiter one = make();
        const auto expected = runStream(one, in, 4096);
        ASSERT_LT(one.minimumDetectorAttenuation, 0.5f);
        for (const int threads : {2, 3, 10, 64})
            for (const size_t block : {size_t{1000}, size_t{5000}}) {
                TruePeakLimiter threaded = make();
                threaded.setDetectionThreads(threads);
                const auto out = runStream(threaded, in, block);
                ASSERT_EQ(out.size(), expected.size());
                EXPECT_EQ(std::memcmp(out.data(), expected.data(), out.size() * sizeof(float)), 0)
                    << threads << " threads, blocks of " << block;
                EXPECT_EQ(threaded.minimumDetectorAttenuation, one.minimumDetectorAttenuation);
            }
        // A copy taken mid-stream reads on alone, as the original does on its threads.
        TruePeakLimiter original = make();
        original.setDetectionThreads(4);
        auto head = std::vector<float>(in.begin(), in.begin() + static_cast<long>(frames / 2 * channels));
        original.processFrames(head.data(), static_cast<int>(frames / 2));
        TruePeakLimiter copy = original;
        auto rest = std::vector<float>(in.begin() + static_cast<long>(frames / 2 * channels), in.end());
        auto restCopy = rest;
        original.processFrames(rest.data(), static_cast<int>(rest.size() / channels));
        copy.processFrames(restCopy.data(), static_cast<int>(restCopy.size() / channels));
        EXPECT_EQ(std::memcmp(rest.data(), restCopy.data(), rest.size() * sizeof(float)), 0);
        EXPECT_EQ(std::memcmp(rest.data(), expected.data() + head.size(), rest.size() * sizeof(float)), 0);
    }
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

// libebur128 and our standard meter.
double standardTruePeak(const std::vector<float>& out, int channels, double rate) {
    Analyzer a(channels, rate);
    a.process(out);
    return std::max(testing::referenceLoudness(out, channels, rate).truePeakDBTP, a.finish().truePeakDBTP);
}

// Our high-precision meter, which reads as an ideal band-limited reconstruction does.
double exactTruePeak(const std::vector<float>& out, int channels, double rate) {
    Analyzer a(channels, rate, std::nullopt, LoudnessTruePeakPrecision::high);
    a.process(out);
    return a.finish().truePeakDBTP;
}

double worstTruePeak(const std::vector<float>& out, int channels, double rate) {
    return std::max(standardTruePeak(out, channels, rate), exactTruePeak(out, channels, rate));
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

// Broadband, clipped, square and near-Nyquist material driven far into the
// limiter stays under the ceiling on libebur128 and our standard meter, and
// where the input holds no content above 0.45 x the rate, on its ideal
// band-limited peak (spectrum interpolated 16 times). The delivery's trim on
// the high-precision meter is proved through the export, where it is made.
TEST(TruePeakLimiter, HostileMaterialStaysUnderTheCeilingOnEveryMeter) {
    using testing::Hostile;
    struct Case {
        Hostile kind;
        double rate, ceilingDB;
        bool bandLimited;
    };
    const std::vector<Case> cases = {
        {Hostile::whiteNoise, 44100, -1.0, false},     {Hostile::whiteNoise, 48000, -1.0, false},
        {Hostile::whiteNoise, 96000, -1.0, false},     {Hostile::whiteNoise, 192000, -1.0, false},
        {Hostile::pinkNoise, 44100, -1.0, false},      {Hostile::pinkNoise, 48000, -1.0, false},
        {Hostile::pinkNoise, 192000, -0.3, false},     {Hostile::clippedNoise, 44100, -1.0, false},
        {Hostile::clippedNoise, 48000, -1.0, false},   {Hostile::clippedNoise, 96000, -0.3, false},
        {Hostile::squareWaves, 44100, -1.0, false},    {Hostile::squareWaves, 48000, -0.25, false},
        {Hostile::squareWaves, 96000, -1.0, false},    {Hostile::squareWaves, 192000, -1.0, false},
        {Hostile::nyquistBursts, 44100, -1.0, false},  {Hostile::nyquistBursts, 48000, -1.0, false},
        {Hostile::nyquistBursts, 96000, -2.0, false},  {Hostile::musicMix, 44100, -1.0, true},
        {Hostile::musicMix, 192000, -1.0, true},       {Hostile::bandLimitedNoise, 48000, -1.0, true},
        {Hostile::bandLimitedNoise, 96000, -0.3, true},
    };
    uint32_t seed = 100;
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::hostileName(c.kind) + " at " + std::to_string(static_cast<int>(c.rate)) + " Hz");
        const auto in = testing::hostileSignal(c.kind, 2, c.rate, 0.4, ++seed);
        TruePeakLimiter l(c.rate, 2, c.ceilingDB);
        const auto out = runStream(l, in, 1000);
        EXPECT_GT(l.maximumRequiredGainReductionDB(), 5.0);
        EXPECT_LE(standardTruePeak(out, 2, c.rate), c.ceilingDB);
        if (c.bandLimited) {
            EXPECT_LE(exactTruePeak(out, 2, c.rate), c.ceilingDB);
            EXPECT_LE(testing::idealPeakDB(out, 2, 16), c.ceilingDB);
        }
    }
}

// ffmpeg's meter (ebur128 with peak=true) reads the written file.
TEST(TruePeakLimiter, HostileMaterialStaysUnderTheCeilingOnFFmpegsMeter) {
    using testing::Hostile;
    struct Case {
        Hostile kind;
        int rate;
    };
    testing::TempDir dir;
    uint32_t seed = 200;
    for (const auto& c : std::vector<Case>{{Hostile::whiteNoise, 48000},
                                           {Hostile::nyquistBursts, 44100},
                                           {Hostile::clippedNoise, 96000}}) {
        SCOPED_TRACE(testing::hostileName(c.kind) + " at " + std::to_string(c.rate) + " Hz");
        TruePeakLimiter l(c.rate, 2, -1.0);
        const auto out = runStream(l, testing::hostileSignal(c.kind, 2, c.rate, 0.4, ++seed), 4096);

        // ffmpeg prints the peak with three decimals; samples scaled by 1024
        // (exact in floats) keep the digits that matter.
        constexpr float scale = 1024;
        const auto wav = dir / "limited.wav";
        {
            std::ofstream f(wav, std::ios::binary);
            auto put = [&](uint32_t v, int bytes) { f.write(reinterpret_cast<const char*>(&v), bytes); };
            const uint32_t dataBytes = static_cast<uint32_t>(out.size() * 4);
            f.write("RIFF", 4), put(36 + dataBytes, 4), f.write("WAVEfmt ", 8), put(16, 4);
            put(3, 2), put(2, 2), put(c.rate, 4), put(c.rate * 8, 4), put(8, 2), put(32, 2);
            f.write("data", 4), put(dataBytes, 4);
            for (float v : out) {
                const float scaled = v * scale;
                f.write(reinterpret_cast<const char*>(&scaled), 4);
            }
        }
        const auto peaks = dir / "peaks.txt";
        const auto run = testing::runTool({testing::ffmpegTool().string(), "-hide_banner", "-nostats", "-i", wav.string(),
                                           "-af",
                                           "ebur128=peak=true:metadata=1,ametadata=mode=print:key=lavfi.r128.true_peak:file=" +
                                               peaks.string(),
                                           "-f", "null", "-"});
        ASSERT_EQ(run.exitCode, 0) << run.output;
        std::ifstream in(peaks);
        std::string line;
        double peak = 0;
        int readings = 0;
        while (std::getline(in, line)) {
            constexpr std::string_view key = "lavfi.r128.true_peak=";
            if (line.rfind(key, 0) != 0) continue;
            peak = std::max(peak, std::stod(line.substr(key.size())));
            ++readings;
        }
        ASSERT_GT(readings, 0) << run.output;
        EXPECT_LE(20 * std::log10(peak / scale), -1.0);
    }
}

TEST(TruePeakLimiter, AppliesToTheFloatsOfAMediaBuffer) {
    Programme p(2, 48000);
    p.noise(0.05, 1.5, 3);
    auto format = std::make_shared<FormatDescription>();
    format->mediaType = FormatDescription::MediaType::audio;
    format->formatFlags = FormatDescription::flagFloat | FormatDescription::flagPacked;
    format->bitsPerChannel = 32;
    format->channelsPerFrame = 2;
    SampleBuffer buffer;
    buffer.format = format;
    buffer.data.resize(p.samples.size() * 4 + 3);  // three stray bytes at the end
    std::memcpy(buffer.data.data(), p.samples.data(), p.samples.size() * 4);
    buffer.data[buffer.data.size() - 1] = 0x5A;

    TruePeakLimiter viaBuffer(48000, 2, -1.0), direct(48000, 2, -1.0);
    viaBuffer.apply(buffer);
    auto expected = p.samples;
    direct.process(expected);
    std::vector<float> got(p.samples.size());
    std::memcpy(got.data(), buffer.data.data(), got.size() * 4);
    EXPECT_EQ(got, expected);
    EXPECT_EQ(buffer.data.back(), 0x5A);

    // Buffers whose floats cannot be reached stay as they are.
    SampleBuffer tiny;
    tiny.data = {1, 2, 3};
    viaBuffer.apply(tiny);
    EXPECT_EQ(tiny.data, (std::vector<uint8_t>{1, 2, 3}));
    bool called = false;
    EXPECT_FALSE(MutableSampleFloats::withFloats(tiny, [&](float*, int64_t) { called = true; }));
    auto integer = std::make_shared<FormatDescription>(*format);
    integer->formatFlags = FormatDescription::flagSignedInteger;
    integer->bitsPerChannel = 16;
    SampleBuffer pcm16;
    pcm16.format = integer;
    pcm16.data.assign(400, 0x7F);
    const auto before = pcm16.data;
    EXPECT_FALSE(MutableSampleFloats::withFloats(pcm16, [&](float*, int64_t) { called = true; }));
    viaBuffer.apply(pcm16);
    EXPECT_EQ(pcm16.data, before);
    EXPECT_FALSE(called);

    SampleBuffer unlabelled;
    unlabelled.data.resize(12);
    int64_t seen = 0;
    EXPECT_TRUE(MutableSampleFloats::withFloats(unlabelled, [&](float* f, int64_t n) {
        seen = n;
        f[2] = 0.5f;
    }));
    EXPECT_EQ(seen, 3);
    float third = 0;
    std::memcpy(&third, unlabelled.data.data() + 8, 4);
    EXPECT_EQ(third, 0.5f);
}

}  // namespace
}  // namespace tarvello
