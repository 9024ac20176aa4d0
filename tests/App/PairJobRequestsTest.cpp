#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <QCoro/QCoroFuture>

#include "AudioSubmissionTestSupport.h"
#include "Tarvello/Jobs/Manager/AsyncBridge.h"
#include "Platform/Files/FileOps.h"
#include "Tarvello/App/OutputLocation/OutputLocationStore.h"

namespace tarvello {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::SubmissionFixture;
using Pairs = std::vector<MatchPair>;
using PairSet = AppState::PairSet;

class PairJobsNoFolderPanel : public FolderPanel {
public:
    QCoro::Task<std::optional<fs::path>> chooseFolder(QString) override { co_return std::nullopt; }
};

class PairJobRequests : public SubmissionFixture {
protected:
    void SetUp() override {
        SubmissionFixture::SetUp();
        // A matching run would rebuild the pairs; these tests set them themselves.
        state->hooks.resolveDeduzEzuru = [this](AppState&) { ++resolves; };
    }
    // Pictures and mixes listed, each mix matched to the picture of the same index.
    Pairs listPairs(const std::vector<fs::path>& pictures, const std::vector<fs::path>& mixes) {
        std::vector<MediaFile> videos;
        for (const auto& url : pictures) videos.push_back(MediaInspector::inspect(url, MediaKind::video));
        state->deduzEzuruVideos.set(std::move(videos));
        listAudio(mixes);
        Pairs pairs;
        for (std::size_t i = 0; i < mixes.size(); ++i) pairs.push_back({mixes[i], pictures[i]});
        MatchResult result;
        result.pairs = pairs;
        state->deduzEzuruResult.set(result);
        return pairs;
    }
    fs::path picture(const std::string& name) {
        testing::FixtureRecipe recipe = testing::pictureRecipe("mpeg4");
        recipe.videoFrames = 25;
        return make(name, recipe);
    }
    TaskHandlePtr onlySessionTask() const {
        return state->sessionTasks().size() == 1 ? state->sessionTasks().begin()->second : nullptr;
    }
    std::vector<fs::path> jobSources() const {
        std::vector<fs::path> sources;
        for (const JobPtr& job : state->jobManager().jobs())
            if (job->sourceAudioURL()) sources.push_back(*job->sourceAudioURL());
        return sources;
    }

    int resolves = 0;
};

TEST_F(PairJobRequests, UnavailableOutputFolderReleasesThePairsAndItsRetryQueuesThem) {
    const std::string suite = "de.morvane.Tarvello.tests.pairjobs.output." + makeUUIDString();
    OutputLocationStore store(Defaults::suite(suite), std::make_shared<PairJobsNoFolderPanel>(),
                              FolderAccess{[](const fs::path&) { return true; }, [](const fs::path&) {}});
    fs::create_directories(dir / "Deliveries");
    store.setCustomFolder(dir / "Deliveries");
    fs::remove_all(dir / "Deliveries");
    state->useOutputLocationStore(store);
    // The second mix runs half a second past its picture.
    const Pairs pairs =
        listPairs({picture("one.mov"), picture("two.mov")}, {audio("mix a.wav"), audio("spot_v2.wav", 2, 72000)});
    // The first picture serves several mixes; the second pair was made by version automation.
    state->oneToManyDeduzEzuruPairs.set({pairs[0]});
    state->versionAutomationDeduzEzuruPairs.set({pairs[1]});

    state->deduzEzuruPairsPreparing.set({pairs.begin(), pairs.end()});
    state->enqueueDeduzEzuruPairJob(pairs, {{pairs[1], LengthResolution::extendWithBlack()}});
    EXPECT_TRUE(state->showOutputFolderAlert());
    EXPECT_TRUE(state->deduzEzuruPairsPreparing().empty());
    EXPECT_TRUE(state->sessionTasks().empty());

    // The retry may prepare and hand on both pairs before it returns when the
    // lanes are quick, so what it took up is seen as it happens.
    struct Seen {
        AppState& state;
        PairSet pairs;
        ~Seen() { state.deduzEzuruPairsPreparing.setHook({}); }
    } seen{*state, {}};
    PairSet& takenUp = seen.pairs;
    state->deduzEzuruPairsPreparing.setHook([&] {
        if (state->deduzEzuruPairsPreparing().size() > takenUp.size()) takenUp = state->deduzEzuruPairsPreparing();
    });
    state->useOriginalLocationOnceAndRetry();
    EXPECT_EQ(takenUp, PairSet(pairs.begin(), pairs.end()));
    ASSERT_TRUE(testing::spinUntil(
        [&] { return state->jobManager().jobs().size() == 2 && jobsEnded() && state->sessionTasks().empty(); }, 120s));
    // Queued in the order of the request, the answer on its own pair only.
    EXPECT_EQ(jobSources(), (std::vector<fs::path>{pairs[0].audioURL, pairs[1].audioURL}));
    EXPECT_FALSE(state->jobManager().jobs()[0]->lengthResolution());
    EXPECT_EQ(state->jobManager().jobs()[1]->lengthResolution(), LengthResolution::extendWithBlack());
    // Named after picture and mix, and after the picture alone (its only pair: no version token).
    const std::string named = state->jobManager().jobs()[0]->outputURL().stem().string();
    EXPECT_NE(named.find("one"), std::string::npos) << named;
    EXPECT_NE(named.find("mix a"), std::string::npos) << named;
    EXPECT_EQ(state->jobManager().jobs()[1]->outputURL().stem().string().rfind("two", 0), 0u)
        << state->jobManager().jobs()[1]->outputURL();
    EXPECT_EQ(state->deduzEzuruProcessedPairs(), PairSet(pairs.begin(), pairs.end()));
    EXPECT_EQ(state->deduzEzuruSettledPairs(), pairs);
    EXPECT_EQ(state->processedAudioURLs(), (AppState::PathSet{pairs[0].audioURL, pairs[1].audioURL}));
    EXPECT_TRUE(state->deduzEzuruPairsPreparing().empty());
    // A matching run follows the queued jobs (its wait never ends here: the
    // fixture's timers do not fire).
    EXPECT_TRUE(state->deduzEzuruResolveDebounce());

    // Processed pairs are released and requested again by nobody.
    state->deduzEzuruPairsPreparing.set({pairs[0]});
    state->enqueueDeduzEzuruPairJob({pairs[0]}, {});
    EXPECT_TRUE(state->deduzEzuruPairsPreparing().empty());
    EXPECT_TRUE(state->sessionTasks().empty());
    EXPECT_EQ(state->jobManager().jobs().size(), 2u);
    state->jobManager().reset();
    Defaults::removeSuite(suite);
}

// A matched 5.1 mix goes into its picture as Lo/Ro stereo like any other: the
// request waits for the note, its pairs held, and Cancel gives them back.
TEST_F(PairJobRequests, AMultichannelMixIsNotedBeforeItsPairIsQueued) {
    const Pairs pairs = listPairs({picture("one.mov"), picture("two.mov")}, {audio("stereo.wav"), audio("mix51.wav", 6)});
    state->enqueueDeduzEzuruPairJob(pairs, {});
    ASSERT_TRUE(state->multichannelFoldPairs());
    EXPECT_EQ(state->multichannelFoldMixes(), std::vector<fs::path>{pairs[1].audioURL});
    EXPECT_EQ(state->deduzEzuruPairsPreparing(), PairSet(pairs.begin(), pairs.end()));
    EXPECT_TRUE(state->sessionTasks().empty());
    state->resolveMultichannelFoldNote(false);
    EXPECT_FALSE(state->multichannelFoldPairs());
    EXPECT_TRUE(state->deduzEzuruPairsPreparing().empty());
    EXPECT_TRUE(state->jobManager().jobs().empty());

    state->enqueueDeduzEzuruPairJob(pairs, {});
    ASSERT_TRUE(state->multichannelFoldPending());
    state->resolveMultichannelFoldNote(true);
    ASSERT_TRUE(testing::spinUntil(
        [&] { return state->jobManager().jobs().size() == 2 && jobsEnded() && state->sessionTasks().empty(); }, 120s));
    EXPECT_EQ(jobSources(), (std::vector<fs::path>{pairs[0].audioURL, pairs[1].audioURL}));
    const fs::path folded = state->jobManager().jobs()[1]->outputURL();
    ASSERT_TRUE(fs::exists(folded)) << folded;
    EXPECT_EQ(testing::streamField(testing::probeMedia(folded), "audio", 0, "channels"), "2");
    // Stereo pairs alone are queued at once.
    const Pairs again = listPairs({picture("three.mov")}, {audio("more.wav")});
    state->enqueueDeduzEzuruPairJob(again, {});
    EXPECT_FALSE(state->multichannelFoldPending());
    ASSERT_TRUE(testing::spinUntil([&] { return state->sessionTasks().empty() && jobsEnded(); }, 120s));
}

TEST_F(PairJobRequests, APairUnassignedByHandAfterTheRequestStaysUnprocessedAndTheOthersGoOn) {
    // The request is held in its offset refinement, past its first look at the
    // pairs, so the unassignment lands while it is under way however the
    // machine schedules its background steps.
    std::atomic<bool> refining{false}, release{false};
    state->refineStartOffset = [&](const fs::path&, const fs::path&, double coarse, std::stop_token stop) {
        refining = true;
        for (int waited = 0; !release && !stop.stop_requested() && waited < 120'000; ++waited)
            std::this_thread::sleep_for(1ms);
        return coarse;
    };
    const Pairs pairs = listPairs({picture("one.mov"), picture("two.mov")}, {audio("a.wav"), audio("b.wav")});
    MatchResult result = *state->deduzEzuruResult();
    result.pairAudioOffsets = {{pairs[0], 0.5}};
    state->deduzEzuruResult.set(result);
    state->enqueueDeduzEzuruPairJob(pairs, {});
    ASSERT_TRUE(testing::spinUntil([&] { return refining.load(); }, 120s));
    state->deduzEzuruManuallyUnassignedAudio.set({pairs[0].audioURL});
    release = true;
    ASSERT_TRUE(testing::spinUntil([&] { return state->sessionTasks().empty() && jobsEnded(); }, 120s));
    EXPECT_EQ(jobSources(), std::vector<fs::path>{pairs[1].audioURL});
    EXPECT_EQ(state->deduzEzuruProcessedPairs(), PairSet{pairs[1]});
    EXPECT_TRUE(state->deduzEzuruPairsPreparing().empty());
}

// A reset at either await of the job start: nothing of the new workspace is touched.
TEST_F(PairJobRequests, AResetDuringTheJobStartStopsItAndLeavesTheNewWorkspaceAlone) {
    std::atomic<bool> refining{false}, release{false};
    state->refineStartOffset = [&](const fs::path&, const fs::path&, double coarse, std::stop_token) {
        refining = true;
        while (!release) std::this_thread::sleep_for(1ms);
        return coarse;
    };
    const fs::path one = picture("one.mov"), two = picture("two.mov");
    const fs::path a = audio("a.wav"), b = audio("b.wav");
    enum class Await { capture, refinement, jobRequest };
    for (const Await at : {Await::capture, Await::refinement, Await::jobRequest}) {
        SCOPED_TRACE(static_cast<int>(at));
        const bool atRefinement = at == Await::refinement;
        refining = false;
        release = false;
        state->extractionSeams.captureRenderConfiguration = nullptr;
        if (at == Await::capture)
            state->extractionSeams.captureRenderConfiguration = [&](InsertsConfig chain) -> QCoro::Task<InsertsConfig> {
                auto waiting = AsyncBridge::inBackground([&] {
                    while (!release) std::this_thread::sleep_for(1ms);
                    return true;
                });
                co_await waiting;
                co_return chain;
            };
        const Pairs pairs = listPairs({one, two}, {a, b});
        if (atRefinement) {
            MatchResult result = *state->deduzEzuruResult();
            result.pairAudioOffsets = {{pairs[0], 0.5}};
            state->deduzEzuruResult.set(result);
        }
        state->enqueueDeduzEzuruPairJob(pairs, {});
        const TaskHandlePtr task = onlySessionTask();
        ASSERT_TRUE(task);
        if (atRefinement) { ASSERT_TRUE(testing::spinUntil([&] { return refining.load(); }, 30s)); }
        state->resetWorkspace();
        const MatchPair marker{a, one};
        state->deduzEzuruPairsPreparing.set({marker});
        release = true;
        ASSERT_TRUE(testing::spinUntil([&] { return task->isFinished(); }, 60s));
        EXPECT_EQ(state->deduzEzuruPairsPreparing(), PairSet{marker});
        EXPECT_TRUE(state->deduzEzuruProcessedPairs().empty());
        EXPECT_TRUE(state->processedAudioURLs().empty());
        EXPECT_TRUE(state->jobManager().jobs().empty());
        EXPECT_EQ(resolves, 0);
        EXPECT_FALSE(state->deduzEzuruResolveDebounce()) << "no matching run asked for by the stopped start";
        state->deduzEzuruPairsPreparing.set({});
    }
}

}  // namespace
}  // namespace tarvello
