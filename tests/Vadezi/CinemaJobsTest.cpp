/*
 * Runs cinema upmix and package jobs through a JobManager inside a ManagerHarness and checks their
 * end state, notes, files on disk and the manager's bookkeeping. Usually a test enqueues a job,
 * waits until it is terminal and running() is back at zero, and then looks at the job and its
 * folder. One group skips the run and calls finishVadeziJob directly with a ticket. Hooks on the
 * manager choose the road: locateVadeziMixer the tool or the built-in engine, dcpBackend the
 * package builder, jobRunner a runner that does nothing. The language override outlives a single
 * call, so tests that compare English text set it first and clear it at their end.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <atomic>
#include <fstream>
#include <limits>
#include <map>
#include <thread>

#include <QtCore/QCryptographicHash>
#include <QtCore/QFile>

#include "JobManager/ManagerFixtures.h"
#include "Media/WavTestFixtures.h"
#include "LocalIntelligence/TinyModel.h"
#include "Platform/Errors/Cancellation.h"
#include "Platform/Localization/Localization.h"
#include "Tarvello/Inserts/InsertsStore.h"
#include "Tarvello/Media/LocalIntelligence/LocalIntelligenceRuntime.h"
#include "Tarvello/Vadezi/DCP/ToolchainDCPBackend.h"
#include "Tarvello/Vadezi/DCP/VadeziDCPToolchain.h"
#include "Tarvello/Vadezi/VadeziMixerToolRunner.h"
#include "Vadezi/VadeziMixerProgrammes.h"
#include "VadeziMixer/Engine/VadeziUpmixError.h"
#include "VadeziMixer/Export/VadeziPublishedOutput.h"
#include "support/DCPPlanFixture.h"
#include "support/MediaFixtures.h"
#include "support/NoteKeys.h"
#include "support/OpeningTrace.h"
#include "support/TempDir.h"
#include "support/TestRoles.h"

namespace tarvello {
namespace {

namespace fs = std::filesystem;
using testing::ManagerHarness;
using testing::runUntil;
using testing::settle;

// The base configuration: 5.1 gives six channel files, and parametric analysis leaves the job's
// progress unscaled. Tests that need something else copy it and change single fields.
const VadeziUpmixConfiguration trailerFiveOne{VadeziLayout::fiveOne, VadeziUpmixStyle::cinematic, false,
                                              VadeziLoudnessMode::trailer, VadeziAnalysisQuality::parametric};

// Runs a finish to its end.
QCoro::Task<bool> ranToEnd(QCoro::Task<> finish) {
    // The finish yields no value; returning true after it gives the awaiting test a result, and an
    // exception thrown by the finish still comes through.
    co_await std::move(finish);
    co_return true;
}

// Keyed by file name, so comparing two of these maps checks names and contents together, whatever
// order the directories list their entries in.
std::map<std::string, std::string> digestsOf(const fs::path& folder) {
    std::map<std::string, std::string> digests;
    for (const auto& entry : fs::directory_iterator(folder)) {
        QFile file(QString::fromStdString(entry.path().string()));
        // An entry that cannot be opened is left out, so it shows up in a comparison as a missing
        // name.
        if (!file.open(QIODevice::ReadOnly)) continue;
        digests[entry.path().filename().string()] =
            QCryptographicHash::hash(file.readAll(), QCryptographicHash::Sha256).toHex().toStdString();
    }
    return digests;
}

// A missing folder and an empty one both give an empty list, so a check for emptiness accepts
// either. The names are sorted because directory iteration has no fixed order.
std::vector<std::string> entriesOf(const fs::path& folder) {
    std::vector<std::string> names;
    if (!fs::exists(folder)) return names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Enqueues one upmix of the shared loud programme into `destination` and waits until it ended.
JobPtr upmixToEnd(ManagerHarness& h, const fs::path& destination, VadeziUpmixConfiguration configuration) {
    // This await ends once the job is enqueued; the render itself is waited for below.
    JobPtr job = testing::await(h.manager->enqueueVadeziUpmix(testing::MixerProgrammes::shared().at48, destination,
                                                              configuration, std::nullopt));
    // Both conditions are needed: a job can be terminal while its work still holds a slot, as a
    // cancelled one is right after cancel(). A timeout is recorded as a failure but the job is
    // still returned, so the caller's own state check reports too.
    EXPECT_TRUE(runUntil([&] { return job->state().isTerminal() && h.manager->running() == 0; },
                         std::chrono::seconds(120)));
    return job;
}

// The tool goes first and fills byTool; the engine's round then compares its digests against it.
// Swapping the order would compare against an empty map.
TEST(CinemaJobs, UpmixRunsToDoneAndBothEnginesWriteTheSameFiles) {
    setLanguageOverride("en");
    std::map<std::string, std::string> byTool;
    for (const bool withTool : {true, false}) {
        ManagerHarness h;
        if (withTool) {
            ASSERT_TRUE(VadeziMixerToolRunner::locateTool()) << "the render tool is built beside the tests";
        } else {
            // A locator that finds nothing makes the job render with the in-process engine.
            h.manager->locateVadeziMixer = [] { return std::optional<fs::path>(); };
        }
        // Collects the jobs themselves rather than a count, so the check below proves both that
        // the call came once and that it was for this job.
        std::vector<JobPtr> finished;
        h.manager->onJobFinished = [&](const JobPtr& job) { finished.push_back(job); };
        const fs::path destination = h.dir / "Out";
        fs::create_directories(destination);
        JobPtr job = upmixToEnd(h, destination, trailerFiveOne);
        ASSERT_EQ(job->state(), JobState::done()) << job->state().reason;
        // The folder is named after the source's stem, a dash and the layout; the job's display
        // name is the same text.
        const fs::path folder = destination / "Trailer A \u2014 5.1 Vadezi Upmix";
        EXPECT_EQ(job->displayName(), folder.filename().string());
        EXPECT_EQ(job->producedURL(), folder);
        // Committed: the folder is the user's now and never taken back.
        EXPECT_FALSE(VadeziPublishedOutput::recordedIdentity(folder));
        const auto files = entriesOf(folder);
        EXPECT_EQ(std::count_if(files.begin(), files.end(), [](const std::string& n) { return n.ends_with(".wav"); }), 6);
        // Six channel files and one more that is not a .wav.
        EXPECT_EQ(files.size(), 7u);
        const auto& notes = job->notes();
        // An assertion that ends the test, because the lines below index the notes. Their order is
        // part of what is checked: source, style, measured level, level change.
        ASSERT_EQ(notes.size(), 4u);
        EXPECT_EQ(notes[0], "Source: Trailer A.wav");
        EXPECT_EQ(notes[1], localizedFormat("vadezi.job.note.style", {localized("vadezi.style.cinematic")}));
        EXPECT_TRUE(notes[2].starts_with("Leq(m): ")) << notes[2];
        EXPECT_TRUE(notes[3].starts_with("Turned down by -")) << notes[3];
        EXPECT_EQ(finished, std::vector<JobPtr>{job});
        // A demand left here would go on taking up the budget for jobs that come later.
        EXPECT_TRUE(h.manager->runningDemands().empty());
        auto digests = digestsOf(folder);
        if (withTool) {
            byTool = digests;
        } else {
            // Equal maps mean the same file names and the same SHA-256 of each file, so the two
            // roads must agree byte for byte.
            EXPECT_EQ(digests, byTool) << "the in-process engine writes what the tool writes";
        }
    }
    setLanguageOverride("");
}

// Two ways to stop a running render: cancel it and keep the job in the list, or cancel it and
// remove it at once. Neither may leave anything in the destination.
TEST(CinemaJobs, CancellingOrDiscardingMidRenderLeavesNoFolder) {
    for (const bool discard : {false, true}) {
        ManagerHarness h;
        const fs::path destination = h.dir / "Out";
        fs::create_directories(destination);
        int finished = 0;
        h.manager->onJobFinished = [&](const JobPtr&) { ++finished; };
        JobPtr job = testing::await(h.manager->enqueueVadeziUpmix(testing::MixerProgrammes::shared().at48, destination,
                                                                  trailerFiveOne, std::nullopt));
        // Waiting for progress above 0.05 makes sure the cancellation meets a render under way and
        // not a job still in the queue.
        ASSERT_TRUE(runUntil([&] { return job->state().kind == JobState::Case::running && job->state().progress > 0.05; },
                             std::chrono::seconds(60)));
        h.manager->cancel(job);
        // The state changes within cancel() itself, before the render has stopped. That is why the
        // test waits for running() separately further down.
        EXPECT_EQ(job->state(), JobState::cancelled());
        // Taken while the job is still held; it lets the kept job be looked at below without
        // adding another owner.
        std::weak_ptr<Job> weak = job;
        if (discard) {
            h.manager->remove(job);
            // Drops the test's own reference as well, so the end of the render has to cope with a
            // job nobody here holds any more.
            job.reset();
        }
        ASSERT_TRUE(runUntil([&] { return h.manager->running() == 0; }, std::chrono::seconds(60))) << discard;
        settle();
        EXPECT_TRUE(entriesOf(destination).empty()) << discard;
        // A discarded job is not announced as finished; a kept one is announced exactly once,
        // although both cancel() and the end of the render touch it.
        EXPECT_EQ(finished, discard ? 0 : 1);
        if (!discard) {
            // The render's late end must not replace the cancelled state with done or failed.
            EXPECT_EQ(weak.lock()->state(), JobState::cancelled());
        }
        EXPECT_TRUE(h.manager->runningDemands().empty());
    }
}

// Checks what enqueueing alone decides: names, notes, the configuration carried by the job and the
// hold on the output access. Then it checks that a refused enqueue leaves all of that as it was.
TEST(CinemaJobs, UpmixEntryNamesNotesAndRefusal) {
    setLanguageOverride("en");
    ManagerHarness h;
    h.manager->jobRunner = [](const JobPtr&) {};  // admitted jobs stay running untouched
    // Two dots in the name: only the last extension goes, so the job is called after "Mix.final".
    const fs::path source = h.dir / "Mix.final.wav";
    testing::writeSineWav(source, 48000, 2, 4800, -20, 440);
    auto contour = trailerFiveOne;
    contour.layout = VadeziLayout::sevenOne;
    contour.style = VadeziUpmixStyle::natural;
    contour.leqMContourEnabled = true;
    // Opened before enqueueing, so that the job can take a hold on it; retainedJobs below counts
    // such holds.
    const std::string access = h.manager->openTemporaryOutputAccess(h.dir.path(), false);
    JobPtr job = testing::await(h.manager->enqueueVadeziUpmix(source, h.dir.path(), contour, access));
    EXPECT_EQ(job->displayName(), "Mix.final \u2014 7.1 Vadezi Upmix");
    EXPECT_EQ(job->outputURL(), h.dir / "Mix.final \u2014 7.1 Vadezi Upmix");
    // Nothing is rendered here, so the notes are those known at enqueueing. The contour has a line
    // of its own only when it is on.
    EXPECT_EQ(job->notes(), (std::vector<std::string>{"Source: Mix.final.wav", "Style: Natural", "Leq(m) contour on"}));
    EXPECT_EQ(job->vadeziUpmix(), contour);
    EXPECT_EQ(h.manager->jobs(), std::vector<JobPtr>{job});
    EXPECT_TRUE(h.manager->mediaAdmissions().empty());
    // The admission's hold went, the job's stays.
    EXPECT_EQ(h.manager->temporaryOutputAccesses().at(access).retainedJobs, 1);

    JobPtr plain = testing::await(h.manager->enqueueVadeziUpmix(source, h.dir.path(), trailerFiveOne, std::nullopt));
    // Source and style alone, as this configuration has the contour off.
    EXPECT_EQ(plain->notes().size(), 2u);

    // An active chain is not rendered into the upmix, and the job says so; a bypassed one is no chain.
    InsertsConfig chain;
    // The chain is enabled and its one slot has a component, so the bypass flag alone decides
    // whether it counts as active.
    chain.enabled = true;
    chain.slots = {AudioEffectSlotConfig::emptySlot()};
    chain.slots[0].component = AudioUnitID{1, 2, 3};
    chain.slots[0].name = "Gain";
    for (const bool bypassed : {false, true}) {
        chain.slots[0].bypassed = bypassed;
        // The reader captures the chain by value, so each round reads the bypass flag set just
        // before it.
        installPersistedInsertsReader([chain] { return chain; });
        JobPtr treated = testing::await(h.manager->enqueueVadeziUpmix(source, h.dir.path(), trailerFiveOne, std::nullopt));
        // Taken out again as soon as the job is enqueued, so the chain does not reach later
        // enqueues. The note must therefore already have been decided by then.
        installPersistedInsertsReader({});
        const auto& notes = treated->notes();
        EXPECT_EQ(std::count(notes.begin(), notes.end(),
                             "The insert chain is not applied: the upmix is rendered from the untreated file"),
                  bypassed ? 0 : 1);
    }

    // Refused: nothing is listed, no admission is left.
    const auto before = h.manager->activeJobCount();
    // The stop is requested before the call, so the refusal comes at admission and not from a
    // render that was interrupted.
    std::stop_source stop;
    stop.request_stop();
    EXPECT_THROW(testing::await(h.manager->enqueueVadeziUpmix(source, h.dir.path(), trailerFiveOne, access, stop.get_token())),
                 CancellationError);
    // A second reason for refusal, with no stop token involved; it ends in the same
    // CancellationError.
    h.manager->setAAFTerminationRequested(true);
    EXPECT_THROW(testing::await(h.manager->enqueueVadeziUpmix(source, h.dir.path(), trailerFiveOne, access)), CancellationError);
    // The four from above: the one with the contour, the plain one and the two with a chain.
    // Neither refused call added a fifth.
    EXPECT_EQ(h.manager->jobs().size(), 4u);
    EXPECT_TRUE(h.manager->mediaAdmissions().empty());
    EXPECT_EQ(h.manager->activeJobCount(), before);
    // Still the first job's hold alone. Both refused calls were given the same access, so a hold
    // they failed to give back would make this 2 or 3.
    EXPECT_EQ(h.manager->temporaryOutputAccesses().at(access).retainedJobs, 1);
    setLanguageOverride("");
}

// In adaptive mode the first 0.18 of the bar belongs to the analysis and the render fills the
// rest: 0.18 + 0.82 * 0.5 = 0.59. In parametric mode the render's progress passes through
// unchanged.
TEST(CinemaJobs, ProgressScalingOfTheAdaptiveMode) {
    auto adaptive = trailerFiveOne;
    adaptive.analysisQuality = VadeziAnalysisQuality::adaptive;
    struct Case {
        // A pointer to one of the two configurations above, which outlive the table.
        const VadeziUpmixConfiguration* configuration;
        double in, out;
    };
    for (const Case& c : {Case{&adaptive, 0, 0.18}, Case{&adaptive, 0.5, 0.59}, Case{&adaptive, 1, 1},
                          Case{&trailerFiveOne, 0.5, 0.5}, Case{&trailerFiveOne, 1, 1}})
        EXPECT_NEAR(JobManager::scaleVadeziProgress(*c.configuration, c.in), c.out, 1e-12) << c.in;
}

// The analysis answers but has no timeline to give. The upmix must still be delivered, with one
// note saying that it fell back.
TEST(CinemaJobs, AdaptiveJobWithoutEvidenceRendersWithTheFallbackNote) {
    setLanguageOverride("en");
    ManagerHarness h;
    h.manager->locateVadeziMixer = [] { return std::optional<fs::path>(); };
    auto adaptive = trailerFiveOne;
    adaptive.analysisQuality = VadeziAnalysisQuality::adaptive;
    // Atomic because the hook may be called away from the test's thread.
    std::atomic<int> asked = 0;
    h.manager->vadeziAdaptiveEvidence = [&](const fs::path&, const std::function<void(double, VadeziUpmixPhase)>& progress,
                                            std::stop_token) {
        // Reports the end of the analysis share, the same 0.18 at which the scaled render progress
        // starts.
        progress(0.18, VadeziUpmixPhase::analyzing);
        ++asked;
        // An empty optional means no evidence, which is not an error: the job goes on without a
        // timeline.
        return std::optional<VadeziSemanticTimeline>();
    };
    const fs::path destination = h.dir / "Out";
    fs::create_directories(destination);
    JobPtr job = upmixToEnd(h, destination, adaptive);
    EXPECT_EQ(job->state(), JobState::done()) << job->state().reason;
    // Asked exactly once: an empty answer is taken as it is and not tried again.
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(std::count(job->notes().begin(), job->notes().end(), localized("vadezi.job.note.adaptiveFallback")), 1);
    setLanguageOverride("");
}

// The same road as the test before, but with a runtime reading small model files written by the
// test, so a timeline does come back and the fallback note must be absent.
TEST(CinemaJobs, AdaptiveJobTakesTheModelRuntimesTimeline) {
    setLanguageOverride("en");
    ManagerHarness h;
    h.manager->locateVadeziMixer = [] { return std::optional<fs::path>(); };
    const fs::path resources = h.dir / "Model";
    testing::writeTinyModelResources(resources);
    LocalIntelligenceRuntime runtime(resources);
    // The manager's own evidence function, kept so that the hook below can wrap it and watch what
    // passes through.
    const JobManager::AdaptiveEvidence real = JobManager::adaptiveEvidenceOf(runtime);
    std::atomic<bool> gotTimeline = false;
    std::vector<double> fractions;
    h.manager->vadeziAdaptiveEvidence = [&](const fs::path& source,
                                            const std::function<void(double, VadeziUpmixPhase)>& progress,
                                            std::stop_token stop) {
        // Each report is recorded and then passed on, so the job sees the same progress as it
        // would without the wrapper.
        auto timeline = real(source, [&](double x, VadeziUpmixPhase phase) {
            fractions.push_back(x);
            progress(x, phase);
        }, stop);
        gotTimeline = timeline.has_value();
        return timeline;
    };
    auto adaptive = trailerFiveOne;
    adaptive.analysisQuality = VadeziAnalysisQuality::adaptive;
    const fs::path destination = h.dir / "Out";
    fs::create_directories(destination);
    JobPtr job = upmixToEnd(h, destination, adaptive);
    EXPECT_EQ(job->state(), JobState::done()) << job->state().reason;
    EXPECT_TRUE(gotTimeline);
    ASSERT_FALSE(fractions.empty());
    // The analysis must end exactly where the render's scaled progress begins, or the bar would
    // jump or run backwards between the two.
    EXPECT_DOUBLE_EQ(fractions.back(), 0.18);
    EXPECT_EQ(std::count(job->notes().begin(), job->notes().end(), localized("vadezi.job.note.adaptiveFallback")), 0);
    setLanguageOverride("");
}

// The finish alone, from a ticket: end states, notes and what stays on disk.
TEST(CinemaJobs, FinishDecidesEndStatesAndTheFoldersFate) {
    setLanguageOverride("en");
    // One way for a job to end: what happens before the finish is called, and what state, folder
    // and notes must be there afterwards.
    struct Case {
        const char* name;
        // A function and not a ready exception, so each row can make its own when its turn comes.
        std::function<std::exception_ptr()> error;  // null: success
        bool cancelledMeanwhile;
        bool discarded;
        bool deleteFolder;
        std::optional<JobState> expected;  // none for a discarded job
        bool folderStays;
        bool cleanupNote;
    };
    // Wraps an error the way a failed removal does: the original cause, a second error saying why
    // the folder could not be removed, and a path. The result is again a function, so it fits the
    // table's error column.
    const auto cleanupOf = [](std::exception_ptr original) {
        return [original] {
            return std::make_exception_ptr(VadeziPublishedOutput::CleanupFailure(
                original, std::make_exception_ptr(std::runtime_error("busy")), "/x"));
        };
    };
    // The folder's fate follows from what the finish is given. After an error it is handed no
    // folder, so the one on disk stays. After a success it is handed the folder and takes it away
    // if the job was cancelled or discarded meanwhile. A cleanup failure ends as its original
    // cause would, cancelled or failed, with the cleanup note added.
    const std::vector<Case> cases{
        {"success", nullptr, false, false, false, JobState::done(), true, false},
        {"folder gone", nullptr, false, false, true, JobState::failed(localized("error.outputEmpty")), false, false},
        {"cancelled meanwhile", nullptr, true, false, false, JobState::cancelled(), false, false},
        {"discarded", nullptr, true, true, false, std::nullopt, false, false},
        {"task cancellation", [] { return std::make_exception_ptr(CancellationError()); }, false, false, false,
         JobState::cancelled(), true, false},
        {"upmix cancelled", [] { return std::make_exception_ptr(VadeziUpmixError::cancelled()); }, false, false, false,
         JobState::cancelled(), true, false},
        {"tools cancelled", [] { return std::make_exception_ptr(VadeziDCPProcessError::cancelled()); }, false, false,
         false, JobState::cancelled(), true, false},
        {"cleanup after cancel", cleanupOf(std::make_exception_ptr(VadeziUpmixError::cancelled())), false, false, false,
         JobState::cancelled(), true, true},
        {"cleanup after failure", cleanupOf(std::make_exception_ptr(VadeziUpmixError::notStereo(6))), false, false,
         false, JobState::failed(describeError(cleanupOf(std::make_exception_ptr(VadeziUpmixError::notStereo(6)))())),
         true, true},
        {"failure", [] { return std::make_exception_ptr(VadeziUpmixError::notStereo(6)); }, false, false, false,
         JobState::failed(VadeziUpmixError::notStereo(6).localizedDescription()), true, false},
    };
    for (const Case& c : cases) {
        ManagerHarness h;
        JobManager& m = *h.manager;
        int finished = 0;
        m.onJobFinished = [&](const JobPtr&) { ++finished; };
        // Admitted jobs count as running but nothing works on them, so the finish called below is
        // the only one.
        m.jobRunner = [](const JobPtr&) {};
        const fs::path folder = h.dir / "Mix \u2014 5.1 Vadezi Upmix";
        JobSpec spec;
        spec.sourceAudioURL = h.dir / "Mix.wav";
        spec.vadeziUpmix = trailerFiveOne;
        spec.outputURL = folder;
        JobPtr job = h.job(spec);
        // Gives the job a memory demand without any estimate. Booking it lets the check for zero
        // memory at the end prove that the finish gave it back.
        job->setPreparedProfile(JobManager::vadeziUpmixProfile(1ull << 30));
        h.append({job});
        m.pumpQueue();  // booked as running through the test runner
        ASSERT_EQ(m.running(), 1) << c.name;
        // The runner above started no task, so the job gets a stop source of its own for cancel()
        // to work with.
        job->setTask(std::make_shared<std::stop_source>());
        fs::create_directories(folder);
        testing::writeText(folder / "L.wav", "RIFF");
        // Records the folder as the job's own work. The finish clears that record on delivery, and
        // the last checks read it.
        VadeziPublishedOutput::adopt(folder);
        std::exception_ptr error = c.error ? c.error() : nullptr;
        // A render that failed has produced nothing to point to, so this is set for the rows
        // without an error alone.
        if (!error) job->setProducedURL(folder);
        if (c.deleteFolder) fs::remove_all(folder);
        // The cancellation falls between the end of the render and its finish: the folder is
        // complete, yet it must not be delivered.
        if (c.cancelledMeanwhile) m.cancel(job);
        // The ticket copies the job's id, so it stays usable after the job pointer is reset just
        // below.
        const VadeziTicket ticket{job->id(), std::nullopt};
        if (c.discarded) {
            m.remove(job);
            // From here the job is null. The finish has to give back the slot and the memory with
            // nothing but the ticket.
            job.reset();
        }
        // The folder's level as the upmix hands it to the finish.
        std::function<void(Job&)> level;
        // The folder is captured by value. The action is set for rows without an error, but of
        // those only the delivered one may end up with the level note.
        if (!error) level = [folder](Job& ended) { JobManager::noteVadeziLoudness(ended, folder, -20.5, 0); };
        testing::await(ranToEnd(m.finishVadeziJob(job, ticket, error, error != nullptr,
                                                  error ? std::nullopt : std::optional<fs::path>(folder),
                                                  level)));
        EXPECT_EQ(m.running(), 0) << c.name;
        EXPECT_TRUE(m.runningDemands().empty()) << c.name;
        // The slot, the demand and the memory are checked for every row, as a leak on any one
        // ending would hold up later jobs.
        EXPECT_EQ(m.resourceUsage().memoryBytes, 0u) << c.name;
        EXPECT_EQ(fs::exists(folder), c.folderStays) << c.name;
        EXPECT_EQ(finished, c.discarded ? 0 : 1) << c.name;
        // A discarded job has no state or notes left to look at; its row ends with the checks
        // above.
        if (!job) continue;
        EXPECT_EQ(job->state(), *c.expected) << c.name;
        EXPECT_EQ(std::count(job->notes().begin(), job->notes().end(), localized("vadezi.error.cleanup")),
                  c.cleanupNote ? 1 : 0)
            << c.name;
        // Only a folder that is delivered states its level.
        EXPECT_EQ(testing::notesOf(job->notes(), "vadezi.job.note.leqM"), c.expected == JobState::done() ? 1 : 0)
            << c.name;
        // Done gives the folder to the user; a failure that left it keeps its record.
        if (c.expected == JobState::done()) {
            EXPECT_FALSE(VadeziPublishedOutput::recordedIdentity(folder)) << c.name;
        }
        VadeziPublishedOutput::removeIfOwned(folder);
    }
    setLanguageOverride("");
}

// The job is listed but never admitted, so no slot was booked for it. The finish must not take the
// count below zero, and it must still give the job its end state.
TEST(CinemaJobs, FinishWithNothingRunningKeepsTheCountAtZero) {
    ManagerHarness h;
    JobSpec spec;
    spec.sourceAudioURL = h.dir / "gone.wav";
    spec.vadeziUpmix = trailerFiveOne;
    spec.outputURL = h.dir / "out";
    JobPtr job = h.job(spec);
    h.append({job});
    // An error without a text: the source check names the missing file.
    testing::await(ranToEnd(h.manager->finishVadeziJob(job, {job->id(), std::nullopt},
                                                       std::make_exception_ptr(std::runtime_error("")), true,
                                                       std::nullopt)));
    EXPECT_EQ(h.manager->running(), 0);
    EXPECT_EQ(job->state().kind, JobState::Case::failed);
    // The exception's text is empty, so the reason has to come from elsewhere, and it must name
    // the file so the user can tell which source is meant.
    EXPECT_NE(job->state().reason.find("gone.wav"), std::string::npos) << job->state().reason;
}

// Builds a folder named after the plan, or waits for the cancellation.
class FolderBackend : public DCPEssenceBackend {
public:
    // Set before the job is enqueued; run() reads it once, after its first report.
    bool waitsForCancel = false;
    // Written while the build runs and read by the test afterwards.
    std::atomic<bool> sawCancel = false;
    fs::path run(const DCPAuthoringPlan& plan, const DCPProgress& progress,
                 const DCPCancellationProbe& isCancelled) override {
        // The cancelling case waits for this value, so it must be reported before the wait for the
        // cancellation begins.
        progress(0.5);
        if (waitsForCancel) {
            // Gives up after 20 seconds, so a cancellation that never arrives fails the test
            // instead of hanging it.
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            while (!isCancelled() && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            // Tells the two ways out of the loop apart: after a timeout this is false, although
            // the same cancelled error is thrown.
            sawCancel = isCancelled();
            throw VadeziDCPProcessError::cancelled();
        }
        // The folder's name must be the composition's text, because the job's output path is built
        // from the same text.
        const fs::path package = plan.destination / plan.composition.string();
        fs::create_directories(package);
        testing::writeText(package / "ASSETMAP.xml", "<AssetMap/>");
        return package;
    }
};

// Takes a package job through its three endings: built, no backend to build with, and cancelled
// half way.
TEST(CinemaJobs, PackageJobsEnqueueRunAndEnd) {
    setLanguageOverride("en");
    struct Case {
        const char* name;
        bool backend;
        bool waitsForCancel;
        JobState::Case expected;
    };
    for (const Case& c : {Case{"built", true, false, JobState::Case::done},
                          Case{"no tools", false, false, JobState::Case::failed},
                          Case{"cancelled", true, true, JobState::Case::cancelled}}) {
        ManagerHarness h;
        auto backend = std::make_shared<FolderBackend>();
        backend->waitsForCancel = c.waitsForCancel;
        // A null backend stands for tools that are not installed; the job must then fail with a
        // reason saying so.
        h.manager->dcpBackend = [&]() -> std::shared_ptr<DCPEssenceBackend> {
            if (c.backend) return backend;
            return nullptr;
        };
        int finished = 0;
        h.manager->onJobFinished = [&](const JobPtr&) { ++finished; };
        const fs::path picture = h.dir / "picture.mov";
        testing::writeText(picture, "moov");
        DCPAuthoringPlan plan = testing::dcpPlanOf(picture, {h.dir / "L.wav", h.dir / "R.wav"}, h.dir.path());
        plan.compatibility = DCPCompatibility::maximumCompatibility;
        // Chosen so that the booked memory can be told from that of a smaller picture below.
        plan.composition.resolution = DCPResolution::fourK;
        JobPtr job = h.manager->enqueueDCPJob(plan, picture, h.dir / "L.wav", std::nullopt);
        EXPECT_EQ(job->notes(), std::vector<std::string>{"Digital cinema package, 5.1 sound, Maximum compatibility"});
        EXPECT_EQ(job->displayName(), plan.composition.string());
        EXPECT_EQ(job->outputURL(), h.dir / plan.composition.string());
        ASSERT_EQ(h.manager->jobs(), std::vector<JobPtr>{job});
        // A 4K package books its per-worker memory at the 4K figure.
        ASSERT_TRUE(job->preparedProfile());
        // The number of workers may differ between machines, so the booked profile is compared
        // with the 4K profile for 1 to 32 workers, and one match is enough.
        bool fourK = false;
        for (std::int64_t workers = 1; workers <= 32; ++workers)
            fourK = fourK || JobManager::dcpProfile(workers, true) == *job->preparedProfile();
        EXPECT_TRUE(fourK);
        if (c.waitsForCancel) {
            // The backend has reported 0.5 and is now polling, so the cancellation arrives while
            // the build is under way.
            ASSERT_TRUE(runUntil([&] { return job->state().progress >= 0.5; }));
            h.manager->cancel(job);
        }
        // Waits for the finish call as well as the free slot, since the checks below need the
        // job's final state.
        ASSERT_TRUE(runUntil([&] { return finished == 1 && h.manager->running() == 0; })) << c.name;
        EXPECT_EQ(job->state().kind, c.expected) << c.name << " " << job->state().reason;
        if (!c.backend) {
            EXPECT_EQ(job->state().reason, localized("vadezi.dcp.error.backendUnavailable"));
        }
        if (c.waitsForCancel) {
            // Proves that the cancellation reached the backend's probe and did not merely change
            // the state shown in the list.
            EXPECT_TRUE(backend->sawCancel);
        }
        // Only the built case leaves a folder. The cancelled backend throws before creating one,
        // and without a backend nothing is started.
        EXPECT_EQ(fs::exists(h.dir / plan.composition.string()), c.expected == JobState::Case::done) << c.name;
        EXPECT_TRUE(h.manager->runningDemands().empty());
    }
    setLanguageOverride("");
}

// Float words that hold no sound (two of 1e30 and a NaN) are silenced by
// the upmix and counted in the note every other road gives; its written files
// are those of the same programme without them.
// The shared programme's 4 s as stereo 32-bit float words, in the host's order.
std::vector<float> programmeWords(const fs::path& folder) {
    // The programme goes through a headerless file, so its bytes can be read straight into floats
    // without parsing a container.
    const fs::path raw = folder / "programme.f32";
    const auto made = testing::runTool({testing::ffmpegTool().string(), "-v", "error", "-y", "-i",
                                        testing::MixerProgrammes::shared().at48.string(), "-ac", "2", "-ar", "48000",
                                        "-f", "f32le", raw.string()});
    EXPECT_EQ(made.exitCode, 0) << made.output;
    // Four bytes a word. If the conversion wrote no file the size is taken as 0, so the count
    // below fails with a message instead of file_size throwing.
    std::vector<float> words(std::size_t(fs::exists(raw) ? fs::file_size(raw) / 4 : 0));
    std::ifstream in(raw, std::ios::binary);
    in.read(reinterpret_cast<char*>(words.data()), std::streamsize(words.size() * 4));
    // 48000 frames * 4 seconds * 2 channels = 384000 words. This cannot be an ASSERT because the
    // function returns a value, so callers that index the words check the size again.
    EXPECT_EQ(words.size(), 48000u * 8);
    return words;
}

// The shared programme as a stereo float WAV, two of its words 1e30 and one
// a NaN where spoiled.
void writeProgrammeFloatWav(const fs::path& file, bool spoiled) {
    // The function returns void so that it can use ASSERT; callers wrap it in
    // ASSERT_NO_FATAL_FAILURE to stop as well.
    std::vector<float> words = programmeWords(file.parent_path());
    ASSERT_EQ(words.size(), 48000u * 8);
    if (spoiled) {
        const std::size_t count = words.size();
        // With 384000 words these are 128000, 192001 and 256000: three different frames, two in
        // the left channel and one in the right. The values 1e30 are finite and must be counted
        // just as the NaN is.
        for (const auto& [at, x] : {std::pair{count / 3, 1e30f}, {count / 2 + 1, -1e30f}, {2 * count / 3, std::nanf("")}})
            words[at] = x;
    }
    testing::Bytes bytes;
    const auto* begin = reinterpret_cast<const std::uint8_t*>(words.data());
    bytes.raw(testing::ByteVector(begin, begin + words.size() * 4));
    // Format tag 3 is IEEE float in a WAV header; then come two channels, 48000 Hz and 32 bits a
    // word.
    testing::writeBytes(file, testing::wavFile({testing::riffChunk("fmt ", testing::fmtBody(3, 2, 48000, 32)),
                                                testing::riffChunk("data", bytes)}));
}

// Upmixes the same programme with and without the three spoiled words, then compares the results
// channel by channel. Both the note and the sound have to be right.
TEST(CinemaJobs, AnUpmixSilencesAndCountsWordsThatHoldNoSound) {
    setLanguageOverride("en");
    ManagerHarness h;
    std::map<std::string, std::vector<std::string>> notes;
    std::map<std::string, fs::path> folders;
    for (const char* name : {"Clean", "Spoiled"}) {
        const fs::path source = h.dir / (std::string(name) + ".wav");
        ASSERT_NO_FATAL_FAILURE(writeProgrammeFloatWav(source, std::string(name) == "Spoiled"));
        const fs::path destination = h.dir / name;
        fs::create_directories(destination);
        JobPtr job = testing::await(h.manager->enqueueVadeziUpmix(source, destination, trailerFiveOne, std::nullopt));
        ASSERT_TRUE(runUntil([&] { return job->state().isTerminal() && h.manager->running() == 0; },
                             std::chrono::seconds(120)));
        ASSERT_EQ(job->state(), JobState::done()) << job->state().reason;
        notes[name] = job->notes();
        ASSERT_TRUE(job->producedURL());
        folders[name] = *job->producedURL();
    }
    // The whole sentence with the count 3 in it, so a note with a wrong count does not match.
    const std::string replaced = localizedFormat("hint.job.nonFiniteSamplesReplaced", {std::int64_t(3)});
    EXPECT_NE(std::find(notes["Spoiled"].begin(), notes["Spoiled"].end(), replaced), notes["Spoiled"].end())
        << ::testing::PrintToString(notes["Spoiled"]);
    // Matches the text whatever its count, so a note speaking of 0 replaced samples would fail
    // here too.
    for (const auto& note : notes["Clean"]) EXPECT_FALSE(testing::isTextOf(note, "hint.job.nonFiniteSamplesReplaced"));
    int measured = 0;
    for (const auto& entry : fs::directory_iterator(folders["Clean"])) {
        if (entry.path().extension() != ".wav" || entry.path().filename().string().find("_LFE") != std::string::npos)
            continue;
        std::string spoiledName = entry.path().filename().string();
        // Output names begin with the source's stem, so exchanging it gives the other folder's
        // file for the same channel.
        spoiledName.replace(0, std::string("Clean").size(), "Spoiled");
        SCOPED_TRACE(spoiledName);
        const auto clean = testing::ffmpegLoudness(entry.path());
        const auto spoiled = testing::ffmpegLoudness(folders["Spoiled"] / spoiledName);
        ASSERT_TRUE(clean && spoiled);
        // Three silent samples among 384000 barely move the integrated loudness, whereas a word of
        // 1e30 let through would swamp it.
        EXPECT_NEAR(spoiled->integratedLUFS, clean->integratedLUFS, 0.05);
        // One sample made silent is a step of its own, never a word of 1e30.
        EXPECT_LT(spoiled->truePeakDBTP, clean->truePeakDBTP + 1.0);
        // Counted so that the test cannot pass by comparing nothing; five is the six channels
        // without the LFE.
        ++measured;
    }
    EXPECT_GE(measured, 5);
    setLanguageOverride("");
}

// An upmix of UPMIX_SOURCE into UPMIX_OUT, through the tool or the engine
// (UPMIX_ROAD); tells how it ended and whether its note counts three
// replaced samples.
TARVELLO_TEST_ROLE(UpmixOpeningsRoad) {
    // Runs in a child process of its own, so the trace holds the openings of this one upmix and
    // not those of the test around it.
    setLanguageOverride("en");
    ManagerHarness h;
    if (std::string(std::getenv("UPMIX_ROAD")) == "engine")
        h.manager->locateVadeziMixer = [] { return std::optional<fs::path>(); };
    JobPtr job = testing::await(h.manager->enqueueVadeziUpmix(std::getenv("UPMIX_SOURCE"), std::getenv("UPMIX_OUT"),
                                                              trailerFiveOne, std::nullopt));
    // A timeout ends with code 2 and no report, so the parent sees it both as a missing answer and
    // as a wrong exit code.
    if (!runUntil([&] { return job->state().isTerminal() && h.manager->running() == 0; }, std::chrono::seconds(120)))
        return 2;
    const std::string replaced = localizedFormat("hint.job.nonFiniteSamplesReplaced", {std::int64_t(3)});
    const auto notes = job->notes();
    const bool counted = std::find(notes.begin(), notes.end(), replaced) != notes.end();
    // Three answers: a failure with its reason, a finished job whose note counts three, and a
    // finished job without that note.
    testing::report(job->state() != JobState::done() ? "failed " + job->state().reason
                                                     : counted ? "counted" : "uncounted");
    return 0;
}

// The upmix asks the source's facts for the words it reads as silence, by
// the tool and the engine alike, and reads it no more to count them: it is
// opened twice for the job's estimate, once for its facts and twice by the
// mix (its memory check, its reading), where a read of its own made 6.
TEST(CinemaJobs, AnUpmixTakesItsCountOfWordsThatHoldNoSoundFromTheSourcesFacts) {
    testing::TempDir dir;
    const fs::path source = dir / "Spoiled.wav";
    ASSERT_NO_FATAL_FAILURE(writeProgrammeFloatWav(source, true));
    // Both roads are held to the same number, 2 + 1 + 2 = 5, so neither may open the source once
    // more on its own.
    for (const auto& [road, opens] : {std::pair{"tool", 5}, std::pair{"engine", 5}}) {
        SCOPED_TRACE(road);
        const fs::path out = dir / road;
        fs::create_directories(out);
        const fs::path trace = dir / (std::string(road) + ".trace");
        std::map<std::string, std::string> environment{
            {"UPMIX_SOURCE", source.string()}, {"UPMIX_OUT", out.string()}, {"UPMIX_ROAD", road}};
        const auto tracer = testing::openingTracer(trace, environment);
        testing::RoleProcess child("UpmixOpeningsRoad", environment, tracer);
        EXPECT_EQ(child.readReport(std::chrono::seconds(180)), "counted");
        EXPECT_EQ(child.finish(std::chrono::seconds(60)), 0);
        // Read after the child has exited, when no further opening can be added to the trace.
        EXPECT_EQ(testing::opensOf(trace, source), opens);
    }
}

// The count the facts give is the count of the words the mix reads in every
// float format, 64-bit words and big-endian ones among them.
TEST(CinemaJobs, AnUpmixCountsWordsThatHoldNoSoundInEveryFloatFormat) {
    // The engine does all the rows here. The spoiled programme is written once as raw words and
    // then wrapped in each container.
    setLanguageOverride("en");
    ManagerHarness h;
    h.manager->locateVadeziMixer = [] { return std::optional<fs::path>(); };
    const fs::path raw = h.dir / "spoiled.f32";
    {
        // The block closes the stream at its end, so all the words are on disk before the first
        // conversion reads the file.
        std::vector<float> words = programmeWords(h.dir.path());
        ASSERT_EQ(words.size(), 48000u * 8);
        // An infinity, a finite but absurd value and a NaN: one of each kind. They lie in both
        // channels, and the last one is in the final frame, so a count that stops short of the end
        // misses it.
        words[1000] = std::numeric_limits<float>::infinity();
        words[40001] = -1e20f;
        words[words.size() - 2] = std::nanf("");
        std::ofstream out(raw, std::ios::binary);
        out.write(reinterpret_cast<const char*>(words.data()), std::streamsize(words.size() * sizeof(float)));
    }
    const auto convert = [&](const fs::path& file, std::vector<std::string> output) {
        // The raw file has no header, so its format, rate and channels must stand before the
        // input. The row's own options come after it and describe the output.
        std::vector<std::string> arguments{"-v", "error", "-y", "-f", "f32le", "-ar", "48000", "-ac", "2",
                                           "-i", raw.string()};
        arguments.insert(arguments.end(), output.begin(), output.end());
        arguments.push_back(file.string());
        ASSERT_TRUE(testing::runFFmpeg(arguments)) << file;
    };
    struct Row {
        const char* name;
        std::vector<std::string> output;
        std::int64_t counted;
    };
    // The containers differ in word size, byte order and header, but all store the same values:
    // widening a float to 64 bits keeps an infinity, a NaN and -1e20 as they are. So the count is
    // 3 in every row.
    const Row rows[] = {
        {"f32.wav", {"-c:a", "pcm_f32le"}, 3},
        {"f64.wav", {"-c:a", "pcm_f64le"}, 3},
        {"f32.rf64.wav", {"-c:a", "pcm_f32le", "-rf64", "always"}, 3},
        {"f64.w64", {"-c:a", "pcm_f64le", "-f", "w64"}, 3},
        {"f32be.aifc", {"-c:a", "pcm_f32be", "-f", "aiff"}, 3},
        {"f64be.caf", {"-c:a", "pcm_f64be", "-f", "caf"}, 3},
        {"f32le.caf", {"-c:a", "pcm_f32le", "-f", "caf"}, 3},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const fs::path source = h.dir / row.name;
        ASSERT_NO_FATAL_FAILURE(convert(source, row.output));
        const fs::path destination = h.dir / (std::string(row.name) + ".out");
        fs::create_directories(destination);
        JobPtr job = testing::await(h.manager->enqueueVadeziUpmix(source, destination, trailerFiveOne, std::nullopt));
        ASSERT_TRUE(runUntil([&] { return job->state().isTerminal() && h.manager->running() == 0; },
                             std::chrono::seconds(120)));
        ASSERT_EQ(job->state(), JobState::done()) << job->state().reason;
        const std::string replaced = localizedFormat("hint.job.nonFiniteSamplesReplaced", {row.counted});
        const auto notes = job->notes();
        EXPECT_NE(std::find(notes.begin(), notes.end(), replaced), notes.end()) << ::testing::PrintToString(notes);
    }
    setLanguageOverride("");
}

// A copy cut short of its header, inside a frame or at one's end, is upmixed
// in the whole frames it holds, by the tool and by the built-in engine, as a
// whole file of those frames is, and the job says what the header promised,
// as every other road does; a whole file takes no such note.
TEST(CinemaJobs, AnUpmixOfACutCopyDeliversItsWholeFrames) {
    // Writes the programme in several formats, cuts bytes off the end without touching the header,
    // and compares the upmix with that of a whole file of the same length.
    setLanguageOverride("en");
    ManagerHarness h;
    const fs::path programme = testing::MixerProgrammes::shared().at48;
    // For PCM sound ffprobe's duration_ts counts in units of one sample, so it is the number of
    // frames. A failed probe gives -1, which matches no expected length.
    const auto framesOf = [](const fs::path& file) -> std::int64_t {
        const auto probe = testing::runTool({testing::ffprobeTool().string(), "-v", "error", "-select_streams", "a:0",
                                             "-show_entries", "stream=duration_ts", "-of", "csv=p=0", file.string()});
        return probe.exitCode == 0 ? std::stoll(probe.output) : -1;
    };
    const std::int64_t whole = framesOf(programme);
    ASSERT_GT(whole, 48000);
    struct Row {
        const char* name;
        std::vector<std::string> writer;  // what writes the whole file from the programme; {} the file's name last
        int blockAlign;
        int cutBytes;  // taken off the end: whole frames, and part of one where not a multiple
    };
    const std::string ffmpeg = testing::ffmpegTool().string();
    // For example 3 * 8 + 4 takes three frames and half of a fourth, while 3 * 8 ends exactly at a
    // frame's end. The last row takes nothing off and must carry no note.
    const std::vector<Row> rows{
        {"f32.wav", {ffmpeg, "-c:a", "pcm_f32le"}, 8, 3 * 8 + 4},
        {"sox.f32.wav", {"/usr/bin/sox", "-R", "-e", "floating-point", "-b", "32"}, 8, 3 * 8},
        {"f64.wav", {ffmpeg, "-c:a", "pcm_f64le"}, 16, 3 * 16 + 12},
        {"s16.wav", {ffmpeg, "-c:a", "pcm_s16le"}, 4, 3 * 4 + 2},
        {"sox.s24.wav", {"/usr/bin/sox", "-R", "-b", "24"}, 6, 3 * 6},
        {"f32.rf64.wav", {ffmpeg, "-c:a", "pcm_f32le", "-rf64", "always"}, 8, 3 * 8 + 4},
        {"f32.w64", {ffmpeg, "-c:a", "pcm_f32le", "-f", "w64"}, 8, 3 * 8 + 4},
        {"f32.aifc", {ffmpeg, "-c:a", "pcm_f32be", "-f", "aiff"}, 8, 3 * 8 + 4},
        {"whole.f32.wav", {ffmpeg, "-c:a", "pcm_f32le"}, 8, 0},
    };
    const auto upmix = [&](const fs::path& source, bool withTool) {
        // Set on each call and not once, because all the upmixes share one manager and the
        // reference runs switch it to the engine in between.
        if (withTool) h.manager->locateVadeziMixer = [] { return VadeziMixerToolRunner::locateTool(); };
        else h.manager->locateVadeziMixer = [] { return std::optional<fs::path>(); };
        // The source's name and the road are both part of the folder, so no two runs write to the
        // same place.
        const fs::path destination = h.dir / (source.filename().string() + (withTool ? ".tool" : ".engine"));
        fs::create_directories(destination);
        // No loudness correction: a level found for the whole would move every channel by a shorter file's.
        auto plain = trailerFiveOne;
        plain.vadeziLoudness = VadeziLoudnessMode::off;
        JobPtr job = testing::await(h.manager->enqueueVadeziUpmix(source, destination, plain, std::nullopt));
        EXPECT_TRUE(runUntil([&] { return job->state().isTerminal() && h.manager->running() == 0; },
                             std::chrono::seconds(120)));
        return job;
    };
    // ffmpeg's ebur128 integrated loudness in full, where its summary rounds to a tenth.
    const auto loudnessOf = [](const fs::path& file) -> std::optional<double> {
        // The filter prints the integrated loudness again and again as the file goes by; the last
        // value printed covers the whole file, hence the search from the end.
        const auto run = testing::runTool({testing::ffmpegTool().string(), "-hide_banner", "-nostats", "-i",
                                           file.string(), "-af",
                                           "ebur128=metadata=1,ametadata=mode=print:key=lavfi.r128.I", "-f", "null", "-"});
        const auto at = run.output.rfind("lavfi.r128.I=");
        if (run.exitCode != 0 || at == std::string::npos) return std::nullopt;
        return std::stod(run.output.substr(at + std::string("lavfi.r128.I=").size()));
    };
    // The channels' loudness by their suffix, LFE left out.
    const auto channelsOf = [&](const fs::path& folder) {
        std::map<std::string, std::pair<double, std::int64_t>> channels;
        for (const auto& entry : fs::directory_iterator(folder)) {
            const std::string name = entry.path().filename().string();
            if (entry.path().extension() != ".wav" || name.find("_LFE") != std::string::npos) continue;
            const auto loudness = loudnessOf(entry.path());
            EXPECT_TRUE(loudness) << name;
            // The key is the part from the last underscore on, which leaves out the source's name,
            // so files made from "Cut ..." and "Whole ..." meet under the same key.
            channels[name.substr(name.rfind('_'))] = {loudness.value_or(0.0), framesOf(entry.path())};
        }
        return channels;
    };
    ASSERT_TRUE(VadeziMixerToolRunner::locateTool());
    // What a whole file of the same frames upmixes to: the upmix's figures
    // move a little with the programme's length, so the cut is measured
    // beside a whole file that ends where its whole frames do.
    std::map<std::int64_t, std::map<std::string, std::pair<double, std::int64_t>>> wholeOf;
    // Keeps one reference for each length, as several rows end at the same frame: the rows cut by
    // a part of a frame all hold the whole length less 4. References into a std::map stay valid
    // while others are added.
    const auto referenceOf = [&](std::int64_t frames) -> const std::map<std::string, std::pair<double, std::int64_t>>& {
        if (!wholeOf.count(frames)) {
            const fs::path trimmed = h.dir / ("Whole " + std::to_string(frames) + ".wav");
            // Keeps the samples from 0 up to but not including the given one, so exactly that many
            // frames remain.
            const auto made = testing::runTool({ffmpeg, "-v", "error", "-y", "-i", programme.string(), "-af",
                                                "atrim=end_sample=" + std::to_string(frames), "-c:a", "pcm_f32le",
                                                trimmed.string()});
            EXPECT_EQ(made.exitCode, 0) << made.output;
            // References are made by the engine, so a row that runs through the tool is compared
            // across both roads as well.
            JobPtr reference = upmix(trimmed, false);
            EXPECT_EQ(reference->state(), JobState::done()) << reference->state().reason;
            // Without a folder the map stays empty, and the comparison of sizes further down fails
            // instead of reading a missing path.
            wholeOf[frames] = reference->producedURL() ? channelsOf(*reference->producedURL())
                                                       : std::map<std::string, std::pair<double, std::int64_t>>{};
        }
        return wholeOf[frames];
    };
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const Row& row = rows[i];
        // Even rows go through the tool and odd ones through the engine, which covers both roads
        // without running each row twice.
        const bool withTool = i % 2 == 0;
        SCOPED_TRACE(std::string(row.name) + (withTool ? " by the tool" : " by the engine"));
        const fs::path written = h.dir / (std::string("whole.") + row.name);
        std::vector<std::string> argv = row.writer;
        if (argv.front() == ffmpeg) {
            // Right behind the program's name, so the input comes before the row's codec options,
            // which then apply to the output.
            argv.insert(argv.begin() + 1, {"-v", "error", "-y", "-i", programme.string()});
        } else {
            // Behind the program and its -R, and before the format options, which sox applies to
            // the file that follows them: the output.
            argv.insert(argv.begin() + 2, programme.string());
        }
        argv.push_back(written.string());
        const auto made = testing::runTool(argv);
        ASSERT_EQ(made.exitCode, 0) << made.output;
        const fs::path cut = h.dir / ("Cut " + std::string(row.name));
        fs::copy_file(written, cut);
        // Shortens the file alone. The header keeps the length it was written with, and so
        // promises more than is there.
        fs::resize_file(cut, fs::file_size(written) - std::uintmax_t(row.cutBytes));
        // A frame cut in two is lost as a whole. Taking 28 bytes from 8-byte frames costs 3 frames
        // and the broken fourth, so 4; taking 24 bytes costs 3.
        const std::int64_t held = whole - row.cutBytes / row.blockAlign - (row.cutBytes % row.blockAlign ? 1 : 0);

        JobPtr job = upmix(cut, withTool);
        ASSERT_EQ(job->state(), JobState::done()) << job->state().reason;
        const auto notes = job->notes();
        const bool told = std::any_of(notes.begin(), notes.end(), [&](const std::string& note) {
            return testing::isTextOf(note, "hint.job.sourceShorterThanHeader") &&
                   note.find(cut.filename().string()) != std::string::npos;
        });
        // Checked in both directions: a cut file must have the note with its own name in it, and
        // the whole file must not.
        EXPECT_EQ(told, row.cutBytes > 0) << ::testing::PrintToString(notes);
        const auto channels = channelsOf(*job->producedURL());
        const auto& uncut = referenceOf(held);
        // The six channels of 5.1 without the LFE.
        ASSERT_EQ(channels.size(), 5u);
        ASSERT_EQ(channels.size(), uncut.size());
        for (const auto& [suffix, measured] : channels) {
            SCOPED_TRACE(suffix);
            ASSERT_TRUE(uncut.count(suffix));
            EXPECT_EQ(uncut.at(suffix).second, held);
            // The length must match to the frame: neither padded to what the header promised nor
            // shortened further.
            EXPECT_EQ(measured.second, held);
            EXPECT_NEAR(measured.first, uncut.at(suffix).first, 0.05);
        }
    }
    setLanguageOverride("");
}

// A sound the drop refuses, handed to an upmix or to a package as one of its
// channels, ends the job in the drop's words naming it, where the upmix made
// a folder of it and the package was built; nothing is left.
TEST(CinemaJobs, ASoundTheDropRefusesEndsTheJobInItsWords) {
    // Gives the same bad file to both kinds of job. Each must fail with the refusal's text and the
    // file's name, and leave nothing behind.
    setLanguageOverride("en");
    ManagerHarness h;
    // A float WAV whose words lie in the other byte order.
    testing::Bytes data;
    // Two seconds of a plain sine, its right channel inverted. The sound itself is fine; only the
    // order of its bytes is wrong.
    for (std::int64_t i = 0; i < 2 * 48000; ++i) {
        const float x = float(0.3 * std::sin(double(i) * 0.0576));
        // Written big-endian into a RIFF file, whose words are little-endian, so a reader that
        // trusts the header gets numbers that are no sound.
        data.be32(std::bit_cast<std::uint32_t>(x)).be32(std::bit_cast<std::uint32_t>(-x));
    }
    const fs::path swapped = h.dir / "Swapped.wav";
    testing::writeBytes(swapped, testing::wavFile({testing::riffChunk("fmt ", testing::fmtBody(3, 2, 48000, 32)),
                                                   testing::riffChunk("data", data)}));
    // Both jobs go through the same check: failed, with this very text whatever its arguments, and
    // naming the file.
    const auto refusedByName = [&](const JobPtr& job) {
        EXPECT_EQ(job->state().kind, JobState::Case::failed);
        EXPECT_TRUE(testing::isTextOf(job->state().reason, "error.floatWordsHoldNoSound")) << job->state().reason;
        EXPECT_NE(job->state().reason.find("Swapped.wav"), std::string::npos) << job->state().reason;
    };
    {
        const fs::path destination = h.dir / "Out";
        fs::create_directories(destination);
        JobPtr job = testing::await(h.manager->enqueueVadeziUpmix(swapped, destination, trailerFiveOne, std::nullopt));
        ASSERT_TRUE(runUntil([&] { return job->state().isTerminal() && h.manager->running() == 0; },
                             std::chrono::seconds(120)));
        refusedByName(job);
        EXPECT_TRUE(entriesOf(destination).empty()) << ::testing::PrintToString(entriesOf(destination));
    }
    {
        // This backend builds a folder from any plan without opening the sound, so a failure here
        // has to come from the job's own check of the files.
        auto backend = std::make_shared<FolderBackend>();
        h.manager->dcpBackend = [&]() -> std::shared_ptr<DCPEssenceBackend> { return backend; };
        const fs::path picture = h.dir / "picture.mov";
        testing::writeText(picture, "moov");
        // The bad file is the second channel and not the one given to enqueueDCPJob as the source,
        // so checking that source alone would let it through.
        const DCPAuthoringPlan plan = testing::dcpPlanOf(picture, {h.dir / "L.wav", swapped}, h.dir.path());
        JobPtr job = h.manager->enqueueDCPJob(plan, picture, h.dir / "L.wav", std::nullopt);
        ASSERT_TRUE(runUntil([&] { return job->state().isTerminal() && h.manager->running() == 0; },
                             std::chrono::seconds(120)));
        refusedByName(job);
        // The backend would have created this folder, so its absence shows that the refusal came
        // before the build.
        EXPECT_FALSE(fs::exists(h.dir / plan.composition.string()));
    }
    setLanguageOverride("");
}

}  // namespace
}  // namespace tarvello
