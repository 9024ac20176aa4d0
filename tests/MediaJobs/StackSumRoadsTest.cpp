/*
 * Runs stack-sum jobs through JobManager::runMediaJob, alone or in a group that shares one
 * mixdown, and checks the files they write; loudness is measured by ffmpeg, not taken from the
 * job's notes. The fixture makes a movie and three sine WAVs once for the whole suite. stackRun
 * builds a run over them that a test can alter, and start runs it on its own thread and returns a
 * future of the outcome. Tests remove the files they produce and discard their group from
 * SharedStackSumRenderPool at the end.
 */
#include <cmath>
#include <future>
#include <mutex>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "Tarvello/Foundation/Output/OutputTransaction.h"
#include "Tarvello/Foundation/Workspace/TemporaryWorkspace.h"
#include "Tarvello/Foundation/Workspace/TestIsolation.h"
#include "Tarvello/Jobs/Manager/JobManager.h"
#include "Tarvello/Jobs/Manager/MediaJobRun.h"
#include "Tarvello/StackSum/SharedStackSumRenderPool.h"
#include "support/Await.h"
#include "support/MediaFixtures.h"
#include "support/ScratchMount.h"
#include "support/TempDir.h"

namespace tarvello {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// What is kept of a run once it has ended, copied in the end callback because the run itself
// belongs to the job's thread. The file at the working path is left for the test to examine and
// remove.
struct Finished {
    std::exception_ptr error;
    fs::path working;
    std::vector<std::string> notes;
};

std::string describe(const std::exception_ptr& error) {
    try {
        if (error) std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    }
    return {};
}

// Lists the stack-sum and downmix items in the temporary workspace. Tests compare a list from
// before the job with one from after it, so items that were already there do not count against the
// job.
std::vector<fs::path> workFiles() {
    std::vector<fs::path> out;
    for (const auto& entry : fs::directory_iterator(TarvelloTemporaryWorkspace::directory())) {
        const std::string name = entry.path().filename().string();
        if (name.starts_with("StackSum") || name.starts_with("tarvello-downmix-")) out.push_back(entry.path());
    }
    return out;
}

// Measures the first sound track with ffmpeg's ebur128 filter. The filter logs running values
// before its closing summary, so the loop searches on from each match and keeps the last. If
// nothing matches, the result stays NAN, which fails the EXPECT_NEAR checks.
double integratedLoudness(const fs::path& file) {
    const testing::ToolRun run = testing::runTool({testing::ffmpegTool().string(), "-nostats", "-hide_banner", "-i",
                                                   file.string(), "-map", "0:a:0", "-af", "ebur128", "-f", "null", "-"});
    std::smatch m;
    double last = NAN;
    const std::regex integrated(R"(I:\s+(-?[0-9.]+) LUFS)");
    for (auto from = run.output.cbegin(); std::regex_search(from, run.output.cend(), m, integrated); from = m.suffix().first)
        last = std::stod(m[1]);
    return last;
}

struct StackSumRoads : ::testing::Test {
    // Shared by all tests of the suite and freed after the last one; the source files in it must
    // stay unchanged.
    static inline TempDir* dir = nullptr;
    static void SetUpTestSuite() {
        dir = new TempDir;
        auto movie = testing::pictureRecipe("libx264");
        movie.videoFrames = 50;
        testing::makeMediaFixture(*dir / "movie.mov", movie);
        testing::writeSineWav(*dir / "main.wav", 48000, 2, 96000, -30, 440);
        testing::writeSineWav(*dir / "dialog.wav", 48000, 1, 96000, -28, 700);
        // 88200 frames at 44.1 kHz last 2 s, as do the 96000 at 48 kHz of the other two. Besides
        // its own rate in this file, the stack has a mono track in dialog.wav, so the sum has to
        // bring different formats together.
        testing::writeSineWav(*dir / "music.wav", 44100, 2, 88200, -32, 330);
    }
    static void TearDownTestSuite() {
        delete dir;
        dir = nullptr;
    }

    // Sets no picture: the run delivers sound alone unless the test adds a sourceVideoURL. Another
    // destination needs a new workingURL too, since that is derived here.
    static MediaJobRun stackRun(const std::string& name) {
        MediaJobRun run;
        run.destination = *dir / name;
        run.workingURL = OutputTransaction::makeWorkingURL(run.destination, *TarvelloTestEnvironment::defaults());
        run.gate = std::make_shared<ProgressGate>();
        run.sourceAudioURL = *dir / "main.wav";
        run.additionalTrackURLs = {*dir / "dialog.wav", *dir / "music.wav"};
        run.isStackSum = true;
        run.stackSumRouting = StackSumRouting{};
        run.extractVariant = ExtractAudioVariant::formatOnly;  // no chain
        AudioConversionPlan plan;
        plan.codec = AudioConversionPlan::Codec::pcm();
        plan.pcmBitDepth = 24;
        plan.fileExtension = "wav";
        plan.fileTypeRaw = std::string(AudioConversionPlan::fileTypeWAVE);
        LoudnessTarget target;
        // The level that the tests look for in the written file, to within 0.5.
        target.lufs = -23;
        target.truePeakCeiling = -1;
        plan.loudness = target;
        run.audioPlan = plan;
        return run;
    }

    // The callbacks and the detached thread go on after this function returns, so the promise and
    // the notes are held by shared pointers.
    static std::future<Finished> start(MediaJobRun run) {
        auto promise = std::make_shared<std::promise<Finished>>();
        // The mutex travels with the list because the callbacks may come from other threads than
        // the test's.
        auto notes = std::make_shared<std::pair<std::mutex, std::vector<std::string>>>();
        run.noteAppender = [notes](const std::string& note) {
            std::lock_guard guard(notes->first);
            notes->second.push_back(note);
        };
        run.loudnessNotes = [notes](const LoudnessOutcome& outcome) {
            // Held over the whole loop, so the lines of one outcome stay together.
            std::lock_guard guard(notes->first);
            for (std::string& line : JobManager::loudnessNotes(outcome)) notes->second.push_back(std::move(line));
        };
        run.end = [promise, notes](MediaJobRun& ended, std::exception_ptr error) {
            std::lock_guard guard(notes->first);
            // The notes are copied under the lock at this moment; one that came after the end
            // would not be in the result.
            promise->set_value({error, ended.workingURL, notes->second});
        };
        auto future = promise->get_future();
        std::thread([run = std::move(run)]() mutable { JobManager::runMediaJob(std::move(run)); }).detach();
        return future;
    }
};

TEST_F(StackSumRoads, AJobLaysItsOwnSumIntoThePictureUntouched) {
    const auto before = workFiles();
    MediaJobRun run = stackRun("summed.mov");
    run.sourceVideoURL = *dir / "movie.mov";
    auto future = start(std::move(run));
    const Finished done = testing::awaitOrExit(future, "stack-sum job", std::chrono::seconds(120));
    ASSERT_FALSE(done.error) << describe(done.error);
    // Equal packet digests show that the picture was copied, not encoded again.
    EXPECT_EQ(testing::packetDigests(done.working, "v:0"), testing::packetDigests(*dir / "movie.mov", "v:0"));
    EXPECT_NEAR(integratedLoudness(done.working), -23, 0.5);
    EXPECT_EQ(testing::streamField(testing::probeMedia(done.working), "audio", 0, "channels"), "2");
    EXPECT_FALSE(done.notes.empty());  // the sum's loudness lines
    EXPECT_EQ(workFiles(), before);
    fs::remove(done.working);
}

// Bit depth As Source lays the float sum into the picture at its tracks' depth.
TEST_F(StackSumRoads, AsSourceLaysTheSumIntoThePictureAtItsTracksDepth) {
    TempDir stems;
    std::vector<std::int32_t> samples(96000);
    // 0x100000 is 2^20, an eighth of 24-bit full scale (2^23), or about -18 dBFS. Two equal stems
    // added at unity reach a quarter, so the sum has room below full scale.
    for (std::size_t i = 0; i < samples.size(); ++i)
        samples[i] = static_cast<std::int32_t>(std::lround(0x100000 * std::sin(2 * M_PI * 440 * double(i) / 48000)));
    testing::writePCMWav(stems / "main.wav", 48000, 1, 24, samples);
    testing::writePCMWav(stems / "dialog.wav", 48000, 1, 24, samples);
    MediaJobRun run = stackRun("deep.mov");
    run.sourceVideoURL = *dir / "movie.mov";
    run.sourceAudioURL = stems / "main.wav";
    run.additionalTrackURLs = {stems / "dialog.wav"};
    // An empty depth stands for As Source. With stackRun's 24 still set, the codec check below
    // would pass without the tracks' depth having been looked at.
    run.audioPlan->pcmBitDepth.reset();
    auto future = start(std::move(run));
    const Finished done = testing::awaitOrExit(future, "stack-sum job", std::chrono::seconds(120));
    ASSERT_FALSE(done.error) << describe(done.error);
    EXPECT_EQ(testing::streamField(testing::probeMedia(done.working), "audio", 0, "codec_name"), "pcm_s24le");
    fs::remove(done.working);
}

// A movie never written (a full disk) states no level of the sum it was to
// hold, on either road of a stack into a picture.
TEST_F(StackSumRoads, AMovieNeverWrittenStatesNoLevel) {
    auto mount = testing::ScratchMount::make(*dir / "small");
    if (!mount) GTEST_SKIP() << "no scratch volume can be mounted here";
    const std::string group = "group-" + makeUUIDString();
    for (const bool shared : {false, true}) {
        SCOPED_TRACE(shared ? "shared mixdown" : "own sum");
        MediaJobRun run = stackRun("unused.mov");
        run.destination = mount->path() / "full.mov";
        // stackRun derived its working path in the suite's folder; it has to be made anew so that
        // the writing happens on the small volume.
        run.workingURL = OutputTransaction::makeWorkingURL(run.destination, *TarvelloTestEnvironment::defaults());
        run.sourceVideoURL = *dir / "movie.mov";
        if (shared) run.sharedStackSumGroupID = group;
        auto future = start(std::move(run));
        const Finished done = testing::awaitOrExit(future, "stack-sum job", std::chrono::seconds(120));
        EXPECT_TRUE(done.error);
        EXPECT_FALSE(fs::exists(done.working));
        // front() is evaluated only if the check fails, so an empty list is never read.
        EXPECT_TRUE(done.notes.empty()) << done.notes.front();
    }
    // Only the second pass uses the group; whatever it may have left in the pool is released here.
    SharedStackSumRenderPool::shared().discard(group);
}

// With no picture set, the sum itself is the delivery, and it has to meet the same target and
// leave the workspace as it was.
TEST_F(StackSumRoads, AnAudioOnlyStackIsDeliveredAtItsTarget) {
    const auto before = workFiles();
    auto future = start(stackRun("summed.wav"));
    const Finished done = testing::awaitOrExit(future, "stack-sum delivery", std::chrono::seconds(120));
    ASSERT_FALSE(done.error) << describe(done.error);
    EXPECT_NEAR(integratedLoudness(done.working), -23, 0.5);
    EXPECT_EQ(workFiles(), before);
    fs::remove(done.working);
}

TEST_F(StackSumRoads, JobsOfOneGroupShareOneMixdownUntilTheGroupEnds) {
    const std::string group = "group-" + makeUUIDString();
    // The counter covers the whole process and other tests may have raised it, so only the
    // difference is checked.
    const std::size_t rendersBefore = SharedStackSumRenderPool::shared().rendersStarted();
    std::vector<std::future<Finished>> jobs;
    for (const char* name : {"first.mov", "second.mov"}) {
        MediaJobRun run = stackRun(name);
        run.sourceVideoURL = *dir / "movie.mov";
        run.sharedStackSumGroupID = group;
        // Both jobs are started before either is awaited, so that they can meet at the one
        // mixdown.
        jobs.push_back(start(std::move(run)));
    }
    std::vector<Finished> done;
    for (auto& job : jobs) done.push_back(testing::awaitOrExit(job, "shared stack-sum job", std::chrono::seconds(120)));
    for (const Finished& d : done) {
        ASSERT_FALSE(d.error) << describe(d.error);
        EXPECT_NEAR(integratedLoudness(d.working), -23, 0.5);
        EXPECT_FALSE(d.notes.empty());  // the group's loudness lines reach every job
        fs::remove(d.working);
    }
    EXPECT_EQ(done[0].notes, done[1].notes);
    // Two jobs, one render: the second takes the mixdown of the first, which is also why their
    // notes are equal.
    EXPECT_EQ(SharedStackSumRenderPool::shared().rendersStarted(), rendersBefore + 1);
    // The group owns the mixdown until its last job leaves it.
    EXPECT_TRUE(SharedStackSumRenderPool::shared().hasEntry(group));
    const auto held = workFiles();
    SharedStackSumRenderPool::shared().discard(group);
    // Discarding removes exactly one file, the mixdown. The 1 is added on the left because sizes
    // are unsigned and held.size() - 1 would wrap around at zero.
    EXPECT_EQ(workFiles().size() + 1, held.size());
}

TEST_F(StackSumRoads, CancellingOneJobOfAGroupLeavesTheOtherRunning) {
    const std::string group = "group-" + makeUUIDString();
    std::stop_source cancelled;
    MediaJobRun first = stackRun("cancelled.mov");
    first.sourceVideoURL = *dir / "movie.mov";
    first.sharedStackSumGroupID = group;
    // Only this run carries the token; the other has to go on to its target level although both
    // wait for the same mixdown.
    first.stop = cancelled.get_token();
    MediaJobRun second = stackRun("kept.mov");
    second.sourceVideoURL = *dir / "movie.mov";
    second.sharedStackSumGroupID = group;
    auto a = start(std::move(first));
    auto b = start(std::move(second));
    cancelled.request_stop();
    const Finished stopped = testing::awaitOrExit(a, "cancelled group job", std::chrono::seconds(120));
    const Finished kept = testing::awaitOrExit(b, "remaining group job", std::chrono::seconds(120));
    EXPECT_TRUE(stopped.error);
    ASSERT_FALSE(kept.error) << describe(kept.error);
    EXPECT_NEAR(integratedLoudness(kept.working), -23, 0.5);
    fs::remove(kept.working);
    std::error_code ignored;
    // The stopped job may have left no working file; the error_code overload keeps the removal
    // from throwing in any case.
    fs::remove(stopped.working, ignored);
    SharedStackSumRenderPool::shared().discard(group);
}

}  // namespace
}  // namespace tarvello
