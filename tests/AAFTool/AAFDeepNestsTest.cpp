// Compositions nested in compositions nested again, read and rendered as an
// import renders them and compared sample by sample with what the object model
// plays of each track (a model of its own in the test, worked out from the
// descriptions the fixture script wrote the files from with pyaaf2).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <set>

#include "AAFBuilder.h"
#include "ObjectModelLevels.h"
#include "PyAAF2Fixtures.h"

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
        const auto [plan, left] = renderTrack(t, track);
        // The render starts at the minute the track's sound starts in.
        const double from = plan.renderPlan.renderStart.doubleValue() * 25;
        const auto level = [&](double frame) { return composition.sequence(sequence, from + frame); };
        // A mono track is heard at the render's centre: measured once, where the first clip plays steadily.
        if (centre == 0) centre = left[static_cast<std::size_t>((start - from + 2) * 1920)] / level(start - from + 2);
        ASSERT_GT(centre, 0.5);
        const model::Deviation d = model::deviation(left, centre, level, static_cast<std::int64_t>((start - from - 1) * 1920),
                                                    static_cast<std::int64_t>((end - from + 5) * 1920));
        EXPECT_LT(d.worst, 0.1) << "at frame " << from + d.at / 1920.0 << ": " << d.heard << " for " << d.expected;
        for (std::size_t n = 0; n < left.size(); ++n)
            if (n < (start - from) * 1920 || n >= (end - from) * 1920) ASSERT_EQ(left[n], 0.0f) << n;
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
