#include <cmath>

#include <gtest/gtest.h>

#include "MusicFixtures.h"
#include "Platform/Errors/Cancellation.h"
#include "Tarvello/Media/LocalIntelligence/ZizurOrerAnalysis.h"
#include "Tarvello/Media/LocalIntelligence/ZizurOrerAnalyzer.h"
#include "support/TempDir.h"

namespace tarvello {
namespace {

namespace Analyzer = ZizurOrerAnalyzer;
constexpr double gridFps = 93.75;

// Pulses of `height` every `every` frames from `first`, on top of what is there.
void addPulses(std::vector<float>& curve, int first, int every, float height) {
    for (std::size_t i = std::size_t(first); i < curve.size(); i += std::size_t(every)) curve[i] += height;
}

TEST(MusicBeatGrid, TempoSearchTakesTheLagOrItsOctave) {
    struct Case {
        const char* name;
        int pulse;       // the strong pulse
        int subPulse;    // 0 for none
        float subHeight;
        double expectedFrames;
    };
    const Case cases[] = {
        {"plain 140.6 BPM", 40, 0, 0, 40},
        // 80.4 BPM with strong half beats doubles the tempo.
        {"slow with half beats", 70, 35, 0.9f, 35},
        // 175.8 BPM whose every other beat is weak halves the tempo.
        {"fast, alternating", 64, 32, 0.5f, 64},
    };
    for (const auto& c : cases) {
        std::vector<float> onset(3000, 0.0f);
        addPulses(onset, 0, c.pulse, 1.0f);
        if (c.subPulse) addPulses(onset, c.subPulse, c.pulse, c.subHeight);
        const auto estimate = Analyzer::estimateBeatPeriod(onset, gridFps);
        EXPECT_NEAR(estimate.beatDuration * gridFps, c.expectedFrames, 1.0) << c.name;
        EXPECT_GT(estimate.confidence, 0.3) << c.name;
        EXPECT_LE(estimate.confidence, 1.0) << c.name;
    }
    // Too short for a lag of 31 frames: the fallback.
    std::vector<float> shortCurve(63, 0.0f);
    addPulses(shortCurve, 0, 10, 1);
    const auto fallback = Analyzer::estimateBeatPeriod(shortCurve, gridFps);
    EXPECT_EQ(fallback.beatDuration, 0.5);
    EXPECT_EQ(fallback.confidence, 0);
}

TEST(MusicBeatGrid, RefinementFindsTheFractionalPeriod) {
    // Pulses every 40.4 frames, laid down between frames.
    std::vector<float> onset(4000, 0.0f);
    for (double x = 3; x < 4000; x += 40.4) {
        const auto k = std::size_t(x);
        onset[k] += float(1 - (x - double(k)));
        if (k + 1 < onset.size()) onset[k + 1] += float(x - double(k));
    }
    EXPECT_NEAR(Analyzer::refinePeriod(onset, 40.0), 40.4, 0.01);
    EXPECT_EQ(Analyzer::refinePeriod(onset, 2.0), 2.0);
    EXPECT_EQ(Analyzer::refinePeriod(std::vector<float>(100, 0.0f), 30.0), 30.0);  // 100 ≤ 4 × 30
    // Phase: the pulses' offset, even when the coarse search starts past a period.
    EXPECT_NEAR(Analyzer::beatPhase(onset, 40.4), 3.0, 0.11);
    std::vector<float> late(400, 0.0f);
    addPulses(late, 19, 20, 1);
    EXPECT_NEAR(Analyzer::beatPhase(late, 20.0), 19.0, 1e-9);
}

TEST(MusicBeatGrid, DownbeatIsTheBeatWhereTheBassEnters) {
    std::vector<float> onset(2000, 0.0f), low(2000, 0.0f);
    addPulses(onset, 0, 40, 1);
    // The bass steps up on the third beat of every bar and decays.
    for (std::size_t i = 80; i < low.size(); i += 160)
        for (std::size_t j = i; j < std::min(low.size(), i + 100); ++j) low[j] = float(1.0 - double(j - i) / 100);
    EXPECT_EQ(Analyzer::downbeatBeat(onset, low, 40, 0), 2);
    // The bass counts on the onsets' scale whatever its power: an onset accent
    // on the first beat outweighs a bass step of raw power on the second.
    std::vector<float> accent(onset), loud(2000, 0.0f);
    addPulses(accent, 0, 160, 1.5f);
    for (std::size_t i = 40; i < loud.size(); i += 160) loud[i] = 0.4e4f;
    EXPECT_EQ(Analyzer::downbeatBeat(accent, loud, 40, 0), 0);
    // Nothing to tell the beats apart: the first.
    EXPECT_EQ(Analyzer::downbeatBeat(onset, std::vector<float>(2000, 0.0f), 40, 0), 0);
}

TEST(MusicBeatGrid, NoveltyRisesWhereTheMusicChanges) {
    EXPECT_EQ(Analyzer::noveltyCurve(std::vector<float>(750, 1), std::vector<float>(750, 0), std::vector<float>(750, 0),
                                     std::vector<float>(750, 0), gridFps),
              std::vector<float>(750, 0.0f));
    const std::size_t n = 3000;
    EXPECT_EQ(Analyzer::noveltyCurve(std::vector<float>(n, 5), std::vector<float>(n, 1), std::vector<float>(n, 2),
                                     std::vector<float>(n, 0.3f), gridFps),
              std::vector<float>(n, 0.0f));
    std::vector<float> energy(n, 1), low(n, 0.1f), mid(n, 0.5f), onset(n, 0.1f);
    for (std::size_t i = 1500; i < n; ++i) {
        energy[i] = 20;
        low[i] = 10;
        onset[i] = 0.6f;
    }
    const auto novelty = Analyzer::noveltyCurve(energy, low, mid, onset, gridFps);
    const auto peak = std::max_element(novelty.begin(), novelty.end()) - novelty.begin();
    EXPECT_EQ(*std::max_element(novelty.begin(), novelty.end()), 1.0f);
    EXPECT_NEAR(double(peak), 1500, 2);
    EXPECT_EQ(novelty[374], 0.0f);
    EXPECT_EQ(novelty[n - 375], 0.0f);
    EXPECT_GE(*std::min_element(novelty.begin(), novelty.end()), 0.0f);
}

// Done criterion of the analysis: sox kicks and chords at three tempi.
TEST(MusicBeatGrid, GeneratedMusicGivesItsTempoAndDownbeat) {
    testing::TempDir dir;
    struct Case {
        double bpm;
        int rate;
        int channels;
    };
    for (const Case c : {Case{90, 48000, 1}, Case{120, 44100, 2}, Case{128, 48000, 1}}) {
        const auto file = testing::soxMusic(dir.path(), c.bpm, 20, "music.wav", c.rate, c.channels);
        const auto analysis = Analyzer::analyze(file, false, 1.0, nullptr);
        EXPECT_NEAR(60 / analysis.beatDuration, c.bpm, 0.5) << c.bpm;
        EXPECT_DOUBLE_EQ(analysis.barDuration, 4 * analysis.beatDuration);
        // Bars start at 0: the grid's first downbeat sits on a bar line.
        const double bar = 4 * 60 / c.bpm;
        const double offset = std::remainder(analysis.firstDownbeat, bar);
        EXPECT_LT(std::abs(offset), 0.06) << c.bpm << " BPM, first downbeat " << analysis.firstDownbeat;
        EXPECT_GE(analysis.firstDownbeat, 0.0266);
        EXPECT_LE(analysis.firstDownbeat, analysis.barDuration + 0.027);
        EXPECT_GT(analysis.gridConfidence, 0.0) << c.bpm;
        EXPECT_NEAR(analysis.duration, 20, 0.01);
        const std::size_t frames = (std::size_t(std::llround(20 * 48000.0)) - 2048) / 512;
        EXPECT_NEAR(double(analysis.energy.size()), double(frames), 1);
        EXPECT_EQ(analysis.chroma.size(), 12 * analysis.energy.size());
        EXPECT_EQ(analysis.novelty.size(), analysis.energy.size());
    }
}

}  // namespace
}  // namespace tarvello
