/*
 * Makes noise from a seed as the mix, derives a picture's sound from it with a known shift, and
 * expects that shift back to the exact sample from a coarse guess. The first two tests call
 * correlationLag on samples in memory, where a positive lag means that the mix starts that many
 * samples into the picture's sound. The later ones write files and call refine, which takes and
 * returns seconds. Without a clear answer correlationLag gives nullopt, while refine hands back
 * the coarse offset; a requested stop throws instead.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "Platform/Errors/Cancellation.h"
#include "Tarvello/Matching/StartOffsetRefinement.h"
#include "support/MediaFixtures.h"
#include "support/TempDir.h"

namespace tarvello {
namespace {

namespace R = StartOffsetRefinement;
namespace fs = std::filesystem;

// Something like a programme: low-passed noise in bursts of changing level,
// with short pauses, deterministic per seed.
std::vector<float> programme(std::int64_t frames, unsigned seed) {
    std::mt19937 random(seed);
    std::normal_distribution<float> noise(0, 0.2f);
    std::uniform_real_distribution<float> level(0.1f, 1.0f);
    std::vector<float> out(static_cast<std::size_t>(frames));
    float smoothed = 0, gain = level(random);
    for (std::int64_t n = 0; n < frames; ++n) {
        // The gain is drawn anew every 4800 frames, a tenth of a second at 48000 Hz, and about one
        // block in seven is a pause.
        if (n % 4800 == 0) gain = (random() % 7 == 0) ? 0 : level(random);
        // The weights add up to 1, so the filter smooths without amplifying. It runs on through
        // pauses, since the gain is applied after it.
        smoothed = 0.6f * smoothed + 0.4f * noise(random);
        // The limit keeps writeMonoWav within 16 bits: 0.99 * 32767 rounds to 32439.
        out[static_cast<std::size_t>(n)] = std::clamp(gain * smoothed, -0.99f, 0.99f);
    }
    return out;
}

// `samples` must not be negative, as the cast would turn it into a huge size; a mix that starts
// early is made by trimming instead.
std::vector<float> delayedBy(const std::vector<float>& sound, std::int64_t samples) {
    std::vector<float> out(static_cast<std::size_t>(samples), 0.0f);
    out.insert(out.end(), sound.begin(), sound.end());
    return out;
}

void writeMonoWav(const fs::path& path, const std::vector<float>& sound) {
    std::vector<std::int32_t> samples;
    samples.reserve(sound.size());
    for (float v : sound) samples.push_back(static_cast<std::int32_t>(std::lround(v * 32767)));
    testing::writePCMWav(path, R::sampleRate, 1, 16, samples);
}

// A picture file whose sound is `wav` delayed by `delay` samples, as ffmpeg's adelay makes it.
void writeDelayedPicture(const fs::path& picture, const fs::path& wav, std::int64_t delay, double seconds) {
    // The S suffix makes adelay count samples rather than milliseconds. With -shortest the file
    // ends with the shorter stream: five seconds of sound delayed by 71040 samples last 6.48 s,
    // inside a picture of 7 s.
    ASSERT_TRUE(testing::runFFmpeg({"-f", "lavfi", "-i", "color=c=black:s=64x48:r=25:d=" + std::to_string(seconds),
                                    "-i", wav.string(), "-af", "adelay=" + std::to_string(delay) + "S:all=1", "-c:v",
                                    "mpeg4", "-c:a", "pcm_s16le", "-ar", "48000", "-ac", "2", "-shortest",
                                    picture.string()}));
}

TEST(StartOffsetRefinement, FindsTheSampleExactOffsetNearTheCoarseOne) {
    const auto mix = programme(6 * R::sampleRate, 7);
    const struct {
        std::int64_t lead;  // negative: the mix starts before the picture
        double coarseError;
    } cases[] = {{71040, 0.033}, {71040, -0.0329}, {40320, -0.033}, {40320, 0.012}, {0, 0.02}, {-24000, -0.03}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.lead);
        // A lead of -24000 drops the mix's first 24000 samples, so the picture's sound begins half
        // a second into the mix.
        const std::vector<float> picture =
            c.lead >= 0 ? delayedBy(mix, c.lead) : std::vector<float>(mix.begin() - c.lead, mix.end());
        // A lead of 71040 is 1.48 s; with an error of 0.033 s the guess is 72624, 1584 samples off
        // and well within the reach of 7200.
        const auto coarse = static_cast<std::int64_t>(std::llround((double(c.lead) / R::sampleRate + c.coarseError) *
                                                                   R::sampleRate));
        EXPECT_EQ(R::correlationLag(picture, mix, coarse, 7200), c.lead);
    }
}

TEST(StartOffsetRefinement, NoClearPeakGivesNoLag) {
    const std::int64_t frames = 4 * R::sampleRate;
    const auto mix = programme(frames, 3);
    std::vector<float> tone(static_cast<std::size_t>(frames + 48000));
    // At 500 Hz the tone repeats every 96 samples, so many lags within the reach fit equally well
    // and none may be picked.
    for (std::size_t n = 0; n < tone.size(); ++n) tone[n] = 0.5f * float(std::sin(2 * std::numbers::pi * 500 * n / 48000.0));
    const std::vector<float> silence(static_cast<std::size_t>(frames + 48000), 0.0f);
    const std::vector<float> mixTone(tone.begin(), tone.begin() + frames);

    EXPECT_EQ(R::correlationLag(programme(frames + 48000, 99), mix, 24000, 7200), std::nullopt) << "unrelated sound";
    EXPECT_EQ(R::correlationLag(silence, mix, 24000, 7200), std::nullopt) << "silent picture";
    EXPECT_EQ(R::correlationLag(delayedBy(mix, 24000), silence, 24000, 7200), std::nullopt) << "silent mix";
    EXPECT_EQ(R::correlationLag(tone, mixTone, 24000, 7200), std::nullopt) << "a repeating pattern";
    // The true lag lies just outside the reach: the best lag inside it is no answer.
    EXPECT_EQ(R::correlationLag(delayedBy(mix, 24000), mix, 24000 - 7300, 7200), std::nullopt) << "outside the reach";
    // These 100 samples fit perfectly at lag 24000, yet a match over so little sound must not
    // count.
    EXPECT_EQ(R::correlationLag(delayedBy(mix, 24000), std::vector<float>(mix.begin(), mix.begin() + 100), 24000, 7200),
              std::nullopt)
        << "too little sound";
}

TEST(StartOffsetRefinement, RefinesFromDecodedFiles) {
    testing::TempDir dir;
    const auto sound = programme(5 * R::sampleRate, 11);
    const fs::path mix = dir / "mix.wav";
    writeMonoWav(mix, sound);

    for (const std::int64_t delay : {std::int64_t{71040}, std::int64_t{40320}}) {
        SCOPED_TRACE(delay);
        const fs::path picture = dir / ("picture-" + std::to_string(delay) + ".mov");
        writeDelayedPicture(picture, mix, delay, 7.0);
        const double truth = double(delay) / R::sampleRate;
        // The zero error checks that an offset that is already right stays where it is.
        for (const double error : {0.033, -0.033, 0.0}) {
            const double refined = R::refine(picture, mix, truth + error);
            EXPECT_EQ(std::llround(refined * R::sampleRate), delay) << error;
        }
    }
}

TEST(StartOffsetRefinement, KeepsTheCoarseOffsetWithoutAnAnswer) {
    testing::TempDir dir;
    const fs::path mix = dir / "mix.wav", noise = dir / "noise.wav", silence = dir / "silence.wav";
    writeMonoWav(mix, programme(3 * R::sampleRate, 5));
    writeMonoWav(noise, programme(4 * R::sampleRate, 6));
    writeMonoWav(silence, std::vector<float>(4 * R::sampleRate, 0.0f));
    testing::writeText(dir / "broken.mov", "not a movie");
    const fs::path silentPicture = dir / "pictureOnly.mov";
    testing::makeMediaFixture(silentPicture, testing::pictureRecipe("mpeg4"));

    // At 48000 Hz this is 24590.4 samples, not a whole number, so the exact comparisons below
    // would also catch a fallback that rounds to a sample.
    const double coarse = 0.5123;
    EXPECT_EQ(R::refine(noise, mix, coarse), coarse) << "unrelated noise";
    EXPECT_EQ(R::refine(silence, mix, coarse), coarse) << "silence";
    EXPECT_EQ(R::refine(mix, silence, coarse), coarse) << "silent mix";
    EXPECT_EQ(R::refine(dir / "broken.mov", mix, coarse), coarse) << "unreadable picture";
    EXPECT_EQ(R::refine(silentPicture, mix, coarse), coarse) << "picture without sound";
    EXPECT_EQ(R::refine(dir / "missing.wav", mix, coarse), coarse) << "missing file";
}

TEST(StartOffsetRefinement, StopsWhenCancelled) {
    testing::TempDir dir;
    const fs::path mix = dir / "mix.wav";
    writeMonoWav(mix, programme(2 * R::sampleRate, 5));
    std::stop_source stop;
    // The stop is requested before the call, and both files are readable, so the exception can
    // come from nothing but the stop: it must not end in the coarse offset as failures do.
    stop.request_stop();
    EXPECT_THROW(R::refine(mix, mix, 0.0, stop.get_token()), CancellationError);
}

}  // namespace
}  // namespace tarvello
