/*
 * Exercises, on the real folder that audioListWorkFolder() returns, which paths count as inside
 * it, what a removal takes along and how a finished render is moved in. That folder outlives the
 * tests, so entries made here by hand carry the process id and are removed again, while files
 * meant to lie outside come from a TempDir. The last case covers the registry that links a work
 * file to its project; a removal has to clear that entry too.
 */
#include <gtest/gtest.h>

#include "Tarvello/Media/Export/AudioExportError.h"
#include "Tarvello/Media/Export/AudioListWorkFolder.h"
#include "Tarvello/Media/Options/ProjektHerkunft.h"
#include "Platform/Localization/Localization.h"
#include "support/TempDir.h"

namespace tarvello {
namespace {

namespace fs = std::filesystem;
using testing::writeText;

// A fresh UUID-like subfolder of the work folder, removed at the end.
struct WorkSubfolder {
    // The counter separates subfolders within one process, the process id those of test programs
    // running at the same time: in process 4711 the first is test-4711-0.
    fs::path path = audioListWorkFolder() / ("test-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    WorkSubfolder() { fs::create_directories(path); }
    ~WorkSubfolder() {
        // The test has often deleted the folder already, and an exception leaving a destructor
        // would end the program, so the overload with an error code is used and its result
        // dropped.
        std::error_code ignored;
        fs::remove_all(path, ignored);
    }
    static inline int counter = 0;
};

TEST(AudioListWorkFolder, MembershipIsLexicalAndNeedsTheSlash) {
    const fs::path folder = audioListWorkFolder();
    EXPECT_TRUE(fs::is_directory(folder));
    EXPECT_EQ(folder.filename(), "TarvelloAudioList");
    // The folder is no member of itself, with or without the trailing slash that an empty
    // component adds; a removal must not take the work folder as a whole.
    EXPECT_FALSE(isInAudioListWorkFolder(folder));
    EXPECT_FALSE(isInAudioListWorkFolder(folder / ""));
    EXPECT_TRUE(isInAudioListWorkFolder(folder / "a" / "b.wav"));
    // The folder counts in both spellings, as returned and with its links resolved; they differ
    // where a part of the path is a link.
    EXPECT_TRUE(isInAudioListWorkFolder(fs::canonical(folder) / "b.wav"));
    // The ".." is folded before comparing, so this names a file beside the folder. The next line
    // has a sibling whose name merely begins with the folder's, which a bare prefix comparison
    // would let in.
    EXPECT_FALSE(isInAudioListWorkFolder(folder / ".." / "b.wav"));
    EXPECT_FALSE(isInAudioListWorkFolder(fs::path(folder.string() + "Other") / "b.wav"));
    EXPECT_FALSE(isInAudioListWorkFolder("TarvelloAudioList/b.wav"));
    EXPECT_FALSE(isInAudioListWorkFolder({}));
}

TEST(AudioListWorkFolder, RemovalTakesTheFileOrItsOwnFolder) {
    const fs::path folder = audioListWorkFolder();
    // Directly in the folder: the file alone.
    const auto direct = folder / ("direct-" + std::to_string(::getpid()) + ".wav");
    writeText(direct, "x");
    // A neighbour that must survive: for a file directly in the folder, deleting its parent would
    // empty the whole work folder.
    WorkSubfolder keep;
    writeText(keep.path / "other.wav", "x");
    removeIfInAudioListWorkFolder(direct);
    EXPECT_FALSE(fs::exists(direct));
    EXPECT_TRUE(fs::exists(keep.path / "other.wav"));

    // In its subfolder: the subfolder with everything in it.
    WorkSubfolder uuid;
    writeText(uuid.path / "stem.wav", "x");
    writeText(uuid.path / "stem.wav.peak", "x");
    // Registered so that the lookup below can show the removal also drops the entry; otherwise a
    // later file at the same path would inherit this project.
    ProjektHerkunft::registrieren(uuid.path / "stem.wav", "/projects/film.aaf");
    removeIfInAudioListWorkFolder(uuid.path / "stem.wav");
    EXPECT_FALSE(fs::exists(uuid.path));
    EXPECT_EQ(ProjektHerkunft::lookup(uuid.path / "stem.wav"), std::nullopt);

    // Two levels deep: only its own parent.
    WorkSubfolder outer;
    writeText(outer.path / "inner" / "deep.wav", "x");
    writeText(outer.path / "beside.wav", "x");
    // The parent here is "inner", not the first level below the work folder, so "beside.wav" one
    // level up stays.
    removeIfInAudioListWorkFolder(outer.path / "inner" / "deep.wav");
    EXPECT_FALSE(fs::exists(outer.path / "inner"));
    EXPECT_TRUE(fs::exists(outer.path / "beside.wav"));
}

TEST(AudioListWorkFolder, LinksNeverLeadToADeletionOutside) {
    testing::TempDir user;
    writeText(user / "project" / "mix.wav", "precious");
    writeText(user / "single.wav", "precious");
    const fs::path folder = audioListWorkFolder();
    const std::string tag = std::to_string(::getpid());

    // A link in the folder to a user's folder, reached through and as itself.
    const auto toFolder = folder / ("link-dir-" + tag);
    fs::create_directory_symlink(user / "project", toFolder);
    // By its spelling this path lies in the work folder, but its parent is a link to the user's
    // folder. Neither the file behind the link nor the link itself may go.
    removeIfInAudioListWorkFolder(toFolder / "mix.wav");
    EXPECT_TRUE(fs::exists(user / "project" / "mix.wav"));
    EXPECT_TRUE(fs::is_symlink(toFolder));
    // Given as the path itself, the link is removed like a plain file, without following it.
    removeIfInAudioListWorkFolder(toFolder);
    EXPECT_FALSE(fs::is_symlink(toFolder));
    EXPECT_TRUE(fs::exists(user / "project" / "mix.wav"));

    // A link to a user's file inside a subfolder: the subfolder goes, the file stays.
    WorkSubfolder uuid;
    fs::create_symlink(user / "single.wav", uuid.path / "single.wav");
    removeIfInAudioListWorkFolder(uuid.path / "single.wav");
    EXPECT_FALSE(fs::exists(uuid.path));
    // The eight bytes of "precious": the file is still there and was not cut short.
    EXPECT_EQ(fs::file_size(user / "single.wav"), 8u);

    // A link to a user's folder inside a subfolder, reached through.
    WorkSubfolder nested;
    fs::create_directory_symlink(user / "project", nested.path / "deeper");
    removeIfInAudioListWorkFolder(nested.path / "deeper" / "mix.wav");
    EXPECT_TRUE(fs::exists(user / "project" / "mix.wav"));

    // Files outside the folder are never touched.
    removeIfInAudioListWorkFolder(user / "single.wav");
    EXPECT_TRUE(fs::exists(user / "single.wav"));
}

TEST(AudioListWorkFolder, CollectMovesIntoAFreshSubfolder) {
    testing::TempDir dir;
    writeText(dir / "render.tmp.wav", "RIFF....");
    // The new name is the given title plus the source's last extension, so "render.tmp.wav"
    // becomes "Dialogue Stem.wav" and ".tmp" is lost.
    const auto moved = collectAudioListWorkFiles(dir / "render.tmp.wav", "Dialogue Stem");
    EXPECT_FALSE(fs::exists(dir / "render.tmp.wav"));
    EXPECT_TRUE(isInAudioListWorkFolder(moved));
    EXPECT_EQ(moved.filename(), "Dialogue Stem.wav");
    // Exactly one level lies between the file and the work folder. Both sides are made canonical
    // so that a link in the path cannot make equal folders look different.
    EXPECT_EQ(fs::canonical(moved.parent_path().parent_path()), fs::canonical(audioListWorkFolder()));
    removeIfInAudioListWorkFolder(moved);
    EXPECT_FALSE(fs::exists(moved.parent_path()));
}

TEST(AudioListWorkFolder, CollectRefusesEmptyFilesAndNamesThatAreNoPlainComponent) {
    auto subfolders = [] {
        std::size_t n = 0;
        for (const auto& e : fs::directory_iterator(audioListWorkFolder())) n += e.is_directory() ? 1 : 0;
        return n;
    };
    testing::TempDir dir;
    // The count spans the whole work folder, so the comparisons below hold only while nothing else
    // adds or removes subfolders there. An equal count shows that a refused file leaves no empty
    // subfolder behind.
    const auto before = subfolders();
    writeText(dir / "empty.wav", "");
    // Caught by hand because the error's case and its localized text are checked too, which
    // EXPECT_THROW alone does not offer.
    try {
        collectAudioListWorkFiles(dir / "empty.wav", "Empty");
        ADD_FAILURE() << "an empty file was collected";
    } catch (const AudioExportError& error) {
        EXPECT_EQ(error.errorCase(), AudioExportError::Case::failed);
        EXPECT_EQ(error.failedText(), localized("error.export.emptyWorkFileAudioList"));
    }
    EXPECT_EQ(subfolders(), before);

    writeText(dir / "stem.wav", "data");
    // The explicit length 3 keeps the NUL inside the last name; built from the literal alone, the
    // string would end at "a", a perfectly valid name.
    for (const std::string& name : std::vector<std::string>{"", ".", "..", "../escape", "a/b", std::string("a\0b", 3)}) {
        EXPECT_THROW(collectAudioListWorkFiles(dir / "stem.wav", name), AudioExportError) << name;
        EXPECT_TRUE(fs::exists(dir / "stem.wav"));
    }
    EXPECT_EQ(subfolders(), before);
    // A missing source surfaces as the file system's own error, not as an AudioExportError.
    EXPECT_THROW(collectAudioListWorkFiles(dir / "missing.wav", "Missing"), fs::filesystem_error);
    EXPECT_EQ(subfolders(), before);
}

TEST(AudioListWorkFolder, RemoveTemporaryOutputHonoursKeep) {
    testing::TempDir dir;
    writeText(dir / "a.wav", "x");
    bool keep = true;
    removeTemporaryOutput(dir / "a.wav", keep);
    EXPECT_TRUE(fs::exists(dir / "a.wav"));
    keep = false;
    removeTemporaryOutput(dir / "a.wav", keep);
    EXPECT_FALSE(fs::exists(dir / "a.wav"));
    removeTemporaryOutput(dir / "a.wav", keep);  // nothing there: no error
}

TEST(ProjektHerkunft, RegistryByStandardizedPath) {
    using ProjektHerkunft::Format;
    // Keys are folded by their text; the files need not exist. "/work/a/./b/../stem.wav" becomes
    // "/work/a/stem.wav", the spelling looked up next.
    ProjektHerkunft::registrieren("/work/a/./b/../stem.wav", "/p/Film.AAF");
    EXPECT_EQ(ProjektHerkunft::lookup("/work/a/stem.wav"), fs::path("/p/Film.AAF"));
    EXPECT_EQ(ProjektHerkunft::format("/work/a/stem.wav"), Format::aaf);
    // Registering the same path again replaces its project. The extension is read without regard
    // to case, and OMFI counts as omf.
    ProjektHerkunft::registrieren("/work/a/stem.wav", "/p/Film.OMFI");
    EXPECT_EQ(ProjektHerkunft::lookup("/work/a/x/../stem.wav"), fs::path("/p/Film.OMFI"));
    EXPECT_EQ(ProjektHerkunft::format("/work/a/stem.wav"), Format::omf);

    const std::vector<std::pair<std::string, std::optional<Format>>> formats = {
        {"/p/x.omf", Format::omf}, {"/p/x.aaf", Format::aaf}, {"/p/x.xml", std::nullopt}, {"/p/project", std::nullopt}};
    // One key is reused, so each row also overwrites the one before. A project with an unknown
    // extension or none stays registered but has no format.
    for (const auto& [project, expected] : formats) {
        ProjektHerkunft::registrieren("/work/f.wav", project);
        EXPECT_EQ(ProjektHerkunft::format("/work/f.wav"), expected) << project;
    }
    ProjektHerkunft::forget("/work/./f.wav");
    EXPECT_EQ(ProjektHerkunft::lookup("/work/f.wav"), std::nullopt);
    EXPECT_EQ(ProjektHerkunft::format("/work/f.wav"), std::nullopt);
    ProjektHerkunft::forget("/never/registered.wav");
    EXPECT_EQ(ProjektHerkunft::lookup("/work/a/stem.wav"), fs::path("/p/Film.OMFI"));
    // The registry is reached through static calls and lasts beyond this test, so the remaining
    // entry is taken out.
    ProjektHerkunft::forget("/work/a/stem.wav");
}

}  // namespace
}  // namespace tarvello
