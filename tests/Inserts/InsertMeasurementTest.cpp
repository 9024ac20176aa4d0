#include <gtest/gtest.h>

#include <cmath>
#include <future>
#include <numbers>

#include "Inserts/InsertsHostFixtures.h"
#include "Platform/Errors/Cancellation.h"
#include "Tarvello/Inserts/InsertComparison.h"
#include "Tarvello/Inserts/InsertComparisonMeasurement.h"
#include "Tarvello/Inserts/InsertsRender.h"
#include "Tarvello/Inserts/PostInsertsPlayerLimiter.h"
#include "Tarvello/Inserts/PostInsertsPlayerMetering.h"
#include "Tarvello/Media/Export/AudioExportError.h"
#include "support/MediaFixtures.h"
#include "support/TempDir.h"

namespace tarvello {
namespace {

using Measurement = InsertComparisonMeasurement;

TEST(PostInsertsPlayerLimiterUnit, LatencyArgumentsAndRenderStatuses) {
    EXPECT_EQ(PostInsertsPlayerLimiterUnit::latencyFramesFor(48000), 72);
    EXPECT_EQ(PostInsertsPlayerLimiterUnit::latencyFramesFor(44100), 66);
    EXPECT_EQ(PostInsertsPlayerLimiterUnit::latencyFramesFor(4000), 8);
    auto metering = std::make_shared<PostInsertsPlayerMetering>();
    auto unit = PostInsertsPlayerLimiterUnit::make(48000, 2, -1.0, 1.0f, metering);
    EXPECT_EQ(unit->latencyFrames(), 72);
    EXPECT_DOUBLE_EQ(unit->latencySeconds(), 72.0 / 48000);

    struct Bad {
        double rate;
        int channels;
        double ceiling;
        float trim;
    };
    for (const auto& bad : {Bad{48000, 0, -1, 1}, Bad{48000, 257, -1, 1}, Bad{0, 2, -1, 1},
                            Bad{48000, 2, INFINITY, 1}, Bad{48000, 2, -1, -0.5f}})
        EXPECT_THROW(PostInsertsPlayerLimiterUnit::make(bad.rate, bad.channels, bad.ceiling, bad.trim, nullptr),
                     AudioExportError);

    std::vector<float> left(4097, std::nanf("")), right(4097, INFINITY);
    std::array<float*, 2> both{left.data(), right.data()};
    std::array<float*, 1> one{left.data()};
    EXPECT_EQ(unit->render(both, 4097), PostInsertsPlayerLimiterUnit::tooManyFramesStatus);
    EXPECT_EQ(unit->render(one, 64), PostInsertsPlayerLimiterUnit::formatNotSupportedStatus);
    EXPECT_FALSE(metering->takeSnapshot().hasReductions);
    ASSERT_EQ(unit->render(both, 512), 0);
    for (int i = 0; i < 512; ++i) ASSERT_EQ(left[std::size_t(i)], 0.0f) << i;
    EXPECT_TRUE(metering->takeSnapshot().hasReductions);
}

TEST(PostInsertsPlayerLimiterUnit, KeepsTheTruePeakUnderTheCeilingAsFFmpegMeasuresIt) {
    testing::TempDir dir;
    auto unit = PostInsertsPlayerLimiterUnit::make(48000, 2, -1.0, 1.0f, nullptr);
    InsertsOutputFile file(dir / "limited.wav", 48000, 2);
    std::vector<std::vector<float>> block(2, std::vector<float>(512));
    std::vector<float> interleaved(1024);
    for (std::int64_t b = 0; b < 94; ++b) {  // 1 s of a 997 Hz tone at +3 dBFS, near its inter-sample peaks
        for (int i = 0; i < 512; ++i) {
            const double t = double(b * 512 + i) / 48000;
            block[0][std::size_t(i)] = float(1.41 * std::sin(2 * std::numbers::pi * 997 * t + 0.3));
            block[1][std::size_t(i)] = float(0.7 * std::sin(2 * std::numbers::pi * 3011 * t));
        }
        unit->process(block, 512);
        for (int i = 0; i < 512; ++i) {
            interleaved[std::size_t(2 * i)] = block[0][std::size_t(i)];
            interleaved[std::size_t(2 * i + 1)] = block[1][std::size_t(i)];
        }
        file.write(interleaved);
    }
    file.finish();
    const auto loudness = testing::ffmpegLoudness(dir / "limited.wav");
    ASSERT_TRUE(loudness);
    EXPECT_LE(loudness->truePeakDBTP, -1.0 + 0.05);  // ffmpeg prints one decimal
    EXPECT_GT(loudness->truePeakDBTP, -3.0);
}

TEST(InsertComparisonMeasurement, MatchingTakesTheQuieterLevelAndKeepsPeaksUnderZero) {
    struct Case {
        double la, pa, lb, pb;
        double aGain, bGain, peak;
    };
    for (const auto& c : {Case{-14, -1, -20, -6, -6, 0, -6}, Case{-20, 2, -18, -3, -2, -4, 0},
                          Case{-23, -3, -23, -2, 0, 0, -2}}) {
        const auto m = Measurement::match(c.la, c.pa, c.lb, c.pb, "A", "B");
        EXPECT_DOUBLE_EQ(m.aGainDB, c.aGain);
        EXPECT_DOUBLE_EQ(m.bGainDB, c.bGain);
        EXPECT_DOUBLE_EQ(m.peakAfterCorrection, c.peak);
        EXPECT_FLOAT_EQ(m.gains.at("A"), float(std::pow(10.0, c.aGain / 20)));
        EXPECT_FLOAT_EQ(m.gains.at("B"), float(std::pow(10.0, c.bGain / 20)));
    }
    try {
        Measurement::match(-INFINITY, 0, -20, 0, "A", "B");
        ADD_FAILURE();
    } catch (const Measurement::MeasurementError& e) {
        EXPECT_EQ(e.errorCase(), Measurement::MeasurementError::Case::silence);
    }
}

class InsertMeasurementWithPlugins : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new testing::TempDir;
        InsertsOutputFile file(*dir_ / "tone.wav", 48000, 1);
        std::vector<float> samples(96000);
        for (std::size_t i = 0; i < samples.size(); ++i)
            samples[i] = float(0.1 * std::sin(2 * std::numbers::pi * 997 * double(i) / 48000));
        file.write(samples);
        file.finish();
    }
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
    }
    static PostInsertsPlayerAuditionInput input() {
        PostInsertsPlayerAuditionInput in;
        in.mainURL = *dir_ / "tone.wav";
        in.duration = 2.0;
        in.sampleRate = 48000;
        in.channels = 1;
        return in;
    }
    static InsertsWorkspace workspace() {
        InsertsWorkspace w;
        w.a = testing::chainOf({});
        w.b = testing::chainOf({testing::pluginSlot(testing::fixturePluginURI("gain"), "Gain")});
        w.aID = "chain-a";
        w.bID = "chain-b";
        return w;
    }
    testing::PluginHostEnvironment environment_;
    static testing::TempDir* dir_;
};
testing::TempDir* InsertMeasurementWithPlugins::dir_ = nullptr;

TEST_F(InsertMeasurementWithPlugins, PassageChecksComeFirst) {
    auto noB = workspace();
    noB.b.reset();
    struct Case {
        InsertsWorkspace w;
        std::optional<PostInsertsPlayerLoopRegion> region;
        Measurement::MeasurementError::Case error;
    };
    for (const auto& c : {Case{noB, std::nullopt, Measurement::MeasurementError::Case::noChainB},
                          Case{workspace(), PostInsertsPlayerLoopRegion{0, 0.39}, Measurement::MeasurementError::Case::tooShort},
                          Case{workspace(), PostInsertsPlayerLoopRegion{-1, 0.3}, Measurement::MeasurementError::Case::tooShort}}) {
        try {
            Measurement::measure(c.w, input(), c.region, std::nullopt, std::nullopt, nullptr);
            ADD_FAILURE() << "measured";
        } catch (const Measurement::MeasurementError& e) {
            EXPECT_EQ(e.errorCase(), c.error);
        }
    }
}

TEST_F(InsertMeasurementWithPlugins, LoudnessOfBothChainsAgreesWithFFmpeg) {
    const auto reference = testing::ffmpegLoudness(input().mainURL);
    ASSERT_TRUE(reference);
    const auto m = Measurement::measure(workspace(), input(), std::nullopt, std::nullopt, std::nullopt, nullptr);
    EXPECT_NEAR(m.aLUFS, reference->integratedLUFS, 0.1);
    EXPECT_NEAR(m.bLUFS, reference->integratedLUFS + 20 * std::log10(0.5), 0.1);  // the fixture gain's 0.5
    EXPECT_NEAR(m.aGainDB, 20 * std::log10(0.5), 0.01);
    EXPECT_DOUBLE_EQ(m.bGainDB, 0.0);
    EXPECT_EQ(m.start, 0.0);
    EXPECT_EQ(m.end, 2.0);

    // A region through the limiter, measured while a player's clock plays.
    InsertComparisonClock::Settings settings;
    settings.endFrame = settings.sourceFrames = 96000;
    auto playerClock = std::make_shared<InsertComparisonClock>(settings);
    playerClock->playing = true;
    const auto looped = Measurement::measure(workspace(), input(), PostInsertsPlayerLoopRegion{0.5, 1.5}, std::nullopt,
                                             -1.0, playerClock);
    EXPECT_NEAR(looped.aLUFS, m.aLUFS, 0.1);
    EXPECT_GT(playerClock->preparationBudget->admissions.load(), 0u);

    std::stop_source stop;
    stop.request_stop();
    EXPECT_THROW(Measurement::measure(workspace(), input(), std::nullopt, std::nullopt, std::nullopt, nullptr,
                                      stop.get_token()),
                 CancellationError);
}

}  // namespace
}  // namespace tarvello
