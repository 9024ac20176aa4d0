/*
 * Tests what a launch cleanup removes, keeps and forgets when earlier runs ended in the middle of
 * writing or publishing output. Some tests imitate a crash in their own process by swapping the
 * owner in the register; others start role processes, which get their folder and settings from the
 * test through environment variables. A role works up to a chosen point, reports, then waits to be
 * killed or told to proceed, so its report tells the test that this point was reached. After that
 * cleanUpPreviousSession runs, and the test compares the disk and the register with what should be
 * left.
 */
#include <sstream>

#include <fcntl.h>
#include <unistd.h>

#include "OutputTestSupport.h"
#include "Tarvello/Foundation/Workspace/ProcessIdentity.h"
#include "WorkspaceChildProcess.h"

namespace tarvello {
namespace {

namespace fs = std::filesystem;
namespace OT = OutputTransaction;

// The suite name comes from the test that started the role, so both sides work on one register.
// The store is opened at the first call and kept for the life of the process; the variable must be
// set by then.
Defaults& roleStore() {
    static const auto store = Defaults::suite(std::getenv("TARVELLO_TEST_OUTPUT_SUITE"));
    return *store;
}
fs::path roleFolder() { return std::getenv("TARVELLO_TEST_FOLDER"); }

// An export staged in an owned folder beside `folder`/"Reel.aaf", with media.
OT::OwnedAAFDirectory stageExport(const fs::path& folder, Defaults& store) {
    // The folder is registered before the files go in, so a kill at any later point leaves
    // something that a launch can find.
    auto owned = OT::makeOwnedDirectory(folder, store);
    testing::OutputRegisterTest::writeFile(owned.url / "output.aaf", "aaf");
    fs::create_directory(owned.url / "Media");
    testing::OutputRegisterTest::writeFile(owned.url / "Media" / "a.mxf", "audio");
    return owned;
}

AAFExportVerification::VerifiedOutput verifiedOutput(const OT::OwnedAAFDirectory& owned) {
    // lstat describes the directory entry itself, so a symlink in place of output.aaf would be
    // recorded as a link and not as its target.
    struct stat status {};
    ::lstat((owned.url / "output.aaf").c_str(), &status);
    return {owned.url / "output.aaf", AAFMediaVersion::FileState(status), {}};
}

// Roles: an application that is killed in the middle of its output work.
TARVELLO_TEST_ROLE(OutputWriting) {
    // makeWorkingURL registers the path as well as choosing it, so the entry exists before the
    // first byte is written. The role then stops with 4096 bytes under the working name, like an
    // unfinished mix.
    fs::path working = OT::makeWorkingURL(roleFolder() / "mix.wav", roleStore());
    auto fd = createExclusive(working, 0600);
    writeAll(fd.get(), std::string(4096, 'p'));
    testing::report(working.string());
    testing::waitForParent();
    return 0;
}

TARVELLO_TEST_ROLE(OutputPublishing) {
    auto owned = stageExport(roleFolder(), roleStore());
    // The publication record is written before anything is published. Without TARVELLO_TEST_BOTH
    // the role stops with the media in place and no Reel.aaf, which cleanup has to undo; with it,
    // both outputs are in place and have to stay.
    OT::beginPublication(owned, roleFolder() / "Reel.aaf", "Media");
    OT::publishDirectory(owned.url / "Media", roleFolder() / "Media", {});
    if (std::getenv("TARVELLO_TEST_BOTH")) OT::publishVerifiedFile(verifiedOutput(owned), roleFolder() / "Reel.aaf", {});
    testing::report(owned.url.string());
    testing::waitForParent();
    return 0;
}

TARVELLO_TEST_ROLE(OutputRequest) {
    auto owned = OT::makeOwnedDirectory(roleFolder(), roleStore());
    fs::path request = owned.url / (".aaf-protocol-" + makeUUIDString());
    fs::create_directory(request);
    // The identity is read from the directory, so this must follow create_directory. It must also
    // precede registerRequest, which refuses a directory that has no entry.
    OT::registerWorkingFile(request, roleStore(), OT::FileIdentity::of(request));
    int fd = ::open((request / "request.json").c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    OT::registerRequest(fd, request, roleStore());
    // A tool run outlives the application: it inherits the locked handle.
    pid_t tool = ::fork();
    // The child never calls exec, so O_CLOEXEC does not close its copy of the handle and the lock
    // stays held after the parent dies. The alarm ends the child after 30 seconds if the test
    // fails before killing it, and _exit keeps it from running the parent's exit handlers.
    if (tool == 0) {
        ::alarm(30);
        ::pause();
        ::_exit(0);
    }
    testing::report(owned.url.string());
    testing::report(std::to_string(tool));
    testing::waitForParent();
    return 0;
}

// An application that registered its working file and has not written it yet.
TARVELLO_TEST_ROLE(OutputAboutToWrite) {
    fs::path working = OT::makeWorkingURL(roleFolder() / "mix.wav", roleStore());
    testing::report(working.string());
    testing::waitForProceed();
    auto fd = createExclusive(working, 0600);
    writeAll(fd.get(), std::string(4096, 'p'));
    testing::report("written");
    testing::waitForParent();
    return 0;
}

// An application that starts an AAF export when told to.
TARVELLO_TEST_ROLE(OutputMakingExportFolder) {
    // The store is opened before "ready" is reported. After the go-ahead, the first thing to touch
    // the settings is therefore the registration inside makeOwnedDirectory, which is where the
    // test wants this process to wait.
    Defaults& store = roleStore();
    testing::report("ready");
    testing::waitForProceed();
    OT::makeOwnedDirectory(roleFolder(), store);
    testing::report("made");
    testing::waitForParent();
    return 0;
}

// An application whose settings volume fills up: a job is cancelled, and the next
// launch cleans up after a crashed run.
TARVELLO_TEST_ROLE(OutputOnAFullSettingsVolume) {
    // Unlike the other roles this one does not use roleStore(): the test points XDG_CONFIG_HOME at
    // a small volume that it can fill. Both files are registered while there is still room.
    auto store = TarvelloTestEnvironment::defaults();
    fs::path crashed = OT::makeWorkingURL(roleFolder() / "crashed.wav", *store);
    fs::path cancelled = OT::makeWorkingURL(roleFolder() / "cancelled.wav", *store);
    for (const fs::path& file : {crashed, cancelled}) testing::OutputRegisterTest::writeFile(file, "partial");
    const std::string gone = std::getenv("TARVELLO_TEST_GONE");
    DefaultsArray list;
    // Only the crashed file is handed to an ended owner. The cancelled one still belongs to this
    // running process, so cleanup would leave it alone and its removal shows that
    // discardWorkingFile worked.
    for (const auto& entry : OT::readList(*store)) {
        auto parsed = OT::parseEntry(entry);
        list.emplace_back(parsed.path == crashed.string() ? gone + '\x01' + parsed.path : entry);
    }
    store->set(OT::pendingWorkingFilesKey, list);
    testing::report(crashed.string() + " " + cancelled.string());
    testing::waitForProceed();
    // The write fails on the file: the store goes on in memory alone.
    store->set("probe", DefaultsValue(std::string(64 * 1024, 'x')));
    // The test asserts on this word, because the steps below would prove nothing if the probe had
    // still fitted on the volume.
    testing::report(store->unsavedReason() ? "full" : "not full");
    OT::discardWorkingFile(cancelled);
    OT::cleanUpPreviousSession(*store);
    testing::report("survived");
    return 0;
}

}  // namespace

namespace testing {
namespace {

// Fixture that builds register entries with a chosen owner. An entry is the owner, the byte 1 and
// the path, or the bare path in the older form, and cleanup judges an item by that owner.
class CleanupTest : public OutputRegisterTest {
protected:
    // Rewrites the owner of every entry of `path` (none: the older form without owner).
    void setOwner(const fs::path& path, const std::optional<std::string>& owner) {
        // The list is rebuilt in its old order, and entries of other paths are copied unchanged.
        // For the path /d/a.wav, owner "X" gives "X", byte 1, "/d/a.wav"; no owner gives
        // "/d/a.wav" alone. An empty owner still writes the separator, so it is a different case
        // from no owner: cleanup keeps the first and removes the second.
        DefaultsArray list;
        for (const auto& entry : OT::readList(store())) {
            auto parsed = OT::parseEntry(entry);
            if (parsed.path != path.string()) {
                list.emplace_back(entry);
            } else {
                list.emplace_back(owner ? *owner + '\x01' + parsed.path : parsed.path);
            }
        }
        store().set(OT::pendingWorkingFilesKey, list);
    }
    // Returns the working path chosen by makeWorkingURL, not `dir_`/`name`. The owner is changed
    // last, since makeWorkingURL has to create the entry first.
    fs::path workingFile(const std::string& name, const std::optional<std::string>& owner) {
        fs::path working = OT::makeWorkingURL(dir_ / name, store());
        writeFile(working, "partial");
        setOwner(working, owner);
        return working;
    }
    std::map<std::string, std::string> roleEnvironment() {
        return {{"TARVELLO_TEST_OUTPUT_SUITE", suiteName_}, {"TARVELLO_TEST_FOLDER", dir_.path().string()}};
    }
    // Looks at the register alone: an entry can outlive its file, and a file can lose its entry,
    // so tests check the disk separately.
    bool registered(const fs::path& path) {
        auto paths = registeredPaths();
        return std::find(paths.begin(), paths.end(), path.string()) != paths.end();
    }
};

TEST_F(CleanupTest, RemovesOnlyItemsOfProvablyEndedOwners) {
    std::string gone = endedProcessIdentity();
    fs::path crashed = workingFile("crashed.wav", gone);
    // This process is running, so its own identity stands for an owner that is still alive.
    fs::path ours = workingFile("ours.wav", processIdentity(::getpid()));
    // An empty owner proves nothing about who made the file, so the item must stay along with its
    // entry.
    fs::path unknown = workingFile("unknown.wav", std::string());
    fs::path older = workingFile("older.wav", std::nullopt);
    // Registered in the older form but never written. There is nothing to delete here, yet the
    // entry must still go, which the final list confirms.
    fs::path olderMissing = OT::makeWorkingURL(dir_ / "never.wav", store());
    setOwner(olderMissing, std::nullopt);
    writeFile(dir_ / "user.wav", "the user's");
    OT::registerWorkingFile(dir_ / "user.wav", store());  // not a working name: never touched
    fs::path folder = dir_ / ".TarvelloVadezi-temp-1";
    fs::create_directories(folder / "frames");
    OT::registerIfWorkingFile(folder, store());
    setOwner(folder, gone);

    // A symlink put in place of a crashed run's folder: only the link goes.
    fs::path swapped = dir_ / ".TarvelloDCP-temp-2";
    fs::create_directory(dir_ / "user folder");
    writeFile(dir_ / "user folder" / "reel.wav", "the user's");
    fs::create_directory_symlink(dir_ / "user folder", swapped);
    OT::registerIfWorkingFile(swapped, store());
    setOwner(swapped, gone);

    OT::cleanUpPreviousSession(store());

    // is_symlink looks at the link itself; exists would follow it to the user's folder and report
    // that instead.
    EXPECT_FALSE(fs::is_symlink(swapped));
    EXPECT_EQ(readFile(dir_ / "user folder" / "reel.wav"), "the user's");
    EXPECT_FALSE(fs::exists(crashed));
    EXPECT_FALSE(fs::exists(older));
    EXPECT_FALSE(fs::exists(folder));
    EXPECT_TRUE(fs::exists(ours));
    EXPECT_TRUE(fs::exists(unknown));
    EXPECT_EQ(readFile(dir_ / "user.wav"), "the user's");
    // The whole list is compared, so this also shows that entries of removed, missing and user
    // files are gone and that the survivors keep their order.
    EXPECT_EQ(registeredPaths(), (std::vector<std::string>{ours.string(), unknown.string()}));
}

TEST_F(CleanupTest, OwnedFoldersNeedTheirRecordedIdentityAndAnEndedOwner) {
    std::string gone = endedProcessIdentity();
    auto replaced = stageExport(dir_.path(), store());
    setOwner(replaced.url, gone);
    // The original is renamed, not deleted, so its inode stays in use and the new folder under the
    // same path is certain to have another identity.
    fs::rename(replaced.url, dir_ / "kept original");
    fs::create_directory(replaced.url);
    writeFile(replaced.url / "user.txt", "not ours");

    auto unprovable = stageExport(dir_.path(), store());
    OT::beginPublication(unprovable, dir_ / "Reel.aaf", "Media");
    // The owner cannot be read as a process identity, so its end cannot be proved. The folder must
    // survive with its publication record, which a later launch would need to settle it.
    setOwner(unprovable.url, "not-an-identity");

    // Killed between making a folder and recording its identity: only an empty
    // one can be told from a folder put in its place, and only that one goes.
    fs::path unidentified = dir_ / (".tarvello-aaf-export-" + makeUUIDString());
    fs::path unidentifiedFull = dir_ / (".tarvello-aaf-export-" + makeUUIDString());
    for (const fs::path& folder : {unidentified, unidentifiedFull}) {
        // Registering before creating, and without an identity, reproduces the state that such a
        // kill leaves behind.
        OT::registerWorkingFile(folder, store());
        fs::create_directory(folder);
        setOwner(folder, gone);
    }
    writeFile(unidentifiedFull / "user.txt", "not ours either");

    OT::cleanUpPreviousSession(store());

    EXPECT_EQ(readFile(replaced.url / "user.txt"), "not ours");
    // The folder stays but its entry goes: once the path is known to hold something else, keeping
    // the entry would have no use.
    EXPECT_FALSE(registered(replaced.url));
    EXPECT_TRUE(fs::exists(unprovable.url / "publication.json"));
    EXPECT_TRUE(registered(unprovable.url));
    EXPECT_FALSE(fs::exists(unidentified));
    EXPECT_EQ(readFile(unidentifiedFull / "user.txt"), "not ours either");
    EXPECT_FALSE(registered(unidentified));
    EXPECT_FALSE(registered(unidentifiedFull));
}

// Each point at which a publication can be interrupted, settled by the next launch.
TEST_F(CleanupTest, InterruptedPublicationsAreSettledAtEveryStep) {
    // `runUntilCrash` brings a staged export to the point of interruption; the loop below then
    // supplies the crash by giving the folder an ended owner. The two flags say what must be left
    // at the final paths after cleanup.
    struct Step {
        const char* what;
        std::function<void(const OT::OwnedAAFDirectory&)> runUntilCrash;
        bool aafRemains;
        bool mediaRemains;
    };
    fs::path aaf = dir_ / "Reel.aaf";
    fs::path media = dir_ / "Media";
    auto begin = [&](const OT::OwnedAAFDirectory& owned) { return OT::beginPublication(owned, aaf, "Media"); };
    // Until both outputs are in place, a publication is undone; from then on it is kept, unless a
    // rollback was recorded. The first step leaves a cut-off JSON file under a journal name, which
    // must not stop the folder from being cleared.
    Step steps[] = {
        {"journal written, not yet renamed",
         [&](const auto& owned) { writeFile(owned.url / ("journal-" + makeUUIDString()), "{\"version\":1"); }, false,
         false},
        {"record written", [&](const auto& owned) { begin(owned); }, false, false},
        {"media folder published",
         [&](const auto& owned) {
             begin(owned);
             OT::publishDirectory(owned.url / "Media", media, {});
         },
         false, false},
        {"both published",
         [&](const auto& owned) {
             begin(owned);
             OT::publishDirectory(owned.url / "Media", media, {});
             OT::publishVerifiedFile(verifiedOutput(owned), aaf, {});
         },
         true, true},
        {"rollback requested",
         [&](const auto& owned) {
             // The rollback record is built from the objects that beginPublication returned, so
             // this step keeps its result. The files on disk are the same as in "both published";
             // the record alone turns the outcome from keeping both to removing both.
             auto publication = begin(owned);
             OT::publishDirectory(owned.url / "Media", media, {});
             OT::publishVerifiedFile(verifiedOutput(owned), aaf, {});
             OT::writeRecord(1, true, publication.record.objects, owned, false);
         },
         false, false},
        {"committed, folder not yet released",
         [&](const auto& owned) {
             begin(owned);
             OT::publishDirectory(owned.url / "Media", media, {});
             OT::publishVerifiedFile(verifiedOutput(owned), aaf, {});
             // With the record gone there is nothing left to undo, so both outputs stay and just
             // the owned folder is cleared.
             fs::remove(owned.url / "publication.json");
         },
         true, true},
    };
    for (const auto& step : steps) {
        auto owned = stageExport(dir_.path(), store());
        step.runUntilCrash(owned);
        // This stands in for the kill. It comes after the step has run, so that all of its work is
        // done under a live owner.
        setOwner(owned.url, endedProcessIdentity());
        OT::cleanUpPreviousSession(store());
        EXPECT_FALSE(fs::exists(owned.url)) << step.what;
        EXPECT_EQ(fs::exists(aaf), step.aafRemains) << step.what;
        // The media file is checked, not its folder, so an emptied Media folder would not pass as
        // published.
        EXPECT_EQ(fs::exists(media / "a.mxf"), step.mediaRemains) << step.what;
        EXPECT_TRUE(entries().empty()) << step.what;
        // The steps share these two paths, so leftovers would spoil the next round. Both calls
        // accept a path that does not exist, as after a rollback.
        fs::remove(aaf);
        fs::remove_all(media);
    }
}

TEST_F(CleanupTest, ARunningToolKeepsItsFolderUntilItEnds) {
    auto owned = OT::makeOwnedDirectory(dir_.path(), store());
    fs::path request = owned.url / (".aaf-protocol-" + makeUUIDString());
    fs::create_directory(request);
    OT::registerWorkingFile(request, store(), OT::FileIdentity::of(request));
    UniqueFd run(::open((request / "request.json").c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    OT::registerRequest(run.get(), request, store());
    std::string gone = endedProcessIdentity();
    // Both entries get an ended owner. The open handle in `run` is then the one thing that can
    // hold cleanup back, just as a tool would after its application died.
    setOwner(owned.url, gone);
    setOwner(request, gone);

    OT::cleanUpPreviousSession(store());
    EXPECT_TRUE(fs::exists(request / "request.json"));
    EXPECT_TRUE(registered(owned.url));

    // Closing the handle releases its lock, so the same cleanup call now succeeds.
    run.reset();
    OT::cleanUpPreviousSession(store());
    EXPECT_FALSE(fs::exists(owned.url));
    EXPECT_TRUE(entries().empty());
    // The key itself must be gone, not merely hold an empty map.
    EXPECT_FALSE(store().storedObject(OT::pendingRequestIdentitiesKey).has_value());
}

TEST_F(CleanupTest, AnItemThatCannotBeRemovedStaysRegistered) {
    auto volume = ScratchMount::make(dir_ / "volume");
    // Mounting needs rights that many machines do not give, so the test is skipped there and does
    // not fail.
    if (!volume) GTEST_SKIP() << "mounting a tmpfs is not permitted here";
    fs::path working = OT::makeWorkingURL(volume->path() / "mix.wav", store());
    writeFile(working, "partial");
    setOwner(working, endedProcessIdentity());
    // The file has to be written and registered before this, since nothing can be created or
    // deleted on the volume afterwards.
    ASSERT_TRUE(volume->remountReadOnly());
    OT::cleanUpPreviousSession(store());
    EXPECT_TRUE(fs::exists(working));
    // Dropping the entry would leave the file to nobody; keeping it lets a later launch try again.
    EXPECT_TRUE(registered(working));
}

TEST_F(CleanupTest, KilledApplicationsLeaveNothingButTheirFinishedOutputs) {
    writeFile(dir_ / "user.wav", "the user's");
    RoleProcess writing("OutputWriting", roleEnvironment());
    auto working = writing.readReport();
    ASSERT_TRUE(working);

    auto both = roleEnvironment();
    both["TARVELLO_TEST_BOTH"] = "1";
    // Both publishers use the names Reel.aaf and Media, so the finished publication gets a folder
    // of its own. The half-finished one can then be rolled back without touching it.
    fs::create_directory(dir_ / "other");
    both["TARVELLO_TEST_FOLDER"] = (dir_ / "other").string();
    RoleProcess published("OutputPublishing", both);
    auto publishedFolder = published.readReport();
    ASSERT_TRUE(publishedFolder);

    RoleProcess publishing("OutputPublishing", roleEnvironment());
    auto publishingFolder = publishing.readReport();
    ASSERT_TRUE(publishingFolder);

    // While they run, nothing of theirs is touched.
    OT::cleanUpPreviousSession(store());
    EXPECT_TRUE(fs::exists(*working));
    EXPECT_TRUE(fs::exists(*publishingFolder));
    EXPECT_TRUE(fs::exists(dir_ / "Media" / "a.mxf"));
    // One working file and two export folders.
    EXPECT_EQ(registeredPaths().size(), 3u);

    // Reaping matters as well as killing: until it is reaped, a killed child remains a zombie that
    // still occupies its pid.
    ASSERT_TRUE(writing.killAndReap());
    ASSERT_TRUE(publishing.killAndReap());
    ASSERT_TRUE(published.killAndReap());
    OT::cleanUpPreviousSession(store());

    EXPECT_FALSE(fs::exists(*working));
    EXPECT_FALSE(fs::exists(*publishingFolder));
    EXPECT_FALSE(fs::exists(dir_ / "Media"));  // half a publication is rolled back
    EXPECT_FALSE(fs::exists(*publishedFolder));
    EXPECT_EQ(readFile(dir_ / "other" / "Reel.aaf"), "aaf");  // a whole one stays
    EXPECT_EQ(readFile(dir_ / "other" / "Media" / "a.mxf"), "audio");
    EXPECT_EQ(readFile(dir_ / "user.wav"), "the user's");
    EXPECT_TRUE(entries().empty());
}

TEST_F(CleanupTest, AToolThatOutlivesItsKilledApplicationKeepsItsRequest) {
    // When the application dies, its tool is orphaned. As subreaper this process becomes the
    // tool's new parent and can wait for it below; otherwise it would go to another ancestor, such
    // as init.
    becomeSubreaper();
    RoleProcess application("OutputRequest", roleEnvironment());
    auto folder = application.readReport();
    // The role reports the folder first and the pid second, so the reads must keep that order.
    auto toolPid = application.readReport();
    ASSERT_TRUE(folder && toolPid);
    pid_t tool = std::stoi(*toolPid);
    ASSERT_TRUE(application.killAndReap());

    OT::cleanUpPreviousSession(store());
    // The owner has ended, but the tool still holds the inherited handle, and its lock protects
    // the folder.
    EXPECT_TRUE(fs::exists(*folder));
    EXPECT_TRUE(registered(*folder));

    // The tool ends too: its lock goes with it, and the next launch clears the folder.
    ::kill(tool, SIGKILL);
    ASSERT_TRUE(reapWithin(tool, std::chrono::seconds(10)));
    OT::cleanUpPreviousSession(store());
    EXPECT_FALSE(fs::exists(*folder));
    EXPECT_TRUE(entries().empty());
}

// Another instance registers its working file before it writes it; this
// instance's launch must not drop that entry, or a crash of the other instance
// leaves the file to nobody.
TEST_F(CleanupTest, AnotherInstancesWorkingFileStaysRegisteredBeforeItIsWritten) {
    RoleProcess other("OutputAboutToWrite", roleEnvironment());
    auto working = other.readReport();
    ASSERT_TRUE(working);
    // Cleanup must meet an entry whose file is missing. In the first test such an entry is
    // dropped, but there it has no owner; here the owner is alive.
    ASSERT_FALSE(fs::exists(*working));

    OT::cleanUpPreviousSession(store());
    EXPECT_TRUE(registered(*working));

    // Now the file is written and its owner killed. The second cleanup can remove it only because
    // the first one kept the entry.
    other.proceed();
    ASSERT_EQ(other.readReport(), "written");
    ASSERT_TRUE(other.killAndReap());
    OT::cleanUpPreviousSession(store());
    EXPECT_FALSE(fs::exists(*working));
    EXPECT_TRUE(entries().empty());
}

// An export folder is registered before it is made: an application killed while
// it registers leaves no folder that no later launch could find.
TEST_F(CleanupTest, AnApplicationKilledWhileMakingAnExportFolderLeavesNothingBehind) {
    RoleProcess application("OutputMakingExportFolder", roleEnvironment());
    ASSERT_EQ(application.readReport(), "ready");
    std::optional<std::string> made;
    // While this process writes to the settings, the other one waits at its first
    // write there, and is killed waiting.
    store().update("tarvello.test.busy", [&](const std::optional<DefaultsValue>&) -> std::optional<DefaultsValue> {
        application.proceed();
        // No "made" within 700 milliseconds means that the role is still waiting. It is killed
        // before this callback returns, so it never gets its turn to write.
        made = application.readReport(std::chrono::milliseconds(700));
        application.killAndReap();
        return std::nullopt;
    });
    EXPECT_FALSE(made);
    OT::cleanUpPreviousSession(store());
    // The disk is searched directly, because a folder that was made without being registered would
    // not show up in the register.
    for (const auto& entry : fs::directory_iterator(dir_.path()))
        EXPECT_FALSE(entry.path().filename().string().starts_with(".tarvello-aaf-export-")) << entry.path();
    EXPECT_TRUE(entries().empty());
}

TEST_F(CleanupTest, AFullSettingsVolumeEndsNeitherADiscardNorTheLaunchCleanup) {
    auto settings = ScratchMount::make(dir_ / "settings", "1m");
    if (!settings) GTEST_SKIP() << "mounting a tmpfs is not permitted here";
    // The output files lie outside the small volume, so filling it affects the settings and not
    // the files to be removed.
    fs::create_directory(dir_ / "work");
    auto environment = roleEnvironment();
    environment["XDG_CONFIG_HOME"] = settings->path().string();
    environment["TARVELLO_TEST_FOLDER"] = (dir_ / "work").string();
    environment["TARVELLO_TEST_GONE"] = endedProcessIdentity();
    RoleProcess application("OutputOnAFullSettingsVolume", environment);
    auto files = application.readReport();
    ASSERT_TRUE(files);
    // The role sends both paths in one report with a space between them, so neither path may
    // contain white space.
    std::istringstream paths(*files);
    std::string crashed, cancelled;
    paths >> crashed >> cancelled;

    // The volume is filled only after the report, when the role has finished registering its
    // files.
    ASSERT_TRUE(settings->fill());
    application.proceed();
    ASSERT_EQ(application.readReport(), "full");
    EXPECT_EQ(application.readReport(), "survived");
    // Exit code 0 shows that the role returned normally and was not ended by an uncaught
    // exception.
    EXPECT_EQ(application.finish(), 0);
    EXPECT_FALSE(fs::exists(crashed));
    EXPECT_FALSE(fs::exists(cancelled));
}

}  // namespace
}  // namespace testing
}  // namespace tarvello
