/*
 * Drives a JobManager with real media jobs and checks the delivered files, final job states, notes
 * and leftover working files, mostly by running outside tools on the results. The shared path is
 * to make fixtures, build jobs, call profile on them, append them, pump the queue, wait on the
 * event loop until they end, and then inspect states and files. The first two tests install their
 * own runner, which counts overlapping bodies in an Overlap; the others leave the runner as the
 * harness gives it, and one of them wraps the job body instead. Job endings are applied through
 * events queued to the application object, so the tests have to keep that loop turning while they
 * wait.
 */
#include <atomic>
#include <fstream>
#include <iterator>
#include <regex>

#include <gtest/gtest.h>

#include "JobManager/ManagerFixtures.h"
#include "Platform/Errors/Cancellation.h"
#include "Platform/Files/ItemOps.h"
#include "Platform/Localization/Localization.h"
#include "Platform/Media/SampleReader.h"
#include "Tarvello/Foundation/Output/OutputTransaction.h"
#include "Tarvello/Jobs/OutputDelivery/OutputValidation.h"
#include "Tarvello/Jobs/Profiling/MediaJobProfiler.h"
#include "Tarvello/Foundation/Workspace/TestIsolation.h"
#include "Tarvello/Media/Video/VideoConverter.h"
#include "support/MediaFixtures.h"
#include "support/NoteKeys.h"

namespace tarvello {
namespace {

namespace fs = std::filesystem;
using testing::ManagerHarness;

// How many media job bodies overlap, counted where they start and end.
struct Overlap {
    // Bodies between enter and leave at this moment; back at zero once the bodies that were
    // started have ended.
    std::atomic<int> now{0};
    // High-water mark of `now`; it is raised and not lowered, so it can be read after the jobs are
    // over.
    std::atomic<int> most{0};
    // Raises the mark without a lock. A failed exchange reloads `seen`, so the loop ends either
    // when this value is stored or when another thread has stored one at least as high. If two
    // threads arrive with 2 and 3 while the mark is 1 and the 3 lands first, the thread holding 2
    // sees 3 and stops, so the mark cannot fall back to 2.
    void enter() {
        const int value = ++now;
        int seen = most.load();
        while (value > seen && !most.compare_exchange_weak(seen, value)) {
        }
    }
    void leave() { --now; }
};

// Starts media jobs as the manager admits them, and ends each: validated and
// published without replacing anything, or failed with the text of its cause.
void installRunner(JobManager& manager, Overlap& overlap) {
    // Both the manager and the counter are captured by reference, so they have to outlive the jobs
    // started here. A test that replaces its manager must do so before installing the runner.
    manager.jobRunner = [&manager, &overlap](const JobPtr& job) {
        // Counted before the task is launched, so a job already admitted but whose body has not
        // begun yet counts as overlapping too.
        overlap.enter();
        MediaJobRun run = JobManager::mediaJobRunFor(job);
        // The lease on the inputs is taken before the body is launched and given back in the end
        // handler, so it spans conversion, validation and the move.
        run.lease = manager.inputReaders()->acquireLease(job->inputURLs());
        run.manager = &manager;
        // Receives a null error when the body succeeded. The handler may still turn that success
        // into a failure, because validation and the move happen here and their exceptions are
        // caught into the same variable.
        run.end = [&overlap, job](MediaJobRun& done, std::exception_ptr error) {
            if (!error) {
                try {
                    done.gate->beginValidating();
                    // The stop request is looked at both before and after validation, so a cancel
                    // that comes in while the output is being checked still keeps the file from
                    // being moved to its destination.
                    throwIfCancelled(done.stop);
                    OutputTransaction::validateOutput(done.workingURL, done.validation, {}, done.stop);
                    throwIfCancelled(done.stop);
                    moveWithoutReplacing(done.workingURL, done.destination);
                    // The working file is taken off the register after the move has succeeded. If
                    // an earlier step throws, this is skipped and the discard below deals with the
                    // file.
                    OutputTransaction::unregisterWorkingFile(done.workingURL, *TarvelloTestEnvironment::defaults());
                } catch (...) {
                    error = std::current_exception();
                }
            }
            // Stays empty on success. On failure the sources are inspected while the lease is
            // still held, and the result goes to failedState, which can then name a missing source
            // instead of the bare error of the conversion.
            std::optional<JobQuellenbefund> check;
            if (error) {
                OutputTransaction::discardWorkingFile(done.workingURL);
                check = JobQuellenbefund::inspect(done.sourceList);
            }
            if (done.lease) done.lease->release();
            // Counted out before the queued call below gives back the job's demand. In the other
            // order the manager could admit the next job while this one was still counted, and the
            // peak could exceed maxJobs although the manager kept its budget.
            overlap.leave();
            // A guarded pointer, because the queued call runs later and the manager may be
            // destroyed by then; the call then finds it null and returns.
            QPointer<JobManager> manager = done.manager;
            // Manager and job state are changed on the thread of the application object, whichever
            // thread the body ended on. This is also why a test that waits without turning the
            // event loop would not see its jobs end.
            QMetaObject::invokeMethod(
                QCoreApplication::instance(),
                [manager, job, error, check] {
                    if (!manager) return;
                    // The demand is given back whatever state the job is in, so a cancelled job
                    // frees its slot as well. This has to come before pumpQueue, which would
                    // otherwise still count the finished job against the budget.
                    manager->releaseRunningDemand(job);
                    // A job that has already left the running state, for example by a cancel,
                    // keeps that state; the outcome of its body does not overwrite it.
                    if (job->state().kind == JobState::Case::running)
                        job->setState(error ? manager->failedState(error, *job, check) : JobState::done());
                    manager->pumpQueue();
                },
                Qt::QueuedConnection);
        };
        // The run is moved away here, so the lease, the manager and the end handler must be set on
        // it before this line.
        job->setTask(JobManager::launchMediaJob(std::move(run)));
    };
}

// Copies the job's sources and plans into a descriptor and stores the demand and validation
// computed from it on the job. The tests call this before append, so the manager has a prepared
// profile when it considers the job for admission.
void profile(const JobPtr& job) {
    JobWorkloadDescriptor d;
    d.sourceVideoURL = job->sourceVideoURL();
    d.sourceAudioURL = job->sourceAudioURL();
    d.additionalTrackURLs = job->additionalTrackURLs();
    d.audioPlan = job->audioPlan();
    d.videoPlan = job->videoPlan();
    d.lengthResolution = job->lengthResolution();
    d.isAudioExtraction = job->isAudioExtraction();
    const auto prepared = MediaJobProfiler::prepareProfile(d);
    job->setPreparedProfile(PreparedJobProfile{prepared.demand, prepared.validation});
}

// Looks through subfolders too and matches the marker anywhere in the name. The tests compare the
// result with an empty list, so a failure prints the paths that were left behind. A folder that
// does not exist makes the iterator throw.
std::vector<fs::path> workingFilesIn(const fs::path& dir) {
    std::vector<fs::path> found;
    for (const auto& entry : fs::recursive_directory_iterator(dir))
        if (entry.path().filename().string().find(".tarvello-part-") != std::string::npos) found.push_back(entry.path());
    return found;
}

// The probe gives the duration as text, in seconds. A missing or non-numeric value throws and
// fails the test instead of yielding zero.
double formatDuration(const fs::path& path) {
    const auto probe = testing::probeMedia(path);
    return std::stod(probe["format"]["duration"].get<std::string>());
}

// Returns the first output line of sox for one flag: -s the number of samples, -b the bits per
// sample, -r the rate, -D the length in seconds. A failing call is recorded but does not stop the
// test, so the caller then compares whatever text came out.
std::string soxInfo(const fs::path& path, const char* flag) {
    auto run = testing::runTool({"/usr/bin/sox", "--i", flag, path.string()});
    EXPECT_EQ(run.exitCode, 0) << run.output;
    return run.output.substr(0, run.output.find('\n'));
}

// Done, failed and cancelled jobs count as ended alike, so callers still have to check which state
// was reached. An empty list counts as ended.
bool allEnded(const std::vector<JobPtr>& jobs) {
    return std::all_of(jobs.begin(), jobs.end(), [](const JobPtr& j) { return j->state().isTerminal(); });
}

// Runs seven jobs of different kinds in one queue: a plain copy, two audio conversions, an
// extraction, a mix laid into a picture and two picture conversions. They are checked for how they
// shared the budget and then, file by file, for what they delivered.
TEST(MediaJobsEndToEnd, EveryLandedRoadRunsConcurrentlyWithinTheBudgetAndReadsBack) {
    ManagerHarness h;
    const auto& budget = h.manager->resourceBudget();
    Overlap overlap;
    // The peak as the manager books it, updated at each scheduling signal. It is kept apart from
    // Overlap, which counts the bodies themselves, so that wrong booking and wrong admission show
    // up separately.
    std::int64_t mostBooked = 0;
    QObject::connect(h.manager.get(), &JobManager::schedulingChanged,
                     [&] { mostBooked = std::max(mostBooked, h.manager->resourceUsage().jobs); });
    installRunner(*h.manager, overlap);

    const fs::path in = h.dir / "in";
    const fs::path out = h.dir / "out";
    fs::create_directories(in);
    fs::create_directories(out);
    testing::FixtureRecipe tone;
    // 3 s at 48 kHz, which gives the 144000 samples that the read-back below expects.
    tone.frames = 48000 * 3;
    tone.audioCodec = "pcm_s24le";
    testing::makeMediaFixture(in / "mix.wav", tone);
    auto movie = testing::pictureRecipe("libx264");
    movie.audioCodec = "pcm_s16le";
    movie.frames = 48000 * 2;
    // 50 pictures last 2 s at the fixture's 25 pictures a second and so match the 96000 audio
    // frames set above.
    movie.videoFrames = 50;
    movie.width = 320;
    movie.height = 240;
    testing::makeMediaFixture(in / "movie.mov", movie);
    testing::FixtureRecipe picture2s = movie;
    // Clearing the codec leaves the audio track out, so this source has the movie's picture and no
    // sound.
    picture2s.audioCodec.clear();
    testing::makeMediaFixture(in / "picture.mov", picture2s);

    AudioConversionPlan flac;
    flac.codec = AudioConversionPlan::Codec::flac();
    flac.fileExtension = "flac";
    AudioConversionPlan wav16;
    wav16.pcmBitDepth = 16;
    wav16.fileExtension = "wav";
    wav16.fileTypeRaw = std::string(AudioConversionPlan::fileTypeWAVE);
    VideoConversionPlan proRes;
    proRes.codec = VideoConversionPlan::Codec::proRes422;

    std::vector<JobPtr> jobs;
    auto add = [&](JobSpec spec) {
        // The display name is the output's file name, which makes a failing state check below say
        // which job it was.
        spec.displayName = spec.outputURL.filename().string();
        auto job = h.job(std::move(spec));
        profile(job);
        jobs.push_back(job);
    };
    add({.sourceAudioURL = in / "mix.wav", .outputURL = out / "copy.wav", .isAudioCopy = true});
    add({.sourceAudioURL = in / "mix.wav", .outputURL = out / "mix.flac", .audioPlan = flac});
    add({.sourceAudioURL = in / "mix.wav", .outputURL = out / "mix 16.wav", .audioPlan = wav16});
    add({.sourceVideoURL = in / "movie.mov", .outputURL = out / "movie.wav", .isAudioExtraction = true});
    // The mix lasts 3 s and the picture 2 s, and no length resolution is given. The read-back
    // expects the result to have the picture's length.
    add({.sourceVideoURL = in / "picture.mov", .sourceAudioURL = in / "mix.wav", .outputURL = out / "laid.mov",
         .stackSumInsertsConfig = InsertsConfig{}});
    add({.sourceVideoURL = in / "picture.mov", .outputURL = out / "prores.mov", .videoPlan = proRes});
    add({.sourceVideoURL = in / "movie.mov", .outputURL = out / "movie prores.mov", .videoPlan = proRes});
    // Stops here if profiling left a job without a result, before anything is queued.
    for (const auto& job : jobs) ASSERT_TRUE(job->preparedProfile());
    h.append(jobs);
    // The test pumps once; afterwards the end handler of each finished job pumps for the jobs
    // still waiting.
    h.manager->pumpQueue();
    ASSERT_TRUE(testing::runUntil([&] { return allEnded(jobs); }, std::chrono::seconds(180)));
    testing::settle();

    for (const auto& job : jobs)
        EXPECT_EQ(job->state(), JobState::done()) << job->displayName() << ": " << job->state().reason;
    EXPECT_LE(mostBooked, budget.maxJobs);
    // At least two bodies must really have overlapped. Without this, a manager that ran its jobs
    // one after another would pass the upper limits too.
    EXPECT_GE(overlap.most.load(), 2);
    EXPECT_LE(overlap.most.load(), budget.maxJobs);
    EXPECT_EQ(h.manager->running(), 0);
    // Compared with a default-constructed value, so that demand left booked in any dimension is
    // found, not just a job count that failed to return to zero.
    EXPECT_EQ(h.manager->resourceUsage(), ResourceUsage{});

    // The copy must equal its source byte for byte, header included.
    EXPECT_EQ(testing::runTool({"/usr/bin/cmp", (in / "mix.wav").string(), (out / "copy.wav").string()}).exitCode, 0);
    // Decodes the file and tests it without writing audio; -s keeps it quiet unless something
    // fails.
    EXPECT_EQ(testing::runTool({"/usr/bin/flac", "-t", "-s", (out / "mix.flac").string()}).exitCode, 0);
    EXPECT_EQ(soxInfo(out / "mix.flac", "-s"), "144000");
    EXPECT_EQ(soxInfo(out / "mix 16.wav", "-b"), "16");
    EXPECT_EQ(soxInfo(out / "mix 16.wav", "-s"), "144000");
    EXPECT_EQ(soxInfo(out / "movie.wav", "-r"), "48000");
    // The tolerance of 0.001 s is 48 samples at 48 kHz.
    EXPECT_NEAR(std::stod(soxInfo(out / "movie.wav", "-D")), 2.0, 0.001);
    const auto laid = testing::probeMedia(out / "laid.mov");
    EXPECT_EQ(testing::streamField(laid, "video", 0, "codec_name"), "h264");
    EXPECT_EQ(testing::streamField(laid, "audio", 0, "sample_rate"), "48000");
    // The tolerance of 0.1 s is two and a half pictures at 25 a second, enough to tell the
    // picture's 2 s from the mix's 3 s.
    EXPECT_NEAR(formatDuration(out / "laid.mov"), 2.0, 0.1);
    for (const char* name : {"prores.mov", "movie prores.mov"}) {
        const auto probe = testing::probeMedia(out / name);
        EXPECT_EQ(testing::streamField(probe, "video", 0, "codec_name"), "prores") << name;
        EXPECT_NEAR(formatDuration(out / name), 2.0, 0.1) << name;
    }
    EXPECT_EQ(workingFilesIn(h.dir.path()), std::vector<fs::path>{});
}

// One job is cancelled in mid-run while two others wait behind it for a source that is deleted
// meanwhile. The cancelled job must leave no file, and the others must fail with the name of the
// missing source.
TEST(MediaJobsEndToEnd, FailureAndCancelLeaveNoWorkingFileAndADeletedSourceIsNamed) {
    ManagerHarness h;
    JobResourceBudget one;
    one.cpuUnits = 8;
    one.memoryBytes = 8ull << 30;
    one.ioUnits = 8;
    // With room for a single job, the second and third are certain to be waiting while the first
    // runs, so their source can be removed before they start.
    one.maxJobs = 1;
    // Replaces the harness's manager, which is destroyed here. The runner holds a reference to its
    // manager, so it is installed after this line.
    h.manager = std::make_unique<JobManager>(JobManager::Dependencies{one, h.store, nullptr, nullptr, nullptr});
    Overlap overlap;
    installRunner(*h.manager, overlap);
    // The failure reasons are localized text, so the language is fixed before any job can produce
    // one.
    setLanguageOverride("en");

    auto longMovie = testing::pictureRecipe("libx264");
    longMovie.width = 640;
    longMovie.height = 480;
    // 750 pictures are 30 s at 25 a second, long enough for the conversion to be still running
    // when the cancel comes.
    longMovie.videoFrames = 750;
    testing::makeMediaFixture(h.dir / "long.mov", longMovie);
    testing::FixtureRecipe tone;
    testing::makeMediaFixture(h.dir / "doomed.wav", tone);
    AudioConversionPlan flac;
    flac.codec = AudioConversionPlan::Codec::flac();
    flac.fileExtension = "flac";
    VideoConversionPlan proRes;
    proRes.codec = VideoConversionPlan::Codec::proRes422;

    auto running = h.job({.sourceVideoURL = h.dir / "long.mov", .outputURL = h.dir / "long prores.mov", .videoPlan = proRes});
    auto waiting = h.job({.sourceAudioURL = h.dir / "doomed.wav", .outputURL = h.dir / "doomed.flac", .audioPlan = flac});
    // Neither a plan nor a copy flag is set, so nothing says how this job should be carried out.
    // Its source is gone by the time its turn comes, and that is the reason it is expected to
    // state.
    auto noRoad = h.job({.sourceAudioURL = h.dir / "doomed.wav", .outputURL = h.dir / "none.wav"});
    for (const auto& job : {running, waiting, noRoad}) profile(job);
    h.append({running, waiting, noRoad});
    h.manager->pumpQueue();
    // Waiting for some progress, not just for the running state, makes the cancel hit a conversion
    // already under way.
    ASSERT_TRUE(testing::runUntil([&] { return running->state().kind == JobState::Case::running && running->state().progress > 0.02; },
                                  std::chrono::seconds(60)));
    EXPECT_EQ(waiting->state(), JobState::waiting());
    // The source of the waiting job goes while the first one runs.
    fs::remove(h.dir / "doomed.wav");
    // Once the cancelled body has ended, its end handler frees the single slot and pumps, which is
    // how the two waiting jobs get their turn without another pump from the test.
    h.manager->cancel(running);
    ASSERT_TRUE(testing::runUntil([&] { return allEnded({running, waiting, noRoad}); }, std::chrono::seconds(60)));
    // A cancelled state does not prove that the body has returned. The test also waits for the
    // body count and the manager's running count to reach zero, since the working file is
    // discarded in the end handler.
    ASSERT_TRUE(testing::runUntil([&] { return overlap.now == 0 && h.manager->running() == 0; }));
    testing::settle();

    EXPECT_EQ(running->state(), JobState::cancelled());
    EXPECT_FALSE(fs::exists(h.dir / "long prores.mov"));
    EXPECT_EQ(waiting->state().kind, JobState::Case::failed);
    EXPECT_EQ(waiting->state().reason, localizedFormat("error.sourceMissing", {"doomed.wav"}));
    EXPECT_EQ(noRoad->state().reason, localizedFormat("error.sourceMissing", {"doomed.wav"}));
    EXPECT_FALSE(fs::exists(h.dir / "doomed.flac"));
    EXPECT_EQ(workingFilesIn(h.dir.path()), std::vector<fs::path>{});
}

// A job whose last step fails, its output check or the move of its working
// file onto a destination that a folder took meanwhile, states no level and
// no true peak of a file it never delivered, on every road that levels; the
// same jobs left alone tell them.
TEST(MediaJobsEndToEnd, AJobFailingAtItsLastStepStatesNoDeliveredLevel) {
    setLanguageOverride("en");
    const LoudnessTarget web{LoudnessTarget::Mode::integratedLUFS, -16, -1.0, false, true, ""};
    AudioConversionPlan wav;
    wav.pcmBitDepth = 24;
    wav.fileExtension = "wav";
    wav.fileTypeRaw = std::string(AudioConversionPlan::fileTypeWAVE);
    // Set before the plan is copied for the movies below, so both plans carry the same loudness
    // target.
    wav.loudness = web;
    AudioConversionPlan mov = wav;
    mov.fileExtension = "mov";
    // The WAVE file type copied from the other plan would contradict the movie extension.
    mov.fileTypeRaw.reset();

    struct Case {
        const char* name;
        bool picture;
        bool stack;
        bool tellsPeak;  // the stack's own sum tells its level, not a measured peak
    };
    const Case cases[] = {
        {"audio export", false, false, true},
        {"laid into the picture", true, false, true},
        {"stack sum into a file", false, true, true},
        {"stack sum into the picture", true, true, false},
    };
    enum class Ending { published, checkFails, destinationTaken };
    // Every ending gets a new harness and its own folder, so files and notes of one round cannot
    // satisfy the checks of the next.
    for (const Ending ending : {Ending::published, Ending::checkFails, Ending::destinationTaken}) {
        ManagerHarness h;
        // Wraps the ordinary job body: the run is changed to provoke the chosen ending and then
        // handed to runMediaJob. The conversion itself is therefore the real one, and the failure
        // comes from the steps after it.
        h.manager->mediaJobBody = [ending](MediaJobRun run) {
            if (ending == Ending::checkFails) {
                // The outputs are about 2 s long, so an expected 60 s with half a second of
                // tolerance cannot be met and the output check has to fail.
                run.validation.expectedDuration = 60;
                run.validation.durationTolerance = 0.5;
                run.validation.allowsLongerDuration = false;
            }
            // The folder appears when the body starts, after the job was accepted with a free
            // destination, so the clash is met at the final move.
            if (ending == Ending::destinationTaken) fs::create_directory(run.destination);
            JobManager::runMediaJob(std::move(run));
        };
        testing::FixtureRecipe tone;
        tone.frames = 48000 * 2;
        tone.audioCodec = "pcm_s24le";
        testing::makeMediaFixture(h.dir / "mix.wav", tone);
        testing::makeMediaFixture(h.dir / "stem.wav", tone);
        auto picture = testing::pictureRecipe("libx264");
        picture.audioCodec.clear();
        picture.videoFrames = 50;
        picture.width = 320;
        picture.height = 240;
        testing::makeMediaFixture(h.dir / "picture.mov", picture);

        std::vector<JobPtr> jobs;
        for (const Case& c : cases) {
            JobSpec spec;
            spec.displayName = c.name;
            spec.sourceAudioURL = h.dir / "mix.wav";
            if (c.picture) spec.sourceVideoURL = h.dir / "picture.mov";
            spec.outputURL = h.dir / (std::string(c.name) + (c.picture ? ".mov" : ".wav"));
            spec.audioPlan = c.picture ? mov : wav;
            // A stack sum adds the stem to the mix, so these two cases level a sum of two tracks
            // instead of a single file.
            if (c.stack) {
                spec.isStackSum = true;
                spec.additionalTrackURLs = {h.dir / "stem.wav"};
            }
            auto job = h.job(std::move(spec));
            profile(job);
            jobs.push_back(job);
        }
        h.append(jobs);
        h.manager->pumpQueue();
        // The manager's count is awaited as well, so no body is still busy when the folder is
        // searched for working files.
        ASSERT_TRUE(testing::runUntil([&] { return allEnded(jobs) && h.manager->running() == 0; },
                                      std::chrono::seconds(180)));
        testing::settle();
        // Jobs were added in the order of the cases, so one index serves both lists.
        for (std::size_t i = 0; i < jobs.size(); ++i) {
            SCOPED_TRACE(std::string(cases[i].name) + (ending == Ending::published   ? ", published"
                                                       : ending == Ending::checkFails ? ", check fails"
                                                                                      : ", destination taken"));
            const auto& notes = jobs[i]->notes();
            if (ending == Ending::published) {
                EXPECT_EQ(jobs[i]->state(), JobState::done()) << jobs[i]->state().reason;
                // Holds for the stack laid into the picture as well: it tells its level even
                // though it has no measured peak to tell.
                EXPECT_FALSE(notes.empty());
                EXPECT_EQ(testing::notesOf(notes, "hint.job.deliveredTruePeak"), cases[i].tellsPeak ? 1 : 0);
            } else {
                EXPECT_EQ(jobs[i]->state().kind, JobState::Case::failed);
                EXPECT_EQ(testing::notesOf(notes, "hint.job.deliveredTruePeak"), 0);
                // Nothing was planned beyond the level: nothing is told.
                EXPECT_TRUE(notes.empty()) << notes.front();
            }
        }
        EXPECT_EQ(workingFilesIn(h.dir.path()), std::vector<fs::path>{});
    }
    setLanguageOverride("");
}

// Jobs laying h.dir's "mix.wav" into each picture of h.dir, named after it
// with "_mix" and `extension`, run until they all ended.
std::vector<JobPtr> runMixJobs(ManagerHarness& h, const std::vector<const char*>& pictures, const char* extension,
                               std::optional<VideoConversionPlan> videoPlan = std::nullopt,
                               std::optional<LengthResolution> length = std::nullopt) {
    std::vector<JobPtr> jobs;
    for (const char* picture : pictures) {
        // The output name is built from the stem, so "late.mov" with ".mxf" becomes
        // "late_mix.mxf". Two pictures that share a stem would collide in one call, while a second
        // call with another extension does not.
        auto job = h.job({.sourceVideoURL = h.dir / picture, .sourceAudioURL = h.dir / "mix.wav",
                          .outputURL = h.dir / (fs::path(picture).stem().string() + "_mix" + extension),
                          .videoPlan = videoPlan, .lengthResolution = length,
                          .stackSumInsertsConfig = InsertsConfig{}});
        profile(job);
        jobs.push_back(job);
    }
    h.append(jobs);
    h.manager->pumpQueue();
    // Whether the wait ran out of time is not reported from here, so callers have to check the
    // states of the jobs they get back.
    testing::runUntil([&] { return allEnded(jobs) && h.manager->running() == 0; }, std::chrono::seconds(120));
    testing::settle();
    return jobs;
}

// A mix laid into an MXF picture that lost a picture to a damaged index, or
// that was cut short, fails with what the source lacks, not with an output
// that cannot be read, and delivers nothing.
TEST(MediaJobsEndToEnd, AMixLaidIntoADamagedOrCutMXFPictureFailsNamingTheSource) {
    setLanguageOverride("en");
    ManagerHarness h;
    testing::DNxMXFRecipe recipe;
    recipe.frames = 50;
    recipe.channels = 2;
    testing::makeDNxMXF(h.dir / "damaged.mxf", recipe);
    testing::damageMXFIndex(h.dir / "damaged.mxf");
    testing::makeDNxMXF(h.dir / "whole.mxf", recipe);
    // Half of the file's bytes are kept, so the copy breaks off in the middle of its pictures.
    testing::truncateCopy(h.dir / "whole.mxf", h.dir / "cut.mxf", fs::file_size(h.dir / "whole.mxf") / 2);
    fs::remove(h.dir / "whole.mxf");
    testing::FixtureRecipe tone;
    tone.frames = 48000 * 2;
    tone.audioCodec = "pcm_s24le";
    testing::makeMediaFixture(h.dir / "mix.wav", tone);

    // The expected texts in full: one of 50 pictures is missing, so 49 remain, which is 1.960 s of
    // 2.000 s at 25 a second. The order here is also the order of the jobs below.
    const std::pair<const char*, std::string> sources[] = {
        {"damaged.mxf", localizedFormat("error.dnx.sourcePicturesMissing",
                                        {std::int64_t(1), std::int64_t(50), std::string("1.960"), std::string("2.000"),
                                         std::string("damaged.mxf")})},
        {"cut.mxf", localizedFormat("error.dnx.sourceTruncated", {std::string("cut.mxf")})}};
    std::vector<const char*> names;
    for (const auto& source : sources) names.push_back(source.first);
    const auto jobs = runMixJobs(h, names, ".mov");
    ASSERT_TRUE(allEnded(jobs));
    for (std::size_t i = 0; i < jobs.size(); ++i) {
        SCOPED_TRACE(sources[i].first);
        EXPECT_EQ(jobs[i]->state().kind, JobState::Case::failed);
        EXPECT_EQ(jobs[i]->state().reason, sources[i].second);
        EXPECT_FALSE(fs::exists(jobs[i]->outputURL()));
    }
    EXPECT_EQ(workingFilesIn(h.dir.path()), std::vector<fs::path>{});
    setLanguageOverride("");
}

// A mix laid into DNx MXF under a master whose picture begins 0.2 s into it
// keeps the picture there, black before it, so that a flash and a click
// together in the master stay together; a master with pictures of no bytes
// among its others fails naming them, and delivers nothing.
TEST(MediaJobsEndToEnd, AMixIntoMXFKeepsALatePictureAndRefusesEmptyPictures) {
    setLanguageOverride("en");
    ManagerHarness h;
    // A gray second of 25 pictures in which picture 10, counted from zero, is white: the flash
    // lies 0.4 s into this file.
    ASSERT_TRUE(testing::runFFmpeg({"-f", "lavfi", "-i",
                                    "color=c=gray:s=256x144:r=25:d=1,drawbox=c=white:t=fill:enable='eq(n\\,10)'",
                                    "-c:v", "prores_ks", (h.dir / "flash.mov").string()}));
    // Shifts the timestamps without coding anew, which moves the flash from 0.4 s to 0.6 s.
    ASSERT_TRUE(testing::runFFmpeg({"-itsoffset", "0.2", "-i", (h.dir / "flash.mov").string(), "-c", "copy",
                                    (h.dir / "late.mov").string()}));
    // Makes sure the shift survived in the file; with a start of zero the checks below would no
    // longer test a late picture.
    ASSERT_EQ(testing::streamField(testing::probeMedia(h.dir / "late.mov"), "video", 0, "start_time"), "0.200000");
    fs::copy_file(h.dir / "flash.mov", h.dir / "gappy.mov");
    // Three pictures get a size of zero while the table still lists them, so the file keeps its 25
    // entries.
    testing::zeroPictureSampleSizes(h.dir / "gappy.mov", {3, 8, 13});
    // The click sits where the late picture's flash is: 0.6 s into the movie.
    ASSERT_TRUE(testing::runFFmpeg({"-f", "lavfi", "-i",
                                    "aevalsrc=exprs='if(between(t\\,0.6\\,0.602)\\,0.9\\,0)':s=48000:d=1.2:c=stereo",
                                    "-c:a", "pcm_s24le", (h.dir / "mix.wav").string()}));
    VideoConversionPlan dnx;
    dnx.codec = VideoConversionPlan::Codec::dnxhdMXF;
    const auto jobs = runMixJobs(h, {"late.mov", "gappy.mov"}, ".mxf", dnx);
    ASSERT_TRUE(allEnded(jobs));

    ASSERT_EQ(jobs[0]->state().kind, JobState::Case::done) << jobs[0]->state().reason;
    const fs::path laid = jobs[0]->outputURL();
    // The output begins at zero, so the lateness must now be present as black pictures and not as
    // a time offset.
    EXPECT_EQ(testing::streamField(testing::probeMedia(laid), "video", 0, "start_time"), "0.000000");
    const auto raw = h.dir / "lumas.gray";
    // Decodes to one byte a pixel in video range, where black is 16, so that brightness can be
    // measured picture by picture.
    ASSERT_TRUE(testing::runFFmpeg({"-i", laid.string(), "-vf", "scale=out_range=tv", "-pix_fmt", "gray", "-f",
                                    "rawvideo", raw.string()}));
    std::ifstream in(raw, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_EQ(bytes.size(), 30u * 256 * 144);  // 25 pictures and 5 black before them
    std::vector<double> lumas;
    // One picture is 256 × 144 = 36864 bytes; each round averages one of them.
    for (std::size_t at = 0; at < bytes.size(); at += 256 * 144) {
        double sum = 0;
        for (std::size_t i = at; i < at + 256 * 144; ++i) sum += std::uint8_t(bytes[i]);
        lumas.push_back(sum / (256 * 144));
    }
    // 0.2 s at 25 a second are the five black pictures put in front.
    for (int i = 0; i < 5; ++i) EXPECT_NEAR(lumas[std::size_t(i)], 16, 1) << i;
    // Five black pictures plus position 10 in the source give 15, which is 0.6 s at 25 a second.
    EXPECT_EQ(std::max_element(lumas.begin(), lumas.end()) - lumas.begin(), 15);
    SampleReader sound(laid);
    // `at` counts the frames in the chunks already read, so `at + i` is a position in the whole
    // track. `click` keeps the first hit and stays -1 if no sample is loud enough. Samples are
    // interleaved, and the first channel is the one examined.
    std::int64_t at = 0, click = -1;
    while (auto chunk = sound.nextChunk()) {
        for (std::int64_t i = 0; i < chunk->frames && click < 0; ++i)
            if (std::abs(chunk->samples[std::size_t(i * sound.channels())]) > 0.5f) click = at + i;
        at += chunk->frames;
    }
    // 0.6 × 48000 = 28800. The comparison is exact, so a shift by one sample fails.
    EXPECT_EQ(click, 28800);  // 0.6 s, with the flash

    EXPECT_EQ(jobs[1]->state().kind, JobState::Case::failed);
    // Three of 25 pictures are empty, and the last number is the first of them counted from one:
    // index 3 is picture 4.
    EXPECT_EQ(jobs[1]->state().reason,
              localizedFormat("error.video.emptyPictures",
                              {std::int64_t(3), std::int64_t(25), std::string("gappy.mov"), std::int64_t(4)}));
    EXPECT_FALSE(fs::exists(jobs[1]->outputURL()));
    EXPECT_EQ(workingFilesIn(h.dir.path()), std::vector<fs::path>{});
    setLanguageOverride("");
}

// A mix longer than its picture, extended with black by the job: an
// anamorphic HDR master keeps its shape on screen, its mastering display and
// light levels, one in MXF the part of it shown as well, and a picture of
// reordered frames keeps its rate and the part of it shown, in QuickTime and
// in DNx MXF.
TEST(MediaJobsEndToEnd, PicturesExtendedWithBlackKeepTheirShapeAndRate) {
    setLanguageOverride("en");
    ManagerHarness h;
    // 192 × 144 with pixels of 4:3 is shown as 256 × 144, which is 16:9.
    ASSERT_TRUE(testing::runFFmpeg({"-f", "lavfi", "-i", "testsrc2=s=192x144:r=24:d=1", "-vf", "setsar=4/3", "-c:v",
                                    "prores_ks", "-color_primaries", "bt2020", "-color_trc", "smpte2084",
                                    "-colorspace", "bt2020nc", (h.dir / "hdr.mov").string()}));
    testing::addMasteringDisplay(h.dir / "hdr.mov");
    ASSERT_TRUE(testing::runFFmpeg({"-f", "lavfi", "-i", "testsrc2=s=256x144:r=24:d=1", "-c:v", "libx264",
                                    (h.dir / "reordered.mov").string()}));
    // Confirms that the encoder did reorder frames, since the case would otherwise prove nothing
    // about them.
    ASSERT_NE(testing::streamField(testing::probeMedia(h.dir / "reordered.mov"), "video", 0, "has_b_frames"), "0");
    testing::addCleanAperture(h.dir / "reordered.mov", 244, 136, 2, -2);
    // 1440 pixels at 4:3 are shown as 1920 wide, and 1920 × 1080 is again 16:9.
    ASSERT_TRUE(testing::runFFmpeg({"-f", "lavfi", "-i", "testsrc2=s=1440x1080:r=24:d=1", "-vf", "setsar=4/3", "-c:v",
                                    "dnxhd", "-profile:v", "dnxhr_lb", "-pix_fmt", "yuv422p",
                                    (h.dir / "anamorphic.mov").string()}));
    testing::addMasteringDisplay(h.dir / "anamorphic.mov");
    testing::addCleanAperture(h.dir / "anamorphic.mov", 1420, 1076);
    // The display data and the shown area are put on the QuickTime file first, and the converter
    // then carries them into the MXF that serves as the source.
    VideoConverter::convert(h.dir / "anamorphic.mov", h.dir / "anamorphic.mxf",
                            *VideoConversionPlan::make(VideoOption::dnxhdMXFOriginal), {});
    fs::remove(h.dir / "anamorphic.mov");
    testing::FixtureRecipe tone;
    tone.frames = 48000 * 2;
    tone.audioCodec = "pcm_s24le";
    testing::makeMediaFixture(h.dir / "mix.wav", tone);
    VideoConversionPlan dnx;
    dnx.codec = VideoConversionPlan::Codec::dnxhdMXF;
    // The first round gives no picture plan and writes QuickTime; the second asks for DNx in MXF.
    // The same three sources go through both.
    for (const auto& [extension, plan] : {std::pair{".mov", std::optional<VideoConversionPlan>{}},
                                         std::pair{".mxf", std::optional<VideoConversionPlan>{dnx}}}) {
        SCOPED_TRACE(extension);
        const auto jobs = runMixJobs(h, {"hdr.mov", "reordered.mov", "anamorphic.mxf"}, extension, plan,
                                     LengthResolution::extendWithBlack());
        ASSERT_TRUE(allEnded(jobs));
        for (const auto& job : jobs) {
            ASSERT_EQ(job->state().kind, JobState::Case::done) << job->state().reason;
            const auto probe = testing::probeMedia(job->outputURL());
            // 24 pictures of the source and 24 black ones fill the 2 s of the mix at 24 a second.
            EXPECT_EQ(testing::streamField(probe, "video", 0, "nb_read_packets"), "48");
            EXPECT_EQ(testing::streamField(probe, "video", 0, "avg_frame_rate"), "24/1");
        }
        // The two anamorphic HDR sources, the first and the third job.
        for (const auto& job : {jobs[0], jobs[2]}) {
            const auto shaped = testing::probeMedia(job->outputURL());
            EXPECT_EQ(testing::streamField(shaped, "video", 0, "display_aspect_ratio"), "16:9");
            if (std::string(extension) == ".mov") {
                EXPECT_EQ(testing::streamField(shaped, "video", 0, "sample_aspect_ratio"), "4:3");
            }
            EXPECT_TRUE(testing::statesMasteringDisplay(job->outputURL()));
        }
        // In MXF the area is read with its corner: (1440 − 1420) / 2 = 10 and (1080 − 1076) / 2 =
        // 2, since this area is centered.
        EXPECT_EQ(testing::shownPictureArea(jobs[2]->outputURL()),
                  std::string(extension) == ".mov" ? "1420x1076" : "1420x1076+10+2");
        // The offsets of 2 and −2 shift the area from the center: (256 − 244) / 2 + 2 = 8 and (144
        // − 136) / 2 − 2 = 2.
        EXPECT_EQ(testing::shownPictureArea(jobs[1]->outputURL()),
                  std::string(extension) == ".mov" ? "244x136" : "244x136+8+2");
        for (const auto& job : jobs) fs::remove(job->outputURL());
    }
    EXPECT_EQ(workingFilesIn(h.dir.path()), std::vector<fs::path>{});
    setLanguageOverride("");
}

// What a job tells of pictures that do not go through as they are: a phone
// picture whose rate changes goes into MXF at its own rate and the job says so;
// a picture of a codec QuickTime does not carry is refused naming it, and one
// whose black cannot be made in its own codec is coded anew, said so too. An
// H.264 master of 10-bit 4:2:2 at 720p is delivered, its movie decoding, and
// the phone picture, whose rate rises at its end, reaches the end of its mix.
TEST(MediaJobsEndToEnd, AJobTellsHowItsPictureWentIntoTheMovie) {
    setLanguageOverride("en");
    ManagerHarness h;
    std::string parts;
    // Parts of 0.6 s with 18, 9 and 18 pictures, 1.8 s in total, in which the rate drops and then
    // rises again at the end.
    for (const auto& [rate, name] : {std::pair{"30", "a.mov"}, std::pair{"15", "b.mov"}, std::pair{"30", "c.mov"}}) {
        ASSERT_TRUE(testing::runFFmpeg({"-f", "lavfi", "-i", std::string("testsrc2=s=256x144:r=") + rate + ":d=0.6",
                                        "-c:v", "libx264", "-bf", "0", (h.dir / name).string()}));
        parts += "file '" + (h.dir / name).string() + "'\n";
    }
    testing::writeText(h.dir / "parts.txt", parts);
    // Joined without coding anew, so the uneven timing stays. At 600 ticks a second a picture
    // lasts 20 ticks at 30 a second and 40 at 15, both whole numbers.
    ASSERT_TRUE(testing::runFFmpeg({"-f", "concat", "-safe", "0", "-i", (h.dir / "parts.txt").string(), "-c", "copy",
                                    "-video_track_timescale", "600", (h.dir / "phone.mov").string()}));
    ASSERT_TRUE(testing::runFFmpeg({"-f", "lavfi", "-i", "testsrc2=s=256x144:r=25:d=1", "-c:v", "libvpx-vp9",
                                    "-deadline", "realtime", (h.dir / "web.mp4").string()}));
    ASSERT_TRUE(testing::runFFmpeg({"-f", "lavfi", "-i", "testsrc2=s=256x144:r=25:d=1", "-c:v", "qtrle",
                                    (h.dir / "animation.mov").string()}));
    ASSERT_TRUE(testing::runFFmpeg({"-f", "lavfi", "-i", "testsrc2=s=1280x720:r=25:d=1", "-c:v", "libx264", "-preset",
                                    "ultrafast", "-pix_fmt", "yuv422p10le", "-tag:v", "avc1", "-strict", "-1",
                                    (h.dir / "camera.mov").string()}));
    testing::FixtureRecipe tone;
    // 48000 × 28 / 10 = 134400 frames, or 2.8 s. Multiplying first keeps the integer arithmetic
    // exact. The mix thus outlasts the phone picture by one second and the other sources by 1.8 s.
    tone.frames = 48000 * 28 / 10;
    tone.audioCodec = "pcm_s24le";
    testing::makeMediaFixture(h.dir / "mix.wav", tone);
    VideoConversionPlan dnx;
    dnx.codec = VideoConversionPlan::Codec::dnxhdMXF;
    const auto phone = runMixJobs(h, {"phone.mov"}, ".mxf", dnx, LengthResolution::fadeOutAudio(10));
    ASSERT_EQ(phone.front()->state().kind, JobState::Case::done) << phone.front()->state().reason;
    EXPECT_EQ(testing::notesOf(phone.front()->notes(), "video.note.mxfRateConformed"), 1)
        << ::testing::PrintToString(phone.front()->notes());
    // The phone picture is used a second time, now extended with black and into QuickTime. The
    // checks below rely on this order of names.
    const auto movies = runMixJobs(h, {"web.mp4", "animation.mov", "camera.mov", "phone.mov"}, ".mov", std::nullopt,
                                   LengthResolution::extendWithBlack());
    ASSERT_TRUE(allEnded(movies));
    EXPECT_EQ(movies[0]->state().kind, JobState::Case::failed);
    EXPECT_TRUE(testing::isTextOf(movies[0]->state().reason, "error.mux.pictureCodecNotInQuickTime"))
        << movies[0]->state().reason;
    // The refusal must come without a file at the destination.
    EXPECT_FALSE(fs::exists(movies[0]->outputURL()));
    ASSERT_EQ(movies[1]->state().kind, JobState::Case::done) << movies[1]->state().reason;
    EXPECT_EQ(testing::notesOf(movies[1]->notes(), "mux.note.pictureCodedAnew"), 1)
        << ::testing::PrintToString(movies[1]->notes());
    ASSERT_EQ(movies[2]->state().kind, JobState::Case::done) << movies[2]->state().reason;
    // The H.264 source was tagged avc1, and the delivered movie has to state the same tag.
    EXPECT_EQ(testing::streamField(testing::probeMedia(movies[2]->outputURL()), "video", 0, "codec_tag_string"), "avc1");
    ASSERT_EQ(movies[3]->state().kind, JobState::Case::done) << movies[3]->state().reason;
    // The picture track must reach the 2.8 s of the mix to within one picture at 30 a second;
    // without the black it would end at 1.8 s.
    EXPECT_NEAR(std::stod(testing::streamField(testing::probeMedia(movies[3]->outputURL()), "video", 0, "duration")),
                2.8, 1.0 / 30);
    EXPECT_EQ(workingFilesIn(h.dir.path()), std::vector<fs::path>{});
    setLanguageOverride("");
}

}  // namespace
}  // namespace tarvello
