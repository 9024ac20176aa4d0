/*
 * Exercises the loading of media into AppState's rows and the assignment of sounds to pictures.
 * The first group generates small real files, starts loads on worker threads and waits for their
 * results before reading the rows, so it shows which row a result may enter and in how many list
 * changes. The second group touches no files: it fills the lists by hand, makes an assignment and
 * reads back the pair sets. Where lead-ins, resolutions or pair starts matter, the state's hook is
 * replaced by a lambda that records the call.
 */
#include <algorithm>
#include <atomic>
#include <optional>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <QtCore/QThreadPool>

#include "AppStateTestFixture.h"
#include "MediaRowsTestSupport.h"
#include "Platform/Localization/Localization.h"
#include "Tarvello/Jobs/Manager/WorkPools.h"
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

// The integrated loudness that ffmpeg's ebur128 filter reports, from its summary.
std::optional<double> ffmpegIntegratedLoudness(const fs::path& file) {
    const auto loudness = testing::ffmpegLoudness(file);
    return loudness ? std::optional(loudness->integratedLUFS) : std::nullopt;
}

// The pictures differ in frame rate, 24 against 25, so a row's facts tell which file they came
// from. Between them the names hold spaces, #, % and Ü, which can break a path that is treated as
// an unescaped URL.
class MediaLoadsTest : public ::testing::Test {
protected:
    void SetUp() override {
        testing::FixtureRecipe picture = testing::pictureRecipe("mjpeg");
        picture.frameRate = "24";
        testing::makeMediaFixture(pictureA, picture);
        picture.frameRate = "25";
        testing::makeMediaFixture(pictureB, picture);
        // 48000 frames at 48000 Hz make the one second of stereo that the audio row test expects
        // back.
        testing::writeSineWav(sound, 48000, 2, 48000, -20.0, 997.0);
    }
    // Has to stay above the paths: they are built from it, and members are initialized in
    // declaration order.
    testing::TempDir dir;
    const fs::path pictureA = dir.path() / "A take #1.mov";
    const fs::path pictureB = dir.path() / "B take 100%.mov";
    const fs::path sound = dir.path() / "Mix Ü.wav";
};

// A load that waits until it is cancelled (at most ten seconds).
AppState::Apply waitForCancel(const fs::path&, QUuid, const MediaFile&, std::stop_token stop) {
    // 1000 turns of 10 ms give the ten seconds. The stop request is polled between sleeps, so a
    // cancelled load ends after about one turn.
    for (int i = 0; i < 1000 && !stop.stop_requested(); ++i) std::this_thread::sleep_for(10ms);
    return nullptr;
}

// Both loads have the same entry and path, so cancelling by path must tell them apart by how they
// were started.
TEST_F(MediaLoadsTest, FileLoadsEndWithTheirFilePictureLoadsDoNot) {
    auto state = makeState();
    std::vector<fs::path> leadIns;
    state->hooks.analyzeBlackLeadIn = [&](AppState&, const fs::path& url) { leadIns.push_back(url); };
    const auto entry = AppState::loadingPlaceholder(pictureA, MediaKind::video);
    const auto fileLoad = state->startMediaLoad(entry, pictureA, waitForCancel);
    const auto pictureLoad = state->startVideoLoad(entry, pictureA, waitForCancel);
    EXPECT_EQ(leadIns, std::vector<fs::path>{pictureA});
    EXPECT_EQ(state->sessionTasks().size(), 2u);
    EXPECT_EQ(state->sessionTaskFiles().size(), 1u);

    EXPECT_TRUE(state->cancelSessionTasks({pictureA}));
    EXPECT_TRUE(fileLoad->isCancelled());
    EXPECT_FALSE(pictureLoad->isCancelled());
    // Cancelled by hand, or settling would have to wait out the ten seconds of waitForCancel.
    pictureLoad->cancel();
    testing::settleSessionTasks(*state);
}

// A large drop is listed in one change of the audio list, and the facts of
// files loaded meanwhile enter it together: the rows are not rebuilt once per
// file while the main thread should answer the user.
TEST_F(MediaLoadsTest, ALargeDropIsListedAndItsFactsEnterTheListTogether) {
    constexpr std::size_t count = 120;
    std::vector<fs::path> files;
    for (std::size_t i = 0; i < count; ++i) {
        files.push_back(dir.path() / ("Take " + std::to_string(i) + ".wav"));
        fs::copy_file(sound, files.back());
    }
    auto state = makeState();
    // True for an empty list as well, so the number of rows is asserted before this is waited on.
    auto allLoaded = [&] {
        return std::all_of(state->audioFiles().begin(), state->audioFiles().end(),
                           [](const MediaFile& file) { return !file.isLoading && file.audio; });
    };
    // Later facts (loudness) land in changes of their own: count up to the one
    // that brought the last file's facts.
    int changes = 0, changesUntilLoaded = 0;
    // The handler reads the changed list through allLoaded and keeps the first count at which all
    // files were loaded. Later loudness changes raise changes but leave changesUntilLoaded alone.
    QObject::connect(state.get(), &AppState::propertyChanged, [&](const QString& name) {
        if (name != QLatin1String("audioFiles")) return;
        ++changes;
        if (!changesUntilLoaded && allLoaded()) changesUntilLoaded = changes;
    });
    state->addDroppedMedia({}, files);
    ASSERT_EQ(state->audioFiles().size(), count);
    EXPECT_EQ(changes, 1) << "the rows were listed one change at a time";
    // Every load has ended before the main thread turns again: all their facts wait together.
    WorkPools::waitForDone();
    // Takes the listing change out of the count: 1 now means that the first change after it
    // completed all 120 rows.
    changes = 0;
    ASSERT_TRUE(spinUntil(allLoaded, 30s));
    EXPECT_EQ(changesUntilLoaded, 1) << "the facts entered the list one file at a time";
    EXPECT_EQ(state->audioFiles().size(), count);
    testing::settleSessionTasks(*state);
}

// Removing the first row moves pictureB from index 1 to index 0. A load that remembered an index
// instead of its row could then write the 24 fps of pictureA there, and the 25 fps checks would
// fail.
TEST_F(MediaLoadsTest, ExtraPictureLoadsWriteOnlyIntoTheirOwnRow) {
    auto state = makeState();
    state->appendExtraVideo(pictureA);
    state->appendExtraVideo(pictureB);
    state->appendExtraVideo(pictureB);
    ASSERT_EQ(state->extraVideos().size(), 2u);
    // The first picture leaves before its load ends: its result is dropped.
    state->extraVideos.modify([](std::vector<MediaFile>& all) { all.erase(all.begin()); });
    testing::settleSessionTasks(*state);
    ASSERT_EQ(state->extraVideos().size(), 1u);
    const auto& loaded = state->extraVideos()[0];
    EXPECT_EQ(loaded.url(), pictureB);
    EXPECT_FALSE(loaded.isLoading);
    ASSERT_TRUE(loaded.video);
    EXPECT_DOUBLE_EQ(loaded.video->frameRate, 25.0);
    EXPECT_EQ(state->commonVideoFrameRate(), 25.0);
}

TEST_F(MediaLoadsTest, AudioRowsGetTheirFactsAndListLoudness) {
    auto state = makeState();
    state->appendAudioFile(sound);
    // Covers the inspection that fills format and duration. Loudness can arrive later, so it has a
    // wait of its own below.
    testing::settleSessionTasks(*state);
    ASSERT_EQ(state->audioFiles().size(), 1u);
    const auto& row = state->audioFiles()[0];
    EXPECT_FALSE(row.isLoading);
    ASSERT_TRUE(row.audio);
    EXPECT_DOUBLE_EQ(row.audio->sampleRate, 48000.0);
    EXPECT_EQ(row.audio->channels, 2);
    ASSERT_TRUE(row.duration);
    EXPECT_NEAR(*row.duration, 1.0, 1e-6);
    // Reads through the state each time and not through row, since the list may change after that
    // reference was taken.
    ASSERT_TRUE(spinUntil([&] { return state->audioFiles()[0].audio->lufs.has_value(); }, 60s));
    const auto reference = ffmpegIntegratedLoudness(sound);
    ASSERT_TRUE(reference);
    EXPECT_NEAR(*state->audioFiles()[0].audio->lufs, *reference, 0.1);
    testing::settleSessionTasks(*state);
}

// The resolution count goes 1, 2, 3: single appends, a batch with a new picture, a batch without
// one. The waits ask for exact numbers, so a count that has run past one makes the wait time out.
TEST_F(MediaLoadsTest, PairingPicturesLoadOneByOneOrInOneBatch) {
    auto state = makeState();
    std::vector<fs::path> leadIns;
    int resolves = 0;
    state->hooks.analyzeBlackLeadIn = [&](AppState&, const fs::path& url) { leadIns.push_back(url); };
    state->hooks.resolveDeduzEzuru = [&](AppState&) { ++resolves; };

    state->appendDeduzEzuruVideos(pictureA);
    state->appendDeduzEzuruVideos(pictureA);
    ASSERT_EQ(state->deduzEzuruVideos().size(), 1u);
    EXPECT_TRUE(leadIns.empty()) << "a pairing picture's lead-in waits for its facts";
    testing::settleSessionTasks(*state);
    EXPECT_EQ(leadIns, std::vector<fs::path>{pictureA});
    ASSERT_TRUE(state->deduzEzuruVideos()[0].video);
    ASSERT_TRUE(spinUntil([&] { return resolves == 1; }, 10s));

    // The batch: listed files are not added again; rows keep the order given.
    state->loadDeduzEzuruVideos({pictureB, pictureA}, {sound, sound});
    // pictureA is already row 0, so pictureB is added at index 1 although the batch names it
    // first.
    ASSERT_EQ(state->deduzEzuruVideos().size(), 2u);
    ASSERT_EQ(state->audioFiles().size(), 2u) << "the input lists are not deduplicated";
    testing::settleSessionTasks(*state);
    EXPECT_EQ(state->deduzEzuruVideos()[1].url(), pictureB);
    ASSERT_TRUE(state->deduzEzuruVideos()[1].video);
    EXPECT_DOUBLE_EQ(state->deduzEzuruVideos()[1].video->frameRate, 25.0);
    for (const auto& row : state->audioFiles()) EXPECT_TRUE(row.audio);
    ASSERT_TRUE(spinUntil([&] { return resolves == 2; }, 10s));

    // Nothing new: only a resolution.
    state->loadDeduzEzuruVideos({pictureA}, {});
    EXPECT_TRUE(state->sessionTasks().empty());
    ASSERT_TRUE(spinUntil([&] { return resolves == 3; }, 10s));
}

// Calls the finishing step of a batch directly with handmade results, so no worker takes part.
// Each result is keyed by the id of the placeholder it belongs to.
TEST_F(MediaLoadsTest, BatchResultsApplyOnlyToTheirSessionAndRows) {
    auto state = makeState();
    const auto kept = AppState::loadingPlaceholder(pictureA, MediaKind::video);
    const auto row = AppState::loadingPlaceholder(sound, MediaKind::audio);
    state->deduzEzuruVideos.set({kept});
    state->audioFiles.set({row});
    MediaFile probedVideo = mediaFile(pictureA, 24.0);
    MediaFile probedSound = audioMedia(sound);

    state->finishDeduzEzuruVideoInspection(QUuid::createUuid(), {{kept.id(), probedVideo}}, {{row.id(), probedSound}});
    EXPECT_TRUE(state->deduzEzuruVideos()[0].isLoading) << "another session's results are dropped";

    // The key "gone" matches no row, like a row removed while its file was probed. Its result adds
    // nothing and does not hold up the valid one beside it.
    state->finishDeduzEzuruVideoInspection(state->sessionID(), {{"gone", mediaFile(pictureB, 25.0)}, {kept.id(), probedVideo}},
                                           {{row.id(), probedSound}});
    ASSERT_EQ(state->deduzEzuruVideos().size(), 1u);
    EXPECT_EQ(state->deduzEzuruVideos()[0].id(), probedVideo.id());
    EXPECT_EQ(state->audioFiles()[0].id(), probedSound.id());
    EXPECT_EQ(state->commonVideoFrameRate(), 24.0);
}

}  // namespace
}  // namespace tarvello

namespace tarvello {
namespace {

// With c and a selected, acting on b, which is outside the selection, gives {b} alone. Acting on c
// gives the whole selection as {a, c}, in row order.
TEST(TileAssignment, TargetsAreTheSelectionOnlyWhenTheTileIsPartOfIt) {
    auto state = testing::makeState();
    const fs::path a = "/t/A.mov", b = "/t/B.mov", c = "/t/C.mov";
    state->deduzEzuruVideos.set({mediaFile(a, 25.0), mediaFile(b, 25.0), mediaFile(c, 25.0)});
    state->selectedVideoURLs.set({a});
    EXPECT_EQ(state->videoActionTargets(a), std::vector<fs::path>{a});
    state->selectedVideoURLs.set({c, a});
    EXPECT_EQ(state->videoActionTargets(b), std::vector<fs::path>{b});
    EXPECT_EQ(state->videoActionTargets(c), (std::vector<fs::path>{a, c}));
}

// The paths need not exist, because the rows are built by hand and never loaded here. Pairs name
// the sound first, then the picture. Resolutions arrive after the call that asks for them, hence
// the waits.
class TileAssignmentTest : public ::testing::Test {
protected:
    void SetUp() override {
        state->deduzEzuruVideos.set({mediaFile(a, 25.0), mediaFile(b, 25.0), mediaFile(c, 25.0)});
        state->audioFiles.set({audioMedia(x), audioMedia(y)});
        state->hooks.resolveDeduzEzuru = [this](AppState&) { ++resolves; };
    }
    std::unique_ptr<AppState> state = testing::makeState();
    const fs::path a = "/t/A.mov", b = "/t/B.mov", c = "/t/C.mov", x = "/t/x.wav", y = "/t/y.wav";
    int resolves = 0;
};

TEST_F(TileAssignmentTest, OneSoundToOnePictureMovesItsPair) {
    state->deduzEzuruRejectedPairs.set({MatchPair{x, a}});
    state->deduzEzuruManuallyUnassignedAudio.set({x});
    // Assigning x to a drops {y, a}, which holds the picture, and {x, c}, which holds the sound.
    // {y, b} shares neither file and stays, and {x, a} goes to the end.
    state->deduzEzuruSettledPairs.set({{y, a}, {x, c}, {y, b}});
    EXPECT_TRUE(state->assignAudioToVideo(x, a, true));
    // The pairs of the picture and of the sound make way; the others keep their order.
    EXPECT_EQ(state->deduzEzuruSettledPairs(), (std::vector<MatchPair>{{y, b}, {x, a}}));
    EXPECT_TRUE(state->deduzEzuruRejectedPairs().empty());
    EXPECT_TRUE(state->deduzEzuruManuallyUnassignedAudio().empty());
    ASSERT_TRUE(spinUntil([&] { return resolves == 1; }, 10s));

    // Unknown files, or a file of a processed pair, change nothing.
    state->deduzEzuruProcessedPairs.set({MatchPair{y, c}});
    const auto before = state->deduzEzuruSettledPairs();
    // In turn: an unknown sound, an unknown picture, a sound in the processed pair and a picture
    // in the processed pair.
    EXPECT_FALSE(state->assignAudioToVideo("/t/other.wav", a, true));
    EXPECT_FALSE(state->assignAudioToVideo(x, "/t/other.mov", true));
    EXPECT_FALSE(state->assignAudioToVideo(y, a, true));
    EXPECT_FALSE(state->assignAudioToVideo(x, c, true));
    EXPECT_EQ(state->deduzEzuruSettledPairs(), before);
}

TEST_F(TileAssignmentTest, OneSoundToSeveralPicturesMakesItOneToMany) {
    state->deduzEzuruSettledPairs.set({{y, b}, {x, a}});
    EXPECT_FALSE(state->assignDroppedAudioToVideo(x, {b, b})) << "two distinct pictures at least";
    // b is named twice but counts once. {y, b} gives way to the new sound, while the older {x, a}
    // stays settled without joining the one-to-many set.
    EXPECT_TRUE(state->assignDroppedAudioToVideo(x, {b, c, b}));
    EXPECT_EQ(state->deduzEzuruSettledPairs(), (std::vector<MatchPair>{{x, a}, {x, b}, {x, c}}));
    EXPECT_EQ(state->oneToManyDeduzEzuruPairs(), (AppState::PairSet{{x, b}, {x, c}}));
    EXPECT_TRUE(state->isDeduzEzuruPaused());

    // A one-to-many sound gains a picture instead of moving.
    EXPECT_TRUE(state->assignAudioToVideo(x, a, true));
    // {x, a} was settled already, so it moves to the end instead of appearing twice.
    EXPECT_EQ(state->deduzEzuruSettledPairs(), (std::vector<MatchPair>{{x, b}, {x, c}, {x, a}}));

    // A picture in work locks the batch and says so.
    state->deduzEzuruProcessedPairs.set({MatchPair{y, c}});
    EXPECT_FALSE(state->assignDroppedAudioToVideo(x, {a, c}));
    EXPECT_EQ(state->notice(), QString::fromStdString(localized("match.batch.targetLocked")));
    ASSERT_TRUE(spinUntil([&] { return resolves == 1; }, 10s)) << "the requests fold into one pass";
}

// In mini mode the assignDroppedAudioToVideo call that settles pairs in the test above hands them
// to startDeduzEzuruPairs instead, one call per drop. The hook merely records them, so nothing is
// processed.
TEST_F(TileAssignmentTest, QuickDropStartsThePairInsteadOfSettlingIt) {
    std::vector<std::vector<MatchPair>> started;
    state->hooks.startDeduzEzuruPairs = [&](AppState&, const std::vector<MatchPair>& pairs) { started.push_back(pairs); };
    state->isMiniModeActive.set(true);
    EXPECT_TRUE(state->assignAudioToVideo(x, a, false));
    EXPECT_TRUE(state->deduzEzuruSettledPairs().empty());
    EXPECT_TRUE(state->assignDroppedAudioToVideo(y, {b, c}));
    EXPECT_EQ(started, (std::vector<std::vector<MatchPair>>{{{x, a}}, {{y, b}, {y, c}}}));
}

}  // namespace
}  // namespace tarvello
