/*
 * Exercises the check that deals with listed inputs whose files have left their place: a moved
 * file is followed to its new path, and one that cannot be followed loses its row and is named in
 * a notice. A typical test creates real files, lists them as settled rows, harvests, changes the
 * disk and then runs the check by hand. The harvest has to come before the change, because it
 * records the bookmarks and opens the descriptors by which a file is known later. The tests then
 * compare rows, pairs, stacks, bookmarks and open descriptors, which must all agree about the
 * inputs that are left.
 */
#include <algorithm>
#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "AppStateTestFixture.h"
#include "MediaRowsTestSupport.h"
#include "Platform/Files/Bookmark.h"
#include "Platform/Localization/Localization.h"
#include "support/MediaFixtures.h"
#include "support/ProcessDescriptors.h"

namespace tarvello {
namespace {

using testing::audioMedia;
using testing::descriptorsTo;
using testing::listedURLs;
using testing::makeState;
using testing::mediaFile;
using testing::spinUntil;
namespace fs = std::filesystem;

// Real files in a fresh folder, listed as settled inputs; access is granted and recorded.
class MissingInputsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Symbolic links in the temporary folder's path are resolved first, so that a path found
        // through a bookmark can equal the one a test expects. The random part keeps parallel runs
        // apart.
        root = fs::weakly_canonical(fs::temp_directory_path()) /
               ("inputs-" + QUuid::createUuid().toString(QUuid::WithoutBraces).toStdString());
        fs::create_directories(root / "in");
        fs::create_directories(root / "moved");
        state = makeState();
        // The removal is called by hand here; a resolution of its own would race it.
        state->hooks.resolveDeduzEzuru = [](AppState&) {};
        // Grants access to whatever is asked for. The recorded paths show which files the state
        // requested access to.
        state->inputScopeAccess.start = [this](const fs::path& p) {
            started.push_back(p);
            return true;
        };
    }
    // The order matters: loads end first, then the state goes while the members its hooks write to
    // are still alive, and the folder is deleted last. An ASSERT that fails inside the helper
    // returns from the helper alone, so the clean-up still runs.
    void TearDown() override {
        testing::settleSessionTasks(*state);
        state.reset();
        std::error_code error;
        fs::remove_all(root, error);
    }
    // Sounds are real (a followed sound is inspected again, and the intake
    // refuses one it cannot read); pictures only need to exist.
    fs::path file(const std::string& name) {
        // A sound is 480 mono samples at 48000 Hz, or 10 ms. A picture is a text file that holds
        // its own name.
        const fs::path path = root / "in" / name;
        if (path.extension() == ".wav")
            testing::writePCMWav(path, 48000, 1, 16, testing::rampSamples(480, 1, 16));
        else
            std::ofstream(path) << name;
        return path;
    }
    // Another file takes the path (both exist at once, so the identity differs).
    static void replaceWithOtherFile(const fs::path& path) {
        const fs::path other = path.string() + ".other";
        std::ofstream(other) << "other";
        // Renaming over the old file keeps its inode in use until the new one exists. Deleting it
        // first could let the new file get the same number.
        fs::rename(other, path);
    }
    void list(const std::vector<fs::path>& videos, const std::vector<fs::path>& audio) {
        std::vector<MediaFile> v, a;
        for (const auto& url : videos) v.push_back(mediaFile(url, 25.0));
        for (const auto& url : audio) a.push_back(audioMedia(url));
        state->deduzEzuruVideos.set(std::move(v));
        state->audioFiles.set(std::move(a));
    }
    void harvest() {
        // A harvest the state started itself would swallow this one.
        ASSERT_TRUE(spinUntil([&] { return !state->inputBookmarkHarvestInFlight(); }));
        state->harvestInputBookmarks();
        ASSERT_TRUE(spinUntil([&] { return !state->inputBookmarkHarvestInFlight(); }));
    }
    // Gives true when the check followed or removed something, false when it left the rows alone,
    // and nothing if it did not finish in time, which equals neither. The object in running is
    // kept until the result is in.
    std::optional<bool> removeMissing() {
        std::optional<bool> result;
        auto running = testing::collect(state->removeMissingDeduzEzuruInputs(), &result);
        EXPECT_TRUE(spinUntil([&] { return result.has_value(); }));
        return result;
    }
    QString notice() const { return state->notice().value_or(QString()); }

    fs::path root;
    std::unique_ptr<AppState> state;
    std::vector<fs::path> started;
};

TEST_F(MissingInputsTest, AMovedPictureIsFollowedSilently) {
    const fs::path a = file("a.mov"), b = file("b.mov"), x = file("x.wav");
    list({a, b}, {x});
    harvest();
    ASSERT_EQ(state->inputBookmarks().size(), 3u);
    EXPECT_EQ(state->heldInputs->size(), 3u);

    const std::string oldEntry = state->deduzEzuruVideos().front().id();
    // Both the folder and the name change, so looking for the old name elsewhere would not find
    // the file.
    const fs::path moved = root / "moved" / "renamed a.mov";
    fs::rename(a, moved);
    EXPECT_EQ(removeMissing(), true);
    const auto urls = listedURLs(state->deduzEzuruVideos());
    // The followed picture goes to the end of the list and does not keep its old place.
    EXPECT_EQ(urls, (std::vector<fs::path>{b, moved}));
    // A new entry (loading, or already inspected on a quick machine), not the old one renamed.
    EXPECT_NE(state->deduzEzuruVideos().back().id(), oldEntry) << "the followed file is inspected anew";
    EXPECT_FALSE(state->inputBookmarks().contains(a));
    EXPECT_TRUE(state->inputBookmarks().contains(moved));
    EXPECT_TRUE(state->heldInputs->holds(moved)) << "the descriptor moves with its input";
    EXPECT_FALSE(state->heldInputs->holds(a));
    EXPECT_EQ(started, std::vector<fs::path>{moved});
    EXPECT_TRUE(notice().isEmpty());

    // Moved once more, it is followed again.
    testing::settleSessionTasks(*state);
    // Settled rows are set by hand again, whatever the inspection made of a text file named as a
    // picture. The bookmark stored under the new path then serves for the second move.
    state->deduzEzuruVideos.set({mediaFile(b, 25.0), mediaFile(moved, 25.0)});
    fs::rename(moved, root / "in" / "back.mov");
    EXPECT_EQ(removeMissing(), true);
    EXPECT_EQ(listedURLs(state->deduzEzuruVideos()), (std::vector<fs::path>{b, root / "in" / "back.mov"}));
}

TEST_F(MissingInputsTest, DeletedInputsAreNamedAndLetGo) {
    setLanguageOverride("en");
    const fs::path big = file("A.mov"), keep = file("c.mov"), small = file("b.wav"), other = file("d.wav");
    list({big, keep}, {small, other});
    // This pair joins two files that stay and must survive. The next two sets each hold a pair
    // with one deleted file, once the sound and once the picture, so both sides of a pair are
    // tested.
    state->deduzEzuruSettledPairs.set({{other, keep}});
    state->oneToManyDeduzEzuruPairs.set({{small, keep}});
    state->versionAutomationDeduzEzuruPairs.set({{other, big}});
    state->stackSum.modify([&](StackSumStore& store) { store.add(root / "in" / "stem.wav", small); });
    state->dudarEzeduStacks[small] = DudarEzeduStackRecord{small, {root / "in" / "stem.wav"}};
    harvest();
    // Shows that the harvest really holds the file open, so that the zero after the removal means
    // a descriptor was closed.
    ASSERT_EQ(descriptorsTo(small), 1);

    fs::remove(big);
    fs::remove(small);
    EXPECT_EQ(removeMissing(), true);
    EXPECT_EQ(listedURLs(state->deduzEzuruVideos()), std::vector<fs::path>{keep});
    EXPECT_EQ(listedURLs(state->audioFiles()), std::vector<fs::path>{other});
    EXPECT_EQ(notice(), QString::fromStdString(localizedFormat("notice.deduzEzuru.fileMissing", {"A.mov, b.wav"})))
        << "plain order: capitals first";
    EXPECT_EQ(descriptorsTo(small), 0);
    EXPECT_EQ(descriptorsTo(big), 0);
    EXPECT_FALSE(state->inputBookmarks().contains(small));
    EXPECT_EQ(state->heldInputs->size(), 2u);
    EXPECT_EQ(state->deduzEzuruSettledPairs(), (std::vector<MatchPair>{{other, keep}}));
    EXPECT_TRUE(state->oneToManyDeduzEzuruPairs().empty());
    EXPECT_TRUE(state->versionAutomationDeduzEzuruPairs().empty());
    EXPECT_FALSE(state->stackSum().stacks.contains(small));
    EXPECT_FALSE(state->dudarEzeduStacks.contains(small));

    // Nothing more is missing.
    EXPECT_EQ(removeMissing(), false);
    setLanguageOverride("");
}

TEST_F(MissingInputsTest, HostileReplacementsAreRemovedNeverFollowedOrOpened) {
    const fs::path v = file("v.mov"), piped = file("piped.wav"), swapped = file("swapped.wav"), decoy = file("decoy.wav");
    list({v}, {piped, swapped});
    // The bookmark of `swapped` names the decoy file, which another file then replaces.
    state->inputBookmarks.set({{swapped, *Bookmark::make(decoy)}});
    harvest();
    replaceWithOtherFile(decoy);
    fs::remove(swapped);
    // A FIFO in an input's place: opening it for reading would block.
    fs::remove(piped);
    ASSERT_EQ(::mkfifo(piped.c_str(), 0600), 0);

    EXPECT_EQ(removeMissing(), true);
    // The path of the piped sound still exists, so a plain test for existence would keep its row.
    // Both sounds must go.
    EXPECT_EQ(listedURLs(state->audioFiles()), std::vector<fs::path>{});
    EXPECT_TRUE(notice().contains("piped.wav"));
    EXPECT_TRUE(notice().contains("swapped.wav"));
    EXPECT_FALSE(state->inputBookmarks().contains(decoy)) << "another file at the bookmark's path is not followed";
}

TEST_F(MissingInputsTest, SettledLoadingAndProcessedInputsAreLeftAlone) {
    const fs::path settled = file("settled.mov"), loading = file("loading.mov"), processed = file("processed.wav");
    list({settled}, {processed});
    state->deduzEzuruVideos.modify([&](auto& all) { all.push_back(mediaFile(loading, 25.0, true)); });
    // The pair is put in both sets because being settled alone gives no protection: the moved main
    // track in a later test is in a settled pair and is still followed.
    state->deduzEzuruSettledPairs.set({{processed, settled}});
    state->deduzEzuruProcessedPairs.set({{processed, settled}});
    harvest();
    EXPECT_EQ(state->inputBookmarks().size(), 2u) << "a loading entry gets no bookmark";
    for (const auto& path : {settled, loading, processed}) fs::remove(path);
    EXPECT_EQ(removeMissing(), false);
    EXPECT_EQ(state->deduzEzuruVideos().size(), 2u);
    EXPECT_EQ(state->audioFiles().size(), 1u);

    // Without pictures neither runs.
    state->deduzEzuruVideos.set({});
    // The sound exists on disk, so it is the missing pictures that keep the harvest from starting.
    state->audioFiles.set({audioMedia(file("alone.wav"))});
    state->harvestInputBookmarks();
    EXPECT_FALSE(state->inputBookmarkHarvestInFlight());
    EXPECT_EQ(removeMissing(), false);
    EXPECT_EQ(state->heldInputs->size(), 0u) << "unlisted inputs hold no descriptor";
}

TEST_F(MissingInputsTest, HarvestAndScopeBookkeeping) {
    const fs::path v = file("v.mov"), x = file("x.wav");
    list({v}, {x});
    state->harvestInputBookmarks();
    ASSERT_TRUE(state->inputBookmarkHarvestInFlight());
    state->harvestInputBookmarks();  // ignored while one runs
    // A reset while it runs: nothing is stored, no descriptor stays open.
    state->resetSessionState();
    // The same files are listed again, so a late result of the abandoned harvest would find
    // matching rows and still must not be stored.
    state->deduzEzuruVideos.set({mediaFile(v, 25.0)});
    state->audioFiles.set({audioMedia(x)});
    EXPECT_TRUE(spinUntil([&] { return descriptorsTo(v) == 0 && descriptorsTo(x) == 0; }));
    // Lets a completion that is already queued be delivered before the bookmarks are checked.
    QCoreApplication::processEvents();
    EXPECT_TRUE(state->inputBookmarks().empty());
    harvest();
    EXPECT_EQ(state->inputBookmarks().size(), 2u);

    std::vector<fs::path> stopped;
    state->inputScopeAccess.stop = [&](const fs::path& p) { stopped.push_back(p); };
    state->endInputScope(x);  // never started: nothing
    EXPECT_TRUE(stopped.empty());
    state->startInputSecurityScope(x);
    EXPECT_EQ(state->inputSecurityScopedURLCount(), 1u);
    // Another spelling of the same path ends the scope too, and the stop hook receives the plain
    // form.
    state->endInputScope(root / "in" / "." / "x.wav");
    EXPECT_EQ(stopped, std::vector<fs::path>{x});
    EXPECT_EQ(state->inputSecurityScopedURLCount(), 0u);
}

TEST_F(MissingInputsTest, AMoveOntoAListedURLIsARemoval) {
    const fs::path a = file("a.wav"), b = file("b.wav"), v = file("v.mov");
    list({v}, {a, b});
    harvest();
    fs::remove(b);
    fs::rename(a, b);  // a's file now sits at b's URL, which is listed already
    EXPECT_EQ(removeMissing(), true);
    // Following a would give two rows with the URL of b, so the row of a is removed and named. The
    // row of b stays, although the file at its path is now the one from a.
    EXPECT_EQ(listedURLs(state->audioFiles()), std::vector<fs::path>{b});
    EXPECT_TRUE(notice().contains("a.wav"));
}

TEST_F(MissingInputsTest, AMovedMainTrackTakesItsStackAlongUnlessItsPlaceIsTaken) {
    const fs::path main = file("main.wav"), other = file("other.wav"), v = file("v.mov");
    // Neither stem is created on disk. The paths just name tracks, which leaves the place of the
    // first one free for the rename below.
    const fs::path stem = root / "in" / "stem.wav", otherStem = root / "in" / "other stem.wav";
    list({v}, {main, other});
    state->stackSum.modify([&](StackSumStore& store) {
        store.add(stem, main);
        store.add(otherStem, other);
    });
    state->dudarEzeduStacks[main] =
        DudarEzeduStackRecord{main, {stem}, {"instrumental"}, {{main, {"instrumental"}}, {stem, {"vocals"}}}};
    state->deduzEzuruSettledPairs.set({{main, v}});
    harvest();
    const fs::path moved = root / "moved" / "main.wav";
    fs::rename(main, moved);
    // The other main track lands where a track of the first stack is named.
    fs::rename(other, stem);
    EXPECT_EQ(removeMissing(), true);
    // Both sounds are followed as rows, but a stack can be refused separately. The path stem
    // already belongs to the stack of moved, so it cannot become the main track of another one.
    EXPECT_EQ(listedURLs(state->audioFiles()), (std::vector<fs::path>{moved, stem}));
    const auto& stacks = state->stackSum().stacks;
    EXPECT_EQ(stacks.at(moved), std::vector<fs::path>{stem});
    EXPECT_FALSE(stacks.contains(other));
    EXPECT_FALSE(stacks.contains(stem)) << "the refused stack is dissolved";
    EXPECT_EQ(state->dudarEzeduStacks.at(moved).mainTrackURL, moved);
    // The main track is also a key in its own table of kinds, so that entry must change from main
    // to moved, while the entry of the stem stays.
    EXPECT_EQ(state->dudarEzeduStacks.at(moved).stemKinds,
              (std::map<fs::path, DudarEzeduStemKind>{{moved, {"instrumental"}}, {stem, {"vocals"}}}));
    EXPECT_FALSE(state->dudarEzeduStacks.contains(main));
    EXPECT_TRUE(state->deduzEzuruSettledPairs().empty()) << "a pair of a moved file is settled no more";
    EXPECT_TRUE(notice().isEmpty());
}

TEST_F(MissingInputsTest, FiveHundredFilesDroppedWhileTheCheckRuns) {
    std::vector<fs::path> inputs;
    for (int i = 0; i < 8; ++i) inputs.push_back(file("input" + std::to_string(i) + ".wav"));
    // Two pictures: a lone one would leave matching while the drop loads.
    const fs::path v = file("v.mov"), w = file("w.mov");
    list({v, w}, inputs);
    harvest();
    fs::remove(inputs[3]);

    std::optional<bool> result;
    // The check is started but not awaited, so the drop below changes the list while it runs. Its
    // result must be applied to the grown list without losing new rows or restoring old ones.
    auto running = testing::collect(state->removeMissingDeduzEzuruInputs(), &result);
    std::vector<fs::path> dropped;
    for (int i = 0; i < 500; ++i) dropped.push_back(file("drop" + std::to_string(i) + ".wav"));
    state->loadDeduzEzuruVideos({}, dropped);
    ASSERT_TRUE(spinUntil([&] { return result.has_value(); }));
    EXPECT_EQ(result, true);
    EXPECT_EQ(state->audioFiles().size(), 7u + 500u) << "the new rows are not checked while they load";

    testing::settleSessionTasks(*state);
    // Rows still loading are not bookmarked yet.
    ASSERT_TRUE(spinUntil(
        [&] {
            const auto& rows = state->audioFiles();
            return std::none_of(rows.begin(), rows.end(), [](const MediaFile& row) { return row.isLoading; });
        },
        std::chrono::seconds(60)));
    harvest();
    EXPECT_EQ(state->heldInputs->size(), HeldFiles::capacityWithinLimit()) << "past the cap, path and identity only";
    // Two pictures, seven old sounds and 500 new ones: the limit on open descriptors does not
    // limit bookmarks.
    EXPECT_EQ(state->inputBookmarks().size(), 2u + 7u + 500u);
    // A file past the cap that is deleted is still found missing.
    fs::remove(dropped.back());
    EXPECT_EQ(removeMissing(), true);
    EXPECT_EQ(state->audioFiles().size(), 7u + 499u);
    // Emptying the list is enough to close the sounds' descriptors; neither a harvest nor a check
    // runs in between.
    state->audioFiles.set({});
    EXPECT_EQ(state->heldInputs->size(), 2u) << "only the pictures' descriptors are left";
}

}  // namespace
}  // namespace tarvello
