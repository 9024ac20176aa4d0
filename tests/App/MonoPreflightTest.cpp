/*
 * Walks the app state through the question that Start asks when listed files are effectively mono.
 * startProcessing reserves the files in startreservierungen and checks them while the event loop
 * runs; the mono ones then appear in pendingMonoWarning and the whole set in pendingMonoChainURLs.
 * continueAfterMonoWarning or cancelMonoWarning answers, and files that go on show up as a set
 * pendingOutputRetry, which these tests use as the sign that the submission was reached. Because
 * results arrive through the event loop, a test must spin before it looks at them.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "AppStateTestFixture.h"
#include "Platform/Defaults/Defaults.h"
#include "Tarvello/App/Model/ProcessingSettings.h"
#include "Tarvello/App/OutputLocation/OutputLocationStore.h"
#include "Tarvello/Media/Options/ProjektHerkunft.h"
#include "support/MediaFixtures.h"
#include "support/TempDir.h"

namespace tarvello {
namespace {

namespace fs = std::filesystem;
using testing::audioMedia;
using testing::makeState;
using testing::spinUntil;
using Paths = std::vector<fs::path>;
using PathSet = AppState::PathSet;

// A workspace whose audio road ends at the output-folder alert: the custom
// folder is gone, so the files that reach the submission stay reserved there
// and nothing is enqueued.
class MonoPreflightTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A fresh name for each test, so settings written here cannot meet those of another test;
        // TearDown removes the suite again.
        suite_ = "de.morvane.Tarvello.tests.mono." + makeUUIDString();
        settings_ = std::make_shared<ProcessingSettings>(Defaults::suite(suite_));
        settings_->setAudioFormat(AudioFormatOption::wav);
        state_->settingsRef.set(settings_);
        store_ = std::make_unique<OutputLocationStore>(
            Defaults::suite(suite_), nullptr, FolderAccess{[](const fs::path&) { return true; }, [](const fs::path&) {}});
        fs::create_directories(dir_ / "Deliveries");
        store_->setCustomFolder(dir_ / "Deliveries");
        fs::remove(dir_ / "Deliveries");
        state_->useOutputLocationStore(*store_);
        // This key lives in defaults that outlast the fixture. Removing it lets the check run with
        // its default, which is on: the tests that never set the key expect the question.
        TarvelloTestEnvironment::defaults()->remove("check.mono.enabled");

        // mono_ has the same tone on both channels and single_ has just one channel, so both count
        // as mono. wide_ carries 440 Hz against 550 Hz and does not.
        mono_ = fixture("mono.wav", "0.5*sin(2*PI*440*t)|0.5*sin(2*PI*440*t)");
        wide_ = fixture("wide.wav", "0.5*sin(2*PI*440*t)|0.5*sin(2*PI*550*t)");
        single_ = dir_ / "single.wav";
        testing::FixtureRecipe recipe;
        recipe.channels = 1;
        testing::makeMediaFixture(single_, recipe);
    }
    void TearDown() override {
        // The state goes first, while the settings and the store handed to it still exist.
        state_.reset();
        TarvelloTestEnvironment::defaults()->remove("check.mono.enabled");
        Defaults::removeSuite(suite_);
    }
    fs::path fixture(const std::string& name, const std::string& exprs) {
        testing::runFFmpeg({"-f", "lavfi", "-i", "aevalsrc=exprs=" + exprs + ":s=48000:d=1", "-c:a", "pcm_s16le",
                            (dir_ / name).string()});
        return dir_ / name;
    }
    // Replaces the whole list directly, without the path a drop would take.
    void list(const Paths& urls) {
        std::vector<MediaFile> files;
        for (const auto& url : urls) files.push_back(audioMedia(url));
        state_->audioFiles.set(files);
    }
    // Both signs are needed: no check is counted as running and no session task is left. The
    // result is false when the wait runs out, so callers must assert it.
    bool checksDone() { return spinUntil([&] { return state_->checkingFilesDepth() == 0 && state_->sessionTasks().empty(); }); }
    // Start, then wait until the mono question comes up.
    void startAndWaitForQuestion() {
        state_->startProcessing();
        // A failed ASSERT leaves only this helper, not the test that called it; tests that go on
        // to read the question rely on it having come up.
        ASSERT_TRUE(spinUntil([&] { return state_->pendingMonoWarning().has_value(); }));
        ASSERT_TRUE(checksDone());
    }

    // Members are destroyed from the bottom up, so state_ goes before the store it refers to, and
    // the temporary folder goes last. state_ is built by its initializer and is therefore ready
    // when SetUp runs.
    testing::TempDir dir_;
    std::string suite_;
    std::shared_ptr<ProcessingSettings> settings_;
    std::unique_ptr<OutputLocationStore> store_;
    std::unique_ptr<AppState> state_ = makeState();
    fs::path mono_, wide_, single_;
};

TEST_F(MonoPreflightTest, StartAsksAboutMonoFilesInListOrderAndEachAnswerActsOnce) {
    enum class Answer { proceed, skip, cancel };
    for (Answer answer : {Answer::proceed, Answer::skip, Answer::cancel}) {
        SCOPED_TRACE(static_cast<int>(answer));
        // All three answers share one state. What an earlier answer left behind is cleared by hand
        // here, so it cannot satisfy the checks of the next one.
        state_->resetSessionState();
        state_->skippedMonoFiles.set({});
        state_->showInspector.set(false);
        state_->inspectorContentWasPresent.set(false);
        state_->pendingOutputRetry.set(nullptr);
        list({mono_, wide_, single_});
        // Puts an extra track on mono_, so the skip answer can show that the stack of a skipped
        // file goes with it.
        state_->stackSum.modify([&](StackSumStore& s) { s.add("/extra.wav", mono_); });

        startAndWaitForQuestion();
        EXPECT_EQ(*state_->pendingMonoWarning(), (Paths{mono_, single_}));
        // The chain keeps wide_ as well: it raised no question, but it waits for the answer
        // together with the others.
        EXPECT_EQ(state_->pendingMonoChainURLs(), (Paths{mono_, wide_, single_}));
        EXPECT_EQ(state_->startreservierungen(), (PathSet{mono_, wide_, single_}));

        // Start under the open question changes nothing.
        state_->startProcessing();
        // Neither a new task nor a new check: all listed files are already reserved, and the
        // question stays open.
        EXPECT_TRUE(state_->sessionTasks().empty());
        EXPECT_EQ(state_->checkingFilesDepth(), 0);

        switch (answer) {
        case Answer::proceed:
            state_->continueAfterMonoWarning(true);
            // Going on with the mono files keeps all three reserved and listed, and the submission
            // is reached with them.
            EXPECT_EQ(state_->startreservierungen(), (PathSet{mono_, wide_, single_}));
            EXPECT_EQ(state_->audioFiles().size(), 3u);
            EXPECT_TRUE(state_->skippedMonoFiles().empty());
            EXPECT_TRUE(state_->pendingOutputRetry());
            break;
        case Answer::skip:
            state_->continueAfterMonoWarning(false);
            // Skipping gives back the reservations of mono_ and single_, takes both off the list
            // and records them as skipped; only wide_ goes on.
            EXPECT_EQ(state_->startreservierungen(), PathSet{wide_});
            ASSERT_EQ(state_->audioFiles().size(), 1u);
            EXPECT_EQ(state_->audioFiles().front().url(), wide_);
            EXPECT_EQ(state_->skippedMonoFiles(), (Paths{mono_, single_}));
            EXPECT_FALSE(state_->stackSum().stacks.contains(mono_));
            EXPECT_TRUE(state_->pendingOutputRetry());
            // The inspector opens later, through the event loop, so this has to be waited for.
            EXPECT_TRUE(spinUntil([&] { return state_->showInspector(); }));
            break;
        case Answer::cancel:
            state_->cancelMonoWarning();
            // Cancelling frees every reservation and submits nothing.
            EXPECT_TRUE(state_->startreservierungen().empty());
            EXPECT_FALSE(state_->pendingOutputRetry());
            break;
        }
        EXPECT_FALSE(state_->pendingMonoWarning());
        EXPECT_TRUE(state_->pendingMonoChainURLs().empty());
        // A second answer finds no question.
        const PathSet reserved = state_->startreservierungen();
        state_->continueAfterMonoWarning(false);
        state_->cancelMonoWarning();
        EXPECT_EQ(state_->startreservierungen(), reserved);
        ASSERT_TRUE(checksDone());
    }
    // After a cancel the files are free: the next Start checks and asks again.
    startAndWaitForQuestion();
    EXPECT_EQ(*state_->pendingMonoWarning(), (Paths{mono_, single_}));
}

TEST_F(MonoPreflightTest, NoQuestionWhenTheCheckIsOffOrTheFormatIsTelephony) {
    struct Case {
        const char* name;
        bool checkEnabled;
        AudioFormatOption format;
    };
    // Each case has one reason to skip the question: the first turns the check off with an
    // ordinary format, the other two leave it on and choose a telephony format.
    for (const Case& c : {Case{"check off", false, AudioFormatOption::wav},
                          Case{"mu-law", true, AudioFormatOption::g711uLaw},
                          Case{"a-law", true, AudioFormatOption::g711aLaw}}) {
        state_->resetSessionState();
        // The wait below looks for this value; one left by the previous case would end it at once.
        state_->pendingOutputRetry.set(nullptr);
        TarvelloTestEnvironment::defaults()->set("check.mono.enabled", c.checkEnabled);
        settings_->setAudioFormat(c.format);
        list({mono_, wide_});
        state_->startProcessing();
        ASSERT_TRUE(spinUntil([&] { return static_cast<bool>(state_->pendingOutputRetry()); })) << c.name;
        EXPECT_FALSE(state_->pendingMonoWarning()) << c.name;
        EXPECT_EQ(state_->startreservierungen(), (PathSet{mono_, wide_})) << c.name;
        EXPECT_TRUE(checksDone());
    }
}

TEST_F(MonoPreflightTest, OverlappingStartsShareOneQuestionAndAResetDuringTheCheckLeavesNoTrace) {
    list({mono_, wide_});
    state_->startProcessing();
    // A second file list arrives while the first check runs; its start takes only the new files.
    const fs::path second = fixture("second.wav", "0.25*sin(2*PI*220*t)|0.25*sin(2*PI*220*t)");
    state_->audioFiles.modify([&](std::vector<MediaFile>& files) { files.push_back(audioMedia(second)); });
    // The first two files are already reserved, so this start checks second.wav alone; its result
    // must join the same question instead of replacing it.
    state_->startProcessing();
    ASSERT_TRUE(checksDone());
    ASSERT_TRUE(state_->pendingMonoWarning());
    // Compared as sets, so the order in which two separate checks add to the question is not fixed
    // here.
    EXPECT_EQ(PathSet(state_->pendingMonoWarning()->begin(), state_->pendingMonoWarning()->end()),
              (PathSet{mono_, second}));
    EXPECT_EQ(state_->pendingMonoChainURLs().size(), 3u);
    EXPECT_EQ(state_->startreservierungen(), (PathSet{mono_, wide_, second}));

    state_->cancelMonoWarning();
    state_->startProcessing();
    // The reset comes before the event loop has run again, so whatever the check delivers belongs
    // to an ended session and must raise no question.
    state_->resetSessionState();
    ASSERT_TRUE(checksDone());
    EXPECT_FALSE(state_->pendingMonoWarning());
    EXPECT_TRUE(state_->startreservierungen().empty());
    EXPECT_FALSE(state_->pendingOutputRetry());
}

TEST_F(MonoPreflightTest, CheckResultsThatArriveLateOrCancelledChangeNothingButTheirReservations) {
    list({mono_, wide_});
    const QUuid session = state_->sessionID();
    std::stop_source cancelled;
    cancelled.request_stop();

    state_->startreservierungen.set({mono_, wide_});
    // The id is not the current session's, so nothing happens at all. Even the reservations stay,
    // since they may belong to a start of the present session.
    state_->continueAfterMonoCheck({mono_, wide_}, QUuid::createUuid(), {mono_});
    EXPECT_FALSE(state_->pendingMonoWarning());
    EXPECT_EQ(state_->startreservierungen(), (PathSet{mono_, wide_}));

    // Here the session is right but the check was cancelled: no question comes up, yet the files
    // are released, or a later Start would find them still taken.
    state_->continueAfterMonoCheck({mono_, wide_}, session, {mono_}, cancelled.get_token());
    EXPECT_FALSE(state_->pendingMonoWarning());
    EXPECT_TRUE(state_->startreservierungen().empty());

    // No mono file, no picture and nothing to convert: the files are given back.
    settings_->setAudioFormat(AudioFormatOption::keepOriginal);
    settings_->setLoudness(LoudnessOption::off);
    state_->startreservierungen.set({mono_, wide_});
    state_->continueAfterMonoCheck({mono_, wide_}, session, {});
    EXPECT_TRUE(state_->startreservierungen().empty());
    EXPECT_FALSE(state_->pendingOutputRetry());
}

TEST_F(MonoPreflightTest, AnswersTakeFilesAddedMeanwhileAndLeaveProcessedOnesOut) {
    const Paths a{"/a.wav"}, b{"/b.wav"}, c{"/c.wav"}, d{"/d.wav"};
    list({"/a.wav", "/b.wav", "/c.wav", "/d.wav"});
    // The states are set by hand, so none of these files has to exist. /c.wav is already
    // processed, /a.wav was skipped before, and /gone.wav is in the question but no longer in the
    // list.
    state_->processedAudioURLs.set({"/c.wav"});
    state_->skippedMonoFiles.set({"/a.wav"});
    state_->pendingMonoWarning.set(Paths{"/a.wav", "/gone.wav"});
    state_->pendingMonoChainURLs.set({"/a.wav", "/b.wav", "/c.wav", "/gone.wav"});
    state_->startreservierungen.set({"/a.wav", "/b.wav", "/gone.wav"});

    state_->continueAfterMonoWarning(false);
    // b from the chain, d added while the question was open; the alert holds them.
    EXPECT_EQ(state_->startreservierungen(), (PathSet{"/b.wav", "/d.wav"}));
    // /a.wav is not entered twice, and /gone.wav is recorded although it had left the list.
    EXPECT_EQ(state_->skippedMonoFiles(), (Paths{"/a.wav", "/gone.wav"}));
    Paths listed;
    for (const MediaFile& file : state_->audioFiles()) listed.push_back(file.url());
    // Only the skipped file leaves the list. /c.wav stays listed; being processed merely keeps it
    // out of the reservations.
    EXPECT_EQ(listed, (Paths{"/b.wav", "/c.wav", "/d.wav"}));

    state_->dismissSkippedMonoFile("/a.wav");
    EXPECT_EQ(state_->skippedMonoFiles(), Paths{"/gone.wav"});
}

}  // namespace
}  // namespace tarvello

namespace tarvello {
namespace {

// A stem rendered from a project's mono clips carries the clip on both channels
// by design: Start goes on without asking about it, and still asks about the
// user's own file beside it.
TEST_F(MonoPreflightTest, AStemRenderedFromAProjectIsNotAskedAbout) {
    // The same sound as mono_, which does raise the question, so only the registration below can
    // make the difference.
    const fs::path stem = fixture("DX stem.wav", "0.5*sin(2*PI*440*t)|0.5*sin(2*PI*440*t)");
    ProjektHerkunft::registrieren(stem, dir_ / "Reel 1.aaf");
    list({stem});
    state_->startProcessing();
    ASSERT_TRUE(spinUntil([&] { return static_cast<bool>(state_->pendingOutputRetry()); }));
    EXPECT_FALSE(state_->pendingMonoWarning());
    EXPECT_TRUE(checksDone());

    state_->resetSessionState();
    // Cleared because the first Start has set it; the second run must begin without that trace.
    state_->pendingOutputRetry.set(nullptr);
    list({stem, mono_});
    startAndWaitForQuestion();
    ASSERT_TRUE(state_->pendingMonoWarning());
    EXPECT_EQ(*state_->pendingMonoWarning(), (Paths{mono_}));
    // The registration is not held by state_, so it is taken back by hand.
    ProjektHerkunft::forget(stem);
}

}  // namespace
}  // namespace tarvello
