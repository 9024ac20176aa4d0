/*
 * Checks how edits of audio rows and their stacks behave: where a drop goes, when a separation or
 * processing locks a stack, what merging and removing leave behind, and how focus moves through
 * the visible entries. The tests write selection, tiles and stacks straight into a fresh state and
 * then call its queries and edits. The four rows a to d are paths without files on disk.
 */
#include <gtest/gtest.h>

#include "App/AppStateTestFixture.h"
#include "Tarvello/DudarEzedu/DudarEzeduStemDescriptor.h"

namespace tarvello {
namespace {

namespace fs = std::filesystem;
using Paths = std::vector<fs::path>;

// Four listed rows, each its own file name under /media.
struct StackEditing : ::testing::Test {
    std::unique_ptr<AppState> state = testing::makeState();
    const fs::path a = "/media/a.wav", b = "/media/b.wav", c = "/media/c.wav", d = "/media/d.wav";

    void SetUp() override {
        state->audioFiles.set({testing::audioMedia(a), testing::audioMedia(b), testing::audioMedia(c),
                               testing::audioMedia(d)});
        state->audioFileIndexStale = true;
    }
    // Replaces the whole selection; an empty list clears it.
    void select(const Paths& urls) { state->selectedAudioURLs.set(AppState::PathSet(urls.begin(), urls.end())); }
    // Gives the row a separation tile in the wanted phase and replaces an earlier tile of the same
    // row. The ids are fresh and carry no meaning for the tests.
    void tile(const fs::path& url, DudarEzeduJobState::Case phase) {
        state->dudarEzeduTiles.modify([&](auto& tiles) {
            DudarEzeduTileState t{QUuid::createUuid(), QUuid::createUuid(), url, DudarEzeduMode::vocalsAndInstrumental, {}};
            t.state.state = phase;
            tiles[url] = t;
        });
    }
};

TEST_F(StackEditing, DropsResolveAgainstTheSelection) {
    const struct {
        Paths selected;
        Paths dragged;
        fs::path target;
        Paths tracks;
        Paths targets;
    } cases[] = {
        // Dragged out of a selection of two or more: the whole selection, in list order, onto the row alone.
        {{c, a, d}, {d}, b, {a, c, d}, {b}},
        // Dropped onto one of several selected rows: into every selected stack.
        {{b, d}, {a}, b, {a}, {b, d}},
        // Otherwise what was dragged onto the row.
        {{b}, {a, c}, b, {a, c}, {b}},
        {{}, {a}, d, {a}, {d}},
    };
    // In the first case dragging d alone brings a, c and d, because d belongs to a selection of
    // three. In the second, a is not selected but its target b is, so both b and d receive it. A
    // selection of one, as in the third case, changes nothing.
    for (const auto& k : cases) {
        select(k.selected);
        const auto [tracks, targets] = state->resolveStackDrop(k.dragged, k.target);
        EXPECT_EQ(tracks, k.tracks);
        EXPECT_EQ(targets, k.targets);
    }
}

TEST_F(StackEditing, BusyOrProcessedRowsLockEditsUntilTheirSeparationEnds) {
    using C = DudarEzeduJobState::Case;
    // One row for each situation: a is queued, b is cancelling, c is processed and d is free.
    // Queued locks a row as track and as target, processed locks it as target only, and cancelling
    // locks neither.
    tile(a, C::queued);
    tile(b, C::cancelling);
    state->processedAudioURLs.set({c});
    EXPECT_TRUE(state->isStackEditLocked({}, {a})) << "target queued for separation";
    EXPECT_TRUE(state->isStackEditLocked({a}, {d})) << "track queued for separation";
    EXPECT_TRUE(state->isStackEditLocked({}, {c})) << "target already processed";
    EXPECT_FALSE(state->isStackEditLocked({c}, {d})) << "a processed track may still move";
    EXPECT_FALSE(state->isStackEditLocked({b}, {b})) << "a cancelling separation locks nothing";
    EXPECT_EQ(state->addAudioRowsToStack({d}, a), StackSumStore::AddResult::targetLocked);
    EXPECT_EQ(state->addFilesToStack({"/outside/x.wav"}, a), StackSumStore::AddResult::targetLocked);
    // Written directly into the store, past the lock that has just refused the same target, so
    // that a has a track to be judged by.
    state->stackSum.modify([&](StackSumStore& s) { s.stacks[a] = {"/media/extra.wav"}; });
    const auto extra = AudioEntryIdentity::additional({a, "/media/extra.wav"});
    EXPECT_FALSE(state->canModifyAudioEntries({extra})) << "judged by its main track";
    // Without tiles no separation holds a any more, and the add that was refused above succeeds.
    state->dudarEzeduTiles.set({});
    EXPECT_TRUE(state->canModifyAudioEntries({extra}));
    EXPECT_EQ(state->addAudioRowsToStack({d}, a), StackSumStore::AddResult::success);
}

TEST_F(StackEditing, AMergedSeparationStackLosesItsRecordAndNamesFollowKinds) {
    const fs::path vocals = "/work/b - vocals.wav";
    state->stackSum.modify([&](StackSumStore& s) { s.stacks[b] = {vocals}; });
    // The record ties the stem file to its kind. While it exists, the row shows the localized name
    // of that kind instead of the file name.
    DudarEzeduStackRecord record;
    record.mainTrackURL = b;
    record.stemKinds[vocals] = DudarEzeduStemKind{"vocals"};
    state->dudarEzeduStacks[b] = record;
    const auto rows = state->additionalTrackRows(b);
    // Has to stop the test on failure, because rows[0] is read next.
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].second, localizedName(DudarEzeduStemKind{"vocals"}));

    ASSERT_EQ(state->addAudioRowsToStack({b}, a), StackSumStore::AddResult::success);
    // b moves with its own stack and comes before its stem, so the stem is at index 1 below.
    EXPECT_EQ(state->stackSum().stacks.at(a), (Paths{b, vocals}));
    EXPECT_FALSE(state->dudarEzeduStacks.contains(b));
    EXPECT_EQ(state->additionalTrackRows(a)[1].second, "b - vocals.wav") << "no record: the file name";
    state->undo();
    EXPECT_TRUE(state->dudarEzeduStacks.contains(b)) << "undo brings the record back";
}

TEST_F(StackEditing, RemovingAllTracksAndTitlesOfTheRemoveEntry) {
    state->stackSum.modify([&](StackSumStore& s) {
        s.stacks[a] = {"/media/a1.wav", "/media/a2.wav"};
        s.stacks[b] = {"/media/b1.wav"};
    });
    // Tracks of both stacks are selected, so the removal has to drop the reference into a's stack
    // and keep the one into b's.
    state->selectedAdditionalTracks.set({{a, "/media/a1.wav"}, {b, "/media/b1.wav"}});
    state->removeAllAdditionalTracks({a});
    EXPECT_FALSE(state->stackSum().stacks.contains(a));
    EXPECT_EQ(state->stackSum().stacks.at(b), Paths{"/media/b1.wav"});
    EXPECT_EQ(state->selectedAdditionalTracks(), (std::set<AdditionalTrackRef>{{b, "/media/b1.wav"}}));

    state->removeAudioFilesWithStacks({b});
    EXPECT_FALSE(state->stackSum().stacks.contains(b));
    // Four rows less b. The stack of b goes with its main track.
    EXPECT_EQ(state->audioFiles().size(), 3u);

    // The binding makes c a category row. Its own title appears when the whole selection consists
    // of such rows; c together with d falls back to the title for audio files. The flag chooses
    // between main rows and additional tracks, and the results are keys, not translated text.
    state->preparedAAFProjects.modify([&](auto& p) { p[c] = AAFPreparedStemBinding{}; });
    EXPECT_EQ(state->removeActionTitleKey(c, true), "stackSum.removeCategory");
    EXPECT_EQ(state->removeActionTitleKey(d, true), "action.removeAudioFile");
    EXPECT_EQ(state->removeActionTitleKey(d, false), "stackSum.removeAdditionalTrack");
    EXPECT_EQ(state->removeSelectionActionTitleKey({c}, true), "stackSum.removeCategory.selected");
    EXPECT_EQ(state->removeSelectionActionTitleKey({c, d}, true), "action.removeAudioFiles");
    EXPECT_EQ(state->removeSelectionActionTitleKey({}, false), "stackSum.removeAdditionalTrack.selected");
}

TEST_F(StackEditing, PrimaryAndNeighbouringEntriesFollowTheDisplayOrder) {
    using E = AudioEntryIdentity;
    // The display order is now a, b, b1, c, d. Steps stop at the ends: one back from a stays at a,
    // nine on from c ends at d. An entry that is not shown has no neighbour.
    state->stackSum.modify([&](StackSumStore& s) { s.stacks[b] = {"/media/b1.wav"}; });
    EXPECT_EQ(state->neighbouringAudioEntry(E::main(a), -1), E::main(a));
    EXPECT_EQ(state->neighbouringAudioEntry(E::main(b), 1), E::additional({b, "/media/b1.wav"}));
    EXPECT_EQ(state->neighbouringAudioEntry(E::main(c), 9), E::main(d));
    EXPECT_EQ(state->neighbouringAudioEntry(E::main("/media/none.wav"), 1), std::nullopt);

    EXPECT_EQ(state->primarySelectedAudioEntry(), std::nullopt);
    select({c, d});
    // Without a focus the first selected row counts. A focus on d then wins, until the search for
    // "c" hides d.
    EXPECT_EQ(state->primarySelectedAudioEntry(), E::main(c));
    state->focusedAudioEntry.set(E::main(d));
    EXPECT_EQ(state->primarySelectedAudioEntry(), E::main(d));
    state->dropZoneSearchQuery.set("c");
    EXPECT_EQ(state->primarySelectedAudioEntry(), E::main(c)) << "a hidden focus does not count";
}

}  // namespace
}  // namespace tarvello
