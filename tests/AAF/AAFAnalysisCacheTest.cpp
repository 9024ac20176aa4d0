#include <cmath>
#include <fstream>

#include <gtest/gtest.h>

#include "Platform/Media/SampleReader.h"
#include "Tarvello/AAF/Import/AAFAnalysisCache.h"
#include "Tarvello/AAF/Import/AAFEventSemanticProbe.h"
#include "support/MediaFixtures.h"
#include "support/TempDir.h"

namespace tarvello {
namespace {

namespace fs = std::filesystem;
namespace Features = LocalAudioFeatureExtractor;

// 24-bit stereo at `rate`: a chord on the left, noise on the right.
void writeStereo(const fs::path& path, int rate, std::int64_t frames) {
    std::vector<std::int32_t> samples;
    std::uint32_t state = 5;
    for (std::int64_t f = 0; f < frames; ++f) {
        const double t = double(f) / rate;
        samples.push_back(std::int32_t(2e6 * (std::sin(2 * M_PI * 330 * t) + 0.5 * std::sin(2 * M_PI * 2900 * t))));
        state = state * 1664525u + 1013904223u;
        samples.push_back(std::int32_t(state >> 9) - (1 << 22));
    }
    testing::writePCMWav(path, rate, 2, 24, samples);
}

// A window read and resampled on its own, as each event's analysis once did.
std::vector<float> ownWindow(const fs::path& path, std::optional<std::int64_t> channel, std::int64_t start,
                             std::int64_t count) {
    SampleReader reader(path);
    const auto mono = AAFEventSemanticProbe::readMono(reader, start, count, channel, {});
    return Features::resample(mono, Features::modelSampleRate, reader.sampleRate());
}

// Windows of stereo files at 48, 96 and 44.1 kHz, on either channel, their
// mean and channels out of range, at the start, across the blocks the media
// is kept in, one and two frames apart, shorter than the resampler's taps and
// over the end: each holds to the bit what it held read and resampled on its
// own, whichever window read the media first, while the media is resampled
// once for each kernel position (and 44.1 kHz a window at a time).
TEST(AAFAnalysisCache, WindowsAreWhatTheyWereOnTheirOwnWithTheMediaResampledOnce) {
    testing::TempDir dir;
    for (const int rate : {48000, 96000, 44100}) {
        SCOPED_TRACE(rate);
        const fs::path file = dir / ("stereo-" + std::to_string(rate) + ".wav");
        const std::int64_t length = std::int64_t(rate) * 4;
        writeStereo(file, rate, length);
        const std::optional<std::int64_t> channels[] = {0, 1, std::nullopt, -1, 2};
        const std::pair<std::int64_t, std::int64_t> windows[] = {
            {rate, rate},      {rate + 1, rate},     {rate + 2, rate / 3}, {0, 10},    {0, 300},
            {48000, 3 * rate}, {length - 100, rate}, {length - 1, 1},      {0, length}};
        AAFAnalysisCache cache;
        std::int64_t ownResampled = 0;
        for (const auto& channel : channels) {
            for (const auto& [start, count] : windows) {
                SCOPED_TRACE(std::to_string(channel.value_or(99)) + " " + std::to_string(start));
                const auto cut = cache.modelRateSamples(file, channel, start, count, {});
                EXPECT_EQ(cut.frames, std::min(count, length - start));
                const auto own = ownWindow(file, channel, start, count);
                EXPECT_EQ(cut.samples, own);
                ownResampled += std::int64_t(own.size());
            }
        }
        // Forty one-second windows more, a tenth of a second apart.
        for (int i = 0; i < 40; ++i) {
            cache.modelRateSamples(file, 0, i * rate / 10 + i % 3, rate, {});
            ownResampled += 32000;
        }
        // The five channels are three signals; each is resampled at most from three positions.
        const std::int64_t whole = 3 * 3 * (4 * 32000 + AAFAnalysisCache::blockSamples);
        if (rate != 44100) {
            EXPECT_LT(cache.samplesMade(), whole) << "of " << ownResampled;
        }
        EXPECT_TRUE(cache.modelRateSamples(file, 0, length, 10, {}).samples.empty());
        EXPECT_TRUE(cache.modelRateSamples(file, 0, -5, 10, {}).samples.empty());
    }
}

// A file whose header states more frames than it holds (a copy cut short):
// its windows end where its sound does, as a read of the file did.
TEST(AAFAnalysisCache, MediaCutShortEndsWhereItsSoundDoes) {
    testing::TempDir dir;
    const fs::path file = dir / "cut.wav";
    writeStereo(file, 48000, 48000 * 3);
    fs::resize_file(file, fs::file_size(file) - 48000 * 6);  // the last second
    AAFAnalysisCache cache;
    const auto stated = cache.media(file, {}).length;
    const auto cut = cache.modelRateSamples(file, 1, 48000 + 24000, stated, {});
    EXPECT_EQ(cut.frames, 24000) << "stated " << stated;
    EXPECT_EQ(cut.samples, ownWindow(file, 1, 48000 + 24000, stated));
    EXPECT_TRUE(cache.modelRateSamples(file, 1, 48000 * 2 + 100, 1000, {}).samples.empty());
}

// Under a small bound the blocks least recently asked for go, and a window
// read again is made anew, the same to the bit.
TEST(AAFAnalysisCache, TheKeptMediaStaysWithinItsBound) {
    testing::TempDir dir;
    const fs::path file = dir / "long.wav";
    writeStereo(file, 48000, 48000 * 12);
    const std::size_t bound = 6 * AAFAnalysisCache::blockSamples * sizeof(float);
    AAFAnalysisCache cache(bound);
    const auto first = cache.modelRateSamples(file, 0, 0, 48000, {});
    for (std::int64_t second = 1; second < 12; ++second) {
        cache.modelRateSamples(file, 0, second * 48000 + second % 3, 48000, {});
        EXPECT_LE(cache.sampleBytes(), bound) << second;
    }
    EXPECT_EQ(cache.modelRateSamples(file, 0, 0, 48000, {}).samples, first.samples);
    cache.releaseSamples();
    EXPECT_EQ(cache.sampleBytes(), 0u);
}

}  // namespace
}  // namespace tarvello
