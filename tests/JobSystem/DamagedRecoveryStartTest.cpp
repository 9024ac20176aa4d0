// A start with damaged recovery records: the launch's clean-up and recovery
// reading run in a child process, where a crash is seen as its exit.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>

#include "Platform/Coding/JSONNesting.h"
#include "Tarvello/Foundation/Hygiene/TemporaryHygiene.h"
#include "Tarvello/Jobs/Recovery/JobRecoveryStore.h"
#include "JobSystemRoles.h"
#include "RecoveryFixtures.h"
#include "support/TempDir.h"

namespace tarvello {
namespace {
namespace fs = std::filesystem;
using nlohmann::json;

std::string damagedStartValue(const char* name) {
    const char* value = std::getenv(name);
    // getenv returns null for an unset variable, and a std::string must not be built from null.
    return value ? value : "";
}

// The launch's order: the temporary clean-up asks the store, then the
// recovery offer reads it.
TARVELLO_TEST_ROLE(StartWithDamagedRecords) {
    // Opens the suite by the name the test passes in, so this process works on the records the
    // test has stored.
    auto settings = Defaults::suite(damagedStartValue("TARVELLO_TEST_SUITE"));
    const fs::path root = damagedStartValue("TARVELLO_TEST_ROOT");
    JobRecoveryStore store(settings, root, true);
    // protection() is asked before the records are reconciled, so it has to cope with the damaged
    // ones as well.
    TarvelloTemporaryWorkspace::runHygiene(std::chrono::system_clock::now(), root.parent_path() / "tmp", store.protection());
    const auto snapshot = store.reconcilePreparedProjects(root.parent_path() / "projects");
    // Taken after the reconcile, so it includes what that step has put aside. Taking marks the
    // entries as told.
    const auto untold = store.takeUntoldQuarantines();
    json result{{"complete", snapshot.complete}, {"lists", untold.lists}, {"records", untold.records}, {"ids", json::array()}};
    for (const auto& descriptor : snapshot.recoverableDescriptors()) result["ids"].push_back(descriptor.id);
    // dump() without an indent gives a single line, which is what the test reads back.
    testing::report(result.dump());
    return 0;
}

// A depth of 3 gives "[[[]]]".
std::string nestedArrays(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// A descriptor's text whose free-form report nests `depth` levels deep.
std::string exportWithDeepReport(const JobRecoveryDescriptor& job, std::size_t depth) {
    // Works on the text because a value nested this deep would first have to be built and then
    // written out by a dump that recurses once per level.
    std::string text = encodeJobRecoveryDescriptor(job).dump();
    const std::string report = R"("report":{"clips":3,"notes":["kept"]})";
    // The search needs the fixture's report exactly as dump() writes it, so a change to that
    // fixture has to be made here too.
    const auto at = text.find(report);
    EXPECT_NE(at, std::string::npos);
    return text.replace(at, report.size(), "\"report\":" + nestedArrays(depth));
}

TEST(DamagedRecoveryStart, ARecordNestedHalfAMillionDeepIsKeptAsideAndTheProgramStarts) {
    testing::PrivateSettings settings;
    testing::TempDir base;
    const fs::path root = base / "JobRecovery";
    fs::create_directories(base / "tmp");
    fs::create_directories(base / "projects");

    const auto good = testing::mediaJob("/in/good.wav");
    const std::string deepEntry = exportWithDeepReport(testing::aafJob(base / "projects" / makeUUIDString()), 500'000);
    // 500,000 levels need 1,000,000 brackets, so a text longer than that shows that the deep
    // report really went in.
    ASSERT_GT(deepEntry.size(), 1'000'000u);
    // The damaged entry stands in front of the good one, so reading has to get past it to find the
    // good job.
    const std::string list = "[" + deepEntry + "," + encodeJobRecoveryDescriptor(good).dump() + "]";
    settings.defaults->set(JobRecoveryStore::versionKey, std::int64_t{1});
    settings.defaults->set(JobRecoveryStore::descriptorsKey, DefaultsData{{list.begin(), list.end()}});

    // The same damage in an archived export.
    const auto archived = testing::aafJob(base / "projects" / makeUUIDString());
    const std::string archivedText = exportWithDeepReport(archived, 500'000);
    JobRecoveryArchive archive(root);
    archive.write(archived.id, archivedText, std::nullopt);
    std::string recordBytes;
    {
        // Read before the child process starts, because that process moves the file.
        std::ifstream in(root / JobRecoveryArchive::liveName(archived.id), std::ios::binary);
        recordBytes.assign(std::istreambuf_iterator<char>(in), {});
    }

    testing::JobSystemRole role("StartWithDamagedRecords",
                                {{"TARVELLO_TEST_SUITE", settings.defaults->suiteName()}, {"TARVELLO_TEST_ROOT", root.string()}});
    // The report is awaited before the exit. If the process crashes first there is no line, and
    // its output is shown instead.
    const auto line = role.readReport(std::chrono::seconds(120));
    ASSERT_TRUE(line) << role.output();
    ASSERT_EQ(role.waitForEnd(), (ChildProcess::Exit{false, 0})) << role.output();
    const json result = json::parse(*line);
    // Damaged records that were put aside do not make the snapshot incomplete.
    EXPECT_TRUE(result["complete"]);
    EXPECT_EQ(result["ids"], json::array({good.id}));
    EXPECT_EQ(result["lists"], 0);
    // One record from the stored list and one from the archive. The list as a whole stayed usable,
    // hence 0 lists.
    EXPECT_EQ(result["records"], 2);

    // The readable job stays where it was; the damaged entry is kept aside exactly.
    const auto stored = settings.defaults->data(JobRecoveryStore::descriptorsKey);
    ASSERT_TRUE(stored);
    // The stored list is written anew without the damaged entry, and the good entry keeps its
    // exact text.
    EXPECT_EQ(std::string(stored->bytes.begin(), stored->bytes.end()), "[" + encodeJobRecoveryDescriptor(good).dump() + "]");
    const auto kept = settings.defaults->array(JobRecoveryStore::quarantineKey);
    ASSERT_TRUE(kept);
    ASSERT_EQ(kept->size(), 2u);
    const auto* entries = (*kept)[0].get<DefaultsDictionary>();
    ASSERT_NE(entries, nullptr);
    const auto* aside = entries->at("descriptors").get<DefaultsData>();
    ASSERT_NE(aside, nullptr);
    // The entry is kept as a list of one, byte for byte, so its text can still be recovered.
    EXPECT_EQ(std::string(aside->bytes.begin(), aside->bytes.end()), "[" + deepEntry + "]");
    // Set because the child process took the untold entries; a later start would not announce this
    // one again.
    EXPECT_EQ(entries->at("told"), DefaultsValue(true));

    // The archived record left the archive for the folder beside it, unchanged.
    const auto* record = (*kept)[1].get<DefaultsDictionary>();
    ASSERT_NE(record, nullptr);
    const auto* name = record->at("archiveRecord").get<std::string>();
    ASSERT_NE(name, nullptr);
    EXPECT_FALSE(fs::exists(root / JobRecoveryArchive::liveName(archived.id)));
    // The file name comes from the quarantine entry, so entry and file are checked to belong
    // together.
    std::ifstream in(archive.quarantineFolder() / *name, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), recordBytes);
}

// Whatever parsed a deep value first, the payload refuses it before copying it.
TEST(DamagedRecoveryStart, AnExportPayloadRefusesADeepValueWithoutCopyingIt) {
    testing::TempDir base;
    json payload = testing::aafPayloadJSON(base / makeUUIDString(), {});
    // The JSON library's parser does not recurse, so a value this deep can exist in memory. Code
    // that walks it level by level is what would run out of stack.
    payload["report"] = json::parse(nestedArrays(200'000));
    EXPECT_FALSE(jsonValueNestingWithin(payload));
    EXPECT_THROW(AAFExportJobPayload::decode(payload), std::exception);
    // The report lies one level inside the payload, so limit - 1 levels here bring the whole to
    // the limit, which is still accepted.
    payload["report"] = json::parse(nestedArrays(storedJSONNestingLimit - 1));
    EXPECT_TRUE(jsonValueNestingWithin(payload));
    const auto decoded = AAFExportJobPayload::decode(payload);
    // Encoding gives back the same payload, so the deep report came through decoding unchanged.
    EXPECT_EQ(decoded.encoded(), payload);
}

}  // namespace
}  // namespace tarvello
