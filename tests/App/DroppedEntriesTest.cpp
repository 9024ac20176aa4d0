/*
 * Checks how dropped paths become entries: which kind an extension gives, when a drop counts as
 * projects alone, what an entry reports about its file, and which files a folder listing selects
 * in which order. Tests that read the disk build small trees in a TempDir and compare with
 * canonical paths where links are resolved. The main listing test compares the result with find
 * and sort run on the same tree, then with a literal list. Expectations that rest on missing
 * permissions make an exception for root.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>

#include "Tarvello/App/Intake/DroppedMediaEntry.h"
#include "support/MediaFixtures.h"
#include "support/TempDir.h"

namespace tarvello {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::writeText;

// With -mindepth 1 the root itself escapes the pruning, even if its own name starts with a dot.
// Output is split at line breaks, so fixture names must not contain any. LC_ALL=C puts capitals
// before small letters, so the fixture's order must not hang on case or accents.
std::vector<fs::path> findSelection(const fs::path& root) {
    // The listing's rules in find's words: hidden names and "__MACOSX" pruned,
    // links not followed, regular files with a listed extension, version order.
    const std::string script =
        "find \"$1\" -mindepth 1 \\( -name '.*' -o -name __MACOSX \\) -prune -o -type f \\( "
        "-iname '*.mov' -o -iname '*.mp4' -o -iname '*.m4v' -o -iname '*.mxf' -o -iname '*.wav' -o "
        "-iname '*.aiff' -o -iname '*.aif' -o -iname '*.m4a' -o -iname '*.aac' -o -iname '*.mp3' -o "
        "-iname '*.caf' -o -iname '*.flac' -o -iname '*.ogg' -o -iname '*.oga' -o -iname '*.opus' -o "
        "-iname '*.aaf' -o -iname '*.omf' -o -iname '*.omfi' \\) -print 2>/dev/null | LC_ALL=C sort -V";
    // The second "sh" becomes $0 and the root becomes $1, which spares the path any quoting. The
    // exit code is that of sort, the last command in the pipe, so find may meet an unreadable
    // folder without failing the check.
    const testing::ToolRun run = testing::runTool({"/bin/sh", "-c", script, "sh", root.string()}, std::chrono::seconds(30));
    EXPECT_EQ(run.exitCode, 0) << run.output;
    std::vector<fs::path> paths;
    std::istringstream lines(run.output);
    for (std::string line; std::getline(lines, line);) paths.emplace_back(line);
    return paths;
}

// The paths need not exist. Two rows go beyond fs::path::extension, which returns nothing for
// "/m/.wav" or for "/m/take.mov/", whose last component is empty; both must still yield a kind.
TEST(DroppedEntriesTest, ExtensionsDecideTheKindWithoutRegardToCase) {
    struct Case {
        const char* name;
        std::optional<MediaKind> kind;
    } cases[] = {
        {"/m/CLIP.MOV", MediaKind::video}, {"/m/a.Mxf", MediaKind::video}, {"/m/Mix.WAV", MediaKind::audio},
        {"/m/x.opus", MediaKind::audio},   {"/m/Project.AAF", std::nullopt}, {"/m/notes.txt", std::nullopt},
        {"/m/.wav", MediaKind::audio},     {"/m/wav", std::nullopt},          {"/m/a.wav.icloud", std::nullopt},
        {"/m/take.mov/", MediaKind::video},
    };
    for (const Case& c : cases) EXPECT_EQ(DroppedMedia::mediaKindForExtensionOf(c.name), c.kind) << c.name;
}

// a.aaf and b.OMFI are never created and still count, so the rule does not need existing files; a
// real folder with a project's extension spoils the drop all the same.
TEST(DroppedEntriesTest, ProjectOnlyDropNeedsProjectFilesAndNoFolder) {
    TempDir dir;
    fs::create_directory(dir / "x.aaf");
    EXPECT_FALSE(DroppedMedia::isProjectOnlyDrop({}));
    EXPECT_TRUE(DroppedMedia::isProjectOnlyDrop({dir / "a.aaf", dir / "b.OMFI"}));
    EXPECT_FALSE(DroppedMedia::isProjectOnlyDrop({dir / "a.aaf", dir / "b.omfi", dir / "c.wav"}));
    EXPECT_FALSE(DroppedMedia::isProjectOnlyDrop({dir / "a.aaf", dir / "x.aaf"}));
}

TEST(DroppedEntriesTest, EntriesReportExistenceKindAndPlaceholders) {
    TempDir dir;
    writeText(dir / "ready.wav", "RIFF");
    writeText(dir / "empty.wav", "");
    writeText(dir / ".clip.mov.icloud", "");
    writeText(dir / ".Project.aaf.icloud", "");
    writeText(dir / "notes.txt", "");

    // Both clip.mov and Project.aaf have a placeholder beside them, but just clip.mov is expected
    // to need the cloud. other.mov is missing without a placeholder, and empty.wav shows that zero
    // length alone asks for no download.
    const auto entries = DroppedMedia::makeDroppedMediaEntries({
        {dir / "ready.wav", true},
        {dir / "empty.wav", false},
        {dir / "clip.mov", false},
        {dir / "other.mov", false},
        {dir / "Project.aaf", false},
        {dir / ".clip.mov.icloud", false},
        {dir / "notes.txt", false},
        {dir / "sub" / ".." / "ready.wav", false},
    });
    ASSERT_EQ(entries.size(), 8u);
    struct Expect {
        std::optional<MediaKind> kind;
        bool exists, needsCloud, isAAF, insideFolder;
    } expected[] = {
        {MediaKind::audio, true, false, false, true},  {MediaKind::audio, true, false, false, false},
        {MediaKind::video, false, true, false, false}, {MediaKind::video, false, false, false, false},
        {std::nullopt, false, false, true, false},     {std::nullopt, true, false, false, false},
        {std::nullopt, true, false, false, false},     {MediaKind::audio, false, false, false, false},
    };
    for (std::size_t i = 0; i < entries.size(); ++i) {
        SCOPED_TRACE(entries[i].url);
        // The url stays as it was handed in, so entry 7 keeps its "sub/.."; exists is false there
        // because the system cannot step through a missing folder.
        EXPECT_EQ(entries[i].url, std::vector<fs::path>({dir / "ready.wav", dir / "empty.wav", dir / "clip.mov",
                                                          dir / "other.mov", dir / "Project.aaf",
                                                          dir / ".clip.mov.icloud", dir / "notes.txt",
                                                          dir / "sub" / ".." / "ready.wav"})[i]);
        EXPECT_EQ(entries[i].kind, expected[i].kind);
        EXPECT_EQ(entries[i].exists, expected[i].exists);
        EXPECT_EQ(entries[i].needsCloudMaterialization, expected[i].needsCloud);
        EXPECT_EQ(entries[i].isAAF, expected[i].isAAF);
        EXPECT_EQ(entries[i].insideFolder, expected[i].insideFolder);
    }
    // The missing "sub" goes with its "..": the standard form names the file that exists.
    EXPECT_EQ(entries[7].resolvedURL, fs::canonical(dir / "ready.wav"));

    // Equal drops stay two equal entries at this stage; merging them is left to the
    // classification.
    const auto twice = DroppedMedia::makeDroppedMediaEntries({{dir / "ready.wav", false}, {dir / "ready.wav", false}});
    ASSERT_EQ(twice.size(), 2u);
    EXPECT_EQ(twice[0], twice[1]);
    EXPECT_TRUE(DroppedMedia::makeDroppedMediaEntries({}).empty());
}

TEST(DroppedEntriesTest, AnEmptyFileNeedsMaterialisationOnlyWhenUnreadable) {
    if (::geteuid() == 0) GTEST_SKIP() << "permissions do not bind root";
    TempDir dir;
    writeText(dir / "locked.wav", "");
    // The size, zero, can still be queried, but the file cannot be opened.
    fs::permissions(dir / "locked.wav", fs::perms::none);
    const auto entries = DroppedMedia::makeDroppedMediaEntries({{dir / "locked.wav", false}});
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_TRUE(entries[0].needsCloudMaterialization);
}

TEST(DroppedEntriesTest, LinkedFolderDroppedByItselfIsListedUnderItsTarget) {
    TempDir dir;
    writeText(dir / "real" / "a.wav", "x");
    fs::create_directory_symlink(dir / "real", dir / "link");
    EXPECT_TRUE(DroppedMedia::isDirectoryURL(dir / "link"));
    EXPECT_TRUE(DroppedMedia::isDirectoryURL(dir / "real" / "."));
    EXPECT_FALSE(DroppedMedia::isDirectoryURL(dir / "real" / "a.wav"));
    EXPECT_FALSE(DroppedMedia::isDirectoryURL(dir / "missing"));
    // A link given as the root is followed and the paths come back under its target, unlike links
    // met inside a folder, which the next test expects to be skipped.
    EXPECT_EQ(DroppedMedia::enumerateDroppedFolder(dir / "link"),
              std::vector<fs::path>{fs::canonical(dir / "real") / "a.wav"});
    EXPECT_EQ(DroppedMedia::makeDroppedMediaEntries({{dir / "link" / "a.wav", false}})[0].resolvedURL,
              fs::canonical(dir / "real") / "a.wav");
}

TEST(DroppedEntriesTest, ListingSelectsWhatFindSelectsInVersionOrder) {
    TempDir dir;
    const fs::path root = dir / "drop";
    for (const char* name : {"take 2.wav", "take 10.wav", "clip.MOV", "project.aaf", "notes.txt", ".hidden.wav",
                             ".hiddendir/a.wav", "__MACOSX/b.wav", "sub/inner 3.mp3", "sub/deeper/final.flac",
                             "sub/__MACOSX/c.wav", "locked/c.wav", "gone.wav", "vanishing/d.wav"})
        writeText(root / name, "x");
    fs::create_directory_symlink(root / "sub", root / "linked");
    fs::create_symlink(root / "take 2.wav", root / "linkfile.wav");
    // The FIFO's name would pass a check by extension; it has to be left out for not being a
    // regular file.
    ASSERT_EQ(::mkfifo((root / "x.wav").c_str(), 0600), 0);
    fs::permissions(root / "locked", fs::perms::none);

    // Between reading the top folder's names and looking at them, a file and a
    // folder disappear.
    bool changed = false;
    // The flag limits the removal to one run of the hook, and the comparison uses the canonical
    // root because the listing works with resolved paths.
    const auto listed = DroppedMedia::detail::enumerateDroppedFolder(root, [&](const fs::path& folder) {
        if (changed || folder != fs::canonical(root)) return;
        changed = true;
        fs::remove(root / "gone.wav");
        fs::remove_all(root / "vanishing");
    });
    // A failed ASSERT leaves the test at once, so the permissions are restored before it. They are
    // taken away again so that find meets the same locked folder as the listing did.
    fs::permissions(root / "locked", fs::perms::owner_all);
    ASSERT_TRUE(changed);
    fs::permissions(root / "locked", fs::perms::none);
    const auto expected = findSelection(fs::canonical(root));
    fs::permissions(root / "locked", fs::perms::owner_all);

    EXPECT_EQ(listed, expected);
    // The fixture's own view, so a find that selects nothing cannot pass.
    std::vector<std::string> names;
    for (const fs::path& path : listed) names.push_back(path.lexically_relative(fs::canonical(root)).string());
    std::vector<std::string> wanted{"clip.MOV", "project.aaf", "sub/deeper/final.flac", "sub/inner 3.mp3",
                                    "take 2.wav", "take 10.wav"};
    // Root can read the locked folder, so its file joins the list between "clip.MOV" and
    // "project.aaf".
    if (::geteuid() == 0) wanted.insert(wanted.begin() + 1, "locked/c.wav");
    EXPECT_EQ(names, wanted);
}

TEST(DroppedEntriesTest, EmptyMissingOrUnreadableFolderListsNothing) {
    TempDir dir;
    fs::create_directory(dir / "empty");
    EXPECT_TRUE(DroppedMedia::enumerateDroppedFolder(dir / "empty").empty());
    EXPECT_TRUE(DroppedMedia::enumerateDroppedFolder(dir / "missing").empty());
    writeText(dir / "file.wav", "x");
    EXPECT_TRUE(DroppedMedia::enumerateDroppedFolder(dir / "file.wav").empty());
    if (::geteuid() != 0) {
        writeText(dir / "locked" / "a.wav", "x");
        fs::permissions(dir / "locked", fs::perms::none);
        EXPECT_TRUE(DroppedMedia::enumerateDroppedFolder(dir / "locked").empty());
        fs::permissions(dir / "locked", fs::perms::owner_all);
    }
}

// Byte order would give "Take 10", "Zoë 1", "a/Take 1", "take 2", "zoe 2". Here 2 comes before 10,
// and "Zoë 1" before "zoe 2" because the accent is ignored and the number decides.
TEST(DroppedEntriesTest, OrderIsNumericAndIgnoresCaseAndAccents) {
    TempDir dir;
    for (const char* name : {"Take 10.wav", "take 2.wav", "zoe 2.wav", "Zoë 1.wav", "a/Take 1.wav"})
        writeText(dir / name, "x");
    const fs::path base = fs::canonical(dir.path());
    std::vector<std::string> names;
    for (const fs::path& path : DroppedMedia::enumerateDroppedFolder(dir.path()))
        names.push_back(path.lexically_relative(base).string());
    EXPECT_EQ(names, (std::vector<std::string>{"a/Take 1.wav", "take 2.wav", "Take 10.wav", "Zoë 1.wav", "zoe 2.wav"}));
}

}  // namespace
}  // namespace tarvello
