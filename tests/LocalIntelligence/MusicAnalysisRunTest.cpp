/*
 * Tests the music analysis around its beat grid: hook candidates, vocal phrases, the model's
 * evidence for hooks, and whole runs with their progress, failures and cancellation. The first
 * tests feed hand-made curves at 93.75 frames per second, so expected times follow from frame
 * numbers. The later ones go through LocalIntelligenceRuntime with a tiny model or through analyze
 * with real files. The model slots come from a limiter shared across the process, so a test that
 * takes slots must give them back.
 */
#include <atomic>
#include <cmath>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "MusicFixtures.h"
#include "Platform/Errors/Cancellation.h"
#include "Platform/Localization/Localization.h"
#include "Tarvello/Foundation/Resources/TaskLimiter.h"
#include "Tarvello/Media/LocalIntelligence/LocalIntelligenceRuntime.h"
#include "Tarvello/Media/LocalIntelligence/ZizurOrerAnalysis.h"
#include "Tarvello/Media/LocalIntelligence/ZizurOrerAnalyzer.h"
#include "TinyModel.h"
#include "support/MediaFixtures.h"
#include "support/TempDir.h"

namespace tarvello {
namespace {

namespace Analyzer = ZizurOrerAnalyzer;
// 48000 samples per second in steps of 512 give 93.75 curve frames per second.
constexpr double runFps = 93.75;

TEST(MusicHookCandidates, StrongestBarsAtLeastFourSecondsApart) {
    const std::size_t n = std::size_t(30 * runFps);
    std::vector<float> energy(n, 1.0f), onset(n, 0.0f), novelty(n, 0.0f);
    const auto mark = [&](double t, float value) { novelty[std::size_t(std::llround(t * runFps))] = value; };
    // Each candidate lies one second before its bar: the bar at 10.5 s gives 9.5, the one at 20.5
    // s gives 19.5. For the bar at 0.5 s that would be -0.5, and 0 is returned.
    mark(10.5, 1.0f);
    mark(12.5, 0.9f);  // 2 s after the best: passed over
    mark(20.5, 0.8f);
    // Bars of 2 s from 0.5 s; the rest score alike, so the earliest (stored as 0) comes next.
    EXPECT_EQ(Analyzer::hookCandidateTimes(energy, onset, novelty, 30, runFps, 0.5, 0.5),
              (std::vector<double>{9.5, 19.5, 0.0}));
    // A first downbeat beyond a very short piece: whole seconds instead of bars.
    EXPECT_EQ(Analyzer::hookCandidateTimes(std::vector<float>(140, 1.0f), {}, {}, 1.5, runFps, 0.5, 1.9),
              (std::vector<double>{0.0}));
    // Without curves or without a duration there is nothing to rank, and the list is empty.
    EXPECT_TRUE(Analyzer::hookCandidateTimes({}, {}, {}, 30, runFps, 0.5, 0).empty());
    EXPECT_TRUE(Analyzer::hookCandidateTimes(energy, onset, novelty, 0, runFps, 0.5, 0).empty());
}

// Energy 1, a steady middle-band flux: vocalness is 1.4 × mid, the threshold 0.14.
struct PhraseCurves {
    // The default middle band of 0.1 gives a vocalness of 0.14, right at the threshold, so an
    // untouched curve holds no phrase. The tests raise stretches to 0.5, a vocalness of 0.7.
    explicit PhraseCurves(std::size_t n = 1000) : mid(n, 0.1f), energy(n, 1.0f), flux(n, 1.0f) {}
    // Fills from `from` up to but not including `to`, the same convention as the phrase ends
    // expected below.
    void set(std::size_t from, std::size_t to, float value) {
        for (std::size_t i = from; i < to; ++i) mid[i] = value;
    }
    std::vector<ClosedSecondsRange> phrases(const std::vector<LocalAudioSemanticEvidence>& evidence = {}) const {
        return Analyzer::vocalPhrases(mid, energy, flux, evidence, runFps);
    }
    std::vector<float> mid, energy, flux;
};

// Turns frame numbers into seconds with the division the results are compared by, so exact
// equality holds.
ClosedSecondsRange frames(double from, double to) { return {from / runFps, to / runFps}; }

TEST(MusicVocalPhrases, HysteresisAndMerging) {
    EXPECT_TRUE(PhraseCurves(8).phrases().empty());
    EXPECT_TRUE(PhraseCurves().phrases().empty());  // constant: nothing above the median

    PhraseCurves deep;  // 0.245 s burst, then a deep drop
    deep.set(100, 123, 0.5f);
    // One frame at vocalness 0.028 closes the phrase. Its 23 frames are too short to be kept, and
    // the 0.1 that follows does not open a new one.
    deep.set(123, 124, 0.02f);
    EXPECT_TRUE(deep.phrases().empty());

    PhraseCurves shallow;  // the same burst over a shallow dip stays one phrase
    shallow.set(100, 123, 0.5f);
    // A level of 0.09 gives 0.126, under the threshold of 0.14 yet not low enough to close an open
    // phrase. Frames 100 to 161 therefore count as one phrase of 0.65 s.
    shallow.set(123, 131, 0.09f);
    shallow.set(131, 161, 0.5f);
    shallow.set(161, 162, 0.02f);
    EXPECT_EQ(shallow.phrases(), (std::vector<ClosedSecondsRange>{frames(100, 161)}));

    // Two bursts of 47 frames, 0.5 s each, are long enough to stand alone. A gap of 18 frames
    // (0.192 s) is bridged into one phrase from 100 to 212; a gap of 24 frames (0.256 s) leaves
    // two.
    for (const auto& [gap, merged] : {std::pair{18, true}, std::pair{24, false}}) {
        PhraseCurves two;
        two.set(100, 147, 0.5f);
        two.set(147, 148, 0.02f);
        two.set(std::size_t(147 + gap), std::size_t(147 + gap + 47), 0.5f);
        two.set(std::size_t(147 + gap + 47), std::size_t(147 + gap + 48), 0.02f);
        const auto phrases = two.phrases();
        if (merged) {
            EXPECT_EQ(phrases, (std::vector<ClosedSecondsRange>{frames(100, 147 + gap + 47)})) << gap;
        } else {
            EXPECT_EQ(phrases, (std::vector<ClosedSecondsRange>{frames(100, 147), frames(147 + gap, 147 + gap + 47)}))
                << gap;
        }
    }
    // No low frame follows, so the end of the curve closes the phrase at frame 1000.
    PhraseCurves open;  // still open at the end
    open.set(900, 1000, 0.5f);
    EXPECT_EQ(open.phrases(), (std::vector<ClosedSecondsRange>{{900 / runFps, 1000 / runFps}}));
}

TEST(MusicVocalPhrases, EvidenceMovesTheThreshold) {
    const double whole = 1000 / runFps;
    LocalAudioSemanticEvidence singing;
    // The range spans the whole curve, so the evidence bears on each frame of the burst.
    singing.range = {0, whole};
    singing.scores.singing = 0.6;
    LocalAudioSemanticEvidence instrumental;
    instrumental.range = {0, whole};
    instrumental.scores.music = 0.7;
    // Three levels in turn: median 0.084, deviation 0.056, threshold 0.1587 in vocalness.
    const auto spread = [] {
        PhraseCurves curves;
        const float levels[] = {0.02f, 0.06f, 0.1f};
        for (std::size_t i = 0; i < curves.mid.size(); ++i) curves.mid[i] = levels[i % 3];
        return curves;
    };
    auto under = spread();  // 0.93 × the threshold: a voice only with the singing evidence
    // 1.4 × 0.105 is 0.147, just under 0.1587. Singing evidence lowers the bar enough for this
    // stretch, while the 0.1 frames around it, at 0.14, still form no phrase.
    under.set(301, 400, 0.105f);
    EXPECT_TRUE(under.phrases().empty());
    EXPECT_EQ(under.phrases({singing}), (std::vector<ClosedSecondsRange>{frames(301, 400)}));

    auto over = spread();  // 1.1 × the threshold: gone when the model hears only instruments
    // 1.4 × 0.125 is 0.175, enough without evidence but not once the music score raises the
    // threshold.
    over.set(301, 400, 0.125f);
    EXPECT_EQ(over.phrases(), (std::vector<ClosedSecondsRange>{frames(301, 400)}));
    EXPECT_TRUE(over.phrases({instrumental}).empty());
}

TEST(MusicHookEvidence, ShadowModelAndMissingModelGiveNoEvidence) {
    testing::TempDir dir;
    const std::vector<float> samples(48000 * 12, 0.1f);
    const auto music = dir / "music.wav";
    // The file holds a single letter and no audio; the evidence is drawn from the samples passed
    // beside it.
    testing::writeText(music, "x");

    LocalIntelligenceRuntime none(dir / "no-resources");
    EXPECT_FALSE(Analyzer::hookEvidence(none, music, samples, {1.0}, nullptr));

    testing::writeTinyModelResources(dir / "shadow", {.shippingMode = "shadow"});
    LocalIntelligenceRuntime shadow(dir / "shadow");
    std::vector<double> reported;
    EXPECT_FALSE(Analyzer::hookEvidence(shadow, music, samples, {1.0, 6.0}, [&](double v) { reported.push_back(v); }));
    EXPECT_EQ(reported, (std::vector<double>{0.92, 0.96, 0.99}));
    // The shadow result was cached: a second ask is answered from the cache and still ignored.
    reported.clear();
    EXPECT_FALSE(Analyzer::hookEvidence(shadow, music, samples, {1.0, 6.0}, [&](double v) { reported.push_back(v); }));
    EXPECT_EQ(reported, (std::vector<double>{0.99}));

    // The same samples and candidates now give evidence, so above it was the shadow mode that held
    // the result back, not a model that failed to run.
    testing::writeTinyModelResources(dir / "active");
    LocalIntelligenceRuntime active(dir / "active");
    const auto evidence = Analyzer::hookEvidence(active, music, samples, {1.0, 6.0}, nullptr);
    ASSERT_TRUE(evidence);
    EXPECT_FALSE(evidence->empty());
}

TEST(MusicHookEvidence, CancelledWhileWaitingForTheModelSlot) {
    testing::TempDir dir;
    testing::writeTinyModelResources(dir / "active");
    LocalIntelligenceRuntime runtime(dir / "active");
    TaskLimiter& limiter = TaskLimiter::semantic();
    std::int64_t held = 0;
    // Takes each free slot, so hookEvidence has to wait and the stop reaches it while it is
    // queued.
    while (limiter.running() < limiter.width()) {
        ASSERT_TRUE(limiter.acquire());
        ++held;
    }
    std::stop_source stop;
    std::thread canceller([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        stop.request_stop();
    });
    EXPECT_THROW(Analyzer::hookEvidence(runtime, dir / "m.wav", std::vector<float>(48000, 0.1f), {0.0}, nullptr,
                                        stop.get_token()),
                 CancellationError);
    canceller.join();
    // Gives back exactly the slots taken here; a slot kept would block later users of the shared
    // limiter.
    for (; held > 0; --held) limiter.release();
}

TEST(MusicAnalysisRun, ShortestFilesAndFailures) {
    testing::TempDir dir;
    const auto wav = [&](const std::string& name, std::int64_t frames) {
        std::vector<std::int32_t> samples(static_cast<std::size_t>(frames), 0);
        // A sawtooth between -1000 and 999, so the file is not silent.
        for (std::int64_t i = 0; i < frames; ++i) samples[std::size_t(i)] = std::int32_t((i * 37) % 2000) - 1000;
        const auto path = dir / name;
        testing::writePCMWav(path, 48000, 1, 16, samples);
        return path;
    };
    try {
        Analyzer::analyze(wav("short.wav", 8191), false, 1.0, nullptr);
        ADD_FAILURE() << "8191 samples analysed";
    } catch (const ZizurOrerError& error) {
        EXPECT_EQ(error.errorCase(), ZizurOrerError::Case::analysisFailed);
        EXPECT_EQ(error.message(), localized("error.zizurOrer.trackTooShort"));
    }
    // 8192 samples are the least accepted: (8192 - 2048) / 512 gives 12 frames. That is too few to
    // search for a tempo, so the beat falls back to 0.5 s with confidence 0 and the novelty stays
    // flat.
    const auto least = Analyzer::analyze(wav("least.wav", 8192), false, 1.0, nullptr);
    EXPECT_EQ(least.energy.size(), 12u);
    EXPECT_EQ(least.beatDuration, 0.5);
    EXPECT_EQ(least.gridConfidence, 0);
    EXPECT_EQ(least.novelty, std::vector<float>(12, 0.0f));

    auto picture = testing::pictureRecipe("mpeg4");
    testing::makeMediaFixture(dir / "picture.mov", picture);
    try {
        Analyzer::analyze(dir / "picture.mov", false, 1.0, nullptr);
        ADD_FAILURE() << "a picture without sound analysed";
    } catch (const ZizurOrerError& error) {
        EXPECT_EQ(error.errorCase(), ZizurOrerError::Case::noAudioTrack);
    }
    // Zero and negative durations reserve only the margin of 4096 samples. An infinite one is
    // capped at 1382400000, eight hours at 48 kHz, plus that margin.
    EXPECT_EQ(Analyzer::reservedSampleCount(0), 4096u);
    EXPECT_EQ(Analyzer::reservedSampleCount(-3), 4096u);
    EXPECT_EQ(Analyzer::reservedSampleCount(1.0 / 0.0), 1382400000u + 4096u);
}

TEST(MusicAnalysisRun, ProgressStaysUnderTheScaleAndCancellationIsReported) {
    testing::TempDir dir;
    const auto music = testing::soxMusic(dir.path(), 120, 12);
    std::mutex lock;
    std::vector<double> values;
    Analyzer::analyze(music, false, 0.75, [&](double v) {
        // The lock keeps the list intact even if progress arrives from more than one thread.
        std::lock_guard guard(lock);
        values.push_back(v);
    });
    ASSERT_FALSE(values.empty());
    EXPECT_DOUBLE_EQ(values.back(), 0.75);
    for (double v : values) EXPECT_LE(v, 0.75 + 1e-12);
    // Without precise, 0.9 goes straight to the end.
    ASSERT_GE(values.size(), 2u);
    EXPECT_DOUBLE_EQ(values[values.size() - 2], 0.9 * 0.75);

    std::stop_source stop;
    std::atomic<bool> stopped{false};
    try {
        Analyzer::analyze(music, false, 1.0, [&](double v) {
            // The stop comes from inside the progress callback, so it falls in the middle of the
            // run; the exchange lets it be requested once. analyze reports it as its own error
            // case, where hookEvidence lets a CancellationError out.
            if (v > 0.1 && !stopped.exchange(true)) stop.request_stop();
        }, stop.get_token());
        ADD_FAILURE() << "a stopped analysis finished";
    } catch (const ZizurOrerError& error) {
        EXPECT_EQ(error.errorCase(), ZizurOrerError::Case::cancelled);
    }
}

}  // namespace
}  // namespace tarvello
