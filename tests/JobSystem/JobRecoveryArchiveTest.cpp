/*
 * Writes, cancels, lists and removes recovery records in a temporary folder and checks both the
 * results and the files left on disk. A record starts under a live name, moves to a tombstone name
 * when it is cancelled, and is then removed. Listing reports the records it could read plus a flag
 * that turns false when something in the folder does not belong there. Many cases place files by
 * hand, past the archive, to produce states that its own operations refuse to make.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include <sys/stat.h>
#include <unistd.h>

#include "Platform/Crypto/Base64.h"
#include "Platform/Crypto/Digest.h"
#include "Platform/Files/FileOps.h"
#include "Platform/Text/AsciiCase.h"
#include "Tarvello/Jobs/Recovery/JobRecoveryArchive.h"
#include "support/Locales.h"
#include "support/TempDir.h"

namespace tarvello {
namespace {
namespace fs = std::filesystem;
using Case = JobRecoveryArchive::Failure::Case;
using testing::TempDir;

// Passes only if the operation throws the archive's own Failure with the expected case. No
// exception and an exception of another type are reported separately, so a wrong case is not
// mistaken for a wrong kind of error.
void expectFailure(Case expected, const std::function<void()>& operation, const std::string& what = {}) {
    try {
        operation();
        ADD_FAILURE() << "no failure: " << what;
    } catch (const JobRecoveryArchive::Failure& failure) {
        EXPECT_EQ(failure.failureCase(), expected) << what;
    } catch (const std::exception& error) {
        ADD_FAILURE() << "other error: " << error.what() << " " << what;
    }
}

std::vector<std::string> namesIn(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    // Directory order is unspecified, so the names are sorted before they are compared with a
    // fixed list.
    std::sort(names.begin(), names.end());
    return names;
}

std::string contentOf(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Builds a well-formed version 1 record with a matching digest and no owner. Tests then spoil one
// field at a time, so a refusal can be traced to that field.
JobRecoveryArchive::Record recordOf(const std::string& id, const std::string& payload) {
    Digest digest;
    digest.update(payload);
    return {1, id, payload, digest.finish(), std::nullopt};
}

// The archive is given a folder that does not exist yet, nor does its parent; the first write has
// to create both. The two ids are fresh for each test.
struct Archive : ::testing::Test {
    TempDir base;
    fs::path root = base / "Tarvello" / "JobRecovery";
    JobRecoveryArchive archive{root};
    std::string a = makeUUIDString(), b = makeUUIDString();
};

TEST_F(Archive, WritesDurableRecordsThatListAndTombstone) {
    EXPECT_TRUE(archive.list().complete);  // no folder yet
    // With no record of that id, marking answers false, while removing counts as already done and
    // does not throw.
    EXPECT_FALSE(archive.markCancelled(a));
    EXPECT_NO_THROW(archive.remove(a, false));

    archive.write(a, R"({"job":"a"})", "1.2.3");
    archive.write(b, "b", std::nullopt);
    EXPECT_TRUE(fs::is_directory(root));
    // The folder must be open to its owner only (0700), and so must each record (0600), whatever
    // the umask would otherwise allow.
    struct stat st {};
    ::stat(root.c_str(), &st);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ::stat((root / JobRecoveryArchive::liveName(a)).c_str(), &st);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // Writing the same again is a no-op; anything different is refused, the first kept.
    archive.write(a, R"({"job":"a"})", "1.2.3");
    const std::string before = contentOf(root / JobRecoveryArchive::liveName(a));
    expectFailure(Case::changedRecord, [&] { archive.write(a, R"({"job":"A"})", "1.2.3"); }, "payload");
    expectFailure(Case::changedRecord, [&] { archive.write(a, R"({"job":"a"})", std::nullopt); }, "owner");
    EXPECT_EQ(contentOf(root / JobRecoveryArchive::liveName(a)), before);

    EXPECT_TRUE(archive.markCancelled(a));
    // Marking a tombstoned record again succeeds, so a caller may repeat a cancellation.
    EXPECT_TRUE(archive.markCancelled(a));
    expectFailure(Case::changedRecord, [&] { archive.write(a, R"({"job":"a"})", "1.2.3"); }, "tombstoned");
    // b is still live, and passing true limits the removal to tombstoned records.
    expectFailure(Case::changedRecord, [&] { archive.remove(b, true); }, "live with requireCancelled");

    auto listing = archive.list();
    EXPECT_TRUE(listing.complete);
    // A tombstoned record is still among the records; its id is merely listed as cancelled as
    // well.
    EXPECT_EQ(listing.cancelled, std::set<std::string>{a});
    ASSERT_EQ(listing.records.size(), 2u);
    for (const auto& record : listing.records)
        EXPECT_EQ(record.payload, record.id == a ? R"({"job":"a"})" : "b");
    // Cancelling moved a to its tombstone name, so one file for each id is left, not three files.
    auto expected = std::vector<std::string>{JobRecoveryArchive::tombstoneName(a), JobRecoveryArchive::liveName(b)};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(namesIn(root), expected);

    archive.remove(a, true);
    archive.remove(b, false);
    EXPECT_TRUE(namesIn(root).empty());
}

TEST_F(Archive, ListingSkipsWhatItCannotTrustAndSaysSo) {
    archive.write(a, "good", std::nullopt);
    // The name of an unfinished write. Its half-written content must not make the listing
    // incomplete, and listing must not delete it.
    const std::string pending = ".pending-" + makeUUIDString();
    testing::writeText(root / pending, "half a rec");
    EXPECT_TRUE(archive.list().complete);

    // The record written under this name belongs to b and is intact, so the spelling of the file
    // name is the only thing wrong with it.
    const std::string lower = ascii::lowercased(b);
    auto wrongDigest = recordOf(makeUUIDString(), "x");
    // Flips one bit of the digest, so the record still parses but no longer matches its payload.
    wrongDigest.sha256[0] ^= 1;
    auto version2 = recordOf(makeUUIDString(), "x");
    version2.version = 2;
    const std::string other = makeUUIDString();
    const std::vector<std::pair<std::string, std::function<void(const fs::path&)>>> strays = {
        {".DS_Store", [](const fs::path& p) { testing::writeText(p, "x"); }},
        {lower + ".json", [&](const fs::path& p) { testing::writeText(p, JobRecoveryArchive::encode(recordOf(b, "x"))); }},
        {b + ".json", [&](const fs::path& p) { testing::writeText(p, JobRecoveryArchive::encode(recordOf(other, "x"))); }},
        {wrongDigest.id + ".json", [&](const fs::path& p) { testing::writeText(p, JobRecoveryArchive::encode(wrongDigest)); }},
        {version2.id + ".json", [&](const fs::path& p) { testing::writeText(p, JobRecoveryArchive::encode(version2)); }},
        {makeUUIDString() + ".json", [](const fs::path& p) { testing::writeText(p, ""); }},
        {makeUUIDString() + ".json", [](const fs::path& p) { testing::writeText(p, "{not json"); }},
        {makeUUIDString() + ".json",
         [](const fs::path& p) {
             testing::writeText(p, "");
             // Grows the empty file to one byte over the limit without having to write that much
             // content.
             fs::resize_file(p, JobRecoveryArchive::maximumRecordBytes + 1);
         }},
        {makeUUIDString() + ".json", [&](const fs::path& p) { fs::create_symlink(root / JobRecoveryArchive::liveName(a), p); }},
        {makeUUIDString() + ".json", [](const fs::path& p) { ::mkfifo(p.c_str(), 0600); }},
    };
    // Strays are placed one at a time and removed again, so each has to spoil the listing by
    // itself while the good record is still returned.
    for (const auto& [name, make] : strays) {
        make(root / name);
        auto listing = archive.list();
        EXPECT_FALSE(listing.complete) << name;
        ASSERT_EQ(listing.records.size(), 1u) << name;
        EXPECT_EQ(listing.records[0].id, a);
        fs::remove(root / name);
    }
    EXPECT_TRUE(archive.list().complete);
    EXPECT_TRUE(fs::exists(root / pending));

    // Damaged records are refused by every other operation too.
    for (const auto& damaged : {wrongDigest, version2}) {
        // Written straight to the live name, because the archive's own write would store a
        // matching digest and its own version.
        testing::writeText(root / JobRecoveryArchive::liveName(damaged.id), JobRecoveryArchive::encode(damaged));
        expectFailure(Case::invalidRecord, [&] { archive.markCancelled(damaged.id); }, "mark");
        expectFailure(Case::invalidRecord, [&] { archive.remove(damaged.id, false); }, "remove");
        // A damaged file under the live name is never replaced.
        expectFailure(Case::changedRecord, [&] { archive.write(damaged.id, "x", std::nullopt); }, "write");
        EXPECT_EQ(contentOf(root / JobRecoveryArchive::liveName(damaged.id)), JobRecoveryArchive::encode(damaged));
    }
    EXPECT_TRUE(fs::exists(root / pending));
    EXPECT_EQ(namesIn(root).size(), 4u);  // good, pending and the two damaged
}

TEST_F(Archive, ARecordAndItsTombstoneTogetherAreAConflict) {
    archive.write(a, "p", std::nullopt);
    // The archive renames a record when it is cancelled, so both names together can be made here
    // only by copying.
    fs::copy_file(root / JobRecoveryArchive::liveName(a), root / JobRecoveryArchive::tombstoneName(a));
    auto listing = archive.list();
    EXPECT_FALSE(listing.complete);
    // Both files are returned although they share one id; callers must not take the number of
    // records for the number of jobs.
    EXPECT_EQ(listing.records.size(), 2u);
    EXPECT_EQ(listing.cancelled, std::set<std::string>{a});
    // Neither operation picks one of the two files, and the count below shows that both stay in
    // place.
    expectFailure(Case::changedRecord, [&] { archive.markCancelled(a); });
    expectFailure(Case::changedRecord, [&] { archive.remove(a, false); });
    EXPECT_EQ(namesIn(root).size(), 2u);
}

TEST_F(Archive, LinksAreNeverFollowed) {
    archive.write(a, "p", std::nullopt);
    fs::rename(root / JobRecoveryArchive::liveName(a), base / "elsewhere.json");
    // The link leads to an intact record, so the refusal comes from the link and not from the
    // content behind it.
    fs::create_symlink(base / "elsewhere.json", root / JobRecoveryArchive::liveName(a));
    expectFailure(Case::unavailable, [&] { archive.markCancelled(a); }, "record link");
    EXPECT_FALSE(archive.list().complete);

    fs::create_directories(base / "real");
    JobRecoveryArchive linked(base / "linked");
    // The link is made after the archive object, so the check has to take place at each operation
    // and not just at construction.
    fs::create_directory_symlink(base / "real", base / "linked");
    expectFailure(Case::unavailable, [&] { linked.write(b, "p", std::nullopt); }, "folder link");
    auto listing = linked.list();
    EXPECT_FALSE(listing.complete);
    EXPECT_TRUE(listing.records.empty());
    // Nothing may have been written through the link into the real folder.
    EXPECT_TRUE(namesIn(base / "real").empty());
}

TEST_F(Archive, SizeLimitCountsTheEncodedRecord) {
    // Size of a record with an empty payload plus the member that an empty owner adds. The local
    // name hides the fixture's folder of the same name.
    const std::size_t base = JobRecoveryArchive::encode(recordOf(a, "")).size() + std::string(R"(,"ownerProcess":"")").size();
    const std::size_t room = JobRecoveryArchive::maximumRecordBytes - base;
    // Base64 turns 3 payload bytes into 4 characters, so whole groups need no padding. Setting 8
    // aside leaves the owner 8 to 11 characters to fill the exact rest. With a room of 1003, quads
    // is 995 / 4 = 248, the payload has 744 bytes and takes 992 characters, and the owner gets 11.
    const std::size_t quads = (room - 8) / 4;
    const std::string payload(quads * 3, 'p');
    const std::string exactOwner(room - quads * 4, '7');
    archive.write(a, payload, exactOwner);
    EXPECT_EQ(fs::file_size(root / JobRecoveryArchive::liveName(a)), JobRecoveryArchive::maximumRecordBytes);
    auto listing = archive.list();
    ASSERT_EQ(listing.records.size(), 1u);
    EXPECT_EQ(listing.records[0].payload.size(), payload.size());

    // One more character in the owner puts the record a single byte over the limit; it is refused
    // and leaves no file behind, not even a pending one.
    expectFailure(Case::invalidRecord, [&] { archive.write(b, payload, exactOwner + "7"); });
    EXPECT_EQ(namesIn(root), std::vector<std::string>{JobRecoveryArchive::liveName(a)});
}

}  // namespace
}  // namespace tarvello

namespace tarvello {
namespace {

TEST_F(Archive, ReadsAnyValidJSONFormOfARecord) {
    archive.write(a, "p/q?>>", "9.8.7");
    const fs::path file = root / JobRecoveryArchive::liveName(a);
    // The record as the archive itself wrote and read it; every rewritten form below must decode
    // to an equal one.
    const auto original = archive.list().records.at(0);
    // Escaped slashes, other key order, white space and further members of any kind.
    std::string payload64 = "cC9xPz4+", digest64;
    {
        Digest digest;
        digest.update(std::string_view("p/q?>>"));
        auto bytes = digest.finish();
        digest64 = base64Encode(bytes);
    }
    std::string escaped;
    // JSON allows a slash to be written with a backslash before it, and base64 text can contain
    // slashes.
    for (char c : digest64) escaped += c == '/' ? std::string("\\/") : std::string(1, c);
    fs::remove(file);
    // The owner's second dot is given as an escape and the version as 1.0; both must read as the
    // plain values. The extra member holds a nested null and a surrogate pair, which have to be
    // parsed but not kept.
    testing::writeText(file, "{ \"ownerProcess\" : \"9.8\\u002e7\",\n \"extra\": [1, {\"x\": null}, \"\\ud83c\\udfac\"],\n"
                             " \"sha256\": \"" + escaped + "\", \"payload\": \"" + payload64 +
                                 "\", \"id\": \"" + a + "\", \"version\": 1.0 }");
    auto listing = archive.list();
    EXPECT_TRUE(listing.complete);
    ASSERT_EQ(listing.records.size(), 1u);
    EXPECT_EQ(listing.records[0], original);
    // The same, as read under a locale whose numbers take a decimal comma.
    const auto german = testing::germanLocale();
    ASSERT_TRUE(german) << "no German locale, and none could be made with localedef";
    {
        testing::ScopedProcessLocale comma(*german);
        // Makes sure the comma really is in force; otherwise the read below would prove nothing
        // about locales.
        ASSERT_EQ(testing::ScopedProcessLocale::decimalPoint(), ",");
        fs::remove(file);
        // 0.1e1 equals 1. A parser that follows the process locale would stop at the dot and read
        // 0.
        testing::writeText(file, "{\"version\": 0.1e1, \"id\": \"" + a + "\", \"payload\": \"" + payload64 +
                                     "\", \"sha256\": \"" + digest64 + "\", \"ownerProcess\": \"9.8.7\"}");
        listing = archive.list();
        ASSERT_EQ(listing.records.size(), 1u);
        EXPECT_EQ(listing.records[0], original);
    }

    // In order: members missing, text after the object, a raw control character, invalid UTF-8,
    // half a surrogate pair, a number with a leading zero and a comma before the closing bracket.
    for (const char* broken : {R"({"version":1,"id":"X"})", "{\"version\":1} x", "{\"a\":\"\x01\"}", "{\"a\":\"\xc3\x28\"}",
                               R"({"a":"\ud800"})", R"({"a":01})", R"({"a":[1,]})"}) {
        fs::remove(file);
        testing::writeText(file, broken);
        EXPECT_FALSE(archive.list().complete) << broken;
    }
}

}  // namespace
}  // namespace tarvello
