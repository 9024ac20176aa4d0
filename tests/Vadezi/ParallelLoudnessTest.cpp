#include "VadeziMixer/Engine/LoudnessAnalyzer.h"
#include "VadeziMixer/Engine/WorkerCrew.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <limits>
#include <stdexcept>

#include "SignalFixtures.h"

namespace tarvello {
namespace {

using testing::Programme;

struct Feed {
    LoudnessTruePeakPrecision precision = LoudnessTruePeakPrecision::standard;
    std::optional<std::vector<double>> weights;
    size_t chunkFrames = 8192;
};

LoudnessMeasurement measureParallel(const Programme& p, const Feed& feed, std::shared_ptr<WorkerCrew> crew) {
    Analyzer a(p.channels(), p.sampleRate(), feed.weights, feed.precision, std::move(crew));
    for (size_t f = 0; f < p.frames(); f += feed.chunkFrames) {
        const size_t n = std::min(feed.chunkFrames, p.frames() - f);
        a.process(p.samples.data() + f * p.channels(), n);
    }
    return a.finish();
}

// Bit for bit, not within a tolerance: the crew must not change one sum.
void expectIdentical(const LoudnessMeasurement& a, const LoudnessMeasurement& b) {
    EXPECT_EQ(std::memcmp(&a.integratedLUFS, &b.integratedLUFS, sizeof(double)), 0) << a.integratedLUFS << " " << b.integratedLUFS;
    EXPECT_EQ(std::memcmp(&a.truePeakDBTP, &b.truePeakDBTP, sizeof(double)), 0) << a.truePeakDBTP << " " << b.truePeakDBTP;
    EXPECT_EQ(std::memcmp(&a.rmsDBFS, &b.rmsDBFS, sizeof(double)), 0) << a.rmsDBFS << " " << b.rmsDBFS;
    EXPECT_EQ(std::memcmp(&a.samplePeakDBFS, &b.samplePeakDBFS, sizeof(double)), 0);
}

// Gated material with a late over, several batches long at every rate.
Programme mixed(int channels, double rate, double seconds, uint32_t seed) {
    Programme p(channels, rate);
    p.noise(seconds * 0.3, 0.05, seed).silence(seconds * 0.1).sineAll(seconds * 0.2, 997, -18)
        .noise(seconds * 0.2, 0.7, seed + 1).sineAll(seconds * 0.2, rate / 4.1, -6);
    return p;
}

TEST(ParallelLoudness, CrewMeasuresExactlyAsOneThreadOverRatesChannelsAndPrecisions) {
    struct Case {
        int channels;
        double rate;
        std::optional<std::vector<double>> weights;
    };
    const std::vector<Case> cases = {
        {1, 8000, {}},     {2, 32000, {}},  {2, 44100, {}}, {2, 48000, {}},
        {6, 48000, std::vector<double>{1, 1, 1, 0, 1.41, 1.41}}, {2, 88200, {}}, {3, 96000, {}}, {2, 192000, {}}};
    auto crew = std::make_shared<WorkerCrew>(4);
    uint32_t seed = 11;
    for (const auto& c : cases) {
        // An odd length, so that the last batch, block and 100 ms sum are partial.
        const Programme p = mixed(c.channels, c.rate, 2.4 + 1.0 / c.rate * 7, seed++);
        for (auto precision : {LoudnessTruePeakPrecision::standard, LoudnessTruePeakPrecision::high}) {
            SCOPED_TRACE(std::to_string(c.channels) + " ch @ " + std::to_string(c.rate) +
                         (precision == LoudnessTruePeakPrecision::high ? " high" : " standard"));
            const Feed feed{precision, c.weights, 8192};
            expectIdentical(measureParallel(p, feed, crew), measureParallel(p, feed, nullptr));
        }
    }
}

TEST(ParallelLoudness, FeedingPatternAndShortInputsGiveTheSameResultAsOneThread) {
    // Odd chunks straddle blocks, batches and true-peak stretches; the short
    // programmes end inside the first stretch or before the lead-in is full.
    const Programme reference = mixed(2, 48000, 4.0, 3);
    for (size_t chunk : {size_t{1}, size_t{77}, size_t{2047}, size_t{8193}, size_t{70001}, reference.frames()}) {
        SCOPED_TRACE(chunk);
        const Programme& p = reference;
        Feed feed;
        feed.chunkFrames = chunk;
        if (chunk == 1) {
            // One frame at a time is slow; a shorter programme shows the same.
            const Programme shortOne = mixed(2, 48000, 0.6, 4);
            expectIdentical(measureParallel(shortOne, feed, std::make_shared<WorkerCrew>(3)), measureParallel(shortOne, feed, nullptr));
            continue;
        }
        expectIdentical(measureParallel(p, feed, std::make_shared<WorkerCrew>(3)), measureParallel(p, feed, nullptr));
    }
    for (double seconds : {0.0, 1.0 / 48000, 100.0 / 48000, 0.39, 0.41}) {
        SCOPED_TRACE(seconds);
        Programme p(2, 48000);
        p.sineAll(seconds, 11000, -3);
        expectIdentical(measureParallel(p, {}, std::make_shared<WorkerCrew>(2)), measureParallel(p, {}, nullptr));
    }
}

// Several batches are measured at once while the next is fed; each channel's
// filters and 100 ms sums still pass from batch to batch in order, with a
// weightless LFE and with crews of every size.
TEST(ParallelLoudness, ManyBatchesInFlightKeepEveryChannelInOrder) {
    const Programme p = mixed(6, 48000, 11.3, 21);
    const std::vector<double> weights{1, 1, 1, 0, 1.41, 1.41};
    for (size_t chunk : {size_t{8192}, size_t{70001}}) {
        const Feed feed{LoudnessTruePeakPrecision::standard, weights, chunk};
        const LoudnessMeasurement alone = measureParallel(p, feed, nullptr);
        for (int threads : {2, 5}) {
            SCOPED_TRACE(std::to_string(chunk) + " frames, " + std::to_string(threads) + " threads");
            expectIdentical(measureParallel(p, feed, std::make_shared<WorkerCrew>(threads)), alone);
        }
    }
}

TEST(ParallelLoudness, BadSamplesSpoilTheMeasurementWithACrewToo) {
    auto crew = std::make_shared<WorkerCrew>(4);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    for (size_t at : {size_t{0}, size_t{70000}, size_t{150000}}) {
        SCOPED_TRACE(at);
        Programme p = mixed(2, 48000, 4, 9);
        p.samples[at * 2 + 1] = nan;
        EXPECT_THROW(measureParallel(p, {}, crew), LoudnessMeasurementError);
    }
    Analyzer a(2, 48000, std::nullopt, LoudnessTruePeakPrecision::standard, crew);
    const float torn[] = {0.1f, 0.2f, 0.3f};
    a.process(torn);
    EXPECT_THROW(a.finish(), LoudnessMeasurementError);
}

TEST(ParallelLoudness, AbandonedMeasurementAndCrewEndTheirThreads) {
    const Programme p = mixed(6, 48000, 6, 5);
    auto crew = std::make_shared<WorkerCrew>(4);
    EXPECT_EQ(crew->threads(), 4);
    {
        Analyzer a(6, 48000, std::nullopt, LoudnessTruePeakPrecision::high, crew);
        EXPECT_EQ(a.threads(), 4);
        a.process(p.samples);  // batches still measured when it goes
    }
    // The crew is usable after an analyzer left it in flight.
    Programme small = mixed(2, 48000, 1, 6);
    expectIdentical(measureParallel(small, {}, crew), measureParallel(small, {}, nullptr));
    EXPECT_EQ(crew.use_count(), 1);
    crew.reset();  // joins the helpers; a hang here is the failure
    EXPECT_EQ(Analyzer(2, 48000, std::nullopt, LoudnessTruePeakPrecision::standard, std::make_shared<WorkerCrew>(1))
                  .threads(),
              1);
}

TEST(WorkerCrew, RunsEveryPieceAndHandsBackTheFirstError) {
    for (int threads : {1, 3}) {
        SCOPED_TRACE(threads);
        WorkerCrew crew(threads);
        std::atomic<int> sum{0};
        WorkerCrew::Group group;
        for (int i = 1; i <= 100; ++i) crew.submit(group, [&sum, i] { sum += i; });
        crew.wait(group);
        EXPECT_EQ(sum, 5050);

        WorkerCrew::Group failing;
        crew.submit(failing, [] { throw std::runtime_error("piece failed"); });
        crew.submit(failing, [&sum] { sum += 1; });
        EXPECT_THROW(crew.wait(failing), std::runtime_error);
        EXPECT_EQ(sum, 5051);
        crew.wait(failing);  // the error is handed back once
    }
    EXPECT_EQ(WorkerCrew(0).threads(), 1);
}

}  // namespace
}  // namespace tarvello
