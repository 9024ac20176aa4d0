/*
 * Checks the signal-processing building blocks against independent references: NumPy for the
 * transforms, the window and the resampler, and known values for levels, filters and Kaiser
 * helpers. In the NumPy tests, data travels as raw doubles through a temporary folder: the test
 * writes inputs, runs a script that leaves its results beside them, then reads those results back.
 * The script must therefore run after the inputs are written and before a result is read.
 * Comparisons use a tolerance times a scale chosen by the caller, so a transform with large bins
 * is not held to the same absolute error as a signal within ±1.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fftw3.h>
#include <memory>
#include <fstream>
#include <random>

#include "support/MediaFixtures.h"
#include "support/TempDir.h"
#include "VadeziMixer/Engine/VadeziBiquad.h"
#include "VadeziMixer/Engine/VadeziFFT.h"
#include "VadeziMixer/Engine/VadeziKaiser.h"
#include "VadeziMixer/Engine/VadeziMath.h"
#include "VadeziMixer/Engine/VadeziResampler.h"

namespace tarvello {
namespace {

// The file has no header, just 8-byte doubles in the machine's own byte order, which is what
// np.fromfile and tofile use by default. A header here would shift the values the scripts read.
void writeDoubles(const std::filesystem::path& path, const std::vector<double>& values) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(values.data()), std::streamsize(values.size() * sizeof(double)));
}

std::vector<double> readDoubles(const std::filesystem::path& path) {
    // Opening at the end makes tellg give the file size, so 128 bytes become 16 doubles. The file
    // must exist, and the seek back to 0 has to come before the read.
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    std::vector<double> values(std::size_t(in.tellg()) / sizeof(double));
    in.seekg(0);
    in.read(reinterpret_cast<char*>(values.data()), std::streamsize(values.size() * sizeof(double)));
    return values;
}

// Runs a NumPy script with the folder as its one argument.
void runNumPy(const std::string& script, const testing::TempDir& dir) {
    // A failed script is recorded with its output as the message. ASSERT_EQ returns from this
    // helper only, so the calling test still goes on to its next statement.
    const auto run = testing::runTool({"/usr/bin/python3", "-c", script, dir.path().string()}, std::chrono::seconds(120));
    ASSERT_EQ(run.exitCode, 0) << run.output;
}

// The fixed seed makes the sequence repeatable, so a failing index can be reproduced. Values lie
// in [-1, 1), which is why signal comparisons below can use a scale of 1.
std::vector<double> noise(std::size_t n, unsigned seed) {
    std::mt19937_64 random(seed);
    std::uniform_real_distribution<double> uniform(-1, 1);
    std::vector<double> x(n);
    for (auto& v : x) v = uniform(random);
    return x;
}

// The allowed absolute error is tolerance times scale: a scale of 1000 with 1e-12 permits 1e-9.
// The sizes are asserted first because the loop indexes both vectors by the length of got. The
// function returns void because ASSERT macros need that.
void expectRelativelyEqual(const std::vector<double>& got, const std::vector<double>& want, double scale,
                           double tolerance, const std::string& what) {
    ASSERT_EQ(got.size(), want.size()) << what;
    for (std::size_t i = 0; i < got.size(); ++i)
        ASSERT_LE(std::abs(got[i] - want[i]), tolerance * scale) << what << " at " << i;
}

TEST(VadeziFFT, MatchesNumPyForEverySize) {
    testing::TempDir dir;
    std::vector<int> sizes;
    // Doubling from 2 to 65536 gives 16 sizes. The script's own loop must cover the same ones, or
    // a result file would be absent.
    for (int n = 2; n <= 65536; n *= 2) sizes.push_back(n);
    for (int n : sizes) {
        // Neighbouring seeds keep the two parts different: size 8 uses seed 8 for the real part
        // and 9 for the imaginary one.
        writeDoubles(dir / ("re" + std::to_string(n)), noise(std::size_t(n), unsigned(n)));
        writeDoubles(dir / ("im" + std::to_string(n)), noise(std::size_t(n), unsigned(n) + 1));
    }
    // The f and i files hold n real parts followed by n imaginary parts. The p file holds four
    // runs of n/2 + 1 values, so 20 doubles for n = 8. The w file is the square root of a Hann
    // window that divides by n rather than n - 1, which makes it periodic.
    runNumPy(R"(
import sys, numpy as np
d = sys.argv[1]
n = 2
while n <= 65536:
    x = np.fromfile(f"{d}/re{n}") + 1j * np.fromfile(f"{d}/im{n}")
    f = np.fft.fft(x)
    np.concatenate([f.real, f.imag]).tofile(f"{d}/f{n}")
    i = np.fft.ifft(x)
    np.concatenate([i.real, i.imag]).tofile(f"{d}/i{n}")
    a, b = np.fft.rfft(x.real), np.fft.rfft(x.imag)
    np.concatenate([a.real, a.imag, b.real, b.imag]).tofile(f"{d}/p{n}")
    k = np.arange(n)
    np.sqrt(0.5 - 0.5 * np.cos(k * 6.283185307179586 / n)).tofile(f"{d}/w{n}")
    n *= 2
)",
             dir);
    for (int n : sizes) {
        const VadeziFFT fft(n);
        const auto re = readDoubles(dir / ("re" + std::to_string(n)));
        const auto im = readDoubles(dir / ("im" + std::to_string(n)));
        const auto fwant = readDoubles(dir / ("f" + std::to_string(n)));
        // Relative to the transform's scale: its largest bin.
        double scale = 0;
        for (double v : fwant) scale = std::max(scale, std::abs(v));
        // The transforms work in place, so they get copies; re and im are still needed as inputs
        // and as references further down.
        auto r = re, i = im;
        fft.forward(r, i);
        std::vector<double> got = r;
        got.insert(got.end(), i.begin(), i.end());
        expectRelativelyEqual(got, fwant, scale, 1e-12, "forward " + std::to_string(n));

        r = re, i = im;
        fft.inverse(r, i);
        got = r;
        got.insert(got.end(), i.begin(), i.end());
        // The inverse is applied to the original input, not to the forward result. Its bins are
        // the forward bins in mirrored order divided by n, hence the scale of scale / n.
        expectRelativelyEqual(got, readDoubles(dir / ("i" + std::to_string(n))), scale / n, 1e-12,
                              "inverse " + std::to_string(n));

        // Here re and im count as two separate real signals, and the result must equal a real
        // transform of each, with n/2 + 1 bins per signal.
        const auto pair = fft.forwardRealPair(re, im);
        got = pair.aRe;
        for (const auto* part : {&pair.aIm, &pair.bRe, &pair.bIm}) got.insert(got.end(), part->begin(), part->end());
        expectRelativelyEqual(got, readDoubles(dir / ("p" + std::to_string(n))), scale, 1e-12,
                              "pair " + std::to_string(n));
        // A real signal has no imaginary part at bin 0 or bin n/2. Exact zeros are demanded, so
        // rounding residue there fails the test.
        EXPECT_EQ(pair.aIm[0], 0.0);
        EXPECT_EQ(pair.bIm[std::size_t(n / 2)], 0.0);

        const auto [a, b] = fft.inverseRealPair(pair.aRe, pair.aIm, pair.bRe, pair.bIm);
        expectRelativelyEqual(a, re, 1, 1e-12, "inverse pair a");
        expectRelativelyEqual(b, im, 1, 1e-12, "inverse pair b");

        // One real signal through a transform of its own: the pair's first
        // spectrum, interleaved, and back to the signal times n.
        {
            const VadeziRealFFT real(n);
            // Memory from fftw_malloc has to be released with fftw_free, so the pointers carry
            // that deleter instead of the default delete.
            const std::unique_ptr<double, decltype(&fftw_free)> signal(
                static_cast<double*>(fftw_malloc(sizeof(double) * std::size_t(n))), &fftw_free);
            // The n/2 + 1 bins are stored as real and imaginary pairs, which takes n + 2 doubles:
            // 10 for n = 8.
            const std::unique_ptr<double, decltype(&fftw_free)> bins(
                static_cast<double*>(fftw_malloc(sizeof(double) * std::size_t(n + 2))), &fftw_free);
            std::copy(re.begin(), re.end(), signal.get());
            real.forward(signal.get(), bins.get());
            std::vector<double> interleaved;
            for (std::size_t k = 0; k <= std::size_t(n / 2); ++k) {
                interleaved.push_back(pair.aRe[k]);
                interleaved.push_back(pair.aIm[k]);
            }
            expectRelativelyEqual(std::vector<double>(bins.get(), bins.get() + n + 2), interleaved, scale, 1e-12,
                                  "real " + std::to_string(n));
            // This has to be checked before the inverse below overwrites signal.
            EXPECT_TRUE(std::equal(re.begin(), re.end(), signal.get())) << "the input is left alone";
            real.inverseUnscaled(bins.get(), signal.get());
            std::vector<double> back(signal.get(), signal.get() + n);
            for (double& v : back) v /= n;
            expectRelativelyEqual(back, re, 1, 1e-12, "inverse real " + std::to_string(n));
        }

        const VadeziWindow window(n, n / 2 >= 1 ? n / 2 : 1);
        expectRelativelyEqual(window.coefficients, readDoubles(dir / ("w" + std::to_string(n))), 1, 1e-12,
                              "window " + std::to_string(n));
    }
}

TEST(VadeziFFT, ImpulseConstantAndWindowFacts) {
    const VadeziFFT fft(8);
    std::vector<double> re(8, 0), im(8, 0);
    // An impulse at index 0 has a flat spectrum of ones, and a constant 1 puts its sum, 8, into
    // bin 0 and nothing elsewhere.
    re[0] = 1;
    fft.forward(re, im);
    for (int k = 0; k < 8; ++k) {
        EXPECT_EQ(re[std::size_t(k)], 1.0);
        EXPECT_EQ(im[std::size_t(k)], 0.0);
    }
    re.assign(8, 1);
    im.assign(8, 0);
    fft.forward(re, im);
    EXPECT_EQ(re[0], 8.0);
    for (int k = 1; k < 8; ++k) EXPECT_NEAR(re[std::size_t(k)], 0, 1e-15);

    const VadeziWindow window(2048, 512);
    EXPECT_EQ(window.coefficients[0], 0.0);
    EXPECT_NEAR(window.coefficients[1024], 1.0, 1e-15);
    // The squared coefficients form a Hann window with a mean of 0.5. At a hop of 512 four frames
    // overlap and sum to 4 × 0.5 = 2; at 1024 two overlap and sum to 1.
    EXPECT_NEAR(window.overlapNormalization, 2.0, 1e-12);
    EXPECT_NEAR(VadeziWindow(2048, 1024).overlapNormalization, 1.0, 1e-12);
    EXPECT_TRUE(VadeziWindow(0, 4).coefficients.empty());
}

TEST(VadeziFFTDeathTest, SizesOutsideThePreconditionStop) {
    // The threadsafe style runs the binary again for each death test rather than continuing in a
    // plain fork, which matters once other threads may exist.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (int n : {0, 1, 3, 6}) {
        // Braces are needed: with parentheses the statement would declare a variable named n. The
        // sizes cover values below 2 and values that are not powers of two.
        EXPECT_DEATH(VadeziFFT{n}, "") << n;
        EXPECT_DEATH(VadeziRealFFT{n}, "") << n;
    }
    // The outer parentheses keep the comma inside the braces from splitting the macro's arguments.
    // A hop of 300 does not go evenly into 2048.
    EXPECT_DEATH((VadeziWindow{2048, 300}), "");
}

TEST(VadeziMath, LevelsSumsAndCorrelation) {
    using namespace VadeziMath;
    // Power is floored at 1e-12, since 10·log10(1e-12) = -120. Zero therefore gives a finite level
    // instead of minus infinity.
    for (double x : {0.0, 1e-13, 1e-12}) EXPECT_EQ(dBPower(x), -120.0);
    EXPECT_EQ(dBPower(1), 0.0);
    EXPECT_NEAR(dBAmplitude(-0.5), -6.0206, 5e-5);
    EXPECT_EQ(dBAmplitude(0), -120.0);
    EXPECT_EQ(energy(std::vector<double>{3, 4}), 25.0);
    // The peak is taken on magnitudes, so -3 gives 3, and the NaN does not replace it.
    EXPECT_EQ(peak(std::vector<double>{-3, 2, std::nan("")}), 3.0);

    const auto x = noise(1000, 3);
    std::vector<double> negated(x.size());
    for (std::size_t i = 0; i < x.size(); ++i) negated[i] = -x[i];
    EXPECT_NEAR(correlation(x, x), 1.0, 1e-12);
    EXPECT_NEAR(correlation(x, negated), -1.0, 1e-12);
    // Silence has no energy to normalize by; the result is defined as 0, not NaN.
    EXPECT_EQ(correlation(x, std::vector<double>(1000, 0.0)), 0.0);
    const std::vector<double> ten = noise(10, 4), four(ten.begin(), ten.begin() + 4);
    // Inputs of unequal length are compared over the shorter one. The four values equal the first
    // four of the ten, so the result is 1.
    EXPECT_DOUBLE_EQ(correlation(ten, four), 1.0);
    EXPECT_EQ(correlation(std::vector<double>{}, ten), 0.0);
    // The readable form gives what the view form gives.
    const VadeziSignalView view{x.data(), std::int64_t(x.size())};
    EXPECT_EQ(energy(view), energy(view, {}));
    EXPECT_EQ(peak(view), peak(view, {}));

    // Neighbouring centres differ by a factor of 10^0.1 with 1000 Hz at index 17, so index 0 is
    // 1000 / 10^1.7 ≈ 19.95 Hz.
    const auto& centers = thirdOctaveCenters();
    ASSERT_EQ(centers.size(), 31u);
    EXPECT_EQ(centers[0], 19.952623149688797);
    EXPECT_NEAR(centers[17], 1000.0, 1e-9);
    EXPECT_NEAR(centers[30], 19952.6, 0.05);
}

TEST(VadeziMath, ViewsReleasePagesOnTheirStride) {
    // The length is 2 × 2097152 + 1, so a third block holds one sample and release runs three
    // times. Exactly 2097152 common samples give one call, and an empty view still gives one.
    // Since 0.5² is exact in binary, the energy can be compared with EXPECT_EQ.
    std::vector<double> samples(4194305, 0.5);
    const VadeziSignalView view{samples.data(), std::int64_t(samples.size())};
    int calls = 0;
    const auto release = [&] { ++calls; };
    EXPECT_EQ(VadeziMath::energy(view, release), 0.25 * double(samples.size()));
    EXPECT_EQ(calls, 3);
    calls = 0;
    VadeziMath::peak(view, release);
    EXPECT_EQ(calls, 3);
    calls = 0;
    VadeziMath::correlation(view, view.slice(0, 2097152), release);
    EXPECT_EQ(calls, 1);
    calls = 0;
    VadeziMath::energy(VadeziSignalView::empty, release);
    EXPECT_EQ(calls, 1);
}

TEST(VadeziFilters, BiquadDesignsAndKaiser) {
    auto low = VadeziFilterDesign::lowpass(1000, 48000);
    // The low-pass passes 0 Hz unchanged, blocks 24000 Hz, which is half the sample rate, and sits
    // at 1/√2, about -3 dB, at its cutoff. The high-pass below mirrors the two ends.
    EXPECT_NEAR(low.magnitude(0, 48000), 1.0, 1e-12);
    EXPECT_NEAR(low.magnitude(24000, 48000), 0.0, 1e-9);
    EXPECT_NEAR(low.magnitude(1000, 48000), 1 / std::sqrt(2.0), 1e-12);
    auto high = VadeziFilterDesign::highpass(1000, 0.7071067811865476, 48000);
    EXPECT_NEAR(high.magnitude(24000, 48000), 1.0, 1e-9);
    EXPECT_NEAR(high.magnitude(0, 48000), 0.0, 1e-12);

    // At 0 dB gain the numerator and denominator coefficients coincide, so they cancel and the
    // response is 1 at any frequency.
    const auto flat = VadeziFilterDesign::peaking(3000, 0.9, 0, 48000);
    EXPECT_EQ(flat.b0, 1.0);
    EXPECT_EQ(flat.b1, flat.a1);
    EXPECT_EQ(flat.b2, flat.a2);
    for (double f : {20.0, 1000.0, 3000.0, 20000.0}) EXPECT_NEAR(flat.magnitude(f, 48000), 1.0, 1e-12);
    EXPECT_NEAR(20 * std::log10(VadeziFilterDesign::peaking(3000, 0.9, -6, 48000).magnitude(3000, 48000)), -6, 1e-9);

    const auto input = noise(500, 9);
    std::vector<double> first, second;
    for (double v : input) first.push_back(low.process(v));
    // The filter carries state from sample to sample. Without a complete reset the second pass
    // would start from the tail of the first and differ in its opening samples.
    low.reset();
    for (double v : input) second.push_back(low.process(v));
    EXPECT_EQ(first, second);

    // Above 50 dB the value is 0.1102 × (140 - 8.7) = 14.46926. At exactly 50 the middle formula
    // still applies, with 29 = 50 - 21, and from 21 downwards the result is 0, as it is for NaN.
    EXPECT_NEAR(VadeziKaiser::kaiserBeta(140), 14.46926, 1e-9);
    EXPECT_EQ(VadeziKaiser::kaiserBeta(21), 0.0);
    EXPECT_EQ(VadeziKaiser::kaiserBeta(50), 0.5842 * std::pow(29, 0.4) + 0.07886 * 29);
    EXPECT_EQ(VadeziKaiser::kaiserBeta(10), 0.0);
    EXPECT_EQ(VadeziKaiser::kaiserBeta(std::nan("")), 0.0);
    EXPECT_EQ(VadeziKaiser::besselI0(0), 1.0);
    EXPECT_NEAR(VadeziKaiser::besselI0(3), 4.8807925858650245, 1e-15);
    // The function is about 2e5 here, so the product makes 1e-9 a relative tolerance.
    EXPECT_NEAR(VadeziKaiser::besselI0(14.46926), std::cyl_bessel_i(0.0, 14.46926), 1e-9 * 2e5);
    // A large argument is cut off at 59 terms, far below the true value.
    EXPECT_LT(VadeziKaiser::besselI0(400), std::cyl_bessel_i(0.0, 400.0));
}

// The resampler's table and outputs, transcribed into NumPy from their definition.
TEST(VadeziResampler, TableAndOutputsMatchNumPy) {
    testing::TempDir dir;
    const auto input = noise(3000, 17);
    writeDoubles(dir / "x", input);
    // The table has 4096 × 32 + 1 = 131073 points, 2048 per unit of sinc argument, and
    // coefficients between points are interpolated linearly. When the rate goes down, s shrinks
    // below 1 and widens the filter: 96000 Hz gives s = 0.5 and a half width of 64. Inputs outside
    // the signal count as zero. The length rounds up, so 3000 samples at 44100 Hz give ceil(3000 ×
    // 160 / 147) = 3266.
    runNumPy(R"(
import sys, math, numpy as np
d = sys.argv[1]
x = np.fromfile(f"{d}/x")
def i0(v):
    s = np.ones_like(v); t = np.ones_like(v); live = np.ones(v.shape, bool); h = v / 2
    for k in range(1, 60):
        t = np.where(live, t * (h / k) ** 2, t)
        s = np.where(live, s + t, s)
        live &= ~(t < s * 1e-18)
    return s
q = 32; L = 4096 * q; beta = 0.1102 * (140 - 8.7)
i = np.arange(L + 1); xx = (i - L // 2) / 2048
proto = np.where(xx == 0, 0.94, np.sin(0.94 * np.pi * xx) / np.where(xx == 0, 1, np.pi * xx))
t = 2 * i / L - 1
table = proto * i0(beta * np.sqrt(np.maximum(1 - t * t, 0))) / i0(np.array([beta]))[0]
table.tofile(f"{d}/table")
for rin in (44100, 96000, 8000, 8001):
    rout = 48000; g = math.gcd(rin, rout); num, den = rout // g, rin // g
    s = min(rout / rin, 1); H = math.ceil(q / s); n = len(x)
    out = []
    for j in range((n * num + den - 1) // den):
        p = j * den; base = p // num; frac = (p % num) / num
        taps = np.arange(1 - H, H + 1); idx = base + taps; ok = (idx >= 0) & (idx < n)
        u = (len(table) - 1) // 2 + s * ((taps - frac) * 2048)
        fi = np.floor(u).astype(np.int64)
        c = np.zeros(len(taps))
        inside = (fi >= 0) & (fi < len(table))
        nxt = inside & (fi + 1 < len(table))
        c[nxt] = table[fi[nxt]] + (u[nxt] - fi[nxt]) * (table[fi[nxt] + 1] - table[fi[nxt]])
        last = inside & ~nxt
        c[last] = table[fi[last]]
        out.append(s * np.sum(np.where(ok, x[np.clip(idx, 0, n - 1)], 0) * c))
    np.array(out).tofile(f"{d}/y{rin}")
)",
             dir);
    const VadeziResampler r44(44100, 48000);
    expectRelativelyEqual(*r44.filter, readDoubles(dir / "table"), 1, 1e-15, "table");
    // The rates reduce to quite different ratios: 160/147, 1/2, 6/1 and 16000/2667. Both
    // directions and a large numerator are thus covered.
    for (int rate : {44100, 96000, 8000, 8001}) {
        const VadeziResampler resampler(rate, 48000);
        const auto got = resampler.resample(input);
        expectRelativelyEqual(got, readDoubles(dir / ("y" + std::to_string(rate))), 1, 1e-12,
                              "output " + std::to_string(rate));
        for (std::int64_t k : {std::int64_t{0}, std::int64_t{5}, std::int64_t(got.size()) - 1}) {
            std::vector<std::int64_t> fetched;
            // Computing one output through the callback must match the whole-signal result bit for
            // bit, and may ask only for existing inputs, in ascending order. For 44100 Hz and k =
            // 5, base is 735 / 160 = 4 and w is 32, so the range -27 to 36 is clipped to 0 to 36.
            const double one = resampler.sample(std::int64_t(input.size()), k, [&](std::int64_t n) {
                fetched.push_back(n);
                return input[std::size_t(n)];
            });
            EXPECT_EQ(one, got[std::size_t(k)]);
            const std::int64_t base = k * resampler.ratioDenominator / resampler.ratioNumerator;
            const std::int64_t w = resampler.halbeFilterbreite();
            std::vector<std::int64_t> expected;
            for (std::int64_t n = std::max<std::int64_t>(0, base - w + 1);
                 n <= std::min<std::int64_t>(std::int64_t(input.size()) - 1, base + w); ++n)
                expected.push_back(n);
            EXPECT_EQ(fetched, expected);
        }
    }
}

TEST(VadeziResampler, RatiosLengthsAndEdges) {
    const VadeziResampler r(44100, 48000);
    EXPECT_EQ(r.ratioNumerator, 160);
    EXPECT_EQ(r.ratioDenominator, 147);
    EXPECT_EQ(r.outputLength(44100), 48000);
    EXPECT_EQ(r.outputLength(0), 0);
    EXPECT_EQ(r.outputLength(-5), 0);
    EXPECT_EQ(r.halbeFilterbreite(), 32);
    EXPECT_EQ(r.filter->size(), 131073u);
    EXPECT_NEAR((*r.filter)[65536], 0.94, 1e-15);
    for (std::size_t i = 0; i < 65536; i += 61) ASSERT_EQ((*r.filter)[i], (*r.filter)[131072 - i]);
    // The half width is 32 divided by the output-to-input ratio when the rate goes down: 32 / 0.5
    // = 64 here and 32 / 0.125 = 256 below. Going up, it stays at 32.
    EXPECT_EQ(VadeziResampler(96000, 48000).halbeFilterbreite(), 64);
    EXPECT_EQ(VadeziResampler(384000, 48000).halbeFilterbreite(), 256);
    EXPECT_TRUE(r.resample(std::vector<double>{}).empty());
    // The result for two zeros is 1, which keeps it usable as a divisor. Signs are ignored.
    EXPECT_EQ(VadeziResampler::gcd(0, 0), 1);
    EXPECT_EQ(VadeziResampler::gcd(48000, 44100), 300);
    EXPECT_EQ(VadeziResampler::gcd(-48000, 44100), 300);
    const VadeziResampler same(48000, 48000);
    const std::vector<double> x{1, 2, 3};
    // Equal rates must return the input exactly, with no filter rounding or edge loss on these
    // three samples.
    EXPECT_EQ(same.resample(x), x);
    const VadeziResampler copy = r;
    // Copies share one table through the pointer instead of duplicating its 131073 doubles.
    EXPECT_EQ(copy.filter.get(), r.filter.get());

    for (int rate : {44100, 96000}) {
        const VadeziResampler resampler(rate, 48000);
        // A quarter second gives 12000 outputs at either rate. The first and last 2000 are skipped
        // because the filter reaches past the signal there and the level drops. Writing i + 2000 <
        // size avoids an unsigned subtraction.
        const auto out = resampler.resample(std::vector<double>(std::size_t(rate / 4), 0.8));
        for (std::size_t i = 2000; i + 2000 < out.size(); ++i) ASSERT_NEAR(out[i], 0.8, 3e-8) << rate << " " << i;
    }
}

TEST(VadeziResampler, ToneKeepsLevelAndFrequency) {
    for (int rate : {44100, 96000}) {
        std::vector<double> tone(static_cast<std::size_t>(rate));
        for (std::size_t i = 0; i < tone.size(); ++i) tone[i] = 0.5 * std::sin(2 * M_PI * 1000 * double(i) / rate);
        const auto out = VadeziResampler(rate, 48000).resample(tone);
        ASSERT_EQ(out.size(), 48000u);
        // Away from both ends: level by RMS, frequency by projection on 1 kHz.
        double sum = 0, re = 0, im = 0;
        // The 38400 samples are 800 whole periods of 48 samples. Over whole periods the RMS has no
        // partial cycle in it, and 2·hypot(re, im) / n equals the tone's amplitude whatever its
        // phase.
        const std::size_t from = 4800, to = 43200;
        for (std::size_t i = from; i < to; ++i) {
            sum += out[i] * out[i];
            re += out[i] * std::cos(2 * M_PI * 1000 * double(i) / 48000);
            im += out[i] * std::sin(2 * M_PI * 1000 * double(i) / 48000);
        }
        const double n = double(to - from);
        EXPECT_NEAR(20 * std::log10(std::sqrt(sum / n) / (0.5 / std::sqrt(2.0))), 0, 0.001) << rate;
        // All the energy sits at 1 kHz: the projection holds the whole level.
        EXPECT_NEAR(2 * std::hypot(re, im) / n, 0.5, 0.5 * 1e-4) << rate;
    }
}

}  // namespace
}  // namespace tarvello
