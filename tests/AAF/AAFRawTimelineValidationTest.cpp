/*
 * Drives the raw timeline validator from a known good timeline: a lambda changes a few fields of a
 * fresh fixture, and the test compares the text of the first failure, or its absence. One table
 * holds broken timelines with the code and object they must report, the other holds values that
 * must still pass, so many limits are pinned from both sides. Further tests cover the sample
 * arithmetic behind the source range checks and the localised text of a failure.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include <nlohmann/json.hpp>

#include "Platform/Localization/Localization.h"
#include "Tarvello/AAF/Timeline/AAFRawTimelineValidation.h"
#include "TimelineFixtures.h"

namespace tarvello {
namespace {

using testing::smallTimeline;
using Damage = std::function<void(AAFTimeline&)>;

constexpr std::int64_t largestInt64 = std::numeric_limits<std::int64_t>::max();

// Keeps the points in the order given, without sorting, so a case can hand over an envelope that
// runs backwards in time.
AAFAutomationEnvelope pointsAt(std::vector<std::pair<AAFRational, double>> points) {
    AAFAutomationEnvelope envelope;
    for (const auto& [offset, value] : points) envelope.points.push_back({offset, value});
    return envelope;
}

std::vector<AAFMarker> markerWith(std::optional<std::string> name, std::optional<std::string> comment,
                                  std::optional<std::vector<std::uint16_t>> color) {
    return {AAFMarker{AAFRational(0), AAFRational(0), std::move(name), std::move(comment), std::move(color)}};
}

// The identity defaults to one shared value, so two events given this helper's result belong to
// the same group unless a case passes another id.
AAFClipEvent::NativeChannelGroup channelGroup(std::int64_t index, std::int64_t count, std::string id = "g") {
    return {std::move(id), index, count};
}

const AAFTimecodeRate df30 = AAFTimecodeRate::fps2997DF();
const AAFTimecodeRate df60 = AAFTimecodeRate::fps5994DF();

// Assigns the fields one at a time with no check here, so impossible labels such as hour 24 or
// second -1 reach the validator as written.
AAFTimecodeAddress rawLabel(std::int64_t h, std::int64_t m, std::int64_t s, std::int64_t f, AAFTimecodeRate rate) {
    AAFTimecodeAddress address;
    address.hours = h;
    address.minutes = m;
    address.seconds = s;
    address.frames = f;
    address.rate = rate;
    return address;
}

// Turns the validator's throw into a value: nullopt means the timeline passed. Only Failure is
// caught, so another exception type escapes and fails the test by itself.
std::optional<std::string> validationFailureOf(const AAFTimeline& timeline) {
    try {
        AAFRawTimelineValidation::validate(timeline);
        return std::nullopt;
    } catch (const AAFRawTimelineValidation::Failure& failure) {
        return failure.description();
    }
}

TEST(AAFRawTimelineValidation, EachBrokenRuleIsReportedWithItsCodeAndObject) {
    // A runtime value and not a constant expression, so the lambdas that use it have to capture
    // it; INFINITY is a macro and needs no capture.
    const double nan = std::nan("");
    const struct {
        const char* expected;
        Damage damage;
    } cases[] = {
        {"empty-identity (track[1])", [](AAFTimeline& t) { t.tracks[1].id = ""; }},
        {"duplicate-identity (track[1])", [](AAFTimeline& t) { t.tracks[1].id = "t1"; }},
        {"duplicate-identity (essence[1])", [](AAFTimeline& t) { t.essences.push_back(t.essences[0]); }},
        {"empty-identity (event[0])", [](AAFTimeline& t) { t.events[0].id = ""; }},
        {"duplicate-identity (event[2])", [](AAFTimeline& t) { t.events[2].id = "e0"; }},
        {"invalid-edit-rate (clock)", [](AAFTimeline& t) {
             // Two rules are broken at once, which pins the order of the checks: validation stops
             // at its first failure, and a reordering would report invalid-timecode-rate here.
             t.clock.editRate = AAFRational::zero;
             t.clock.timecodeRate.nominalFramesPerSecond = 0;  // reported after the edit rate
         }},
        {"invalid-timecode-rate (clock)", [](AAFTimeline& t) { t.clock.timecodeRate.exactRate = AAFRational(-25); }},
        {"invalid-timecode-rate (clock)", [](AAFTimeline& t) { t.clock.timecodeRate.nominalFramesPerSecond = 106751991167301; }},
        {"invalid-drop-frame-rate (clock)", [](AAFTimeline& t) { t.clock.timecodeRate.dropFrame = true; }},
        {"invalid-timecode-label (clock)", [](AAFTimeline& t) { t.clock.timelineZero.frames = 25; }},
        {"invalid-timecode-rate (clock)", [](AAFTimeline& t) { t.clock.timelineZero.rate.nominalFramesPerSecond = 0; }},
        {"invalid-timecode-label (program-start)",
         [](AAFTimeline& t) { t.explicitProgramStart = rawLabel(24, 0, 0, 0, AAFTimecodeRate::fps25()); }},
        {"invalid-timecode-label (program-start)",
         [](AAFTimeline& t) { t.explicitProgramStart = rawLabel(0, 60, 0, 0, AAFTimecodeRate::fps25()); }},
        {"invalid-timecode-label (program-start)",
         [](AAFTimeline& t) { t.explicitProgramStart = rawLabel(0, 0, -1, 0, AAFTimecodeRate::fps25()); }},
        {"invalid-timecode-label (program-start)",
         [](AAFTimeline& t) { t.explicitProgramStart = rawLabel(0, 0, 0, 30, df30); }},
        {"skipped-drop-frame-label (program-start)",
         [](AAFTimeline& t) { t.explicitProgramStart = rawLabel(0, 1, 0, 1, df30); }},
        {"skipped-drop-frame-label (program-start)",
         [](AAFTimeline& t) { t.explicitProgramStart = rawLabel(0, 1, 0, 3, df60); }},
        {"skipped-drop-frame-label (program-start)", [](AAFTimeline& t) {
             // The skipped labels grow in proportion to the nominal rate: frames 0 and 1 at 30, 0
             // to 3 at 60 and 0 to 7 at 120, so frame 7 is the last one missing here.
             t.explicitProgramStart = rawLabel(0, 1, 0, 7, AAFTimecodeRate(AAFRational(120000, 1001), 120, true));
         }},
        {"invalid-drop-frame-rate (clock)", [](AAFTimeline& t) {
             // The flag is set after construction. Rate and nominal count agree at 100, so it is
             // the drop-frame flag alone that makes this clock invalid.
             t.clock.timecodeRate = AAFTimecodeRate(AAFRational(100), 100);
             t.clock.timecodeRate.dropFrame = true;
         }},
        {"invalid-drop-frame-rate (program-start)", [](AAFTimeline& t) {
             t.explicitProgramStart = rawLabel(0, 0, 0, 0, AAFTimecodeRate::fps25());
             t.explicitProgramStart->rate.dropFrame = true;
         }},
        {"negative-composition-length (composition)", [](AAFTimeline& t) { t.compositionLength = AAFRational(-1, 1000); }},
        {"negative-marker-duration (marker[1])", [](AAFTimeline& t) {
             // Only the second of two default markers is broken, so the reported index must be
             // that of the marker and not simply zero.
             t.markers = std::vector<AAFMarker>(2);
             (*t.markers)[1].duration = AAFRational(-1);
         }},
        {"invalid-marker-color (marker[0])", [](AAFTimeline& t) { t.markers = markerWith({}, {}, std::vector<std::uint16_t>{}); }},
        {"invalid-marker-color (marker[0])", [](AAFTimeline& t) { t.markers = markerWith({}, {}, std::vector<std::uint16_t>{1, 2, 3, 4}); }},
        {"invalid-marker-text (marker[0])", [](AAFTimeline& t) { t.markers = markerWith(std::string("a\0b", 3), {}, {}); }},
        {"invalid-marker-text (marker[0])", [](AAFTimeline& t) { t.markers = markerWith("", std::string(1, '\0'), {}); }},
        {"invalid-native-channel-group (event)", [](AAFTimeline& t) { t.events[0].nativeChannelGroup = channelGroup(0, 1); }},
        {"invalid-native-channel-group (event)", [](AAFTimeline& t) { t.events[0].nativeChannelGroup = channelGroup(2, 2); }},
        {"invalid-native-channel-group (event)", [](AAFTimeline& t) { t.events[0].nativeChannelGroup = channelGroup(0, 2, ""); }},
        {"inconsistent-native-channel-group (event)", [](AAFTimeline& t) {
             // Both events claim index 0, so index 1 of the pair is never filled. The starts are
             // made equal so that the repeated index is the only thing to report.
             t.events[0].nativeChannelGroup = channelGroup(0, 2);
             t.events[1].nativeChannelGroup = channelGroup(0, 2);
             t.events[1].timelineStart = t.events[0].timelineStart;
         }},
        {"inconsistent-native-channel-group (event)", [](AAFTimeline& t) {
             t.events[0].nativeChannelGroup = channelGroup(0, 3);
             t.events[1].nativeChannelGroup = channelGroup(1, 3);
             t.events[1].timelineStart = t.events[0].timelineStart;
         }},
        {"inconsistent-native-channel-group (event)", [](AAFTimeline& t) {
             t.events[0].nativeChannelGroup = channelGroup(0, 2);
             t.events[1].nativeChannelGroup = channelGroup(1, 2);  // starts at another time
         }},
        {"inconsistent-native-channel-group (event)", [](AAFTimeline& t) {
             // Far more members claimed than exist: no list of that size is made.
             t.events[0].nativeChannelGroup = channelGroup(5, largestInt64);
         }},
        {"invalid-sample-rate (essence[0])", [](AAFTimeline& t) { t.essences[0].sampleRate = AAFRational(384001); }},
        {"invalid-sample-rate (essence[0])", [](AAFTimeline& t) { t.essences[0].sampleRate = AAFRational::zero; }},
        {"invalid-channel-count (essence[0])", [](AAFTimeline& t) { t.essences[0].channelCount = 0; }},
        {"invalid-channel-count (essence[0])", [](AAFTimeline& t) { t.essences[0].channelCount = 4294967296; }},
        {"invalid-bit-depth (essence[0])", [](AAFTimeline& t) { t.essences[0].bitDepth = 0; }},
        {"nonfinite-track-value (track[1])", [nan](AAFTimeline& t) { t.tracks[1].fixedGain = nan; }},
        {"nonfinite-track-value (track[0])", [](AAFTimeline& t) { t.tracks[0].fixedPan = INFINITY; }},
        {"nonfinite-automation (track[0])", [nan](AAFTimeline& t) { t.tracks[0].gainAutomation = pointsAt({{AAFRational(0), nan}}); }},
        {"automation-time-outside-owner (track[0])",
         [](AAFTimeline& t) { t.tracks[0].panAutomation = pointsAt({{AAFRational(0), 0}, {AAFRational(3, 2), 0}}); }},
        {"unordered-automation (track[0])", [](AAFTimeline& t) {
             // The three offsets lie between 0 and 1, so the range check passes and only the step
             // back from 2/3 to 1/2 is left to report.
             t.tracks[0].gainAutomation = pointsAt({{AAFRational(0), 1}, {AAFRational(2, 3), 1}, {AAFRational(1, 2), 1}});
         }},
        {"missing-track-reference (event[1])", [](AAFTimeline& t) { t.events[1].trackID = "t9"; }},
        {"missing-essence-reference (event[2])", [](AAFTimeline& t) { t.events[2].essenceID = "s9"; }},
        {"negative-source-range (event[0])", [](AAFTimeline& t) { t.events[0].duration = AAFRational(-1, 2); }},
        {"negative-source-range (event[0])", [](AAFTimeline& t) { t.events[0].sourceStartSample = -1; }},
        {"invalid-source-channel (event[0])", [](AAFTimeline& t) { t.events[0].sourceChannel = 2; }},
        {"invalid-source-channel (event[0])", [](AAFTimeline& t) { t.events[0].sourceChannel = -1; }},
        {"nonfinite-clip-gain (event[0])", [](AAFTimeline& t) { t.events[0].fixedClipGain = -INFINITY; }},
        {"nonfinite-automation (event[0])",
         [nan](AAFTimeline& t) { t.events[0].clipGainAutomation = pointsAt({{AAFRational(0), 1}, {AAFRational(1), nan}}); }},
        {"clip-pan-outside-range (event[0])", [](AAFTimeline& t) { t.events[0].fixedClipPan = 1.0001; }},
        {"clip-pan-outside-range (event[0])", [nan](AAFTimeline& t) { t.events[0].fixedClipPan = nan; }},
        {"automation-time-outside-owner (event[0])",
         [](AAFTimeline& t) { t.events[0].clipPanAutomation = pointsAt({{AAFRational(-1, 10), 0.5}}); }},
        {"clip-pan-outside-range (event[0])",
         [](AAFTimeline& t) { t.events[0].clipPanAutomation = pointsAt({{AAFRational(0), 0.5}, {AAFRational(1), -0.1}}); }},
        {"negative-fade-duration (event[1])",
         [](AAFTimeline& t) { t.events[1].fadeOut = AAFFade{AAFFade::Direction::fadeOut, AAFRational(-1, 10), {}, {}, {}}; }},
        {"unordered-automation (event[1])", [](AAFTimeline& t) {
             t.events[1].fadeIn = AAFFade{AAFFade::Direction::fadeIn, AAFRational(1, 10), {},
                                          {{AAFRational(1, 2), 0}, {AAFRational(1, 4), 1}}, {}};
         }},
        {"source-range-overflow (event[0])", [](AAFTimeline& t) {
             // At 48 kHz the clip needs 20 samples from MAX - 10, so its end would be MAX + 10.
             t.events[0].sourceStartSample = largestInt64 - 10;
             t.events[0].duration = AAFRational(20, 48000);
         }},
        {"source-range-overflow (event[0])", [](AAFTimeline& t) { t.events[0].duration = AAFRational(largestInt64, 2); }},
        {"timeline-end-overflow (event[0])", [](AAFTimeline& t) {
             // The source range is tiny and passes; it is the sum of start and duration that goes
             // past the largest whole second int64 can hold.
             t.events[0].timelineStart = AAFRational(largestInt64);
             t.events[0].duration = AAFRational(1, 48000);
         }},
    };
    for (const auto& c : cases) {
        // A fresh fixture for each case keeps one lambda's damage out of the next.
        AAFTimeline timeline = smallTimeline();
        c.damage(timeline);
        EXPECT_EQ(validationFailureOf(timeline), "AAF raw model: " + std::string(c.expected));
    }
}

TEST(AAFRawTimelineValidation, TheEdgesOfEveryRangePass) {
    // Identities need to be unique only among objects of one kind, so an event may be called t1
    // like a track. The largest nominal rate follows from the 86400 seconds of a day:
    // 106751991167300 * 86400 still fits in int64, and the next rate up, which the table of broken
    // timelines holds, does not.
    const struct {
        const char* name;
        Damage change;
    } cases[] = {
        {"nothing but a clock", [](AAFTimeline& t) {
             t.essences.clear();
             t.tracks.clear();
             t.events.clear();
         }},
        {"a track and an event of one identity", [](AAFTimeline& t) { t.events[0].id = "t1"; }},
        {"drop-frame at 30", [](AAFTimeline& t) {
             // Frames 0 and 1 are skipped in minute 1, so 00:01:00:02 is the first label of that
             // minute. Minute 10 skips nothing, which makes 00:10:00:00 valid.
             t.clock.timecodeRate = df30;
             t.clock.timelineZero = rawLabel(0, 1, 0, 2, df30);
             t.explicitProgramStart = rawLabel(0, 10, 0, 0, df30);
         }},
        {"drop-frame at 60 from frame 4", [](AAFTimeline& t) { t.explicitProgramStart = rawLabel(0, 1, 0, 4, df60); }},
        {"the last label of a day", [](AAFTimeline& t) { t.explicitProgramStart = rawLabel(23, 59, 59, 29, df30); }},
        {"the largest nominal rate", [](AAFTimeline& t) { t.clock.timecodeRate.nominalFramesPerSecond = 106751991167300; }},
        {"markers at their edges", [](AAFTimeline& t) {
             // Empty texts pass, unlike a text holding a NUL. Three colour components are accepted
             // where none and four are not, they may use the full 16-bit range, and a marker may
             // lie before time zero.
             t.markers = markerWith("", "", std::vector<std::uint16_t>{65535, 0, 1});
             t.markers->push_back({AAFRational(-5), AAFRational(0), {}, {}, {}});
             t.compositionLength = AAFRational::zero;
         }},
        {"a group over tracks of its own", [](AAFTimeline& t) {
             t.events[0].nativeChannelGroup = channelGroup(0, 2);
             t.events[1].nativeChannelGroup = channelGroup(1, 2);
             t.events[1].timelineStart = t.events[0].timelineStart;
             t.events[1].trackID = "t2";
         }},
        {"a full group in any order", [](AAFTimeline& t) {
             // The indices run 2, 1, 0 against the order of the events: completeness counts, not
             // the position in the list.
             for (int i = 0; i < 3; ++i) {
                 t.events[i].timelineStart = AAFRational(1);
                 t.events[i].nativeChannelGroup = channelGroup(2 - i, 3);
             }
         }},
        {"the largest sample rate and channel count", [](AAFTimeline& t) {
             // 384000 Hz and 2^32 - 1 channels are the last accepted values; the broken table
             // holds each of them plus one.
             t.essences[0].sampleRate = AAFRational(384000);
             t.essences[0].channelCount = 4294967295;
             t.essences[0].bitDepth = 1;
         }},
        {"equal automation offsets and any track value", [](AAFTimeline& t) {
             // Two points at 1/2 make a sudden jump, so offsets may repeat but not fall. Track
             // gains and pans only have to be finite, which is why -3 and 9 pass.
             t.tracks[0].gainAutomation = pointsAt({{AAFRational(0), -3}, {AAFRational(1, 2), 7}, {AAFRational(1, 2), 0}, {AAFRational(1), 2}});
             t.tracks[0].fixedPan = -4;
             t.tracks[0].panAutomation = pointsAt({{AAFRational(1), 9}});
         }},
        {"clip pan at 0 and 1", [](AAFTimeline& t) {
             // Clip pan, unlike track pan, is held to the closed range from 0 to 1.
             t.events[0].fixedClipPan = 0;
             t.events[1].fixedClipPan = 1;
             t.events[1].clipPanAutomation = pointsAt({{AAFRational(0), 0}, {AAFRational(1), 1}});
         }},
        {"zero duration and a negative start", [](AAFTimeline& t) {
             t.events[0].duration = AAFRational::zero;
             t.events[1].timelineStart = AAFRational(-3600);
             t.events[2].sourceChannel = 1;
         }},
        {"an end exactly at the largest second", [](AAFTimeline& t) {
             // MAX - 1 plus 1 s ends exactly at MAX, the last end that does not count as
             // timeline-end-overflow.
             t.events[0].timelineStart = AAFRational(largestInt64 - 1);
             t.events[0].duration = AAFRational(1);
             t.events[1].timelineStart = AAFRational(std::numeric_limits<std::int64_t>::min());
         }},
        {"a source range that just fits", [](AAFTimeline& t) {
             // Twenty samples at 48 kHz from MAX - 20 end exactly at MAX; starting ten samples
             // later overflows.
             t.events[0].sourceStartSample = largestInt64 - 20;
             t.events[0].duration = AAFRational(20, 48000);
         }},
    };
    for (const auto& c : cases) {
        AAFTimeline timeline = smallTimeline();
        c.change(timeline);
        EXPECT_EQ(validationFailureOf(timeline), std::nullopt) << c.name;
    }
}

TEST(AAFRawTimelineValidation, RequiredSourceEndRoundsUpToWholeSamples) {
    AAFClipEvent event = smallTimeline().events[0];
    event.duration = AAFRational(1, 1000);
    event.sourceStartSample = 100;
    // 1/1000 s at 44.1 kHz is 44.1 samples, and a partly used sample counts as a whole one: 100 +
    // 45 = 145.
    EXPECT_EQ(AAFRawTimelineValidation::requiredSourceEnd(event, AAFRational(44100), "event[0]"), 145);
    event.duration = AAFRational(1, 48000);
    EXPECT_EQ(AAFRawTimelineValidation::requiredSourceEnd(event, AAFRational(48000), "event[0]"), 101);
    event.duration = AAFRational(1001, 30000);
    EXPECT_EQ(AAFRawTimelineValidation::requiredSourceEnd(event, AAFRational(48000), "event[0]"), 100 + 1602);
    // std::int64_t is spelled out so that both pairs have one type, which the braced list needs.
    // The rate of zero and the start of -1 are each unusable by themselves.
    for (const auto& [rate, start] : {std::pair{AAFRational::zero, std::int64_t(0)}, std::pair{AAFRational(48000), std::int64_t(-1)}}) {
        event.sourceStartSample = start;
        try {
            AAFRawTimelineValidation::requiredSourceEnd(event, rate, "event[4]");
            ADD_FAILURE() << "an unusable source range passed";
        } catch (const AAFRawTimelineValidation::Failure& failure) {
            EXPECT_EQ(failure.description(), "AAF raw model: invalid-source-range (event[4])");
        }
    }
}

TEST(AAFRawTimelineValidation, TheUserSeesOneSentenceForEveryCode) {
    setLanguageOverride("en");
    const AAFRawTimelineValidation::Failure a("duplicate-identity", "track[2]"), b("timeline-end-overflow", "event[0]");
    EXPECT_EQ(a.description(), "AAF raw model: duplicate-identity (track[2])");
    EXPECT_EQ(a.localizedDescription(), b.localizedDescription());
    EXPECT_EQ(a.localizedDescription(), localized("aaf.error.structuralCheckFailed"));
    // The comparison above would also pass if both sides returned the bare key, so the key is
    // ruled out separately.
    EXPECT_NE(a.localizedDescription(), "aaf.error.structuralCheckFailed");
    setLanguageOverride("de");
    // The failure was built under English yet reads differently now: the text is looked up when
    // asked for, not stored at construction.
    EXPECT_NE(a.localizedDescription(), localized("aaf.error.structuralCheckFailed", "en"));
    // The expectations above do not end the test when they fail, so this line still runs and
    // German does not carry over to later tests.
    setLanguageOverride("");
}

}  // namespace
}  // namespace tarvello
