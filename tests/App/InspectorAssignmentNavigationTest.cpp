// The inspector's reveal of an assignment's evidence, fed with injected
// geometry, counting the scroll commands it gives the panel.
#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "Tarvello/App/State/InspectorAssignmentNavigation.h"

namespace tarvello {
namespace {

using Navigation = InspectorAssignmentNavigation;
using Position = Navigation::ScrollPosition;

const StatePath a1 = "/audio/a1.wav", a2 = "/audio/a2.wav", v1 = "/video/v1.mov", v2 = "/video/v2.mov";
// Audio a1 belongs to both videos and video v2 to both audios, so neither side alone identifies a
// pair.
const MatchPair p11{a1, v1}, p12{a1, v2}, p22{a2, v2};

// Stands in for the panel: scroll commands and scheduled passes are only noted, and a pass runs
// when the test calls for it.
struct AssignmentNavigation : ::testing::Test {
    Navigation navigation;
    // The inputs hold a pointer to this index, so it has to live as long as they do.
    AssignmentEvidenceIndex index;
    Navigation::Inputs state;
    std::vector<Position> scrolls;
    std::vector<std::uint64_t> scheduled;
    std::optional<double> native;
    int completions = 0;

    void SetUp() override {
        MatchResult result;
        // p12 deliberately comes before p11, so that the first pair in the result differs from the
        // first by video name.
        result.pairs = {p12, p11, p22};
        for (const auto& pair : result.pairs) result.pairEvidence[pair] = {};
        index = AssignmentEvidenceIndex::build(result);
        state.showInspector = true;
        state.sessionID = QUuid::createUuid();
        state.assignmentEvidenceIndex = &index;
        navigation.onScroll = [this](const Position& p, bool animated) {
            scrolls.push_back(p);
            // Only jumps to a target that is not an assignment are animated. Offsets and the top
            // carry no target and, like assignments, move at once.
            EXPECT_EQ(animated, p.target && !p.target->isAssignment());
        };
        navigation.schedulePass = [this](std::uint64_t token) { scheduled.push_back(token); };
        navigation.nativeOffset = [this] { return native; };
        navigation.onRevealCompleted = [this] { ++completions; };
    }

    void select(AudioSelectionContext context) {
        state.activeAudioSelection = context;
        // Each selection gets a higher revision, which makes it a new intent even when the same
        // pair is chosen again.
        state.audioSelectionIntent = AudioSelectionIntent{++revision, state.sessionID, context};
        navigation.followSelectionIntent(state, false, true);
    }
    // Runs the pass that was scheduled last, as the panel does after the update.
    void pass() {
        ASSERT_FALSE(scheduled.empty());
        const auto token = scheduled.back();
        // Emptied before the pass runs, so that anything left afterwards was scheduled by the pass
        // itself.
        scheduled.clear();
        navigation.runRevealPass(token, state, true);
    }
    // Viewport at `offset`, the section laid out, one pass: the block is made.
    void materialize(double offset = 100) {
        // The viewport is given as offset, visible height and content height.
        navigation.recordViewport({offset, 200, 1000}, true);
        navigation.recordLayout(navigation.measurementGeneration(), 600, true);
        pass();
    }
    void head(double top, double height) {
        // The frame is in content coordinates, not relative to the viewport. A target pair must
        // exist, so select comes first.
        navigation.recordHeadFrame(QRectF(0, top, 280, height), *navigation.targetPair(),
                                   navigation.measurementGeneration(), true);
    }
    static Position offset(double y) {
        Position p;
        p.kind = Position::Kind::offset;
        p.y = y;
        return p;
    }
    static Position block(const MatchPair& pair) {
        Position p;
        p.kind = Position::Kind::target;
        p.target = InspectorScrollTarget::assignment(pair);
        p.anchorTop = true;
        return p;
    }

    std::uint64_t revision = 0;
};

// Without a video, a1 fits p12 and p11. The order of the result decides, hence p12.
TEST_F(AssignmentNavigation, AnAudioOnlySelectionRevealsItsFirstAssignmentInResultOrder) {
    select({a1, std::nullopt});
    EXPECT_EQ(navigation.targetPair(), p12);
    materialize();
    EXPECT_EQ(scrolls, std::vector<Position>{block(p12)});
    EXPECT_TRUE(navigation.materialized());
}

TEST_F(AssignmentNavigation, AHeadJustBelowTheBottomCompletesOrCorrectsOnce) {
    // 0.6 points below the bottom: one correcting scroll; 0.4: done as it is.
    for (double belowBottom : {0.6, 0.4}) {
        // Resetting scrolls to the top and materializing scrolls to the block, so the list is
        // cleared once both are done.
        navigation.reset();
        select({a1, v1});
        materialize();
        scrolls.clear();
        // In the viewport: top 150, bottom 200 plus the overshoot.
        head(250, 50 + belowBottom);
        pass();
        // The view shows 100 to 300. A head ending at 300.6 is more than half a point out, so the
        // offset moves by the overshoot to 100.6; one ending at 300.4 is accepted.
        const bool corrects = belowBottom > 0.5;
        ASSERT_EQ(scrolls.size(), corrects ? 1u : 0u) << belowBottom;
        if (corrects) {
            EXPECT_EQ(scrolls[0].kind, Position::Kind::offset);
            EXPECT_NEAR(scrolls[0].y, 100.6, 1e-9);
        }
        // After a correction the ticket stays open, since the new position has not been measured
        // yet. Only the 0.4 round finishes, which gives the single completion below.
        EXPECT_EQ(navigation.reveal().pending.has_value(), corrects) << belowBottom;
    }
    EXPECT_EQ(completions, 1);
    EXPECT_TRUE(navigation.position().isPositionedByUser);
}

TEST_F(AssignmentNavigation, TallHeadsAlignTheirTopAndHeadsAboveScrollByIdentifier) {
    select({a1, v1});
    materialize();
    scrolls.clear();
    // Lining up the bottom would need offset 640 - 200 = 440 and push the start of the head out of
    // view, so the top is aligned at 140 instead.
    head(140, 500);  // 40 below the top, taller than the view
    pass();
    EXPECT_EQ(scrolls, std::vector<Position>{offset(140)});

    navigation.reset();
    select({a2, v2});
    materialize(300);
    scrolls.clear();
    head(250, 30);  // 50 above the visible area
    pass();
    EXPECT_EQ(scrolls, std::vector<Position>{block(p22)});
    // A second miss scrolls no more; the ticket waits.
    head(250, 30);
    pass();
    EXPECT_EQ(scrolls.size(), 1u);
    EXPECT_TRUE(navigation.reveal().pending);
}

// Reports count only if they carry the current generation, name the target pair and have a usable
// frame. Anything else must neither be stored nor schedule a pass.
TEST_F(AssignmentNavigation, StaleOrForeignReportsAndMissingLayoutsChangeNothing) {
    select({a1, v1});
    navigation.recordViewport({0, 200, 1000}, true);
    pass();  // no head, no layout for this generation
    EXPECT_TRUE(scrolls.empty());
    const auto generation = navigation.measurementGeneration();
    // Rejected in turn: a layout and a head of an older generation, a head of another pair, one
    // without height, and one whose position is not a number.
    navigation.recordLayout(generation - 1, 600, true);
    navigation.recordHeadFrame(QRectF(0, 20, 10, 10), p11, generation - 1, true);
    navigation.recordHeadFrame(QRectF(0, 20, 10, 10), p22, generation, true);
    navigation.recordHeadFrame(QRectF(0, 20, 10, 0), p11, generation, true);
    navigation.recordHeadFrame(QRectF(0, NAN, 10, 10), p11, generation, true);
    EXPECT_FALSE(navigation.head());
    EXPECT_FALSE(navigation.layoutGeneration());
    EXPECT_TRUE(scheduled.empty());
    // The first layout report with the right generation, and so the first one that schedules a
    // pass.
    navigation.recordLayout(generation, 600, true);
    pass();
    EXPECT_EQ(scrolls, std::vector<Position>{block(p11)});
    // The layout reports again after the scroll: no second materializing scroll.
    navigation.recordLayout(generation, 600, true);
    pass();
    EXPECT_EQ(scrolls.size(), 1u);
    // The head going away for the current tag asks every view to measure again.
    navigation.headDidDisappear(p11, generation);
    EXPECT_EQ(navigation.measurementGeneration(), generation + 1);
}

TEST_F(AssignmentNavigation, AUserScrollStopsAtTheNativeOffsetAndTheIntentIsNotFollowedAgainUnlessForced) {
    select({a1, v1});
    materialize();
    scrolls.clear();
    native = 333;
    // The offset reported with the scroll is 120, but the native one wins when there is one, so
    // the view stops at 333.
    navigation.userDidScroll(state, 120);
    EXPECT_EQ(scrolls, std::vector<Position>{offset(333)});
    EXPECT_FALSE(navigation.reveal().pending);
    // The user's scroll ended the reveal for this intent. Following the same revision again does
    // nothing until it is forced.
    navigation.followSelectionIntent(state, false, true);
    EXPECT_FALSE(navigation.reveal().pending);
    navigation.followSelectionIntent(state, true, true);
    EXPECT_TRUE(navigation.reveal().pending);
}

TEST_F(AssignmentNavigation, AnIntentIgnoredBeforeItWasFollowedGivesNoTicketButAForcedFollowDoes) {
    state.activeAudioSelection = AudioSelectionContext{a2, v2};
    state.audioSelectionIntent = AudioSelectionIntent{7, state.sessionID, *state.activeAudioSelection};
    navigation.ignoreCurrentIntent(state);
    // Kept to show that the forced follow opens a new reveal rather than reviving an old one.
    const auto generation = navigation.reveal().generation;
    navigation.followSelectionIntent(state, false, true);
    EXPECT_FALSE(navigation.reveal().pending);
    navigation.followSelectionIntent(state, true, true);
    ASSERT_TRUE(navigation.reveal().pending);
    EXPECT_EQ(navigation.reveal().pending->intentRevision, 7u);
    EXPECT_GT(navigation.reveal().generation, generation);
    // Inactive, or a selection without any pair: no ticket.
    navigation.followSelectionIntent(state, true, false);
    EXPECT_FALSE(navigation.reveal().pending);
    state.activeAudioSelection = AudioSelectionContext{"/audio/none.wav", std::nullopt};
    navigation.followSelectionIntent(state, true, true);
    EXPECT_FALSE(navigation.reveal().pending);
}

TEST_F(AssignmentNavigation, ARemovedRowHandsThePositionToItsNearestSurvivingNeighbour) {
    using T = InspectorScrollTarget;
    const std::vector<T> rows{T::assignment(p12), T::assignment(p11), T::unmatchedAudio(a2), T::assignment(p22)};
    Position at;
    at.kind = Position::Kind::target;
    at.target = T::unmatchedAudio(a2);
    navigation.revealUnmatchedAudio(state, a2);
    ASSERT_EQ(navigation.position(), at);
    // The current row, third of four, disappears. The search goes forward first and finds the
    // fourth.
    navigation.scrollTargetsDidChange(rows, {rows[0], rows[1], rows[3]}, state);
    EXPECT_EQ(navigation.position().target, rows[3]);  // the next one survives
    // Nothing follows the removed last row, so the position falls back to the one just before it.
    navigation.scrollTargetsDidChange({rows[0], rows[1], rows[3]}, {rows[0], rows[1]}, state);
    EXPECT_EQ(navigation.position().target, rows[1]);  // else the one before
    navigation.scrollTargetsDidChange({rows[0], rows[1]}, {}, state);
    EXPECT_EQ(navigation.position().kind, Position::Kind::top);

    // Not while a ticket is pending.
    navigation.revealUnmatchedAudio(state, a2);
    // With a reveal under way, the reveal decides the position, so vanished rows cause no scroll
    // of their own.
    select({a1, v1});
    scrolls.clear();
    navigation.scrollTargetsDidChange(rows, {rows[0]}, state);
    EXPECT_TRUE(scrolls.empty());
}

// The range is content height less visible height. At 500 - 200 = 300, an offset of 450 lies
// beyond the end and is held at 300; at 900 - 200 = 700 it fits again.
TEST_F(AssignmentNavigation, AShrinkingRangeKeepsTheOffsetInsideIt) {
    navigation.recordViewport({450, 200, 700}, false);  // range 500
    navigation.recordViewport({450, 200, 500}, false);  // range 300
    EXPECT_EQ(navigation.contentOffset(), 300);
    navigation.recordViewport({450, 200, 900}, false);  // growing takes the offset as reported
    EXPECT_EQ(navigation.contentOffset(), 450);
}

TEST_F(AssignmentNavigation, ASessionResetClearsTargetAndIntentsAndScrollsToTheTop) {
    select({a1, v1});
    materialize();
    // Leaves a user scroll behind, so that the reset has more to clear than a fresh selection.
    navigation.userDidScroll(state, 50);
    const auto generation = navigation.measurementGeneration();
    scrolls.clear();
    navigation.reset();
    EXPECT_EQ(navigation.targetPair(), std::nullopt);
    EXPECT_EQ(navigation.ignoredIntentRevision(), std::nullopt);
    EXPECT_EQ(navigation.handledIntent(), std::nullopt);
    // The new generation makes measurements from before the reset outdated.
    EXPECT_EQ(navigation.measurementGeneration(), generation + 1);
    ASSERT_EQ(scrolls.size(), 1u);
    EXPECT_EQ(scrolls[0].kind, Position::Kind::top);
    // A pass scheduled before the reset ends quietly.
    select({a1, v1});
    // This token is taken before the reveal is cancelled. Running its pass afterwards must do
    // nothing, so the only scroll on record remains the reset's jump to the top.
    const auto stale = scheduled.back();
    navigation.cancelPendingReveal();
    navigation.runRevealPass(stale, state, true);
    EXPECT_EQ(scrolls.size(), 1u);
}

}  // namespace
}  // namespace tarvello
