// What a clip over a nested composition plays: each inner clip in turn, cut
// exactly where they meet, with the clip's fades and the inner clips' level
// curves carried across the cuts, in files another AAF library (pyaaf2,
// beside the checkout) writes for the test.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>

#include "PyAAF2Fixtures.h"

namespace tarvello {
namespace {

class AAFNestedPlayback : public testing::PyAAF2Fixtures {
protected:
    static void SetUpTestSuite() { writeWith("tests/AAFTool/nested_fixtures.py"); }
};

std::map<std::string, std::vector<const AAFClipEvent*>> eventsByTrack(const AAFTimeline& t) {
    std::map<std::string, std::vector<const AAFClipEvent*>> tracks;
    for (const auto& event : t.events) tracks[event.trackID].push_back(&event);
    return tracks;
}

std::string sourceOf(const AAFTimeline& t, const AAFClipEvent& event) {
    const auto e = std::find_if(t.essences.begin(), t.essences.end(), [&](const auto& s) { return s.id == event.essenceID; });
    return e == t.essences.end() ? "" : e->sourceName.value_or("");
}

// 48 kHz inner clips meet 30000 samples in, 15.625 frames of a 25 fps clip:
// each part ends and the next starts there, at the first sample of the next
// clip, through a composition between as well.
TEST_F(AAFNestedPlayback, ACutBetweenTwoEditUnitsFallsWhereTheInnerClipsMeet) {
    const auto read = AAFNestedPlayback::read("cut-between-units.aaf");
    const AAFTimeline& t = read.timeline;
    auto tracks = eventsByTrack(t);
    struct Part {
        const char* source;
        AAFRational start, duration;
        std::int64_t sourceStart;
    };
    const std::pair<const char*, std::vector<Part>> expected[] = {
        {"aaf-track-1", {{"A.wav", AAFRational(0), AAFRational(5, 8), 0}, {"B.wav", AAFRational(5, 8), AAFRational(39, 40), 48000}}},
        {"aaf-track-2", {{"A.wav", AAFRational(0), AAFRational(9, 40), 19200}, {"B.wav", AAFRational(9, 40), AAFRational(39, 40), 48000}}},
        {"aaf-track-3", {{"A.wav", AAFRational(0), AAFRational(5, 8), 0}, {"B.wav", AAFRational(5, 8), AAFRational(39, 40), 48000}}},
        {"aaf-track-4",
         {{"A.wav", AAFRational(3, 25), AAFRational(5, 8), 0}, {"B.wav", AAFRational(3, 25) + AAFRational(5, 8), AAFRational(39, 40), 48000}}},
    };
    for (const auto& [track, parts] : expected) {
        SCOPED_TRACE(track);
        ASSERT_EQ(tracks[track].size(), parts.size());
        for (std::size_t i = 0; i < parts.size(); ++i) {
            const AAFClipEvent& event = *tracks[track][i];
            EXPECT_EQ(sourceOf(t, event), parts[i].source);
            EXPECT_EQ(event.timelineStart, parts[i].start) << event.timelineStart.description();
            EXPECT_EQ(event.duration, parts[i].duration) << event.duration.description();
            EXPECT_EQ(event.sourceStartSample, parts[i].sourceStart);
        }
    }
    EXPECT_EQ(notices(t), std::vector<std::string>{});
}

}  // namespace
}  // namespace tarvello
