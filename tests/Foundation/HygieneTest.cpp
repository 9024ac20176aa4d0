/*
 * Checks the clean-up of workspaces and import folders that ended processes left behind. Child
 * processes in named roles create them under a temporary base and report the paths; the tests kill
 * the children, backdate folders where age matters, run the clean-up and see what remains. The
 * JobRecoveryStore passed to each run can hold folders back, because stored jobs may still read
 * files in them. Import folders are judged by an ownership record and a lock instead of age.
 * Removing this process's own import folder is a separate route with its own proof of ownership.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "Tarvello/Foundation/Hygiene/AAFImportEngineSweep.h"
#include "Tarvello/Foundation/Hygiene/TemporaryHygiene.h"
#include "Tarvello/Jobs/Recovery/JobRecoveryStore.h"
#include "Tarvello/Foundation/Workspace/OwnedTemporaryWorkspace.h"
#include "Tarvello/Foundation/Workspace/ProcessIdentity.h"
#include "WorkspaceChildProcess.h"
#include "WorkspaceTestFixtures.h"
#include "support/ScopedEnvironment.h"
#include "support/SyscallRefusal.h"
#include "support/TempDir.h"

namespace tarvello {
namespace fs = std::filesystem;
namespace TTW = TarvelloTemporaryWorkspace;
using testing::ageFolder;
using testing::RoleProcess;
using testing::TempDir;
using Clock = std::chrono::system_clock;

namespace {

// A private settings suite that holds one stored job reading `inputs`, or an
// unreadable list when `readable` is false.
std::shared_ptr<Defaults> recoverySettings(const std::vector<fs::path>& inputs, bool readable = true) {
    // The random part of the name keeps tests and parallel runs from seeing each other's settings.
    auto settings = Defaults::suite("de.morvane.Tarvello.tests.hygiene." + makeUUIDString());
    JobRecoveryDescriptor job;
    job.id = makeUUIDString();
    job.displayName = "job";
    job.outputPath = "/out.wav";
    for (const fs::path& input : inputs) job.additionalTracks.push_back({input.string(), std::nullopt});
    const std::string list = encodeStoredRecoveryList({{job, {}}});
    // The stored list is encoded the same way in both cases; the version number 2 is what makes it
    // unreadable.
    settings->set(JobRecoveryStore::versionKey, std::int64_t{readable ? 1 : 2});
    settings->set(JobRecoveryStore::descriptorsKey, DefaultsData{{list.begin(), list.end()}});
    return settings;
}

// A temporary base in which child "applications" do their work.
class Hygiene : public ::testing::Test {
protected:
    // Starts a role working in this base and returns what it reports.
    std::string start(const std::string& role, std::map<std::string, std::string> environment = {}) {
        // The child puts its work under this test's base, where run() looks for it.
        environment["TMPDIR"] = base.path().string();
        environment.erase("TARVELLO_TEMP_WORKSPACE_ROOT");
        // Kept in the fixture so that the child lives on after start() returns. roles.back() is
        // the process started last, which the tests kill to imitate a crash.
        roles.push_back(std::make_unique<RoleProcess>(role, environment));
        auto line = roles.back()->readReport();
        // Throwing fails the test at once; an empty path would lead the later steps to the wrong
        // place.
        if (!line) throw std::runtime_error("role " + role + " did not report");
        return *line;
    }
    TTW::HygieneResult run(JobRecoveryStore& store) { return TTW::runHygiene(Clock::now(), base.path(), store); }

    // Members are destroyed in reverse order, so the process objects in `roles` go before the
    // folder that their children work in.
    TempDir base;
    std::vector<std::unique_ptr<RoleProcess>> roles;
    // Has no settings to read and is not blocked, so it holds nothing back and the other
    // conditions decide alone.
    JobRecoveryStore unprotected{nullptr, std::nullopt, false};
};

}  // namespace

// Age and a living holder are tested apart: two days old but held stays, unheld but one hour old
// stays, and only both conditions together let the folder go.
TEST_F(Hygiene, WorkspaceOfACrashedRunGoesOnlyWhenOldAndUnheld) {
    fs::path dir = start("Work");
    ageFolder(dir, testing::twoDays);
    // Never removed while its process lives, however old.
    EXPECT_EQ(run(unprotected).workspacesRemoved, 0);
    ASSERT_TRUE(roles.back()->killAndReap());

    ageFolder(dir, testing::oneHour);
    EXPECT_EQ(run(unprotected).workspacesRemoved, 0);
    EXPECT_TRUE(fs::exists(dir / "tarvello-downmix-1.wav"));

    ageFolder(dir, testing::twoDays);
    EXPECT_EQ(run(unprotected).workspacesRemoved, 1);
    EXPECT_FALSE(fs::exists(dir));
    // A second run finds nothing left to count.
    EXPECT_EQ(run(unprotected).workspacesRemoved, 0);
}

// A helper started by the crashed process may still use the workspace, so the death of the
// launcher is not enough to free it.
TEST_F(Hygiene, RunningHelperKeepsTheWorkspaceOfItsCrashedLauncher) {
    // Has to come before the launcher is killed: from then on its orphaned helper is handed to
    // this process, which can wait for it.
    testing::becomeSubreaper();
    std::istringstream reported(start("LaunchHelper"));
    std::string dirText;
    pid_t helper = -1;
    // The report is the path and the process number, separated by a space.
    reported >> dirText >> helper;
    fs::path dir(dirText);
    // Guards the kill below, where -1 would address every process that this one may signal.
    ASSERT_GT(helper, 0);
    ASSERT_TRUE(roles.back()->killAndReap());
    ageFolder(dir, testing::twoDays);

    EXPECT_EQ(run(unprotected).workspacesRemoved, 0);
    EXPECT_TRUE(fs::exists(dir));

    // The orphaned helper came to this process, which reaps it.
    ::kill(helper, SIGKILL);
    // Waiting for the helper makes sure that it has really ended, and its descriptors are closed,
    // before the next run looks.
    ASSERT_TRUE(testing::reapWithin(helper, std::chrono::seconds(10)));
    EXPECT_EQ(run(unprotected).workspacesRemoved, 1);
    EXPECT_FALSE(fs::exists(dir));
}

// With the launch left unresolved, the workspace stays even after launcher and helper are both
// gone, since the end of the known processes does not settle the matter.
TEST_F(Hygiene, UnresolvedLaunchKeepsTheWorkspaceForGood) {
    testing::becomeSubreaper();
    std::istringstream reported(start("LaunchHelper", {{"TARVELLO_TEST_UNRESOLVED", "1"}}));
    std::string dirText;
    pid_t helper = -1;
    reported >> dirText >> helper;
    ASSERT_TRUE(roles.back()->killAndReap());
    ::kill(helper, SIGKILL);
    ASSERT_TRUE(testing::reapWithin(helper, std::chrono::seconds(10)));
    ageFolder(dirText, testing::twoDays);
    EXPECT_EQ(run(unprotected).workspacesRemoved, 0);
    // Moves the clean-up's idea of now thirty days ahead, so the folder looks more than a month
    // old and is still kept.
    EXPECT_EQ(TTW::runHygiene(Clock::now() + std::chrono::hours(24 * 30), base.path(), unprotected).workspacesRemoved, 0);
    EXPECT_TRUE(fs::exists(dirText));
}

TEST_F(Hygiene, RecoveryProtectionSparesWorkspacesAndImportFolders) {
    fs::path dir = start("Work");
    fs::path import = start("Import");
    for (auto& role : roles) ASSERT_TRUE(role->killAndReap());
    // Only the workspace is backdated; the import folder is later removed without having been
    // aged.
    ageFolder(dir, testing::twoDays);

    // Recoverable jobs read a file in the workspace and a project in the import folder.
    auto stored = recoverySettings({dir / "tarvello-downmix-1.wav", import / "project.aaf"});
    JobRecoveryStore recovering(stored, std::nullopt, false);
    EXPECT_TRUE(recovering.isProtected(dir));
    // A neighbour under the same parent is not covered by the protection.
    EXPECT_FALSE(recovering.isProtected(dir.parent_path() / makeUUIDString()));
    // Unreadable descriptors block every cleanup; so does a store made blocked.
    JobRecoveryStore blocked(recoverySettings({}, false), std::nullopt, false);
    JobRecoveryStore blockedAtStart(nullptr, std::nullopt, true);
    EXPECT_TRUE(blockedAtStart.isProtected("/anything"));
    // One store protects by the paths of its job, the other because its list cannot be read. Both
    // folders would otherwise qualify, so a count of zero comes from the store.
    for (JobRecoveryStore* store : {&recovering, &blocked}) {
        auto result = run(*store);
        EXPECT_EQ(result.workspacesRemoved, 0);
        EXPECT_EQ(result.importFoldersRemoved, 0);
    }
    // Reconciling reads the descriptors afresh: once they are gone, so is the protection.
    stored->remove(JobRecoveryStore::descriptorsKey);
    // The same store object as before, so the result shows that it does not go on using what it
    // read earlier.
    auto result = run(recovering);
    EXPECT_EQ(result.workspacesRemoved, 1);
    EXPECT_EQ(result.importFoldersRemoved, 1);
    EXPECT_FALSE(fs::exists(dir));
    EXPECT_FALSE(fs::exists(import));
}

// Builds one folder for each reason to keep or remove, then counts: the first sweep may take only
// the orphan and the one with an unlocked protocol folder.
TEST_F(Hygiene, ImportFolderSweepTrustsOnlyConsistentRecordsOfEndedProcesses) {
    fs::path live = start("Import");
    fs::path root = live.parent_path();
    EXPECT_EQ(testing::permissionsOf(root), 0700u);
    const std::string ended = testing::endedProcessIdentity();
    // Writes a record that agrees with its folder in name, device and inode. The cases below then
    // break one thing at a time.
    auto makeFolder = [&](const std::string& owner) {
        std::string id = makeUUIDString();
        fs::path folder = root / id;
        fs::create_directory(folder);
        auto identity = fileIdentity(folder);
        std::ofstream(folder / ".tarvello-aaf-import-owner.json")
            << nlohmann::json(AAFImportEngine::WorkOwnership{id, identity->device, identity->inode, owner}).dump();
        return folder;
    };
    auto rewrite = [](const fs::path& folder, const std::string& text) {
        fs::remove(folder / ".tarvello-aaf-import-owner.json");
        std::ofstream(folder / ".tarvello-aaf-import-owner.json") << text;
    };
    fs::path orphan = makeFolder(ended);
    fs::path unlockedProtocol = makeFolder(ended);
    // A protocol folder by itself does not hold the sweep back; the lock taken in the next case
    // does.
    fs::create_directory(unlockedProtocol / ".aaf-protocol-1");
    fs::path lockedProtocol = makeFolder(ended);
    fs::create_directory(lockedProtocol / ".aaf-protocol-1");
    // Stands for a reader tool at work. The lock lasts as long as toolLock does, so it must
    // outlive the first sweep.
    auto toolLock =
        FileLock::tryLock(lockedProtocol / ".aaf-protocol-1" / "request.json", FileLock::Kind::shared, 0600, true);
    ASSERT_TRUE(toolLock);
    fs::path ownRecord = makeFolder(*currentProcessIdentity());
    fs::path wrongId = makeFolder(ended);
    auto json = nlohmann::json::parse(std::ifstream(wrongId / ".tarvello-aaf-import-owner.json"));
    // The record no longer names the folder that it lies in.
    json["id"] = makeUUIDString();
    rewrite(wrongId, json.dump());
    fs::path empty = makeFolder(ended);
    rewrite(empty, "");
    fs::path linked = makeFolder(ended);
    // A second name for the record makes its link count 2, which is enough to distrust it.
    fs::create_hard_link(linked / ".tarvello-aaf-import-owner.json", root / "second-link");
    fs::path moved = makeFolder(ended);
    fs::path movedTo = root / makeUUIDString();
    // A rename keeps device and inode, so here only the folder's name disagrees with the record.
    fs::rename(moved, movedTo);
    fs::create_directory(root / "notes");
    std::ofstream(root / ".hidden") << "x";

    EXPECT_EQ(AAFImportEngine::sweepWorkDirectories(root, unprotected), 2);
    EXPECT_FALSE(fs::exists(orphan));
    EXPECT_FALSE(fs::exists(unlockedProtocol));
    for (const fs::path& kept : {live, lockedProtocol, ownRecord, wrongId, empty, linked, movedTo, root / "notes",
                                 root / ".hidden"})
        EXPECT_TRUE(fs::exists(kept)) << kept;

    // Once the reader tool's lock and the importing process are gone, those go too.
    toolLock.reset();
    ASSERT_TRUE(roles.back()->killAndReap());
    // The two are `live`, whose process has been killed, and lockedProtocol. The folders with
    // inconsistent records stay uncounted.
    EXPECT_EQ(AAFImportEngine::sweepWorkDirectories(root, unprotected), 2);
    EXPECT_FALSE(fs::exists(live));
    // A root that does not exist counts as nothing to do, not as an error.
    EXPECT_EQ(AAFImportEngine::sweepWorkDirectories(base / "missing", unprotected), 0);
}

TEST_F(Hygiene, LogsTheCountOnlyWhenItRemovedSomething) {
    // The workspace object is a temporary and ends with the statement, so this process no longer
    // holds the folder, while the folder itself stays for the child to find.
    for (int i = 0; i < 2; ++i) ageFolder(OwnedTemporaryWorkspace::make(base.path())->directory(), testing::twoDays);
    const std::map<std::string, std::string> environment{{"TARVELLO_TEST_FOLDER", base.path().string()},
                                                         {"TARVELLO_LOG_LEVEL", "info"}};
    const std::string_view logLine = "[de.morvane.Tarvello:app] info: ";
    {
        // The inner block ends the first process object before the second starts, so the second
        // child meets an already cleaned base.
        RoleProcess first("Hygiene", environment);
        EXPECT_EQ(first.readLine(logLine), "Temp-Hygiene: 2 qualifizierte verwaiste Ablagen entfernt.");
        EXPECT_EQ(first.readReport(), "done");
    }
    RoleProcess second("Hygiene", environment);
    // Whatever comes before the report, none of it is a hygiene line.
    auto line = second.readLine("");
    // An empty prefix returns each line whole, so the report still carries its "ROLE:" mark here.
    // The loop also ends when the output does.
    while (line && *line != "ROLE:done") {
        EXPECT_EQ(line->find("Temp-Hygiene"), std::string::npos) << *line;
        line = second.readLine("");
    }
    // Tells a child that reported from one whose output ended early; without this, a crash would
    // pass as silence about hygiene.
    EXPECT_TRUE(line);
}

TEST_F(Hygiene, RemovingAWorkFolderProvesItIsThisProcesssOwn) {
    // Sends this process's own work folder into the same base as the child's, so that both share
    // one root.
    testing::ScopedEnvironment tmp("TMPDIR", base.path().string());
    const fs::path foreign = start("Import");
    const fs::path root = foreign.parent_path();
    const fs::path own = AAFImportEngine::makeWorkDirectory();
    ASSERT_EQ(own.parent_path(), root);

    // The sweep spares this process's folder; removal takes it.
    EXPECT_EQ(AAFImportEngine::sweepWorkDirectories(root, unprotected), 0);
    // A path inside the own folder is refused as well: removal takes the work folder itself or
    // nothing.
    fs::create_directory(own / "sub");
    AAFImportEngine::removeWorkDirectory(own / "sub");  // not directly in the root
    EXPECT_TRUE(fs::exists(own / "sub"));
    const fs::path link = base / "link";
    // The link leads to the real root, so the path built from it reaches the right folder, yet it
    // is refused because of the way it gets there.
    fs::create_directory_symlink(root, link);
    AAFImportEngine::removeWorkDirectory(link / own.filename());  // a path through a link
    EXPECT_TRUE(fs::exists(own));
    AAFImportEngine::removeWorkDirectory(foreign);  // another process's
    EXPECT_TRUE(fs::exists(foreign));
    AAFImportEngine::removeWorkDirectory(own);
    EXPECT_FALSE(fs::exists(own));

    // A folder whose record cannot be written is not left behind.
    if (!testing::syscallRefusalsAvailable()) GTEST_SKIP() << "no seccomp here";
    auto count = [&] { return std::distance(fs::directory_iterator(root), fs::directory_iterator()); };
    const auto before = count();
    // Refuses with ENOSPC every openat whose flags, argument 2 counted from zero, contain O_EXCL.
    // Other opens work as usual, so the folder can be made before its record fails.
    testing::runWithRefusals({{SYS_openat, ENOSPC, 2, O_EXCL}}, [] {
        EXPECT_THROW(AAFImportEngine::makeWorkDirectory(), std::exception);
    });
    // The same number of entries as before means that the half-made folder was taken away again.
    EXPECT_EQ(count(), before);
}

// A removal that fails partway (a tool still writing into the folder, here
// every folder removal refused) leaves the folder provably this process's, so
// that the next attempt, once the tool is gone, takes all of it.
TEST_F(Hygiene, AWorkFolderThatCouldNotBeRemovedStaysProvablyOwn) {
    if (!testing::syscallRefusalsAvailable()) GTEST_SKIP() << "no seccomp here";
    testing::ScopedEnvironment tmp("TMPDIR", base.path().string());
    // Runs once with a protocol folder inside and once with plain files, since a nested folder is
    // one more removal that can fail.
    for (const bool protocolFolder : {true, false}) {
        SCOPED_TRACE(protocolFolder ? "a protocol folder still written" : "only files");
        const fs::path own = AAFImportEngine::makeWorkDirectory();
        if (protocolFolder) {
            fs::create_directory(own / ".aaf-protocol-1");
            std::ofstream(own / ".aaf-protocol-1" / "progress.jsonl") << "{}\n";
        }
        std::ofstream(own / "stem.wav") << "sound";
        // Only unlinkat calls with AT_REMOVEDIR fail, with the error that a folder refilled by a
        // tool would give. Plain files can still be deleted, so the attempt stops halfway.
        testing::runWithRefusals({{SYS_unlinkat, ENOTEMPTY, 2, AT_REMOVEDIR}},
                                 [&] { AAFImportEngine::removeWorkDirectory(own); });
        ASSERT_TRUE(fs::exists(own));
        // The ownership record has to be readable after the failed attempt; without it the second
        // removal could not prove that the folder is its own.
        EXPECT_TRUE(AAFImportEngine::readWorkOwnership(own));
        AAFImportEngine::removeWorkDirectory(own);
        EXPECT_FALSE(fs::exists(own));
    }
}

// Keeps a test run from cleaning the real temporary folder of the machine it runs on.
TEST(HygieneAtLaunch, NotStartedUnderATestHost) { EXPECT_FALSE(TTW::startLaunchHygiene()); }

// Protection goes from an input up through its parent folders to "/", and not sideways or to
// longer names: "/data/jobs/a/input.wav.bak" begins with the whole text of an input and is still
// free. A closing slash makes no difference, so the stored "/data/x/" protects "/data/x".
TEST(JobRecoveryProtection, FoldersThatHoldAProtectedInput) {
    JobRecoveryStore store(recoverySettings({"/data/jobs/a/input.wav", "/data/x/"}), std::nullopt, false);
    const std::pair<const char*, bool> cases[] = {
        {"/data/jobs/a/input.wav", true}, {"/data/jobs/a", true},   {"/data/jobs/a/", true},  {"/data", true},
        {"/data/jobs/ab", false},         {"/data/jobs/a/input.wav.bak", false}, {"/data/x", true},
        {"/data/jobs/b", false},          {"/", true},
    };
    for (const auto& [path, expected] : cases) EXPECT_EQ(store.isProtected(path), expected) << path;
}

}  // namespace tarvello
