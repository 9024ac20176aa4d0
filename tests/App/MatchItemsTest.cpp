// What matching is given of the workspace: which files take part and in what
// order, what each item carries from the analysis caches, the file dates read
// off the main thread once per input set, and caches emptied when a file leaves.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "AppStateTestFixture.h"
#include "MediaRowsTestSupport.h"
#include "support/QtTestApplication.h"
#include "support/TempDir.h"

namespace tarvello {
namespace {

namespace fs = std::filesystem;
using testing::audioMedia;
using testing::makeState;
using testing::mediaFile;

std::vector<fs::path> urlsOf(const std::vector<MatchItem>& items) {
    std::vector<fs::path> urls;
    for (const MatchItem& item : items) urls.push_back(item.url);
    return urls;
}

void loadDates(AppState& state) {
    bool done = false;
    auto loading = [](AppState& s, bool& flag) -> QCoro::Task<> {
        auto loading = s.loadFileDates();
        co_await std::move(loading);
        flag = true;
    }(state, done);
    ASSERT_TRUE(testing::spinUntil([&] { return done; }));
}

TEST(MatchItems, TheEngineSeesEveryPictureInURLOrderOpenSoundsAndNeverAnUnassignedSound) {
    auto state = makeState();
    const fs::path lower = "/m/spot/B.mov", upper = "/m/Spot/A.mov", settledPicture = "/m/C.mov";
    const fs::path first = "/m/z.wav", settledSound = "/m/a.wav", unassigned = "/m/u.wav";
    state->deduzEzuruVideos.set({mediaFile(lower, 25.0), mediaFile(settledPicture, 25.0), mediaFile(upper, 25.0)});
    state->audioFiles.set({audioMedia(first), audioMedia(settledSound), audioMedia(unassigned)});
    state->deduzEzuruSettledPairs.set({{settledSound, settledPicture}});
    state->deduzEzuruManuallyUnassignedAudio.set({unassigned});

    struct Case {
        bool automatic;
        std::vector<fs::path> videos, audios;
    };
    for (const Case& c : {Case{false, {settledPicture, upper, lower}, {first}},
                          Case{true, {settledPicture, upper, lower}, {first, settledSound}}}) {
        SCOPED_TRACE(c.automatic);
        const auto [videos, audios] = state->buildDeduzEzuruProfiles(c.automatic);
        // The settled picture always takes part (its older versions and the
        // other mixes of its spot depend on it); the settled sound only with
        // automatic version assignment.
        EXPECT_EQ(urlsOf(videos), c.videos) << "capital letters sort first";
        EXPECT_EQ(urlsOf(audios), c.audios) << "sounds keep their list order";
    }
}

TEST(MatchItems, ItemsCarryTheCachedAnalysesAndOnlyPicturesCarryFacts) {
    auto state = makeState();
    const fs::path picture = "/m/Film.mov", bare = "/m/Bare.mov", sound = "/m/Mix.wav";
    MediaFile film = mediaFile(picture, 25.0);
    film.fileSize = 1234;
    state->deduzEzuruVideos.set({film, mediaFile(bare)});
    state->audioFiles.set({audioMedia(sound)});
    state->videoEdgeTrims.set({{picture, EdgeTrims{1.0, 0.5}}});
    state->videoLeadOutSilence.set({{picture, true}});
    state->audioEdgeTrims.set({{sound, EdgeTrims{0.25, 0.0}}});
    state->audioSignatures.set({{bare, AudioTemporalSignature{0.5, std::vector<double>(12, 0.1)}}});

    const auto [videos, audios] = state->buildDeduzEzuruProfiles(false);
    ASSERT_EQ(videos.size(), 2u);
    const MatchItem& withoutVideo = videos[0];  // "Bare" sorts first
    EXPECT_FALSE(withoutVideo.frameRate);
    EXPECT_FALSE(withoutVideo.pixelWidth);
    EXPECT_TRUE(withoutVideo.audioSignature) << "its cached analyses still fill the item";
    const MatchItem& item = videos[1];
    EXPECT_EQ(item.duration, 10.0);
    EXPECT_EQ(item.frameRate, 25.0);
    EXPECT_EQ(item.pixelWidth, 1920);
    EXPECT_EQ(item.fileSize, 1234);
    EXPECT_EQ(item.edgeTrims, (EdgeTrims{1.0, 0.5}));
    EXPECT_EQ(item.embeddedLeadOutSilent, true);
    EXPECT_FALSE(item.embeddedLeadInSilent);
    ASSERT_EQ(audios.size(), 1u);
    EXPECT_EQ(audios[0].edgeTrims, (EdgeTrims{0.25, 0.0}));
    EXPECT_FALSE(audios[0].fileSize);
    EXPECT_FALSE(audios[0].frameRate);
}

TEST(MatchItems, FileDatesAreReadOffTheMainThreadOncePerInputSet) {
    testing::TempDir dir;
    const fs::path url = dir / "Film.mov", sound = dir / "Mix.wav", missing = dir / "Missing.mov";
    std::ofstream(url) << "x";
    auto state = makeState();
    state->deduzEzuruVideos.set({mediaFile(url, 25.0), mediaFile(missing, 25.0)});
    EXPECT_FALSE(state->videoMatchItem(url, 12.0).modificationDate) << "items never ask the file system";

    loadDates(*state);
    const MatchItem item = state->videoMatchItem(url, 12.0);
    ASSERT_TRUE(item.modificationDate);
    EXPECT_LT(std::chrono::abs(std::chrono::system_clock::now() - *item.modificationDate), std::chrono::minutes(5));
    if (item.creationDate) { EXPECT_LE(*item.creationDate, *item.modificationDate); }
    EXPECT_TRUE(state->fileDatesCache.contains(missing)) << "a file without dates is not asked again";
    EXPECT_FALSE(state->videoMatchItem(missing, std::nullopt).modificationDate);
    EXPECT_FALSE(state->audioMatchItem(sound, 30.0).modificationDate) << "sounds carry no dates";

    // Re-reading with the same inputs keeps the dates; adding a sound forgets them all.
    fs::last_write_time(url, fs::last_write_time(url) - std::chrono::hours(48));
    loadDates(*state);
    EXPECT_EQ(state->videoMatchItem(url, 12.0).modificationDate, item.modificationDate);
    state->audioFiles.set({audioMedia(sound)});
    state->buildDeduzEzuruProfiles(false);
    EXPECT_TRUE(state->fileDatesCache.empty());
    loadDates(*state);
    EXPECT_LT(*state->videoMatchItem(url, 12.0).modificationDate, *item.modificationDate);
}

TEST(MatchItems, ALargeDropIsPendingOnlyWhileItLoadsBeforeAnyResult) {
    struct Case {
        const char* name;
        std::size_t videos, audios;
        bool withResult, withSettledPair;
        bool pending;
    };
    const std::vector<Case> cases{
        {"48 files loading", 20, 28, false, false, false},
        {"49 files loading", 20, 29, false, false, true},
        {"49 files with a result", 20, 29, true, false, false},
        {"49 files with a settled pair", 20, 29, false, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto state = makeState();
        std::vector<MediaFile> videos, audios;
        for (std::size_t i = 0; i < c.videos; ++i) videos.push_back(mediaFile("/m/v" + std::to_string(i) + ".mov", 25.0));
        for (std::size_t i = 0; i < c.audios; ++i) audios.push_back(audioMedia("/m/a" + std::to_string(i) + ".wav"));
        audios.back().isLoading = true;
        state->deduzEzuruVideos.set(videos);
        state->audioFiles.set(audios);
        if (c.withResult) state->deduzEzuruResult.set(MatchResult{});
        if (c.withSettledPair) state->deduzEzuruSettledPairs.set({{audios[0].url(), videos[0].url()}});
        EXPECT_EQ(state->deduzEzuruAnalysisPending(), c.pending);
        // Loaded, nothing is pending.
        audios.back().isLoading = false;
        state->audioFiles.set(audios);
        EXPECT_FALSE(state->deduzEzuruAnalysisPending());
    }
}

TEST(MatchItems, APictureThatLeavesTakesItsAnalysesSelectionAndProbesWithIt) {
    auto state = makeState();
    const fs::path picture = "/m/Film.mov", other = "/m/Other.mov";
    const AudioTemporalSignature signature{0.5, std::vector<double>(12, 0.1)};
    state->videoEdgeTrims.set({{picture, EdgeTrims{}}, {other, EdgeTrims{}}});
    state->audioSignatures.set({{picture, signature}, {other, signature}});
    state->signatureProbesAttempted.set({picture});
    state->fingerprintProbesAttempted.set({picture});
    state->blackLeadInFrames.set({{picture, 3}});
    state->videoLeadInSilence.set({{picture, true}});
    state->selectedVideoURLs.set({picture, other});
    auto task = std::make_shared<TaskHandle>();
    state->registerSessionTask(task, {picture});

    state->forgetVideoAnalysis(picture);
    EXPECT_EQ(state->videoEdgeTrims().size(), 1u);
    EXPECT_EQ(state->audioSignatures().size(), 1u);
    EXPECT_TRUE(state->signatureProbesAttempted().empty());
    EXPECT_TRUE(state->fingerprintProbesAttempted().empty());
    EXPECT_TRUE(state->blackLeadInFrames().empty());
    EXPECT_TRUE(state->videoLeadInSilence().empty());
    EXPECT_EQ(state->selectedVideoURLs(), AppState::PathSet{other});
    EXPECT_TRUE(task->isCancelled()) << "a probe still reading it would write back";
    task->finish();

    EXPECT_TRUE(AppState::pairAvoidsURLs({"/m/a.wav", other}, {picture}));
    EXPECT_FALSE(AppState::pairAvoidsURLs({"/m/a.wav", picture}, {picture}));
}

}  // namespace
}  // namespace tarvello
