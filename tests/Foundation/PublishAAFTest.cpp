/*
 * Checks how a finished AAF export moves from a hidden owned folder to its destination, and how it
 * is taken back when that fails. A record of the objects is written into the owned folder first,
 * then the media folder and the AAF file go out, and finishing either commits or rolls back before
 * the owned folder is released. The record holds the identity and state of what was staged, so a
 * rollback can tell its own output from something the user has changed, moved or replaced. The
 * tests interrupt or disturb that sequence at different points.
 */
#include <chrono>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "OutputTestSupport.h"

namespace tarvello::testing {
namespace {

namespace fs = std::filesystem;
namespace OT = OutputTransaction;
using Code = FileOperationError::Code;

// Stages an export in the test folder and publishes it through the same calls, so that a test can
// step in between them.
class AAFPublicationTest : public OutputRegisterTest {
public:
    // Public, because the change table of one test calls it through a reference to this class,
    // which protected access does not allow from the derived test.
    fs::path destination() const { return dir_ / "Reel 1.aaf"; }
    fs::path media() const { return dir_ / "Reel 1 Media"; }

protected:

    // An owned export folder holding a written and verified AAF file and its media.
    OT::OwnedAAFDirectory stage(bool withMedia = true) {
        // The owned folder is made beside the destination and entered in the register, so a test
        // that releases it can also check that the entry is gone.
        auto owned = OT::makeOwnedDirectory(dir_.path(), store());
        writeFile(owned.url / "output.aaf", "aaf bytes");
        if (withMedia) {
            fs::create_directory(owned.url / "Reel 1 Media");
            writeFile(owned.url / "Reel 1 Media" / "a.mxf", "audio a");
            writeFile(owned.url / "Reel 1 Media" / "b.mxf", "audio b");
        }
        return owned;
    }
    // Takes the file's state at the moment of the call. A write after that makes publishing refuse
    // the file, so a test that alters it has to call this first.
    AAFExportVerification::VerifiedOutput verified(const OT::OwnedAAFDirectory& owned) {
        struct stat status {};
        ::lstat((owned.url / "output.aaf").c_str(), &status);
        return {owned.url / "output.aaf", AAFMediaVersion::FileState(status), {}};
    }
    OT::AAFPublication publishAll(const OT::OwnedAAFDirectory& owned) {
        // The record has to exist before the first item goes out; without it an interruption
        // between the next two calls would leave items that nothing could take back.
        auto publication = OT::beginPublication(owned, destination(), "Reel 1 Media");
        OT::publishDirectory(owned.url / "Reel 1 Media", media(), {});
        OT::publishVerifiedFile(verified(owned), destination(), {});
        return publication;
    }
};

TEST_F(AAFPublicationTest, CommittedPublicationLeavesTheOutputsAndNothingElse) {
    auto owned = stage();
    auto publication = publishAll(owned);
    // The AAF file comes first and the media folder second. Tests below that edit the record by
    // index rely on this order.
    ASSERT_EQ(publication.record.objects.size(), 2u);
    EXPECT_FALSE(publication.record.objects[0].directory);
    EXPECT_EQ(publication.record.objects[0].destinationName, "Reel 1.aaf");
    EXPECT_EQ(publication.record.objects[1].members->size(), 2u);

    // True commits and false rolls back. Both end by removing the owned folder and its entry in
    // the register.
    EXPECT_TRUE(OT::finishPublication(publication, true, store()));
    EXPECT_EQ(readFile(destination()), "aaf bytes");
    EXPECT_EQ(readFile(media() / "a.mxf"), "audio a");
    EXPECT_FALSE(fs::exists(owned.url));
    EXPECT_TRUE(entries().empty());
    EXPECT_FALSE(store().storedObject(OT::pendingDirectoryIdentitiesKey).has_value());
    EXPECT_FALSE(OT::publishedOutputIdentity(destination()));
}

TEST_F(AAFPublicationTest, RecordIsWrittenOnceAndOnlyForSafeNamesBesideTheDestination) {
    auto owned = stage(false);
    auto publication = OT::beginPublication(owned, destination(), std::nullopt);
    EXPECT_EQ(publication.record.objects.size(), 1u);
    auto json = nlohmann::json::parse(*readFile(owned.url / "publication.json"));
    EXPECT_EQ(json["version"], 1);
    EXPECT_EQ(json["rollback"], false);
    // A file is described by its state and a folder by its members, so this object without media
    // has only the first.
    EXPECT_TRUE(json["objects"][0].contains("fileState"));
    EXPECT_FALSE(json["objects"][0].contains("members"));
    // The record from the first call is still there, and a second one must not replace it.
    EXPECT_EQ(fileErrorOf([&] { OT::beginPublication(owned, destination(), std::nullopt); }), Code::fileWriteUnknown);

    fs::create_directory(dir_ / "elsewhere");
    // The record still exists here too, yet the error is about the name, so names are checked
    // before the existing record is noticed. The folder is real; it is refused because it is not
    // the one that holds the owned folder.
    EXPECT_EQ(fileErrorOf([&] { OT::beginPublication(owned, dir_ / "elsewhere" / "x.aaf", std::nullopt); }),
              Code::fileWriteInvalidFileName);
    EXPECT_EQ(fileErrorOf([&] { OT::beginPublication(owned, dir_ / ".hidden.aaf", std::nullopt); }),
              Code::fileWriteInvalidFileName);
    // The media name has to belong to a folder that was staged, and this one has none.
    EXPECT_EQ(fileErrorOf([&] { OT::beginPublication(owned, destination(), "missing"); }), Code::fileWriteInvalidFileName);
    for (const auto& entry : fs::directory_iterator(owned.url))
        EXPECT_NE(entry.path().filename().string().rfind("journal-", 0), 0u) << "journal left behind";
}

TEST_F(AAFPublicationTest, PublishingRefusesATakenNameAndAChangedFile) {
    auto owned = stage();
    OT::beginPublication(owned, destination(), "Reel 1 Media");
    // The folder is left empty on purpose: a plain rename would silently replace an empty
    // directory, so the taken name has to be refused explicitly.
    fs::create_directory(media());
    EXPECT_EQ(fileErrorOf([&] { OT::publishDirectory(owned.url / "Reel 1 Media", media(), {}); }), Code::fileWriteFileExists);
    EXPECT_TRUE(fs::exists(owned.url / "Reel 1 Media" / "a.mxf"));

    auto output = verified(owned);
    // The state in output was taken before this write, so the file no longer matches what was
    // verified.
    writeFile(owned.url / "output.aaf", "changed after verification");
    try {
        OT::publishVerifiedFile(output, destination(), {});
        FAIL();
    } catch (const AAFExportVerification::Failure& failure) {
        EXPECT_EQ(failure.failureCase(), AAFExportVerification::FailureCase::outputChanged);
    }
    EXPECT_FALSE(fs::exists(destination()));
    // A callback that returns true cancels before the folder has moved. The empty callbacks used
    // elsewhere mean that nothing can cancel.
    EXPECT_THROW(OT::publishDirectory(owned.url / "Reel 1 Media", dir_ / "M2", [] { return true; }), CancellationError);
    EXPECT_EQ(fileErrorOf([&] { OT::publishDirectory(owned.url / "absent", dir_ / "M3", {}); }), Code::fileNoSuchFile);
}

TEST_F(AAFPublicationTest, AbandonedPublicationRemovesOnlyWhatIsUnchanged) {
    auto owned = stage();
    auto publication = publishAll(owned);
    EXPECT_TRUE(OT::finishPublication(publication, false, store()));
    EXPECT_FALSE(fs::exists(destination()));
    EXPECT_FALSE(fs::exists(media()));
    EXPECT_FALSE(fs::exists(owned.url));
    EXPECT_TRUE(entries().empty());
}

// All three changes are made to the published items themselves, not to replacements. One changed
// item stops the whole rollback: even the untouched b.mxf stays, along with the owned folder and
// its entry, so the record is still there afterwards.
TEST_F(AAFPublicationTest, RollbackTouchesNothingWhenTheUserChangedAPublishedItem) {
    struct Change {
        const char* what;
        std::function<void(AAFPublicationTest&)> apply;
    } changes[] = {
        {"media file rewritten", [](AAFPublicationTest& t) { writeFile(t.media() / "a.mxf", "longer audio a"); }},
        {"file dropped into media", [](AAFPublicationTest& t) { writeFile(t.media() / "extra.txt", "x"); }},
        {"AAF file appended", [](AAFPublicationTest& t) { writeFile(t.destination(), "aaf bytes, edited"); }},
    };
    for (const auto& change : changes) {
        auto owned = stage();
        auto publication = publishAll(owned);
        change.apply(*this);
        // Replaces the record from beginPublication with one that asks for a rollback. The release
        // below finds it in the folder and applies it before deleting anything.
        OT::writeRecord(1, true, publication.record.objects, owned, false);
        EXPECT_EQ(fileErrorOf([&] { OT::releaseOwnedDirectory(owned, store()); }), Code::fileWriteNoPermission)
            << change.what;
        EXPECT_TRUE(fs::exists(destination())) << change.what;
        EXPECT_TRUE(fs::exists(media() / "b.mxf")) << change.what;
        EXPECT_TRUE(fs::exists(owned.url)) << change.what;
        EXPECT_EQ(registeredPaths(), std::vector<std::string>{owned.url.string()}) << change.what;
        // Clean up for the next case: the record goes, then the folder.
        fs::remove(owned.url / "publication.json");
        // Without a record there is nothing to roll back, so the release removes the staging
        // folder and its entry but not the published items. Those are deleted by hand below.
        OT::releaseOwnedDirectory(owned, store());
        fs::remove_all(media());
        fs::remove(destination());
    }
}

TEST_F(AAFPublicationTest, CommitAfterTheUserMovedTheOutputRollsBackOnlyTheRest) {
    auto owned = stage();
    auto publication = publishAll(owned);
    // After this the destination name is free, which is not the same as a changed item still in
    // its place.
    fs::rename(destination(), dir_ / "renamed by user.aaf");
    try {
        OT::finishPublication(publication, true, store());
        FAIL();
    } catch (const AAFExportVerification::Failure& failure) {
        EXPECT_EQ(failure.failureCase(), AAFExportVerification::FailureCase::outputChanged);
    }
    // A failed commit keeps the record, and the rollback that follows needs it.
    EXPECT_TRUE(fs::exists(owned.url / "publication.json"));
    // The missing AAF file does not stop the rollback: the media folder is removed, and the file
    // under its new name is left to the user.
    OT::finishPublication(publication, false, store());
    EXPECT_FALSE(fs::exists(media()));
    EXPECT_EQ(readFile(dir_ / "renamed by user.aaf"), "aaf bytes");
    EXPECT_FALSE(fs::exists(owned.url));
}

TEST_F(AAFPublicationTest, ACopyInPlaceOfAPublishedItemIsNeitherPublishedNorDeleted) {
    auto owned = stage();
    auto publication = publishAll(owned);
    fs::rename(destination(), dir_ / "original.aaf");  // kept, so the copy gets a new inode
    // Same name and same bytes, but another file. It is passed over as not ours while the media
    // folder is still removed, unlike an edit of the published file itself, which stops the
    // rollback.
    writeFile(destination(), "aaf bytes");
    OT::finishPublication(publication, false, store());
    EXPECT_EQ(readFile(destination()), "aaf bytes");
    EXPECT_FALSE(fs::exists(media()));
}

TEST_F(AAFPublicationTest, CorruptRecordsAreRejectedAndLeaveEverythingInPlace) {
    auto owned = stage();
    auto publication = publishAll(owned);
    // Rollback is set, so a record accepted by mistake would delete the published items and the
    // checks in the loop would notice.
    auto good = nlohmann::json(OT::AAFPublicationRecord{1, true, publication.record.objects});
    fs::path record = owned.url / "publication.json";
    auto rewrite = [&](const std::string& text) {
        // Removing first gives the record a new file with a single link, so nothing is written
        // through a link made by an earlier case.
        fs::remove(record);
        writeFile(record, text);
    };
    auto withJson = [&](const std::function<void(nlohmann::json&)>& change) {
        // Works on a copy, so the changes do not add up from case to case.
        auto json = good;
        change(json);
        rewrite(json.dump());
    };
    struct Case {
        const char* what;
        std::function<void()> make;
    } cases[] = {
        {"empty", [&] { rewrite(""); }},
        {"not JSON", [&] { rewrite("{"); }},
        {"version 2", [&] { withJson([](auto& j) { j["version"] = 2; }); }},
        {"three objects", [&] { withJson([](auto& j) { j["objects"].push_back(j["objects"][1]); }); }},
        {"two folders", [&] { withJson([](auto& j) { j["objects"][0]["directory"] = true; }); }},
        {"unsafe name", [&] { withJson([](auto& j) { j["objects"][0]["destinationName"] = "../x"; }); }},
        {"two links", [&] { rewrite(good.dump()); fs::create_hard_link(record, owned.url / "second"); }},
        {"over 64 MiB", [&] { rewrite(""); fs::resize_file(record, (64u << 20) + 1); }},
    };
    // Each record is refused as a whole before an object is touched. The last case is one byte
    // over the limit, 67108865 bytes, and is stretched to that size without writing the content.
    for (const auto& c : cases) {
        c.make();
        EXPECT_EQ(fileErrorOf([&] { OT::applyRecord(owned.url); }), Code::fileReadCorruptFile) << c.what;
        EXPECT_TRUE(fs::exists(destination())) << c.what;
        EXPECT_TRUE(fs::exists(media() / "a.mxf")) << c.what;
        // Only the case with two links creates this file; for the others remove simply finds
        // nothing.
        fs::remove(owned.url / "second");
    }
    // The undamaged record does remove the output, so the refusals above came from the damage
    // alone.
    rewrite(good.dump());
    OT::releaseOwnedDirectory(owned, store());
    EXPECT_FALSE(fs::exists(destination()));
}

// A publication of names in bytes that are not UTF-8, cut off after its media
// folder went out, is taken back from its record: the record names the very
// folder and files, so nothing is left half-published.
TEST_F(AAFPublicationTest, AnInterruptedPublicationOfNamesInBytesThatAreNotUTF8IsTakenBack) {
    auto owned = OT::makeOwnedDirectory(dir_.path(), store());
    // The byte 0xfe never occurs in UTF-8, and nlohmann's dump throws on such strings by default,
    // so the record cannot simply hold the name as it is.
    const std::string folder = "Reel\xfe Media";
    writeFile(owned.url / "output.aaf", "aaf bytes");
    fs::create_directory(owned.url / folder);
    writeFile(owned.url / folder / "a\xff.mxf", "audio a");
    writeFile(owned.url / folder / "b.mxf", "audio b");
    // The record names both the AAF file and the folder, but only the folder is published, as if
    // the process had ended between the two steps.
    OT::beginPublication(owned, dir_ / "Reel\xfe.aaf", folder);
    OT::publishDirectory(owned.url / folder, dir_ / folder, {});
    ASSERT_TRUE(fs::exists(dir_ / folder / "a\xff.mxf"));
    // The record was begun without a rollback request. As the AAF file never went out, applying it
    // still takes the folder back.
    OT::applyRecord(owned.url);
    EXPECT_FALSE(fs::exists(dir_ / folder));
    EXPECT_FALSE(fs::exists(dir_ / "Reel\xfe.aaf"));
    OT::releaseOwnedDirectory(owned, store());
}

TEST_F(AAFPublicationTest, ASymlinkInPlaceOfTheOwnedFolderIsNeverWrittenOrDeleted) {
    auto owned = stage();
    fs::path target = dir_ / "user folder";
    fs::create_directory(target);
    writeFile(target / "keep.txt", "mine");
    fs::rename(owned.url, dir_ / "moved away");
    // The registered path now leads into the user's folder. Writing or deleting by path alone
    // would reach keep.txt, so both calls have to compare the folder's identity first.
    fs::create_directory_symlink(target, owned.url);
    EXPECT_EQ(fileErrorOf([&] { OT::writeRecord(1, false, {}, owned, true); }), Code::fileWriteNoPermission);
    EXPECT_EQ(fileErrorOf([&] { OT::releaseOwnedDirectory(owned, store()); }), Code::fileWriteNoPermission);
    EXPECT_EQ(readFile(target / "keep.txt"), "mine");
    EXPECT_EQ(fs::directory_iterator(target)->path().filename(), "keep.txt");
}

// The user's folder is renamed to the owned folder's name after the release
// checked the folder (here: while the release waits for the register).
TEST_F(AAFPublicationTest, AFolderRenamedIntoPlaceDuringAReleaseIsNeverEmptied) {
    auto owned = stage();
    fs::path project = dir_ / "My Project";
    fs::create_directory(project);
    writeFile(project / "session.ptx", "the user's");
    std::optional<Code> error;
    // Declared outside the block, because the thread can finish only after the lock is released at
    // its end and so must be joined later.
    std::thread release;
    {
        OT::RegisterLock held;
        release = std::thread([&] { error = fileErrorOf([&] { OT::releaseOwnedDirectory(owned, store()); }); });
        // Gives the release time to pass its first check and wait for the lock. The swap then
        // falls between that check and the deletion, which has to check again.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        fs::rename(owned.url, dir_ / "moved away");
        fs::rename(project, owned.url);
    }
    release.join();
    // The error is written by the other thread, so it is read only after the join.
    EXPECT_EQ(error, Code::fileWriteNoPermission);
    EXPECT_EQ(readFile(owned.url / "session.ptx"), "the user's");
    // The refused release keeps its entry, so the path is not forgotten.
    EXPECT_EQ(registeredPaths(), std::vector<std::string>{owned.url.string()});
}

TEST_F(AAFPublicationTest, AFullDiskFailsTheRecordCleanlyWithTheStagedFilesIntact) {
    auto volume = ScratchMount::make(dir_ / "volume", "128k");
    if (!volume) GTEST_SKIP() << "mounting a tmpfs is not permitted here";
    auto owned = OT::makeOwnedDirectory(volume->path(), store());
    writeFile(owned.url / "output.aaf", std::string(2000, 'a'));
    // Built before the volume is filled, since it needs the staged file and the failure should
    // come from writing the record alone.
    auto object = OT::AAFPublicationRecord::Object::make("output.aaf", "x.aaf", false, owned.url);
    ASSERT_TRUE(volume->fill());
    std::vector<OT::AAFPublicationRecord::Object> objects(1, object);
    // A record large enough that it cannot fit in what is left.
    objects[0].destinationName = std::string(200, 'n');
    std::vector<OT::AAFPublicationRecord::Object> many(2, objects[0]);
    try {
        // A first write may still fit in space left over, so it is repeated until one fails; the
        // exception ends the loop.
        for (int i = 0; i < 64; ++i) OT::writeRecord(1, false, many, owned, false);
        FAIL() << "the record fitted on a full volume";
    } catch (const FileOperationError& error) {
        EXPECT_EQ(error.code(), Code::fileWriteOutOfSpace);
    }
    // The record is first written under a journal name, and a failed write has to remove that file
    // again.
    for (const auto& entry : fs::directory_iterator(owned.url))
        EXPECT_NE(entry.path().filename().string().rfind("journal-", 0), 0u);
    EXPECT_EQ(fs::file_size(owned.url / "output.aaf"), 2000u);
}

TEST_F(AAFPublicationTest, AReadOnlyDestinationFolderRefusesTheOwnedFolder) {
    auto volume = ScratchMount::make(dir_ / "volume");
    if (!volume) GTEST_SKIP() << "mounting a tmpfs is not permitted here";
    ASSERT_TRUE(volume->remountReadOnly());
    try {
        OT::makeOwnedDirectory(volume->path(), store());
        FAIL();
    } catch (const FileOperationError& error) {
        EXPECT_EQ(error.code(), Code::fileWriteUnknown);
        // The general code hides the cause, so the system error is kept with it and tells a
        // read-only volume from other failures.
        EXPECT_EQ(error.posixError(), EROFS);
    }
    // No folder was made, so no entry may stay behind for it.
    EXPECT_TRUE(entries().empty());
}

}  // namespace
}  // namespace tarvello::testing
