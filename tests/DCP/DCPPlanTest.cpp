/*
 * Pins down the rules an authoring plan is built from, mostly as tables of inputs and expected
 * results. A measured frame rate leads to a decision, an edit rate is tested against the
 * constraints profile, and frames at that rate turn into a 48 kHz sample count. The remaining
 * tests fix the exact raw values, the sound slots of the two layouts and the part the date plays
 * in comparing composition names.
 */
#include <gtest/gtest.h>

#include "Tarvello/Vadezi/DCP/DCPAuthoringPlan.h"

namespace tarvello {
namespace {

using Kind = DCPFrameRateDecision::Kind;

TEST(DCPPlan, FrameRateDecisionsFollowTheToleranceInOrder) {
    struct Case {
        double rate;
        bool require24;
        DCPFrameRateDecision expected;
    };
    // The tolerance lies between 0.0009 and 0.0011: 24.0009 counts as 24 and 24.0011 does not.
    // 23.9765 is within it of 24000/1001, about 23.97602, while 29.97 is 0.03 away from 30. The
    // flag turns 25 from direct authoring into a conversion that needs confirmation.
    const Case cases[] = {
        {24.0, false, DCPFrameRateDecision::passthrough({24, 1})},
        {24.0009, true, DCPFrameRateDecision::passthrough({24, 1})},
        {24.0011, false, DCPFrameRateDecision::unsupported()},
        {23.9765, false, DCPFrameRateDecision::conform23976To24()},
        {30.0, false, DCPFrameRateDecision::passthrough({30, 1})},
        {29.97, false, DCPFrameRateDecision::unsupported()},
        {25.0009, false, DCPFrameRateDecision::author25SMPTE()},
        {25.0, true, DCPFrameRateDecision::requireConfirmed25To24()},
        {48.0, false, DCPFrameRateDecision::unsupported()},
    };
    for (const Case& c : cases)
        EXPECT_EQ(DCPFrameRateDecision::decide(c.rate, c.require24), c.expected) << c.rate;
    // The table above proves the passthrough rates only if comparison looks at the rate as well as
    // the kind.
    EXPECT_NE(DCPFrameRateDecision::passthrough({24, 1}), DCPFrameRateDecision::passthrough({30, 1}));
}

TEST(DCPPlan, ConstraintsProfileAcceptsFewerRatesAt4K) {
    struct Case {
        VadeziEditRate rate;
        bool twoK;
        bool fourK;
    };
    // 25 and 48 pass at 2K but not at 4K. 25/2 shows that a fractional rate is not judged by its
    // numerator alone.
    const Case cases[] = {{{24, 1}, true, true},     {{25, 1}, true, false},   {{48, 1}, true, false},
                          {{30, 1}, false, false},   {{24000, 1001}, false, false}, {{25, 2}, false, false}};
    for (const Case& c : cases) {
        EXPECT_EQ(c.rate.meetsConstraintsProfile(false), c.twoK) << c.rate.text();
        EXPECT_EQ(c.rate.meetsConstraintsProfile(true), c.fourK) << c.rate.text();
    }
}

TEST(DCPPlan, SampleCountsNeedWholeSamplesPerFrame) {
    struct Case {
        std::int64_t frames;
        VadeziEditRate rate;
        std::optional<std::int64_t> expected;
    };
    // One frame at 24000/1001 takes 48000 * 1001 / 24000 = 2002 samples. At 30000/1001 it would
    // take 1601.6, which is refused although five frames make a whole 8008. Zero frames give 0,
    // not an empty result; a negative count or a zero in the rate gives none.
    const Case cases[] = {
        {1, {24, 1}, 2000},          {1, {25, 1}, 1920},     {1, {24000, 1001}, 2002},
        {1, {30, 1}, 1600},          {1, {48, 1}, 1000},     {0, {24, 1}, 0},
        {1001, {24000, 1001}, 2004002}, {5, {7, 1}, std::nullopt}, {5, {0, 1}, std::nullopt},
        {5, {24, 0}, std::nullopt},  {-1, {24, 1}, std::nullopt},
        {INT64_MAX / 1000, {24, 1}, std::nullopt},  // overflow
        {5, {30000, 1001}, std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(dcpAudioSampleCount(c.frames, c.rate, 48000), c.expected) << c.frames << " at " << c.rate.text();
}

TEST(DCPPlan, RawValuesAreExact) {
    EXPECT_EQ(dcpRotation(270), DCPRotation::deg270);
    EXPECT_FALSE(dcpRotation(45));
    // Angles are matched as they stand and not wrapped, so -90 is not taken for 270.
    EXPECT_FALSE(dcpRotation(-90));
    EXPECT_TRUE(swapsDimensions(DCPRotation::deg90));
    EXPECT_FALSE(swapsDimensions(DCPRotation::deg180));
    // Slots count from 1 to 16, so both neighbours of that range are refused.
    EXPECT_FALSE(dcpAudioSlot(0));
    EXPECT_FALSE(dcpAudioSlot(17));
    EXPECT_EQ(dcpAudioSlot(16), DCPAudioSlot::channel16);
    // Content kinds are matched with regard to case.
    EXPECT_FALSE(dcpContentKind("adv"));
    EXPECT_EQ(dcpContentKind("ADV"), DCPContentKind::advertisement);
}

TEST(DCPPlan, SevenOneLeavesHearingAndNarrationSlotsSilent) {
    const auto five = dcpSlotAssignment(VadeziLayout::fiveOne);
    ASSERT_EQ(five.size(), 6u);
    EXPECT_EQ(five.back(), std::pair(DCPAudioSlot::channel6, VadeziChannel::rightSideSurround));
    const auto seven = dcpSlotAssignment(VadeziLayout::sevenOne);
    ASSERT_EQ(seven.size(), 8u);
    // The position in the list is not the slot number: the seventh entry goes to slot 11, and code
    // that numbers slots by counting would put it in slot 7.
    EXPECT_EQ(seven[6], std::pair(DCPAudioSlot::channel11, VadeziChannel::leftRearSurround));
    EXPECT_EQ(seven[7], std::pair(DCPAudioSlot::channel12, VadeziChannel::rightRearSurround));
    for (auto slot : {DCPAudioSlot::channel7, DCPAudioSlot::channel10})
        EXPECT_FALSE(dcpSlotChannel(slot, VadeziLayout::sevenOne));
}

TEST(DCPPlan, CompositionNamesDifferingInDateDiffer) {
    DCPCompositionName a, b;
    // One second is enough to make otherwise equal names differ, so code that compares names has
    // to carry the date along unchanged.
    b.date = a.date + std::chrono::seconds(1);
    EXPECT_NE(a, b);
}

}  // namespace
}  // namespace tarvello
