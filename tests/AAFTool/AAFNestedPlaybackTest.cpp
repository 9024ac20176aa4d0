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

// 48 kHz inner clips meet 30000 samples in, 15.625 frames of a 25 fps clip:
// each part ends and the next starts there, at the first sample of the next
// clip, through a composition between as well.
TEST_F(AAFNestedPlayback, ACutBetweenTwoEditUnitsFallsWhereTheInnerClipsMeet) {
    const AAFTimeline t = AAFNestedPlayback::read("cut-between-units.aaf").timeline;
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
    checkTracks(t, expected, [&](const AAFClipEvent& event, const Part& part, const std::string&) {
        EXPECT_EQ(sourceOf(t, event), part.source);
        EXPECT_EQ(event.timelineStart, part.start) << event.timelineStart.description();
        EXPECT_EQ(event.duration, part.duration) << event.duration.description();
        EXPECT_EQ(event.sourceStartSample, part.sourceStart);
    });
    EXPECT_EQ(notices(t), std::vector<std::string>{});
}

// The gain a fade gives at a place of its part, as the render plays it.
double fadeGainAt(const AAFFade& fade, double p) {
    if (fade.points.size() > 1) return AAFAutomationEnvelope{fade.curve, fade.points}.value(p);
    const bool rooted = fade.curve == AAFAutomationInterpolation::power();
    const double x = fade.direction == AAFFade::Direction::fadeOut ? 1 - p : p;
    return rooted ? std::sqrt(x) : x;
}

// A fade over a clip cut where a nested composition's clips meet runs on
// across the cuts, a dissolve's and the clip's own alike, over two parts or
// three: the part at the clip's edge plays its piece as its fade (from or to
// silence), a part that starts or ends inside the fade its piece as its gain
// curve (its edge at the cut stays a cut); a fade that fits on one part stays as it is.
// Power fades keep their shape: the root of a straight line.
TEST_F(AAFNestedPlayback, AFadeOverACutClipRunsOnAcrossItsParts) {
    const AAFTimeline t = AAFNestedPlayback::read("fades-across-cuts.aaf").timeline;
    struct Side {
        AAFRational duration;  // 0: no fade
        double from, to;
    };
    struct Part {
        AAFRational start, duration;
        Side in, out;
        std::vector<std::pair<double, double>> curve;  // the gain curve's value at places of the part; empty: none
    };
    auto root = [](double x) { return std::sqrt(x); };
    // A piece of a fade in that ends below full level holds that level past the part's end.
    auto hold = [](double level) { return std::vector<std::pair<double, double>>{{0, 1}, {0.5, 1}, {0.99, 1}, {1, level}, {1.01, level}}; };
    const Side none{AAFRational(0), 0, 0};
    const std::pair<const char*, std::vector<Part>> expected[] = {
        {"aaf-track-1",
         {{AAFRational(2, 25), AAFRational(5, 25), {AAFRational(5, 25), 0, 5.0 / 8}, none, hold(5.0 / 8)},
          {AAFRational(7, 25), AAFRational(10, 25), none, none,
           {{0, 5.0 / 8}, {0.15, 6.5 / 8}, {0.3, 1}, {0.5, 1}, {0.8, 1}, {0.9, 5.0 / 6}, {1, 2.0 / 3}}},
          {AAFRational(17, 25), AAFRational(4, 25), none, {AAFRational(4, 25), 2.0 / 3, 0}, {}}}},
        {"aaf-track-2",
         {{AAFRational(2, 25), AAFRational(5, 25), {AAFRational(5, 25), 0, root(5.0 / 8)}, none, hold(root(5.0 / 8))},
          {AAFRational(7, 25), AAFRational(10, 25), none, none,
           {{0, root(5.0 / 8)}, {0.15, root(6.5 / 8)}, {0.5, 1}, {0.9, root(5.0 / 6)}, {1, root(2.0 / 3)}}},
          {AAFRational(17, 25), AAFRational(4, 25), none, {AAFRational(4, 25), root(2.0 / 3), 0}, {}}}},
        {"aaf-track-3",
         {{AAFRational(2, 25), AAFRational(3, 25), {AAFRational(3, 25), 0, 3.0 / 8}, none, hold(3.0 / 8)},
          {AAFRational(5, 25), AAFRational(3, 25), none, none, {{0, 3.0 / 8}, {0.5, 4.5 / 8}, {1, 6.0 / 8}}},
          {AAFRational(8, 25), AAFRational(19, 25), none, none, {{0, 6.0 / 8}, {1.0 / 19, 7.0 / 8}, {2.0 / 19, 1}, {0.5, 1}, {1, 1}}}}},
        {"aaf-track-4", {{AAFRational(2, 25), AAFRational(5, 25), {AAFRational(5, 25), 0, 5.0 / 8}, none, hold(5.0 / 8)}}},
        // A fade that fits on its part stays a fade: an 8-frame fade in over a part of 10 frames.
        {"aaf-track-5", {{AAFRational(2, 25), AAFRational(10, 25), {AAFRational(8, 25), 0, 1}, none, {}},
                         {AAFRational(12, 25), AAFRational(10, 25), none, none, {}}}},
    };
    checkTracks(t, expected, [&](const AAFClipEvent& event, const Part& part, const std::string& track) {
        EXPECT_EQ(std::tie(event.timelineStart, event.duration), std::tie(part.start, part.duration));
        for (const auto& [fade, side] : {std::pair{&event.fadeIn, part.in}, std::pair{&event.fadeOut, part.out}}) {
            ASSERT_EQ(fade->has_value(), side.duration > AAFRational(0));
            if (!*fade) continue;
            EXPECT_EQ((*fade)->duration, side.duration) << (*fade)->duration.description();
            EXPECT_NEAR(fadeGainAt(**fade, 0), side.from, 1e-12);
            EXPECT_NEAR(fadeGainAt(**fade, 1), side.to, 1e-12);
            // Between its ends the piece follows the whole fade's shape.
            const bool rooted = track == "aaf-track-2";
            const double mid = rooted ? std::sqrt((side.from * side.from + side.to * side.to) / 2) : (side.from + side.to) / 2;
            EXPECT_NEAR(fadeGainAt(**fade, 0.5), mid, 1e-12);
        }
        ASSERT_EQ(event.clipGainAutomation.has_value(), !part.curve.empty());
        for (const auto& [x, value] : part.curve) EXPECT_NEAR(event.clipGainAutomation->value(x), value, 1e-12) << x;
    });
    EXPECT_EQ(notices(t), std::vector<std::string>{});
}

// A level curve inside a nested clip plays the piece of it that the clip
// plays, whole or its second half, up to where the clip runs on into the
// next inner clip (which plays at its own level); under a curve of the outer
// clip's own, or one of a composition between, the two multiply. A bin
// clip's curve is the editor's copy of the clip's own level, and is said not to play.
// Two steep curves multiplied are followed at as many more points as keep them within
// what is heard, and the import goes on.
TEST_F(AAFNestedPlayback, ALevelCurveInsideANestedClipPlaysThePieceThatIsPlayed) {
    const AAFTimeline t = AAFNestedPlayback::read("nested-levels.aaf").timeline;
    struct Part {
        const char* source;
        AAFRational duration;
        std::function<double(double)> level;  // the gain at a relative place of the part; none: no curve
        double tolerance = 2e-4;
    };
    auto line = [](double from, double to) { return [=](double x) { return from + (to - from) * x; }; };
    const std::pair<const char*, std::vector<Part>> expected[] = {
        {"aaf-track-1", {{"A.wav", AAFRational(20, 25), line(0, 1)}}},
        {"aaf-track-2", {{"A.wav", AAFRational(10, 25), line(0.5, 1)}}},
        {"aaf-track-3", {{"A.wav", AAFRational(5, 25), line(0.75, 1)}, {"B.wav", AAFRational(5, 25), {}}}},
        {"aaf-track-4", {{"A.wav", AAFRational(10, 25), [](double x) { return (0.5 + 0.5 * x) * (1 - x); }}}},
        {"aaf-track-5", {{"A.wav", AAFRational(10, 25), [](double x) { return (0.75 - 0.25 * x) * (0.5 + 0.5 * x); }}}},
        {"aaf-track-6", {{"A.wav", AAFRational(10, 25), {}}}},
        {"aaf-track-7", {{"A.wav", AAFRational(20, 25), {}}}},
        {"aaf-track-8", {{"A.wav", AAFRational(20, 25), [](double x) { return 16 * x * (1 - x); }}}},
    };
    checkTracks(t, expected, [&](const AAFClipEvent& event, const Part& part, const std::string&) {
        EXPECT_EQ(sourceOf(t, event), part.source);
        EXPECT_EQ(event.duration, part.duration);
        EXPECT_DOUBLE_EQ(event.fixedClipGain, 1.0);
        ASSERT_EQ(event.clipGainAutomation.has_value(), static_cast<bool>(part.level));
        if (!part.level) return;
        for (double x : {0.0, 0.25, 0.5, 0.8, 1.0}) EXPECT_NEAR(event.clipGainAutomation->value(x), part.level(x), part.tolerance) << x;
    });
    // Followed finely enough to be the product heard, as many points as each takes: the
    // import goes on, saying so.
    auto product = [](int points, const char* within) {
        return "info curve-product: two level curves over one clip are multiplied at " + std::to_string(points) +
               " points, straight lines between, within " + within + " of the exact product";
    };
    EXPECT_EQ(notices(t), (std::vector<std::string>{
                              product(65, "3.1e-05"), product(33, "3.1e-05"),
                              "info adjusted-clip-gain: the clip's own level is played, not the level curve of the bin clip Adjusted",
                              product(129, "1.5e-05"), product(513, "1.5e-05")}));
    // Two curves over a whole track are the track's, multiplied.
    const auto track = std::find_if(t.tracks.begin(), t.tracks.end(), [](const auto& k) { return k.id == "aaf-track-7"; });
    ASSERT_NE(track, t.tracks.end());
    ASSERT_TRUE(track->gainAutomation);
    for (double x : {0.0, 0.25, 0.5, 1.0}) EXPECT_NEAR(track->gainAutomation->value(x), x * (1 - x), 2e-4) << x;
}

// What the model defines beyond clips and effects: a nested scope's slot reused
// by scope references (of its own scope and of one around it), a 2:3 pulldown
// in a master clip's chain and in a composition's track (the same sound over
// the same time, counted at the other rate), and a speed change, which a clip
// cannot carry and which is told exactly (the effect's end cutting its input
// where it is longer); a reference to a slot not there is lost, saying so.
TEST_F(AAFNestedPlayback, ScopesPulldownsAndSpeedChangesPlayAsTheModelDefinesThemOrSaySo) {
    struct Part {
        const char* source;
        AAFRational start, duration;
        std::int64_t sourceStart;
    };
    struct Case {
        const char* file;
        std::vector<std::pair<const char*, std::vector<Part>>> tracks;
        std::vector<std::string> notices;
    };
    const std::string speed = "speed-change: the speed change of the effect Motion Control (";
    const Case cases[] = {
        {"scopes.aaf",
         {{"aaf-track-1", {{"A.wav", AAFRational(0), AAFRational(5, 25), 0}, {"B.wav", AAFRational(10, 25), AAFRational(10, 25), 0}}},
          {"aaf-track-2", {{"B.wav", AAFRational(8, 25), AAFRational(12, 25), 8 * 48000 / 25}}},
          {"aaf-track-3", {}}},
         {"scope-reference: a scope reference to the slot 3 before its own, of 0 before it, is read as silence"}},
        {"pulldowns.aaf",
         {{"aaf-track-1", {{"A.wav", AAFRational(0), AAFRational(1), 72000}}},
          {"aaf-track-2", {{"A.wav", AAFRational(1, 4), AAFRational(1), 96000}}}},
         {}},
        {"speed.aaf",
         {{"aaf-track-1", {{"A.wav", AAFRational(0), AAFRational(1), 0}, {"A.wav", AAFRational(2), AAFRational(10, 25), 192000}}},
          {"aaf-track-2", {{"A.wav", AAFRational(0), AAFRational(1), 0}, {"A.wav", AAFRational(1), AAFRational(10, 25), 192000}}}},
         {speed + "1 s of its source over 2 s) is not played: its source plays at its own speed for its 1 s and the rest of the "
                  "effect is silent",
          speed + "2 s of its source over 1 s) is not played: its source plays at its own speed for the effect's 1 s, and the "
                  "rest of it is left out"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        const AAFTimeline t = AAFNestedPlayback::read(c.file).timeline;
        checkTracks(t, c.tracks, [&](const AAFClipEvent& event, const Part& part, const std::string&) {
            EXPECT_EQ(sourceOf(t, event), part.source);
            EXPECT_EQ(event.timelineStart, part.start) << event.timelineStart.description();
            EXPECT_EQ(event.duration, part.duration) << event.duration.description();
            EXPECT_EQ(event.sourceStartSample, part.sourceStart);
        });
        EXPECT_EQ(notices(t), c.notices);
        // A clip the effect's end cuts plays the piece of its fade out before the
        // cut (its last 5 of 25 frames, down to 5/6), as its gain curve.
        if (std::string(c.file) == "speed.aaf") {
            const auto cut = std::find_if(t.events.begin(), t.events.end(), [](const auto& e) { return e.trackID == "aaf-track-2"; });
            ASSERT_TRUE(cut != t.events.end() && cut->clipGainAutomation);
            EXPECT_FALSE(cut->fadeOut);
            for (const auto& [x, value] : {std::pair{0.0, 1.0}, {0.8, 1.0}, {0.9, 1 - 2.5 / 30}, {1.0, 5.0 / 6}})
                EXPECT_NEAR(cut->clipGainAutomation->value(x), value, 1e-12) << x;
        }
        for (const auto& feature : t.unsupportedFeatures)
            EXPECT_EQ(feature.severity, AAFUnsupportedFeature::Severity::renderAffecting) << feature.id;
    }
}

// Prepared and rendered as an import renders it, a dissolve's fade over a clip
// cut at a nested composition's clips rises as one line across the cut, the
// seam's own short crossfade aside: no step to full level after the cut, and
// no dip of a fade to silence before it.
TEST_F(AAFNestedPlayback, ARenderedFadeOverACutRisesAsOneLineAcrossIt) {
    const auto [plan, left, right] = renderTrack(AAFNestedPlayback::read("fades-across-cuts.aaf").timeline, "aaf-track-1");
    ASSERT_EQ(plan.events.size(), 3u);
    // The clip fades in over 8 frames from its start; the first part ends 5 frames in.
    const AAFPreparedRenderPlan::Event& second = plan.events[1];
    const std::int64_t from = plan.events[0].startFrame, fade = 8 * 1920, cut = second.startFrame;
    const std::int64_t seam = std::max(second.crossfadeInFrames, second.safetyFadeInFrames);
    ASSERT_EQ(cut, from + 5 * 1920);
    ASSERT_GT(static_cast<std::int64_t>(left.size()), from + fade + 100);
    const double full = left[static_cast<std::size_t>(from + fade + 50)];
    ASSERT_GT(full, 0.05);
    double deviation = 0;
    for (std::int64_t i = from; i < from + fade; ++i)
        if (i < cut || i >= cut + seam)
            deviation = std::max(deviation, std::abs(left[static_cast<std::size_t>(i)] / full - static_cast<double>(i - from) / fade));
    EXPECT_LT(deviation, 1e-4);
    EXPECT_LE(seam, 240);  // the seam's treatment: 5 ms at the most
}
}  // namespace
}  // namespace tarvello
