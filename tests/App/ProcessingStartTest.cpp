/*
 * Runs a processing start on real media files, from the listed audio through reservation,
 * background checks and jobs to the results written on disk. A start puts its files into
 * startreservierungen at once; session tasks and file checks then run, and after the jobs have
 * ended the files stand in processedAudioURLs and are no longer reserved. The tests therefore read
 * reservations right after the call, but wait through settled() or allJobsDone() before they look
 * at jobs, marks and probed outputs. Some tests enter the chain at a later step and then have to
 * set the reservations themselves.
 */
#include <gtest/gtest.h>

#include <chrono>

#include <QtGui/QAction>

#include "AudioSubmissionTestSupport.h"
#include "Platform/Text/UnicodeScalars.h"
#include "Tarvello/App/Menus/ApplicationMenus.h"
#include "Tarvello/Inserts/InsertsStore.h"
#include "Tarvello/Media/MediaIO.h"

namespace tarvello {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::spinUntil;
using PathSet = AppState::PathSet;

class ProcessingStartTest : public testing::SubmissionFixture {
protected:
    // Every start task has ended and the file checks are done.
    bool settled() {
        // Both conditions are read in the same poll, so a moment in which the tasks have ended but
        // a check is still counted does not pass as settled. A timeout shows up as false, so
        // callers have to assert on the result.
        return spinUntil([&] { return state->sessionTasks().empty() && state->checkingFilesDepth() == 0; }, 60s);
    }
    // The exact count comes first because a list that is still empty or partly filled says nothing
    // about jobs the checks have yet to enqueue. settled() runs inside the polled condition, but
    // through the short circuit not before the count is right and the jobs have ended.
    bool allJobsDone(std::size_t count) {
        return spinUntil([&] { return state->jobManager().jobs().size() == count && jobsEnded() && settled(); }, 120s);
    }
};

TEST_F(ProcessingStartTest, StartConvertsFilesWithoutPictureOnceAndDisablesItselfMeanwhile) {
    settings->setAudioFormat(AudioFormatOption::flac);
    const fs::path wav = audio("tone.wav");
    const fs::path mp3 = audio("speech.mp3");
    const fs::path surround = audio("surround.flac", 6);
    listAudio({wav, mp3, surround});
    ApplicationMenus::Wiring wiring;
    wiring.state = state.get();
    wiring.operations = StateOperations::standard();
    ApplicationMenus menus(wiring);
    QAction* start = menus.action("action.start");
    // Polled rather than read once, since the menu may catch up with the newly listed files later.
    ASSERT_TRUE(spinUntil([&] { return start->isEnabled(); }));

    // Pressed twice before anything ran: the second press finds every file reserved.
    start->trigger();
    start->trigger();
    // Read before any further waiting, while the reservations still stand. A set looks the same
    // after a double reservation, so it is the count of exactly three jobs below that shows
    // nothing was queued twice.
    EXPECT_EQ(state->startreservierungen(), (PathSet{wav, mp3, surround}));
    EXPECT_TRUE(spinUntil([&] { return !start->isEnabled(); }));
    ASSERT_TRUE(allJobsDone(3));
    for (const JobPtr& job : state->jobManager().jobs())
        EXPECT_EQ(job->state().kind, JobState::Case::done) << job->displayName() << ": " << job->state().reason;
    EXPECT_TRUE(state->startreservierungen().empty());
    EXPECT_EQ(state->processedAudioURLs(), (PathSet{wav, mp3, surround}));

    // The sources are passed in to be left out. surround.flac already carries the target extension
    // and its result lands in the same folder, so three remaining files also mean that this source
    // was not overwritten.
    const auto written = outputs({wav, mp3, surround});
    ASSERT_EQ(written.size(), 3u);
    for (const fs::path& out : written) {
        EXPECT_EQ(out.parent_path(), dir.path());
        EXPECT_EQ(out.extension(), ".flac");
        // The extension alone would not prove a conversion, so the codec is read from the written
        // stream.
        EXPECT_EQ(testing::streamField(testing::probeMedia(out), "audio", 0, "codec_name"), "flac") << out;
    }
    // All three files are marked as processed by now, so this start adds no job and the count
    // stays at 3.
    state->startProcessing();
    EXPECT_TRUE(settled());
    EXPECT_EQ(state->jobManager().jobs().size(), 3u);
    EXPECT_FALSE(start->isEnabled());
}

TEST_F(ProcessingStartTest, StartLaysTheSoundIntoTheReferencePictureUnchanged) {
    testing::FixtureRecipe recipe = testing::pictureRecipe("mpeg4");
    recipe.videoFrames = 25;
    const fs::path picture = make("picture.mov", recipe);
    const fs::path wav = audio("mix.wav", 2, 48000);
    setReference(picture);
    listAudio({wav});
    ASSERT_TRUE(state->canStartProcessing());

    state->startProcessing();
    // Holds without any wait: the start has already taken the one listed file.
    EXPECT_FALSE(state->canStartProcessing());
    ASSERT_TRUE(allJobsDone(1));
    const JobPtr job = state->jobManager().jobs().front();
    ASSERT_EQ(job->state().kind, JobState::Case::done) << job->state().reason;
    const auto written = outputs({picture, wav});
    ASSERT_EQ(written.size(), 1u);
    EXPECT_EQ(written.front().extension(), ".mov");
    // Equal packet bytes show that the picture was copied and not encoded again. Whole files could
    // not be compared, because the result also carries the sound.
    EXPECT_EQ(testing::picturePacketBytes(written.front()), testing::picturePacketBytes(picture));
    const std::string seconds = testing::streamField(testing::probeMedia(written.front()), "audio", 0, "duration");
    // An empty field would make std::stod throw, so the test ends here with a plain failure
    // instead.
    ASSERT_FALSE(seconds.empty());
    EXPECT_NEAR(std::stod(seconds), 1.0, 0.05);
    EXPECT_FALSE(state->canStartProcessing());
}

TEST_F(ProcessingStartTest, AResetOrARemovalAtEachWaitEnqueuesNothingStaleAndReleasesEverything) {
    settings->setAudioFormat(AudioFormatOption::wav);
    const fs::path a = audio("a.wav");
    const fs::path b = audio("b.wav");
    testing::FixtureRecipe recipe = testing::pictureRecipe("mpeg4");
    const fs::path picture = make("picture.mov", recipe);

    struct Case {
        const char* name;
        bool withPicture;
        // Enters the chain at the wait the case is about. The cases that skip startProcessing set
        // the reservations first; otherwise the empty set expected after the reset would prove
        // nothing.
        std::function<void()> begin;
    };
    const std::vector<Case> cases = {
        {"reset during the mono check", false, [&] { state->startProcessing(); }},
        {"reset while the picture is measured", true, [&] {
             state->startreservierungen.set({a, b});
             state->startReferenceLengthCheck({a, b});
         }},
        {"reset while the submission waits", false, [&] {
             state->startreservierungen.set({a, b});
             state->startAudioJobsWithoutReference({a, b});
         }},
    };
    // What a whole workspace reset clears besides the session.
    const auto resetWorkspace = [&] {
        state->resetSessionState();
        state->processedAudioURLs.set({});
    };
    for (const Case& c : cases) {
        // The cases share one state, so the picture of the second case would otherwise still be
        // the reference in the third, which is about a start without one.
        state->referenceVideo.set(std::nullopt);
        if (c.withPicture) setReference(picture);
        listAudio({a, b});
        // Held lanes keep each wait going until the reset: on a crowded machine
        // the step could otherwise end, and ask its question, before the reset.
        auto held = MediaIO::pool().acquire(MediaIO::pool().laneCount());
        c.begin();
        resetWorkspace();
        // Let go after the reset and before the wait: work that is queued for a lane cannot end
        // while the test holds them all.
        MediaIO::pool().release(held);
        ASSERT_TRUE(settled()) << c.name;
        EXPECT_TRUE(state->jobManager().jobs().empty()) << c.name;
        EXPECT_TRUE(state->startreservierungen().empty()) << c.name;
        EXPECT_FALSE(state->lengthDialogItem()) << c.name;
    }

    // The picture removed before its length check: the files go back.
    state->referenceVideo.set(std::nullopt);
    state->startreservierungen.set({a, b});
    state->startReferenceLengthCheck({a, b});
    // Read without a wait, so the reservations have to be given back before the call returns.
    EXPECT_TRUE(state->startreservierungen().empty());

    // A file removed while the mono check runs gets no job; the other does.
    listAudio({a, b});
    state->startProcessing();
    // Removed straight after the start, while b is still reserved. The single job and the single
    // processed mark below must both belong to a, and b's reservation has to go although it never
    // got a job.
    state->removeAudioFiles({b}, false);
    ASSERT_TRUE(allJobsDone(1));
    EXPECT_EQ(state->processedAudioURLs(), PathSet{a});
    EXPECT_TRUE(state->startreservierungen().empty());
}

TEST_F(ProcessingStartTest, StartDoesNothingUnderAnOpenQuestionOrABlindComparisonAndPicksOneRoad) {
    const fs::path a = audio("a.wav");
    listAudio({a});
    settings->setAudioFormat(AudioFormatOption::wav);

    struct Question {
        const char* name;
        std::function<void()> open;
        std::function<void()> close;
    };
    const std::vector<Question> questions = {
        {"mono", [&] { state->pendingMonoWarning.set(std::vector<fs::path>{a}); },
         [&] { state->pendingMonoWarning.set(std::nullopt); }},
        {"length", [&] { state->lengthDialogItem.set(LengthDialogItem{}); },
         [&] { state->lengthDialogItem.set(std::nullopt); }},
        {"PCM hint", [&] { state->pendingPCMMovHint.set(true); }, [&] { state->pendingPCMMovHint.set(false); }},
        {"output folder", [&] { state->pendingOutputRetry.set([] {}); },
         [&] { state->pendingOutputRetry.set(nullptr); }},
    };
    for (const Question& q : questions) {
        q.open();
        state->startProcessing();
        EXPECT_TRUE(state->startreservierungen().empty()) << q.name;
        // No wait is needed before these checks: a refused start must neither reserve a file nor
        // register a task.
        EXPECT_TRUE(state->sessionTasks().empty()) << q.name;
        q.close();
    }

    auto store = std::make_shared<InsertsStore>();
    int stops = 0;
    store->stopAutomaticComparison = [&] { ++stops; };
    store->isBlind = true;
    state->insertsStore.set(store);
    state->startProcessing();
    EXPECT_TRUE(state->startreservierungen().empty());
    // The refusal under a blind comparison is reported to the user, and the comparison itself goes
    // on: the stop counter stays at 0.
    ASSERT_TRUE(state->notice());
    EXPECT_EQ(stops, 0);

    // Pictures to pair take the matching road only: the audio list stays untouched.
    store->isBlind = false;
    state->deduzEzuruVideos.set({testing::mediaFile("/pair.mov", 25.0)});
    state->startProcessing();
    // The same store with isBlind off lets the start through, and the automatic comparison is
    // stopped exactly once. The empty reservation set shows that a.wav was not taken along.
    EXPECT_EQ(stops, 1);
    EXPECT_TRUE(state->startreservierungen().empty());
    state->deduzEzuruVideos.set({});

    // Nothing to convert and no picture: nothing is taken.
    settings->setAudioFormat(AudioFormatOption::keepOriginal);
    settings->setLoudness(LoudnessOption::off);
    state->startProcessing();
    EXPECT_TRUE(state->startreservierungen().empty());
    EXPECT_TRUE(state->sessionTasks().empty());
}

// File names are bytes: a name or a folder that is not UTF-8 is delivered like
// the others of its list, beside its source, under a name that stays valid text.
TEST_F(ProcessingStartTest, FilesWhoseNamesAreNotUTF8AreDeliveredWithTheRestOfTheirList) {
    settings->setAudioFormat(AudioFormatOption::flac);
    // The last hex escape ends at the n, which is no hex digit, so the name consists of "bad", the
    // bytes FF and FE, and "name.wav". Neither byte can occur in UTF-8.
    const fs::path odd = audio("bad\xff\xfename.wav");
    // C3 opens a two-byte sequence that the parenthesis cannot continue, so here the folder name
    // is the invalid part while the file name inside is plain.
    const fs::path oddFolder = dir / "take\xc3(";
    fs::create_directory(oddFolder);
    const fs::path inOddFolder = audio("take\xc3(/tone.wav");
    const fs::path speech = audio("speech.mp3");
    listAudio({odd, inOddFolder, speech});
    state->startProcessing();
    ASSERT_TRUE(allJobsDone(3)) << state->jobManager().jobs().size() << " jobs";
    for (const JobPtr& job : state->jobManager().jobs())
        EXPECT_EQ(job->state().kind, JobState::Case::done) << job->displayName() << ": " << job->state().reason;
    EXPECT_EQ(state->processedAudioURLs(), (PathSet{odd, inOddFolder, speech}));

    std::vector<fs::path> written = outputs({odd, speech});
    // The subfolder is itself an entry of the listed directory and would be counted as a result;
    // its contents are added by hand instead.
    std::erase(written, oddFolder);
    for (const auto& entry : fs::directory_iterator(oddFolder))
        if (entry.path() != inOddFolder) written.push_back(entry.path());
    ASSERT_EQ(written.size(), 3u);
    for (const fs::path& out : written)
        EXPECT_EQ(testing::streamField(testing::probeMedia(out), "audio", 0, "codec_name"), "flac") << out;
    const auto oddOutput = std::find_if(written.begin(), written.end(), [](const fs::path& out) {
        return out.filename().string().starts_with("bad");
    });
    ASSERT_NE(oddOutput, written.end());
    const std::string name = oddOutput->filename().string();
    // The readable parts on both sides of the two bytes have to survive; what stands in for the
    // bytes is left open.
    EXPECT_NE(name.find("name"), std::string::npos) << name;
    // Decoding and encoding again gives back the same bytes for valid text, whereas an invalid
    // byte would not survive the round trip.
    EXPECT_EQ(unicode::utf8(unicode::scalars(name)), name) << "the output's name is not valid text";
    EXPECT_EQ(std::count_if(written.begin(), written.end(), [&](const fs::path& out) { return out.parent_path() == oddFolder; }),
              1);
}

}  // namespace
}  // namespace tarvello
