/*
 * Runs the loudness measurement and the gain trials with one thread and with helper threads, and
 * requires equal numbers from both. Further tests stop a measurement in flight, count the threads
 * and limiter slots a MeasurementCrew takes, and check how the thread budget follows the machine.
 * The last two tests install a FixedSystemInfo and put the previous one back at the end, because
 * that setting outlives a test.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "Media/LoudnessSupport.h"
#include "Platform/Errors/Cancellation.h"
#include "Tarvello/Media/Export/AudioExportError.h"
#include "Tarvello/Media/Loudness/GainBudget.h"
#include "Tarvello/Media/Loudness/LoudnessAnalyzer.h"
#include "Tarvello/Media/Loudness/MeasurementCrew.h"
#include "Platform/System/SystemInfo.h"
#include "support/TempDir.h"
#include "support/ThreadCount.h"

namespace tarvello {
namespace {

namespace LA = LoudnessAnalyzer;
using testing::FixtureRecipe;

TEST(ParallelFileLoudness, FilesMeasureAlikeWithOneThreadAndWithHelpers) {
    testing::TempDir dir;
    struct Case {
        const char* name;
        const char* codec;
        int rate;
        int channels;
        std::optional<LA::TimeRange> range;
    };
    // Direct reads (small WAV), reader at the analysis rate, converted rates, a range.
    const Case cases[] = {
        {"direct.wav", "pcm_s24le", 48000, 2, {}},     {"a.flac", "flac", 44100, 2, {}},
        {"low.flac", "flac", 32000, 1, {}},            {"high.flac", "flac", 96000, 2, {}},
        {"odd.flac", "flac", 88200, 3, {}},            {"surround.flac", "flac", 48000, 6, {}},
        {"range.flac", "flac", 48000, 2, LA::TimeRange{0.7, 2.1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FixtureRecipe spec;
        spec.audioCodec = c.codec;
        spec.sampleRate = c.rate;
        spec.channels = c.channels;
        // Three seconds and 101 frames more, so the length is no whole number of seconds: at 48000
        // Hz that is 144101 frames.
        spec.frames = c.rate * 3 + 101;
        const auto file = dir / c.name;
        testing::makeMediaFixture(file, spec);
        const auto one = LA::measureFile(file, c.range, {}, {}, {1, nullptr});
        const auto many = LA::measureFile(file, c.range, {}, {}, {4, nullptr});
        // Plain equality with no tolerance for rounding, so splitting the work may not change even
        // the last digit of a sum.
        EXPECT_EQ(one, many);
        // Two equal results prove little if both found only silence. -70 LUFS is the absolute gate
        // of the loudness standard, so the fixture must measure above it.
        EXPECT_GT(one.integratedLUFS, -70.0);
    }
}

TEST(ParallelFileLoudness, GainBudgetTrialsAreTheSameWithHelpers) {
    testing::TempDir dir;
    FixtureRecipe spec;
    spec.audioCodec = "flac";
    spec.sampleRate = 96000;
    spec.channels = 2;
    spec.frames = 96000 * 3;
    const auto file = dir / "trial.flac";
    testing::makeMediaFixture(file, spec);
    const LA::MeasurementCrew helpers({4, nullptr});
    const auto anlauf = LA::loadAnlauf(file);
    ASSERT_TRUE(anlauf);
    const auto format = LA::sourceFormat(anlauf->track);
    auto equal = [](const LA::TrialResult& a, const LA::TrialResult& b) {
        EXPECT_EQ(a.integratedLUFS, b.integratedLUFS);
        EXPECT_EQ(a.truePeakDBTP, b.truePeakDBTP);
        EXPECT_EQ(a.gainReductionDB, b.gainReductionDB);
    };
    // Read again per trial, at the source's rate and converted.
    for (double rate : {96000.0, 48000.0}) {
        SCOPED_TRACE(rate);
        equal(LA::renderTrackTrial(file, rate, format, std::nullopt, -1, 12, 0, 3, {}, {}),
              LA::renderTrackTrial(file, rate, format, std::nullopt, -1, 12, 0, 3, {}, {}, helpers.crew()));
    }
    const auto source = LA::loadSamples(file, std::nullopt);
    ASSERT_TRUE(source);
    const auto limited = LA::renderTrial(source->samples, 2, std::nullopt, source->sampleRate, 12, -1, 1, 1, {});
    // A trial without gain reduction would leave the limiting untested, so the result without
    // helpers must show some before the two are compared.
    EXPECT_GT(limited.gainReductionDB, 0.0);
    equal(limited, LA::renderTrial(source->samples, 2, std::nullopt, source->sampleRate, 12, -1, 1, 1, {},
                                   helpers.crew()));
}

TEST(ParallelFileLoudness, CancelledInFlightReturnsPromptlyWithEveryHelperEnded) {
    testing::TempDir dir;
    FixtureRecipe spec;
    spec.audioCodec = "flac";
    spec.sampleRate = 48000;
    spec.channels = 6;
    spec.frames = 48000 * 40;
    const auto file = dir / "long.flac";
    testing::makeMediaFixture(file, spec);
    LA::measureFile(dir / "long.flac", LA::TimeRange{0, 1});  // the media lanes exist from here on
    // The baseline is taken after the short measurement above, so threads that stay alive between
    // measurements are not mistaken for helpers left behind.
    const std::size_t before = testing::settledThreadCount(std::chrono::milliseconds(200));

    std::stop_source stop;
    std::chrono::steady_clock::time_point stopped;
    const auto progress = [&](double p) {
        // Requests the stop once, at the first report above 0.2. Later reports may still arrive,
        // and without the stop_requested check they would move the time stamp forward and hide a
        // slow reaction.
        if (p > 0.2 && !stop.stop_requested()) {
            stopped = std::chrono::steady_clock::now();
            stop.request_stop();
        }
    };
    bool cancelled = false;
    // Cancellation may surface as either type. An AudioExportError of another case leaves
    // cancelled false and fails the expectation below.
    try {
        LA::measureFile(file, std::nullopt, stop.get_token(), progress, {4, nullptr});
    } catch (const AudioExportError& e) {
        cancelled = e.errorCase() == AudioExportError::Case::cancelled;
    } catch (const CancellationError&) {
        cancelled = true;
    }
    EXPECT_TRUE(cancelled);
    EXPECT_LT(std::chrono::steady_clock::now() - stopped, std::chrono::seconds(2));
    EXPECT_EQ(testing::settledThreadCount(std::chrono::seconds(1), before), before);
}

TEST(ParallelFileLoudness, HelpersStayWithinTheBudgetAndTheLimitersFreeSlots) {
    // The expected threads include the calling one, and only helpers take limiter slots. A budget
    // of 3 with one slot gives the caller and one helper, so 2; with both of two slots held
    // elsewhere it gives 1. A budget of 0 still leaves the caller.
    struct Case {
        std::int64_t allowed;
        std::int64_t limiterWidth;
        std::int64_t heldElsewhere;
        int threads;
    };
    const Case cases[] = {{1, 4, 0, 1}, {0, 4, 0, 1}, {3, 4, 0, 3}, {3, 1, 0, 2}, {3, 2, 2, 1}};
    // Enough processors that only the budget and the limiter count.
    const auto machine = std::make_shared<FixedSystemInfo>();
    machine->processors = 8;
    const auto previous = setSystemInfo(machine);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.allowed * 100 + c.limiterWidth * 10 + c.heldElsewhere);
        TaskLimiter limiter(c.limiterWidth);
        for (std::int64_t i = 0; i < c.heldElsewhere; ++i) ASSERT_TRUE(limiter.acquire());
        {
            // The inner block ends the crew's life before the last check, since its slots are
            // given back when it is destroyed.
            const LA::MeasurementCrew helpers({c.allowed, &limiter});
            EXPECT_EQ(helpers.threads(), c.threads);
            EXPECT_EQ(limiter.running(), c.heldElsewhere + c.threads - 1);
        }
        EXPECT_EQ(limiter.running(), c.heldElsewhere);
    }
    setSystemInfo(previous);
}

// Every measurement of the program takes the active processors, narrowed
// under system pressure as every width is.
TEST(ParallelFileLoudness, ProcessorBudgetFollowsTheProcessorsAndThePressure) {
    const auto machine = std::make_shared<FixedSystemInfo>();
    const auto previous = setSystemInfo(machine);
    struct Case {
        std::int64_t processors;
        ThermalState thermal;
        bool lowPower;
        std::int64_t allowed;
    };
    // Serious heat and low power halve the processors, rounding up, so 7 becomes 4; critical heat
    // leaves one. Zero reported processors still give one thread.
    const Case cases[] = {{8, ThermalState::nominal, false, 8}, {7, ThermalState::serious, false, 4},
                          {8, ThermalState::nominal, true, 4},  {8, ThermalState::critical, false, 1},
                          {0, ThermalState::nominal, false, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.processors);
        // The installed object is changed in place, so processorBudget has to read the system info
        // anew on every call.
        machine->processors = c.processors;
        machine->thermal = c.thermal;
        machine->lowPower = c.lowPower;
        const LA::ThreadBudget budget = LA::processorBudget();
        EXPECT_EQ(budget.allowed, c.allowed);
        EXPECT_EQ(budget.limiter, nullptr);
    }
    setSystemInfo(previous);
}

}  // namespace
}  // namespace tarvello
