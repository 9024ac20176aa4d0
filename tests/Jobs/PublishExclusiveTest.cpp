/*
 * Runs the output transaction on real files: a working file is made for a destination, written,
 * and then published, discarded or taken back. After an outcome the cases look at the disk, at the
 * registered working paths and at the identity remembered for the destination. Failures are
 * provoked with a taken name, a cancellation, a symlink, a foreign volume, a read-only volume and
 * a full one. Published identities are looked up by destination alone, so a case that publishes
 * also clears its records.
 */
#include <sys/stat.h>
#include <unistd.h>

#include "OutputTestSupport.h"
#include "Platform/Files/FileOps.h"

namespace tarvello::testing {
namespace {

namespace fs = std::filesystem;
namespace OT = OutputTransaction;
using Code = FileOperationError::Code;

// The fallback text turns a missing file into a failed comparison that shows in the test output.
std::string contents(const fs::path& path) { return readFile(path).value_or("<missing>"); }

using PublishTest = OutputRegisterTest;

TEST_F(PublishTest, PublishingGivesTheWorkingFileItsNameAndRecordsIt) {
    fs::path destination = dir_ / "mix.wav";
    fs::path working = OT::makeWorkingURL(destination, store());
    writeFile(working, "pcm");
    // Read before the publish, because the working name is gone afterwards. The same identity at
    // the destination shows that the item itself was moved.
    auto identity = OT::FileIdentity::ofItem(working);
    OT::publishWorkingFile(working, destination, [] { return false; }, store());
    EXPECT_EQ(contents(destination), "pcm");
    EXPECT_FALSE(fs::exists(working));
    EXPECT_EQ(OT::FileIdentity::ofItem(destination), identity);
    EXPECT_EQ(OT::publishedOutputIdentity(destination), identity);
    EXPECT_TRUE(entries().empty());
    // The record outlives the publish and has to be dropped explicitly.
    OT::forgetPublishedOutput(destination);
}

TEST_F(PublishTest, NeverReplacesANameThatWasTakenMeanwhile) {
    fs::path destination = dir_ / "mix.wav";
    fs::path working = OT::makeWorkingURL(destination, store());
    writeFile(working, "new");
    writeFile(destination, "user's file");  // appears after the planner chose the name
    // An empty callback is passed where this job has nothing that could cancel it.
    EXPECT_EQ(fileErrorOf([&] { OT::publishWorkingFile(working, destination, {}, store()); }), Code::fileWriteFileExists);
    EXPECT_EQ(contents(destination), "user's file");
    EXPECT_EQ(contents(working), "new");
    EXPECT_FALSE(OT::publishedOutputIdentity(destination));
    EXPECT_EQ(registeredPaths().size(), 1u);  // still the job's to discard

    // Directories follow the same rule. A plain POSIX rename would silently replace an empty
    // directory with another one, so the empty "taken" is the case that tells the difference.
    fs::create_directory(dir_ / "taken");
    fs::create_directory(dir_ / "folder");
    EXPECT_EQ(fileErrorOf([&] { OT::moveWithoutReplacing(dir_ / "folder", dir_ / "taken"); }), Code::fileWriteFileExists);
    EXPECT_TRUE(fs::is_directory(dir_ / "folder"));
}

TEST_F(PublishTest, CancellationBeforeTheMovePublishesNothing) {
    fs::path destination = dir_ / "mix.wav";
    fs::path working = OT::makeWorkingURL(destination, store());
    writeFile(working, "pcm");
    // The callback says cancelled at the first question. The throw leaves the cleanup to the
    // caller, which discards the working file below.
    EXPECT_THROW(OT::publishWorkingFile(working, destination, [] { return true; }, store()), CancellationError);
    EXPECT_FALSE(fs::exists(destination));
    OT::discardWorkingFile(working);
    EXPECT_FALSE(fs::exists(working));
}

TEST_F(PublishTest, ASymlinkSwappedInForTheWorkingFileIsNotPublishedAndItsTargetSurvives) {
    fs::path destination = dir_ / "mix.wav";
    fs::path working = OT::makeWorkingURL(destination, *TarvelloTestEnvironment::defaults());
    writeFile(dir_ / "user.wav", "precious");
    // This works only because makeWorkingURL hands out a name without creating the file:
    // create_symlink fails on a name that exists.
    fs::create_symlink(dir_ / "user.wav", working);
    EXPECT_EQ(fileErrorOf([&] { OT::publishWorkingFile(working, destination, {}, store()); }), Code::fileWriteNoPermission);
    EXPECT_FALSE(fs::exists(destination));
    OT::discardWorkingFile(working);  // removes the link, never what it points at
    EXPECT_FALSE(fs::is_symlink(working));
    EXPECT_EQ(contents(dir_ / "user.wav"), "precious");
}

TEST_F(PublishTest, ACancelledJobTakesBackOnlyAnUnchangedOutput) {
    fs::path kept = dir_ / "kept.wav";
    fs::path taken = dir_ / "taken.wav";
    // Both outputs go through the same publish, so the only difference later is what happened to
    // the file under the name.
    for (const auto& destination : {kept, taken}) {
        fs::path working = OT::makeWorkingURL(destination, store());
        writeFile(working, "ours");
        OT::publishWorkingFile(working, destination, {}, store());
    }
    // The user replaced one output after it was published.
    fs::remove(kept);
    // Same name, but a newly created file with other content, so it no longer matches the recorded
    // identity and must stay.
    writeFile(kept, "the user's");
    EXPECT_FALSE(OT::removePublishedOutputIfUnchanged(kept));
    EXPECT_EQ(contents(kept), "the user's");
    // A refused removal drops the record as well, so a second attempt has nothing left to act on.
    EXPECT_FALSE(OT::publishedOutputIdentity(kept));

    EXPECT_TRUE(OT::removePublishedOutputIfUnchanged(taken));
    EXPECT_FALSE(fs::exists(taken));
    EXPECT_FALSE(OT::removePublishedOutputIfUnchanged(taken));  // forgotten now
    // Forgetting a destination without a record must simply do nothing.
    OT::forgetPublishedOutput(dir_ / "never-recorded.wav");
}

TEST_F(PublishTest, MoveAcrossVolumesFailsClearlyAndKeepsTheSource) {
    // A tmpfs mounted inside the test folder is a second file system, which a rename cannot cross.
    // Where mounting is not allowed the case is skipped.
    auto volume = ScratchMount::make(dir_ / "volume");
    if (!volume) GTEST_SKIP() << "mounting a tmpfs is not permitted here";
    writeFile(dir_ / "source.wav", "pcm");
    try {
        OT::moveWithoutReplacing(dir_ / "source.wav", volume->path() / "moved.wav");
        FAIL() << "moved across volumes";
    } catch (const FileOperationError& error) {
        // The cross-device failure is reported under the general code, so the errno kept beside it
        // is what tells the cause. The path in the error is the destination, not the source.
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
    writeFile(working, "pcm");
    // The order matters: the working file has to be written before the remount, since the volume
    // takes no writes afterwards.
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
    // The failed publish keeps the registration, so the leftover can still be found and discarded
    // later.
    EXPECT_EQ(registeredPaths().size(), 1u);
}

TEST_F(PublishTest, AFullDiskFailsTheWorkingFileAndItsDiscardLeavesNothing) {
    auto volume = ScratchMount::make(dir_ / "volume", "64k");
    if (!volume) GTEST_SKIP() << "mounting a tmpfs is not permitted here";
    auto& shared = *TarvelloTestEnvironment::defaults();
    // Written before the volume is filled, as there would be no room for it later. It stands for a
    // neighbour that the discard must not touch.
    writeFile(volume->path() / "user.wav", "kept");
    ASSERT_TRUE(volume->fill());
    fs::path working = OT::makeWorkingURL(volume->path() / "mix.wav", shared);
    // Creating an empty file needs no data block, so it can succeed on the full volume; the 64 KiB
    // written next are what finds no space.
    auto fd = createExclusive(working, 0600);
    EXPECT_THROW(writeAll(fd.get(), std::string(64 * 1024, 'x')), std::system_error);
    fd.reset();
    OT::discardWorkingFile(working);
    EXPECT_FALSE(fs::exists(working));
    EXPECT_EQ(contents(volume->path() / "user.wav"), "kept");
    // The discard must also remove the entry from the settings the working file was registered in.
    for (const auto& entry : OT::readList(shared)) EXPECT_NE(OT::parseEntry(entry).path, working.string());
}

}  // namespace
}  // namespace tarvello::testing
