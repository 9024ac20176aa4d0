/*
 * Covers number formats in two languages, quarter-frame counts, the sentences built from them, and
 * the time display modes. A difference in seconds becomes a count of quarter frames, and the
 * sentence pairs that count with the difference written in the chosen mode. The language override
 * and the stored display mode are shared state, so the tests set what they need and put it back.
 */
#include <gtest/gtest.h>

#include "Platform/Defaults/Defaults.h"
#include "Platform/Localization/Localization.h"
#include "Tarvello/Media/LengthDifferenceEvaluation.h"
#include "Tarvello/Foundation/Workspace/TestIsolation.h"
#include "Tarvello/Media/ValueFormatting.h"

namespace tarvello {
namespace {

class FormatValuesTest : public ::testing::Test {
protected:
    // Several tests end in German; without this the override would carry over into whichever test
    // runs next.
    void TearDown() override { setLanguageOverride("en"); }
};

TEST_F(FormatValuesTest, NumbersInEnglishAndGerman) {
    setLanguageOverride("en");
    EXPECT_EQ(formatSampleRateKilohertz(44100), "44.1 kHz");
    EXPECT_EQ(formatSampleRateKilohertz(48000), "48 kHz");
    EXPECT_EQ(formatSampleRateKilohertz(22050), "22.05 kHz");
    // At most three decimals, with no grouping of thousands and no trailing zeros, whereas LUFS
    // values keep exactly one decimal.
    EXPECT_EQ(formatDecimal(1234567.12345), "1234567.123");
    EXPECT_EQ(formatLUFS(-23), "-23.0 LUFS");
    EXPECT_EQ(formatLUFS(-14.26), "-14.3 LUFS");
    EXPECT_EQ(formatBitDepth(24), "24-bit");

    setLanguageOverride("de");
    EXPECT_EQ(formatSampleRateKilohertz(44100), "44,1 kHz");
    EXPECT_EQ(formatSampleRateKilohertz(48000), "48 kHz");
    EXPECT_EQ(formatDecimal(1234567.5), "1234567,5");
    EXPECT_EQ(formatLUFS(-23), "-23,0 LUFS");
    EXPECT_EQ(formatBitDepth(10), "10 Bit");
}

TEST_F(FormatValuesTest, QuarterFrames) {
    EXPECT_DOUBLE_EQ(quarterFrameDuration(25.0), 0.01);
    EXPECT_DOUBLE_EQ(quarterFrameDuration(std::nullopt), 0.01);
    EXPECT_DOUBLE_EQ(quarterFrameDuration(23.9762), 1001.0 / 96000.0);  // snapped to NTSC
    EXPECT_DOUBLE_EQ(quarterFrameDuration(0.5), 0.01);
    // A started quarter frame counts as a whole one, so 0.0101 s gives 2, but a rest as small as
    // 1e-9 s is taken as rounding noise. Huge values stop at 2^52.
    EXPECT_EQ(quarterFrames(0.01, 25.0), 1);
    EXPECT_EQ(quarterFrames(0.0101, 25.0), 2);
    EXPECT_EQ(quarterFrames(1, 25.0), 100);
    EXPECT_EQ(quarterFrames(1e-9, 25.0), 0);
    EXPECT_EQ(quarterFrames(-5, 25.0), 0);
    EXPECT_EQ(quarterFrames(1e300, 25.0), std::int64_t(1) << 52);

    struct Case {
        std::optional<double> rate;
        double difference;
        std::int64_t expected;
    };
    // The sign is dropped and anything under one quarter frame counts as none, even 0.0099 s at
    // 0.01 s each. From one upward the count rounds up: 0.011 s is 1.1 quarter frames and gives 2.
    // Missing or invalid rates count as 25 fps.
    const Case cases[] = {
        {25.0, 0.004, 0},  {25.0, -0.011, 2}, {25.0, 0.01, 1},    {std::nullopt, 0.02, 2},
        {0.5, 0.0099, 0},  {0.5, 0.015, 2},   {1e300, 1e300, std::int64_t(1) << 52},
        {29.97, 1.001 / 30 / 4, 1},
    };
    for (const auto& c : cases)
        EXPECT_EQ(LengthDifferenceEvaluation::quarterFrames(c.rate, c.difference), c.expected) << c.difference;
}

TEST_F(FormatValuesTest, LengthDifferenceSentences) {
    setLanguageOverride("en");
    EXPECT_EQ(lengthDifferenceText(25.0, TimeDisplayMode::adaptive(), 10, 10.004),
              "Picture and audio are the same length.");
    // The timecode can read zero while the lengths differ: 0.011 s is about a quarter of a frame
    // at 25 fps, so only the count in brackets shows it.
    EXPECT_EQ(lengthDifferenceText(25.0, TimeDisplayMode::adaptive(), 10, 10.011),
              "The picture is 00:00:00:00 shorter than the audio (2 quarter frames).");
    EXPECT_EQ(lengthDifferenceText(25.0, TimeDisplayMode::timecodeAdaptive(), 12, 10),
              "The picture is 00:00:02:00 longer than the audio (200 quarter frames).");
    EXPECT_EQ(lengthDifferenceText(std::nullopt, TimeDisplayMode::adaptive(), 12.04, 10),
              "The picture is 2.0 s longer than the audio (204 quarter frames).");
    // In floating point 10.01 - 10 comes out just under 0.01, so the threshold of one quarter
    // frame needs a tolerance for this to count as 1.
    EXPECT_EQ(lengthDifferenceText(25.0, TimeDisplayMode::clock(), 10, 10.01),
              "The picture is 0.0 s shorter than the audio (1 quarter frame).");
    // An fps mode counts whole frames of its own rate: 2 s are 59.94 frames at 29.97, so 59.
    EXPECT_EQ(lengthDifferenceText(25.0, TimeDisplayMode::fps(30, true, true), 12, 10),
              "The picture is 00:00:01:29 longer than the audio (200 quarter frames).");

    setLanguageOverride("de");
    EXPECT_EQ(lengthDifferenceText(std::nullopt, TimeDisplayMode::clock(), 10, 11.5),
              "Das Bild ist 1,5 s kürzer als der Ton (150 Viertelframes).");
    // Below four quarter frames there is no whole frame to show, so the timecode is left out;
    // negative counts become 0.
    EXPECT_EQ(overrunText(3, 25), "3 Viertelframes");
    EXPECT_EQ(overrunText(4, 25), "00:00:00:01 bei 25 fps (4 Viertelframes)");
    EXPECT_EQ(overrunText(-2, 25), "0 Viertelframes");
}

TEST_F(FormatValuesTest, ModesRoundTripAndTitles) {
    EXPECT_EQ(TimeDisplayMode::allModes().size(), 17u);
    for (const auto& mode : TimeDisplayMode::allModes()) {
        EXPECT_EQ(TimeDisplayMode::fromRawValue(mode.rawValue()), mode) << mode.rawValue();
        // A lookup that gives back the key itself is taken as a missing title.
        EXPECT_NE(localized(mode.titleKey()), mode.titleKey()) << mode.titleKey();
    }
    EXPECT_EQ(TimeDisplayMode::fromRawValue("fps.30.1001.df"), TimeDisplayMode::fps(30, true, true));
    EXPECT_EQ(TimeDisplayMode::fps(24, true, false).rawValue(), "fps.24.1001.ndf");
    // Raw values must match exactly, including case and spaces, and name a combination that
    // exists: 25 fps has no 1001 variant, and drop-frame needs one. Anything else becomes
    // adaptive.
    for (const char* raw : {"", "fps.25.1001.ndf", "Adaptive", "fps.30.int.df", "clock "})
        EXPECT_EQ(TimeDisplayMode::fromRawValue(raw), TimeDisplayMode::adaptive()) << raw;
    // Title keys are more lenient than raw values: flags that do not fit the rate are ignored, and
    // only an unknown rate such as 29 falls back to adaptive.
    EXPECT_EQ(TimeDisplayMode::fps(25, true, false).titleKey(), "time.mode.fps25");
    EXPECT_EQ(TimeDisplayMode::fps(30, false, true).titleKey(), "time.mode.fps30");
    EXPECT_EQ(TimeDisplayMode::fps(29, false, false).titleKey(), "time.mode.adaptive");
}

TEST_F(FormatValuesTest, DurationInTheChosenMode) {
    EXPECT_EQ(durationText(600, 29.97, TimeDisplayMode::adaptive(), "DE"), "00:10:00;00");
    EXPECT_EQ(durationText(65, std::nullopt, TimeDisplayMode::adaptive(), "DE"), "01:05");
    EXPECT_EQ(durationText(65, 25.0, TimeDisplayMode::clock(), "DE"), "01:05");
    // Without a file rate the region decides, in either case of letters: US counts at 29.97
    // drop-frame, DE at 25.
    EXPECT_EQ(durationText(60, std::nullopt, TimeDisplayMode::timecodeAdaptive(), "us"), "00:00:59;28");
    EXPECT_EQ(durationText(60, std::nullopt, TimeDisplayMode::timecodeAdaptive(), "DE"), "00:01:00:00");
    EXPECT_EQ(durationText(60, 25.0, TimeDisplayMode::fps(60, true, true), "DE"), "00:00:59;56");
    EXPECT_EQ(durationText(1, 25.0, TimeDisplayMode::fps(24, true, false), "DE"), "00:00:01:00");

    // Called without a mode, durationText takes it from the stored defaults at each call, and an
    // unknown stored value acts as adaptive.
    auto defaults = TarvelloTestEnvironment::defaults();
    defaults->set(TimeDisplayMode::defaultsKey, "clock");
    EXPECT_EQ(durationText(65, 25.0), "01:05");
    defaults->set(TimeDisplayMode::defaultsKey, "nonsense");
    EXPECT_EQ(durationText(65, 25.0), "00:01:05:00");
    // A failed EXPECT does not leave the test, so the stored mode is removed even then and cannot
    // reach later tests.
    defaults->remove(TimeDisplayMode::defaultsKey);
}

}  // namespace
}  // namespace tarvello
