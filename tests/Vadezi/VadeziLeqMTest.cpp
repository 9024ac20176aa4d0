/*
 * Checks the M-weighting curve, the filter built from it, the Leq(m) meter and the contour of
 * three biquad sections. Signals come from two small generators and reach the filter as one batch,
 * as a stream of slices or as a stream shared among worker threads, and these roads must agree.
 * The meter is then held to tones whose weighted level is known, and the contour to fixed gains
 * and to NumPy's evaluation of the same coefficients.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <random>

#include "support/MediaFixtures.h"
#include "support/TempDir.h"
#include "VadeziMixer/Engine/VadeziLeqMContour.h"
#include "VadeziMixer/Engine/VadeziLeqMMeter.h"
#include "VadeziMixer/Engine/WorkerCrew.h"

namespace tarvello {
namespace {

// The level is an RMS value, so the peak is sqrt(2) higher: -20 dB gives 0.1 RMS and a peak of
// about 0.1414.
std::vector<double> sine(double frequency, double rmsDB, std::size_t n, double rate = 48000) {
    const double amplitude = std::pow(10.0, rmsDB / 20) * std::sqrt(2.0);
    std::vector<double> x(n);
    for (std::size_t i = 0; i < n; ++i) x[i] = amplitude * std::sin(2 * M_PI * frequency * double(i) / rate);
    return x;
}

std::vector<double> noiseSamples(std::size_t n, unsigned seed) {
    std::mt19937_64 random(seed);
    std::normal_distribution<double> normal(0, 0.1);
    std::vector<double> x(n);
    for (auto& v : x) v = normal(random);
    return x;
}

VadeziSignalView viewOf(const std::vector<double>& x) { return {x.data(), std::int64_t(x.size())}; }

TEST(VadeziMWeighting, CurvePoints) {
    using namespace VadeziMWeighting;
    EXPECT_EQ(responseDB(2000), 0.0);
    EXPECT_NEAR(responseDB(1000), -5.6, 1e-12);
    EXPECT_NEAR(responseDB(6300), 6.6, 1e-12);
    // Zero, negative and NaN frequencies have no logarithm to work with and get the -120 dB floor.
    // NaN compares false with everything, so a plain test for f <= 0 would let it through.
    EXPECT_EQ(responseDB(0), -120.0);
    EXPECT_EQ(responseDB(-1), -120.0);
    EXPECT_EQ(responseDB(std::nan("")), -120.0);
    EXPECT_NEAR(responseDB(20), -39.43, 0.005);
    EXPECT_NEAR(responseDB(12500), -5.6, 1e-12);
    // Above 31.5 kHz the curve runs on in a straight line over log10 of the frequency: at 40 kHz,
    // 0.1037 decades times -103.91 is -10.78, and with -42.7 and -5.6 that makes -59.08 dB.
    EXPECT_NEAR(responseDB(40000), (std::log10(40000.0) - std::log10(31500.0)) * -103.91292580866738 - 42.7 - 5.6,
                1e-12);
    EXPECT_NEAR(linearGain(2000), 1.0, 1e-15);
}

TEST(VadeziWeightingFilter, BatchAndStreamAgree) {
    const VadeziWeightingFilter filter(48000);
    EXPECT_EQ(filter.impulse.size(), 2047u);
    EXPECT_EQ(filter.latency, 1023);
    // The latency is half of the 2046 taps beyond the first. An FFT of 8192 leaves 8192 - 2046 =
    // 6146 new samples per block, the size the crew test further down slices around.
    EXPECT_EQ(filter.fftSize, 8192);
    EXPECT_TRUE(filter.apply({}).empty());
    EXPECT_EQ(filter.apply({0.5}).size(), 1u);
    for (double f : {1000.0, 2000.0, 6300.0})
        EXPECT_NEAR(20 * std::log10(filter.magnitude(f, 48000)), VadeziMWeighting::responseDB(f), 0.05) << f;

    // Sample 10000 lies more than 2047 samples from either end, so the full impulse sees ones and
    // the value is the filter's DC gain.
    const auto dc = filter.apply(std::vector<double>(20000, 1.0));
    // The windowed design leaves DC some 40 dB below the 2 kHz gain.
    EXPECT_LT(std::abs(dc[10000]), 0.02);

    const auto x = noiseSamples(90000, 5);
    double batch = 0;
    for (double y : filter.apply(x)) batch += y * y;
    VadeziWeightingEnergyStream whole(filter);
    whole.add(x);
    const double one = whole.finishMeanSquare();
    EXPECT_EQ(whole.finishMeanSquare(), one);
    VadeziWeightingEnergyStream sliced(filter);
    std::size_t at = 0;
    for (std::size_t size : {std::size_t(1), std::size_t(7), std::size_t(70000)}) {
        sliced.add(std::span<const double>(x.data() + at, size));
        at += size;
    }
    sliced.add(std::span<const double>());
    sliced.add(std::span<const double>(x.data() + at, x.size() - at));
    EXPECT_NEAR(sliced.finishMeanSquare(), one, one * 1e-12);
    EXPECT_NEAR(one, batch / double(x.size()), one * 1e-10);

    VadeziWeightingEnergyStream started(filter, 3.0);
    started.add(std::span<const double>(x.data(), 10));
    EXPECT_GT(started.finishSumSquares(), 3.0);
    VadeziWeightingEnergyStream nothing(filter);
    EXPECT_EQ(nothing.finishMeanSquare(), 0.0);
}

TEST(VadeziWeightingFilter, CrewStreamSumsExactlyAsTheSerialStream) {
    const VadeziWeightingFilter filter(48000);
    // Over a batch of 32 blocks (6146 samples each) and a part, with a starting sum.
    const auto x = noiseSamples(6146 * 40 + 555, 9);
    VadeziWeightingEnergyStream serial(filter, 2.5);
    serial.add(x);
    const double expected = serial.finishSumSquares();
    for (const int threads : {1, 2, 5}) {
        WorkerCrew crew(threads);
        VadeziWeightingEnergyStream whole(filter, 2.5);
        whole.add(x, &crew);
        // Compared for equality, not nearness: floating-point addition depends on its order, so
        // the crew has to add up to the serial stream's very bits whatever the thread count.
        EXPECT_EQ(whole.finishSumSquares(), expected) << threads;
        // Slices that leave a part block waiting, fill it, and end inside one.
        VadeziWeightingEnergyStream sliced(filter, 2.5);
        std::size_t at = 0;
        // 100 + 6000 leaves 46 samples missing from the first block of 6146. The next slice
        // completes it and 32 more and leaves 6117 waiting, the slice of 3 makes that 6120, and
        // the final add brings the rest and ends on a part block.
        for (std::size_t size : {std::size_t(100), std::size_t(6000), std::size_t(6146 * 33 + 17), std::size_t(3)}) {
            sliced.add(std::span<const double>(x.data() + at, size), &crew);
            at += size;
        }
        sliced.add(std::span<const double>(x.data() + at, x.size() - at), &crew);
        EXPECT_EQ(sliced.finishSumSquares(), expected) << threads;
    }
}

TEST(VadeziLeqMMeter, CalibratedTonesSilenceAndEmpty) {
    const auto twoK = sine(2000, -20, 48000 * 4);
    const auto oneK = sine(1000, -20, 48000 * 4);
    const std::vector<double> silence(twoK.size(), 0.0);
    const auto at2k = VadeziLeqMMeter::measure({viewOf(twoK), viewOf(silence)}, 48000);
    // The weighting at 2 kHz is 0 dB, so a -20 dB RMS tone reads 85, an offset of 105. The silent
    // second channel adds no energy.
    EXPECT_NEAR(at2k.leqM, 85.0, 0.05);
    EXPECT_EQ(at2k.sampleCount, std::int64_t(twoK.size()));
    EXPECT_FALSE(at2k.calibrationVerified);
    const auto at1k = VadeziLeqMMeter::measure({viewOf(silence), viewOf(oneK)}, 48000);
    EXPECT_NEAR(at2k.leqM - at1k.leqM, 5.6, 0.05);
    EXPECT_NEAR(VadeziLeqMMeter::measure(std::vector<std::vector<double>>{twoK, silence}, 48000).leqM, at2k.leqM,
                1e-6);

    const auto quiet = VadeziLeqMMeter::measure({viewOf(silence)}, 48000);
    // Digital silence ends at a finite floor: -15 is -120 dB with the same offset of 105. With no
    // channel at all the result is minus infinity instead.
    EXPECT_EQ(quiet.leqM, -15.0);
    EXPECT_EQ(quiet.sampleCount, std::int64_t(silence.size()));
    EXPECT_EQ(VadeziLeqMMeter::measure(std::vector<VadeziSignalView>{}, 48000).leqM,
              -std::numeric_limits<double>::infinity());
    const auto emptyFirst = VadeziLeqMMeter::measure({VadeziSignalView::empty, viewOf(twoK)}, 48000);
    // The first channel sets the length, so an empty one gives 0 samples although the second has
    // 192000.
    EXPECT_EQ(emptyFirst.sampleCount, 0);
    EXPECT_EQ(VadeziLeqMMeter::measure(std::vector<std::vector<double>>{{}}, 48000).sampleCount, 0);

    // Later channels that are shorter are still divided by the first one's length.
    const std::vector<double> half(twoK.begin(), twoK.begin() + std::ptrdiff_t(twoK.size() / 2));
    int released = 0;
    const auto shorter = VadeziLeqMMeter::measure({viewOf(silence), viewOf(half)}, 48000, [&] { ++released; });
    EXPECT_NEAR(shorter.leqM, 85.0 - 10 * std::log10(2.0), 0.05);
    EXPECT_EQ(released, 2);

    using C = VadeziChannel;
    EXPECT_EQ(VadeziLeqMMeter::contributingChannels(VadeziLayout::fiveOne),
              (std::vector<C>{C::left, C::right, C::center, C::leftSideSurround, C::rightSideSurround}));
    EXPECT_EQ(VadeziLeqMMeter::contributingChannels(VadeziLayout::sevenOne).size(), 7u);
}

TEST(VadeziLeqMContour, TargetFitAndResponse) {
    EXPECT_EQ(VadeziLeqMContour::targetDB(1000, 2.6), 0.0);
    EXPECT_EQ(VadeziLeqMContour::targetDB(12000, 2.6), 0.0);
    EXPECT_EQ(VadeziLeqMContour::targetDB(500, 2.6), 0.0);
    EXPECT_EQ(VadeziLeqMContour::targetDB(15000, 2.6), 0.0);
    EXPECT_NEAR(VadeziLeqMContour::targetDB(6300, 2.6), -2.6, 1e-12);

    const VadeziLeqMContour contour(48000);
    ASSERT_EQ(contour.sections.size(), 3u);
    const auto gainOf = [](const VadeziBiquad& s, double f) { return 20 * std::log10(s.magnitude(f, 48000)); };
    EXPECT_NEAR(gainOf(contour.designSections[0], 2500), -1.09, 0.01);
    EXPECT_NEAR(gainOf(contour.designSections[1], 6300), -2.14, 0.01);
    EXPECT_NEAR(gainOf(contour.designSections[2], 10000), 0.0, 1e-9);
    // The sections run in series, so their skirts add: 6.3 kHz gets -2.40 dB in all, though its
    // own section gives -2.14, and the -1.15 at 10 kHz comes from the other two, as the third
    // section is flat there.
    EXPECT_NEAR(contour.responseDB(1000), -0.35, 0.01);
    EXPECT_NEAR(contour.responseDB(2500), -1.55, 0.01);
    EXPECT_NEAR(contour.responseDB(6300), -2.40, 0.01);
    EXPECT_NEAR(contour.responseDB(10000), -1.15, 0.01);
    for (double f = 10; f < 24000; f *= 1.05) ASSERT_LE(contour.responseDB(f), 1e-9) << f;

    auto flat = VadeziLeqMContour(48000, 0);
    const auto x = noiseSamples(5000, 2);
    const auto y = flat.apply(x);
    for (std::size_t i = 0; i < x.size(); ++i) ASSERT_NEAR(y[i], x[i], 1e-15);

    auto twice = VadeziLeqMContour(48000);
    // Each call has to start from cleared filter memory, or the second result would carry the
    // first one's tail.
    EXPECT_EQ(twice.apply(x), twice.apply(x));
    std::vector<double> inPlace = x;
    int released = 0;
    twice.applyInPlace(inPlace, [&] { ++released; });
    EXPECT_EQ(inPlace, twice.apply(x));
    // One release call per section for a short signal. One sample over 2^21 splits the work into
    // two pieces, so three sections then make six calls.
    EXPECT_EQ(released, 3);
    std::vector<double> longer(2097153, 0.0);
    released = 0;
    twice.applyInPlace(longer, [&] { ++released; });
    EXPECT_EQ(released, 6);
}

TEST(VadeziLeqMContour, SectionsMatchNumPy) {
    testing::TempDir dir;
    std::vector<double> coefficients;
    for (double rate : {44100.0, 48000.0, 96000.0}) {
        const VadeziLeqMContour contour(rate);
        for (const auto& s : contour.designSections)
            coefficients.insert(coefficients.end(), {rate, s.b0, s.b1, s.b2, s.a1, s.a2});
    }
    // The unnamed stream closes at the end of this statement, so the file is complete before
    // Python opens it.
    std::ofstream(dir / "c", std::ios::binary)
        .write(reinterpret_cast<const char*>(coefficients.data()), std::streamsize(coefficients.size() * 8));
    const auto run = testing::runTool({"/usr/bin/python3", "-c", R"(
import sys, numpy as np
d = sys.argv[1]
c = np.fromfile(f"{d}/c").reshape(-1, 6)
f = np.geomspace(20, 20000, 200)
out = []
for rate, b0, b1, b2, a1, a2 in c:
    z = np.exp(-1j * 2 * np.pi * f / rate)
    h = (b0 + b1 * z + b2 * z * z) / (1 + a1 * z + a2 * z * z)
    out.append(20 * np.log10(np.abs(h)))
np.array(out).tofile(f"{d}/m")
)", dir.path().string()},
                                      std::chrono::seconds(60));
    ASSERT_EQ(run.exitCode, 0) << run.output;
    std::ifstream in(dir / "m", std::ios::binary);
    std::vector<double> numpy(coefficients.size() / 6 * 200);
    in.read(reinterpret_cast<char*>(numpy.data()), std::streamsize(numpy.size() * 8));
    std::size_t row = 0;
    for (double rate : {44100.0, 48000.0, 96000.0}) {
        const VadeziLeqMContour contour(rate);
        for (const auto& s : contour.designSections) {
            for (int i = 0; i < 200; ++i) {
                const double f = 20 * std::pow(1000.0, i / 199.0);
                ASSERT_NEAR(20 * std::log10(s.magnitude(f, rate)), numpy[row * 200 + std::size_t(i)], 0.01)
                    << rate << " " << f;
                ASSERT_LE(20 * std::log10(s.magnitude(f, rate)), 1e-9);
            }
            // Rows follow the order in which the coefficients were collected, so both loops must
            // keep the same nesting.
            ++row;
        }
    }
}

}  // namespace
}  // namespace tarvello
