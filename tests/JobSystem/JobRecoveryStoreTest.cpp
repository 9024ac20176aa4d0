/*
 * Exercises the recovery store on private settings and a temporary folder: media jobs live as a
 * list in the settings, beside their owners and publication notes, while export jobs live as files
 * in an archive. Registration is prepared first and committed second, and reconcile joins both
 * places into a snapshot that sorts jobs by whether their owner still runs. The tests often change
 * the settings or the archive behind the store's back, to stand for another instance or a process
 * that has ended. Data that cannot be read makes the snapshot incomplete, and that blocks cleanup,
 * pruning and discarding.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <future>

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "Platform/Crypto/Digest.h"
#include "Tarvello/Jobs/Recovery/JobRecoveryRecordOwner.h"
#include "Tarvello/Jobs/Recovery/JobRecoveryStore.h"
#include "Tarvello/Foundation/Workspace/ProcessIdentity.h"
#include "JobSystemRoles.h"
#include "RecoveryFixtures.h"
#include "support/FileAccessOverride.h"
#include "support/FolderFaults.h"
#include "support/TempDir.h"

namespace tarvello {
namespace {
namespace fs = std::filesystem;
using nlohmann::json;
using testing::TempDir;
using Failure = JobRecoveryStore::Failure;
using Family = JobRecoveryDescriptor::Family;

std::string storedText(Defaults& settings) {
    auto data = settings.data(JobRecoveryStore::descriptorsKey);
    return data ? std::string(data->bytes.begin(), data->bytes.end()) : std::string("<none>");
}

// Throws if no list is stored, because the placeholder text does not parse. An entry without an id
// shows up as "?" instead of vanishing.
std::set<std::string> storedIds(Defaults& settings) {
    std::set<std::string> ids;
    for (const auto& entry : json::parse(storedText(settings))) ids.insert(entry.value("id", std::string("?")));
    return ids;
}

std::set<std::string> idsOf(const std::vector<JobRecoveryDescriptor>& descriptors) {
    std::set<std::string> ids;
    for (const auto& d : descriptors) ids.insert(d.id);
    return ids;
}

// The identity of a process that has ended.
std::string endedIdentity() {
    auto child = ChildProcess::launch("/bin/true", {});
    // Has to be read before wait: until it is reaped, the child keeps its process id even if it
    // has already finished.
    auto identity = processIdentity(child->pid());
    child->wait();
    // The fixed identity steps in when the child's own could not be read.
    return identity.value_or("1.0.0");
}

// A prepared-project store whose projects nobody holds; pruning removes what is not kept.
struct FreeProjects final : AAFPreparedProjectStore {
    bool isProjectInUse(const AAFPreparedProjectReference&, const fs::path&) const override { return inUse; }
    Custody custodyState(const fs::path&, const Marker&, const fs::path&) const override { return custody; }
    void pruneUnreferenced(const std::optional<std::set<fs::path>>& keep, const fs::path& root) const override {
        // Remembers the last keep set. It stays empty both when pruning was not asked for and when
        // it was asked for without a set, and tests read either as nothing pruned.
        prunedWith = keep;
        if (!keep) return;
        // A folder stays if the path of its project.json is in the set; with
        // {root/A/project.json}, A stays and B is deleted.
        for (const auto& entry : fs::directory_iterator(root))
            if (!keep->contains(entry.path() / "project.json")) fs::remove_all(entry.path());
    }
    bool inUse = false;
    Custody custody = Custody::absent;
    mutable std::optional<std::set<fs::path>> prunedWith;
};

// A real prepared-project folder with its marker, and an export job of it.
using testing::exportOfNewProject;

// Gives each test its own settings, root folder and a counter of writes to the job list. The
// observation is declared after the settings, so it ends before them, and its callback shares
// ownership of the counter.
struct RecoveryStore : ::testing::Test {
    // Each call builds a separate store on the same settings and root; a second one plays the part
    // of another running instance.
    std::shared_ptr<JobRecoveryStore> make(std::shared_ptr<const AAFPreparedProjectStore> projects = nullptr) {
        return std::make_shared<JobRecoveryStore>(settings.defaults, root, false, std::move(projects));
    }
    // Prepares and commits in one go. A failed ASSERT leaves only this helper, so the calling test
    // goes on and fails at its later checks.
    void registerJobs(JobRecoveryStore& store, const std::vector<JobRecoveryDescriptor>& jobs) {
        auto registration = store.prepareMediaRegistration(jobs);
        ASSERT_TRUE(registration);
        ASSERT_TRUE(store.commitMediaRegistration(*registration));
    }
    // Counts each change reported for the list's key, so tests compare it before and after a step
    // instead of relying on its absolute value.
    int writesOfList() const { return *writes; }

    testing::PrivateSettings settings;
    TempDir base;
    fs::path root = base / "JobRecovery";
    std::shared_ptr<int> writes = std::make_shared<int>(0);
    std::shared_ptr<void> observation = settings.defaults->observe([w = writes](const std::string& key) {
        if (key == JobRecoveryStore::descriptorsKey) ++*w;
    });
};

TEST_F(RecoveryStore, ReadsNothingStoredAsCompleteAndAnotherVersionAsUnreadable) {
    auto store = make();
    // The lock file stands beside the archive folder, not in it, where it would count as a stray
    // file.
    EXPECT_EQ(store->lockFile(), base / "JobRecovery.medienregister.lock");
    auto snapshot = store->reconcile();
    EXPECT_TRUE(snapshot.complete);
    EXPECT_TRUE(snapshot.descriptors.empty());
    EXPECT_FALSE(store->isProtected("/anything"));

    const std::string list = encodeStoredRecoveryList({{testing::mediaJob("/in/a.wav"), {}}});
    settings.defaults->set(JobRecoveryStore::descriptorsKey, DefaultsData{{list.begin(), list.end()}});
    // Once without a version and once with 2; the list itself is well-formed in both rounds.
    for (const std::optional<std::int64_t> version : {std::optional<std::int64_t>{}, std::optional<std::int64_t>{2}}) {
        if (version)
            settings.defaults->set(JobRecoveryStore::versionKey, *version);
        else
            settings.defaults->remove(JobRecoveryStore::versionKey);
        const int before = writesOfList();
        EXPECT_FALSE(store->reconcile().complete);
        // Which files an unreadable list refers to is unknown, so any path counts as protected.
        EXPECT_TRUE(store->isProtected("/anything"));
        // Removal and quitting leave a list they cannot read as it is.
        store->remove(json::parse(list)[0]["id"]);
        store->persistForTermination();
        EXPECT_EQ(storedText(*settings.defaults), list);
        // Equal text is not enough: the list must not have been written again with the same
        // content either.
        EXPECT_EQ(writesOfList(), before);
    }
}

// A list of another version, one that is no JSON array, or a value that is no
// data would refuse every later job: it is kept aside exactly as it was, the
// user is told once, and a fresh list takes the new jobs.
TEST_F(RecoveryStore, AListItCannotReadIsKeptAsideAndAFreshListStarted) {
    const std::string list = encodeStoredRecoveryList({{testing::mediaJob("/in/a.wav"), {}}});
    const DefaultsValue asData = DefaultsData{{list.begin(), list.end()}};
    const std::string garbage = "{\"jobs\": [1, 2";
    struct Case {
        const char* name;
        DefaultsValue stored;
        std::optional<std::int64_t> version;
    };
    const std::vector<Case> cases = {
        {"no version", asData, std::nullopt},
        {"version 2", asData, 2},
        {"no array", DefaultsData{{garbage.begin(), garbage.end()}}, 1},
        {"no data", std::string("not data"), 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears the earlier quarantine, so that each case can expect exactly one entry.
        settings.defaults->remove(JobRecoveryStore::quarantineKey);
        settings.defaults->set(JobRecoveryStore::descriptorsKey, c.stored);
        if (c.version)
            settings.defaults->set(JobRecoveryStore::versionKey, *c.version);
        else
            settings.defaults->remove(JobRecoveryStore::versionKey);
        auto store = make();
        int quarantined = 0;
        store->setQuarantineHandler([&] { ++quarantined; });
        const auto added = testing::mediaJob("/in/b.wav");
        // Registration is what triggers the quarantine here; removal, quitting and a plain
        // reconcile leave such a list where it is.
        registerJobs(*store, {added});
        EXPECT_EQ(storedIds(*settings.defaults), std::set<std::string>{added.id});
        EXPECT_EQ(settings.defaults->integer(JobRecoveryStore::versionKey), 1);
        EXPECT_EQ(quarantined, 1);

        const auto kept = settings.defaults->array(JobRecoveryStore::quarantineKey);
        ASSERT_TRUE(kept);
        ASSERT_EQ(kept->size(), 1u);
        const auto* record = (*kept)[0].get<DefaultsDictionary>();
        ASSERT_NE(record, nullptr);
        // The whole value is compared, so a stored string must still be a string and not have been
        // turned into data.
        EXPECT_EQ(record->at("descriptors"), c.stored);
        if (c.version)
            EXPECT_EQ(record->at("version"), DefaultsValue(*c.version));
        else
            EXPECT_FALSE(record->contains("version"));
        EXPECT_TRUE(record->at("quarantinedAt").is<DefaultsDate>());

        // Taking the untold quarantines marks them as told: the second call gives 0, while the
        // entry itself stays in the settings.
        EXPECT_EQ(store->takeUntoldQuarantines().lists, 1);
        EXPECT_EQ(store->takeUntoldQuarantines().total(), 0);
        EXPECT_EQ(settings.defaults->array(JobRecoveryStore::quarantineKey)->size(), 1u);
        EXPECT_TRUE(store->reconcile().complete);
    }

    // The launch's reconciliation keeps an unreadable list aside before it reads;
    // an earlier quarantine stays beside the new one.
    settings.defaults->set(JobRecoveryStore::descriptorsKey, asData);
    settings.defaults->set(JobRecoveryStore::versionKey, std::int64_t{3});
    auto store = make();
    const auto snapshot = store->reconcilePreparedProjects(base / "projects");
    EXPECT_TRUE(snapshot.complete);
    EXPECT_FALSE(store->isProtected("/anything"));
    // No job is added here, so no fresh list is needed and the key is simply gone.
    EXPECT_FALSE(settings.defaults->storedObject(JobRecoveryStore::descriptorsKey));
    // One entry from the last case above and one from this reconciliation.
    EXPECT_EQ(settings.defaults->array(JobRecoveryStore::quarantineKey)->size(), 2u);
    // Only the new one is untold, since the earlier one was taken inside the loop.
    EXPECT_EQ(store->takeUntoldQuarantines().lists, 1);
}

// Cleanup may delete the inputs of nothing it cannot read: one unreadable
// entry blocks it as soon as the list is read, not only at the next reconciliation.
TEST_F(RecoveryStore, AnUnreadableEntryBlocksCleanupAsSoonAsItIsRead) {
    const std::string damaged = R"({"id":"6F1B2C3D-0000-4000-8000-000000000002","family":"laterFamily"})";
    const std::string list = "[" + damaged + "]";
    // Both ways of reading the list have to raise the protection: a registration, and a removal of
    // an id that is not stored.
    for (const bool registering : {true, false}) {
        SCOPED_TRACE(registering ? "registration" : "removal");
        settings.defaults->remove(JobRecoveryStore::descriptorsKey);
        auto store = make();
        // Shows that the path is free beforehand, so the protection at the end of the round must
        // come from the damaged entry.
        ASSERT_FALSE(store->isProtected("/elsewhere"));
        // Another instance, of a later build, stores a job this build cannot read.
        settings.defaults->set(JobRecoveryStore::versionKey, std::int64_t{1});
        // Set past the store, which has no notice of the entry until its next operation reads the
        // list.
        settings.defaults->set(JobRecoveryStore::descriptorsKey, DefaultsData{{list.begin(), list.end()}});
        if (registering)
            registerJobs(*store, {testing::mediaJob("/in/c.wav")});
        else
            store->remove(makeUUIDString());
        EXPECT_TRUE(store->isProtected("/elsewhere"));
    }
}

TEST_F(RecoveryStore, AnUnreadableEntryIsKeptAsItIsWhileTheOthersRegisterAndGo) {
    auto store = make();
    const auto good = testing::mediaJob("/in/good.wav");
    // The spaces and the number 2.50 would not survive parsing and writing again, so finding this
    // text unchanged shows that the entry was carried over byte for byte.
    const std::string damaged = R"({"id":"6F1B2C3D-0000-4000-8000-000000000001", "family" : "laterFamily", "x":[1,2.50]})";
    const std::string list = "[" + damaged + " , " + encodeJobRecoveryDescriptor(good).dump() + "]";
    settings.defaults->set(JobRecoveryStore::versionKey, std::int64_t{1});
    settings.defaults->set(JobRecoveryStore::descriptorsKey, DefaultsData{{list.begin(), list.end()}});

    auto snapshot = store->reconcile();
    EXPECT_FALSE(snapshot.complete);
    // The readable neighbour is still offered, even though the snapshot as a whole is incomplete.
    EXPECT_EQ(idsOf(snapshot.descriptors), std::set<std::string>{good.id});
    EXPECT_TRUE(store->isProtected("/elsewhere"));

    const auto added = testing::mediaJob("/in/added.wav");
    registerJobs(*store, {added});
    EXPECT_NE(storedText(*settings.defaults).find(damaged), std::string::npos);
    store->remove(good.id);
    // The damaged entry cannot be removed by its id either, although the id is legible in its
    // text.
    store->remove("6F1B2C3D-0000-4000-8000-000000000001");
    // The text between the entries is new, a plain comma, but the damaged entry keeps its own
    // spacing.
    EXPECT_EQ(storedText(*settings.defaults), "[" + damaged + "," + encodeJobRecoveryDescriptor(added).dump() + "]");
    // Quitting drops the descriptor nobody owns and keeps the damaged one.
    settings.defaults->remove(JobRecoveryStore::ownersKey);
    store->persistForTermination();
    EXPECT_EQ(storedText(*settings.defaults), "[" + damaged + "]");
    EXPECT_FALSE(store->reconcile().complete);
}

TEST_F(RecoveryStore, RegistrationComparesAndSets) {
    auto store = make();
    auto other = make();
    const auto a = testing::mediaJob("/in/a.wav"), b = testing::mediaJob("/in/b.wav");
    registerJobs(*store, {a, b});
    EXPECT_EQ(storedIds(*settings.defaults), (std::set<std::string>{a.id, b.id}));
    const auto owners = settings.defaults->dictionary(JobRecoveryStore::ownersKey);
    ASSERT_TRUE(owners);
    // The owner is the identity of the registering process, by which a later start judges whether
    // the job still runs.
    EXPECT_EQ(owners->at(a.id), DefaultsValue(*currentProcessIdentity()));
    // Protection takes effect with the commit, without a reconcile in between.
    EXPECT_TRUE(store->protectionContains("/in/a.wav"));

    // Staged by one store, committed by another: nothing written.
    auto staged = store->prepareMediaRegistration({testing::mediaJob("/in/c.wav")});
    ASSERT_TRUE(staged);
    const int before = writesOfList();
    // A stage belongs to the store that prepared it, even though both share settings and root.
    EXPECT_FALSE(other->commitMediaRegistration(*staged));
    // A change in between (a removal, an owner) makes the stage stale.
    other->remove(a.id);
    EXPECT_FALSE(store->commitMediaRegistration(*staged));
    staged = store->prepareMediaRegistration({testing::mediaJob("/in/c.wav")});
    // Changes only the owners, not the list; that alone must make the new stage stale.
    settings.defaults->set(JobRecoveryStore::ownersKey, DefaultsDictionary{{b.id, std::string("1.2.3")}});
    EXPECT_FALSE(store->commitMediaRegistration(*staged));
    EXPECT_EQ(writesOfList(), before + 1);  // only the removal wrote

    // Registering a known id again replaces it at the end.
    auto changed = b;
    changed.displayName = "renamed";
    const auto c = testing::mediaJob("/in/c.wav");
    registerJobs(*store, {c});
    registerJobs(*store, {changed});
    const json stored = json::parse(storedText(*settings.defaults));
    // b was stored before c; registering it again moved it behind c instead of adding a third
    // entry.
    ASSERT_EQ(stored.size(), 2u);
    EXPECT_EQ(stored[0]["id"], c.id);
    EXPECT_EQ(stored[1]["displayName"], "renamed");

    store->remove(c.id);
    store->remove(b.id);
    // Removing the last job leaves an empty list with its version, while the owners' key is
    // deleted once it has no entries.
    EXPECT_EQ(storedText(*settings.defaults), "[]");
    EXPECT_EQ(settings.defaults->integer(JobRecoveryStore::versionKey), 1);
    EXPECT_FALSE(settings.defaults->storedObject(JobRecoveryStore::ownersKey));
    const int afterLast = writesOfList();
    store->remove(makeUUIDString());
    // Removing an unknown id must not write at all, so that observers are not woken for nothing.
    EXPECT_EQ(writesOfList(), afterLast);
}

TEST_F(RecoveryStore, BatchesHoldTheLockAndWriteOnce) {
    auto store = make();
    const auto a = testing::mediaJob("/in/a.wav"), b = testing::mediaJob("/in/b.wav"), c = testing::mediaJob("/in/c.wav");
    registerJobs(*store, {a, b, c});
    const int before = writesOfList();
    store->beginBatch();
    // Batches nest: the first endBatch below only takes back this level, and the second one
    // writes.
    store->beginBatch();
    // The store refuses its own registrations while its batch is open, as the removals collected
    // so far are not in the settings yet.
    EXPECT_FALSE(store->prepareMediaRegistration({testing::mediaJob("/in/d.wav")}));
    // Another instance finds the lock file held.
    EXPECT_FALSE(make()->prepareMediaRegistration({testing::mediaJob("/in/e.wav")}));
    store->remove(a.id);
    store->remove(b.id);
    store->endBatch();
    EXPECT_EQ(writesOfList(), before);
    // The settings still list three jobs while the store's own snapshot below already leaves out
    // the two removed ones.
    EXPECT_EQ(storedIds(*settings.defaults).size(), 3u);
    EXPECT_EQ(idsOf(store->reconcile().descriptors), std::set<std::string>{c.id});
    store->endBatch();
    // Two removals, a single write.
    EXPECT_EQ(writesOfList(), before + 1);
    EXPECT_EQ(storedIds(*settings.defaults), std::set<std::string>{c.id});
    EXPECT_EQ(settings.defaults->dictionary(JobRecoveryStore::ownersKey)->size(), 1u);
    store->endBatch();  // unpaired: ignored
    // Shows that the outer endBatch gave up the lock file and that the extra call did not upset
    // the count.
    EXPECT_TRUE(store->prepareMediaRegistration({testing::mediaJob("/in/d.wav")}));
}

// The quit question promises that queued jobs come back: quitting keeps this
// process's descriptors beside other processes', drops those nobody owns, and
// the cancellations that follow remove nothing. The next start offers them.
TEST_F(RecoveryStore, QuittingKeepsTheQueueThroughItsCancellations) {
    auto store = make();
    ChildProcess::Options sleeping;
    // Long enough to outlast the test, so this process counts as running throughout; it is killed
    // at the end.
    sleeping.arguments = {"30"};
    auto live = ChildProcess::launch("/bin/sleep", sleeping);
    const auto mine = testing::mediaJob("/in/mine.wav"), running = testing::mediaJob("/in/running.wav"),
               theirs = testing::mediaJob("/in/theirs.wav"), dead = testing::mediaJob("/in/dead.wav"),
               unowned = testing::mediaJob("/in/unowned.wav");
    registerJobs(*store, {mine, running, theirs, dead, unowned});
    auto owners = *settings.defaults->dictionary(JobRecoveryStore::ownersKey);
    // Registration made this process the owner of all five jobs; the entries are rewritten to give
    // one a live foreign owner, one an ended owner and one none.
    owners[theirs.id] = *processIdentity(live->pid());
    owners[dead.id] = endedIdentity();
    owners.erase(unowned.id);
    settings.defaults->set(JobRecoveryStore::ownersKey, owners);

    auto snapshot = store->reconcile();
    // A job is in flight while its owner runs, whether that is this process or another one.
    EXPECT_EQ(snapshot.inFlight, (std::set<std::string>{mine.id, running.id, theirs.id}));
    // An ended owner and a missing owner both make a job recoverable.
    EXPECT_EQ(idsOf(snapshot.recoverableDescriptors()), (std::set<std::string>{dead.id, unowned.id}));

    store->persistForTermination();
    const std::set<std::string> kept{mine.id, running.id, theirs.id, dead.id};
    // Only the unowned job is dropped. The dead process's job stays, since it has yet to be
    // offered to the user.
    EXPECT_EQ(storedIds(*settings.defaults), kept);
    EXPECT_EQ(settings.defaults->dictionary(JobRecoveryStore::ownersKey)->size(), 4u);
    // The quit's cancel-all, one by one and in a batch.
    store->remove(running.id);
    store->beginBatch();
    store->remove(mine.id);
    store->endBatch();
    // After persistForTermination a removal no longer reaches the list, whether it comes alone or
    // in a batch.
    EXPECT_EQ(storedIds(*settings.defaults), kept);
    EXPECT_TRUE(store->protectionContains("/in/mine.wav"));

    // This process has ended: the next start offers its queue and the dead one's.
    owners = *settings.defaults->dictionary(JobRecoveryStore::ownersKey);
    // Stands for the end of this process, which keeps running in the test. The job called theirs
    // stays out below because its owner is still alive.
    owners[mine.id] = endedIdentity();
    owners[running.id] = endedIdentity();
    settings.defaults->set(JobRecoveryStore::ownersKey, owners);
    EXPECT_EQ(idsOf(make()->reconcile().recoverableDescriptors()), (std::set<std::string>{mine.id, running.id, dead.id}));
    live->signal(SIGKILL);
}

// A job of an ended process counts as done only while the very file it noted
// stands at its destination; the launch then drops it and the stray notes.
TEST_F(RecoveryStore, ANotedPublicationEndsTheJobOnlyWhileItsFileStands) {
    auto store = make();
    const fs::path out = base / "out";
    fs::create_directories(out);
    const auto published = testing::mediaJob(out / "published.wav"), replaced = testing::mediaJob(out / "replaced.wav"),
               moved = testing::mediaJob(out / "moved.wav"), unnoted = testing::mediaJob(out / "unnoted.wav");
    registerJobs(*store, {published, replaced, moved, unnoted});
    // Creates the output file, then notes it together with a snapshot of that very file, which a
    // later check can compare with what stands there.
    const auto note = [&](const JobRecoveryDescriptor& job, const std::string& name) {
        const fs::path destination = out / name;
        std::ofstream(destination) << name;
        EXPECT_TRUE(store->notePublication(job.id, destination, *fileSnapshot(destination)));
        return destination;
    };
    note(published, "published out.wav");
    // The user put another file in its place, or the output went elsewhere.
    const fs::path first = note(replaced, "replaced out.wav");
    std::ofstream(out / "theirs.wav") << "someone else's";
    // Renaming over the destination keeps the path but puts a different file there, so a check for
    // mere existence would be misled.
    fs::rename(out / "theirs.wav", first);
    fs::rename(note(moved, "moved out.wav"), out / "elsewhere.wav");
    // A note for an unknown job is accepted and becomes the stray one that the launch has to clear
    // away.
    EXPECT_TRUE(store->notePublication("no such job", first, *fileSnapshot(first)));
    auto owners = *settings.defaults->dictionary(JobRecoveryStore::ownersKey);
    // While this process owned the jobs they would count as running and would not be offered.
    for (const auto* job : {&published, &replaced, &moved, &unnoted}) owners[job->id] = endedIdentity();
    settings.defaults->set(JobRecoveryStore::ownersKey, owners);

    const auto snapshot = store->reconcile();
    // Only the job whose noted file still stands counts as done; the one without a note stays
    // recoverable.
    EXPECT_EQ(snapshot.published, std::set<std::string>{published.id});
    EXPECT_EQ(idsOf(snapshot.recoverableDescriptors()), (std::set<std::string>{replaced.id, moved.id, unnoted.id}));

    const auto launch = store->reconcilePreparedProjects(base / "PreparedAAFProjects");
    EXPECT_EQ(idsOf(launch.descriptors), (std::set<std::string>{replaced.id, moved.id, unnoted.id}));
    const auto notes = settings.defaults->dictionary(JobRecoveryStore::publicationsKey);
    ASSERT_TRUE(notes);
    // Four notes were made: published, replaced, moved and the stray one. The launch removes the
    // first and the last, which leaves 2.
    EXPECT_EQ(notes->size(), 2u) << "the done job's note and the stray one went";
    EXPECT_TRUE(notes->contains(replaced.id) && notes->contains(moved.id));
    for (const auto* job : {&replaced, &moved, &unnoted}) store->remove(job->id);
    // Each note goes with its job, and the key goes with the last note.
    EXPECT_FALSE(settings.defaults->storedObject(JobRecoveryStore::publicationsKey));
}

TEST_F(RecoveryStore, MalformedOwnersCountAsRunning) {
    auto store = make();
    const auto job = testing::mediaJob("/in/a.wav");
    registerJobs(*store, {job});
    settings.defaults->set(JobRecoveryStore::ownersKey, DefaultsDictionary{{job.id, std::string("not an identity")}});
    // An owner that cannot be parsed cannot be shown to have ended, so the job is not offered;
    // otherwise a running job might be started twice.
    EXPECT_EQ(store->reconcile().inFlight, std::set<std::string>{job.id});
}

TEST_F(RecoveryStore, WithoutARootThereIsNoLockFileAndNoArchive) {
    JobRecoveryStore store(settings.defaults, std::nullopt, false);
    EXPECT_FALSE(store.lockFile());
    EXPECT_FALSE(store.archive());
    // Media jobs need only the settings, so they register even though there is no lock file.
    registerJobs(store, {testing::mediaJob("/in/a.wav")});
    // An export has nowhere to go without an archive, and it must not slip into the settings list
    // instead: the count below stays at 1.
    EXPECT_THROW(store.archiveAAFExport(exportOfNewProject(base / "projects")), JobRecoveryArchive::Failure);
    EXPECT_EQ(storedIds(*settings.defaults).size(), 1u);
}

TEST_F(RecoveryStore, ExportsLiveInTheArchiveAndReplaceStoredTwins) {
    auto projects = std::make_shared<FreeProjects>();
    auto store = make(projects);
    auto job = exportOfNewProject(base / "projects", {"/media/a.wav"});
    auto wrongFamily = job;
    wrongFamily.family = Family::audioExport;
    EXPECT_THROW(store->archiveAAFExport(wrongFamily), JobRecoveryArchive::Failure);
    // The wrong family is refused before anything is written, so not even the archive folder
    // appears.
    EXPECT_FALSE(fs::exists(root));

    store->archiveAAFExport(job);
    EXPECT_TRUE(store->protectionContains("/media/a.wav"));
    EXPECT_TRUE(store->isProtected(job.aafExport->project().directory));
    // A stored media descriptor with the same id gives way to the archived one.
    auto twin = testing::mediaJob("/in/twin.wav");
    twin.id = job.id;
    const auto media = testing::mediaJob("/in/media.wav");
    registerJobs(*store, {twin, media});
    auto snapshot = store->reconcile();
    EXPECT_TRUE(snapshot.complete);
    // Three descriptors are stored but two ids exist: the twin is left out in favour of the export
    // that has the same id.
    ASSERT_EQ(snapshot.descriptors.size(), 2u);
    // Jobs from the settings come first, archived ones after them.
    EXPECT_EQ(snapshot.descriptors[0], media);
    EXPECT_EQ(snapshot.descriptors[1], job);
    EXPECT_TRUE(snapshot.inFlight.contains(job.id));  // its writer, this process, runs

    // A valid record of another family, or of another id, is ignored without a gap.
    JobRecoveryArchive(root).write(media.id, encodeJobRecoveryDescriptor(media).dump(), std::nullopt);
    const std::string stranger = makeUUIDString();
    JobRecoveryArchive(root).write(stranger, encodeJobRecoveryDescriptor(job).dump(), std::nullopt);
    snapshot = store->reconcile();
    EXPECT_TRUE(snapshot.complete);
    EXPECT_EQ(snapshot.descriptors.size(), 2u);
    EXPECT_FALSE(idsOf(snapshot.descriptors).contains(stranger));

    // A stray file leaves a gap: nothing is pruned and nothing discarded.
    testing::writeText(root / ".DS_Store", "x");
    snapshot = store->reconcilePreparedProjects(base / "projects");
    EXPECT_FALSE(snapshot.complete);
    // An incomplete snapshot must not lead to pruning, as a project might be referenced by
    // something that could not be read.
    EXPECT_FALSE(projects->prunedWith);
    EXPECT_TRUE(store->isProtected("/unrelated"));
    // discard returns the ids it did not discard, so the caller learns that the job is still
    // there.
    EXPECT_EQ(store->discard({media}, base / "projects"), std::set<std::string>{media.id});
    EXPECT_TRUE(storedIds(*settings.defaults).contains(media.id));
}

TEST_F(RecoveryStore, ArchivedJobsItCannotReadBlockCleanupAndPruning) {
    auto projects = std::make_shared<FreeProjects>();
    auto store = make(projects);
    auto later = json(encodeJobRecoveryDescriptor(exportOfNewProject(base / "projects")));
    // A family this build does not know leaves a gap, whereas a known but unsuitable family is
    // passed over without one.
    later["family"] = "laterFamily";
    JobRecoveryArchive(root).write(later["id"], later.dump(), endedIdentity());
    const auto snapshot = store->reconcilePreparedProjects(base / "projects");
    EXPECT_FALSE(snapshot.complete);
    EXPECT_TRUE(snapshot.descriptors.empty());
    // Pruning here would delete the project folder this unreadable job may still need.
    EXPECT_FALSE(projects->prunedWith);
    EXPECT_TRUE(store->isProtected("/anything"));
}

TEST_F(RecoveryStore, ExportsWithoutAWriterAreInFlightWhileTheirProjectIsInUse) {
    const fs::path projects = base / "projects";
    auto job = exportOfNewProject(projects);
    // Written straight into the archive because the store would record this process as the owner;
    // here no owner is to be known.
    JobRecoveryArchive(root).write(job.id, json(encodeJobRecoveryDescriptor(job)).dump(), std::nullopt);
    // The safe answer until prepared projects are kept: every project is in use.
    EXPECT_EQ(make()->reconcile().inFlight, std::set<std::string>{job.id});
    auto free = std::make_shared<FreeProjects>();
    // With no owner to ask, whether the project is in use decides alone, and a free project makes
    // the job recoverable.
    EXPECT_TRUE(make(free)->reconcile().inFlight.empty());
    free->inUse = true;
    EXPECT_EQ(make(free)->reconcile().inFlight, std::set<std::string>{job.id});
}

TEST_F(RecoveryStore, DiscardRemovesTombstonesAndPrunesWhatNobodyHolds) {
    auto projects = std::make_shared<FreeProjects>();
    auto store = make(projects);
    const fs::path projectsRoot = base / "projects";
    auto exported = exportOfNewProject(projectsRoot);
    auto kept = exportOfNewProject(projectsRoot);
    fs::create_directories(projectsRoot / makeUUIDString());  // referenced by nothing
    for (const auto* job : {&exported, &kept})
        JobRecoveryArchive(root).write(job->id, json(encodeJobRecoveryDescriptor(*job)).dump(), endedIdentity());
    const auto media = testing::mediaJob("/in/media.wav"), inFlight = testing::mediaJob("/in/busy.wav");
    auto changed = testing::mediaJob("/in/changed.wav");
    registerJobs(*store, {media, inFlight, changed});
    auto owners = *settings.defaults->dictionary(JobRecoveryStore::ownersKey);
    // Only these two are given an ended owner; the busy job keeps this process and therefore
    // counts as running.
    owners[media.id] = owners[changed.id] = endedIdentity();
    settings.defaults->set(JobRecoveryStore::ownersKey, owners);

    const auto offered = store->reconcile().recoverableDescriptors();
    EXPECT_EQ(idsOf(offered), (std::set<std::string>{exported.id, kept.id, media.id, changed.id}));
    // Meanwhile another instance changed one of them.
    auto edited = changed;
    edited.displayName = "edited";
    // Registering also makes this process the owner. The entry is set back to an ended one below,
    // so that the edit alone is the reason for keeping the job.
    registerJobs(*make(projects), {edited});
    owners = *settings.defaults->dictionary(JobRecoveryStore::ownersKey);
    owners[changed.id] = endedIdentity();
    settings.defaults->set(JobRecoveryStore::ownersKey, owners);

    std::vector<JobRecoveryDescriptor> declined;
    for (const auto& d : offered)
        if (d.id != kept.id) declined.push_back(d);
    // Added by hand, since a running job is not among those offered.
    declined.push_back(inFlight);
    // changed stays because its stored form is no longer the one that was offered, inFlight
    // because its owner runs.
    EXPECT_EQ(store->discard(declined, projectsRoot), (std::set<std::string>{changed.id, inFlight.id}));

    EXPECT_EQ(storedIds(*settings.defaults), (std::set<std::string>{inFlight.id, changed.id}));
    // The declined export's tombstone went at once, and its project with it.
    EXPECT_FALSE(fs::exists(root / JobRecoveryArchive::tombstoneName(exported.id)));
    EXPECT_FALSE(fs::exists(exported.aafExport->project().directory));
    EXPECT_TRUE(fs::exists(kept.aafExport->project().directory));
    // The keep set names just the project of the one export left in the archive.
    EXPECT_EQ(projects->prunedWith, std::set<fs::path>{kept.aafExport->project().manifestURL()});
    // Of three folders, the declined export's and the unreferenced one are deleted, so 1 is left.
    EXPECT_EQ(std::distance(fs::directory_iterator(projectsRoot), fs::directory_iterator()), 1);
}

TEST_F(RecoveryStore, HeldProjectsKeepTheirTombstones) {
    auto projects = std::make_shared<FreeProjects>();
    // Foreign custody: the project counts as held by someone else, so its tombstone has to stay.
    projects->custody = AAFPreparedProjectStore::Custody::foreign;
    auto store = make(projects);
    auto job = exportOfNewProject(base / "projects");
    JobRecoveryArchive(root).write(job.id, json(encodeJobRecoveryDescriptor(job)).dump(), endedIdentity());
    ASSERT_TRUE(JobRecoveryArchive(root).markCancelled(job.id));
    // A cancelled job is not offered again, even while its tombstone waits for the project to
    // become free.
    EXPECT_TRUE(store->reconcile().recoverableDescriptors().empty());
    store->reconcilePreparedProjects(base / "projects");
    EXPECT_TRUE(fs::exists(root / JobRecoveryArchive::tombstoneName(job.id)));
    // A lock on the folder keeps it too, whatever the custody says.
    projects->custody = AAFPreparedProjectStore::Custody::absent;
    // The custody now answers absent, so the open lease on the folder is the only thing left that
    // can keep the tombstone.
    auto lease = projects->openDirectoryLease(job.aafExport->project().directory, job.aafExport->project().directoryDevice,
                                              job.aafExport->project().directoryInode, false);
    store->reconcilePreparedProjects(base / "projects");
    EXPECT_TRUE(fs::exists(root / JobRecoveryArchive::tombstoneName(job.id)));
    lease.reset();
    // With neither custody nor lease, the same call that twice kept the tombstone now removes it.
    store->reconcilePreparedProjects(base / "projects");
    EXPECT_FALSE(fs::exists(root / JobRecoveryArchive::tombstoneName(job.id)));
}

TEST_F(RecoveryStore, RecordOwnersTombstoneOnCancelAndRemoveWhenTheyEnd) {
    auto store = make(std::make_shared<FreeProjects>());
    auto job = exportOfNewProject(base / "projects", {"/media/a.wav"});
    store->archiveAAFExport(job);
    // Declared outside the block below because the callbacks use both after the owner's last
    // reference is gone.
    std::promise<void> released;
    std::vector<int> order;
    {
        const auto& project = job.aafExport->project();
        auto owner = std::make_shared<JobRecoveryRecordOwner>(
            job.id, store, AAFPreparedProjectStore().openDirectoryLease(project.directory, project.directoryDevice,
                                                                        project.directoryInode, false),
            [&] {
                order.push_back(3);
                released.set_value();
            });
        // Appended callbacks run in the order they were added and before the one given at
        // construction, hence 1, 2, 3.
        owner->appendReleaseCallback([&] { order.push_back(1); });
        owner->appendReleaseCallback([&] { order.push_back(2); });
        owner->markCancelled();
        // Cancelling only renames the record; it is removed when the owner ends.
        EXPECT_TRUE(fs::exists(root / JobRecoveryArchive::tombstoneName(job.id)));
        // Until the owner ends a crash would leave the tombstone: not offered again.
        EXPECT_TRUE(make()->reconcile().cancelled.contains(job.id));
    }
    // The last callback fulfils the promise, so once this wait succeeds the order can be read
    // without a race.
    ASSERT_EQ(released.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
    EXPECT_TRUE(JobRecoveryArchive(root).list().records.empty());
    // With the record removed, the job's media file loses its protection too.
    EXPECT_FALSE(store->protectionContains("/media/a.wav"));

    std::promise<void> orphanReleased;
    {
        JobRecoveryRecordOwner orphan(makeUUIDString(), store, nullptr, [&] { orphanReleased.set_value(); });
        // There is no record under this id to mark, so cancelling throws, but the release callback
        // must still run when the owner ends.
        EXPECT_THROW(orphan.markCancelled(), JobRecoveryArchive::Failure);
    }
    EXPECT_EQ(orphanReleased.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
}

// A folder on the way to the data folder that cannot be used as one (it may
// not be entered, for root too without its override, it is a file, a link
// round in a circle or into nothing): the problem names that folder and why,
// not the folder of the jobs below it.
TEST_F(RecoveryStore, AFolderOnTheWayToTheDataFolderIsTheOneItsProblemNames) {
    for (const auto& fault : testing::folderFaults())
        for (const char* relative : {"data", "data/Tarvello"}) {
            SCOPED_TRACE(std::string(relative) + " " + fault.what);
            TempDir dir;
            const fs::path place = dir / relative;
            fault.make(place);
            // Carries the child's answer back to the parent as text.
            int answer[2];
            ASSERT_EQ(::pipe(answer), 0);
            // Dropping the file access override happens in a child, so the test process keeps its
            // own rights and can clean up afterwards.
            const pid_t child = ::fork();
            if (child == 0) {
                ::close(answer[0]);
                // A child that cannot drop the override ends without writing, and the empty answer
                // fails the comparison. _exit skips destructors and exit handlers, so the child
                // does not delete the folders it shares with its parent.
                if (!testing::dropFileAccessOverride()) ::_exit(1);
                const JobRecoveryStore store(settings.defaults, dir / "data" / "Tarvello" / "JobRecovery", false);
                const auto problem = store.dataFolderProblem();
                const std::string said = problem ? problem->place.string() + " " + std::to_string(problem->error) + " " +
                                                       (problem->folderExpected ? "folder" : "file")
                                                 : "none";
                [[maybe_unused]] const ssize_t wrote = ::write(answer[1], said.data(), said.size());
                ::_exit(0);
            }
            ::close(answer[1]);
            std::string said;
            char buffer[4096];
            pollfd ready{answer[0], POLLIN, 0};
            // Waits up to 20 seconds for each piece. A child that hangs ends the loop by timeout
            // and is then killed, so the test cannot block.
            while (::poll(&ready, 1, 20000) > 0) {
                const ssize_t got = ::read(answer[0], buffer, sizeof buffer);
                // 0 is the end of the pipe. It arrives when the child exits, because the parent
                // has closed its own writing end.
                if (got <= 0) break;
                said.append(buffer, std::size_t(got));
            }
            ::close(answer[0]);
            ::kill(child, SIGKILL);
            ::waitpid(child, nullptr, 0);
            // Makes the folder accessible again, so that the temporary folder around it can be
            // deleted.
            testing::reopenFolder(place);
            // The answer must name the spoilt folder itself, with the error belonging to the
            // fault. For "data" that is dir/data, although the store was given
            // dir/data/Tarvello/JobRecovery.
            EXPECT_EQ(said, place.string() + " " + std::to_string(fault.error) + " folder");
        }
}

}  // namespace
}  // namespace tarvello
