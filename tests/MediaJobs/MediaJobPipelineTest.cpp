#include <fstream>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "Inserts/InsertsHostFixtures.h"
#include "JobManager/ManagerFixtures.h"
#include "Platform/Media/SampleReader.h"
#include "Platform/Process/ChildProcess.h"
#include "Platform/Errors/Cancellation.h"
#include "Platform/Files/FileOperationError.h"
#include "Platform/Localization/Localization.h"
#include "Tarvello/Inserts/InsertsHostError.h"
#include "Tarvello/Inserts/InsertsRender.h"
#include "Tarvello/Inserts/InsertsUnitIdentity.h"
#include "Tarvello/Foundation/Workspace/TemporaryWorkspace.h"
#include "Tarvello/Foundation/Output/OutputTransaction.h"
#include "Tarvello/Jobs/Manager/MediaJobRun.h"
#include "Tarvello/Foundation/Workspace/TestIsolation.h"
#include "Tarvello/Media/Export/AudioExportError.h"
#include "support/Await.h"
#include "support/InsertsChains.h"
#include "support/MediaFixtures.h"

namespace tarvello {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

struct Ended {
    std::exception_ptr error;
    bool workingExists = false;
    bool intermediatesGone = true;
    std::optional<fs::path> render;
};

std::string errorKey(const std::exception_ptr& error) {
    try {
        if (error) std::rethrow_exception(error);
    } catch (const LocalizedError& e) {
        return e.localizationKey().empty() ? e.localizedDescription() : e.localizationKey();
    } catch (const std::exception& e) {
        return std::string("other: ") + e.what();
    }
    return {};
}

// A run of one job into a working file beside `destination`, with an end that
// only reports what it found.
MediaJobRun runFor(const fs::path& destination) {
    MediaJobRun run;
    run.destination = destination;
    run.workingURL = OutputTransaction::makeWorkingURL(destination, *TarvelloTestEnvironment::defaults());
    run.gate = std::make_shared<ProgressGate>();
    return run;
}

Ended runOnWorker(MediaJobRun run) {
    auto promise = std::make_shared<std::promise<Ended>>();
    auto future = promise->get_future();
    run.end = [promise](MediaJobRun& ended, std::exception_ptr error) {
        Ended e;
        e.error = error;
        e.workingExists = fs::exists(ended.workingURL);
        e.render = ended.intermediateRender;
        promise->set_value(e);
    };
    std::thread([run = std::move(run)]() mutable { JobManager::runMediaJob(std::move(run)); }).detach();
    return testing::awaitOrExit(future, "media job run", std::chrono::seconds(120));
}

double probedDuration(const fs::path& path) {
    auto probe = testing::probeMedia(path);
    return std::stod(probe["format"]["duration"].get<std::string>());
}

TEST(MediaJobRoads, FirstRuleThatHoldsChoosesTheRoad) {
    struct Case {
        const char* name;
        bool picture, audio, plan, extraction, copy, stackSum, tracks, shared, videoPlan, zizurOrer;
        MediaJobRoad road;
    };
    using R = MediaJobRoad;
    const std::vector<Case> cases = {
        {"zizurOrer beats stack sum", true, true, false, false, false, true, true, false, false, true, R::zizurOrerBed},
        {"summed into a picture", true, true, true, false, false, true, false, false, false, false, R::stackSumMux},
        {"tracks shared", true, true, true, false, false, false, true, true, false, false, R::sharedStackSumMux},
        {"laid into a picture", true, true, false, false, false, false, false, false, false, false, R::insertsAndMux},
        {"extraction", true, false, false, true, false, false, false, false, false, false, R::extraction},
        {"extraction with plan", true, false, true, true, false, false, false, false, true, false, R::extractionExport},
        {"picture conversion", true, false, false, false, false, false, false, false, true, false, R::pictureConversion},
        {"picture without plan", true, false, false, false, false, false, false, false, false, false, R::none},
        {"copy beats a plan", false, true, true, false, true, false, false, false, false, false, R::copy},
        {"export", false, true, true, false, false, false, false, false, false, false, R::audioExport},
        {"audio without plan", false, true, false, false, false, false, false, false, false, false, R::none},
        {"audio-only stack sum", false, true, true, false, false, true, false, false, false, false, R::stackSumFile},
        {"audio-only stack sum without plan", false, true, false, false, false, true, false, false, false, false, R::none},
    };
    for (const auto& c : cases) {
        MediaJobRun run;
        if (c.picture) run.sourceVideoURL = "/p.mov";
        if (c.audio) run.sourceAudioURL = "/a.wav";
        if (c.plan) run.audioPlan = AudioConversionPlan{};
        run.isAudioExtraction = c.extraction;
        run.isAudioCopy = c.copy;
        run.isStackSum = c.stackSum;
        if (c.tracks) run.additionalTrackURLs = {"/t.wav"};
        if (c.shared) run.sharedStackSumGroupID = "G";
        if (c.videoPlan) run.videoPlan = VideoConversionPlan{};
        if (c.zizurOrer) run.lengthResolution = LengthResolution{LengthResolution::Case::zizurOrer};
        EXPECT_EQ(chooseMediaJobRoad(run), c.road) << c.name;
    }
    EXPECT_TRUE(insertsFlag(std::nullopt));
    EXPECT_TRUE(insertsFlag(ExtractAudioVariant::insertsAndLoudness));
    EXPECT_FALSE(insertsFlag(ExtractAudioVariant::toAudioList));
    EXPECT_FALSE(insertsFlag(ExtractAudioVariant::formatAndLoudness));
}

TEST(MediaJobProgress, OnlyValuesWorthShowingReachARunningJob) {
    testing::application();
    auto job = std::make_shared<Job>(JobSpec{});
    job->setState(JobState::running(0));
    ProgressGate gate;
    EXPECT_TRUE(forwardProgress(gate, job, 0));
    for (double small : {0.001, 0.005, 0.009}) EXPECT_FALSE(forwardProgress(gate, job, small));
    EXPECT_TRUE(forwardProgress(gate, job, 0.01));
    ASSERT_TRUE(testing::runUntil([&] { return job->state() == JobState::running(0.01); }));
    EXPECT_TRUE(forwardProgress(gate, job, 0.99));
    EXPECT_EQ(gate.snapshot().phase, JobWatchdogPhase::rendering);
    EXPECT_FALSE(forwardProgress(gate, job, 0.995));  // below the next step, yet finalizing
    EXPECT_EQ(gate.snapshot().phase, JobWatchdogPhase::finalizing);
    EXPECT_TRUE(forwardProgress(gate, job, 1.0));
    ASSERT_TRUE(testing::runUntil([&] { return job->state() == JobState::running(1.0); }));

    // A late value never revives an ended job, nor touches one that is gone.
    job->setState(JobState::cancelled());
    ProgressGate later;
    EXPECT_TRUE(forwardProgress(later, job, 0.5));
    testing::settle();
    EXPECT_EQ(job->state(), JobState::cancelled());
    std::weak_ptr<Job> gone;
    {
        auto transient = std::make_shared<Job>(JobSpec{});
        gone = transient;
    }
    EXPECT_TRUE(forwardProgress(later, gone, 1.0));
    testing::settle();

    EXPECT_FALSE(JobManager::appendHint(gone, "hint.job.hookActiveRange"));
    EXPECT_TRUE(JobManager::appendHint(job, "hint.job.hookShortTrack"));
    EXPECT_EQ(job->notes().size(), 1u);
    JobManager::removeItemIfPresent(std::nullopt);
    JobManager::removeItemIfPresent(fs::path("/nonexistent/for/sure"));
}

TEST(MediaJobPipeline, AudioRoadsWriteTheWorkingFile) {
    TempDir dir;
    testing::FixtureRecipe tone;
    tone.frames = 48000 * 2;
    testing::makeMediaFixture(dir / "tone.wav", tone);

    // Copy: the bytes as they are; a plan does not matter.
    auto copy = runFor(dir / "copy.wav");
    copy.sourceAudioURL = dir / "tone.wav";
    copy.isAudioCopy = true;
    copy.audioPlan = AudioConversionPlan{};
    const fs::path copyWorking = copy.workingURL;
    auto gate = copy.gate;
    const auto copied = runOnWorker(std::move(copy));
    ASSERT_FALSE(copied.error) << errorKey(copied.error);
    EXPECT_EQ(fs::file_size(copyWorking), fs::file_size(dir / "tone.wav"));
    EXPECT_EQ(gate->snapshot().phase, JobWatchdogPhase::validating);

    // A copy never replaces a file at the working name.
    auto again = runFor(dir / "again.wav");
    again.sourceAudioURL = dir / "tone.wav";
    again.isAudioCopy = true;
    testing::writeText(again.workingURL, "mine");
    const fs::path againWorking = again.workingURL;
    const auto refused = runOnWorker(std::move(again));
    EXPECT_EQ(errorKey(refused.error), FileOperationError(FileOperationError::Code::fileWriteFileExists).localizationKey());
    std::ifstream kept(againWorking);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "mine");

    // Export to FLAC.
    auto flac = runFor(dir / "tone.flac");
    flac.sourceAudioURL = dir / "tone.wav";
    flac.audioPlan = AudioConversionPlan{};
    flac.audioPlan->codec = AudioConversionPlan::Codec::flac();
    flac.audioPlan->fileExtension = "flac";
    const fs::path flacWorking = flac.workingURL;
    const auto exported = runOnWorker(std::move(flac));
    ASSERT_FALSE(exported.error) << errorKey(exported.error);
    EXPECT_EQ(testing::runTool({"/usr/bin/flac", "-t", "-s", flacWorking.string()}).exitCode, 0);
    EXPECT_NEAR(probedDuration(flacWorking), 2.0, 0.01);

    // Neither copy nor plan: the job names the missing plan.
    auto nothing = runFor(dir / "nothing.wav");
    nothing.sourceAudioURL = dir / "tone.wav";
    const auto none = runOnWorker(std::move(nothing));
    try {
        std::rethrow_exception(none.error);
    } catch (const AudioExportError& e) {
        EXPECT_EQ(e.errorCase(), AudioExportError::Case::failed);
        EXPECT_EQ(e.failedText(), localized("error.export.noConversionPlan"));
    }
}

TEST(MediaJobPipeline, PictureRoadsExtractConvertAndMux) {
    TempDir dir;
    auto movie = testing::pictureRecipe("libx264");
    movie.audioCodec = "pcm_s16le";
    movie.frames = 48000;
    movie.videoFrames = 25;
    testing::makeMediaFixture(dir / "movie.mov", movie);
    testing::FixtureRecipe tone;
    tone.frames = 48000;
    testing::makeMediaFixture(dir / "mix.wav", tone);

    auto extraction = runFor(dir / "movie.wav");
    extraction.sourceVideoURL = dir / "movie.mov";
    extraction.isAudioExtraction = true;
    const fs::path extracted = extraction.workingURL;
    const auto e = runOnWorker(std::move(extraction));
    ASSERT_FALSE(e.error) << errorKey(e.error);
    EXPECT_EQ(testing::streamField(testing::probeMedia(extracted), "audio", 0, "sample_rate"), "48000");
    EXPECT_NEAR(probedDuration(extracted), 1.0, 0.01);

    auto conversion = runFor(dir / "converted.mov");
    conversion.sourceVideoURL = dir / "movie.mov";
    conversion.videoPlan = VideoConversionPlan{};
    conversion.videoPlan->codec = VideoConversionPlan::Codec::proRes422;
    const fs::path converted = conversion.workingURL;
    const auto c = runOnWorker(std::move(conversion));
    ASSERT_FALSE(c.error) << errorKey(c.error);
    EXPECT_EQ(testing::streamField(testing::probeMedia(converted), "video", 0, "codec_name"), "prores");

    // A chain without active slots: the audio goes into the picture unchanged.
    auto mux = runFor(dir / "laid.mov");
    mux.sourceVideoURL = dir / "movie.mov";
    mux.sourceAudioURL = dir / "mix.wav";
    mux.stackSumInsertsConfig = InsertsConfig{};
    const fs::path laid = mux.workingURL;
    const auto m = runOnWorker(std::move(mux));
    ASSERT_FALSE(m.error) << errorKey(m.error);
    EXPECT_FALSE(m.render);
    const auto probe = testing::probeMedia(laid);
    EXPECT_EQ(testing::streamField(probe, "video", 0, "codec_name"), "h264");
    EXPECT_EQ(testing::streamField(probe, "audio", 0, "channels"), "2");
}

// An H.264 picture "movie.mov" of `videoFrames` and a stereo tone "mix.wav" in `dir`.
void makeMovieAndMix(const fs::path& dir, int videoFrames) {
    auto movie = testing::pictureRecipe("libx264");
    movie.videoFrames = videoFrames;
    testing::makeMediaFixture(dir / "movie.mov", movie);
    testing::makeMediaFixture(dir / "mix.wav", testing::FixtureRecipe{});
}

TEST(MediaJobPipeline, AnActiveChainFailsClearlyAndLeavesNoRenderFile) {
    TempDir dir;
    makeMovieAndMix(dir.path(), 5);

    InsertsConfig chain;
    chain.enabled = true;
    chain.slots.resize(1);
    chain.slots[0].component = AudioUnitID{};
    ASSERT_TRUE(chain.hasActiveSlots());
    auto mux = runFor(dir / "laid.mov");
    mux.sourceVideoURL = dir / "movie.mov";
    mux.sourceAudioURL = dir / "mix.wav";
    mux.stackSumInsertsConfig = chain;
    const auto m = runOnWorker(std::move(mux));
    ASSERT_TRUE(m.error);
    // No installed plug-in has these codes: the render helper says so.
    EXPECT_EQ(errorKey(m.error).rfind(localizedFormat("inserts.error.load", {std::string("Audio Unit")}), 0), 0u)
        << errorKey(m.error);
    EXPECT_FALSE(m.workingExists);
    EXPECT_FALSE(m.render);
}

// The job's chain runs in the plug-in helper: swh amp at +6 dB writes the same
// samples as the reference renderer lv2apply does.
TEST(MediaJobPipeline, AnActiveChainRendersThroughThePluginHelperLikeTheReference) {
    testing::PluginHostEnvironment host;
    TempDir dir;
    auto movie = testing::pictureRecipe("libx264");
    movie.videoFrames = 25;
    testing::makeMediaFixture(dir / "movie.mov", movie);
    std::vector<float> tone(48000);
    for (std::size_t i = 0; i < tone.size(); ++i) tone[i] = 0.25f * float(std::sin(0.13 * double(i)));
    {
        InsertsOutputFile mix(dir / "mono.wav", 48000, 1);
        mix.write(tone);
        mix.finish();
    }
    ChildProcess::Options reference;
    reference.arguments = {"-i", (dir / "mono.wav").string(), "-o", (dir / "reference.wav").string(), "-c", "gain", "6",
                           "http://plugin.org.uk/swh-plugins/amp"};
    ASSERT_EQ(ChildProcess::launch("/usr/bin/lv2apply", reference)->wait(std::chrono::seconds(60)), ChildProcess::Exit{});

    auto run = runFor(dir / "laid.mov");
    run.sourceVideoURL = dir / "movie.mov";
    run.sourceAudioURL = dir / "mono.wav";
    run.stackSumInsertsConfig =
        testing::chainOf({testing::pluginSlot("http://plugin.org.uk/swh-plugins/amp", "Amp", {{"gain", 6.0}})});
    const fs::path laid = run.workingURL;
    const auto m = runOnWorker(std::move(run));
    ASSERT_FALSE(m.error) << errorKey(m.error);
    const auto expected = SampleReader(dir / "reference.wav").readAll();
    const auto written = SampleReader(laid).readAll();
    ASSERT_EQ(written.size(), expected.size());
    for (std::size_t i = 0; i < written.size(); ++i) ASSERT_EQ(written[i], expected[i]) << i;
    EXPECT_TRUE(testing::childProcesses().empty());
}

std::vector<std::string> renderLeftovers();

// Each misbehaving plug-in fails its job with its own text; the program goes
// on, and no helper process and no render file is left.
TEST(MediaJobPipeline, MisbehavingPluginsFailTheirJobsAndLeaveNothing) {
    testing::PluginHostEnvironment host(std::chrono::milliseconds(400));
    setLanguageOverride("en");
    TempDir dir;
    makeMovieAndMix(dir.path(), 5);
    auto ghost = AudioEffectSlotConfig::emptySlot();
    ghost.component = AudioUnitID{fourCharCode("aufx"), fourCharCode("Gh0s"), fourCharCode("t123")};
    ghost.name = "Ghost";
    const std::string fixture = testing::fixtureURI;
    // The fixtures are mono.
    {
        InsertsOutputFile mono(dir / "mono.wav", 48000, 1);
        mono.write(std::vector<float>(9600, 0.25f));
        mono.finish();
    }
    const struct {
        AudioEffectSlotConfig slot;
        std::string text;
    } cases[] = {
        {testing::pluginSlot(fixture + "crash", "Crash"), localizedFormat("inserts.error.helperEnded", {std::string("Segmentation fault")})},
        {testing::pluginSlot(fixture + "hang", "Hang"), localized("error.inserts.offlineRenderStalled")},
        {testing::pluginSlot(fixture + "nan", "NaN"), localizedFormat("inserts.error.invalidSignal", {std::string("Fixture NaN")})},
        {testing::pluginSlot(fixture + "long-latency", "Late"), localizedFormat("inserts.error.invalidLatency", {std::string("Late")})},
        {ghost, localizedFormat("inserts.error.load", {std::string("Ghost")})},
    };
    for (const auto& c : cases) {
        auto run = runFor(dir / ("laid-" + c.slot.name + ".mov"));
        run.sourceVideoURL = dir / "movie.mov";
        run.sourceAudioURL = dir / "mono.wav";
        run.stackSumInsertsConfig = testing::chainOf({c.slot});
        const auto m = runOnWorker(std::move(run));
        ASSERT_TRUE(m.error) << c.slot.name;
        std::string text;
        try {
            std::rethrow_exception(m.error);
        } catch (const std::exception& e) {
            text = e.what();
        }
        EXPECT_EQ(text.rfind(c.text, 0), 0u) << c.slot.name << ": " << text;
        EXPECT_FALSE(m.workingExists) << c.slot.name;
        EXPECT_TRUE(testing::childProcesses().empty()) << c.slot.name;
        EXPECT_TRUE(renderLeftovers().empty()) << c.slot.name << ": " << ::testing::PrintToString(renderLeftovers());
    }
    EXPECT_FALSE(testing::mapsPluginLibrary());
}

std::vector<std::string> renderLeftovers() {
    std::vector<std::string> found;
    for (const auto& entry : fs::directory_iterator(TarvelloTemporaryWorkspace::directory())) {
        const auto name = entry.path().filename().string();
        if (name.starts_with("Inserts-") || name.starts_with("tarvello-downmix-")) found.push_back(name);
    }
    return found;
}

TEST(MediaJobPipeline, AnActiveChainRendersTheDownmixedAudioBeforeTheMux) {
    TempDir dir;
    auto movie = testing::pictureRecipe("libx264");
    movie.videoFrames = 25;
    testing::makeMediaFixture(dir / "movie.mov", movie);
    testing::FixtureRecipe surround;
    surround.channels = 6;
    surround.frames = 48000;
    testing::makeMediaFixture(dir / "surround.wav", surround);

    auto run = runFor(dir / "laid.mov");
    run.sourceVideoURL = dir / "movie.mov";
    run.sourceAudioURL = dir / "surround.wav";
    run.stackSumInsertsConfig = testing::activeInsertsChain({"Comp", "EQ"});
    auto notes = std::make_shared<std::vector<std::string>>();
    run.noteAppender = [notes](const std::string& note) { notes->push_back(note); };
    const auto gate = run.gate;
    int renderedChannels = 0;
    double mostDuringRender = 0;
    installInsertsRenderer([&](const InsertsRenderRequest& r) {
        renderedChannels = r.channels;
        for (;;) {
            auto block = r.input->read(4096);
            if (block.empty()) break;
            r.output->write(block);
            r.progress(double(r.input->position()) / double(r.lengthFrames));
            mostDuringRender = std::max(mostDuringRender, gate->snapshot().lastReported);
        }
        return InsertsRenderOutput{0, 0, r.lengthFrames, {"Comp", "EQ"}};
    });
    const fs::path laid = run.workingURL;
    const auto m = runOnWorker(std::move(run));
    installInsertsRenderer({});
    ASSERT_FALSE(m.error) << errorKey(m.error);
    EXPECT_EQ(renderedChannels, 2);
    EXPECT_GT(mostDuringRender, 0.05);
    EXPECT_LE(mostDuringRender, 0.1);
    ASSERT_TRUE(m.render);
    EXPECT_TRUE(m.render->filename().string().starts_with("Inserts-"));
    setLanguageOverride("en");
    EXPECT_EQ(*notes, std::vector<std::string>{localizedFormat("inserts.note.skipped", {"Comp, EQ"})});
    EXPECT_EQ(testing::streamField(testing::probeMedia(laid), "audio", 0, "channels"), "2");
    EXPECT_EQ(renderLeftovers(), std::vector<std::string>{});
}

// Once a chain ran, the mux owns the job's progress from 0.1 to 1, whatever the
// render reported (here nothing at all).
TEST(MediaJobPipeline, AfterAnActiveChainTheMuxProgressStartsAtOneTenth) {
    testing::application();
    TempDir dir;
    makeMovieAndMix(dir.path(), 25);

    auto run = runFor(dir / "laid.mov");
    run.sourceVideoURL = dir / "movie.mov";
    run.sourceAudioURL = dir / "mix.wav";
    run.stackSumInsertsConfig = testing::activeInsertsChain({"Gain"});
    auto job = std::make_shared<Job>(JobSpec{});
    job->setState(JobState::running(0.01));  // a first sign of the job before the chain ran
    std::vector<double> shown;
    QObject::connect(job.get(), &Job::stateChanged, [&] { shown.push_back(job->state().progress); });
    run.job = job;
    installInsertsRenderer([](const InsertsRenderRequest& r) {
        for (;;) {
            auto block = r.input->read(4096);
            if (block.empty()) break;
            r.output->write(block);
        }
        return InsertsRenderOutput{0, 0, r.lengthFrames, {}};
    });
    const auto m = runOnWorker(std::move(run));
    installInsertsRenderer({});
    ASSERT_FALSE(m.error) << errorKey(m.error);
    ASSERT_TRUE(testing::runUntil([&] { return !shown.empty() && shown.back() == 1.0; }));
    EXPECT_GE(*std::min_element(shown.begin(), shown.end()), 0.1);
    EXPECT_TRUE(std::is_sorted(shown.begin(), shown.end()));
}

TEST(MediaJobPipeline, PlainEndCleansUpAndNamesAMissingSource) {
    TempDir dir;
    testing::FixtureRecipe tone;
    testing::makeMediaFixture(dir / "tone.wav", tone);
    auto registry = InputReadRegistry::make();

    auto run = runFor(dir / "out.wav");
    run.sourceAudioURL = dir / "gone.wav";
    run.isAudioCopy = true;
    run.sourceList = {dir / "gone.wav"};
    run.lease = registry->acquireLease({dir / "gone.wav"});
    bool watchdogEnded = false;
    run.cancelWatchdog = [&] { watchdogEnded = true; };
    auto promise = std::make_shared<std::promise<JobAbschlussBefund>>();
    auto future = promise->get_future();
    run.outcome = [promise](const JobAbschlussBefund& befund, bool onMain) {
        EXPECT_FALSE(onMain);
        promise->set_value(befund);
    };
    const fs::path working = run.workingURL;
    std::thread([run = std::move(run)]() mutable { JobManager::runMediaJob(std::move(run)); }).join();
    const auto befund = testing::awaitOrExit(future, "outcome");
    EXPECT_EQ(befund.quellen, JobQuellenbefund::fehlt("gone.wav"));
    EXPECT_TRUE(befund.arbeitsdateiGeraeumt);
    EXPECT_FALSE(befund.ausgabeGueltig);
    EXPECT_TRUE(watchdogEnded);
    EXPECT_FALSE(registry->isReading(dir / "gone.wav"));
    EXPECT_FALSE(fs::exists(working));
    setLanguageOverride("en");
    EXPECT_NE(jobFailureText(nullptr, {}, befund.quellen).find("gone.wav"), std::string::npos);

    // A released lease fails the job before any source is read.
    auto released = runFor(dir / "released.wav");
    released.sourceAudioURL = dir / "tone.wav";
    released.isAudioCopy = true;
    released.lease = registry->acquireLease({dir / "tone.wav"});
    released.lease->release();
    const fs::path releasedWorking = released.workingURL;
    const auto r = runOnWorker(std::move(released));
    EXPECT_EQ(errorKey(r.error), FileOperationError(FileOperationError::Code::fileReadNoPermission).localizationKey());
    EXPECT_FALSE(fs::exists(releasedWorking));

    // A stop before the road starts ends in cancellation.
    auto stopped = runFor(dir / "stopped.wav");
    stopped.sourceAudioURL = dir / "tone.wav";
    stopped.isAudioCopy = true;
    std::stop_source source;
    source.request_stop();
    stopped.stop = source.get_token();
    EXPECT_EQ(errorKey(runOnWorker(std::move(stopped)).error), CancellationError().localizationKey());
}

}  // namespace
}  // namespace tarvello
