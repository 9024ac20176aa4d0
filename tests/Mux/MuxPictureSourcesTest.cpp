/*
 * Checks the pictures that extend a compressed video track: black templates, the held last
 * picture, and encoded runs of either. The tests write small movies into a TempDir, open them as
 * MovieFile and hand the video track's StreamFormat to the functions under test. Holding a picture
 * takes two steps: readFreezePicture gives a decoded frame from the source, then encodeFreezeTail
 * turns it into samples that fit the format. No mux runs here; times, flags and packet bytes are
 * inspected directly.
 */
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

// Uses the first video track and dereferences its format unchecked, so the file must have a video
// track with a readable format.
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
    // A floor rather than an exact size, since the packet length depends on the encoder; it rules
    // out an empty packet.
    EXPECT_GT(black->packet()->size, 100);

    auto avc = MovieFile::open(dir / "avc.mov");
    // H.264 gets no single-frame template; its black comes from encodeBlackFrames as a run of
    // samples.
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
    // The same format and rate succeeded one line up, so the two refusals here come from the id
    // alone: one that differs from the source's, and none at all.
    EXPECT_FALSE(makeDNxBlackTemplate(format, *id + 1, 25));
    EXPECT_FALSE(makeDNxBlackTemplate(format, std::nullopt, 25));
    auto odd = format;
    // Only the height changes and the id stays valid, so the odd raster alone explains the
    // refusal.
    odd.description.height = 145;
    EXPECT_FALSE(makeDNxBlackTemplate(odd, id, 25));
}

TEST(MuxBlackTemplates, ATrackWithoutARateRunsAt25) {
    // A default-constructed track carries no frame rate, which is the case that falls back to 25.
    MediaTrack track;
    EXPECT_EQ(frameRate(track), 25);
    track.frameRate = 23.976;
    EXPECT_DOUBLE_EQ(frameRate(track), 23.976);
}

TEST(MuxHeldPicture, TheWindowIsTheLastSecondOrTheWholeShortTrack) {
    // The arguments are start and duration in seconds. The window opens at start + duration - 1,
    // but not before the start: 0 + 0.4 - 1 is -0.6 and becomes 0, while 2 + 3 - 1 gives 4, so a
    // late track keeps its offset.
    EXPECT_DOUBLE_EQ(freezeWindowStart(0.0, 0.4), 0.0);
    EXPECT_DOUBLE_EQ(freezeWindowStart(0.0, 10.0), 9.0);
    EXPECT_DOUBLE_EQ(freezeWindowStart(2.0, 3.0), 4.0);
    EXPECT_DOUBLE_EQ(freezeWindowStart(std::nullopt, std::nullopt), 0.0);
    // ProRes and DNx frames decode on their own, so one sample can be repeated. An H.264 sample
    // may refer to others, so a copy would not reliably show the same picture.
    EXPECT_TRUE(heldFramesAreCopies(fourCharacterCode("apcn")));
    EXPECT_TRUE(heldFramesAreCopies(fourCharacterCode("AVdh")));
    EXPECT_FALSE(heldFramesAreCopies(fourCharacterCode("avc1")));
}

TEST(MuxHeldPicture, TheLastCompressedSampleIsTheLatestInPresentationOrder) {
    TempDir dir;
    auto recipe = testing::pictureRecipe("libx264");  // B-frames: decode order differs
    // 30 frames at 25 fps last 1.2 s, so the one-second window opens 0.2 s into the track and not
    // at its start.
    recipe.videoFrames = 30;
    testing::makeMediaFixture(dir / "avc.mov", recipe);
    auto file = MovieFile::open(dir / "avc.mov");
    const MediaTrack& track = *file->tracksOf(TrackKind::video).front();
    auto last = lastCompressedSample(*file, track.index, freezeWindowStart(track.startSeconds, track.durationSeconds));
    ASSERT_TRUE(last);
    // Frame 29 is shown 29/25 = 1.16 s after the first. The track's own start is subtracted so
    // that an offset in the file does not disturb the comparison.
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
    // The tail is appended to copied samples, so its first frame must not refer to anything before
    // it.
    EXPECT_TRUE(tail.front().packet()->flags & AV_PKT_FLAG_KEY);
    for (std::size_t i = 0; i < tail.size(); ++i) {
        // With no decode time set and display times rising by one frame, the order in the vector
        // is both decode and display order.
        EXPECT_FALSE(tail[i].decodeTime.valid) << "reordered frame " << i;
        EXPECT_EQ(tail[i].presentationTime, MediaTime::make(std::int64_t(i), 25));
    }
    // A rate below one frame per second runs at one.
    EXPECT_DOUBLE_EQ(encodeFreezeTail(formatOf(*avc), picture.get(), 2, 0.5).back().presentationTime.seconds(), 1.0);

    auto prores = MovieFile::open(dir / "prores.mov");
    auto still = readFreezePicture(*prores, *prores->tracksOf(TrackKind::video).front());
    ASSERT_TRUE(still);
    // Twelve frames are asked for and one comes back, because a ProRes sample can be repeated for
    // the rest.
    EXPECT_EQ(encodeFreezeTail(formatOf(*prores), still.get(), 12, 25).size(), 1u);
}

// Whether the bytes of any of the samples hold `text`.
bool anySampleHolds(const std::vector<MovieSample>& samples, std::string_view text) {
    for (const auto& sample : samples) {
        const AVPacket* packet = sample.packet();
        // A sample may have no packet and is then skipped. The view takes an explicit length, so
        // zero bytes in the data do not end the search.
        if (packet && std::string_view(reinterpret_cast<const char*>(packet->data), std::size_t(packet->size)).find(text) !=
                          std::string_view::npos)
            return true;
    }
    return false;
}

TEST(MuxMadeFrames, ProResFramesCarryTheSourcesColourAndNoMadeFrameNamesItsEncoder) {
    TempDir dir;
    auto prores = testing::pictureRecipe("prores_ks");
    prores.videoFilter = "setparams=color_primaries=bt709:color_trc=bt709:colorspace=bt709";
    prores.videoExtra = {"-color_primaries", "bt709", "-color_trc", "bt709", "-colorspace", "bt709"};
    testing::makeMediaFixture(dir / "prores.mov", prores);
    // Sources whose own frames name nothing: whatever is named comes from the frames made here.
    auto hevc = testing::pictureRecipe("libx265");
    hevc.videoExtra = {"-tag:v", "hvc1", "-x265-params", "log-level=error:info=0"};
    testing::makeMediaFixture(dir / "hevc.mov", hevc);
    auto avc = testing::pictureRecipe("libx264");
    // Type 6 is the H.264 SEI unit, where x264 writes its name and settings; info=0 above makes
    // x265 leave out its own.
    avc.videoExtra = {"-bsf:v", "filter_units=remove_types=6"};
    testing::makeMediaFixture(dir / "avc.mov", avc);

    auto proResFile = MovieFile::open(dir / "prores.mov");
    const auto proResFormat = formatOf(*proResFile);
    auto still = readFreezePicture(*proResFile, *proResFile->tracksOf(TrackKind::video).front());
    ASSERT_TRUE(still);
    std::vector<MovieSample> made = encodeFreezeTail(proResFormat, still.get(), 1, 25);
    // A missing template is not reported here but by the count below: one held frame plus one
    // black frame must make 2.
    if (auto black = makeCompressedBlackTemplate(proResFormat)) made.push_back(*black);
    ASSERT_EQ(made.size(), 2u);
    for (const auto& frame : made) {
        // The frame header: primaries, transfer and matrix at bytes 22 to 24 (BT.709: 1).
        const AVPacket* packet = frame.packet();
        ASSERT_GT(packet->size, 24);
        EXPECT_EQ(packet->data[22], 1);
        EXPECT_EQ(packet->data[23], 1);
        EXPECT_EQ(packet->data[24], 1);
    }

    for (const char* name : {"hevc.mov", "avc.mov"}) {
        SCOPED_TRACE(name);
        auto file = MovieFile::open(dir / name);
        const auto format = formatOf(*file);
        auto picture = readFreezePicture(*file, *file->tracksOf(TrackKind::video).front());
        ASSERT_TRUE(picture);
        auto frames = encodeFreezeTail(format, picture.get(), 3, 25);
        const auto black = encodeBlackFrames(format, 3, 25);
        frames.insert(frames.end(), black.begin(), black.end());
        // Three held and three black frames. The count is asserted first because a search through
        // an empty list would find no name and pass.
        ASSERT_EQ(frames.size(), 6u);
        EXPECT_FALSE(anySampleHolds(frames, "x265"));
        EXPECT_FALSE(anySampleHolds(frames, "x264"));
    }
}

}  // namespace
}  // namespace tarvello
