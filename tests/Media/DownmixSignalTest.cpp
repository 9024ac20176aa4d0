// The downmix's stateful signal blocks: the phase aligner, the Hilbert stream,
// the K-weighting filter and the stereo true-peak meter.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <random>

#include "Tarvello/Media/Multichannel/DownmixPhasenausrichtung.h"
#include "Tarvello/Media/Multichannel/HilbertStrom.h"
#include "Tarvello/Media/Multichannel/KFilterStrom.h"
#include "Tarvello/Media/Multichannel/StereoTruePeakStrom.h"

namespace tarvello {
namespace {

constexpr double kPi = std::numbers::pi;

// `level` is the standard deviation, not a peak. Different seeds give unrelated signals, the same
// seed the same one.
std::vector<float> noiseSamples(std::size_t n, unsigned seed, float level = 0.3f) {
    std::mt19937 gen(seed);
    std::normal_distribution<float> d(0, level);
    std::vector<float> x(n);
    for (auto& v : x) v = d(gen);
    return x;
}
// `period` is in samples and need not be whole; `phase` is in radians, and a negative one makes
// the tone late.
std::vector<float> cosine(std::size_t n, double period, double phase = 0, double amplitude = 0.5) {
    std::vector<float> x(n);
    for (std::size_t i = 0; i < n; ++i) x[i] = float(amplitude * std::cos(2 * kPi * double(i) / period + phase));
    return x;
}
// Keeps the length: zeros enter in front and the last `by` samples fall off, so 1 2 3 4 delayed by
// 1 becomes 0 1 2 3.
std::vector<float> delayed(const std::vector<float>& x, std::size_t by) {
    std::vector<float> y(x.size(), 0.0f);
    for (std::size_t i = by; i < x.size(); ++i) y[i] = x[i - by];
    return y;
}

// Feeds a stream in blocks of `block` and finishes it as its owner does.
std::vector<float> streamed(const PhasenausrichtungEinstellungen& e, const std::vector<float>& zu,
                            const std::vector<float>& front, std::size_t block, std::size_t declared = 0) {
    // The stream decides from the declared length whether to align at all. 0 declares the true
    // length; another value lets a test announce a length that the samples then do not keep to.
    PhasenStrom strom(e, std::int64_t(declared ? declared : zu.size()));
    std::vector<float> out;
    for (std::size_t at = 0; at < zu.size(); at += block) {
        const std::size_t end = std::min(zu.size(), at + block);
        // einspeisen takes the reference first and the channel to be turned second, the reverse of
        // this function's own parameters.
        auto part = strom.einspeisen(std::vector<float>(front.begin() + std::ptrdiff_t(at), front.begin() + std::ptrdiff_t(end)),
                                     std::vector<float>(zu.begin() + std::ptrdiff_t(at), zu.begin() + std::ptrdiff_t(end)));
        out.insert(out.end(), part.begin(), part.end());
    }
    // Asking for output up to the count received brings out the tail that was waiting for further
    // frames.
    auto rest = strom.ausgeben(strom.empfangen());
    out.insert(out.end(), rest.begin(), rest.end());
    return out;
}

PhasenausrichtungEinstellungen an() {
    PhasenausrichtungEinstellungen e;
    e.aktiv = true;
    return e;
}

TEST(PhasenAusrichtung, OffOrShortChannelsPassThrough) {
    const auto x = noiseSamples(4096, 1);
    const auto ref = noiseSamples(4096, 2);
    // Default settings are inactive, so even a channel of sufficient length would come back
    // unchanged.
    EXPECT_EQ(DownmixPhasenausrichtung::ausrichten(x, ref, PhasenausrichtungEinstellungen{}).first, x);
    auto [same, share] = DownmixPhasenausrichtung::ausrichten(x, ref, an());
    EXPECT_EQ(same, x);
    EXPECT_EQ(share, 0.0);
    // Lengths that differ: unchanged.
    const auto longer = noiseSamples(6000, 3);
    // The lengths must match to the sample: 6000 against 5999 already returns the input, though
    // both are long enough to align.
    EXPECT_EQ(DownmixPhasenausrichtung::ausrichten(longer, noiseSamples(5999, 4), an()).first, longer);
    // A stream of 4096 declared frames has no kernel and nothing to finish.
    PhasenStrom strom(an(), 4096);
    // Without a kernel each feed returns its block at once, so no tail is left for ausgeben. 4096
    // is the last length treated this way; 4097 gets a kernel.
    EXPECT_EQ(strom.kern(), nullptr);
    EXPECT_EQ(strom.einspeisen(ref, x), x);
    EXPECT_TRUE(strom.ausgeben(4096).empty());
    EXPECT_NE(PhasenStrom(an(), 4097).kern(), nullptr);
}

TEST(PhasenAusrichtung, ChannelEqualToItsReferenceIsLeftAsItIs) {
    const auto x = noiseSamples(20000, 5);
    auto [out, share] = DownmixPhasenausrichtung::ausrichten(x, x, an());
    ASSERT_EQ(out.size(), x.size());
    EXPECT_EQ(share, 0.0);
    // The samples are compared with a tolerance because they still pass through the transform and
    // back, which leaves rounding even where no bin is turned.
    float worst = 0;
    for (std::size_t i = 0; i < x.size(); ++i) worst = std::max(worst, std::abs(out[i] - x[i]));
    EXPECT_LT(worst, 1e-5f);  // near the ends too, where the frames fade to the input
}

TEST(PhasenAusrichtung, StreamingInAnyBlocksEqualsTheWholeChannel) {
    const auto ref = noiseSamples(12000, 6);
    // Three samples of delay are a phase lag that grows with frequency while the two channels stay
    // coherent, which gives the aligner something to turn.
    const auto x = delayed(ref, 3);
    auto [whole, share] = DownmixPhasenausrichtung::ausrichten(x, ref, an());
    // Guards the comparison below: if nothing were turned, streams that merely passed the input
    // through would match as well.
    EXPECT_GT(share, 0.0);
    // The match is exact, so frames must be cut by absolute position and not by where a block
    // ends. 10000 leaves a second block of only 2000.
    for (std::size_t block : {1u, 512u, 10000u}) EXPECT_EQ(streamed(an(), x, ref, block), whole) << block;

    // Nothing is final before a whole frame has arrived.
    PhasenStrom strom(an(), 12000);
    // One sample short of a 2048-sample frame nothing may come out; the next sample completes the
    // frame and settles its first 512.
    EXPECT_TRUE(strom.einspeisen(std::vector<float>(ref.begin(), ref.begin() + 2047),
                                 std::vector<float>(x.begin(), x.begin() + 2047)).empty());
    EXPECT_EQ(strom.einspeisen({ref[2047]}, {x[2047]}).size(), 512u);

    // A stream told a shorter length releases all it received once no frame fits.
    const auto shortDeclared = streamed(an(), x, ref, 3000, 5000);
    EXPECT_EQ(shortDeclared.size(), x.size());
}

// The phase (radians) of a tone of angular frequency w in an output frame, which
// carries the squared window.
double tonePhase(const std::vector<float>& frame, const std::vector<float>& hannQuadrat, double w) {
    // For cos(w·i + p) the sums c and s are proportional to cos p and -sin p, hence the sign in
    // atan2. A tone a quarter period late gives c near 0 and s above 0, so -90 degrees.
    double c = 0, s = 0;
    for (std::size_t i = 0; i < frame.size(); ++i) {
        c += double(frame[i]) * hannQuadrat[i] * std::cos(w * double(i));
        s += double(frame[i]) * hannQuadrat[i] * std::sin(w * double(i));
    }
    return std::atan2(-s, c);
}

TEST(PhasenAusrichtung, TurnsCoherentBinsTowardTheReferenceWithinTheLimit) {
    // Exactly 64 periods fit into the frame, so the tone does not smear over distant bins and one
    // phase describes it.
    const double w = 2 * kPi * 64 / PhasenKern::N;  // a bin-centred tone
    const auto reference = cosine(PhasenKern::N, 2 * kPi / w);
    // A phase of -π/2 puts the channel 90 degrees behind the reference, the starting point of the
    // angles expected below.
    const auto quarterLate = cosine(PhasenKern::N, 2 * kPi / w, -kPi / 2);
    auto turned = [&](double maxGrad, std::int64_t band) {
        PhasenausrichtungEinstellungen e = an();
        e.traegheit = 0;  // judge each frame alone
        e.maxDrehungGrad = maxGrad;
        e.bandGlaettung = band;
        auto kern = PhasenKern::make(e);
        std::vector<float> out(PhasenKern::N);
        // A single frame goes straight through the kernel without overlap-add, so the output still
        // carries the window that tonePhase allows for.
        kern->verarbeiten(reference.data(), quarterLate.data(), out.data());
        // The kernel only accumulates the turned and the total amount; their quotient is the
        // share.
        return std::pair{tonePhase(out, kern->hannQuadrat(), w), kern->gedreht / kern->gesamt};
    };
    // 70 % of the 90 degrees at full coherence: 27 degrees behind are left.
    auto [full, share] = turned(180, 0);
    EXPECT_NEAR(full * 180 / kPi, -27, 1.5);
    EXPECT_GT(share, 0.0);
    // At most 10 degrees per frame.
    EXPECT_NEAR(turned(10, 0).first * 180 / kPi, -80, 1.5);
    // A negative neighbourhood counts as none.
    EXPECT_EQ(turned(180, -3), turned(180, 0));
}

TEST(HilbertStrom, ReleasesInSixtyFoursAndTotalsTheLength) {
    const auto& h = MehrkanalDownmix::hilbertKernel();
    ASSERT_EQ(h.size(), 127u);
    // The kernel is centred on index 63. One step from there the ideal value is 2/π = 0.63662,
    // which the window barely lowers; at the end, 63 steps out, 2/(63π) = 0.010105 is cut to 0.08
    // of that.
    EXPECT_NEAR(h[64], 0.63626, 1e-5);
    EXPECT_NEAR(h[126], 0.00080841, 1e-7);
    // Zero in the middle and opposite signs on either side: this antisymmetry is what makes the
    // filter a quarter-period shift.
    EXPECT_EQ(h[63], 0.0f);
    EXPECT_FLOAT_EQ(h[62], -h[64]);

    const auto x = noiseSamples(1000, 7);
    HilbertStrom stream(1000);
    std::vector<std::size_t> sizes;
    std::vector<float> out;
    for (std::size_t at = 0; at < 1000; at += 100) {
        auto part = stream.push(std::vector<float>(x.begin() + std::ptrdiff_t(at), x.begin() + std::ptrdiff_t(at + 100)));
        sizes.push_back(part.size());
        out.insert(out.end(), part.begin(), part.end());
    }
    // After 100 frames only 100 - 63 = 37 are settled, less than one 64. After 200 it is 137, so
    // 128 go out; after 300 it is 237, or 192 in all, so 64 more.
    EXPECT_EQ(sizes[0], 0u);
    EXPECT_EQ(sizes[1], 128u);
    EXPECT_EQ(sizes[2], 64u);
    for (auto s : sizes) EXPECT_EQ(s % 64, 0u);
    auto rest = stream.finish();
    out.insert(out.end(), rest.begin(), rest.end());
    ASSERT_EQ(out.size(), 1000u);

    HilbertStrom once(1000);
    auto all = once.push(x);
    auto tail = once.finish();
    all.insert(all.end(), tail.begin(), tail.end());
    // One push of 1000 and ten of 100 must agree to the bit, so where the blocks are cut may not
    // affect the arithmetic.
    EXPECT_EQ(all, out);

    // A direct centred convolution with the kernel.
    for (std::size_t k : {0u, 500u, 999u}) {
        // k = 0 and k = 999 reach past the ends, where the missing samples count as zero. The
        // tolerance covers the stream's single precision.
        double expected = 0;
        for (int t = 0; t < 127; ++t) {
            const auto i = std::int64_t(k) + 63 - t;
            if (i >= 0 && i < 1000) expected += double(h[std::size_t(t)]) * x[std::size_t(i)];
        }
        EXPECT_NEAR(out[k], expected, 1e-5) << k;
    }

    // A declared length of 127, no longer than the kernel itself, gets no filtering: push returns
    // as many zeros as it was given samples, at once, and nothing is left to finish.
    HilbertStrom tooShort(127);
    EXPECT_EQ(tooShort.push(x).size(), 1000u);
    EXPECT_EQ(HilbertStrom(127).push(std::vector<float>(127, 1.0f)), std::vector<float>(127, 0.0f));
    EXPECT_TRUE(tooShort.finish().empty());
}

TEST(HilbertStrom, ShiftsAQuarterPeriodWithTheKernelsGain) {
    struct Case {
        double period, gain, tolerance;
    };
    // The gain falls for slow tones because the 127-sample kernel spans over three periods of 40
    // samples but less than a third of one of 400.
    for (const auto& c : {Case{40, 1.001, 0.003}, Case{100, 0.94, 0.01}, Case{400, 0.33, 0.02}}) {
        const auto x = cosine(4000, c.period, 0, 1.0);
        HilbertStrom stream(4000);
        auto y = stream.push(x);
        auto rest = stream.finish();
        y.insert(y.end(), rest.begin(), rest.end());
        double cross = 0, power = 0;
        // The edges are left out, since within 63 samples of them the kernel runs into the zeros
        // outside. Projecting onto the sine gives the gain of the part that lags the cosine by
        // exactly a quarter period.
        for (std::size_t i = 500; i < 3500; ++i) {
            const double sine = std::sin(2 * kPi * double(i) / c.period);
            cross += y[i] * sine;
            power += sine * sine;
        }
        EXPECT_NEAR(cross / power, c.gain, c.tolerance) << c.period;
    }
}

TEST(KFilterStrom, CoefficientsAndBlockIndependence) {
    KFilterStrom f(48000);
    // These are the coefficients ITU-R BS.1770 tabulates for 48 kHz; at another rate, such as the
    // 44100 below, the filter needs different ones.
    EXPECT_NEAR(f.b0, 1.53512485958697, 1e-12);
    EXPECT_NEAR(f.a1, -1.69065929318241, 1e-12);
    EXPECT_NEAR(f.a2, 0.73248077421585, 1e-12);
    EXPECT_NEAR(f.ha1, -1.99004745483398, 1e-12);
    EXPECT_NEAR(f.ha2, 0.99007225036621, 1e-12);

    const auto x = noiseSamples(5001, 8);
    KFilterStrom whole(44100), halves(44100);
    // The filter memory must survive between the calls: started afresh at sample 2000, the second
    // part would differ from the whole run.
    auto a = halves.process(std::vector<float>(x.begin(), x.begin() + 2000));
    auto b = halves.process(std::vector<float>(x.begin() + 2000, x.end()));
    a.insert(a.end(), b.begin(), b.end());
    EXPECT_EQ(whole.process(x), a);

    LeistungsStrom power(48000);
    // Before the first sample the mean is 0, not the NaN of a division by a count of zero.
    EXPECT_EQ(power.mittleresQuadrat(), 0.0);
    power.push(x);
    EXPECT_EQ(power.anzahl, 5001);
    EXPECT_GT(power.mittleresQuadrat(), 0.0);
}

TEST(StereoTruePeakStrom, FindsThePeakBetweenSamples) {
    // A quarter-rate sine whose samples all sit at 1/√2 of its crest.
    std::vector<float> left(20000), right(20000, 0.0f);
    // The samples fall at 45, 135, 225 and 315 degrees, so none exceeds 0.9 · 0.7071 = 0.636, or
    // -3.9 dB, while the wave between them reaches 0.9, or -0.9 dB.
    for (std::size_t i = 0; i < left.size(); ++i) left[i] = float(0.9 * std::sin(kPi / 2 * double(i) + kPi / 4));
    // The right channel is silent, so the meter must report the louder side. The pushes of 8191,
    // 8191 and 3618 frames never end on the hand-over.
    StereoTruePeakStrom meter(48000);
    // Blocks that straddle the meter's 8192-frame hand-over.
    for (std::size_t at = 0; at < left.size(); at += 8191)
        meter.push(std::vector<float>(left.begin() + std::ptrdiff_t(at), left.begin() + std::ptrdiff_t(std::min(left.size(), at + 8191))),
                   std::vector<float>(right.begin() + std::ptrdiff_t(at), right.begin() + std::ptrdiff_t(std::min(right.size(), at + 8191))));
    // Near the crest (the interpolator may overshoot a little), far above the samples' -3.9 dB.
    EXPECT_NEAR(meter.finish(), 20 * std::log10(0.9), 0.15);

    StereoTruePeakStrom silent(48000);
    // 100 frames do not fill a hand-over block, so finish() has to measure the remainder itself
    // and cope with a signal that has no peak.
    silent.push(std::vector<float>(100, 0.0f), std::vector<float>(100, 0.0f));
    EXPECT_LT(silent.finish(), -100);
}

}  // namespace
}  // namespace tarvello
