#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "Tarvello/StackSum/StackSumDucking.h"

namespace tarvello {
namespace {

namespace D = StackSumDucking;

double toDB(float gain) { return 20 * std::log10(double(gain)); }

std::vector<float> tone(std::size_t frames, double level, std::size_t from = 0, std::size_t to = SIZE_MAX) {
    std::vector<float> out(frames);
    for (std::size_t f = from; f < std::min(frames, to); ++f)
        out[f] = float(level * std::sin(2 * M_PI * 440 * double(f) / 48000));
    return out;
}

double windowDB(const std::vector<float>& samples, std::size_t window) {
    double sum = 0;
    for (std::size_t f = window * 960; f < (window + 1) * 960; ++f) sum += double(samples[f]) * samples[f];
    return 10 * std::log10(sum / 960);
}

TEST(StackSumDucking, MusicDropsTwelveDecibelsOnlyWhereSpeechSpeaks) {
    const std::size_t frames = 48000 * 5;
    const std::vector<float> music = tone(frames, 0.5);
    // Speech from 1.0 s to 1.6 s, silence elsewhere.
    const std::vector<float> speech = tone(frames, 0.3, 48000, 76800);
    const std::vector<float> gains = D::gains({speech}, 1, std::int64_t(frames), 48000);
    ASSERT_EQ(gains.size(), frames / 960 + 2);
    std::vector<float> ducked = music;
    D::apply(ducked, 1, gains, 48000);

    for (std::size_t w = 0; w < 49; ++w) EXPECT_EQ(windowDB(ducked, w), windowDB(music, w)) << "window " << w;
    // Settled under speech: 12 dB down.
    for (std::size_t w = 65; w < 80; ++w) EXPECT_NEAR(windowDB(ducked, w) - windowDB(music, w), -12, 0.1) << w;
    // Held for 13 windows after the last speech window, then back up slowly.
    EXPECT_NEAR(toDB(gains[79 + 13]), -12, 0.1);
    EXPECT_GT(gains[79 + 15], gains[79 + 14]);
    EXPECT_NEAR(windowDB(ducked, 248) - windowDB(music, 248), 0, 0.1);
}

TEST(StackSumDucking, GainCurveRules) {
    // Silence anywhere: nothing ducks.
    EXPECT_EQ(D::gains(std::vector<double>(10, -120.0)), std::vector<float>(10, 1.0f));

    // One burst: a fast fall (−3.4 dB after the first window), a hold, a slow rise.
    std::vector<double> levels(40, -120.0);
    levels[5] = -20;
    const std::vector<float> burst = D::gains(levels);
    EXPECT_EQ(burst[4], 1.0f);
    EXPECT_NEAR(toDB(burst[5]), -12 * (1 - 0.7165313105737893), 1e-4);
    for (int w = 6; w <= 18; ++w) EXPECT_LT(burst[w], burst[w - 1]);
    const double held = toDB(burst[18]);
    EXPECT_NEAR(toDB(burst[19]), held * 0.9642895789647244, 1e-4);

    // The threshold sits 25 dB under the loudest 5 %, never under −60 dB.
    struct Case {
        double reference, quiet;
        bool quietDucks;
    };
    for (const Case& c : {Case{-10, -35, true}, Case{-10, -35.01, false}, Case{-50, -60, true},
                          Case{-50, -60.01, false}}) {
        std::vector<double> windows(100, -120.0);
        std::fill(windows.begin(), windows.begin() + 20, c.reference);
        windows[60] = c.quiet;
        const std::vector<float> g = D::gains(windows);
        EXPECT_EQ(g[60] < g[59], c.quietDucks) << c.reference << " " << c.quiet;
    }
}

TEST(StackSumDucking, EnvelopeKeepsTheLoudestTrackPerWindow) {
    // 48 kHz: 960 frames per window; 2000 frames give 2 + 2 windows.
    D::Envelope envelope(2, 2000, 48000);
    ASSERT_EQ(envelope.levelsDB.size(), 4u);
    const std::vector<float> quiet(2 * 1000, 0.1f);      // ends inside window 1
    const std::vector<float> loud(2 * 960, 0.5f);        // window 0 only
    const std::vector<float> tooLong(2 * 960 * 9, 0.01f);  // runs past the envelope
    envelope.add(std::span(quiet).first(700));
    envelope.add(std::span(quiet).subspan(700));
    envelope.finishTrack();
    envelope.add(loud);
    envelope.finishTrack();
    envelope.add(tooLong);
    envelope.finishTrack();
    EXPECT_NEAR(envelope.levelsDB[0], 20 * std::log10(0.5), 1e-6);
    EXPECT_NEAR(envelope.levelsDB[1], 20 * std::log10(0.1), 1e-6);  // the partial window's own RMS
    EXPECT_NEAR(envelope.levelsDB[3], 20 * std::log10(0.01), 1e-6);

    // apply interpolates between windows and never reads past the last gain.
    std::vector<float> samples(1500, 1.0f);
    D::apply(samples, 1, {1.0f, 0.5f}, 48000);
    EXPECT_EQ(samples[0], 1.0f);
    EXPECT_FLOAT_EQ(samples[480], 0.75f);
    EXPECT_FLOAT_EQ(samples[1499], 0.5f);
    std::vector<float> untouched(10, 1.0f);
    D::apply(untouched, 1, {}, 48000);
    D::apply(untouched, 0, {0.5f}, 48000);
    EXPECT_EQ(untouched, std::vector<float>(10, 1.0f));
}

}  // namespace
}  // namespace tarvello
