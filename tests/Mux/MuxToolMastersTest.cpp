#include <gtest/gtest.h>

#include "MuxTestSupport.h"
#include "Platform/Media/PictureDecodeCheck.h"
#include "Tarvello/Jobs/OutputDelivery/OutputValidation.h"

namespace tarvello {
namespace {

namespace fs = std::filesystem;

// A master as a real tool writes it: made by ffmpeg from `source` with
// `coding`, then, where `cutAt` is set, cut from there by ffmpeg's stream copy
// (which starts at the key picture before the cut and hides what lies before
// it with an edit list, as trims and smart exports do).
struct ToolMaster {
    const char* name;
    std::string source;
    std::vector<std::string> coding;
    const char* cutAt = nullptr;
    // Its rate is none MXF has: refused there for it, by name.
    bool noMXFRate = false;
    // How long the cut lasts, where it ends inside a picture too.
    const char* cutFor = nullptr;
};

const std::string movingPicture = "testsrc2=s=256x144:r=25:d=6";
const std::vector<std::string> avcCoding = {"-c:v", "libx264", "-pix_fmt", "yuv420p", "-g", "25"};
const std::vector<std::string> hevcCoding = {"-c:v", "libx265", "-pix_fmt", "yuv420p", "-tag:v", "hvc1",
                                             "-x265-params", "keyint=25:log-level=error"};
const std::vector<std::string> mpeg2Coding = {"-c:v", "mpeg2video", "-bf", "2", "-g", "12", "-b:v", "2M"};
std::vector<std::string> x264With(const char* parameters) {
    return {"-c:v", "libx264", "-pix_fmt", "yuv420p", "-x264-params", parameters};
}
std::vector<std::string> x265With(const std::string& parameters) {
    return {"-c:v", "libx265", "-pix_fmt", "yuv420p", "-tag:v", "hvc1", "-x265-params", parameters + ":log-level=error"};
}
std::string firstPictures(int count) {
    return "testsrc2=s=256x144:r=25:d=" + std::to_string(count * 0.04);
}

const ToolMaster toolMasters[] = {
    {"avc-cut.mp4", movingPicture, avcCoding, "1.3"},
    {"avc-cut.mov", movingPicture, avcCoding, "1.3"},
    // x265's groups are open: the first pictures shown lead the key picture
    // the cut starts from, and are hidden by the edit with it.
    {"hevc-cut.mp4", movingPicture, hevcCoding, "1.3"},
    {"hevc-cut.mov", movingPicture, hevcCoding, "1.3"},
    // Cut at both ends, the last picture's sample ends where the edit does.
    // (Cut so, B pictures after the last one shown are left out: a gap.)
    {"avc-cut-both.mov", movingPicture, avcCoding, "1.3", false, "3.13"},
    {"avc-cut-both.mp4", movingPicture, x264With("bframes=0:keyint=25"), "1.3", false, "3.13"},
    {"hevc-cut-both.mov", movingPicture, x265With("bframes=0:keyint=25"), "1.3", false, "3.13"},
    {"mpeg2-cut.mov", movingPicture, mpeg2Coding, "1.3"},
    {"mpeg2-cut.mp4", movingPicture, mpeg2Coding, "1.3"},
    {"hdv-cut.mov", "testsrc2=s=1440x1080:r=25:d=3",
     {"-vf", "setfield=tff", "-c:v", "mpeg2video", "-flags", "+ildct+ilme", "-top", "1", "-pix_fmt", "yuv420p",
      "-bf", "2", "-g", "12", "-tag:v", "xdv3", "-b:v", "25M"},
     "1.3"},
    {"avc-open-gop.mp4", movingPicture, x264With("open-gop=1:keyint=25:bframes=3")},
    {"hevc-open-gop.mov", movingPicture, x265With("open-gop=1:keyint=25")},
    {"mpeg2-open-gop.mov", movingPicture, mpeg2Coding},
    {"avc-intra-refresh.mov", movingPicture, x264With("intra-refresh=1:keyint=25")},
    {"avc-intra-refresh.mp4", movingPicture, x264With("intra-refresh=1:keyint=25")},
    {"avc-pyramid.mp4", movingPicture, x264With("b-pyramid=normal:bframes=5:keyint=25")},
    {"hevc-pyramid.mp4", movingPicture, x265With("bframes=7:b-pyramid=1:keyint=25")},
    {"avc-1.mp4", firstPictures(1), avcCoding},
    {"avc-2.mov", firstPictures(2), avcCoding},
    {"avc-3.mp4", firstPictures(3), avcCoding},
    {"hevc-1.mov", firstPictures(1), hevcCoding},
    {"hevc-2.mp4", firstPictures(2), hevcCoding},
    {"hevc-3.mov", firstPictures(3), hevcCoding},
    // One picture shown for ten seconds.
    {"still.mp4", "color=c=gray:s=256x144:r=0.1:d=10", avcCoding, nullptr, true},
};

fs::path makeToolMaster(const fs::path& dir, const ToolMaster& master) {
    const fs::path made = dir / (master.cutAt ? std::string("whole-") + master.name : std::string(master.name));
    std::vector<std::string> making = {"-f", "lavfi", "-i", master.source};
    making.insert(making.end(), master.coding.begin(), master.coding.end());
    making.push_back(made.string());
    EXPECT_TRUE(testing::runFFmpeg(making)) << master.name;
    if (!master.cutAt) return made;
    std::vector<std::string> cutting = {"-ss", master.cutAt, "-i", made.string(), "-c", "copy"};
    if (master.cutFor) cutting.insert(cutting.end(), {"-t", master.cutFor});
    cutting.push_back((dir / master.name).string());
    EXPECT_TRUE(testing::runFFmpeg(cutting));
    return dir / master.name;
}

// The check publication makes of a written movie, as a job's movie meets it.
void expectPublished(const fs::path& movie) {
    MediaValidationContract contract;
    contract.requiresAudio = true;
    contract.requiresVideo = true;
    try {
        OutputTransaction::validateOutput(movie, contract);
    } catch (const std::exception& error) {
        ADD_FAILURE() << "not published: " << error.what();
    }
}

using MastersAsToolsWriteThem = testing::EnglishTableCase<ToolMaster>;

// Each master decodes whole with ffmpeg without a word; laid with a longer mix
// on every road that copies or extends its pictures, it is refused on none,
// the movie decodes to its end and publication takes it; into DNx MXF its
// one rate is kept, without a word of it changing.
TEST_P(MastersAsToolsWriteThem, GoOnEveryCopyingRoadAndArePublished) {
    const ToolMaster& master = GetParam();
    const fs::path path = makeToolMaster(dir.path(), master);
    ASSERT_EQ(testing::decodingComplaints(path), "");
    EXPECT_EQ(undecodablePictureAt(path), std::nullopt);
    const double seconds = std::stod(testing::streamField(testing::probeMedia(path), "video", 0, "duration"));
    testing::writeSineWav(dir / "mix.wav", 48000, 2, std::int64_t((seconds + 0.5) * 48000), -20, 997);
    for (const auto& road : testing::copyingRoads()) {
        SCOPED_TRACE(road.output);
        const fs::path out = dir / road.output;
        if (master.noMXFRate && out.extension() == ".mxf") {
            const auto text = testing::refusalOf([&] { testing::layMixInto(path, dir / "mix.wav", out, road); });
            EXPECT_TRUE(testing::isTextOf(text, "error.mxf.frameRateUnsupported")) << text;
            continue;
        }
        const auto laid = testing::laidIn(path, dir / "mix.wav", out, road);
        if (!laid) continue;
        const std::vector<std::string>& notes = *laid;
        // Each master keeps one rate: none is conformed to one.
        EXPECT_EQ(testing::notesOf(notes, "video.note.mxfRateConformed"), 0) << ::testing::PrintToString(notes);
        EXPECT_EQ(testing::decodingComplaints(out), "");
        expectPublished(out);
        fs::remove(out);
    }
}

INSTANTIATE_TEST_SUITE_P(Masters, MastersAsToolsWriteThem, ::testing::ValuesIn(toolMasters),
                         testing::caseNameOf<ToolMaster>);

}  // namespace
}  // namespace tarvello
