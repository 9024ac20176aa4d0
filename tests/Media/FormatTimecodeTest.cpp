/*
 * Pins the texts made from seconds, frame counts and frame rates, mostly as tables of input and
 * expected string. The timecode tests go from plain counting through drop-frame labels to
 * timecodeText, which picks between the two by the file's rate. The remaining tests cover clock
 * texts and the rate itself as text. Invalid rates and times are ordinary rows here: they must
 * give a defined text.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "Tarvello/Media/ValueFormatting.h"

namespace tarvello {
namespace {

constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();

TEST(FormatTimecodeTest, NonDropExamplesAndFallbacks) {
    struct Case {
        double seconds, fps;
        const char* expected;
    };
    // Frames are rounded to the nearest: 3723.5 s at 25 fps leaves 12.5 frames, shown as 13. At
    // 29.97 a minute holds 1798.2 frames, and 1798 counted in thirties is 59 seconds and 28
    // frames.
    const Case cases[] = {
        {3723.5, 25, "01:02:03:13"},
        {60, 29.97, "00:00:59:28"},
        {0.5, 23.5, "00:00:00:12"},
        {90000, 25, "25:00:00:00"},  // hours do not wrap
        {-3, 25, "00:00:00:00"},
        {1, 1, "00:00:01:00"},       // rate 1 is invalid: 25
        {1, 0, "00:00:01:00"},
        {1, -30, "00:00:01:00"},
        {1, nan, "00:00:01:00"},
        {0.5, 1'000'000, "00:00:00:500000"},
        {10, 23.976, "00:00:10:00"},
        // 29.985 is no NTSC rate here: a fractional rate, frames within the second.
        {2, 29.985, "00:00:02:00"},
        {1.1, 12.5, "00:00:01:01"},
    };
    for (const auto& c : cases) EXPECT_EQ(formatTimecode(c.seconds, c.fps), c.expected) << c.seconds << " @ " << c.fps;
}

TEST(FormatTimecodeTest, DropFrameAtMinuteBoundaries) {
    struct Case {
        double seconds;
        std::int64_t nominal;
        const char* expected;
    };
    const double frame30 = 1001.0 / 30000.0;
    const double frame60 = 1001.0 / 60000.0;
    // Drop-frame skips labels, not frames. Ten minutes hold 10 * 1800 - 9 * 2 = 17982 frames and
    // an hour 6 * 17982 = 107892, which is where the factors below come from. A nominal rate of 0
    // falls back to plain timecode with colons, while a negative time keeps the semicolon.
    const Case cases[] = {
        {60, 30, "00:00:59;28"},
        {60.06, 30, "00:01:00;02"},
        {600, 30, "00:10:00;00"},
        {3600, 30, "01:00:00;00"},
        // The last frame of minute 0 is 59;29, the next one skips 00 and 01.
        {1799 * frame30, 30, "00:00:59;29"},
        {1800 * frame30, 30, "00:01:00;02"},
        // Every tenth minute keeps 00 and 01.
        {17981 * frame30, 30, "00:09:59;29"},
        {17982 * frame30, 30, "00:10:00;00"},
        {17983 * frame30, 30, "00:10:00;01"},
        {(17982 + 1800) * frame30, 30, "00:11:00;02"},
        // At 60 the first four labels are skipped.
        {3599 * frame60, 60, "00:00:59;59"},
        {3600 * frame60, 60, "00:01:00;04"},
        {35964 * frame60, 60, "00:10:00;00"},
        // Drop-frame hours wrap at 24.
        {25 * 107892 * frame30, 30, "01:00:00;00"},
        {5, 0, "00:00:05:00"},
        {-1, 30, "00:00:00;00"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(formatDropFrameTimecode(c.seconds, c.nominal), c.expected) << c.seconds << " @ " << c.nominal;
}

// The match to NTSC is wider here than in formatTimecode, which treats 29.985 as a plain
// fractional rate.
TEST(FormatTimecodeTest, FileRateTimecode) {
    EXPECT_EQ(timecodeText(600, 29.97), "00:10:00;00");
    EXPECT_EQ(timecodeText(10, 23.976), "00:00:10:00");
    EXPECT_EQ(timecodeText(60, 29.985), "00:00:59;28");  // NTSC within 0.02: drop frame
    EXPECT_EQ(timecodeText(1, 23.5), "00:00:01:00");     // shown as 24 fps
    EXPECT_EQ(timecodeText(60.06, 59.94), "00:01:00;04");
    EXPECT_EQ(timecodeText(1, nan), "00:00:01:00");

    // Given frames are counted at the rate rounded to a whole number, without dropping labels: 13
    // frames at 12.5 fill one second, and 30 at 29.97 give colons.
    EXPECT_EQ(timecodeTextForFrames(25, 25), "00:00:01:00");
    EXPECT_EQ(timecodeTextForFrames(30, 29.97), "00:00:01:00");
    EXPECT_EQ(timecodeTextForFrames(13, 12.5), "00:00:01:00");
    EXPECT_EQ(timecodeTextForFrames(1, 25), "00:00:00:01");
}

TEST(FormatTimecodeTest, ClockTexts) {
    struct Case {
        double seconds;
        const char* clock;
        const char* compact;
    };
    // Rounding comes before the split into fields, so 59.5 carries into the minute. Positive
    // infinity is held at 2^52 seconds, which is the long hour count in the last row; NaN and
    // negative times give zero.
    const Case cases[] = {
        {0, "00:00", "0:00"},
        {59.5, "01:00", "1:00"},
        {-4, "00:00", "0:00"},
        {605, "10:05", "10:05"},
        {3599.4, "59:59", "59:59"},
        {3600, "1:00:00", "1:00:00"},
        {100 * 3600 + 61, "100:01:01", "100:01:01"},
        {nan, "00:00", "0:00"},
        {-inf, "00:00", "0:00"},
        {inf, "1250999896491:48:16", "1250999896491:48:16"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(clockText(c.seconds), c.clock) << c.seconds;
        EXPECT_EQ(compactClockText(c.seconds), c.compact) << c.seconds;
    }
}

TEST(FormatTimecodeTest, FrameRateTexts) {
    struct Case {
        double rate;
        const char* text;
        const char* description;
    };
    // The two texts round differently: 25.0004 is a plain 25 in the short one but keeps its digits
    // in the description. A rate that is not positive has an empty description.
    const Case cases[] = {
        {23.976, "23.976", "23.976 fps"},
        {29.97, "29.97", "29.97 fps"},
        {59.94, "59.94", "59.94 fps"},
        {119.88, "119.880", "119.88 fps"},
        {25.0004, "25", "25.0004 fps"},
        {25, "25", "25 fps"},
        {12.5, "12.5", "12.5 fps"},
        {47.952, "47.952", "47.952 fps"},
        {0, "0.000", ""},  // within 0.02 of 0 x 1000 / 1001
        {-5, "0", ""},
        {nan, "0", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(frameRateText(c.rate), c.text) << c.rate;
        EXPECT_EQ(frameRateDescription(c.rate), c.description) << c.rate;
    }
}

}  // namespace
}  // namespace tarvello
