/*
 * Checks how a timeline becomes a render plan: which sample rate wins, where the bounce starts,
 * how many frames come out and which detail a refused timeline reports. Cases build a timeline
 * from a list of essence rates, change a few fields and derive it, with a flag that decides
 * whether muted clips count. The last tests cover the JSON round trip and the texts of the render
 * errors.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "Tarvello/AAF/Render/AAFRenderPlan.h"
#include "Tarvello/AAF/Timeline/AAFTimeline.h"
#include "TimelineFixtures.h"

namespace tarvello {
namespace {

// One track, events from 0 s on, one essence per rate given.
AAFTimeline renderPlanTimeline(std::vector<AAFRational> rates, AAFRational duration = AAFRational(1)) {
    // Takes the clock and tracks from the fixture and replaces its content. Event i plays essence
    // i alone, so repeating a rate in the list gives that rate another vote.
    AAFTimeline timeline = testing::smallTimeline();
    timeline.essences.clear();
    timeline.events.clear();
    for (std::size_t i = 0; i < rates.size(); ++i) {
        AAFSourceEssence essence;
        essence.id = "s" + std::to_string(i);
        essence.sampleRate = rates[i];
        timeline.essences.push_back(essence);
        AAFClipEvent event;
        event.id = "e" + std::to_string(i);
        event.trackID = "t1";
        event.essenceID = essence.id;
        event.duration = duration;
        timeline.events.push_back(event);
    }
    return timeline;
}

// Returns the detail text, or "derived" when nothing was thrown, which then shows up in the failed
// comparison. Case and key are checked on each caught error, so the callers only compare the
// detail.
std::string derivationFailure(const AAFTimeline& timeline, bool audibleOnly = true) {
    try {
        AAFRenderPlan::derive(timeline, audibleOnly);
    } catch (const AAFStemRenderError& error) {
        EXPECT_EQ(error.failureCase(), AAFStemRenderError::Case::invalidTimeline);
        EXPECT_EQ(error.localizationKey(), "aaf.error.timelineInvalid");
        return error.detail();
    }
    return "derived";
}

TEST(AAFRenderPlanDerivation, RateCensusPicksTheDominantRateAndExplainsIt) {
    const AAFRenderPlan mixed = AAFRenderPlan::derive(
        renderPlanTimeline({AAFRational(48000), AAFRational(44100), AAFRational(48000), AAFRational(48000)}), true);
    EXPECT_EQ(mixed.targetSampleRate, 48000);
    EXPECT_EQ(mixed.targetRateReason, "mixed essence rates [44100, 48000]; dominant 48000 Hz (3/4)");

    const AAFRenderPlan tie = AAFRenderPlan::derive(
        renderPlanTimeline({AAFRational(44100), AAFRational(48000), AAFRational(44100), AAFRational(48000)}), true);
    // Two votes each: the higher rate wins, although 44100 Hz comes first in the list.
    EXPECT_EQ(tie.targetSampleRate, 48000);

    const AAFRenderPlan single = AAFRenderPlan::derive(renderPlanTimeline({AAFRational(48000), AAFRational(48000)}), true);
    EXPECT_EQ(single.targetRateReason, "all 2 essences share 48000 Hz");
    EXPECT_EQ(AAFRenderPlan::derive(renderPlanTimeline({AAFRational(384000)}), true).targetSampleRate, 384000);
}

TEST(AAFRenderPlanDerivation, FailuresNameTheirCause) {
    EXPECT_EQ(derivationFailure(renderPlanTimeline({AAFRational(30000, 1001)})),
              "non-integer essence sample rate 30000/1001");
    EXPECT_EQ(derivationFailure(renderPlanTimeline({AAFRational(768000)})), "implausible essence sample rate 768000/1");
    EXPECT_EQ(derivationFailure(renderPlanTimeline({})), "timeline contains no events");

    AAFTimeline muted = renderPlanTimeline({AAFRational(48000)});
    muted.events[0].clipMuted = true;
    // Without an explicit start, the start comes from audible events; a lone muted one leaves
    // nothing to derive it from.
    EXPECT_EQ(derivationFailure(muted), "no bounce start derivable");
    muted.explicitProgramStart = AAFTimecodeAddress(1, 0, 0, 0, AAFTimecodeRate::fps25());
    muted.compositionLength = AAFRational(2);
    EXPECT_EQ(derivationFailure(muted, true), "timeline contains no essences");
    // Counting muted clips gives the essence its vote back, and the length comes from the
    // composition: 2 s * 48000 = 96000 frames.
    const AAFRenderPlan fromStart = AAFRenderPlan::derive(muted, false);
    EXPECT_EQ(fromStart.bounceStart, *muted.explicitProgramStart);
    EXPECT_EQ(fromStart.outputFrames, 96000);

    // An essence of muted clips alone neither votes nor fails the checks.
    AAFTimeline quietOdd = renderPlanTimeline({AAFRational(48000), AAFRational(30000, 1001)});
    quietOdd.events[1].clipMuted = true;
    EXPECT_EQ(AAFRenderPlan::derive(quietOdd, true).targetRateReason, "all 1 essences share 48000 Hz");
    EXPECT_EQ(derivationFailure(quietOdd, false), "non-integer essence sample rate 30000/1001");
}

TEST(AAFRenderPlanDerivation, ProgramLengthBoundsAndFrameCounts) {
    // Timeline zero is 01:00:00:00: an explicit start at 01:00:02:00 puts the render start at 2 s.
    AAFTimeline timeline = renderPlanTimeline({AAFRational(48000)});
    timeline.explicitProgramStart = AAFTimecodeAddress(1, 0, 2, 0, AAFTimecodeRate::fps25());
    timeline.events[0].timelineStart = AAFRational(2);
    timeline.events[0].duration = AAFRational(0);
    EXPECT_EQ(derivationFailure(timeline), "empty program");

    // With its event muted the program ends at the composition length, 1 s, before the start at 2
    // s. Passing false keeps the muted clip's essence in the rate census.
    timeline.events[0].clipMuted = true;
    timeline.compositionLength = AAFRational(1);
    EXPECT_EQ(derivationFailure(timeline, false), "bounce start after program end");

    struct Case {
        AAFRational duration;
        std::int64_t frames;
    };
    // 1/48001 s is just under one frame at 48 kHz and must give 1, not 0. 24 hours make 4147200000
    // frames, beyond 32 bits, hence the LL, and that length itself is still allowed.
    for (const Case& c : {Case{AAFRational(1, 3), 16000}, Case{AAFRational(1, 48001), 1}, Case{AAFRational(86400), 86400LL * 48000}}) {
        const AAFRenderPlan plan = AAFRenderPlan::derive(renderPlanTimeline({AAFRational(48000)}, c.duration), true);
        EXPECT_EQ(plan.outputFrames, c.frames) << c.duration.description();
    }
    EXPECT_EQ(derivationFailure(renderPlanTimeline({AAFRational(48000)}, AAFRational(86401))),
              "program longer than 24 h: 86401/1 s");
}

TEST(AAFRenderPlanDerivation, TimeReferenceAndCodingRoundTrip) {
    const AAFRenderPlan plan = AAFRenderPlan::derive(renderPlanTimeline({AAFRational(48000)}), true);
    EXPECT_EQ(plan.bounceStart, AAFTimecodeAddress(1, 0, 0, 0, AAFTimecodeRate::fps25()));
    // From midnight to 01:00:00:00 is 3600 s * 48000 = 172800000 samples; the render start stays
    // zero because it is measured from timeline zero.
    EXPECT_EQ(plan.timeReferenceSamples, 172'800'000);
    EXPECT_EQ(plan.renderStart, AAFRational::zero);

    const nlohmann::json coded = plan;
    EXPECT_EQ(decodeAAFRenderPlan(coded, ""), plan);
    nlohmann::json missing = coded;
    // Even a purely explanatory field is required when a plan is read back.
    missing.erase("targetRateReason");
    EXPECT_ANY_THROW(decodeAAFRenderPlan(missing, ""));
}

TEST(AAFStemRenderErrorTexts, DescriptionsAndKeys) {
    EXPECT_EQ(AAFStemRenderError::unreadableEssence("s1", "file rate 48000 != declared 44100").description(),
              "essence unreadable: s1 (file rate 48000 != declared 44100)");
    EXPECT_EQ(AAFStemRenderError::missingEssence("s2").description(), "essence not resolved: s2");
    EXPECT_EQ(AAFStemRenderError::outputFailed("x").localizationKey(), "aaf.error.renderOutputFailed");
    EXPECT_EQ(AAFStemRenderError::cancelled().description(), "cancelled");
    // A cancelled render has an empty user text, so a caller cannot count on there being a message
    // to show.
    EXPECT_TRUE(AAFStemRenderError::cancelled().localizedDescription().empty());
    EXPECT_FALSE(AAFStemRenderError::missingEssence("s2").localizedDescription().empty());
}

}  // namespace
}  // namespace tarvello
