#include <gtest/gtest.h>

#include "Platform/Localization/Localization.h"
#include "Platform/Media/MediaError.h"
#include "Tarvello/Media/DNxMuxError.h"
#include "Tarvello/Media/Video/VideoConverter.h"
#include "support/MediaFixtures.h"
#include "support/TempDir.h"

namespace tarvello {
namespace {

using VideoConverter::OutputPicture;
using Size = VideoConversionPlan::Size;

// The writer failure a call throws, as its key's text; empty when it passes.
template <class Call>
std::string failureOf(Call call) {
    try {
        call();
    } catch (const MuxError& error) {
        EXPECT_EQ(error.errorCase(), MuxError::Case::writerFailed);
        return error.message();
    }
    return {};
}

std::string text(const char* key, std::vector<FormatArgument> arguments = {}) {
    return localizedFormat(key, arguments);
}

TEST(VideoVerification, PictureSizeAndRateRules) {
    setLanguageOverride("en");
    const VideoConversionPlan cap25{VideoConversionPlan::Codec::h264, {}, {}, 25, {}};
    const VideoConversionPlan cap30{VideoConversionPlan::Codec::h264, {}, {}, 30, {}};
    const VideoConversionPlan free{VideoConversionPlan::Codec::h264, {}, {}, {}, {}};
    struct Case {
        OutputPicture output;
        std::optional<double> source;
        const VideoConversionPlan* plan;
        std::string failure;
    };
    const Case cases[] = {
        {{Size{1919.6, 1080}, 25}, 25, &free, ""},
        {{Size{1919.5, 1080}, 25}, 25, &free,
         text("error.video.outputSizeMismatch", {std::string("1919"), std::string("1080"), std::string("1920"),
                                                 std::string("1080")})},
        {{std::nullopt, 25}, 25, &free, text("error.video.noVideoTrackInOutput")},
        {{Size{1920, 1080}, 25.02}, 50, &cap25, ""},
        {{Size{1920, 1080}, 24.9}, 50, &cap25,
         text("error.video.outputFrameRateMismatch", {std::string("24.900"), std::string("25.000")})},
        {{Size{1920, 1080}, 25.05}, 50, &cap25,
         text("error.video.outputFrameRateAboveLimit", {std::string("25.050"), std::string("25.000")})},
        {{Size{1920, 1080}, 25}, 25, &cap30, ""},
        {{Size{1920, 1080}, 30}, 25, &cap30,
         text("error.video.outputFrameRateAboveSource", {std::string("30.000"), std::string("25.000")})},
        {{Size{1920, 1080}, std::nullopt}, 50, &cap25, ""},  // a rate that cannot be read is not checked
        {{Size{1920, 1080}, 24.9}, std::nullopt, &cap25, ""},
        {{Size{1920, 1080}, 29.97}, 29.97, &free, ""},
        {{Size{1920, 1080}, 50}, 25, &free,
         text("error.video.outputFrameRateAboveSource", {std::string("50.000"), std::string("25.000")})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.failure);
        EXPECT_EQ(failureOf([&] { VideoConverter::checkVideoOutput(c.output, c.source, *c.plan, 1920, 1080); }),
                  c.failure);
    }
}

TEST(VideoVerification, DNxProbeRules) {
    setLanguageOverride("en");
    using Probe = DNxMediaSource::Probe;
    auto probeOf = [](int width, int height, double frameRate) {
        Probe probe;
        probe.width = width;
        probe.height = height;
        probe.frameRate = frameRate;
        return probe;
    };
    struct Case {
        std::optional<Probe> probe;
        std::optional<double> expected, limit;
        std::string failure;
    };
    const Case cases[] = {
        {std::nullopt, 25, {}, text("error.video.dnxOutputUnverifiable")},
        {probeOf(1280, 720, 50), 25, {},
         text("error.video.dnxOutputSizeMismatch", {std::string("1280"), std::string("720"), std::string("1920"),
                                                    std::string("1080")})},
        {probeOf(1920, 1080, 29.97), 30000.0 / 1001, {}, ""},
        {probeOf(1920, 1080, 25.05), 25, {},
         text("error.video.dnxOutputFrameRateMismatch", {std::string("25.050"), std::string("25.000")})},
        {probeOf(1920, 1080, 24), {}, 25, ""},
        {probeOf(1920, 1080, 25.05), {}, 25,
         text("error.video.outputFrameRateAboveLimit", {std::string("25.050"), std::string("25.000")})},
        // With both, the exact rate is checked first, then the limit.
        {probeOf(1920, 1080, 25), 25, 24,
         text("error.video.outputFrameRateAboveLimit", {std::string("25.000"), std::string("24.000")})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.failure);
        EXPECT_EQ(failureOf([&] { VideoConverter::checkDNxOutput(c.probe, 1920, 1080, c.expected, c.limit); }),
                  c.failure);
    }
}

TEST(VideoVerification, FilesAreReadBackAndSoundTracksCounted) {
    setLanguageOverride("en");
    testing::TempDir dir;
    auto recipe = testing::pictureRecipe("mpeg4");
    recipe.videoFrames = 2;
    testing::makeMediaFixture(dir / "picture.mov", recipe);
    const VideoConversionPlan plan{VideoConversionPlan::Codec::h264, {}, {}, {}, {}};
    EXPECT_NO_THROW(VideoConverter::verifyVideoOutput(dir / "picture.mov", 25, plan, 64, 48));
    EXPECT_EQ(failureOf([&] { VideoConverter::verifyVideoOutput(dir / "picture.mov", 25, plan, 64, 50); }),
              text("error.video.outputSizeMismatch",
                   {std::string("64"), std::string("48"), std::string("64"), std::string("50")}));
    EXPECT_THROW(VideoConverter::verifyVideoOutput(dir / "missing.mov", 25, plan, 64, 48), MediaError);

    testing::runFFmpeg({"-i", (dir / "picture.mov").string(), "-f", "lavfi", "-i", "anullsrc=r=48000:cl=mono", "-f",
                        "lavfi", "-i", "anullsrc=r=48000:cl=mono", "-map", "0:v", "-map", "1:a", "-map", "2:a", "-c:v",
                        "copy", "-c:a", "pcm_s16le", "-t", "0.08", (dir / "two.mov").string()});
    EXPECT_EQ(failureOf([&] { VideoConverter::checkSingleAudioTrack(dir / "two.mov"); }),
              text("error.video.multipleAudioTracksUnsupported", {std::string("2")}));
    EXPECT_NO_THROW(VideoConverter::checkSingleAudioTrack(dir / "picture.mov"));
    testing::DNxMXFRecipe mxf;
    mxf.frames = 1;
    mxf.channels = 2;
    testing::makeDNxMXF(dir / "one.mxf", mxf);
    EXPECT_NO_THROW(VideoConverter::checkSingleAudioTrack(dir / "one.mxf"));
    testing::writeText(dir / "broken.MXF", "not media");  // uncountable: the conversion may go on
    EXPECT_NO_THROW(VideoConverter::checkSingleAudioTrack(dir / "broken.MXF"));
}

}  // namespace
}  // namespace tarvello
