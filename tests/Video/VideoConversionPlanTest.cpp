/*
 * Follows a chosen video option to the values a conversion runs on: the option makes a plan, and
 * the plan with the source's size, rate and colour gives the output raster, frame timing, encoder
 * settings and scaling composition. The plan's stored JSON form, its raster messages and the
 * choice of container by file extension are checked too. Most tests are tables of worked numbers,
 * so a changed rounding or tolerance shows up as a changed row.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "Platform/Localization/Localization.h"
#include "Platform/Media/ColorConstants.h"
#include "Tarvello/Media/Export/PlanDecodingError.h"
#include "Tarvello/Media/Video/VideoConversionPlan.h"
#include "Tarvello/Media/Video/VideoConverter.h"

namespace tarvello {
namespace {

using Codec = VideoConversionPlan::Codec;
using Size = VideoConversionPlan::Size;

TEST(VideoConversionPlan, EveryOptionMakesItsPlan) {
    // The Photo-JPEG token is localized text, so the language is fixed before the token is read
    // and before any plan is made.
    setLanguageOverride("en");
    const std::string jpeg = localized("video.photoJPEG.fileToken");
    struct Case {
        VideoOption option;
        Codec codec;
        // A row sets a box or a scale, never both; rows with neither keep the source's raster.
        std::optional<Size> box;
        std::optional<double> scale;
        std::optional<double> rate;
        std::optional<std::string> token;
    };
    const Case cases[] = {
        {VideoOption::h240, Codec::h264, Size{428, 240}, {}, {}, {}},
        {VideoOption::h360, Codec::h264, Size{640, 360}, {}, {}, {}},
        {VideoOption::h480, Codec::h264, Size{854, 480}, {}, {}, {}},
        {VideoOption::h540, Codec::h264, Size{960, 540}, {}, {}, {}},
        {VideoOption::h720, Codec::h264, Size{1280, 720}, {}, {}, {}},
        {VideoOption::h1080, Codec::h264, Size{1920, 1080}, {}, {}, {}},
        {VideoOption::h2304, Codec::h264, Size{4096, 2304}, {}, {}, {}},
        {VideoOption::v1280, Codec::h264, Size{720, 1280}, {}, {}, {}},
        {VideoOption::v1920, Codec::h264, Size{1080, 1920}, {}, {}, {}},
        {VideoOption::v3840, Codec::h264, Size{2160, 3840}, {}, {}, {}},
        {VideoOption::s720, Codec::h264, Size{720, 720}, {}, {}, {}},
        {VideoOption::s1080, Codec::h264, Size{1080, 1080}, {}, {}, {}},
        {VideoOption::p125, Codec::h264, {}, 0.125, {}, {}},
        {VideoOption::p25, Codec::h264, {}, 0.25, {}, {}},
        {VideoOption::p50, Codec::h264, {}, 0.5, {}, {}},
        {VideoOption::photoJPEGOriginal, Codec::jpeg, {}, {}, {}, jpeg},
        {VideoOption::photoJPEGHD25, Codec::jpeg, Size{1920, 1080}, {}, 25, jpeg + "-HD25"},
        {VideoOption::proRes422Original, Codec::proRes422, {}, {}, {}, "PRORES-422"},
        {VideoOption::proRes422HD25, Codec::proRes422, Size{1920, 1080}, {}, 25, "PRORES-422-HD25"},
        {VideoOption::dnxhdMOVOriginal, Codec::dnxhdMOV, {}, {}, {}, "DNXHD"},
        {VideoOption::dnxhdMOVHD25, Codec::dnxhdMOV, Size{1920, 1080}, {}, 25, "DNXHD-HD25"},
        {VideoOption::dnxhdMXFOriginal, Codec::dnxhdMXF, {}, {}, {}, "DNXHD-MXF"},
        {VideoOption::dnxhdMXFHD25, Codec::dnxhdMXF, Size{1920, 1080}, {}, 25, "DNXHD-MXF-HD25"},
    };
    EXPECT_FALSE(VideoConversionPlan::make(VideoOption::keepOriginal));
    // The extra one is keepOriginal, which makes no plan. An option added without a row here
    // breaks the count.
    EXPECT_EQ(std::size(cases) + 1, allCases<VideoOption>().size());
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(rawValue(c.option)));
        auto plan = VideoConversionPlan::make(c.option);
        // Has to be an ASSERT, because the next check dereferences the plan.
        ASSERT_TRUE(plan);
        EXPECT_EQ(*plan, (VideoConversionPlan{c.codec, c.box, c.scale, c.rate, c.token}));
        EXPECT_EQ(VideoConversionPlan::needsMOVOrMXF(c.codec), c.codec != Codec::h264);
        EXPECT_EQ(VideoConversionPlan::isDNx(c.codec), c.codec == Codec::dnxhdMOV || c.codec == Codec::dnxhdMXF);
    }
}

// A picture that fits its box keeps its exact size, odd sides included. Otherwise both sides are
// multiplied by one factor, rounded, then lowered to an even number, with 2 as the least. An
// unscaled side that is zero or not a number becomes 1.
TEST(VideoConversionPlan, OutputRasterNeverGrowsAndScaledSidesAreEven) {
    const VideoConversionPlan h1080 = *VideoConversionPlan::make(VideoOption::h1080);
    const VideoConversionPlan p50 = *VideoConversionPlan::make(VideoOption::p50);
    const VideoConversionPlan p125 = *VideoConversionPlan::make(VideoOption::p125);
    const VideoConversionPlan original = *VideoConversionPlan::make(VideoOption::proRes422Original);
    struct Case {
        const VideoConversionPlan* plan;
        double w, h;
        Size expected;
    };
    // For 1921x1081 in the 1920x1080 box the factor is the smaller of 1920/1921 and 1080/1081,
    // about 0.99907. The width comes to 1919.2, rounds to 1919 and drops to 1918; the height is
    // exactly 1080. At half size the same source gives 960.5 and 540.5, which round up to 961 and
    // 541 and drop to 960 and 540.
    const Case cases[] = {
        {&h1080, 3840, 2160, {1920, 1080}},
        {&h1080, 1440, 1080, {1440, 1080}},
        {&h1080, 1280, 720, {1280, 720}},    // no upscaling
        {&h1080, 1080, 1920, {608, 1080}},   // 607.5 rounds away from zero
        {&h1080, 1921, 1081, {1918, 1080}},  // c just below 1: scaled and made even
        {&h1080, 1919, 1081, {1916, 1080}},  // 1917.2 rounds to 1917, made even
        {&h1080, 0, 0, {1, 1}},
        {&h1080, 1919, 1079, {1919, 1079}},  // fits: odd sides kept
        {&p50, 1921, 1081, {960, 540}},
        {&p125, 1, 1, {2, 2}},
        {&original, 1919, 1081, {1919, 1081}},
        {&original, std::nan(""), 1080, {1, 1080}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.w << "x" << c.h);
        EXPECT_EQ(c.plan->outputSize(c.w, c.h), c.expected);
    }
}

TEST(VideoConversionPlan, FrameRatesCapDurationsAndRationals) {
    const VideoConversionPlan hd25 = *VideoConversionPlan::make(VideoOption::proRes422HD25);
    const VideoConversionPlan h720 = *VideoConversionPlan::make(VideoOption::h720);
    EXPECT_EQ(hd25.targetFrameRate(29.97), 25);
    // The cap only lowers a rate: a slower source keeps its own.
    EXPECT_EQ(hd25.targetFrameRate(23.976), 23.976);
    EXPECT_EQ(hd25.targetFrameRate(25), 25);
    EXPECT_EQ(h720.targetFrameRate(50), 50);
    // A missing, zero, negative or non-finite rate gives no target at all, not the cap, so callers
    // must handle the empty result.
    for (auto bad : {std::optional<double>(), std::optional<double>(0), std::optional<double>(-1),
                     std::optional<double>(std::nan("")), std::optional<double>(INFINITY)})
        EXPECT_FALSE(hd25.targetFrameRate(bad));

    struct Case {
        double rate;
        MediaTime duration;
        std::pair<std::int64_t, std::int64_t> rational;
    };
    // Rates near a standard one take its exact fraction; 23.99 is nearer to 24 but still matches
    // 24000/1001, while 23.95 is too far off. Other rates get a duration in 600000ths of a second,
    // as 600000 / 23.95 = 25052.2 gives 25052, and a rational in thousandths, 23950/1000. Zero is
    // treated as 0.001 frames per second, which avoids a division by zero and gives a frame of
    // 1000 seconds.
    const Case cases[] = {
        {25, MediaTime::make(1, 25), {25, 1}},
        {23.976, MediaTime::make(1001, 24000), {24000, 1001}},
        {23.99, MediaTime::make(1001, 24000), {24000, 1001}},  // first match in table order
        {23.95, MediaTime::make(25052, 600000), {23950, 1000}},
        {29.97, MediaTime::make(1001, 30000), {30000, 1001}},
        {59.94, MediaTime::make(1001, 60000), {60000, 1001}},
        {50, MediaTime::make(1, 50), {50, 1}},
        {12.5, MediaTime::make(48000, 600000), {12500, 1000}},
        {0, MediaTime::make(600000000, 600000), {1, 1000}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rate);
        EXPECT_EQ(VideoConversionPlan::frameDuration(c.rate), c.duration);
        EXPECT_EQ(VideoConverter::rationalFrameRate(c.rate), c.rational);
    }
}

TEST(VideoConversionPlan, RasterMessagesNameTheRaster) {
    setLanguageOverride("en");
    // The even-width message needs both ProRes and an odd width. H.264 at the same size, or ProRes
    // with only an odd height, gets the general one.
    EXPECT_EQ(VideoConversionPlan::rasterUnsupportedMessage(Codec::proRes422, 1919, 1080),
              localizedFormat("error.video.rasterProResEvenWidth", {std::string("1919\u00D71080")}));
    EXPECT_EQ(VideoConversionPlan::rasterUnsupportedMessage(Codec::h264, 1919, 1080),
              localizedFormat("error.video.rasterUnsupported", {std::string("1919\u00D71080")}));
    EXPECT_EQ(VideoConversionPlan::rasterUnsupportedMessage(Codec::proRes422, 1920, 1081),
              localizedFormat("error.video.rasterUnsupported", {std::string("1920\u00D71081")}));
}

TEST(VideoConversionPlan, WriterSettingsPerCodecCarryTheSourceColour) {
    FormatDescription source;
    source.extensions = {{std::string(ColorConstants::primariesKey), "ITU_R_2020"},
                         {std::string(ColorConstants::matrixKey), "ITU_R_2020"}};
    auto jpeg = VideoConversionPlan::writerOutputSettings(Codec::jpeg, 1280, 720, &source);
    EXPECT_EQ(jpeg.codec, VideoEncoder::Codec::jpeg);
    EXPECT_EQ(jpeg.jpegQuality, 0.85);
    EXPECT_EQ(jpeg.colorProperties, source.extensions);
    auto encoder = jpeg.encoderSettings(30000, 1001);
    // The source states no transfer, so that code is 2, while its primaries and matrix both map to
    // 9.
    EXPECT_EQ(std::tie(encoder.width, encoder.height, encoder.primaries, encoder.transfer, encoder.matrix),
              std::make_tuple(1280, 720, 9, 2, 9));
    // The time base is the frame rate turned over: 30000/1001 frames per second makes ticks of
    // 1001/30000 second.
    EXPECT_EQ(std::tie(encoder.timeBaseNum, encoder.timeBaseDen), std::make_tuple(1001, 30000));

    auto h264 = VideoConversionPlan::writerOutputSettings(Codec::h264, 64, 48, nullptr);
    EXPECT_EQ(h264.codec, VideoEncoder::Codec::h264);
    EXPECT_FALSE(h264.jpegQuality);
    EXPECT_FALSE(h264.colorProperties);
    EXPECT_EQ(VideoConversionPlan::writerOutputSettings(Codec::proRes422, 64, 48, &source).codec,
              VideoEncoder::Codec::proRes422);
    // Both DNx codecs give empty settings even when a source with colour is passed, so a caller
    // can't take colour from here for them.
    EXPECT_TRUE(VideoConversionPlan::writerOutputSettings(Codec::dnxhdMXF, 64, 48, &source).empty());
    EXPECT_TRUE(VideoConversionPlan::writerOutputSettings(Codec::dnxhdMOV, 64, 48, &source).empty());
    // 0.85 is the quality the JPEG settings above carry.
    EXPECT_EQ(jpegQuantiser(0.85), 2);
}

TEST(VideoConversionPlan, ScalingCompositionUsesTheGridOnlyWhenTheCapLowersTheRate) {
    MediaTrack portrait;
    portrait.kind = TrackKind::video;
    portrait.width = 1920;
    portrait.height = 1080;
    portrait.rotationDegrees = 90;
    portrait.displayWidth = 1080;
    portrait.displayHeight = 1920;
    portrait.frameRate = 50;
    const auto hd25 = *VideoConversionPlan::make(VideoOption::proRes422HD25);
    auto capped = hd25.makeScalingComposition(MediaTime::make(2, 1), portrait);
    // The box is fitted to the displayed 1080x1920, not the stored 1920x1080: 1080 * 1080 / 1920 =
    // 607.5, rounded to 608. Fitting the stored size would have left 1920x1080.
    EXPECT_EQ(std::tie(capped.width, capped.height), std::make_tuple(608.0, 1080.0));
    EXPECT_EQ(capped.composition.rotationDegrees, 90);
    EXPECT_FALSE(capped.composition.keepsSourceTiming);
    EXPECT_EQ(capped.composition.frameDuration, MediaTime::make(1, 25));

    // The cap has to be lower by more than 0.001 before pictures move to the fixed grid, so a rate
    // measured slightly above 25 keeps its source timing.
    portrait.frameRate = 25.0005;  // 25.001 is not below it
    EXPECT_TRUE(hd25.makeScalingComposition(MediaTime::make(2, 1), portrait).composition.keepsSourceTiming);
    portrait.frameRate = 0;  // unknown: source timing, a step of 1/25
    auto unknown = hd25.makeScalingComposition(MediaTime::make(2, 1), portrait);
    EXPECT_TRUE(unknown.composition.keepsSourceTiming);
    EXPECT_EQ(unknown.composition.frameDuration, MediaTime::make(1, 25));
}

TEST(VideoConversionPlan, StoredJsonRoundTripsAndRejectsDamage) {
    const VideoConversionPlan full{Codec::proRes422, Size{1920, 1080}, 0.5, 25, "PRORES-422-HD25"};
    // An ordered_json keeps keys in the order they are written, so the dump below pins the stored
    // order. A plain json sorts its keys, and both forms must read back to the same plan.
    nlohmann::ordered_json ordered = full;
    EXPECT_EQ(ordered.dump(),
              R"({"codec":"proRes422","maxSize":[1920.0,1080.0],"scaleFactor":0.5,"maxFrameRate":25.0,)"
              R"("fixedSuffixToken":"PRORES-422-HD25"})");
    EXPECT_EQ(nlohmann::json(full).get<VideoConversionPlan>(), full);
    EXPECT_EQ(ordered.get<VideoConversionPlan>(), full);

    const VideoConversionPlan bare{Codec::dnxhdMXF, {}, {}, {}, {}};
    // Absent values are left out, not written as null.
    EXPECT_EQ(nlohmann::json(bare).dump(), R"({"codec":"dnxhdMXF"})");
    // Reading is more lenient than writing: unknown keys are ignored and null counts as absent.
    EXPECT_EQ(nlohmann::json::parse(R"({"codec":"h264","extra":1,"maxFrameRate":null})").get<VideoConversionPlan>(),
              (VideoConversionPlan{Codec::h264, {}, {}, {}, {}}));

    // Each text is valid JSON, so parsing succeeds and the error comes from reading the plan. A
    // missing or unknown codec, a wrong type or a short size must all surface as
    // PlanDecodingError, not as the JSON library's own exceptions.
    for (const char* damaged : {R"({})", R"({"codec":"hevc"})", R"({"codec":3})", R"([])",
                                R"({"codec":"h264","maxSize":[1920]})", R"({"codec":"h264","maxSize":{"w":1}})",
                                R"({"codec":"h264","scaleFactor":"half"})", R"({"codec":"jpeg","fixedSuffixToken":1})"}) {
        SCOPED_TRACE(damaged);
        EXPECT_THROW(nlohmann::json::parse(damaged).get<VideoConversionPlan>(), PlanDecodingError);
    }
    // JSON has no infinity and the library would dump it as null, which reads back as no cap, so
    // writing has to throw instead.
    EXPECT_THROW(nlohmann::json(VideoConversionPlan{Codec::h264, {}, {}, INFINITY, {}}), std::invalid_argument);
}

TEST(VideoConversionPlan, ContainerFollowsTheExtension) {
    using Type = MovieWriter::FileType;
    // Case is ignored in the extension, and everything but mp4 and m4v falls back to QuickTime,
    // including mxf and a name with no extension.
    for (auto [name, type] : {std::pair{"a.mp4", Type::mpeg4}, {"a.MP4", Type::mpeg4}, {"a.m4v", Type::appleM4V},
                              {"a.mov", Type::quickTimeMovie}, {"a.mxf", Type::quickTimeMovie}, {"a", Type::quickTimeMovie}}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(VideoConverter::fileType(name), type);
    }
}

}  // namespace
}  // namespace tarvello
