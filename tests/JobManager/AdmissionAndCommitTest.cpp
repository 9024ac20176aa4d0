/*
 * Drives prepared jobs into a JobManager through its commit calls, and out again through
 * cancellation and reset. The commit tests build jobs, source paths, a read lease and an
 * AdmissionBox with request(), then await the commit coroutine, or start it and turn the event
 * loop where something has to happen while it is suspended. Results are read from the manager's
 * job list, queue and reserved output keys. idsReadBySqlite reads the stored descriptors from a
 * second process, so a value held just in this process's memory cannot satisfy those checks.
 * Output reservations are made before the commit where a test has to see them kept or given back.
 */
#include <fcntl.h>
#include <fstream>
#include <unistd.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/DCPPlanFixture.h"
#include "JobSystem/RecoveryFixtures.h"
#include "JobManager/ManagerFixtures.h"
#include "Platform/Localization/Localization.h"
#include "Platform/Process/ChildProcess.h"
#include "support/ScopedEnvironment.h"
#include "support/ScratchMount.h"

namespace tarvello {
namespace {

namespace fs = std::filesystem;
using testing::ManagerHarness;
using testing::runUntil;
using testing::settle;
using PathSet = JobManager::PathSet;

// The ids stored in a settings suite, read by the sqlite3 tool in its own process.
std::vector<std::string> idsReadBySqlite(const std::string& suite) {
    const fs::path file = Defaults::storageDirectory() / (suite + ".sqlite");
    testing::TempDir scratch;
    const fs::path out = scratch / "out.txt";
    // O_CLOEXEC keeps this descriptor from surviving an exec by accident; the tool is meant to get
    // the file as its standard output through the options below.
    const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ChildProcess::Options options;
    // Opened read-only, so looking at the store cannot change what the test is about to check.
    options.arguments = {"-readonly", file.string(), "SELECT value FROM kv WHERE key = 'jobs.recoveryDescriptors';"};
    options.standardOutput = fd;
    auto child = ChildProcess::launch("/usr/bin/sqlite3", options);
    ::close(fd);
    const auto exit = child->wait(std::chrono::seconds(30));
    // EXPECT and not ASSERT, since a fatal gtest assertion needs a function returning void. After
    // a failed run the reading goes on with whatever was written.
    EXPECT_TRUE(exit && *exit == (ChildProcess::Exit{false, 0}));
    std::ifstream in(out);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    std::vector<std::string> ids;
    // No row gives no output. That counts as an empty list here, because parsing empty text as
    // JSON would throw.
    if (text.find_first_not_of(" \n") == std::string::npos) return ids;
    // The stored value is a JSON object whose "d" holds the bytes as hexadecimal text; those bytes
    // are a JSON document of their own, parsed in a second pass below.
    const auto hex = nlohmann::json::parse(text).at("d").get<std::string>();
    std::string bytes;
    // Two digits make one byte: "5b5d" gives 0x5b at i = 0 and 0x5d at i = 2, which is "[]". The
    // bound i + 1 < size keeps the pair inside the text, so a single digit left over at the end is
    // ignored.
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    // An entry without an id adds an empty string, so it still shows in the count and in
    // comparisons.
    for (const auto& entry : nlohmann::json::parse(bytes)) ids.push_back(entry.value("id", std::string()));
    return ids;
}

// What one commit needs. A copy shares the lease and the admission with the original, so a test
// can release or cancel through its own copy and the commit that was given another copy is
// affected.
struct Request {
    std::vector<JobPtr> jobs;
    std::map<std::string, fs::path> paths;
    std::shared_ptr<InputReadRegistry::Lease> lease;
    AdmissionBoxPtr admission;
};

// Makes one job per name and covers all their sources with one lease and one admission. The files
// hold just the text "RIFF", enough to exist but not to be played. The jobs are not yet in the
// manager's list, and no output name is reserved; tests that need a reservation take it
// themselves.
Request request(ManagerHarness& h, const std::vector<std::string>& names) {
    Request made;
    PathSet sources;
    for (const auto& name : names) {
        const fs::path audio = h.dir / name;
        testing::writeText(audio, "RIFF");
        made.jobs.push_back(h.audioJob(audio));
        made.paths[audio.string()] = audio;
        sources.insert(audio);
    }
    made.lease = h.manager->inputReaders()->acquireLease(sources);
    made.admission = std::make_shared<AdmissionBox>(sources);
    return made;
}

// The request, the callback and the release set are taken by value because they have to live in
// the coroutine's frame while it is suspended; the manager is a bare pointer and must outlive the
// task. For toRelease, no value and an empty set mean different things: the released-lease case
// below passes an empty set to keep its reservation.
QCoro::Task<PathSet> commit(JobManager* manager, Request r, std::function<PathSet(const PathSet&)> available = {},
                            std::optional<PathSet> toRelease = std::nullopt) {
    auto task = manager->commitPreparedJobs(r.jobs, r.paths, r.lease, r.admission, std::nullopt, std::move(available), true,
                                            std::move(toRelease), {});
    co_return co_await std::move(task);
}

TEST(PreparedJobCommit, AJobIsListedOnlyOnceAnotherProcessCanReadItsDescriptor) {
    ManagerHarness h;
    auto& m = *h.manager;
    auto r = request(h, {"a.wav", "b.wav"});
    std::vector<std::string> seenWhenListed;
    // Reads the store from outside at the very moment the list stops being empty. Had the jobs
    // been announced before their descriptors were written, this would record fewer than two ids.
    m.onJobsBecameNonEmpty = [&] { seenWhenListed = idsReadBySqlite(h.suite); };
    std::vector<JobPtr> started;
    m.jobRunner = [&](const JobPtr& job) { started.push_back(job); };
    for (const auto& job : r.jobs) job->setPreparedProfile(PreparedJobProfile{});
    const auto committed = testing::await(commit(&m, r));
    EXPECT_EQ(committed, (PathSet{h.dir / "a.wav", h.dir / "b.wav"}));
    // A vector comparison, so the stored order has to be the request's order too.
    EXPECT_EQ(seenWhenListed, (std::vector<std::string>{r.jobs[0]->id(), r.jobs[1]->id()}));
    EXPECT_EQ(r.admission->jobs(), r.jobs);
    EXPECT_EQ(started.size(), 2u);  // the queue was pumped
}

TEST(PreparedJobCommit, WithdrawnSourcesAndFailedExits) {
    ManagerHarness h;
    auto& m = *h.manager;
    auto r = request(h, {"keep.wav", "gone.wav"});
    // Both outputs are reserved up front. Otherwise the missing key of the withdrawn job would
    // prove nothing, as it might never have been taken.
    for (const auto& job : r.jobs) testing::await(m.reserveOutputPath(job->outputURL(), false, {}));
    // The callback gets the request's sources and returns those still available. Leaving out
    // gone.wav withdraws the second job: it is not listed, its key is given back and its id is not
    // stored, while the first job goes through.
    const auto committed = testing::await(commit(&m, r, [&](const PathSet& sources) {
        PathSet left = sources;
        left.erase(h.dir / "gone.wav");
        return left;
    }));
    EXPECT_EQ(committed, PathSet{h.dir / "keep.wav"});
    EXPECT_EQ(m.jobs(), std::vector<JobPtr>{r.jobs[0]});
    EXPECT_FALSE(m.reservedOutputKeys().contains(r.jobs[1]->outputURL()));
    EXPECT_TRUE(m.reservedOutputKeys().contains(r.jobs[0]->outputURL()));
    EXPECT_EQ(idsReadBySqlite(h.suite), std::vector<std::string>{r.jobs[0]->id()});

    // A job without any source is withdrawn; nothing is left to commit.
    JobSpec sourceless;
    sourceless.outputURL = h.dir / "nothing.wav";
    // One job with an output but no source, hence no paths, a lease on nothing and an admission
    // over an empty set.
    Request empty{{h.job(sourceless)}, {}, m.inputReaders()->acquireLease({}), std::make_shared<AdmissionBox>(PathSet{})};
    testing::await(m.reserveOutputPath(sourceless.outputURL, false, {}));
    EXPECT_TRUE(testing::await(commit(&m, empty)).empty());
    EXPECT_FALSE(m.reservedOutputKeys().contains(sourceless.outputURL));

    // A released lease fails the commit: only the given reservations go back.
    auto released = request(h, {"late.wav"});
    testing::await(m.reserveOutputPath(released.jobs[0]->outputURL(), false, {}));
    released.lease->release();
    // The empty set says that no reservation is to be given back, so the key reserved above
    // survives the failed commit. The list still holds the one job from the first commit.
    EXPECT_TRUE(testing::await(commit(&m, released, {}, PathSet{})).empty());
    EXPECT_TRUE(m.reservedOutputKeys().contains(released.jobs[0]->outputURL()));
    EXPECT_EQ(m.jobs().size(), 1u);
}

TEST(PreparedJobCommit, WaitsForAnOpenBatchAndCancelsWhatAWithdrawnAdmissionCommitted) {
    ManagerHarness h;
    auto& m = *h.manager;
    m.profileWork = [](const Job&) { return JobManager::ProfileWork{}; };  // committed jobs stay queued
    auto r = request(h, {"a.wav"});
    h.store->beginBatch();
    // Started and not awaited: the commit waits for the batch, which this same test ends further
    // down, so awaiting it here would never get that far.
    auto outcome = testing::start(commit(&m, r));
    // Gives the commit time to go wrong; without it, the two checks below would hold merely
    // because nothing had run yet.
    settle(20);
    EXPECT_FALSE(outcome->done);
    EXPECT_TRUE(m.jobs().empty());
    h.store->endBatch();
    ASSERT_TRUE(runUntil([&] { return outcome->done; }));
    EXPECT_EQ(m.jobs().size(), 1u);

    // Cancelled after staging: the jobs appear, then are cancelled with the descriptors gone.
    auto late = request(h, {"b.wav"});
    bool cancelledOnCommit = false;
    QObject::connect(&m, &JobManager::jobsChanged, [&] {
        // Two jobs means the one from the first commit plus the late one. The flag is set before
        // cancel(), because cancelling may change the list and bring the signal back here.
        if (!cancelledOnCommit && m.jobs().size() == 2) {
            cancelledOnCommit = true;
            late.admission->cancel();
        }
    });
    testing::await(commit(&m, late));
    EXPECT_EQ(late.jobs[0]->state(), JobState::cancelled());
    // The id from the first commit stays, so cancelling one admission leaves the descriptors of
    // another alone.
    EXPECT_EQ(idsReadBySqlite(h.suite), std::vector<std::string>{r.jobs[0]->id()});
}

TEST(PreparedJobCommit, AnUnreadableEntryStaysAsItWasAndAStoreThatCannotBeLockedFailsVisibly) {
    ManagerHarness h;
    auto& m = *h.manager;
    // The jobs' states are set by hand below; a real run of them (their sources
    // are not sound) would fail them at its own pace and count in the tally.
    m.jobRunner = [](const JobPtr&) {};
    const std::string foreign = R"({"id":"0F0F0F0F-0000-0000-0000-000000000000","family":"fromTheFuture","x":[1,2]})";
    const std::string stored = "[" + foreign + "]";
    // Version 1 is the one whose list the commit adds to; version 2, set further down, has the
    // list put aside.
    h.defaults->set(JobRecoveryStore::versionKey, std::int64_t{1});
    h.defaults->set(JobRecoveryStore::descriptorsKey, DefaultsData{std::vector<std::uint8_t>(stored.begin(), stored.end())});
    auto r = request(h, {"a.wav"});
    EXPECT_EQ(testing::await(commit(&m, r)).size(), 1u);
    const auto data = h.defaults->data(JobRecoveryStore::descriptorsKey);
    ASSERT_TRUE(data);
    const std::string now(data->bytes.begin(), data->bytes.end());
    // Searched as text, so the foreign entry must survive byte for byte. Parsing it and writing it
    // out again with other spacing or key order would fail here.
    EXPECT_NE(now.find(foreign), std::string::npos) << now;

    // A list of another version is kept aside and a fresh list takes the job.
    h.defaults->set(JobRecoveryStore::versionKey, std::int64_t{2});
    auto next = request(h, {"c.wav"});
    EXPECT_EQ(testing::await(commit(&m, next)).size(), 1u);
    EXPECT_TRUE(h.defaults->storedObject(JobRecoveryStore::quarantineKey));
    // Finished by hand, like the first job below, so that the tally at the end counts the blocked
    // job's failure and nothing else.
    next.jobs[0]->setState(JobState::done());

    // A lock file that cannot be opened: nothing is written, the jobs show as
    // failed, naming the file and why.
    const auto lockFile = h.dir / ("JobRecovery" + std::string(JobRecoveryStore::lockFileSuffix));
    std::filesystem::remove(lockFile);
    // A directory cannot be opened for writing even by root, whereas withdrawn permission bits
    // would not stop root. The expected reason below names this cause.
    std::filesystem::create_directories(lockFile);
    auto blocked = request(h, {"b.wav"});
    testing::await(m.reserveOutputPath(blocked.jobs[0]->outputURL(), false, {}));
    std::vector<StapelBilanz> reports;
    // Set before the last earlier job is finished and before the blocked commit, so no report from
    // either step is missed.
    m.onStapelAbgeschlossen = [&](const StapelBilanz& tally) { reports.push_back(tally); };
    r.jobs[0]->setState(JobState::done());
    EXPECT_TRUE(testing::await(commit(&m, blocked)).empty());
    EXPECT_EQ(blocked.jobs[0]->state().kind, JobState::Case::failed);
    EXPECT_EQ(blocked.jobs[0]->state().reason,
              localizedFormat("error.job.recoveryDataUnusable", {lockFile.string(), localized("store.cause.notAFile")}));
    EXPECT_EQ(m.jobs().back(), blocked.jobs[0]);
    // The job is listed but must not be queued. Emptiness is tested first, because back() on an
    // empty queue is undefined.
    EXPECT_TRUE(m.queue().empty() || m.queue().back() != blocked.jobs[0]);
    EXPECT_FALSE(m.reservedOutputKeys().contains(blocked.jobs[0]->outputURL()));
    // Fatal, since back() on an empty vector is undefined.
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports.back().fehlgeschlagen, 1);
}

// The settings volume fills while the application's data folder has room: the
// job fails naming the settings folder and its volume, not the data folder.
TEST(PreparedJobCommit, AFullSettingsVolumeFailsTheJobNamingTheSettingsFolderAndItsVolume) {
    // The order of these locals matters, as they are destroyed from last to first: room frees the
    // filler, then the harness goes while the variable and the mount still stand, then the
    // variable is restored, and the mount goes before the folder it lies in.
    testing::TempDir dir;
    auto settings = testing::ScratchMount::make(dir / "settings", "1m");
    if (!settings) GTEST_SKIP() << "mounting a tmpfs is not permitted here";
    // Set before the harness is made, so that its settings land on the small volume; the expected
    // path below lies under it.
    testing::ScopedEnvironment config("XDG_CONFIG_HOME", settings->path().string());
    ManagerHarness h;
    // Room again before the harness removes its suite.
    struct Room {
        fs::path filler;
        ~Room() { fs::remove(filler); }
    } room{settings->path() / "filler"};
    auto& m = *h.manager;
    m.jobRunner = [](const JobPtr&) {};
    // Committed while there is room, so the store already exists and works. The failure below then
    // comes from the full volume and not from a first set-up.
    auto first = request(h, {"a.wav"});
    ASSERT_EQ(testing::await(commit(&m, first)).size(), 1u);
    ASSERT_TRUE(settings->fill());
    auto blocked = request(h, {"b.wav"});
    EXPECT_TRUE(testing::await(commit(&m, blocked)).empty());
    EXPECT_EQ(blocked.jobs[0]->state().kind, JobState::Case::failed);
    EXPECT_EQ(blocked.jobs[0]->state().reason,
              localizedFormat("error.job.recoveryStoreVolumeFull",
                              {(settings->path() / "Tarvello" / "defaults").string(), settings->path().string()}));
    first.jobs[0]->setState(JobState::done());
}

TEST(PreparedJobCommit, CancelAllOfTwoHundredWaitingJobsWritesTheStoreOnce) {
    ManagerHarness h;
    auto& m = *h.manager;
    std::vector<std::string> names;
    for (int i = 0; i < 200; ++i) names.push_back("take " + std::to_string(i) + ".wav");
    auto r = request(h, names);
    EXPECT_EQ(testing::await(commit(&m, r)).size(), 200u);
    EXPECT_EQ(idsReadBySqlite(h.suite).size(), 200u);
    // Counts changes of the descriptor list alone; other settings keys may change without
    // disturbing the test. Removing the jobs one by one would give 200 here.
    int writes = 0;
    auto token = h.defaults->observe([&](const std::string& key) {
        if (key == JobRecoveryStore::descriptorsKey) ++writes;
    });
    m.cancelAll();
    // Checked straight after cancelAll, with no turn of the event loop between, so the single
    // write has to be done when the call returns.
    EXPECT_EQ(writes, 1);
    EXPECT_TRUE(idsReadBySqlite(h.suite).empty());
    EXPECT_TRUE(m.reservedOutputPaths().empty());
}

TEST(PreparedJobCommit, SingleJobFailsWhenItsSourceIsWithdrawn) {
    ManagerHarness h;
    auto& m = *h.manager;
    auto r = request(h, {"a.wav"});
    r.admission->cancel();
    // A cancelled admission and a source the admission does not cover fail differently: the first
    // throws CancellationError, the second, below, FileOperationError. The single commit throws
    // where commitPreparedJobs returns an empty set.
    EXPECT_THROW(testing::await(m.commitSingleJob(r.jobs[0], h.dir / "a.wav", r.lease, r.admission)), CancellationError);
    auto other = request(h, {"b.wav"});
    EXPECT_THROW(testing::await(m.commitSingleJob(other.jobs[0], h.dir / "elsewhere.wav", other.lease, other.admission)),
                 FileOperationError);
}

TEST(MediaAdmission, CountsAsWorkWhileItRunsAndCanBeCancelledAsAWhole) {
    ManagerHarness h;
    auto& m = *h.manager;
    std::vector<std::int64_t> counts;
    m.onAktiveAuftraegeGeaendert = [&](std::int64_t count) { counts.push_back(count); };
    m.setAAFTerminationRequested(true);
    // While termination is requested, the admission is refused: no operation is needed, no count
    // is reported and no source is held for reading.
    EXPECT_TRUE(testing::await(m.withMediaAdmission({h.dir / "a.wav"}, {})).empty());
    EXPECT_TRUE(counts.empty());
    EXPECT_FALSE(m.inputReaders()->isReading(h.dir / "a.wav"));
    m.setAAFTerminationRequested(false);

    // The starting values are the ones the checks below reject, so an operation that never ran
    // cannot pass.
    struct Seen {
        std::int64_t countDuring = -1;
        bool readDuring = false;
        bool mayContinueAfterCancel = true;
    } seen;
    // The lambda is no coroutine itself: its body runs when it is called, and only the result
    // comes from an inner coroutine. That one captures nothing and takes the set by value, so its
    // frame refers to nothing that may be gone.
    auto operation = [&m, &h, &seen](std::function<bool()> mayContinue) -> QCoro::Task<PathSet> {
        seen.countDuring = m.activeJobCount();
        seen.readDuring = m.inputReaders()->isReading(h.dir / "a.wav");
        m.cancelAll();
        seen.mayContinueAfterCancel = mayContinue();
        return [](PathSet result) -> QCoro::Task<PathSet> { co_return result; }(PathSet{h.dir / "a.wav"});
    };
    // Cancelling does not discard the result. It turns mayContinue false, and it is up to the
    // operation to ask and stop.
    EXPECT_EQ(testing::await(m.withMediaAdmission({h.dir / "a.wav"}, operation)), PathSet{h.dir / "a.wav"});
    EXPECT_EQ(seen.countDuring, 1);
    EXPECT_TRUE(seen.readDuring);
    EXPECT_FALSE(seen.mayContinueAfterCancel);
    EXPECT_EQ(m.activeJobCount(), 0);
    EXPECT_FALSE(m.inputReaders()->isReading(h.dir / "a.wav"));
    EXPECT_EQ(counts, (std::vector<std::int64_t>{1, 0}));
}

TEST(MediaAdmission, CancellationHandlerCancelsTheJobsAlreadyCommitted) {
    ManagerHarness h;
    auto& m = *h.manager;
    auto r = request(h, {"a.wav"});
    testing::await(commit(&m, r));
    int stops = 0;
    EXPECT_TRUE(r.admission->installCancelPreparation([&] { ++stops; }));
    JobManager::handleAdmissionCancellation(r.admission, &m);
    EXPECT_EQ(stops, 1);
    // A cancelled box takes no further handler and says so by returning false, so code installing
    // one has to look at the result.
    EXPECT_FALSE(r.admission->installCancelPreparation([&] { ++stops; }));
    // The job's state is waited for, as it may change on a later turn of the event loop than the
    // handler's call.
    EXPECT_TRUE(runUntil([&] { return r.jobs[0]->state() == JobState::cancelled(); }));
}

TEST(CancelJobsReading, DotSegmentsAtOnceLinksInTheFollowUp) {
    ManagerHarness h;
    auto& m = *h.manager;
    fs::create_directories(h.dir / "media");
    testing::writeText(h.dir / "media" / "a.wav", "RIFF");
    testing::writeText(h.dir / "media" / "b.wav", "RIFF");
    fs::create_symlink(h.dir / "media" / "b.wav", h.dir / "link.wav");
    auto dotted = h.audioJob(h.dir / "media" / "a.wav");
    auto linked = h.audioJob(h.dir / "link.wav");
    // Reads b.wav, which is cancelled below, but is already done. A finished job must keep its
    // state.
    auto untouched = h.audioJob(h.dir / "media" / "b.wav");
    untouched->setState(JobState::done());
    JobSpec dcp;
    dcp.sourceVideoURL = h.dir / "other.mov";
    dcp.dcpPlan = testing::dcpPlanOf(h.dir / "media" / "a.wav", {});
    dcp.outputURL = h.dir / "dcp";
    auto dcpJob = h.job(dcp);
    h.append({dotted, linked, untouched, dcpJob});
    // The folder "x" does not exist, so this path equals media/a.wav only when ".." is resolved in
    // the text and not on disk.
    auto matching = std::make_shared<AdmissionBox>(PathSet{h.dir / "media" / "x" / ".." / "a.wav"});
    int matchingStops = 0;
    matching->installCancelPreparation([&] { ++matchingStops; });
    auto throughLink = std::make_shared<AdmissionBox>(PathSet{h.dir / "link.wav"});
    m.insertMediaAdmission("1", matching);
    m.insertMediaAdmission("2", throughLink);
    std::int64_t countBefore = m.activeJobCount();

    // The first path matches in the text once "sub/.." is dropped. The second reaches link.wav
    // only by following the symbolic link, which is left to the follow-up; hence linked and
    // throughLink are still untouched right after the call.
    m.cancelJobsReading({h.dir / "media" / "sub" / ".." / "a.wav", h.dir / "media" / "b.wav"});
    EXPECT_EQ(dotted->state(), JobState::cancelled());
    EXPECT_TRUE(matching->isCancelled());
    EXPECT_EQ(matchingStops, 1);
    EXPECT_EQ(linked->state(), JobState::waiting());
    EXPECT_FALSE(throughLink->isCancelled());
    EXPECT_EQ(untouched->state(), JobState::done());
    EXPECT_TRUE(m.inputReaders()->isReading(h.dir / "link.wav"));  // guarded until the follow-up ends

    bool sawFollowUpAdmission = false;
    // Connected after the call has returned, so the changes seen here belong to the follow-up.
    QObject::connect(&m, &JobManager::admissionsChanged, [&] {
        if (m.activeJobCount() == countBefore) sawFollowUpAdmission = true;
    });
    ASSERT_TRUE(runUntil([&] { return linked->state() == JobState::cancelled() && throughLink->isCancelled(); }));
    ASSERT_TRUE(runUntil([&] { return !m.inputReaders()->isReading(h.dir / "link.wav"); }));
    EXPECT_TRUE(sawFollowUpAdmission);
    EXPECT_EQ(dcpJob->state(), JobState::waiting());  // a DCP's files are not looked at
    EXPECT_EQ(m.mediaAdmissions().size(), 2u);        // the follow-up's own has gone
}

TEST(CancelJobsReading, NothingLeftOrNothingGivenStartsNoFollowUp) {
    ManagerHarness h;
    auto& m = *h.manager;
    auto job = h.audioJob(h.dir / "a.wav");
    h.append({job});
    m.cancelJobsReading({});
    EXPECT_EQ(job->state(), JobState::waiting());
    // The one waiting job matches by its text, so no link is left to look into and no lease is
    // held for a follow-up.
    m.cancelJobsReading({h.dir / "a.wav"});
    EXPECT_EQ(job->state(), JobState::cancelled());
    EXPECT_FALSE(m.inputReaders()->isReading(h.dir / "a.wav"));
    // Leaves time for a follow-up started by mistake to show itself.
    settle();
    EXPECT_TRUE(m.mediaAdmissions().empty());
}

TEST(JobManagerReset, CancelsEverythingAndEmptiesTheList) {
    ManagerHarness h;
    auto& m = *h.manager;
    std::vector<std::int64_t> counts;
    int inputReadFinished = 0;
    m.onAktiveAuftraegeGeaendert = [&](std::int64_t count) { counts.push_back(count); };
    m.onInputReadFinished = [&] { ++inputReadFinished; };
    m.reset();
    // Even with nothing to cancel, a reset reports the count once.
    EXPECT_EQ(counts, std::vector<std::int64_t>{0});

    JobSpec spec;
    spec.aafExport = AAFExportJobPayload::decode(testing::aafPayloadJSON(h.dir / makeUUIDString(), {}));
    spec.outputURL = h.dir / "Reel.aaf";
    auto exported = h.job(spec);
    h.append({exported, h.audioJob(h.dir / "a.wav")});
    m.reset();
    EXPECT_TRUE(m.jobs().empty());
    EXPECT_EQ(exported->state(), JobState::cancelled());
    // The callback comes after reset() has returned, and once for the whole reset although two
    // jobs were cancelled. The settle below would let a second call show.
    EXPECT_EQ(inputReadFinished, 0);
    EXPECT_TRUE(runUntil([&] { return inputReadFinished == 1; }));
    settle();
    EXPECT_EQ(inputReadFinished, 1);
}

}  // namespace
}  // namespace tarvello
