/*
 * Drops picture and sound paths on an AppState through addDroppedMedia and checks where they land,
 * what loads and whether processing starts. A test makes a state, usually fills its lists
 * directly, makes the drop and reads the fields, some of them before the session tasks settle,
 * because placeholders and start requests show only then. Two tests leave this path: one sets the
 * reference picture by hand, the other reads sound facts from over a thousand real files. The
 * quick-drop setting lives in defaults shared between tests, so the fixture removes it around each
 * one.
 */
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "AppStateTestFixture.h"
#include "MediaRowsTestSupport.h"
#include "Platform/Defaults/Defaults.h"
#include "Platform/Localization/Localization.h"
#include "Tarvello/Foundation/Workspace/TestIsolation.h"
#include "Tarvello/Media/SoundFileFacts.h"
#include "support/MediaFixtures.h"
#include "support/TempDir.h"

namespace tarvello {
namespace {

using namespace std::chrono_literals;
using testing::audioMedia;
using testing::makeState;
using testing::mediaFile;
using testing::spinUntil;
namespace fs = std::filesystem;
using Paths = std::vector<fs::path>;

// numbered("nv", 3, ".mov") gives /drop/nv0.mov to /drop/nv2.mov; a count of zero gives an empty
// list. Callers choose different stems for listed and dropped files, since a path listed already
// would not be added again.
Paths numbered(const char* stem, int count, const char* extension) {
    Paths urls;
    for (int i = 0; i < count; ++i) urls.push_back("/drop/" + std::string(stem) + std::to_string(i) + extension);
    return urls;
}

class AddDroppedMediaTest : public ::testing::Test {
protected:
    // Cleared before the test as well as after it, so that a value left by an earlier run cannot
    // change what a drop starts.
    void SetUp() override { clear(); }
    void TearDown() override { clear(); }
    // Removes the key instead of storing false, so tests that never call setQuickDrop run with the
    // setting absent.
    static void clear() { TarvelloTestEnvironment::defaults()->remove("quickdrop.enabled"); }
    static void setQuickDrop(bool on) { TarvelloTestEnvironment::defaults()->set("quickdrop.enabled", on); }
};

// One shape serves both as the workspace before a drop and as the one expected after it. The
// tables fill it by position: reference, extra, deduz, audio.
struct Lists {
    std::optional<fs::path> reference;
    Paths extra, deduz, audio;
};

// Writes the lists straight into the state without a drop, so the sorting rules under test do not
// touch the starting point. The reference is set only when given, while the other three lists are
// overwritten even by empty ones.
void load(AppState& state, const Lists& lists) {
    if (lists.reference) state.referenceVideo.set(mediaFile(*lists.reference, 25.0));
    std::vector<MediaFile> extra, deduz, audio;
    for (const auto& url : lists.extra) extra.push_back(mediaFile(url, 25.0));
    for (const auto& url : lists.deduz) deduz.push_back(mediaFile(url, 25.0));
    for (const auto& url : lists.audio) audio.push_back(audioMedia(url));
    state.extraVideos.set(extra);
    state.deduzEzuruVideos.set(deduz);
    state.audioFiles.set(audio);
}

TEST_F(AddDroppedMediaTest, ADropLandsInTheListsItsWorkspaceCallsFor) {
    const fs::path a = "/drop/A take.mov", b = "/drop/B take.mov", x = "/drop/mix.wav";
    struct Case {
        const char* name;
        Lists before;
        Paths videos, audio;
        Lists after;
        bool replacedNotice;
    };
    // Third case traced: the workspace holds a as reference and x as sound, then b is dropped. The
    // reference becomes empty, a and b stand in that order in the deduz list, and x stays where it
    // was.
    const std::vector<Case> cases{
        {"a picture on a picture without sound replaces it", {a, {}, {}, {}}, {b}, {}, {b, {}, {}, {}}, true},
        {"sound on a picture without sound is added beside it", {a, {}, {}, {}}, {}, {x}, {a, {}, {}, {x}}, false},
        {"a second picture beside sound pairs them all", {a, {}, {}, {x}}, {b}, {}, {std::nullopt, {}, {a, b}, {x}}, false},
        {"two pictures on an empty workspace are extra pictures", {}, {a, b}, {}, {std::nullopt, {a, b}, {}, {}}, false},
        {"a picture with sound on an empty workspace", {}, {a}, {x}, {a, {}, {}, {x}}, false},
        {"sound on two extra pictures pairs them", {std::nullopt, {a, b}, {}, {}}, {}, {x}, {std::nullopt, {}, {a, b}, {x}}, false},
        {"listed sound is not added twice", {std::nullopt, {}, {}, {x}}, {}, {x}, {std::nullopt, {}, {}, {x}}, false},
        {"the URL is compared as written", {std::nullopt, {}, {}, {x}}, {}, {"/drop/./mix.wav"},
         {std::nullopt, {}, {}, {x, "/drop/./mix.wav"}}, false},
        {"a picture already paired is not listed twice", {std::nullopt, {}, {a, b}, {x}}, {a}, {},
         {std::nullopt, {}, {a, b}, {x}}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto state = makeState();
        load(*state, c.before);
        // A copy, not a reference, because the drop may replace the picture and the old id is
        // needed afterwards.
        const auto referenceBefore = state->referenceVideo();
        state->addDroppedMedia(c.videos, c.audio);

        const auto& reference = state->referenceVideo();
        // Both sides are optionals, so a missing picture matches only a case that expects none.
        EXPECT_EQ(reference ? std::optional<fs::path>(reference->url()) : std::nullopt, c.after.reference);
        // The lists are compared as ordered sequences: a wrong order or a duplicate fails as
        // surely as a missing file.
        EXPECT_EQ(testing::listedURLs(state->extraVideos()), c.after.extra);
        EXPECT_EQ(testing::listedURLs(state->deduzEzuruVideos()), c.after.deduz);
        EXPECT_EQ(testing::listedURLs(state->audioFiles()), c.after.audio);
        if (c.replacedNotice) {
            EXPECT_EQ(state->notice(), QString::fromStdString(localized("notice.videoReplaced")));
            // Read before the tasks settle, while the picture that came in is still a placeholder.
            EXPECT_TRUE(reference->isLoading);
        } else if (reference && referenceBefore) {
            // Reached by the case that adds sound beside a picture, the one with a reference both
            // before and after and no notice. An equal id shows that the row itself was kept,
            // which an equal path could not prove.
            EXPECT_EQ(reference->id(), referenceBefore->id()) << "the kept picture is not reloaded";
        }
        // Runs inside the loop, because the state of this case is destroyed at the end of the
        // round.
        testing::settleSessionTasks(*state);
    }
}

TEST_F(AddDroppedMediaTest, NewRowsLoadAndReplaceTheirPlaceholders) {
    auto state = makeState();
    // Neither file exists, so the rows first appear as placeholders and then go two different ways
    // once their loads fail.
    state->addDroppedMedia({"/drop/none.mov"}, {"/drop/none.wav"});
    // Fatal, unlike most checks here, because the next line reads through the optional.
    ASSERT_TRUE(state->referenceVideo());
    EXPECT_TRUE(state->referenceVideo()->isLoading);
    ASSERT_EQ(state->audioFiles().size(), 1u);
    EXPECT_TRUE(state->audioFiles()[0].isLoading);
    EXPECT_TRUE(state->audioFileIndexStale);
    testing::settleSessionTasks(*state);
    // A picture that cannot be read stays, without facts; a sound without
    // sound leaves the list with the intake's error.
    EXPECT_FALSE(state->referenceVideo()->isLoading);
    EXPECT_TRUE(state->audioFiles().empty());
    // The message carries the bare file name, not the whole path. A missing message becomes an
    // empty text and fails as a plain mismatch.
    EXPECT_EQ(state->errorMessage().value_or(QString()).toStdString(),
              localizedFormat("error.sourceMissing", {std::string("none.wav")}));
}

TEST_F(AddDroppedMediaTest, LargePairingWorkspacesTakeTheBatchRoad) {
    // 20 pictures and 20 sounds in the pairing workspace; the new files go one
    // by one up to 48 in all, in one batch above.
    for (const int dropped : {8, 9}) {
        SCOPED_TRACE(dropped);
        auto state = makeState();
        load(*state, {std::nullopt, {}, numbered("v", 20, ".mov"), numbered("a", 20, ".wav")});
        const Paths videos = numbered("nv", 3, ".mov");
        const Paths audio = numbered("na", dropped - 3, ".wav");
        state->addDroppedMedia(videos, audio);

        // The road taken must not change what is listed: 20 + 3 pictures either way, and 25 or 26
        // sounds.
        EXPECT_EQ(state->deduzEzuruVideos().size(), 23u);
        EXPECT_EQ(state->audioFiles().size(), 20u + static_cast<std::size_t>(dropped - 3));
        // Tasks over no file are not listed in `sessionTaskFiles`.
        const auto perFile = static_cast<int>(state->sessionTaskFiles().size());
        // The batch task names no file, so it shows up only as the difference between the two
        // counts. Both are cast to int first, so that a shortfall would show as a negative number
        // instead of wrapping.
        const auto batch = static_cast<int>(state->sessionTasks().size()) - perFile;
        if (dropped == 8) {
            EXPECT_EQ(perFile, 8);
            EXPECT_EQ(batch, 0);
        } else {
            EXPECT_EQ(perFile, 0);
            EXPECT_EQ(batch, 1);
        }
        testing::settleSessionTasks(*state);
        // Whichever road was taken, no row may be left as a placeholder once the tasks are done.
        for (const auto& file : state->deduzEzuruVideos()) EXPECT_FALSE(file.isLoading) << file.url();
        for (const auto& file : state->audioFiles()) EXPECT_FALSE(file.isLoading) << file.url();
    }
}

TEST_F(AddDroppedMediaTest, ProcessingStartsByItselfOnlyWhereQuickDropAsks) {
    const fs::path a = "/drop/A.mov", b = "/drop/B.mov", x = "/drop/x.wav";
    struct Case {
        const char* name;
        bool quickDrop;
        VideoOption video;
        Lists before;
        bool processed;  // the listed sound was processed already
        Paths videos, audio;
        int starts;
    };
    // With the setting on, dropped sound starts processing. Pictures alone start it for the ProRes
    // and DNx options but not for H.264 or keepOriginal. A picture joining listed sound starts it
    // only while that sound is unprocessed.
    const std::vector<Case> cases{
        {"setting off, sound dropped", false, VideoOption::proRes422Original, {}, false, {}, {x}, 0},
        {"setting off, picture dropped", false, VideoOption::proRes422Original, {}, false, {a}, {}, 0},
        {"sound dropped", true, VideoOption::keepOriginal, {}, false, {}, {x}, 1},
        {"picture alone, no conversion", true, VideoOption::keepOriginal, {}, false, {a}, {}, 0},
        {"picture alone, H.264 conversion", true, VideoOption::h720, {}, false, {a}, {}, 0},
        {"picture alone, ProRes conversion", true, VideoOption::proRes422Original, {}, false, {a}, {}, 1},
        {"picture to unprocessed sound", true, VideoOption::keepOriginal, {std::nullopt, {}, {}, {x}}, false, {a}, {}, 1},
        {"picture to processed sound", true, VideoOption::keepOriginal, {std::nullopt, {}, {}, {x}}, true, {a}, {}, 0},
        {"two pictures, DNx conversion", true, VideoOption::dnxhdMXFOriginal, {}, false, {a, b}, {}, 1},
        {"two pictures, H.264 conversion", true, VideoOption::h720, {}, false, {a, b}, {}, 0},
        {"nothing dropped", true, VideoOption::proRes422Original, {}, false, {}, {}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        setQuickDrop(c.quickDrop);
        auto state = makeState();
        // Every case gets its own settings object, so the video option of one cannot carry over
        // into the next.
        auto settings = std::make_shared<ProcessingSettings>();
        settings->setVideo(c.video);
        state->settingsRef.set(settings);
        load(*state, c.before);
        if (c.processed) state->processedAudioURLs.set({x});
        int starts = 0;
        // Counts start requests instead of processing anything. The counter is captured by
        // reference and is read right after the drop, so a start has to be asked for within
        // addDroppedMedia itself to be counted.
        state->hooks.startProcessing = [&](AppState&) { ++starts; };
        state->addDroppedMedia(c.videos, c.audio);
        EXPECT_EQ(starts, c.starts);
        testing::settleSessionTasks(*state);
    }
}

// In the quick-drop window a picture with its sound waits for its lead-in
// check to run, with or without a kept file; one side alone waits for the other.
TEST_F(AddDroppedMediaTest, TheQuickDropWindowRunsAPictureWithItsSoundAndBeginsItsCycle) {
    const fs::path a = "/drop/A.mov", x = "/drop/x.wav";
    struct Case {
        const char* name;
        Paths videos, audio;
        bool retained;        // the force field keeps the picture
        bool soundProcessed;  // the listed sound was processed already
        // Expected value of miniForceFieldCycleInFlight after the drop. It is true only where the
        // kept picture arrives together with its sound.
        bool cycle;
        // Here 1 means a start that is held back for the lead-in check, not a call of the hook,
        // which stays at zero in all five cases.
        int starts;
    };
    const std::vector<Case> cases{
        {"picture and sound, the picture kept", {a}, {x}, true, false, true, 1},
        {"picture and sound", {a}, {x}, false, false, false, 1},
        {"picture alone", {a}, {}, true, false, false, 0},
        {"sound alone", {}, {x}, true, false, false, 0},
        {"a picture to processed sound", {a}, {}, false, true, false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        setQuickDrop(true);
        auto state = makeState();
        // The program's settings, whose standard runs the lead-in check.
        state->settingsRef.set(std::make_shared<ProcessingSettings>());
        state->isMiniModeActive.set(true);
        // The kept file is named before the drop, so the drop already finds its own picture
        // retained.
        if (c.retained) state->miniForceFieldRetainedURL.set(a);
        if (c.soundProcessed) {
            state->audioFiles.set({audioMedia(x)});
            state->processedAudioURLs.set({x});
        }
        int starts = 0;
        state->hooks.startProcessing = [&](AppState&) { ++starts; };
        state->addDroppedMedia(c.videos, c.audio);
        EXPECT_EQ(state->miniForceFieldCycleInFlight(), c.cycle);
        // A picture and its sound start once the picture's lead-in is known
        // (the real files' road is the quick-drop road test's).
        EXPECT_EQ(starts, 0);
        if (c.starts == 1) { EXPECT_EQ(state->miniStartAwaitingLeadIn, std::optional<fs::path>(a)); }
        testing::settleSessionTasks(*state);
    }
}

TEST_F(AddDroppedMediaTest, ANewReferencePictureTakesOverTheRetainedFile) {
    const fs::path a = "/drop/A.mov", b = "/drop/B.mov", x = "/drop/x.wav";
    for (const bool forceField : {true, false}) {
        SCOPED_TRACE(forceField);
        auto state = makeState();
        state->referenceVideo.set(mediaFile(a, 25.0));
        state->miniForceFieldRetainedKind.set(MiniForceFieldRetainedKind::video);
        state->miniForceFieldRetainedURL.set(a);
        state->isMiniForceFieldEnabled.set(forceField);
        // The old picture stands in the order twice, which shows whether one entry or both are
        // taken out.
        state->miniDropOrder.set({a, x, a});
        state->setReferenceVideoFile(b);
        if (forceField) {
            EXPECT_EQ(state->miniForceFieldRetainedURL(), b);
            // Both entries of a go and b is appended at the end, so {a, x, a} becomes {x, b}. With
            // the force field off the order and the kept file stay untouched.
            EXPECT_EQ(state->miniDropOrder(), (Paths{x, b}));
        } else {
            EXPECT_EQ(state->miniForceFieldRetainedURL(), a);
            EXPECT_EQ(state->miniDropOrder(), (Paths{a, x, a}));
        }
        // The same file set again reloads it.
        const auto id = state->referenceVideo()->id();
        state->setReferenceVideoFile(b);
        EXPECT_NE(state->referenceVideo()->id(), id);
        testing::settleSessionTasks(*state);
    }
}

// A batch larger than the facts store's thousand: its rows read every file's
// facts and its deliveries read them again in the same order, and each file
// is read once, from 1,025 files on too (each was forgotten just before it
// was asked for again, a compressed file decoded to its end twice).
TEST_F(AddDroppedMediaTest, EveryListedFileIsReadOnceThroughItsRowsAndItsDeliveries) {
    testing::TempDir folder;
    const fs::path first = folder / "take0.mp3";
    testing::FixtureRecipe recipe;
    recipe.audioCodec = "libmp3lame";
    recipe.frames = 4800;
    testing::makeMediaFixture(first, recipe);
    Paths files{first};
    // Starts at 1 because take0.mp3 is the original; the other 1,099 files are copies, which
    // spares encoding each one.
    for (int i = 1; i < 1100; ++i) {
        files.push_back(folder / ("take" + std::to_string(i) + ".mp3"));
        fs::copy_file(first, files.back());
    }
    auto state = makeState();
    std::vector<MediaFile> listed;
    for (const auto& file : files) listed.push_back(audioMedia(file));
    // The list is set before any facts are read, because the store's room follows the listed
    // files. With an empty list, as further down, 1,100 reads push out the first ones.
    state->audioFiles.set(listed);
    std::vector<std::shared_ptr<const SoundFileFacts>> rows;
    for (const auto& file : files) rows.push_back(SoundFileFacts::of(file));
    // Facts are compared by pointer: the same object means the stored one was handed out, another
    // means a new read. The rows vector keeps the first objects alive, so a new one cannot reuse
    // an old address.
    int readAgain = 0;
    for (std::size_t i = 0; i < files.size(); ++i)
        if (SoundFileFacts::of(files[i]) != rows[i]) ++readAgain;
    EXPECT_EQ(readAgain, 0);
    // An emptied list lets the store go back to its thousand.
    state->audioFiles.set({});
    std::vector<std::shared_ptr<const SoundFileFacts>> later;
    for (int i = 0; i < 1100; ++i) later.push_back(SoundFileFacts::of(files[std::size_t(i)]));
    // Reading 1,100 files with room for a thousand pushed the first one out, so asking again gives
    // a new object. The old one is still held in later[0], which keeps the two pointers apart.
    EXPECT_NE(SoundFileFacts::of(files[0]), later[0]);
}

}  // namespace
}  // namespace tarvello
