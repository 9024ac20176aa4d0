/*
 * Checks the steps that turn prepared events into export tracks: failure codes, packing clips into
 * lanes, ordering, naming and pairing tracks, and splitting a clip where its category changes. The
 * grouping tests build bare clips with clipAt and read the result from lane and position. The
 * splitting tests start from SplitFixture, which holds one event in several matching forms, and
 * then disturb a single form to reach a refusal or an edge case. Smoothing is tested apart from
 * splitting: it moves category changes out of the fades before a split would refuse them.
 */
#include <gtest/gtest.h>

#include "ExportPlanFailure.h"

#include "Tarvello/AAF/ExportPlan/AAFExportCategoryPieces.h"
#include "Tarvello/AAF/ExportPlan/AAFExportTrackGrouping.h"

namespace tarvello {
namespace {

using namespace AAFExportPlanBuilder;
using Clip = AAFExportDocument::Clip;
using Boundary = AAFPreparedRenderPlan::CategoryBoundary;

// Sets only what lane packing needs; media, source start, gain and fades keep their defaults, so
// two such clips differ in nothing else.
Clip clipAt(std::string id, std::int64_t start, std::int64_t length) {
    Clip clip;
    clip.id = std::move(id);
    clip.start = start;
    clip.length = length;
    return clip;
}


TEST(AAFExportPlanCodes, RawValuesAreTheCaseNamesExactly) {
    // The loop casts the numbers 0 to 13 to codes, so a code with a higher number is not checked
    // here unless the bound is raised.
    for (int i = 0; i <= 13; ++i) {
        const auto code = static_cast<Code>(i);
        EXPECT_EQ(codeFromRawValue(rawValue(code)), code);
    }
    EXPECT_EQ(rawValue(Code::categoryChangeInsideFadeNotQualified), "categoryChangeInsideFadeNotQualified");
    EXPECT_EQ(codeFromRawValue("mediaUnavailable"), Code::mediaUnavailable);
    // Reading a name back is an exact match: another capital or a trailing space gives no code at
    // all.
    EXPECT_EQ(codeFromRawValue("MediaUnavailable"), std::nullopt);
    EXPECT_EQ(codeFromRawValue("mediaUnavailable "), std::nullopt);
    const Failure failure(Code::emptyEvent, "ev-1");
    EXPECT_STREQ(failure.what(), "emptyEvent");
    EXPECT_EQ(failure.eventID(), "ev-1");
}

TEST(AAFExportTrackGrouping, LanesAreTheFewestAndReuseTheEarliestFreeLane) {
    // "a" covers 0 to 10 and "b" 5 to 15, so they need two lanes. "c" starts at 10, and because an
    // end is exclusive it fits directly behind "a".
    const auto lanes = assignLanes({clipAt("a", 0, 10), clipAt("b", 5, 10), clipAt("c", 10, 5)});
    ASSERT_EQ(lanes.size(), 2u);
    EXPECT_EQ(lanes[0].size(), 2u);
    EXPECT_EQ(lanes[0][1].id, "c");  // starts where "a" ends
    EXPECT_EQ(lanes[1][0].id, "b");

    // Same start: the earlier one opens lane 0. Two free lanes: the one that ended first wins.
    const auto free = assignLanes({clipAt("late", 0, 30), clipAt("x", 0, 20), clipAt("y", 0, 10), clipAt("z", 40, 5)});
    ASSERT_EQ(free.size(), 3u);
    EXPECT_EQ(free[0][0].id, "late");
    EXPECT_EQ(free[2].back().id, "z");
    // Equal ends: the lower lane.
    const auto tie = assignLanes({clipAt("p", 0, 10), clipAt("q", 0, 10), clipAt("r", 10, 1)});
    EXPECT_EQ(tie[0].back().id, "r");
}

// A cross-fade is one transition on one track: the clip that fades in over
// exactly the stretch the clip before fades out shares its lane, even when
// another lane is free; an overlap of another length does not.
TEST(AAFExportTrackGrouping, ClipsThatCrossFadeShareALane) {
    // A length of 0 for in or out means no fade on that side. The ramp's own length of 1 is only a
    // placeholder that is replaced at once.
    const auto faded = [](const char* id, std::int64_t start, std::int64_t length, std::int64_t in, std::int64_t out) {
        auto clip = clipAt(id, start, length);
        const AAFExportDocument::Fade ramp{1, AAFExportCurve::Interpolation::linear, {{{0, 1}, {0, 1}}, {{1, 1}, {1, 1}}}, false};
        if (in) clip.fadeIn = ramp, clip.fadeIn->length = in;
        if (out) clip.fadeOut = ramp, clip.fadeOut->length = out;
        return clip;
    };
    // "a" runs from 10 to 30 and fades out from 26; "b" starts at 26 with a fade-in of 4, so both
    // fades cover 26 to 30 exactly. "c" starts at 40 while "b" runs to 46, so it needs the other
    // lane.
    const auto lanes = assignLanes({faded("free", 0, 12, 0, 0), faded("a", 10, 20, 0, 4), faded("b", 26, 20, 4, 0),
                                    faded("c", 40, 10, 3, 0)});
    ASSERT_EQ(lanes.size(), 2u);
    ASSERT_EQ(lanes[1].size(), 2u);
    EXPECT_EQ(lanes[1][0].id, "a");
    EXPECT_EQ(lanes[1][1].id, "b");  // lane 0 was free since 12
    ASSERT_EQ(lanes[0].size(), 2u);
    EXPECT_EQ(lanes[0][1].id, "c");  // overlaps "b" by 6 with a fade-in of 3: no cross-fade
    EXPECT_FALSE(lanes[1][1].crossFadesInto(lanes[0][1]));
}

// A clip that meets a lane's last clip with no fade between (its media plays on from
// where the other stops, or other media whose samples the import heard go on) joins
// that lane though another was free sooner: on another track a reader would soften
// both edges of the join. A clip behind a fade, or one that does not meet it, takes
// the earliest free lane as before.
TEST(AAFExportTrackGrouping, MediaThatPlaysOnStaysOnItsLane) {
    const auto of = [](const char* id, std::int64_t start, std::int64_t length, const char* media, std::int64_t from) {
        auto clip = clipAt(id, start, length);
        clip.mediaID = media;
        clip.sourceStart = from;
        return clip;
    };
    // With joins set, "z" must land on lane 0 behind "x"; otherwise it must land on lane 1 behind
    // "y".
    struct Case {
        const char* name;
        Clip next;
        bool joins;
        // The first set names clips whose start is a lone edge, the second those whose end is one.
        // A clip listed on its other side, as in "lone elsewhere", does not prevent the join.
        LoneEdges lone{};
    };
    AAFExportDocument::Fade ramp{4, AAFExportCurve::Interpolation::linear, {{{0, 1}, {0, 1}}, {{1, 1}, {1, 1}}}, false};
    Clip faded = of("z", 60, 40, "A", 60);
    faded.fadeIn = ramp;
    // An edge the import softened that the file carries without a fade (lone) meets nothing unfaded.
    for (const Case& c : {Case{"plays on", of("z", 60, 40, "A", 60), true}, Case{"other media", of("z", 60, 40, "B", 60), true},
                          Case{"other place", of("z", 60, 40, "A", 61), true}, Case{"faded in", faded, false},
                          Case{"later", of("z", 61, 40, "A", 61), false},
                          Case{"lone end", of("z", 60, 40, "B", 60), false, LoneEdges{{}, {"x"}}},
                          Case{"lone start", of("z", 60, 40, "A", 61), false, LoneEdges{{"z"}, {}}},
                          Case{"lone elsewhere", of("z", 60, 40, "B", 60), true, LoneEdges{{"y"}, {"z"}}}}) {
        SCOPED_TRACE(c.name);
        // "x" ends at 60 and "y" at 50, so the earliest free lane at 60 is lane 1. Landing on lane
        // 0 therefore proves that the join took precedence.
        const auto lanes = assignLanes({of("x", 0, 60, "A", 0), of("y", 40, 10, "C", 0), c.next}, c.lone);
        ASSERT_EQ(lanes.size(), 2u);
        EXPECT_EQ(lanes[c.joins ? 0 : 1].back().id, "z");
    }
    // With no other lane free, a lone edge opens one.
    EXPECT_EQ(assignLanes({of("x", 0, 60, "A", 0), of("z", 60, 40, "B", 0)}, LoneEdges{{}, {"x"}}).size(), 2u);
    EXPECT_EQ(assignLanes({of("x", 0, 60, "A", 0), of("z", 60, 40, "B", 0)}).size(), 1u);
}

TEST(AAFExportTrackGrouping, GroupsSortByRoleThenTrackIndexThenCreation) {
    std::unordered_map<std::string, AAFTrackState> tracks;
    for (auto [id, index] : {std::pair{"t5", 5}, std::pair{"t9", 9}}) {
        AAFTrackState t;
        t.id = id;
        t.index = index;
        tracks[id] = t;
    }
    const auto group = [](AAFStemRole role, const char* track) { return Group{Key{role, track}, {}, {}}; };
    // The number beside each group is its creation index, and the result is read back through it.
    // Music comes first, then voice with track index 5 before 9, then other, then unclassified.
    // The track "none" is missing from the map on purpose: an unknown track must still be sorted
    // by its role.
    const auto ordered = orderGroups({{0, group(AAFStemRole::unclassified, "t5")},
                                      {1, group(AAFStemRole::voice, "t9")},
                                      {2, group(AAFStemRole::voice, "t5")},
                                      {3, group(AAFStemRole::music, "t9")},
                                      {4, group(AAFStemRole::other, "none")}},
                                     roleIndex(), tracks);
    std::vector<std::size_t> order;
    for (const auto& [index, g] : ordered) order.push_back(index);
    EXPECT_EQ(order, (std::vector<std::size_t>{3, 2, 1, 4, 0}));
}

TEST(AAFExportTrackGrouping, TrackNamesCarryNumberRoleAndBase) {
    const auto track = [](std::string id, std::optional<std::string> name) {
        AAFTrackState t;
        t.id = std::move(id);
        t.name = std::move(name);
        return t;
    };
    const NameOrigins none;
    const Key sounds{AAFStemRole::sounds, "t"};
    // The second argument is the channel side: true adds L, false adds R, and no value adds
    // nothing. "Atmo.L" already names its side, so it gets no second suffix. The returned pair
    // holds the full track name and the base name without number and role; a track without a name
    // uses its id.
    EXPECT_EQ(trackName(track("t", "Atmo.L"), true, none, sounds, nullptr).first, "2 Sound \u2014 Atmo.L");
    EXPECT_EQ(trackName(track("t", "Atmo"), true, none, sounds, nullptr).first, "2 Sound \u2014 Atmo L");
    EXPECT_EQ(trackName(track("t", "Atmo"), false, none, sounds, nullptr), (std::pair<std::string, std::string>("2 Sound \u2014 Atmo R", "Atmo R")));
    EXPECT_EQ(trackName(track("t7", std::nullopt), std::nullopt, none, Key{AAFStemRole::unclassified, "t7"}, nullptr).first,
              "4 Unclassified \u2014 t7");

    // A stereo key names the track of its right side too. If both names differ only in their side
    // suffix, the shared part becomes the name; with "Dialog_L" and "Music_R" there is none, and
    // the left name stays whole.
    const Key stereoVoice{AAFStemRole::voice, "l", std::nullopt, true, "r"};
    const auto right = track("r", "Dialog_R");
    EXPECT_EQ(trackName(track("l", "Dialog_L"), std::nullopt, none, stereoVoice, &right).first, "3 Voice \u2014 Dialog");
    const auto music = track("r", "Music_R");
    EXPECT_EQ(trackName(track("l", "Dialog_L"), std::nullopt, none, stereoVoice, &music).first, "3 Voice \u2014 Dialog_L");

    // The origin records the name an earlier export gave the track, and the track still carries
    // it. Under the same role the old number and role prefix is replaced rather than stacked, and
    // the base name is the original one. Under another role the whole name is rebuilt from the
    // original.
    const NameOrigins origins{{"t", {1, "FX orig", "2 Sounds \u2014 FX", AAFStemRole::sounds}}};
    EXPECT_EQ(trackName(track("t", "2 Sounds \u2014 FX"), std::nullopt, origins, sounds, nullptr),
              (std::pair<std::string, std::string>("2 Sound \u2014 FX", "FX orig")));
    EXPECT_EQ(trackName(track("t", "2 Sounds \u2014 FX"), std::nullopt, origins, Key{AAFStemRole::music, "t"}, nullptr)
                  .first,
              "1 Music \u2014 FX orig");
}

TEST(AAFExportTrackGrouping, PairMatchIgnoresFadeDirectionFlagsButNotGain) {
    Clip a = clipAt("a", 10, 100), b = clipAt("b", 10, 100);
    a.fadeOut = AAFExportDocument::Fade{20, AAFExportCurve::Interpolation::linear, {}, true};
    b.fadeOut = AAFExportDocument::Fade{20, AAFExportCurve::Interpolation::linear, {}, false};
    // A different source start must not prevent a pair, since the two sides may read from
    // different places in their media.
    b.sourceStart = 999;
    EXPECT_TRUE(clipsMatchForPair(a, b));
    b.gain = AAFExportRational::make(1, 2);
    EXPECT_FALSE(clipsMatchForPair(a, b));
    // Even a clip identical to its partner does not pair up when the roles differ.
    EXPECT_FALSE(clipsPairUp({{AAFStemRole::voice, a}}, {{AAFStemRole::music, a}}));
}

// Describes one event starting at 1 s, which is position 48000 on a 48 kHz grid. Event duration,
// prepared frame count and clip length all come from frames and so agree. A test that wants a
// refusal changes one of them afterwards.
struct SplitFixture {
    AAFClipEvent event;
    AAFPreparedRenderPlan::Event prepared;
    AAFExportMediaAccess::Source source;
    Clip clip;

    SplitFixture(std::vector<Boundary> segments, std::int64_t frames = 2000) {
        event.id = "e";
        event.timelineStart = AAFRational(1);
        event.duration = AAFRational(frames, 48000);
        prepared.eventID = "e";
        prepared.frameCount = frames;
        prepared.categorySegments = std::move(segments);
        source.sampleRate = 48000;
        source.frames = 10 * 48000;
        clip = clipAt("e", 48000, frames);
        clip.sourceStart = 100;
    }
    // Edit rate and sample rate are both 48000, so a position in the document equals a frame count
    // and the expected values can be read directly.
    std::vector<RoleClip> split(int& sides) const {
        return splitAtCategories(clip, event, prepared, source, 48000, 48000, sides);
    }
};

TEST(AAFExportCategoryPieces, PiecesOverlapByTheWindowAndCrossfadeLinearly) {
    SplitFixture f({{0, AAFStemRole::music}, {1000, AAFStemRole::voice}});
    // The window reaches 120 frames to each side of the change at 1000, together 240 frames or 5
    // ms. The first piece therefore runs from 0 to 1120 and the second from 880 to 2000, with its
    // source start moved by the same 880. The two sides counted are the fade-out of one and the
    // fade-in of the other.
    EXPECT_EQ(boundaryWindows(f.prepared, 48000), (std::vector<std::pair<std::int64_t, std::int64_t>>{{880, 1120}}));
    int sides = 0;
    const auto pieces = f.split(sides);
    ASSERT_EQ(pieces.size(), 2u);
    EXPECT_EQ(sides, 2);
    EXPECT_EQ(pieces[0].role, AAFStemRole::music);
    EXPECT_EQ(pieces[0].clip.id, "e-category-0");
    EXPECT_EQ(pieces[0].clip.length, 1120);
    EXPECT_EQ(pieces[0].clip.fadeOut->length, 240);
    EXPECT_EQ(pieces[1].role, AAFStemRole::voice);
    EXPECT_EQ(pieces[1].clip.start, 48000 + 880);
    EXPECT_EQ(pieces[1].clip.sourceStart, 100 + 880);
    EXPECT_EQ(pieces[1].clip.length, 2000 - 880);
    EXPECT_EQ(pieces[1].clip.fadeIn->length, 240);
    EXPECT_EQ(pieces[1].clip.fadeIn->points.front().value, AAFExportRational::make(0, 1));

    // The change is only 100 frames from the start, so the window shrinks to half that distance on
    // each side: 50 to 150.
    SplitFixture close({{0, AAFStemRole::music}, {100, AAFStemRole::voice}});
    EXPECT_EQ(boundaryWindows(close.prepared, 48000), (std::vector<std::pair<std::int64_t, std::int64_t>>{{50, 150}}));

    // A change at the very start: the empty first piece leaves no clip and no fade.
    SplitFixture empty({{0, AAFStemRole::music}, {0, AAFStemRole::voice}});
    // Cleared so that the count checked below belongs to this split alone.
    sides = 0;
    const auto whole = empty.split(sides);
    ASSERT_EQ(whole.size(), 1u);
    EXPECT_EQ(whole[0].clip.id, "e-category-1");
    EXPECT_EQ(whole[0].clip.length, 2000);
    EXPECT_FALSE(whole[0].clip.fadeIn);
    EXPECT_EQ(sides, 0);
}

TEST(AAFExportCategoryPieces, SplitRefusals) {
    std::optional<std::string> id;
    SplitFixture grid({{0, AAFStemRole::music}, {1000, AAFStemRole::voice}});
    // One frame fewer than the clip is long: the category frames no longer fit the clip's grid,
    // and the split refuses instead of rounding.
    grid.prepared.frameCount = 1999;
    int sides = 0;
    EXPECT_EQ(testing::planFailureCode([&] { grid.split(sides); }, &id), Code::temporalRoutingNotQualified);
    EXPECT_EQ(id, "e");

    // A change 0.5 s into a 1 s fade-in.
    SplitFixture fade({{0, AAFStemRole::music}, {24000, AAFStemRole::voice}}, 96000);
    // The fade covers frames 0 to 48000 of the clip, so the crossfade around 24000 would lie
    // wholly inside it. Two ramps on the same stretch are refused.
    fade.clip.fadeIn = AAFExportDocument::Fade{48000, AAFExportCurve::Interpolation::linear, {}, false};
    EXPECT_EQ(testing::planFailureCode([&] { fade.split(sides); }), Code::categoryChangeInsideFadeNotQualified);

    // Middle piece shorter than its two boundary fades.
    SplitFixture middle({{0, AAFStemRole::music}, {1000, AAFStemRole::voice}, {1100, AAFStemRole::music}}, 4000);
    // The changes are 100 frames apart, so each window reaches only 50 frames to either side and
    // the two meet at 1050 without overlapping.
    const auto windows = boundaryWindows(middle.prepared, 48000);
    EXPECT_EQ(windows[0], (std::pair<std::int64_t, std::int64_t>{950, 1050}));
    EXPECT_EQ(windows[1], (std::pair<std::int64_t, std::int64_t>{1050, 1150}));
    EXPECT_NO_THROW(middle.split(sides));  // 950..1150 holds two 100-frame fades exactly
    middle.source.sampleRate = 44100;      // 950 / 48000 s is no whole 44.1 kHz sample
    EXPECT_EQ(testing::planFailureCode([&] { middle.split(sides); }), Code::temporalRoutingNotQualified);
}

TEST(AAFExportCategoryPieces, SmoothingMovesChangesOutOfTheFadeZones) {
    // A 1 s fade-in at 48 kHz and a change at 0.5 s: the role in force at 48000 + 240 frames wins.
    SplitFixture fade({{0, AAFStemRole::music}, {24000, AAFStemRole::voice}}, 96000);
    fade.event.fadeIn = AAFFade{AAFFade::Direction::fadeIn, AAFRational(1), AAFAutomationInterpolation::linear(), {}, {}};
    const auto smoothed = smoothCategories(fade.prepared, fade.event, 48000);
    ASSERT_TRUE(smoothed);
    // The change at 24000 lies before 48240, where voice is already in force. Voice therefore
    // takes over from frame 0 and no change is left.
    EXPECT_EQ(smoothed->categorySegments, (std::vector<Boundary>{{0, AAFStemRole::voice}}));

    // The change at 200 lies below 288 and is dropped, with voice moved to the start; the one at
    // 5000 stays. The fade-out set further down then lowers the upper bound to 4760, so that the
    // change at 5000 goes as well.
    SplitFixture three({{0, AAFStemRole::music}, {200, AAFStemRole::voice}, {5000, AAFStemRole::music}}, 10000);
    three.prepared.safetyFadeInFrames = 48;  // lower bound 48 + 240 = 288
    EXPECT_EQ(smoothCategories(three.prepared, three.event, 48000)->categorySegments,
              (std::vector<Boundary>{{0, AAFStemRole::voice}, {5000, AAFStemRole::music}}));
    three.prepared.safetyFadeOutFrames = 5000;  // upper bound 10000 - 5000 - 240 = 4760
    EXPECT_EQ(smoothCategories(three.prepared, three.event, 48000)->categorySegments,
              (std::vector<Boundary>{{0, AAFStemRole::voice}}));

    SplitFixture clean({{0, AAFStemRole::music}, {5000, AAFStemRole::voice}}, 10000);
    // No result means that nothing had to move, and the caller can keep the prepared event as it
    // is.
    EXPECT_FALSE(smoothCategories(clean.prepared, clean.event, 48000));
    // 44.1 kHz: the 5 ms margin is 220.5, rounded up.
    clean.prepared.safetyFadeInFrames = 4780;  // 4780 + 221 = 5001: the change at 5000 is inside
    EXPECT_EQ(smoothCategories(clean.prepared, clean.event, 44100)->categorySegments,
              (std::vector<Boundary>{{0, AAFStemRole::voice}}));
}

TEST(AAFExportCategoryPieces, PieceCountMatchesWhatTheSplitWouldYield) {
    // Two changes at frame 1000 leave the middle piece empty, so three segments count as two
    // pieces.
    SplitFixture f({{0, AAFStemRole::music}, {1000, AAFStemRole::voice}, {1000, AAFStemRole::music}});
    f.event.essenceID = "x";
    std::unordered_map<std::string, AAFExportMediaAccess::Source> sources{{"x", f.source}};
    EXPECT_EQ(categoryPieceCount(f.event, &f.prepared, {}, sources, 48000, 48000), 2);
    // An event listed in the set yields no piece, and one without a prepared form counts as a
    // single whole clip. Further down, a source start at the very end of the media leaves nothing
    // to play and again gives 0.
    EXPECT_EQ(categoryPieceCount(f.event, &f.prepared, {"e"}, sources, 48000, 48000), 0);
    EXPECT_EQ(categoryPieceCount(f.event, nullptr, {}, sources, 48000, 48000), 1);
    f.event.sourceStartSample = f.source.frames;
    EXPECT_EQ(categoryPieceCount(f.event, &f.prepared, {}, sources, 48000, 48000), 0);
}

}  // namespace
}  // namespace tarvello
