/*
 * Runs media jobs with the zizurOrer length resolution from end to end, and checks the written
 * movie, the job's notes and the temporary workspace. bedJobRun fills a MediaJobRun, and runBedJob
 * gives it to JobManager::runMediaJob on another thread and waits for the end callback. The tests
 * then probe the file at the run's working path, because nothing here moves it to its destination.
 * One test needs no job and covers the choice of quality alone.
 */
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "JobManager/ManagerFixtures.h"
#include "LocalIntelligence/MusicFixtures.h"
#include "Platform/Defaults/Defaults.h"
#include "Platform/Localization/Localization.h"
#include "Tarvello/Foundation/Output/OutputTransaction.h"
#include "Tarvello/Foundation/Workspace/TemporaryWorkspace.h"
#include "Tarvello/Foundation/Workspace/TestIsolation.h"
#include "Tarvello/Jobs/Manager/JobManager.h"
#include "Tarvello/Jobs/Manager/MediaJobZizurOrerRoad.h"
#include "support/Await.h"
#include "support/MediaFixtures.h"
#include "support/TempDir.h"

namespace tarvello {
namespace {

namespace fs = std::filesystem;

// A quality given by the job wins over the stored one: with "precise" stored, nullopt yields
// precise while an explicit fast stays fast. Without either, the result is fast.
TEST(ZizurOrerJobQuality, TheJobsOwnElseTheExactPreference) {
    const std::string suite = "tarvello-tests-zizurorer-quality";
    auto defaults = Defaults::suite(suite);
    EXPECT_EQ(zizurOrerQualityFor(std::nullopt, *defaults), ZizurOrerQuality::fast);
    defaults->set("zizurOrer.quality", std::string("precise"));
    EXPECT_EQ(zizurOrerQualityFor(std::nullopt, *defaults), ZizurOrerQuality::precise);
    EXPECT_EQ(zizurOrerQualityFor(ZizurOrerQuality::fast, *defaults), ZizurOrerQuality::fast);
    // The stored string must match exactly: "Precise" differs only in its capital and still falls
    // back to fast.
    for (const char* other : {"ultraPrecise", "Precise", "fast"}) {
        defaults->set("zizurOrer.quality", std::string(other));
        EXPECT_EQ(zizurOrerQualityFor(std::nullopt, *defaults), ZizurOrerQuality::fast) << other;
    }
    // The first expectation needs a suite with nothing stored, so the value must not survive into
    // the next run.
    Defaults::removeSuite(suite);
}

// Looks in the process's temporary workspace, not in the test's own TempDir, and picks out items
// by their name prefix. The iterator is used without an error code, so a directory that cannot be
// opened throws instead of passing for an empty one.
std::vector<fs::path> roadLeftovers() {
    std::vector<fs::path> found;
    for (const auto& entry : fs::directory_iterator(TarvelloTemporaryWorkspace::directory())) {
        const auto name = entry.path().filename().string();
        if (name.starts_with("ZizurOrerBed-") || name.starts_with("StackSum-")) found.push_back(entry.path());
    }
    return found;
}

// A null error means that the job ended well.
struct BedJobEnd {
    std::exception_ptr error;
};

BedJobEnd runBedJob(MediaJobRun run) {
    auto promise = std::make_shared<std::promise<BedJobEnd>>();
    auto future = promise->get_future();
    // The callback shares ownership of the promise, which therefore lives as long as the callback
    // does. A promise takes one value only, so a second call of end would throw.
    run.end = [promise](MediaJobRun&, std::exception_ptr error) { promise->set_value({error}); };
    // The thread is detached and must own all it uses: the run is moved into the lambda, which is
    // mutable so that it can move the run on.
    std::thread([run = std::move(run)]() mutable { JobManager::runMediaJob(std::move(run)); }).detach();
    return testing::awaitOrExit(future, "music bed job", std::chrono::seconds(180));
}

// A fast music-bed job over the picture and music, into "out.mov" in `dir`.
MediaJobRun bedJobRun(const fs::path& dir, const fs::path& picture, const fs::path& music) {
    MediaJobRun run;
    run.destination = dir / "out.mov";
    run.workingURL = OutputTransaction::makeWorkingURL(run.destination, *TarvelloTestEnvironment::defaults());
    run.gate = std::make_shared<ProgressGate>();
    run.sourceVideoURL = picture;
    run.sourceAudioURL = music;
    run.lengthResolution = LengthResolution{LengthResolution::Case::zizurOrer};
    run.zizurOrerQuality = ZizurOrerQuality::fast;
    run.stackSumInsertsConfig = InsertsConfig{};
    return run;
}

// Rethrows to reach the exception's text; a null pointer gives an empty string.
std::string bedFailure(const std::exception_ptr& error) {
    try {
        if (error) std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    }
    return {};
}

// The length dialog's choice for a mix shorter than its picture: the bed fills
// the picture, the job says why the music stops early and starts late.
TEST(ZizurOrerJob, AShortMixGetsThePicturesLengthAndBothHints) {
    testing::application();
    testing::TempDir dir;
    const auto picture = dir / "picture.mp4";
    // 1.48 s of black are 37 pictures at 25 per second; with 5 s of test pattern the picture lasts
    // 6.48 s, longer than the 3.5 asked for the mix.
    ASSERT_TRUE(testing::runFFmpeg({"-f", "lavfi", "-i", "color=c=black:s=160x90:r=25:d=1.48", "-f", "lavfi", "-i",
                                    "testsrc=s=160x90:r=25:d=5", "-filter_complex",
                                    "[0][1]concat=n=2:v=1:a=0,format=yuv420p", "-c:v", "libx264", "-g", "25",
                                    picture.string()}));
    const auto music = testing::soxMusic(dir.path(), 120, 3.5, "mix.wav", 48000, 2);

    MediaJobRun run = bedJobRun(dir.path(), picture, music);
    auto job = std::make_shared<Job>(JobSpec{});
    run.job = job;
    // The path and the gate are taken out here because the run is moved away below and must not be
    // read afterwards.
    const fs::path working = run.workingURL;
    const auto gate = run.gate;
    const auto ended = runBedJob(std::move(run));
    ASSERT_FALSE(ended.error) << bedFailure(ended.error);

    const auto probe = testing::probeMedia(working);
    const auto pictureProbe = testing::probeMedia(picture);
    // The sound is held against the length the picture file itself states, to within 1 ms, rather
    // than against a computed 6.48 s.
    const double pictureLength = std::stod(pictureProbe["format"]["duration"].get<std::string>());
    EXPECT_NEAR(std::stod(testing::streamField(probe, "audio", 0, "duration")), pictureLength, 0.001);
    EXPECT_EQ(testing::streamField(probe, "audio", 0, "channels"), "2");
    EXPECT_EQ(testing::streamField(probe, "video", 0, "codec_name"), "h264");
    EXPECT_EQ(gate->snapshot().phase, JobWatchdogPhase::validating);
    // Waits for both notes, as the end of the job does not show that they have arrived. It asserts
    // because the indexing below needs two entries; their order is checked too.
    ASSERT_TRUE(testing::runUntil([&] { return job->notes().size() == 2; }));
    EXPECT_EQ(job->notes()[0], localized("hint.job.hookActiveRange"));
    EXPECT_EQ(job->notes()[1], localized("hint.job.hookShortTrack"));
    EXPECT_TRUE(roadLeftovers().empty());
}

// With a second track (marked as speech) the bed is ducked under it, summed
// with it, and the muxed file checked.
TEST(ZizurOrerJob, TheBedIsSummedWithTheJobsTracks) {
    testing::TempDir dir;
    const auto picture = dir / "picture.mp4";
    ASSERT_TRUE(testing::runFFmpeg({"-f", "lavfi", "-i", "testsrc=s=160x90:r=25:d=4", "-c:v", "libx264", "-g", "25",
                                    picture.string()}));
    const auto music = testing::soxMusic(dir.path(), 128, 12);  // mono
    testing::FixtureRecipe voice;                               // a stereo tone, shorter than the picture
    voice.frames = 48000 * 2;
    testing::makeMediaFixture(dir / "voice.wav", voice);

    MediaJobRun run = bedJobRun(dir.path(), picture, music);
    run.additionalTrackURLs = {dir / "voice.wav"};
    // Track number 1 is voice.wav, the only additional track of this run.
    run.duckSpeechTrackNumbers = {1};
    run.stackSumRouting = StackSumRouting{};
    const fs::path working = run.workingURL;
    const auto ended = runBedJob(std::move(run));
    ASSERT_FALSE(ended.error) << bedFailure(ended.error);
    const auto probe = testing::probeMedia(working);
    EXPECT_EQ(testing::streamField(probe, "audio", 0, "channels"), "2");  // the stereo track decides
    // The picture's 4 s decide, neither the longer music nor the 2 s voice.
    EXPECT_NEAR(std::stod(testing::streamField(probe, "audio", 0, "duration")), 4.0, 0.001);
    EXPECT_TRUE(roadLeftovers().empty());
}

// The same WAV serves as picture and as music, so the job has sound but no video track. Its error
// reaches the end callback with its type kept, which lets the test read the case, and a failed job
// must clear the workspace as a finished one does.
TEST(ZizurOrerJob, AFailingBedFailsTheJobAndLeavesNothing) {
    testing::TempDir dir;
    const auto music = testing::soxMusic(dir.path(), 120, 3.0);
    MediaJobRun run = bedJobRun(dir.path(), music, music);  // no pictures in the "picture"
    const auto ended = runBedJob(std::move(run));
    try {
        std::rethrow_exception(ended.error);
    } catch (const ZizurOrerError& error) {
        EXPECT_EQ(error.errorCase(), ZizurOrerError::Case::noVideoTrack);
    } catch (...) {
        ADD_FAILURE() << bedFailure(ended.error);
    }
    EXPECT_TRUE(roadLeftovers().empty());
}

}  // namespace
}  // namespace tarvello
