/*
 * Drives a PostInsertsPlayerController from a tone file through plug-in helper processes to an
 * output device, and checks what it reports, what it plays and what it leaves behind. The shared
 * fixture holds the state, the store, the plug-in host and the latest device; a test shapes the
 * store, makes the controller, then turns the Qt event loop through eventually() or play() while
 * the asynchronous work completes. StalledHelpers and LoopPace together show whether an operation
 * held up the main thread. The last tests replace the hand-stepped device with a private
 * PulseAudio server, and a few others check comparison rules with no controller.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <cmath>
#include <mutex>
#include <optional>
#include <numbers>
#include <thread>

#include <signal.h>

#include <QtCore/QCoreApplication>

#include "App/AppStateTestFixture.h"
#include "Inserts/InsertsHostFixtures.h"
#include "support/ChildProcesses.h"
#include "Platform/Audio/NullAudioOutput.h"
#include "Platform/Defaults/Defaults.h"
#include "Platform/Localization/Localization.h"
#include "Tarvello/App/Player/PostInsertsPlayerController.h"
#include "Tarvello/App/Player/PostInsertsPlayerRevision.h"
#include "Tarvello/App/MainView/SharedPreviewPanel.h"
#include "Tarvello/App/State/AppState.h"
#include "Platform/Files/FileOperationError.h"
#include "Tarvello/Inserts/AudioUnitHostTiming.h"
#include "Tarvello/Inserts/AudioUnitState.h"
#include "Tarvello/Inserts/InsertComparison.h"
#include "Tarvello/Inserts/InsertsHelperProtocol.h"
#include "Tarvello/Inserts/InsertsPluginWindowHost.h"
#include "Tarvello/Inserts/InsertsRender.h"
#include "Tarvello/Inserts/InsertsStore.h"
#include "Tarvello/Inserts/PostInsertsPlayerAudition.h"
#include "Tarvello/Inserts/PostInsertsPlayerMetering.h"
#include "Tarvello/Jobs/Manager/JobManager.h"
#include "support/MediaFixtures.h"
#include "support/PrivatePulseServer.h"
#include "support/PrivateStandardSettings.h"
#include "support/ScopedEnvironment.h"
#include "support/TempDir.h"

namespace tarvello {
namespace {

using namespace std::chrono_literals;
namespace Compare = PostInsertsPlayerComparisons;

// Sample i of a 1 kHz sine at 48 kHz, so one period is 48 samples: i = 12 gives +level and i = 24
// gives practically zero. Tests compute the expected sample from the same function that filled the
// file.
double playerTone(std::int64_t i, double level) { return level * std::sin(2 * std::numbers::pi * 1000 * double(i) / 48000); }

// Writes a mono tone at 48 kHz; the default 96000 frames last 2 s, which is the duration the seek
// and loop tests count on. Called again for a path in use, with another level or length, it stands
// for a source that changed on disk.
void writePlayerTone(const std::filesystem::path& url, double level, std::size_t frames = 96000) {
    InsertsOutputFile file(url, 48000, 1);
    std::vector<float> samples(frames);
    for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = float(playerTone(std::int64_t(i), level));
    file.write(samples);
    // The file has to be finished before the path is handed to the player, which reads it from
    // disk.
    file.finish();
}

// Runs the event loop until the condition holds; false after the time-out.
template <class Condition>
bool eventually(Condition condition, std::chrono::milliseconds timeout = 30s) {
    // The deadline is taken once, so a condition that is slow to evaluate uses up the time-out
    // too. Several tests pass a condition that never holds, to run the event loop for a fixed
    // time.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        // The condition is tested before the deadline, so one that already holds returns true
        // without processing an event, and work completed in the last turn still counts.
        if (std::chrono::steady_clock::now() > deadline) return false;
        // Queued calls, timers and signals of the player are delivered here; sleeping alone would
        // leave them waiting and the condition unchanged.
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        // Yields between turns, so that worker threads and helper processes get the processor
        // while the condition is polled.
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// The helpers stop answering for `stall`, as a slow chain's would, then go on.
// Only the helpers: a sandbox stopped half set up would never end if the test
// were killed meanwhile.
class StalledHelpers {
public:
    // The process list is taken once, here. A helper started after construction is neither stopped
    // nor resumed, so the chain under test has to be loaded already.
    explicit StalledHelpers(std::chrono::milliseconds stall)
        : pids_(testing::descendantsNamed(InsertsHelperProtocol::helperToolName)) {
        // Stopped before the timer thread exists, so the signals have been sent when the
        // constructor returns and the next call meets stalled helpers.
        for (const pid_t pid : pids_) ::kill(pid, SIGSTOP);
        // The wake-up needs a thread of its own: if the operation under test blocks the main
        // thread until a helper answers, a resume from the main thread would never come.
        resumer_ = std::jthread([this, stall](std::stop_token stop) {
            // Polls every 5 ms instead of sleeping through the stall, so the destructor can end it
            // early.
            const auto until = std::chrono::steady_clock::now() + stall;
            while (!stop.stop_requested() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
            // Reached after the full stall and after a stop request alike, so the helpers continue
            // in either case.
            resume();
        });
    }
    // Ends a stall that is still running. The join makes sure SIGCONT went out before the list of
    // processes is destroyed.
    ~StalledHelpers() {
        resumer_.request_stop();
        resumer_.join();
    }
    std::size_t count() const { return pids_.size(); }
    // True only after each listed helper was sent SIGCONT. Callers combine it with their own
    // condition, to look at the state after the stall and not during it.
    bool resumed() const { return resumed_.load(); }

private:
    void resume() {
        // Signals first, flag second: a reader that sees resumed_ set can rely on the signals
        // having been sent.
        for (const pid_t pid : pids_) ::kill(pid, SIGCONT);
        resumed_ = true;
    }
    std::vector<pid_t> pids_;
    // Atomic because the resumer thread writes it while the main thread polls it.
    std::atomic<bool> resumed_{false};
    std::jthread resumer_;
};

// The longest the main thread went without coming back to the event loop
// since this was made; whoever runs the loop reports each return.
class LoopPace {
public:
    // Records the gap since the previous call. With calls at 0, 5 and 905 ms the longest gap
    // becomes 900 ms, and a later short gap does not lower it.
    void turned() {
        const auto now = std::chrono::steady_clock::now();
        longest_ = std::max(longest_, now - last_);
        last_ = now;
    }
    // Covers gaps that a call of turned() has closed; time since the last call is not included, so
    // callers report once more before reading it.
    std::chrono::steady_clock::duration longest() const { return longest_; }

private:
    // Starts at construction, so the first turned() measures whatever the main thread did in
    // between, such as the call that starts an operation.
    std::chrono::steady_clock::time_point last_ = std::chrono::steady_clock::now();
    std::chrono::steady_clock::duration longest_{};
};

// Runs `operation` while the helpers stall, then the event loop until `done`
// holds after the stall; gives the longest the main thread went without
// coming back to the loop (the operation's own call included).
template <class Operation, class Done>
std::chrono::steady_clock::duration longestPauseWhileStalled(Operation operation, Done done) {
    // The stall is twice the 750 ms that the callers allow. An operation that waits on the main
    // thread for a helper therefore shows up as a gap near 1500 ms, well clear of ordinary
    // scheduling noise.
    StalledHelpers stalled(1500ms);
    // With no helper stopped, each operation would look responsive and the measured pause would
    // prove nothing.
    EXPECT_GT(stalled.count(), 0u) << "no helper renders the chain";
    // Made after the helpers were found and stopped, so the process lookup is not counted as a
    // pause.
    LoopPace pace;
    operation();
    // Closes the gap that the operation's own synchronous part opened; without it that time would
    // run together with the first turn of the loop.
    pace.turned();
    // eventually() evaluates its condition once per turn, which makes the condition the place to
    // report each return to the loop.
    EXPECT_TRUE(eventually([&] {
        pace.turned();
        // done() is not consulted until the helpers go on, so a state that merely looks finished
        // at the start does not end the measurement.
        return stalled.resumed() && done();
    }));
    return pace.longest();
}

double rmsDB(const std::vector<float>& samples, std::size_t from, std::size_t to) {
    double sum = 0;
    for (std::size_t i = from; i < to; ++i) sum += double(samples[i]) * samples[i];
    return 10 * std::log10(sum / double(to - from));
}

// One chain with a single gain fixture in it. The tests below expect it to halve the signal, which
// is 6.02 dB less than an empty chain.
InsertsConfig gainChain() {
    return testing::chainOf({testing::pluginSlot(std::string(testing::fixtureURI) + "gain", "Gain")});
}

// Base of the controller tests: one selected tone of 2 s, a store, a plug-in host and, once an
// audition asks for one, a device that moves only when it is stepped. The controller is not made
// in SetUp, because tests first give the store its chains, and some bring options of their own.
class PostInsertsPlayerControllerTest : public ::testing::Test {
protected:
    void SetUp() override {
        state_ = testing::makeState();
        tone_ = dir_ / "tone.wav";
        // Amplitude 0.1, far below full scale. Tests that need more time rewrite this file before
        // they prepare the player.
        writePlayerTone(tone_, 0.1);
        state_->audioFiles.set({testing::audioMedia(tone_)});
        state_->setSelectedAudioEntries({AudioEntryIdentity::main(tone_)});
        // The fixture owns the store through store_; the state's property is set from a weak
        // pointer in one test, which is how a vanished store is played.
        store_ = std::make_shared<InsertsStore>();
        state_->insertsStore.set(store_);
    }
    void TearDown() override {
        // Null when the test made no controller or already destroyed its own, as tests do whose
        // controller refers to their local objects.
        if (controller_) {
            // Closing only starts the teardown. The event loop has to turn until the controller is
            // idle and its retired auditions are done, and only then is it destroyed.
            controller_->closePlayer();
            EXPECT_TRUE(eventually([&] { return controller_->isIdle() && controller_->retirementsDone(); }));
            controller_.reset();
        }
    }
    // Makes the controller on the stepped device and the fixture's host, without requesting an
    // audition. Call it after the store is set up if the test depends on what the controller sees
    // first.
    PostInsertsPlayerController& makeController() {
        PostInsertsPlayerController::Options options;
        // Runs again for each new audition that needs an output, for instance after a device
        // change, so device_ names the latest device and a test that compares devices has to keep
        // the old pointer.
        options.makeOutput = [this](const PostInsertsPlayerAuditionInput& input) {
            // Follows the input's sample rate, so captured samples can be compared with the tone
            // index by index. One channel keeps the capture free of interleaving; 256 is also the
            // number of frames play() wants buffered before a step.
            device_ = std::make_shared<NullAudioOutput>(AudioOutputFormat{input.sampleRate, 1, 256});
            return device_;
        };
        // Sharing the fixture's host lets a test begin an export session or register an editor and
        // watch the player react.
        options.host = &host_;
        controller_ = std::make_unique<PostInsertsPlayerController>(state_.get(), options);
        return *controller_;
    }
    // Requests an audition and turns the event loop until it is ready and no work is left.
    // makeController(), or a controller made by the test, must come first.
    void prepare() {
        auto request = controller_->requestAudition();
        Q_UNUSED(request);
        // Ready alone is not enough, since a second chain may still be installing after the first
        // can play. A failed ASSERT here leaves this helper only; the calling test goes on.
        ASSERT_TRUE(eventually([&] { return controller_->isReady() && controller_->isIdle(); }))
            << controller_->status();
    }
    // Steps the device while the event loop runs, each step once every ring holds it.
    void play(std::int64_t frames) {
        auto* audition = controller_->audition();
        ASSERT_NE(audition, nullptr);
        // The target is set on the clock's cursor and not on the player's position, because the
        // cursor keeps counting when a loop wraps. In the looping test 48000 frames are asked for
        // on a loop of 24000, and the target is still reached.
        const auto until = audition->clock()->cursor.load() + frames;
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        // With play(0) the target is reached at once, so neither an event is processed nor the
        // device stepped.
        while (audition->clock()->cursor.load() < until && std::chrono::steady_clock::now() < deadline) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
            // Reports this turn when a test times the main thread; otherwise pace_ is null.
            if (pace_) pace_->turned();
            const auto cursor = audition->clock()->cursor.load();
            // Each slot that has a buffer must hold the next 256 frames, the silent chain's
            // included. Stepping earlier would run a ring dry, and the capture would then depend
            // on how fast the helpers happened to be.
            bool ready = true;
            for (int slot = 0; slot < 3; ++slot)
                if (const auto* buffer = audition->output()->slotBuffer(slot))
                    ready = ready && buffer->holdsFrames(cursor, 256);
            // A paused clock is waited for in the same way, because a start can be pending. If
            // playback never begins, the loop runs until its deadline and the check below fails.
            if (!ready || !audition->clock()->playing.load()) {
                std::this_thread::sleep_for(1ms);
                continue;
            }
            // The only place in this file where the stepped device moves; between calls of play()
            // the playhead stands still even while the player says it is playing.
            device_->step();
        }
        // At least the frames asked for, as the device moves in whole steps and can end past the
        // target. Captures are therefore checked with a minimum size.
        ASSERT_GE(audition->clock()->cursor.load(), until) << "the chains did not keep up";
    }
    // Gives the store two chains under fixed identities, which tests pass to
    // bumpParameterRevision() and to the audition's queries. Calling it again replaces the chains
    // and keeps the identities.
    void useComparison(const InsertsConfig& a, const InsertsConfig& b) {
        InsertsWorkspace ws;
        ws.a = a;
        ws.b = b;
        ws.aID = "CHAIN-A";
        ws.bID = "CHAIN-B";
        store_->applyWorkspace(ws, false);
        // The second chain is compared only in advanced mode; a test that wants to start with A
        // alone turns it off again.
        store_->setAdvancedEnabled(true);
    }

    // Members are destroyed in reverse order, so the plug-in environment declared first outlasts
    // the store, the host and the controller that use it.
    testing::PluginHostEnvironment environment_;
    testing::TempDir dir_;
    std::filesystem::path tone_;
    std::unique_ptr<AppState> state_;
    std::shared_ptr<InsertsStore> store_;
    // Declared before controller_, which receives its address through the options, so it is still
    // there when the controller goes.
    InsertsPluginWindowHost host_;
    std::shared_ptr<NullAudioOutput> device_;
    // Also covers a test that ended early: TearDown() closes it while the members above are still
    // alive.
    std::unique_ptr<PostInsertsPlayerController> controller_;
    LoopPace* pace_ = nullptr;  // told of every turn play() gives the event loop
};

// A revision is captured from the state alone, so no controller is needed. The test changes one
// source of a revision at a time and looks at the snapshot and at equality.
TEST_F(PostInsertsPlayerControllerTest, RevisionsFollowTheSelectionTheStoreAndTheSettings) {
    auto revision = PostInsertsPlayerRevision::capture(*state_);
    ASSERT_TRUE(revision.snapshot);
    EXPECT_EQ(revision.snapshot->mainURL, tone_);
    EXPECT_TRUE(revision.snapshot->additionalURLs.empty());
    // No processing settings: 32-bit float WAV at the source rate.
    EXPECT_EQ(revision.snapshot->plan, fallbackPlayerPlan(std::nullopt));
    EXPECT_EQ(revision.snapshot->plan.pcmBitDepth, 32);
    // An unset rate means that the plan leaves the source rate as it is.
    EXPECT_FALSE(revision.snapshot->plan.sampleRate);

    // An additional track selected: its main track's whole stack.
    const auto extra = dir_ / "extra.wav";
    writePlayerTone(extra, 0.05);
    state_->stackSum.modify([&](StackSumStore& stacks) { stacks.add(extra, tone_); });
    // Selecting the additional track must lead back to its main track, so the snapshot has the
    // same mainURL as before and now lists the extra file.
    state_->setSelectedAudioEntries({AudioEntryIdentity::additional({tone_, extra})});
    revision = PostInsertsPlayerRevision::capture(*state_);
    ASSERT_TRUE(revision.snapshot);
    EXPECT_EQ(revision.snapshot->mainURL, tone_);
    EXPECT_EQ(revision.snapshot->additionalURLs, std::vector<std::filesystem::path>{extra});
    EXPECT_EQ(Compare::limiterCeiling(revision.snapshot), -1.0);  // a stack is limited

    // Only a parameter changed: equal snapshots, different revisions, and a
    // chain difference hashes alike but compares unequal.
    const auto before = PostInsertsPlayerRevision::capture(*state_);
    // Only the counter moves, and the snapshot stays equal. This is what lets the player tell an
    // edited parameter from a changed chain.
    store_->bumpParameterRevision(store_->workspace.aID);
    const auto after = PostInsertsPlayerRevision::capture(*state_);
    EXPECT_EQ(before.snapshot, after.snapshot);
    EXPECT_NE(before, after);
    auto otherChain = after;
    // Flips the chain's switch in a copy, so the store keeps its configuration. Equal hashes are
    // allowed for unequal revisions; whoever keys on the hash must also compare.
    otherChain.snapshot->inserts.enabled = !otherChain.snapshot->inserts.enabled;
    EXPECT_EQ(otherChain.hash(), after.hash());
    EXPECT_NE(otherChain, after);

    // The store gone: the default chain, no workspace, count 0.
    state_->insertsStore.set(std::weak_ptr<InsertsStore>());
    // The selection is untouched, so there is still a snapshot to look into.
    revision = PostInsertsPlayerRevision::capture(*state_);
    EXPECT_EQ(revision.snapshot->inserts, InsertsConfig::defaultChain());
    EXPECT_FALSE(revision.snapshot->workspace);
    EXPECT_FALSE(revision.snapshot->advancedEnabled);
    EXPECT_EQ(revision.parameterRevision, 0u);

    // Nothing selected: no snapshot, and two such revisions are equal.
    state_->setSelectedAudioEntries({});
    // Equality of two empty revisions matters when the selection stays empty: it does not count as
    // a change.
    EXPECT_FALSE(PostInsertsPlayerRevision::capture(*state_).snapshot);
    EXPECT_EQ(PostInsertsPlayerRevision::capture(*state_), PostInsertsPlayerRevision::capture(*state_));
}

// Three questions decide how much can be kept: whether the graph is the same, whether the input is
// the same, and whether a limiter runs. Each case changes a copy of one base snapshot, so a
// failure points to a single field.
TEST(PostInsertsPlayerComparisons, GraphInputAndLimiterRules) {
    PostInsertsPlayerSnapshot base;
    base.mainURL = "/m.wav";
    auto slot = AudioEffectSlotConfig::emptySlot();
    slot.component = AudioUnitID{1, 2, 3};
    slot.name = "X";
    base.inserts = testing::chainOf({slot});
    base.plan = fallbackPlayerPlan(std::nullopt);

    auto state = base;
    // Plug-in state alone changes neither graph nor input, so an edited parameter can reach units
    // that are already loaded.
    state.inserts.slots[0].stateData = std::vector<std::uint8_t>{1, 2, 3};
    EXPECT_TRUE(Compare::sameAuditionGraph(base, state));
    EXPECT_TRUE(Compare::sameAuditionInput(base, state));

    auto loudnessOnly = base;
    // Main-only loudness leaves the input alone, while main-only effects below makes it a
    // different graph.
    loudnessOnly.routing.loudnessMainOnly = true;
    EXPECT_TRUE(Compare::sameAuditionInput(base, loudnessOnly));
    auto effectsOnly = base;
    effectsOnly.routing.effectsMainOnly = true;
    EXPECT_FALSE(Compare::sameAuditionGraph(base, effectsOnly));

    auto stacked = base;
    // An additional track changes the graph as well as the input, as there is now a stack to sum.
    stacked.additionalURLs = {"/x.wav"};
    EXPECT_FALSE(Compare::sameAuditionGraph(base, stacked));
    EXPECT_FALSE(Compare::sameAuditionInput(base, stacked));

    LoudnessTarget limited;
    // Limiting without a ceiling falls back to -1.0, and the ceiling set further down replaces
    // that value.
    limited.truePeakLimited = true;
    auto withTarget = base;
    withTarget.plan.loudness = limited;
    EXPECT_EQ(Compare::limiterCeiling(withTarget), -1.0);
    withTarget.plan.loudness->truePeakCeiling = -2.0;
    EXPECT_EQ(Compare::limiterCeiling(withTarget), -2.0);
    // A single track without a loudness target has no limiter and hence no ceiling; neither does a
    // missing snapshot.
    EXPECT_FALSE(Compare::limiterCeiling(base));
    EXPECT_FALSE(Compare::limiterCeiling(std::nullopt));
    // Two missing snapshots count as the same graph, but one present and one missing are not the
    // same input.
    EXPECT_TRUE(Compare::sameAuditionGraph(std::nullopt, std::nullopt));
    EXPECT_FALSE(Compare::sameAuditionInput(base, std::nullopt));

    // The two identities name one path and differ only in their second value, as the same file
    // does after a rewrite.
    const PostInsertsPlayerSourceIdentity a{"/a", 1, 5, 7}, a2{"/a", 2, 5, 7};
    const auto table = Compare::sourceIdentityTable({a, a2});
    EXPECT_EQ(table.at("/a"), a2);  // the later one wins
    // Unchanged means that the identity recorded for a path equals the one in the table. The
    // outdated identity fails, a path without a record fails, and an empty list has nothing that
    // could have changed.
    EXPECT_TRUE(Compare::sourcesUnchanged({a2}, {"/a"}, table));
    EXPECT_FALSE(Compare::sourcesUnchanged({a}, {"/a"}, table));
    EXPECT_FALSE(Compare::sourcesUnchanged({a2}, {"/b"}, table));
    EXPECT_TRUE(Compare::sourcesUnchanged({}, {}, table));
}

// Walks one audition through its whole life without rebuilding it. The later parts depend on the
// state the earlier ones leave, such as the loop that is still running when the parameter revision
// arrives.
TEST_F(PostInsertsPlayerControllerTest, PlaysPausesSeeksAndLoopsAndAParameterRevisionKeepsTheUnits) {
    store_->restoreWorkspace(gainChain(), false);
    store_->setEnabled(true);
    auto& player = makeController();
    EXPECT_EQ(player.status(), localized("postInsertsPlayer.select"));
    // The default interval of the automatic comparison, in seconds, available before anything is
    // prepared.
    EXPECT_EQ(player.automaticInterval(), 8.0);
    prepare();
    EXPECT_EQ(player.status(), localized("postInsertsPlayer.ready"));
    EXPECT_EQ(player.title(), "tone.wav");
    // 96000 frames at 48000 per second.
    EXPECT_NEAR(player.duration(), 2.0, 1e-6);
    // The waveform may arrive after the player is ready, so its peaks are waited for separately.
    ASSERT_TRUE(eventually([&] { return !player.peaks().empty(); }));

    // Switched on before playback starts, so that index 0 of the capture is frame 0 of the input
    // and both can be compared at the same index.
    device_->setCapturing(true);
    player.togglePlayback();
    ASSERT_TRUE(eventually([&] { return player.isPlaying(); }));
    play(4800);
    // 4800 frames are 0.1 s. The shown position is refreshed by the event loop and may trail the
    // clock a little, hence 0.09 and a wait.
    ASSERT_TRUE(eventually([&] { return player.position() >= 0.09; }, 5s));
    const auto played = device_->takeCapture();
    ASSERT_GE(played.size(), 4800u);
    // Frame 1000 is 40 samples into its period, at 300 degrees: the tone is about -0.0866 there
    // and the capture should be about -0.0433. A frame near a zero crossing would make the
    // quotient meaningless.
    EXPECT_NEAR(played[1000] / playerTone(1000, 0.1), 0.5, 1e-3);  // through the gain plug-in

    player.togglePlayback();
    // Pausing takes effect within the call, with no turn of the event loop.
    EXPECT_FALSE(player.isPlaying());
    const double paused = player.position();
    play(0);
    EXPECT_EQ(player.position(), paused);

    // Half of 2 s. The position moves at once, although the chain still has to render from there.
    player.seekToFraction(0.5);
    EXPECT_NEAR(player.position(), 1.0, 1e-3);
    // A fraction that is not a number is ignored and the position stays at 1.0 s.
    player.seekToFraction(std::nan(""));
    EXPECT_NEAR(player.position(), 1.0, 1e-3);
    // Fractions above 1 are clamped, so this lands on the end and not outside the input.
    player.seekToFraction(1.7);
    EXPECT_NEAR(player.position(), player.duration(), 1e-3);

    // A loop set while playing pauses, refines and resumes by itself.
    player.seekToFraction(0);
    player.togglePlayback();
    player.setLoopRegion(true, 1.0, 0.5);  // either order; a quick refinement may resume at once
    EXPECT_TRUE(player.isLoopEnabled());
    ASSERT_TRUE(eventually([&] { return !player.isLoopPreparing() && player.isPlaying(); }, 10s)) << player.status();
    ASSERT_TRUE(player.loopRegion());
    // The refinement may move an edge slightly, so the edges are checked to about 10 ms.
    EXPECT_NEAR(player.loopRegion()->start, 0.5, 0.011);
    EXPECT_NEAR(player.loopRegion()->end, 1.0, 0.011);
    // One second of playback on a loop of half a second; at least one pass must have been
    // completed.
    play(48000);  // once round and more
    EXPECT_GE(player.audition()->completedLoopPasses(), 1);
    // Position updates come with the event loop; the margin of 1e-6 in the checks below only
    // absorbs rounding at the loop's edges.
    ASSERT_TRUE(eventually([&] { return player.position() > 0; }, 5s));
    EXPECT_GE(player.position(), player.loopRegion()->start - 1e-6);
    EXPECT_LE(player.position(), player.loopRegion()->end + 1e-6);

    // A parameter revision: the same audition and helper processes, still playing.
    auto* audition = player.audition();
    // Compared again afterwards: a chain that was loaded anew would show up as other helper
    // processes.
    const auto helpers = testing::childProcesses();
    store_->bumpParameterRevision(store_->workspace.aID);  // the store tells the player itself
    // The store's notice and this request carry the same change; together they must still leave
    // one audition that keeps playing.
    auto request = player.requestAudition();
    Q_UNUSED(request);
    ASSERT_TRUE(eventually([&] { return player.isIdle(); }));
    EXPECT_EQ(player.audition(), audition);
    EXPECT_EQ(testing::childProcesses(), helpers);
    EXPECT_TRUE(player.isPlaying());
    EXPECT_TRUE(player.isReady());
    EXPECT_EQ(player.status(), localized("postInsertsPlayer.ready"));

    player.removeLoopRegion();
    EXPECT_FALSE(player.loopRegion());
    EXPECT_FALSE(player.isLoopEnabled());
    // Removing a loop may interrupt playback for a moment, so the test waits for it to resume.
    EXPECT_TRUE(eventually([&] { return player.isPlaying(); }));  // it was playing
}

// Follows a rendered stack input through its life: built, replaced when a source changes, parked
// in the cache during an export, taken up again, and deleted on closing. The build counter tells a
// rendering from a cache hit.
TEST_F(PostInsertsPlayerControllerTest, ChangedSourcesAreRenderedAgainAndClosingLeavesNothingBehind) {
    const auto extra = dir_ / "extra.wav";
    writePlayerTone(extra, 0.05);
    state_->stackSum.modify([&](StackSumStore& stacks) { stacks.add(extra, tone_); });
    auto& player = makeController();
    prepare();
    EXPECT_EQ(player.title(), "Stack Sum · tone.wav");
    // A stack is limited even without a loudness target.
    EXPECT_TRUE(player.limiterInChain());
    // A summed stack is rendered into a folder of its own; a single track is played without one.
    ASSERT_TRUE(player.auditionInput() && player.auditionInput()->directory);
    const auto firstFolder = *player.auditionInput()->directory;
    EXPECT_TRUE(std::filesystem::exists(firstFolder));
    EXPECT_EQ(player.cache().metrics.inputBuilds, 1);
    // The registry shows which source files are being read; the player has to sign off from it
    // when it closes.
    auto registry = state_->jobManager().inputReaders();
    EXPECT_TRUE(registry->isReading(tone_));

    // The stack member rewritten on disk: the same graph takes a new input.
    auto* audition = player.audition();
    // Another level and half the length, so the file differs from what was recorded about it. The
    // selection is unchanged, and only the file on disk can trigger the new build.
    writePlayerTone(extra, 0.2, 48000);
    auto request = player.requestAudition();
    Q_UNUSED(request);
    ASSERT_TRUE(eventually([&] { return player.isIdle() && player.isReady(); })) << player.status();
    // The input was exchanged inside the running audition, so its units were not loaded again.
    EXPECT_EQ(player.audition(), audition);
    EXPECT_EQ(player.cache().metrics.inputBuilds, 2);
    ASSERT_TRUE(player.auditionInput() && player.auditionInput()->directory);
    const auto secondFolder = *player.auditionInput()->directory;
    EXPECT_NE(secondFolder, firstFolder);
    EXPECT_FALSE(std::filesystem::exists(firstFolder));  // its sources changed: not kept
    EXPECT_EQ(player.position(), 0.0);

    // An export through the inserts: the audition goes, its input back to the cache.
    const auto session = host_.beginLiveRenderSession({});
    ASSERT_TRUE(session);
    ASSERT_TRUE(eventually([&] { return !player.audition() && player.isIdle() && player.retirementsDone(); }));
    EXPECT_EQ(player.status(), localized("postInsertsPlayer.exportActive"));
    // Releasing the audition gives the folder to the cache and does not delete it, which spares a
    // second rendering below.
    EXPECT_EQ(player.cache().inputCount(), 1u);
    EXPECT_TRUE(std::filesystem::exists(secondFolder));
    EXPECT_FALSE(player.peaks().empty());  // the waveform stays
    // Ended before the next request, because the player does not prepare while an export is
    // active.
    host_.finishLiveRenderSession(*session);
    auto again = player.requestAudition();
    Q_UNUSED(again);
    ASSERT_TRUE(eventually([&] { return player.isIdle() && player.isReady(); })) << player.status();
    EXPECT_EQ(player.cache().metrics.inputBuilds, 2);  // from the cache
    EXPECT_EQ(player.auditionInput()->directory, secondFolder);

    player.closePlayer();
    ASSERT_TRUE(eventually([&] { return player.isIdle() && player.retirementsDone(); }));
    // The cache goes with the closed player, so the parked folder has to disappear as well.
    EXPECT_FALSE(std::filesystem::exists(secondFolder));
    EXPECT_FALSE(registry->isReading(tone_));
    EXPECT_FALSE(registry->isReading(extra));
    // Helper processes end on their own time, so their exit is waited for.
    EXPECT_TRUE(eventually([] { return testing::childProcesses().empty(); }, 10s));
    EXPECT_FALSE(player.isReady());
    EXPECT_TRUE(player.peaks().empty());
    controller_.reset();
}

// Chain A is empty and works; chain B fails. The player must stay usable on A, report B's failure
// once for each attempt, and try again only when asked to.
TEST_F(PostInsertsPlayerControllerTest, AFailingChainIsReportedOnceAndCanBeRetried) {
    useComparison(testing::chainOf({}),
                  testing::chainOf({testing::pluginSlot(std::string(testing::fixtureURI) + "nan", "Broken")}));
    auto& player = makeController();
    prepare();
    ASSERT_TRUE(player.comparisonError()) << "chain B was installed";
    const auto text = *player.comparisonError();
    // The player's error and the status shown by the store carry the same text.
    EXPECT_EQ(store_->comparisonStatus, text);
    EXPECT_FALSE(player.isComparisonReady());

    // The same revision again: nothing is installed, the error stands.
    int changes = 0;
    QObject::connect(&player, &PostInsertsPlayerController::propertyChanged, [&](const QString& name) {
        // Counts notifications and not values, so an error that is cleared and set again to the
        // same text would be noticed.
        if (name == "comparisonError") ++changes;
    });
    auto request = player.requestAudition();
    Q_UNUSED(request);
    ASSERT_TRUE(eventually([&] { return player.isIdle(); }));
    player.refreshComparisonState();
    EXPECT_EQ(changes, 0);
    EXPECT_EQ(player.comparisonError(), text);

    // A retry installs again, and fails again.
    player.retryComparison();
    // The old error is cleared within the call, so the user does not see it while the new attempt
    // runs.
    EXPECT_FALSE(player.comparisonError());
    ASSERT_TRUE(eventually([&] { return player.isIdle() && player.comparisonError().has_value(); }));
    EXPECT_EQ(player.comparisonError(), text);

    // Once mended, the retry makes the comparison ready.
    useComparison(testing::chainOf({}), gainChain());
    player.retryComparison();
    ASSERT_TRUE(eventually([&] { return player.isIdle() && player.isComparisonReady(); })) << store_->comparisonStatus;
    EXPECT_FALSE(player.comparisonError());
}

// Chain B plays at half the level of the empty chain A, so any fault in level matching shows up as
// a step of about 6 dB whenever the chains are switched.
TEST_F(PostInsertsPlayerControllerTest, AutomaticComparisonSwitchesAtTheIntervalAndMatchedChainsPlayAlike) {
    // 10 s of tone, written before the controller exists so that the first preparation already
    // sees the long file.
    writePlayerTone(tone_, 0.1, 480000);  // long enough to play for seconds
    useComparison(testing::chainOf({}), gainChain());
    auto& player = makeController();
    prepare();
    ASSERT_TRUE(eventually([&] { return player.isComparisonReady(); })) << store_->comparisonStatus;

    // Matching measures both chains, then plays A at B's level.
    player.setLoudnessMatchEnabled(true);
    ASSERT_TRUE(eventually([&] { return !player.isMatching() && player.matchResult().has_value(); }, 60s))
        << player.matchStatus();
    EXPECT_TRUE(player.loudnessMatchEnabled());
    // A passes the tone unchanged and B halves it, so the measurement has to find 20·log10(2),
    // about 6.02 LU, between them.
    EXPECT_NEAR(player.matchResult()->aLUFS - player.matchResult()->bLUFS, 20 * std::log10(2.0), 0.05);

    // The property keeps the value it was given, as the check after the loop confirms, while the
    // switching uses no less than one second.
    player.automaticInterval.set(0.2);  // used as 1 s
    device_->setCapturing(true);
    player.togglePlayback();
    player.setAutomaticComparison(true);
    ASSERT_TRUE(player.automaticComparison());
    std::vector<std::pair<std::chrono::steady_clock::time_point, InsertsVariant>> switches;
    const auto begin = std::chrono::steady_clock::now();
    auto selected = store_->workspace.selected;
    // Long enough for two switches one second apart; the first has to be seen as well, since only
    // the distance between two switches is measured.
    while (std::chrono::steady_clock::now() - begin < 2600ms) {
        // 256 frames are 5.3 ms of sound, and the sleep below brings the stepped device close to
        // real time. Unpaced, the 10 s input could run out before the second switch.
        play(256);
        std::this_thread::sleep_for(5ms);  // about real time
        // The selection is sampled once per step, so the recorded times are a few milliseconds
        // late; the tolerance of 0.25 s covers that.
        if (store_->workspace.selected != selected) {
            selected = store_->workspace.selected;
            switches.emplace_back(std::chrono::steady_clock::now(), selected);
        }
    }
    ASSERT_GE(switches.size(), 2u);
    EXPECT_NEAR(std::chrono::duration<double>(switches[1].first - switches[0].first).count(), 1.0, 0.25);
    EXPECT_EQ(player.automaticInterval(), 0.2);

    // Both chains were heard, at the same loudness.
    const auto capture = device_->takeCapture();
    std::vector<double> levels;
    // 4800 samples hold exactly 100 periods of the tone, so the level of a block does not depend
    // on where it starts. An incomplete last block is left out.
    for (std::size_t block = 0; block + 4800 <= capture.size(); block += 4800) levels.push_back(rmsDB(capture, block, block + 4800));
    ASSERT_GE(levels.size(), 4u);
    const auto [low, high] = std::minmax_element(levels.begin(), levels.end());
    // Unmatched chains would differ by about 6 dB here. Blocks that contain a switch count too, so
    // a dip in the crossfade would also fail.
    EXPECT_LT(*high - *low, 0.1) << "matched chains differ";

    // Manual switching ends the automatic one.
    player.toggleVariant();
    EXPECT_FALSE(player.automaticComparison());
    // Each chain alone, measured by ffmpeg: the same integrated loudness.
    const auto loudnessOf = [&](InsertsVariant variant, const std::string& name) {
        // Switches while playing, so the first frames are a mixture of both chains.
        store_->selectVariant(variant, true);
        play(4800);  // past the crossfade
        // Discards what was captured up to here, the crossfade included, so the file written below
        // holds one chain only.
        device_->takeCapture();
        play(48000);
        InsertsOutputFile file(dir_ / name, 48000, 1);
        file.write(device_->takeCapture());
        file.finish();
        return testing::ffmpegLoudness(dir_ / name);
    };
    const auto heardA = loudnessOf(InsertsVariant::a, "heard-a.wav");
    const auto heardB = loudnessOf(InsertsVariant::b, "heard-b.wav");
    ASSERT_TRUE(heardA && heardB);
    EXPECT_NEAR(heardA->integratedLUFS, heardB->integratedLUFS, 0.1);
    player.togglePlayback();
    EXPECT_FALSE(player.isPlaying());

    // An edit while B's editor applies a preset: B waits for its state, A does not.
    InsertsPluginWindowHost::OpenEditor editor;
    // An editor that reports a preset in progress for as long as it is registered.
    editor.isApplyingPreset = [] { return true; };
    host_.registerEditor(store_->workspace.b->slots[0].id, editor);
    // The notice makes the player look at the editor again. Only the chain that contains the slot
    // is held back.
    store_->bumpParameterRevision("CHAIN-B");
    EXPECT_FALSE(player.audition()->isReady("CHAIN-B"));
    EXPECT_TRUE(player.audition()->isReady("CHAIN-A"));
    host_.unregisterEditor(store_->workspace.b->slots[0].id);
    // Taking the editor away is followed by another notice, with which B renders its state and
    // becomes ready.
    store_->bumpParameterRevision("CHAIN-B");
    EXPECT_TRUE(eventually([&] { return player.audition()->isReady("CHAIN-B"); }));
    player.setLoudnessMatchEnabled(false);
    EXPECT_FALSE(player.loudnessMatchEnabled());
}

// Chain B's plug-in never finishes loading. Chain A has to become playable regardless, the main
// thread must stay responsive, and closing must end the load without reporting an error.
TEST_F(PostInsertsPlayerControllerTest, AChainThatLoadsForeverNeitherStallsThePlayerNorOutlivesIt) {
    useComparison(testing::chainOf({}),
                  testing::chainOf({testing::pluginSlot(std::string(testing::fixtureURI) + "hang-load", "Stuck")}));
    auto& player = makeController();
    // From the request on, every return of the main thread to the event loop is timed.
    LoopPace pace;
    // play() reports to this local object, so the pointer is cleared again before the object goes
    // out of scope.
    pace_ = &pace;
    auto request = player.requestAudition();
    Q_UNUSED(request);
    // Counts the request itself, which has to return without waiting for either chain.
    pace.turned();
    // Ready with A; B's install begins once A has buffered.
    const auto preparingB = localizedFormat("inserts.compare.preparingStopped", {FormatArgument("B")});
    // Waiting for the status as well as for readiness makes sure that B's load has really begun;
    // the pace would otherwise be measured before the critical moment.
    ASSERT_TRUE(eventually([&] {
        pace.turned();
        return player.isReady() && store_->comparisonStatus == preparingB;
    })) << player.status() << " / " << store_->comparisonStatus;

    // While B's unit loads, the event loop keeps its pace and A plays.
    player.togglePlayback();
    pace.turned();
    ASSERT_TRUE(player.isPlaying());
    play(9600);
    // The condition never holds: this gives the event loop another 500 ms while the plug-in hangs.
    eventually([&] {
        pace.turned();
        return false;
    }, 500ms);
    pace_ = nullptr;
    // A generous limit that leaves room for a slow machine, whereas waiting for a load that never
    // ends would exceed any limit.
    EXPECT_LT(pace.longest(), 2s) << "the main thread waited for the chain";
    EXPECT_FALSE(player.isComparisonReady());
    // The install of B is still running, so the player is ready and busy at the same time.
    EXPECT_FALSE(player.isIdle());

    // Closing cancels the load: no helper is left.
    player.closePlayer();
    // The cancelled load has to let go before the player counts as idle; a load that ignored
    // cancellation would run into the time-out.
    EXPECT_TRUE(eventually([&] { return player.isIdle() && player.retirementsDone(); }, 20s));
    EXPECT_TRUE(eventually([] { return testing::childProcesses().empty(); }, 10s));
    // A load ended by closing is a cancellation and not a failure of the chain.
    EXPECT_FALSE(player.comparisonError());
}

// Repeats one pattern for four operations: stop the helpers, start the operation, and compare the
// main thread's longest pause with half the stall. Afterwards the result must be the same as with
// a fast chain.
TEST_F(PostInsertsPlayerControllerTest, SeeksLoopsRevisionsAndANewInputWaitForASlowChainOffTheMainThread) {
    store_->restoreWorkspace(gainChain(), false);
    store_->setEnabled(true);
    auto& player = makeController();
    prepare();
    auto* audition = player.audition();
    const std::string chain = store_->workspace.aID;
    // An operation that waited for a helper would show a pause of about 1500 ms; one that does not
    // stays far below this limit.
    constexpr auto responsive = 750ms;  // the helpers stall for twice that

    // A seek while paused: the position moves at once, the lanes rebuild behind it.
    auto pause = longestPauseWhileStalled([&] { player.seekToFraction(0.5); },
                                          [&] { return !audition->isReplacing() && audition->isReady(chain); });
    EXPECT_LT(pause, responsive) << "the seek waited on the main thread";
    // 0.5 of the 2 s input.
    EXPECT_NEAR(player.position(), 1.0, 1e-3);

    // A loop set while playing: it buffers at its start, then plays on by itself.
    player.togglePlayback();
    ASSERT_TRUE(player.isPlaying());
    pause = longestPauseWhileStalled([&] { player.setLoopRegion(true, 0.5, 1.0); },
                                     [&] { return !player.isLoopPreparing() && player.isPlaying(); });
    EXPECT_LT(pause, responsive) << "the loop's buffering waited on the main thread";
    ASSERT_TRUE(player.loopRegion());
    // Nothing steps the device in this test, so the playhead still stands at the loop's start
    // although the player is playing.
    EXPECT_NEAR(player.position(), player.loopRegion()->start, 1e-3);
    player.removeLoopRegion();
    player.togglePlayback();
    // Back to a settled, paused player, so that the next pause measures the next operation alone.
    ASSERT_TRUE(eventually([&] { return !player.isPlaying() && player.isIdle(); }));

    // A parameter revision while paused, then play: the chain renders again, the
    // pending start waits until every chain has buffered, and playback begins.
    pause = longestPauseWhileStalled(
        [&] {
            // The notice comes before the press, so playback is requested for a chain whose new
            // state has not been rendered yet.
            store_->bumpParameterRevision(chain);
            player.togglePlayback();
        },
        [&] { return player.isPlaying() && player.isIdle(); });
    EXPECT_LT(pause, responsive) << "re-rendering the chain waited on the main thread";
    EXPECT_EQ(player.audition(), audition);
    // Playing implies that the chain was ready: the start did not go ahead with the old sound.
    EXPECT_TRUE(audition->isReady(chain));
    player.togglePlayback();

    // The source changed on disk: the same graph takes the new input.
    pause = longestPauseWhileStalled(
        [&] {
            // Writing the file is part of the measured call, and it is short compared with the
            // limit.
            writePlayerTone(tone_, 0.2, 48000);
            auto request = player.requestAudition();
            Q_UNUSED(request);
        },
        [&] { return player.isIdle() && player.isReady(); });
    EXPECT_LT(pause, responsive) << "the input replacement waited on the main thread";
    EXPECT_EQ(player.audition(), audition);
    // 48000 frames now, where the input had 96000; the position returns to the beginning with the
    // new input.
    EXPECT_NEAR(player.duration(), 1.0, 1e-6);
    EXPECT_EQ(player.position(), 0.0);
    EXPECT_EQ(player.status(), localized("postInsertsPlayer.ready"));
}

// Open editors are bound to the units of the running audition. The bindings must match the
// installed chains at each stage and vanish with the audition.
TEST_F(PostInsertsPlayerControllerTest, TheOpenEditorsFollowTheAuditionsLiveUnits) {
    // Collects the slots that have a binding and checks on the way that each binding carries a
    // unit. A set makes the comparison independent of the order of the chains.
    const auto slotsOf = [](const std::vector<AudioUnitLiveRenderBinding>& bindings) {
        std::set<std::string> ids;
        for (const auto& binding : bindings) {
            EXPECT_NE(binding.unit, nullptr);
            ids.insert(binding.slotID);
        }
        return ids;
    };
    useComparison(gainChain(), gainChain());
    const auto aSlot = store_->workspace.a.slots[0].id;
    const auto bSlot = store_->workspace.b->slots[0].id;
    auto& player = makeController();
    prepare();
    ASSERT_TRUE(eventually([&] { return player.isComparisonReady(); })) << store_->comparisonStatus;
    ASSERT_TRUE(host_.auditionSessionID());
    EXPECT_FALSE(host_.isExportRenderActive()) << "an audition is no export";
    EXPECT_EQ(slotsOf(host_.auditionBindings()), (std::set<std::string>{aSlot, bSlot}));

    // A/B off: B's lane retires, and the editors keep A's units only.
    store_->setAdvancedEnabled(false);
    auto request = player.requestAudition();
    Q_UNUSED(request);
    ASSERT_TRUE(eventually([&] {
        player.refreshComparisonState();
        // One occupied slot means that B's lane is really gone and not merely silent.
        return player.isIdle() && player.audition()->occupiedSlots().size() == 1;
    }));
    EXPECT_EQ(slotsOf(host_.auditionBindings()), std::set<std::string>{aSlot});

    // An export takes the editors over; the audition's session ends with it.
    const auto session = host_.beginLiveRenderSession({});
    ASSERT_TRUE(session);
    // The player gives way by itself once the export session begins; the audition's own session
    // must have ended with it.
    ASSERT_TRUE(eventually([&] { return !player.audition() && player.isIdle(); }));
    EXPECT_FALSE(host_.auditionSessionID());
    EXPECT_TRUE(host_.auditionBindings().empty());
    // Has to end before prepare(), since no audition is prepared while an export is active.
    host_.finishLiveRenderSession(*session);
    prepare();
    EXPECT_TRUE(host_.auditionSessionID());
    player.closePlayer();
    // Checked without a turn of the event loop: closing ends the session within the call, although
    // the rest of the teardown still follows.
    EXPECT_FALSE(host_.auditionSessionID());
}

// The buffer's statePending flag keeps a chain from counting as ready. The test follows that flag
// through a state restore that is drawn out by stalled helpers.
TEST_F(PostInsertsPlayerControllerTest, ARestoreIntoAClosedSlotHoldsItsChainUntilTheRestoreEnds) {
    store_->restoreWorkspace(gainChain(), false);
    store_->setEnabled(true);
    const auto slotID = store_->config().slots[0].id;
    auto& player = makeController();
    prepare();
    ASSERT_TRUE(host_.auditionSessionID());
    const auto slots = player.audition()->occupiedSlots();
    // Only chain A is installed here, so the first occupied slot is the one whose plug-in is
    // restored.
    ASSERT_EQ(slots.size(), 1u);
    const auto* buffer = player.audition()->output()->slotBuffer(slots[0]);
    ASSERT_NE(buffer, nullptr);
    EXPECT_FALSE(buffer->statePending.load());

    // The audition's unit cannot answer for a while, so the restore into its
    // slot (no editor is open) stays pending meanwhile.
    StalledHelpers stalled(1500ms);
    // Without a stopped helper the restore could finish before the next lines look at it.
    ASSERT_GT(stalled.count(), 0u);
    host_.reconcileEditors(store_->config(), *store_, true, false);
    ASSERT_TRUE(host_.isStateMutationPending(slotID));
    // The player reads the host's pending restore here and marks the buffer, so the flag can be
    // checked right after the call.
    player.parametersDidChange();
    EXPECT_TRUE(buffer->statePending.load()) << "a chain whose state is being restored counts as ready";
    // Once the restore ends the chain counts as ready again, with no edit needed.
    EXPECT_TRUE(eventually([&] {
        // The stall, the restore and the flag must all be over. No further parametersDidChange()
        // is made, so the player has to notice the end of the restore itself.
        return stalled.resumed() && !host_.isStateMutationPending(slotID) && !buffer->statePending.load();
    }));
    EXPECT_TRUE(host_.waitForClosedSlotRestores(5s));
    EXPECT_TRUE(host_.lastAuditionConfigurationFailure().empty()) << host_.lastAuditionConfigurationFailure();
}

// A parameter notice during a measurement may or may not mean a different sound. The player has to
// compare the live state with the measured one: the same state keeps the result, another one drops
// the run.
TEST_F(PostInsertsPlayerControllerTest, AnEditDuringAMeasurementCountsOnlyWhenTheLiveStateDiffers) {
    useComparison(testing::chainOf({}), gainChain());
    std::optional<std::vector<std::uint8_t>> liveState;  // what B's open editor holds; none while it shows the stored state
    // Stands in for open editors, which write their live state into the workspace they are given.
    // While liveState is empty the stored state is left as it is.
    store_->editorStates = [&](InsertsWorkspace& workspace) {
        if (liveState && workspace.b) workspace.b->slots[0].stateData = liveState;
    };
    auto& player = makeController();
    prepare();
    ASSERT_TRUE(eventually([&] { return player.isComparisonReady(); })) << store_->comparisonStatus;

    // A parameter noted, but the live state is what was measured: the result stands.
    player.measureLoudnessMatch(true);
    ASSERT_TRUE(player.isMatching());
    // Raises the count while the measurement runs but leaves the state alone.
    store_->bumpParameterRevision("CHAIN-B");
    ASSERT_TRUE(eventually([&] { return !player.isMatching(); }, 60s));
    EXPECT_TRUE(player.matchResult()) << player.matchStatus();
    // The count moved, yet the result is not stale, because the state compared equal.
    EXPECT_FALSE(player.loudnessMatchStale());
    EXPECT_EQ(player.matchStatus(), localized("inserts.compare.measured"));

    // The live state moved on: the running measurement is dropped and the kept result is stale.
    player.measureLoudnessMatch(false);
    ASSERT_TRUE(player.isMatching());
    // Set before the notice, since the player asks for the live state when the notice arrives.
    liveState = std::vector<std::uint8_t>{1, 2, 3};
    store_->bumpParameterRevision("CHAIN-B");
    ASSERT_TRUE(eventually([&] { return !player.isMatching() && player.isIdle(); }, 60s));
    // The first result is kept but marked as outdated; the interrupted run does not replace it.
    EXPECT_TRUE(player.loudnessMatchStale());
    EXPECT_EQ(player.matchStatus(), localized("inserts.compare.stale"));
    // The callback refers to the local liveState, so it is removed before that variable goes out
    // of scope.
    store_->editorStates = nullptr;
}

// Each case copies x, changes one field and compares. Only the parameter count may differ; the
// chain's state, bypass, tempo, routing and the presence of chain B all influence the measured
// sound.
TEST(PostInsertsPlayerComparisons, MeasurementEquivalenceIgnoresTheCountAndTheStatesEncoding) {
    PostInsertsPlayerRevision x;
    x.snapshot = PostInsertsPlayerSnapshot{};
    x.snapshot->mainURL = "/m.wav";
    auto slot = AudioEffectSlotConfig::emptySlot();
    slot.component = AudioUnitID{1, 2, 3};
    const auto dictionary = nlohmann::json{{"a", 1}, {"b", "two"}};
    // A properly serialised state, as a plug-in would store it, so that the comparison has content
    // to work with.
    slot.stateData = serializeAudioUnitState(dictionary);
    x.snapshot->inserts = testing::chainOf({slot});
    InsertsWorkspace ws;
    ws.a = x.snapshot->inserts;
    ws.aID = "A";
    ws.bID = "B";
    x.snapshot->workspace = ws;

    auto y = x;
    y.parameterRevision = 7;
    EXPECT_TRUE(Compare::isMeasurementEquivalent(x, y));
    // The two revisions are unequal but equivalent for a measurement, which is exactly why the
    // second comparison exists.
    EXPECT_NE(x, y);
    y = x;
    y.snapshot->inserts.slots[0].stateData = std::vector<std::uint8_t>{9};
    EXPECT_FALSE(Compare::isMeasurementEquivalent(x, y));
    y = x;
    y.snapshot->inserts.slots[0].bypassed = true;
    EXPECT_FALSE(Compare::isMeasurementEquivalent(x, y));
    y = x;
    y.hostTiming.tempo = 90;
    EXPECT_FALSE(Compare::isMeasurementEquivalent(x, y));
    y = x;
    y.snapshot->routing.effectsMainOnly = true;
    EXPECT_FALSE(Compare::isMeasurementEquivalent(x, y));
    y = x;
    // Until here the workspace had no second chain; adding one changes what there is to measure.
    y.snapshot->workspace->b = ws.a;
    EXPECT_FALSE(Compare::isMeasurementEquivalent(x, y));
    y = x;
    // A missing snapshot is not equivalent to a present one, while two missing ones are equivalent
    // to each other.
    y.snapshot.reset();
    EXPECT_FALSE(Compare::isMeasurementEquivalent(x, y));
    x.snapshot.reset();
    EXPECT_TRUE(Compare::isMeasurementEquivalent(x, y));
}

// A press on play while the selected chain is out of date must not start the old sound. It becomes
// a pending start, which a second press takes back.
TEST_F(PostInsertsPlayerControllerTest, PlayWaitsForTheSelectedChainAndASecondPressCancelsIt) {
    useComparison(testing::chainOf({}), gainChain());
    auto& player = makeController();
    prepare();
    ASSERT_TRUE(eventually([&] { return player.isComparisonReady(); }));
    // B edited and selected: its lane no longer runs the store's chain.
    store_->selectVariant(InsertsVariant::b, true);
    // Flips the switch of the selected chain, so the store's configuration differs from what B's
    // lane was installed with.
    store_->setEnabled(!store_->config().enabled);
    player.togglePlayback();
    EXPECT_TRUE(player.isPlayPreparing());
    EXPECT_FALSE(player.isPlaying());
    // The status names the preparation as soon as the press returns.
    EXPECT_EQ(player.status(), localized("postInsertsPlayer.preparing"));
    player.togglePlayback();  // cancels the pending start
    EXPECT_FALSE(player.isPlayPreparing());
    ASSERT_TRUE(eventually([&] { return player.isIdle(); }));
    // Once the player is idle again the cancelled start must not come back on its own.
    EXPECT_FALSE(player.isPlaying());

    // Flipped twice, the chain ends with the same setting as after the first edit. The next press
    // is still expected to wait, and this time it is allowed to go through.
    store_->setEnabled(!store_->config().enabled);
    store_->setEnabled(!store_->config().enabled);
    player.togglePlayback();
    EXPECT_TRUE(player.isPlayPreparing());
    ASSERT_TRUE(eventually([&] { return player.isPlaying() && player.isIdle(); })) << player.status();
    EXPECT_FALSE(player.isPlayPreparing());
    EXPECT_EQ(player.audition()->audibleIdentity(), "CHAIN-B");
    // The lane that is heard runs the store's edited chain and not the one installed at first.
    EXPECT_TRUE(player.audition()->hasCurrentSlot(store_->config(), "CHAIN-B"));
}

// Chain A on but without units, chain B with one, the player opened on B: A
// is installed beside it, and each switch settles on the chain selected,
// paused and playing, with a comparison status that says so.
TEST_F(PostInsertsPlayerControllerTest, AnEmptyChainAComparesWithBLikeAnyOther) {
    writePlayerTone(tone_, 0.1, 480000);  // long enough to switch while playing
    useComparison(testing::chainOf({}), gainChain());
    // Selected before the controller exists, so B is prepared first and A is the chain that joins
    // later.
    store_->selectVariant(InsertsVariant::b, true);
    auto& player = makeController();
    prepare();
    ASSERT_TRUE(eventually([&] { return player.isComparisonReady(); })) << store_->comparisonStatus;
    // A comparison that is ready and settled has an empty status.
    EXPECT_EQ(store_->comparisonStatus, "");
    int statusChanges = 0;
    QObject::connect(&player, &PostInsertsPlayerController::propertyChanged, [&](const QString& name) {
        if (name == "comparisonStatus") ++statusChanges;
    });
    // As the window does when the revision changes.
    const auto select = [&](InsertsVariant variant) {
        store_->selectVariant(variant, true);
        auto request = player.requestAudition();
        Q_UNUSED(request);
    };
    // Begins with A because B is selected, so each round is a real switch.
    for (const auto& [variant, id] : {std::pair{InsertsVariant::a, "CHAIN-A"}, std::pair{InsertsVariant::b, "CHAIN-B"}}) {
        select(variant);
        ASSERT_TRUE(eventually([&] { return player.isIdle() && player.isReady(); })) << player.status();
        EXPECT_EQ(player.audition()->audibleIdentity(), id);
        EXPECT_EQ(store_->comparisonStatus, "") << id;
        EXPECT_TRUE(player.isComparisonReady()) << id;
    }

    player.togglePlayback();
    ASSERT_TRUE(player.isPlaying());
    for (const auto& [variant, id] : {std::pair{InsertsVariant::a, "CHAIN-A"}, std::pair{InsertsVariant::b, "CHAIN-B"}}) {
        // Counted anew for each switch, and reset before the selection changes.
        statusChanges = 0;
        select(variant);
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        // Ends as soon as the wanted chain is heard, the status is empty and no work is left. The
        // device is stepped meanwhile, since a crossfade needs playback to advance.
        while (!(player.isIdle() && player.audition()->audibleIdentity() == id && store_->comparisonStatus.empty()) &&
               std::chrono::steady_clock::now() < deadline)
            play(256);
        EXPECT_EQ(player.audition()->audibleIdentity(), id);
        EXPECT_EQ(store_->comparisonStatus, "") << id << " never settled";
        EXPECT_TRUE(player.isPlaying());
        // One change when the crossfade begins and one when the status becomes empty again; more
        // would mean that the status flickers.
        EXPECT_LE(statusChanges, 2) << "a crossfade at most, then settled";
    }
}

// A start asked for while the selected chain waits for its editor's preset
// stays pending, without preparing over and over, and plays once the chain
// has rendered its new state.
TEST_F(PostInsertsPlayerControllerTest, APendingStartWaitsUntilTheSelectedChainIsReady) {
    useComparison(gainChain(), gainChain());
    auto& player = makeController();
    prepare();
    ASSERT_TRUE(eventually([&] { return player.isComparisonReady(); })) << store_->comparisonStatus;
    store_->selectVariant(InsertsVariant::b, true);
    // Edits B after its install, so a press on play first has to prepare the chain again.
    store_->setEnabled(!store_->config().enabled);  // B's lane no longer runs the store's chain
    const auto bSlot = store_->workspace.b->slots[0].id;
    InsertsPluginWindowHost::OpenEditor editor;
    editor.isApplyingPreset = [] { return true; };
    // As long as this editor is registered, B is held back by its preset even after its lane has
    // been installed.
    host_.registerEditor(bSlot, editor);
    int flips = 0;
    QObject::connect(&player, &PostInsertsPlayerController::propertyChanged, [&](const QString& name) {
        if (name == "isPlayPreparing") ++flips;
    });

    player.togglePlayback();
    EXPECT_TRUE(player.isPlayPreparing());
    // The lane now runs the right chain, but its state is still pending: installed and ready are
    // separate conditions, and the start needs both.
    ASSERT_TRUE(eventually([&] {
        return player.isIdle() && player.audition()->hasCurrentSlot(store_->config(), "CHAIN-B");
    })) << player.status();
    eventually([] { return false; }, 300ms);  // time for a preparation loop to show itself
    EXPECT_FALSE(player.audition()->isReady("CHAIN-B"));
    EXPECT_TRUE(player.isPlayPreparing());
    EXPECT_FALSE(player.isPlaying());
    // The flag went up once with the press. Dropping the start and requesting it again would have
    // added two changes each time.
    EXPECT_EQ(flips, 1) << "the pending start was dropped and asked for again";
    EXPECT_TRUE(player.isIdle());

    // The preset applied: B renders its new state, then the start goes ahead.
    host_.unregisterEditor(bSlot);
    store_->bumpParameterRevision("CHAIN-B");
    ASSERT_TRUE(eventually([&] { return player.isPlaying(); })) << player.status();
    EXPECT_FALSE(player.isPlayPreparing());
    // The second change is the flag going down when playback begins.
    EXPECT_EQ(flips, 2);
    EXPECT_EQ(player.audition()->audibleIdentity(), "CHAIN-B");
}

// Seeks in quick succession while chain B loads its units: B is installed
// with the units it loaded, at the last position.
TEST_F(PostInsertsPlayerControllerTest, ScrubbingWhileAChainInstallsKeepsTheUnitsItLoaded) {
    useComparison(gainChain(), gainChain());
    // Starts with chain A alone, so that its processes can be told from those that B adds.
    store_->setAdvancedEnabled(false);
    auto& player = makeController();
    prepare();
    const auto withA = testing::childProcesses();
    ASSERT_FALSE(withA.empty()) << "no helper renders chain A";

    store_->setAdvancedEnabled(true);
    auto request = player.requestAudition();
    Q_UNUSED(request);
    // A grown process list is the sign that B's load is under way; seeking earlier would test
    // nothing.
    ASSERT_TRUE(eventually([&] { return testing::childProcesses().size() > withA.size(); })) << "B never began to load";
    const auto withB = testing::childProcesses();
    {
        // Every helper answers late, so the seeks land while B is still on its way in.
        StalledHelpers stalled(1000ms);
        // Up and down, as a hand on the playhead moves. Only the last fraction counts in the end:
        // 0.6 of 2 s is 1.2 s.
        for (const double fraction : {0.1, 0.4, 0.2, 0.6}) {
            player.seekToFraction(fraction);
            // Lets the player act on each seek before the next one arrives, so the four do not
            // collapse into one.
            eventually([] { return false; }, 30ms);
        }
        // Four pauses of 30 ms fit well into the stall of 1000 ms. Leaving this block also ends a
        // stall that is still running.
        EXPECT_FALSE(stalled.resumed()) << "the seeks came too late to tell";
        EXPECT_FALSE(player.isComparisonReady());
    }
    ASSERT_TRUE(eventually([&] { return player.isIdle() && player.isComparisonReady(); })) << store_->comparisonStatus;
    // The same processes as when the load began, so the units loaded then are the ones in use.
    EXPECT_EQ(testing::childProcesses(), withB) << "a chain was loaded again";
    EXPECT_FALSE(player.comparisonError());
    EXPECT_NEAR(player.position(), 1.2, 1e-3);
    EXPECT_TRUE(player.audition()->hasCurrentSlot(*store_->workspace.b, "CHAIN-B"));
}

// The units play at the tempo of the settings; a new tempo is a new revision
// and reaches the same units.
TEST_F(PostInsertsPlayerControllerTest, TheUnitsHearTheTempoOfTheSettings) {
    // Keeps the test away from the user's own settings. It is local to the test, so it is gone
    // before TearDown() runs.
    testing::PrivateStandardSettings defaults;
    // Setting up the private settings may record a failure without leaving this function, so the
    // test checks for one before it writes to them.
    ASSERT_FALSE(::testing::Test::HasFailure());
    defaults->set(AudioUnitHostTimingSettings::tempoKey, 98.5);
    store_->restoreWorkspace(testing::chainOf({testing::pluginSlot(std::string(testing::fixtureURI) + "tempo", "Tempo")}),
                             false);
    auto& player = makeController();
    prepare();
    const auto before = PostInsertsPlayerRevision::capture(*state_);
    EXPECT_EQ(before.hostTiming.tempo, 98.5);
    device_->setCapturing(true);
    player.togglePlayback();
    play(9600);
    auto heard = device_->takeCapture();
    ASSERT_FALSE(heard.empty());
    // The fixture plug-in's output tells the tempo it is given, divided by 1000: 98.5 is heard as
    // 0.0985.
    EXPECT_FLOAT_EQ(heard.back(), 98.5f / 1000);

    const auto helpers = testing::childProcesses();
    auto* audition = player.audition();
    defaults->set(AudioUnitHostTimingSettings::tempoKey, 140.0);
    const auto after = PostInsertsPlayerRevision::capture(*state_);
    EXPECT_NE(after, before);
    EXPECT_EQ(after.hostTiming.tempo, 140.0);
    auto request = player.requestAudition();
    Q_UNUSED(request);
    ASSERT_TRUE(eventually([&] { return player.isIdle(); }));
    // The player adopted the new tempo as a revision, although neither the selection nor the chain
    // changed.
    EXPECT_EQ(player.preparedRevision(), after);
    // The rings still hold sound made at 98.5, so the last sample is examined after a whole
    // second. Together with the 9600 frames before, this stays within the 96000 of the input, and
    // playback has not run into its end.
    play(48000);  // past what was rendered ahead at the old tempo
    heard = device_->takeCapture();
    ASSERT_FALSE(heard.empty());
    EXPECT_FLOAT_EQ(heard.back(), 140.0f / 1000);
    EXPECT_EQ(player.audition(), audition);
    EXPECT_EQ(testing::childProcesses(), helpers);
    EXPECT_TRUE(player.isPlaying());

    // Closed while the private settings are still in place.
    player.closePlayer();
    EXPECT_TRUE(eventually([&] { return player.isIdle() && player.retirementsDone(); }));
    controller_.reset();
}

// Sets its own output factory to count devices. The second half changes the selection while
// playing and then clears it, going from one track to another and on to none.
TEST_F(PostInsertsPlayerControllerTest, RequestsAreServedOnceAndANewSelectionStopsTheOldSound) {
    int devices = 0;
    PostInsertsPlayerController::Options options;
    options.makeOutput = [&](const PostInsertsPlayerAuditionInput& input) {
        ++devices;
        device_ = std::make_shared<NullAudioOutput>(AudioOutputFormat{input.sampleRate, 1, 256});
        return device_;
    };
    options.host = &host_;
    controller_ = std::make_unique<PostInsertsPlayerController>(state_.get(), options);
    auto& player = *controller_;
    // The same revision twice while the first request runs: one preparation.
    auto first = player.requestAudition();
    // Made before the event loop turns, so the first request is certainly still open.
    auto second = player.requestAudition();
    Q_UNUSED(first);
    Q_UNUSED(second);
    ASSERT_TRUE(eventually([&] { return player.isReady() && player.isIdle(); }));
    EXPECT_EQ(devices, 1);

    player.togglePlayback();
    play(2048);
    player.setLoopRegion(false, 0.5, 1.0);
    // The press is a start: a region set with false leaves the player stopped, unlike the resumed
    // loop of the test with true.
    player.togglePlayback();
    // A start may wait until the chain has buffered at the new cursor.
    ASSERT_TRUE(eventually([&] { return player.isPlaying() && player.isIdle(); })) << player.status();

    // Another main track: silent at once, from its start, loop gone, no resume.
    const auto other = dir_ / "other.wav";
    writePlayerTone(other, 0.3);
    state_->audioFiles.set({testing::audioMedia(tone_), testing::audioMedia(other)});
    state_->setSelectedAudioEntries({AudioEntryIdentity::main(other)});
    // The generation tells one run of the meters from the next; it has to grow when the output
    // changes, so that old levels are not shown for the new track.
    const auto metersBefore = player.metering()->takeSnapshot().generation;
    auto moved = player.requestAudition();
    Q_UNUSED(moved);
    // Checked directly after the call: the old track must fall silent before the new one is
    // prepared.
    EXPECT_FALSE(player.isPlaying());
    ASSERT_TRUE(eventually([&] { return player.isReady() && player.isIdle(); })) << player.status();
    EXPECT_EQ(player.title(), "other.wav");
    EXPECT_FALSE(player.isPlaying());
    EXPECT_FALSE(player.loopRegion());
    EXPECT_FALSE(player.isLoopEnabled());
    EXPECT_EQ(player.position(), 0.0);
    EXPECT_GT(player.metering()->takeSnapshot().generation, metersBefore);
    ASSERT_TRUE(player.outputIdentity());
    EXPECT_EQ(player.outputIdentity()->mainURL, other);

    // Nothing selected: released, and the waveform goes.
    state_->setSelectedAudioEntries({});
    auto none = player.requestAudition();
    Q_UNUSED(none);
    ASSERT_TRUE(eventually([&] { return player.isIdle() && player.retirementsDone(); }));
    // With no selection there is nothing to hold, so audition, title, waveform and output identity
    // all go, and the status asks for a selection.
    EXPECT_FALSE(player.audition());
    EXPECT_EQ(player.title(), "");
    EXPECT_EQ(player.status(), localized("postInsertsPlayer.select"));
    EXPECT_TRUE(player.peaks().empty());
    EXPECT_FALSE(player.outputIdentity());
    player.togglePlayback();  // nothing to play
    EXPECT_FALSE(player.isPlaying());
}

// The first request needs a rendered stack, the second a single track. The second comes before the
// event loop has turned, so the first is overtaken early and must leave neither folder nor reader
// behind.
TEST_F(PostInsertsPlayerControllerTest, ANewerRequestCancelsTheOlderOneWhichLeavesNothingBehind) {
    const auto extra = dir_ / "extra.wav";
    writePlayerTone(extra, 0.05);
    const auto other = dir_ / "other.wav";
    writePlayerTone(other, 0.3);
    state_->stackSum.modify([&](StackSumStore& stacks) { stacks.add(extra, tone_); });
    state_->audioFiles.set({testing::audioMedia(tone_), testing::audioMedia(other)});
    auto& player = makeController();
    auto stacked = player.requestAudition();
    state_->setSelectedAudioEntries({AudioEntryIdentity::main(other)});
    auto plain = player.requestAudition();
    Q_UNUSED(stacked);
    Q_UNUSED(plain);
    ASSERT_TRUE(eventually([&] { return player.isReady() && player.isIdle() && player.retirementsDone(); }));
    EXPECT_EQ(player.title(), "other.wav");
    // One build for two requests: the stack that was given up is not counted as an input.
    EXPECT_EQ(player.cache().metrics.inputBuilds, 1);
    auto registry = state_->jobManager().inputReaders();
    // The additional file belonged to the cancelled request only, so its reader has to be signed
    // off although nothing was played from it.
    EXPECT_FALSE(registry->isReading(extra));
    EXPECT_TRUE(registry->isReading(other));
    // The cancelled stack left no input: none rendered, none parked.
    EXPECT_EQ(player.cache().inputCount(), 0u);
    ASSERT_TRUE(player.auditionInput());
    // A single track needs no rendered folder.
    EXPECT_FALSE(player.auditionInput()->directory);
}

// Three events from outside interrupt a prepared player: another preview, another device and a
// failed plug-in configuration. The first pauses it, the second rebuilds the audition, the third
// ends it until something changes.
TEST_F(PostInsertsPlayerControllerTest, ADeviceChangeRebuildsAndNotificationsMakeThePlayerStepAside) {
    auto& player = makeController();
    prepare();
    player.togglePlayback();
    play(2048);
    // A preview of an original file: paused, still prepared.
    Q_EMIT PreviewEvents::instance().originalPreviewWillPlay();
    EXPECT_FALSE(player.isPlaying());
    EXPECT_TRUE(player.isReady());

    // Another output device: a new audition on the new device. (The old
    // audition's address says nothing: the new one may be built where it was.)
    auto oldDevice = device_;
    // Holding the old device keeps its address occupied, so a different pointer below really means
    // a new device.
    auto facts = device_->facts();
    // Only the device index differs from the facts the device reported, which is enough to count
    // as another output.
    facts.deviceIndex = 9;
    device_->changeConfiguration(facts);
    // The other conditions can still hold from the old audition, so the changed device is asked
    // for as well.
    ASSERT_TRUE(eventually([&] { return device_ != oldDevice && player.audition() && player.isReady() && player.isIdle(); }))
        << player.status();
    EXPECT_EQ(player.status(), localized("postInsertsPlayer.ready"));

    // A failed configuration, as the host reports it: its message, and the revision is not tried again.
    host_.postAuditionConfigurationFailed("The plug-in state could not be restored.");
    ASSERT_TRUE(eventually([&] { return !player.audition(); }));
    EXPECT_EQ(player.status(), "The plug-in state could not be restored.");
    // The same revision once more: the failure is remembered and the message stays.
    auto request = player.requestAudition();
    Q_UNUSED(request);
    ASSERT_TRUE(eventually([&] { return player.isIdle(); }));
    EXPECT_FALSE(player.isReady());
    EXPECT_EQ(player.status(), "The plug-in state could not be restored.");
    // Changes the revision without touching the chain, after which prepare() succeeds.
    store_->bumpParameterRevision(store_->workspace.aID);  // any change makes it possible again
    prepare();
    // Without a message of its own the failure is shown in the player's general words.
    host_.postAuditionConfigurationFailed(std::nullopt);
    ASSERT_TRUE(eventually([&] { return !player.audition(); }));
    EXPECT_EQ(player.status(), localized("postInsertsPlayer.incomplete"));
}

// The input lasts 10 s and a loop is at least 0.02 s long. The second part needs only the two
// observed numbers, duration and position, so it works on a controller that was never prepared.
TEST_F(PostInsertsPlayerControllerTest, LoopEdgesAreClampedAndOrderedAndLongInputsMeasureAMinuteAroundThePlayhead) {
    writePlayerTone(tone_, 0.1, 480000);
    auto& player = makeController();
    prepare();
    struct Case {
        double start, end, wantStart, wantEnd;
    };
    // In turn: edges in the wrong order are swapped; a start before 0 and an end after 10 are
    // clamped; 4 to 4.005 is lengthened to 4.02; and 9.995 to 9.999, with no room after it, gets
    // its length from the front and becomes 9.98 to 10.
    for (const auto& c : std::vector<Case>{{3, 1, 1, 3}, {-2, 4, 0, 4}, {5, 12, 5, 10}, {4, 4.005, 4, 4.02},
                                           {9.995, 9.999, 9.98, 10}}) {
        player.setLoopRegion(false, c.start, c.end);
        ASSERT_TRUE(player.loopRegion());
        EXPECT_NEAR(player.loopRegion()->start, c.wantStart, 1e-9) << c.start << "…" << c.end;
        EXPECT_NEAR(player.loopRegion()->end, c.wantEnd, 1e-9) << c.start << "…" << c.end;
        EXPECT_FALSE(player.isLoopPreparing());
    }
    // An edge that is not a number leaves the previous region in place, which is still the last
    // case of the table.
    player.setLoopRegion(false, std::nan(""), 3);  // refused
    EXPECT_NEAR(player.loopRegion()->start, 9.98, 1e-9);
    // An enabled loop is what gets measured, even when it is only 20 ms long.
    EXPECT_EQ(player.measurementPassage(), (std::pair<double, double>{9.98, 10}));  // the loop, whatever its length
    // Setting a region had switched looping on, so this toggle switches it off while the region
    // itself is kept.
    player.toggleLoop();
    EXPECT_FALSE(player.isLoopEnabled());
    EXPECT_FALSE(player.measurementPassage());  // 10 s: the whole input

    PostInsertsPlayerController unprepared(state_.get());
    struct Passage {
        double length, position;
        std::optional<std::pair<double, double>> want;
    };
    // Up to 180 s the whole input is measured. Above that it is one minute centred on the
    // playhead, 100 giving 70 to 130, and moved inside the input near an end: 10 gives 0 to 60,
    // and 175 gives 120.5 to 180.5.
    for (const auto& c : std::vector<Passage>{{180, 100, std::nullopt},
                                              {180.5, 100, std::pair{70.0, 130.0}},
                                              {180.5, 10, std::pair{0.0, 60.0}},
                                              {180.5, 175, std::pair{120.5, 180.5}}}) {
        unprepared.duration.set(c.length);
        unprepared.position.set(c.position);
        EXPECT_EQ(unprepared.measurementPassage(), c.want) << c.length << " @ " << c.position;
    }
}

// The message depends on the type of the error: a measurement error brings its own description,
// while a file or general error is shown in words that fit the operation that failed.
TEST(PostInsertsPlayerFailures, OwnErrorsSpeakForThemselvesOthersInTheOperationsWords) {
    // Takes the error by value and with its own type, so the exception pointer holds the concrete
    // class that failureMessage() has to recognise.
    const auto text = [](auto error, PostInsertsPlayerOperation operation) {
        return PostInsertsPlayerController::failureMessage(std::make_exception_ptr(error), operation);
    };
    EXPECT_EQ(text(FileOperationError(FileOperationError::Code::fileNoSuchFile, "/gone.wav"),
                   PostInsertsPlayerOperation::loading),
              localized("postInsertsPlayer.unplayable"));
    EXPECT_EQ(text(std::runtime_error("boom"), PostInsertsPlayerOperation::playback),
              localized("postInsertsPlayer.playbackFailed"));
    const InsertComparisonMeasurement::MeasurementError tooShort(InsertComparisonMeasurement::MeasurementError::Case::tooShort);
    EXPECT_EQ(text(tooShort, PostInsertsPlayerOperation::comparison), tooShort.localizedDescription());
    // Guards the check above: if both texts were equal, it would pass without showing whose words
    // were used.
    EXPECT_NE(tooShort.localizedDescription(), localized("postInsertsPlayer.comparisonFailed"));
}

// Adds nothing to the fixture. It gives the tests that need a sound server a suite name of their
// own, by which they can be filtered.
class PostInsertsPlayerControllerOnPulse : public PostInsertsPlayerControllerTest {};

// Here the server's clock drives playback, so the tests wait for positions and do not call play(),
// which needs the stepped device.
TEST_F(PostInsertsPlayerControllerOnPulse, PlaysTheToneToTheSinkAndClosesCleanly) {
    if (!testing::PrivatePulseServer::installed()) GTEST_SKIP() << "pulseaudio is not installed";
    testing::PrivatePulseServer server;
    ASSERT_TRUE(server.running());
    PostInsertsPlayerController::Options options;
    options.makeOutput = [&](const PostInsertsPlayerAuditionInput&) -> std::shared_ptr<AudioOutput> {
        PulseAudioOutputOptions pulse;
        // Two channels at the tone's own rate, so the recorded peak can be compared with the level
        // of the file directly.
        pulse.format = {48000, 2, 256};
        pulse.server = server.server();
        return makePulseAudioOutput(pulse);
    };
    options.host = &host_;
    controller_ = std::make_unique<PostInsertsPlayerController>(state_.get(), options);
    prepare();
    {
        // Begun before playback and closed by finish(), so the recording covers the tone from its
        // start to its end.
        testing::PrivatePulseServer::Recording recording(server, "tarvello_a", server.folder() / "capture.raw");
        std::this_thread::sleep_for(100ms);
        controller_->togglePlayback();
        ASSERT_TRUE(eventually([&] { return controller_->position() >= 1.0; }, 15s));
        // Ends by itself at the end of the input.
        ASSERT_TRUE(eventually([&] { return !controller_->isPlaying(); }, 15s));
        // At the end the position stays on the duration and does not jump back to the beginning.
        EXPECT_NEAR(controller_->position(), controller_->duration(), 1e-6);
        const auto samples = recording.finish();
        float peak = 0;
        for (float s : samples) peak = std::max(peak, std::abs(s));
        // An amplitude of 0.1 is -20 dB. The narrow tolerance shows that nothing on the way to the
        // sink changes the level.
        EXPECT_NEAR(20 * std::log10(peak), -20.0, 0.01);
    }
    controller_->closePlayer();
    ASSERT_TRUE(eventually([&] { return controller_->isIdle() && controller_->retirementsDone(); }));
    // The options refer to the local server, so the controller is destroyed here, before the
    // server goes out of scope.
    controller_.reset();
}

// No sound server at first, and later the server going: each time the player
// says why it cannot play, and prepares the audition by itself once one answers.
TEST_F(PostInsertsPlayerControllerOnPulse, ASoundServerMissingOrGoneIsNamedAndTheNextOneIsTakenUp) {
    if (!testing::PrivatePulseServer::installed()) GTEST_SKIP() << "pulseaudio is not installed";
    testing::TempDir nowhere;
    // The output factory and the test body both use the address, and the factory may run on
    // another thread; the lock and the atomic counter cover that.
    std::mutex addressLock;
    std::string address = "unix:" + (nowhere.path() / "native").string();  // no server listens there
    std::atomic<int> attempts{0};
    PostInsertsPlayerController::Options options;
    options.makeOutput = [&](const PostInsertsPlayerAuditionInput&) -> std::shared_ptr<AudioOutput> {
        // Counted before the connection is tried, so failed attempts count too.
        ++attempts;
        PulseAudioOutputOptions pulse;
        pulse.format = {48000, 2, 256};
        // Keeps a single attempt short, so that several fit into the time the test waits.
        pulse.connectTimeout = 2s;
        const std::lock_guard lock(addressLock);
        pulse.server = address;
        return makePulseAudioOutput(pulse);
    };
    options.host = &host_;
    controller_ = std::make_unique<PostInsertsPlayerController>(state_.get(), options);
    auto request = controller_->requestAudition();
    Q_UNUSED(request);
    // The third attempt proves that the player repeats by itself, as the test requested only once.
    ASSERT_TRUE(eventually([&] { return attempts >= 3; }, 30s)) << "the player does not ask again";
    EXPECT_FALSE(controller_->isReady());
    const std::string shown = controller_->status();
    // The status has to name the sound system and announce another attempt, and it must not blame
    // the file as unplayable.
    EXPECT_NE(shown.find("PulseAudio"), std::string::npos) << shown;
    EXPECT_NE(shown.find(localized("postInsertsPlayer.outputRetry")), std::string::npos) << shown;
    EXPECT_EQ(shown.find(localized("postInsertsPlayer.unplayable")), std::string::npos) << shown;

    std::optional<testing::PrivatePulseServer> server;
    const auto startServer = [&] {
        // Replaces a previous server, if any, with a new one, whose address is then published
        // under the lock.
        server.emplace();
        ASSERT_TRUE(server->running());
        const std::lock_guard lock(addressLock);
        address = server->server();
    };
    startServer();
    ASSERT_TRUE(eventually([&] { return controller_->isReady() && controller_->isIdle(); }, 30s)) << controller_->status();
    EXPECT_EQ(controller_->status(), localized("postInsertsPlayer.ready"));
    // Once prepared the player stops asking.
    const int settled = attempts.load();
    // The wait is expected to time out: 1.5 s without another attempt show that the repetition has
    // ended.
    EXPECT_FALSE(eventually([&] { return attempts.load() != settled; }, 1500ms));

    // The server goes while the player is open: it says so, and comes back with the next one.
    server.reset();
    ASSERT_TRUE(eventually([&] { return !controller_->isReady() && controller_->isIdle(); }, 30s));
    EXPECT_NE(controller_->status().find(localized("postInsertsPlayer.outputRetry")), std::string::npos)
        << controller_->status();
    // The new server's address is read by the next attempt, so the player finds it even if it
    // differs from the first one.
    startServer();
    ASSERT_TRUE(eventually([&] { return controller_->isReady() && controller_->isIdle(); }, 30s)) << controller_->status();
    controller_->closePlayer();
    ASSERT_TRUE(eventually([&] { return controller_->isIdle() && controller_->retirementsDone(); }));
    controller_.reset();
}

// The same on the sink with a stack through a chain: what the player holds
// while it plays (helpers, the rendered input, the readers' count) is gone once it closes.
TEST_F(PostInsertsPlayerControllerOnPulse, AStackThroughAChainLeavesNothingBehindOnceClosed) {
    if (!testing::PrivatePulseServer::installed()) GTEST_SKIP() << "pulseaudio is not installed";
    testing::PrivatePulseServer server;
    ASSERT_TRUE(server.running());
    const auto extra = dir_ / "extra.wav";
    writePlayerTone(extra, 0.05);
    state_->stackSum.modify([&](StackSumStore& stacks) { stacks.add(extra, tone_); });
    store_->restoreWorkspace(gainChain(), false);
    store_->setEnabled(true);
    PostInsertsPlayerController::Options options;
    options.makeOutput = [&](const PostInsertsPlayerAuditionInput&) -> std::shared_ptr<AudioOutput> {
        PulseAudioOutputOptions pulse;
        pulse.format = {48000, 2, 256};
        pulse.server = server.server();
        return makePulseAudioOutput(pulse);
    };
    options.host = &host_;
    // A set, because the order in which processes are listed says nothing about whether the same
    // ones are running.
    const auto children = [] {
        const auto listed = testing::childProcesses();
        return std::set<std::string>(listed.begin(), listed.end());
    };
    // Taken after the server started and before the controller exists; at the end the processes
    // have to be exactly these again.
    const auto serverProcesses = children();  // the sound server's own
    controller_ = std::make_unique<PostInsertsPlayerController>(state_.get(), options);
    prepare();
    ASSERT_TRUE(controller_->auditionInput() && controller_->auditionInput()->directory);
    // Only the name is kept, so the search at the end can look for the folder wherever it might
    // have been left.
    const auto folderName = controller_->auditionInput()->directory->filename();
    {
        testing::PrivatePulseServer::Recording recording(server, "tarvello_a", server.folder() / "capture.raw");
        std::this_thread::sleep_for(100ms);
        controller_->togglePlayback();
        ASSERT_TRUE(eventually([&] { return controller_->position() >= 0.5; }, 15s));
        // Both files of the stack have to be marked as in use while it plays, not only the main
        // one.
        EXPECT_TRUE(state_->jobManager().isSourceInUse(tone_));
        EXPECT_TRUE(state_->jobManager().isSourceInUse(extra));
        // More processes than the server's own means that the chain really runs in a helper;
        // otherwise their disappearance would prove nothing.
        EXPECT_GT(children().size(), serverProcesses.size()) << "no helper renders the chain";
        controller_->togglePlayback();
        const auto samples = recording.finish();
        float peak = 0;
        for (float sample : samples) peak = std::max(peak, std::abs(sample));
        // Only asks whether any sound arrived. The exact level is the subject of the first test on
        // the server.
        EXPECT_GT(peak, 0.01f) << "nothing reached the sink";
    }
    controller_->closePlayer();
    ASSERT_TRUE(eventually([&] { return controller_->isIdle() && controller_->retirementsDone(); }));
    EXPECT_FALSE(state_->jobManager().isSourceInUse(tone_));
    EXPECT_FALSE(state_->jobManager().isSourceInUse(extra));
    EXPECT_TRUE(eventually([&] { return children() == serverProcesses; }, 10s));
    // TMPDIR is used if it is set and not empty, and the system's temporary folder otherwise. The
    // whole tree below it is searched, folders that may not be read are skipped, and an error ends
    // the search.
    const char* tmp = std::getenv("TMPDIR");
    std::vector<std::filesystem::path> left;
    std::error_code error;
    for (auto it = std::filesystem::recursive_directory_iterator(
             tmp && *tmp ? std::filesystem::path(tmp) : std::filesystem::temp_directory_path(),
             std::filesystem::directory_options::skip_permission_denied, error);
         !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error))
        if (it->path().filename() == folderName) left.push_back(it->path());
    // left.front() is evaluated only when the check fails, that is, when the list has an element.
    EXPECT_TRUE(left.empty()) << left.front();
    controller_.reset();
}

}  // namespace
}  // namespace tarvello
