#include <gtest/gtest.h>

#include <sstream>

#include "MuxTestSupport.h"
#include "Video/MovieRecipes.h"
#include "Platform/Localization/Localization.h"
#include "Tarvello/Media/Video/VideoConverter.h"
#include "support/NoteKeys.h"
#include "support/TempDir.h"

namespace tarvello {
namespace {

namespace fs = std::filesystem;
using namespace PassthroughMuxer;
using testing::TempDir;

AudioConversionPlan pcm24() {
    AudioConversionPlan plan;
    plan.codec = AudioConversionPlan::Codec::pcm();
    plan.pcmBitDepth = 24;
    return plan;
}

// One road a master takes into a movie with its mix.
struct Road {
    const char* output;
    std::optional<LengthResolution> resolution;
    std::optional<VideoConversionPlan::Codec> codec;
};

const Road everyRoad[] = {
    {"copied.mov", std::nullopt, std::nullopt},
    {"black.mov", LengthResolution::extendWithBlack(), std::nullopt},
    {"held.mov", LengthResolution::freezeLastFrame(), std::nullopt},
    {"dnx.mov", LengthResolution::extendWithBlack(), VideoConversionPlan::Codec::dnxhdMOV},
    {"dnx.mxf", LengthResolution::extendWithBlack(), VideoConversionPlan::Codec::dnxhdMXF},
};

// Lays `mix` into `master` by the road; the notes the job is told.
std::vector<std::string> layInto(const fs::path& master, const fs::path& mix, const fs::path& output, const Road& road) {
    std::optional<VideoConversionPlan> plan;
    if (road.codec) {
        plan.emplace();
        plan->codec = *road.codec;
    }
    std::vector<std::string> notes;
    MediaIO::Pool pool(2);
    struct WaitForLanes {
        MediaIO::Pool& pool;
        ~WaitForLanes() { testing::lanesReturned(pool); }
    } waitForLanes{pool};
    SoundCeiling ceiling;
    ceiling.note = [&notes](const std::string& text) { notes.push_back(text); };
    mux(master, mix, output, pcm24(), plan, road.resolution, 0, {}, {}, {}, pool, ceiling);
    return notes;
}

// What ffmpeg says when it decodes the whole movie, stopping at the first
// error; empty when every picture and sample decodes.
std::string decodingComplaints(const fs::path& movie) {
    const auto run = testing::runTool({testing::ffmpegTool().string(), "-hide_banner", "-nostdin", "-v", "error",
                                       "-xerror", "-i", movie.string(), "-f", "null", "-"},
                                      std::chrono::seconds(120));
    return run.exitCode == 0 ? run.output : "exit " + std::to_string(run.exitCode) + ": " + run.output.substr(0, 400);
}

class MuxMasterCodecs : public ::testing::Test {
protected:
    void SetUp() override { setLanguageOverride("en"); }
    void TearDown() override { setLanguageOverride(""); }
    fs::path sine(double seconds, const std::string& name = "mix.wav") {
        testing::writeSineWav(dir / name, 48000, 2, std::int64_t(seconds * 48000), -20, 997);
        return dir / name;
    }
    TempDir dir;
};

// H.264 and HEVC masters of every profile, depth and chroma a camera or an
// encoder writes, long-GOP with their configuration records, QuickTime and
// MPEG-4: laid with a longer mix on every road that copies or extends them,
// the movie decodes to its end, its picture keeps the master's sample entry,
// profile and pixel format as ffprobe and mediainfo read them, and the DNx
// roads convert it. 10-bit 4:2:2 at 720p and 1080p and 10-bit 4:2:0 at 960x720
// are the rasters at which the QuickTime muxer writes AVC-Intra entries
// without an 'avcC' of its own accord.
TEST_F(MuxMasterCodecs, EveryH264AndHEVCMasterDecodesOnEveryRoadWithItsOwnSampleEntry) {
    struct Master {
        const char* name;
        const char* codec;
        const char* pixelFormat;
        int width, height;
        std::vector<std::string> extra;
    } masters[] = {
        {"avc-422-10-720p.mov", "libx264", "yuv422p10le", 1280, 720, {"-tag:v", "avc1", "-strict", "-1"}},
        {"avc-420-8.mov", "libx264", "yuv420p", 256, 144, {}},
        {"avc-422-10-1080p.mp4", "libx264", "yuv422p10le", 1920, 1080, {}},
        {"avc-444-8.mov", "libx264", "yuv444p", 256, 144, {}},
        {"avc-420-10-960.mov", "libx264", "yuv420p10le", 960, 720, {"-tag:v", "avc1", "-strict", "-1"}},
        {"avc-420-10.mp4", "libx264", "yuv420p10le", 256, 144, {}},
        {"hevc-420-8.mov", "libx265", "yuv420p", 256, 144, {"-tag:v", "hvc1"}},
        {"hevc-420-10.mp4", "libx265", "yuv420p10le", 256, 144, {"-tag:v", "hvc1"}},
        {"hevc-422-10.mov", "libx265", "yuv422p10le", 256, 144, {"-tag:v", "hvc1"}},
        {"hevc-444-8.mov", "libx265", "yuv444p", 256, 144, {"-tag:v", "hev1"}},
    };
    const auto mix = sine(0.8);
    for (const auto& master : masters) {
        auto recipe = testing::movie(master.codec, master.width, master.height, "25", 10);
        recipe.pixelFormat = master.pixelFormat;
        recipe.audioCodec.clear();
        recipe.videoExtra = {"-preset", "ultrafast", "-g", "5"};
        recipe.videoExtra.insert(recipe.videoExtra.end(), master.extra.begin(), master.extra.end());
        const auto path = dir / master.name;
        testing::makeMediaFixture(path, recipe);
        ASSERT_EQ(decodingComplaints(path), "") << master.name;
        const auto probe = testing::probeMedia(path);
        const std::string entry = testing::streamField(probe, "video", 0, "codec_tag_string");
        const std::string profile = testing::streamField(probe, "video", 0, "profile");
        ASSERT_TRUE(entry == "avc1" || entry == "hvc1" || entry == "hev1") << master.name << " " << entry;
        for (const auto& road : everyRoad) {
            SCOPED_TRACE(std::string(master.name) + " into " + road.output);
            const auto out = dir / road.output;
            try {
                layInto(path, mix, out, road);
            } catch (const std::exception& error) {
                ADD_FAILURE() << error.what();
                continue;
            }
            EXPECT_EQ(decodingComplaints(out), "");
            const auto written = testing::probeMedia(out);
            if (!road.codec) {
                EXPECT_EQ(testing::streamField(written, "video", 0, "codec_tag_string"), entry);
                EXPECT_EQ(testing::streamField(written, "video", 0, "profile"), profile);
                EXPECT_EQ(testing::streamField(written, "video", 0, "pix_fmt"), master.pixelFormat);
                EXPECT_EQ(testing::mediaInfoField(out, "Video;%CodecID%"), entry);
            } else {
                EXPECT_EQ(testing::streamField(written, "video", 0, "codec_name"), "dnxhd");
            }
            fs::remove(out);
        }
        fs::remove(path);
    }
}

}  // namespace
}  // namespace tarvello
