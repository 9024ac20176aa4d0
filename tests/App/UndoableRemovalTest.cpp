/*
 * Checks that audio files and pictures can be taken out of the session and brought back by undo,
 * together with their stacks, selection, bindings and work files. The tests share one fixture of
 * real files and compare the listed paths in order. A removal run inside performUndoable becomes a
 * history step, and the work files it took out stay on disk as long as that step exists. A
 * prepared project's folder may disappear some time after the call, so the tests wait for it with
 * spinUntil.
 */
#include <gtest/gtest.h>

#include "App/AppStateTestFixture.h"
#include "App/WorkFileFixtures.h"

namespace tarvello {
namespace {

namespace fs = std::filesystem;
using testing::audioMedia;
using testing::present;
using testing::writeWav;
using testing::makeState;
using testing::mediaFile;
using testing::spinUntil;
using testing::TempDir;
using Paths = std::vector<fs::path>;

// Keeps the listing order, so a comparison with the result also proves that a file came back at
// its old place.
Paths removalUrls(const std::vector<MediaFile>& files) {
    Paths out;
    for (const auto& file : files) out.push_back(file.url());
    return out;
}

// A workspace of real files: a main take with a stack of three stems (one bound
// to a prepared project), an interleaved split-mono file in its folder, and a
// plain take.
struct UndoableRemoval : ::testing::Test {
    // Declared first because the paths below are built from it; it is therefore also destroyed
    // last, after the state that refers to its files.
    TempDir dir;
    std::unique_ptr<AppState> state = makeState();
    fs::path main = dir / "sources/Take 1.wav";
    Paths stems = {dir / "sources/Take 1 A.wav", dir / "sources/Take 1 B.wav", dir / "sources/Take 1 C.wav"};
    fs::path plain = dir / "sources/Take 2.wav";
    fs::path mmFolder = dir / "work/group";
    // Lies in a folder of its own under work, apart from the sources, so a test can tell that the
    // folder goes while the recordings stay.
    fs::path interleaved = mmFolder / "Take 3.wav";
    AAFPreparedProjectReference project = testing::makePreparedProject();
    MultiMonoAsset asset;

    void SetUp() override {
        for (const auto& file : Paths{main, stems[0], stems[1], stems[2], plain, dir / "sources/Take 3_L.wav",
                                      dir / "sources/Take 3_R.wav", interleaved})
            writeWav(file);
        asset.id = makeUUIDString();
        asset.interleavedURL = interleaved;
        asset.temporaerOrdner = mmFolder;
        asset.reihenfolge = {AudioKanalrolle::left, AudioKanalrolle::right};
        asset.quellen = {{AudioKanalrolle::left, dir / "sources/Take 3_L.wav"},
                         {AudioKanalrolle::right, dir / "sources/Take 3_R.wav"}};
        // The order matters: main, interleaved, plain is what the tests expect to see again after
        // an undo.
        state->audioFiles.set({audioMedia(main), audioMedia(interleaved), audioMedia(plain)});
        state->stackSum.modify([&](StackSumStore& store) {
            for (const auto& stem : stems) store.add(stem, main);
        });
        // Keyed by the same path that is listed as an audio file, which ties the listed row to its
        // asset.
        state->multiMonoAssets[interleaved] = asset;
        // Only the last stem is bound. Promoting the first one thus leaves the bound stem inside a
        // stack, while dropping the whole stack also drops the binding.
        state->preparedAAFProjects.set({{stems[2], AAFPreparedStemBinding{project, "dialogue"}}});
        state->selectedAudioURLs.set({main});
        state->deduzEzuruManuallyUnassignedAudio.set({plain});
    }
};

TEST_F(UndoableRemoval, PromotionIsOneStepAndUndoBringsBackStacksSelectionAndBindings) {
    // With true as the second argument the first stem takes the removed main file's place. Main
    // with A, B, C becomes A with B, C, at the same position in the list; plain has no stack and
    // just leaves.
    state->performUndoable([&] { state->removeAudioFiles({main, plain}, true); });
    ASSERT_EQ(state->undoStack().size(), 1u);
    EXPECT_EQ(removalUrls(state->audioFiles()), (Paths{stems[0], interleaved}));
    EXPECT_EQ(state->stackSum().stacks, (std::map<fs::path, Paths>{{stems[0], {stems[1], stems[2]}}}));
    EXPECT_FALSE(state->selectedAudioURLs().contains(main));
    EXPECT_TRUE(state->deduzEzuruManuallyUnassignedAudio().empty());
    EXPECT_EQ(state->preparedAAFProjects().size(), 1u) << "the bound stem is still in a stack";

    state->undo();
    EXPECT_EQ(removalUrls(state->audioFiles()), (Paths{main, interleaved, plain}));
    EXPECT_EQ(state->stackSum().stacks, (std::map<fs::path, Paths>{{main, stems}}));
    EXPECT_EQ(state->selectedAudioURLs(), AppState::PathSet{main});
    EXPECT_EQ(state->deduzEzuruManuallyUnassignedAudio(), AppState::PathSet{plain});
    state->redo();
    EXPECT_EQ(removalUrls(state->audioFiles()), (Paths{stems[0], interleaved}));
    EXPECT_TRUE(present(interleaved) && present(project.directory));
    // Lets the session's tasks run out before the fixture is torn down. The result is not checked,
    // so a timeout here does not fail the test.
    spinUntil([&] { return state->sessionTasks().empty(); }, std::chrono::seconds(5));
}

TEST_F(UndoableRemoval, RemovedWorkFilesLiveUntilTheStepIsTrimmedAway) {
    // With false no stem is promoted: the stack goes with main, and with it the binding of the
    // third stem.
    state->performUndoable([&] { state->removeAudioFiles({main, interleaved}, false); });
    ASSERT_EQ(state->undoStack().size(), 1u);
    EXPECT_EQ(removalUrls(state->audioFiles()), Paths{plain});
    EXPECT_TRUE(state->stackSum().stacks.empty());
    EXPECT_TRUE(state->preparedAAFProjects().empty());
    EXPECT_FALSE(state->multiMonoAssets.contains(interleaved));
    // A reference reached through the newest history step, so it is read only before the undo
    // below changes the history.
    const auto& kept = state->undoStack().back().bestand()->deferredWork;
    EXPECT_TRUE(std::any_of(kept.begin(), kept.end(), [&](const auto& r) { return r.multiMonoAsset() != nullptr; }));
    EXPECT_TRUE(std::any_of(kept.begin(), kept.end(), [&](const auto& r) { return r.preparedProject() != nullptr; }));
    // The history counts both, so the passes that ran leave them on disk.
    EXPECT_TRUE(state->historyURLReferences.contains(interleaved));
    EXPECT_TRUE(state->historyURLReferences.contains(project.manifestURL()));
    // An explicit pass on top of those that already ran: the files must survive it because the
    // history still refers to them.
    state->releaseUnreferencedWorkFiles();
    EXPECT_TRUE(present(interleaved) && present(project.directory));

    state->undo();
    EXPECT_TRUE(state->multiMonoAssets.contains(interleaved));
    EXPECT_EQ(removalUrls(state->audioFiles()), (Paths{main, interleaved, plain}));
    EXPECT_EQ(state->preparedAAFProjects().size(), 1u);
    state->redo();
    EXPECT_TRUE(present(interleaved) && present(project.directory));

    // Fifty further steps push the removal out of the history.
    for (int i = 0; i < 50; ++i) {
        // The selection alternates between plain and nothing, so each step really changes the
        // state.
        state->performUndoable([&, i] {
            state->selectedAudioURLs.set(i % 2 ? AppState::PathSet{} : AppState::PathSet{plain});
        });
    }
    // The removal and fifty selections make 51 steps, but 50 remain. The oldest, the removal, has
    // been dropped, and its work files with it.
    EXPECT_EQ(state->undoStack().size(), 50u);
    EXPECT_FALSE(present(interleaved));
    EXPECT_FALSE(present(mmFolder));
    EXPECT_TRUE(spinUntil([&] { return !present(project.directory); }));
    // The recordings outside the work folder are left alone, even main and the stems, which are no
    // longer listed.
    for (const auto& source : {main, stems[0], stems[2], plain, dir / "sources/Take 3_L.wav"}) EXPECT_TRUE(present(source));
}

TEST_F(UndoableRemoval, DeleteWithAPictureAndAnAudioFileSelectedMakesTwoSteps) {
    const fs::path picture = dir / "sources/Reel.mov";
    state->referenceVideo.set(mediaFile(picture, 25.0));
    state->selectedVideoURLs.set({picture});
    state->selectedAudioURLs.set({plain});
    // Called without performUndoable, so deleteSelection makes its own steps: one for the picture
    // and one for the audio file.
    state->deleteSelection();
    ASSERT_EQ(state->undoStack().size(), 2u);
    EXPECT_FALSE(state->referenceVideo());
    EXPECT_EQ(removalUrls(state->audioFiles()), (Paths{main, interleaved}));

    // The audio step lies on top. The first undo returns only plain, the second the picture.
    state->undo();
    EXPECT_EQ(removalUrls(state->audioFiles()), (Paths{main, interleaved, plain}));
    EXPECT_FALSE(state->referenceVideo());
    state->undo();
    ASSERT_TRUE(state->referenceVideo());
    EXPECT_EQ(state->referenceVideo()->url(), picture);
}

TEST_F(UndoableRemoval, RemovalEdgeCases) {
    // An empty set changes nothing.
    testing::ChangeCounter changes(*state);
    state->removeAudioFiles({}, true);
    EXPECT_EQ(changes["audioFiles"] + changes["stackSum"], 0);

    // Files that are not listed are taken like the others.
    state->startreservierungen.set({plain});
    state->selectedAdditionalTracks.set({{main, stems[0]}, {plain, stems[1]}});
    // The reservation on plain does not stop this direct call, unlike removeSelectedAudioEntries
    // in the next test; it is cleared with the file. The track pair headed by plain goes too,
    // while the one headed by main stays.
    state->removeAudioFiles({dir / "z.wav", plain, dir / "a.wav"}, false);
    EXPECT_EQ(removalUrls(state->audioFiles()), (Paths{main, interleaved}));
    EXPECT_TRUE(state->startreservierungen().empty());
    EXPECT_EQ(state->selectedAdditionalTracks(), (std::set<AdditionalTrackRef>{{main, stems[0]}}));

    // No performUndoable surrounds this call, so nothing is deferred for a later undo. The
    // project's folder is deleted without waiting for a history step to be trimmed.
    state->removeAudioFiles({main}, false);
    EXPECT_TRUE(state->stackSum().stacks.empty());
    EXPECT_EQ(state->aufgeschobeneArbeitsdateien.size(), 0u);  // the bound project went at once
    EXPECT_TRUE(spinUntil([&] { return !present(project.directory); }));
}

TEST_F(UndoableRemoval, SelectedRows) {
    // A reserved row stops the whole removal.
    state->selectedAudioURLs.set({main, plain});
    // Only plain is reserved, yet main must stay as well: the removal takes the whole selection or
    // nothing.
    state->startreservierungen.set({plain});
    state->removeSelectedAudioEntries();
    EXPECT_EQ(removalUrls(state->audioFiles()), (Paths{main, interleaved, plain}));
    state->startreservierungen.set({});

    // Only a stem row: its main file stays, unprocessed, with the rest of its stack.
    state->processedAudioURLs.set({main});
    state->selectedAudioURLs.set({});
    // A stem row is selected as a pair of main file and stem, with no main row selected beside it.
    state->selectedAdditionalTracks.set({{main, stems[0]}});
    state->removeSelectedAudioEntries();
    EXPECT_EQ(removalUrls(state->audioFiles()), (Paths{main, interleaved, plain}));
    EXPECT_EQ(state->stackSum().stacks.at(main), (Paths{stems[1], stems[2]}));
    EXPECT_TRUE(state->processedAudioURLs().empty());
    EXPECT_TRUE(state->selectedAdditionalTracks().empty());

    // A main row hidden by the search stays listed but unselected.
    state->selectedAudioURLs.set({interleaved, plain});
    // The query matches Take 2.wav but not Take 3.wav, so only plain is removed although both rows
    // were selected.
    state->dropZoneSearchQuery.set("Take 2");
    state->removeSelectedAudioEntries();
    EXPECT_EQ(removalUrls(state->audioFiles()), (Paths{main, interleaved}));
    EXPECT_TRUE(state->selectedAudioURLs().empty());
    EXPECT_FALSE(state->focusedAudioEntry());
}

TEST_F(UndoableRemoval, SelectedPictures) {
    const fs::path picture = dir / "sources/Reel.mov", extra = dir / "sources/Extra.mov";
    state->referenceVideo.set(mediaFile(picture, 25.0));
    state->extraVideos.set({mediaFile(extra, 25.0)});
    state->deduzEzuruVideos.set({mediaFile(picture, 25.0), mediaFile(extra, 25.0)});

    // No picture is selected yet, so the call must leave the reference and the extra picture in
    // place.
    state->removeSelectedVideos();
    EXPECT_TRUE(state->referenceVideo() && state->extraVideos().size() == 1u);
    EXPECT_FALSE(state->selectionAnchorURL());

    // A picture that is both the reference and a matching picture leaves as the reference only.
    state->selectedVideoURLs.set({picture, extra});
    state->selectionAnchorURL.set(picture);
    state->performUndoable([&] { state->removeSelectedVideos(); });
    EXPECT_EQ(state->undoStack().size(), 1u);
    EXPECT_FALSE(state->referenceVideo());
    EXPECT_TRUE(state->extraVideos().empty());
    // Both pictures stay in this list although they left as reference and as extra picture.
    EXPECT_EQ(state->deduzEzuruVideos().size(), 2u);
    EXPECT_TRUE(state->selectedVideoURLs().empty());
    EXPECT_FALSE(state->selectionAnchorURL());
}

}  // namespace
}  // namespace tarvello
