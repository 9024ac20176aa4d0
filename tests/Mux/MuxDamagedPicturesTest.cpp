#include <gtest/gtest.h>

extern "C" {
#include <libavutil/cpu.h>
}

#include "MuxTestSupport.h"
#include "Video/MovieRecipes.h"
#include "Tarvello/Media/ValueFormatting.h"
#include "Tarvello/Media/Video/VideoConverter.h"

namespace tarvello {
namespace {

namespace fs = std::filesystem;

// One predicted picture of a six-second master damaged, in its coded data
// behind an intact header (H.264 conceals it: only a decoder on one thread
// marks it) or in its header too (the decoder refuses it), at its head, in
// its middle or at its tail.
struct DamagedPicture {
    const char* name;
    std::vector<std::string> coding;
    std::size_t kept;
    double at;
};

const std::vector<std::string> avcWithBFrames = {"-c:v", "libx264", "-pix_fmt", "yuv420p", "-g", "25"};
const std::vector<std::string> hevcWithBFrames = {"-c:v", "libx265", "-pix_fmt", "yuv420p", "-tag:v", "hvc1",
                                                  "-x265-params", "keyint=25:log-level=error"};

const DamagedPicture damagedPictures[] = {
    {"avc-data-head.mov", avcWithBFrames, 40, 0.4},   {"avc-data-middle.mov", avcWithBFrames, 40, 3.2},
    {"avc-data-tail.mov", avcWithBFrames, 40, 5.4},   {"avc-header-middle.mp4", avcWithBFrames, 8, 3.2},
    {"hevc-header-head.mov", hevcWithBFrames, 8, 0.4}, {"hevc-header-middle.mp4", hevcWithBFrames, 8, 3.2},
    {"hevc-header-tail.mov", hevcWithBFrames, 8, 5.4},
};

// The library decides its decoders' threads by the processors it counts.
class CountedProcessors {
public:
    explicit CountedProcessors(int count) { av_cpu_force_count(count); }
    ~CountedProcessors() { av_cpu_force_count(0); }
    CountedProcessors(const CountedProcessors&) = delete;
    CountedProcessors& operator=(const CountedProcessors&) = delete;
};

using DamagedMasterPictures = testing::EnglishTableCase<DamagedPicture>;

// Refused on every road that reads the damaged picture, by the mux's own
// check of the master's ends and by every road that decodes it, with a text
// that names the master and the time of that picture whatever the number of
// processors the decoders share out, and holds no empty parentheses; nothing
// is left behind. The copying roads read a master's ends only: damage in its
// middle goes as it is there.
TEST_P(DamagedMasterPictures, AreRefusedNamingTheMasterAndTheDamagedPicturesTime) {
    const DamagedPicture& master = GetParam();
    const fs::path path = dir / master.name;
    std::vector<std::string> making = {"-f", "lavfi", "-i", "testsrc2=s=256x144:r=25:d=6"};
    making.insert(making.end(), master.coding.begin(), master.coding.end());
    making.push_back(path.string());
    ASSERT_TRUE(testing::runFFmpeg(making));
    const auto damaged = testing::damagePredictedPicture(path, master.at, master.kept);
    ASSERT_TRUE(damaged);
    const std::string time = "at " + formatFixed(*damaged, 3) + " s";
    testing::writeSineWav(dir / "mix.wav", 48000, 2, 48000 * 7, -20, 997);
    const bool atAnEnd = *damaged < 1 || *damaged > 4;

    auto expectRefused = [&](const std::string& what, const std::function<void()>& work, const fs::path& out) {
        SCOPED_TRACE(what);
        const std::string text = testing::refusalOf(work);
        testing::expectDamageNamingMaster(text, master.name);
        EXPECT_NE(text.find(time), std::string::npos) << text << " for " << time;
        EXPECT_EQ(text.find("()"), std::string::npos) << text;
        EXPECT_FALSE(fs::exists(out));
    };
    for (const int processors : {1, 11}) {
        const CountedProcessors counted(processors);
        for (const auto& road : testing::copyingRoads()) {
            if (!road.codec && !atAnEnd) continue;
            expectRefused(std::string(road.output) + " on " + std::to_string(processors), [&] {
                testing::layMixInto(path, dir / "mix.wav", dir / road.output, road);
            }, dir / road.output);
        }
        for (const VideoOption option : {VideoOption::h720, VideoOption::proRes422Original, VideoOption::dnxhdMXFOriginal}) {
            const auto plan = *VideoConversionPlan::make(option);
            const fs::path out = dir / (plan.codec == VideoConversionPlan::Codec::dnxhdMXF ? "converted.mxf" : "converted.mov");
            expectRefused("converted as " + std::to_string(int(option)) + " on " + std::to_string(processors),
                          [&] { VideoConverter::convert(path, out, plan, {}); }, out);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Pictures, DamagedMasterPictures, ::testing::ValuesIn(damagedPictures),
                         testing::caseNameOf<DamagedPicture>);

}  // namespace
}  // namespace tarvello
