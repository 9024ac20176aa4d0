/*
 * Tests the checks that run before authoring, from raw measurements to the list of findings. The
 * placement tests fit a picture size into a container, and the evaluate tests combine picture,
 * sound length and compatibility into findings whose order matters. The inspection tests cover the
 * steps that feed them: reading rotation from a transform, frame timing from presentation times,
 * and the nearest edit rate. The evaluate tests build their source pictures by hand, so a finding
 * can be traced to the one or two fields a case changes.
 */
#include <gtest/gtest.h>

#include "Platform/Localization/Localization.h"
#include "Tarvello/Vadezi/DCP/DCPPreflight.h"

namespace tarvello {
namespace {

using S = DCPPreflightSeverity;

// The defaults describe a source with no colour or rate findings. Primaries are set because
// leaving them out would add a note to each result.
DCPSourcePicture picture(std::int64_t w, std::int64_t h, double fps = 24, std::int64_t frames = 48) {
    DCPSourcePicture p;
    p.url = "/m/film.mov";
    p.width = w;
    p.height = h;
    p.frameCount = frames;
    p.nominalFrameRate = fps;
    p.colorPrimaries = "ITU_R_709_2";
    return p;
}

// Passes no inspection message and no sound findings, so whatever comes back was raised by
// evaluate itself.
DCPPreflightResult evaluated(const DCPSourcePicture& p, std::int64_t samples,
                             DCPCompatibility compatibility = DCPCompatibility::standardSMPTE) {
    return DCPPreflight::evaluate(p, std::nullopt, {}, samples, VadeziLayout::fiveOne, std::nullopt, compatibility);
}

TEST(DCPPreflightPlacement, ContainersAndPlacements) {
    struct Case {
        std::int64_t w, h;
        DCPContainerPlacement expected;
    };
    using A = DCPAspect;
    // Bars are half the spare space: (1998 - 1920) / 2 = 39. The closing flag marks scaling.
    // 1900x1030 is near enough to the container to stay unscaled, while 1850x1000 grows by 1.08 to
    // fill it. Scaled sizes end up even: 4096x2160 at width 3996 would be 2107.27 high and becomes
    // 2106, and 1080x1920 at height 1080 would be 607.5 wide and becomes 608. A zero width gives
    // an empty active area instead of a division by zero.
    const Case cases[] = {
        {1920, 1080, {A::flat, 1998, 1080, 1920, 1080, 39, 0, false}},
        {3840, 2160, {A::flat, 3996, 2160, 3840, 2160, 78, 0, false}},
        {4096, 2160, {A::flat, 3996, 2160, 3996, 2106, 0, 27, true}},
        {1280, 720, {A::flat, 1998, 1080, 1920, 1080, 39, 0, true}},
        {2048, 858, {A::scope, 2048, 858, 2048, 858, 0, 0, false}},
        {1900, 1030, {A::flat, 1998, 1080, 1900, 1030, 49, 25, false}},
        {1850, 1000, {A::flat, 1998, 1080, 1998, 1080, 0, 0, true}},
        {1998, 1040, {A::flat, 1998, 1080, 1998, 1040, 0, 20, false}},
        {1080, 1920, {A::flat, 1998, 1080, 608, 1080, 695, 0, true}},
        {0, 1080, {A::flat, 1998, 1080, 0, 0, 0, 0, false}},
    };
    for (const Case& c : cases) EXPECT_EQ(DCPPreflight::placement(c.w, c.h), c.expected) << c.w << "x" << c.h;
}

TEST(DCPPreflightEvaluate, FullHDAt24HasOnlyThePillarboxNote) {
    // 48 frames at 2000 samples each match exactly, which keeps sound findings out of the result.
    const auto result = evaluated(picture(1920, 1080), 48 * 2000);
    ASSERT_EQ(result.findings.size(), 1u);
    EXPECT_EQ(result.findings[0], (DCPPreflightFinding{S::note, localizedFormat("vadezi.dcp.note.pillarbox", {std::int64_t(39)})}));
    EXPECT_EQ(result.frameRateDecision, DCPFrameRateDecision::passthrough({24, 1}));
    EXPECT_EQ(result.requiredAudioSamples, 48 * 2000);
}

TEST(DCPPreflightEvaluate, FrameRateAndColourAndScaleFindings) {
    struct Case {
        const char* name;
        DCPSourcePicture p;
        DCPCompatibility compatibility;
        std::vector<std::pair<S, std::string>> expectedKeys;
    };
    auto p25 = picture(1998, 1080, 25);
    auto p25in4K = picture(3996, 2160, 25);
    auto p30 = picture(1998, 1080, 30);
    auto p2997 = picture(1998, 1080, 29.97);
    // Doubling 960x540 gives 1920x1080, which leaves side bars as well, yet the table expects the
    // upscaling warning alone and no pillarbox note.
    auto strong = picture(960, 540);
    auto pq = picture(1998, 1080);
    // Both HDR transfer and wide primaries are set, but the blocking HDR finding is expected by
    // itself, without the wide gamut warning.
    pq.transferFunction = "SMPTE_ST_2084_PQ";
    pq.colorPrimaries = "ITU_R_2020";
    auto noPrimaries = picture(1998, 1080);
    noPrimaries.colorPrimaries.reset();
    auto wide = picture(1998, 1080);
    wide.colorPrimaries = "P3_D65";
    auto variable = picture(1998, 1080);
    // The nominal rate stays at 24 here and in the next case, so the flags alone must cause the
    // blocking finding.
    variable.isVariableFrameRate = true;
    auto ambiguous = picture(1998, 1080);
    ambiguous.hasAmbiguousFrameRate = true;
    const auto std = DCPCompatibility::standardSMPTE;
    const Case cases[] = {
        {"25 at 2K", p25, std, {}},
        {"25 at 4K", p25in4K, std, {{S::warning, "vadezi.dcp.warning.extendedFrameRate"}}},
        {"25 compat", p25, DCPCompatibility::maximumCompatibility,
         {{S::blocking, "vadezi.dcp.error.conform25to24Unavailable"}}},
        {"30", p30, std, {{S::warning, "vadezi.dcp.warning.extendedFrameRate"}}},
        {"29.97", p2997, std, {{S::blocking, "vadezi.dcp.error.frameRate"}}},
        {"strong upscale", strong, std, {{S::warning, "vadezi.dcp.warning.upscaledStrong"}}},
        {"PQ", pq, std, {{S::blocking, "vadezi.dcp.error.hdrUnsupported"}}},
        {"no primaries", noPrimaries, std, {{S::note, "vadezi.dcp.note.assumeRec709"}}},
        {"wide gamut", wide, std, {{S::warning, "vadezi.dcp.warning.wideGamutSource"}}},
        {"variable", variable, std, {{S::blocking, "vadezi.dcp.error.frameRate"}}},
        {"ambiguous", ambiguous, std, {{S::blocking, "vadezi.dcp.error.ambiguousFrameRate"}}},
    };
    for (const Case& c : cases) {
        const double fps = c.p.nominalFrameRate;
        // Sound length follows the rate, 1920 samples per frame at 25 and 1600 at 30, so that no
        // length finding joins the one under test.
        const std::int64_t samples = 48 * (fps == 25 ? 1920 : fps == 30 ? 1600 : 2000);
        const auto result = evaluated(c.p, samples, c.compatibility);
        std::vector<S> severities;
        for (const auto& f : result.findings) severities.push_back(f.severity);
        // Stops the test on a different count, because the loop below indexes both lists together.
        ASSERT_EQ(result.findings.size(), c.expectedKeys.size()) << c.name;
        for (std::size_t i = 0; i < c.expectedKeys.size(); ++i) {
            EXPECT_EQ(result.findings[i].severity, c.expectedKeys[i].first) << c.name;
            // Formatted keys start with their unformatted text's first word.
            const std::string text = localized(c.expectedKeys[i].second);
            // Six characters are compared because the message has its values filled in and the
            // looked-up text does not. A translation with a placeholder that early would break
            // this.
            EXPECT_EQ(result.findings[i].message.substr(0, 6), text.substr(0, 6)) << c.name;
        }
    }
    // Without a clear rate there is no required length, which is reported as empty and not as
    // zero.
    EXPECT_EQ(evaluated(ambiguous, 0).requiredAudioSamples, std::nullopt);
    EXPECT_EQ(evaluated(variable, 0).frameRateDecision, DCPFrameRateDecision::unsupported());
}

TEST(DCPPreflightEvaluate, SoundLengthAgainstThePicture) {
    // A conformed source needs 2002 samples per frame. One sample more is already blocking, and
    // that finding comes after the conform note, hence back().
    const auto p23 = picture(1998, 1080, 24000.0 / 1001.0, 100);
    EXPECT_EQ(evaluated(p23, 100 * 2002).findings.size(), 1u);  // the conform note alone
    const auto longer = evaluated(p23, 100 * 2002 + 1);
    EXPECT_EQ(longer.findings.back(),
              (DCPPreflightFinding{S::blocking, localizedFormat("vadezi.dcp.error.durationMismatch", {std::int64_t(0)})}));
    const auto p24 = picture(1998, 1080, 24, 100);
    // At 24 the sound may be short by one whole frame, 2000 samples, without a finding. One sample
    // more, 2001, brings a warning that reports 1.
    EXPECT_TRUE(evaluated(p24, 100 * 2000 - 2000).findings.empty());
    EXPECT_EQ(evaluated(p24, 100 * 2000 - 2001).findings.back(),
              (DCPPreflightFinding{S::warning, localizedFormat("vadezi.dcp.warning.audioShorter", {std::int64_t(1)})}));
}

TEST(DCPPreflightEvaluate, FailedInspectionKeepsTheSoundFindingsFirst) {
    const DCPPreflightFinding sound{S::blocking, "sound"};
    // With no picture there is nothing to place or rate, but the sound findings are kept and the
    // inspection message is added after them as blocking.
    const auto result = DCPPreflight::evaluate(std::nullopt, std::string("no picture"), {sound}, 5, std::nullopt,
                                               std::nullopt, DCPCompatibility::standardSMPTE);
    EXPECT_EQ(result.findings, (std::vector<DCPPreflightFinding>{sound, {S::blocking, "no picture"}}));
    EXPECT_FALSE(result.placement);
    EXPECT_EQ(result.frameRateDecision, DCPFrameRateDecision::unsupported());
}

TEST(DCPInspection, RotationFromTransform) {
    struct Case {
        double a, b, c, d;
        std::optional<DCPRotation> expected;
    };
    // Quarter turns are accepted, also with an even scale such as 2, 0, 0, 2. Mirroring, a 45
    // degree turn, unequal scales, shear and an all-zero matrix give no rotation, because turning
    // whole pixels by quarters cannot reproduce them.
    const Case cases[] = {
        {1, 0, 0, 1, DCPRotation::none},    {0, 1, -1, 0, DCPRotation::deg90}, {-1, 0, 0, -1, DCPRotation::deg180},
        {0, -1, 1, 0, DCPRotation::deg270}, {2, 0, 0, 2, DCPRotation::none},   {-1, 0, 0, 1, std::nullopt},
        {0.7071067811865476, 0.7071067811865476, -0.7071067811865476, 0.7071067811865476, std::nullopt},
        {1, 0, 0, 2, std::nullopt},         {1, 0, 0.5, 1, std::nullopt},      {0, 0, 0, 0, std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(DCPPreflight::rotation(c.a, c.b, c.c, c.d), c.expected) << c.a << " " << c.b << " " << c.c << " " << c.d;
}

// A time is value / scale in seconds, so 10 ticks at scale 240 are 1/24 s.
std::vector<DCPPreflight::SampleTime> ticks(std::initializer_list<std::int64_t> values, std::int32_t scale) {
    std::vector<DCPPreflight::SampleTime> times;
    for (auto v : values) times.push_back({v, scale});
    return times;
}

TEST(DCPInspection, FrameTimingFromPresentationTimes) {
    std::vector<DCPPreflight::SampleTime> film;
    for (int i = 0; i < 48; ++i) film.push_back({i * 1001, 24000});
    const auto timing = DCPPreflight::analyzeFrameTiming(film, {{1001, 24000}});
    ASSERT_TRUE(timing);
    EXPECT_EQ(timing->framesPerSecond, 24000.0 / 1001.0);
    EXPECT_FALSE(timing->isVariable);
    EXPECT_FALSE(timing->hasAmbiguousFrameRate);
    // The 48 timestamps span 47 intervals, but the expected duration covers 48 frames, so the time
    // the last frame stays on screen is counted too.
    EXPECT_DOUBLE_EQ(timing->durationSeconds, 48 * 1001 / 24000.0);
    EXPECT_EQ(timing->frameCount, 48);

    // Two frames within one tick of both 24 and 23.976.
    const auto shortOne = DCPPreflight::analyzeFrameTiming(ticks({0, 1000}, 24000), {});
    ASSERT_TRUE(shortOne);
    EXPECT_TRUE(shortOne->hasAmbiguousFrameRate);
    EXPECT_DOUBLE_EQ(shortOne->framesPerSecond, 24.0);

    // The mean interval is 14 ticks, or about 17.1 fps, so the expected 24 also shows that the
    // median is used.
    const auto uneven = DCPPreflight::analyzeFrameTiming(ticks({0, 10, 30, 40, 60, 70}, 240), {});
    ASSERT_TRUE(uneven);
    EXPECT_TRUE(uneven->isVariable);
    EXPECT_NEAR(uneven->framesPerSecond, 24.0, 1e-9);  // 1 / median of 10, 10, 10, 20, 20 ticks

    // No timing comes from a single timestamp, which has no interval, from a repeated one, whose
    // interval is zero, or from a zero time scale.
    EXPECT_FALSE(DCPPreflight::analyzeFrameTiming(ticks({0}, 24), {}));
    EXPECT_FALSE(DCPPreflight::analyzeFrameTiming(ticks({0, 1, 1}, 24), {}));
    EXPECT_FALSE(DCPPreflight::analyzeFrameTiming(ticks({0, 1}, 0), {}));
}

TEST(DCPInspection, NearestRateTiesGoToTheEarlierRate) {
    // 24.5 is equally far from 24 and 25 and goes to 24. 23.988 is no tie: it lies 0.011976 from
    // 24000/1001 and 0.012 from 24.
    EXPECT_EQ(DCPPreflight::nearestEditRate(24.5), (VadeziEditRate{24, 1}));
    EXPECT_EQ(DCPPreflight::nearestEditRate(24.6), (VadeziEditRate{25, 1}));
    EXPECT_EQ(DCPPreflight::nearestEditRate(23.988), (VadeziEditRate{24000, 1001}));
    EXPECT_EQ(DCPPreflight::nearestEditRate(59.94), (VadeziEditRate{60000, 1001}));
}

}  // namespace
}  // namespace tarvello
