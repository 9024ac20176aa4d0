#include <gtest/gtest.h>

#include <cmath>

#include "Tarvello/Media/StackSumConformError.h"
#include "Tarvello/StackSum/StackSumRenderer.h"
#include "support/MediaFixtures.h"
#include "support/TempDir.h"

namespace tarvello {
namespace {


namespace R = StackSumRenderer;

double rmsOfChannel(const std::vector<float>& samples, int channels, int channel) {
    double sum = 0;
    std::size_t n = 0;
    for (std::size_t i = std::size_t(channel); i < samples.size(); i += std::size_t(channels), ++n)
        sum += double(samples[i]) * samples[i];
    return 20 * std::log10(std::sqrt(sum / double(n)));
}

StackSumConformError::Case decodeErrorOf(const std::filesystem::path& file, std::uint64_t budget) {
    try {
        R::decode(file, false, budget);
    } catch (const StackSumConformError& e) {
        return e.errorCase();
    }
    ADD_FAILURE() << "decoded " << file;
    return StackSumConformError::Case::converterSetupFailed;
}

TEST(StackSumConform, MonoAndStereoLayersTakeTheMainTracksRateAndChannels) {
    testing::TempDir dir;
    testing::writeSineWav(dir / "main.wav", 48000, 2, 48000, -20, 1000);
    testing::writeSineWav(dir / "mono.wav", 44100, 1, 44100, -20, 1000);
    const DecodedTrack main = R::decode(dir / "main.wav", true);
    const DecodedTrack mono = R::decode(dir / "mono.wav", false);
    EXPECT_EQ(main.sampleRate, 48000);
    EXPECT_EQ(main.channels, 2);
    EXPECT_TRUE(main.isMainTrack);
    EXPECT_EQ(mono.sampleRate, 44100);
    ASSERT_EQ(mono.samples.size(), 44100u);

    const int channels = R::outputChannelCount({main, mono});
    ASSERT_EQ(channels, 2);
    const StackTrack conformed = R::conform(mono, channels, main.sampleRate);
    EXPECT_FALSE(conformed.isMainTrack);
    ASSERT_EQ(conformed.samples.size(), 2u * 48000u);
    // A sine of −20 dBFS peak has an RMS of −23.01 dB; spread to both sides at
    // −3.01 dB more. The middle avoids the converter's edges.
    const std::vector<float> middle(conformed.samples.begin() + 9600, conformed.samples.end() - 9600);
    for (int c = 0; c < 2; ++c) EXPECT_NEAR(rmsOfChannel(middle, 2, c), -20 - 2 * 3.0103, 0.05);

    const StackTrack same = R::conform(main, 2, 48000);
    EXPECT_EQ(same.samples, main.samples);
}

TEST(StackSumConform, ChannelRules) {
    EXPECT_EQ(R::conformChannels({0.5f, 0.25f, -1.f, 1.f}, 2, 1), (std::vector<float>{0.375f, 0.f}));
    EXPECT_EQ(R::conformChannels({1.f, -0.5f}, 1, 2),
              (std::vector<float>{0.70710677f, 0.70710677f, -0.35355338f, -0.35355338f}));
    EXPECT_EQ(R::conformChannels({1.f}, 2, 1), std::vector<float>{});
    EXPECT_EQ(R::conformChannels({1.f, 2.f, 3.f}, 3, 2), (std::vector<float>{1.f, 2.f, 3.f}));

    auto track = [](int channels, bool main) { return DecodedTrack{{}, 48000, channels, main}; };
    EXPECT_EQ(R::outputChannelCount({track(1, true), track(1, false)}), 1);
    EXPECT_EQ(R::outputChannelCount({track(1, true), track(2, false)}), 2);
    EXPECT_EQ(R::outputChannelCount({track(2, true)}), 2);
    // Only the first main track counts as main.
    EXPECT_EQ(R::outputChannelCount({track(1, true), track(2, true)}), 1);

    EXPECT_EQ(R::resampledFrameCount(44100, 44100, 48000), 48000);
    EXPECT_EQ(R::resampledFrameCount(1, 44100, 48000), 2);
    EXPECT_EQ(R::resampledFrameCount(7, 0, 48000), 0);
    const std::vector<float> tone{0.1f, 0.2f, 0.3f};
    EXPECT_EQ(R::resample(tone, 1, 48000, 48000), tone);
    EXPECT_EQ(R::resample(std::vector<float>(44100, 0.f), 1, 44100, 48000).size(), 48000u);
    EXPECT_THROW(R::resample(tone, 1, 1, 48000), StackSumConformError);
}

TEST(StackSumConform, DecodeRefusesEmptyOversizedAndTruncatedFiles) {
    testing::TempDir dir;
    testing::writeSineWav(dir / "empty.wav", 48000, 2, 0, -20, 1000);
    testing::writeSineWav(dir / "tone.wav", 48000, 2, 4800, -20, 1000);
    EXPECT_EQ(decodeErrorOf(dir / "empty.wav", 1 << 30), StackSumConformError::Case::emptyFile);
    // 4800 stereo frames are 38,400 bytes of float samples.
    EXPECT_EQ(R::decode(dir / "tone.wav", false, 38400).samples.size(), 9600u);
    EXPECT_EQ(decodeErrorOf(dir / "tone.wav", 38399), StackSumConformError::Case::tooLargeForMemory);
    // A cut copy is summed in the whole frames it holds, as every road reads it.
    testing::truncateCopy(dir / "tone.wav", dir / "torn.wav", 44 + 4 * 2400 + 3);
    EXPECT_EQ(R::decode(dir / "torn.wav", false, 1 << 30).samples.size(), 4800u);
    EXPECT_EQ(decodeErrorOf(dir / "missing.wav", 1 << 30), StackSumConformError::Case::decodeFailed);

    EXPECT_EQ(R::decodeMemoryBudget(16ull << 30), 1ull << 30);
    EXPECT_EQ(R::decodeMemoryBudget(4ull << 30), 512ull << 20);
}

// Above 48 kHz the sum is measured at its own rate, every figure as one
// analyzer there reads it, as the standard's meters read such sound.
TEST(StackSumConform, MeasuresAtItsOwnRateAbove48kHz) {
    std::vector<float> at96(96000 * 2);
    for (std::size_t f = 0; f < 96000; ++f)
        at96[2 * f] = at96[2 * f + 1] = float(0.3 * std::sin(2 * M_PI * 997 * double(f) / 96000) +
                                              0.1 * std::sin(2 * M_PI * 30000 * double(f) / 96000));
    const LoudnessMeasurement measured = R::measure(at96, 2, 96000);
    Analyzer own(2, 96000);
    own.process(at96);
    const LoudnessMeasurement reference = own.finish();
    EXPECT_DOUBLE_EQ(measured.integratedLUFS, reference.integratedLUFS);
    EXPECT_DOUBLE_EQ(measured.rmsDBFS, reference.rmsDBFS);
    EXPECT_DOUBLE_EQ(measured.samplePeakDBFS, reference.samplePeakDBFS);
    EXPECT_DOUBLE_EQ(measured.truePeakDBTP, reference.truePeakDBTP);
}

}  // namespace
}  // namespace tarvello
