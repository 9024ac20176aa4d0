/*
 * Follows media sources on their way to becoming jobs. Plans are resolved per source into a map,
 * the inputs are leased, and a coroutine step supplied by the caller receives map, admission box
 * and lease and returns a set of paths. The tests swap in their own resolver and step to look at
 * the manager's state from inside an admission, then check that leases, admissions and output
 * access are given back. A stop is delivered through a stop token at different moments: during
 * resolving, and after jobs have been committed.
 */
#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include <QCoro/QCoroTimer>

#include "JobManager/ManagerFixtures.h"
#include "Platform/Media/MediaError.h"
#include "support/MediaFixtures.h"

namespace tarvello {
namespace {

namespace fs = std::filesystem;
using testing::ManagerHarness;
using testing::runUntil;
using PathSet = JobManager::PathSet;
using Kind = AudioConversionPlan::Codec::Kind;

// Codec and extension are set independently and nothing here ties them together, so the caller has
// to pair them, as with A-law and "wav".
AudioConversionPlan admissionPlan(AudioConversionPlan::Codec codec, std::string extension) {
    AudioConversionPlan plan;
    plan.codec = codec;
    plan.fileExtension = std::move(extension);
    return plan;
}

// Waits, off the main thread, until the stop arrives; a test failure after ten seconds.
void waitForStop(const std::stop_token& stop) {
    // The bound of 1000 rounds of 10 ms turns a stop that does not arrive into a failed check
    // instead of a hanging test.
    for (int i = 0; i < 1000 && !stop.stop_requested(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(stop.stop_requested());
}

TEST(SourcePlanResolution, FailuresTravelInTheMapAndOnlyAStopEndsIt) {
    testing::TempDir dir;
    testing::writeSineWav(dir / "a.wav", 48000, 2, 4800, -20, 1000);
    testing::writeSineWav(dir / "c.wav", 44100, 1, 4410, -20, 1000);
    const auto mp3 = admissionPlan(AudioConversionPlan::Codec::mp3(320), "mp3");

    EXPECT_TRUE(JobManager::resolveSourcePlans(mp3, {}, {}).empty());

    // Real reading: the missing second source fails, the others resolve.
    const auto resolved =
        JobManager::resolveSourcePlans(mp3, {{dir / "a.wav", {}}, {dir / "missing.wav", {}}, {dir / "c.wav", {}}}, {});
    // A source that cannot be read still gets an entry, holding its error. The size is asserted
    // first because at() throws for a missing key.
    ASSERT_EQ(resolved.size(), 3u);
    EXPECT_TRUE(resolved.at(dir / "a.wav").succeeded());
    EXPECT_EQ(resolved.at(dir / "a.wav").plan->codec.kind, Kind::mp3);
    EXPECT_FALSE(resolved.at(dir / "missing.wav").succeeded());
    EXPECT_FALSE(describeError(resolved.at(dir / "missing.wav").error).empty());
    EXPECT_TRUE(resolved.at(dir / "c.wav").succeeded());

    // The same source twice: one entry, from the later item.
    int calls = 0;
    // The resolver runs for both items, so calls reaches 2, but the map is keyed by source and the
    // second result replaces the first. The first item has no track list and yields "single"; the
    // second has one and yields "stack", which is what remains.
    const auto twice = JobManager::resolveSourcePlans(
        mp3, {{dir / "a.wav", {}}, {dir / "a.wav", std::vector<fs::path>{dir / "c.wav"}}}, {},
        [&](const AudioConversionPlan& plan, const fs::path&, const auto& tracks, std::stop_token) {
            ++calls;
            auto adapted = plan;
            adapted.suffixParts = {tracks ? "stack" : "single"};
            return adapted;
        });
    EXPECT_EQ(calls, 2);
    ASSERT_EQ(twice.size(), 1u);
    EXPECT_EQ(twice.at(dir / "a.wav").plan->suffixParts, std::vector<std::string>{"stack"});

    // Stopped while the second source resolves, which then fails: the stop wins.
    std::stop_source stop;
    EXPECT_THROW(JobManager::resolveSourcePlans(mp3, {{dir / "a.wav", {}}, {dir / "c.wav", {}}, {dir / "d.wav", {}}},
                                                stop.get_token(),
                                                [&](const AudioConversionPlan& plan, const fs::path& source, const auto&,
                                                    std::stop_token) -> AudioConversionPlan {
                                                    // The other sources resolve normally, so c.wav alone
                                                    // brings about the outcome.
                                                    if (source.filename() != "c.wav") return plan;
                                                    // The stop is requested before the throw. Without it
                                                    // the runtime error would become an entry in the
                                                    // map; with it the whole call ends in a
                                                    // cancellation.
                                                    stop.request_stop();
                                                    throw std::runtime_error("unreadable");
                                                }),
                 CancellationError);
}

// The harness must be declared before m, because the reference is bound to the manager that it
// owns.
struct Admission : ::testing::Test {
    ManagerHarness h;
    JobManager& m = *h.manager;

    // Four bytes of text give a path that can be leased but no audio that could be decoded. Tests
    // that need a plan per source therefore install their own resolver.
    fs::path file(const std::string& name) {
        testing::writeText(h.dir / name, "RIFF");
        return h.dir / name;
    }
};

TEST_F(Admission, LeasesEveryInputOnceCountsAsWorkAndLeavesNothingBehind) {
    const fs::path a = file("a.wav"), b = file("b.wav"), stem = file("stem.wav"), extra = file("extra.wav");
    const std::string access = m.openTemporaryOutputAccess(h.dir / "out", false);
    bool stepRan = false;
    // A coroutine lambda reaches its captures through the closure it was called on, and these
    // refer to locals of the test. Closure and locals must outlive the awaited task.
    auto step = [&](ResolvedSourcePlans resolved, AdmissionBoxPtr box, std::shared_ptr<InputReadRegistry::Lease> lease,
                    std::stop_token) -> QCoro::Task<PathSet> {
        stepRan = true;
        EXPECT_TRUE(resolved.empty());  // a PCM plan is the same for every source
        // The leased set combines the item sources, their tracks and the extra inputs. stem.wav
        // belongs to both items but appears once, which gives four paths.
        EXPECT_EQ(box->sourceURLs(), (PathSet{a, b, stem, extra}));
        EXPECT_NO_THROW(lease->checkValid());
        for (const auto& url : {a, b, stem, extra}) EXPECT_TRUE(m.inputReaders()->isReading(url));
        EXPECT_EQ(m.mediaAdmissions().size(), 1u);
        // The admission itself counts as one active job and holds the output access once, although
        // no job has been created yet.
        EXPECT_EQ(m.activeJobCount(), 1);
        EXPECT_EQ(m.temporaryOutputAccesses().at(access).retainedJobs, 1);
        co_return PathSet{a};
    };
    const auto result = testing::await(m.enqueueMediaJobsResolvingPlans(
        admissionPlan(AudioConversionPlan::Codec::pcm(), "wav"),
        {{a, std::vector<fs::path>{stem}}, {b, std::vector<fs::path>{stem}}}, {extra}, access, step));
    EXPECT_TRUE(stepRan);
    EXPECT_EQ(result, PathSet{a});
    EXPECT_TRUE(m.mediaAdmissions().empty());
    EXPECT_EQ(m.activeJobCount(), 0);
    for (const auto& url : {a, b, stem, extra}) EXPECT_FALSE(m.inputReaders()->isReading(url));
    // The hold on the output access is dropped, but the access stays registered; at() would throw
    // if it had been removed.
    EXPECT_EQ(m.temporaryOutputAccesses().at(access).retainedJobs, 0);

    // After termination was asked for nothing is leased and no step runs.
    m.setAAFTerminationRequested(true);
    // The flag is still true from the first run and has to be cleared, or the check below would
    // say nothing about the second.
    stepRan = false;
    EXPECT_TRUE(testing::await(m.enqueueMediaJobsResolvingPlans(std::nullopt, {{a, {}}}, {}, std::nullopt, step)).empty());
    EXPECT_FALSE(stepRan);
    EXPECT_FALSE(m.inputReaders()->isReading(a));
}

TEST_F(Admission, ResolvesPerSourcePlansOnlyForCodecsThatAdaptToTheSource) {
    const fs::path a = file("a.wav"), b = file("b.wav");
    // Atomic because the resolver may run on another thread than the one that reads the counter.
    std::atomic<int> resolutions{0};
    m.sourcePlanResolver = [&](const AudioConversionPlan& plan, const fs::path& source, const auto&, std::stop_token) {
        ++resolutions;
        // The failure for b must reach the step as a map entry and must not keep the step from
        // running.
        if (source == b) throw MediaError(MediaError::Case::cannotOpen, source.string());
        return plan;
    };
    // MP3, Vorbis and Opus adapt to the source and are resolved per source. The remaining codecs,
    // and a missing plan, hand the step an empty map.
    const struct {
        std::optional<AudioConversionPlan> plan;
        bool resolves;
    } cases[] = {
        {admissionPlan(AudioConversionPlan::Codec::mp3(192), "mp3"), true},
        {admissionPlan(AudioConversionPlan::Codec::oggVorbis(160), "ogg"), true},
        {admissionPlan(AudioConversionPlan::Codec::opus(128), "opus"), true},
        {admissionPlan(AudioConversionPlan::Codec::aac(256), "m4a"), false},
        {admissionPlan(AudioConversionPlan::Codec::pcm(), "wav"), false},
        {admissionPlan(AudioConversionPlan::Codec::flac(), "flac"), false},
        {admissionPlan(AudioConversionPlan::Codec::g711aLaw(), "wav"), false},
        {std::nullopt, false},
    };
    for (const auto& c : cases) {
        resolutions = 0;
        ResolvedSourcePlans seen;
        auto step = [&](ResolvedSourcePlans resolved, AdmissionBoxPtr, std::shared_ptr<InputReadRegistry::Lease>,
                        std::stop_token) -> QCoro::Task<PathSet> {
            // The map belongs to the step's own parameter, so it is moved out to be examined after
            // the task has finished.
            seen = std::move(resolved);
            co_return PathSet{};
        };
        testing::await(m.enqueueMediaJobsResolvingPlans(c.plan, {{a, {}}, {b, {}}}, {}, std::nullopt, step));
        const std::string label = c.plan ? std::string(caseName(c.plan->codec.kind)) : "none";
        // The count of 2 includes the source whose resolving failed.
        EXPECT_EQ(resolutions, c.resolves ? 2 : 0) << label;
        EXPECT_EQ(seen.size(), c.resolves ? 2u : 0u) << label;
        if (c.resolves) {
            EXPECT_TRUE(seen.at(a).succeeded()) << label;
            EXPECT_FALSE(seen.at(b).succeeded()) << label;
        }
    }
}

TEST_F(Admission, StoppingTheCallerWhilePlansResolveRunsNoStepAndReleasesEverything) {
    const fs::path a = file("a.wav");
    const std::string access = m.openTemporaryOutputAccess(h.dir / "out", false);
    std::atomic<bool> resolving{false};
    m.sourcePlanResolver = [&](const AudioConversionPlan& plan, const fs::path&, const auto&, std::stop_token stop) {
        // Set before the wait, so the test can tell that the resolver is running and place its
        // stop in the middle of the resolving.
        resolving = true;
        waitForStop(stop);
        throw CancellationError();
        // Not reached, but it gives the lambda its return type; with the throw alone, that type
        // would be deduced as void.
        return plan;
    };
    bool stepRan = false;
    auto step = [&](ResolvedSourcePlans, AdmissionBoxPtr, std::shared_ptr<InputReadRegistry::Lease>,
                    std::stop_token) -> QCoro::Task<PathSet> {
        stepRan = true;
        co_return PathSet{a};
    };
    std::stop_source caller;
    // Started without awaiting, because the test has to act while the admission is still in
    // progress.
    auto outcome = testing::start(m.enqueueMediaJobsResolvingPlans(admissionPlan(AudioConversionPlan::Codec::opus(96), "opus"),
                                                                   {{a, {}}}, {}, access, step, caller.get_token()));
    ASSERT_TRUE(runUntil([&] { return resolving.load(); }));
    EXPECT_EQ(m.activeJobCount(), 1);
    caller.request_stop();
    ASSERT_TRUE(runUntil([&] { return outcome->done; }));
    // A stop by the caller ends the task with an empty set and not with an exception.
    EXPECT_TRUE(outcome->value->empty());
    EXPECT_FALSE(stepRan);
    EXPECT_TRUE(m.mediaAdmissions().empty());
    EXPECT_FALSE(m.inputReaders()->isReading(a));
    EXPECT_EQ(m.temporaryOutputAccesses().at(access).retainedJobs, 0);
}

TEST_F(Admission, StoppingTheCallerCancelsTheJobsAlreadyCommitted) {
    const fs::path a = file("a.wav"), b = file("b.wav");
    bool committed = false;
    std::vector<JobPtr> made;
    auto step = [&](ResolvedSourcePlans, AdmissionBoxPtr box, std::shared_ptr<InputReadRegistry::Lease> lease,
                    std::stop_token stop) -> QCoro::Task<PathSet> {
        made = {h.audioJob(a), h.audioJob(b)};
        // The lease and the box received by the step are passed on, which ties the commit to the
        // running admission.
        auto commit = m.commitPreparedJobs(made, {{a.string(), a}, {b.string(), b}}, lease, box, std::nullopt, {}, false,
                                           std::nullopt, {});
        PathSet done = co_await std::move(commit);
        // Set after the commit has finished, so the stop that follows meets jobs already in the
        // manager's list and a step that is still running.
        committed = true;
        // Still preparing when the caller stops.
        for (int i = 0; i < 2000 && !stop.stop_requested(); ++i) {
            auto pause = QCoro::sleepFor(std::chrono::milliseconds(5));
            co_await std::move(pause);
        }
        // The step returns normally after the stop and cancels nothing itself, so the cancelled
        // states checked below come from the manager.
        co_return done;
    };
    std::stop_source caller;
    auto outcome = testing::start(
        m.enqueueMediaJobsResolvingPlans(std::nullopt, {{a, {}}, {b, {}}}, {}, std::nullopt, step, caller.get_token()));
    ASSERT_TRUE(runUntil([&] { return committed; }));
    EXPECT_EQ(m.jobs().size(), 2u);
    caller.request_stop();
    ASSERT_TRUE(runUntil([&] { return outcome->done; }));
    // The job states are awaited separately, since the end of the admission need not coincide with
    // both jobs reaching the cancelled state.
    ASSERT_TRUE(runUntil([&] {
        return made[0]->state() == JobState::cancelled() && made[1]->state() == JobState::cancelled();
    }));
    EXPECT_TRUE(m.queue().empty());
    EXPECT_TRUE(m.mediaAdmissions().empty());
}

}  // namespace
}  // namespace tarvello
