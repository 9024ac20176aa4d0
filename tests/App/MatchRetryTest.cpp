// The retry with a wider length tolerance: one step further each time, only the
// unmatched sound against the free pictures, merged into the stored result as
// one undo step, and started again when a resolution changed the result meanwhile.
#include <atomic>
#include <condition_variable>
#include <mutex>

#include <gtest/gtest.h>

#include "MatchReviewFixture.h"

namespace tarvello {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* retryToleranceKey = "check.lengthDifferenceTolerance.quarterFrames";

class MatchRetry : public testing::MatchReviewFixture {
public:
    // Runs one retry to its end.
    void retry() {
        state->startDeduzEzuruRetry();
        ASSERT_TRUE(testing::spinUntil([&] { return state->sessionTasks().empty(); }, 30s));
    }
    bool unmatched(const fs::path& audio) const {
        const auto& list = state->deduzEzuruResult()->unmatchedAudio;
        return std::any_of(list.begin(), list.end(), [&](const UnmatchedAudio& u) { return u.audioURL == audio; });
    }
};

TEST_F(MatchRetry, ToleranceGrowsWithTheStepFromTheSlowestPictureRate) {
    struct Row {
        std::vector<double> rates;
        std::int64_t setting, step;
        double seconds;
    };
    const std::vector<Row> rows = {
        {{25.0}, 0, 1, 0.2},          {{25.0}, 0, 3, 0.6},         {{25.0}, 0, 5, 1.0},
        {{25.0}, 0, 9, 1.0},          {{25.0}, 1, 1, 0.4},         {{25.0}, 0, 0, 0.2},
        {{25.0, 24000.0 / 1001.0}, 0, 1, 5.0 * 1001.0 / 24000.0}, {{0.0, 1.0}, 0, 1, 5.0 / 24.0},
        {{}, 0, 2, 10.0 / 24.0},      {{25.0}, 2000, 1, 1.0},      {{25.0}, -3, 1, 0.2},
    };
    for (const Row& row : rows) {
        std::vector<MediaFile> pictures;
        for (std::size_t i = 0; i < row.rates.size(); ++i)
            pictures.push_back(testing::reviewMedia(url("p" + std::to_string(i) + ".mov"), MediaKind::video, 10.0,
                                                    row.rates[i]));
        if (row.rates.empty()) pictures.push_back(testing::audioMedia(url("no-picture-facts.mov")));
        state->deduzEzuruVideos.set(pictures);
        TarvelloTestEnvironment::defaults()->set(retryToleranceKey, row.setting);
        EXPECT_NEAR(state->lengthToleranceSeconds(row.step), row.seconds, 1e-12)
            << row.rates.size() << " rates, setting " << row.setting << ", step " << row.step;
    }
}

// A 32 s mix with 0.84 s of room tone ahead of its picture, beside an unrelated picture.
TEST_F(MatchRetry, RoomToneAheadPairsAtTheFifthStepAsOneUndoStep) {
    list({{"Harbour_Night_Teaser.mov", 60.0}, {"Seaside_Spot.mov", 31.16}}, {{"Seaside_Spot_mix.wav", 32.0}});
    resolve();
    const fs::path mix = url("Seaside_Spot_mix.wav");
    ASSERT_TRUE(state->deduzEzuruResult());
    ASSERT_TRUE(unmatched(mix));
    for (std::int64_t step = 1; step <= 4; ++step) {
        SCOPED_TRACE(step);
        ASSERT_TRUE(state->canRetryDeduzEzuru());
        retry();
        EXPECT_EQ(state->deduzEzuruRetryStep(), step);
        EXPECT_TRUE(unmatched(mix));
        EXPECT_TRUE(state->deduzEzuruResult()->pairs.empty());
        EXPECT_TRUE(state->undoStack().empty()) << "a retry without pairs is no undo step";
    }
    ASSERT_TRUE(state->canRetryDeduzEzuru());
    retry();
    const MatchPair paired{mix, url("Seaside_Spot.mov")};
    EXPECT_EQ(state->deduzEzuruRetryStep(), 5);
    EXPECT_EQ(state->deduzEzuruResult()->pairs, std::vector<MatchPair>{paired});
    EXPECT_FALSE(unmatched(mix));
    EXPECT_EQ(state->deduzEzuruResult()->videosWithoutAudio, std::vector<fs::path>{url("Harbour_Night_Teaser.mov")});
    EXPECT_FALSE(state->canRetryDeduzEzuru()) << "1.0 s is the widest step";
    ASSERT_EQ(state->undoStack().size(), 1u);

    state->undo();
    EXPECT_EQ(state->deduzEzuruRetryStep(), 4);
    EXPECT_TRUE(state->deduzEzuruResult()->pairs.empty());
    EXPECT_TRUE(unmatched(mix));
    state->redo();
    EXPECT_EQ(state->deduzEzuruRetryStep(), 5);
    EXPECT_EQ(state->deduzEzuruResult()->pairs, std::vector<MatchPair>{paired});
}

TEST_F(MatchRetry, DoesNothingPausedOrWithoutResultAndOffersOnlyFreePictures) {
    std::vector<AppState::MatchingRun> runs;
    state->matchingEngine = [&](const AppState::MatchingRun& run) {
        runs.push_back(run);  // the retry waits for each run before the next
        return AppState::runMatchingEngine(run);
    };
    list({{"Alpha_Spot.mov", 30.0}, {"Bravo_Spot.mov", 20.0}, {"Zulu_Film.mov", 90.0}},
         {{"Alpha_Spot_mix.wav", 30.0}, {"Yankee_Short_mix.wav", 7.0}});
    state->startDeduzEzuruRetry();
    EXPECT_TRUE(state->sessionTasks().empty()) << "no result yet";
    resolve();
    ASSERT_TRUE(state->deduzEzuruResult());
    runs.clear();
    state->pauseDeduzEzuru();
    state->startDeduzEzuruRetry();
    // Every file's fingerprint is measured beside the result, so tasks may run:
    // once they end, no retry may have asked the engine.
    ASSERT_TRUE(testing::spinUntil([&] { return state->sessionTasks().empty(); }, 30s));
    EXPECT_TRUE(runs.empty()) << "paused";
    state->resumeDeduzEzuru();
    resolve();

    runs.clear();
    retry();
    ASSERT_EQ(runs.size(), 1u);
    std::vector<fs::path> offered;
    for (const MatchItem& item : runs[0].videos) offered.push_back(item.url);
    EXPECT_EQ(offered, (std::vector<fs::path>{url("Bravo_Spot.mov"), url("Zulu_Film.mov")}));
    ASSERT_EQ(runs[0].audios.size(), 1u);
    EXPECT_EQ(runs[0].audios[0].url, url("Yankee_Short_mix.wav"));
    EXPECT_EQ(runs[0].settledPairs, state->deduzEzuruSettledPairs()) << "the settled pairs are fixed";
    EXPECT_DOUBLE_EQ(*runs[0].toleranceSeconds, 0.2);

    // With automatic version assignment every picture takes part and the result's pairs are fixed.
    TarvelloTestEnvironment::defaults()->set("match.automaticallyAssignVersions", true);
    runs.clear();
    retry();
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].videos.size(), 3u);
    EXPECT_EQ(runs[0].settledPairs, state->deduzEzuruResult()->pairs);
}

TEST_F(MatchRetry, AResultChangedDuringTheRunStartsItAgainUpToEightTimes) {
    std::mutex mutex;
    std::condition_variable changed;
    int entered = 0, released = 0;
    state->matchingEngine = [&](const AppState::MatchingRun& run) {
        std::unique_lock lock(mutex);
        const int mine = ++entered;
        changed.notify_all();
        changed.wait_for(lock, 10s, [&] { return released >= mine; });
        return AppState::runMatchingEngine(run);
    };
    list({{"Harbour_Night_Teaser.mov", 60.0}, {"Seaside_Spot.mov", 31.16}}, {{"Seaside_Spot_mix.wav", 32.0}});
    // The resolution itself goes through the gate too.
    std::thread opener([&] {
        std::unique_lock lock(mutex);
        changed.wait_for(lock, 10s, [&] { return entered >= 1; });
        released = 1;
        changed.notify_all();
    });
    resolve();
    opener.join();
    state->deduzEzuruRetryStep.set(4);

    // Each time the retry's engine runs, a resolution stores another result.
    const auto collide = [&](int collisions, bool lastPasses) {
        const int base = entered;
        state->startDeduzEzuruRetry();
        for (int i = 1; i <= collisions; ++i) {
            ASSERT_TRUE(testing::spinUntil([&] { std::lock_guard lock(mutex); return entered >= base + i; }, 10s));
            MatchResult result = *state->deduzEzuruResult();
            result.videosWithoutAudio.push_back(url("collision" + std::to_string(base + i) + ".mov"));
            state->deduzEzuruResult.set(result);
            std::lock_guard lock(mutex);
            released = base + i;
            changed.notify_all();
        }
        if (lastPasses) {
            ASSERT_TRUE(testing::spinUntil([&] { std::lock_guard lock(mutex); return entered == base + collisions + 1; }, 10s));
            std::lock_guard lock(mutex);
            released = entered;
            changed.notify_all();
        }
        ASSERT_TRUE(testing::spinUntil([&] { return state->sessionTasks().empty(); }, 30s));
        std::lock_guard lock(mutex);
        EXPECT_EQ(entered, base + collisions + (lastPasses ? 1 : 0));
    };
    collide(AppState::retryAttemptLimit, false);
    EXPECT_EQ(state->deduzEzuruRetryStep(), 4) << "eight stale answers end the retry without effect";
    EXPECT_TRUE(state->deduzEzuruResult()->pairs.empty());

    collide(2, true);
    EXPECT_EQ(state->deduzEzuruRetryStep(), 5) << "the third attempt works from the new result";
    EXPECT_EQ(state->deduzEzuruResult()->pairs.size(), 1u);
    const auto& without = state->deduzEzuruResult()->videosWithoutAudio;
    EXPECT_EQ(without, std::vector<fs::path>{url("Harbour_Night_Teaser.mov")})
        << "pictures without sound are taken from the listed pictures again";
}

}  // namespace
}  // namespace tarvello
