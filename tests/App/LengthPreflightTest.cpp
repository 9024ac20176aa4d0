/*
 * Checks how audio files are compared with the length of a picture before their jobs start, and
 * how the resulting questions are asked and answered. One group of tests measures generated media
 * through queueLengthMismatches, a second fills the state's queues by hand, and the last test
 * calls the rules directly. A batch is reserved, compared and then asked about one question at a
 * time; answers and skips lead to the next question, and the end of the cycle hands the remaining
 * files to a submission step. A recorder takes the place of that step, so no job is created. The
 * stored tolerance is shared between tests and is removed around each test that uses the state.
 */
#include <atomic>
#include <cmath>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "AppStateTestFixture.h"
#include "LengthFixtures.h"
#include "Platform/Files/FileOps.h"
#include "Tarvello/App/Model/ProcessingSettings.h"
#include "Tarvello/App/Records/TestEnvironment.h"
#include "Tarvello/App/State/LengthCheckRules.h"
#include "Tarvello/Jobs/Recovery/LengthMismatchModel.h"
#include "Tarvello/Media/MediaInspector.h"
#include "support/MediaFixtures.h"
#include "support/TempDir.h"

namespace tarvello {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::makeState;
using testing::mediaFile;
using testing::spinUntil;
using Kind = LengthMismatchKind;
using Paths = std::vector<fs::path>;

// What the start's last step was handed.
struct Submission {
    Paths urls;
    // Holds just the files whose answer changes something. A file that simply proceeds has no
    // entry.
    std::map<fs::path, LengthResolution> resolutions;
    std::map<fs::path, Paths> duck;
};

// Records submissions and pair jobs instead of creating jobs; the reservations
// of submitted files are given back as the submission would.
struct Recorder {
    std::vector<Submission> submissions;
    std::vector<std::pair<std::vector<MatchPair>, std::map<MatchPair, LengthResolution>>> pairJobs;

    // The steps keep a pointer to this recorder, so it must not move or go away while the state
    // can still submit.
    void attach(AppState& state) {
        state.lengthCheckSteps.submitAudioJobs = [this](AppState& s, Paths urls, auto resolutions, auto duck) {
            // This has to come before the paths are moved into the record, after which there would
            // be nothing left to release.
            s.releaseStartReservations(urls);
            submissions.push_back({std::move(urls), std::move(resolutions), std::move(duck)});
        };
        // Releases nothing, unlike the step above: the state itself clears the pairs being
        // prepared, and the tests check that it did.
        state.lengthCheckSteps.enqueueDeduzEzuruPairJob = [this](AppState&, auto pairs, auto resolutions) {
            pairJobs.emplace_back(std::move(pairs), std::move(resolutions));
        };
    }
};

// The paths and the picture are taken by value, because the coroutine can outlive the caller's
// temporaries. The state and the flag are pointers and must live until the flag is set.
QCoro::Task<> compare(AppState* state, Paths urls, MediaFile picture, QUuid session, std::stop_token stop,
                      bool* done) {
    // Measured first, since the picture is moved away in the next statement.
    const auto visual = MediaInspector::visualDuration(picture.url());
    auto comparing = state->queueLengthMismatches(std::move(urls), std::move(picture), session, visual, stop);
    co_await comparing;
    *done = true;
}

// Runs a batch's comparison to its end on the event loop.
void runComparison(AppState& state, const Paths& urls, const MediaFile& picture) {
    // The task stays in scope while the event loop drives it. The empty stop token means that this
    // comparison cannot be stopped from outside.
    bool done = false;
    auto task = compare(&state, urls, picture, state.sessionID(), {}, &done);
    ASSERT_TRUE(spinUntil([&] { return done; }, 60s));
}

void removeTolerance() { TarvelloTestEnvironment::defaults()->remove(LengthToleranceSetting::key); }
// Reads the number as it was stored, so a test sees the capped value that was written and not one
// corrected on use.
std::int64_t storedTolerance() { return TarvelloTestEnvironment::defaults()->integer(LengthToleranceSetting::key); }

// A stream without a duration gives -1. That is far from any expected length, so the comparison
// fails with a readable number instead of an exception from stod.
double probedDuration(const fs::path& file, const char* kind) {
    const auto probe = testing::probeMedia(file);
    const std::string text = testing::streamField(probe, kind, 0, "duration");
    return text.empty() ? -1 : std::stod(text);
}

class LengthPreflightMediaTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A tolerance left behind by another test could silence the questions expected here.
        removeTolerance();
        recorder.attach(*state);
    }
    void TearDown() override { removeTolerance(); }

    fs::path makePicture(const std::string& name, const std::string& rate, int frames) {
        return testing::makeLengthPicture(dir.path() / name, rate, frames);
    }
    // Stereo, as long as the picture plus `quarters` quarter frames at `fps`.
    fs::path makeAudio(const std::string& name, double pictureSeconds, double fps, double quarters) {
        const fs::path path = testing::makeLengthAudio(dir.path() / name, pictureSeconds, fps, quarters, 2);
        // The allowed error of 0.1 ms is about five samples at 48 kHz, while a quarter frame at 25
        // fps lasts 10 ms. A file that passes therefore has the intended count.
        EXPECT_NEAR(probedDuration(path, "audio"), pictureSeconds + quarters / (4 * fps), 1e-4) << name;
        return path;
    }
    // Replaces the whole set, so files reserved earlier and not named here are no longer reserved.
    void reserve(const Paths& urls) { state->startreservierungen.set({urls.begin(), urls.end()}); }

    testing::TempDir dir;
    std::unique_ptr<AppState> state = makeState();
    Recorder recorder;
};

TEST_F(LengthPreflightMediaTest, AsksByQuarterFramesAt25And2997AndEachAnswerActs) {
    struct Rate {
        const char* text;
        double fps;
        int frames;
    };
    // 50 frames at 25 fps last 2 s, and 60 frames at 30000/1001 last 2.002 s.
    for (const Rate& rate : {Rate{"25", 25.0, 50}, Rate{"30000/1001", 30000.0 / 1001.0, 60}}) {
        SCOPED_TRACE(rate.text);
        recorder.submissions.clear();
        const double pictureSeconds = rate.frames / rate.fps;
        const fs::path picture = makePicture(std::string("picture ") + (rate.fps == 25 ? "25" : "2997") + ".mov",
                                             rate.text, rate.frames);
        EXPECT_NEAR(probedDuration(picture, "video"), pictureSeconds, 1e-4);

        // Half a quarter frame short of each count, so the count is unambiguous; a
        // quarter frame at 29.97 fps is no whole number of samples.
        const fs::path same = makeAudio("same.wav", pictureSeconds, rate.fps, 0.4);
        // At 25 fps the four files last 2.004, 2.025, 2.045 and 1.99 s against a picture of 2 s.
        // The first is close enough to raise no question, and the others each give a different
        // kind.
        const fs::path trim = makeAudio("three longer.wav", pictureSeconds, rate.fps, 2.5);
        const fs::path longer = makeAudio("five longer.wav", pictureSeconds, rate.fps, 4.5);
        const fs::path shorter = makeAudio("one shorter.wav", pictureSeconds, rate.fps, -1.0);
        const Paths batch{same, trim, longer, shorter};
        reserve(batch);

        runComparison(*state, batch, mediaFile(picture, rate.fps));
        ASSERT_TRUE(state->lengthDialogItem());
        auto item = *state->lengthDialogItem();
        EXPECT_EQ(item.kind, Kind::slightlyLonger);
        EXPECT_EQ(item.audioURL, trim);
        // Counts the waiting questions of the same kind, not the whole queue, in which two others
        // still wait.
        EXPECT_EQ(item.remainingCount, 0);
        EXPECT_EQ(item.videoName, picture.filename().string());
        EXPECT_NEAR(item.videoDuration, pictureSeconds, 1e-6);
        EXPECT_NEAR(item.videoFrameRate, rate.fps, 1e-6);
        // The file without a question is pending too, because the batch is submitted as a whole
        // once the last question is settled.
        EXPECT_EQ(state->lengthPendingURLs(), batch);
        // No resolution means that the file goes on as it is. It stays in the batch but gets no
        // entry among the resolutions checked below.
        state->resolveLengthMismatch(std::nullopt, false, false);

        ASSERT_TRUE(state->lengthDialogItem());
        EXPECT_EQ(state->lengthDialogItem()->kind, Kind::longer);
        EXPECT_EQ(state->lengthDialogItem()->audioURL, longer);
        EXPECT_NE(state->lengthDialogItem()->id, item.id);
        state->resolveLengthMismatch(LengthResolution::freezeLastFrame(), false, false);

        ASSERT_TRUE(state->lengthDialogItem());
        EXPECT_EQ(state->lengthDialogItem()->kind, Kind::shorter);
        EXPECT_EQ(state->lengthDialogItem()->audioURL, shorter);
        // Two answers are in, yet nothing may be submitted while a question is open.
        EXPECT_TRUE(recorder.submissions.empty());
        // Skipping takes the file out of the batch, so three of the four are submitted.
        state->skipLengthMismatch(false);

        EXPECT_FALSE(state->lengthDialogItem());
        ASSERT_EQ(recorder.submissions.size(), 1u);
        const Submission& sent = recorder.submissions[0];
        EXPECT_EQ(sent.urls, (Paths{same, trim, longer}));
        EXPECT_EQ(sent.resolutions, (std::map<fs::path, LengthResolution>{{longer, LengthResolution::freezeLastFrame()}}));
        EXPECT_TRUE(state->startreservierungen().empty());
        EXPECT_TRUE(state->lengthPendingURLs().empty());
        // The end of the cycle puts the picture's values back to 0 s and 25 fps. The second round
        // shows that the rate is really reset, since it ran at 29.97.
        EXPECT_DOUBLE_EQ(state->lengthVideoDuration(), 0.0);
        EXPECT_DOUBLE_EQ(state->lengthVideoFrameRate(), 25.0);
    }
}

TEST_F(LengthPreflightMediaTest, BatchesWithoutQuestionsGoStraightOnAndTheBoostHintIsShown) {
    const fs::path picture = makePicture("p.mov", "25", 50);
    const fs::path near = makeAudio("near.wav", 2.0, 25, 0.4);
    const fs::path far = makeAudio("far.wav", 2.0, 25, 8.5);

    // Unreadable picture: the batch goes on uncompared.
    reserve({far});
    bool done = false;
    // The lambda captures nothing and takes everything as parameters. These are kept in the
    // coroutine's frame, while the closure is gone at the end of this statement.
    auto unread = [](AppState* s, Paths urls, MediaFile p, bool* finished) -> QCoro::Task<> {
        auto comparing = s->queueLengthMismatches(std::move(urls), std::move(p), s->sessionID(), std::nullopt);
        co_await comparing;
        *finished = true;
    }(state.get(), {far}, mediaFile(picture, 25.0), &done);
    ASSERT_TRUE(spinUntil([&] { return done; }));
    ASSERT_EQ(recorder.submissions.size(), 1u);
    EXPECT_EQ(recorder.submissions[0].urls, Paths{far});
    EXPECT_FALSE(state->lengthDialogItem());

    // Within the tolerance (stored out of range: used as 999).
    TarvelloTestEnvironment::defaults()->set(LengthToleranceSetting::key, std::int64_t{2000});
    // The far file is 8.5 quarter frames too long, which 999 covers. The same file is asked about
    // further down, once the tolerance is removed.
    runComparison(*state, {near, far}, mediaFile(picture, 25.0));
    ASSERT_EQ(recorder.submissions.size(), 2u);
    EXPECT_EQ(recorder.submissions[1].urls, (Paths{near, far}));
    EXPECT_TRUE(recorder.submissions[1].resolutions.empty());
    // With the tolerance still stored, the next comparison would raise no question and there would
    // be no hint to look at.
    removeTolerance();

    // A file 13.2 LU below the broadcast target is flagged.
    const std::string suite = "de.morvane.Tarvello.tests.length." + makeUUIDString();
    // A suite with a name of its own keeps the loudness setting out of the other tests, and it is
    // removed at the end.
    auto settings = std::make_shared<ProcessingSettings>(Defaults::suite(suite));
    settings->setLoudness(LoudnessOption::euBroadcast);
    state->settingsRef.set(settings);
    auto row = testing::audioMedia(far);
    // The loudness comes from this row and not from the sine in the file: -23 minus -36.2 gives
    // the 13.2 LU expected below.
    row.audio = AudioInfo{48000, 2, 16, "pcm_s16le", std::nullopt, -36.2};
    state->audioFiles.set({row});
    runComparison(*state, {far}, mediaFile(picture, 25.0));
    ASSERT_TRUE(state->lengthDialogItem());
    ASSERT_TRUE(state->lengthDialogItem()->neededBoostLU);
    EXPECT_NEAR(*state->lengthDialogItem()->neededBoostLU, 13.2, 1e-9);
    // The label uses an en dash as its minus sign and a no-break space before the unit. A hyphen
    // or a plain space would not compare equal.
    EXPECT_EQ(state->lengthDialogItem()->boostTargetLabel, std::string("\u201323\u00A0LUFS"));
    state->cancelLengthDialog();
    Defaults::removeSuite(suite);
}

// The mend: a reference batch merged while a pair's question shows waits for it, then is asked.
TEST_F(LengthPreflightMediaTest, AReferenceQuestionMergedBehindAPairQuestionIsAskedAfterIt) {
    const fs::path picture = makePicture("reference.mov", "25", 50);
    const fs::path trim = makeAudio("trim.wav", 2.0, 25, 2.5);
    const MatchPair pair{"/pairs/a.wav", "/pairs/a.mov"};
    // A pair cycle needs its pairs both marked as being prepared and listed as pending before its
    // first question is shown.
    state->deduzEzuruPairsPreparing.set({pair});
    state->deduzEzuruLengthPendingPairs.set({pair});
    state->deduzEzuruLengthQueue.set({PairLengthEntry::make(pair, 12.0, 10.0, 25.0, Kind::longer)});
    state->showNextDeduzEzuruLengthEntry();
    ASSERT_TRUE(state->activeDeduzEzuruLengthEntry());
    const std::string pairQuestion = state->lengthDialogItem()->id;

    reserve({trim});
    runComparison(*state, {trim}, mediaFile(picture, 25.0));
    EXPECT_EQ(state->lengthDialogItem()->id, pairQuestion);
    // The batch's picture is already stored while the pair's question is still on screen. Its
    // question can then be built later without a new measurement.
    EXPECT_EQ(state->lengthVideoName(), QStringLiteral("reference.mov"));
    EXPECT_EQ(state->lengthQueue().size(), 1u);

    // Applying to all stays within the pair's cycle: the waiting reference file is still asked
    // about afterwards.
    state->resolveLengthMismatch(LengthResolution::extendWithBlack(), true, true);
    ASSERT_EQ(recorder.pairJobs.size(), 1u);
    EXPECT_EQ(recorder.pairJobs[0].first, std::vector<MatchPair>{pair});
    EXPECT_EQ(recorder.pairJobs[0].second.at(pair), LengthResolution::extendWithBlack());
    EXPECT_TRUE(state->deduzEzuruPairsPreparing().empty());

    ASSERT_TRUE(state->lengthDialogItem());
    EXPECT_FALSE(state->activeDeduzEzuruLengthEntry());
    EXPECT_EQ(state->lengthDialogItem()->audioURL, trim);
    EXPECT_EQ(state->lengthDialogItem()->videoName, "reference.mov");
    // The length of the batch's own picture, not the 10 s of the pair answered before it.
    EXPECT_NEAR(state->lengthDialogItem()->videoDuration, 2.0, 1e-9);
    state->resolveLengthMismatch(std::nullopt, false, false);
    ASSERT_EQ(recorder.submissions.size(), 1u);
    EXPECT_EQ(recorder.submissions[0].urls, Paths{trim});
    EXPECT_TRUE(state->startreservierungen().empty());
}

TEST_F(LengthPreflightMediaTest, ASecondBatchJoinsTheQuestionsOnScreen) {
    const fs::path first = makePicture("first.mov", "25", 50);
    const fs::path second = makePicture("second.mov", "25", 75);
    const fs::path a = makeAudio("a.wav", 2.0, 25, 4.5);
    const fs::path b = makeAudio("b.wav", 2.0, 25, 2.5);
    const fs::path c = makeAudio("c.wav", 3.0, 25, 2.5);
    reserve({a, b, c});
    runComparison(*state, {a, b}, mediaFile(first, 25.0));
    ASSERT_EQ(state->lengthDialogItem()->audioURL, a);
    // File b is already pending from the first batch, so it is neither listed nor asked about
    // twice. Against the second picture, which lasts 3 s, its 2.025 s would have been short.
    runComparison(*state, {b, c}, mediaFile(second, 25.0));

    EXPECT_EQ(state->lengthDialogItem()->audioURL, a);
    EXPECT_EQ(state->lengthPendingURLs(), (Paths{a, b, c}));
    // The question on screen is no longer in the queue, so of the three files two remain.
    ASSERT_EQ(state->lengthQueue().size(), 2u);
    EXPECT_EQ(state->lengthQueue()[0].url, b);
    EXPECT_EQ(state->lengthQueue()[1].url, c);
    EXPECT_EQ(state->lengthVideoName(), QStringLiteral("first.mov"));
    state->cancelLengthDialog();
    // One cancel releases the files of both batches, including c, which came with the second.
    EXPECT_TRUE(state->startreservierungen().empty());
}

// The handle is held by value, so the source of the stop token lives until the comparison has
// ended.
QCoro::Task<> compareUnder(AppState* state, Paths urls, MediaFile picture, TaskHandlePtr task, bool* done) {
    auto comparing = compare(state, std::move(urls), std::move(picture), state->sessionID(), task->stopToken(), done);
    co_await comparing;
}

TEST_F(LengthPreflightMediaTest, ResetWhileAQuestionShowsReleasesEverythingAndDropsLateComparisons) {
    const fs::path picture = makePicture("p.mov", "25", 50);
    const fs::path first = makeAudio("first.wav", 2.0, 25, 8.5);
    const fs::path second = makeAudio("second.wav", 2.0, 25, -3.0);
    reserve({first, second});
    runComparison(*state, {first}, mediaFile(picture, 25.0));
    ASSERT_TRUE(state->lengthDialogItem());

    // A second batch still being measured when the workspace is reset.
    auto task = std::make_shared<TaskHandle>();
    // Registered with the session, so that the reset below can reach the comparison while it is
    // still running.
    state->registerSessionTask(task, {});
    bool done = false;
    auto late = compareUnder(state.get(), {second}, mediaFile(picture, 25.0), task, &done);
    state->resetSessionState();
    state->lengthDialogItem.set(std::nullopt);
    state->resetLengthCheckState();
    state->resetDeduzEzuruLengthQueue(true);
    // The flag is also set when the comparison was stopped. Waiting for it matters, because the
    // checks below prove something only after the late comparison had its chance to add a
    // question.
    ASSERT_TRUE(spinUntil([&] { return done; }, 60s));

    EXPECT_FALSE(state->lengthDialogItem());
    EXPECT_TRUE(state->lengthQueue().empty());
    EXPECT_TRUE(state->lengthPendingURLs().empty());
    // The second file is released as well, although its comparison never got as far as a question.
    EXPECT_TRUE(state->startreservierungen().empty());
    EXPECT_TRUE(recorder.submissions.empty());

    // A new start asks again at once.
    reserve({second});
    // Nothing left from the reset may hold back a new cycle. At three quarter frames short, the
    // file lasts 1.97 s and is asked about as shorter.
    runComparison(*state, {second}, mediaFile(picture, 25.0));
    ASSERT_TRUE(state->lengthDialogItem());
    EXPECT_EQ(state->lengthDialogItem()->kind, Kind::shorter);
}

// ---- Decisions, driven on the state's own queues

class LengthDecisionsTest : public ::testing::Test {
protected:
    void SetUp() override {
        removeTolerance();
        recorder.attach(*state);
    }
    void TearDown() override { removeTolerance(); }

    // A reference cycle over `pending` with the given questions, as a comparison starts it.
    void beginCycle(double videoDuration, double fps, std::vector<LengthQueueEntry> queue, const Paths& pending) {
        // The pending files may include some without a question. Reservations, picture values and
        // queue have to be in place before the last call puts the first question on screen.
        state->startreservierungen.set({pending.begin(), pending.end()});
        state->lengthPendingURLs.set(pending);
        state->lengthVideoDuration.set(videoDuration);
        state->lengthVideoName.set(QStringLiteral("picture.mov"));
        state->lengthVideoFrameRate.set(fps);
        state->lengthQueue.set(std::move(queue));
        state->showNextLengthDialogItem();
    }
    void beginPairCycle(std::vector<PairLengthEntry> queue) {
        // The pairs are copied out first, since the queue is moved into the state further down.
        std::vector<MatchPair> pairs;
        for (const auto& entry : queue) pairs.push_back(entry.pair);
        state->deduzEzuruPairsPreparing.set({pairs.begin(), pairs.end()});
        state->deduzEzuruLengthPendingPairs.set(pairs);
        // Cleared so that a second cycle in the same test does not start with the answers of the
        // first.
        state->deduzEzuruLengthResolutions.set({});
        state->deduzEzuruLengthQueue.set(std::move(queue));
        state->showNextDeduzEzuruLengthEntry();
    }
    // Gives an empty path when no question is shown, so a comparison fails instead of reading an
    // empty optional.
    fs::path shownURL() const { return state->lengthDialogItem() ? state->lengthDialogItem()->audioURL : fs::path(); }

    std::unique_ptr<AppState> state = makeState();
    Recorder recorder;
};

TEST_F(LengthDecisionsTest, ApplyToAllReachesOnlyTheSameKind) {
    // Proceeding for all slightly longer files: the shorter one is still asked.
    beginCycle(10, 25, {{"/a.wav", 10.03, Kind::slightlyLonger}, {"/b.wav", 9.9, Kind::shorter},
                        {"/c.wav", 10.02, Kind::slightlyLonger}}, {"/a.wav", "/b.wav", "/c.wav", "/d.wav"});
    // Of the two files still waiting, only c is of the same kind as the one shown.
    EXPECT_EQ(state->lengthDialogItem()->remainingCount, 1);
    state->resolveLengthMismatch(std::nullopt, true, false);
    EXPECT_EQ(shownURL(), "/b.wav");
    state->resolveLengthMismatch(std::nullopt, false, false);
    ASSERT_EQ(recorder.submissions.size(), 1u);
    EXPECT_EQ(recorder.submissions[0].urls, (Paths{"/a.wav", "/b.wav", "/c.wav", "/d.wav"}));
    EXPECT_TRUE(recorder.submissions[0].resolutions.empty());

    // Skipping for all releases the skipped files only.
    beginCycle(10, 25, {{"/a.wav", 10.03, Kind::slightlyLonger}, {"/b.wav", 9.9, Kind::shorter},
                        {"/c.wav", 10.02, Kind::slightlyLonger}}, {"/a.wav", "/b.wav", "/c.wav", "/d.wav"});
    state->skipLengthMismatch(true);
    // File d never had a question and b has not been answered yet, so both stay reserved.
    EXPECT_EQ(state->startreservierungen(), (AppState::PathSet{"/b.wav", "/d.wav"}));
    EXPECT_EQ(state->lengthPendingURLs(), (Paths{"/b.wav", "/d.wav"}));
    EXPECT_EQ(shownURL(), "/b.wav");
    state->skipLengthMismatch(false);
    // With b skipped too, d is the last file left and is submitted alone.
    EXPECT_EQ(recorder.submissions.back().urls, Paths{"/d.wav"});

    // ZizurOrer with ducking for all longer files marks each of them.
    beginCycle(30, 25, {{"/a.wav", 46, Kind::longer}, {"/b.wav", 29, Kind::shorter}, {"/c.wav", 50, Kind::longer}},
               {"/a.wav", "/b.wav", "/c.wav"});
    // The flags stand for applying to all and for ducking. At 46 and 50 s against 30 s of picture,
    // both longer files run over by more than 15 s.
    state->resolveLengthMismatch(LengthResolution::zizurOrer(), true, true);
    EXPECT_EQ(state->zizurOrerDuckingAudioURLs(), (AppState::PathSet{"/a.wav", "/c.wav"}));
    EXPECT_EQ(state->lengthResolutions().size(), 2u);
    EXPECT_EQ(state->lengthResolutions().at("/c.wav"), LengthResolution::zizurOrer());
    EXPECT_EQ(shownURL(), "/b.wav");
    state->cancelLengthDialog();
}

TEST_F(LengthDecisionsTest, AnAdoptedToleranceIsCappedStoredAndSettlesTheQueue) {
    struct Case {
        double videoDuration, fps;
        std::int64_t requested, stored;
    };
    // At 30 s and 25 fps a request for 40 is stored unchanged, and -2 becomes 0. A picture of 20 s
    // at 24 fps has 1920 quarter frames, and the 990 asked for is stored as 959, one less than
    // half of them.
    for (const Case& c : {Case{30, 25, 40, 40}, Case{20, 24, 990, 959}, Case{30, 25, -2, 0}}) {
        beginCycle(c.videoDuration, c.fps, {{"/shown.wav", c.videoDuration + 0.5, Kind::longer}}, {"/shown.wav"});
        state->resolveLengthMismatch(LengthResolution::adoptLengthDifferenceTolerance(c.requested), true, false);
        EXPECT_EQ(storedTolerance(), c.stored) << c.requested;
        // The answer ends up in the stored setting and not as a resolution of the file.
        EXPECT_TRUE(recorder.submissions.back().resolutions.empty());
    }

    // 30 s at 25 fps, tolerance 40: 20 and 10 quarter frames settle; 50 and an overrun stay.
    beginCycle(30, 25, {{"/shown.wav", 31.0, Kind::longer}, {"/within.wav", 30.2, Kind::longer},
                        {"/beyond.wav", 30.5, Kind::longer}, {"/overrun.wav", 46, Kind::longer},
                        {"/short.wav", 29.9, Kind::shorter}},
               {"/shown.wav", "/within.wav", "/beyond.wav", "/overrun.wav", "/short.wav"});
    // Forty quarter frames at 25 fps are 0.4 s. The answer is not marked as applying to all, yet
    // the waiting files within that distance are settled with it, whether longer or shorter.
    state->resolveLengthMismatch(LengthResolution::adoptLengthDifferenceTolerance(40), false, false);
    EXPECT_EQ(shownURL(), "/beyond.wav");
    ASSERT_EQ(state->lengthQueue().size(), 1u);
    EXPECT_EQ(state->lengthQueue()[0].url, "/overrun.wav");
    EXPECT_TRUE(state->lengthResolutions().empty());
    state->cancelLengthDialog();
}

TEST_F(LengthDecisionsTest, PresentingALongOverrunStartsTheDuckingProbes) {
    // Atomic because the probes count on worker threads while the test reads the value on its own.
    std::atomic<int> probed = 0;
    state->probeMeasurements.semanticEvidence = [&](const fs::path&, std::stop_token) {
        ++probed;  // on workers
        return std::optional<FileSemanticEvidence>();
    };
    StackSumStore stacks;
    // Each file gets a second one stacked with it, to show that a probe covers the stacked file as
    // well.
    stacks.add("/over.speech.wav", "/over.wav");
    stacks.add("/near.speech.wav", "/near.wav");
    state->stackSum.set(stacks);
    // 30 s of picture: 45.5 s of audio overruns it, 31 s does not.
    beginCycle(30, 25, {{"/near.wav", 31, Kind::longer}, {"/over.wav", 45.5, Kind::longer}}, {"/near.wav", "/over.wav"});
    // The question on screen is about the file that is 1 s too long, which is no overrun, so
    // nothing is probed yet.
    EXPECT_TRUE(state->semanticProbesInFlight().empty());
    state->resolveLengthMismatch(LengthResolution::freezeLastFrame(), false, false);
    // The next question overruns by 15.5 s, past the 15 s that count for this picture. Its stacked
    // file is probed along with it, and the pair of the earlier question is not.
    EXPECT_EQ(state->semanticProbesInFlight(), (AppState::PathSet{"/over.wav", "/over.speech.wav"}));
    state->cancelLengthDialog();
    // The probes refer to the local counter, so they must have ended before the test returns.
    ASSERT_TRUE(spinUntil([&] { return state->sessionTasks().empty(); }, 30s));
    EXPECT_EQ(probed.load(), 2);
}

TEST_F(LengthDecisionsTest, CancelAbandonsTheWholeCycleAndLateAnswersDoNothing) {
    beginCycle(10, 25, {{"/a.wav", 10.5, Kind::longer}, {"/b.wav", 9, Kind::shorter}},
               {"/a.wav", "/quiet.wav", "/b.wav"});
    // This answer is recorded while b is still open. The cancel that follows has to discard it
    // together with the questions.
    state->resolveLengthMismatch(LengthResolution::retimeVideo(), false, false);
    state->cancelLengthDialog();
    EXPECT_TRUE(state->startreservierungen().empty());
    EXPECT_TRUE(recorder.submissions.empty());
    EXPECT_TRUE(state->lengthQueue().empty());
    EXPECT_TRUE(state->lengthResolutions().empty());
    EXPECT_EQ(state->lengthVideoName(), QString());

    // Counting starts after the cancel, so any change found below comes from the late answers.
    testing::ChangeCounter changes(*state);
    state->resolveLengthMismatch(LengthResolution::freezeLastFrame(), true, false);
    state->skipLengthMismatch(true);
    state->cancelLengthDialog();
    EXPECT_EQ(changes.total(), 0);
    EXPECT_TRUE(recorder.submissions.empty());
}

TEST_F(LengthDecisionsTest, PairQuestionsJudgeEachPairAgainstItsOwnPicture) {
    const MatchPair a{"/a.wav", "/a.mov"}, b{"/b.wav", "/b.mov"}, c{"/c.wav", "/c.mov"}, d{"/d.wav", "/d.mov"};
    // ZizurOrer for all reaches only the longer pairs that overrun; nothing is marked for ducking.
    beginPairCycle({PairLengthEntry::make(a, 50, 30, 25.0, Kind::longer),
                    PairLengthEntry::make(b, 31, 30, 25.0, Kind::longer),
                    PairLengthEntry::make(c, 20, 8, 24.0, Kind::longer),
                    PairLengthEntry::make(d, 9, 10, 25.0, Kind::shorter)});
    EXPECT_EQ(state->lengthDialogItem()->videoName, "a.mov");
    // Pair a runs over by 20 s and c by 12 s against a shorter picture, so both take the answer.
    // Pair b is just 1 s longer and d is shorter, so both are still asked about. The ducking flag
    // has no effect on pairs.
    state->resolveLengthMismatch(LengthResolution::zizurOrer(), true, true);
    EXPECT_TRUE(state->zizurOrerDuckingAudioURLs().empty());
    EXPECT_EQ(state->activeDeduzEzuruLengthEntry()->pair, b);
    EXPECT_EQ(state->deduzEzuruLengthResolutions().size(), 2u);
    EXPECT_TRUE(state->deduzEzuruLengthResolutions().contains(c));

    state->skipLengthMismatch(false);
    // A skipped pair is released at once, while the others stay marked until the cycle ends.
    EXPECT_FALSE(state->deduzEzuruPairsPreparing().contains(b));
    EXPECT_EQ(state->activeDeduzEzuruLengthEntry()->pair, d);
    state->resolveLengthMismatch(std::nullopt, false, false);
    ASSERT_EQ(recorder.pairJobs.size(), 1u);
    // Pair d goes on without a resolution, which is why three pairs come with two resolutions.
    EXPECT_EQ(recorder.pairJobs[0].first, (std::vector<MatchPair>{a, c, d}));
    EXPECT_EQ(recorder.pairJobs[0].second.size(), 2u);
    EXPECT_TRUE(state->deduzEzuruPairsPreparing().empty());
    EXPECT_TRUE(recorder.submissions.empty());

    // Cancel releases the pairs being prepared and enqueues nothing.
    beginPairCycle({PairLengthEntry::make(a, 50, 30, 25.0, Kind::longer),
                    PairLengthEntry::make(b, 31, 30, 25.0, Kind::longer)});
    state->cancelLengthDialog();
    EXPECT_TRUE(state->deduzEzuruPairsPreparing().empty());
    EXPECT_TRUE(state->deduzEzuruLengthQueue().empty());
    EXPECT_FALSE(state->lengthDialogItem());
    // Still the one job of the first cycle.
    EXPECT_EQ(recorder.pairJobs.size(), 1u);
}

TEST_F(LengthDecisionsTest, NeitherQueueReplacesAShownQuestion) {
    const MatchPair pair{"/p.wav", "/p.mov"};
    beginCycle(10, 25, {{"/a.wav", 10.5, Kind::longer}}, {"/a.wav"});
    // This call also tries to show its first question, and must leave the one on screen alone.
    beginPairCycle({PairLengthEntry::make(pair, 12, 10, 25.0, Kind::longer)});
    EXPECT_EQ(shownURL(), "/a.wav");
    EXPECT_FALSE(state->activeDeduzEzuruLengthEntry());

    // The reference cycle ends; the pair's question comes up.
    state->resolveLengthMismatch(LengthResolution::freezeLastFrame(), false, false);
    EXPECT_EQ(recorder.submissions.size(), 1u);
    ASSERT_TRUE(state->activeDeduzEzuruLengthEntry());
    EXPECT_EQ(shownURL(), "/p.wav");

    // Cancelling the pair cycle brings up a reference cycle waiting behind it; cancelling that releases it.
    state->startreservierungen.set({"/x.wav"});
    // Filled in without showing anything, so this batch waits behind the pair's question.
    state->lengthPendingURLs.set({"/x.wav"});
    state->lengthQueue.set({{"/x.wav", 9, Kind::shorter}});
    // Cancels just the pair's cycle. The waiting batch keeps its reservation and gets its question
    // now, and the second cancel then ends it.
    state->cancelLengthDialog();
    EXPECT_EQ(shownURL(), "/x.wav");
    state->cancelLengthDialog();
    EXPECT_FALSE(state->lengthDialogItem());
    EXPECT_TRUE(state->startreservierungen().empty());
    EXPECT_TRUE(state->deduzEzuruPairsPreparing().empty());
}

TEST(LengthCheckRulesTest, BoostHintAndToleranceRules) {
    using LengthCheckRules::loudnessBoostHint;
    // The target comes first, then the measured loudness: -23 minus -36.2 leaves 13.2 LU to gain.
    const auto hint = loudnessBoostHint(-23, -36.2, "LUFS", ",");
    ASSERT_TRUE(hint);
    EXPECT_NEAR(hint->neededBoostLU, 13.2, 1e-9);
    EXPECT_EQ(hint->boostTargetLabel, "\u201323\u00A0LUFS");
    // The decimal separator shows up when the target has a fraction; the whole number above is
    // written without one.
    EXPECT_EQ(loudnessBoostHint(-23.5, -40, "LUFS", ",")->boostTargetLabel, "\u201323,5\u00A0LUFS");
    EXPECT_FALSE(loudnessBoostHint(-23, -70, "LUFS", "."));
    // A file 9.9 LU below the target gets no hint, while the 13.2 LU above did.
    EXPECT_FALSE(loudnessBoostHint(-23, -32.9, "LUFS", "."));
    EXPECT_FALSE(loudnessBoostHint(-23, std::nullopt, "LUFS", "."));
    // NaN is treated like a missing measurement.
    EXPECT_FALSE(loudnessBoostHint(-23, std::nan(""), "LUFS", "."));

    // Values outside the range are moved to its nearest end, 0 or 999.
    EXPECT_EQ(LengthCheckRules::usableTolerance(-3), 0);
    EXPECT_EQ(LengthCheckRules::usableTolerance(2000), 999);
    // Overrun thresholds: 10 s for an 8 s picture, 15 s for 30 s, 60 s for 200 s.
    EXPECT_TRUE(LengthCheckRules::overrunsPicture(18, 8));
    // The threshold itself counts as an overrun: 18 s against 8 s is exactly 10 s over, and 17.9 s
    // falls short of it.
    EXPECT_FALSE(LengthCheckRules::overrunsPicture(17.9, 8));
    EXPECT_TRUE(LengthCheckRules::overrunsPicture(45.5, 30));
    // 59.9 s over a 200 s picture stays just below its 60 s.
    EXPECT_FALSE(LengthCheckRules::overrunsPicture(259.9, 200));
}

}  // namespace
}  // namespace tarvello
