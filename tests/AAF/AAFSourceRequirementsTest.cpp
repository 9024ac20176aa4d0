/*
 * Checks which sample ranges of each essence a render has to read. Timeline clips give the basic
 * ranges, prepared events with the same identity add the samples a crossfade reads past the clip,
 * and touching ranges are merged per essence. Ranges are half-open and counted in source samples,
 * while frame counts are in the render's rate. Further cases cover muted and excluded events,
 * references that lead nowhere, and the JSON form.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "Tarvello/AAF/Render/AAFSourceRequirements.h"
#include "Tarvello/AAF/Timeline/AAFRawTimelineValidation.h"
#include "TimelineFixtures.h"

namespace tarvello {
namespace {

using namespace AAFSourceRequirements;
// Named apart from the tool clients' failures, which share this namespace in a batch.
using RequirementsFailure = AAFSourceRequirements::Failure;

// One essence per rate given; events added by the cases.
AAFPreparedRenderPlan requirementsPlan(std::vector<std::int64_t> rates, std::int64_t targetRate = 48000) {
    AAFPreparedRenderPlan plan;
    plan.timeline = testing::smallTimeline();
    plan.timeline.essences.clear();
    plan.timeline.events.clear();
    for (std::size_t i = 0; i < rates.size(); ++i) {
        AAFSourceEssence essence;
        essence.id = "s" + std::to_string(i);
        essence.sampleRate = AAFRational(rates[i]);
        plan.timeline.essences.push_back(essence);
    }
    plan.renderPlan.targetSampleRate = targetRate;
    return plan;
}

// The reference points into the events vector, so it is good only until the next clip is added;
// callers use it at once to set clipMuted.
AAFClipEvent& addClip(AAFPreparedRenderPlan& plan, std::string id, std::string essence, std::int64_t sourceStart,
                      AAFRational duration) {
    AAFClipEvent event;
    event.id = std::move(id);
    event.trackID = "t1";
    event.essenceID = std::move(essence);
    event.sourceStartSample = sourceStart;
    event.duration = duration;
    plan.timeline.events.push_back(event);
    return plan.timeline.events.back();
}

// The identity has to match a timeline clip for the two to be joined; nothing here enforces that,
// which the stray case relies on.
AAFPreparedRenderPlan::Event& addPrepared(AAFPreparedRenderPlan& plan, std::string id, std::int64_t frames,
                                          std::int64_t crossfadeOut, AAFStemRole role = AAFStemRole::voice) {
    AAFPreparedRenderPlan::Event event;
    event.eventID = std::move(id);
    event.role = role;
    event.frameCount = frames;
    event.crossfadeOutFrames = crossfadeOut;
    plan.events.push_back(event);
    return plan.events.back();
}

RequirementsFailure::Case requirementsFailure(const AAFPreparedRenderPlan& plan, const std::set<AAFStemRole>& excluded = {}) {
    try {
        compute(plan, excluded);
    } catch (const RequirementsFailure& failure) {
        return failure.failureCase();
    }
    ADD_FAILURE() << "computed";
    // Needed only to return something: ADD_FAILURE has already failed the test, even where the
    // caller expects this very case.
    return RequirementsFailure::Case::sourceRangeOverflow;
}

TEST(AAFSourceRequirements, MergesTouchingRangesOnly) {
    AAFPreparedRenderPlan plan = requirementsPlan({48000, 48000});
    addClip(plan, "a", "s0", 0, AAFRational(1));
    addClip(plan, "b", "s0", 48000, AAFRational(1));
    addClip(plan, "c", "s1", 0, AAFRational(1));
    // Starts one sample after the previous clip's end at 48000, so sample 48000 is not needed and
    // the ranges stay apart.
    addClip(plan, "d", "s1", 48001, AAFRational(1));
    addClip(plan, "z", "s1", 96001, AAFRational(0));  // empty, merges into the range that reaches it
    const Map map = compute(plan, {});
    EXPECT_EQ(map.at("s0").mergedIntervals, (std::vector<Interval>{{0, 96000}}));
    EXPECT_EQ(map.at("s1").mergedIntervals, (std::vector<Interval>{{0, 48000}, {48001, 96001}}));
    EXPECT_EQ(map.at("s1").events.size(), 3u);
    EXPECT_TRUE(compute(requirementsPlan({48000}), {}).empty());
}

TEST(AAFSourceRequirements, CrossfadeHandlesAcrossRates) {
    // 48 kHz source under a 96 kHz render: 96000 + 4800 frames read 50400 source frames.
    AAFPreparedRenderPlan plan = requirementsPlan({48000, 44100}, 96000);
    addClip(plan, "a", "s0", 1000, AAFRational(1));
    addPrepared(plan, "a", 96000, 4800);
    Map map = compute(plan, {});
    const Event& a = map.at("s0").events.front();
    EXPECT_EQ(a.clip, (Interval{1000, 49000}));
    // The clip ends at 49000 and the read at 1000 + 50400 = 51400; the handle is the part in
    // between.
    EXPECT_EQ(a.requiredHandle, (std::optional<Interval>{{49000, 51400}}));
    EXPECT_EQ(map.at("s0").mergedIntervals, (std::vector<Interval>{{1000, 51400}}));

    AAFPreparedRenderPlan rates = requirementsPlan({44100}, 48000);
    addClip(rates, "b", "s0", 0, AAFRational(1));
    addPrepared(rates, "b", 48000, 1);
    // 48001 render frames are about 44100.92 source samples, rounded up to 44101, so a one-frame
    // crossfade needs one extra sample.
    EXPECT_EQ(compute(rates, {}).at("s0").events.front().requiredHandle, (std::optional<Interval>{{44100, 44101}}));
    rates.events.front().crossfadeOutFrames = 0;
    rates.events.front().frameCount = 96000;
    EXPECT_FALSE(compute(rates, {}).at("s0").events.front().requiredHandle) << "no crossfade, no handle";
    rates.events.front().crossfadeOutFrames = 1;
    // 100 + 1 frames need only 93 source samples, well inside the 44100 of the clip.
    rates.events.front().frameCount = 100;
    EXPECT_FALSE(compute(rates, {}).at("s0").events.front().requiredHandle) << "the handle ends inside the clip";

    // Adding the crossfade frame to MAX no longer fits in int64 and must be reported, not wrapped.
    rates.events.front().frameCount = std::numeric_limits<std::int64_t>::max();
    EXPECT_EQ(requirementsFailure(rates), RequirementsFailure::Case::sourceRangeOverflow);
}

TEST(AAFSourceRequirements, AudibilityCategoriesAndBrokenReferences) {
    AAFPreparedRenderPlan plan = requirementsPlan({48000, 48000});
    addClip(plan, "muted", "s0", 0, AAFRational(1)).clipMuted = true;
    addClip(plan, "music", "s1", 0, AAFRational(1));
    addPrepared(plan, "music", 48000, 0, AAFStemRole::music);
    Map map = compute(plan, {});
    EXPECT_EQ(map.at("s0").events.front().clip, (Interval{0, 48000})) << "a muted clip is still listed";
    EXPECT_FALSE(requiredSourceEnds(plan.timeline).contains("s0"));
    EXPECT_EQ(requiredSourceEnds(plan.timeline).at("s1"), 48000);

    map = compute(plan, {AAFStemRole::music});
    EXPECT_FALSE(map.contains("s1"));
    // Segments decide over the event's role: one part outside the excluded set keeps the essence
    // in the result.
    plan.events.front().categorySegments = {{0, AAFStemRole::music}, {100, AAFStemRole::voice}};
    EXPECT_TRUE(compute(plan, {AAFStemRole::music}).contains("s1"));

    AAFPreparedRenderPlan inaudible = requirementsPlan({48000});
    addClip(inaudible, "x", "s0", 0, AAFRational(1)).clipMuted = true;
    // A prepared event may not refer to a muted clip, although the muted clip alone is accepted.
    addPrepared(inaudible, "x", 48000, 10);
    EXPECT_EQ(requirementsFailure(inaudible), RequirementsFailure::Case::invalidPreparedReference);

    AAFPreparedRenderPlan stray = requirementsPlan({48000});
    addPrepared(stray, "nobody", 10, 0);
    EXPECT_EQ(requirementsFailure(stray), RequirementsFailure::Case::invalidPreparedReference);

    AAFPreparedRenderPlan missing = requirementsPlan({48000});
    addClip(missing, "x", "gone", 0, AAFRational(1));
    EXPECT_EQ(requirementsFailure(missing, {AAFStemRole::other}), RequirementsFailure::Case::invalidPreparedReference);

    AAFPreparedRenderPlan negative = requirementsPlan({48000});
    addClip(negative, "x", "s0", 0, AAFRational(-1));
    // A negative duration is refused with the raw timeline validation's own Failure, a different
    // type that requirementsFailure would not catch.
    EXPECT_THROW(compute(negative, {}), AAFRawTimelineValidation::Failure);
}

TEST(AAFSourceRequirements, CodingKeepsAbsentHandlesAbsent) {
    const Essence essence{"s0", {{"a", {0, 10}, std::nullopt}, {"b", {10, 20}, Interval{20, 25}}}, {{0, 25}}};
    const nlohmann::json coded = essence;
    // An absent handle leaves its key out instead of writing null, and decoding turns the missing
    // key back into nullopt.
    EXPECT_FALSE(coded["events"][0].contains("requiredHandle"));
    EXPECT_EQ(decodeEssence(coded, ""), essence);
}

}  // namespace
}  // namespace tarvello
