// A composition a clip plays holds what a top track holds: dissolves, nested
// scopes and gains without input play there as they do on a track, rendered
// as an import renders them and compared sample by sample with the model's
// answer; clips whose times no media or no timeline reaches play what exists
// or are refused, naming where the user finds them. Files by pyaaf2, beside
// the checkout.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>

#include "NestedKindsLevels.h"
#include "PyAAF2Fixtures.h"

namespace tarvello {
namespace {

class AAFNestedKinds : public testing::PyAAF2Fixtures {
protected:
    static void SetUpTestSuite() { writeWith("tests/AAFTool/nested_kinds_fixtures.py"); }
};

using namespace testing::nestedKinds;

// Each track renders, sample by sample, what the model says it plays (within
// 0.1 dB, at the sample), apart from the few milliseconds a clip's own start or
// end softens against a click, and is silent after its end.
TEST_F(AAFNestedKinds, NestedDissolvesScopesAndLinesPlayAsTheModelSays) {
    using Case = TrackLevel;
    std::vector<Case> cases = {
        {"nested-dissolves.aaf", "aaf-track-5", 90, crossfade},  // the top track's own dissolve
        {"nested-dissolves.aaf", "aaf-track-1", 90, crossfade},
        {"nested-dissolves.aaf", "aaf-track-2", 45, [](double f) { return crossfade(45 + f); }},
        {"nested-dissolves.aaf", "aaf-track-3", 90, crossfade},
        {"nested-dissolves.aaf", "aaf-track-4", 15, [](double f) { return crossfade(30 + f); }},
        {"nested-dissolves.aaf", "aaf-track-6", 90, crossfade},
        {"nested-scopes.aaf", "aaf-track-1", 20, [](double f) { return f < 5 ? levelA : f < 10 ? 0 : levelB; }},
        {"nested-scopes.aaf", "aaf-track-2", 12, [](double f) { return f < 2 ? levelA : f < 7 ? 0 : levelB; }},
        {"nested-scopes.aaf", "aaf-track-3", 20, [](double) { return levelA; }},
        {"nested-scopes.aaf", "aaf-track-4", 20, [](double) { return levelA / 2; }},
        {"nested-scopes.aaf", "aaf-track-5", 20, [](double f) { return f < 8 ? 0 : levelB; }},
        {"gain-edges.aaf", "aaf-track-1", 50, [](double f) { return levelA * (0.25 + 0.5 * f / 50); }},
        // A 10-frame dissolve after a 5-frame clip: B starts 5 frames before A and rises over the
        // dissolve as A falls, as on a top track; played from A's start, from halfway through it.
        {"stray-nested-dissolve.aaf", "aaf-track-1", 45,
         [](double f) { return f < 5 ? levelA * (0.5 - f / 10) + levelB * (0.5 + f / 10) : levelB; }},
    };
    for (Case& c : cutDissolvesAndNestedFades()) cases.push_back(std::move(c));
    std::map<std::string, AAFTimeline> read;
    // A mono track is heard in the full mix at the renderer's centre: measured where A plays alone.
    double centre = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.file) + " " + c.track);
        if (!read.contains(c.file)) read[c.file] = AAFNestedKinds::read(c.file).timeline;
        const std::vector<float> left = renderTrack(read[c.file], c.track).left;
        const auto end = static_cast<std::int64_t>(c.frames * frameSamples);
        ASSERT_GE(static_cast<std::int64_t>(left.size()), end);
        if (centre == 0) centre = left[static_cast<std::size_t>(20 * frameSamples)] / c.level(20);
        ASSERT_GT(centre, 0.5);
        const std::int64_t edge = 480;  // the softened edges of a clip, and of a cut to silence
        double worst = 0;
        std::int64_t at = -1;
        for (std::int64_t n = edge; n < end - edge; ++n) {
            const double frame = static_cast<double>(n) / frameSamples;
            const double expected = c.level(frame);
            // Beside a cut the softened edges of its clips play too.
            if (std::abs(c.level(frame - edge / frameSamples) - c.level(frame + edge / frameSamples)) > 0.03) continue;
            const double heard = left[static_cast<std::size_t>(n)] / centre;
            const double error = expected == 0 ? std::abs(heard) * 1000 : std::abs(20 * std::log10(std::abs(heard) / expected));
            if (error > worst) worst = error, at = n;
        }
        EXPECT_LT(worst, 0.1) << "at sample " << at << ": " << left[static_cast<std::size_t>(std::max<std::int64_t>(at, 0))] / centre
                              << " for " << c.level(static_cast<double>(at) / frameSamples);
        for (std::size_t n = static_cast<std::size_t>(end); n < left.size(); ++n) ASSERT_EQ(left[n], 0.0f) << n;
    }
}

// The clips a nested dissolve plays are those of the top track's own: A
// fading out over the last 10 frames of its 50, B fading in from frame 40, from
// the start of its media; entered inside the dissolve, each side plays its piece.
TEST_F(AAFNestedKinds, ANestedDissolvePlaysBothSidesWithTheirFades) {
    const AAFTimeline t = read("nested-dissolves.aaf").timeline;
    struct Part {
        const char* source;
        AAFRational start, duration;
        std::int64_t sourceStart;
        AAFRational fadeIn, fadeOut;  // 0: none
    };
    const AAFRational none(0), dissolve(10, 25);
    const std::vector<Part> whole = {{"A.wav", AAFRational(0), AAFRational(2), 0, none, dissolve},
                                     {"B.wav", AAFRational(8, 5), AAFRational(2), 0, dissolve, none}};
    const std::pair<const char*, std::vector<Part>> expected[] = {
        {"aaf-track-5", whole},
        {"aaf-track-1", whole},
        {"aaf-track-3", whole},
        {"aaf-track-6", whole},
        // From frame 45: A's last 5 frames fade from half to silence, B plays from 5 frames in.
        {"aaf-track-2", {{"A.wav", AAFRational(0), AAFRational(5, 25), 45 * 1920, none, AAFRational(5, 25)},
                         {"B.wav", AAFRational(0), AAFRational(45, 25), 5 * 1920, none, none}}},
        // Frames 30 to 45: B rises from silence to half under its curve (below), and the clip ends there.
        {"aaf-track-4", {{"A.wav", AAFRational(0), AAFRational(15, 25), 30 * 1920, none, none},
                         {"B.wav", AAFRational(10, 25), AAFRational(5, 25), 0, none, none}}},
    };
    checkTracks(t, expected, [&](const AAFClipEvent& event, const Part& part, const std::string&) {
        EXPECT_EQ(sourceOf(t, event), part.source);
        EXPECT_EQ(event.timelineStart, part.start) << event.timelineStart.description();
        EXPECT_EQ(event.duration, part.duration) << event.duration.description();
        EXPECT_EQ(event.sourceStartSample, part.sourceStart);
        EXPECT_EQ(event.fadeIn ? event.fadeIn->duration : none, part.fadeIn);
        EXPECT_EQ(event.fadeOut ? event.fadeOut->duration : none, part.fadeOut);
    });
    // A piece that rises short of full level is the part's curve, the level it reaches the one it ends at.
    const auto rising = std::find_if(t.events.begin(), t.events.end(), [&](const AAFClipEvent& e) {
        return e.trackID == "aaf-track-4" && sourceOf(t, e) == "B.wav";
    });
    ASSERT_NE(rising, t.events.end());
    ASSERT_TRUE(rising->clipGainAutomation);
    for (const double x : {0.0, 0.4, 1.0}) EXPECT_NEAR(rising->fixedClipGain * rising->clipGainAutomation->value(x), x / 2, 1e-9) << x;
    EXPECT_EQ(notices(t), std::vector<std::string>{});
}

// A dissolve longer than the clip before it inside a nested composition plays as on
// a top track (its render is held beside the others' above), told as there; one that
// begins a nested composition's sequence, or follows another, moves what follows
// earlier, as on a top track (B plays from 10 frames in), told as there.
TEST_F(AAFNestedKinds, ANestedDissolveLongerThanWhatItFollowsIsToldAsOnATopTrack) {
    const AAFTimeline t = read("stray-nested-dissolve.aaf").timeline;
    struct Part {
        const char* source;
        std::int64_t sourceStart;
    };
    const std::pair<const char*, std::vector<Part>> expected[] = {
        {"aaf-track-1", {{"A.wav", 0}, {"B.wav", 5 * 1920}}},
        {"aaf-track-2", {{"B.wav", 10 * 1920}}},
    };
    checkTracks(t, expected, [&](const AAFClipEvent& event, const Part& part, const std::string&) {
        EXPECT_EQ(sourceOf(t, event), part.source);
        EXPECT_EQ(event.sourceStartSample, part.sourceStart);
    });
    const std::string moves = " inside a referenced clip moves what follows it earlier by its length; what it moves before the "
                              "sequence's start is left out";
    EXPECT_EQ(notices(t), (std::vector<std::string>{
                              "info transition-placement: a transition of 0.4 s longer than the segment before it" + moves,
                              "info transition-placement: a transition of 0.4 s at the start of a sequence" + moves,
                              "info transition-placement: a transition of 0.2 s right after another transition" + moves}));
}

// A nested composition's own mixer is heard as a top track's: its muted track, and
// a track beside a soloed one, play muted clips, which the user is told by the top
// track they silence; the others play.
TEST_F(AAFNestedKinds, ANestedCompositionsOwnMuteAndSoloAreHeard) {
    const AAFTimeline t = read("nested-mixer.aaf").timeline;
    for (const auto& [track, heard] : {std::pair{"aaf-track-1", false}, {"aaf-track-2", true}, {"aaf-track-3", false},
                                       {"aaf-track-4", true}}) {
        SCOPED_TRACE(track);
        const auto event = std::find_if(t.events.begin(), t.events.end(), [&](const auto& e) { return e.trackID == track; });
        ASSERT_NE(event, t.events.end());
        EXPECT_EQ(event->clipMuted, !heard);
        if (!heard) continue;
        const std::vector<float> left = renderTrack(t, track).left;
        EXPECT_GT(left.empty() ? 0.0f : *std::max_element(left.begin(), left.end()), 0.01f);
    }
    EXPECT_EQ(notices(t), (std::vector<std::string>{"info nested-mixer: the track number 1 of \u201CAudioMixerCompMute\u201D that "
                                                    "the clips play is muted by that composition's own mixer",
                                                    "info nested-mixer: the track number 1 of \u201CAudioMixerCompSolo\u201D that "
                                                    "the clips play is left out by that composition's own mixer for the solo of "
                                                    "track number 2"}));
    std::vector<std::optional<std::string>> told;
    for (const auto& feature : t.unsupportedFeatures) told.push_back(feature.objectPath);
    EXPECT_EQ(told, (std::vector<std::optional<std::string>>{"aaf-track-1", "aaf-track-3"}));
}

// Effects inside a nested composition play as a top track's clip plays them: a pan
// places the clip (to the left, or a curve from left to right), a speed change of
// exactly 1 over its input's own length plays its input; an effect the reader does not
// apply is told once, though a clip plays it in two parts.
TEST_F(AAFNestedKinds, PansAndSpeedsOfOneInsideANestPlayAsOnATopTrack) {
    const AAFTimeline t = read("nested-effects.aaf").timeline;
    std::map<std::string, std::vector<const AAFClipEvent*>> tracks;
    for (const auto& event : t.events) tracks[event.trackID].push_back(&event);
    ASSERT_EQ(tracks["aaf-track-1"].size(), 1u);
    EXPECT_EQ(tracks["aaf-track-1"][0]->fixedClipPan, 0.0);
    ASSERT_EQ(tracks["aaf-track-2"].size(), 1u);
    ASSERT_TRUE(tracks["aaf-track-2"][0]->clipPanAutomation);
    for (const double x : {0.0, 0.5, 1.0}) EXPECT_DOUBLE_EQ(tracks["aaf-track-2"][0]->clipPanAutomation->value(x), x);
    ASSERT_EQ(tracks["aaf-track-3"].size(), 1u);
    EXPECT_EQ(tracks["aaf-track-3"][0]->duration, AAFRational(1));
    EXPECT_EQ(tracks["aaf-track-4"].size(), 2u);
    EXPECT_EQ(notices(t), std::vector<std::string>{"nested-effect: the effect Graphic EQ inside a referenced clip is not applied"});
}

// Layered tracks inside a nested composition, as nested scopes: the last slot
// plays, its references play the first at the same time, entered at any place;
// a one-slot scope plays its clip, a reference under a gain its level, and a
// reference to a scope around its own that scope's slot.
TEST_F(AAFNestedKinds, ANestedScopeInsideANestedCompositionPlaysItsSlots) {
    const AAFTimeline t = read("nested-scopes.aaf").timeline;
    struct Part {
        const char* source;
        AAFRational start, duration;
        std::int64_t sourceStart;
        double gain = 1;
    };
    const std::pair<const char*, std::vector<Part>> expected[] = {
        {"aaf-track-1", {{"A.wav", AAFRational(0), AAFRational(5, 25), 0}, {"B.wav", AAFRational(10, 25), AAFRational(10, 25), 0}}},
        {"aaf-track-2", {{"A.wav", AAFRational(0), AAFRational(2, 25), 3 * 1920}, {"B.wav", AAFRational(7, 25), AAFRational(5, 25), 0}}},
        {"aaf-track-3", {{"A.wav", AAFRational(0), AAFRational(20, 25), 0}}},
        {"aaf-track-4", {{"A.wav", AAFRational(0), AAFRational(20, 25), 0, 0.5}}},
        {"aaf-track-5", {{"B.wav", AAFRational(8, 25), AAFRational(12, 25), 8 * 1920}}},
    };
    checkTracks(t, expected, [&](const AAFClipEvent& event, const Part& part, const std::string&) {
        EXPECT_EQ(sourceOf(t, event), part.source);
        EXPECT_EQ(event.timelineStart, part.start) << event.timelineStart.description();
        EXPECT_EQ(event.duration, part.duration) << event.duration.description();
        EXPECT_EQ(event.sourceStartSample, part.sourceStart);
        EXPECT_DOUBLE_EQ(event.fixedClipGain, part.gain);
    });
    EXPECT_EQ(notices(t), std::vector<std::string>{});
}

// A line whose points lie beyond its clip plays its piece over the clip; a
// gain without input is silence, at the top and nested, and the import goes on.
TEST_F(AAFNestedKinds, ALineBeyondItsClipAndAGainWithoutInputPlayWhatTheyMean) {
    const AAFTimeline t = read("gain-edges.aaf").timeline;
    const auto line = std::find_if(t.events.begin(), t.events.end(), [](const auto& e) { return e.trackID == "aaf-track-1"; });
    ASSERT_TRUE(line != t.events.end() && line->clipGainAutomation);
    for (double x : {0.0, 0.5, 1.0}) EXPECT_NEAR(line->clipGainAutomation->value(x), 0.25 + 0.5 * x, 1e-12) << x;
    for (const char* track : {"aaf-track-2", "aaf-track-3"}) {
        SCOPED_TRACE(track);
        std::vector<const AAFClipEvent*> events;
        for (const auto& e : t.events)
            if (e.trackID == track) events.push_back(&e);
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(sourceOf(t, *events[0]), "B.wav");
        EXPECT_EQ(events[0]->timelineStart, AAFRational(1));
        EXPECT_EQ(events[0]->duration, AAFRational(1));
    }
    EXPECT_EQ(notices(t), (std::vector<std::string>{
                              "info operation-without-input: a gain or pan without input plays silence, as it does in the editor",
                              "info operation-without-input: a gain without input inside a referenced clip plays silence, as it "
                              "does in the editor"}));
}

// A clip that starts before its media plays the part that exists, saying which
// clip, where, and what to change; one wholly before it plays nothing, said so.
TEST_F(AAFNestedKinds, AClipBeforeItsMediaPlaysThePartThatExists) {
    const AAFTimeline t = read("before-media.aaf").timeline;
    struct Part {
        AAFRational start, duration;
    };
    const std::pair<const char*, std::vector<Part>> expected[] = {
        {"aaf-track-1", {{AAFRational(7, 5), AAFRational(4, 5)}}},
        {"aaf-track-2", {{AAFRational(2, 5), AAFRational(4, 5)}}},
        {"aaf-track-3", {}},
    };
    checkTracks(t, expected, [&](const AAFClipEvent& event, const Part& part, const std::string&) {
        EXPECT_EQ(event.timelineStart, part.start) << event.timelineStart.description();
        EXPECT_EQ(event.duration, part.duration) << event.duration.description();
        EXPECT_EQ(event.sourceStartSample, 0);
    });
    const std::string trim = "; in the editor, trim the clip's head to where its media starts";
    EXPECT_EQ(notices(t), (std::vector<std::string>{
                              "info before-media: the clip \"A\" at 1 s on track 1 \"Dialog\" starts 0.4 s before its media, "
                              "which plays from 1.4 s on" + trim,
                              "info before-media: the clip \"Early\" at 0 s on track 2 starts 0.4 s before its media, which "
                              "plays from 0.4 s on" + trim,
                              "info before-media: the clip \"A\" at 0 s on track 3 starts 1.6 s before its media: none of it "
                              "exists, and it plays nothing" + trim}));
}

// Lengths and starts no timeline holds, and negative lengths, end the read naming
// the clip, its track and its time, why, and what to change in the editor.
TEST_F(AAFNestedKinds, AClipPastWhatATimelineHoldsIsRefusedNamingWhereItIs) {
    const std::pair<const char*, std::string> cases[] = {
        {"huge-length.aaf", "the clip \"A\" at 2 s on track 2 \"Music\" is 4611686018427387904 edit units long, past what a "
                            "timeline holds (4503599627370496): shorten it or remove it in the editor and export again"},
        {"huge-start.aaf", "the clip \"A\" at 2 s on track 2 \"Music\" plays its media from a place past what a file can hold: "
                           "set the clip's start within its media in the editor and export again"},
        {"huge-nested-length.aaf", "the clip \"A\" inside \"Far inside\", which track 2 \"Music\" plays at 2 s, is 4611686018427387904 "
                                   "edit units long, past what a timeline holds (4503599627370496): shorten it or remove it in "
                                   "the editor and export again"},
        {"negative-length.aaf", "the clip \"A\" at 2 s on track 2 \"Music\" is -25 edit units long, a negative length, which "
                                "nothing can play: trim it again or remove it in the editor and export again"},
        {"negative-nested-length.aaf", "the clip \"A\" inside \"Far inside\", which track 2 \"Music\" plays at 2 s, is -25 edit "
                                       "units long, a negative length, which nothing can play: trim it again or remove it in "
                                       "the editor and export again"},
    };
    for (const auto& [file, reason] : cases) {
        SCOPED_TRACE(file);
        try {
            read(file);
            ADD_FAILURE() << "read";
        } catch (const AAFReadError& error) {
            EXPECT_EQ(error.what(), reason);
        }
    }
}

}  // namespace
}  // namespace tarvello
