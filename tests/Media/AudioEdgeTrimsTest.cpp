/*
 * Checks how many seconds of silence EdgeTrims::measureAudio finds at the two ends of files whose
 * silent stretches are known. Generated samples are stored as WAV, and ffmpeg converts one of
 * these files to FLAC, so both forms must give the same trims within their tolerances. The second
 * test collects the inputs that must give no result.
 */
#include <cmath>

#include <gtest/gtest.h>

#include "Tarvello/Matching/MatchDataModel.h"
#include "support/MediaFixtures.h"
#include "support/TempDir.h"

namespace tarvello {
namespace {

// Interleaved 16-bit stereo: silence, a tone, silence, in frames at 48 kHz.
std::vector<std::int32_t> silenceToneSilence(std::int64_t before, std::int64_t tone, std::int64_t after) {
    std::vector<std::int32_t> samples;
    for (std::int64_t i = 0; i < before + tone + after; ++i) {
        // The tone covers the half-open range from before to before + tone, so a tone of 0 frames
        // leaves pure silence.
        const bool sounding = i >= before && i < before + tone;
        const auto value = sounding ? std::int32_t(std::lround(8000 * std::sin(double(i) * 0.05))) : 0;
        samples.push_back(value);
        samples.push_back(sounding && i == before ? 1000 : value);  // the first sounding frame is never zero
    }
    return samples;
}

TEST(AudioEdgeTrims, HeadAndTailOfWavAndCompressedSound) {
    testing::TempDir dir;
    const auto wav = dir / "edges.wav";
    // At 48 kHz these are 1 s of silence, 2 s of tone and 0.5 s of silence.
    testing::writePCMWav(wav, 48000, 2, 16, silenceToneSilence(48000, 96000, 24000));
    auto trims = EdgeTrims::measureAudio(wav, 5.0);
    ASSERT_TRUE(trims);
    EXPECT_DOUBLE_EQ(trims->leading, 1.0);
    EXPECT_NEAR(trims->trailing, 0.5, 1.0 / 48000 * 40);  // the tone's last cycle ends near zero

    // Entirely silent and shorter than the window: its length at both ends.
    const auto quiet = dir / "quiet.wav";
    testing::writePCMWav(quiet, 48000, 1, 16, std::vector<std::int32_t>(24000, 0));
    trims = EdgeTrims::measureAudio(quiet, 5.0);
    ASSERT_TRUE(trims);
    EXPECT_DOUBLE_EQ(trims->leading, 0.5);
    EXPECT_DOUBLE_EQ(trims->trailing, 0.5);

    // A window shorter than the silence caps both ends.
    trims = EdgeTrims::measureAudio(wav, 0.25);
    ASSERT_TRUE(trims);
    EXPECT_DOUBLE_EQ(trims->leading, 0.25);
    EXPECT_DOUBLE_EQ(trims->trailing, 0.25);

    const auto flac = dir / "edges.flac";
    ASSERT_TRUE(testing::runFFmpeg({"-i", wav.string(), flac.string()}));
    trims = EdgeTrims::measureAudio(flac, 5.0);
    ASSERT_TRUE(trims);
    // The tolerance is 48 frames here, where the WAV's leading silence had to match exactly.
    EXPECT_NEAR(trims->leading, 1.0, 1e-3);
    EXPECT_NEAR(trims->trailing, 0.5, 2e-3);
}

TEST(AudioEdgeTrims, NothingWithoutSound) {
    testing::TempDir dir;
    const auto picture = dir / "picture.mov";
    testing::makeMediaFixture(picture, testing::pictureRecipe("mjpeg"));
    testing::writeText(dir / "text.wav", "not a sound file at all");
    for (const auto& path : {picture, dir / "text.wav", dir / "missing.wav", dir.path()})
        EXPECT_FALSE(EdgeTrims::measureAudio(path, 5.0)) << path;
    std::stop_source stop;
    // The stop is requested before the call, so even a readable file with sound must give nothing.
    stop.request_stop();
    const auto wav = dir / "edges.wav";
    testing::writePCMWav(wav, 48000, 2, 16, silenceToneSilence(480, 480, 480));
    EXPECT_FALSE(EdgeTrims::measureAudio(wav, 5.0, stop.get_token()));
    // An empty window gives no result, which differs from trims of zero length.
    EXPECT_FALSE(EdgeTrims::measureAudio(wav, 0));
}

}  // namespace
}  // namespace tarvello
