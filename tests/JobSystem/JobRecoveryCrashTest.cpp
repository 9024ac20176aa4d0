// Recovery state under crashes and under several processes at once: every
// process here is a real child killed with SIGKILL or running concurrently.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <random>
#include <thread>

#include "Tarvello/Jobs/Recovery/JobRecoveryStore.h"
#include "Tarvello/Jobs/Recovery/RecoveryCrashPoint.h"
#include "Tarvello/Foundation/Workspace/ProcessIdentity.h"
#include "JobSystemRoles.h"
#include "support/TestRoles.h"
#include "RecoveryFixtures.h"
#include "support/TempDir.h"

namespace tarvello {
namespace {
namespace fs = std::filesystem;
using nlohmann::json;
using testing::JobSystemRole;
using testing::report;

// An unset variable reads as an empty string, since building a string from a null pointer is not
// allowed.
std::string environmentValue(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

std::set<std::string> crashIdsOf(const std::vector<JobRecoveryDescriptor>& descriptors) {
    std::set<std::string> ids;
    for (const auto& d : descriptors) ids.insert(d.id);
    return ids;
}

// Maps each file name to its bytes, so that two moments can be compared. A folder that does not
// exist yet gives an empty map.
std::map<std::string, std::string> folderContents(const fs::path& folder) {
    std::map<std::string, std::string> contents;
    if (!fs::exists(folder)) return contents;
    for (const auto& entry : fs::directory_iterator(folder)) {
        std::ifstream in(entry.path(), std::ios::binary);
        contents[entry.path().filename().string()] = {std::istreambuf_iterator<char>(in), {}};
    }
    return contents;
}

// Registers with the retries callers make: nothing is possible while another
// process holds the lock file, and a stale stage is prepared again.
bool registerWithRetries(JobRecoveryStore& store, const JobRecoveryDescriptor& job) {
    static thread_local std::mt19937 random(std::random_device{}());
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
        if (auto registration = store.prepareMediaRegistration({job}); registration && store.commitMediaRegistration(*registration))
            return true;
        // Waits 200 to 2199 microseconds, chosen at random, so that processes competing for the
        // lock do not keep retrying in step.
        std::this_thread::sleep_for(std::chrono::microseconds(200 + random() % 2000));
    }
    return false;
}

// Ends the process at the step named in the environment.
void crashAtNamedStep(std::string_view step) {
    static const std::string target = environmentValue("TARVELLO_TEST_STEP");
    // SIGKILL cannot be caught, so no destructor, buffer flush or exit handler runs and the disk
    // stays exactly as this step left it.
    if (step == target) ::raise(SIGKILL);
}

// Child process that carries out one store operation, described by its environment, and is
// expected to die at the named step. Reaching the end means the step did not occur; the report and
// the normal exit then tell the parent.
TARVELLO_TEST_ROLE(CrashAt) {
    // Installed before the store exists, so that no step of the store can pass without the hook.
    RecoveryCrashPoint::install(crashAtNamedStep);
    auto settings = Defaults::suite(environmentValue("TARVELLO_TEST_SUITE"));
    JobRecoveryStore store(settings, fs::path(environmentValue("TARVELLO_TEST_ROOT")), false);
    const std::string operation = environmentValue("TARVELLO_TEST_OPERATION");
    const json argument = json::parse(environmentValue("TARVELLO_TEST_ARGUMENT"));
    if (operation == "archive") {
        store.archiveAAFExport(decodeJobRecoveryDescriptor(argument));
    } else if (operation == "markCancelled") {
        store.markArchivedExportCancelled(argument.get<std::string>());
    } else if (operation == "remove") {
        store.remove(argument.get<std::string>());
    } else if (operation == "register") {
        if (!(registerWithRetries(store, decodeJobRecoveryDescriptor(argument)))) return 1;
    } else if (operation == "batchEnd") {
        // The removals only collect inside the batch; the steps under test belong to endBatch,
        // which writes them.
        store.beginBatch();
        for (const auto& id : argument) store.remove(id.get<std::string>());
        store.endBatch();
    }
    report("survived");
    return 0;
}

// Kills a child at each listed step of each operation, then inspects the files, the stored list
// and a new store's view of both. The seeded state is the same in each round: one archived export
// and two media jobs in the settings.
TEST(JobRecoveryCrash, EveryStepLeavesConsistentRecordsBehind) {
    struct Case {
        const char* operation;
        const char* step;
    };
    const Case cases[] = {
        {"archive", "archive.write.created"},         {"archive", "archive.write.written"},
        {"archive", "archive.write.synced"},          {"archive", "archive.write.renamed"},
        {"markCancelled", "archive.markCancelled.renamed"},
        {"remove", "archive.remove.unlinked"},        {"remove", "store.remove.archive"},
        {"register", "store.writeDescriptors.version"}, {"register", "store.commit.descriptors"},
        {"register", "store.commit.owners"},           {"batchEnd", "store.writeDescriptors.version"},
        {"batchEnd", "store.endBatch.descriptors"},    {"batchEnd", "store.endBatch.owners"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.operation) + " killed at " + c.step);
        testing::PrivateSettings settings;
        testing::TempDir base;
        const fs::path root = base / "JobRecovery";
        const auto exported = testing::aafJob(base / "projects" / makeUUIDString());
        const auto first = testing::mediaJob("/in/first.wav"), second = testing::mediaJob("/in/second.wav");
        {
            // The seeding store lives only in this block, so it is gone before the child opens the
            // same settings and folder.
            JobRecoveryStore seeding(settings.defaults, root, false);
            seeding.archiveAAFExport(exported);
            auto registration = seeding.prepareMediaRegistration({first, second});
            ASSERT_TRUE(registration && seeding.commitMediaRegistration(*registration));
        }
        const auto before = folderContents(root);
        // An archive operation needs an export job; the other operations that add something
        // register a media job.
        const auto added = c.operation == std::string("archive") ? testing::aafJob(base / "projects" / makeUUIDString())
                                                                 : testing::mediaJob("/in/added.wav");
        json argument = json(encodeJobRecoveryDescriptor(added));
        if (c.operation == std::string("markCancelled") || c.operation == std::string("remove")) argument = exported.id;
        // Two strings in braces become a JSON array, which the child walks through as a list of
        // ids.
        if (c.operation == std::string("batchEnd")) argument = {first.id, second.id};
        // This step is tried with a media job from the settings list, so here the archived export
        // has to survive the removal.
        if (c.operation == std::string("remove") && c.step == std::string("store.remove.archive")) argument = first.id;

        JobSystemRole role("CrashAt", {{"TARVELLO_TEST_SUITE", settings.defaults->suiteName()},
                                       {"TARVELLO_TEST_ROOT", root.string()},
                                       {"TARVELLO_TEST_OPERATION", c.operation},
                                       {"TARVELLO_TEST_STEP", c.step},
                                       {"TARVELLO_TEST_ARGUMENT", argument.dump()}});
        const auto exit = role.waitForEnd();
        // The first field tells an end by signal from a normal exit. A step name that no longer
        // occurs in the store would show up here as an exit of 0, with "survived" in the output.
        ASSERT_EQ(exit, (ChildProcess::Exit{true, SIGKILL})) << role.output();

        // On disk: complete records under final names, nothing replaced, only ".pending-" leftovers.
        const auto after = folderContents(root);
        for (const auto& [name, content] : after) {
            if (name.starts_with(".pending-")) continue;
            const bool tombstone = name.ends_with(".cancelled.json");
            // Cuts the ending off to get the id: ".cancelled.json" has 15 characters and ".json"
            // has 5.
            const std::string id = name.substr(0, name.size() - (tombstone ? 15 : 5));
            if (id == exported.id) {
                // Holds for the live name and the tombstone alike: cancelling changes the name,
                // not the bytes.
                EXPECT_EQ(content, before.at(JobRecoveryArchive::liveName(exported.id))) << name;
            } else {
                EXPECT_EQ(id, added.id) << name;
            }
        }
        JobRecoveryStore next(settings.defaults, root, false);
        const auto listing = JobRecoveryArchive(root).list();
        const auto snapshot = next.reconcile();
        // Neither a pending leftover nor a half-finished commit may make the listing or the
        // snapshot incomplete.
        EXPECT_TRUE(listing.complete);
        EXPECT_TRUE(snapshot.complete);
        std::set<std::string> onDisk;
        const auto stored = settings.defaults->data(JobRecoveryStore::descriptorsKey)->bytes;
        // The ids are gathered straight from the stored list and the archive, so the snapshot is
        // compared with the disk and not with itself.
        for (const auto& entry : json::parse(stored.begin(), stored.end())) onDisk.insert(entry["id"].get<std::string>());
        for (const auto& record : listing.records) onDisk.insert(record.id);
        EXPECT_EQ(crashIdsOf(snapshot.descriptors), onDisk);

        const std::string step = c.step;
        const std::string operation = c.operation;
        if (operation == "archive") {
            // The new record appears under its final name only with the rename; a kill at any
            // earlier step leaves it out.
            EXPECT_EQ(onDisk.contains(added.id), step == "archive.write.renamed");
            EXPECT_EQ(after.size() - before.size(), 1u);  // the record, or a ".pending-" leftover
        } else if (operation == "register") {
            // The version is written before the list, so a kill there leaves the new job out,
            // while at the two later steps it is already stored.
            EXPECT_EQ(onDisk.contains(added.id), step != "store.writeDescriptors.version");
        } else if (operation == "batchEnd") {
            // The same order on removal: at the version step the old list still stands, after it
            // both jobs are gone.
            EXPECT_EQ(onDisk.contains(first.id), step == "store.writeDescriptors.version");
        } else if (operation == "markCancelled") {
            // The hook runs after the rename, so the cancellation has already taken effect when
            // the process dies.
            EXPECT_TRUE(listing.cancelled.contains(exported.id));
        } else if (step == "archive.remove.unlinked") {
            EXPECT_FALSE(onDisk.contains(exported.id));
        }
        // The lock file died with its holder.
        auto registration = next.prepareMediaRegistration({testing::mediaJob("/in/later.wav")});
        // Asked only once, without retries, so a lock that outlived the killed child would fail
        // here.
        ASSERT_TRUE(registration);
        EXPECT_TRUE(next.commitMediaRegistration(*registration));
    }
}

// Child process that registers 24 media jobs, removes every second one and archives one export,
// while its siblings do the same on the same settings and folder. It reports its identity and the
// 13 ids it expects to remain.
TARVELLO_TEST_ROLE(RegisterAndRemove) {
    auto settings = Defaults::suite(environmentValue("TARVELLO_TEST_SUITE"));
    const fs::path root = environmentValue("TARVELLO_TEST_ROOT");
    JobRecoveryStore store(settings, root, false);
    json kept = json::array();
    for (int i = 0; i < 24; ++i) {
        // The process id keeps the paths of the three children apart.
        const auto job = testing::mediaJob("/in/" + std::to_string(::getpid()) + "-" + std::to_string(i) + ".wav");
        if (!(registerWithRetries(store, job))) return 1;
        if (i % 2 == 1)
            store.remove(job.id);
        else
            kept.push_back(job.id);
    }
    const auto exported = testing::aafJob(root.parent_path() / "projects" / makeUUIDString(), {"/media/" + std::to_string(::getpid())});
    store.archiveAAFExport(exported);
    kept.push_back(exported.id);
    // dump without an indent gives a single line, which is what the parent reads as one report.
    report(json{{"identity", *currentProcessIdentity()}, {"kept", kept}}.dump());
    // Keeps the child alive until the parent closes its input, which happens only after all three
    // reports have been read.
    testing::waitForParent();
    return 0;
}

// Reads the settings file with the sqlite3 tool and checks everything with Python alone.
constexpr const char* checkScript = R"PY(
import base64, hashlib, json, os, sys
rows = dict(line.split('|', 1) for line in sys.stdin.read().splitlines() if line)
stored = json.loads(bytes.fromhex(json.loads(rows['jobs.recoveryDescriptors'])['d']))
owners = {k: v['s'] for k, v in json.loads(rows['jobs.recoveryDescriptors.owners'])['o'].items()}
records = {}
for name in sorted(os.listdir(sys.argv[1])):
    record = json.load(open(os.path.join(sys.argv[1], name)))
    payload = base64.b64decode(record['payload'], validate=True)
    assert hashlib.sha256(payload).digest() == base64.b64decode(record['sha256'], validate=True), name
    assert name == record['id'] + '.json' and json.loads(payload)['id'] == record['id'], name
    records[record['id']] = record.get('ownerProcess')
print(json.dumps({'version': json.loads(rows['jobs.recoveryDescriptors.version'])['i'],
                  'ids': [d['id'] for d in stored], 'owners': owners, 'records': records}))
)PY";

// Lets three children work at once and then checks the result with outside tools, so that a
// mistake shared by the store's own reading and writing cannot hide itself.
TEST(JobRecoveryConcurrency, ThreeProcessesLoseAndOverwriteNothing) {
    testing::PrivateSettings settings;
    testing::TempDir base;
    const fs::path root = base / "JobRecovery";
    const std::map<std::string, std::string> environment{{"TARVELLO_TEST_SUITE", settings.defaults->suiteName()},
                                                         {"TARVELLO_TEST_ROOT", root.string()}};
    std::vector<std::unique_ptr<JobSystemRole>> roles;
    for (int i = 0; i < 3; ++i) roles.push_back(std::make_unique<JobSystemRole>("RegisterAndRemove", environment));
    std::set<std::string> expectedIds, expectedRecords;
    std::map<std::string, std::string> expectedOwners;
    for (auto& role : roles) {
        const auto line = role->readReport(std::chrono::seconds(120));
        ASSERT_TRUE(line) << role->output();
        const json reported = json::parse(*line);
        for (const auto& id : reported["kept"]) expectedOwners[id] = reported["identity"];
    }
    for (auto& role : roles) {
        role->closeInput();
        EXPECT_EQ(role->waitForEnd(), (ChildProcess::Exit{false, 0}));
    }

    const fs::path file = Defaults::storageDirectory() / (settings.defaults->suiteName() + ".sqlite");
    // Prints one "key|value" line for each row; the script splits at the first bar only, since a
    // value may contain more of them.
    const auto dump = testing::exchangeWithTool("/usr/bin/sqlite3",
                                       {"-readonly", file.string(),
                                        "SELECT key, value FROM kv WHERE key LIKE 'jobs.recoveryDescriptors%';"});
    ASSERT_EQ(dump.exit, (ChildProcess::Exit{false, 0})) << dump.errors;
    const auto checked = testing::exchangeWithTool("/usr/bin/python3", {"-c", checkScript, root.string()}, dump.output);
    // The script asserts the digests, file names and ids of the archived records, so a mismatch
    // shows up as a non-zero exit.
    ASSERT_EQ(checked.exit, (ChildProcess::Exit{false, 0})) << checked.errors;
    const json result = json::parse(checked.output);
    EXPECT_EQ(result["version"], 1);
    std::set<std::string> stored, records;
    for (const auto& id : result["ids"]) stored.insert(id);
    for (const auto& [id, owner] : result["records"].items()) {
        records.insert(id);
        EXPECT_EQ(owner, expectedOwners.at(id));
    }
    // Each child keeps 12 media jobs and 1 export, so 36 stored ids and 3 records must add up to
    // 39 owners.
    EXPECT_EQ(stored.size() + records.size(), expectedOwners.size());
    EXPECT_EQ(result["ids"].size(), stored.size());  // no id twice
    for (const auto& [id, owner] : expectedOwners) {
        EXPECT_TRUE(stored.contains(id) || records.contains(id)) << id;
        if (stored.contains(id)) {
            // A missing owner reads as an empty string here, so it fails the comparison instead of
            // throwing.
            EXPECT_EQ(result["owners"].value(id, std::string()), owner) << id;
        }
    }
    // Owner entries of removed jobs must be gone too: one is left for each stored job and none for
    // the archived exports, whose owner is in the record.
    EXPECT_EQ(result["owners"].size(), stored.size());
}

}  // namespace
}  // namespace tarvello
