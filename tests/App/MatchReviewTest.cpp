// Correcting the matching by hand: every edit changes the pair sets the next
// resolution reads, patches the result where it takes pairs apart, learns from
// single decisions, and is one undo step that takes the learning back too.
#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "MatchReviewFixture.h"

namespace tarvello {
namespace {

namespace fs = std::filesystem;
using testing::ReviewFacts;

class MatchReview : public testing::MatchReviewFixture {
public:
    // Alpha and Bravo pair by name and length; Delta fits no picture, Charlie has no sound.
    // A new state, so that every row of a table starts alike.
    void freshState() {
        if (state) testing::settleSessionTasks(*state);
        timers.pending.clear();
        started.clear();
        DeduzEzuruLernspeicher::shared().removeAllRules();
        state = testing::makeState();
        state->singleShotTimer = timers.timer();
        state->hooks.startDeduzEzuruPairs = [this](AppState&, const std::vector<MatchPair>& p) { started.push_back(p); };
    }
    void standardWorkspace() {
        list({{"Alpha_Spot_v1.mov", 30.0}, {"Bravo_Trailer.mov", 20.0}, {"Charlie_Promo.mov", 45.0}},
             {{"Alpha_Spot_v1_mix.wav", 30.0}, {"Bravo_Trailer_mix.wav", 20.0}, {"Delta_Teaser_mix.wav", 12.0}});
        resolve();
        ASSERT_TRUE(state->deduzEzuruResult());
        ASSERT_EQ(state->deduzEzuruResult()->pairs,
                  (std::vector<MatchPair>{alpha(), bravo()}));
        ASSERT_TRUE(state->deduzEzuruResult()->pairConfidence.contains(alpha()));
    }
    MatchPair alpha() const { return pair("Alpha_Spot_v1_mix.wav", "Alpha_Spot_v1.mov"); }
    MatchPair bravo() const { return pair("Bravo_Trailer_mix.wav", "Bravo_Trailer.mov"); }
    fs::path delta() const { return url("Delta_Teaser_mix.wav"); }
    fs::path charlie() const { return url("Charlie_Promo.mov"); }
    bool lists(const std::vector<UnmatchedAudio>& unmatched, const fs::path& audio, const UnmatchedReason& reason) {
        return std::any_of(unmatched.begin(), unmatched.end(),
                           [&](const UnmatchedAudio& u) { return u.audioURL == audio && u.reason == reason; });
    }
};

const UnmatchedReason byHand{UnmatchedReason::ManuallyUnassigned{}};

TEST_F(MatchReview, EachEditIsOneStepThatUndoAndRedoTakeBackWithItsLearning) {
    struct Row {
        const char* what;
        std::function<void(MatchReview&)> setup;
        std::function<void(MatchReview&)> edit;
        bool undoable;
        std::function<void(MatchReview&, const ReviewFacts&)> check;
        const char* learned;  // the stored rules after the edit
    };
    const std::vector<Row> rows = {
        {"assign Delta to Charlie", nullptr,
         [](MatchReview& t) { ASSERT_TRUE(t.state->assignAudioToVideo(t.delta(), t.charlie(), true)); }, true,
         [](MatchReview& t, const ReviewFacts& f) {
             EXPECT_EQ(f.settled, (std::vector<MatchPair>{{t.delta(), t.charlie()}}));
             EXPECT_EQ(f.result, t.facts(false).result) << "an assignment does not patch the result";
         },
         "zuordnung Delta_Teaser_mix.wav Charlie_Promo.mov\n"},
        {"take one pair apart", nullptr,
         [](MatchReview& t) { t.state->unassignDeduzEzuruPair(t.alpha().audioURL, t.alpha().videoURL); }, true,
         [](MatchReview& t, const ReviewFacts& f) {
             EXPECT_EQ(f.rejected, (std::set<MatchPair>{t.alpha()}));
             EXPECT_EQ(f.unassigned, (std::set<fs::path>{t.alpha().audioURL}));
             EXPECT_EQ(f.result->pairs, (std::vector<MatchPair>{t.bravo()}));
             EXPECT_FALSE(f.result->pairConfidence.contains(t.alpha()));
             EXPECT_TRUE(t.lists(f.result->unmatchedAudio, t.alpha().audioURL, byHand));
             EXPECT_EQ(f.result->videosWithoutAudio.back(), t.alpha().videoURL);
         },
         "aufhebung Alpha_Spot_v1_mix.wav Alpha_Spot_v1.mov\n"},
        {"take a batch apart without learning", nullptr,
         [](MatchReview& t) { t.state->applyDeduzEzuruPairEdit({t.bravo(), t.alpha()}); }, true,
         [](MatchReview& t, const ReviewFacts& f) {
             EXPECT_EQ(f.rejected, (std::set<MatchPair>{t.alpha(), t.bravo()}));
             EXPECT_TRUE(f.result->pairs.empty());
             const auto& without = f.result->videosWithoutAudio;
             ASSERT_GE(without.size(), 2u);
             EXPECT_EQ(std::vector<fs::path>(without.end() - 2, without.end()),
                       (std::vector<fs::path>{t.bravo().videoURL, t.alpha().videoURL}))
                 << "appended in the order of the given pairs";
         },
         ""},
        {"take all apart", nullptr, [](MatchReview& t) { t.state->unassignAllDeduzEzuruPairs(); }, true,
         [](MatchReview& t, const ReviewFacts& f) {
             EXPECT_EQ(f.unassigned, (std::set<fs::path>{t.alpha().audioURL, t.bravo().audioURL}));
             EXPECT_TRUE(f.result->pairs.empty());
             EXPECT_FALSE(t.state->hasEditableDeduzEzuruPairs());
         },
         ""},
        {"pause", nullptr, [](MatchReview& t) { t.state->pauseDeduzEzuru(); }, false,
         [](MatchReview& t, const ReviewFacts& f) {
             EXPECT_TRUE(f.paused);
             EXPECT_EQ(f.settled, (std::vector<MatchPair>{t.alpha(), t.bravo()})) << "proposals are frozen";
         },
         ""},
        {"resume", [](MatchReview& t) { t.state->pauseDeduzEzuru(); }, [](MatchReview& t) { t.state->resumeDeduzEzuru(); },
         false,
         [](MatchReview& t, const ReviewFacts& f) {
             EXPECT_FALSE(f.paused);
             EXPECT_EQ(f.settled, (std::vector<MatchPair>{t.alpha(), t.bravo()})) << "settled pairs stay";
         },
         ""},
        {"end", nullptr, [](MatchReview& t) { t.state->endDeduzEzuruAutomation(); }, true,
         [](MatchReview& t, const ReviewFacts& f) {
             EXPECT_TRUE(f.paused && f.ended);
             EXPECT_EQ(f.settled, (std::vector<MatchPair>{t.alpha(), t.bravo()}));
             t.state->resumeDeduzEzuru();
             EXPECT_TRUE(t.state->isDeduzEzuruPaused()) << "resuming after the end does nothing";
         },
         ""},
        {"remove an audio file", nullptr, [](MatchReview& t) { t.state->removeDeduzEzuruAudio(t.delta()); }, true,
         [](MatchReview& t, const ReviewFacts& f) {
             EXPECT_EQ(f.audio, (std::vector<fs::path>{t.alpha().audioURL, t.bravo().audioURL}));
         },
         ""},
        {"remove a picture", nullptr, [](MatchReview& t) { t.state->removeDeduzEzuruVideo(t.charlie()); }, true,
         [](MatchReview& t, const ReviewFacts& f) {
             EXPECT_EQ(f.videos, (std::vector<fs::path>{t.alpha().videoURL, t.bravo().videoURL}));
         },
         ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        freshState();
        standardWorkspace();
        // A retry step, to show that undo brings it back too.
        state->deduzEzuruRetryStep.set(2);
        if (row.setup) row.setup(*this);
        const ReviewFacts before = facts();
        if (row.undoable)
            state->performUndoable([&] { row.edit(*this); });
        else
            row.edit(*this);
        const ReviewFacts after = facts();
        row.check(*this, after);
        EXPECT_EQ(after.storedRules, row.learned);
        ASSERT_EQ(state->undoStack().size(), row.undoable ? 1u : 0u);
        if (!row.undoable) continue;
        state->undo();
        EXPECT_TRUE(facts() == before) << "undo restores pair sets, result, step and rules";
        EXPECT_EQ(facts().retryStep, 2);
        state->redo();
        EXPECT_TRUE(facts() == after) << "redo applies the edit and its learning again";
    }
}

TEST_F(MatchReview, TakingApartKeepsWhatOtherPairsHoldAndRefusesLockedPairs) {
    standardWorkspace();
    // Alpha's sound also has a settled pair with Charlie: taking one apart does not leave it without a picture.
    state->oneToManyDeduzEzuruPairs.set({alpha(), {alpha().audioURL, charlie()}});
    state->deduzEzuruSettledPairs.set({alpha(), {alpha().audioURL, charlie()}});
    MatchResult result = *state->deduzEzuruResult();
    result.pairs.push_back({alpha().audioURL, charlie()});
    state->deduzEzuruResult.set(result);
    state->performUndoable([&] { state->unassignDeduzEzuruPair(alpha().audioURL, alpha().videoURL); });
    EXPECT_TRUE(state->deduzEzuruManuallyUnassignedAudio().empty());
    EXPECT_EQ(state->deduzEzuruRejectedPairs(), (std::set<MatchPair>{alpha()}));
    EXPECT_EQ(state->deduzEzuruSettledPairs(), (std::vector<MatchPair>{{alpha().audioURL, charlie()}}));
    EXPECT_FALSE(lists(state->deduzEzuruResult()->unmatchedAudio, alpha().audioURL, byHand));

    // Without a confidence entry nothing is learned, but the pair is taken apart.
    ASSERT_FALSE(state->deduzEzuruResult()->pairConfidence.contains({alpha().audioURL, charlie()}));
    const auto learned = DeduzEzuruLernspeicher::shared().rules();
    state->performUndoable([&] { state->unassignDeduzEzuruPair(alpha().audioURL, charlie()); });
    EXPECT_EQ(DeduzEzuruLernspeicher::shared().rules(), learned);
    EXPECT_TRUE(state->deduzEzuruRejectedPairs().contains({alpha().audioURL, charlie()}));

    // A processed pair, or one outside the result, changes nothing and makes no step.
    state->deduzEzuruProcessedPairs.set({bravo()});
    const auto steps = state->undoStack().size();
    const ReviewFacts before = facts(false);
    state->performUndoable([&] {
        state->unassignDeduzEzuruPair(bravo().audioURL, bravo().videoURL);
        state->unassignDeduzEzuruPair(delta(), charlie());
    });
    state->unassignAllDeduzEzuruPairs();
    EXPECT_TRUE(facts(false) == before);
    EXPECT_EQ(state->undoStack().size(), steps);
    EXPECT_FALSE(state->hasEditableDeduzEzuruPairs());
    EXPECT_FALSE(state->assignAudioToVideo(delta(), bravo().videoURL, true)) << "a processed picture is locked";
    EXPECT_FALSE(state->assignAudioToVideo(bravo().audioURL, charlie(), true)) << "a processed sound is locked";
}

TEST_F(MatchReview, AssigningMovesSoundUnlessItIsOneToMany) {
    standardWorkspace();
    state->deduzEzuruSettledPairs.set({alpha(), bravo()});
    state->deduzEzuruRejectedPairs.set({{alpha().audioURL, bravo().videoURL}});
    // Alpha's sound onto Bravo's picture: both former settled pairs go, the rejection too.
    ASSERT_TRUE(state->assignAudioToVideo(alpha().audioURL, bravo().videoURL, false));
    EXPECT_EQ(state->deduzEzuruSettledPairs(), (std::vector<MatchPair>{{alpha().audioURL, bravo().videoURL}}));
    EXPECT_TRUE(state->deduzEzuruRejectedPairs().empty());
    EXPECT_FALSE(state->isDeduzEzuruPaused());

    // One-to-many sound gains a picture, keeps the others and pauses the automation;
    // the pair the pause freezes stays even though it holds the same picture.
    state->oneToManyDeduzEzuruPairs.set({{alpha().audioURL, bravo().videoURL}});
    ASSERT_TRUE(state->assignAudioToVideo(alpha().audioURL, charlie(), false));
    EXPECT_TRUE(state->isDeduzEzuruPaused());
    const auto& settled = state->deduzEzuruSettledPairs();
    EXPECT_EQ(settled.front(), (MatchPair{alpha().audioURL, bravo().videoURL}));
    EXPECT_EQ(settled.back(), (MatchPair{alpha().audioURL, charlie()}));
    EXPECT_TRUE(state->oneToManyDeduzEzuruPairs().contains({alpha().audioURL, charlie()}));

    // With quick drop on, a plain assignment starts at once and is not settled.
    TarvelloTestEnvironment::defaults()->set("quickdrop.enabled", true);
    ASSERT_TRUE(state->assignAudioToVideo(delta(), alpha().videoURL, false));
    ASSERT_EQ(started.size(), 1u);
    EXPECT_EQ(started[0], (std::vector<MatchPair>{{delta(), alpha().videoURL}}));
    EXPECT_EQ(std::count(state->deduzEzuruSettledPairs().begin(), state->deduzEzuruSettledPairs().end(),
                         MatchPair{delta(), alpha().videoURL}),
              0);
    EXPECT_FALSE(state->assignAudioToVideo(url("gone.wav"), charlie(), false));
}

// A spot's stereo and 5.1 mixes, a second spot and the first spot's older v2
// picture, through the real resolution: dragging either mix onto the v3 picture
// keeps the other mix there, and neither is ever left alone.
TEST_F(MatchReview, BothMixesOfASpotStayOnItsPictureWhicheverIsDraggedThere) {
    list({{"Spot A v2.mov", 30.0}, {"Spot A v3.mov", 30.0}, {"Spot B.mov", 20.0}},
         {{"Spot A v3 stereo.wav", 30.0}, {"Spot A v3 5.1.wav", 30.0}, {"Spot B stereo.wav", 20.0}, {"Spot B 5.1.wav", 20.0}});
    const MatchPair stereo = pair("Spot A v3 stereo.wav", "Spot A v3.mov");
    const MatchPair surround = pair("Spot A v3 5.1.wav", "Spot A v3.mov");
    const auto onPicture = [&](const MatchPair& p) {
        const auto& settled = state->deduzEzuruSettledPairs();
        const auto& pairs = state->deduzEzuruResult()->pairs;
        return std::find(settled.begin(), settled.end(), p) != settled.end() ||
               std::find(pairs.begin(), pairs.end(), p) != pairs.end();
    };
    resolve();
    ASSERT_TRUE(state->deduzEzuruResult());
    EXPECT_TRUE(onPicture(stereo) && onPicture(surround));
    for (const MatchPair& dragged : {stereo, surround, stereo}) {
        SCOPED_TRACE(dragged.audioURL.filename().string() + " dragged");
        ASSERT_TRUE(state->assignAudioToVideo(dragged.audioURL, dragged.videoURL, false));
        resolve();
        ASSERT_TRUE(state->deduzEzuruResult());
        EXPECT_TRUE(onPicture(stereo)) << "the stereo mix was pushed out";
        EXPECT_TRUE(onPicture(surround)) << "the 5.1 mix was pushed out";
        EXPECT_TRUE(state->deduzEzuruResult()->unmatchedAudio.empty());
    }
    // A mix of another spot dragged there still takes the picture for itself.
    ASSERT_TRUE(state->assignAudioToVideo(url("Spot B stereo.wav"), stereo.videoURL, false));
    EXPECT_EQ(std::count_if(state->deduzEzuruSettledPairs().begin(), state->deduzEzuruSettledPairs().end(),
                            [&](const MatchPair& p) { return p.videoURL == stereo.videoURL; }),
              1);
}

TEST_F(MatchReview, PausingNeedsAChoiceAndActsOnce) {
    list({{"Alpha_Spot_v1.mov", 30.0}}, {{"Alpha_Spot_v1_mix.wav", 30.0}});
    resolve();
    state->pauseDeduzEzuru();
    EXPECT_FALSE(state->isDeduzEzuruPaused()) << "one picture offers no choice";
    standardWorkspace();
    state->pauseDeduzEzuru();
    state->deduzEzuruSettledPairs.set({});
    state->pauseDeduzEzuru();
    EXPECT_TRUE(state->deduzEzuruSettledPairs().empty()) << "pausing while paused does nothing";
}

}  // namespace
}  // namespace tarvello
