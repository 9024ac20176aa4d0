/*
 * Tests how a request directory is claimed before it may be cleared, and when a claim must be
 * refused. Registering a request ties its directory, its "request.json" and an open locked handle
 * together; claiming checks these again and fails while a run still holds the handle. The tests
 * build that state with the fixture, disturb one part of it, and compare the error code. The order
 * is fixed: create and register the directory, then start the run, then claim.
 */
#include <fcntl.h>
#include <unistd.h>

#include "OutputTestSupport.h"

namespace tarvello::testing {
namespace {

namespace fs = std::filesystem;
namespace OT = OutputTransaction;
using Code = FileOperationError::Code;

// Fixture that plays both sides of a request: the client that starts a run and the cleanup that
// tries to claim its directory.
class RequestClaimTest : public OutputRegisterTest {
protected:
    // A registered request directory inside `parent`, as the worker client makes it.
    fs::path makeRequestDirectory(const fs::path& parent) {
        fs::path directory = parent / (".aaf-protocol-" + makeUUIDString());
        fs::create_directory(directory);
        OT::registerWorkingFile(directory, store(), OT::FileIdentity::of(directory));
        return directory;
    }
    // Starts a run: "request.json" created, registered and held with the shared lock.
    UniqueFd startRun(const fs::path& directory) {
        // O_EXCL makes the open fail if the file already exists, so each directory can start one
        // run. The caller owns the returned handle, and the lock lasts as long as it stays open.
        UniqueFd fd(::open((directory / "request.json").c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
        EXPECT_TRUE(fd.valid());
        OT::registerRequest(fd.get(), directory, store());
        writeAll(fd.get(), std::string("{}"));
        return fd;
    }
    std::optional<Code> claimError(const fs::path& directory) {
        // Gives no value if the claim succeeds. The claims are dropped at once in that case, so
        // this helper never holds a lock after it returns.
        return fileErrorOf([&] { OT::claimRequestDirectories(directory, store()); });
    }
};

TEST_F(RequestClaimTest, ARunningRequestBlocksEveryClaimUntilItsHandleCloses) {
    fs::path exportFolder = dir_ / (".tarvello-aaf-export-" + makeUUIDString());
    fs::create_directory(exportFolder);
    fs::path request = makeRequestDirectory(exportFolder);
    auto run = startRun(request);

    EXPECT_EQ(claimError(request), Code::fileWriteNoPermission);
    // Claiming the export folder also covers the request directory inside it, so a running tool
    // protects the parent too.
    EXPECT_EQ(claimError(exportFolder), Code::fileWriteNoPermission);
    run.reset();

    auto claims = OT::claimRequestDirectories(exportFolder, store());
    ASSERT_EQ(claims.size(), 1u);
    // A second claim, even in this process, fails while the first is held.
    EXPECT_EQ(claimError(request), Code::fileWriteNoPermission);
    // Destroying the claims releases them, and the request can then be claimed by its own path as
    // well.
    claims.clear();
    EXPECT_EQ(OT::claimRequestDirectories(request, store()).size(), 1u);
}

TEST_F(RequestClaimTest, FoldersWithoutRequestsGiveNoClaims) {
    fs::path exportFolder = dir_ / (".tarvello-aaf-export-" + makeUUIDString());
    fs::create_directory(exportFolder);
    EXPECT_TRUE(OT::claimRequestDirectories(exportFolder, store()).empty());
    makeRequestDirectory(exportFolder);  // made, but no request was ever registered
    EXPECT_TRUE(OT::claimRequestDirectories(exportFolder, store()).empty());
}

TEST_F(RequestClaimTest, ReplacedOrVanishedRequestsAreNeverClaimed) {
    fs::path deleted = makeRequestDirectory(dir_.path());
    // The handle is closed at once here and below, so a refusal comes from the changed files and
    // not from a running request.
    startRun(deleted).reset();
    fs::remove(deleted / "request.json");
    EXPECT_EQ(claimError(deleted), Code::fileReadNoPermission);

    fs::path replaced = makeRequestDirectory(dir_.path());
    startRun(replaced).reset();
    fs::rename(replaced / "request.json", dir_ / "old.json");  // kept, so its inode is not reused
    writeFile(dir_ / "other", "{}");
    fs::rename(dir_ / "other", replaced / "request.json");
    // The new file has the right name and content but is not the one registered, so the claim is
    // refused on identity.
    EXPECT_EQ(claimError(replaced), Code::fileWriteNoPermission);

    fs::path linked = makeRequestDirectory(dir_.path());
    startRun(linked).reset();
    fs::rename(linked / "request.json", dir_ / "moved.json");
    // The link leads to the very file that was registered. It is refused all the same, because the
    // name must hold the file itself.
    fs::create_symlink(dir_ / "moved.json", linked / "request.json");
    EXPECT_EQ(claimError(linked), Code::fileReadNoPermission);

    // The directory itself swapped for a symlink to a look-alike.
    fs::path swapped = makeRequestDirectory(dir_.path());
    fs::create_directory(dir_ / "look-alike");
    fs::rename(swapped, dir_ / "original");
    fs::create_directory_symlink(dir_ / "look-alike", swapped);
    EXPECT_EQ(claimError(swapped), Code::fileReadUnknown);
    // Next a real directory takes the registered name. It is no link, but its identity differs
    // from the recorded one, and the error code changes accordingly.
    fs::remove(swapped);
    fs::rename(dir_ / "look-alike", swapped);
    EXPECT_EQ(claimError(swapped), Code::fileWriteNoPermission);
}

TEST_F(RequestClaimTest, RegisteringARequestChecksNameHandleAndRecordedFolder) {
    fs::path plain = dir_ / "plain";
    fs::create_directory(plain);
    // The file and handle are valid here; the directory name lacks the ".aaf-protocol-" prefix,
    // and that alone is refused.
    UniqueFd fd(::open((plain / "request.json").c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    try {
        OT::registerRequest(fd.get(), plain, store());
        FAIL();
    } catch (const FileOperationError& error) {
        EXPECT_EQ(error.code(), Code::fileWriteInvalidFileName);
    }

    fs::path request = makeRequestDirectory(dir_.path());
    writeFile(request / "request.json", "{}");
    // The directory is registered and has its own request.json, but this handle is open on the one
    // in `plain`. Accepting it would put the lock on the wrong file.
    UniqueFd other(::open((plain / "request.json").c_str(), O_RDWR | O_CLOEXEC));
    try {
        OT::registerRequest(other.get(), request, store());  // a handle on another file
        FAIL();
    } catch (const FileOperationError& error) {
        EXPECT_EQ(error.code(), Code::fileWriteNoPermission);
    }

    // Name and handle are right this time, but the directory was never put in the register.
    fs::path unregistered = dir_ / (".aaf-protocol-" + makeUUIDString());
    fs::create_directory(unregistered);
    UniqueFd handle(::open((unregistered / "request.json").c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    try {
        OT::registerRequest(handle.get(), unregistered, store());
        FAIL();
    } catch (const FileOperationError& error) {
        EXPECT_EQ(error.code(), Code::fileWriteNoPermission);
    }
    // A refused registration must leave no trace, or a later claim could trust an identity that
    // was never accepted.
    EXPECT_TRUE(OT::readIdentityMap(store(), OT::pendingRequestIdentitiesKey).empty());
}

}  // namespace
}  // namespace tarvello::testing
