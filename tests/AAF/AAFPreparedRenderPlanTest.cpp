/*
 * Checks how a prepared render plan survives storage as JSON and which inconsistencies the decoder
 * refuses. A helper builds one consistent plan from a small timeline; the tests copy or rebuild
 * it, edit it, encode it and compare the decoder's error detail with an exact string. The last
 * test skips storage and queries the plan directly for its stem roles and for relocated media
 * paths.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "Tarvello/AAF/Preparation/AAFPreparedRenderPlan.h"
#include "TimelineFixtures.h"

namespace tarvello {
namespace {

// The small timeline's three half-second events on the 48 kHz grid.
AAFPreparedRenderPlan validPreparedPlan() {
    // The baseline has to decode cleanly, because the failure checks count on their own edit being
    // the only thing wrong. Timeline, derived render plan and event list must therefore agree.
    AAFPreparedRenderPlan plan;
    plan.timeline = testing::smallTimeline();
    plan.renderPlan = AAFRenderPlan::derive(plan.timeline, true);
    for (const AAFClipEvent& clip : plan.timeline.events) {
        AAFPreparedRenderPlan::Event event;
        event.eventID = clip.id;
        event.role = AAFStemRole::voice;
        // Start frames come from the exact rational time, so a clip at 1/2 s lands on frame 24000.
        // The decoder compares this grid with the timeline, and a start that is one frame off is
        // rejected.
        event.startFrame = (clip.timelineStart * AAFRational(48000)).roundedInt64();
        event.frameCount = 24000;
        plan.events.push_back(event);
    }
    plan.notes = {plan.renderPlan.targetRateReason};
    plan.stereoDecisions.emplace();
    return plan;
}

// Turns the decode result into a comparable string: the error's detail, or "decoded" when nothing
// is thrown. Other exception types, such as JSON errors, pass through and fail the calling test.
std::string storedPlanFailure(const AAFPreparedRenderPlan& plan) {
    try {
        decodeAAFPreparedRenderPlan(nlohmann::json(plan));
    } catch (const AAFStemRenderError& error) {
        return error.detail();
    }
    return "decoded";
}

TEST(AAFPreparedRenderPlanStore, RoundTripAndEditedGrid) {
    const AAFPreparedRenderPlan plan = validPreparedPlan();
    EXPECT_EQ(decodeAAFPreparedRenderPlan(nlohmann::json(plan)), plan);

    // Every edit starts from a fresh copy so that failures cannot mask one another. The index in
    // the message is the position of the edited event.
    AAFPreparedRenderPlan moved = plan;
    moved.events[1].startFrame += 1;
    EXPECT_EQ(storedPlanFailure(moved), "prepared plan: event grid[1] changed");
    AAFPreparedRenderPlan longer = plan;
    longer.events[2].frameCount += 1;
    EXPECT_EQ(storedPlanFailure(longer), "prepared plan: event grid[2] changed");

    AAFPreparedRenderPlan version = plan;
    version.schemaVersion = 3;
    EXPECT_EQ(storedPlanFailure(version), "prepared plan: unsupported version");
    AAFPreparedRenderPlan grid = plan;
    // Only the derived plan changes here, so it no longer matches the timeline stored beside it.
    grid.renderPlan.outputFrames += 1;
    EXPECT_EQ(storedPlanFailure(grid), "prepared plan: time grid changed");
    AAFPreparedRenderPlan missing = plan;
    missing.events.pop_back();
    EXPECT_EQ(storedPlanFailure(missing), "prepared plan: event coverage changed");
    AAFPreparedRenderPlan skipped = plan;
    skipped.skippedEvents = 1;
    EXPECT_EQ(storedPlanFailure(skipped), "prepared plan: skipped event count changed");
}

TEST(AAFPreparedRenderPlanStore, FadesPansAndPartners) {
    struct Case {
        std::function<void(AAFPreparedRenderPlan&)> edit;
        const char* failure;
    };
    // The value 241 sits just past the limit for crossfades, as 240 frames (5 ms at 48 kHz) decode
    // further down. The smaller value 10 keeps a fade within range, so those cases reach the rules
    // about combinations and partners instead.
    const std::vector<Case> cases{
        {[](auto& p) { p.events[0].safetyFadeInFrames = 241; }, "prepared plan: invalid safety range[0]"},
        {[](auto& p) { p.events[0].crossfadeOutFrames = 241; }, "prepared plan: invalid crossfade range[0]"},
        {[](auto& p) { p.events[0].safetyFadeOutFrames = p.events[0].crossfadeOutFrames = 10; },
         "prepared plan: double outgoing fade[0]"},
        {[](auto& p) { p.events[1].crossfadeInFrames = 10; }, "prepared plan: missing outgoing crossfade partner"},
        {[](auto& p) { p.events[1].panOverride = 0.5; }, "prepared plan: invalid paired pan"},
        {[](auto& p) {
             // The decision claims a left/right pair, but neither event has a pan override to
             // match it.
             p.stereoDecisions = {{{"e0", "e1"}, AAFPreparedRenderPlan::StereoDecision::Disposition::monoLeftRight}};
         },
         "prepared plan: stereo decision disagrees with prepared panning"},
        {[](auto& p) { p.events[0].categorySegments = {{0, AAFStemRole::voice}}; },
         "prepared plan: unexpected temporal routing"},
        {[](auto& p) { p.events[0].role = AAFStemRole::unclassified; }, "prepared plan: unclassified event[0]"},
        {[](auto& p) {
             // The clip already has its own fade-in of 1/10 s, so a prepared safety fade on the
             // same edge is refused.
             p.timeline.events[0].fadeIn = AAFFade{AAFFade::Direction::fadeIn, AAFRational(1, 10), {}, {}, std::nullopt};
             p.events[0].safetyFadeInFrames = 10;
         },
         "prepared plan: original incoming fade replaced"},
    };
    for (const Case& c : cases) {
        AAFPreparedRenderPlan plan = validPreparedPlan();
        c.edit(plan);
        EXPECT_EQ(storedPlanFailure(plan), c.failure);
    }
    // A crossfade with its partner on the same track passes (events 0.5 s apart do not touch: move e1).
    AAFPreparedRenderPlan touching = validPreparedPlan();
    // Timeline and frame grid must move together: 1/2 s × 48000 = 24000, which is where the 24000
    // frames of e0 end. Moving only one of them would fail the grid check.
    touching.timeline.events[1].timelineStart = AAFRational(1, 2);
    touching.events[1].startFrame = 24000;
    // Both sides of the join need the crossfade; setting only the incoming side is the
    // missing-partner case above.
    touching.events[0].crossfadeOutFrames = touching.events[1].crossfadeInFrames = 240;
    EXPECT_EQ(storedPlanFailure(touching), "decoded");
    AAFPreparedRenderPlan paired = validPreparedPlan();
    // Hard left and hard right pans together with a matching decision form a valid pair, whereas a
    // lone 0.5 override is rejected above.
    paired.events[0].panOverride = 0.0;
    paired.events[1].panOverride = 1.0;
    paired.stereoDecisions = {{{"e0", "e1"}, AAFPreparedRenderPlan::StereoDecision::Disposition::monoLeftRight}};
    EXPECT_EQ(storedPlanFailure(paired), "decoded");
}

TEST(AAFPreparedRenderPlanRoles, RolesAndRelocation) {
    AAFPreparedRenderPlan plan = validPreparedPlan();
    // Segments take the place of the event's own voice role. The plan-wide set leaves out the
    // unclassified segment, while the per-event query below reports it as other.
    plan.events[0].categorySegments = {{0, AAFStemRole::music}, {100, AAFStemRole::unclassified}};
    EXPECT_EQ(plan.stemRoles(), (std::set<AAFStemRole>{AAFStemRole::music}));
    EXPECT_EQ(plan.excludedCategories(std::set<AAFStemRole>{AAFStemRole::voice}), (std::set<AAFStemRole>{AAFStemRole::music}));
    // Without a selection nothing counts as excluded; with one, the plan's roles outside it do.
    EXPECT_TRUE(plan.excludedCategories(std::nullopt).empty());
    EXPECT_EQ(AAFPreparedRenderPlan::eventRoles(plan.timeline.events[0], &plan.events[0]),
              (std::set<AAFStemRole>{AAFStemRole::music, AAFStemRole::other}));
    // With no prepared event to consult, the clip falls back to other.
    EXPECT_EQ(AAFPreparedRenderPlan::eventRoles(plan.timeline.events[1], nullptr), (std::set<AAFStemRole>{AAFStemRole::other}));
    plan.timeline.essences[0].fileURL = "/media/a.wav";
    // An essence absent from the map loses its old path rather than keeping a stale one; a mapped
    // ID gets the new path.
    EXPECT_FALSE(plan.relocatingEssences({}).timeline.essences[0].fileURL);
    EXPECT_EQ(plan.relocatingEssences({{"s1", "/x/b.wav"}}).timeline.essences[0].fileURL,
              std::optional<std::filesystem::path>("/x/b.wav"));
}

}  // namespace
}  // namespace tarvello
