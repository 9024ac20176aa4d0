/*
 * Runs AnalysisPCMOutput over generated WAV files and checks the length, times and values of the
 * samples it delivers, with and without a rate conversion. A test constructs an output, calls
 * start, then pulls chunks of interleaved floats with nextChunk until one comes back empty. Bad
 * settings throw from the constructor, while a wrong source rate and a cancellation surface only
 * in nextChunk.
 */
#include <cmath>

#include <gtest/gtest.h>

#include "Platform/Errors/Cancellation.h"
#include "Tarvello/Media/AnalysisPCMOutput.h"
#include "Tarvello/Media/Export/AudioExportError.h"
#include "support/MediaFixtures.h"
#include "support/TempDir.h"

namespace tarvello {
namespace {
using namespace tarvello::testing;

class AnalysisPCMOutputTest : public ::testing::Test {
protected:
    // The file name carries all three parameters, so files of different shapes made in one test do
    // not overwrite each other.
    std::filesystem::path wav(int rate, int channels, std::int64_t frames) {
        auto path = dir_ / ("s" + std::to_string(rate) + "_" + std::to_string(channels) + "_" + std::to_string(frames) + ".wav");
        writePCMWav(path, rate, channels, 16, rampSamples(frames, channels, 16));
        return path;
    }
    // The third setting, the channel layout, stays empty here; tests that need one write the
    // braces themselves.
    static AnalysisPCMOutput::OutputSettings settings(double rate, std::int64_t channels) {
        return {rate, channels, std::nullopt};
    }
    TempDir dir_;
};

void expectCannotCreateReader(const std::function<void()>& body) {
    try {
        body();
        // Reached only if the body returns without throwing. An exception of another type passes
        // the handler below and fails the test by itself.
        ADD_FAILURE() << "no error";
    } catch (const AudioExportError& error) {
        EXPECT_EQ(error.errorCase(), AudioExportError::Case::cannotCreateReader);
    }
}

TEST_F(AnalysisPCMOutputTest, ConvertedLengthFollowsTheSourceLength) {
    struct Case {
        std::int64_t sourceFrames, expected;
    };
    // The expected counts are the source length times the ratio 48000 / 44100 in double precision,
    // rounded up. 44101 frames give about 48001.09, hence 48002. For 44100 the rounded ratio puts
    // the product a hair above 48000, hence 48001; for 4410 it lands on 4800 exactly.
    for (const auto& c : {Case{4410, 4800}, Case{44100, 48001}, Case{44101, 48002}}) {
        AnalysisPCMOutput output(wav(44100, 2, c.sourceFrames), -1, settings(48000, 2), 8192, 44100);
        ASSERT_TRUE(output.isConverting());
        output.start();
        std::int64_t frames = 0;
        while (auto chunk = output.nextChunk()) {
            // The start time must equal the frames delivered so far over the output rate, so the
            // chunks join without gap or overlap.
            EXPECT_DOUBLE_EQ(chunk->startTime, static_cast<double>(frames) / 48000);
            ASSERT_EQ(chunk->samples.size() % 2, 0u);
            EXPECT_LE(chunk->samples.size(), 8192u * 2);
            frames += static_cast<std::int64_t>(chunk->samples.size() / 2);
        }
        EXPECT_EQ(frames, c.expected) << c.sourceFrames;
        // The end is lasting: further calls return nothing again and do not throw.
        EXPECT_FALSE(output.nextChunk());
        EXPECT_FALSE(output.nextChunk());
    }
}

TEST_F(AnalysisPCMOutputTest, ConvertedSamplesFollowTheSignalAtTheAnalysisRate) {
    // A 24-bit 1 kHz sine at -6 dBFS: after conversion every sample away from the
    // two ends must lie on the same sine sampled at the analysis rate.
    struct Case {
        int from, to;
    };
    const double amplitude = std::pow(10.0, -6.0 / 20.0);
    for (const Case& c : {Case{44100, 48000}, Case{48000, 44100}, Case{96000, 48000}}) {
        SCOPED_TRACE(std::to_string(c.from) + " -> " + std::to_string(c.to));
        // Half a second of sound at the source rate.
        std::vector<std::int32_t> samples(static_cast<std::size_t>(c.from) / 2);
        for (std::size_t i = 0; i < samples.size(); ++i)
            samples[i] = static_cast<std::int32_t>(
                std::lround(amplitude * 8388607.0 * std::sin(2 * M_PI * 1000.0 * static_cast<double>(i) / c.from)));
        const auto path = dir_ / ("sine" + std::to_string(c.from) + ".wav");
        writePCMWav(path, c.from, 1, 24, samples);
        AnalysisPCMOutput output(path, -1, settings(c.to, 1), 1000, c.from);
        ASSERT_TRUE(output.isConverting());
        output.start();
        std::vector<float> converted;
        while (auto chunk = output.nextChunk())
            converted.insert(converted.end(), chunk->samples.begin(), chunk->samples.end());
        // The same rounding up in double precision as in the length test, with the operations in
        // the same order. Multiplying before dividing could give one sample fewer.
        const double expected = std::ceil((double(c.to) / c.from) * double(samples.size()));
        ASSERT_EQ(converted.size(), static_cast<std::size_t>(expected));
        double worst = 0;
        // Leaves out 500 samples at each end. Adding to n, instead of subtracting from the
        // unsigned size, keeps the bound from wrapping on a short result.
        for (std::size_t n = 500; n + 500 < converted.size(); ++n) {
            const double ideal = amplitude * std::sin(2 * M_PI * 1000.0 * static_cast<double>(n) / c.to);
            worst = std::max(worst, std::abs(converted[n] - ideal));
        }
        EXPECT_LT(worst, 1e-4) << worst;
    }
}

TEST_F(AnalysisPCMOutputTest, SameRatePassesTheTrackThrough) {
    auto path = wav(48000, 1, 20000);
    AnalysisPCMOutput output(path, -1, settings(48000, 1), 8192, 48000);
    EXPECT_FALSE(output.isConverting());
    output.start();
    std::vector<float> all;
    // Starts below zero so that a first chunk at time 0 passes the strict comparison.
    double lastStart = -1;
    while (auto chunk = output.nextChunk()) {
        EXPECT_GT(chunk->startTime, lastStart);
        lastStart = chunk->startTime;
        all.insert(all.end(), chunk->samples.begin(), chunk->samples.end());
    }
    const auto expected = rampSamples(20000, 1, 16);
    ASSERT_EQ(all.size(), expected.size());
    // A 16-bit value over 32768 is exact in a float, so a track passed through must match bit for
    // bit, with no tolerance.
    for (std::size_t i = 0; i < all.size(); ++i) ASSERT_EQ(all[i], expected[i] / 32768.0f) << i;
}

TEST_F(AnalysisPCMOutputTest, MismatchesAndBadSettingsFail) {
    auto path = wav(44100, 2, 4410);
    // A wrong source rate is found at the first buffer.
    AnalysisPCMOutput wrongRate(path, -1, settings(44100, 2), 8192, 48000);
    // Neither the constructor nor start notices that the file is at 44100 Hz and not 48000; the
    // error comes with the first nextChunk.
    wrongRate.start();
    expectCannotCreateReader([&] { wrongRate.nextChunk(); });

    // From here to the missing file, each call changes one argument of a valid set, so the error
    // can be traced to it. None calls start: the constructor itself must throw.
    expectCannotCreateReader([&] { AnalysisPCMOutput(path, -1, {std::nullopt, 2, std::nullopt}, 8192, 44100); });
    expectCannotCreateReader([&] { AnalysisPCMOutput(path, -1, settings(48000, 0), 8192, 44100); });
    expectCannotCreateReader([&] { AnalysisPCMOutput(path, -1, settings(48000, 2), 0, 44100); });
    expectCannotCreateReader([&] { AnalysisPCMOutput(path, -1, settings(48000, 2), 8192, -1); });
    expectCannotCreateReader([&] { AnalysisPCMOutput(path, 5, settings(48000, 2), 8192, 44100); });
    expectCannotCreateReader([&] { AnalysisPCMOutput(dir_ / "missing.wav", -1, settings(48000, 2), 8192, 44100); });
    // A layout of another channel count matters only where a converter is built.
    expectCannotCreateReader([&] { AnalysisPCMOutput(path, -1, {48000.0, 2, 6}, 8192, 44100); });
    // Source and output rate are equal here, so the layout that failed above goes unused.
    EXPECT_NO_THROW(AnalysisPCMOutput(path, -1, {44100.0, 2, 6}, 8192, 44100));
    // Three channels at another rate need no layout entry.
    EXPECT_NO_THROW(AnalysisPCMOutput(wav(44100, 3, 100), -1, settings(48000, 3), 8192, 44100));
}

TEST_F(AnalysisPCMOutputTest, CancellationEndsTheNextCall) {
    const auto stop = std::make_unique<std::stop_source>();
    AnalysisPCMOutput output(wav(44100, 1, 44100), -1, settings(48000, 1), 1024, 44100, stop->get_token());
    output.start();
    // One chunk of at most 1024 frames leaves most of the second undelivered, so the next call
    // cannot end normally before it meets the stop.
    ASSERT_TRUE(output.nextChunk());
    stop->request_stop();
    EXPECT_THROW(output.nextChunk(), CancellationError);
}

}  // namespace
}  // namespace tarvello
