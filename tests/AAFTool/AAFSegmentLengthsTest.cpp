// A segment plays for its own length: content that runs on past it (or that
// a transition outside the model moves before its sequence) is cut there and
// the user told, in files another AAF library (pyaaf2, beside the checkout)
// writes for the test.
#include <gtest/gtest.h>

#include <algorithm>

#include "PyAAF2Fixtures.h"

namespace tarvello {
namespace {

class AAFSegmentLengths : public testing::PyAAF2Fixtures {
protected:
    static void SetUpTestSuite() { writeWith("tests/AAFTool/length_fixtures.py"); }
};

struct Part {
    const char* clip;
    AAFRational start, duration;
    std::int64_t sourceStart = 0;
};

using Tracks = std::vector<std::pair<const char*, std::vector<Part>>>;

void checkPart(const AAFClipEvent& event, const Part& part, const std::string&) {
    EXPECT_EQ(event.clipName.value_or(""), part.clip);
    EXPECT_EQ(event.timelineStart, part.start) << event.timelineStart.description();
    EXPECT_EQ(event.duration, part.duration) << event.duration.description();
    EXPECT_EQ(event.sourceStartSample, part.sourceStart);
}

// A 25-frame gain, selector, essence group, sequence, unknown effect and time
// warp (one its definition's IsTimeWarp names) over 50 frames of A, each
// followed by B: A stops where its segment ends and B plays alone from 1 s.
// The lengths that disagree are told; what the reader does not apply still is.
TEST_F(AAFSegmentLengths, ContentLongerThanItsSegmentEndsWhereTheSegmentEnds) {
    const AAFTimeline t = read("overlong.aaf").timeline;
    const std::vector<Part> cut = {{"A", AAFRational(0), AAFRational(1)}, {"B", AAFRational(1), AAFRational(1)}};
    checkTracks(t, Tracks{{"aaf-track-1", cut}, {"aaf-track-2", cut}, {"aaf-track-3", cut}, {"aaf-track-4", cut},
                            {"aaf-track-5", cut}, {"aaf-track-6", cut}, {"aaf-track-7", {{"A", AAFRational(0), AAFRational(1)}}}},
                checkPart);
    const auto gain = std::find_if(t.events.begin(), t.events.end(), [](const auto& e) { return e.trackID == "aaf-track-1"; });
    ASSERT_NE(gain, t.events.end());
    EXPECT_DOUBLE_EQ(gain->fixedClipGain, 0.5);
    const std::string past = " of 1 s holds content of 2 s: what lies past its own length is left out";
    EXPECT_EQ(notices(t), (std::vector<std::string>{
                              "info segment-length: an effect" + past,
                              "info segment-length: a selector" + past,
                              "info segment-length: an essence group" + past,
                              "info segment-length: a sequence" + past,
                              "info segment-length: an effect" + past,
                              "audio-effect: the effect Room Tone Fill is not applied",
                              "speed-change: the speed change of the effect Motion Control (2 s of its source over 1 s) is "
                              "not played: its source plays at its own speed for the effect's 1 s, and the rest of it is left out",
                              "speed-change: the speed ratio of the effect Motion Control over its input's own length is not played",
                          }));
}

// A transition at a sequence's start, two side by side, one longer than the
// filler before it and one longer than the clip after it: read as they stand,
// told, and nothing plays before the track's start (the piece moved before it
// is left out, 0.2 s of A).
TEST_F(AAFSegmentLengths, TransitionsOutsideTheModelKeepTheirClipsWithinTheTrack) {
    const AAFTimeline t = read("stray-transitions.aaf").timeline;
    checkTracks(t,
                Tracks{{"aaf-track-1", {{"A", AAFRational(0), AAFRational(9, 5), 9600}}},
                       {"aaf-track-2", {{"A", AAFRational(0), AAFRational(2)}, {"B", AAFRational(8, 5), AAFRational(1)}}},
                       {"aaf-track-3", {{"A", AAFRational(0), AAFRational(9, 5), 9600}}},
                       {"aaf-track-4", {{"A", AAFRational(0), AAFRational(2)},
                                        {"B", AAFRational(8, 5), AAFRational(1, 5)},
                                        {"A", AAFRational(9, 5), AAFRational(1)}}}},
                checkPart);
    const std::string moves = " moves what follows it earlier by its length; what it moves before the sequence's start is left out";
    EXPECT_EQ(notices(t), (std::vector<std::string>{
                              "info transition-placement: a transition of 0.2 s at the start of a sequence" + moves,
                              "info transition-placement: a transition of 0.2 s right after another transition" + moves,
                              "info transition-placement: a transition of 0.4 s longer than the segment before it" + moves,
                              "info transition-placement: a transition of 0.4 s longer than the segment after it (0.2 s) fades "
                              "that segment in over more than its length, and what follows it starts before the transition ends",
                          }));
}

// Control points stored out of time order: their order carries no meaning and
// the curve plays in time order instead of refusing the import.
TEST_F(AAFSegmentLengths, ControlPointsStoredOutOfTimeOrderPlayInTimeOrder) {
    const AAFTimeline t = read("unordered-points.aaf").timeline;
    ASSERT_EQ(t.events.size(), 1u);
    ASSERT_TRUE(t.events[0].clipGainAutomation);
    const auto& points = t.events[0].clipGainAutomation->points;
    ASSERT_EQ(points.size(), 3u);
    const std::pair<AAFRational, double> expected[] = {{AAFRational(0), 0}, {AAFRational(1, 2), 0.25}, {AAFRational(1), 1}};
    for (std::size_t i = 0; i < points.size(); ++i) {
        EXPECT_EQ(points[i].timelineOffset, expected[i].first);
        EXPECT_EQ(points[i].value, expected[i].second);
    }
    EXPECT_EQ(notices(t), std::vector<std::string>{});
}

}  // namespace
}  // namespace tarvello
