/*
 * Checks how a working file gets a hidden name beside its destination, how such names are
 * recognised, and how the register in the settings tracks them until they are discarded. The
 * register is a list of strings, one for each registration, and a second map holds the identity of
 * owned folders under their path. Registering and unregistering have to keep both in step. The
 * fixture tests use a private suite, but discarding takes no store, so its test works on the
 * application's and looks only at paths in its own folder.
 */
#include <cctype>

#include <unistd.h>

#include "OutputTestSupport.h"
#include "Platform/Localization/Localization.h"
#include "Platform/Text/AsciiCase.h"
#include "support/ScopedEnvironment.h"
#include "Tarvello/Foundation/Workspace/ProcessIdentity.h"
#include "Tarvello/Foundation/Workspace/TestIsolation.h"

namespace tarvello::testing {
namespace {

namespace fs = std::filesystem;
namespace OT = OutputTransaction;

std::string makeUpper(std::string text) {
    return ascii::uppercased(text);
}

using WorkingNameTest = OutputRegisterTest;

// Whether `name` is prefix + upper-case UUID + suffix.
bool hasUUIDBetween(const std::string& name, const std::string& prefix, const std::string& suffix) {
    // A UUID is 36 characters as text. Comparing the whole length first keeps the offsets below
    // inside the string, since compare throws when its position lies past the end.
    if (name.size() != prefix.size() + 36 + suffix.size()) return false;
    if (name.compare(0, prefix.size(), prefix) != 0 || name.compare(prefix.size() + 36, suffix.size(), suffix) != 0)
        return false;
    std::string uuid = name.substr(prefix.size(), 36);
    // Equality with its own upper-case form rules out a UUID that is valid but written in lower
    // case.
    return isUUIDString(uuid) && uuid == makeUpper(uuid);
}

// Asking for a name also registers it, so the six calls here leave six entries although no file is
// ever made.
TEST_F(WorkingNameTest, WorkingNamesKeepBaseAndExtensionWithinTheNameLimit) {
    auto name = OT::makeWorkingURL(dir_ / "take.wav", store()).filename().string();
    EXPECT_TRUE(hasUUIDBetween(name, ".take.tarvello-part-", ".wav")) << name;
    EXPECT_FALSE(fs::exists(dir_ / name));  // named and registered, not created
    name = OT::makeWorkingURL(dir_ / "README", store()).filename().string();
    EXPECT_TRUE(hasUUIDBetween(name, ".README.tarvello-part-", "")) << name;

    // A name may take 255 bytes and the base gives way first. The leading dot takes 1, the marker
    // 15, the UUID 36 and ".wav" 4, which leaves 199 of the 300 bytes.
    name = OT::makeWorkingURL(dir_ / (std::string(300, 'a') + ".wav"), store()).filename().string();
    EXPECT_EQ(name.size(), 255u);
    EXPECT_EQ(name.find(".tarvello-part-"), 200u);  // "." + 199 bytes of base

    // "é" is two bytes: the cut never splits it.
    std::string accented;
    for (int i = 0; i < 150; ++i) accented += "\xC3\xA9";
    // With 199 bytes to fill, 99 whole characters of two bytes fit. That makes 198, and the odd
    // byte stays unused.
    name = OT::makeWorkingURL(dir_ / (accented + ".wav"), store()).filename().string();
    EXPECT_EQ(name.find(".tarvello-part-"), 1u + 198u);

    // A base with a combining mark stays whole as a character.
    std::string combined;
    for (int i = 0; i < 66; ++i) combined += "e\xCC\x81";  // 3 bytes per character
    // 66 characters of 3 bytes make 198, which fits in 199, so nothing of this base is cut.
    name = OT::makeWorkingURL(dir_ / (combined + ".wav"), store()).filename().string();
    EXPECT_EQ(name.find(".tarvello-part-"), 1u + 198u);

    // The extension alone is 241 bytes. With the dot, marker and UUID that is 293, already over
    // the limit, so the base is dropped entirely and the leading dot meets the dot of the marker.
    name = OT::makeWorkingURL(dir_ / ("x." + std::string(240, 'e')), store()).filename().string();
    EXPECT_EQ(name.substr(0, 15), "..tarvello-part");
    EXPECT_EQ(registeredPaths().size(), 6u);
}

// Settings on a read-only volume keep changes in memory alone: a working file
// noted there would be lost with a crash, so the job that asks fails with the
// settings folder and why, and nothing is made at its destination.
TEST(WorkingNames, SettingsThatSaveNothingFailTheWorkingFileWithWhereAndWhy) {
    TempDir dir;
    auto settings = ScratchMount::make(dir / "settings");
    if (!settings) GTEST_SKIP() << "mounting a tmpfs is not permitted here";
    ASSERT_TRUE(settings->remountReadOnly());
    ScopedEnvironment config("XDG_CONFIG_HOME", settings->path().string());
    const std::string suite = "test.unsaved." + makeUUIDString();
    // The suite is opened once the volume is read-only and XDG_CONFIG_HOME points at it, so the
    // folder it uses is the one the message has to name.
    auto store = Defaults::suite(suite);
    const fs::path folder = settings->path() / "Tarvello" / "defaults";
    fs::create_directories(dir / "out");
    try {
        OT::makeWorkingURL(dir / "out" / "take.wav", *store);
        ADD_FAILURE() << "a working file was noted in settings that save nothing";
    } catch (const LocalizedError& error) {
        EXPECT_EQ(error.localizedDescription(),
                  localizedFormat("output.error.workingRegisterUnwritable",
                                  {folder.string(), localized("store.cause.readOnlyVolume")}));
    }
    // The destination is on the writable side of the mount, so an empty folder shows that the
    // failure came before anything was made there.
    EXPECT_TRUE(fs::is_empty(dir / "out"));
}

// Nothing exists under /any, so the name alone decides. An owned folder needs its prefix followed
// by exactly one UUID, in either case; a single extra character makes it neither owned nor
// working. The other kinds need only their marker, so ".x.tarvello-part-" counts without a UUID.
TEST(WorkingNames, RecognisesEveryKindOfWorkingItemByNameAlone) {
    const std::string uuid = "0F8FAD5B-D9CB-469F-A165-70867728950E";
    struct Case {
        std::string name;
        bool working;
        bool owned;
    } cases[] = {
        {".take.tarvello-part-" + uuid + ".wav", true, false},
        {".x.tarvello-part-", true, false},
        {"take.tarvello-part-" + uuid + ".wav", false, false},
        {".TarvelloDCP-temp-1", true, false},
        {".TarvelloVadezi-temp-abc", true, false},
        {".tarvello-meta-" + uuid + ".wav", true, false},
        {".tarvello-aaf-export-" + uuid, true, true},
        {".aaf-protocol-" + uuid, true, true},
        {".aaf-protocol-" + std::string("0f8fad5b-d9cb-469f-a165-70867728950e"), true, true},
        {".tarvello-aaf-export-notauuid", false, false},
        {".aaf-protocol-" + uuid + "x", false, false},
        {"take.wav", false, false},
        {".hidden", false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(OT::isWorkingFile(fs::path("/any") / c.name), c.working) << c.name;
        EXPECT_EQ(OT::isOwnedDirectoryName(fs::path("/any") / c.name), c.owned) << c.name;
    }
    // A path that ends in a slash has an empty filename() in std::filesystem, so the check has to
    // look past the slash to find the folder's name.
    EXPECT_TRUE(OT::isOwnedDirectoryName(fs::path("/any/.aaf-protocol-" + uuid + "/")));
}

using WorkingRegisterTest = OutputRegisterTest;

// The same path registered twice gives two entries, and unregistering it once removes both.
TEST_F(WorkingRegisterTest, EntriesCarryTheOwnerAndAreRemovedByPath) {
    fs::path item = dir_ / ".a.tarvello-part-1.wav";
    OT::registerWorkingFile(item, store());
    OT::registerWorkingFile(item, store());
    OT::registerWorkingFile(dir_ / ".other.tarvello-part-2", store());
    auto list = entries();
    ASSERT_EQ(list.size(), 3u);
    // An entry is the identity of the registering process, the byte 0x01 and the path. The owner
    // allows a later reader to tell whether that process still runs.
    EXPECT_EQ(list[0], *processIdentity(::getpid()) + '\x01' + item.string());
    OT::unregisterWorkingFile(item, store());
    EXPECT_EQ(registeredPaths(), std::vector<std::string>{(dir_ / ".other.tarvello-part-2").string()});
}

// Here 3 owned folders and 101 ordinary files are registered. The ordinary ones are cut to 100, so
// 103 entries remain and the owned folders keep their places at the front.
TEST_F(WorkingRegisterTest, CapDropsOldestOrdinaryEntriesButNeverOwnedFolders) {
    std::vector<fs::path> owned;
    for (int i = 0; i < 3; ++i) {
        fs::path folder = dir_ / (".tarvello-aaf-export-" + makeUUIDString());
        fs::create_directory(folder);
        // Owned folders are registered with their identity, so they must exist by then.
        OT::registerWorkingFile(folder, store(), OT::FileIdentity::of(folder));
        owned.push_back(folder);
    }
    for (int i = 0; i <= 100; ++i) OT::registerWorkingFile(dir_ / (".f" + std::to_string(i) + ".tarvello-part-"), store());
    auto paths = registeredPaths();
    ASSERT_EQ(paths.size(), 103u);
    EXPECT_EQ(paths[0], owned[0].string());
    EXPECT_EQ(paths[3], (dir_ / ".f1.tarvello-part-").string());  // .f0 went first
    EXPECT_EQ(OT::readIdentityMap(store(), OT::pendingDirectoryIdentitiesKey).size(), 3u);

    for (const auto& folder : owned) OT::unregisterWorkingFile(folder, store());
    // Removing the last identity removes the key itself instead of leaving an empty map behind.
    EXPECT_FALSE(store().storedObject(OT::pendingDirectoryIdentitiesKey).has_value());
}

// A value of the wrong type reads as empty and does not throw. In the map, "/a" holds data that is
// no identity and "/b" a number, and both are left out.
TEST_F(WorkingRegisterTest, ReadingIsForgivingAboutStoredValuesOfAnotherType) {
    store().set(OT::pendingWorkingFilesKey, DefaultsValue("not a list"));
    store().set(OT::pendingDirectoryIdentitiesKey,
                DefaultsValue(DefaultsDictionary{{"/a", DefaultsValue(DefaultsData{{'{', '}'}})}, {"/b", DefaultsValue(1)}}));
    EXPECT_TRUE(entries().empty());
    EXPECT_TRUE(OT::readIdentityMap(store(), OT::pendingDirectoryIdentitiesKey).empty());
    // An entry of the older form is a bare path without owner.
    auto bare = OT::parseEntry("/x/.y.tarvello-part-");
    EXPECT_FALSE(bare.owner.has_value());
    // A separator with nothing before it gives an empty owner, which is not the same as the
    // missing owner of a bare path.
    auto empty = OT::parseEntry("\x01/x");
    EXPECT_EQ(empty.owner, std::string());
    EXPECT_EQ(empty.path, "/x");
}

TEST_F(WorkingRegisterTest, RegisterIfWorkingFileSkipsOtherNamesAndUnprovableFolders) {
    OT::registerIfWorkingFile(dir_ / "plain.wav", store());
    fs::path target = dir_ / "target";
    fs::create_directory(target);
    // The name fits an owned folder, but the item is a symlink. No directory identity can be taken
    // from it, so it is not registered.
    fs::path linked = dir_ / (".aaf-protocol-" + makeUUIDString());
    fs::create_directory_symlink(target, linked);
    OT::registerIfWorkingFile(linked, store());
    EXPECT_TRUE(entries().empty());

    // This folder is never created: an ordinary working name is registered without a look at the
    // disk, while the owned folder below has to exist for its identity.
    fs::path dcp = dir_ / ".TarvelloDCP-temp-1";
    OT::registerIfWorkingFile(dcp, store());
    fs::path request = dir_ / (".aaf-protocol-" + makeUUIDString());
    fs::create_directory(request);
    OT::registerIfWorkingFile(request, store());
    EXPECT_EQ(registeredPaths(), (std::vector<std::string>{dcp.string(), request.string()}));
    EXPECT_EQ(OT::readIdentityMap(store(), OT::pendingDirectoryIdentitiesKey).count(request.string()), 1u);
}

TEST_F(WorkingRegisterTest, DiscardRemovesItemAndEntryInTheApplicationStore) {
    auto& shared = *TarvelloTestEnvironment::defaults();
    fs::path file = OT::makeWorkingURL(dir_ / "out.wav", shared);
    writeFile(file, "partial");
    fs::path folder = dir_ / ".TarvelloVadezi-temp-x";
    fs::create_directories(folder / "inner");
    OT::registerIfWorkingFile(folder, shared);
    // Registered but never written. Discarding it must still remove the entry and must not fail on
    // the missing file.
    fs::path missing = OT::makeWorkingURL(dir_ / "never.wav", shared);

    for (const auto& item : {file, folder, missing}) OT::discardWorkingFile(item);
    EXPECT_TRUE(fs::is_empty(dir_.path()));
    // The application store may hold entries of other tests, so only paths inside this test's
    // folder are ruled out.
    for (const auto& entry : OT::readList(shared)) EXPECT_EQ(OT::parseEntry(entry).path.find(dir_.path().string()), std::string::npos);
}

TEST(FileIdentityTest, DirectoryIdentityRefusesFilesSymlinksAndMissingItems) {
    TempDir dir;
    fs::create_directory(dir / "d");
    OutputRegisterTest::writeFile(dir / "f", "x");
    fs::create_directory_symlink(dir / "d", dir / "link");
    auto identity = OT::FileIdentity::of(dir / "d");
    // For a real directory both ways of taking the identity agree; they differ in what else they
    // accept. of() takes directories alone, while ofItem() also takes a symlink and describes the
    // link itself.
    EXPECT_EQ(identity, OT::FileIdentity::ofItem(dir / "d"));
    for (const char* name : {"f", "link", "missing"}) {
        try {
            OT::FileIdentity::of(dir / name);
            ADD_FAILURE() << name;
        } catch (const FileOperationError& e) {
            EXPECT_EQ(e.code(), FileOperationError::Code::fileReadUnknown);
        }
    }
    EXPECT_NE(OT::FileIdentity::ofItem(dir / "link"), identity);  // the link itself, not its target
    EXPECT_THROW(OT::FileIdentity::ofItem(dir / "missing"), FileOperationError);
    auto data = OT::encodeIdentity(identity);
    EXPECT_EQ(OT::decodeIdentity(data), identity);
    // Data that does not decode gives no value instead of an exception.
    EXPECT_FALSE(OT::decodeIdentity(DefaultsData{{'x'}}).has_value());
}

}  // namespace
}  // namespace tarvello::testing
