/*
 * Checks the life of a private workspace folder, from being made through being leased to being
 * swept away. A workspace is a folder named by a UUID inside a container, with a lease file to
 * lock and a JSON marker that records the name and the identities of folder and lease. Acquiring
 * compares the marker with what is on disk and then takes the lease, shared or exclusive. A sweep
 * removes old folders whose lease nobody holds. Dropping the returned object releases its lease
 * but leaves the folder, which many tests rely on to get an unheld workspace in one statement.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>
#include <unistd.h>

#include "Platform/Text/AsciiCase.h"
#include "Tarvello/Foundation/Workspace/OwnedTemporaryWorkspace.h"
#include "WorkspaceChildProcess.h"
#include "WorkspaceTestFixtures.h"
#include "support/TempDir.h"

namespace tarvello {
namespace fs = std::filesystem;
using testing::ageFolder;
using testing::permissionsOf;
using testing::TempDir;
using Clock = std::chrono::system_clock;

namespace {

using Code = FileOperationError::Code;
// The answer both for a folder that fails its checks and for a lease that is taken. A marker that
// cannot be parsed has a code of its own.
constexpr Code refused = Code::fileReadNoPermission;

// True only when acquiring fails with exactly this code. If it succeeds, the workspace is dropped
// at the end of that statement, so the probe leaves no lease behind to disturb the next one.
bool refusedWith(const fs::path& folder, Code code, bool exclusive = false) {
    try {
        OwnedTemporaryWorkspace::acquire(folder, exclusive);
        return false;
    } catch (const FileOperationError& e) {
        return e.code() == code;
    }
}

// Writes a new file in place of the old marker. The temporary stream closes at the end of its
// statement, so the content is on disk before the caller goes on.
void rewriteMarker(const fs::path& folder, const std::string& content) {
    fs::path marker = folder / ".tarvello-workspace.json";
    fs::remove(marker);
    std::ofstream(marker, std::ios::binary) << content;
}

}  // namespace

TEST(OwnedWorkspace, MakeLaysOutPrivateFolderLeaseAndMarker) {
    TempDir base;
    auto ws = OwnedTemporaryWorkspace::make(base.path());
    // The temporary folder may itself be reached through a symlink, so the expected path is
    // resolved before it is compared.
    fs::path container = fs::canonical(base.path()) / "TarvelloWorkspaces";
    EXPECT_EQ(ws->directory().parent_path(), container);
    EXPECT_EQ(permissionsOf(container), 0700u);
    EXPECT_EQ(permissionsOf(ws->directory()), 0700u);
    EXPECT_EQ(permissionsOf(ws->directory() / ".lease"), 0600u);
    EXPECT_EQ(fs::file_size(ws->directory() / ".lease"), 0u);

    auto json = nlohmann::json::parse(std::ifstream(ws->directory() / ".tarvello-workspace.json"));
    // The nonce repeats the folder's name. Together with the recorded device and inode numbers it
    // ties the marker to this one folder and this one lease file.
    EXPECT_EQ(json.at("nonce"), ws->directory().filename().string());
    EXPECT_EQ(*OwnedTemporaryWorkspace::identifier(ws->directory()), ws->marker().nonce);
    auto dirId = fileIdentity(ws->directory());
    auto leaseId = fileIdentity(ws->directory() / ".lease");
    EXPECT_EQ(json.at("directoryDevice").get<std::uint64_t>(), dirId->device);
    EXPECT_EQ(json.at("directoryInode").get<std::uint64_t>(), dirId->inode);
    EXPECT_EQ(json.at("leaseDevice").get<std::uint64_t>(), leaseId->device);
    EXPECT_EQ(json.at("leaseInode").get<std::uint64_t>(), leaseId->inode);

    // Two makers never share a workspace.
    auto other = OwnedTemporaryWorkspace::make(base.path());
    EXPECT_NE(other->directory(), ws->directory());
}

TEST(OwnedWorkspace, LeasesAreSharedUntilReleasedEvenWithinOneProcess) {
    TempDir base;
    auto made = OwnedTemporaryWorkspace::make(base.path());
    fs::path folder = made->directory();
    // The lease conflicts even between two holders in one process. POSIX record locks belong to
    // the process and would let this exclusive request through.
    EXPECT_TRUE(refusedWith(folder, refused, true));
    auto shared = OwnedTemporaryWorkspace::acquire(folder);
    EXPECT_EQ(shared->marker(), made->marker());
    // The second shared lease outlives the first, so exclusive access stays refused until both are
    // gone.
    made.reset();
    EXPECT_TRUE(refusedWith(folder, refused, true));
    shared.reset();
    auto exclusive = OwnedTemporaryWorkspace::acquire(folder, true);
    EXPECT_TRUE(refusedWith(folder, refused, false));
}

TEST(OwnedWorkspace, LeaseOfAnotherProcessBlocksExclusiveUntilItIsKilled) {
    TempDir base;
    // The maker is a temporary whose lease ends with this statement, so the child is the only
    // holder below.
    fs::path folder = OwnedTemporaryWorkspace::make(base.path())->directory();
    testing::RoleProcess holder("Hold", {{"TARVELLO_TEST_FOLDER", folder.string()}});
    // Waiting for the report makes sure the child has its lease before the exclusive attempt.
    ASSERT_EQ(holder.readReport(), "held");
    EXPECT_TRUE(refusedWith(folder, refused, true));
    // The child gets no chance to clean up, so the lease has to end with the process itself. It is
    // reaped first, so that it has surely ended before the next attempt.
    ASSERT_TRUE(holder.killAndReap());
    EXPECT_NO_THROW(OwnedTemporaryWorkspace::acquire(folder, true));
}

// Each case starts from a valid workspace and damages one thing. The empty marker and the one of
// 4097 spaces are no valid JSON either, yet they give the refusal code and not the corrupt one, so
// the size is judged before the content is parsed.
TEST(OwnedWorkspace, RefusesFoldersThatAreNotWhatTheyClaim) {
    TempDir base;
    struct Case {
        const char* name;
        std::function<fs::path(const fs::path& folder)> damage;  // returns the folder to acquire
        Code code;
    };
    const std::string foreignUUID = makeUUIDString();
    const Case cases[] = {
        {"empty marker", [](const fs::path& f) { rewriteMarker(f, ""); return f; }, refused},
        {"marker of 4097 bytes", [](const fs::path& f) { rewriteMarker(f, std::string(4097, ' ')); return f; }, refused},
        {"marker of another workspace",
         [&](const fs::path& f) {
             auto json = nlohmann::json::parse(std::ifstream(f / ".tarvello-workspace.json"));
             json["nonce"] = foreignUUID;
             rewriteMarker(f, json.dump());
             return f;
         },
         refused},
        {"marker with another folder inode",
         [](const fs::path& f) {
             auto json = nlohmann::json::parse(std::ifstream(f / ".tarvello-workspace.json"));
             // The JSON stays well formed and the name still matches; only the inode no longer
             // agrees with the folder on disk.
             json["directoryInode"] = json["directoryInode"].get<std::uint64_t>() + 1;
             rewriteMarker(f, json.dump());
             return f;
         },
         refused},
        {"damaged marker", [](const fs::path& f) { rewriteMarker(f, "{\"nonce\":"); return f; }, Code::fileReadCorruptFile},
        {"marker as symlink",
         [](const fs::path& f) {
             // The link leads to the untouched marker, so its content would pass. It is refused
             // for being a link.
             fs::rename(f / ".tarvello-workspace.json", f.parent_path() / "elsewhere.json");
             fs::create_symlink(f.parent_path() / "elsewhere.json", f / ".tarvello-workspace.json");
             return f;
         },
         refused},
        {"lease as hard link",
         [](const fs::path& f) {
             // The lease keeps its inode and so still matches the marker; what changes is that a
             // second name now leads to it.
             fs::create_hard_link(f / ".lease", f.parent_path() / "second-link");
             return f;
         },
         refused},
        {"lease replaced",
         [](const fs::path& f) {
             // Made before the old one goes, so it cannot reuse its inode.
             std::ofstream(f / "new-lease");
             // The rename swaps the file behind the name, so the lease's inode differs from the
             // one in the marker.
             fs::rename(f / "new-lease", f / ".lease");
             return f;
         },
         refused},
        {"moved to another UUID name",
         [&](const fs::path& f) {
             // The new name is a valid UUID, but the marker still holds the old one as its nonce.
             fs::path moved = f.parent_path() / makeUUIDString();
             fs::rename(f, moved);
             return moved;
         },
         refused},
        {"copied",
         [](const fs::path& f) {
             // The copy carries the right name and a marker identical in content, but the folder
             // and its lease are new files with other inodes than those recorded.
             fs::path copy = f.parent_path() / "copy-source";
             fs::rename(f, copy);
             fs::copy(copy, f, fs::copy_options::recursive);
             return f;
         },
         refused},
        {"parent not the container",
         [](const fs::path& f) {
             fs::path elsewhere = f.parent_path().parent_path() / "Other";
             fs::create_directories(elsewhere);
             // Name, marker and lease all stay right here. Only the container's name is wrong.
             fs::rename(f, elsewhere / f.filename());
             return elsewhere / f.filename();
         },
         refused},
        {"symlink in place of the folder",
         [](const fs::path& f) {
             // Following the link would reach the genuine folder with its recorded inode, so the
             // link has to be noticed before it is followed.
             fs::path real = f.parent_path().parent_path() / "real";
             fs::rename(f, real);
             fs::create_directory_symlink(real, f);
             return f;
         },
         refused},
        {"name no UUID",
         [](const fs::path& f) {
             fs::path renamed = f.parent_path() / "not-a-uuid";
             fs::rename(f, renamed);
             return renamed;
         },
         refused},
    };
    for (const Case& c : cases) {
        // A base of its own keeps leftovers such as "elsewhere.json" or "second-link" away from
        // the following cases.
        TempDir caseBase;
        fs::path folder = OwnedTemporaryWorkspace::make(caseBase.path())->directory();
        fs::path target = c.damage(folder);
        EXPECT_TRUE(refusedWith(target, c.code)) << c.name;
        EXPECT_TRUE(refusedWith(target, c.code, true)) << c.name;
    }

    // The largest marker allowed is still read.
    fs::path folder = OwnedTemporaryWorkspace::make(base.path())->directory();
    std::string marker = nlohmann::json::parse(std::ifstream(folder / ".tarvello-workspace.json")).dump();
    // JSON allows trailing spaces, so padding to 4096 bytes changes the size and not the meaning.
    // Together with the case of 4097 this fixes the limit on both sides.
    rewriteMarker(folder, marker + std::string(4096 - marker.size(), ' '));
    EXPECT_NO_THROW(OwnedTemporaryWorkspace::acquire(folder, true));
}

TEST(OwnedWorkspace, MakeRefusesAContainerThatIsNotOurs) {
    TempDir base;
    fs::create_directory(base / "elsewhere");
    fs::create_directory_symlink(base / "elsewhere", base / "TarvelloWorkspaces");
    try {
        OwnedTemporaryWorkspace::make(base.path());
        FAIL() << "a symlinked container was used";
    } catch (const FileOperationError& e) {
        // The symlink is refused as the container even though it leads to a usable folder, and
        // nothing may be created through it.
        EXPECT_EQ(e.posixError(), EIO);
    }
    EXPECT_TRUE(fs::is_empty(base / "elsewhere"));

    TempDir open;
    fs::create_directory(open / "TarvelloWorkspaces");
    // A real folder of the right name is still refused when group and others have access to it.
    fs::permissions(open / "TarvelloWorkspaces", fs::perms::all);
    EXPECT_THROW(OwnedTemporaryWorkspace::make(open.path()), FileOperationError);
    EXPECT_THROW(OwnedTemporaryWorkspace::make(open / "missing"), FileOperationError);
}

// A plain name is accepted in either case and returned in upper case. A retired name holds two
// UUIDs and gives the first, but it has to match exactly: a lower-case first UUID, one character
// too many or too few, or another separator gives none.
TEST(OwnedWorkspace, IdentifierOfNames) {
    const std::string a = makeUUIDString(), b = makeUUIDString();
    const std::string lowerA = ascii::lowercased(a);
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {a, a},
        {lowerA, a},
        {".retired-" + a + "-" + b, a},
        {".retired-" + lowerA + "-" + b, std::nullopt},
        {".retired-" + a + "-" + b + "0", std::nullopt},
        {".retired-" + a + "-" + b.substr(1), std::nullopt},
        {".retired-" + a + "_" + b, std::nullopt},
        {"TarvelloWorkspaces", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [name, expected] : cases)
        EXPECT_EQ(OwnedTemporaryWorkspace::identifier(fs::path("/t/TarvelloWorkspaces") / name), expected) << name;
}

TEST(OwnedWorkspace, SweepRemovesOnlyAbandonedOldUnprotectedWorkspaces) {
    TempDir base;
    // Callers that take only the path drop the lease at once. heldObject is the one that keeps it.
    auto make = [&] { return OwnedTemporaryWorkspace::make(base.path()); };
    fs::path abandoned = make()->directory();
    std::ofstream(abandoned / "work.wav") << "data";
    fs::path young = make()->directory();
    auto heldObject = make();
    fs::path held = heldObject->directory();
    fs::path isProtected = make()->directory();
    fs::path container = abandoned.parent_path();
    fs::path noMarker = container / makeUUIDString();
    fs::create_directory(noMarker);
    fs::path strayFile = container / "stray.txt";
    std::ofstream(strayFile) << "x";
    // A retired folder whose removal failed earlier is taken up again.
    fs::path leftover = make()->directory();
    // Same form as a retired name: the workspace's own UUID first, then a fresh one. The marker
    // inside still holds the original name.
    fs::path retired = container / (".retired-" + leftover.filename().string() + "-" + makeUUIDString());
    fs::rename(leftover, retired);

    // Adding an entry renews a folder's modification time, so the ages are set after all contents
    // are in place.
    for (const fs::path& p : {abandoned, held, isProtected, noMarker, strayFile, retired}) ageFolder(p, testing::twoDays);
    ageFolder(young, testing::oneHour);

    std::vector<fs::path> asked;
    // The time is passed in, which lets the second sweep below look from two days ahead without
    // waiting. The callback keeps a folder by returning true.
    int removed = OwnedTemporaryWorkspace::sweep(base.path(), Clock::now(), [&](const fs::path& p) {
        asked.push_back(p);
        return p == isProtected;
    });
    // These are the abandoned folder and the retired one. The rest stay for being too young,
    // leased, protected, without a marker or not a folder.
    EXPECT_EQ(removed, 2);
    EXPECT_FALSE(fs::exists(abandoned));
    EXPECT_FALSE(fs::exists(retired));
    for (const fs::path& p : {young, held, isProtected, noMarker, strayFile}) EXPECT_TRUE(fs::exists(p)) << p;
    EXPECT_TRUE(std::find(asked.begin(), asked.end(), isProtected) != asked.end());
    // No retired copies are left behind by what was skipped.
    for (const auto& entry : fs::directory_iterator(container))
        EXPECT_FALSE(entry.path().filename().string().starts_with(".retired-")) << entry.path();

    // A later date reaches the young one; the held one stays while held.
    EXPECT_EQ(OwnedTemporaryWorkspace::sweep(base.path(), Clock::now() + std::chrono::hours(48), {}), 2);
    // The two removed this time are the young folder and the one protected before, as this sweep
    // was given no callback.
    EXPECT_TRUE(fs::exists(held));
    // A base that does not exist counts as nothing to sweep and is no error.
    EXPECT_EQ(OwnedTemporaryWorkspace::sweep(base / "missing", Clock::now(), {}), 0);
}

TEST(OwnedWorkspace, ConcurrentSweepsRemoveEachWorkspaceOnce) {
    TempDir base;
    std::vector<fs::path> folders;
    for (int i = 0; i < 12; ++i) folders.push_back(OwnedTemporaryWorkspace::make(base.path())->directory());
    for (const auto& f : folders) ageFolder(f, testing::twoDays);
    std::atomic<int> total{0};
    std::vector<std::thread> sweepers;
    for (int i = 0; i < 3; ++i)
        sweepers.emplace_back([&] { total += OwnedTemporaryWorkspace::sweep(base.path(), Clock::now(), {}); });
    for (auto& t : sweepers) t.join();
    // The sum over the three sweepers shows both mistakes: a folder counted by two of them would
    // push it above 12, and one that all of them passed over would leave it below.
    EXPECT_EQ(total.load(), 12);
    for (const auto& f : folders) EXPECT_FALSE(fs::exists(f));
}

}  // namespace tarvello
