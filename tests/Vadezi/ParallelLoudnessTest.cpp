#include "VadeziMixer/Engine/LoudnessAnalyzer.h"
#include "VadeziMixer/Engine/WorkerCrew.h"

#include <gtest/gtest.h>

#include <thread>

#include <atomic>
#include <cmath>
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
        {6, 48000, std::vector<double>{1, 1, 1, 0, 1.41, 1.41}}, {2, 88200, {}}, {3, 96000, {}}, {2, 192000, {}},
        {2, 48000, std::vector<double>{0, 1}}, {3, 48000, std::vector<double>{1, 0, 1}}};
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

// Programmes whose overs sit early, late, across stretch and batch edges, on
// one channel of several and in the last samples, with the values the meter
// reads from them, so that a faster meter shows it reads the same to the bit.
struct Pinned {
    const char* name;
    Programme programme;
    std::optional<std::vector<double>> weights;
    LoudnessTruePeakPrecision precision;
    double integratedLUFS, truePeakDBTP, rmsDBFS, samplePeakDBFS;
};

std::vector<Pinned> pinnedProgrammes() {
    using P = LoudnessTruePeakPrecision;
    const double quarterPhase = M_PI / 4;  // a quarter-rate sine whose samples miss its crests
    Programme earlyOver(2, 48000);
    earlyOver.sine(0.05, 12000, {-1, -1}, quarterPhase).noise(3, 0.05, 31).sineAll(2, 997, -20).silence(0.7);
    Programme lateOver(2, 48000);
    lateOver.noise(1.2, 0.1, 32).sine(0.002, 12000, {-2, -3}, quarterPhase).noise(2, 0.02, 33);
    Programme edges(2, 44100);
    edges.noise(3.5, 0.04, 34);
    for (size_t at : {size_t{8190}, size_t{65536 - 3}, size_t{131071}})
        for (size_t k = 0; k < 6; ++k)
            edges.samples[(at + k) * 2 + (at % 2)] = static_cast<float>((k % 2 ? -0.6 : 0.6) + 0.001 * k);
    Programme oneChannel(6, 48000);
    oneChannel.sine(2, 440, {-30, -6, -30, -40, -30, -30}).noise(1, 0.01, 35)
        .sine(0.01, 12000, {-90, -90, -90, -90, -90, -0.5}, quarterPhase).sine(1, 997, {-20, -20, -20, -10, -25, -25});
    Programme lastSamples(1, 44100);
    lastSamples.noise(0.5, 0.05, 36).sine(0.0005, 11025, {-0.2}, quarterPhase);
    Programme impulse(2, 96000);
    impulse.silence(1.5);
    impulse.samples[96000 * 2 + 1] = 0.9f;
    impulse.samples[96001 * 2 + 1] = -0.9f;
    const std::vector<double> surround{1, 1, 1, 0, 1.41, 1.41};
    return {
        {"early over", earlyOver, {}, P::standard, -0x1.3f7b6325540cap+4, -0x1.b525a6c550b86p-1, -0x1.67f549cb892fap+4, -0x1.00a8c220c88f7p+2},
        {"early over, high", earlyOver, {}, P::high, -0x1.3f7b6325540cap+4, -0x1.b7b2fc13aadap-1, -0x1.67f549cb892fap+4, -0x1.00a8c220c88f7p+2},
        {"late over", lateOver, {}, P::standard, -0x1.2d5411386fa4bp+4, -0x1.d2598446912p+0, -0x1.c35f98ef08d11p+4, -0x1.40a8c064efd2cp+2},
        {"late over, high", lateOver, {}, P::high, -0x1.2d5411386fa4bp+4, -0x1.dd0252d97c948p+0, -0x1.c35f98ef08d11p+4, -0x1.40a8c064efd2cp+2},
        {"overs on edges", edges, {}, P::standard, -0x1.a747148abccedp+4, -0x1.db35c0e584326p+0, -0x1.04a5c8bc303cfp+5, -0x1.1845d28d516c7p+2},
        {"one loud channel of six", oneChannel, surround, P::standard, -0x1.6379912a3e12ap+3, -0x1.9b30c68d0726ap-2, -0x1.2a71e59d12717p+4, -0x1.c1517f48256f6p+1},
        {"over in the last samples", lastSamples, {}, P::standard, -0x1.ba8a694d478c1p+4, -0x1.2117c9bd154d4p-4, -0x1.cd46feff4fbabp+4, -0x1.9aeb1b533b20dp+1},
        {"impulse", impulse, {}, P::standard, -0x1.43588a1d941dfp+5, -0x1.cb19c988f1866p-3, -0x1.a3fd7dc4833f2p+5, -0x1.d48e8bd4ba442p-1},
        {"impulse, high", impulse, {}, P::high, -0x1.43588a1d941dfp+5, -0x1.316e5be63a55p-3, -0x1.a3fd7dc4833f2p+5, -0x1.d48e8bd4ba442p-1},
    };
}

TEST(ParallelLoudness, TestProgrammesReadTheirPinnedValuesAloneAndWithACrew) {
    auto crew = std::make_shared<WorkerCrew>(3);
    for (const auto& c : pinnedProgrammes()) {
        SCOPED_TRACE(c.name);
        const LoudnessMeasurement pinned{c.integratedLUFS, c.truePeakDBTP, c.rmsDBFS, c.samplePeakDBFS};
        expectIdentical(measureParallel(c.programme, {c.precision, c.weights, 4096}, nullptr), pinned);
        expectIdentical(measureParallel(c.programme, {c.precision, c.weights, 4096}, crew), pinned);
        // Other blocks sum the RMS in another order; everything else stays.
        const Feed odd{c.precision, c.weights, 70001};
        const LoudnessMeasurement alone = measureParallel(c.programme, odd, nullptr);
        expectIdentical(measureParallel(c.programme, odd, crew), alone);
        expectIdentical({alone.integratedLUFS, alone.truePeakDBTP, pinned.rmsDBFS, alone.samplePeakDBFS}, pinned);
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

// The high-precision meter reads whole pairs of its long blocks side by side:
// overs that straddle batches and the pieces cut from them, each higher than
// the one before, read as one pass over the stream does, so the state a batch
// leaves for the next carries every sample.
TEST(ParallelLoudness, HighPrecisionOversAcrossBatchEdgesReadAsOneThread) {
    Programme p(2, 48000);
    p.noise(12, 0.05, 51);
    double amplitude = 0.5;
    for (size_t at : {size_t{65536 - 7}, size_t{262144 - 5}, size_t{262144 + 65536 + 4093}, size_t{524288 - 9}}) {
        // A quarter-rate burst whose samples miss its crests by 3 dB.
        for (size_t k = 0; k < 16; ++k)
            p.samples[(at + k) * 2 + (at % 2)] = static_cast<float>(amplitude * std::sin(M_PI / 2 * k + M_PI / 4));
        amplitude += 0.08;
    }
    for (size_t chunk : {size_t{8192}, size_t{70001}}) {
        const Feed feed{LoudnessTruePeakPrecision::high, std::nullopt, chunk};
        const LoudnessMeasurement alone = measureParallel(p, feed, nullptr);
        EXPECT_GT(alone.truePeakDBTP, alone.samplePeakDBFS + 2.5);
        for (int threads : {2, 5}) {
            SCOPED_TRACE(std::to_string(chunk) + " frames, " + std::to_string(threads) + " threads");
            expectIdentical(measureParallel(p, feed, std::make_shared<WorkerCrew>(threads)), alone);
        }
    }
}

// Long enough for more batches than are measured at once: the owner waits for
// the oldest while later ones are filtered, and every channel's filter state
// and 100 ms sums still pass from batch to batch to the bit.
TEST(ParallelLoudness, ProgrammesOfManyBatchesMeasureAsOneThread) {
    struct Case {
        int channels;
        double seconds;
        std::optional<std::vector<double>> weights;
    };
    for (const auto& c : {Case{2, 31.7, {}}, Case{6, 23.1, std::vector<double>{1, 1, 1, 0, 1.41, 1.41}}}) {
        const Programme p = mixed(c.channels, 48000, c.seconds, 41);
        const Feed feed{LoudnessTruePeakPrecision::standard, c.weights, 8192};
        const LoudnessMeasurement alone = measureParallel(p, feed, nullptr);
        for (int threads : {3, 8}) {
            SCOPED_TRACE(std::to_string(c.channels) + " ch, " + std::to_string(threads) + " threads");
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

// Owners waiting at once, each for its own group, while pieces queue more
// pieces: every wait returns once its group, and only its group, is done.
TEST(WorkerCrew, OwnersWaitingTogetherSeeTheirOwnGroupsEnd) {
    for (int threads : {1, 2, 4}) {
        SCOPED_TRACE(threads);
        WorkerCrew crew(threads);
        constexpr int owners = 3;
        std::atomic<int> done[owners] = {};
        std::vector<std::thread> waiting;
        for (int o = 0; o < owners; ++o)
            waiting.emplace_back([&crew, &done, o] {
                WorkerCrew::Group group;
                for (int i = 0; i < 20; ++i)
                    crew.submit(group, [&crew, &group, &done, o] {
                        // Queued from inside a piece, into the group being waited for.
                        crew.submit(group, [&done, o] { ++done[o]; });
                        ++done[o];
                    });
                crew.wait(group);
                EXPECT_EQ(done[o].load(), 40);
            });
        for (auto& t : waiting) t.join();
    }
}

}  // namespace
}  // namespace tarvello
