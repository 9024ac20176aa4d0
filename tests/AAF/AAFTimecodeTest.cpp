/*
 * Checks the conversion between timecode labels and frame numbers, above all at drop-frame rates,
 * where some labels are skipped so that the count keeps up with real time. Known places are tested
 * first, then whole days frame by frame. On top of that, AAFProgramClock turns timeline seconds
 * into labels by way of frame numbers, and the JSON form carries a label together with its rate.
 */
#include <gtest/gtest.h>

#include <limits>

#include <nlohmann/json.hpp>

#include "Tarvello/AAF/Timeline/AAFProgramClock.h"

namespace tarvello {
namespace {

AAFTimecodeAddress timecodeLabel(std::int64_t h, std::int64_t m, std::int64_t s, std::int64_t f, AAFTimecodeRate rate) {
    return AAFTimecodeAddress(h, m, s, f, rate);
}

TEST(AAFTimecode, NamedRatesAndTheirDroppedFrames) {
    EXPECT_EQ(AAFTimecodeRate::fps2997DF().droppedFramesPerMinute(), 2);
    EXPECT_EQ(AAFTimecodeRate::fps5994DF().droppedFramesPerMinute(), 4);
    // The drop is a fifteenth of the nominal rate: 30 gives 2, 60 gives 4, 120 gives 8.
    EXPECT_EQ(AAFTimecodeRate(AAFRational(120000, 1001), 120, true).droppedFramesPerMinute(), 8);
    EXPECT_THROW(AAFTimecodeRate(AAFRational(100), 100, true), std::invalid_argument);
    EXPECT_EQ(AAFTimecodeRate::fps23976().droppedFramesPerMinute(), 0);
    EXPECT_EQ(AAFTimecodeRate::fps23976().exactRate, AAFRational(24000, 1001));
    EXPECT_THROW(AAFTimecodeRate(AAFRational(25), 25, true), std::invalid_argument);
    EXPECT_THROW(AAFTimecodeRate(AAFRational(25), 0), std::invalid_argument);
    // At this rate minute 1 begins with frame 2, so a label with frame 1 does not exist and the
    // constructor refuses it.
    EXPECT_THROW(timecodeLabel(0, 1, 0, 1, AAFTimecodeRate::fps2997DF()), std::invalid_argument);
    EXPECT_THROW(timecodeLabel(24, 0, 0, 0, AAFTimecodeRate::fps25()), std::invalid_argument);
}

TEST(AAFTimecode, FrameNumbersAndLabelsOfKnownPlaces) {
    const auto df30 = AAFTimecodeRate::fps2997DF(), df60 = AAFTimecodeRate::fps5994DF(), fps25 = AAFTimecodeRate::fps25();
    const AAFTimecodeRate df120(AAFRational(120000, 1001), 120, true);
    // The frame number is the nominal count less the dropped labels. 00:01:00;02 is 60 * 30 + 2 -
    // 2 = 1800. Ten minutes drop in nine of them, 18000 - 18 = 17982; an hour drops in 54, which
    // at 120 gives 432000 - 54 * 8 = 431568.
    const struct {
        AAFTimecodeAddress address;
        std::int64_t frame;
        const char* text;
    } cases[] = {
        {timecodeLabel(0, 1, 0, 2, df30), 1800, "00:01:00;02"},
        {timecodeLabel(0, 0, 59, 29, df30), 1799, "00:00:59;29"},
        {timecodeLabel(0, 10, 0, 0, df30), 17982, "00:10:00;00"},
        {timecodeLabel(1, 0, 0, 0, df30), 107892, "01:00:00;00"},
        {timecodeLabel(10, 0, 0, 0, df30), 1078920, "10:00:00;00"},
        {timecodeLabel(0, 1, 0, 4, df60), 3600, "00:01:00;04"},
        {timecodeLabel(0, 1, 0, 8, df120), 7200, "00:01:00;08"},
        {timecodeLabel(1, 0, 0, 0, df120), 431568, "01:00:00;00"},
        {timecodeLabel(10, 0, 0, 0, fps25), 900000, "10:00:00:00"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.address.absoluteFrameNumber(), c.frame) << c.text;
        EXPECT_EQ(AAFTimecodeAddress::fromAbsoluteFrameNumber(c.frame, c.address.rate), c.address) << c.text;
        EXPECT_EQ(c.address.description(), c.text);
    }
    // Labels wrap after 24 hours.
    EXPECT_EQ(AAFTimecodeAddress::fromAbsoluteFrameNumber(25 * 86400, fps25), timecodeLabel(0, 0, 0, 0, fps25));
    EXPECT_EQ(AAFTimecodeAddress::fromAbsoluteFrameNumber(25 * 86400 + 26, fps25), timecodeLabel(0, 0, 1, 1, fps25));
}

// Every frame of a day at a drop-frame rate: the label formula against a
// counter that steps through the labels and skips the dropped ones, and back.
void expectEveryFrameOfADay(const AAFTimecodeRate& rate) {
    const std::int64_t n = rate.nominalFramesPerSecond, dropped = rate.droppedFramesPerMinute();
    std::int64_t h = 0, m = 0, s = 0, f = 0, frame = 0, mismatches = 0;
    for (; h < 24; ++frame) {
        const AAFTimecodeAddress address = AAFTimecodeAddress::fromAbsoluteFrameNumber(frame, rate);
        if (address.hours != h || address.minutes != m || address.seconds != s || address.frames != f ||
            address.absoluteFrameNumber() != frame) {
            // Reports the first five mismatches only, since a wrong formula could fail on millions
            // of frames; the total is still checked after the loop.
            if (++mismatches <= 5) ADD_FAILURE() << "frame " << frame << " gave " << address.description();
        }
        // The next label that exists.
        if (++f == n) {
            f = 0;
            if (++s == 60) {
                s = 0;
                if (++m == 60) {
                    m = 0;
                    ++h;
                }
                // Runs only when a new minute has begun. Minutes divisible by ten, minute 0 of a
                // new hour included, keep their first labels.
                if (m % 10 != 0) f = dropped;
            }
        }
    }
    EXPECT_EQ(mismatches, 0);
    // 54 of the 60 minutes in an hour drop labels. At nominal 30 that makes (108000 - 108) * 24 =
    // 2589408 frames, and the next frame wraps to zero.
    EXPECT_EQ(frame, (n * 3600 - 54 * dropped) * 24);
    EXPECT_EQ(AAFTimecodeAddress::fromAbsoluteFrameNumber(frame, rate), timecodeLabel(0, 0, 0, 0, rate));
}

TEST(AAFTimecode, EveryFrameOfADayAt2997DropFrame) { expectEveryFrameOfADay(AAFTimecodeRate::fps2997DF()); }
TEST(AAFTimecode, EveryFrameOfADayAt5994DropFrame) { expectEveryFrameOfADay(AAFTimecodeRate::fps5994DF()); }
TEST(AAFTimecode, EveryFrameOfADayAt11988DropFrame) {
    expectEveryFrameOfADay(AAFTimecodeRate(AAFRational(120000, 1001), 120, true));
}

TEST(AAFTimecode, StartOfTheMinuteIsItsFirstExistingLabel) {
    const auto df30 = AAFTimecodeRate::fps2997DF(), fps25 = AAFTimecodeRate::fps25();
    EXPECT_EQ(timecodeLabel(1, 23, 45, 10, df30).startOfCurrentTimecodeMinute(), timecodeLabel(1, 23, 0, 2, df30));
    EXPECT_EQ(timecodeLabel(1, 20, 45, 10, df30).startOfCurrentTimecodeMinute(), timecodeLabel(1, 20, 0, 0, df30));
    EXPECT_EQ(timecodeLabel(1, 23, 45, 10, fps25).startOfCurrentTimecodeMinute(), timecodeLabel(1, 23, 0, 0, fps25));
}

TEST(AAFTimecode, ClockMapsTimelineTimeToLabelsAndFindsTheBounceStart) {
    const auto fps25 = AAFTimecodeRate::fps25();
    const AAFProgramClock clock{AAFRational(25), fps25, timecodeLabel(0, 59, 50, 0, fps25)};
    const auto programStart = timecodeLabel(1, 0, 0, 0, fps25);
    // The zero label is 00:59:50:00, so 12 s of timeline lead to 01:00:02:00.
    EXPECT_EQ(clock.address(AAFRational(12)), timecodeLabel(1, 0, 2, 0, fps25));
    EXPECT_EQ(clock.address(AAFRational(1, 50)), timecodeLabel(0, 59, 50, 1, fps25));  // half a frame rounds away from zero
    // From the program start onwards the bounce begins at the program start itself. 5 s is
    // 00:59:55:00, before it, so the start of that minute is used; the same happens when no
    // program start is given.
    EXPECT_EQ(clock.bounceStart(AAFRational(12), programStart), programStart);
    EXPECT_EQ(clock.bounceStart(AAFRational(5), programStart), timecodeLabel(0, 59, 0, 0, fps25));
    EXPECT_EQ(clock.bounceStart(AAFRational(12), std::nullopt), timecodeLabel(1, 0, 0, 0, fps25));
    // Before 00:00:00:00 the label stays there.
    EXPECT_EQ(clock.address(AAFRational(-7200)), timecodeLabel(0, 0, 0, 0, fps25));
    EXPECT_EQ(clock.bounceStart(AAFRational(-7200), programStart), timecodeLabel(0, 0, 0, 0, fps25));
    // Multiplied by 25 this value no longer fits 64 bits, so the clock must reach its lower limit
    // without overflowing on the way.
    EXPECT_EQ(clock.address(AAFRational(std::numeric_limits<std::int64_t>::min())), timecodeLabel(0, 0, 0, 0, fps25));

    // The clock's rate, not the zero label's, names the result.
    const auto df30 = AAFTimecodeRate::fps2997DF();
    const AAFProgramClock ntsc{AAFRational(30000, 1001), df30, timecodeLabel(0, 0, 59, 28, df30)};
    // 2002/30000 s are exactly two frames at 30000/1001. Frame 1798 plus 2 is 1800, whose label is
    // 00:01:00;02 because ;00 and ;01 are dropped.
    EXPECT_EQ(ntsc.address(AAFRational(2002, 30000)), timecodeLabel(0, 1, 0, 2, df30));
}

TEST(AAFTimecode, JSONCarriesTheRateInEveryLabelAndChecksNoRange) {
    const auto address = timecodeLabel(0, 1, 0, 2, AAFTimecodeRate::fps2997DF());
    const nlohmann::json coded = address;
    EXPECT_EQ(coded.at("rate").at("dropFrame"), true);
    EXPECT_EQ(coded.at("rate").at("exactRate").at("denominator"), 1001);
    EXPECT_EQ(coded.get<AAFTimecodeAddress>(), address);
    // Ranges are the timeline validation's business.
    nlohmann::json outOfRange = coded;
    outOfRange["hours"] = 99;
    EXPECT_EQ(outOfRange.get<AAFTimecodeAddress>().hours, 99);
    nlohmann::json missing = coded;
    missing.at("rate").erase("dropFrame");
    EXPECT_ANY_THROW(missing.get<AAFTimecodeAddress>());
}

}  // namespace
}  // namespace tarvello
