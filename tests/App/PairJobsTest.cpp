/*
 * Checks how pairs of audio and picture are chosen, named and started by AppState. The table tests
 * call its static helpers, or set its properties directly, and compare results case by case. The
 * start tests share a fixture that swaps the final job request for a recorder, so they end where
 * processing would begin. In between, a batch marks its pairs as preparing, may measure lengths in
 * session tasks, and may wait for answers from the user before one request carries pairs and
 * answers on. Measured tests write real media into a temporary directory; the others use paths
 * that are never opened.
 */
#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "AppStateTestFixture.h"
#include "LengthFixtures.h"
#include "Platform/Defaults/Defaults.h"
#include "Platform/Files/FileOps.h"
#include "Platform/Localization/Localization.h"
#include "Tarvello/App/Model/ProcessingSettings.h"
#include "Tarvello/App/Records/TestEnvironment.h"
#include "Tarvello/Jobs/Recovery/LengthMismatchModel.h"
#include "Tarvello/Media/MediaIO.h"
#include "Tarvello/Media/MediaInspector.h"
#include "support/MediaFixtures.h"
#include "support/TempDir.h"

namespace tarvello {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::spinUntil;
using Pairs = std::vector<MatchPair>;
using Answers = std::map<MatchPair, LengthResolution>;
using PairSet = AppState::PairSet;

MatchPair pairOf(const fs::path& audio, const fs::path& picture) { return MatchPair{audio, picture}; }

// ---- Which pairs start, and in which order

TEST(PairJobSelection, PicturesInDisplayOrderThenAudioNamesAndEachPairOnce) {
    const fs::path a{"/p/a.mov"}, b{"/p/b.mov"}, hidden{"/p/hidden.mov"};
    // The names are picked so that a plain text sort fails: "mix 10" would come before "mix 2"
    // character by character, yet 2 must start before 10. The pair h has the first audio name of
    // the batch but belongs to a picture outside the displayed list, so it must still come last.
    const MatchPair b2 = pairOf("/m/mix 2.wav", b), b10 = pairOf("/m/mix 10.wav", b), a1 = pairOf("/m/z.wav", a),
                    h = pairOf("/m/a.wav", hidden), processed = pairOf("/m/done.wav", a),
                    preparing = pairOf("/m/busy.wav", b);
    struct Case {
        const char* name;
        Pairs batch;
        PairSet processed, preparing;
        Pairs expected;
    };
    const Case cases[] = {
        {"picture order first, unknown pictures last, numbers in names by value",
         {h, b10, a1, b2}, {}, {}, {a1, b2, b10, h}},
        {"a pair named twice starts once", {b2, b2, a1}, {}, {}, {a1, b2}},
        {"processed and preparing pairs are left out", {processed, preparing, b2}, {processed}, {preparing}, {b2}},
        {"nothing startable", {processed, preparing}, {processed}, {preparing}, {}},
    };
    // Only a and b are passed as displayed pictures, which is what makes the hidden picture
    // unknown in the first case.
    for (const Case& c : cases)
        EXPECT_EQ(AppState::selectStartableDeduzEzuruPairs(c.batch, {a, b}, c.processed, c.preparing), c.expected)
            << c.name;
}

// ---- Version-automation output names

TEST(PairJobVersionNames, VersionTokenOnlyWhenThePictureCarriesMoreThanOnePair) {
    auto state = testing::makeState();
    const fs::path picture{"/p/spot.mov"}, other{"/p/other.mov"};
    const MatchPair v1 = pairOf("/m/spot_v1.wav", picture), v2 = pairOf("/m/spot_v2.wav", picture),
                    alone = pairOf("/m/other_v3.wav", other), plain = pairOf("/m/spot_mix.wav", picture),
                    unversioned = pairOf("/m/spot_final.wav", picture);
    // The asked pair gets two answers: whether its output name follows version automation at all,
    // and which token goes into it. The first depends on membership in the automation set alone;
    // the second also needs a token in the audio name and another pair on the same picture.
    struct Case {
        const char* name;
        PairSet automation;
        Pairs settled;
        MatchPair asked;
        bool uses;
        std::optional<std::string> version;
    };
    // The settled case shows how pairs are counted: v1 is the only automation pair, but the
    // settled plain pair shares its picture, which makes two and brings out "v1". By contrast,
    // other_v3 is alone on its picture and gets no token although its name has one.
    const Case cases[] = {
        {"made by plain matching", {v1, v2}, {}, plain, false, std::nullopt},
        {"only pair on its picture", {alone}, {}, alone, true, std::nullopt},
        {"two versions on one picture", {v1, v2}, {}, v1, true, "v1"},
        {"the other version keeps its own token", {v1, v2}, {}, v2, true, "v2"},
        {"a settled plain pair counts", {v1}, {plain}, v1, true, "v1"},
        {"no token in the name", {unversioned, v1}, {}, unversioned, true, std::nullopt},
    };
    for (const Case& c : cases) {
        // One state serves each case in turn, so both sets are replaced before asking; otherwise
        // pairs from the previous case would still be counted.
        state->versionAutomationDeduzEzuruPairs.set(c.automation);
        state->deduzEzuruSettledPairs.set(c.settled);
        const auto [uses, version] = state->versionAutomationOutputName(c.asked);
        EXPECT_EQ(uses, c.uses) << c.name;
        EXPECT_EQ(version, c.version) << c.name;
    }

    // Without a matching result there is nothing left to process, and the list is empty rather
    // than an error. With the result {v2, v1}, marking v1 as processed leaves v2, and marking both
    // leaves nothing.
    state->deduzEzuruResult.set(std::nullopt);
    EXPECT_TRUE(state->unprocessedDeduzEzuruPairs().empty());
    MatchResult result;
    result.pairs = {v2, v1};
    state->deduzEzuruResult.set(result);
    state->deduzEzuruProcessedPairs.set({v1});
    EXPECT_EQ(state->unprocessedDeduzEzuruPairs(), Pairs{v2});
    state->deduzEzuruProcessedPairs.set({v1, v2});
    EXPECT_TRUE(state->unprocessedDeduzEzuruPairs().empty());
}

// ---- Shared stack sums

TEST(PairJobSnapshots, OneStackSumIdentityPerAudioOnlyForTwoOrMoreJobsAtOneLoudness) {
    using Snapshot = AppState::DeduzEzuruPairJobSnapshot;
    // The two plans differ only in their loudness target, -23 against -14 LUFS, so a case that
    // mixes them isolates the loudness comparison.
    AudioConversionPlan quiet, loud;
    quiet.loudness = LoudnessTarget{};
    quiet.loudness->lufs = -23;
    loud.loudness = LoudnessTarget{};
    loud.loudness->lufs = -14;
    const std::vector<fs::path> tracks{"/m/stem.wav"};
    const auto snap = [&](const char* audio, const char* picture, std::optional<AudioConversionPlan> plan,
                          std::vector<fs::path> extra, std::optional<LengthResolution> answer = std::nullopt) {
        return Snapshot::make(pairOf(audio, picture), std::move(plan), answer, std::move(extra), false, std::nullopt);
    };
    struct Case {
        const char* name;
        std::vector<Snapshot> snapshots;
        std::set<fs::path> shared;
    };
    // Sharing needs two or more jobs with the same audio, additional tracks to sum, and equal
    // loudness. Two absent plans compare as equal, while a plan without a target does not match
    // one at -23. In the last case the second job drops out because of its answer, which leaves
    // one job and so nothing to share.
    const Case cases[] = {
        {"same target on two pictures", {snap("/m/a.wav", "/p/1.mov", quiet, tracks), snap("/m/a.wav", "/p/2.mov", quiet, tracks)},
         {"/m/a.wav"}},
        {"no plans count as equal", {snap("/m/a.wav", "/p/1.mov", std::nullopt, tracks), snap("/m/a.wav", "/p/2.mov", std::nullopt, tracks)},
         {"/m/a.wav"}},
        {"different targets", {snap("/m/a.wav", "/p/1.mov", quiet, tracks), snap("/m/a.wav", "/p/2.mov", loud, tracks)}, {}},
        {"a plan without target differs", {snap("/m/a.wav", "/p/1.mov", quiet, tracks), snap("/m/a.wav", "/p/2.mov", AudioConversionPlan{}, tracks)}, {}},
        {"only one picture", {snap("/m/a.wav", "/p/1.mov", quiet, tracks)}, {}},
        {"no additional tracks", {snap("/m/a.wav", "/p/1.mov", quiet, {}), snap("/m/a.wav", "/p/2.mov", quiet, {})}, {}},
        {"a zizurOrer answer does not count",
         {snap("/m/a.wav", "/p/1.mov", quiet, tracks), snap("/m/a.wav", "/p/2.mov", quiet, tracks, LengthResolution::zizurOrer())},
         {}},
    };
    for (const Case& c : cases) {
        // Only the audio paths are compared exactly. The identity itself is just required to be
        // non-empty, so its format may change without touching this test.
        const auto identities = AppState::sharedStackSumIdentities(c.snapshots);
        std::set<fs::path> shared;
        for (const auto& [audio, id] : identities) {
            shared.insert(audio);
            EXPECT_FALSE(id.empty()) << c.name;
        }
        EXPECT_EQ(shared, c.shared) << c.name;
    }
}

// Precision is strict about its value: a missing key and "fast" both read as false, and only
// "precise" turns it on. The two routing flags are read without being set here, so they must be
// false by default.
TEST(PairJobSnapshots, RoutingAndPrecisionFlagsComeFromTheSettings) {
    auto defaults = TarvelloTestEnvironment::defaults();
    defaults->remove("zizurOrer.quality");
    EXPECT_FALSE(AppState::zizurOrerQualityIsPrecise());
    EXPECT_FALSE(AppState::settingFlag("routing.effectsMainOnly"));
    EXPECT_FALSE(AppState::settingFlag("routing.loudnessMainOnly"));
    defaults->set("zizurOrer.quality", std::string("fast"));
    EXPECT_FALSE(AppState::zizurOrerQualityIsPrecise());
    defaults->set("zizurOrer.quality", std::string("precise"));
    EXPECT_TRUE(AppState::zizurOrerQualityIsPrecise());
    // The defaults object is reached through the test environment rather than owned by this test,
    // so the key is removed again to keep "precise" from reaching later tests.
    defaults->remove("zizurOrer.quality");
}

// ---- Start of a batch

// What the start hands on, recorded in place of the job request.
struct PairJobRecorder {
    std::vector<std::pair<Pairs, Answers>> requests;
    // The hook keeps a pointer to this recorder, so the recorder must stay at its address for as
    // long as the state may call it. Because the real request is replaced, nothing is processed
    // and no pair becomes processed by itself; tests that need that set it by hand.
    void attach(AppState& state) {
        state.lengthCheckSteps.enqueueDeduzEzuruPairJob = [this](AppState&, Pairs pairs, Answers answers) {
            requests.emplace_back(std::move(pairs), std::move(answers));
        };
    }
};

class PairJobStartTest : public ::testing::Test {
protected:
    void SetUp() override {
        TarvelloTestEnvironment::defaults()->remove(LengthToleranceSetting::key);
        recorder.attach(*state);
        // A tolerance change asks for a matching run; these tests set the result themselves.
        state->hooks.resolveDeduzEzuru = [this](AppState&) { ++resolves; };
    }
    // The tolerance lives in the shared defaults and not in the state, so it is cleared after each
    // test as well as before.
    void TearDown() override { TarvelloTestEnvironment::defaults()->remove(LengthToleranceSetting::key); }

    void setTolerance(std::int64_t quarters) {
        TarvelloTestEnvironment::defaults()->set(LengthToleranceSetting::key, quarters);
    }
    // The rate is passed as text so that a fraction such as 30000/1001 reaches the media writer
    // without being rounded.
    fs::path makePicture(const std::string& name, const std::string& rate, int frames) {
        return testing::makeLengthPicture(dir.path() / name, rate, frames);
    }
    // Mono, as long as the picture plus `quarters` quarter frames at `fps`.
    fs::path makeAudio(const std::string& name, double pictureSeconds, double fps, double quarters) {
        return testing::makeLengthAudio(dir.path() / name, pictureSeconds, fps, quarters, 1);
    }
    // Replaces the whole displayed list, and its order is the order in which pairs start. The 25.0
    // is the same for every entry, so a measured rate of 29.97 in a question cannot have come from
    // here.
    void listPictures(const std::vector<fs::path>& pictures) {
        std::vector<MediaFile> files;
        for (const auto& url : pictures) files.push_back(testing::mediaFile(url, 25.0));
        state->deduzEzuruVideos.set(std::move(files));
    }
    // A batch ends in one of two ways, with a recorded request or with a question on screen. Empty
    // session tasks alone would not do, since they are also empty before anything starts. An
    // earlier request satisfies the check too, so clear the recorder before waiting for a second
    // batch, or wait for a request count instead.
    bool batchSettled() const {
        return state->sessionTasks().empty() && (!recorder.requests.empty() || state->lengthDialogItem());
    }
    // Every question of the batch, the one on screen first.
    std::map<MatchPair, PairLengthEntry> questions() const {
        // The question on screen is held apart from the queue, so both have to be read to see the
        // full set.
        std::map<MatchPair, PairLengthEntry> asked;
        if (const auto& active = state->activeDeduzEzuruLengthEntry()) asked.emplace(active->pair, *active);
        for (const auto& entry : state->deduzEzuruLengthQueue()) asked.emplace(entry.pair, entry);
        return asked;
    }

    // Members are destroyed in reverse order, so the directory declared first outlives the state
    // that works on files inside it.
    testing::TempDir dir;
    std::unique_ptr<AppState> state = testing::makeState();
    PairJobRecorder recorder;
    int resolves = 0;
};

TEST_F(PairJobStartTest, NothingStartsWhenNoPairIsStartableOrAQuestionIsOnScreen) {
    const MatchPair done = pairOf("/m/a.wav", "/p/a.mov"), busy = pairOf("/m/b.wav", "/p/b.mov"),
                    fresh = pairOf("/m/c.wav", "/p/c.mov");
    state->deduzEzuruProcessedPairs.set({done});
    state->deduzEzuruPairsPreparing.set({busy});
    // One pair is processed and one is already preparing, so the selection is empty and the call
    // must return without creating a task. The mark on busy has to survive, because it belongs to
    // a batch that is still under way.
    state->startDeduzEzuruPairs({done, busy, done});
    EXPECT_TRUE(state->sessionTasks().empty());
    EXPECT_EQ(state->deduzEzuruPairsPreparing(), PairSet{busy});

    // Here the pair itself could start; the open dialog alone holds it back. It must not be marked
    // as preparing either, or it would be skipped as busy once the dialog is closed.
    LengthDialogItem shown;
    shown.audioURL = "/m/other.wav";
    state->lengthDialogItem.set(shown);
    state->startDeduzEzuruPairs({fresh});
    EXPECT_TRUE(state->sessionTasks().empty());
    EXPECT_EQ(state->deduzEzuruPairsPreparing(), PairSet{busy});
    EXPECT_TRUE(recorder.requests.empty());
}

TEST_F(PairJobStartTest, PlainPairsAreRequestedAtOnceInPictureOrderWithoutMeasuring) {
    // Files that do not exist: a measurement could not read them, and none is made.
    const fs::path first{"/p/first.mov"}, second{"/p/second.mov"};
    listPictures({first, second});
    // The batch is passed in the reverse of the picture order, and neither pair is in the
    // one-to-many or version automation sets, which is why no length is measured.
    const MatchPair late = pairOf("/m/x.wav", second), early = pairOf("/m/y.wav", first);
    state->startDeduzEzuruPairs({late, early});
    ASSERT_TRUE(spinUntil([&] { return batchSettled(); }, 30s));
    ASSERT_EQ(recorder.requests.size(), 1u);
    EXPECT_EQ(recorder.requests[0].first, (Pairs{early, late}));
    EXPECT_TRUE(recorder.requests[0].second.empty());
    // Released on the hand-off; the request marks what it takes again.
    EXPECT_TRUE(state->deduzEzuruPairsPreparing().empty());
}

TEST_F(PairJobStartTest, ProcessingWithoutResultAsksForMatchingElseStartsTheUnprocessedPairs) {
    listPictures({"/p/a.mov", "/p/b.mov"});
    state->startDeduzEzuruProcessing();
    EXPECT_TRUE(state->sessionTasks().empty());
    // The request for matching may arrive after the call has returned, so the counter is waited
    // for instead of being checked at once.
    ASSERT_TRUE(spinUntil([&] { return resolves == 1; }, 10s));

    const MatchPair done = pairOf("/m/a.wav", "/p/a.mov"), open = pairOf("/m/b.wav", "/p/b.mov");
    MatchResult result;
    result.pairs = {done, open};
    state->deduzEzuruResult.set(result);
    state->deduzEzuruProcessedPairs.set({done});
    state->startDeduzEzuruProcessing();
    ASSERT_TRUE(spinUntil([&] { return batchSettled(); }, 30s));
    ASSERT_EQ(recorder.requests.size(), 1u);
    EXPECT_EQ(recorder.requests[0].first, Pairs{open});
}

// A pair whose own evidence speaks against it (the picture carries another
// mix's sound) is laid in only on the user's word: Start asks, lays the
// others when the user leaves it out, and asks again at the next start.
TEST_F(PairJobStartTest, APairItsOwnEvidenceSpeaksAgainstIsLaidInOnlyOnTheUsersWord) {
    listPictures({"/p/a.mov", "/p/b.mov"});
    const MatchPair sure = pairOf("/m/a.wav", "/p/a.mov"), doubtful = pairOf("/m/b.wav", "/p/b.mov");
    MatchResult result;
    result.pairs = {sure, doubtful};
    // Doubt comes from the conflicting entry: the other pair has supporting evidence only and is
    // not in doubt. The neutral fingerprint entry is there to show that its text stays out of the
    // line built for the user, which quotes the conflict alone.
    result.pairEvidence[sure] = {{MatchEvidenceKind::fingerprint, MatchEvidenceState::supports, "heard", false}};
    result.pairEvidence[doubtful] = {
        {MatchEvidenceKind::fingerprint, MatchEvidenceState::neutral, "compared without agreement", false},
        {MatchEvidenceKind::selection, MatchEvidenceState::conflicts, "carries the sound of a.wav", false}};
    state->deduzEzuruResult.set(result);
    ASSERT_FALSE(state->isDeduzEzuruPairInDoubt(sure));
    ASSERT_TRUE(state->isDeduzEzuruPairInDoubt(doubtful));

    state->startDeduzEzuruProcessing();
    ASSERT_TRUE(state->pairsInDoubt());
    EXPECT_EQ(state->pairsInDoubt()->doubtful, Pairs{doubtful});
    EXPECT_EQ(state->pairsInDoubtLines(),
              std::vector<std::string>{localizedFormat("check.pairsInDoubt.pair", {"b.wav", "b.mov"}) +
                                       " \u2014 carries the sound of a.wav"});
    EXPECT_TRUE(state->sessionTasks().empty()) << "nothing starts before the answer";
    // Answering no leaves out the doubtful pair but not the batch, so the sure pair is still
    // requested.
    state->answerPairsInDoubt(false);
    ASSERT_TRUE(spinUntil([&] { return batchSettled(); }, 30s));
    ASSERT_EQ(recorder.requests.size(), 1u);
    EXPECT_EQ(recorder.requests[0].first, Pairs{sure});
    EXPECT_FALSE(state->pairsInDoubt());

    // The recorder does not process anything, so the sure pair is marked by hand. That leaves the
    // doubtful pair as the only open one, and the certain list of the next question is empty.
    state->deduzEzuruProcessedPairs.set({sure});
    state->startDeduzEzuruProcessing();
    ASSERT_TRUE(state->pairsInDoubt()) << "the pair left out is asked about again";
    EXPECT_TRUE(state->pairsInDoubt()->certain.empty());
    state->answerPairsInDoubt(true);
    // batchSettled would already be true here because of the first request, so the wait is for the
    // second one explicitly.
    ASSERT_TRUE(spinUntil([&] { return recorder.requests.size() == 2 && state->sessionTasks().empty(); }, 30s));
    EXPECT_EQ(recorder.requests[1].first, Pairs{doubtful});
}

// Quarter frames at both rates; a batch waits for all its answers and goes on whole.
TEST_F(PairJobStartTest, LengthQuestionsByQuarterFramesAt25And2997AndTheWholeBatchWaits) {
    struct Rate {
        const char* text;
        double fps;
        int frames;
    };
    using Kind = LengthMismatchKind;
    // Both pictures last about two seconds: 50 / 25 = 2.0 s and 60 / 29.97 = 2.002 s. Running the
    // same offsets at both rates shows that they are judged in frames of the picture and not in
    // fixed milliseconds.
    for (const Rate& rate : {Rate{"25", 25.0, 50}, Rate{"30000/1001", 30000.0 / 1001.0, 60}}) {
        SCOPED_TRACE(rate.text);
        recorder.requests.clear();
        const std::string tag = rate.fps == 25 ? "25" : "2997";
        const double seconds = rate.frames / rate.fps;
        const fs::path picture = makePicture("picture " + tag + ".mov", rate.text, rate.frames);
        listPictures({picture});
        // Half a quarter frame short of each count, so that the rounding is unambiguous.
        const fs::path two = makeAudio("two " + tag + ".wav", seconds, rate.fps, 1.5);
        const fs::path three = makeAudio("three " + tag + ".wav", seconds, rate.fps, 2.5);
        // Written as a time and converted to quarter frames: 0.1 s times the rate times four is 10
        // quarters at 25 fps and about 12 at 29.97. The audio ends a tenth of a second early at
        // either rate.
        const fs::path shorter = makeAudio("shorter " + tag + ".wav", seconds, rate.fps, -0.1 * 4 * rate.fps);
        const fs::path under = makeAudio("under " + tag + ".wav", seconds, rate.fps, 0.4);
        const fs::path plain = makeAudio("plain " + tag + ".wav", seconds, rate.fps, 40);
        const MatchPair pTwo = pairOf(two, picture), pThree = pairOf(three, picture),
                        pShorter = pairOf(shorter, picture), pUnder = pairOf(under, picture),
                        pPlain = pairOf(plain, picture);
        // The plain pair is not measured although its audio is far too long.
        state->oneToManyDeduzEzuruPairs.set({pTwo, pThree, pUnder});
        state->versionAutomationDeduzEzuruPairs.set({pShorter});

        // With a tolerance of two, 1.5 quarters pass and 2.5 do not. So of the five pairs only two
        // raise a question: three, which is slightly longer, and shorter, which lies far outside
        // on the other side. The plain pair is 40 quarters, or ten frames, too long and still
        // raises none.
        setTolerance(2);
        const Pairs batch{pTwo, pThree, pShorter, pUnder, pPlain};
        state->startDeduzEzuruPairs(batch);
        ASSERT_TRUE(spinUntil([&] { return batchSettled(); }, 60s));
        const auto asked = questions();
        ASSERT_EQ(asked.size(), 2u);
        EXPECT_EQ(asked.at(pThree).kind, Kind::slightlyLonger);
        EXPECT_EQ(asked.at(pShorter).kind, Kind::shorter);
        EXPECT_NEAR(asked.at(pThree).videoFrameRate, rate.fps, 1e-6);
        EXPECT_NEAR(asked.at(pThree).videoDuration, seconds, 1e-4);
        EXPECT_EQ(asked.at(pThree).videoName, picture.filename().string());

        // All five wait, in start order, until the second answer.
        const auto order = AppState::selectStartableDeduzEzuruPairs(batch, {picture}, {}, {});
        EXPECT_EQ(state->deduzEzuruLengthPendingPairs(), order);
        EXPECT_EQ(state->deduzEzuruPairsPreparing(), PairSet(batch.begin(), batch.end()));
        ASSERT_TRUE(state->activeDeduzEzuruLengthEntry());
        // The pair is copied before answering, because the answer replaces the active entry. Which
        // question comes first is left open; the test only requires that each answer ends up with
        // the pair it was given for.
        const MatchPair first = state->activeDeduzEzuruLengthEntry()->pair;
        state->resolveDeduzEzuruLengthMismatch(LengthResolution::freezeLastFrame(), false);
        EXPECT_TRUE(recorder.requests.empty());
        ASSERT_TRUE(state->activeDeduzEzuruLengthEntry());
        const MatchPair second = state->activeDeduzEzuruLengthEntry()->pair;
        state->resolveDeduzEzuruLengthMismatch(LengthResolution::extendWithBlack(), false);
        // The last answer hands the batch on within the same call, so no waiting is needed. Pairs
        // that raised no question travel in the same request but have no entry among the answers.
        ASSERT_EQ(recorder.requests.size(), 1u);
        EXPECT_EQ(recorder.requests[0].first, order);
        EXPECT_EQ(recorder.requests[0].second, (Answers{{first, LengthResolution::freezeLastFrame()},
                                                        {second, LengthResolution::extendWithBlack()}}));
        EXPECT_TRUE(state->deduzEzuruPairsPreparing().empty());

        // Tolerance 0: under one quarter frame is never asked; two are.
        recorder.requests.clear();
        setTolerance(0);
        state->startDeduzEzuruPairs({pTwo, pUnder});
        ASSERT_TRUE(spinUntil([&] { return batchSettled(); }, 60s));
        const auto strict = questions();
        ASSERT_EQ(strict.size(), 1u);
        EXPECT_EQ(strict.begin()->first, pTwo);
        EXPECT_EQ(strict.begin()->second.kind, Kind::slightlyLonger);
        // Cancelling gives up the whole batch, including the pair that raised no question, and
        // frees both for a later start. It also clears the way for the next rate, since an open
        // question would block that start.
        state->cancelLengthDialog();
        EXPECT_TRUE(state->deduzEzuruPairsPreparing().empty());
        EXPECT_TRUE(recorder.requests.empty());
    }
}

TEST_F(PairJobStartTest, ABatchMeasuredWhileQuestionsAreOpenWaitsBehindThem) {
    const fs::path picture = makePicture("p.mov", "25", 50);
    listPictures({picture});
    // 6.5 quarter frames at 25 fps are 1.625 frames or 65 ms, well above a tolerance of zero, so
    // each audio is certain to raise a question.
    const fs::path a = makeAudio("a.wav", 2.0, 25, 6.5), b = makeAudio("b.wav", 2.0, 25, 6.5);
    const MatchPair pa = pairOf(a, picture), pb = pairOf(b, picture);
    state->oneToManyDeduzEzuruPairs.set({pa, pb});
    setTolerance(0);
    // The second batch starts while the first is still measured: with the
    // media lanes held, neither measurement can finish before both started
    // (a first batch measured at once would already be asking).
    auto held = MediaIO::pool().acquire(MediaIO::pool().laneCount());
    state->startDeduzEzuruPairs({pa});
    state->startDeduzEzuruPairs({pb});
    EXPECT_EQ(state->sessionTasks().size(), 2u);
    // The lanes have to be released before the wait, or the measurements could never finish.
    MediaIO::pool().release(held);
    ASSERT_TRUE(spinUntil([&] { return state->sessionTasks().empty() && questions().size() == 2; }, 60s));
    state->resolveDeduzEzuruLengthMismatch(LengthResolution::freezeLastFrame(), false);
    state->resolveDeduzEzuruLengthMismatch(LengthResolution::freezeLastFrame(), false);
    ASSERT_EQ(recorder.requests.size(), 1u);
    // Both batches leave in a single request after the second answer. The pairs are compared as a
    // set because either measurement may finish first.
    EXPECT_EQ(PairSet(recorder.requests[0].first.begin(), recorder.requests[0].first.end()), (PairSet{pa, pb}));
    EXPECT_EQ(recorder.requests[0].second.size(), 2u);
    EXPECT_TRUE(state->deduzEzuruPairsPreparing().empty());
}

TEST_F(PairJobStartTest, AResetWhileABatchIsMeasuredLeavesNothingPreparingAndQueuesNothing) {
    const fs::path picture = makePicture("p.mov", "25", 50);
    const fs::path a = makeAudio("a.wav", 2.0, 25, 6.5);
    const MatchPair pair = pairOf(a, picture);
    listPictures({picture});
    state->oneToManyDeduzEzuruPairs.set({pair});
    // Held lanes keep the batch measuring until the reset.
    auto held = MediaIO::pool().acquire(MediaIO::pool().laneCount());
    state->startDeduzEzuruPairs({pair});
    ASSERT_EQ(state->sessionTasks().size(), 1u);
    // The handle is taken before the reset so that the end of the old task can still be awaited
    // afterwards, independently of the task list.
    const TaskHandlePtr measuring = state->sessionTasks().begin()->second;
    state->resetWorkspace();
    MediaIO::pool().release(held);
    // The new workspace starts the same pair; the old batch must not release it.
    listPictures({picture});
    state->deduzEzuruPairsPreparing.set({pair});
    // Checking earlier would prove nothing, as the old batch could still do its harm on finishing.
    // Once it is done, the mark set for the new workspace must be intact, and its late result must
    // not have opened a dialog, queued a question or sent a request.
    ASSERT_TRUE(spinUntil([&] { return measuring->isFinished(); }, 60s));
    EXPECT_EQ(state->deduzEzuruPairsPreparing(), PairSet{pair});
    EXPECT_FALSE(state->lengthDialogItem());
    EXPECT_TRUE(state->deduzEzuruLengthQueue().empty());
    EXPECT_TRUE(recorder.requests.empty());
}

}  // namespace
}  // namespace tarvello
