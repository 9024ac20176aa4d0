/*
 * Follows audio submissions from the start reservation to jobs, processed marks and release, with
 * and without a reference picture. Plain files become jobs of their own, while heads of stacks go
 * to stackSumEnqueue, which several tests replace with a recorder that decides what is accepted.
 * Reservations and marks belong to a session, so the reset tests start the same file again and
 * check that the old submission touches neither. Files must be listed and reserved before
 * submitting, and submissionEnded waits only for the session tasks, not for the jobs to finish.
 */
#include <gtest/gtest.h>

#include <chrono>

#include <QCoro/QCoroTask>

#include "AudioSubmissionTestSupport.h"
#include "Platform/Localization/Localization.h"
#include "Tarvello/App/OutputLocation/OutputLocationStore.h"
#include "Tarvello/Media/MediaIO.h"

namespace tarvello {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using PathSet = AppState::PathSet;
using testing::spinUntil;

// Answers as if the folder choice had been cancelled, so no test can get a folder from the panel
// or hang on a dialog.
class NoFolderPanel : public FolderPanel {
public:
    QCoro::Task<std::optional<fs::path>> chooseFolder(QString) override { co_return std::nullopt; }
};

class AudioSubmissionTest : public testing::SubmissionFixture {
protected:
    // The stem-sum enqueue as a recorder that accepts what `accept` keeps.
    void recordStackSums(std::function<PathSet(const AppState::StackSumSubmission&)> accept) {
        // Accept is captured by value because the enqueue runs long after recordStackSums has
        // returned, when its parameter no longer exists.
        state->stackSumEnqueue = [this, accept](AppState::StackSumSubmission submission,
                                                std::stop_token) -> QCoro::Task<PathSet> {
            stackSubmissions.push_back(submission);
            // What the stack lease and the admission cover while stacks are enqueued.
            for (const auto& [head, tracks] : submission.items) {
                leasedWhileSumming.insert(head);
                for (const auto& track : tracks) leasedWhileSumming.insert(track);
            }
            // Collected at the moment of the call, as the admissions are closed by the time the
            // submission has ended and a test can look.
            for (const auto& [id, box] : state->jobManager().mediaAdmissions()) {
                const auto sources = box->sourceURLs();
                admittedWhileSumming.insert(sources.begin(), sources.end());
            }
            // Runs last, after everything is recorded, so accept may itself change the session.
            // One reset test uses this to reset in the middle of the enqueue.
            co_return accept(submission);
        };
    }
    // Says only that the submission has handed over its work. Jobs may still be rendering, so
    // tests that read an output file also wait for jobsEnded. A timeout returns false.
    bool submissionEnded() { return spinUntil([&] { return state->sessionTasks().empty(); }, 60s); }
    // One listed, reserved file; the settings convert to WAV.
    fs::path listedAndReserved(const std::string& name) {
        // Callers dereference the optional conversion plan without a check and so rely on the
        // format set here.
        settings->setAudioFormat(AudioFormatOption::wav);
        const fs::path url = audio(name);
        listAudio({url});
        reserve({url});
        return url;
    }
    // A reference picture and one listed file that heads a stack of one track.
    fs::path stackedHeadInPicture() {
        // Does not reserve the head; the caller does so once its recorder is in place.
        setReference(make("picture.mov", testing::pictureRecipe("mpeg4")));
        const fs::path head = audio("head.wav");
        listAudio({head});
        state->stackSum.set(StackSumStore{{{head, {audio("t1.wav")}}}});
        return head;
    }
    // Keeps the order of the job list, so comparisons with it also check the order of submission.
    // Jobs without a source audio are left out.
    std::vector<fs::path> jobSources() const {
        std::vector<fs::path> sources;
        for (const JobPtr& job : state->jobManager().jobs())
            if (job->sourceAudioURL()) sources.push_back(*job->sourceAudioURL());
        return sources;
    }

    std::vector<AppState::StackSumSubmission> stackSubmissions;
    PathSet leasedWhileSumming;
    PathSet admittedWhileSumming;
};

// ---- Into the reference picture

TEST_F(AudioSubmissionTest, ContainerFormatFollowsThePlanThenAFadeThenTheSettings) {
    AudioConversionPlan pcm;
    pcm.codec = AudioConversionPlan::Codec::pcm();
    AudioConversionPlan aac;
    aac.codec = AudioConversionPlan::Codec::aac(256);
    const AppState::PathMap<LengthResolution> fade{{"/a.wav", LengthResolution::fadeOutAudio(500)}};
    const AppState::PathMap<LengthResolution> freeze{{"/a.wav", LengthResolution::freezeLastFrame()}};
    struct Case {
        const char* name;
        std::optional<AudioConversionPlan> plan;
        AppState::PathMap<LengthResolution> resolutions;
        std::optional<AudioFormatOption> settings;
        AudioFormatOption expected;
    };
    // The AAC row shows the rank of the plan best: the fade and the settings both point to WAV,
    // and the result is still M4A. Without a plan a fade turns MP3 settings into WAV, but a frozen
    // last frame leaves them at MP3, so not every length resolution counts.
    const std::vector<Case> cases = {
        {"PCM plan", pcm, fade, AudioFormatOption::mp3, AudioFormatOption::wav},
        {"AAC plan", aac, fade, AudioFormatOption::wav, AudioFormatOption::m4a},
        {"no plan, a fade", std::nullopt, fade, AudioFormatOption::mp3, AudioFormatOption::wav},
        {"no plan, no fade", std::nullopt, freeze, AudioFormatOption::mp3, AudioFormatOption::mp3},
        {"settings gone", std::nullopt, {}, std::nullopt, AudioFormatOption::keepOriginal},
    };
    for (const Case& c : cases)
        EXPECT_EQ(AppState::submissionContainerFormat(c.plan, c.resolutions, c.settings), c.expected) << c.name;
}

TEST_F(AudioSubmissionTest, WithoutReferencePictureTheFilesAreReleasedAndNoTaskStarts) {
    // No reference is set, so the submission must give the reservation back itself; otherwise the
    // file would stay reserved with no task left to release it.
    reserve({"/a.wav"});
    state->submitAudioJobs({"/a.wav"}, {}, {});
    EXPECT_TRUE(state->startreservierungen().empty());
    EXPECT_TRUE(state->sessionTasks().empty());
}

TEST_F(AudioSubmissionTest, UnavailableOutputFolderHoldsTheFilesForTheAlertsRetry) {
    // A new suite name for each run keeps the stored folder apart from other runs and from real
    // settings; the suite is removed at the end.
    const std::string suite = "de.morvane.Tarvello.tests.submission.output." + makeUUIDString();
    // Access is granted for any path, so the only thing that can make the output folder
    // unavailable is that it does not exist.
    OutputLocationStore store(Defaults::suite(suite), std::make_shared<NoFolderPanel>(),
                              FolderAccess{[](const fs::path&) { return true; }, [](const fs::path&) {}});
    // The folder exists while it is chosen and is deleted afterwards, so the store holds a choice
    // that has since become invalid.
    fs::create_directories(dir / "Deliveries");
    store.setCustomFolder(dir / "Deliveries");
    fs::remove_all(dir / "Deliveries");
    state->useOutputLocationStore(store);
    const fs::path picture = make("picture.mov", testing::pictureRecipe("mpeg4"));
    const fs::path wav = audio("a.wav");
    setReference(picture);
    listAudio({wav});
    reserve({wav});

    state->submitAudioJobs({wav}, {}, {});
    EXPECT_TRUE(state->showOutputFolderAlert());
    // The reservation stays although no task runs: the retry needs the same files, and until then
    // no other start may take them.
    EXPECT_EQ(state->startreservierungen(), PathSet{wav});
    EXPECT_TRUE(state->sessionTasks().empty());

    state->useOriginalLocationOnceAndRetry();
    ASSERT_TRUE(submissionEnded());
    // The retry needs no new call to submitAudioJobs; it submits the held files with the original
    // location and then releases them as usual.
    EXPECT_EQ(jobSources(), std::vector<fs::path>{wav});
    EXPECT_EQ(state->processedAudioURLs(), PathSet{wav});
    EXPECT_TRUE(state->startreservierungen().empty());
    state->jobManager().reset();
    Defaults::removeSuite(suite);
}

TEST_F(AudioSubmissionTest, PlainFilesBecomePairJobsAndStackHeadsStemSumsUnderTheirOwnLease) {
    settings->setAudioFormat(AudioFormatOption::mp3);
    const fs::path picture = make("picture.mov", testing::pictureRecipe("mpeg4"));
    const fs::path plain = audio("plain.wav");
    const fs::path head = audio("head.wav");
    const fs::path emptied = audio("emptied.wav");
    const fs::path t1 = audio("t1.wav");
    const fs::path t2 = audio("t2.wav");
    setReference(picture);
    listAudio({plain, head, emptied});
    // Emptied has an entry in the store but no tracks. The choice between a pair job and a stem
    // sum must therefore look at the tracks, not just at whether an entry exists.
    state->stackSum.set(StackSumStore{{{head, {t1, t2}}, {emptied, {}}}});
    const AppState::PathMap<LengthResolution> resolutions{{head, LengthResolution::zizurOrer()}};
    const AppState::PathMap<std::vector<fs::path>> duck{{head, {t2}}};
    // Accepts the head, which is why it counts as processed at the end. With an empty answer it
    // would be missing from that set.
    recordStackSums([](const auto& s) { return PathSet{s.items.front().first}; });
    reserve({plain, head, emptied});

    state->submitAudioJobs({plain, head, emptied}, resolutions, duck);
    ASSERT_TRUE(submissionEnded());

    // A head whose stack lost its tracks is an ordinary file.
    EXPECT_EQ(jobSources(), (std::vector<fs::path>{plain, emptied}));
    for (const JobPtr& job : state->jobManager().jobs()) {
        ASSERT_FALSE(job->notes().empty());
        // The settings ask for MP3, and each pair job must carry the note on the change to AAC in
        // first place.
        EXPECT_EQ(job->notes().front(), localized("status.mp3ToAAC"));
        EXPECT_EQ(job->sourceVideoURL(), picture);
    }
    ASSERT_EQ(stackSubmissions.size(), 1u);
    const auto& stacks = stackSubmissions.front();
    EXPECT_EQ(stacks.items, (std::vector<std::pair<fs::path, std::vector<fs::path>>>{{head, {t1, t2}}}));
    EXPECT_EQ(stacks.picture, picture);
    EXPECT_EQ(stacks.resolutions, resolutions);
    EXPECT_EQ(stacks.duckSpeechTracks, duck);
    // No places are passed on this path. The submission without a picture does pass them, as a
    // later test shows.
    EXPECT_FALSE(stacks.submissionOrder);
    for (const fs::path& file : {head, t1, t2}) EXPECT_TRUE(leasedWhileSumming.contains(file));
    // The stack lease is released at the end.
    for (const fs::path& file : {t1, t2}) EXPECT_FALSE(state->jobManager().inputReaders()->isReading(file));

    EXPECT_EQ(state->processedAudioURLs(), (PathSet{plain, head, emptied}));
    EXPECT_TRUE(state->startreservierungen().empty());
}

TEST_F(AudioSubmissionTest, AStackHeadBecomesOneSummedDeliveryLaidIntoThePicture) {
    auto movie = testing::pictureRecipe("mpeg4");
    movie.videoFrames = 25;
    const fs::path picture = make("picture.mov", movie);
    setReference(picture);
    const fs::path head = audio("head.wav", 2, 48000);
    const fs::path t1 = audio("t1.wav", 1, 48000);
    // Shorter than the other two, while t1 is mono: the sum has to cope with sources of different
    // length and channel count.
    const fs::path t2 = audio("t2.wav", 2, 36000);
    listAudio({head});
    state->stackSum.set(StackSumStore{{{head, {t1, t2}}}});
    reserve({head});

    state->submitAudioJobs({head}, {}, {});
    ASSERT_TRUE(submissionEnded());
    ASSERT_EQ(state->jobManager().jobs().size(), 1u);
    const JobPtr job = state->jobManager().jobs().front();
    EXPECT_TRUE(job->isStackSum());
    EXPECT_EQ(job->additionalTrackURLs(), (std::vector<fs::path>{t1, t2}));
    EXPECT_EQ(job->sourceVideoURL(), picture);
    // The submission is over once the job is queued; the output can be probed only after the job
    // itself has ended.
    ASSERT_TRUE(spinUntil([&] { return jobsEnded(); }, 120s));
    ASSERT_EQ(job->state().kind, JobState::Case::done) << job->state().reason;
    // The digests cover the video stream's packets, so they match only if the sum was laid in
    // without encoding the picture again.
    EXPECT_EQ(testing::packetDigests(job->outputURL(), "v:0"), testing::packetDigests(picture, "v:0"));
    EXPECT_EQ(testing::streamField(testing::probeMedia(job->outputURL()), "audio", 0, "channels"), "2");
    EXPECT_TRUE(state->processedAudioURLs().contains(head));
    EXPECT_TRUE(state->startreservierungen().empty());
}

TEST_F(AudioSubmissionTest, PictureReplacedOnceThePairJobsExistKeepsThemButRecordsNothing) {
    const fs::path picture = make("picture.mov", testing::pictureRecipe("mpeg4"));
    const fs::path other = make("other.mov", testing::pictureRecipe("mpeg4"));
    const fs::path plain = audio("plain.wav");
    const fs::path head = audio("head.wav");
    setReference(picture);
    listAudio({plain, head});
    state->stackSum.set(StackSumStore{{{head, {audio("t1.wav")}}}});
    recordStackSums([](const auto&) { return PathSet{}; });
    reserve({plain, head});
    // Swaps the picture as soon as the first job appears, between the pair jobs and the stacks.
    // The comparison with picture keeps it to one swap, and state as context object ends the
    // connection together with the state.
    QObject::connect(&state->jobManager(), &JobManager::jobsChanged, state.get(), [&] {
        if (!state->jobManager().jobs().empty() && state->referenceVideo()->url() == picture) setReference(other);
    });

    state->submitAudioJobs({plain, head}, {}, {});
    ASSERT_TRUE(submissionEnded());
    EXPECT_EQ(jobSources(), std::vector<fs::path>{plain});
    // The stacks come after the pairs and find another picture, so they are not enqueued. Even
    // plain stays unmarked although its job exists, yet both reservations are released.
    EXPECT_TRUE(stackSubmissions.empty());
    EXPECT_TRUE(state->processedAudioURLs().empty());
    EXPECT_TRUE(state->startreservierungen().empty());
}

TEST_F(AudioSubmissionTest, ResetWhileThePairsAreEnqueuedSubmitsNothingAndLeavesTheNewSessionAlone) {
    const fs::path picture = make("picture.mov", testing::pictureRecipe("mpeg4"));
    const fs::path wav = audio("a.wav");
    setReference(picture);
    listAudio({wav});
    reserve({wav});

    // Held lanes keep the pairs enqueued until the reset: on a crowded machine
    // their admission could otherwise end before the reset is reached.
    auto held = MediaIO::pool().acquire(MediaIO::pool().laneCount());
    state->submitAudioJobs({wav}, {}, {});
    // Proves that the admission is still open, so the reset really falls into the enqueue and not
    // before or after it.
    ASSERT_FALSE(state->jobManager().mediaAdmissions().empty());
    state->resetSessionState();
    MediaIO::pool().release(held);
    // A start of the new session takes the same file.
    reserve({wav});
    ASSERT_TRUE(spinUntil([&] { return state->jobManager().mediaAdmissions().empty(); }, 60s));
    EXPECT_TRUE(state->jobManager().jobs().empty());
    // Both sessions use the same path, so a late release by the old submission would show here as
    // an empty set.
    EXPECT_EQ(state->startreservierungen(), PathSet{wav});
    EXPECT_TRUE(state->processedAudioURLs().empty());
}

TEST_F(AudioSubmissionTest, ResetWhileStacksAreEnqueuedMarksNothingInTheNewSession) {
    const fs::path head = stackedHeadInPicture();
    recordStackSums([&](const auto&) {
        state->resetSessionState();
        // Emptied by hand, so any mark found at the end must come from the old submission after
        // the reset.
        state->processedAudioURLs.set({});
        reserve({head});  // a start of the new session
        // Reports the head as accepted, which would normally mark it as processed. Only the change
        // of session keeps the mark away.
        return PathSet{head};
    });
    reserve({head});

    state->submitAudioJobs({head}, {}, {});
    ASSERT_TRUE(submissionEnded());
    ASSERT_EQ(stackSubmissions.size(), 1u);
    EXPECT_TRUE(state->processedAudioURLs().empty());
    EXPECT_EQ(state->startreservierungen(), PathSet{head});
}

// ---- Without a reference picture

TEST_F(AudioSubmissionTest, PlainFilesAndStacksKeepTheirPlacesAndPreparedStemsBringTheirManifest) {
    settings->setAudioFormat(AudioFormatOption::wav);
    const fs::path first = audio("first.wav");
    const fs::path head = audio("head.wav");
    const fs::path track = audio("track.wav");
    const fs::path stem = audio("stem.wav");
    listAudio({first, head, stem});
    state->stackSum.set(StackSumStore{{{head, {track}}}});
    AAFPreparedStemBinding binding;
    // The project.json expected among the admitted sources lies in this directory: a prepared stem
    // brings its manifest under the admission as well.
    binding.project.directory = dir / "Project";
    binding.role = "music";
    state->preparedAAFProjects.set({{stem, binding}});
    // The head is refused: only the others count as processed afterwards.
    recordStackSums([](const auto&) { return PathSet{}; });
    reserve({first, head, stem});

    state->startAudioSubmissionWithoutReference({first, head, stem}, *settings->makeAudioConversionPlan(), std::nullopt);
    ASSERT_TRUE(submissionEnded());

    EXPECT_EQ(jobSources(), (std::vector<fs::path>{first, stem}));
    ASSERT_EQ(stackSubmissions.size(), 1u);
    EXPECT_EQ(stackSubmissions.front().items, (std::vector<std::pair<fs::path, std::vector<fs::path>>>{{head, {track}}}));
    // The head holds place 1 between the two plain files although it goes through another enqueue,
    // so its sum can be put where the user listed it.
    EXPECT_EQ(stackSubmissions.front().submissionOrder,
              (AppState::PathMap<std::int64_t>{{first, 0}, {head, 1}, {stem, 2}}));
    EXPECT_FALSE(stackSubmissions.front().picture);
    for (const fs::path& file : {first, head, track, stem, dir / "Project" / "project.json"})
        EXPECT_TRUE(admittedWhileSumming.contains(file)) << file;
    // All three were submitted, but the recorder refused the head, so its mark must be gone while
    // first and stem keep theirs.
    EXPECT_EQ(state->processedAudioURLs(), (PathSet{first, stem}));
    EXPECT_TRUE(state->startreservierungen().empty());
}

TEST_F(AudioSubmissionTest, RefusedAdmissionUnmarksEveryFileAndReleasesThem) {
    const fs::path a = listedAndReserved("a.wav");
    // Makes the job manager refuse the admission. It is switched back only after the submission
    // has ended, or the refusal might not be reached.
    state->jobManager().setAAFTerminationRequested(true);

    state->startAudioSubmissionWithoutReference({a}, *settings->makeAudioConversionPlan(), std::nullopt);
    ASSERT_TRUE(submissionEnded());
    state->jobManager().setAAFTerminationRequested(false);
    EXPECT_TRUE(state->jobManager().jobs().empty());
    EXPECT_TRUE(state->processedAudioURLs().empty());
    EXPECT_TRUE(state->startreservierungen().empty());
}

TEST_F(AudioSubmissionTest, ResetDuringTheAdmissionLeavesWhatTheNewSessionReservedAndMarked) {
    const fs::path a = listedAndReserved("a.wav");

    // Held lanes keep the admission going until the reset: on a crowded
    // machine it could otherwise end before the reset is reached.
    auto held = MediaIO::pool().acquire(MediaIO::pool().laneCount());
    state->startAudioSubmissionWithoutReference({a}, *settings->makeAudioConversionPlan(), std::nullopt);
    // The mark is set within the call, before the admission is through. That is why a refused or
    // abandoned admission has marks to take back, and why it must not take those of a later
    // session.
    ASSERT_EQ(state->processedAudioURLs(), PathSet{a});
    state->resetSessionState();
    MediaIO::pool().release(held);
    state->processedAudioURLs.set({});
    // The new session starts the same file and marks it.
    reserve({a});
    // The same path is reserved and marked as before the reset, so cleaning up by path alone would
    // wipe out both; the checks below would then find empty sets.
    state->processedAudioURLs.set({a});
    ASSERT_TRUE(spinUntil([&] { return state->jobManager().mediaAdmissions().empty(); }, 60s));
    EXPECT_TRUE(state->jobManager().jobs().empty());
    EXPECT_EQ(state->startreservierungen(), PathSet{a});
    EXPECT_EQ(state->processedAudioURLs(), PathSet{a});
}

TEST_F(AudioSubmissionTest, NothingPendingReleasesAtOnce) {
    const fs::path a = audio("a.wav");
    listAudio({a});
    state->processedAudioURLs.set({a});
    // One file is already processed and the other is not listed, so nothing is left to convert.
    // Both reservations must still be released, including that of the file no longer in the list.
    reserve({a, "/removed.wav"});
    AudioConversionPlan plan;
    state->startAudioSubmissionWithoutReference({a, "/removed.wav"}, plan, std::nullopt);
    ASSERT_TRUE(submissionEnded());
    EXPECT_TRUE(state->startreservierungen().empty());
    EXPECT_TRUE(state->jobManager().jobs().empty());
}

}  // namespace
}  // namespace tarvello
