#include <gtest/gtest.h>

#include "Tarvello/StackSum/StackSumAudition.h"
#include "Tarvello/StackSum/StackSumRenderer.h"
#include "support/MediaFixtures.h"
#include "support/TempDir.h"

namespace tarvello {
namespace {

namespace fs = std::filesystem;
namespace R = StackSumRenderer;

std::vector<std::string> namesIn(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

TEST(StackSumAudition, MainAndDryForTheMainTrackChainElseOneSum) {
    testing::TempDir dir;
    testing::writeSineWav(dir / "main.wav", 48000, 2, 24000, -20, 440);
    testing::writeSineWav(dir / "one.wav", 48000, 2, 48000, -20, 660);  // longer than the main track
    testing::writeSineWav(dir / "two.wav", 48000, 1, 12000, -20, 990);

    const PostInsertsPlayerAuditionInput split = R::auditionInput(dir / "main.wav", {dir / "one.wav", dir / "two.wav"}, true);
    ASSERT_TRUE(split.directory);
    EXPECT_EQ(namesIn(*split.directory), (std::vector<std::string>{"Dry.wav", "Main.wav"}));
    EXPECT_EQ(split.mainURL, *split.directory / "Main.wav");
    EXPECT_EQ(split.dryURL, *split.directory / "Dry.wav");
    EXPECT_EQ(split.duration, 0.5);
    EXPECT_EQ(split.channels, 2);
    const DecodedTrack dry = R::decode(*split.dryURL, false);
    EXPECT_EQ(dry.samples.size(), 24000u * 2);
    fs::remove_all(*split.directory);

    const PostInsertsPlayerAuditionInput whole = R::auditionInput(dir / "main.wav", {dir / "one.wav"}, false);
    EXPECT_EQ(namesIn(*whole.directory), std::vector<std::string>{"Sum.wav"});
    EXPECT_EQ(whole.mainURL, *whole.directory / "Sum.wav");
    EXPECT_FALSE(whole.dryURL);
    fs::remove_all(*whole.directory);
}

TEST(StackSumAudition, TheWaveformHasABinPerFrameUpTo1024) {
    testing::TempDir dir;
    testing::writeSineWav(dir / "short.wav", 48000, 1, 500, -6, 440);
    testing::writeSineWav(dir / "long.wav", 48000, 2, 96000, -6, 440);
    testing::writeSineWav(dir / "stem.wav", 48000, 1, 192000, -20, 100);
    const PostInsertsPlayerSourceWaveform few = R::sourceWaveform(dir / "short.wav", {dir / "stem.wav"});
    EXPECT_EQ(few.peaks.size(), 500u);
    const PostInsertsPlayerSourceWaveform many = R::sourceWaveform(dir / "long.wav", {dir / "stem.wav"});
    EXPECT_EQ(many.peaks.size(), 1024u);
    EXPECT_EQ(many.duration, 2.0);
    for (float peak : many.peaks) EXPECT_GT(peak, 0.3f);

    std::vector<float> bins(4, 0.0f);
    PostInsertsPlayerSourceWaveform::fold(bins, std::vector<float>{0.1f, 0.5f, NAN, 0.2f}, 0, 4, 1);
    EXPECT_EQ(bins, (std::vector<float>{0.1f, 0.5f, 0.0f, 0.2f}));
}

}  // namespace
}  // namespace tarvello
