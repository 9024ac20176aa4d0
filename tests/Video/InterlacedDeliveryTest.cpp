/*
 * Builds striped interlaced movies with ffmpeg, converts them with VideoConverter and judges each
 * result by its stated field order and by the brightness of its rows. Each test runs the same
 * path: a source is made, the convert callback gathers the notes, and expectDelivery compares file
 * and notes with the outcome the test's table or option list expects. The DNx tests also look into
 * the packets, to tell a copy from a fresh encode. Outputs reuse a few file names inside one
 * temporary folder, so they are removed after each round.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Platform/Localization/Localization.h"
#include "Platform/Media/MediaAsset.h"
#include "Tarvello/Media/Video/VideoConverter.h"
#include "MovieRecipes.h"
#include "support/MediaFixtures.h"
#include "support/TempDir.h"

// Interlaced sources of every broadcast raster, top and bottom field first,
// through each master road: the order the written file states, as ffprobe,
// mediainfo and our own probe read it, and what its pictures hold.
namespace tarvello {
namespace {

using testing::FixtureRecipe;
using testing::TempDir;
using testing::movie;

// The rate is text because it goes to ffmpeg as written: "30000/1001" is the exact fraction, which
// a decimal would only approach. The name serves both as file name and as label in failure
// messages.
struct InterlacedSource {
    const char* name;
    int width, height;
    const char* rate;
    FieldOrder order;
};

// The tests pick entries by height, except one that takes index 3 directly and needs 1080 lines,
// 30000/1001 and bottom first there. Add new entries at the end, or adjust that index.
const InterlacedSource kInterlacedSources[] = {
    {"1080i50-tff", 1920, 1080, "25", FieldOrder::topFirst},
    {"1080i50-bff", 1920, 1080, "25", FieldOrder::bottomFirst},
    {"1080i5994-tff", 1920, 1080, "30000/1001", FieldOrder::topFirst},
    {"1080i5994-bff", 1920, 1080, "30000/1001", FieldOrder::bottomFirst},
    {"576i-tff", 720, 576, "25", FieldOrder::topFirst},
    {"576i-bff", 720, 576, "25", FieldOrder::bottomFirst},
    {"480i-tff", 720, 480, "30000/1001", FieldOrder::topFirst},
    {"480i-bff", 720, 480, "30000/1001", FieldOrder::bottomFirst},
};

// Even rows white, odd rows black, coded as fields in the given order: a woven
// picture stays striped, one deinterlaced from its first field is all white
// (top first) or all black (bottom first).
std::filesystem::path makeInterlacedSource(const std::filesystem::path& dir, const InterlacedSource& source) {
    FixtureRecipe recipe = movie("prores_ks", source.width, source.height, source.rate, 2);
    // Row 0 gives mod 0 and so luma 235, row 1 gives 1 and so 16. The commas inside mod and if are
    // escaped so that the filter graph doesn't take them for the end of the filter. setfield only
    // marks the frames with an order and moves no rows, so both orders start from the same
    // picture.
    recipe.videoFilter = std::string("geq=lum='if(mod(Y\\,2)\\,16\\,235)':cb=128:cr=128,setfield=") +
                         (source.order == FieldOrder::topFirst ? "tff" : "bff");
    // Without this flag the encoder would code whole frames, and the order set by the filter would
    // have no fields to describe.
    recipe.videoExtra = {"-flags", "+ildct"};
    recipe.pixelFormat = "yuv422p10le";
    const auto path = dir / (std::string(source.name) + ".mov");
    testing::makeMediaFixture(path, recipe);
    return path;
}

// Whether ffprobe decodes the first picture as interlaced, and top field first.
std::pair<bool, bool> decodedFields(const std::filesystem::path& path) {
    // The read interval stops after one packet, so a long file costs no more than a short one. The
    // answer is two flags in one line: "1,1" is interlaced with the top field first, "1,0"
    // interlaced with the bottom field first, "0,0" progressive.
    const auto run = testing::runTool({testing::ffprobeTool().string(), "-v", "error", "-select_streams", "v:0",
                                       "-read_intervals", "%+#1", "-show_entries",
                                       "frame=interlaced_frame,top_field_first", "-of", "csv=p=0", path.string()});
    EXPECT_EQ(run.exitCode, 0) << run.output;
    // The first test is a "starts with" on the interlaced flag, the second looks for a 1 after the
    // comma, which is the top field flag.
    return {run.output.rfind("1,", 0) == 0, run.output.find(",1") != std::string::npos};
}

// With fields the output must still be striped and come without a note. Deinterlaced means both
// row parities have the same brightness, and exactly one note says which field was kept.
enum class Outcome { fields, deinterlaced };

// Checks one converted file against the source it came from. Width and height are those of the
// output and matter only where it was scaled; zero stands for the source's own size. The name goes
// only into the trace that labels failures.
void expectDelivery(const std::filesystem::path& output, const InterlacedSource& source, Outcome outcome,
                    const std::vector<std::string>& notes, const char* name, int width = 0, int height = 0) {
    SCOPED_TRACE(std::string(source.name) + " into " + name);
    const bool top = source.order == FieldOrder::topFirst;
    const bool mxf = output.extension() == ".mxf";
    const auto probe = testing::probeMedia(output);
    const std::string codec = testing::streamField(probe, "video", 0, "codec_name");
    const std::string fieldOrder = testing::streamField(probe, "video", 0, "field_order");
    const std::string scan = testing::mediaInfoField(output, "Video;%ScanType%|%ScanOrder%");
    // The product's own probe is asked as well as the outside tools, so a mistake shared by writer
    // and reader still shows. The track is dereferenced unchecked: the output must have a video
    // track.
    const auto ours = MediaAsset::probe(output).firstTrack(TrackKind::video)->fieldOrder;
    const auto [interlaced, topFirst] = decodedFields(output);
    const auto [even, odd] = testing::rowLuma(output, width ? width : source.width, height ? height : source.height);
    if (outcome == Outcome::fields) {
        EXPECT_TRUE(notes.empty());
        EXPECT_EQ(ours, source.order);
        EXPECT_TRUE(interlaced);
        EXPECT_EQ(topFirst, top);
        // The MXF reader names the field stored first, then the one shown
        // first; QuickTime's readers name the one shown first.
        if (mxf)
            EXPECT_EQ(fieldOrder, top ? "tt" : "tb");
        else
            EXPECT_NE(std::string(top ? "tt tb" : "bb bt").find(fieldOrder), std::string::npos) << fieldOrder;
        // Needed beside the search above, because find reports position 0 for an empty string, and
        // a file stating no order would pass.
        EXPECT_EQ(fieldOrder.size(), 2u) << fieldOrder;
        // MediaInfo names interlaced H.264 by its coding, MBAFF, where it calls the other codecs
        // Interlaced. The order after the bar reads the same for all.
        EXPECT_EQ(scan, std::string(codec == "h264" ? "MBAFF|" : "Interlaced|") + (top ? "TFF" : "BFF"));
        // Woven rows stay near 235 and 16. Had the two fields been blended, both averages would
        // lie near 125 and fail both limits.
        EXPECT_GT(even, 200);
        EXPECT_LT(odd, 40);
    } else {
        // Comparing the whole list also catches a note given twice or a second, unrelated one.
        EXPECT_EQ(notes, std::vector<std::string>{localized(top ? "video.note.deinterlacedTopFirst"
                                                                : "video.note.deinterlacedBottomFirst")});
        EXPECT_FALSE(isInterlaced(ours));
        EXPECT_FALSE(interlaced);
        EXPECT_EQ(scan, "Progressive|");
        // QuickTime states no order for whole DNx frames.
        EXPECT_TRUE(fieldOrder == "progressive" || (codec == "dnxhd" && !mxf && fieldOrder.empty())) << fieldOrder;
        // Both parities must fall on the same side of 200. Top first keeps the even, white rows,
        // so both are bright; bottom first keeps the odd, black rows, so both are dark.
        EXPECT_EQ(even > 200, top) << even;
        EXPECT_EQ(odd > 200, top) << odd;
    }
}

TEST(InterlacedDelivery, DNxKeepsFieldsWhereItCodesThemAndDeinterlacesWithANoteElsewhere) {
    TempDir dir;
    for (const auto& source : kInterlacedSources) {
        const auto input = makeInterlacedSource(dir.path(), source);
        const bool hd = source.height == 1080;
        struct Road {
            VideoOption option;
            const char* output;
            Outcome outcome;
        } roads[] = {
            // Interlaced DNxHD is 1080i only.
            {VideoOption::dnxhdMXFOriginal, "out.mxf", hd ? Outcome::fields : Outcome::deinterlaced},
            {VideoOption::dnxhdMOVOriginal, "out.mov", hd ? Outcome::fields : Outcome::deinterlaced},
        };
        // Each source takes both roads, so every 1080 source must keep its fields in MXF and in
        // QuickTime, and every smaller one must lose them in both with a note.
        for (const auto& road : roads) {
            const auto output = dir / road.output;
            std::vector<std::string> notes;
            VideoConverter::convert(input, output, *VideoConversionPlan::make(road.option), {}, {}, MediaIO::pool(),
                                    [&](const std::string& note) { notes.push_back(note); });
            expectDelivery(output, source, road.outcome, notes, road.output);
            if (road.outcome == Outcome::fields) {
                // Reading with at(0) makes a file without packets fail the test by an exception
                // instead of reading past the end.
                EXPECT_EQ(testing::dnxCompressionID(testing::readDNxPackets(output).at(0)), 1242);
            }
            std::filesystem::remove(output);
        }
    }
}

// The order goes into the MXF header beside what else it describes: sound,
// a start timecode and the colour.
TEST(InterlacedDelivery, BottomFirstMXFWithSoundTimecodeAndColourKeepsItsOrder) {
    TempDir dir;
    const InterlacedSource& source = kInterlacedSources[3];  // 1080i59.94, bottom first
    // Each round differs only in sample size, to show that the sound's description in the header
    // disturbs neither the field order nor the timecode.
    for (const int bits : {16, 24}) {
        FixtureRecipe recipe = movie("prores_ks", source.width, source.height, source.rate, 2);
        recipe.videoFilter = "geq=lum='if(mod(Y\\,2)\\,16\\,235)':cb=128:cr=128,setfield=bff,"
                             "setparams=color_primaries=bt709:color_trc=bt709:colorspace=bt709";
        // The filter above marks the frames with the colour, these options tell the encoder the
        // same, so frames and stream agree on bt709.
        recipe.videoExtra = {"-flags", "+ildct", "-color_primaries", "bt709", "-color_trc", "bt709", "-colorspace",
                             "bt709"};
        recipe.pixelFormat = "yuv422p10le";
        // The semicolon marks drop-frame counting, which belongs to the 30000/1001 rate; the check
        // further down expects it back unchanged.
        recipe.timecode = "10:00:00;00";
        recipe.audioCodec = bits == 16 ? "pcm_s16le" : "pcm_s24le";
        recipe.frames = 3203;
        const auto input = dir / "source.mov";
        testing::makeMediaFixture(input, recipe);
        const auto output = dir / "out.mxf";
        std::vector<std::string> notes;
        VideoConverter::convert(input, output, *VideoConversionPlan::make(VideoOption::dnxhdMXFOriginal), {}, {},
                                MediaIO::pool(), [&](const std::string& note) { notes.push_back(note); });
        expectDelivery(output, source, Outcome::fields, notes, bits == 16 ? "MXF, 16 bits" : "MXF, 24 bits");
        const auto probe = testing::probeMedia(output);
        EXPECT_EQ(testing::streamField(probe, "audio", 0, "bits_per_sample"), std::to_string(bits));
        EXPECT_EQ(testing::streamField(probe, "video", 0, "color_primaries"), "bt709");
        // Eleven characters are one whole timecode, "10:00:00;00"; whatever MediaInfo adds after
        // it is ignored.
        EXPECT_EQ(testing::mediaInfoField(output, "Other;%TimeCode_FirstFrame%").substr(0, 11), "10:00:00;00");
        std::filesystem::remove(output);
        std::filesystem::remove(input);
    }
}

// Interlaced DNx frames copied from one file into another keep the order their
// container states; decoded, they keep their fields at their height and are
// deinterlaced, with a note, where they are scaled.
TEST(InterlacedDelivery, DNxSourcesKeepTheirFieldOrder) {
    TempDir dir;
    for (const auto& source : kInterlacedSources) {
        if (source.height != 1080) continue;
        const bool pal = std::string(source.rate) == "25";
        const auto master = dir / "master.mxf";
        // The master is itself a converted file, so its order is the one our MXF writer stated.
        // Its name is the same for each source and it isn't removed, so every conversion has to
        // replace the master of the round before.
        VideoConverter::convert(makeInterlacedSource(dir.path(), source), master,
                                *VideoConversionPlan::make(VideoOption::dnxhdMXFOriginal), {});
        struct Road {
            VideoOption option;
            const char* output;
            Outcome outcome;
            int width, height;
        } roads[] = {
            {VideoOption::dnxhdMXFOriginal, "out.mxf", Outcome::fields, 1920, 1080},
            {VideoOption::dnxhdMOVOriginal, "out.mov", Outcome::fields, 1920, 1080},
            // At 25 frames from 29.97 the frames are decoded and coded again.
            {VideoOption::dnxhdMXFHD25, "out.mxf", Outcome::fields, 1920, 1080},
            {VideoOption::dnxhdMOVHD25, "out.mov", Outcome::fields, 1920, 1080},
            {VideoOption::proRes422Original, "out.mov", Outcome::fields, 1920, 1080},
            {VideoOption::h1080, "out.mp4", Outcome::fields, 1920, 1080},
            {VideoOption::h720, "out.mp4", Outcome::deinterlaced, 1280, 720},
        };
        for (const auto& road : roads) {
            // These two options matter only for the 30000/1001 sources, where the change of rate
            // forces a new encode. That is why their packets are not compared with the master's
            // below, and the compression ID is checked instead.
            const bool hd25 = road.option == VideoOption::dnxhdMXFHD25 || road.option == VideoOption::dnxhdMOVHD25;
            if (hd25 && pal) continue;  // copied, as the originals are
            const auto output = dir / road.output;
            std::vector<std::string> notes;
            VideoConverter::convert(master, output, *VideoConversionPlan::make(road.option), {}, {}, MediaIO::pool(),
                                    [&](const std::string& note) { notes.push_back(note); });
            // The temporary string lives until the call returns, so the pointer from c_str() stays
            // valid inside expectDelivery.
            expectDelivery(output, source, road.outcome, notes, std::string(rawValue(road.option)).c_str(),
                           road.width, road.height);
            if (VideoConversionPlan::isDNx(VideoConversionPlan::make(road.option)->codec) && !hd25) {
                // Equal packets prove that nothing was decoded on the way, even from MXF into
                // QuickTime.
                EXPECT_EQ(testing::readDNxPackets(output), testing::readDNxPackets(master)) << "copied as they are";
            }
            if (hd25) {
                EXPECT_EQ(testing::dnxCompressionID(testing::readDNxPackets(output).at(0)), 1242);
            }
            std::filesystem::remove(output);
        }
    }
}

TEST(InterlacedDelivery, ProResAndH264KeepTheFieldsInTheirOrder) {
    TempDir dir;
    for (const auto& source : kInterlacedSources) {
        const auto input = makeInterlacedSource(dir.path(), source);
        // ProRes takes every raster. H.264 joins only where an option has the source's height, so
        // no scaling forces a deinterlace: the 1080 and 480 sources run twice, the 576 ones once.
        std::vector<VideoOption> options{VideoOption::proRes422Original};
        // H.264 at the picture's own height.
        if (source.height == 1080) options.push_back(VideoOption::h1080);
        if (source.height == 480) options.push_back(VideoOption::h480);
        for (const auto option : options) {
            // One name serves ProRes and H.264 alike, so the file must be gone before the next
            // option is converted.
            const auto output = dir / "out.mov";
            std::vector<std::string> notes;
            VideoConverter::convert(input, output, *VideoConversionPlan::make(option), {}, {}, MediaIO::pool(),
                                    [&](const std::string& note) { notes.push_back(note); });
            expectDelivery(output, source, Outcome::fields, notes, std::string(rawValue(option)).c_str());
            std::filesystem::remove(output);
        }
    }
}

}  // namespace
}  // namespace tarvello
