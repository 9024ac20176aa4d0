/*
 * Checks how two sound fingerprints are compared: whether they match at all, how strongly, and by
 * how many seconds the second lags the first. Most tests feed synthetic frames of band values,
 * either wrapped as fingerprints for fingerprintEvidence or as plain vectors for
 * correlateFingerprints; the last one writes WAV files, encodes some with FFmpeg and fingerprints
 * the results. Values are stored frame after frame, so a band count and a flat vector together
 * describe the material. An empty result means no evidence, and it is expected for unrelated,
 * incomparable and malformed input alike. The memo behind fingerprintEvidence is shared state that
 * outlives a single call, so the test that counts its entries works from the current count.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <numbers>
#include <random>

#include "Tarvello/Matching/DeduzEzuruEngine.h"
#include "Tarvello/Media/Export/AudioSignatures.h"
#include "Matching/MatchingFixtures.h"
#include "support/MediaFixtures.h"
#include "support/TempDir.h"

namespace tarvello {
namespace {

namespace E = DeduzEzuruEngine;
namespace fs = std::filesystem;

// Band values that vary frame by frame, each band on its own random walk.
std::vector<float> varyingBands(std::int64_t frames, std::int64_t bands, unsigned seed) {
    // Equal seeds and sizes give equal values, so tests repeat a seed to get the same material and
    // must change it to get unrelated material.
    std::mt19937 random(seed);
    std::normal_distribution<float> step(0, 1);
    std::vector<float> values(static_cast<std::size_t>(frames * bands));
    for (auto& v : values) v = step(random);
    return values;
}

// The band values `frames` later, with `lead` frames of other material in front.
std::vector<float> delayed(const std::vector<float>& values, std::int64_t bands, std::int64_t lead, unsigned seed) {
    // The lead is made with the same band count, so it fills whole frames and the copied values
    // stay aligned to their bands. Pass a seed other than the one behind the values, or the lead
    // repeats their opening.
    std::vector<float> out = varyingBands(lead, bands, seed);
    out.insert(out.end(), values.begin(), values.end());
    return out;
}

// With the defaults, 8 values make a frame of 0.1 s, so 200 frames stand for 20 seconds.
AudioSpectralFingerprint fingerprint(std::vector<float> values, std::int64_t bands = 8, double frameSeconds = 0.1) {
    return AudioSpectralFingerprint(bands, std::move(values), frameSeconds);
}

TEST(FingerprintEvidenceTest, IdenticalAndShiftedMaterial) {
    const auto audio = varyingBands(200, 8, 1);
    const auto same = E::fingerprintEvidence(fingerprint(audio), fingerprint(audio));
    ASSERT_TRUE(same);
    EXPECT_EQ(same->tier, E::FingerprintTier::decisive);
    EXPECT_NEAR(same->correlation, 1.0, 1e-9);
    EXPECT_NEAR(same->offsetSeconds, 0.0, 1e-9);
    EXPECT_TRUE(same->offsetReliable);

    // Twenty extra frames of 0.1 s put the sound 2.0 s later in the second argument, which counts
    // as a positive offset. The tolerance of 0.05 s is half a frame.
    const auto later = E::fingerprintEvidence(fingerprint(audio), fingerprint(delayed(audio, 8, 20, 2)));
    ASSERT_TRUE(later);
    EXPECT_EQ(later->tier, E::FingerprintTier::decisive);
    EXPECT_NEAR(later->offsetSeconds, 2.0, 0.05);

    // The audio starts before the picture's sound: a negative offset.
    const auto earlier = E::fingerprintEvidence(fingerprint(delayed(audio, 8, 30, 3)), fingerprint(audio));
    ASSERT_TRUE(earlier);
    EXPECT_NEAR(earlier->offsetSeconds, -3.0, 0.05);

    // Unrelated material has to give an empty result, not a result with a low tier.
    EXPECT_FALSE(E::fingerprintEvidence(fingerprint(audio), fingerprint(varyingBands(200, 8, 9))));
}

// Eight bands are summed two at a time; a ninth band that never varies is
// left out of the correlation, so the nine-band comparison, summed band by
// band, must give the same figures to the bit.
TEST(FingerprintEvidenceTest, EightBandsCompareAsTheyDoOneByOne) {
    // Widens each frame from 8 values to 9. The second input frame, values 8 to 15, lands at 9 to
    // 16, and its constant follows at 17. The input length must be a multiple of 8, or the last
    // copy would run past the end.
    const auto withConstantBand = [](const std::vector<float>& eight) {
        std::vector<float> nine;
        for (std::size_t i = 0; i < eight.size(); i += 8) {
            nine.insert(nine.end(), eight.begin() + static_cast<std::ptrdiff_t>(i),
                        eight.begin() + static_cast<std::ptrdiff_t>(i + 8));
            nine.push_back(0.25f);
        }
        return nine;
    };
    const auto audio = varyingBands(300, 8, 4);
    // The three cases are the same sound, the sound 17 frames later, and unrelated material of
    // another length.
    for (const auto& video : {audio, delayed(audio, 8, 17, 5), delayed(varyingBands(280, 8, 6), 8, 3, 7)}) {
        const auto eight = E::correlateFingerprints(8, audio, video, 0.1);
        const auto nine = E::correlateFingerprints(9, withConstantBand(audio), withConstantBand(video), 0.1);
        // Without evidence there are no figures to compare, but both band counts must then agree
        // that there is none.
        ASSERT_EQ(eight.has_value(), nine.has_value());
        if (!eight) continue;
        EXPECT_EQ(eight->tier, nine->tier);
        // Comparing bit patterns is stricter than comparing doubles: 0.0 and -0.0 differ here,
        // though == calls them equal.
        EXPECT_EQ(std::bit_cast<std::uint64_t>(eight->correlation), std::bit_cast<std::uint64_t>(nine->correlation));
        EXPECT_EQ(std::bit_cast<std::uint64_t>(eight->offsetSeconds), std::bit_cast<std::uint64_t>(nine->offsetSeconds));
        EXPECT_EQ(eight->offsetReliable, nine->offsetReliable);
    }
}

TEST(FingerprintEvidenceTest, GradesFollowTheCorrelation) {
    // Two equal bands each, made so that the series correlate at exactly c.
    const auto pair = [](double c) {
        // Each sample is written twice, once per band, so a frame is two equal values and both
        // bands share the correlation c. Narrowing to float disturbs c slightly, which the 1e-4
        // tolerance below allows for.
        const auto [x, y] = testing::correlatedSeries(c, 100, 11);
        std::vector<float> a, b;
        for (std::size_t i = 0; i < x.size(); ++i) {
            a.insert(a.end(), 2, static_cast<float>(x[i]));
            b.insert(b.end(), 2, static_cast<float>(y[i]));
        }
        return std::pair{a, b};
    };
    // Other shifts of white noise correlate far below.
    for (const auto& [c, tier] : std::vector<std::pair<double, std::optional<E::FingerprintTier>>>{
             {0.86, E::FingerprintTier::decisive}, {0.84, E::FingerprintTier::supportive},
             {0.71, E::FingerprintTier::supportive}, {0.69, std::nullopt}}) {
        const auto [a, b] = pair(c);
        const auto evidence = E::correlateFingerprints(2, a, b, 0.1);
        // Wrapping the tier in an optional lets one comparison cover both the grade and its
        // absence. The four values bracket the limits: decisive begins between 0.84 and 0.86, and
        // evidence of any kind between 0.69 and 0.71.
        EXPECT_EQ(evidence ? std::optional(evidence->tier) : std::nullopt, tier) << c;
        if (evidence) {
            EXPECT_NEAR(evidence->correlation, c, 1e-4);
        }
    }
}

TEST(FingerprintEvidenceTest, WhatCannotBeCompared) {
    const auto audio = varyingBands(200, 8, 6);
    EXPECT_FALSE(E::fingerprintEvidence(std::nullopt, fingerprint(audio)));
    EXPECT_FALSE(E::fingerprintEvidence(fingerprint(audio), std::nullopt));
    // Band counts or frame lengths that differ.
    EXPECT_FALSE(E::fingerprintEvidence(fingerprint(varyingBands(200, 16, 6), 16), fingerprint(varyingBands(200, 24, 6), 24)));
    // Frame lengths are matched with a small tolerance: a difference of 0.0001 s is refused, while
    // 0.0000005 s in the next check passes.
    EXPECT_FALSE(E::fingerprintEvidence(fingerprint(audio, 8, 0.1), fingerprint(audio, 8, 0.1001)));
    EXPECT_TRUE(E::fingerprintEvidence(fingerprint(audio, 8, 0.1), fingerprint(audio, 8, 0.1000005)));
    // Two sounds under the 8 seconds of overlap are short material, compared
    // from eight frames on; a short sound beside a long one is not compared.
    const auto short79 = varyingBands(79, 8, 7);
    // At 0.1 s a frame, 79 frames last 7.9 s and 80 last 8.0 s, so these two checks sit on either
    // side of the overlap limit.
    EXPECT_TRUE(E::fingerprintEvidence(fingerprint(short79), fingerprint(short79)));
    const auto short80 = varyingBands(80, 8, 7);
    EXPECT_TRUE(E::fingerprintEvidence(fingerprint(short80), fingerprint(short80)));
    const auto short8 = varyingBands(8, 8, 7), short7 = varyingBands(7, 8, 7);
    EXPECT_TRUE(E::fingerprintEvidence(fingerprint(short8), fingerprint(short8)));
    EXPECT_FALSE(E::fingerprintEvidence(fingerprint(short7), fingerprint(short7)));
    EXPECT_FALSE(E::fingerprintEvidence(fingerprint(short79), fingerprint(audio)));
    // More than half the bands constant: no shift gets a value.
    auto flat = audio;
    // The remainder i % 8 is the band, so bands 0 to 4 become constant in every frame: five of
    // eight. A constant band has no variance and so no correlation of its own.
    for (std::size_t i = 0; i < flat.size(); ++i)
        if (i % 8 < 5) flat[i] = 1.0f;
    EXPECT_FALSE(E::fingerprintEvidence(fingerprint(flat), fingerprint(flat)));
    // Half of them constant is still enough.
    auto half = audio;
    for (std::size_t i = 0; i < half.size(); ++i)
        if (i % 8 < 4) half[i] = 1.0f;
    EXPECT_TRUE(E::fingerprintEvidence(fingerprint(half), fingerprint(half)));
}

TEST(FingerprintEvidenceTest, LongFramesAndPeriodicMaterial) {
    // f = 5 s: overlap 2 frames, shifts up to 2 frames.
    const auto values = varyingBands(6, 8, 8);
    // The 8 seconds of overlap are 1.6 frames of this length, which become 2 whole frames.
    const auto evidence = E::correlateFingerprints(8, values, values, 5.0);
    ASSERT_TRUE(evidence);
    EXPECT_NEAR(evidence->offsetSeconds, 0.0, 1e-9);

    // A pattern that repeats every 10 frames matches equally well 10 frames away.
    std::vector<float> periodic;
    const auto period = varyingBands(10, 8, 12);
    // Twenty repeats make 200 frames, so a shift of 10 frames, or 1 s, still leaves 190
    // overlapping frames that match exactly.
    for (int i = 0; i < 20; ++i) periodic.insert(periodic.end(), period.begin(), period.end());
    const auto repeated = E::correlateFingerprints(8, periodic, periodic, 0.1);
    ASSERT_TRUE(repeated);
    // The match itself still counts as evidence; only its offset is ambiguous. Code that uses the
    // offset must look at this flag and not just at whether there is a result.
    EXPECT_FALSE(repeated->offsetReliable);
}

TEST(FingerprintEvidenceTest, HostileValuesGiveNoEvidence) {
    const auto audio = varyingBands(200, 8, 13);
    std::vector<float> nan(audio.size(), std::numeric_limits<float>::quiet_NaN());
    EXPECT_FALSE(E::fingerprintEvidence(fingerprint(nan), fingerprint(nan)));
    // One unusable side is enough to rule out evidence, even when the other holds ordinary values.
    EXPECT_FALSE(E::fingerprintEvidence(fingerprint(audio), fingerprint(nan)));
    std::vector<float> infinite(audio.size(), std::numeric_limits<float>::infinity());
    EXPECT_FALSE(E::fingerprintEvidence(fingerprint(infinite), fingerprint(audio)));
    // Zero cannot divide the values into frames, and a negative count describes none. The two huge
    // counts far exceed the 1600 values, and arithmetic on them could overflow a 64-bit integer.
    for (std::int64_t bands : {std::int64_t{0}, std::int64_t{-3}, std::int64_t{1} << 62,
                               std::numeric_limits<std::int64_t>::max()}) {
        EXPECT_FALSE(E::fingerprintEvidence(fingerprint(audio, bands), fingerprint(audio, bands))) << bands;
        EXPECT_FALSE(E::correlateFingerprints(bands, audio, audio, 0.1)) << bands;
    }
    // Being positive and finite is not enough: 8 s divided by 1e-300 is 8e300 frames, too many for
    // a 64-bit integer, and dividing by the smallest denormal gives infinity.
    for (double frameSeconds : {0.0, -1.0, std::numeric_limits<double>::quiet_NaN(), 1e-300,
                                std::numeric_limits<double>::infinity(), std::numeric_limits<double>::denorm_min()}) {
        EXPECT_FALSE(E::fingerprintEvidence(fingerprint(audio, 8, frameSeconds), fingerprint(audio, 8, frameSeconds)))
            << frameSeconds;
        EXPECT_FALSE(E::correlateFingerprints(8, audio, audio, frameSeconds)) << frameSeconds;
    }
    // Frames so long that every shift rounds to one frame still compare, finitely.
    const auto longFrames = E::correlateFingerprints(8, audio, audio, 1e300);
    ASSERT_TRUE(longFrames);
    EXPECT_TRUE(std::isfinite(longFrames->offsetSeconds));
}

TEST(FingerprintEvidenceTest, MemoRemembersEveryAnswerAndStartsAfreshWhenFull) {
    const auto audio = varyingBands(100, 8, 14);
    const auto other = varyingBands(100, 8, 15);
    const auto none = E::fingerprintEvidence(fingerprint(audio), fingerprint(other));
    EXPECT_FALSE(none);
    // Read after the first comparison, so that its entry is already counted and the repeat must
    // leave the number unchanged.
    const std::size_t before = E::fingerprintMemoCount();
    EXPECT_FALSE(E::fingerprintEvidence(fingerprint(audio), fingerprint(other)));
    EXPECT_EQ(E::fingerprintMemoCount(), before);  // a hit, also for no evidence

    // Distinct short comparisons fill the memo to its cap; the next starts a fresh one.
    std::vector<float> tiny(16, 0.0f);
    // Starts from the current count, because earlier comparisons may already have left entries.
    // Each pass changes the first value and so makes a new key. Sixteen values are only two
    // frames, below the minimum of eight, yet these comparisons must be stored too for the count
    // to reach the cap.
    for (std::size_t n = E::fingerprintMemoCount(); n < E::fingerprintMemoCapacity; ++n) {
        tiny[0] = static_cast<float>(n);
        E::fingerprintEvidence(fingerprint(tiny), fingerprint(tiny));
    }
    EXPECT_EQ(E::fingerprintMemoCount(), E::fingerprintMemoCapacity);
    // The loop never used a negative value, so this lookup misses while the memo is full. The
    // count of 1 afterwards shows that the old entries are dropped together, not one at a time.
    tiny[0] = -1;
    E::fingerprintEvidence(fingerprint(tiny), fingerprint(tiny));
    EXPECT_EQ(E::fingerprintMemoCount(), 1u);
}

// ---- Real sound through real codecs

constexpr int rate = testing::programmeRate;

using testing::programme;

void writeWav(const fs::path& path, const std::vector<float>& samples, double leadSeconds = 0) {
    // The lead is written as zero samples, leadSeconds times the sample rate of them, so 2.0 gives
    // two seconds of digital silence before the sound.
    std::vector<std::int32_t> pcm(static_cast<std::size_t>(leadSeconds * rate), 0);
    // Clamping comes before scaling because a sample of 1.5 would otherwise become about 49151,
    // beyond the 16-bit maximum of 32767.
    for (float s : samples) pcm.push_back(static_cast<std::int32_t>(std::lround(std::clamp(s, -1.0f, 1.0f) * 32767)));
    testing::writePCMWav(path, rate, 1, 16, pcm);
}

TEST(FingerprintEvidenceTest, OneProgrammeThroughCodecsAndBehindSilence) {
    testing::TempDir dir;
    const fs::path wav = dir / "programme.wav";
    writeWav(wav, programme(20, 1, 2));
    writeWav(dir / "late.wav", programme(20, 1, 2), 2.0);
    writeWav(dir / "other.wav", programme(20, 3, 4));
    // Differs from programme.wav in the last argument only, whereas other.wav changes the last
    // two. It may therefore resemble the original, but must not pass for it.
    writeWav(dir / "revoiced.wav", programme(20, 1, 5));
    const std::string input = wav.string();
    // Besides the lossy coding, this copy is about half the amplitude and the MP3 below has
    // another sample rate; neither may weaken the match. The FFmpeg in use needs the libmp3lame
    // and libopus encoders, or the test stops here.
    ASSERT_TRUE(testing::runFFmpeg({"-i", input, "-af", "volume=-6dB", "-c:a", "aac", "-b:a", "128k",
                                    (dir / "aac.m4a").string()}));
    ASSERT_TRUE(testing::runFFmpeg({"-i", input, "-ar", "44100", "-c:a", "libmp3lame", "-b:a", "128k",
                                    (dir / "mp3.mp3").string()}));
    ASSERT_TRUE(testing::runFFmpeg({"-i", input, "-c:a", "libopus", "-b:a", "32k", (dir / "opus.opus").string()}));

    const auto audio = computeAudioSpectralFingerprint(wav);
    ASSERT_TRUE(audio);
    for (const char* name : {"programme.wav", "aac.m4a", "mp3.mp3", "opus.opus"}) {
        const auto picture = computeAudioSpectralFingerprint(dir / name);
        ASSERT_TRUE(picture) << name;
        const auto evidence = E::fingerprintEvidence(audio, picture);
        ASSERT_TRUE(evidence) << name;
        EXPECT_EQ(evidence->tier, E::FingerprintTier::decisive) << name << " " << evidence->correlation;
        // Any delay the codecs add must stay within 5 ms once the file is decoded and
        // fingerprinted.
        EXPECT_LE(std::fabs(evidence->offsetSeconds), 0.005) << name;
    }
    const auto late = E::fingerprintEvidence(audio, computeAudioSpectralFingerprint(dir / "late.wav"));
    ASSERT_TRUE(late);
    EXPECT_EQ(late->tier, E::FingerprintTier::decisive);
    EXPECT_NEAR(late->offsetSeconds, 2.0, 0.01);

    EXPECT_FALSE(E::fingerprintEvidence(audio, computeAudioSpectralFingerprint(dir / "other.wav")));
    const auto revoiced = E::fingerprintEvidence(audio, computeAudioSpectralFingerprint(dir / "revoiced.wav"));
    // Both no evidence and a supportive result are acceptable here; only a decisive one fails, and
    // its correlation is then printed.
    EXPECT_TRUE(!revoiced || revoiced->tier != E::FingerprintTier::decisive)
        << (revoiced ? revoiced->correlation : 0.0);
}

}  // namespace
}  // namespace tarvello
