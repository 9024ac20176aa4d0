/*
 * Checks the steps that turn classifications along an event into category segments. windowCenters
 * says where to listen, segments joins the decisions made there into runs with start times, and
 * keepBoundariesOutsideFades drops changes that would fall into a fade. rankedRole stands apart
 * and picks one role from a row of scores.
 */
#include <gtest/gtest.h>

#include "Tarvello/AAF/Import/AAFTemporalCategories.h"

namespace tarvello {
namespace {

using namespace AAFTemporalCategories;

AAFSemanticDecision d(AAFStemRole role, double confidence, std::string reason = "r") { return {role, confidence, reason}; }

TEST(AAFTemporalCategories, WindowCentresCoverTheEventToItsEnd) {
    // Windows are 5 s long and 2.5 s apart, and the last one ends with the event: 12 s gives 2.5,
    // 5, 7.5 and then 12 - 2.5 = 9.5. At 7.5 s that last centre is already on the grid and is not
    // repeated.
    const std::vector<std::pair<double, std::vector<double>>> cases = {
        {0, {}}, {-1, {}}, {4, {2}}, {5, {2.5}}, {5.5, {2.5, 3}}, {7.5, {2.5, 5}}, {12, {2.5, 5, 7.5, 9.5}}};
    for (const auto& [duration, centres] : cases) EXPECT_EQ(windowCenters(duration), centres) << duration;
}

TEST(AAFTemporalCategories, SegmentsSmoothMergeAndSendAmbiguityToOther) {
    // Places the decisions at 2.5, 5, 7.5 and 10 s, as exact fractions so that midpoints can be
    // compared with ==.
    auto obs = [](std::vector<AAFSemanticDecision> decisions) {
        std::vector<Observation> list;
        for (std::size_t i = 0; i < decisions.size(); ++i)
            list.push_back({AAFRational(std::int64_t(5 * (i + 1)), 2), decisions[i]});
        return list;
    };
    // A weak middle between two confident equal neighbours takes their role.
    auto smoothed = segments(obs({d(AAFStemRole::voice, 0.8), d(AAFStemRole::music, 0.3), d(AAFStemRole::voice, 0.6)}));
    ASSERT_EQ(smoothed.size(), 1u);
    EXPECT_EQ(smoothed[0].decision.role, AAFStemRole::voice);
    EXPECT_EQ(smoothed[0].start, AAFRational::zero);

    // Replacements do not feed later comparisons; unclassified becomes Other; starts are midpoints.
    auto list = segments(obs({d(AAFStemRole::music, 0.9), d(AAFStemRole::music, 0.9), d(AAFStemRole::unclassified, 0.2),
                              d(AAFStemRole::voice, 0.5)}));
    // The two music windows merge and start at 0. The next starts are (5 + 7.5) / 2 = 25/4 and
    // (7.5 + 10) / 2 = 35/4.
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[2].start, AAFRational(35, 4));
    EXPECT_EQ(list[1].start, AAFRational(25, 4));
    EXPECT_EQ(list[1].decision.role, AAFStemRole::other);
    EXPECT_EQ(list[1].decision.reason, ambiguousOtherReason);
    EXPECT_DOUBLE_EQ(list[1].decision.confidence, 0.2);

    // Neighbours below the threshold leave the middle alone.
    auto kept = segments(obs({d(AAFStemRole::voice, 0.44), d(AAFStemRole::music, 0.3), d(AAFStemRole::voice, 0.9)}));
    EXPECT_EQ(kept.size(), 3u);
}

TEST(AAFTemporalCategories, BoundariesStayOutOfFades) {
    AAFClipEvent event;
    event.duration = AAFRational(10);
    event.fadeIn = AAFFade{AAFFade::Direction::fadeIn, AAFRational(1), {}, {}, true};
    event.fadeOut = AAFFade{AAFFade::Direction::fadeOut, AAFRational(2), {}, {}, true};
    const std::vector<AAFCategorySegment> list = {{AAFRational(0), d(AAFStemRole::music, 1)},
                                                  {AAFRational(1), d(AAFStemRole::voice, 1)},  // inside the fade-in margin
                                                  {AAFRational(4), d(AAFStemRole::music, 1)},
                                                  {AAFRational(8), d(AAFStemRole::sounds, 1)}};  // inside the fade-out
    // A start exactly on a fade's edge is dropped as well: 1 ends the fade-in, and 10 - 2 = 8
    // begins the fade-out.
    const auto kept = keepBoundariesOutsideFades(list, {event});
    ASSERT_EQ(kept.size(), 2u);
    // The first keeps the first start and the decision in force at the lower bound.
    EXPECT_EQ(kept[0].start, AAFRational(0));
    EXPECT_EQ(kept[0].decision.role, AAFStemRole::voice);
    EXPECT_EQ(kept[1].start, AAFRational(4));
    EXPECT_EQ(kept[1].decision.role, AAFStemRole::music);
    EXPECT_EQ(keepBoundariesOutsideFades({list[0]}, {event}).size(), 1u);
}

TEST(AAFTemporalCategories, RankedRoleScalesToTheLargestScore) {
    EXPECT_EQ(rankedRole({}), std::nullopt);
    // 0.1 is low in itself but becomes 1 after scaling, against 0.2 for the runner-up.
    EXPECT_EQ(rankedRole({0.1, 0, 0.02, 0, 0, 0}), AAFStemRole::voice);
    EXPECT_EQ(rankedRole({0.1, 0, 0.1, 0, 0, 0}), std::nullopt);  // a tie stays undecided
}

}  // namespace
}  // namespace tarvello
