/*
 * Checks how a finished working file gets its final name. makeWorkingURL picks a path and
 * registers it, the test writes the file there, and publishWorkingFile moves it to the destination
 * without replacing anything. Success clears the register entry and records the file's identity,
 * which removePublishedOutputIfUnchanged relies on before it deletes an output. After a failed
 * publish the destination must be as it was, with the working file still there to discard. Several
 * cases force kernel errors through refused system calls or a small tmpfs mount, and skip
 * themselves where the machine does not permit that.
 */
#include <cstdio>
#include <fstream>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "OutputTestSupport.h"
#include "Platform/Files/FileOps.h"
#include "support/SyscallRefusal.h"

namespace tarvello::testing {
namespace {

namespace fs = std::filesystem;
namespace OT = OutputTransaction;
using Code = FileOperationError::Code;

// An unreadable file yields a marker text, so an absent file shows up as an ordinary mismatch in
// an expectation and not as an exception.
std::string contents(const fs::path& path) { return readFile(path).value_or("<missing>"); }

using PublishTest = OutputRegisterTest;

TEST_F(PublishTest, PublishingGivesTheWorkingFileItsNameAndRecordsIt) {
    fs::path destination = dir_ / "mix.wav";
    fs::path working = OT::makeWorkingURL(destination, store());
    writeFile(working, "pcm");
    // Taken before the move, so the comparisons below show that the same file now has a new name.
    // A copy with equal bytes would have another identity.
    auto identity = OT::FileIdentity::ofItem(working);
    OT::publishWorkingFile(working, destination, [] { return false; }, store());
    EXPECT_EQ(contents(destination), "pcm");
    EXPECT_FALSE(fs::exists(working));
    EXPECT_EQ(OT::FileIdentity::ofItem(destination), identity);
    EXPECT_EQ(OT::publishedOutputIdentity(destination), identity);
    EXPECT_TRUE(entries().empty());
    // The published record is looked up by path alone, without a store, so the test drops the one
    // it added.
    OT::forgetPublishedOutput(destination);
}

TEST_F(PublishTest, NeverReplacesANameThatWasTakenMeanwhile) {
    fs::path destination = dir_ / "mix.wav";
    fs::path working = OT::makeWorkingURL(destination, store());
    writeFile(working, "new");
    writeFile(destination, "user's file");  // appears after the planner chose the name
    // The empty function stands in for the cancellation check, so this also covers a caller that
    // offers none.
    EXPECT_EQ(fileErrorOf([&] { OT::publishWorkingFile(working, destination, {}, store()); }), Code::fileWriteFileExists);
    EXPECT_EQ(contents(destination), "user's file");
    EXPECT_EQ(contents(working), "new");
    EXPECT_FALSE(OT::publishedOutputIdentity(destination));
    EXPECT_EQ(registeredPaths().size(), 1u);  // still the job's to discard

    // Folders need their own check: a plain rename may replace an empty directory with another
    // directory, so a move without the exclusive flag would succeed here.
    fs::create_directory(dir_ / "taken");
    fs::create_directory(dir_ / "folder");
    EXPECT_EQ(fileErrorOf([&] { OT::moveWithoutReplacing(dir_ / "folder", dir_ / "taken"); }), Code::fileWriteFileExists);
    EXPECT_TRUE(fs::is_directory(dir_ / "folder"));
}

TEST_F(PublishTest, CancellationBeforeTheMovePublishesNothing) {
    fs::path destination = dir_ / "mix.wav";
    fs::path working = OT::makeWorkingURL(destination, store());
    writeFile(working, "pcm");
    // The callback answers true from its first call. The exception type matters too: cancellation
    // arrives as CancellationError, while the refusals elsewhere in these tests arrive as
    // FileOperationError.
    EXPECT_THROW(OT::publishWorkingFile(working, destination, [] { return true; }, store()), CancellationError);
    EXPECT_FALSE(fs::exists(destination));
    OT::discardWorkingFile(working);
    EXPECT_FALSE(fs::exists(working));
}

TEST_F(PublishTest, ASymlinkSwappedInForTheWorkingFileIsNotPublishedAndItsTargetSurvives) {
    fs::path destination = dir_ / "mix.wav";
    fs::path working = OT::makeWorkingURL(destination, *TarvelloTestEnvironment::defaults());
    writeFile(dir_ / "user.wav", "precious");
    // create_symlink fails on an existing name, so this step relies on makeWorkingURL choosing and
    // registering a path without creating a file there.
    fs::create_symlink(dir_ / "user.wav", working);
    // A rename carries the link itself, not its target, so without a look at what stands at the
    // working path the link would end up as the published output.
    EXPECT_EQ(fileErrorOf([&] { OT::publishWorkingFile(working, destination, {}, store()); }), Code::fileWriteNoPermission);
    EXPECT_FALSE(fs::exists(destination));
    OT::discardWorkingFile(working);  // removes the link, never what it points at
    EXPECT_FALSE(fs::is_symlink(working));
    EXPECT_EQ(contents(dir_ / "user.wav"), "precious");
}

// Volumes without an exclusive rename (some FUSE and network mounts), as the
// kernel answers for them. A plain rename there could replace a file that appears
// at the last moment, so a file moves only where a hard link can take the name.
TEST_F(PublishTest, AVolumeWithoutExclusiveRenameNeverHasANameReplaced) {
    if (!syscallRefusalsAvailable()) GTEST_SKIP() << "no seccomp filter on this machine";
    // Argument 4, counted from zero, is the flags argument of renameat2, so just the exclusive
    // form is refused, with the EINVAL a file system gives for flags it does not support. Plain
    // renames still work, which means an unsafe fallback to one would succeed and be caught by the
    // checks below.
    const SyscallRefusal noExclusiveRename{SYS_renameat2, EINVAL, 4, RENAME_NOREPLACE};
    // EPERM is the kernel's answer where a file system has no hard links. The older link call has
    // to be refused as well, but some architectures do not define it, hence the conditional entry.
    std::vector<SyscallRefusal> noHardLinks{{SYS_linkat, EPERM}};
#ifdef SYS_link
    noHardLinks.push_back({SYS_link, EPERM});
#endif
    // With these refused, code that asks whether the destination exists gets an I/O error instead
    // of an answer. Not knowing must count as a refusal, not as a free name.
    std::vector<SyscallRefusal> noStatus{{SYS_newfstatat, EIO}, {SYS_statx, EIO}};
#ifdef SYS_lstat
    noStatus.push_back({SYS_lstat, EIO});
#endif
    // Puts the rename refusal first and appends the given groups, so with({}) leaves hard links
    // working and with({noHardLinks, noStatus}) closes both that route and the status calls.
    auto with = [&](std::vector<std::vector<SyscallRefusal>> parts) {
        std::vector<SyscallRefusal> all{noExclusiveRename};
        for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
        return all;
    };
    struct Case {
        const char* what;
        std::vector<SyscallRefusal> refusals;
        bool filesMove;
    } cases[] = {
        {"hard links only", with({}), true},
        {"neither", with({noHardLinks}), false},
        {"neither, status unreadable", with({noHardLinks, noStatus}), false},
    };
    for (const auto& c : cases) {
        // A new folder per case keeps a file moved in one case from changing the starting point of
        // the next.
        TempDir folder;
        writeFile(folder / "new.wav", "ours");
        writeFile(folder / "taken.wav", "the user's");
        fs::create_directory(folder / "Media");
        auto identity = OT::FileIdentity::ofItem(folder / "new.wav");
        // Results are collected here and judged after the block, because the expectations read
        // file status themselves and would fail under the third case's refusals. An empty optional
        // means the move went through.
        std::optional<Code> ontoTaken, ontoFree, folderMove;
        runWithRefusals(c.refusals, [&] {
            ontoTaken = fileErrorOf([&] { OT::moveWithoutReplacing(folder / "new.wav", folder / "taken.wav"); });
            ontoFree = fileErrorOf([&] { OT::moveWithoutReplacing(folder / "new.wav", folder / "free.wav"); });
            // Linux does not allow hard links to directories, so a folder has no exclusive route
            // left in any of the three cases and must stay where it is.
            folderMove = fileErrorOf([&] { OT::moveWithoutReplacing(folder / "Media", folder / "Media 2"); });
        });
        EXPECT_TRUE(ontoTaken) << c.what;
        EXPECT_EQ(contents(folder / "taken.wav"), "the user's") << c.what;
        EXPECT_TRUE(folderMove) << c.what;
        EXPECT_TRUE(fs::is_directory(folder / "Media")) << c.what;
        EXPECT_FALSE(fs::exists(folder / "Media 2")) << c.what;
        // With hard links the taken name is reported as such, and the free name gets the very same
        // file, with the old name gone afterwards. Without them the test asks just that the move
        // is refused, not with which code.
        if (c.filesMove) {
            EXPECT_EQ(folderMove, Code::fileWriteNoExclusiveRename) << c.what;
            EXPECT_EQ(ontoTaken, Code::fileWriteFileExists) << c.what;
            EXPECT_FALSE(ontoFree) << c.what;
            EXPECT_EQ(OT::FileIdentity::ofItem(folder / "free.wav"), identity) << c.what;
            EXPECT_FALSE(fs::exists(folder / "new.wav")) << c.what;
        } else {
            EXPECT_TRUE(ontoFree) << c.what;
            EXPECT_EQ(contents(folder / "new.wav"), "ours") << c.what;
            EXPECT_FALSE(fs::exists(folder / "free.wav")) << c.what;
        }
    }
    // The refusal that says why.
    TempDir folder;
    writeFile(folder / "new.wav", "ours");
    runWithRefusals(with({noHardLinks}), [&] {
        try {
            OT::moveWithoutReplacing(folder / "new.wav", folder / "free.wav");
            ADD_FAILURE() << "moved without an exclusive way";
        } catch (const FileOperationError& error) {
            EXPECT_EQ(error.code(), Code::fileWriteNoExclusiveRename);
            EXPECT_EQ(error.path(), folder / "free.wav");
            // The reported cause is the hard link's EPERM, the last route tried, and not the
            // EINVAL from the exclusive rename before it. The path in the error is the
            // destination.
            EXPECT_EQ(error.posixError(), EPERM);
        }
    });
}

// Once the output has its name the job has published it: a settings store that
// cannot be written at that moment must not report the job failed. The store
// goes on in memory; the volume had room again at once, so the next working
// file is noted in the store, which is written again with it.
TEST_F(PublishTest, ARegisterThatCannotBeWrittenAfterTheMoveStillPublishes) {
    if (!syscallRefusalsAvailable()) GTEST_SKIP() << "no seccomp filter on this machine";
    fs::path destination = dir_ / "mix.wav";
    // Registered before the refusals start, so this first entry is saved normally and just the
    // update after the move meets the full disk.
    fs::path working = OT::makeWorkingURL(destination, store());
    writeFile(working, "pcm");
    std::optional<std::string> failure;
    // Both calls that write data fail as on a full disk, while a rename uses neither, so the
    // output can still get its name.
    runWithRefusals({{SYS_pwrite64, ENOSPC}, {SYS_write, ENOSPC}}, [&] {
        try {
            OT::publishWorkingFile(working, destination, {}, store());
        } catch (const std::exception& error) {
            failure = error.what();
        }
    });
    EXPECT_FALSE(failure) << failure.value_or("");
    EXPECT_EQ(contents(destination), "pcm");
    EXPECT_FALSE(fs::exists(working));
    EXPECT_EQ(OT::publishedOutputIdentity(destination), OT::FileIdentity::ofItem(destination));
    // The failed write is not hidden: the store keeps the reason until a later write succeeds,
    // which the next makeWorkingURL brings about.
    EXPECT_TRUE(store().unsavedReason());
    const fs::path next = OT::makeWorkingURL(dir_ / "next.wav", store());
    EXPECT_FALSE(store().unsavedReason()) << store().unsavedReason().value_or("");
    EXPECT_FALSE(next.empty());
    OT::forgetPublishedOutput(destination);
}

TEST_F(PublishTest, ACancelledJobTakesBackOnlyAnUnchangedOutput) {
    fs::path kept = dir_ / "kept.wav";
    fs::path taken = dir_ / "taken.wav";
    for (const auto& destination : {kept, taken}) {
        fs::path working = OT::makeWorkingURL(destination, store());
        writeFile(working, "ours");
        OT::publishWorkingFile(working, destination, {}, store());
    }
    // The user replaced one output after it was published.
    fs::remove(kept);
    writeFile(kept, "the user's");
    EXPECT_FALSE(OT::removePublishedOutputIfUnchanged(kept));
    EXPECT_EQ(contents(kept), "the user's");
    // The refusal also drops the record, so a later call has nothing left to compare for this
    // path.
    EXPECT_FALSE(OT::publishedOutputIdentity(kept));

    EXPECT_TRUE(OT::removePublishedOutputIfUnchanged(taken));
    EXPECT_FALSE(fs::exists(taken));
    EXPECT_FALSE(OT::removePublishedOutputIfUnchanged(taken));  // forgotten now
    // Forgetting a path without a record must simply return; an exception would fail the test.
    OT::forgetPublishedOutput(dir_ / "never-recorded.wav");
}

// The user opened the output and saved it in place: same file, so same identity.
TEST_F(PublishTest, AnOutputEditedInPlaceIsNotTakenBack) {
    struct Edit {
        const char* what;
        std::function<void(const fs::path&)> apply;
    } edits[] = {
        {"appended",
         [](const fs::path& file) {
             // Appending changes the size from 4 bytes to 19, so the length alone gives this edit
             // away.
             std::ofstream(file, std::ios::app) << " and the user's";
         }},
        {"rewritten at the same length",
         [](const fs::path& file) {
             // Opening for both reading and writing does not truncate, so the 4 bytes are
             // overwritten in place and the size stays the same. The temporary stream closes at
             // the end of this statement, before the time is set; a later flush would overwrite
             // that time. UTIME_OMIT leaves the access time alone.
             std::fstream(file, std::ios::in | std::ios::out) << "OURS";
             // Saved a second later than published, as an editor would.
             struct timespec later[2] = {{0, UTIME_OMIT}, {::time(nullptr) + 1, 0}};
             ::utimensat(AT_FDCWD, file.c_str(), later, 0);
         }},
    };
    for (const auto& edit : edits) {
        fs::path destination = dir_ / "mix.wav";
        fs::path working = OT::makeWorkingURL(destination, store());
        writeFile(working, "ours");
        OT::publishWorkingFile(working, destination, {}, store());
        auto identity = OT::FileIdentity::ofItem(destination);
        edit.apply(destination);
        // A precondition for the rest: as the identity still matches, the refusal below must come
        // from something else, such as size or modification time.
        ASSERT_EQ(OT::FileIdentity::ofItem(destination), identity) << edit.what;
        EXPECT_FALSE(OT::removePublishedOutputIfUnchanged(destination)) << edit.what;
        EXPECT_TRUE(fs::exists(destination)) << edit.what;
        EXPECT_NE(contents(destination), "ours") << edit.what;
        // The next round publishes to the same path and would be refused if this file were still
        // there.
        fs::remove(destination);
    }
}

TEST_F(PublishTest, MoveAcrossVolumesFailsClearlyAndKeepsTheSource) {
    auto volume = ScratchMount::make(dir_ / "volume");
    if (!volume) GTEST_SKIP() << "mounting a tmpfs is not permitted here";
    writeFile(dir_ / "source.wav", "pcm");
    try {
        // A rename cannot cross mounts and fails with EXDEV. A fallback that copied and deleted
        // would reach the failure line below.
        OT::moveWithoutReplacing(dir_ / "source.wav", volume->path() / "moved.wav");
        FAIL() << "moved across volumes";
    } catch (const FileOperationError& error) {
        EXPECT_EQ(error.code(), Code::fileWriteUnknown);
        EXPECT_EQ(error.posixError(), EXDEV);
        EXPECT_EQ(error.path(), volume->path() / "moved.wav");
    }
    EXPECT_EQ(contents(dir_ / "source.wav"), "pcm");
}

TEST_F(PublishTest, AReadOnlyDestinationEndsInAClearErrorWithTheWorkingFileIntact) {
    auto volume = ScratchMount::make(dir_ / "volume");
    if (!volume) GTEST_SKIP() << "mounting a tmpfs is not permitted here";
    fs::path destination = volume->path() / "mix.wav";
    fs::path working = OT::makeWorkingURL(destination, store());
    // Written while the volume still accepts writes; after the remount just the move is left to
    // fail.
    writeFile(working, "pcm");
    ASSERT_TRUE(volume->remountReadOnly());
    try {
        OT::publishWorkingFile(working, destination, {}, store());
        FAIL() << "published onto a read-only volume";
    } catch (const FileOperationError& error) {
        EXPECT_EQ(error.posixError(), EROFS);
        EXPECT_NE(std::string(error.what()).find("mix.wav"), std::string::npos) << error.what();
    }
    EXPECT_EQ(contents(working), "pcm");
    EXPECT_FALSE(fs::exists(destination));
    // The entry stays registered, so the working file can still be found and discarded later.
    EXPECT_EQ(registeredPaths().size(), 1u);
}

TEST_F(PublishTest, AFullDiskFailsTheWorkingFileAndItsDiscardLeavesNothing) {
    auto volume = ScratchMount::make(dir_ / "volume", "64k");
    if (!volume) GTEST_SKIP() << "mounting a tmpfs is not permitted here";
    auto& shared = *TarvelloTestEnvironment::defaults();
    writeFile(volume->path() / "user.wav", "kept");
    // The user's file goes in before the volume is filled, as there would be no room for it
    // afterwards.
    ASSERT_TRUE(volume->fill());
    fs::path working = OT::makeWorkingURL(volume->path() / "mix.wav", shared);
    auto fd = createExclusive(working, 0600);
    // An empty file could still be created, but its data finds no room: 64 KiB is the size of the
    // whole volume, part of which user.wav already takes.
    EXPECT_THROW(writeAll(fd.get(), std::string(64 * 1024, 'x')), std::system_error);
    fd.reset();
    OT::discardWorkingFile(working);
    EXPECT_FALSE(fs::exists(working));
    EXPECT_EQ(contents(volume->path() / "user.wav"), "kept");
    // discardWorkingFile is given no store, yet the entry made in the shared defaults has to be
    // gone after it.
    for (const auto& entry : OT::readList(shared)) EXPECT_NE(OT::parseEntry(entry).path, working.string());
}

}  // namespace
}  // namespace tarvello::testing
