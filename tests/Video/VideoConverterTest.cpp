#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <iterator>
#include <future>
#include <set>
#include <sstream>
#include <thread>

#include "Platform/Errors/Cancellation.h"
#include "Platform/Localization/Localization.h"
#include "Platform/Media/MediaAsset.h"
#include "Platform/Media/MediaError.h"
#include "Platform/Media/MovieEdits.h"
#include "Tarvello/Media/DNxMuxError.h"
#include "Tarvello/Media/Video/VideoConverter.h"
#include "LaneTestSupport.h"
#include "MovieRecipes.h"
#include "support/MediaFixtures.h"
#include "support/NoteKeys.h"
#include "support/TempDir.h"

namespace tarvello {
namespace {

using namespace std::chrono_literals;
using testing::FixtureRecipe;
using testing::TempDir;
using testing::movie;
using testing::namesIn;
using testing::withSound;
using testing::lanesBack;

// Whether the file names the software that wrote it anywhere in its bytes.
bool namesItsEncoder(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    const std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    for (const char* name : {"Lavf", "Lavc", "x264", "FFmpeg"})
        if (data.find(name) != std::string::npos) return true;
    return false;
}

const std::vector<std::string> bt709Arguments = {"-color_primaries", "bt709", "-color_trc", "bt709", "-colorspace", "bt709"};

TEST(VideoConverter, EachPlanConvertsAndTheToolsReadItBack) {
    TempDir dir;
    auto h264 = withSound(movie("libx264", 160, 90, "25", 12), "pcm_s16le", 23040);
    h264.timecode = "10:00:00:00";
    h264.videoExtra = bt709Arguments;
    auto proResHQ = withSound(movie("prores_ks", 128, 72, "50", 10), "pcm_s24le", 9600);
    proResHQ.pixelFormat = "yuv422p10le";
    proResHQ.videoExtra = bt709Arguments;
    proResHQ.videoExtra.insert(proResHQ.videoExtra.end(), {"-profile:v", "3"});
    proResHQ.timecode = "00:59:59:48";
    proResHQ.videoFilter = "setparams=color_primaries=bt709:color_trc=bt709:colorspace=bt709";
    auto dropFrame = withSound(movie("libx264", 96, 54, "30000/1001", 6), "pcm_s16le", 9600);
    dropFrame.timecode = "01:00:00;29";
    auto rotated = movie("mpeg4", 64, 48, "25", 3);
    rotated.rotation = 90;
    auto odd = movie("prores_ks", 1919, 1081, "25", 2);
    odd.pixelFormat = "yuv444p10le";
    odd.videoExtra = {"-profile:v", "4"};

    struct Case {
        const char* name;
        const FixtureRecipe* source;
        VideoOption option;
        const char* format;  // mediainfo's
        const char* tag;
        int width, height;
        const char* rate;
        const char* timecode;
        int frames;
    };
    const Case cases[] = {
        {"b-frames.mov", &h264, VideoOption::h720, "AVC", "avc1", 160, 90, "25/1", "10:00:00:00", 12},
        {"prores-hq.mov", &proResHQ, VideoOption::proRes422HD25, "ProRes", "apcn", 128, 72, "25/1", "00:59:59:24", 5},
        {"drop-frame.mov", &dropFrame, VideoOption::photoJPEGOriginal, "JPEG", "jpeg", 96, 54, "30000/1001",
         "01:00:00;29", 6},
        {"drop-frame-hd25.mov", &dropFrame, VideoOption::photoJPEGHD25, "JPEG", "jpeg", 96, 54, "25/1", "01:00:00:24",
         6},  // 0.2002 s: the grid's last picture starts at 0.2
        {"rotated.mov", &rotated, VideoOption::h720, "AVC", "avc1", 48, 64, "25/1", "", 3},
        {"odd.mov", &odd, VideoOption::p50, "AVC", "avc1", 960, 540, "25/1", "", 2},
    };
    std::map<const FixtureRecipe*, std::filesystem::path> made;
    std::map<std::string, nlohmann::json> results;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto& source = made[c.source];
        if (source.empty()) {
            source = dir / ("source-" + std::to_string(made.size()) + ".mov");
            testing::makeMediaFixture(source, *c.source);
        }
        const auto output = dir / c.name;
        std::vector<double> progress;
        VideoConverter::convert(source, output, *VideoConversionPlan::make(c.option),
                                [&](double fraction) { progress.push_back(fraction); });
        ASSERT_FALSE(progress.empty());
        EXPECT_EQ(progress.back(), 1.0);
        EXPECT_TRUE(std::all_of(progress.begin(), progress.end(), [](double f) { return f >= 0 && f <= 1; }));

        const auto probe = testing::probeMedia(output);
        auto video = [&](const std::string& field) { return testing::streamField(probe, "video", 0, field); };
        EXPECT_EQ(video("codec_tag_string"), c.tag);
        EXPECT_EQ(video("width") + "x" + video("height"), std::to_string(c.width) + "x" + std::to_string(c.height));
        EXPECT_EQ(video("avg_frame_rate"), c.rate);
        EXPECT_EQ(video("nb_read_packets"), std::to_string(c.frames));
        EXPECT_EQ(video("tags.timecode"), c.timecode);
        EXPECT_EQ(video("side_data_list"), "");  // upright: no rotation left to apply
        EXPECT_EQ(testing::mediaInfoField(output, "Video;%Format%|%Width%x%Height%"),
                  std::string(c.format) + "|" + std::to_string(c.width) + "x" + std::to_string(c.height));
        EXPECT_EQ(testing::mediaInfoField(output, "Other;%TimeCode_FirstFrame%"), c.timecode);
        if (c.source->audioCodec.empty()) {
            EXPECT_EQ(testing::streamField(probe, "audio", 0, "index"), "");
        } else {
            EXPECT_EQ(testing::packetDigests(output, "a:0"), testing::packetDigests(source, "a:0"));
        }
        EXPECT_FALSE(namesItsEncoder(output));
        results[c.name] = probe;
    }
    // B-frames, colour from container and ProRes frame header, full-range 4:2:2 Photo-JPEG.
    EXPECT_EQ(testing::streamField(results["b-frames.mov"], "video", 0, "has_b_frames"), "2");
    EXPECT_EQ(testing::streamField(results["b-frames.mov"], "video", 0, "color_primaries"), "bt709");
    EXPECT_EQ(testing::mediaInfoField(dir / "prores-hq.mov",
                                      "Video;%colour_primaries%|%transfer_characteristics%|%matrix_coefficients%|"
                                      "%colour_primaries_Source%"),
              "BT.709|BT.709|BT.709|Container / Stream");
    EXPECT_EQ(testing::streamField(results["drop-frame.mov"], "video", 0, "pix_fmt"), "yuvj422p");
    EXPECT_EQ(testing::streamField(results["odd.mov"], "video", 0, "color_primaries"), "");
}

// A movie whose picture track holds no frame, or only frames of no bytes, is
// refused as such on every road, before its guessed rate or length is taken
// for a fact, and leaves nothing; one with some frames of no bytes among the
// others is refused naming them, as its picture would come out short.
TEST(VideoConverter, AnEmptyPictureTrackIsNamedAsEmpty) {
    setLanguageOverride("en");
    TempDir dir;
    MediaIO::Pool pool(2);
    testing::makeMediaFixture(dir / "empty.mov", withSound(movie("prores_ks", 64, 48, "25", 5), "pcm_s16le", 9600));
    std::filesystem::copy_file(dir / "empty.mov", dir / "hollow.mov");
    testing::emptyFirstTrack(dir / "empty.mov");
    ASSERT_EQ(countVideoFrames(dir / "empty.mov"), 0);
    testing::zeroPictureSampleSizes(dir / "hollow.mov");
    const auto hollow = testing::quietProbe(dir / "hollow.mov");
    ASSERT_EQ(testing::streamField(hollow, "video", 0, "nb_read_packets"), "5");
    testing::makeMediaFixture(dir / "gappy.mov", withSound(movie("prores_ks", 64, 48, "25", 25), "pcm_s16le", 48000));
    testing::zeroPictureSampleSizes(dir / "gappy.mov", {4, 11, 19});
    testing::makeMediaFixture(dir / "gap.mov", withSound(movie("libx264", 64, 48, "25", 25), "pcm_s16le", 48000));
    testing::zeroPictureSampleSizes(dir / "gap.mov", {7});
    ASSERT_EQ(testing::streamField(testing::quietProbe(dir / "gappy.mov"), "video", 0, "nb_read_packets"), "25");
    const std::pair<const char*, std::string> sources[] = {
        {"empty.mov", localizedFormat("error.video.emptyPictureTrack", {std::string("empty.mov")})},
        {"hollow.mov", localizedFormat("error.video.emptyPictureTrack", {std::string("hollow.mov")})},
        {"gappy.mov", localizedFormat("error.video.emptyPictures",
                                      {std::int64_t(3), std::int64_t(25), std::string("gappy.mov"), std::int64_t(5)})},
        {"gap.mov", localizedFormat("error.video.emptyPictures",
                                    {std::int64_t(1), std::int64_t(25), std::string("gap.mov"), std::int64_t(8)})}};
    ASSERT_NE(sources[3].second.find("1 of the 25 pictures of “gap.mov” holds no data (picture 8)"), std::string::npos);
    for (const auto& [source, message] : sources) {
        for (VideoOption option : {VideoOption::proRes422Original, VideoOption::h720, VideoOption::dnxhdMXFOriginal,
                                   VideoOption::dnxhdMOVOriginal}) {
            SCOPED_TRACE(std::string(source) + " " + std::string(rawValue(option)));
            const auto before = namesIn(dir.path());
            const auto plan = *VideoConversionPlan::make(option);
            const auto output = dir / (plan.codec == VideoConversionPlan::Codec::dnxhdMXF ? "out.mxf" : "out.mov");
            try {
                VideoConverter::convert(dir / source, output, plan, {}, {}, pool);
                ADD_FAILURE() << "converted";
            } catch (const MuxError& error) {
                EXPECT_EQ(error.errorCase(), MuxError::Case::readerFailed);
                EXPECT_EQ(error.message(), message);
            }
            EXPECT_EQ(namesIn(dir.path()), before);
            EXPECT_TRUE(lanesBack(pool));
        }
    }
}

// A full-range picture of more than 8 bits is brought to the limited range of
// every road's codec, not copied with its full-range values under a limited
// label: its colours stay those of the source. 8-bit full range alike. ProRes
// and DNx pictures hold no range of their own: only their movie's colour box
// says it, and every road takes it from there.
TEST(VideoConverter, FullRangePicturesKeepTheirColoursOnEveryRoad) {
    TempDir dir;
    MediaIO::Pool pool(2);
    const std::string picture = "testsrc2=s=256x144:r=25:d=0.2";
    auto fullRange = [&](const char* name, const char* pixelFormat, std::vector<std::string> codec) {
        std::vector<std::string> arguments = {"-f", "lavfi", "-i", picture, "-vf",
                                              std::string("scale=out_range=full,format=") + pixelFormat};
        arguments.insert(arguments.end(), codec.begin(), codec.end());
        arguments.insert(arguments.end(), {"-color_range", "pc", "-colorspace", "bt709", "-color_primaries", "bt709",
                                           "-color_trc", "bt709", (dir / name).string()});
        ASSERT_TRUE(testing::runFFmpeg(arguments));
    };
    fullRange("high10.mp4", "yuv420p10le", {"-c:v", "libx264", "-profile:v", "high10"});
    fullRange("high10.mov", "yuv420p10le", {"-c:v", "libx264", "-profile:v", "high10"});
    fullRange("eight.mp4", "yuv420p", {"-c:v", "libx264", "-profile:v", "high"});
    fullRange("dnxhr.mov", "yuv422p10le", {"-c:v", "dnxhd", "-profile:v", "dnxhr_hqx"});
    fullRange("prores.mov", "yuv422p10le", {"-c:v", "prores_ks", "-profile:v", "3"});
    for (const char* master : {"dnxhr.mov", "prores.mov"}) {
        const int fd = ::open((dir / master).c_str(), O_RDWR);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(addFullRangeColourInfo(fd, 1, 1, 1, 1), std::nullopt);
        ::close(fd);
    }
    // The same pictures losslessly, in a stream that states its range itself.
    fullRange("drawn.mkv", "yuv422p10le", {"-c:v", "libx264", "-qp", "0"});
    struct Master {
        const char* name;
        const char* reference;
        double h264Floor;  // 8-bit H.264 of a lossless 4:2:2 picture keeps 34.6 dB; a wrong range gives 23
    };
    const Master masters[] = {{"high10.mp4", "high10.mp4", 35}, {"high10.mov", "high10.mov", 35},
                              {"eight.mp4", "eight.mp4", 35},   {"dnxhr.mov", "drawn.mkv", 33},
                              {"prores.mov", "drawn.mkv", 33}};
    using Codec = VideoConversionPlan::Codec;
    for (const Master& master : masters) {
        ASSERT_EQ(testing::mediaInfoField(dir / master.name, "Video;%colour_range%"), "Full") << master.name;
        for (const auto& [codec, output] : {std::pair{Codec::proRes422, "out.mov"}, std::pair{Codec::h264, "out.mov"},
                                            std::pair{Codec::dnxhdMOV, "out.mov"}, std::pair{Codec::dnxhdMXF, "out.mxf"}}) {
            SCOPED_TRACE(std::string(master.name) + " " + std::to_string(int(codec)));
            VideoConversionPlan plan;
            plan.codec = codec;
            VideoConverter::convert(dir / master.name, dir / output, plan, {}, {}, pool);
            EXPECT_GE(testing::rgbPSNR(dir / output, dir / master.reference, 256, 144),
                      codec == Codec::h264 ? master.h264Floor : 35);
            EXPECT_TRUE(lanesBack(pool));
        }
    }
}

// An interlaced picture converted at its own height stays interlaced in its
// field order, each field untouched by the other; scaled (a proxy), it is
// deinterlaced to the field shown first, as it is into Photo-JPEG at any size.
// The sources' even rows are white and their odd rows black, so a woven
// scaling would come out grey.
TEST(VideoConverter, InterlacedPicturesKeepTheirFieldsOrAreDeinterlacedWhenScaled) {
    TempDir dir;
    const std::string stripes = "geq=lum='if(mod(Y\\,2)\\,16\\,235)':cb=128:cr=128";
    auto interlaced = [&](std::string codec, int width, int height, std::string rate, const char* order) {
        auto recipe = movie(std::move(codec), width, height, std::move(rate), 3);
        recipe.videoFilter = stripes + ",setfield=" + order;
        recipe.videoExtra = {"-flags", "+ildct+ilme"};
        recipe.pixelFormat = recipe.videoCodec == "prores_ks" ? "yuv422p10le" : "yuv420p";
        return recipe;
    };
    const FixtureRecipe sources[] = {interlaced("prores_ks", 720, 576, "25", "tff"),
                                     interlaced("prores_ks", 720, 480, "30000/1001", "bff"),
                                     interlaced("libx264", 1920, 1080, "25", "tff")};  // MBAFF 1080i50
    enum Rows { striped, white, black };
    struct Case {
        int source;
        VideoOption option;
        const char* scan;  // mediainfo's ScanType|ScanOrder
        FieldOrder order;
        int width, height;
        Rows rows;
    } cases[] = {
        {0, VideoOption::proRes422Original, "Interlaced|TFF", FieldOrder::topFirst, 720, 576, striped},
        {1, VideoOption::proRes422Original, "Interlaced|BFF", FieldOrder::bottomFirst, 720, 480, striped},
        // The order of an H.264 stream stands in its timing messages, which stay.
        {1, VideoOption::h480, "MBAFF|BFF", FieldOrder::bottomFirst, 720, 480, striped},
        {2, VideoOption::proRes422Original, "Interlaced|TFF", FieldOrder::topFirst, 1920, 1080, striped},
        {0, VideoOption::p50, "Progressive|", FieldOrder::progressive, 360, 288, white},
        {1, VideoOption::p50, "Progressive|", FieldOrder::progressive, 360, 240, black},
        {2, VideoOption::h720, "Progressive|", FieldOrder::progressive, 1280, 720, white},
        // Photo-JPEG codes whole frames only: deinterlaced at its own height, not woven.
        {0, VideoOption::photoJPEGOriginal, "Progressive|", FieldOrder::progressive, 720, 576, white},
        {1, VideoOption::photoJPEGOriginal, "Progressive|", FieldOrder::progressive, 720, 480, black},
    };
    for (std::size_t i = 0; i < std::size(sources); ++i)
        testing::makeMediaFixture(dir / ("source-" + std::to_string(i) + ".mov"), sources[i]);
    for (const auto& c : cases) {
        const auto source = dir / ("source-" + std::to_string(c.source) + ".mov");
        SCOPED_TRACE(source.filename().string() + " " + std::string(rawValue(c.option)));
        const auto output = dir / "out.mov";
        std::vector<std::string> notes;
        VideoConverter::convert(source, output, *VideoConversionPlan::make(c.option), {}, {}, MediaIO::pool(),
                                [&](const std::string& note) { notes.push_back(note); });
        std::vector<std::string> expectedNotes;
        const bool wholeFrames = c.option == VideoOption::photoJPEGOriginal;
        if (c.rows != striped)
            expectedNotes.push_back(localized(c.source == 1 ? (wholeFrames ? "video.note.deinterlacedWholeFramesBottomFirst"
                                                                           : "video.note.deinterlacedBottomFirst")
                                                            : (wholeFrames ? "video.note.deinterlacedWholeFramesTopFirst"
                                                                           : "video.note.deinterlacedTopFirst")));
        EXPECT_EQ(notes, expectedNotes);
        EXPECT_EQ(testing::mediaInfoField(output, "Video;%ScanType%|%ScanOrder%"), c.scan);
        const auto probe = testing::probeMedia(output);
        const std::string fieldOrder = testing::streamField(probe, "video", 0, "field_order");
        const std::string expected = c.order == FieldOrder::progressive ? "progressive"
                                     : c.order == FieldOrder::topFirst  ? "tt tb"
                                                                        : "bb bt";
        EXPECT_NE(expected.find(fieldOrder), std::string::npos) << fieldOrder;
        EXPECT_FALSE(fieldOrder.empty());
        EXPECT_EQ(MediaAsset::probe(output).firstTrack(TrackKind::video)->fieldOrder, c.order);
        // The decoder's range differs by codec: white is over 200, black under 40.
        const auto [even, odd] = testing::rowLuma(output, c.width, c.height);
        EXPECT_EQ(even > 200, c.rows != black) << even;
        EXPECT_EQ(even < 40, c.rows == black) << even;
        EXPECT_EQ(odd > 200, c.rows == white) << odd;
        EXPECT_EQ(odd < 40, c.rows != white) << odd;
    }
}

// Each picture's time and mean luma (limited-range 8-bit) as FFmpeg decodes the file.
std::vector<std::pair<double, double>> pictureTimesAndLuma(const std::filesystem::path& path) {
    const std::string name = path.string();
    EXPECT_EQ(name.find_first_of(":,;'[]\\"), std::string::npos) << "a path the filter graph would misread";
    auto run = testing::runTool({testing::ffprobeTool().string(), "-v", "error", "-f", "lavfi",
                                 "movie=" + name + ",scale=out_range=tv,format=yuv420p,signalstats", "-show_entries",
                                 "frame=pts_time:frame_tags=lavfi.signalstats.YAVG", "-of", "csv=p=0"});
    EXPECT_EQ(run.exitCode, 0) << run.output;
    std::vector<std::pair<double, double>> pictures;
    std::istringstream lines(run.output);
    for (std::string line; std::getline(lines, line);) {
        const auto comma = line.find(',');
        if (comma != std::string::npos) pictures.emplace_back(std::stod(line.substr(0, comma)), std::stod(line.substr(comma + 1)));
    }
    return pictures;
}

TEST(VideoConverter, PicturesKeepTheirTimesAcrossARateChangeAndACapDropsOrRepeatsByTime) {
    TempDir dir;
    // One second at 30 frames per second, then one at 24: each picture's luma names it.
    ASSERT_TRUE(testing::runFFmpeg(
        {"-f", "lavfi", "-i", "nullsrc=s=64x48:r=30:d=1,format=yuv420p,geq=lum='16+4*N':cb=128:cr=128", "-f", "lavfi",
         "-i", "nullsrc=s=64x48:r=24:d=1,format=yuv420p,geq=lum='136+4*N':cb=128:cr=128", "-filter_complex",
         "[0]settb=1/600[a];[1]settb=1/600[b];[a][b]concat=n=2:v=1:a=0", "-fps_mode", "passthrough", "-c:v",
         "libx264", (dir / "vfr.mov").string()}));
    const auto source = pictureTimesAndLuma(dir / "vfr.mov");
    ASSERT_EQ(source.size(), 54u);

    struct Case {
        const char* name;
        VideoOption option;
        bool capped;  // at 25, below the source's average rate
    };
    for (const Case& c : {Case{"h264.mov", VideoOption::h720, false}, Case{"jpeg-hd25.mov", VideoOption::photoJPEGHD25, true}}) {
        SCOPED_TRACE(c.name);
        VideoConverter::convert(dir / "vfr.mov", dir / c.name, *VideoConversionPlan::make(c.option), {});
        const auto output = pictureTimesAndLuma(dir / c.name);
        if (!c.capped) {
            EXPECT_EQ(output.size(), source.size());
        }
        for (const auto& [time, luma] : output) {
            std::size_t shown = 0, due = 0;
            for (std::size_t i = 0; i < source.size(); ++i) {
                if (std::abs(source[i].second - luma) < std::abs(source[shown].second - luma)) shown = i;
                if (source[i].first <= time + 1e-4) due = i;
            }
            // The picture shown is the one the source shows then, never one from earlier or later.
            EXPECT_EQ(shown, due) << "at " << time;
            if (!c.capped) {
                EXPECT_NEAR(time, source[shown].first, 0.5 / 30) << "picture " << shown;
            }
        }
    }
}

// A phone movie whose rate drops from 30 to 15 pictures a second converts
// on every road that keeps each picture's time, QuickTime and MPEG-4: every
// picture at its own time, the movie as long as its source, its pictures
// reordered or not. MXF, which holds one rate, holds it at its own 30 fps,
// each picture at 15 fps shown for two frames, as long as its source.
TEST(VideoConverter, APictureWhoseRateDropsConvertsAtItsOwnTimes) {
    setLanguageOverride("en");
    TempDir dir;
    struct Master {
        const char* name;
        const char* codec;
    } masters[] = {{"avc.mov", "libx264"}, {"hevc.mp4", "libx265"}};
    for (const auto& master : masters) {
        testing::makeRateDroppingMovie(dir / master.name, master.codec);
        const auto source = testing::pictureTimes(dir / master.name);
        ASSERT_EQ(source.size(), 59u);
        const double end = source.back().first + source.back().second;
        ASSERT_NEAR(end, 1.4 + 17.0 / 15, 1e-3);
        struct Road {
            VideoOption option;
            const char* output;
        } roads[] = {{VideoOption::h720, "out.mov"},
                     {VideoOption::h720, "out.mp4"},
                     {VideoOption::photoJPEGOriginal, "out.mov"},
                     {VideoOption::proRes422Original, "out.mov"},
                     {VideoOption::dnxhdMOVOriginal, "out.mov"},
                     {VideoOption::dnxhdMXFOriginal, "out.mxf"}};
        for (const auto& road : roads) {
            SCOPED_TRACE(std::string(master.name) + " as " + std::to_string(int(road.option)) + " " + road.output);
            const auto out = dir / road.output;
            VideoConverter::convert(dir / master.name, out, *VideoConversionPlan::make(road.option), {});
            const auto written = testing::pictureTimes(out);
            const bool oneRate = std::string(road.output) == "out.mxf";
            ASSERT_EQ(written.size(), oneRate ? 42u + 2 * 17 : source.size());
            for (std::size_t i = 0; i < written.size(); ++i)
                EXPECT_NEAR(written[i].first, oneRate ? double(i) / 30 : source[i].first, 1e-3) << "picture " << i;
            const double stated = std::stod(testing::streamField(testing::probeMedia(out), "video", 0, "duration"));
            EXPECT_NEAR(stated, end, 0.5 / 30);
            std::filesystem::remove(out);
        }
    }
}

// H.264 pictures with B pictures whose rate changes (30 → 15 → 30 fps), or
// of 30 fps with one picture a few milliseconds late, as phones and screen
// recorders write them: converted to H.264, ProRes and DNx in QuickTime, every
// picture keeps its time (B pictures make the library's average count their
// reordering: no rate the converted movie states is refused for it).
TEST(VideoConverter, ReorderedPicturesOfAChangingRateConvertAtTheirOwnTimes) {
    setLanguageOverride("en");
    TempDir dir;
    testing::makeRateChangingMovie(dir / "phone.mov", "libx264", {{"30", "0.6"}, {"15", "0.6"}, {"30", "0.6"}}, {}, true);
    ASSERT_TRUE(testing::runFFmpeg({"-f", "lavfi", "-i", "testsrc2=s=256x144:r=30:d=1.5", "-vf",
                                    "settb=1/600,setpts=PTS+eq(N\\,20)*3", "-fps_mode", "passthrough",
                                    "-enc_time_base", "1/600", "-video_track_timescale", "600", "-c:v", "libx264", "-bf", "2",
                                    (dir / "jittered.mov").string()}));
    for (const char* name : {"phone.mov", "jittered.mov"}) {
        const auto source = testing::pictureTimes(dir / name);
        for (const VideoOption option : {VideoOption::h720, VideoOption::proRes422Original, VideoOption::dnxhdMOVOriginal}) {
            SCOPED_TRACE(std::string(name) + " as " + std::to_string(int(option)));
            const auto out = dir / "out.mov";
            try {
                VideoConverter::convert(dir / name, out, *VideoConversionPlan::make(option), {});
            } catch (const std::exception& error) {
                ADD_FAILURE() << error.what();
                continue;
            }
            const auto written = testing::pictureTimes(out);
            ASSERT_EQ(written.size(), source.size());
            for (std::size_t i = 0; i < written.size(); ++i)
                EXPECT_NEAR(written[i].first, source[i].first, 1e-3) << "picture " << i;
            std::filesystem::remove(out);
        }
    }
}

// A picture whose rate changes (30 fps, then 24, B pictures as x264 codes
// them by default) goes into a DNx movie in QuickTime with each picture at
// its own time, as QuickTime keeps them.
TEST(VideoConverter, APictureWhoseRateChangesGoesIntoDNxInQuickTimeAtItsOwnTimes) {
    setLanguageOverride("en");
    TempDir dir;
    ASSERT_TRUE(testing::runFFmpeg(
        {"-f", "lavfi", "-i", "testsrc2=s=256x144:r=30:d=1", "-f", "lavfi", "-i", "testsrc2=s=256x144:r=24:d=1",
         "-filter_complex", "[0]settb=1/600[a];[1]settb=1/600[b];[a][b]concat=n=2:v=1:a=0", "-fps_mode", "passthrough",
         "-c:v", "libx264", (dir / "vfr.mov").string()}));
    VideoConverter::convert(dir / "vfr.mov", dir / "out.mov", *VideoConversionPlan::make(VideoOption::dnxhdMOVOriginal),
                            {});
    const auto source = testing::pictureTimes(dir / "vfr.mov");
    const auto written = testing::pictureTimes(dir / "out.mov");
    ASSERT_EQ(written.size(), source.size());
    for (std::size_t i = 0; i < written.size(); ++i) EXPECT_NEAR(written[i].first, source[i].first, 1e-3) << i;
    EXPECT_EQ(testing::streamField(testing::probeMedia(dir / "out.mov"), "video", 0, "codec_name"), "dnxhd");
}

// 16:9 pictures stored 4:3 are shown 16:9 on every road: drawn square, or at
// their raster (a DNx picture kept as it is) with their pixels' shape and the
// part of them shown, which a picture drawn at another raster keeps scaled
// with it. Square ProRes and H.264 pictures kept at their raster keep the part
// shown on every codec, its corner too; one turned upright no longer claims it. A master's mastering display and
// light levels go with it into QuickTime and MXF. An MXF master states each in
// its picture descriptor: one of the program's own, and one of ffmpeg's muxer
// (square pixels and the mastering display alone, as it writes DNx).
TEST(VideoConverter, PicturesOfNonSquarePixelsKeepTheirShape) {
    TempDir dir;
    auto avc = movie("libx264", 192, 144, "25", 3);
    auto prores = movie("prores_ks", 192, 144, "25", 3);
    prores.videoExtra = {"-color_primaries", "bt2020", "-color_trc", "smpte2084", "-colorspace", "bt2020nc"};
    auto dnx = testing::dnxQuickTimeRecipe(3);
    dnx.width = 1440;
    dnx.height = 1080;
    auto square = testing::dnxQuickTimeRecipe(3);
    auto squareAVC = movie("libx264", 256, 144, "25", 3);
    auto squareProRes = prores;
    squareProRes.width = 256;
    auto turned = squareProRes;
    turned.rotation = 180;
    for (auto* recipe : {&avc, &prores, &dnx, &square, &squareAVC, &squareProRes, &turned}) recipe->audioCodec.clear();
    for (auto* recipe : {&avc, &prores, &dnx}) recipe->videoFilter = "setsar=4/3";
    testing::makeMediaFixture(dir / "avc.mov", avc);
    testing::makeMediaFixture(dir / "prores.mov", prores);
    testing::makeMediaFixture(dir / "dnx.mov", dnx);
    testing::makeMediaFixture(dir / "square.mov", square);
    testing::makeMediaFixture(dir / "square-avc.mov", squareAVC);
    testing::makeMediaFixture(dir / "square-prores.mov", squareProRes);
    testing::makeMediaFixture(dir / "turned.mov", turned);
    for (const char* name : {"prores.mov", "dnx.mov", "square.mov", "square-prores.mov", "turned.mov"})
        testing::addMasteringDisplay(dir / name);
    testing::addCleanAperture(dir / "avc.mov", 180, 136);
    testing::addCleanAperture(dir / "prores.mov", 180, 136);
    testing::addCleanAperture(dir / "dnx.mov", 1420, 1076);
    testing::addCleanAperture(dir / "square.mov", 244, 136);
    testing::addCleanAperture(dir / "square-avc.mov", 240, 136, 2, -2);
    testing::addCleanAperture(dir / "square-prores.mov", 240, 136, -4, 2);
    testing::addCleanAperture(dir / "turned.mov", 240, 136, -4, 2);
    testing::makeMXFCopies(dir / "dnx.mov", dir / "dnx.mxf", dir / "ffmpeg.mxf");
    VideoConverter::convert(dir / "square.mov", dir / "square.mxf",
                            *VideoConversionPlan::make(VideoOption::dnxhdMXFOriginal), {});
    struct Source {
        const char* name;
        int width;
        const char* displayAspect;
        const char* pixelAspect;   // of a picture kept at its raster
        std::string shown;         // the part shown, "WxH+X+Y", of a picture kept at its raster; empty for all
        bool masteringDisplay;
        bool lightLevels;
    } sources[] = {{"avc.mov", 192, "16:9", "4:3", "180x136+6+4", false, false},
                   {"prores.mov", 192, "16:9", "4:3", "180x136+6+4", true, true},
                   {"dnx.mov", 1440, "16:9", "4:3", "1420x1076+10+2", true, true},
                   {"dnx.mxf", 1440, "16:9", "4:3", "1420x1076+10+2", true, true},
                   {"square.mxf", 256, "16:9", "1:1", "244x136+6+4", true, true},
                   {"ffmpeg.mxf", 1440, "4:3", "1:1", "", true, false},
                   {"square-avc.mov", 256, "16:9", "1:1", "240x136+10+2", false, false},
                   {"square-prores.mov", 256, "16:9", "1:1", "240x136+4+6", true, true},
                   // Drawn upright, its part shown would lie elsewhere: all of it is shown.
                   {"turned.mov", 256, "16:9", "1:1", "", true, true}};
    struct Road {
        VideoOption option;
        const char* output;
    } roads[] = {{VideoOption::h720, "out.mov"},
                 {VideoOption::h720, "out.mp4"},
                 {VideoOption::p50, "out.mov"},
                 {VideoOption::photoJPEGOriginal, "out.mov"},
                 {VideoOption::proRes422Original, "out.mov"},
                 {VideoOption::dnxhdMOVOriginal, "out.mov"},
                 {VideoOption::dnxhdMXFOriginal, "out.mxf"}};
    for (const auto& source : sources) {
        for (const auto& road : roads) {
            SCOPED_TRACE(std::string(source.name) + " " + std::to_string(int(road.option)) + " " + road.output);
            const auto out = dir / road.output;
            VideoConverter::convert(dir / source.name, out, *VideoConversionPlan::make(road.option), {});
            const auto probe = testing::probeMedia(out);
            auto video = [&](const std::string& field) { return testing::streamField(probe, "video", 0, field); };
            EXPECT_EQ(video("display_aspect_ratio"), source.displayAspect);
            const bool kept = video("width") == std::to_string(source.width);
            EXPECT_EQ(video("sample_aspect_ratio"), kept ? source.pixelAspect : "1:1");
            if (source.masteringDisplay) {
                EXPECT_TRUE(testing::statesMasteringDisplay(out, source.lightLevels));
            }
            std::string shown = kept ? source.shown : "";
            // Scaled to square pixels, the part shown is scaled with the picture (to the pixel).
            if (!kept && !source.shown.empty()) {
                int w = 0, h = 0, x = 0, y = 0;
                ASSERT_EQ(std::sscanf(source.shown.c_str(), "%dx%d+%d+%d", &w, &h, &x, &y), 4);
                const double across = std::stod(video("width")) / source.width;
                const double down = std::stod(video("height")) /
                                    std::stod(testing::streamField(testing::probeMedia(dir / source.name), "video", 0,
                                                                   "height"));
                auto at = [](double v) { return std::to_string(int(std::lround(v))); };
                shown = at(w * across) + "x" + at(h * down) + "+" + at(x * across) + "+" + at(y * down);
            }
            const std::string area = testing::shownPictureArea(out);
            if (out.extension() == ".mxf")
                EXPECT_EQ(area, !shown.empty() ? shown : video("width") + "x" + video("height") + "++");
            else
                EXPECT_EQ(area, shown.empty() ? "x" : shown.substr(0, shown.find('+')));
            std::filesystem::remove(out);
        }
    }
}

// Every road draws a master of a standard shape at its shape on screen, in a
// raster its codec writes: the side its pixels stretch even, or, DNx copied
// into DNx, the master's own raster with its pixels' shape.
TEST(VideoConverter, StandardDefinitionShapesConvertOnEveryRoad) {
    setLanguageOverride("en");
    TempDir dir;
    const VideoOption roads[] = {VideoOption::h1080,           VideoOption::h720,
                                 VideoOption::photoJPEGOriginal, VideoOption::photoJPEGHD25,
                                 VideoOption::proRes422Original, VideoOption::proRes422HD25,
                                 VideoOption::dnxhdMOVOriginal,  VideoOption::dnxhdMOVHD25,
                                 VideoOption::dnxhdMXFOriginal,  VideoOption::dnxhdMXFHD25};
    for (const auto& shape : testing::standardShapes()) {
        const auto master = dir / "master.mov";
        testing::makeMediaFixture(master, testing::standardShapeMaster(shape));
        for (const VideoOption option : roads) {
            const auto plan = *VideoConversionPlan::make(option);
            const auto out = dir / (plan.codec == VideoConversionPlan::Codec::dnxhdMXF ? "out.mxf" : "out.mov");
            SCOPED_TRACE(std::string(shape.name) + " as " + std::to_string(int(option)));
            try {
                VideoConverter::convert(master, out, plan, {});
            } catch (const MuxError& error) {
                ADD_FAILURE() << error.message();
                continue;
            }
            testing::expectStandardShape(out, shape);
            std::filesystem::remove(out);
        }
    }
}

// A standard definition master whose clean aperture hides the edge columns
// (702 of 720 shown) keeps hiding them when it is converted to its shown shape:
// the aperture is scaled with the picture, on every road that scales it,
// QuickTime and MXF alike.
TEST(VideoConverter, AScaledPictureKeepsHidingWhatItsCleanApertureHid) {
    setLanguageOverride("en");
    TempDir dir;
    const auto& shape = testing::standardShapes().front();  // PAL 4:3
    const auto master = dir / "master.mov";
    testing::makeMediaFixture(master, testing::standardShapeMaster(shape));
    testing::addCleanAperture(master, 702, 576);
    ASSERT_EQ(testing::shownPictureArea(master), "702x576");
    const VideoOption roads[] = {VideoOption::h720, VideoOption::photoJPEGHD25, VideoOption::proRes422HD25,
                                 VideoOption::dnxhdMOVHD25, VideoOption::dnxhdMXFHD25};
    for (const VideoOption option : roads) {
        const auto plan = *VideoConversionPlan::make(option);
        const auto out = dir / (plan.codec == VideoConversionPlan::Codec::dnxhdMXF ? "out.mxf" : "out.mov");
        SCOPED_TRACE(std::to_string(int(option)));
        VideoConverter::convert(master, out, plan, {});
        const auto probe = testing::probeMedia(out);
        const int width = std::stoi(testing::streamField(probe, "video", 0, "width"));
        const int height = std::stoi(testing::streamField(probe, "video", 0, "height"));
        ASSERT_NE(width, 720);
        // 702 of 720 stored columns, scaled to the converted width, all the lines.
        const double shown = 702.0 * width / 720;
        const std::string area = testing::shownPictureArea(out);
        const int areaWidth = std::stoi(area.substr(0, area.find('x')));
        EXPECT_LE(std::abs(areaWidth - shown), 1.0) << area << " for " << shown;
        EXPECT_EQ(area.substr(area.find('x') + 1, std::to_string(height).size()), std::to_string(height)) << area;
        std::filesystem::remove(out);
    }
}

// A movie of two language versions keeps both sound tracks, each with its
// language and its name (ffprobe's handler name, mediainfo's title), and its
// picture keeps its language, on every road that carries them.
TEST(VideoConverter, SoundTracksKeepTheirLanguagesAndNames) {
    setLanguageOverride("en");
    TempDir dir;
    const auto master = dir / "versions.mov";
    ASSERT_TRUE(testing::runFFmpeg({"-f", "lavfi", "-i", "testsrc2=s=256x144:r=25:d=0.4", "-f", "lavfi", "-i",
                                    "sine=d=0.4", "-f", "lavfi", "-i", "sine=f=500:d=0.4", "-map", "0", "-map", "1",
                                    "-map", "2", "-c:v", "libx264", "-c:a", "pcm_s24le", "-metadata:s:v:0", "language=eng", "-metadata:s:a:0",
                                    "language=eng", "-metadata:s:a:0", "handler_name=English mix", "-metadata:s:a:1",
                                    "language=ger", "-metadata:s:a:1", "handler_name=Deutsche Mischung",
                                    master.string()}));
    auto tags = [](const std::filesystem::path& movie) {
        const auto probe = testing::probeMedia(movie);
        std::vector<std::string> told;
        for (const auto& stream : probe["streams"]) {
            if (stream.value("codec_type", "") != "audio") continue;
            const auto& tag = stream.value("tags", nlohmann::json::object());
            told.push_back(tag.value("language", "") + "|" + tag.value("handler_name", ""));
        }
        return told;
    };
    ASSERT_EQ(tags(master), (std::vector<std::string>{"eng|English mix", "ger|Deutsche Mischung"}));
    ASSERT_EQ(testing::mediaInfoField(master, "Video;%Language%"), "en");
    for (const VideoOption option : {VideoOption::h720, VideoOption::proRes422Original, VideoOption::photoJPEGOriginal}) {
        SCOPED_TRACE(std::to_string(int(option)));
        VideoConverter::convert(master, dir / "out.mov", *VideoConversionPlan::make(option), {});
        EXPECT_EQ(tags(dir / "out.mov"), tags(master));
        EXPECT_EQ(testing::mediaInfoField(dir / "out.mov", "Audio;%Language%/%Title%|"),
                  "en/English mix|de/Deutsche Mischung|");
        EXPECT_EQ(testing::mediaInfoField(dir / "out.mov", "Video;%Language%"), "en");
        std::filesystem::remove(dir / "out.mov");
    }
}

// The MuxError a conversion ends with; fails the test when it ends otherwise.
MuxError conversionFailure(const std::filesystem::path& source, const std::filesystem::path& output, VideoOption option,
                    MediaIO::Pool& pool = MediaIO::pool()) {
    try {
        VideoConverter::convert(source, output, *VideoConversionPlan::make(option), {}, {}, pool);
    } catch (const MuxError& error) {
        return error;
    } catch (const std::exception& error) {
        ADD_FAILURE() << "unexpected error: " << error.what();
        return MuxError(MuxError::Case::cancelled);
    }
    ADD_FAILURE() << "converted " << source;
    return MuxError(MuxError::Case::cancelled);
}

TEST(VideoConverter, RastersTheEncoderRefusesNameTheRaster) {
    setLanguageOverride("en");
    TempDir dir;
    auto odd = movie("prores_ks", 1919, 1081, "25", 1);
    odd.pixelFormat = "yuv444p10le";
    testing::makeMediaFixture(dir / "odd.mov", odd);
    const auto before = namesIn(dir.path());
    const std::string raster = "1919\u00D71081";
    auto proRes = conversionFailure(dir / "odd.mov", dir / "prores.mov", VideoOption::proRes422Original);
    EXPECT_EQ(proRes.message(), localizedFormat("error.video.rasterProResEvenWidth", {raster}));
    auto h264 = conversionFailure(dir / "odd.mov", dir / "h264.mov", VideoOption::h2304);
    EXPECT_EQ(h264.message(), localizedFormat("error.video.rasterUnsupported", {raster}));
    EXPECT_EQ(namesIn(dir.path()), before);
}

TEST(VideoConverter, ContainersFollowTheExtensionAndRefuseWhatTheyCannotHold) {
    setLanguageOverride("en");
    TempDir dir;
    auto aac = withSound(movie("libx264", 64, 48, "25", 5), "aac", 9600);
    aac.timecode = "01:00:00:00";
    testing::makeMediaFixture(dir / "aac.mov", aac);
    testing::makeMediaFixture(dir / "pcm.mov", withSound(movie("libx264", 64, 48, "25", 5), "pcm_s16le", 9600));
    const auto plan = *VideoConversionPlan::make(VideoOption::h720);

    VideoConverter::convert(dir / "aac.mov", dir / "out.MP4", plan, {});
    auto mp4 = testing::probeMedia(dir / "out.MP4");
    EXPECT_EQ(mp4["format"]["tags"].value("major_brand", ""), "isom");
    EXPECT_EQ(testing::packetDigests(dir / "out.MP4", "a:0"), testing::packetDigests(dir / "aac.mov", "a:0"));
    EXPECT_EQ(testing::streamField(mp4, "data", 0, "tags.timecode"), "01:00:00:00");

    // M4V carries no timecode track; the picture and sound still go.
    VideoConverter::convert(dir / "aac.mov", dir / "out.m4v", plan, {});
    auto m4v = testing::probeMedia(dir / "out.m4v");
    EXPECT_EQ(m4v["format"]["tags"].value("major_brand", ""), "M4V ");
    EXPECT_EQ(testing::streamField(m4v, "data", 0, "index"), "");
    EXPECT_EQ(testing::packetDigests(dir / "out.m4v", "a:0"), testing::packetDigests(dir / "aac.mov", "a:0"));

    const auto before = namesIn(dir.path());
    auto refused = conversionFailure(dir / "pcm.mov", dir / "pcm.mp4", VideoOption::h720);
    EXPECT_EQ(refused.message(), localized("error.mux.untouchedAudioIncompatible"));
    EXPECT_EQ(namesIn(dir.path()), before);

    // An existing output is replaced.
    testing::writeText(dir / "existing.mov", "old");
    VideoConverter::convert(dir / "pcm.mov", dir / "existing.mov", plan, {});
    EXPECT_EQ(testing::streamField(testing::probeMedia(dir / "existing.mov"), "video", 0, "codec_name"), "h264");
}

TEST(VideoConverter, DamagedAndUnsuitableSourcesEndInTheirErrors) {
    setLanguageOverride("en");
    TempDir dir;
    MediaIO::Pool pool(2);
    auto recipe = withSound(movie("libx264", 64, 48, "25", 25), "pcm_s16le", 48000);
    // The index first, so a cut file still opens; one encoder thread, so that the
    // damaged bytes below fall on the same frames whatever the machine.
    recipe.videoExtra = {"-movflags", "+faststart", "-threads", "1"};
    testing::makeMediaFixture(dir / "good.mov", recipe);
    const auto size = std::filesystem::file_size(dir / "good.mov");
    testing::truncateCopy(dir / "good.mov", dir / "truncated.mov", size * 2 / 3);
    std::filesystem::copy_file(dir / "good.mov", dir / "corrupt.mov");
    testing::corruptBytes(dir / "corrupt.mov", size / 2, 4000);
    auto sound = FixtureRecipe{};
    testing::makeMediaFixture(dir / "sound.mov", sound);
    testing::writeText(dir / "text.mov", "not a movie");
    ASSERT_EQ(::mkfifo((dir / "pipe.mov").c_str(), 0600), 0);

    struct Case {
        const char* source;
        VideoOption option;
        MuxError::Case expected;
        std::string message;  // checked when not empty
    };
    const Case cases[] = {
        {"truncated.mov", VideoOption::h720, MuxError::Case::readerFailed, ""},
        {"corrupt.mov", VideoOption::h720, MuxError::Case::readerFailed, ""},
        {"sound.mov", VideoOption::h720, MuxError::Case::noVideoTrack, ""},
    };
    const auto before = namesIn(dir.path());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.source);
        auto error = conversionFailure(dir / c.source, dir / "out.mov", c.option, pool);
        EXPECT_EQ(error.errorCase(), c.expected);
        if (!c.message.empty()) {
            EXPECT_EQ(error.message(), c.message);
        }
        EXPECT_EQ(namesIn(dir.path()), before);
        EXPECT_TRUE(lanesBack(pool));
    }
    // Files that are no media at all, or no file: the opening error itself, at once.
    for (const char* name : {"text.mov", "pipe.mov", "missing.mov"}) {
        SCOPED_TRACE(name);
        auto started = std::chrono::steady_clock::now();
        EXPECT_THROW(VideoConverter::convert(dir / name, dir / "out.mov",
                                             *VideoConversionPlan::make(VideoOption::h720), {}, {}, pool),
                     MediaError);
        EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
        EXPECT_EQ(namesIn(dir.path()), before);
    }
}

TEST(VideoConverter, CancellationAtEachStageLeavesNothing) {
    TempDir dir;
    MediaIO::Pool pool(2);
    testing::makeMediaFixture(dir / "source.mov", withSound(movie("libx264", 64, 48, "25", 25), "pcm_s16le", 48000));
    const auto plan = *VideoConversionPlan::make(VideoOption::proRes422Original);
    const auto before = namesIn(dir.path());

    std::stop_source early;
    early.request_stop();
    EXPECT_THROW(VideoConverter::convert(dir / "source.mov", dir / "out.mov", plan, {}, early.get_token(), pool),
                 CancellationError);

    // While waiting for lanes.
    auto held = pool.acquire(2);
    std::stop_source waiting;
    auto conversion = std::async(std::launch::async, [&] {
        VideoConverter::convert(dir / "source.mov", dir / "out.mov", plan, {}, waiting.get_token(), pool);
    });
    for (auto until = std::chrono::steady_clock::now() + 10s; pool.waitingCount() == 0;) {
        ASSERT_LT(std::chrono::steady_clock::now(), until);
        std::this_thread::sleep_for(2ms);
    }
    waiting.request_stop();
    EXPECT_THROW(conversion.get(), CancellationError);
    pool.release(held);

    // While pumping: at the first picture, and at the last one before finishing.
    for (double at : {0.0, 0.95}) {
        SCOPED_TRACE(at);
        std::stop_source pumping;
        auto progress = [&](double fraction) {
            if (fraction >= at) pumping.request_stop();
        };
        try {
            VideoConverter::convert(dir / "source.mov", dir / "out.mov", plan, progress, pumping.get_token(), pool);
            ADD_FAILURE() << "not cancelled";
        } catch (const MuxError& error) {
            EXPECT_EQ(error.errorCase(), MuxError::Case::cancelled);
        }
        EXPECT_EQ(namesIn(dir.path()), before);
        EXPECT_TRUE(lanesBack(pool));
    }
}

TEST(VideoConverter, ManySoundTracksShareFewLanes) {
    TempDir dir;
    MediaIO::Pool pool(2);
    testing::makeMediaFixture(dir / "picture.mov", movie("libx264", 64, 48, "25", 25));
    std::vector<std::string> args{"-i", (dir / "picture.mov").string()};
    for (int i = 0; i < 4; ++i)
        args.insert(args.end(), {"-f", "lavfi", "-i", "sine=frequency=" + std::to_string(300 + 100 * i) + ":duration=1:sample_rate=48000"});
    args.insert(args.end(), {"-map", "0:v"});
    for (int i = 1; i <= 4; ++i) args.insert(args.end(), {"-map", std::to_string(i) + ":a"});
    args.insert(args.end(), {"-c:v", "copy", "-c:a", "pcm_s24le", (dir / "four.mov").string()});
    ASSERT_TRUE(testing::runFFmpeg(args));

    VideoConverter::convert(dir / "four.mov", dir / "out.mov", *VideoConversionPlan::make(VideoOption::h720), {}, {},
                            pool);
    const auto sound = testing::packetDigests(dir / "four.mov", "a");
    EXPECT_EQ(std::count_if(sound.begin(), sound.end(), [](const std::string& line) { return line.rfind("3,", 0) == 0; }),
              47);  // every track is there, 1 s each
    EXPECT_EQ(testing::packetDigests(dir / "out.mov", "a"), sound);
    EXPECT_TRUE(lanesBack(pool));
}

}  // namespace
}  // namespace tarvello
