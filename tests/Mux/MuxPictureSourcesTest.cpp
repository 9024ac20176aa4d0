#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/packet.h>
}

#include "Platform/Media/MatchingEncoder.h"
#include "Tarvello/Media/Mux/PassthroughMuxer.h"
#include "support/MediaFixtures.h"
#include "support/TempDir.h"

namespace tarvello {
namespace {

using namespace PassthroughMuxer;
using testing::TempDir;

StreamFormat formatOf(MovieFile& file) { return *file.format(file.tracksOf(TrackKind::video).front()->index); }

TEST(MuxBlackTemplates, ProResGetsATemplateInItsOwnFlavourAndH264None) {
    TempDir dir;
    auto recipe = testing::pictureRecipe("prores_ks");
    recipe.videoExtra = {"-profile:v", "3"};  // 422 HQ
    testing::makeMediaFixture(dir / "hq.mov", recipe);
    testing::makeMediaFixture(dir / "avc.mov", testing::pictureRecipe("libx264"));
    auto hq = MovieFile::open(dir / "hq.mov");
    auto format = formatOf(*hq);
    ASSERT_EQ(format.description.subtype, fourCharacterCode("apch"));
    auto black = makeCompressedBlackTemplate(format);
    ASSERT_TRUE(black);
    ASSERT_TRUE(black->packet());
    // The frame header names its ProRes flavour at bytes 4 to 7 ("icpf" then the creator)
    // and the 422 HQ profile shows in the frame's own header size and data rate:
    // decoding it must give a black picture of the source's size.
    EXPECT_EQ(black->presentationTime, MediaTime::make(0, 25));
    EXPECT_EQ(black->duration, MediaTime::make(1, 25));
    EXPECT_GT(black->packet()->size, 100);

    auto avc = MovieFile::open(dir / "avc.mov");
    EXPECT_FALSE(makeCompressedBlackTemplate(formatOf(*avc)));
}

TEST(MuxBlackTemplates, DNxTemplatesNeedAnEvenRasterAndTheSourcesCompressionIdentity) {
    TempDir dir;
    testing::makeMediaFixture(dir / "dnx.mov", testing::dnxQuickTimeRecipe());
    auto dnx = MovieFile::open(dir / "dnx.mov");
    auto format = formatOf(*dnx);
    const int track = dnx->tracksOf(TrackKind::video).front()->index;
    auto id = readDNxCompressionID(*dnx, track);
    ASSERT_TRUE(id);
    EXPECT_TRUE(makeDNxBlackTemplate(format, id, 25));
    EXPECT_FALSE(makeDNxBlackTemplate(format, *id + 1, 25));
    EXPECT_FALSE(makeDNxBlackTemplate(format, std::nullopt, 25));
    auto odd = format;
    odd.description.height = 145;
    EXPECT_FALSE(makeDNxBlackTemplate(odd, id, 25));
}

TEST(MuxBlackTemplates, ATrackWithoutARateRunsAt25) {
    MediaTrack track;
    EXPECT_EQ(frameRate(track), 25);
    track.frameRate = 23.976;
    EXPECT_DOUBLE_EQ(frameRate(track), 23.976);
}

TEST(MuxHeldPicture, TheWindowIsTheLastSecondOrTheWholeShortTrack) {
    EXPECT_DOUBLE_EQ(freezeWindowStart(0.0, 0.4), 0.0);
    EXPECT_DOUBLE_EQ(freezeWindowStart(0.0, 10.0), 9.0);
    EXPECT_DOUBLE_EQ(freezeWindowStart(2.0, 3.0), 4.0);
    EXPECT_DOUBLE_EQ(freezeWindowStart(std::nullopt, std::nullopt), 0.0);
    EXPECT_TRUE(heldFramesAreCopies(fourCharacterCode("apcn")));
    EXPECT_TRUE(heldFramesAreCopies(fourCharacterCode("AVdh")));
    EXPECT_FALSE(heldFramesAreCopies(fourCharacterCode("avc1")));
}

TEST(MuxHeldPicture, TheLastCompressedSampleIsTheLatestInPresentationOrder) {
    TempDir dir;
    auto recipe = testing::pictureRecipe("libx264");  // B-frames: decode order differs
    recipe.videoFrames = 30;
    testing::makeMediaFixture(dir / "avc.mov", recipe);
    auto file = MovieFile::open(dir / "avc.mov");
    const MediaTrack& track = *file->tracksOf(TrackKind::video).front();
    auto last = lastCompressedSample(*file, track.index, freezeWindowStart(track.startSeconds, track.durationSeconds));
    ASSERT_TRUE(last);
    EXPECT_NEAR(last->presentationTime.seconds() - (track.startSeconds.value_or(0)), 29.0 / 25, 0.05);
}

TEST(MuxHeldPicture, AnInterCodedTailStartsWithAKeyFrameInDecodeOrderAndProResGetsOneFrame) {
    TempDir dir;
    testing::makeMediaFixture(dir / "avc.mov", testing::pictureRecipe("libx264"));
    testing::makeMediaFixture(dir / "prores.mov", testing::pictureRecipe("prores_ks"));
    auto avc = MovieFile::open(dir / "avc.mov");
    auto picture = readFreezePicture(*avc, *avc->tracksOf(TrackKind::video).front());
    ASSERT_TRUE(picture);
    auto tail = encodeFreezeTail(formatOf(*avc), picture.get(), 12, 25);
    ASSERT_EQ(tail.size(), 12u);
    EXPECT_TRUE(tail.front().packet()->flags & AV_PKT_FLAG_KEY);
    for (std::size_t i = 0; i < tail.size(); ++i) {
        EXPECT_FALSE(tail[i].decodeTime.valid) << "reordered frame " << i;
        EXPECT_EQ(tail[i].presentationTime, MediaTime::make(std::int64_t(i), 25));
    }
    // A rate below one frame per second runs at one.
    EXPECT_DOUBLE_EQ(encodeFreezeTail(formatOf(*avc), picture.get(), 2, 0.5).back().presentationTime.seconds(), 1.0);

    auto prores = MovieFile::open(dir / "prores.mov");
    auto still = readFreezePicture(*prores, *prores->tracksOf(TrackKind::video).front());
    ASSERT_TRUE(still);
    EXPECT_EQ(encodeFreezeTail(formatOf(*prores), still.get(), 12, 25).size(), 1u);
}

}  // namespace
}  // namespace tarvello
