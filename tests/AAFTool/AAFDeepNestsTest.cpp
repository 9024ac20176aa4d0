// Compositions nested in compositions nested again, read and rendered as an
// import renders them and compared sample by sample with what the object model
// plays of each track (a model of its own in the test, worked out from the
// descriptions the fixture script wrote the files from with pyaaf2).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <set>

#include "AAFBuilder.h"
#include "ObjectModelLevels.h"
#include "PyAAF2Fixtures.h"
#include "Platform/Defaults/Defaults.h"
#include "Platform/Files/FileOps.h"
#include "Tarvello/AAF/ExportPlan/AAFExportPlanBuild.h"
#include "Tarvello/Jobs/OutputDelivery/AAFExportNaming.h"
#include "Tarvello/AAF/Timeline/AAFEnvelopePieces.h"

namespace tarvello {
namespace {

namespace fs = std::filesystem;
namespace model = testing::objectModel;

class AAFDeepNests : public testing::PyAAF2Fixtures {
protected:
    static void SetUpTestSuite() { writeWith("tests/AAFTool/deep_nest_fixtures.py"); }
    static nlohmann::json described() { return model::descriptions(folder_->path()); }
    void expectEveryTrackAsTheModelPlaysIt(const std::string& file);
};

// Every track of a file plays, within 0.1 dB at every sample, what the model
// says, silent before and after its clip, and the file reads without a notice
// that would end an import.
void AAFDeepNests::expectEveryTrackAsTheModelPlaysIt(const std::string& file) {
    const nlohmann::json all = described();
    ASSERT_TRUE(all.is_object() && all["files"].contains(file));
    const nlohmann::json& description = all["files"][file];
    AAFTimeline t = read(file).timeline;
    for (const auto& feature : t.unsupportedFeatures)
        EXPECT_EQ(feature.severity, AAFUnsupportedFeature::Severity::informational) << feature.id << ": " << feature.description;
    const model::Composition composition(all["media"], description["mobs"]);
    const auto& tracks = description["tracks"];
    double centre = 0;
    for (std::size_t i = 0; i < tracks.size(); ++i) {
        const std::string track = "aaf-track-" + std::to_string(i + 1);
        SCOPED_TRACE(track);
        const model::Sequence sequence = model::sequenceOf(tracks[i]["components"]);
        const double start = sequence.front().length, end = model::Composition::end(sequence);
        // Rendered up to a little past the track's end: what lies after it is other tracks' time.
        t.compositionLength = AAFRational(static_cast<std::int64_t>(end) + 5, 25);
        const auto [plan, left, right] = renderTrack(t, track);
        // The render starts at the minute the track's sound starts in.
        const double from = plan.renderPlan.renderStart.doubleValue() * 25;
        const auto level = [&](double frame) { return composition.sequence(sequence, from + frame); };
        // A mono track is heard at the render's centre: measured once, where the first clip plays steadily.
        if (centre == 0) centre = left[static_cast<std::size_t>((start - from + 2) * 1920)] / level(start - from + 2);
        ASSERT_GT(centre, 0.5);
        const model::Deviation d = model::deviation(left, centre, level, static_cast<std::int64_t>((start - from - 1) * 1920),
                                                    static_cast<std::int64_t>((end - from + 5) * 1920), composition.cuts(sequence), from);
        EXPECT_LT(d.worst, 0.1) << "at frame " << from + d.at / 1920.0 << ": " << d.heard << " for " << d.expected;
        for (std::size_t n = 0; n < left.size(); ++n)
            if (n < (start - from) * 1920 || n >= (end - from) * 1920) { ASSERT_EQ(left[n], 0.0f) << n; }
    }
}

// A nest whose inner nest is followed by a clip, a dissolve or a filler, two,
// three and four levels deep, plays each level's clips in turn: nothing plays
// past any clip's end, and nothing is said to.
TEST_F(AAFDeepNests, ANestInsideANestFollowedByAnythingPlaysAsTheModelSays) {
    expectEveryTrackAsTheModelPlaysIt("nests-in-nests.aaf");
}

// A dissolve inside a nest plays both its sides whole, whatever clips they are cut
// into inside it: outgoing and incoming sides whose clips change inside the dissolve
// (one lying wholly inside it), linear and power, played whole and entered inside
// the dissolve, from a nest around it, and with dissolves inside the sides of
// dissolves, three and four levels deep.
TEST_F(AAFDeepNests, BothSidesOfANestedDissolvePlayAtAnyDepth) { expectEveryTrackAsTheModelPlaysIt("dissolve-sides.aaf"); }

// Paths through two or three levels of nested dissolves that reach one place of
// their media by dissolves at different places (each level's incoming side shifted
// by the same frames) play as one, each path at its own level: shifts of 1, 2 and 5
// frames, three levels, unequal shifts, unequal dissolve lengths, linear and power.
TEST_F(AAFDeepNests, PathsThatReachOnePlaceByDifferentDissolvesEachKeepTheirLevel) {
    expectEveryTrackAsTheModelPlaysIt("merged-sides.aaf");
}

// A clip's own fade under a dissolve plays through the dissolve, the two
// multiplied, on a top track as inside a nest: fades as long as the dissolve,
// longer and shorter, linear and power, under linear and power dissolves.
TEST_F(AAFDeepNests, AClipsOwnFadeUnderADissolvePlaysThroughItOnEveryPath) {
    expectEveryTrackAsTheModelPlaysIt("fades-under-dissolves.aaf");
}

// A level line over a clip of a nest cut inside the clip's own fade, where the media
// plays on, runs on across the cut as over the clip: no notch where the first part
// ends, no step after it; under a power fade, whose piece on the later part multiplies
// with the line, the import goes on as under a linear one.
TEST_F(AAFDeepNests, ALevelLineOverACutInsideAFadeRunsOnAcrossTheCut) {
    expectEveryTrackAsTheModelPlaysIt("levels-over-fades.aaf");
}

// Compositions whose reading would grow with their depth: dissolves whose both sides
// show the next level's dissolve, level curves through levels of power fades, a level
// line under a power dissolve, and dissolves inside nests longer than what follows them.
class AAFDepths : public AAFDeepNests {
protected:
    static void SetUpTestSuite() { writeWith("tests/AAFTool/depth_fixtures.py"); }

    // The curve-product notices of a read: the most each states its lines stray.
    static std::vector<double> statedStrays(const AAFTimeline& t) {
        std::vector<double> stated;
        for (const auto& feature : t.unsupportedFeatures)
            if (const auto within = feature.description.find(", within "); feature.id == "curve-product" && within != std::string::npos)
                stated.push_back(std::stod(feature.description.substr(within + 9)));
        return stated;
    }
};

// Dissolves inside dissolves 3 and 6 levels deep, each side of each showing the next
// level's dissolve, at one place or 5 frames apart, linear and power: every side
// plays, as the model says, where the sides that reach one place add up.
TEST_F(AAFDepths, DissolvesWhoseSidesShowTheNextDissolvePlayAsTheModelSays) {
    expectEveryTrackAsTheModelPlaysIt("dissolves-in-dissolves.aaf");
}

// Twenty levels of them play the clips three levels do, at the same levels: what a
// reading makes grows with what the project plays, not with how deep it is nested.
TEST_F(AAFDepths, DissolvesTwentyLevelsDeepReadAsTheFewClipsTheyPlay) {
    const AAFTimeline shallow = read("dissolves-3-deep.aaf").timeline, deep = read("dissolves-20-deep.aaf").timeline;
    ASSERT_EQ(deep.events.size(), shallow.events.size());
    EXPECT_LE(deep.events.size(), 3u);
    for (std::size_t i = 0; i < deep.events.size(); ++i) {
        SCOPED_TRACE(i);
        const AAFClipEvent &d = deep.events[i], &s = shallow.events[i];
        EXPECT_EQ(sourceOf(deep, d), sourceOf(shallow, s));
        EXPECT_EQ(d.timelineStart, s.timelineStart);
        EXPECT_EQ(d.duration, s.duration);
        EXPECT_EQ(d.sourceStartSample, s.sourceStartSample);
        for (const double x : {0.0, 0.1, 0.5, 0.9, 1.0}) {
            auto level = [x](const AAFClipEvent& e) {
                const double gain = e.fixedClipGain * (e.clipGainAutomation ? e.clipGainAutomation->value(x) : 1.0);
                const double length = e.duration.doubleValue();
                auto fade = [&](const std::optional<AAFFade>& f, bool in) {
                    if (!f) return 1.0;
                    const double width = f->duration.doubleValue() / length, into = in ? x / width : (x - 1 + width) / width;
                    return (in ? into >= 1 : into <= 0) ? 1.0 : AAFEnvelopePieces::ofFade(*f).value(std::clamp(into, 0.0, 1.0));
                };
                return gain * fade(e.fadeIn, true) * fade(e.fadeOut, false);
            };
            EXPECT_NEAR(level(d), level(s), 1e-9) << x;
        }
    }
    EXPECT_EQ(notices(deep), notices(shallow));
}

// A level line of 1,000 points inside nest windows that each enter a power fade, two and
// four deep, and five power dissolves stacked over a line of 100: each plays as the model
// says, its curve followed at points that the levels it passes add a few to, not multiply.
TEST_F(AAFDepths, ALevelLineThroughLevelsOfPowerFadesIsFollowedWithoutMultiplyingItsPoints) {
    expectEveryTrackAsTheModelPlaysIt("levels-through-power-fades.aaf");
    const AAFTimeline t = read("levels-through-power-fades.aaf").timeline;
    std::map<std::string, std::size_t> points;
    for (const auto& event : t.events)
        if (event.clipGainAutomation) points[event.trackID] = std::max(points[event.trackID], event.clipGainAutomation->points.size());
    EXPECT_LT(points["aaf-track-1"], 2000u);
    EXPECT_LT(points["aaf-track-2"], 2000u);
    EXPECT_LT(points["aaf-track-3"], 1000u);
}

// A level line over a clip with its own fade out, under a power dissolve, on a top track
// and in a nest: the render is the model's, and the stray each product's notice states is
// the one the render has, within a small factor, where the fade and the clip's level play it.
TEST_F(AAFDepths, ALevelLineUnderAPowerDissolveStatesTheStrayItsRenderHas) {
    const std::string file = "lines-under-power-dissolves.aaf";
    expectEveryTrackAsTheModelPlaysIt(file);
    const nlohmann::json all = described();
    const nlohmann::json& description = all["files"][file];
    const model::Composition composition(all["media"], description["mobs"]);
    AAFTimeline t = read(file).timeline;
    const std::vector<double> stated = statedStrays(t);
    ASSERT_EQ(stated.size(), description["tracks"].size());
    double centre = 0;
    for (std::size_t i = 0; i < description["tracks"].size(); ++i) {
        const std::string track = "aaf-track-" + std::to_string(i + 1);
        SCOPED_TRACE(track);
        const model::Sequence sequence = model::sequenceOf(description["tracks"][i]["components"]);
        const double start = sequence.front().length, end = model::Composition::end(sequence);
        t.compositionLength = AAFRational(static_cast<std::int64_t>(end) + 5, 25);
        const auto [plan, left, right] = renderTrack(t, track);
        const double from = plan.renderPlan.renderStart.doubleValue() * 25;
        if (centre == 0) centre = left[static_cast<std::size_t>((start - from + 2) * 1920)] / composition.sequence(sequence, start + 2);
        // The stray in the level of A (the clip under the line), away from the clips' softened edges.
        double measured = 0;
        for (double n = (start - from) * 1920 + 480; n < (end - from) * 1920 - 480; ++n) {
            const double expected = composition.sequence(sequence, from + n / 1920);
            measured = std::max(measured, std::abs(left[static_cast<std::size_t>(n)] / centre - expected) / (8192.0 / 32768));
        }
        EXPECT_LE(measured, stated[i] * 1.1);
        EXPECT_LE(stated[i], std::max(measured, 1e-6) * 4);
    }
}

// A dissolve longer than the segment after it plays inside a nest as on a top track
// (linear and power): the segment fades in over more than its length and what follows
// it starts before the dissolve ends, heard as the model says, and told in both places.
TEST_F(AAFDepths, ADissolveLongerThanTheSegmentAfterItPlaysInANestAsOnATopTrack) {
    expectEveryTrackAsTheModelPlaysIt("long-dissolves.aaf");
    const AAFTimeline t = read("long-dissolves.aaf").timeline;
    const std::string does = " fades that segment in over more than its length, and what follows it starts before the transition ends";
    const std::string top = "info transition-placement: a transition of 0.8 s longer than the segment after it (0.4 s)" + does,
                      nested = "info transition-placement: a transition of 0.8 s longer than the segment after it inside a "
                               "referenced clip" + does;
    EXPECT_EQ(notices(t), (std::vector<std::string>{top, nested, top, nested}));
}

// The parts of clips inside two dissolves, or a fade and a dissolve, fade in and out over
// more than their length; an AAF clip holds no such fades, so they travel as the level
// they play: no part's fades overlap, and an export's plan takes each project as it reads.
TEST_F(AAFDeepNests, PartsInsideDissolvesGoOutToAnExportWithoutOverlappingFades) {
    for (const char* file : {"dissolve-sides.aaf", "fades-under-dissolves.aaf"}) {
        SCOPED_TRACE(file);
        const AAFTimeline t = read(file).timeline;
        AAFExportMediaAccess access;
        for (const auto& essence : t.essences) {
            AAFExportMediaAccess::Source source;
            source.essenceID = essence.id;
            source.url = essence.fileURL.value_or(std::filesystem::path());
            source.sampleRate = 48000;
            source.channels = 1;
            source.frames = 10 * 48000;
            access.sources.push_back(source);
        }
        for (const auto& event : t.events) {
            const AAFRational in = event.fadeIn ? event.fadeIn->duration : AAFRational(0);
            EXPECT_LE(in + (event.fadeOut ? event.fadeOut->duration : AAFRational(0)), event.duration) << event.id;
        }
        std::map<std::string, AAFStemRole> roles;
        for (const auto& event : t.events) roles[event.id] = AAFStemRole::sounds;
        access.project.id = "1b4e28ba-2fa1-11d2-883f-0016d3cca427";
        access.project.preparation = AAFPreparationEngine::prepare(t, roles, {}, {});
        access.reference.displayName = "Nests";
        const std::string suite = "de.morvane.Tarvello.tests.aafnests." + makeUUIDString();
        const auto defaults = Defaults::suite(suite);
        try {
            const auto plan = AAFExportPlanBuilder::build(access, std::nullopt, AAFExportPlanBuilder::KategorienInBlenden::abbrechen, *defaults,
                                                          OutputPlanner::aafExportNaming());
            EXPECT_FALSE(plan.document.tracks.empty());
        } catch (const AAFExportPlanBuilder::Failure& failure) {
            ADD_FAILURE() << "refused: " << static_cast<int>(failure.code()) << " " << failure.eventID().value_or("");
        }
        Defaults::removeSuite(suite);
    }
}

// A clip that plays two tracks of a nest as its channels plays both sides of their
// dissolves where the tracks dissolve in step; where they dissolve at different
// places the channels have no one pair of sides to play, and the user is told.
TEST(AAFDeepNestChannels, ChannelsOfANestDissolvingApartAreSaidNotToPlayBothSides) {
    testing::TempDir dir;
    for (const bool apart : {false, true}) {
        SCOPED_TRACE(apart ? "apart" : "in step");
        using B = testing::AAFBuilder;
        B aaf;
        const AAFMobID fileA = B::mobID(40), fileB = B::mobID(41), masterA = B::mobID(80), masterB = B::mobID(81);
        const std::string wave(2000, '\0');
        aaf.addFileMob({fileA, "A", B::Media::pcm, 48000, 1, 16, wave, {}, {}, {}, {}});
        aaf.addFileMob({fileB, "B", B::Media::pcm, 48000, 1, 16, wave, {}, {}, {}, {}});
        aaf.addMasterMob(masterA, "A", fileA);
        aaf.addMasterMob(masterB, "B", fileB);
        const B::Seg first = B::sequence({B::clip(masterA, 50), B::transition(10), B::clip(masterB, 50)});
        const B::Seg second = apart ? B::sequence({B::clip(masterA, 30), B::transition(10), B::clip(masterB, 70)}) : first;
        aaf.addComposition(B::mobID(2), "Stereo nest", {{"L", {25, 1}, first, 1}, {"R", {25, 1}, second, 2}});
        B::Seg both = B::clip(B::mobID(2), 90);
        both.monoSlots = {1, 2};
        aaf.addComposition(B::mobID(1), "Reel", {{"A1", {25, 1}, B::sequence({both}), 1}});
        aaf.markTopLevel(B::mobID(1));
        const fs::path file = dir / (apart ? "apart.aaf" : "in-step.aaf");
        aaf.write(file);
        AAFWorkerProtocol::Request request;
        request.aafPath = file.string();
        request.workDirectory = dir.path().string();
        const AAFTimeline t = AAFReader::process(request).timeline;
        std::vector<std::string> notices;
        for (const auto& feature : t.unsupportedFeatures) notices.push_back(feature.id + ": " + feature.description);
        EXPECT_EQ(notices, apart ? std::vector<std::string>{"nested-dissolve-channels: the channels of a clip meet the dissolves of a "
                                                            "nested composition at different places, whose incoming sides are not played"}
                                 : std::vector<std::string>{});
        // In step, each channel plays both sides inside the dissolve, A and B, once each.
        if (apart) continue;
        for (const std::int64_t channel : {0, 1}) {
            std::multiset<std::string> sides;
            for (const auto& event : t.events)
                if (event.nativeChannelGroup && event.nativeChannelGroup->index == channel && event.timelineStart == AAFRational(40, 25))
                    sides.insert(event.essenceID);
            EXPECT_EQ(sides.size(), 2u) << channel;
            EXPECT_EQ(sides.count(*sides.begin()), 1u) << channel;
        }
    }
}

}  // namespace
}  // namespace tarvello

namespace tarvello {
namespace {

namespace model = testing::objectModel;

// A clip that plays a nest's two tracks as its channels.
class AAFStereoNests : public testing::PyAAF2Fixtures {
protected:
    static void SetUpTestSuite() { writeWith("tests/AAFTool/stereo_nest_fixtures.py"); }
};

// Each channel of a stereo clip over a two-track nest plays on its own side at its
// own level, sample by sample as the model plays that track, wherever its partner
// plays nothing: a filler, a cut beside one, a dissolve beside one, a track the
// nest's mixer mutes, the left one silent instead; and nothing is heard on the
// silent side. A channel whose media plays on where its partner's ends plays on
// without a dip.
TEST_F(AAFStereoNests, EachChannelKeepsItsSideWhereItsPartnerIsSilent) {
    std::ifstream in(folder_->path() / "stereo-nests.json");
    const nlohmann::json all = nlohmann::json::parse(in, nullptr, false);
    ASSERT_TRUE(all.is_object());
    AAFTimeline t = read("stereo-nests.aaf").timeline;
    for (const auto& feature : t.unsupportedFeatures)
        EXPECT_EQ(feature.severity, AAFUnsupportedFeature::Severity::informational) << feature.id << ": " << feature.description;
    const model::Composition composition(all["media"], nlohmann::json::object());
    for (std::size_t i = 0; i < all["cases"].size(); ++i) {
        const nlohmann::json& c = all["cases"][i];
        SCOPED_TRACE(c["name"].get<std::string>());
        const double start = c["start"], length = c["length"];
        t.compositionLength = AAFRational(static_cast<std::int64_t>(start + length) + 5, 25);
        const auto rendered = renderTrack(t, "aaf-track-" + std::to_string(i + 1));
        const double from = rendered.plan.renderPlan.renderStart.doubleValue() * 25;
        for (const auto& [side, samples] : {std::pair{"left", &rendered.left}, std::pair{"right", &rendered.right}}) {
            SCOPED_TRACE(side);
            const model::Sequence sequence = model::sequenceOf(c[side]);
            const auto level = [&](double frame) {
                const double at = from + frame - start;
                return at >= 0 && at < length ? composition.sequence(sequence, at) : 0.0;
            };
            const model::Deviation d =
                model::deviation(*samples, 1.0, level, 0, static_cast<std::int64_t>(samples->size()), {}, from);
            EXPECT_LT(d.worst, 0.1) << "at frame " << from + d.at / 1920.0 << ": " << d.heard << " for " << d.expected;
        }
    }
}

// One channel alone of a clip over a 5.1 nest's six tracks is heard where the stereo
// render folds that channel of the whole clip, sample by sample: L on the left, C in
// the middle at -3 dB a side, a surround on its side at -3 dB, the LFE not at all.
TEST_F(AAFStereoNests, ALoneChannelOfAWiderNestIsHeardAtItsPosition) {
    std::ifstream in(folder_->path() / "stereo-nests.json");
    const nlohmann::json all = nlohmann::json::parse(in, nullptr, false);
    ASSERT_TRUE(all.is_object() && all["wide"].is_array());
    AAFTimeline t = read("stereo-nests.aaf").timeline;
    const model::Composition composition(all["media"], nlohmann::json::object());
    for (std::size_t i = 0; i < all["wide"].size(); ++i) {
        const nlohmann::json& c = all["wide"][i];
        SCOPED_TRACE(c["name"].get<std::string>());
        const double start = c["start"], length = c["length"];
        t.compositionLength = AAFRational(static_cast<std::int64_t>(start + length) + 5, 25);
        const auto rendered = renderTrack(t, "aaf-track-" + std::to_string(all["cases"].size() + i + 1));
        const double from = rendered.plan.renderPlan.renderStart.doubleValue() * 25;
        const model::Sequence sequence = model::sequenceOf(c["components"]);
        for (const auto& [side, samples] : {std::pair{"left", &rendered.left}, std::pair{"right", &rendered.right}}) {
            SCOPED_TRACE(side);
            const double gain = c[side];
            const auto level = [&](double frame) {
                const double at = from + frame - start;
                return at >= 0 && at < length ? gain * composition.sequence(sequence, at) : 0.0;
            };
            const model::Deviation d =
                model::deviation(*samples, 1.0, level, 0, static_cast<std::int64_t>(samples->size()), {}, from);
            EXPECT_LT(d.worst, 0.1) << "at frame " << from + d.at / 1920.0 << ": " << d.heard << " for " << d.expected;
        }
    }
}

}  // namespace
}  // namespace tarvello
