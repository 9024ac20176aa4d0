/*
 * Copies the DNx picture of MXF files into temporary QuickTime movies with rewrapDNxMXFToQuickTime
 * and checks that the packets, and what the container says about them, survive. Each test makes
 * its MXF files in its own folder, opens a session on the fixture's pool and compares the movie
 * with its source by packet digests and by what probing tools read. The movies land in the shared
 * workspace folder, outside the test's own, so whoever asked for one has to remove it. The last
 * test relies on that folder to show that failed and cancelled calls leave nothing behind.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <set>

#include "Platform/Errors/Cancellation.h"
#include "Platform/Localization/Localization.h"
#include "Tarvello/Foundation/Workspace/TemporaryWorkspace.h"
#include "Tarvello/Media/DNxMuxError.h"
#include "Tarvello/Media/Video/MXFRewrap.h"
#include "Tarvello/Media/Video/VideoConverter.h"
#include "LaneTestSupport.h"
#include "support/MediaFixtures.h"
#include "support/TempDir.h"

namespace tarvello {
namespace {

using testing::TempDir;

// Size and MD5 of every picture packet, as stored (after stream, times and
// duration; side data the demuxer hands with a packet follows them).
std::vector<std::string> sizesAndDigests(const std::filesystem::path& path) {
    std::vector<std::string> result;
    // The fields before the size may differ between MXF and QuickTime though the pictures are the
    // same, so they are cut off. From "0,1,1,1,640,ab12,x" the fourth comma is at 7 and the one
    // after the digest at 16, which leaves "640,ab12".
    for (const auto& line : testing::packetDigests(path, "v:0")) {
        std::size_t from = 0;
        for (int field = 0; field < 4 && from != std::string::npos; ++field) from = line.find(',', from + 1);
        // A line with fewer than four commas describes no packet and is passed over.
        if (from == std::string::npos) continue;
        const auto end = line.find(',', line.find(',', from + 1) + 1);
        result.push_back(line.substr(from + 1, end == std::string::npos ? std::string::npos : end - from - 1));
    }
    return result;
}

// The workspace folder is shared, so movies from elsewhere may already be there. Callers take the
// set before and after and compare the two, rather than expect it to be empty.
std::set<std::string> rewrapLeftovers() {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(TarvelloTemporaryWorkspace::directory()))
        if (entry.path().filename().string().rfind("TarvelloRewrap_", 0) == 0) names.insert(entry.path().string());
    return names;
}

// Gives each test a folder and a pool of its own. Sessions are locals of the test body, so they
// have closed by the time TearDown runs, while the pool still exists.
class MXFRewrap : public ::testing::Test {
protected:
    // Waits for the lanes before the members are destroyed; a lane that never returns fails the
    // test.
    void TearDown() override { EXPECT_TRUE(testing::lanesBack(pool)); }
    TempDir dir;
    // With a single lane, a session has to give it back before the next one in the same test can
    // have it, so sessions are scoped to a loop round or a block.
    MediaIO::Pool pool{1};
};

TEST_F(MXFRewrap, CopiesEveryDNxPacketWithTimecodeAndColour) {
    struct Case {
        const char* name;
        testing::DNxMXFRecipe recipe;
        const char* tag;
        const char* timecode;
        const char* rate;
    };
    testing::DNxMXFRecipe hd;
    hd.width = 1920;
    hd.height = 1080;
    hd.frames = 3;
    hd.timecode = "10:00:00:00";
    // Code 1 is bt709 in all three fields; the second recipe's 9, 14 and 9 are bt2020, bt2020-10
    // and bt2020nc. The colour check at the end of the loop tells the two recipes apart by their
    // primaries.
    hd.primaries = hd.transfer = hd.matrix = 1;
    testing::DNxMXFRecipe hr;
    hr.fpsNum = 30000;
    hr.fpsDen = 1001;
    hr.frames = 4;
    // This recipe alone sets up sound, so the check that no audio stream reaches the movie has
    // something to catch.
    hr.channels = 2;
    hr.samples = testing::rampSamples(6400, 2, 24);
    hr.timecode = "01:00:00;00";
    hr.primaries = 9;
    hr.transfer = 14;
    hr.matrix = 9;
    const Case cases[] = {
        {"hd.mxf", hd, "AVdn", "10:00:00:00", "25/1"},
        {"hr.mxf", hr, "AVdh", "01:00:00;00", "30000/1001"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_FALSE(testing::makeDNxMXF(dir / c.name, c.recipe).empty());
        MediaIO::Session session(pool, pool.acquire(1), 1);
        std::vector<double> progress;
        const auto movie =
            rewrapDNxMXFToQuickTime(dir / c.name, session, [&](double fraction) { progress.push_back(fraction); });
        EXPECT_EQ(movie.parent_path(), TarvelloTemporaryWorkspace::directory());
        EXPECT_EQ(movie.filename().string().rfind("TarvelloRewrap_", 0), 0u);
        EXPECT_EQ(movie.extension(), ".mov");
        ASSERT_FALSE(progress.empty());
        // The last report must be exactly 1, so that a progress display ends full.
        EXPECT_EQ(progress.back(), 1.0);

        const auto packets = sizesAndDigests(movie);
        // The count comes from the recipe, not from the other file: two empty lists would
        // otherwise compare as equal.
        EXPECT_EQ(packets.size(), std::size_t(c.recipe.frames));
        EXPECT_EQ(packets, sizesAndDigests(dir / c.name));
        const auto probe = testing::probeMedia(movie);
        auto video = [&](const std::string& field) { return testing::streamField(probe, "video", 0, field); };
        EXPECT_EQ(video("codec_tag_string"), c.tag);
        EXPECT_EQ(video("avg_frame_rate"), c.rate);
        EXPECT_EQ(video("tags.timecode"), c.timecode);  // the timecode track belongs to the picture
        EXPECT_EQ(testing::streamField(probe, "audio", 0, "index"), "");  // the sound stays behind
        EXPECT_EQ(testing::mediaInfoField(movie, "Other;%TimeCode_FirstFrame%"), c.timecode);
        const std::string colour = video("color_primaries") + "/" + video("color_transfer") + "/" + video("color_space");
        EXPECT_EQ(colour, c.recipe.primaries == 1 ? "bt709/bt709/bt709" : "bt2020/bt2020-10/bt2020nc");
        std::filesystem::remove(movie);
    }
}

// The copy shows its picture as the MXF file states it: the shape of its
// pixels, the part of it shown, its mastering display and light levels, as
// far as the file's writer stated them (ffmpeg's muxer states square pixels
// and the mastering display alone for DNx).
TEST_F(MXFRewrap, TheCopyIsShownAsTheMXFFileStates) {
    auto recipe = testing::dnxQuickTimeRecipe(3);
    recipe.width = 1440;
    recipe.height = 1080;
    recipe.audioCodec.clear();
    // With pixels 4:3 wide, 1440 columns show as 1920, and 1920 by 1080 is 16:9. Where square
    // pixels are stated, the same 1440 by 1080 shows as 4:3, which is the second case below.
    recipe.videoFilter = "setsar=4/3";
    testing::makeMediaFixture(dir / "master.mov", recipe);
    // The mastering display and the shown area are written into the finished master, and this has
    // to happen before the MXF copies are made from it.
    testing::addMasteringDisplay(dir / "master.mov");
    testing::addCleanAperture(dir / "master.mov", 1420, 1076);
    testing::makeMXFCopies(dir / "master.mov", dir / "ours.mxf", dir / "ffmpeg.mxf");
    const struct {
        const char* name;
        const char* displayAspect;
        const char* pixelAspect;
        // "x" is what the helper gives for a movie that states no shown area.
        const char* shown;
        bool lightLevels;
    } cases[] = {{"ours.mxf", "16:9", "4:3", "1420x1076", true}, {"ffmpeg.mxf", "4:3", "1:1", "x", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MediaIO::Session session(pool, pool.acquire(1), 1);
        const auto movie = rewrapDNxMXFToQuickTime(dir / c.name, session);
        EXPECT_EQ(sizesAndDigests(movie), sizesAndDigests(dir / c.name));
        const auto probe = testing::probeMedia(movie);
        EXPECT_EQ(testing::streamField(probe, "video", 0, "display_aspect_ratio"), c.displayAspect);
        EXPECT_EQ(testing::streamField(probe, "video", 0, "sample_aspect_ratio"), c.pixelAspect);
        EXPECT_EQ(testing::shownPictureArea(movie), c.shown);
        EXPECT_TRUE(testing::statesMasteringDisplay(movie, c.lightLevels));
        std::filesystem::remove(movie);
    }
}

// Stored as fields, the MXF file states the part shown per field: the copy
// shows the same part of the whole frame, in QuickTime and in MXF again. A
// part stated outside the picture is none: the picture is copied whole.
TEST_F(MXFRewrap, ThePartShownOfFieldsIsThatOfTheFrame) {
    ASSERT_TRUE(testing::runFFmpeg({"-f", "lavfi", "-i", "testsrc2=size=1920x1080:rate=25", "-frames:v", "2", "-vf",
                                    "setfield=bff", "-c:v", "dnxhd", "-b:v", "120M", "-flags", "+ildct", "-pix_fmt",
                                    "yuv422p", (dir / "fields.mov").string()}));
    // The area is centred: (1920 - 1904) / 2 = 8 columns and (1080 - 1072) / 2 = 4 rows, the
    // offsets expected from the MXF file below.
    testing::addCleanAperture(dir / "fields.mov", 1904, 1072);
    const auto plan = *VideoConversionPlan::make(VideoOption::dnxhdMXFOriginal);
    VideoConverter::convert(dir / "fields.mov", dir / "fields.mxf", plan, {});
    // Fatal, because the rest of the test, including the search for the stored width, builds on
    // this area being in the file.
    ASSERT_EQ(testing::shownPictureArea(dir / "fields.mxf"), "1904x1072+8+4");
    MediaIO::Session session(pool, pool.acquire(1), 1);
    const auto movie = rewrapDNxMXFToQuickTime(dir / "fields.mxf", session);
    EXPECT_EQ(testing::shownPictureArea(movie), "1904x1072");
    EXPECT_EQ(testing::streamField(testing::probeMedia(movie), "video", 0, "field_order"), "bt");
    // Goes from MXF to MXF, so the per-field values are read and written once more; an area halved
    // or doubled on the way would show here.
    VideoConverter::convert(dir / "fields.mxf", dir / "again.mxf", plan, {});
    EXPECT_EQ(testing::shownPictureArea(dir / "again.mxf"), "1904x1072+8+4");
    std::filesystem::remove(movie);

    // The display width (static tag 0x3209, four bytes) made wider than the picture.
    std::fstream file(dir / "fields.mxf", std::ios::binary | std::ios::in | std::ios::out);
    std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    // Two bytes of tag, two of length, then the width: 0x0770 is 1904. The explicit length of 8 is
    // needed because the text holds zero bytes, at which a plain C string would end.
    const auto at = bytes.find(std::string("\x32\x09\x00\x04\x00\x00\x07\x70", 8));
    ASSERT_NE(at, std::string::npos);
    // Skips tag and length to reach the value. A file stream also needs a seek between reading and
    // writing.
    file.seekp(std::streamoff(at + 4));
    // 0x0790 is 1936, wider than the 1920 columns of the picture. It takes the same four bytes, so
    // nothing else in the file moves.
    file.write("\x00\x00\x07\x90", 4);
    // Closing flushes the change to disk before the rewrap opens the file by its path.
    file.close();
    const auto whole = rewrapDNxMXFToQuickTime(dir / "fields.mxf", session);
    EXPECT_EQ(testing::shownPictureArea(whole), "x");
    EXPECT_EQ(sizesAndDigests(whole), sizesAndDigests(dir / "fields.mxf"));
    std::filesystem::remove(whole);
}

TEST_F(MXFRewrap, EveryCallMakesItsOwnMovie) {
    testing::DNxMXFRecipe recipe;
    recipe.frames = 1;
    testing::makeDNxMXF(dir / "one.mxf", recipe);
    MediaIO::Session session(pool, pool.acquire(1), 1);
    // The first movie still exists when the second is made, from the same input and in the same
    // session, so a name derived from the source alone would collide.
    auto first = rewrapDNxMXFToQuickTime(dir / "one.mxf", session);
    auto second = rewrapDNxMXFToQuickTime(dir / "one.mxf", session);
    EXPECT_NE(first, second);
    std::filesystem::remove(first);
    std::filesystem::remove(second);
}

TEST_F(MXFRewrap, FailuresAndCancellationLeaveNoMovie) {
    // Set before any message is built, so the error's text and the expected one are in the same
    // language.
    setLanguageOverride("en");
    const auto before = rewrapLeftovers();
    ASSERT_TRUE(testing::runFFmpeg({"-f", "lavfi", "-i", "testsrc2=size=64x48:rate=25", "-frames:v", "2", "-c:v",
                                    "mpeg2video", (dir / "mpeg2.mxf").string()}));
    {
        // The block ends this session before the next one below asks for the pool's only lane.
        MediaIO::Session session(pool, pool.acquire(1), 1);
        try {
            rewrapDNxMXFToQuickTime(dir / "mpeg2.mxf", session);
            // Reached only if the call returns without throwing. An exception of another type
            // isn't caught here and fails the test too.
            ADD_FAILURE() << "rewrapped";
        } catch (const MuxError& error) {
            EXPECT_EQ(error.errorCase(), MuxError::Case::readerFailed);
            // Named for what it holds, not taken for a damaged DNx file.
            EXPECT_EQ(error.message(),
                      localizedFormat("error.video.mxfPictureNotDNx", {std::string("mpeg2.mxf"), std::string("MPEG-2")}));
        }
    }

    testing::DNxMXFRecipe recipe;
    recipe.frames = 6;
    testing::makeDNxMXF(dir / "long.mxf", recipe);
    MediaIO::Session session(pool, pool.acquire(1), 1);
    std::stop_source stop;
    // The stop is requested from the progress callback, so the copy is already under way when it
    // is cancelled; the call has to notice the token after a report and throw.
    EXPECT_THROW(rewrapDNxMXFToQuickTime(dir / "long.mxf", session, [&](double) { stop.request_stop(); },
                                         stop.get_token()),
                 CancellationError);
    // Covers both the refused file and the cancelled copy, since the first set was taken before
    // either.
    EXPECT_EQ(rewrapLeftovers(), before);
}

}  // namespace
}  // namespace tarvello
