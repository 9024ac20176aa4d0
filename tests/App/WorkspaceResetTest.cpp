#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "AppStateTestFixture.h"
#include "ManualTimers.h"
#include "WorkspaceCycleFixtures.h"
#include "Platform/Files/FileOps.h"
#include "Tarvello/Media/Export/AudioListWorkFolder.h"
#include "WorkFileFixtures.h"

namespace tarvello {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::audioMedia;
using testing::makeState;
using testing::ManualTimers;
using testing::mediaFile;
using testing::urls;
using testing::present;
using testing::spinUntil;
using testing::TempDir;
using testing::writeWav;
using Paths = std::vector<fs::path>;

// Every regular file under `root`, as `find root -type f` lists them.
Paths filesUnder(const fs::path& root) {
    Paths found;
    std::error_code error;
    for (auto it = fs::recursive_directory_iterator(root, error); !error && it != fs::recursive_directory_iterator();
         it.increment(error)) {
        if (it->is_regular_file()) found.push_back(it->path());
    }
    return found;
}

// A workspace whose takes include an interleaved split-mono file and a file
// extracted into the audio list, both in work folders of their own.
struct WorkspaceReset : ::testing::Test {
    TempDir dir;
    std::unique_ptr<AppState> state = makeState();
    ManualTimers timers;
    fs::path picture = dir / "Film.mov";
    fs::path take = dir / "sources/Take 1.wav";
    fs::path mmFolder = dir / ("work/" + makeUUIDString());
    fs::path interleaved = mmFolder / "Take 2.wav";
    fs::path listFile = audioListWorkFolder() / makeUUIDString() / "Film audio.wav";

    void SetUp() override {
        state->singleShotTimer = timers.timer();
        for (const auto& file : {take, dir / "sources/Take 2_L.wav", dir / "sources/Take 2_R.wav", interleaved, listFile})
            writeWav(file);
        MultiMonoAsset asset;
        asset.id = makeUUIDString();
        asset.interleavedURL = interleaved;
        asset.temporaerOrdner = mmFolder;
        asset.reihenfolge = {AudioKanalrolle::left, AudioKanalrolle::right};
        asset.quellen = {{AudioKanalrolle::left, dir / "sources/Take 2_L.wav"},
                         {AudioKanalrolle::right, dir / "sources/Take 2_R.wav"}};
        state->multiMonoAssets[interleaved] = asset;
        state->referenceVideo.set(mediaFile(picture, 25.0));
        state->extraVideos.set({mediaFile(dir / "Alt.mov", 25.0)});
        state->audioFiles.set({audioMedia(take), audioMedia(interleaved), audioMedia(listFile)});
        state->selectedAudioURLs.set({take});
        state->processedAudioURLs.set({take});
        state->processedVideoURLs.set({picture});
    }
    void TearDown() override {
        std::error_code ignored;
        fs::remove_all(listFile.parent_path(), ignored);
    }
    bool workFilesGone() const { return filesUnder(dir / "work").empty() && !present(listFile.parent_path()); }
    bool sourcesKept() const { return present(take) && present(dir / "sources/Take 2_L.wav"); }
};

TEST_F(WorkspaceReset, AtEachAwaitNothingLateLandsAndTheWorkFoldersGo) {
    struct Await {
        std::string name;
        std::function<void(AppState&)> begin;
    };
    std::atomic<bool> release{false};
    auto lateLoad = [&](AppState& s) {
        s.startSessionWork({take}, false, [&](std::stop_token) -> AppState::Apply {
            for (int i = 0; i < 1000 && !release; ++i) std::this_thread::sleep_for(5ms);
            return [](AppState& late) { late.audioFiles.modify([](auto& files) { files.push_back(audioMedia("/late.wav")); }); };
        });
    };
    const std::vector<Await> awaits = {
        {"a flush", [&](AppState& s) {
             auto job = std::make_shared<Job>(JobSpec{.sourceAudioURL = take});
             job->setState(JobState::done());
             s.handleJobFinished(job);
             ASSERT_TRUE(s.completedFlushTask());
         }},
        {"a media load", lateLoad},
        {"a start's task over no files", [&](AppState& s) {
             s.startSessionWork({}, false, [&](std::stop_token) -> AppState::Apply {
                 for (int i = 0; i < 1000 && !release; ++i) std::this_thread::sleep_for(5ms);
                 return [](AppState& late) { late.processedAudioURLs.modify([](auto& p) { p.insert("/late.wav"); }); };
             });
         }},
    };
    for (const auto& [name, begin] : awaits) {
        SCOPED_TRACE(name);
        release = false;
        begin(*state);
        state->resetWorkspace();
        release = true;
        timers.fire(300ms);
        spinUntil([&] { return state->sessionTasks().empty(); }, 5s);
        spinUntil([] { return false; }, 100ms);

        EXPECT_FALSE(state->hasContent());
        EXPECT_TRUE(state->processedAudioURLs().empty());
        EXPECT_TRUE(state->processedVideoURLs().empty());
        EXPECT_TRUE(state->selectedAudioURLs().empty());
        EXPECT_TRUE(state->multiMonoAssets.empty());
        EXPECT_TRUE(workFilesGone()) << "left: " << filesUnder(dir / "work").size();
        EXPECT_TRUE(sourcesKept());
        SetUp();
    }
}

TEST_F(WorkspaceReset, ResetClosesTheStartRoadAndCancelsJobsButKeepsTheOutputFolderAlert) {
    auto job = std::make_shared<Job>(JobSpec{.displayName = "job", .sourceAudioURL = take, .outputURL = dir / "out.wav"});
    state->jobManager().setJobs({job});
    state->pendingMonoWarning.set(Paths{take});
    state->pendingMonoChainURLs.set({take});
    state->lengthVideoFrameRate.set(30.0);
    state->lengthPendingURLs.set({take});
    state->pendingPCMMovHint.set(true);
    state->startreservierungen.set({take});
    state->videoStartreservierungen.set({picture});
    state->showOutputFolderAlert.set(true);
    state->showInspector.set(true);
    state->nameShiftSourceBookkeeping.awaitingFlush.insert(take);
    state->isMiniForceFieldEnabled.set(true);
    state->miniForceFieldRetainedURL.set(take);
    const auto generation = state->mediaIntentGeneration;

    state->resetWorkspace();
    EXPECT_TRUE(state->jobManager().jobs().empty());
    EXPECT_FALSE(state->pendingMonoWarning());
    EXPECT_TRUE(state->pendingMonoChainURLs().empty());
    EXPECT_TRUE(state->lengthPendingURLs().empty());
    EXPECT_EQ(state->lengthVideoFrameRate(), 25.0);
    EXPECT_FALSE(state->pendingPCMMovHint());
    EXPECT_TRUE(state->startreservierungen().empty());
    EXPECT_TRUE(state->videoStartreservierungen().empty());
    EXPECT_FALSE(state->showInspector());
    EXPECT_TRUE(state->nameShiftSourceBookkeeping.awaitingFlush.empty());
    EXPECT_FALSE(state->isMiniForceFieldEnabled());
    EXPECT_FALSE(state->miniForceFieldRetainedURL());
    EXPECT_EQ(state->mediaIntentGeneration, generation + 1);
    EXPECT_TRUE(state->showOutputFolderAlert()) << "the alert and its retry outlive a reset";
    EXPECT_TRUE(state->canStartProcessing() || !state->hasContent());
}

TEST_F(WorkspaceReset, RemoveAllIsOneUndoStepAndTheWorkFoldersGoOnceTheHistoryLetsThemGo) {
    state->deduzEzuruVideos.set({mediaFile(dir / "V1.mov", 25.0)});
    state->processedVideoURLs.set({picture, dir / "V1.mov"});
    state->startreservierungen.set({take});
    auto unrelated = std::make_shared<TaskHandle>();
    state->registerSessionTask(unrelated, {});
    auto load = std::make_shared<TaskHandle>();
    state->registerSessionTask(load, {take});

    state->performUndoable([&] { state->removeAllMedia(); });
    ASSERT_EQ(state->undoStack().size(), 1u);
    EXPECT_FALSE(state->hasContent());
    EXPECT_TRUE(load->isCancelled());
    EXPECT_FALSE(unrelated->isCancelled()) << "tasks over no files find their files gone themselves";
    EXPECT_TRUE(state->startreservierungen().empty());
    EXPECT_EQ(state->processedVideoURLs(), AppState::PathSet{dir / "V1.mov"}) << "matching pictures keep their mark";
    EXPECT_TRUE(state->processedAudioURLs().empty());
    // The history still refers to them, so nothing is deleted yet.
    EXPECT_TRUE(present(interleaved) && present(listFile));

    state->undo();
    EXPECT_EQ(urls(state->audioFiles()), (Paths{take, interleaved, listFile}));
    EXPECT_EQ(state->referenceVideo()->url(), picture);
    EXPECT_EQ(urls(state->extraVideos()), Paths{dir / "Alt.mov"});
    EXPECT_TRUE(state->multiMonoAssets.contains(interleaved));
    EXPECT_TRUE(present(interleaved) && present(listFile));

    state->redo();
    EXPECT_FALSE(state->hasContent());
    state->clearUndoHistory();
    state->releaseUnreferencedWorkFiles();
    EXPECT_TRUE(workFilesGone());
    EXPECT_TRUE(sourcesKept());
    spinUntil([&] { return state->sessionTasks().empty(); }, 2s);
}

TEST_F(WorkspaceReset, TheInsertChainSurvivesOnlyWhenTheSettingAsks) {
    auto defaults = TarvelloTestEnvironment::defaults();
    for (bool keep : {true, false}) {
        SCOPED_TRACE(keep);
        auto store = std::make_shared<InsertsStore>();
        store->reset();
        const InsertsWorkspace standard = store->workspace;
        store->workspace.bID = "second chain";
        store->workspace.a.enabled = !standard.a.enabled;
        const InsertsWorkspace edited = store->workspace;
        state->insertsStore.set(store);
        defaults->set("insert.keepOnReset", keep);
        state->resetWorkspace();
        // A fresh chain has fresh identifiers; its content is what counts.
        const InsertsWorkspace& expected = keep ? edited : standard;
        if (keep)
            EXPECT_EQ(store->workspace.bID, edited.bID);
        else
            EXPECT_NE(store->workspace.bID, edited.bID);
        EXPECT_EQ(store->workspace.a.enabled, expected.a.enabled);
        EXPECT_EQ(store->workspace.a.slots.size(), expected.a.slots.size());
    }
    defaults->remove("insert.keepOnReset");
}

}  // namespace
}  // namespace tarvello
