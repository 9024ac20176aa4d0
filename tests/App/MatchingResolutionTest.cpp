// Matching follows every change: requests are debounced and served one at a
// time, the engine runs on a worker with copies, and an answer built from
// inputs that changed meanwhile is dropped and the resolution runs again.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "AppStateTestFixture.h"
#include "ManualTimers.h"
#include "MediaRowsTestSupport.h"
#include "Platform/Defaults/Defaults.h"
#include "Platform/Localization/Localization.h"
#include "Tarvello/Foundation/Workspace/TestIsolation.h"
#include "support/MediaFixtures.h"
#include "support/QtTestApplication.h"
#include "support/TempDir.h"

namespace tarvello {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::audioMedia;
using testing::listedURLs;
using testing::makeState;
using testing::ManualTimers;
using testing::mediaFile;
using testing::spinUntil;

// The defaults outlive a test's state, so TearDown removes this key for the next test.
constexpr const char* toleranceKey = "check.lengthDifferenceTolerance.quarterFrames";

// Real files (missing inputs are looked for on disk), steered engine and probes, hand-fired timers.
class MatchingResolutionTest : public ::testing::Test {
protected:
    // One test also calls this by hand to get a fresh state. The fixture's records, counters and
    // gate aren't reset here, so such a test compares with the counts it took before.
    void SetUp() override {
        setLanguageOverride("en");
        state = makeState();
        state->singleShotTimer = timers.timer();
        // Each run is recorded first, then counted in entered, and only then held at the gate.
        // Once a test sees entered rise, the run's inputs are in runs and its answer is still to
        // come, which is the moment to change something.
        state->matchingEngine = [this](const AppState::MatchingRun& run) {
            {
                // Runs arrive on a worker while the test reads them. The lock ends before the
                // gate, or runCount() would block for as long as a run is held.
                std::lock_guard lock(mutex);
                engineThreads.push_back(std::this_thread::get_id());
                runs.push_back(run);
            }
            ++entered;
            if (gated) {
                std::unique_lock lock(permitMutex);
                // The wait ends after 10 s even without a permit, so a failed test can't hang its
                // worker for good. Only a permit that exists is used up.
                permitGiven.wait_for(lock, 10s, [&] { return permits > 0 || !gated; });
                if (permits > 0) --permits;
            }
            // Without a prepared answer the real engine decides.
            return answer ? answer(run) : AppState::runMatchingEngine(run);
        };
        // The probes note which file was asked for and report no measurement, so tests can check
        // what is probed without decoding media.
        state->probeMeasurements.signature = [this](const fs::path& url, std::stop_token) {
            std::lock_guard lock(mutex);
            signatureProbes.push_back(url);
            return std::optional<AudioTemporalSignature>();
        };
        state->probeMeasurements.fingerprint = [this](const fs::path& url, std::stop_token) {
            std::lock_guard lock(mutex);
            fingerprintProbes.push_back(url);
            return std::optional<AudioSpectralFingerprint>();
        };
        state->probeMeasurements.slateTextActive = [] { return true; };
        state->probeMeasurements.slateText = [this](const fs::path& url, std::stop_token) {
            std::lock_guard lock(mutex);
            slateProbes.push_back(url);
            return std::optional<VisualSlateEvidence>();
        };
        // Records the pairs handed on instead of starting jobs; each call adds one entry, so the
        // size of started is the number of handovers.
        state->hooks.startDeduzEzuruPairs = [this](AppState&, const std::vector<MatchPair>& pairs) {
            started.push_back(pairs);
        };
    }
    // The gate opens first, because a held engine run would keep the tasks from settling. The
    // state goes before the defaults and the language are put back.
    void TearDown() override {
        open();
        testing::settleSessionTasks(*state);
        // A loop on its pause counts as at rest: its timer fires only by hand, so waiting for the
        // loop itself to end could last until the timeout.
        spinUntil([&] { return !state->deduzEzuruResolveInFlight() || timers.waiting(120ms) > 0; });
        state.reset();
        for (const char* key : {toleranceKey, "match.automaticallyAssignVersions", "quickdrop.onlyDecisivePairs"})
            TarvelloTestEnvironment::defaults()->remove(key);
        setLanguageOverride("");
    }

    // Writes the name as the content, so that the file exists on disk and files of different names
    // differ.
    fs::path file(const std::string& name) {
        const fs::path path = dir / name;
        testing::writeText(path, name);
        return path;
    }
    // Lists the files with their edges measured, so no analysis starts on its own.
    void list(const std::vector<fs::path>& videos, const std::vector<fs::path>& audio) {
        // Replaces the whole lists and edge maps rather than adding to them, so a second call
        // drops the files it doesn't name.
        std::vector<MediaFile> v, a;
        std::map<fs::path, EdgeTrims> videoEdges, audioEdges;
        for (const auto& url : videos) {
            v.push_back(mediaFile(url, 25.0));
            videoEdges[url] = EdgeTrims{};
        }
        for (const auto& url : audio) {
            a.push_back(audioMedia(url));
            audioEdges[url] = EdgeTrims{};
        }
        // The edges go in before the lists; the other way round, the files would for a moment be
        // listed without measured edges.
        state->videoEdgeTrims.set(videoEdges);
        state->audioEdgeTrims.set(audioEdges);
        state->deduzEzuruVideos.set(std::move(v));
        state->audioFiles.set(std::move(a));
    }
    // A closed gate holds every engine run until a permit lets one through.
    void close() { gated = true; }
    void open() {
        {
            // The flag changes under the mutex of the waiting run, so the change can't fall
            // between its check and its sleep and be missed.
            std::lock_guard lock(permitMutex);
            gated = false;
        }
        permitGiven.notify_all();
    }
    void permit() {
        {
            // Permits add up: one given while no run is waiting lets the next one through at once.
            std::lock_guard lock(permitMutex);
            ++permits;
        }
        permitGiven.notify_all();
    }
    // Waits for the running pass to end: with the next one waiting on its pause, or the loop over.
    bool passEnds() {
        return spinUntil([&] { return timers.waiting(120ms) > 0 || !state->deduzEzuruResolveInFlight(); });
    }
    std::size_t runCount() {
        std::lock_guard lock(mutex);
        return runs.size();
    }

    testing::TempDir dir;
    ManualTimers timers;
    // The engine and the probes use the mutexes declared below, which would be destroyed before
    // this member. TearDown therefore resets the state while they still exist.
    std::unique_ptr<AppState> state;
    std::mutex mutex;
    std::vector<AppState::MatchingRun> runs;
    std::vector<std::thread::id> engineThreads;
    std::vector<fs::path> signatureProbes, fingerprintProbes, slateProbes;
    std::vector<std::vector<MatchPair>> started;
    // Counts engine runs over the whole test, across a state that is replaced in between.
    std::atomic<int> entered{0};
    std::atomic<bool> gated{false};
    std::mutex permitMutex;
    std::condition_variable permitGiven;
    int permits = 0;
    // Empty means the real engine. A test sets this to give the result itself, and may look at the
    // run's inputs to do so.
    std::function<MatchResult(const AppState::MatchingRun&)> answer;
};

TEST_F(MatchingResolutionTest, ABurstOfRequestsYieldsOneResolutionOffTheMainThread) {
    const fs::path a = file("Harbour.mov"), b = file("Meadow.mov"), mixA = file("Harbour mix.wav");
    list({a, b}, {mixA});
    // Ten requests without a timer firing in between leave one 180 ms timer waiting and, further
    // down, one engine run.
    for (int i = 0; i < 10; ++i) state->scheduleDeduzEzuruResolve();
    EXPECT_EQ(timers.waiting(180ms), 1u) << "each request replaces the waiting one";
    EXPECT_TRUE(state->waitsForMatching());
    EXPECT_EQ(state->startDisabledReason(), std::optional<std::string>("start.disabled.matching"));

    timers.fire(180ms);
    ASSERT_TRUE(passEnds());
    EXPECT_FALSE(state->deduzEzuruResolveInFlight());
    ASSERT_EQ(runCount(), 1u);
    EXPECT_NE(engineThreads[0], std::this_thread::get_id()) << "the engine runs on a worker";
    ASSERT_TRUE(state->deduzEzuruResult());
    EXPECT_EQ(state->deduzEzuruResult()->pairs, (std::vector<MatchPair>{{mixA, a}}));
    EXPECT_EQ(state->deduzEzuruResult()->videosWithoutAudio, std::vector<fs::path>{b});
    EXPECT_FALSE(state->waitsForMatching());
    EXPECT_FALSE(state->notice()) << "matching says nothing while it works";

    // With no matching pictures, requests change nothing.
    state->deduzEzuruVideos.set({});
    // Both ways in are tried, the debounced request and the direct start; neither may leave a
    // timer or a loop behind.
    state->scheduleDeduzEzuruResolve();
    state->startDeduzEzuruResolve();
    EXPECT_EQ(timers.waiting(180ms), 0u);
    EXPECT_FALSE(state->deduzEzuruResolveInFlight());
}

// A landed load waits out the debounce while others are still loading; the
// last one of a drop has nothing to wait for, and its pass starts at once.
TEST_F(MatchingResolutionTest, TheLastLoadOfADropAsksForItsPassAtOnce) {
    const fs::path picture = file("Harbour.mov"), first = file("Harbour mix.wav"), second = file("Meadow mix.wav");
    list({picture}, {});
    state->audioFiles.set({audioMedia(first, true), audioMedia(second, true)});
    // Stands in for a finished load: the listed entry's id and the current session go with the
    // loaded file, and the flush puts it into the list at once.
    const auto land = [&](std::size_t row) {
        const MediaFile listed = state->audioFiles()[row];
        state->takeLoadedAudio(state->sessionID(), listed.id(), audioMedia(listed.url()));
        state->flushLoadedAudio();
    };
    land(0);
    EXPECT_EQ(timers.waiting(180ms), 1u) << "another file is still loading";
    EXPECT_EQ(timers.waiting(0ms), 0u);
    // With no row left loading, the request moves from the 180 ms timer to one of 0 ms; the
    // earlier timer must be gone, or a second pass would follow.
    land(1);
    EXPECT_EQ(timers.waiting(0ms), 1u) << "the last load waits out the debounce";
    EXPECT_EQ(timers.waiting(180ms), 0u);
    timers.fire(0ms);
    ASSERT_TRUE(passEnds());
    EXPECT_EQ(runCount(), 1u);

    // Brings the loop to its end if it is on its pause. While a loop runs, a request is only
    // queued and sets no debounce timer, so the drop below would have nothing to show.
    timers.fire(120ms);
    ASSERT_TRUE(spinUntil([&] { return !state->deduzEzuruResolveInFlight(); }));

    // The files of a drop, inspected together, land as one.
    const fs::path dropped = dir / "Dropped mix.wav";
    // This file is really inspected, so it has to be a readable wave file: 8000 samples of
    // silence.
    testing::writePCMWav(dropped, 8000, 1, 16, std::vector<std::int32_t>(8000));
    state->loadDeduzEzuruVideos({}, {dropped});
    // Waits for either timer, so that a load that takes the debounce fails at the check below and
    // not by a timeout.
    ASSERT_TRUE(spinUntil([&] { return timers.waiting(0ms) > 0 || timers.waiting(180ms) > 0; }));
    EXPECT_EQ(timers.waiting(0ms), 1u) << "the drop's load waits out the debounce";
}

TEST_F(MatchingResolutionTest, RequestsDuringARunQueueExactlyOneMoreAndAStreamStopsAfterSixtyFourRuns) {
    const fs::path a = file("Spot A.mov"), b = file("Spot B.mov"), mix = file("Spot A mix.wav");
    list({a, b}, {mix});
    close();
    state->startDeduzEzuruResolve();
    ASSERT_TRUE(spinUntil([&] { return entered == 1; }));
    // Three requests during a held run set one mark, not three: the first run and one more make
    // the two runs counted below.
    for (int i = 0; i < 3; ++i) state->scheduleDeduzEzuruResolve();
    EXPECT_TRUE(state->deduzEzuruResolveQueued());
    EXPECT_FALSE(state->deduzEzuruResolveDebounce()) << "no debounce while a loop runs";
    open();
    ASSERT_TRUE(passEnds());
    EXPECT_EQ(timers.waiting(120ms), 1u);
    timers.fire(120ms);
    ASSERT_TRUE(passEnds());
    EXPECT_EQ(runCount(), 2u);
    EXPECT_FALSE(state->deduzEzuruResolveInFlight());
    EXPECT_EQ(timers.waiting(120ms), 0u);

    // A request in every run: the loop ends after 64 runs and the last request waits.
    const std::size_t before = runCount();
    close();
    state->startDeduzEzuruResolve();
    // Each round waits until its run is held, makes a request during it, lets that one run through
    // and ends the pause. The bound of 70 lies above the limit of 64, so a loop that fails to stop
    // shows up as a higher count.
    for (std::size_t pass = 1; pass <= 70 && state->deduzEzuruResolveInFlight(); ++pass) {
        ASSERT_TRUE(spinUntil([&] { return runCount() - before == pass; }));
        state->scheduleDeduzEzuruResolve();
        permit();
        ASSERT_TRUE(passEnds());
        timers.fire(120ms);
    }
    // The gate has to be open before the last part, or the run started there would be held.
    open();
    EXPECT_EQ(runCount() - before, 64u);
    EXPECT_FALSE(state->deduzEzuruResolveInFlight());
    EXPECT_TRUE(state->deduzEzuruResolveQueued());
    // The next request starts a new loop.
    state->scheduleDeduzEzuruResolve();
    // The ended loop took no timer along, so this request goes through the debounce again. Its run
    // is number 65, and it also answers the request left from round 64.
    timers.fire(180ms);
    ASSERT_TRUE(passEnds());
    EXPECT_EQ(runCount() - before, 65u);
    EXPECT_FALSE(state->deduzEzuruResolveQueued());
}

TEST_F(MatchingResolutionTest, AnAnswerFromChangedInputsIsDroppedAndMatchingRunsAgain) {
    const fs::path a = file("Spot A.mov"), b = file("Spot B.mov"), mix = file("Spot A mix.wav");
    // stale says whether the change must cost the running pass its answer.
    struct Case {
        const char* name;
        std::function<void(AppState&)> change;
        bool stale;
    };
    auto defaults = TarvelloTestEnvironment::defaults();
    const std::vector<Case> cases{
        {"a signature stored meanwhile",
         [&](AppState& s) { s.audioSignatures.set({{mix, AudioTemporalSignature{0.5, std::vector<double>(12, 0.1)}}}); },
         true},
        {"a pair the user refused", [&](AppState& s) { s.deduzEzuruRejectedPairs.set({{mix, b}}); }, true},
        {"the tolerance from 0 to 1", [&](AppState&) { defaults->set(toleranceKey, std::int64_t{1}); }, true},
        {"the tolerance from 1200 to 999, the same once clamped",
         [&](AppState&) { defaults->set(toleranceKey, std::int64_t{999}); }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The starting tolerance is taken from the case's name: 1200 if the name contains that
        // number, otherwise 0. Rewording the name of the last case would change what it tests.
        defaults->set(toleranceKey, std::string(c.name).find("1200") != std::string::npos ? std::int64_t{1200}
                                                                                           : std::int64_t{0});
        // Tasks are settled before the state goes, and SetUp then builds a new one, so no result
        // or queued request of one case reaches the next.
        testing::settleSessionTasks(*state);
        state.reset();
        SetUp();
        list({a, b}, {mix});
        close();
        // The counter runs on from case to case, so each case counts from here: one run for a kept
        // answer, two when the first is dropped.
        const int before = entered;
        state->startDeduzEzuruResolve();
        ASSERT_TRUE(spinUntil([&] { return entered == before + 1; }));
        // The engine already holds its copies here, so the change reaches the state but not the
        // run. 1200 and 999 clamp to the same tolerance, which is why that answer is still good.
        c.change(*state);
        open();
        ASSERT_TRUE(passEnds());
        EXPECT_EQ(state->deduzEzuruResult().has_value(), !c.stale);
        EXPECT_EQ(state->deduzEzuruResolveQueued(), c.stale);
        if (!c.stale) continue;
        timers.fire(120ms);
        ASSERT_TRUE(passEnds());
        EXPECT_TRUE(state->deduzEzuruResult()) << "the run on the new inputs is kept";
        EXPECT_EQ(entered, before + 2);
    }
}

TEST_F(MatchingResolutionTest, AResetAtAnAwaitLeavesNothingBehind) {
    const fs::path a = file("Spot A.mov"), b = file("Spot B.mov"), mix = file("Spot A mix.wav");
    // Before the missing inputs are looked for, and while the engine runs.
    for (const bool atEngine : {false, true}) {
        SCOPED_TRACE(atEngine ? "at the engine" : "at the missing inputs");
        list({a, b}, {mix});
        if (atEngine) close();
        const int before = entered;
        state->startDeduzEzuruResolve();
        if (atEngine) { ASSERT_TRUE(spinUntil([&] { return entered == before + 1; })); }
        // The reset comes before the gate opens, so in the second round the engine's answer
        // arrives in a workspace that is already empty.
        state->resetWorkspace();
        open();
        ASSERT_TRUE(spinUntil([&] { return !state->deduzEzuruResolveInFlight(); }));
        testing::settleSessionTasks(*state);
        EXPECT_FALSE(state->deduzEzuruResult());
        EXPECT_FALSE(state->deduzEzuruResolveQueued());
        // A waiting pause would mean that the loop had outlived the reset.
        EXPECT_EQ(timers.waiting(120ms), 0u);
        EXPECT_TRUE(state->deduzEzuruVideos().empty());
        EXPECT_TRUE(state->inputBookmarks().empty());
    }
}

TEST_F(MatchingResolutionTest, AMovedPictureIsFollowedAndADeletedOneNamed) {
    const fs::path a = file("Spot A.mov"), b = file("Spot B.mov"), gone = file("Spot C.mov"),
                   mix = file("Spot A mix.wav");
    list({a, b, gone}, {mix});
    state->startDeduzEzuruResolve();
    ASSERT_TRUE(passEnds());
    // The bookmarks must be complete before the files are moved, since a moved file is found again
    // through its bookmark.
    ASSERT_TRUE(spinUntil([&] { return !state->inputBookmarkHarvestInFlight(); }));
    // Three pictures and one mix make four.
    ASSERT_EQ(state->inputBookmarks().size(), 4u) << "the resolution bookmarks its inputs";

    fs::create_directories(dir / "moved");
    const fs::path moved = dir / "moved" / "Spot A.mov";
    // Moved and deleted behind the state's back, so only the next resolution can notice it.
    fs::rename(a, moved);
    fs::remove(gone);
    state->startDeduzEzuruResolve();
    ASSERT_TRUE(spinUntil([&] { return state->notice().has_value(); }));
    EXPECT_EQ(*state->notice(), QString::fromStdString(localizedFormat("notice.deduzEzuru.fileMissing", {"Spot C.mov"})));
    const auto listed = listedURLs(state->deduzEzuruVideos());
    // The moved picture takes the place of its old entry: it is listed once and its old path not
    // at all.
    EXPECT_EQ(std::count(listed.begin(), listed.end(), moved), 1);
    EXPECT_EQ(std::count(listed.begin(), listed.end(), gone), 0);
    EXPECT_EQ(std::count(listed.begin(), listed.end(), a), 0);
}

TEST_F(MatchingResolutionTest, TheStoredResultCarriesTheUsersPairsStartsProbesAndHandsReadyPairsOn) {
    const fs::path a = file("A.mov"), b = file("B.mov"), c = file("C.mov"), d = file("D.mov"), e = file("E.mov");
    const fs::path sure = file("a.wav"), unsure = file("b.wav"), plain = file("c.wav"), done = file("d.wav"),
                   settledMix = file("e.wav"), open = file("open.wav"), unassigned = file("x.wav"),
                   removedMix = dir / "removed.wav";
    // removed.wav is neither written nor listed, so whatever refers to it below has to be pruned
    // by the resolution.
    list({a, b, c, d, e}, {sure, unsure, plain, done, settledMix, open, unassigned});
    state->deduzEzuruSettledPairs.set({{settledMix, e}, {removedMix, e}});
    state->oneToManyDeduzEzuruPairs.set({{removedMix, e}});
    state->versionAutomationDeduzEzuruPairs.set({{removedMix, a}});
    state->deduzEzuruManuallyUnassignedAudio.set({unassigned, removedMix});
    state->deduzEzuruProcessedPairs.set({{done, d}});
    state->isMiniModeActive.set(true);
    TarvelloTestEnvironment::defaults()->set("quickdrop.onlyDecisivePairs", true);
    TarvelloTestEnvironment::defaults()->set("match.automaticallyAssignVersions", true);
    // Two pairs get a confidence; c.wav and d.wav get none, which the check of the started pairs
    // relies on.
    answer = [&](const AppState::MatchingRun&) {
        MatchResult result;
        result.pairs = {{sure, a}, {unsure, b}, {plain, c}, {done, d}};
        result.pairConfidence = {{{sure, a}, MatchConfidence::high}, {{unsure, b}, MatchConfidence::medium}};
        result.unmatchedAudio = {UnmatchedAudio{open, UnmatchedReason{UnmatchedReason::Ambiguous{{a, b}}}, {}, {}, {}}};
        return result;
    };
    state->startDeduzEzuruResolve();
    ASSERT_TRUE(passEnds());

    ASSERT_EQ(runCount(), 1u);
    const AppState::MatchingRun& run = runs[0];
    EXPECT_EQ(run.settledPairs, (std::vector<MatchPair>{{settledMix, e}})) << "pairs of removed files are pruned";
    // Seven files are listed and one is unassigned, which leaves six. The settled mix is still
    // among them.
    EXPECT_EQ(run.audios.size(), 6u) << "the unassigned file is no input";
    EXPECT_EQ(run.videos.size(), 5u) << "with version assignment the settled picture takes part";
    EXPECT_TRUE(state->oneToManyDeduzEzuruPairs().empty());
    EXPECT_EQ(state->deduzEzuruManuallyUnassignedAudio(), AppState::PathSet{unassigned});

    const MatchResult& stored = *state->deduzEzuruResult();
    // The engine's four pairs keep their order and the settled pair follows, although the engine
    // didn't return it.
    EXPECT_EQ(stored.pairs,
              (std::vector<MatchPair>{{sure, a}, {unsure, b}, {plain, c}, {done, d}, {settledMix, e}}));
    ASSERT_EQ(stored.unmatchedAudio.size(), 2u);
    EXPECT_EQ(stored.unmatchedAudio[1].audioURL, unassigned);
    EXPECT_EQ(stored.unmatchedAudio[1].reason, UnmatchedReason{UnmatchedReason::ManuallyUnassigned{}});
    // Each new pair's files occur once: all are version-automation pairs.
    EXPECT_EQ(state->versionAutomationDeduzEzuruPairs(),
              (AppState::PairSet{{sure, a}, {unsure, b}, {plain, c}, {done, d}}));

    // Only decisive, unprocessed pairs go to the job start, settled ones included.
    ASSERT_EQ(started.size(), 1u);
    // b.wav is left out for its medium confidence and d.wav because its pair is already processed.
    // c.wav has no confidence entry and still counts as decisive.
    EXPECT_EQ(started[0], (std::vector<MatchPair>{{sure, a}, {plain, c}, {settledMix, e}}));
    // The open file and its candidates are probed for more evidence.
    const auto probed = [&](const std::vector<fs::path>& urls, const fs::path& url) {
        // Exactly one probe for each file is expected; a repeated one would fail here too. The
        // lock is needed because the probes may still be adding to these lists.
        std::lock_guard lock(mutex);
        return std::count(urls.begin(), urls.end(), url) == 1;
    };
    EXPECT_TRUE(spinUntil([&] { return probed(signatureProbes, open) && probed(fingerprintProbes, open); }));
    EXPECT_TRUE(spinUntil([&] { return probed(slateProbes, a) && probed(slateProbes, b); }));
}

// Quick drop lays in every ready pair as it comes, but never one whose own
// evidence speaks against it, and says which it left out: in the main window
// at once, from the quick-drop window once it has sent the user there; told,
// the pair no longer keeps the quick-drop window away. A pause keeps the pair
// on its picture, still in doubt, without settling it.
TEST_F(MatchingResolutionTest, QuickDropLaysNoPairInDoubtSaysSoAndAPauseKeepsItAsItIs) {
    const fs::path a = file("A.mov"), b = file("B.mov");
    const fs::path sure = file("a.wav"), doubtful = file("b.wav");
    list({a, b}, {sure, doubtful});
    // A conflict in the pair's own evidence is what puts it in doubt here; the medium confidence
    // set below isn't what the test is about.
    const MatchEvidence against{MatchEvidenceKind::selection, MatchEvidenceState::conflicts, "carries the sound of a.wav", false};
    answer = [&](const AppState::MatchingRun&) {
        MatchResult result;
        result.pairs = {{sure, a}, {doubtful, b}};
        result.pairConfidence = {{{sure, a}, MatchConfidence::high}, {{doubtful, b}, MatchConfidence::medium}};
        result.pairEvidence[{doubtful, b}] = {against};
        return result;
    };
    const std::string told =
        localizedFormat("quickDrop.pairsInDoubt.leftOut", {localizedFormat("check.pairsInDoubt.pair", {"b.wav", "B.mov"})});
    // Both rounds use one state, so the told pairs, the notice and the recorded starts are cleared
    // first. Otherwise the second round would find the pair already told and see no notice.
    for (const bool mini : {true, false}) {
        SCOPED_TRACE(mini ? "quick-drop window" : "main window");
        state->quickDropToldPairs.set({});
        state->notice.set(std::nullopt);
        started.clear();
        state->isMiniModeActive.set(mini);
        TarvelloTestEnvironment::defaults()->set("quickdrop.enabled", !mini);
        state->startDeduzEzuruResolve();
        ASSERT_TRUE(passEnds());
        ASSERT_EQ(started.size(), 1u);
        EXPECT_EQ(started[0], (std::vector<MatchPair>{{sure, a}}));
        // The quick-drop window holds the message back: no notice appears until the explicit call,
        // which stands for the user's arrival in the main window.
        if (mini) {
            EXPECT_TRUE(state->needsMainWindowAttention()) << "the quick-drop window sends the user to the main window";
            EXPECT_FALSE(state->notice());
            state->tellQuickDropLeftOutPairs();
        }
        EXPECT_EQ(state->notice().value_or(QString()).toStdString(), told);
        EXPECT_FALSE(state->hasUndecidedQuickDropPair());
        EXPECT_FALSE(state->needsMainWindowAttention()) << "told, the pair lets the quick-drop window open again";
        // Asked twice more, once with the notice showing and once after it is cleared. The second
        // call shows that the pair itself is remembered as told, not just its notice.
        state->tellQuickDropLeftOutPairs();
        state->notice.set(std::nullopt);
        state->tellQuickDropLeftOutPairs();
        EXPECT_FALSE(state->notice()) << "each pair is told once";
    }
    // TearDown doesn't remove this key, so it goes here.
    TarvelloTestEnvironment::defaults()->remove("quickdrop.enabled");

    state->pauseDeduzEzuru();
    state->startDeduzEzuruResolve();
    ASSERT_TRUE(passEnds());
    // Pausing settles the sure pair only. The doubtful one stays in the result with its evidence,
    // so the question about it can still be asked.
    EXPECT_EQ(state->deduzEzuruSettledPairs(), (std::vector<MatchPair>{{sure, a}}));
    ASSERT_TRUE(state->isDeduzEzuruPaused());
    const MatchResult& paused = *state->deduzEzuruResult();
    EXPECT_EQ(paused.pairs, (std::vector<MatchPair>{{sure, a}, {doubtful, b}})) << "the pause keeps the pair on its picture";
    EXPECT_TRUE(paused.unmatchedAudio.empty());
    EXPECT_TRUE(state->isDeduzEzuruPairInDoubt({doubtful, b})) << "and still asks about it";
    EXPECT_EQ(paused.pairEvidence.at({doubtful, b}), std::vector<MatchEvidence>{against});
    state->resumeDeduzEzuru();
    state->startDeduzEzuruResolve();
    ASSERT_TRUE(passEnds());
    EXPECT_TRUE(state->isDeduzEzuruPairInDoubt({doubtful, b}));
}

// Files dropped while Start asks about pairs in doubt join its question: the
// new result's pairs are in it, sure ones among those it lays in.
TEST_F(MatchingResolutionTest, ADropWhileStartAsksJoinsItsQuestion) {
    const fs::path a = file("A.mov"), b = file("B.mov");
    const fs::path doubtful = file("a.wav"), dropped = file("b.wav");
    list({a}, {doubtful});
    const MatchEvidence against{MatchEvidenceKind::selection, MatchEvidenceState::conflicts, "carries another mix", false};
    // The second pair appears once a run has more than one audio file, so the same function serves
    // before and after the drop.
    answer = [&](const AppState::MatchingRun& run) {
        MatchResult result;
        result.pairs = {{doubtful, a}};
        result.pairEvidence[{doubtful, a}] = {against};
        if (run.audios.size() > 1) result.pairs.push_back({dropped, b});
        return result;
    };
    state->startDeduzEzuruResolve();
    ASSERT_TRUE(passEnds());
    state->startDeduzEzuruProcessing();
    // Start leaves an open question instead of going ahead. The only pair is in doubt, so there is
    // nothing certain in it yet.
    ASSERT_TRUE(state->pairsInDoubt());
    EXPECT_TRUE(state->pairsInDoubt()->certain.empty());

    list({a, b}, {doubtful, dropped});
    state->startDeduzEzuruResolve();
    ASSERT_TRUE(passEnds());
    ASSERT_TRUE(state->pairsInDoubt());
    // The open question is brought up to date by the pass, without a second Start: the new sure
    // pair joins the certain ones and the doubtful pair stays where it was.
    EXPECT_EQ(state->pairsInDoubt()->certain, (std::vector<MatchPair>{{dropped, b}}));
    EXPECT_EQ(state->pairsInDoubt()->doubtful, (std::vector<MatchPair>{{doubtful, a}}));
}

TEST_F(MatchingResolutionTest, APausedAutomationShowsTheUsersPairsAloneWithoutAnEngineRun) {
    const fs::path a = file("A.mov"), b = file("B.mov"), c = file("C.mov");
    const fs::path kept = file("kept.wav"), waiting = file("waiting.wav"), unassigned = file("x.wav");
    list({a, b, c}, {kept, waiting, unassigned});
    state->deduzEzuruSettledPairs.set({{kept, b}});
    state->deduzEzuruManuallyUnassignedAudio.set({unassigned});
    state->isDeduzEzuruPaused.set(true);
    state->isMiniModeActive.set(true);
    state->startDeduzEzuruResolve();
    ASSERT_TRUE(passEnds());
    // The result is put together from the settled pairs and the lists alone. Nothing is handed on
    // to the job start either, although the quick-drop window is active.
    EXPECT_EQ(runCount(), 0u);
    EXPECT_TRUE(started.empty());
    ASSERT_TRUE(state->deduzEzuruResult());
    const MatchResult& result = *state->deduzEzuruResult();
    EXPECT_EQ(result.pairs, (std::vector<MatchPair>{{kept, b}}));
    // The two files without a picture carry different reasons: one waits for the pause to end, the
    // other was taken off by the user.
    ASSERT_EQ(result.unmatchedAudio.size(), 2u);
    EXPECT_EQ(result.unmatchedAudio[0].reason, UnmatchedReason{UnmatchedReason::AutomaticAssignmentPaused{}});
    EXPECT_EQ(result.unmatchedAudio[1].reason, UnmatchedReason{UnmatchedReason::ManuallyUnassigned{}});
    EXPECT_EQ(result.videosWithoutAudio, (std::vector<fs::path>{a, c}));

    // One picture left: no choice, so the pause ends.
    list({a}, {kept});
    // Although the test never resumes the automation itself, this pass clears the pause.
    state->startDeduzEzuruResolve();
    ASSERT_TRUE(passEnds());
    EXPECT_FALSE(state->isDeduzEzuruPaused());
}

TEST(VersionAutomationMarks, OnlyPairsWhosePictureOccursOnceAreMarked) {
    auto state = makeState();
    const MatchPair single{"/s/1.wav", "/s/A.mov"}, sharedPicture{"/s/2.wav", "/s/B.mov"},
        settledOnSame{"/s/3.wav", "/s/B.mov"}, preparing{"/s/4.wav", "/s/C.mov"}, stale{"/s/5.wav", "/s/D.mov"},
        firstAspect{"/s/6.wav", "/s/E_16x9.mov"}, secondAspect{"/s/6.wav", "/s/E_9x16.mov"};
    state->deduzEzuruSettledPairs.set({settledOnSame});
    state->deduzEzuruPairsPreparing.set({preparing});
    state->versionAutomationDeduzEzuruPairs.set({preparing, stale});
    // With marking off, nothing is added. The mark on D.mov goes because its pair is neither
    // passed in, settled nor preparing; the pair being prepared keeps its mark.
    state->updateVersionAutomationPairs({single, sharedPicture, firstAspect, secondAspect}, false);
    EXPECT_EQ(state->versionAutomationDeduzEzuruPairs(), AppState::PairSet{preparing}) << "off: only pruned";
    // Settled pairs count when pictures are compared: B.mov is in a passed pair and in a settled
    // one, so neither is marked. 6.wav occurs twice, but with two different pictures, so both of
    // its pairs are.
    state->updateVersionAutomationPairs({single, sharedPicture, firstAspect, secondAspect}, true);
    EXPECT_EQ(state->versionAutomationDeduzEzuruPairs(), (AppState::PairSet{preparing, single, firstAspect, secondAspect}))
        << "one mix in two pictures is marked in both";
}

}  // namespace
}  // namespace tarvello
