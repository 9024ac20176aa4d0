/*
 * Checks the per-process temporary workspace: where it lies, who holds its lease, which paths
 * belong to it and whether the volume has room. A workspace is a UUID-named folder that cannot be
 * acquired again while a process holds its lease. What depends on the environment at start, such
 * as an inherited root or a linked temporary base, runs in a child process that reports back,
 * because this process has already settled on its own folder.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "Platform/Files/FileOps.h"
#include "Platform/Localization/Localization.h"
#include "Platform/Text/AsciiCase.h"
#include "Tarvello/Foundation/Workspace/TemporaryWorkspace.h"
#include "WorkspaceChildProcess.h"
#include "support/TempDir.h"

namespace tarvello {
namespace fs = std::filesystem;
namespace TTW = TarvelloTemporaryWorkspace;
using testing::TempDir;

TEST(TemporaryWorkspaceRoot, ProcessOwnsOneWorkspaceInTheTemporaryBase) {
    fs::path dir = TTW::directory();
    EXPECT_EQ(dir, TTW::directory());
    // Resolved first, because the workspace path is reported without links and would not match a
    // base spelled through one.
    fs::path base = fs::canonical(TarvelloAuditIsolation::temporaryDirectory());
    EXPECT_EQ(dir.parent_path(), base / "TarvelloWorkspaces");
    EXPECT_TRUE(isUUIDString(dir.filename().string()));
    // This process holds its lease for the whole run.
    EXPECT_THROW(OwnedTemporaryWorkspace::acquire(dir, true), FileOperationError);

    // The outdated root must be replaced by this process's folder, while unrelated variables pass
    // through unchanged.
    Environment env{{"TARVELLO_TEMP_WORKSPACE_ROOT", "/old"}, {"PATH", "/bin"}};
    TTW::addInheritedOwner(env);
    EXPECT_EQ(env.at("TARVELLO_TEMP_WORKSPACE_ROOT"), dir.string());
    EXPECT_EQ(env.at("PATH"), "/bin");
}

TEST(TemporaryWorkspaceRoot, ChildToolAdoptsTheInheritedWorkspace) {
    TempDir base;
    auto parent = OwnedTemporaryWorkspace::make(base.path());
    fs::path folder = parent->directory();
    testing::RoleProcess child("Adopt", {{"TARVELLO_TEMP_WORKSPACE_ROOT", folder.string()}});
    // The report also shows that the child has adopted the folder. Reading it before the parent
    // lets go leaves no moment in which nobody holds the lease.
    EXPECT_EQ(child.readReport(), folder.string());
    // With the parent's lease gone, the child's own lease still keeps it in use.
    parent.reset();
    EXPECT_THROW(OwnedTemporaryWorkspace::acquire(folder, true), FileOperationError);
    // The lease ends with the process that holds it, even one that is killed, so the folder can be
    // acquired again once the child is reaped.
    ASSERT_TRUE(child.killAndReap());
    EXPECT_NO_THROW(OwnedTemporaryWorkspace::acquire(folder, true));
}

TEST(TemporaryWorkspaceRoot, UnusableInheritedRootFallsBackToTheBase) {
    TempDir base;
    fs::create_directories(base / "TarvelloWorkspaces" / makeUUIDString());
    // The name is a valid UUID in the right place, but the folder is created directly instead of
    // through OwnedTemporaryWorkspace. A fitting path alone is not enough for adoption.
    fs::path bogus = base / "TarvelloWorkspaces" / makeUUIDString();
    fs::create_directory(bogus);
    for (const std::string& value : {bogus.string(), std::string()}) {
        // TMPDIR gives the child a base of its own, so falling back shows up as exactly that path
        // in its report.
        testing::RoleProcess child("Adopt", {{"TARVELLO_TEMP_WORKSPACE_ROOT", value}, {"TMPDIR", base.path().string()}});
        EXPECT_EQ(child.readReport(), base.path().string()) << value;
    }
}

TEST(TemporaryWorkspaceRoot, NamespaceRootMapsAnyDepthToTheCanonicalBase) {
    TempDir dir;
    fs::path canonical = fs::canonical(dir.path()) / "real";
    fs::create_directory(canonical);
    // raw and canonical are two spellings of one folder. Either is accepted as a prefix, but the
    // result is spelled with the canonical one.
    fs::path raw = dir / "link";
    fs::create_directory_symlink(canonical, raw);
    const std::string id = makeUUIDString();
    const std::string lowerId = ascii::lowercased(id);
    const fs::path ws = fs::path("TarvelloWorkspaces") / id;
    // The result ends at the UUID folder, however deep the path goes, and keeps the case in which
    // the UUID was written. The last row shares the text of raw as a prefix but names another
    // folder, so whole path components have to match.
    const std::pair<fs::path, std::optional<fs::path>> cases[] = {
        {canonical / ws / "a" / "b.wav", canonical / ws},
        {raw / ws / "a" / "b.wav", canonical / ws},
        {raw / "x" / "TarvelloWorkspaces" / lowerId / "y", canonical / "x" / "TarvelloWorkspaces" / lowerId},
        {canonical / ws, canonical / ws},
        {canonical / "TarvelloWorkspaces" / "not-a-uuid" / "y", std::nullopt},
        {canonical / "TarvelloWorkspaces", std::nullopt},
        {fs::path("/elsewhere") / ws / "y", std::nullopt},
        {fs::path("relative") / ws, std::nullopt},
        {raw.string() + "-sibling/" + ws.string(), std::nullopt},
    };
    for (const auto& [path, expected] : cases)
        EXPECT_EQ(TTW::namespaceRoot(path, raw, canonical), expected) << path;
}

TEST(TemporaryWorkspaceRoot, MembershipOfTemporaryItems) {
    fs::path base = fs::canonical(TarvelloAuditIsolation::temporaryDirectory());
    fs::path own = TTW::directory();
    // Some names must match in full, so TarvelloAudioList belongs and TarvelloAudioListing does
    // not. Others match by their beginning, as with tarvello-downmix-123.wav. Both kinds count
    // only directly below the base, and the base itself is not a member.
    const std::pair<fs::path, bool> cases[] = {
        {base / "TarvelloAAF", true},
        {base / "TarvelloAAF" / "x" / "y.wav", true},
        {base / "TarvelloAudioList", true},
        {base / "TarvelloAudioListing", false},
        {base / "tarvello-downmix-123.wav", true},
        {base / "StackSumStream-1" / "a.wav", true},
        {base / "TarvelloDNxCombined_x.mxf", true},
        {own / "deep" / "file.wav", true},
        {base / "other.wav", false},
        {base, false},
        {base / "x" / "tarvello-downmix-1.wav", false},
        {fs::path("/opt/tarvello-downmix-1.wav"), false},
    };
    // None of these paths needs a link resolved, so the textual and the resolving check must
    // agree.
    for (const auto& [path, expected] : cases) {
        EXPECT_EQ(TTW::isNamespaceItem(path, base), expected) << path;
        EXPECT_EQ(TTW::containsLexically(path), expected) << path;
        EXPECT_EQ(TTW::contains(path), expected) << path;
    }
    // Reached through a link, an item is still recognised after resolving.
    TempDir dir;
    // Made as the program makes it: the import work root must stay private for the tests that import.
    ensurePrivateDirectory(base / "TarvelloAAF");
    fs::create_directory_symlink(base / "TarvelloAAF", dir / "alias");
    // The text of this path lies outside the base, and only following the link leads into it. That
    // is the difference between the two checks.
    EXPECT_TRUE(TTW::contains(dir / "alias" / "f.wav"));
    EXPECT_FALSE(TTW::containsLexically(dir / "alias" / "f.wav"));
    EXPECT_EQ(TTW::rootForReading(dir / "nothing"), std::nullopt);
    fs::create_directory_symlink(own, dir / "own");
    // The answer is the workspace itself, not the link used to reach it, and f.wav need not exist
    // for that.
    EXPECT_EQ(TTW::rootForReading(dir / "own" / "f.wav"), own);
}

TEST(TemporaryWorkspaceRoot, MembershipThroughALinkedTemporaryBase) {
    TempDir dir;
    fs::create_directory(dir / "real");
    fs::create_directory_symlink(dir / "real", dir / "link");
    // TMPDIR names the link and not the folder behind it, so the child's base has two spellings
    // from the start.
    testing::RoleProcess child("Membership", {{"TMPDIR", (dir / "link").string()}});
    EXPECT_EQ(child.readReport(), "11 11 00 ");
}

TEST(TemporaryWorkspaceRoot, IntermediateNeedAddsATenth) {
    TempDir dir;
    std::ofstream(dir / "a") << std::string(1000, 'a');
    std::ofstream(dir / "b") << std::string(999, 'b');
    // 1000 + 999 is 1999, and a tenth more makes 2198.9, with the fraction dropped. A file that
    // cannot be found adds nothing, so the next case is 1000 + 100.
    EXPECT_EQ(TTW::intermediateNeed({dir / "a", dir / "b"}), 2198);
    EXPECT_EQ(TTW::intermediateNeed({dir / "a", dir / "missing"}), 1100);
    EXPECT_EQ(TTW::intermediateNeed({}), 0);
}

TEST(TemporaryWorkspaceRoot, FreeSpaceRefusal) {
    auto capacity = TTW::availableCapacity(TTW::directory());
    ASSERT_TRUE(capacity);
    EXPECT_GT(*capacity, 0);
    EXPECT_EQ(TTW::availableCapacity("/no/such/folder"), std::nullopt);
    EXPECT_NO_THROW(TTW::requireCapacity(0));
    const std::int64_t huge = std::numeric_limits<std::int64_t>::max();
    // Caught by hand, not with EXPECT_THROW, because the amounts and the key carried by the error
    // are checked too.
    try {
        TTW::requireCapacity(huge);
        FAIL() << "no volume has that much space";
    } catch (const TTW::InsufficientSpace& e) {
        EXPECT_EQ(e.needed(), huge);
        EXPECT_LT(e.available(), huge);
        EXPECT_EQ(e.localizationKey(), "error.temp.insufficientSpace");
    }

    TTW::InsufficientSpace error(1'500'000, 999);
    // errorDescription takes no language, so the override selects it. It outlasts the call, which
    // is why it is set once more after both texts; EXPECT lets that line run even when a text
    // differs.
    setLanguageOverride("en");
    EXPECT_EQ(error.errorDescription(),
              "There is not enough free space for temporary files: 1.5 MB needed, 999 bytes available.");
    setLanguageOverride("de");
    EXPECT_EQ(error.errorDescription(),
              "Für temporäre Dateien ist nicht genug Speicherplatz frei: 1,5 MB benötigt, 999 Byte verfügbar.");
    setLanguageOverride("");
    // Units step by 1000, not 1024. Gigabytes show two decimals here, 12'000 bytes come out as a
    // plain 12 KB, and a single byte gets the singular.
    EXPECT_EQ(TTW::formatFileByteCount(2'345'678'901, "en"), "2.35 GB");
    EXPECT_EQ(TTW::formatFileByteCount(12'000, "en"), "12 KB");
    EXPECT_EQ(TTW::formatFileByteCount(1, "en"), "1 byte");
}

}  // namespace tarvello
