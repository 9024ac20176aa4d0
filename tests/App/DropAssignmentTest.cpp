// Sound dropped onto picture tiles: the tile alone or the whole selection, a
// selection only once the tile is armed, split mono files assembled first, and
// pictures whose jobs exist locked against every drop.
#include <gtest/gtest.h>

#include "MatchReviewFixture.h"
#include "Tarvello/App/State/MediaListLookup.h"

namespace tarvello {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class DropAssignment : public testing::MatchReviewFixture {
public:
    void SetUp() override {
        MatchReviewFixture::SetUp();
        list({{"A.mov", 30.0}, {"B.mov", 20.0}, {"C.mov", 45.0}}, {{"Known_mix.wav", 30.0}});
    }
    std::vector<MatchPair> settledOf(const fs::path& audio) const {
        std::vector<MatchPair> pairs;
        for (const MatchPair& p : state->deduzEzuruSettledPairs())
            if (p.audioURL == audio) pairs.push_back(p);
        return pairs;
    }
    // Six split mono files "<base>_<role>.wav" of a 5.1 program, or fewer.
    std::vector<fs::path> channels(const std::string& base, std::size_t count = 6) {
        std::vector<fs::path> files;
        double hz = 220;
        for (const char* role : {"L", "R", "C", "LFE", "Ls", "Rs"}) {
            if (files.size() == count) break;
            files.push_back(dir / (base + "_" + role + ".wav"));
            testing::writeSineWav(files.back(), 48000, 1, 4800, -20, hz *= 1.25);
        }
        return files;
    }
};

TEST_F(DropAssignment, TargetsAndArmingFollowTheSelectionAndTheLock) {
    const fs::path a = url("A.mov"), b = url("B.mov"), c = url("C.mov");
    state->selectedVideoURLs.set({c, a, b});
    EXPECT_EQ(state->videoActionTargets(c), (std::vector<fs::path>{a, b, c})) << "display order";
    state->selectedVideoURLs.set({a, b});
    EXPECT_EQ(state->videoActionTargets(c), std::vector<fs::path>{c}) << "a tile outside the selection";
    state->selectedVideoURLs.set({a});
    EXPECT_EQ(state->videoActionTargets(a), std::vector<fs::path>{a}) << "a selection of one";

    EXPECT_TRUE(state->acceptsAssignmentDrop(a));
    EXPECT_FALSE(state->acceptsAssignmentDrop(url("elsewhere.mov"))) << "not displayed";
    state->selectedVideoURLs.set({a, b});
    state->deduzEzuruProcessedPairs.set({{url("Done.wav"), b}});
    EXPECT_FALSE(state->acceptsAssignmentDrop(a)) << "the selection holds a processed picture";
    EXPECT_TRUE(state->acceptsAssignmentDrop(c));

    // Only a reference picture: no tile is armed, and sound dropped on it is no assignment.
    state->deduzEzuruVideos.set({});
    state->referenceVideo.set(testing::reviewMedia(a, MediaKind::video, 30.0));
    EXPECT_FALSE(state->acceptsAssignmentDrop(a));
    EXPECT_FALSE(state->assignDroppedFilesToTile({file("New_mix.wav")}, a));
    EXPECT_FALSE(listsURL(state->audioFiles(), url("New_mix.wav")));
}

TEST_F(DropAssignment, ATileAssignsAtOnceAndASelectionOnlyAfterTheDwell) {
    const fs::path a = url("A.mov"), b = url("B.mov"), c = url("C.mov");
    // One sound onto a single tile: added and settled on that picture, one undo step.
    const fs::path single = file("Single_mix.wav");
    ASSERT_TRUE(state->assignDroppedFilesToTile({single}, b));
    EXPECT_TRUE(listsURL(state->audioFiles(), single));
    EXPECT_EQ(settledOf(single), (std::vector<MatchPair>{{single, b}}));
    EXPECT_EQ(state->undoStack().size(), 1u);

    // Onto a selection of three before the dwell: nothing is added, the notice says why.
    state->selectedVideoURLs.set({a, b, c});
    const fs::path early = file("Early_mix.wav");
    state->noteDwellRequired({early}, state->mediaIntentGeneration);
    EXPECT_EQ(state->notice(), QString::fromStdString(localized("drop.assignment.dwellRequired")));
    EXPECT_FALSE(listsURL(state->audioFiles(), early));
    state->notice.set(std::nullopt);
    state->noteDwellRequired({early}, state->mediaIntentGeneration + 1);
    EXPECT_FALSE(state->notice()) << "a stale drop is ignored";
    const fs::path picture = file("Extra_Cut.mov");
    state->noteDwellRequired({picture}, state->mediaIntentGeneration);
    EXPECT_FALSE(state->notice());
    EXPECT_TRUE(testing::spinUntil([&] { return listsURL(state->deduzEzuruVideos(), picture); }, 10s))
        << "a picture goes to the ordinary intake";
    testing::settleSessionTasks(*state);

    // After the dwell: the sound goes onto all three, one-to-many, and the automation rests.
    ASSERT_TRUE(state->assignDroppedFilesToTile({early}, c));
    EXPECT_EQ(settledOf(early), (std::vector<MatchPair>{{early, a}, {early, b}, {early, c}}));
    EXPECT_EQ(state->oneToManyDeduzEzuruPairs().size(), 3u);
    EXPECT_TRUE(state->isDeduzEzuruPaused());
    EXPECT_TRUE(settledOf(single).empty()) << "B's former sound is displaced";
}

TEST_F(DropAssignment, SeveralPicturesAtOnceKeepOtherPairsAndRespectTheLock) {
    const fs::path a = url("A.mov"), b = url("B.mov"), c = url("C.mov"), d = file("D.mov");
    state->deduzEzuruVideos.modify([&](auto& v) { v.push_back(testing::reviewMedia(d, MediaKind::video, 10.0)); });
    const fs::path known = url("Known_mix.wav");
    state->deduzEzuruSettledPairs.set({{known, a}});
    state->deduzEzuruRejectedPairs.set({{known, b}});
    ASSERT_TRUE(state->assignDroppedAudioToVideo(known, {b, c, b}));
    EXPECT_EQ(settledOf(known), (std::vector<MatchPair>{{known, a}, {known, b}, {known, c}}))
        << "A stays; B is assigned once though listed twice";
    EXPECT_TRUE(state->deduzEzuruRejectedPairs().empty());
    EXPECT_TRUE(DeduzEzuruLernspeicher::shared().rules().empty());
    ASSERT_TRUE(state->assignAudioToVideo(known, d, true));
    EXPECT_EQ(settledOf(known).size(), 4u) << "one-to-many sound gains D and keeps the rest";

    // A processed picture among the targets refuses the whole drop.
    state->deduzEzuruProcessedPairs.set({{url("Done.wav"), c}});
    const fs::path other = file("Other_mix.wav");
    state->audioFiles.modify([&](auto& f) { f.push_back(testing::reviewMedia(other, MediaKind::audio, 12.0)); });
    const auto before = facts(false);
    state->notice.set(std::nullopt);
    EXPECT_FALSE(state->assignDroppedAudioToVideo(other, {a, c}));
    EXPECT_EQ(state->notice(), QString::fromStdString(localized("match.batch.targetLocked")));
    EXPECT_TRUE(facts(false) == before) << "nothing changes";
    EXPECT_FALSE(state->assignDroppedAudioToVideo(other, {a})) << "one picture is no batch";
}

TEST_F(DropAssignment, SplitMonoFilesAreAssembledAndThenAssigned) {
    const fs::path b = url("B.mov");
    const auto files = channels("Program");
    ASSERT_TRUE(state->isTileAssignableDrop(files));
    ASSERT_TRUE(state->assignDroppedFilesToTile(files, b));
    ASSERT_EQ(state->pendingTileAssignments.size(), 1u);
    EXPECT_EQ(state->pendingTileAssignments[0].video, b);
    ASSERT_TRUE(testing::spinUntil([&] { return state->multiMonoVorbereitungen().empty() && !state->multiMonoAssets.empty(); }, 60s));
    const fs::path assembled = state->multiMonoAssets.begin()->first;
    ASSERT_TRUE(testing::spinUntil([&] { return !settledOf(assembled).empty(); }, 30s));
    EXPECT_EQ(settledOf(assembled), (std::vector<MatchPair>{{assembled, b}}));
    EXPECT_TRUE(state->pendingTileAssignments.empty());
    for (const fs::path& source : files) EXPECT_FALSE(listsURL(state->audioFiles(), source));

    // An incomplete set is no tile assignment; it goes to the ordinary intake.
    const auto partial = channels("Partial", 5);
    EXPECT_FALSE(state->isTileAssignableDrop(partial));
    EXPECT_FALSE(state->assignDroppedFilesToTile(partial, b));
    EXPECT_FALSE(state->isTileAssignableDrop({files[0], dir / "Picture.mov"}));
    EXPECT_FALSE(state->isTileAssignableDrop({}));
}

}  // namespace
}  // namespace tarvello
