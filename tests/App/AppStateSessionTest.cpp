/*
 * Checks the background work that AppState ties to a session, and what its resets clear or keep. A
 * worker runs on another thread and returns an Apply, which changes the state if the session, and
 * on request the analysis generation, is still the one it started in. The registers sessionTasks
 * and sessionTaskFiles let cancelSessionTasks find work by file. resetSessionState renews both ids
 * and stops the tasks, while resetAnalysisCaches keeps the session. Several probe completions
 * apply the same guard to ids passed in by their caller.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "App/AppStateTestFixture.h"

namespace tarvello {
namespace {

using namespace std::chrono_literals;
using testing::ChangeCounter;
using testing::makeState;
using testing::spinUntil;

// A worker that waits until it is released or stopped, then hands back a result.
struct Gate {
    std::promise<void> open;
    // Members are initialised in the order of their declaration, so open has to stay above this
    // line.
    std::shared_future<void> opened = open.get_future().share();
};

TEST(AppStateSessionTest, ResultsArrivingAfterAResetChangeNothing) {
    auto state = makeState();
    for (bool resetGeneration : {false, true}) {
        Gate gate;
        std::atomic<int> ran{0};
        // The worker counts in ran by reference, so the round has to wait for the task before its
        // locals go. The future is copied in, and the 10 s limit ends the wait even if the gate
        // stays shut.
        auto task = state->startSessionWork({"/a.wav"}, /*guardGeneration=*/true, [&, opened = gate.opened](std::stop_token) {
            opened.wait_for(10s);
            ++ran;
            // The change is handed back as a function instead of being made in the worker, so it
            // can still be dropped when the guards no longer hold.
            return AppState::Apply([](AppState& s) { s.audioSignatures.modify([](auto& m) { m["/a.wav"] = {}; }); });
        });
        // The reset comes while the worker is held at the gate. Opening the gate first could let
        // the result be applied before the reset.
        if (resetGeneration)
            state->resetAnalysisCaches();
        else
            state->resetSessionState();
        gate.open.set_value();
        ASSERT_TRUE(spinUntil([&] { return task->isFinished(); }));
        // The worker ignores its stop token and runs to its end, so the empty map below means that
        // its result was dropped, not that it produced none.
        EXPECT_EQ(ran, 1);
        EXPECT_TRUE(state->audioSignatures().empty()) << (resetGeneration ? "generation" : "session");
    }
    // Unchanged session and generation: the result is applied and the task leaves the register.
    auto task = state->startSessionWork({"/b.wav"}, true, [](std::stop_token) {
        return AppState::Apply([](AppState& s) { s.audioSignatures.modify([](auto& m) { m["/b.wav"] = {}; }); });
    });
    // Finishing and leaving the register are separate steps, so both are awaited.
    ASSERT_TRUE(spinUntil([&] { return task->isFinished() && state->sessionTasks().empty(); }));
    EXPECT_TRUE(state->audioSignatures().contains("/b.wav"));
    EXPECT_TRUE(state->sessionTaskFiles().empty());
}

TEST(AppStateSessionTest, CancelSessionTasksStopsExactlyTheTasksSharingAFile) {
    auto state = makeState();
    std::atomic<int> stopped{0};
    // Counts a worker in stopped when the stop request reached it; one that leaves through the 10
    // s deadline is not counted.
    auto blockUntilStopped = [&](std::stop_token stop) {
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (!stop.stop_requested() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
        if (stop.stop_requested()) ++stopped;
        return AppState::Apply();
    };
    auto ab = state->startSessionWork({"/A", "/B"}, false, blockUntilStopped);
    auto c = state->startSessionWork({"/C"}, false, blockUntilStopped);
    auto none = state->startSessionWork({}, false, blockUntilStopped);
    ASSERT_EQ(state->sessionTasks().size(), 3u);
    // Three tasks but two entries: entries go by task, not by path, and the task without files has
    // none.
    EXPECT_EQ(state->sessionTaskFiles().size(), 2u);

    // The result tells whether a task was hit. An empty list matches nothing, not even the task
    // without files.
    EXPECT_FALSE(state->cancelSessionTasks({}));
    EXPECT_FALSE(state->cancelSessionTasks({"/D"}));
    // One shared file is enough: /B stops the first task although /A is not named, and the unknown
    // /D does no harm.
    EXPECT_TRUE(state->cancelSessionTasks({"/B", "/D"}));
    ASSERT_TRUE(spinUntil([&] { return ab->isFinished(); }));
    EXPECT_EQ(stopped, 1);
    EXPECT_FALSE(c->isCancelled());
    EXPECT_FALSE(none->isCancelled());
    EXPECT_EQ(state->sessionTasks().size(), 2u);

    // A reset stops the rest, a task without files included, and leaves no entry behind.
    state->resetSessionState();
    ASSERT_TRUE(spinUntil([&] { return c->isFinished() && none->isFinished(); }));
    // A condition that stays false turns spinUntil into a 20 ms wait in which late callbacks can
    // run. The registers must still be empty after them.
    spinUntil([] { return false; }, 20ms);  // the late watchers
    EXPECT_EQ(stopped, 3);
    EXPECT_TRUE(state->sessionTasks().empty());
    EXPECT_TRUE(state->sessionTaskFiles().empty());
}

TEST(AppStateSessionTest, SessionResetKeepsResultsAndClearsMarks) {
    auto state = makeState();
    state->blackLeadAnalysisCount.set(3);
    state->signatureProbesInFlight.set({"/a"});
    state->slateOCRProbesInFlight.set({"/v"});
    state->fingerprintProbesInFlight.set({"/a"});
    state->semanticProbeGeneration.set({{"/a", QUuid::createUuid()}});
    state->audioSignatures.modify([](auto& m) { m["/a"] = {}; });
    state->startreservierungen.set({"/a"});
    state->displayLoudnessAttempted.insert("/a");
    state->activeAudioSelection.set(AudioSelectionContext{"/a", std::nullopt});
    state->bulkAudioEdgeTask = std::make_shared<TaskHandle>();
    const auto session = state->sessionID();
    const auto generation = state->analysisGeneration();
    // Attached after the setup, so it counts what the reset does and not the assignments above.
    ChangeCounter changes(*state);

    state->resetSessionState();
    EXPECT_NE(state->sessionID(), session);
    EXPECT_NE(state->analysisGeneration(), generation);
    EXPECT_EQ(changes["blackLeadAnalysisCount"], 1);
    // This count already had its reset value and is stored silently, while blackLeadAnalysisCount
    // falls from 3 and notifies once.
    EXPECT_EQ(changes["contentHashAnalysisCount"], 0);
    EXPECT_TRUE(state->signatureProbesInFlight().empty());
    EXPECT_TRUE(state->slateOCRProbesInFlight().empty());
    EXPECT_TRUE(state->semanticProbeGeneration().empty());
    // The fingerprint mark outlasts the session reset, unlike the signature, slate and semantic
    // marks. It takes resetAnalysisCaches further down to clear it.
    EXPECT_EQ(state->fingerprintProbesInFlight(), AppState::PathSet{"/a"});
    EXPECT_TRUE(state->audioSignatures().contains("/a"));
    EXPECT_TRUE(state->startreservierungen().empty());
    EXPECT_TRUE(state->displayLoudnessAttempted.empty());
    EXPECT_FALSE(state->activeAudioSelection());
    EXPECT_FALSE(state->bulkAudioEdgeTask);

    // The analysis reset empties the caches and keeps the session.
    const auto kept = state->sessionID();
    changes.reset();
    state->resetAnalysisCaches();
    EXPECT_EQ(state->sessionID(), kept);
    EXPECT_TRUE(state->audioSignatures().empty());
    EXPECT_TRUE(state->fingerprintProbesInFlight().empty());
    // The test put nothing into audioFingerprints, and the reset still reports it once.
    EXPECT_EQ(changes["audioFingerprints"], 1);
}

TEST(AppStateSessionTest, SecurityScopesAndBulkTasksEnd) {
    auto state = makeState();
    // Nothing is held yet, so this call covers the empty map.
    state->stopInputSecurityScopes();
    state->inputSecurityScopedURLs.set({{"/a", "/a"}, {"/b", "/b"}});
    state->stopInputSecurityScopes();
    EXPECT_TRUE(state->inputSecurityScopedURLs().empty());

    // The test keeps its own reference, so the cancelled flag can be read after the state has let
    // go of the handle.
    auto audio = std::make_shared<TaskHandle>();
    state->bulkAudioEdgeTask = audio;
    state->cancelBulkEdgeTasks();
    EXPECT_TRUE(audio->isCancelled());
    EXPECT_FALSE(state->bulkAudioEdgeTask);
    EXPECT_FALSE(state->bulkVideoEdgeTask);
}

TEST(AppStateSessionTest, ProbeCompletionsKeepToTheirGuards) {
    auto state = makeState();
    state->deduzEzuruVideos.set({testing::mediaFile("/v.mov", 25.0)});
    const auto session = state->sessionID();
    const auto generation = state->analysisGeneration();
    // The video check and the audio check below share this counter. The completion that brings it
    // to 0 schedules the resolution.
    state->blackLeadAnalysisCount.set(2);
    state->videoEdgeChecksInFlight.set({"/v.mov"});
    state->audioEdgeChecksInFlight.set({"/a.wav"});
    ChangeCounter changes(*state);

    // An earlier check counts down without a resolution; the last one schedules one.
    AppState::finishVideoEdgeCheck(state.get(), "/v.mov", session, generation);
    EXPECT_EQ(state->blackLeadAnalysisCount(), 1);
    EXPECT_EQ(changes["deduzEzuruResolveDebounce"], 0);
    AppState::finishAudioEdgeCheck(state.get(), "/a.wav", session, generation);
    EXPECT_EQ(state->blackLeadAnalysisCount(), 0);
    EXPECT_TRUE(state->audioEdgeChecksInFlight().empty());
    EXPECT_EQ(changes["deduzEzuruResolveDebounce"], 1);
    // At zero it stays zero and still schedules.
    AppState::finishAudioEdgeCheck(state.get(), "/a.wav", session, generation);
    // The two notifications come from 2 to 1 and from 1 to 0; staying at 0 adds none.
    EXPECT_EQ(changes["blackLeadAnalysisCount"], 2);
    EXPECT_EQ(changes["deduzEzuruResolveDebounce"], 2);

    // Stale session or generation: nothing at all.
    state->blackLeadAnalysisCount.set(1);
    state->videoEdgeChecksInFlight.set({"/v.mov"});
    // Cleared after the setup, so a total of 0 means that a completion with one foreign id left
    // the counter and the mark alone and scheduled nothing.
    changes.reset();
    AppState::finishVideoEdgeCheck(state.get(), "/v.mov", QUuid::createUuid(), generation);
    AppState::finishVideoEdgeCheck(state.get(), "/v.mov", session, QUuid::createUuid());
    EXPECT_EQ(changes.total(), 0);

    // Semantic probes: only the completion of the newest generation clears.
    const auto older = QUuid::createUuid(), newer = QUuid::createUuid();
    state->semanticProbesInFlight.set({"/a.wav"});
    state->semanticProbeGeneration.set({{"/a.wav", newer}});
    // An outdated probe finishing late must not clear the marks, or the file would look idle while
    // the newer probe is still running.
    AppState::finishSemanticProbe(state.get(), "/a.wav", older);
    EXPECT_EQ(state->semanticProbeGeneration().at("/a.wav"), newer);
    AppState::finishSemanticProbe(state.get(), "/a.wav", newer);
    EXPECT_TRUE(state->semanticProbesInFlight().empty());
    EXPECT_TRUE(state->semanticProbeGeneration().empty());

    // Signature and fingerprint completions carry no guard.
    state->signatureProbesInFlight.set({"/a.wav"});
    state->fingerprintProbesInFlight.set({"/a.wav"});
    // The generation changes here, but finishSignatureProbe takes no id and clears the mark
    // regardless.
    state->resetAnalysisCaches();
    state->signatureProbesInFlight.set({"/a.wav"});
    AppState::finishSignatureProbe(state.get(), "/a.wav");
    EXPECT_TRUE(state->signatureProbesInFlight().empty());

    // A released state: nothing happens.
    QPointer<AppState> weak(state.get());
    // A QPointer becomes null when its object is destroyed, so both calls below receive null and
    // have to return before they touch any state.
    state.reset();
    AppState::finishFingerprintProbe(weak, "/a.wav");
    AppState::finishVideoEdgeCheck(weak, "/v.mov", session, generation);
}

}  // namespace
}  // namespace tarvello
