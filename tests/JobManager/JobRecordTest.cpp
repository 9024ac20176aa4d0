/*
 * Checks how job records react to end states, how recovery descriptors are derived from a job's
 * fields, when the progress gate lets a value through, and when a new job carries an order to
 * rename its source. Most job tests build a JobSpec, turn it into a job through ManagerHarness and
 * read the result back from the job, the manager or the recovery store. Jobs and manager share the
 * harness's store, so a descriptor registered by a test is the one a job's state change can
 * remove. The gate tests need no harness: they drive a gate by a clock variable that the test
 * moves by hand.
 */
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "support/DCPPlanFixture.h"
#include "JobSystem/RecoveryFixtures.h"
#include "Tarvello/Jobs/Manager/ProgressGate.h"
#include "JobManager/ManagerFixtures.h"
#include "Platform/Localization/Localization.h"
#include "Tarvello/Media/Export/AudioListWorkFolder.h"
#include "Tarvello/NameShift/NameShiftActivation.h"
#include "support/NameShiftFixtures.h"

namespace tarvello {
namespace {

namespace fs = std::filesystem;
using testing::ManagerHarness;

// Asks the store afresh through reconcile() at each call, so the ids show what is held at that
// moment, in the order of the descriptors.
std::vector<std::string> storedIds(JobRecoveryStore& store) {
    std::vector<std::string> ids;
    for (const auto& descriptor : store.reconcile().descriptors) ids.push_back(descriptor.id);
    return ids;
}

// Registers in two steps, since the commit takes what the preparation staged. The ASSERT macros
// need a void function and leave only this helper, so a test goes on after a failure in here.
void registerDescriptor(JobRecoveryStore& store, const JobRecoveryDescriptor& descriptor) {
    auto staged = store.prepareMediaRegistration({descriptor});
    ASSERT_TRUE(staged);
    ASSERT_TRUE(store.commitMediaRegistration(*staged));
}

TEST(JobRecord, EndStatesGiveUpRecoveryProtectionByKind) {
    ManagerHarness h;
    // A media job: its descriptor goes, its scope owner is let go, a record owner stays.
    auto scope = std::make_shared<RecoveryScopeOwner>(std::vector<std::shared_ptr<SecurityScopedAccess>>{});
    // The test keeps its own reference to this owner, so it can compare the job's owner with it
    // after the end state and give the same one to the export below.
    auto record = std::make_shared<JobRecoveryRecordOwner>("record", h.store, nullptr, [] {});
    JobSpec spec;
    spec.sourceAudioURL = h.dir / "a.wav";
    spec.outputURL = h.dir / "a out.wav";
    spec.recoveryScopeOwner = scope;
    spec.recoveryRecordOwner = record;
    // The spec is moved, not copied: a copy left in the test would hold the scope owner too, and
    // the expiry check below could not pass.
    auto media = h.job(std::move(spec));
    registerDescriptor(*h.store, *h.manager->makeRecoveryDescriptor(*media, false));
    // Once the local pointer is reset, the job holds the last strong reference. The weak pointer
    // then expires exactly when the job lets go.
    std::weak_ptr<RecoveryScopeOwner> scopeSeen = scope;
    scope.reset();
    int phaseChanges = 0;
    QObject::connect(media.get(), &Job::listPhaseChanged, [&] { ++phaseChanges; });
    media->setState(JobState::failed("broken"));
    EXPECT_EQ(media->listPhase(), JobListPhase::failed);
    EXPECT_TRUE(storedIds(*h.store).empty());
    EXPECT_TRUE(scopeSeen.expired());
    EXPECT_EQ(media->recoveryRecordOwner(), record);
    EXPECT_EQ(phaseChanges, 1);

    // An AAF export: both owners go, the stored list is not touched.
    auto other = h.audioJob(h.dir / "b.wav");
    // Gives the store one entry that belongs to another job. If the export's end touched the list,
    // this id would be missing from the last check.
    registerDescriptor(*h.store, *h.manager->makeRecoveryDescriptor(*other, false));
    JobSpec exportSpec;
    exportSpec.aafExport = AAFExportJobPayload::decode(testing::aafPayloadJSON(h.dir / makeUUIDString(), {"/media/a.wav"}));
    exportSpec.outputURL = h.dir / "Reel.aaf";
    exportSpec.recoveryRecordOwner = record;
    auto exported = h.job(exportSpec);
    exported->setState(JobState::done());
    EXPECT_EQ(exported->recoveryRecordOwner(), nullptr);
    EXPECT_EQ(storedIds(*h.store), std::vector<std::string>{other->id()});
}

// Separates the two halves of setState: signals go out when the state differs from the last one,
// while the effects of an end state run at each call.
TEST(JobRecord, EqualStatesNotifyOnceButRunTheirEffectsAgain) {
    ManagerHarness h;
    auto job = h.audioJob(h.dir / "a.wav");
    int stateChanges = 0, phaseChanges = 0;
    QObject::connect(job.get(), &Job::stateChanged, [&] { ++stateChanges; });
    QObject::connect(job.get(), &Job::listPhaseChanged, [&] { ++phaseChanges; });
    job->setState(JobState::running(0.5));
    job->setState(JobState::running(0.5));
    EXPECT_EQ(stateChanges, 1);
    EXPECT_EQ(phaseChanges, 1);

    job->setState(JobState::cancelled());
    // Registered after the job was already cancelled, so the first cancellation cannot have
    // removed it. Only effects of the second, equal state can empty the store.
    registerDescriptor(*h.store, *h.manager->makeRecoveryDescriptor(*job, false));
    job->setState(JobState::cancelled());  // no notice, but the descriptor goes again
    // Two notices in all: one for the first running(0.5), one for the first cancelled(). Both
    // repeats stay silent.
    EXPECT_EQ(stateChanges, 2);
    EXPECT_TRUE(storedIds(*h.store).empty());
}

TEST(JobRecord, InputsAndOutputKind) {
    ManagerHarness h;
    JobSpec dcp;
    dcp.dcpPlan = testing::dcpPlanOf("/p/picture.mov", {"/p/L.wav", "/p/R.wav"});
    dcp.duckSpeechTrackURLs = {"/p/speech.wav"};
    dcp.additionalTrackURLs = {"/p/stem.wav"};
    // The speech track used for ducking is not among the inputs; the plan's picture and sound
    // files and the additional track are.
    EXPECT_EQ(h.job(dcp)->inputURLs(), (std::set<fs::path>{"/p/picture.mov", "/p/L.wav", "/p/R.wav", "/p/stem.wav"}));

    JobSpec exported;
    exported.aafExport = AAFExportJobPayload::decode(testing::aafPayloadJSON(h.dir / makeUUIDString(), {"/media/a.wav"}));
    exported.sourceAudioURL = "/media/b.wav";
    auto exportJob = h.job(exported);
    ASSERT_TRUE(exportJob->aafInputURLs());
    // For an export the payload's media and the spec's own source audio end up in one set, and
    // inputURLs() gives the same set as aafInputURLs().
    EXPECT_EQ(exportJob->inputURLs(), *exportJob->aafInputURLs());
    EXPECT_TRUE(exportJob->inputURLs().contains("/media/a.wav"));
    EXPECT_TRUE(exportJob->inputURLs().contains("/media/b.wav"));
    EXPECT_TRUE(exportJob->isNonVideoOutput());

    const std::pair<ExtractAudioVariant, bool> variants[] = {{ExtractAudioVariant::toAudioList, false},
                                                              {ExtractAudioVariant::formatOnly, true}};
    for (const auto& [variant, nonVideo] : variants) {
        JobSpec spec;
        spec.extractVariant = variant;
        EXPECT_EQ(h.job(spec)->isNonVideoOutput(), nonVideo);
    }
}

// Shows which field decides when several are set. Sources alone choose between pair, picture and
// audio; the later cases add one field at a time to find what overrides that choice.
TEST(JobRecord, RecoveryDescriptorFamiliesAndDuckIndices) {
    ManagerHarness h;
    using Family = JobRecoveryDescriptor::Family;
    VadeziUpmixConfiguration upmix{};
    struct Case {
        const char* name;
        JobSpec spec;
        std::optional<Family> family;
    };
    auto spec = [](std::optional<fs::path> video, std::optional<fs::path> audio) {
        JobSpec made;
        made.sourceVideoURL = std::move(video);
        made.sourceAudioURL = std::move(audio);
        made.outputURL = "/out/x.mov";
        return made;
    };
    std::vector<Case> cases;
    cases.push_back({"pair", spec("/v.mov", "/a.wav"), Family::replaceAudio});
    cases.push_back({"picture", spec("/v.mov", std::nullopt), Family::videoConvert});
    cases.push_back({"audio", spec(std::nullopt, "/a.wav"), Family::audioExport});
    cases.push_back({"nothing", spec(std::nullopt, std::nullopt), std::nullopt});
    auto extraction = spec("/v.mov", std::nullopt);
    extraction.isAudioExtraction = true;
    cases.push_back({"extraction", extraction, Family::audioExtraction});
    auto cinema = spec("/v.mov", "/a.wav");
    // Picture and audio alone would give replaceAudio, as in the first case; the upmix
    // configuration takes precedence.
    cinema.vadeziUpmix = upmix;
    cases.push_back({"cinema", cinema, Family::vadeziUpmix});
    // Copied from the cinema case, so it still carries the upmix. The expected family shows that
    // the export payload ranks above it.
    auto exported = cinema;
    exported.aafExport = AAFExportJobPayload::decode(testing::aafPayloadJSON(h.dir / makeUUIDString(), {}));
    cases.push_back({"export", exported, Family::aafProjectExport});
    // A DCP plan or a shared group id suppresses the descriptor altogether, although both jobs
    // have the picture and audio of a plain pair.
    auto dcp = spec("/v.mov", "/a.wav");
    dcp.dcpPlan = testing::dcpPlanOf("/v.mov", {});
    cases.push_back({"dcp", dcp, std::nullopt});
    auto grouped = spec("/v.mov", "/a.wav");
    grouped.sharedStackSumGroupID = "group";
    cases.push_back({"group member", grouped, std::nullopt});
    for (auto& c : cases) {
        // The temporary job pointer lives until the end of the full expression, so the reference
        // handed to the manager stays valid during the call.
        const auto descriptor = h.manager->makeRecoveryDescriptor(*h.job(c.spec), false);
        EXPECT_EQ(descriptor.has_value(), c.family.has_value()) << c.name;
        if (descriptor && c.family) {
            EXPECT_EQ(descriptor->family, *c.family) << c.name;
        }
    }

    auto ducked = spec(std::nullopt, "/a.wav");
    ducked.additionalTrackURLs = {"/t0.wav", "/t1.wav", "/t2.wav"};
    // Indices point into the additional tracks and follow their order, not the order given here:
    // t2 and t0 become {0, 2}. A path that is no additional track is dropped.
    ducked.duckSpeechTrackURLs = {"/t2.wav", "/t0.wav", "/elsewhere.wav"};
    const auto descriptor = h.manager->makeRecoveryDescriptor(*h.job(ducked), false);
    ASSERT_TRUE(descriptor);
    EXPECT_EQ(descriptor->duckSpeechTrackIndices, (std::vector<std::int64_t>{0, 2}));
    EXPECT_FALSE(descriptor->sourceAudio->bookmark);
    EXPECT_EQ(h.manager->makeRecoveryDescriptor(*h.job(spec(std::nullopt, "/a.wav")), false)->duckSpeechTrackIndices,
              std::vector<std::int64_t>{});
}

TEST(ProgressGate, AdmitsRisesOfOnePercentAndEveryEnd) {
    double now = 100;
    ProgressGate gate([&] { return now; });
    EXPECT_TRUE(gate.admit(0.0));
    EXPECT_TRUE(gate.admit(0.5));
    // The rise is measured from the last admitted value: 0.5078125 is under 0.01 above 0.5 and is
    // refused, while 0.515625 is about 0.016 above it and passes. A falling value is refused too.
    EXPECT_FALSE(gate.admit(0.5078125));
    EXPECT_TRUE(gate.admit(0.515625));
    EXPECT_FALSE(gate.admit(0.3));
    // The clock moves first, so a last sign of 101 can come only from the refused NaN call.
    now = 101;
    EXPECT_FALSE(gate.admit(std::numeric_limits<double>::quiet_NaN()));
    EXPECT_EQ(gate.snapshot().phase, JobWatchdogPhase::rendering);
    EXPECT_EQ(gate.snapshot().lastSign, 101);  // a sign of life all the same
    EXPECT_TRUE(gate.admit(0.996));
    EXPECT_FALSE(gate.admit(0.997));
    EXPECT_EQ(gate.snapshot().phase, JobWatchdogPhase::finalizing);
    // The end is exempt from the step rule: 1.0 is just 0.004 above 0.996, and the second 1.0 is
    // no rise at all, yet both pass.
    EXPECT_TRUE(gate.admit(1.0));
    EXPECT_TRUE(gate.admit(1.0));
    gate.beginValidating();
    EXPECT_EQ(gate.watchdogReading().phase, JobWatchdogPhase::validating);
    // Half of the second half lies at 0.5 + 0.5 / 2 = 0.75.
    EXPECT_DOUBLE_EQ(ProgressGate::secondHalf(0.5), 0.75);
    EXPECT_DOUBLE_EQ(ProgressGate::withFlag(0.5, true), 0.55);
    EXPECT_DOUBLE_EQ(ProgressGate::withFlag(0.5, false), 0.5);
}

TEST(ProgressGate, OutputGrowthAndNewDatesAreSignsOfLife) {
    double now = 10;
    ProgressGate gate([&] { return now; });
    const auto date = std::chrono::system_clock::time_point(std::chrono::seconds(1000));
    const auto later = date + std::chrono::seconds(1);
    struct Step {
        std::int64_t size;
        ProgressGate::Modification modification;
        bool alive;
    } steps[] = {
        {-1, std::nullopt, false},  // unreadable on a fresh gate
        {0, date, true},            // a new empty file
        {0, date, false},           // nothing changed
        {0, later, true},           // touched
        {4096, later, true},        // grew
        {10, date, true},           // shrank with another date
    };
    // The steps share one gate, so their order matters: each is judged against what the earlier
    // ones left. The clock advances before each call, so lastSign equals now only if that very
    // call counted as a sign of life.
    for (const auto& step : steps) {
        now += 1;
        gate.noteOutputActivity(step.size, step.modification);
        EXPECT_EQ(gate.snapshot().lastSign == now, step.alive) << step.size;
    }
}

}  // namespace
}  // namespace tarvello

namespace tarvello {
namespace {

// With renaming of sources in effect, a new audio-only job carries the order
// to rename its source and says so; other jobs do not.
TEST(JobRecord, AudioOnlyJobsCarryTheSourceRenameOrder) {
    ManagerHarness h;
    NameShiftRules rules;
    rules.suffix = "_v2";
    rules.correctSpelling = false;
    const fs::path audio = h.dir / "Mix.wav";
    DCPAuthoringPlan dcp;
    struct Case {
        const char* what;
        std::function<void(JobSpec&)> change;
        bool renamesSources;
        bool ordered;
    };
    const Case cases[] = {
        {"audio only", [](JobSpec&) {}, true, true},
        {"scope without sources", [](JobSpec&) {}, false, false},
        {"with a picture", [&](JobSpec& s) { s.sourceVideoURL = h.dir / "Spot.mov"; }, true, false},
        {"a copy", [](JobSpec& s) { s.isAudioCopy = true; }, true, false},
        {"a package", [&](JobSpec& s) { s.dcpPlan = dcp; }, true, false},
        {"keeps its name", [](JobSpec& s) { s.keepsSourceName = true; }, true, false},
        {"a work file", [](JobSpec& s) { s.sourceAudioURL = audioListWorkFolder() / makeUUIDString() / "Stem.wav"; },
         true, false},
    };
    for (const auto& c : cases) {
        // Must exist before the job is made, because the rename order is taken when the job is
        // constructed. It ends with the iteration, so one case's setting does not reach the next.
        testing::ScopedActivation activation(NameShiftActivation::Snapshot{rules, c.renamesSources});
        JobSpec spec;
        spec.sourceAudioURL = audio;
        spec.outputURL = h.dir / "Out.wav";
        spec.nameShiftDate = testing::localTime(2024, 3, 11);
        spec.nameShiftSequence = 4;
        // Applied after the defaults, so a case can also replace one of them, as the work file
        // does with the source path.
        c.change(spec);
        const auto job = h.job(std::move(spec));
        EXPECT_EQ(job->sourceRename().has_value(), c.ordered) << c.what;
        if (!c.ordered) {
            EXPECT_FALSE(job->pendingSourceRenameNote()) << c.what;
            EXPECT_TRUE(job->notes().empty()) << c.what;
            continue;
        }
        EXPECT_EQ(job->sourceRename(), (NameShiftSourceRename{rules, testing::localTime(2024, 3, 11), 4}));
        // The suffix goes before the extension: Mix.wav becomes Mix_v2.wav.
        const std::string note = localizedFormat("nameShift.job.sourceWillRename", {std::string("Mix_v2.wav")});
        EXPECT_EQ(job->pendingSourceRenameNote(), note);
        EXPECT_EQ(job->notes(), std::vector<std::string>{note});
    }

    // Rules that leave the name as it is: the order, but nothing to announce.
    NameShiftRules idle;
    // "absent" does not occur in the file name, so applying these rules gives the same name back.
    idle.find = "absent";
    testing::ScopedActivation activation(NameShiftActivation::Snapshot{idle, true});
    const auto job = h.audioJob(audio);
    ASSERT_TRUE(job->sourceRename());
    EXPECT_FALSE(job->pendingSourceRenameNote());
    EXPECT_TRUE(job->notes().empty());
    // A job keeps its order after renaming is switched off.
    NameShiftActivation::publish(std::nullopt);
    EXPECT_TRUE(job->sourceRename());
    // A job made after the switch-off gets no order, while the earlier one still holds its own.
    EXPECT_FALSE(h.audioJob(audio)->sourceRename());
}

}  // namespace
}  // namespace tarvello
