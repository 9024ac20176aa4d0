#include <algorithm>
#include <cmath>
#include <numeric>

#include <gtest/gtest.h>

#include "FeatureReference.h"
#include "Platform/Errors/Cancellation.h"
#include "Tarvello/Media/LocalIntelligence/LocalAudioFeatureExtractor.h"
#include "support/TempDir.h"

namespace tarvello {
namespace {

namespace Features = LocalAudioFeatureExtractor;

TEST(AudioFeatureExtraction, LogMelEqualsTheNumPyReference) {
    testing::TempDir dir;
    // 4 s of signal: frames over the signal, over its end and in the zeros behind it.
    const auto samples = testing::mixedSignal(128000, 32000);
    const auto tensor = Features::logMelTensor(samples);
    ASSERT_EQ(tensor.shape, (std::vector<std::int64_t>{1, 1, 128, 1000}));
    const auto reference = testing::numpyReference(dir.path(), "logmel", samples);
    ASSERT_EQ(reference.size(), tensor.values.size());
    double worst = 0;
    for (std::size_t i = 0; i < reference.size(); ++i) worst = std::max(worst, std::fabs(reference[i] - tensor.values[i]));
    EXPECT_LT(worst, 1e-4);
}

TEST(AudioFeatureExtraction, ResamplingAndWindowsEqualTheNumPyReference) {
    testing::TempDir dir;
    // Polyphase down from 48 and 44.1 kHz, up from 22.05 kHz, and the direct road for a rate that is no whole number.
    for (double rate : {48000.0, 44100.0, 22050.0, 44100.5}) {
        SCOPED_TRACE(rate);
        const auto samples = testing::mixedSignal(std::size_t(rate * 0.5), rate, 9);
        const auto ours = Features::resample(samples, 32000, rate);
        const auto reference = testing::numpyReference(dir.path(), "resample", samples, {std::to_string(rate)});
        ASSERT_EQ(reference.size(), ours.size());
        double worst = 0;
        for (std::size_t i = 0; i < ours.size(); ++i) worst = std::max(worst, std::fabs(reference[i] - ours[i]));
        EXPECT_LT(worst, 1e-5);
    }
    // A window of 2.5 s at 44.1 kHz on the road the files take. Broadband noise
    // fills every band: single-precision sums cannot hold a band 60 dB down to 1e-4.
    auto samples = testing::mixedSignal(110250, 44100, 4);
    unsigned state = 17;
    for (float& sample : samples) {
        state = state * 1664525u + 1013904223u;
        sample += 0.2f * (float(state >> 8) / float(1u << 24) - 0.5f);
    }
    const auto windows = Features::windowedFeatures(samples, 44100);
    ASSERT_EQ(windows.size(), 1u);
    EXPECT_DOUBLE_EQ(windows[0].range.upper, 2.5);
    const auto reference = testing::numpyReference(dir.path(), "window", samples, {"44100"});
    ASSERT_EQ(reference.size(), windows[0].tensor.values.size());
    double worst = 0;
    for (std::size_t i = 0; i < reference.size(); ++i)
        worst = std::max(worst, std::fabs(reference[i] - windows[0].tensor.values[i]));
    EXPECT_LT(worst, 1e-4);
}

TEST(AudioFeatureExtraction, SilenceAndTheZerosBehindAShortWindowAreTheSilentValue) {
    const auto zeros = Features::logMelTensor(std::vector<float>(320000, 0.0f));
    EXPECT_TRUE(std::all_of(zeros.values.begin(), zeros.values.end(), [](float v) { return v == Features::silentValue; }));

    // 5 s of sound: frames starting at or after padded sample 160512 are silent in every band.
    const auto half = Features::logMelTensor(testing::mixedSignal(160000, 32000));
    for (int band : {0, 64, 127}) {
        const float* row = half.values.data() + std::size_t(band) * 1000;
        EXPECT_NE(row[500], Features::silentValue) << band;
        EXPECT_EQ(row[502], Features::silentValue) << band;
        EXPECT_EQ(row[999], Features::silentValue) << band;
    }
}

TEST(AudioFeatureExtraction, ResamplingKeepsTheModelRateAndBothStrategiesAgree) {
    const auto signal = testing::mixedSignal(4800, 48000);
    // Within 0.01 Hz of 32 kHz nothing is filtered.
    const auto same = testing::mixedSignal(3200, 32000);
    EXPECT_EQ(Features::resample(same, 32000, 32000.005), same);

    const auto kernel = Features::resamplingKernel(66, 0.25, 1.0 / 3);
    EXPECT_EQ(kernel.size(), 132u);
    EXPECT_NEAR(std::accumulate(kernel.begin(), kernel.end(), 0.0), 1.0, 1e-5);

    // A whole source rate takes the polyphase road, a fractional one the direct road.
    const auto polyphase = Features::resample(signal, 32000, 48000);
    const auto direct = Features::resample(signal, 32000, 48000 + 1e-7);
    ASSERT_EQ(polyphase.size(), 3200u);
    ASSERT_EQ(direct.size(), polyphase.size());
    for (std::size_t i = 0; i < polyphase.size(); ++i) ASSERT_NEAR(polyphase[i], direct[i], 1e-4) << i;
    // The 440 Hz partial survives at its level in the middle of the signal.
    double energyIn = 0;
    double energyOut = 0;
    for (std::size_t i = 1200; i < 3600; ++i) energyIn += double(signal[i]) * signal[i];
    for (std::size_t i = 800; i < 2400; ++i) energyOut += double(polyphase[i]) * polyphase[i];
    EXPECT_NEAR(energyOut / 1600, energyIn / 2400, 0.02 * energyIn / 2400);
}

// A long signal resampled a stretch at a time: every stretch, at its start,
// inside it and over its end, holds to the bit what the whole signal resampled
// at once holds there, on the polyphase and the direct road and at the model's
// own rate.
TEST(AudioFeatureExtraction, AStretchOfAResampledSignalIsWhatTheWholeSignalGivesThere) {
    for (double rate : {48000.0, 44100.0, 22050.0, 44100.5, 32000.0}) {
        SCOPED_TRACE(rate);
        const auto signal = testing::mixedSignal(std::size_t(rate * 0.75), rate, 3);
        const auto n = std::int64_t(signal.size());
        const auto whole = Features::resample(signal, 32000, rate);
        const Features::Resampling resampling(32000, rate);
        const auto total = std::int64_t(whole.size());
        ASSERT_EQ(resampling.outputLength(n), total);
        const std::pair<std::int64_t, std::int64_t> stretches[] = {
            {0, 1000}, {1, 777}, {2, 3}, {12345, 4001}, {total - 500, 500}, {total - 1, 1}, {0, total}};
        for (const auto& [first, count] : stretches) {
            SCOPED_TRACE(first);
            auto [lower, upper] = resampling.inputsFor(first, count);
            lower = std::clamp<std::int64_t>(lower, 0, n);
            upper = std::clamp<std::int64_t>(upper, lower, n);
            const auto stretch = resampling.stretch(signal.data() + lower, upper - lower, lower, first, count);
            ASSERT_EQ(std::int64_t(stretch.size()), count);
            std::int64_t differing = 0;
            for (std::int64_t k = 0; k < count; ++k) differing += stretch[std::size_t(k)] != whole[std::size_t(first + k)];
            EXPECT_EQ(differing, 0);
        }
    }
}

TEST(AudioFeatureExtraction, RegularWindowsEndAtTheSignal) {
    struct Case {
        double seconds;
        std::vector<std::pair<double, double>> ranges;
    };
    for (const Case& c : {Case{25, {{0, 10}, {5, 15}, {10, 20}, {15, 25}}}, Case{12, {{0, 10}, {5, 12}}}, Case{3, {{0, 3}}}}) {
        const auto windows =
            Features::windowedFeatures(std::vector<float>(std::size_t(c.seconds * 32000), 0.0f), 32000);
        ASSERT_EQ(windows.size(), c.ranges.size()) << c.seconds;
        for (std::size_t i = 0; i < windows.size(); ++i) {
            EXPECT_DOUBLE_EQ(windows[i].range.lower, c.ranges[i].first);
            EXPECT_DOUBLE_EQ(windows[i].range.upper, c.ranges[i].second);
        }
    }
    EXPECT_TRUE(Features::windowedFeatures({}, 48000).empty());
}

TEST(AudioFeatureExtraction, CentredWindowsKeepTheirDistanceAndStayInside) {
    // 30 s at 1 kHz: windows of 10000 samples, at least 3333 apart.
    const std::vector<float> samples(30000, 0.0f);
    auto starts = [&](const std::vector<double>& centres, int maximum) {
        std::vector<double> lowers;
        for (const auto& w : Features::centeredWindowFeatures(samples, centres, maximum, 1000)) lowers.push_back(w.range.lower);
        return lowers;
    };
    EXPECT_EQ(starts({10, 11, 12}, 3), (std::vector<double>{5}));
    EXPECT_EQ(starts({-4, 100}, 3), (std::vector<double>{0, 20}));
    EXPECT_EQ(starts({5, 10, 15, 20, 25}, 3), (std::vector<double>{0, 5, 10}));
    EXPECT_EQ(starts({NAN, 12}, 3), (std::vector<double>{7}));
    EXPECT_TRUE(starts({12}, 0).empty());

    std::stop_source stop;
    stop.request_stop();
    EXPECT_THROW(Features::centeredWindowFeatures(samples, {12}, 3, 1000, stop.get_token()), CancellationError);
}

}  // namespace
}  // namespace tarvello
