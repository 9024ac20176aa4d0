// The texts every token gives in a naming context.
#include <gtest/gtest.h>

#include "Tarvello/Media/CommonVideoFrameRate.h"
#include "Tarvello/NameShift/NameShiftContext.h"
#include "Tarvello/NameShift/NameShiftToken.h"
#include "support/NameShiftFixtures.h"

namespace tarvello {
namespace {

using testing::fixedContext;
using testing::localTime;
using T = NameShiftToken;

std::optional<std::string> tokenText(T token, const NameShiftContext& context) { return token.value(context); }

// At 9:05:07 the nearest five minutes is 9:05, so the rounded tokens give the same texts as the
// plain ones here; rounding that changes the time is tested further down.
TEST(NameShiftTokenValues, TextsOfTheSampleDay) {
    // 31 December 2024, 09:05:07, with every value a token can draw on.
    NameShiftContext context = fixedContext(localTime(2024, 12, 31, 9, 5, 7));
    context.video = "Spot";
    context.audio = "Mix";
    context.loudness = "-23LUFS";
    context.fileExtension = "wav";
    // The sequence counts from zero and its text from one, padded to two digits: 0 gives "01".
    context.sequence = 0;
    // At 25 frames a second, 83.48 s is 1 min 23 s and 0.48 × 25 = 12 frames, hence "01-23-12".
    context.media = NameShiftMediaFacts{83.48, "5.1", 25.0};
    const std::pair<T, const char*> expected[] = {
        {T::date, "241231"},        {T::dateISO, "2024-12-31"},  {T::dateDots, "31.12.2024"},
        {T::video, "Spot"},         {T::audio, "Mix"},           {T::loudness, "-23LUFS"},
        {T::format, "WAV"},         {T::length, "83.48s"},       {T::lengthSeconds, "83s"},
        {T::lengthTimecode, "01-23-12"}, {T::time, "9h05"},      {T::timeCompact, "0905"},
        {T::timeDash, "09-05"},     {T::timeDots, "09.05"},      {T::timeSeconds, "090507"},
        {T::timeRounded, "9h05"},   {T::timeCompactRounded, "0905"}, {T::timeDashRounded, "09-05"},
        {T::timeDotsRounded, "09.05"}, {T::channels, "5.1"},     {T::numbering, "01"},
    };
    // A token added without a row here stops the test, so the table has to grow with `allCases`.
    ASSERT_EQ(std::size(expected), T::allCases().size());
    for (const auto& [token, text] : expected) EXPECT_EQ(tokenText(token, context), text) << token;
    context.uses12HourClock = true;
    EXPECT_EQ(tokenText(T::time, context), "9-05AM");
    EXPECT_EQ(tokenText(T::timeCompact, context), "0905");
}

// A token without a value gives nullopt, not an empty text. An empty video name counts as missing,
// and so do the length and channels of media facts that are present but unfilled.
TEST(NameShiftTokenValues, MissingValues) {
    NameShiftContext context = fixedContext();
    context.video = "";
    for (T token : {T::video, T::audio, T::loudness, T::format, T::length, T::lengthSeconds, T::lengthTimecode,
                    T::channels, T::numbering})
        EXPECT_EQ(tokenText(token, context), std::nullopt) << token;
    context.media = NameShiftMediaFacts{};
    EXPECT_EQ(tokenText(T::length, context), std::nullopt);
    EXPECT_EQ(tokenText(T::channels, context), std::nullopt);
    // Two digits are a minimum width, not a limit: 99 becomes "100".
    context.sequence = 99;
    EXPECT_EQ(tokenText(T::numbering, context), "100");
}

TEST(NameShiftTokenValues, ClockTextsAndRounding) {
    struct Case {
        int hour, minute, second;
        T token;
        bool twelve;
        const char* text;
    };
    // Rounding goes to the nearest five minutes with seconds counted: 12:02:30 is exactly halfway
    // and goes up, 12:02:29 goes down. Past 23:57:30 it wraps to midnight. The last two rows ask
    // for the twelve-hour clock and still get 18, because those forms keep 24 hours.
    const Case cases[] = {
        {12, 2, 30, T::timeRounded, false, "12h05"}, {12, 2, 29, T::timeRounded, false, "12h00"},
        {23, 58, 0, T::timeRounded, false, "0h00"},  {23, 58, 0, T::timeRounded, true, "12-00AM"},
        {12, 0, 0, T::time, true, "12-00PM"},        {0, 30, 0, T::time, true, "12-30AM"},
        {23, 57, 30, T::timeDotsRounded, false, "00.00"}, {23, 57, 29, T::timeCompactRounded, false, "2355"},
        {18, 7, 9, T::timeSeconds, true, "180709"},  {18, 7, 9, T::timeDash, true, "18-07"},
    };
    for (const auto& c : cases) {
        const auto context = fixedContext(localTime(2024, 6, 1, c.hour, c.minute, c.second));
        EXPECT_EQ(T::timeText(context, c.token, c.twelve), c.text) << c.hour << ":" << c.minute << ":" << c.second;
    }
    // A date token has no clock text, so asking for one gives nullopt.
    EXPECT_EQ(T::timeText(fixedContext(), T::date, false), std::nullopt);
}

TEST(NameShiftTokenValues, LengthTexts) {
    // Lengths are rounded to hundredths and lose their trailing zeros: 59.999 becomes 60.00 and
    // then "60s". They stay in seconds even beyond an hour.
    const std::pair<double, const char*> lengths[] = {
        {12.5, "12.5s"}, {30, "30s"}, {59.999, "60s"}, {0.004, "0s"}, {0.005, "0.01s"}, {3600.1, "3600.1s"}};
    for (const auto& [seconds, text] : lengths) EXPECT_EQ(T::lengthText(seconds), text) << seconds;
    // Halves round up, and a negative length counts as zero.
    const std::pair<double, const char*> whole[] = {{12.5, "13s"}, {12.49, "12s"}, {-3, "0s"}, {0, "0s"}};
    for (const auto& [seconds, text] : whole) EXPECT_EQ(T::lengthSecondsText(seconds), text) << seconds;
}

// A fixed mode such as "fps.24.int.ndf" sets the rate by itself. Otherwise the media's rate is
// used, then the common one, then 25. Seconds and frames are written even when zero, while minutes
// and hours appear once the length reaches them.
TEST(NameShiftTokenValues, LengthTimecodes) {
    struct Case {
        const char* what;
        double seconds;
        std::optional<double> mediaRate;
        std::optional<double> commonRate;
        const char* mode;
        const char* region;
        const char* text;
    };
    // Frames are rounded, not cut off: 1.5 s at 25 is 37.5, so 38 frames, or "01-13", and 10 s at
    // 23.976 is 239.76, so 240, or "10-00". Drop frame skips two numbers each minute except every
    // tenth: 3723.2 s at 29.97 is 111584 frames, plus 2 × (62 − 6) = 112 skipped numbers, which
    // reads "01-02-03-06". In the last row 60 s is 1798 frames, still inside the first minute, so
    // "59-28".
    const Case cases[] = {
        {"media 25", 83.48, 25.0, std::nullopt, "adaptive", "DE", "01-23-12"},
        {"short", 5.4, 25.0, std::nullopt, "adaptive", "DE", "05-10"},
        {"zero", 0, 25.0, std::nullopt, "adaptive", "DE", "00-00"},
        {"negative", -4, 25.0, std::nullopt, "adaptive", "DE", "00-00"},
        {"an hour", 3723.48, 25.0, std::nullopt, "adaptive", "DE", "01-02-03-12"},
        {"drop frame 29.97", 3723.2, 30000.0 / 1001, std::nullopt, "adaptive", "DE", "01-02-03-06"},
        {"media rate of 1 ignored", 2, 1.0, 50.0, "clock", "DE", "02-00"},
        {"common rate", 2.5, std::nullopt, 50.0, "timecodeAdaptive", "DE", "02-25"},
        // Without a rate of its own the name is the same in every region.
        {"us region: 25", 60, std::nullopt, std::nullopt, "adaptive", "us", "01-00-00"},
        {"japanese region: 25", 60, std::nullopt, std::nullopt, "clock", "JP", "01-00-00"},
        {"german region: 25", 60, std::nullopt, std::nullopt, "adaptive", "DE", "01-00-00"},
        {"no region: 25", 60, std::nullopt, std::nullopt, "adaptive", "", "01-00-00"},
        {"unknown mode counts as adaptive", 1.5, std::nullopt, std::nullopt, "fps.7.int.ndf", "DE", "01-13"},
        {"fixed 24", 1.5, std::nullopt, 25.0, "fps.24.int.ndf", "DE", "01-12"},
        {"fixed 23.976", 10, std::nullopt, std::nullopt, "fps.24.1001.ndf", "DE", "10-00"},
        {"fixed 29.97 drop", 60, std::nullopt, std::nullopt, "fps.30.1001.df", "DE", "59-28"},
    };
    for (const auto& c : cases) {
        NameShiftContext context = fixedContext();
        context.commonFrameRate = c.commonRate;
        context.timeDisplayModeID = c.mode;
        context.regionCode = c.region;
        EXPECT_EQ(T::lengthTimecodeText(c.seconds, c.mediaRate, context), c.text) << c.what;
    }
}

TEST(NameShiftContextSettings, DisplaySettingsFollowTheSharedValues) {
    // The published rate is shared state that `sample` reads, so it is cleared again below to keep
    // 24 from reaching later tests.
    CommonVideoFrameRate::publish(24.0);
    NameShiftContext context = NameShiftContext::sample();
    EXPECT_EQ(context.commonFrameRate, 24.0);
    EXPECT_EQ(context.timeDisplayModeID, "adaptive");
    EXPECT_EQ(context.regionCode.size(), 2u);
    EXPECT_FALSE(context.video || context.audio || context.sequence || context.media);
    CommonVideoFrameRate::publish(std::nullopt);
    EXPECT_LE(std::chrono::system_clock::now() - context.date, std::chrono::minutes(5));

    // Copying keeps the date identical, which leaves the audio name as the sole difference. "é" as
    // one code point and as "e" plus a combining accent must compare equal, though their bytes
    // differ.
    NameShiftContext other = context;
    context.audio = "Caf\u00e9";
    other.audio = "Cafe\u0301";
    EXPECT_EQ(context, other);
    other.audio = std::nullopt;
    EXPECT_NE(context, other);
}

}  // namespace
}  // namespace tarvello
