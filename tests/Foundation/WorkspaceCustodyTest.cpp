/*
 * Checks how a process holds on to temporary workspaces of other runs, and how it decides whether
 * a helper still needs one. retainInputs leases the foreign workspaces behind a list of inputs and
 * stores a failure for validate() to throw. prepareChild also writes a pending record into each
 * root, which launched() turns into a running record and failedBeforeLaunch() removes.
 * helperProtection reads such records from a folder and asks a callback whether the named helper
 * has ended; helperHasEnded answers that question for real processes.
 */
#include <gtest/gtest.h>

#include <fstream>

#include <nlohmann/json.hpp>
#include <csignal>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Tarvello/Foundation/Workspace/ProcessIdentity.h"
#include "Tarvello/Foundation/Workspace/TemporaryWorkspace.h"
#include "Tarvello/Foundation/Workspace/WorkspaceCustody.h"
#include "WorkspaceChildProcess.h"
#include "support/TempDir.h"

namespace tarvello {
namespace fs = std::filesystem;
namespace TTW = TarvelloTemporaryWorkspace;
using testing::TempDir;

namespace {

// Workspaces of "another run": made in the process's temporary base, then let go.
class ForeignWorkspaces : public ::testing::Test {
protected:
    fs::path makeAbandoned() {
        // The owner that make() returns is a temporary: it dies at the end of this statement,
        // which gives up the lease but leaves the folder on disk.
        fs::path folder = OwnedTemporaryWorkspace::make(TarvelloAuditIsolation::temporaryDirectory())->directory();
        made_.push_back(folder);
        std::ofstream(folder / "input.wav") << "pcm";
        return folder;
    }
    // A lease that can be taken is dropped again at once, so asking leaves the folder free. A
    // FileOperationError of whatever cause reads as "in use".
    static bool inUse(const fs::path& folder) {
        try {
            OwnedTemporaryWorkspace::acquire(folder, true);
            return false;
        } catch (const FileOperationError&) {
            return true;
        }
    }
    static std::vector<std::string> namesIn(const fs::path& folder, std::string_view prefix) {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(folder))
            if (entry.path().filename().string().starts_with(prefix)) names.push_back(entry.path().filename());
        return names;
    }
    void TearDown() override {
        for (const fs::path& folder : made_) {
            std::error_code ec;
            // Owner rights come first, because a folder without write permission cannot be
            // emptied. With error codes instead of exceptions, one stubborn folder does not keep
            // the others from being removed.
            fs::permissions(folder, fs::perms::owner_all, ec);
            fs::remove_all(folder, ec);
        }
    }
    std::vector<fs::path> made_;
};

}  // namespace

TEST_F(ForeignWorkspaces, InputCustodyLeasesForeignWorkspacesOnly) {
    TempDir outside;
    std::ofstream(outside / "a.wav") << "x";
    fs::path own = TTW::directory();
    std::ofstream(own / "mine.wav") << "x";
    // Neither a file outside the workspaces nor one in the process's own workspace needs a lease,
    // and having none is no failure.
    auto none = TTW::retainInputs({outside / "a.wav", own / "mine.wav"});
    EXPECT_TRUE(none.leases.empty());
    EXPECT_FALSE(none.failure);
    EXPECT_NO_THROW(none.validate());

    fs::path foreign = makeAbandoned();
    {
        // Two inputs in one foreign workspace share a single lease, and other.wav counts although
        // it was not created. The lease lives as long as `custody`, hence the inner block: after
        // it the folder must be free again.
        auto custody = TTW::retainInputs({foreign / "input.wav", foreign / "other.wav", outside / "a.wav"});
        ASSERT_EQ(custody.leases.size(), 1u);
        EXPECT_EQ(custody.leases[0]->directory(), foreign);
        EXPECT_TRUE(inUse(foreign));
    }
    EXPECT_FALSE(inUse(foreign));

    // Reached through a link to the workspace, the input still counts.
    fs::create_directory_symlink(foreign, outside / "alias");
    EXPECT_EQ(TTW::retainInputs({outside / "alias" / "input.wav"}).leases.size(), 1u);
}

TEST_F(ForeignWorkspaces, InputCustodyOfADamagedWorkspaceFails) {
    fs::path good = makeAbandoned();
    fs::path damaged = makeAbandoned();
    fs::remove(damaged / ".tarvello-workspace.json");
    std::ofstream(damaged / ".tarvello-workspace.json") << "{}";
    // The good workspace is listed first, so a lease on it may already be held when the damaged
    // one fails. The call itself does not throw; the error waits in `failure`.
    auto custody = TTW::retainInputs({good / "input.wav", damaged / "input.wav"});
    EXPECT_TRUE(custody.leases.empty());
    ASSERT_TRUE(custody.failure);
    EXPECT_EQ(custody.failure->code(), FileOperationError::Code::fileReadNoPermission);
    EXPECT_THROW(custody.validate(), FileOperationError);
    // `custody` is still alive here, so the failure itself must have given up the lease, not the
    // destructor.
    EXPECT_FALSE(inUse(good));
}

TEST_F(ForeignWorkspaces, ChildCustodyRecordsFollowTheLaunch) {
    fs::path own = TTW::directory();
    fs::path first = makeAbandoned(), second = makeAbandoned();
    // Three inputs lie in two foreign workspaces; with the process's own workspace that makes
    // three roots, each with its own record.
    auto custody = TTW::prepareChild({first / "input.wav", second / "input.wav", first / "again.wav"});
    ASSERT_EQ(custody->roots().size(), 3u);
    const std::string pending = ".helper-pending-" + custody->id();
    for (const fs::path& root : {own, first, second}) {
        std::ifstream in(root / pending, std::ios::binary);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "launch unresolved") << root;
    }
    EXPECT_TRUE(inUse(first));

    // Without an identity or a group the records stay pending.
    custody->launched(std::nullopt, 4711);
    custody->launched(currentProcessIdentity(), 0);
    for (const fs::path& root : {own, first, second}) EXPECT_TRUE(fs::exists(root / pending));

    // 4711 is only written down, so no such group has to exist. With both an identity and a
    // non-zero group, the pending record gives way to the running one in all roots.
    custody->launched(currentProcessIdentity(), 4711);
    for (const fs::path& root : {own, first, second}) {
        EXPECT_FALSE(fs::exists(root / pending));
        auto record = nlohmann::json::parse(std::ifstream(root / (".helper-running-" + custody->id() + ".json")));
        // Each record names the folder it lies in, which is how helperProtection can tell a record
        // copied from elsewhere.
        EXPECT_EQ(record.at("root"), root.filename().string());
        EXPECT_EQ(record.at("processGroup"), 4711);
        EXPECT_EQ(record.at("processIdentity"), *currentProcessIdentity());
    }

    // Without inputs only the own workspace is a root. A launch that never happened must leave no
    // pending record, since that would protect the folder whatever the helpers' state.
    auto unlaunched = TTW::prepareChild({});
    ASSERT_EQ(unlaunched->roots().size(), 1u);
    unlaunched->failedBeforeLaunch();
    EXPECT_FALSE(fs::exists(own / (".helper-pending-" + unlaunched->id())));
}

TEST_F(ForeignWorkspaces, PrepareChildFailsCleanly) {
    fs::path own = TTW::directory();
    fs::path damaged = makeAbandoned();
    // Without its lease file the workspace cannot be leased, and prepareChild throws where
    // retainInputs would store the error.
    fs::remove(damaged / ".lease");
    EXPECT_THROW(TTW::prepareChild({damaged / "input.wav"}), FileOperationError);

    fs::path other = makeAbandoned();
    // Taken as a baseline, because the own workspace is shared by the whole process and may
    // already hold records.
    auto before = namesIn(own, ".helper-");
    {
        // Writes beyond 0 bytes fail: the record in the own workspace cannot be written.
        struct rlimit saved {};
        ::getrlimit(RLIMIT_FSIZE, &saved);
        // By default SIGXFSZ ends the process; ignored, it lets the write fail with an error that
        // prepareChild can report.
        auto previous = std::signal(SIGXFSZ, SIG_IGN);
        struct rlimit none = saved;
        // Only the soft limit drops. The hard limit stays, so the saved value can be set again
        // without privileges.
        none.rlim_cur = 0;
        ::setrlimit(RLIMIT_FSIZE, &none);
        EXPECT_THROW(TTW::prepareChild({other / "input.wav"}), FileOperationError);
        ::setrlimit(RLIMIT_FSIZE, &saved);
        std::signal(SIGXFSZ, previous);
    }
    EXPECT_EQ(namesIn(own, ".helper-"), before);
    EXPECT_TRUE(namesIn(other, ".helper-").empty());
    EXPECT_FALSE(inUse(other));

    // Root is not bound by the mode bits, so for root 0500 would not make the write fail. For
    // others it blocks new files in the folder, after the record in the own workspace was written.
    if (::geteuid() != 0) {
        // The second record fails: the first one is taken back.
        ::chmod(other.c_str(), 0500);
        EXPECT_THROW(TTW::prepareChild({other / "input.wav"}), FileOperationError);
        ::chmod(other.c_str(), 0700);
        EXPECT_EQ(namesIn(own, ".helper-"), before);
    }
}

// The answer true means that the folder must be kept. Each case is asked twice, with helpers that
// have all ended and with helpers that all still run; only a sound record lets the callback
// decide, and a doubtful one protects either way.
TEST(HelperProtection, EveryDoubtSparesTheWorkspace) {
    const std::string id = makeUUIDString();
    const std::string record =
        nlohmann::json{{"root", id}, {"processIdentity", "1.2.3"}, {"processGroup", 77}}.dump();
    auto ended = [](const std::string&, std::int32_t) { return true; };
    auto running = [](const std::string&, std::int32_t) { return false; };
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> setup;
        bool endedAnswer;   // with helpers that have ended
        bool runningAnswer;  // with helpers that still run
    };
    const std::string runningName = ".helper-running-" + makeUUIDString() + ".json";
    // Binary mode keeps the byte count exact, which the 4096 and 4097 byte cases rely on. Their
    // padding is spaces after valid JSON, so size alone makes the difference.
    auto write = [](const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; };
    const Case cases[] = {
        {"no records", [&](const fs::path& f) { write(f / "work.wav", "x"); }, false, false},
        {"pending", [&](const fs::path& f) { write(f / ".helper-pending-X", "launch unresolved"); }, true, true},
        {"running", [&](const fs::path& f) { write(f / runningName, record); }, false, true},
        {"copied from another workspace",
         [&](const fs::path& f) {
             write(f / runningName,
                   nlohmann::json{{"root", makeUUIDString()}, {"processIdentity", "1.2.3"}, {"processGroup", 77}}.dump());
         },
         true, true},
        {"empty", [&](const fs::path& f) { write(f / runningName, ""); }, true, true},
        {"4097 bytes", [&](const fs::path& f) { write(f / runningName, record + std::string(4097 - record.size(), ' ')); },
         true, true},
        {"4096 bytes", [&](const fs::path& f) { write(f / runningName, record + std::string(4096 - record.size(), ' ')); },
         false, true},
        {"symlink",
         [&](const fs::path& f) {
             // The target holds a valid record and lies outside the folder, so being a link is the
             // only thing wrong with it.
             write(f.parent_path() / "target.json", record);
             fs::create_symlink(f.parent_path() / "target.json", f / runningName);
         },
         true, true},
        {"two links",
         [&](const fs::path& f) {
             write(f / runningName, record);
             // The content stays valid, but the file now has two names, and that alone makes the
             // record doubtful.
             fs::create_hard_link(f / runningName, f.parent_path() / "second");
         },
         true, true},
        {"group 0",
         [&](const fs::path& f) {
             write(f / runningName,
                   nlohmann::json{{"root", id}, {"processIdentity", "1.2.3"}, {"processGroup", 0}}.dump());
         },
         true, true},
        {"malformed", [&](const fs::path& f) { write(f / runningName, "{\"root\":"); }, true, true},
    };
    for (const Case& c : cases) {
        TempDir dir;
        // The folder must bear the id that the record gives as its root, or even the sound record
        // would count as copied. A fresh TempDir per case keeps files placed beside the folder
        // apart.
        fs::path folder = dir / "TarvelloWorkspaces" / id;
        fs::create_directories(folder);
        c.setup(folder);
        EXPECT_EQ(TTW::helperProtection(folder, ended), c.endedAnswer) << c.name;
        EXPECT_EQ(TTW::helperProtection(folder, running), c.runningAnswer) << c.name;
    }
    TempDir dir;
    // A folder that cannot be read is a doubt too, so it is protected even when helpers have
    // ended.
    EXPECT_TRUE(TTW::helperProtection(dir / "missing", ended));
    // A retired folder keeps the identity its records name.
    fs::path retired = dir / (".retired-" + id + "-" + makeUUIDString());
    fs::create_directory(retired);
    write(retired / runningName, record);
    EXPECT_FALSE(TTW::helperProtection(retired, ended));
}

TEST(HelperProtection, SystemEndTestWaitsForTheWholeGroup) {
    // The child leads its own group, so its pid serves below as the group id as well.
    testing::SleepingProcess helper;
    auto identity = processIdentity(helper.pid());
    ASSERT_TRUE(identity);
    EXPECT_FALSE(TTW::helperHasEnded(*identity, helper.pid()));
    // A gone helper whose group still has a member has not ended.
    testing::SleepingProcess groupMember;
    // The identity belongs to a process that is gone, while the group passed with it is alive.
    EXPECT_FALSE(TTW::helperHasEnded(testing::endedProcessIdentity(), groupMember.pid()));
    helper.end();
    EXPECT_TRUE(TTW::helperHasEnded(*identity, helper.pid()));
    // The group is gone by now, so only the unreadable identity can keep the answer at false.
    EXPECT_FALSE(TTW::helperHasEnded("not an identity", helper.pid()));
}

}  // namespace tarvello
