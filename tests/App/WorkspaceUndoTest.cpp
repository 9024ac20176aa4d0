#include <gtest/gtest.h>

#include <QtWidgets/QLineEdit>
#include <QtWidgets/QTextEdit>
#include <QtWidgets/QVBoxLayout>
#include <QtTest/QSignalSpy>

#include "App/AppStateTestFixture.h"
#include "Platform/Defaults/Defaults.h"
#include "Tarvello/App/Inserts/AudioUnitEditorWindow.h"
#include "Tarvello/App/Windows/WindowSurroundings.h"
#include "Tarvello/Foundation/Workspace/TestIsolation.h"
#include "Tarvello/Media/Multichannel/MultiMonoStellvertreter.h"
#include "support/MediaFixtures.h"
#include "support/TempDir.h"

namespace tarvello {
namespace {

namespace fs = std::filesystem;
using testing::audioMedia;
using testing::makeState;
using testing::mediaFile;
using testing::spinUntil;

MultiMonoAsset assetFor(const fs::path& folder, const std::string& id, std::vector<fs::path> sources) {
    MultiMonoAsset asset;
    asset.id = id;
    asset.temporaerOrdner = folder;
    asset.interleavedURL = folder / "Mix.wav";
    const AudioKanalrolle roles[] = {AudioKanalrolle::left, AudioKanalrolle::right};
    for (std::size_t i = 0; i < sources.size() && i < 2; ++i) {
        asset.reihenfolge.push_back(roles[i]);
        asset.quellen[roles[i]] = sources[i];
    }
    return asset;
}

AAFPreparedProjectReference project(const std::string& id, const fs::path& directory) {
    AAFPreparedProjectReference reference;
    reference.id = id;
    reference.directory = directory;
    return reference;
}

// A workspace with two audio files, a stack, a multi-mono asset and a stem record.
void fillWorkspace(AppState& s, const fs::path& dir) {
    s.audioFiles.set({audioMedia(dir / "Mix.wav"), audioMedia(dir / "b.wav")});
    s.stackSum.set(StackSumStore{{{dir / "b.wav", {dir / "c.wav"}}}});
    s.multiMonoAssets[dir / "Mix.wav"] = assetFor(dir, "asset-1", {dir / "L.wav", dir / "R.wav"});
    s.dudarEzeduStacks[dir / "b.wav"] = DudarEzeduStackRecord{dir / "b.wav", {}};
}

TEST(WorkspaceSnapshot, OnlyEditsTheUserCanUndoCountAsChange) {
    const fs::path dir = "/work/ws";
    struct Case {
        const char* name;
        std::function<void(AppState&)> edit;
        bool changes;
    };
    const std::vector<Case> cases = {
        {"focus", [&](AppState& s) { s.focusedAudioEntry.set(AudioEntryIdentity::main(dir / "b.wav")); }, false},
        {"anchor", [&](AppState& s) { s.audioEntryAnchor.set(AudioEntryIdentity::main(dir / "b.wav")); }, false},
        {"retry step", [](AppState& s) { s.deduzEzuruRetryStep.set(4); }, false},
        {"paused", [](AppState& s) { s.isDeduzEzuruPaused.set(true); }, false},
        {"bookmark", [&](AppState& s) { s.inputBookmarks.set({{dir / "b.wav", {1, 2}}}); }, false},
        {"security scope", [&](AppState& s) { s.inputSecurityScopedURLs.set({{"/x", dir / "x"}}); }, false},
        {"stem record content", [&](AppState& s) { s.dudarEzeduStacks[dir / "b.wav"].additionalTrackURLs = {dir / "v.wav"}; }, false},
        {"probed facts", [&](AppState& s) {
             auto files = s.audioFiles();
             files[1].duration = 99;
             s.audioFiles.set(files);
         }, false},
        {"asset with the same id", [&](AppState& s) { s.multiMonoAssets[dir / "Mix.wav"].basisname = "other"; }, false},
        {"unused asset", [&](AppState& s) { s.multiMonoAssets[dir / "gone.wav"] = assetFor(dir / "g", "asset-9", {}); }, false},
        {"order", [&](AppState& s) {
             auto files = s.audioFiles();
             std::swap(files[0], files[1]);
             s.audioFiles.set(files);
         }, true},
        {"asset with a new id", [&](AppState& s) { s.multiMonoAssets[dir / "Mix.wav"].id = "asset-2"; }, true},
        {"stem record key", [&](AppState& s) { s.dudarEzeduStacks[dir / "c.wav"] = {}; }, true},
        {"stack", [&](AppState& s) { s.stackSum.modify([&](StackSumStore& st) { st.add(dir / "d.wav", dir / "b.wav"); }); }, true},
        {"audio selection", [&](AppState& s) { s.selectedAudioURLs.set({dir / "b.wav"}); }, true},
        {"automation ended", [](AppState& s) { s.deduzEzuruAutomationEnded.set(true); }, true},
        {"unassigned", [&](AppState& s) { s.deduzEzuruManuallyUnassignedAudio.set({dir / "b.wav"}); }, true},
        {"track origin", [&](AppState& s) { s.directVideoAdditionalTrackOrigins.set({{dir / "c.wav", dir / "v.mov"}}); }, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto state = makeState();
        fillWorkspace(*state, dir);
        state->performUndoable([&] { c.edit(*state); });
        EXPECT_EQ(state->undoStack().size(), c.changes ? 1u : 0u);
    }
}

TEST(WorkspaceSnapshot, CaptureKeepsOnlyWorkFilesInUseAndTheStructureFollowsTheLists) {
    const fs::path dir = "/work/ws";
    auto state = makeState();
    fillWorkspace(*state, dir);
    state->multiMonoAssets[dir / "old.wav"] = assetFor(dir / "old", "asset-0", {});
    state->preparedAAFProjects.set({{dir / "c.wav", {project("P", dir / "proj"), "dialogue"}},
                                    {dir / "z.wav", {project("Q", dir / "other"), "music"}}});
    state->referenceVideo.set(mediaFile(dir / "ref.mov", 25.0));
    const BestandSnapshot snapshot = state->captureSnapshot();
    EXPECT_EQ(snapshot.multiMonoAssets.size(), 1u);
    EXPECT_TRUE(snapshot.multiMonoAssets.contains(dir / "Mix.wav"));
    ASSERT_EQ(snapshot.preparedAAFProjects.size(), 1u);
    EXPECT_TRUE(snapshot.preparedAAFProjects.contains(dir / "c.wav"));

    const BestandStruktur structure = state->captureBestandStruktur();
    EXPECT_EQ(structure, snapshot.struktur());
    EXPECT_EQ(structure.referenceVideo, dir / "ref.mov");
    EXPECT_EQ(structure.audioFiles, (std::vector<fs::path>{dir / "Mix.wav", dir / "b.wav"}));
    EXPECT_EQ(structure.stacks.at(dir / "b.wav"), std::vector<fs::path>{dir / "c.wav"});
}

TEST(WorkspaceSnapshot, RestoreHandsReplacedWorkFilesOnAndRegistersProxies) {
    testing::TempDir tmp;
    const fs::path dir = tmp.path();
    auto state = makeState();
    int releasePasses = 0;
    std::vector<std::int64_t> depthsSeen;
    state->hooks.releaseUnreferencedWorkFiles = [&](AppState& s) {
        ++releasePasses;
        depthsSeen.push_back(s.undoCaptureDepth);
    };
    fillWorkspace(*state, dir);
    state->inputBookmarks.set({{dir / "b.wav", {1}}, {dir / "gone.wav", {2}}});
    const BestandSnapshot before = state->captureSnapshot();

    // The asset leaves the list, a new one with no sources takes another URL,
    // one bookmark is replaced and one removed.
    state->audioFiles.set({audioMedia(dir / "b.wav"), audioMedia(dir / "New.wav")});
    const MultiMonoAsset replacement = assetFor(dir / "n", "asset-n", {});
    state->multiMonoAssets = {{dir / "New.wav", replacement}};
    state->preparedAAFProjects.set({{dir / "c.wav", {project("P", dir / "proj"), "dialogue"}}});
    state->inputBookmarks.set({{dir / "b.wav", {9}}});
    state->referenceVideo.set(mediaFile(dir / "ref.mov", 25.0));

    MultiMonoStellvertreter::reset();
    state->restoreSnapshot(before);
    EXPECT_EQ(state->undoCaptureDepth, 0);
    EXPECT_FALSE(state->referenceVideo().has_value());
    EXPECT_EQ(state->audioFiles().front().url(), dir / "Mix.wav");
    EXPECT_EQ(state->multiMonoAssets.size(), 1u);
    EXPECT_TRUE(state->preparedAAFProjects().empty());
    // What the restore replaced waits for deletion under its key.
    ASSERT_TRUE(state->aufgeschobeneArbeitsdateien.contains(replacement.interleavedURL));
    EXPECT_EQ(state->aufgeschobeneArbeitsdateien.at(replacement.interleavedURL).kind(),
              ManagedWorkResource::Case::multiMono);
    ASSERT_TRUE(state->aufgeschobeneArbeitsdateien.contains(dir / "proj" / "project.json"));
    EXPECT_EQ(MultiMonoStellvertreter::sourceURL(dir / "Mix.wav"), dir / "L.wav");
    EXPECT_EQ(MultiMonoStellvertreter::sourceURL(replacement.interleavedURL), replacement.interleavedURL);
    // The newer bookmark stays, the removed one comes back.
    EXPECT_EQ(state->inputBookmarks().at(dir / "b.wav"), std::vector<std::uint8_t>{9});
    EXPECT_EQ(state->inputBookmarks().at(dir / "gone.wav"), std::vector<std::uint8_t>{2});
    for (auto depth : depthsSeen) EXPECT_GT(depth, 0) << "nothing may be deleted during a restore";
    MultiMonoStellvertreter::reset();
}

TEST(WorkspaceSnapshot, RestoreProbesOnlyEntriesThatWereStillLoading) {
    testing::TempDir tmp;
    const fs::path loading = tmp / "loading.wav";
    const fs::path loaded = tmp / "loaded.wav";
    testing::writeSineWav(loading, 48000, 1, 24000, -20, 1000);
    testing::writeSineWav(loaded, 48000, 1, 24000, -20, 1000);
    auto state = makeState();
    MediaFile finished = audioMedia(loaded);
    finished.duration = 42.0;
    state->audioFiles.set({audioMedia(loading, true), finished});
    const BestandSnapshot snapshot = state->captureSnapshot();
    state->audioFiles.set({});

    state->restoreSnapshot(snapshot);
    ASSERT_TRUE(spinUntil([&] { return !state->audioFiles().empty() && !state->audioFiles()[0].isLoading; }));
    ASSERT_TRUE(state->audioFiles()[0].duration.has_value());
    EXPECT_NEAR(*state->audioFiles()[0].duration, 0.5, 0.01);
    EXPECT_EQ(state->audioFiles()[1].duration, 42.0);
    // The list's loudness measurement follows each audio load.
    ASSERT_TRUE(spinUntil([&] { return state->sessionTasks().empty(); }, std::chrono::seconds(60)));
}

TEST(WorkspaceSnapshot, RetiringOutsideACaptureDefersAndRunsTheReleasePass) {
    const fs::path dir = "/work/ws";
    auto state = makeState();
    int passes = 0;
    state->hooks.releaseUnreferencedWorkFiles = [&](AppState&) { ++passes; };
    fillWorkspace(*state, dir);
    state->retireMultiMonoAssetsOfURLs({});
    EXPECT_EQ(passes, 1);
    state->retireMultiMonoAssetsOfURLs({dir / "Mix.wav", dir / "Mix.wav", dir / "b.wav"});
    EXPECT_EQ(passes, 2);
    EXPECT_TRUE(state->aufgeschobeneArbeitsdateien.contains(dir / "Mix.wav"));
    EXPECT_FALSE(state->multiMonoAssets.contains(dir / "Mix.wav")) << "a retired asset leaves the map";
}

TEST(WorkspaceSnapshot, RestartedLoadsWriteBackOnlyIntoTheSameSessionAndListedEntries) {
    testing::TempDir tmp;
    const fs::path wav = tmp / "a.wav";
    testing::writeSineWav(wav, 48000, 1, 4800, -20, 500);
    auto state = makeState();
    const MediaFile loadingPicture = mediaFile(tmp / "x.mov", std::nullopt, true);
    state->extraVideos.set({loadingPicture});
    state->audioFiles.set({audioMedia(wav, true)});
    const BestandSnapshot snapshot = state->captureSnapshot();

    // The picture leaves before its probe ends; the audio load outlives its session.
    state->restoreSnapshot(snapshot);
    state->extraVideos.set({});
    state->resetSessionState();
    ASSERT_TRUE(spinUntil([&] { return state->sessionTasks().empty(); }));
    QCoreApplication::processEvents();
    EXPECT_TRUE(state->extraVideos().empty());
    ASSERT_EQ(state->audioFiles().size(), 1u);
    EXPECT_TRUE(state->audioFiles()[0].isLoading);

    // Within one session the probe lands on the entry with the same id.
    state->restoreSnapshot(snapshot);
    ASSERT_TRUE(spinUntil([&] { return !state->audioFiles()[0].isLoading; }));
    ASSERT_TRUE(spinUntil([&] { return state->sessionTasks().empty(); }, std::chrono::seconds(60)));
}

TEST(UndoHistory, ASplitMonoEntryKeepsItsWorkFilesWithTheStep) {
    testing::TempDir tmp;
    const fs::path folder = tmp / "MultiMono-1";
    fs::create_directories(folder);
    testing::writeSineWav(tmp / "L.wav", 48000, 1, 480, -20, 500);
    testing::writeSineWav(tmp / "R.wav", 48000, 1, 480, -20, 500);
    testing::writeSineWav(folder / "Mix.wav", 48000, 2, 480, -20, 500);
    auto state = makeState();
    const MultiMonoAsset asset = assetFor(folder, "asset-1", {tmp / "L.wav", tmp / "R.wav"});
    state->multiMonoAssets[asset.interleavedURL] = asset;
    state->audioFiles.set({audioMedia(asset.interleavedURL), audioMedia(tmp / "b.wav")});

    state->performUndoable([&] { state->audioFiles.set({audioMedia(tmp / "b.wav")}); });
    ASSERT_EQ(state->undoStack().size(), 1u);
    const auto& step = *state->undoStack()[0].bestand();
    ASSERT_EQ(step.deferredWork.size(), 1u);
    EXPECT_EQ(step.deferredWork[0].keyURL(), asset.interleavedURL);
    EXPECT_EQ(state->historyURLReferences.at(asset.interleavedURL), 1);
    EXPECT_FALSE(state->aufgeschobeneArbeitsdateien.contains(asset.interleavedURL)) << "kept by the step, not deferred";
    EXPECT_FALSE(state->multiMonoAssets.contains(asset.interleavedURL)) << "the asset left with its entry";
    EXPECT_FALSE(step.after.multiMonoAssets.contains(asset.interleavedURL));
    EXPECT_TRUE(fs::exists(asset.interleavedURL));

    MultiMonoStellvertreter::reset();
    state->undo();
    EXPECT_EQ(state->audioFiles().front().url(), asset.interleavedURL);
    EXPECT_EQ(state->multiMonoAssets.at(asset.interleavedURL).id, "asset-1");
    EXPECT_EQ(MultiMonoStellvertreter::sourceURL(asset.interleavedURL), tmp / "L.wav");
    EXPECT_EQ(state->historyURLReferences.at(asset.interleavedURL), 1) << "the entry is still in the history";
    state->performUndoable([&] { state->selectedAudioURLs.set({tmp / "b.wav"}); });
    // The new step holds the file; the discarded redo entry let go of it and handed its work on.
    EXPECT_EQ(state->historyURLReferences.at(asset.interleavedURL), 1);
    EXPECT_TRUE(state->aufgeschobeneArbeitsdateien.contains(asset.interleavedURL));
    MultiMonoStellvertreter::reset();
}

// ---- History

TEST(UndoHistory, RemovalWithPromotionUndoesAndRedoesOnlyOntoAnUnchangedStructure) {
    testing::TempDir tmp;
    const fs::path dir = tmp.path();
    for (const char* name : {"a.wav", "b.wav", "c.wav", "d.wav"}) testing::writeSineWav(dir / name, 48000, 1, 4800, -20, 500);
    auto state = makeState();
    const MediaFile ref = mediaFile(dir / "ref.mov", 25.0);
    state->referenceVideo.set(ref);
    state->extraVideos.set({mediaFile(dir / "x.mov", 25.0)});
    state->audioFiles.set({audioMedia(dir / "a.wav"), audioMedia(dir / "b.wav")});
    state->stackSum.set(StackSumStore{{{dir / "a.wav", {dir / "c.wav", dir / "d.wav"}}}});
    state->selectedAudioURLs.set({dir / "a.wav"});
    MatchResult result;
    result.pairs = {MatchPair{dir / "a.wav", dir / "ref.mov"}};
    state->deduzEzuruResult.set(result);
    state->deduzEzuruSettledPairs.set(result.pairs);

    state->performUndoable([&] { state->removeReferenceVideo(); });
    state->performUndoable([&] {
        EXPECT_TRUE(state->promoteFirstAdditionalTrack(dir / "a.wav").empty());
        auto files = state->audioFiles();
        std::erase_if(files, [&](const MediaFile& f) { return f.url() == dir / "a.wav"; });
        state->audioFiles.set(files);
        state->selectedAudioURLs.set({});
        state->deduzEzuruSettledPairs.set({});
    });
    ASSERT_EQ(state->undoStack().size(), 2u);
    EXPECT_EQ(state->captureBestandStruktur().audioFiles, (std::vector<fs::path>{dir / "c.wav", dir / "b.wav"}));
    EXPECT_EQ(state->stackSum().stacks.at(dir / "c.wav"), std::vector<fs::path>{dir / "d.wav"});
    EXPECT_TRUE(state->historyURLReferences.contains(dir / "a.wav"));

    ASSERT_TRUE(state->canUndo());
    state->undo();
    EXPECT_EQ(state->captureBestandStruktur().audioFiles, (std::vector<fs::path>{dir / "a.wav", dir / "b.wav"}));
    EXPECT_EQ(state->stackSum().stacks.at(dir / "a.wav"), (std::vector<fs::path>{dir / "c.wav", dir / "d.wav"}));
    EXPECT_EQ(state->selectedAudioURLs(), AppState::PathSet{dir / "a.wav"});
    EXPECT_FALSE(state->deduzEzuruResult().has_value()) << "matching ended with the last picture";
    state->undo();
    ASSERT_TRUE(state->referenceVideo().has_value());
    EXPECT_EQ(state->referenceVideo()->id(), ref.id());
    EXPECT_EQ(state->deduzEzuruResult(), result);
    EXPECT_EQ(state->deduzEzuruSettledPairs(), result.pairs);
    EXPECT_EQ(state->undoStack().size(), 0u);
    EXPECT_EQ(state->redoStack().size(), 2u);
    EXPECT_TRUE(state->historyURLReferences.contains(dir / "a.wav")) << "undo keeps the references";

    state->redo();
    EXPECT_FALSE(state->referenceVideo().has_value());
    EXPECT_EQ(state->redoStack().size(), 1u);

    // The workspace changes under the remaining redo: it is refused and the whole redo history goes.
    state->undo();
    state->audioFiles.modify([&](std::vector<MediaFile>& files) { files.push_back(audioMedia(dir / "d.wav")); });
    ASSERT_TRUE(state->canRedo());
    state->redo();
    EXPECT_TRUE(state->redoStack().empty());
    EXPECT_FALSE(state->redoBasis.has_value());
    ASSERT_TRUE(state->referenceVideo().has_value());
    spinUntil([&] { return state->sessionTasks().empty(); }, std::chrono::seconds(5));
}

TEST(UndoHistory, NestedEditsMakeOneStepAndUnchangedEditsKeepTheRedoHistory) {
    auto state = makeState();
    state->audioFiles.set({audioMedia("/w/a.wav")});
    state->performUndoable([&] {
        state->performUndoable([&] { state->selectedAudioURLs.set({"/w/a.wav"}); });
        state->audioFiles.modify([](auto& files) { files.push_back(audioMedia("/w/b.wav")); });
    });
    ASSERT_EQ(state->undoStack().size(), 1u);
    state->undo();
    EXPECT_TRUE(state->selectedAudioURLs().empty());
    EXPECT_EQ(state->audioFiles().size(), 1u);
    state->performUndoable([&] { state->deduzEzuruRetryStep.set(3); });
    EXPECT_EQ(state->redoStack().size(), 1u);
    EXPECT_TRUE(state->redoBasis.has_value());
    state->performUndoable([&] { state->selectedAudioURLs.set({"/w/a.wav"}); });
    EXPECT_TRUE(state->redoStack().empty());
    EXPECT_FALSE(state->redoBasis.has_value());
}

TEST(UndoHistory, LearningDeltasAreRevertedLastFirstAndReappliedFirstLast) {
    auto& store = DeduzEzuruLernspeicher::shared();
    using Art = LearnedRule::Art;
    const auto t0 = std::chrono::system_clock::now();
    store.removeAllRules();
    const auto old = store.learn(Art::zuordnung, "/w/Trailer_Alpha.wav", "/w/Trailer_Alpha.mov", t0);
    ASSERT_TRUE(old);
    auto state = makeState();
    state->performUndoable([&] {
        state->lernDeltaCollector->push_back(*store.learn(Art::aufhebung, "/w/Trailer_Alpha.wav",
                                                          "/w/Trailer_Alpha.mov", t0 + std::chrono::seconds(1)));
        state->lernDeltaCollector->push_back(
            *store.learn(Art::zuordnung, "/w/Teaser_Bravo.wav", "/w/Teaser_Bravo.mov", t0 + std::chrono::seconds(2)));
    });
    ASSERT_EQ(state->undoStack().size(), 1u) << "a learning change alone is a step";
    state->undo();
    ASSERT_EQ(store.rules().size(), 1u);
    EXPECT_EQ(store.rules()[0], old->hinzugefuegt);
    EXPECT_EQ(DeduzEzuruLernspeicher(TarvelloTestEnvironment::defaults()).rules(), store.rules()) << "the undo is saved";
    state->redo();
    const auto rules = store.rules();
    ASSERT_EQ(rules.size(), 2u);
    EXPECT_EQ(rules[0].art, Art::aufhebung);
    EXPECT_EQ(rules[1].audioName, "Teaser_Bravo.wav");
    EXPECT_EQ(DeduzEzuruLernspeicher(TarvelloTestEnvironment::defaults()).rules(), rules) << "the redo is saved";
    store.removeAllRules();
}

TEST(UndoHistory, TheFiftyFirstEntryTrimsTheOldestAndDefersItsWork) {
    auto state = makeState();
    std::vector<std::size_t> deferredAtPass;
    state->hooks.releaseUnreferencedWorkFiles = [&](AppState& s) { deferredAtPass.push_back(s.aufgeschobeneArbeitsdateien.size()); };
    const fs::path shared = "/w/shared.wav";
    auto entryWith = [&](int i) {
        BestandSnapshot snapshot;
        snapshot.audioFiles = {audioMedia(shared)};
        UndoEntry::Bestand step{snapshot, snapshot, {ManagedWorkResource::audioList("/w/work" + std::to_string(i) + ".wav")}, {}};
        return UndoEntry(step);
    };
    for (int i = 0; i < 50; ++i) state->pushUndoEntry(entryWith(i));
    EXPECT_EQ(state->historyURLReferences.at(shared), 50);
    EXPECT_TRUE(deferredAtPass.empty());
    state->pushUndoEntry(entryWith(50));
    EXPECT_EQ(state->undoStack().size(), 50u);
    EXPECT_EQ(state->historyURLReferences.at(shared), 50);
    EXPECT_FALSE(state->historyURLReferences.contains("/w/work0.wav"));
    EXPECT_TRUE(state->historyURLReferences.contains("/w/work1.wav"));
    ASSERT_EQ(deferredAtPass.size(), 1u);
    EXPECT_TRUE(state->aufgeschobeneArbeitsdateien.contains("/w/work0.wav"));

    state->clearUndoHistory();
    EXPECT_TRUE(state->undoStack().empty());
    EXPECT_TRUE(state->historyURLReferences.empty());
    EXPECT_EQ(state->aufgeschobeneArbeitsdateien.size(), 51u);
}

TEST(UndoHistory, FinishedJobsComeBackAtTheirPlaces) {
    auto state = makeState();
    std::vector<JobPtr> jobs;
    for (int i = 0; i < 8; ++i) {
        JobSpec spec;
        spec.displayName = "job" + std::to_string(i);
        spec.sourceAudioURL = "/w/in" + std::to_string(i) + ".wav";
        spec.outputURL = "/w/out" + std::to_string(i) + ".wav";
        jobs.push_back(std::make_shared<Job>(std::move(spec)));
        jobs.back()->setState(i == 0 ? JobState::waiting() : JobState::done());
    }
    state->jobManager().setJobs(jobs);
    auto names = [&] {
        std::string all;
        for (const auto& job : state->jobManager().jobs()) all += job->displayName().back();
        return all;
    };
    state->removeJobsUndoable({jobs[0]});
    EXPECT_TRUE(state->undoStack().empty()) << "an unfinished job is no step";

    state->removeJobsUndoable({jobs[1], jobs[3], jobs[7]});
    EXPECT_EQ(names(), "02456");
    ASSERT_EQ(state->undoStack().size(), 1u);
    ASSERT_EQ(state->undoStack()[0].tasks()->jobs.front().index, 7);
    state->undo();
    EXPECT_EQ(names(), "01234567");
    state->redo();
    EXPECT_EQ(names(), "02456");
    // A job already listed again is skipped; an index past the end appends.
    state->jobManager().setJobs({jobs[0], jobs[3]});
    state->undo();
    EXPECT_EQ(names(), "0137");

    state->jobManager().setJobs({jobs[0]});
    state->performUndoable([&] { state->audioFiles.set({audioMedia("/w/a.wav")}); });
    state->undo();
    ASSERT_EQ(state->redoStack().size(), 1u);
    state->clearFinishedJobsUndoable();
    EXPECT_EQ(state->redoStack().size(), 1u) << "nothing finished: no step, the redo history stays";
}

TEST(UndoHistory, InsertChangesUndoThroughTheStore) {
    auto state = makeState();
    auto store = std::make_shared<InsertsStore>();
    state->insertsStore.set(store);
    auto slot = AudioEffectSlotConfig::emptySlot();
    slot.component = AudioUnitID{1, 2, 0x41424344};
    slot.name = "Comp";
    slot.stateData = std::vector<std::uint8_t>{1};
    store->workspace.a.slots = {slot};

    store->pushInsertsUndoEntry(true);
    const InsertsWorkspace before = store->workspace;
    store->workspace.a.enabled = true;
    store->workspace.a.slots[0].stateData = std::vector<std::uint8_t>{7};

    bool applyingPreset = true;
    store->isApplyingAnyPreset = [&] { return applyingPreset; };
    EXPECT_FALSE(state->canUndo());
    applyingPreset = false;
    ASSERT_TRUE(state->canUndo());
    state->undo();
    EXPECT_FALSE(store->workspace.a.enabled);
    EXPECT_EQ(store->workspace.a.slots[0].stateData, std::vector<std::uint8_t>{7}) << "later plug-in state kept";
    ASSERT_EQ(state->redoStack().size(), 1u);
    EXPECT_TRUE(state->redoStack()[0].inserts()->workspace.a.enabled);
    state->redo();
    EXPECT_TRUE(store->workspace.a.enabled);

    store->pushInsertsUndoEntry(false);
    store->purgeNonAppleUnits();
    EXPECT_FALSE(store->workspace.a.slots[0].component.has_value());
    for (const auto& entry : state->undoStack()) EXPECT_FALSE(entry.inserts()->workspace.a.slots[0].component.has_value());
    state->performUndoable([&] { state->audioFiles.set({audioMedia("/w/a.wav")}); });
    store->reset();
    ASSERT_EQ(state->undoStack().size(), 1u);
    EXPECT_NE(state->undoStack()[0].bestand(), nullptr);
    state->insertsStore.set({});
    EXPECT_EQ(store->historyOwner, nullptr);
}

// Undo after a parameter edit takes back the edit; the plug-in inserted before
// it goes only with the undo after that.
TEST(UndoHistory, UndoAfterAParameterEditTakesBackTheEdit) {
    auto state = makeState();
    auto store = std::make_shared<InsertsStore>();
    state->insertsStore.set(store);
    store->restoreWorkspace(true, std::vector<AudioEffectSlotConfig>{}, false);
    auto chain = store->config();
    chain.slots[0].component = AudioUnitID{1, 2, 0x41424344};
    chain.slots[0].name = "Comp";
    chain.slots[0].stateData = std::vector<std::uint8_t>{1};
    store->setConfig(chain);  // the plug-in inserted
    const std::string id = store->config().slots[0].id;
    // An edit in its editor, saved after the save delay.
    store->noteParameterChange(id);
    store->updateStateData(std::vector<std::uint8_t>{7}, id);
    store->noteParameterChange(id);
    store->updateStateData(std::vector<std::uint8_t>{8}, id);

    ASSERT_TRUE(state->canUndo());
    state->undo();
    ASSERT_TRUE(store->config().slots[0].component) << "the inserted plug-in stays";
    EXPECT_EQ(store->config().slots[0].stateData, std::vector<std::uint8_t>{1}) << "its state before the edit";
    state->redo();
    EXPECT_EQ(store->config().slots[0].stateData, std::vector<std::uint8_t>{8});
    state->undo();
    state->undo();
    EXPECT_FALSE(store->config().slots[0].component) << "the next undo takes back the insert";
    state->insertsStore.set({});
}

// ---- Undo and redo while another window or a text field has the focus

// A state the windows never filled in: no widget has the focus, and the panels
// it would open end at once as cancelled, so nothing waits for them.
TEST(UndoFocus, WithoutWindowsTheWorkspaceTakesTheCommandAndPanelsEndAtOnce) {
    auto state = makeState();
    QLineEdit field;
    QApplication::setActiveWindow(&field);
    field.setFocus();
    field.insert("kept");
    state->audioFiles.set({audioMedia("/w/a.wav")});
    state->performUndoable([&] { state->audioFiles.set({}); });
    ASSERT_TRUE(state->canUndo());
    state->undo();
    EXPECT_EQ(state->audioFiles().size(), 1u) << "the workspace's step, not the field's";
    EXPECT_EQ(field.text(), "kept");
    QApplication::setActiveWindow(nullptr);

    state->openAddFilesDialog();
    EXPECT_FALSE(state->zufuegenDialogOffen);
    const AAFRelinkAnfrage request{QUuid::createUuid(), fs::path("/projects/Reel.aaf"), {"a.wav"}};
    state->showAAFRelinkAnfrage(request);
    state->chooseRelinkFolder();
    EXPECT_FALSE(state->relinkDialogOffen);
    EXPECT_FALSE(state->aafRelinkAnfrage());
    EXPECT_TRUE(state->aafVorbereitungen().empty()) << "no folder, no import";
}

TEST(UndoFocus, AFocusedLineEditTakesTheCommand) {
    auto state = makeState();
    WindowSurroundings::install(*state);
    state->audioFiles.set({audioMedia("/w/a.wav")});
    state->performUndoable([&] { state->audioFiles.set({}); });

    QWidget window;
    auto* layout = new QVBoxLayout(&window);
    auto* field = new QLineEdit;
    layout->addWidget(field);
    // The window is never shown: an offscreen window that was shown leaves
    // input devices behind that crash the application's exit.
    QApplication::setActiveWindow(&window);
    field->setFocus();
    ASSERT_EQ(QApplication::activeWindow(), &window);
    ASSERT_EQ(window.focusWidget(), field);

    EXPECT_FALSE(state->canUndo()) << "the field has nothing to undo";
    field->insert("take");
    ASSERT_TRUE(state->canUndo());
    state->undo();
    EXPECT_TRUE(field->text().isEmpty());
    EXPECT_EQ(state->undoStack().size(), 1u);
    ASSERT_TRUE(state->canRedo());
    state->redo();
    EXPECT_EQ(field->text(), "take");
    EXPECT_TRUE(state->audioFiles().empty());
    QApplication::setActiveWindow(nullptr);
}

// An editor's focus widget that counts the commands it receives.
class CountingEditorField : public QWidget {
    Q_OBJECT
public:
    int undos = 0;
    int redos = 0;
public Q_SLOTS:
    void undo() { ++undos; }
    void redo() { ++redos; }
};

TEST(UndoFocus, EditorWindowsTextViewsAndTheRenamingWindowTakeTheCommand) {
    auto state = makeState();
    state->audioFiles.set({audioMedia("/w/a.wav")});
    state->performUndoable([&] { state->audioFiles.set({}); });

    WindowSurroundings::install(*state);
    AudioUnitEditorWindow editor;
    CountingEditorField editorField;
    KeyFocus focus{&editor, &editorField};
    state->undoSurroundings.keyFocus = [&] { return focus; };
    EXPECT_TRUE(state->canUndo());
    EXPECT_TRUE(state->canRedo());
    state->undo();
    state->redo();
    EXPECT_EQ(editorField.undos, 1);
    EXPECT_EQ(editorField.redos, 1);
    focus.firstResponder = nullptr;
    state->undo();
    EXPECT_EQ(state->undoStack().size(), 1u) << "an editor without focus still keeps the command";

    QWidget renaming;
    renaming.setObjectName("nameShift-2");
    bool plan = false;
    int renamesUndone = 0;
    state->undoSurroundings.nameShift = {[&] { return plan; }, [&] { ++renamesUndone; }};
    focus = {&renaming, nullptr};
    EXPECT_FALSE(state->canUndo());
    plan = true;
    EXPECT_TRUE(state->canUndo());
    EXPECT_FALSE(state->canRedo());
    state->undo();
    ASSERT_TRUE(spinUntil([&] { return renamesUndone == 1; }, std::chrono::seconds(5)));
    state->redo();
    EXPECT_EQ(state->undoStack().size(), 1u);

    QTextEdit noHistory;
    noHistory.setUndoRedoEnabled(false);
    focus = {&renaming, &noHistory};
    EXPECT_FALSE(state->canUndo());
    state->undo();
    state->redo();
    EXPECT_EQ(state->undoStack().size(), 1u);
    EXPECT_TRUE(state->redoStack().empty());
}

TEST(UndoFocus, RestoredAudioIsAnnouncedOnlyWhileTheFocusStays) {
    auto state = makeState();
    const fs::path audio = "/w/a.wav";
    MatchResult matched;
    matched.pairs = {MatchPair{audio, "/w/v.mov"}};
    MatchResult unmatched;
    UnmatchedAudio entry;
    entry.audioURL = audio;
    unmatched.unmatchedAudio.push_back(entry);
    QWidget window;
    QWidget other;
    KeyFocus focus{&window, nullptr};
    state->undoSurroundings.keyFocus = [&] { return focus; };
    QSignalSpy spy(state.get(), &AppState::deduzEzuruUndoRestoredAudio);

    for (bool focusMoves : {false, true}) {
        state->deduzEzuruResult.set(unmatched);
        state->performUndoable([&] { state->deduzEzuruResult.set(matched); });
        focus = {&window, nullptr};
        state->undo();
        if (focusMoves) focus = {&other, nullptr};
        QCoreApplication::processEvents();
        QCoreApplication::processEvents();
    }
    ASSERT_EQ(spy.count(), 1);
    EXPECT_EQ(spy.at(0).at(0).toString(), QString::fromStdString(audio.string()));
}

}  // namespace
}  // namespace tarvello

#include "WorkspaceUndoTest.moc"
