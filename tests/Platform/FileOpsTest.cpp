/*
 * Exercises the file helpers on real files in a temporary folder: creating, moving, writing,
 * locking, removing and opening. Most cases try an operation that must be refused, then look at
 * the disk to see that nothing was changed by the attempt. Where the reason for a refusal matters,
 * the exception is caught and its code, path or errno compared. Cases that need a separate file
 * system mount a small one and are skipped where mounting is not allowed. Process start times and
 * file digests are checked here as well.
 */
#include <gtest/gtest.h>

#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "Platform/Crypto/Digest.h"
#include "Platform/Files/FileOps.h"
#include "Platform/Files/FileOperationError.h"
#include "Platform/Files/ItemOps.h"
#include "Platform/Localization/Localization.h"
#include "Platform/Process/ProcessInfo.h"
#include "support/ScratchMount.h"
#include "support/TempDir.h"

namespace tarvello {
namespace fs = std::filesystem;
using testing::TempDir;
using testing::writeText;

// The file is closed at the end of its block, so the second attempt is refused because the name
// exists and not because the file is open.
TEST(FileOps, ExclusiveCreateRefusesExistingFilesAndSymlinks) {
    TempDir dir;
    auto file = dir / "a.txt";
    { auto fd = createExclusive(file); writeAll(fd.get(), "one"); }
    EXPECT_THROW(createExclusive(file), std::system_error);
    // The link's target does not exist. A create that followed links would make "elsewhere", which
    // the check after the refusal rules out.
    fs::create_symlink(dir / "elsewhere", dir / "link");
    EXPECT_THROW(createExclusive(dir / "link"), std::system_error);
    EXPECT_FALSE(fs::exists(dir / "elsewhere"));
    EXPECT_EQ(*readFile(file), "one");
}

TEST(FileOps, MoveWithoutReplacingNeverReplaces) {
    TempDir dir;
    writeText(dir / "from", "new");
    writeText(dir / "to", "old");
    try {
        // FAIL returns from the test, so a move that wrongly succeeds ends here and the checks on
        // its outcome are not reached.
        moveWithoutReplacing(dir / "from", dir / "to");
        FAIL() << "replaced an existing file";
    } catch (const FileOperationError& e) {
        EXPECT_EQ(e.code(), FileOperationError::Code::fileWriteFileExists);
        // The error names the destination, the file that stood in the way, and not the one being
        // moved.
        EXPECT_EQ(e.path(), dir / "to");
    }
    EXPECT_EQ(*readFile(dir / "to"), "old");
    moveWithoutReplacing(dir / "from", dir / "fresh");
    EXPECT_EQ(*readFile(dir / "fresh"), "new");
    EXPECT_FALSE(fs::exists(dir / "from"));
}

TEST(FileOps, AtomicWriteReplacesOrRefuses) {
    TempDir dir;
    writeFileAtomically(dir / "r.json", "{}");
    writeFileAtomically(dir / "r.json", "{\"a\":1}");
    EXPECT_EQ(*readFile(dir / "r.json"), "{\"a\":1}");
    // The last argument asks for a refusal when the file exists; the two writes above leave it out
    // and the second one replaces the first.
    EXPECT_THROW(writeFileAtomically(dir / "r.json", "x", 0644, true), FileOperationError);
    EXPECT_EQ(*readFile(dir / "r.json"), "{\"a\":1}");
    // No temporary file is left behind either way.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST(FileOps, IdentityDistinguishesItemsAndSymlinks) {
    TempDir dir;
    writeText(dir / "f", "x");
    fs::create_symlink(dir / "f", dir / "l");
    auto f = fileIdentity(dir / "f");
    auto l = fileIdentity(dir / "l");
    // Without the second argument a link is identified as itself; with true it is followed, so it
    // gives the identity of the file it points to.
    auto followed = fileIdentity(dir / "l", true);
    ASSERT_TRUE(f && l && followed);
    EXPECT_NE(*f, *l);
    EXPECT_EQ(*f, *followed);
    EXPECT_FALSE(fileIdentity(dir / "missing"));
}

// The lock belongs to the open file and not to the process. Classic POSIX record locks would let a
// second attempt from the same process succeed, and two parts of one program could not keep each
// other out.
TEST(FileOps, OpenFileDescriptionLocksConflictWithinOneProcess) {
    TempDir dir;
    auto path = dir / "lock";
    auto first = FileLock::tryLock(path, FileLock::Kind::exclusive);
    ASSERT_TRUE(first);
    EXPECT_FALSE(FileLock::tryLock(path, FileLock::Kind::exclusive));
    EXPECT_FALSE(FileLock::tryLock(path, FileLock::Kind::shared));
    // Dropping the lock object releases the lock, which is what lets the shared ones below be
    // taken.
    first.reset();
    auto s1 = FileLock::tryLock(path, FileLock::Kind::shared);
    auto s2 = FileLock::tryLock(path, FileLock::Kind::shared);
    EXPECT_TRUE(s1 && s2);
    // Two shared locks live side by side, but either one is enough to keep an exclusive lock out.
    EXPECT_FALSE(FileLock::tryLock(path, FileLock::Kind::exclusive));
}

TEST(FileOps, FoldersLockLikeFilesWithinOneProcess) {
    TempDir dir;
    fs::create_directory(dir / "folder");
    // Every call opens the folder anew and so gets its own open file description. A duplicated
    // descriptor would share the first one's lock and show no conflict.
    auto open = [&] { return UniqueFd(::open((dir / "folder").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); };
    UniqueFd first = open(), second = open();
    ASSERT_TRUE(lockDescriptor(first.get(), LockKind::exclusive));
    EXPECT_FALSE(lockDescriptor(second.get(), LockKind::shared));
    // errno has to be read right after the refused call, before another call can change it; this
    // value tells a held lock from a real failure.
    EXPECT_EQ(errno, EWOULDBLOCK);
    unlockDescriptor(first.get());
    EXPECT_TRUE(lockDescriptor(second.get(), LockKind::shared));
    EXPECT_TRUE(lockDescriptor(first.get(), LockKind::shared));
    // The descriptor from open() is a temporary that closes at the end of the statement, so
    // nothing of this attempt remains.
    EXPECT_FALSE(lockDescriptor(open().get(), LockKind::exclusive));
    // Closing both descriptors drops their shared locks without an explicit unlock, which clears
    // the way for the exclusive one.
    first.reset();
    second.reset();
    EXPECT_TRUE(lockDescriptor(open().get(), LockKind::exclusive, true));
}

TEST(FileOps, RemovalReachesOnlyWhatWasChecked) {
    TempDir dir;
    // Puts two links inside the tree that lead out of it, one to a folder and one to a file. A
    // removal that followed either would reach keep.txt.
    auto makeTree = [&](const fs::path& root) {
        fs::create_directories(root / "a" / "b");
        writeText(root / "top.wav", "x");
        writeText(root / "a" / "b" / "deep.wav", "x");
        fs::create_directory_symlink(dir / "outside", root / "a" / "link to outside");
        fs::create_symlink(dir / "outside" / "keep.txt", root / "file link");
    };
    fs::create_directory(dir / "outside");
    writeText(dir / "outside" / "keep.txt", "the user's");

    makeTree(dir / "tree");
    // The identity is taken before the rename and stays with the folder, not with its name. So
    // "tree" no longer matches it once another folder stands there, while "checked" does.
    auto identity = fileIdentity(dir / "tree");
    // Another folder under the name: refused before anything goes.
    fs::rename(dir / "tree", dir / "checked");
    makeTree(dir / "tree");
    try {
        removeItem(dir / "tree", identity);
        ADD_FAILURE() << "removed a folder that was not the one checked";
    } catch (const FileOperationError& error) {
        EXPECT_EQ(error.code(), FileOperationError::Code::fileWriteNoPermission);
        EXPECT_EQ(error.path(), dir / "tree");
    }
    EXPECT_TRUE(fs::exists(dir / "tree" / "a" / "b" / "deep.wav"));

    // The trailing slash must not get in the way: the path still means the folder itself, and its
    // identity still matches.
    EXPECT_TRUE(removeItem(dir / "checked/", identity));
    // symlink_status does not follow links, so a link left behind under the name would be noticed
    // too.
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "checked")));
    // Removing something that is already gone answers false and does not throw.
    EXPECT_FALSE(removeItem(dir / "checked"));

    // A link in a folder's place goes as a link.
    fs::create_directory_symlink(dir / "outside", dir / "linked");
    EXPECT_TRUE(removeItem(dir / "linked"));
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "linked")));
    EXPECT_EQ(*readFile(dir / "outside" / "keep.txt"), "the user's");
    EXPECT_EQ(std::distance(fs::directory_iterator(dir / "outside"), fs::directory_iterator()), 1);
}

TEST(FileOps, RemovalNeverEntersAnotherFileSystem) {
    TempDir dir;
    // The mount point lies two folders down, so the removal meets the other file system while
    // walking the tree and not at its top.
    fs::create_directories(dir / "tree" / "sub");
    auto volume = testing::ScratchMount::make(dir / "tree" / "sub" / "mounted");
    if (!volume) GTEST_SKIP() << "mounting a tmpfs is not permitted here";
    writeText(volume->path() / "on the volume.wav", "kept");
    try {
        removeItem(dir / "tree");
        ADD_FAILURE() << "removed a folder with a volume mounted in it";
    } catch (const FileOperationError& error) {
        EXPECT_EQ(error.posixError(), EXDEV);
    }
    // The file on the mounted volume must survive the refused removal with its content unchanged.
    EXPECT_EQ(*readFile(volume->path() / "on the volume.wav"), "kept");
}

// A file that a full volume refuses names that volume, as the place to make
// room on; a used-up quota says so. Without a path there is no volume to name.
TEST(FileOps, AFullVolumeIsNamedByTheFileItRefused) {
    TempDir dir;
    auto volume = testing::ScratchMount::make(dir / "small", "64k");
    if (!volume) GTEST_SKIP() << "mounting a tmpfs is not permitted here";
    ASSERT_TRUE(volume->fill());
    const fs::path file = volume->path() / "take.wav";
    // The message carries the resolved path of the volume, so the expected text must be resolved
    // as well in case the temporary folder is reached through a link.
    const std::string root = fs::canonical(volume->path()).string();
    try {
        // These 65536 bytes equal the whole size given to the volume, which fill() has already
        // used up.
        writeNewFile(file, std::string(64 * 1024, 'x'));
        ADD_FAILURE() << "wrote into a full volume";
    } catch (const FileOperationError& error) {
        ASSERT_EQ(error.posixError(), ENOSPC);
        // Expected and actual text are built from the same localization key, so the comparison
        // does not depend on the language in use.
        EXPECT_EQ(std::string(error.localizedDescription()),
                  localizedFormat("output.error.fileWriteOutOfSpace.volume",
                                  {std::string("take.wav"), std::string(std::strerror(ENOSPC)), root}));
    }
    // The refused write must not leave an empty or partial file behind under the final name.
    EXPECT_FALSE(fs::exists(file));
    // Same error code with another errno: EDQUOT alone selects the quota message. The file does
    // not exist at this point, so its volume has to be found without it.
    const FileOperationError quota(FileOperationError::Code::fileWriteOutOfSpace, file, EDQUOT);
    EXPECT_EQ(std::string(quota.localizedDescription()),
              localizedFormat("output.error.fileWriteQuotaUsedUp.volume",
                              {std::string("take.wav"), std::string(std::strerror(EDQUOT)), root}));
    const FileOperationError nowhere(FileOperationError::Code::fileWriteOutOfSpace);
    EXPECT_EQ(nowhere.localizationKey(), "output.error.fileWriteOutOfSpace");
}

TEST(FileOps, PrivateDirectoryRefusesOpenOrForeignFolders) {
    TempDir dir;
    ensurePrivateDirectory(dir / "p");
    // All permission bits are compared, so access for group or others fails the check as much as a
    // missing owner bit.
    EXPECT_EQ(fs::status(dir / "p").permissions() & fs::perms::all, fs::perms::owner_all);
    // The mode is set with chmod afterwards because the one used at creation is narrowed by the
    // umask.
    fs::create_directory(dir / "open");
    ::chmod((dir / "open").c_str(), 0777);
    EXPECT_THROW(ensurePrivateDirectory(dir / "open"), std::system_error);
    // The link leads to a folder that was just accepted as private, so the refusal is due to the
    // link itself.
    fs::create_directory_symlink(dir / "p", dir / "sym");
    EXPECT_THROW(ensurePrivateDirectory(dir / "sym"), std::system_error);
}

TEST(FileOps, UUIDs) {
    auto a = makeUUIDString(), b = makeUUIDString();
    EXPECT_NE(a, b);
    EXPECT_TRUE(isUUIDString(a));
    // Index 14 follows 8 digits, a hyphen, 4 digits and another hyphen. It holds the version
    // digit, and 4 marks a random UUID.
    EXPECT_EQ(a[14], '4');
    EXPECT_FALSE(isUUIDString("not-a-uuid"));
    EXPECT_FALSE(isUUIDString("0000000000000000000000000000000000000"));
}

// Process numbers are reused, so a number alone can come to mean another process. The start time
// goes with it to tell them apart, and must therefore read the same each time for a living
// process.
TEST(ProcessInfo, StartTicksNameOneProcess) {
    auto self = processStartTicks(::getpid());
    ASSERT_TRUE(self);
    EXPECT_EQ(self, processStartTicks(::getpid()));
    pid_t child = ::fork();
    if (child == 0) _exit(0);
    ASSERT_GT(child, 0);
    // The child may already have ended, but until waitpid collects it the kernel keeps its entry,
    // so its start time can still be read.
    EXPECT_TRUE(processStartTicks(child));
    int status = 0;
    ::waitpid(child, &status, 0);
    // Once collected, the child is gone from the process table, and both questions must say so.
    EXPECT_FALSE(processExists(child));
    EXPECT_FALSE(processStartTicks(child));
    EXPECT_FALSE(processStartTicks(-1));
}

// The digests of "abc" are the well-known published examples for both algorithms, so they check
// the results against something other than this code.
TEST(Digest, KnownVectors) {
    EXPECT_EQ(sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(sha1Hex("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
    TempDir dir;
    writeText(dir / "f", "abc");
    // The digest of a file must equal that of the same bytes in memory; a file that is missing
    // gives an empty result and no exception.
    EXPECT_EQ(sha256HexOfFile(dir / "f"), sha256Hex("abc"));
    EXPECT_FALSE(sha256HexOfFile(dir / "missing"));
}

TEST(FileOpsRegularOpen, RefusesWhatIsNotARegularFileWithoutBlocking) {
    TempDir dir;
    const auto fifo = dir.path() / "x.wav";
    // Opening a FIFO for reading normally waits until someone opens it for writing. Nobody does
    // here, so a plain open would hang the test.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    try {
        openRegularFileForReading(fifo);
        ADD_FAILURE() << "a FIFO was opened";
    } catch (const std::system_error& error) {
        EXPECT_TRUE(isNotRegularFileError(error));
    }
    // Devices open without waiting, so they must be refused by their type; reading /dev/zero would
    // never come to an end.
    for (const char* device : {"/dev/null", "/dev/zero"}) {
        try {
            openRegularFileForReading(device);
            ADD_FAILURE() << device;
        } catch (const std::system_error& error) {
            EXPECT_TRUE(isNotRegularFileError(error)) << device;
        }
    }
    const auto plain = dir.path() / "a.wav";
    writeText(plain, "RIFF");
    const auto link = dir.path() / "link.wav";
    fs::create_symlink(plain, link);
    // Links are followed here, unlike in createExclusive: what counts is that the file at the end
    // is a regular one.
    auto fd = openRegularFileForReading(link);
    char buffer[4];
    EXPECT_EQ(::read(fd.get(), buffer, 4), 4);
    try {
        openRegularFileForReading(dir.path() / "missing.wav");
        ADD_FAILURE();
    } catch (const std::system_error& error) {
        // A missing file also throws std::system_error, so the code must keep the real cause for
        // callers to tell it from a file of the wrong type.
        EXPECT_EQ(error.code(), std::errc::no_such_file_or_directory);
    }
}

}  // namespace tarvello
