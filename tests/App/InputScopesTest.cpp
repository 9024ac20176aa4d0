/*
 * Checks how access to input files and folders is started, shared, narrowed and stopped, and how
 * bookmarks go with it. Each test works on real files in its own folder, while the access calls
 * are replaced by fakes that note the paths they are given. Paths are reduced to a key, and an
 * entry for a folder can cover the files below it. Tests therefore compare three things: the calls
 * made, the entries registered, and the bookmarks stored.
 */
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "AppStateTestFixture.h"
#include "Platform/Files/Bookmark.h"

namespace tarvello {
namespace {

using testing::makeState;
namespace fs = std::filesystem;

// Real files and links in a fresh folder, and an access call that grants
// everything (or what `refuse` does not name) and records its calls.
class InputScopesTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The temporary folder may itself be reached through a link. Resolving it first lets the
        // tests compare keys, which are resolved, with paths built from root.
        root = fs::weakly_canonical(fs::temp_directory_path()) /
               ("scopes-" + QUuid::createUuid().toString(QUuid::WithoutBraces).toStdString());
        fs::create_directories(root / "in");
        fs::create_directories(root / "other");
        touch(root / "in" / "take.wav");
        touch(root / "other" / "x.wav");
        state = makeState();
        // The path is noted before the answer is given, so refused attempts show up in started as
        // well.
        state->inputScopeAccess.start = [this](const fs::path& p) {
            started.push_back(p);
            return !refuse.contains(p);
        };
        state->inputScopeAccess.stop = [this](const fs::path& p) { stopped.push_back(p); };
    }
    void TearDown() override {
        // The state goes first, while the files and the lists its stop call writes to still exist.
        state.reset();
        // With an error code, a failed clean-up does not throw out of TearDown.
        std::error_code error;
        fs::remove_all(root, error);
    }
    static void touch(const fs::path& path, const std::string& text = "x") { std::ofstream(path) << text; }
    // Returns the paths as they were handed in, not the resolved keys they are filed under.
    std::vector<fs::path> registered() const {
        std::vector<fs::path> urls;
        for (const auto& [key, url] : state->inputSecurityScopedURLs()) urls.push_back(url);
        return urls;
    }

    fs::path root;
    std::unique_ptr<AppState> state;
    std::vector<fs::path> started;
    std::vector<fs::path> stopped;
    std::set<fs::path> refuse;
};

// Covering goes by whole path components: /a/b covers /a/b/file but not /a/bc/file, although the
// text begins the same. A trailing slash makes no difference, and a file never covers its folder.
TEST(InputScopeKeys, CoveringRule) {
    const struct {
        const char* entry;
        const char* key;
        bool covers;
    } cases[] = {
        {"/a/b", "/a/b", true},       {"/a/b", "/a/b/file", true}, {"/a/b/", "/a/b/c/d", true},
        {"/a/b", "/a/bc/file", false}, {"/a/b/file", "/a/b", false}, {"/", "/x", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(inputScopeCovers(c.entry, c.key), c.covers) << c.entry << " / " << c.key;
    }
}

TEST_F(InputScopesTest, OneKeyForEveryPathFormAndLink) {
    fs::create_symlink(root / "in", root / "link");
    const auto key = inputScopeKey(root / "in" / "take.wav");
    EXPECT_EQ(key, (root / "in" / "take.wav").string());
    EXPECT_EQ(inputScopeKey(root / "link" / "take.wav"), key);
    EXPECT_EQ(inputScopeKey(root / "other" / ".." / "in" / "." / "take.wav"), key);
    // Appending an empty name gives a path with a trailing slash, which the key drops.
    EXPECT_EQ(inputScopeKey(root / "in" / ""), (root / "in").string());

    // Through the link or its target: one access only.
    state->startInputSecurityScope(root / "link" / "take.wav");
    state->startInputSecurityScope(root / "in" / "take.wav");
    // The second call finds its key already taken and starts nothing. The entry keeps the form
    // given first, here the one through the link.
    EXPECT_EQ(started, (std::vector<fs::path>{root / "link" / "take.wav"}));
    EXPECT_EQ(registered(), (std::vector<fs::path>{root / "link" / "take.wav"}));
}

// The two calls differ. A force field file below an open folder needs no access of its own and
// only gets a bookmark, whereas an input always gets its own entry unless its exact key exists.
TEST_F(InputScopesTest, FolderAccessCoversForceFieldFileButNotInputKey) {
    state->startInputSecurityScope(root / "in");
    state->startForceFieldScope(root / "in" / "take.wav");
    EXPECT_EQ(started.size(), 1u);
    EXPECT_TRUE(state->inputBookmarks().contains(root / "in" / "take.wav"));

    state->startInputSecurityScope(root / "in" / "take.wav");
    EXPECT_EQ(started.size(), 2u);
    EXPECT_EQ(state->inputSecurityScopedURLs().size(), 2u);

    state->stopInputSecurityScopes();
    // Two accesses were started, so two must be stopped.
    EXPECT_EQ(stopped.size(), 2u);
    EXPECT_TRUE(state->inputSecurityScopedURLs().empty());
}

TEST_F(InputScopesTest, RefusedAndMissingFiles) {
    const fs::path missing = root / "in" / "gone.wav";
    refuse.insert(missing);
    state->startForceFieldScope(missing);
    EXPECT_EQ(started, (std::vector<fs::path>{missing}));  // still tried
    EXPECT_TRUE(state->inputBookmarks().empty());
    EXPECT_TRUE(state->inputSecurityScopedURLs().empty());

    refuse.insert(root / "other");
    state->startInputSecurityScope(root / "other");
    EXPECT_TRUE(state->inputSecurityScopedURLs().empty());

    // A bookmark whose file has gone resolves to nothing.
    auto bookmark = Bookmark::make(root / "other" / "x.wav");
    ASSERT_TRUE(bookmark);
    // Resolving once while the file exists shows that the empty result further down comes from the
    // deletion.
    EXPECT_TRUE(state->resolveInputBookmark(*bookmark, {}));
    fs::remove(root / "other" / "x.wav");
    EXPECT_FALSE(state->resolveInputBookmark(*bookmark, {}));
    EXPECT_FALSE(state->resolveInputBookmark({1, 2, 3}, {}));
}

// Of three open entries only the folder containing the retained file survives. The other folder
// and its file are stopped, and the bookmark of that file goes too.
TEST_F(InputScopesTest, NarrowingKeepsOnlyWhatReachesTheRetainedFile) {
    const fs::path retained = root / "in" / "take.wav";
    state->startInputSecurityScope(root / "in");
    state->startInputSecurityScope(root / "other");
    state->startInputSecurityScope(root / "other" / "x.wav");
    state->inputBookmarks.set({{retained, *Bookmark::make(retained)},
                               {root / "other" / "x.wav", *Bookmark::make(root / "other" / "x.wav")}});
    // Cleared so that the check for an empty list below sees only what the narrowing starts.
    started.clear();
    const auto session = state->sessionID();

    state->narrowScopesToForceFieldFile(retained);
    EXPECT_NE(state->sessionID(), session);
    EXPECT_EQ(registered(), (std::vector<fs::path>{root / "in"}));
    // Compared as sets, because the order of stopping does not matter.
    EXPECT_EQ(std::set<fs::path>(stopped.begin(), stopped.end()),
              (std::set<fs::path>{root / "other", root / "other" / "x.wav"}));
    EXPECT_TRUE(started.empty());  // the folder still covers it
    ASSERT_EQ(state->inputBookmarks().size(), 1u);
    EXPECT_TRUE(state->inputBookmarks().contains(retained));
}

TEST_F(InputScopesTest, NarrowingRenewsAStaleBookmarkOfTheRetainedFile) {
    const fs::path retained = root / "in" / "take.wav";
    state->startInputSecurityScope(root / "other");
    const auto old = *Bookmark::make(retained);
    // Another file takes the path: the old bookmark still finds it, but stale.
    touch(root / "in" / "new.wav", "y");
    fs::rename(root / "in" / "new.wav", retained);
    ASSERT_TRUE(Bookmark::resolve(old)->stale);
    state->inputBookmarks.set({{retained, old}});

    state->narrowScopesToForceFieldFile(retained);
    // The only open folder does not reach the retained file, so it is closed and the file gets an
    // access of its own.
    EXPECT_EQ(registered(), (std::vector<fs::path>{retained}));
    ASSERT_TRUE(state->inputBookmarks().contains(retained));
    const auto renewed = Bookmark::resolve(state->inputBookmarks().at(retained));
    ASSERT_TRUE(renewed);
    EXPECT_FALSE(renewed->stale);
}

// With neither an entry nor a bookmark to go by, the path itself is used, and a bookmark is made
// along the way.
TEST_F(InputScopesTest, NarrowingWithoutBookmarkStartsTheFileDirectly) {
    const fs::path retained = root / "in" / "take.wav";
    state->narrowScopesToForceFieldFile(retained);
    EXPECT_EQ(registered(), (std::vector<fs::path>{retained}));
    EXPECT_TRUE(state->inputBookmarks().contains(retained));
}

// The platform's own access leaves no entries to stop later, yet the bookmark is still stored.
TEST_F(InputScopesTest, PlatformAccessNeverRegisters) {
    state->inputScopeAccess = InputScopeAccess::platform();
    state->startInputSecurityScope(root / "in");
    state->startForceFieldScope(root / "in" / "take.wav");
    EXPECT_TRUE(state->inputSecurityScopedURLs().empty());
    EXPECT_TRUE(state->inputBookmarks().contains(root / "in" / "take.wav"));
}

}  // namespace
}  // namespace tarvello
