/*
 * Pins down how float and double samples become dithered integer PCM codes and packed bytes, with
 * and without noise shaping. Exact and statistical checks use fixed seeds so that they repeat, and
 * two objects with one seed stand in for each other when feeding patterns or outputs are compared.
 * Quantizing advances an object's dither, and its error history when shaped, so comparisons start
 * from fresh objects or from a copy.
 */
#include "VadeziMixer/Engine/IntegerPCMDither.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>

namespace tarvello {
namespace {

// The dither spans -1 to +1 LSB with a triangular density. Silence rounds to +1 when the dither
// passes +0.5, a tail of area 0.5 · 0.5 / 2 = 0.125, to -1 equally often and to 0 otherwise.
TEST(IntegerPCMDither, SilenceBecomesTriangularDitherOfOneLSB) {
    IntegerPCMDither q(24, 1, false, 12345);
    const std::vector<float> zeros(200000, 0.0f);
    std::map<int32_t, int> counts;
    for (int32_t c : q.quantizeCodes(zeros)) ++counts[c];
    ASSERT_EQ(counts.size(), 3u);
    const double n = static_cast<double>(zeros.size());
    EXPECT_NEAR(counts[-1] / n, 0.125, 0.005);
    EXPECT_NEAR(counts[0] / n, 0.75, 0.005);
    EXPECT_NEAR(counts[1] / n, 0.125, 0.005);
}

// Full scale is 2^(bits-1), one step above the highest code. At 8 bits +1.0 becomes 128 plus a
// dither above -1, which rounds to 127 or more and clips to 127. -1.0 becomes -128, a valid code,
// so dither can lift it to -127 but clipping stops it going lower.
TEST(IntegerPCMDither, FullScaleClipsToTheCodeRange) {
    const float inf = std::numeric_limits<float>::infinity();
    for (int bits : {8, 16, 24}) {
        SCOPED_TRACE(bits);
        IntegerPCMDither q(bits, 2, false, 7);
        const std::vector<float> plus(10000, 1.0f), minus(10000, -1.0f);
        for (int32_t c : q.quantizeCodes(plus)) ASSERT_EQ(c, q.maxCode());
        std::map<int32_t, int> counts;
        for (int32_t c : q.quantizeCodes(minus)) ++counts[c];
        EXPECT_EQ(counts.size(), 2u);
        EXPECT_NEAR(counts[q.minCode() + 1] / 10000.0, 0.125, 0.02);  // dither above +0.5
        EXPECT_EQ(q.quantizeCodes(std::vector<float>{inf, -inf, 1e30f}),
                  (std::vector<int32_t>{q.maxCode(), q.minCode(), q.maxCode()}));
    }
    IntegerPCMDither eight(8), sixteen(16), twentyFour(24);
    EXPECT_EQ(eight.maxCode(), 127);
    EXPECT_EQ(eight.minCode(), -128);
    EXPECT_EQ(eight.bytesPerSample(), 1);
    // WAV's 8-bit samples are unsigned: the extremes are 255 and 0.
    EXPECT_EQ(IntegerPCMDither(8, 1, false, 3).quantizeToBytes(std::vector<float>{1.0f, -1.5f}),
              (std::vector<uint8_t>{255, 0}));
    EXPECT_EQ(sixteen.maxCode(), 32767);
    EXPECT_EQ(sixteen.bytesPerSample(), 2);
    EXPECT_EQ(twentyFour.minCode(), -8388608);
    EXPECT_EQ(twentyFour.bytesPerSample(), 3);
    EXPECT_EQ(twentyFour.scale(), 8388608.0f);
}

// A NaN must use up no random number and must not enter the shaper's error history, where it would
// spoil the codes after it. The second quantizer has the same seed but sees no NaN, so it shows
// what the later samples should become.
TEST(IntegerPCMDither, NaNGivesZeroAndLeavesTheDitherForTheNextSample) {
    for (bool shaped : {false, true}) {
        const float nan = std::numeric_limits<float>::quiet_NaN();
        IntegerPCMDither a(16, 1, shaped, 99), b(16, 1, shaped, 99);
        const auto withNaN = a.quantizeCodes(std::vector<float>{nan, 0.25f, 0.1f});
        const auto without = b.quantizeCodes(std::vector<float>{0.25f, 0.1f});
        EXPECT_EQ(withNaN[0], 0);
        EXPECT_EQ(withNaN[1], without[0]);
        EXPECT_EQ(withNaN[2], without[1]);
    }
}

TEST(IntegerPCMDither, CodesArePackedLittleEndianTwosComplement) {
    struct Case {
        int bits;
        float value;
        int32_t code;
        std::vector<uint8_t> bytes;
    };
    const std::vector<Case> cases = {{24, -1.0f / 8388608, -1, {0xFF, 0xFF, 0xFF}},
                                     {16, -2.0f / 32768, -2, {0xFE, 0xFF}},
                                     {24, 1.0f, 8388607, {0xFF, 0xFF, 0x7F}},
                                     {24, -1.0f, -8388608, {0x00, 0x00, 0x80}},
                                     {16, 1.0f, 32767, {0xFF, 0x7F}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        const std::vector<float> in(64, c.value);
        // Two objects with one seed, because a first call on a shared object would advance the
        // dither and the bytes would no longer belong to the codes.
        IntegerPCMDither forCodes(c.bits, 1, false, 5), forBytes(c.bits, 1, false, 5);
        const auto codes = forCodes.quantizeCodes(in);
        const auto bytes = forBytes.quantizeToBytes(in);
        ASSERT_EQ(bytes.size(), in.size() * c.bytes.size());
        bool seen = false;
        for (size_t i = 0; i < codes.size(); ++i) {
            if (codes[i] != c.code) continue;
            seen = true;
            EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + i * c.bytes.size(), bytes.begin() + (i + 1) * c.bytes.size()),
                      c.bytes);
        }
        // Without this the loop could skip all 64 samples and pass having compared no bytes.
        EXPECT_TRUE(seen);
    }
}

TEST(IntegerPCMDither, SameSeedSameBytesInOneCallOrMany) {
    // The first SplitMix64 output for seed 0 is E220A839 7B1DCDAF: dither +0.3642 LSB.
    EXPECT_EQ(IntegerPCMDither(24, 1, false, 0).quantizeCodes(std::vector<float>{0.14f / 8388608}),
              std::vector<int32_t>{1});
    // The two 32-bit halves as fractions of 2^32 are about 0.8833 and 0.4809, and their sum less 1
    // is 0.3642. So 0.14 + 0.3642 = 0.5042 rounds to 1 while 0.13 + 0.3642 = 0.4942 rounds to 0.
    EXPECT_EQ(IntegerPCMDither(24, 1, false, 0).quantizeCodes(std::vector<float>{0.13f / 8388608}),
              std::vector<int32_t>{0});

    std::vector<double> in(3000);
    for (size_t i = 0; i < in.size(); ++i) in[i] = 0.5 * std::sin(0.01 * static_cast<double>(i));
    for (bool shaped : {false, true}) {
        IntegerPCMDither whole(16, 2, shaped, 42), split(16, 2, shaped, 42), other(16, 2, shaped, 43);
        const auto reference = whole.quantizeToBytes(in, 0.8);
        std::vector<uint8_t> pieces;
        // The samples are interleaved stereo, so the cut after one sample ends a call in
        // mid-frame. The next call must go on with the second channel, and with the dither and
        // error history as they were left.
        for (size_t start : {size_t{0}, size_t{1}, size_t{1000}}) {
            const size_t end = start == 1000 ? in.size() : (start == 0 ? 1 : 1000);
            auto part = split.quantizeToBytes(std::span<const double>(in).subspan(start, end - start), 0.8);
            pieces.insert(pieces.end(), part.begin(), part.end());
        }
        EXPECT_EQ(pieces, reference);
        EXPECT_NE(other.quantizeToBytes(in, 0.8), reference);
        IntegerPCMDither copy = whole;
        EXPECT_EQ(copy.quantizeToBytes(in), whole.quantizeToBytes(in));
    }
    IntegerPCMDither unseededA(24), unseededB(24);
    EXPECT_NE(unseededA.quantizeToBytes(in), unseededB.quantizeToBytes(in));
}

// Shaping takes effect when it is asked for, the depth is 16 bits and the rate is suitable; an
// unknown rate counts as suitable. Otherwise the request is dropped without an error.
TEST(IntegerPCMDither, ShapingOnlyForSixteenBitsAtSuitableRates) {
    EXPECT_TRUE(IntegerPCMDither::shapingSuitable(std::nullopt));
    EXPECT_TRUE(IntegerPCMDither::shapingSuitable(44100));
    EXPECT_FALSE(IntegerPCMDither::shapingSuitable(32000));
    EXPECT_FALSE(IntegerPCMDither(16, 2, true, 1, 32000).isShaped());
    EXPECT_FALSE(IntegerPCMDither(24, 2, true, 1, 48000).isShaped());
    EXPECT_TRUE(IntegerPCMDither(16, 2, true, 1, 48000).isShaped());

    std::vector<float> in(4000);
    for (size_t i = 0; i < in.size(); ++i) in[i] = 0.3f * std::sin(0.05f * static_cast<float>(i));
    IntegerPCMDither slowShaped(16, 2, true, 9, 32000), plain(16, 2, false, 9);
    EXPECT_EQ(slowShaped.quantizeToBytes(in), plain.quantizeToBytes(in));

    // Shaped output stays close to its input even through clipping: the error
    // history is clamped, so the feedback cannot run away.
    IntegerPCMDither shaped(16, 1, true, 9, 48000);
    std::vector<float> hot(in);
    // 4.0 scales to 131072 while the highest code is 32767, an error near 98000 LSB on each of
    // 1000 samples. The check below resumes 100 samples later, once the feedback has had time to
    // settle.
    for (size_t i = 1000; i < 2000; ++i) hot[i] = 4.0f;
    const auto codes = shaped.quantizeCodes(hot);
    for (size_t i = 2100; i < codes.size(); ++i)
        ASSERT_NEAR(codes[i], hot[i] * 32768.0, 20.0) << i;
}

TEST(IntegerPCMDither, DoublesWithUnitGainMatchTheirFloats) {
    std::vector<float> f(5000);
    for (size_t i = 0; i < f.size(); ++i) f[i] = 0.7f * std::sin(0.003f * static_cast<float>(i));
    const std::vector<double> d(f.begin(), f.end());
    for (int bits : {16, 24}) {
        IntegerPCMDither a(bits, 2, bits == 16, 77, 48000), b(bits, 2, bits == 16, 77, 48000);
        EXPECT_EQ(a.quantizeToBytes(d, 1.0), b.quantizeToBytes(f));
    }
}

// The shaped error q - x·scale has the spectrum of the feedback filter
// 1 - Σ c_k z^-(k+1) (c newest first): low at low frequencies, high near
// Nyquist. A flipped feedback sign or reversed coefficients change its shape.
TEST(IntegerPCMDither, ShapedErrorFollowsTheFeedbackFilter) {
    constexpr double rate = 48000;
    constexpr size_t segment = 1024, segments = 96;
    std::vector<float> in(segment * segments);
    for (size_t i = 0; i < in.size(); ++i) in[i] = 0.25f * std::sin(2 * M_PI * 1000.5 * static_cast<double>(i) / rate);
    IntegerPCMDither q(16, 1, true, 2024, rate);
    const auto codes = q.quantizeCodes(in);

    // Averaged Hann-windowed power of the error at a few frequencies.
    auto power = [&](double hz) {
        double sum = 0;
        for (size_t s = 0; s < segments; ++s) {
            double re = 0, im = 0;
            for (size_t n = 0; n < segment; ++n) {
                const size_t i = s * segment + n;
                const double e = codes[i] - static_cast<double>(in[i]) * 32768.0;
                // The window keeps the strong noise near Nyquist from leaking into the much weaker
                // low frequencies and masking them.
                const double w = 0.5 - 0.5 * std::cos(2 * M_PI * static_cast<double>(n) / segment);
                re += w * e * std::cos(2 * M_PI * hz * static_cast<double>(n) / rate);
                im -= w * e * std::sin(2 * M_PI * hz * static_cast<double>(n) / rate);
            }
            sum += re * re + im * im;
        }
        return sum / segments;
    };
    auto theory = [&](double hz) {
        // Evaluates the filter on the unit circle. With z^-(k+1) = cos w - j·sin w, subtracting
        // c_k times it lowers the real part and raises the imaginary part, hence the two signs.
        const auto& c = EWeightedShaper::koeffizienten;
        double re = 1, im = 0;
        for (size_t k = 0; k < c.size(); ++k) {
            const double w = 2 * M_PI * hz * static_cast<double>(k + 1) / rate;
            re -= c[k] * std::cos(w);
            im += c[k] * std::sin(w);
        }
        return re * re + im * im;
    };
    // Dividing by the value at one frequency cancels the window's gain and the overall noise
    // level, so just the shape is compared.
    const double reference = 18000;
    for (double hz : {3000.0, 6000.0, 9000.0, 12000.0, 15000.0, 21000.0}) {
        const double measured = 10 * std::log10(power(hz) / power(reference));
        const double expected = 10 * std::log10(theory(hz) / theory(reference));
        EXPECT_NEAR(measured, expected, 1.5) << hz << " Hz";
    }
    // Near 3 kHz, where the ear is most sensitive, the noise sits far below its level near Nyquist.
    EXPECT_LT(power(3000), power(21000) / 100);
}

}  // namespace
}  // namespace tarvello
