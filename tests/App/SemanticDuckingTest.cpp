/*
 * Checks which stacked tracks are ducked under a main track, and how the probes that gather speech
 * and music scores start, avoid repeats, end and store their results. The fixture writes small
 * files, stacks three of them under one main track and answers measurements from a map, through a
 * meter that tests can close and open. Tests either set the summaries directly or let probes fill
 * them; in the second case settled() has to succeed before results are read. The evidence map and
 * the active flag are read by running probes without a lock, so tests fill both before probing.
 */
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <QtCore/QThreadPool>

#include <fcntl.h>
#include <sys/stat.h>

#include "AppStateTestFixture.h"
#include "ProbeMeter.h"
#include "Tarvello/Jobs/Manager/WorkPools.h"
#include "support/TempDir.h"

namespace tarvello {
namespace {

using namespace std::chrono_literals;
using testing::makeState;
using testing::spinUntil;
namespace fs = std::filesystem;

VadeziSemanticEvidence scores(double speech, double music) {
    VadeziSemanticEvidence evidence;
    evidence.speech = speech;
    evidence.music = music;
    return evidence;
}

class SemanticDuckingTest : public ::testing::Test {
protected:
    // The files are really written, because the probe test later changes a time stamp on disk. The
    // measurement lambda captures the fixture, which therefore has to outlive every running probe.
    void SetUp() override {
        state = makeState();
        for (const fs::path& url : {main, dialog, effects, crowd}) std::ofstream(url) << url.filename().string();
        state->stackSum.modify([&](StackSumStore& store) { store.stacks[main] = {dialog, effects, crowd}; });
        state->probeMeasurements.semanticEvidence = [this](const fs::path& url, std::stop_token stop) {
            auto found = evidence.find(url);
            // A path without evidence yields an empty value but still passes through the meter, so
            // the call is counted. That is how crowd gives nothing in the probe test.
            std::optional<FileSemanticEvidence> value;
            if (found != evidence.end()) value = FileSemanticEvidence{found->second, active};
            return meter.measure(url, stop, value);
        };
    }
    // A failed ASSERT can leave a test while the meter is closed. Opening it first lets held
    // measurements end, so the wait for the pools does not run into its 20 seconds.
    void TearDown() override {
        meter.open();
        WorkPools::waitForDone(20000);
    }
    // Waits for both the probe marks and the session tasks to be gone; false means that 20 seconds
    // were not enough.
    bool settled() {
        return spinUntil([&] { return state->semanticProbesInFlight().empty() && state->sessionTasks().empty(); }, 20s);
    }

    testing::ProbeMeter meter;
    testing::TempDir dir;
    fs::path main = dir / "mix.wav", dialog = dir / "dialog.wav", effects = dir / "fx.wav", crowd = dir / "crowd.wav";
    std::map<fs::path, VadeziSemanticEvidence> evidence;
    bool active = true;
    // Declared last and so destroyed first, while the meter and the evidence its measurement
    // lambda uses still exist. In the same way dir precedes the paths built from it.
    std::unique_ptr<AppState> state;
};

// The cases sit on both sides of each limit. A main track qualifies with speech 0.59 but not 0.6,
// and with music 0.4 but not 0.39; a stacked track needs speech of 0.6, not 0.59, and more speech
// than music, so 0.6 against 0.6 fails.
TEST_F(SemanticDuckingTest, SpeechTracksUnderAMusicMainTrack) {
    struct Case {
        const char* what;
        VadeziSemanticEvidence main;
        std::optional<VadeziSemanticEvidence> dialog;
        std::vector<fs::path> ducked;
    };
    const std::vector<Case> cases{
        {"music main, speech track", scores(0.59, 0.5), scores(0.6, 0.59), {dialog}},
        {"music at its floor", scores(0.2, 0.4), scores(0.9, 0.1), {dialog}},
        {"main with speech 0.6", scores(0.6, 0.9), scores(0.9, 0.1), {}},
        {"main with music 0.39", scores(0.1, 0.39), scores(0.9, 0.1), {}},
        {"track music equal to speech", scores(0.1, 0.8), scores(0.6, 0.6), {}},
        {"track speech 0.59", scores(0.1, 0.8), scores(0.59, 0.1), {}},
        {"track without summary", scores(0.1, 0.8), std::nullopt, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // effects has a summary in every case, so its absence from the results comes from its
        // scores of 0.1 and 0.2 and not from a lack of data. crowd has none at all.
        AppState::PathMap<VadeziSemanticEvidence> summaries{{main, c.main}, {effects, scores(0.1, 0.2)}};
        if (c.dialog) summaries[dialog] = *c.dialog;
        state->audioSemanticSummaries.set(summaries);
        EXPECT_EQ(state->duckSpeechTrackURLs(main), c.ducked);
    }
    state->audioSemanticSummaries.set({});
    EXPECT_TRUE(state->duckSpeechTrackURLs(main).empty());
}

// A track is returned when its main track resolves to zizurOrer, that main track is in
// zizurOrerDuckingAudioURLs, and the track is among those passed in and qualifies by its scores.
// The three calls take away one condition at a time.
TEST_F(SemanticDuckingTest, TracksToDuckOnlyForTheZizurOrerEndingWithDucking) {
    const fs::path other = dir / "other.wav", narration = dir / "narration.wav";
    state->stackSum.modify([&](StackSumStore& store) { store.stacks[other] = {narration}; });
    state->audioSemanticSummaries.set({{main, scores(0.1, 0.8)}, {dialog, scores(0.9, 0.1)}, {crowd, scores(0.8, 0.2)},
                                       {other, scores(0.1, 0.8)}, {narration, scores(0.9, 0.1)}});
    state->zizurOrerDuckingAudioURLs.set({main, other});
    // dialog would qualify by its scores but is not passed in; effects is passed in but has no
    // summary. That leaves crowd for main.
    const std::vector<std::pair<fs::path, std::vector<fs::path>>> stacks{{main, {crowd, effects}}, {other, {narration}}};
    // crowd is kept, dialog is not among the started tracks.
    EXPECT_EQ(state->duckSpeechTracks(stacks, {{main, LengthResolution::zizurOrer()}, {other, LengthResolution::zizurOrer()}}),
              (std::map<fs::path, std::vector<fs::path>>{{main, {crowd}}, {other, {narration}}}));
    EXPECT_EQ(state->duckSpeechTracks(stacks, {{main, LengthResolution::fadeOutAudio(500)}, {other, LengthResolution::zizurOrer()}}),
              (std::map<fs::path, std::vector<fs::path>>{{other, {narration}}}));
    state->zizurOrerDuckingAudioURLs.set({other});
    EXPECT_EQ(state->duckSpeechTracks(stacks, {{main, LengthResolution::zizurOrer()}}).size(), 0u);
}

TEST_F(SemanticDuckingTest, ProbesTheMainTrackAndItsStackOnce) {
    const fs::path lonely = dir / "lonely.wav";
    // No stack is stored for this path, so no probe starts, not even for the file itself.
    state->probeSemanticDucking(lonely);
    EXPECT_TRUE(state->semanticProbesInFlight().empty());

    evidence = {{main, scores(0.1, 0.8)}, {dialog, scores(0.9, 0.1)}, {effects, scores(0.1, 0.1)}};
    // With the meter closed the four probes stay in flight, so the second call meets them running
    // and must not add tasks: four, not eight.
    meter.close();
    state->probeSemanticDucking(main);
    EXPECT_EQ(state->semanticProbesInFlight(), (AppState::PathSet{main, dialog, effects, crowd}));
    EXPECT_EQ(state->semanticProbeGeneration().size(), 4u);
    state->probeSemanticDucking(main);
    EXPECT_EQ(state->sessionTasks().size(), 4u);
    meter.open();
    ASSERT_TRUE(settled());
    EXPECT_EQ(meter.totalCalls(), 4);
    EXPECT_EQ(state->audioSemanticSummaries().size(), 3u);  // crowd gave nothing
    // rfind with position 0 returns 0 just when the text begins with the tag, so this is a prefix
    // check.
    EXPECT_EQ(state->audioSemanticFreshness().at(main).rfind(AppState::semanticFreshnessTag, 0), 0u);
    EXPECT_TRUE(state->semanticProbeGeneration().empty());
    EXPECT_EQ(state->duckSpeechTrackURLs(main), std::vector<fs::path>{dialog});

    // Nothing stored leaves no mark: crowd is asked again, the others are not.
    state->probeSemanticDucking(main);
    ASSERT_TRUE(settled());
    EXPECT_EQ(meter.calls(crowd), 2);
    EXPECT_EQ(meter.calls(dialog), 1);

    // A changed file loses its summary at the next call and is measured again.
    const struct timespec later[2] = {{1'800'000'000, 0}, {1'800'000'000, 0}};
    // The content and size stay as they were, so the changed time stamp alone has to make the
    // stored summary stale.
    ASSERT_EQ(::utimensat(AT_FDCWD, dialog.c_str(), later, 0), 0);
    // The closed meter holds back the new measurement, which makes the removal of the old summary
    // visible before it is replaced.
    meter.close();
    state->probeSemanticDucking(main);
    EXPECT_FALSE(state->audioSemanticSummaries().contains(dialog));
    meter.open();
    ASSERT_TRUE(settled());
    EXPECT_EQ(meter.calls(dialog), 2);
    EXPECT_TRUE(state->audioSemanticSummaries().contains(dialog));
}

// Measurements return scores here, but with active false none of them is stored. main is listed
// for ducking and resolves to zizurOrer, so the empty result comes from the absent summaries.
TEST_F(SemanticDuckingTest, ShadowModelStoresNothing) {
    evidence = {{main, scores(0.1, 0.8)}, {dialog, scores(0.9, 0.1)}};
    active = false;
    state->zizurOrerDuckingAudioURLs.set({main});
    state->probeSemanticDucking(main);
    ASSERT_TRUE(settled());
    EXPECT_TRUE(state->audioSemanticSummaries().empty());
    EXPECT_TRUE(state->duckSpeechTracks({{main, {dialog}}}, {{main, LengthResolution::zizurOrer()}}).empty());

    // The shipped build has no audio model: the same.
    state->probeMeasurements = AppState::ProbeMeasurements::standard();
    state->probeSemanticDucking(main);
    ASSERT_TRUE(settled());
    EXPECT_TRUE(state->audioSemanticSummaries().empty());
}

TEST_F(SemanticDuckingTest, AnOlderProbesEndLeavesTheNewerProbesMarks) {
    evidence = {{main, scores(0.1, 0.8)}, {dialog, scores(0.9, 0.1)}, {effects, scores(0.1, 0.1)},
                {crowd, scores(0.1, 0.1)}};
    meter.close();
    state->probeSemanticDucking(main);
    // Each probe of a path has its own id. The id tells a late older probe that the marks now
    // belong to a newer one.
    const QUuid older = state->semanticProbeGeneration().at(dialog);
    // After a reset the files can be probed again at once.
    state->resetSessionState();
    state->probeSemanticDucking(main);
    const QUuid newer = state->semanticProbeGeneration().at(dialog);
    ASSERT_NE(older, newer);
    // The cancelled older probes end now; their release must leave the newer marks.
    ASSERT_TRUE(spinUntil([&] { return meter.returned() >= 1; }, 10s));
    // The condition never holds, so this simply waits 100 ms. returned() covers the measurement,
    // and the release of the marks comes after it.
    spinUntil([] { return false; }, 100ms);
    EXPECT_EQ(state->semanticProbeGeneration().at(dialog), newer);
    EXPECT_TRUE(state->semanticProbesInFlight().contains(dialog));
    EXPECT_TRUE(state->audioSemanticSummaries().empty());
    meter.open();
    ASSERT_TRUE(settled());
    EXPECT_EQ(state->audioSemanticSummaries().size(), 4u);
    EXPECT_TRUE(state->semanticProbeGeneration().empty());
}

}  // namespace
}  // namespace tarvello
