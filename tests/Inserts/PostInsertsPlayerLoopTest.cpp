#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "Media/DownmixFixtures.h"
#include "Platform/Localization/Localization.h"
#include "Tarvello/Inserts/InsertsRender.h"
#include "Tarvello/Inserts/PostInsertsPlayerSource.h"
#include "Tarvello/Media/Export/AudioExportError.h"
#include "support/MediaFixtures.h"
#include "support/NoteKeys.h"
#include "support/TempDir.h"

namespace tarvello {
namespace {

// Writes a 48 kHz file from a function of frame and channel. Samples are interleaved, all channels
// of one frame before the next frame, and the file is finished before its path is returned because
// callers open it straight away.
template <class Sample>
std::filesystem::path loopTestWav(const std::filesystem::path& path, std::int64_t frames, int channels, Sample sample) {
    InsertsOutputFile file(path, 48000, channels);
    std::vector<float> samples;
    for (std::int64_t i = 0; i < frames; ++i)
        for (int c = 0; c < channels; ++c) samples.push_back(sample(i, c));
    file.write(samples);
    file.finish();
    return path;
}

TEST(PostInsertsPlayerLoopRegion, EdgesSnapToQuietCrossings) {
    testing::TempDir dir;
    // Silence: every frame crosses, so the edges stay on their targets.
    InsertsInputFile silence(loopTestWav(dir / "silence.wav", 48000, 2, [](std::int64_t, int) { return 0.0f; }));
    // At 48 kHz the targets are frames 12000 and 36000, both whole, so exact equality can be
    // expected.
    const auto kept = PostInsertsPlayerLoopRegion::snap(0.25, 0.75, silence);
    EXPECT_DOUBLE_EQ(kept.start, 0.25);
    EXPECT_DOUBLE_EQ(kept.end, 0.75);

    // A sine: both edges land on a rising or falling zero crossing within 10 ms.
    const auto sine = [](std::int64_t i, int) { return float(0.5 * std::sin(2 * std::numbers::pi * 997 * double(i) / 48000 + 0.4)); };
    InsertsInputFile tone(loopTestWav(dir / "tone.wav", 48000, 1, sine));
    const auto snapped = PostInsertsPlayerLoopRegion::snap(0.2003, 0.7007, tone);
    for (double edge : {snapped.start, snapped.end}) {
        const auto frame = std::int64_t(std::llround(edge * 48000));
        // A crossing belongs to the first frame after the sign change, hence the comparison with
        // the frame before it. Near zero this sine moves about 0.065 per frame, so the 0.04 limit
        // on the next line also rejects crossings that land on a loud sample.
        EXPECT_TRUE((sine(frame - 1, 0) < 0) != (sine(frame, 0) < 0)) << frame;
        EXPECT_LT(std::abs(sine(frame, 0)), 0.04f);
    }
    EXPECT_NEAR(snapped.start, 0.2003, 0.01);
    EXPECT_NEAR(snapped.end, 0.7007, 0.01);

    // One crossing in the window wins over a quieter frame nearer the target.
    InsertsInputFile step(loopTestWav(dir / "step.wav", 48000, 1, [](std::int64_t i, int) {
        return i < 24200 ? 0.001f : -0.5f;
    }));
    // The frames around 24000 are at 0.001 but never change sign. Frame 24200 is at -0.5, yet it
    // is the only crossing and lies 200 frames, about 4 ms, from the target, so it is chosen.
    EXPECT_EQ(PostInsertsPlayerLoopRegion::quietestCrossing(step, 48000, 24000, 0, 48000), 24200);

    EXPECT_THROW(PostInsertsPlayerLoopRegion::snap(0.6, 0.5, tone), AudioExportError);
    EXPECT_THROW(PostInsertsPlayerLoopRegion::snap(0.5, 0.51, tone), AudioExportError);  // 480 frames, under 960
    // NaN compares false with everything, so a plain start-before-end test written the wrong way
    // round would let it through.
    EXPECT_THROW(PostInsertsPlayerLoopRegion::snap(NAN, 0.5, tone), AudioExportError);
    // Here the edges sit on the file's own limits. Snapping may only move them inwards, and the
    // region must keep at least 0.02 s, the 960 frames named above.
    const auto whole = PostInsertsPlayerLoopRegion::snap(0, 1.0, tone);
    EXPECT_GE(whole.start, 0.0);
    EXPECT_LE(whole.end, 1.0);
    EXPECT_GE(whole.end - whole.start, 0.02);
}

TEST(PostInsertsPlayerSourceWaveform, BinsHoldTheLargestMagnitudeOverAllChannels) {
    testing::TempDir dir;
    // Channel 1 is negative and twice as large as channel 0. Frame 100 holds 0.05 and -0.1, so its
    // peak of 0.1 proves that magnitudes are compared and the second channel is read.
    const auto small = loopTestWav(dir / "small.wav", 500, 2, [](std::int64_t i, int c) {
        if (i == 7) return std::nanf("");
        return c == 1 ? -float(i) / 1000 : float(i) / 2000;
    });
    const auto waveform = PostInsertsPlayerSourceWaveform::compute(small);
    // With fewer frames than the 1024 bins of a long file, each frame gets its own bin, which is
    // why an index below is also a frame number.
    ASSERT_EQ(waveform.peaks.size(), 500u);
    EXPECT_FLOAT_EQ(waveform.peaks[100], 0.1f);
    // Both channels are NaN in frame 7; the bin falls back to zero instead of passing NaN on.
    EXPECT_EQ(waveform.peaks[7], 0.0f);
    EXPECT_NEAR(waveform.duration, 500.0 / 48000, 1e-12);
    // 144000 frames over 1024 bins is 140.625 frames each, not a whole number. Checking the last
    // bin shows that the uneven division still reaches the end of the file.
    const auto large = loopTestWav(dir / "large.wav", 48000 * 3, 1, [](std::int64_t, int) { return 0.25f; });
    const auto big = PostInsertsPlayerSourceWaveform::compute(large);
    EXPECT_EQ(big.peaks.size(), 1024u);
    EXPECT_EQ(big.peaks.back(), 0.25f);
    std::stop_source stop;
    // The stop is requested before the call, so the outcome does not depend on timing: the
    // computation must throw rather than return a waveform.
    stop.request_stop();
    EXPECT_ANY_THROW(PostInsertsPlayerSourceWaveform::compute(large, stop.get_token()));
}

}  // namespace
}  // namespace tarvello


namespace tarvello {
namespace {

TEST(PostInsertsPlayerAuditionInput, StereoPassesThroughSurroundIsDownmixedIntoItsOwnFolder) {
    testing::TempDir dir;
    const auto stereo = dir / "stereo.wav";
    testing::writeSineWav(stereo, 48000, 2, 24000, -20.0, 997.0);
    // A lone stereo file is used where it lies, with no directory set. The absent directory is
    // what keeps cleanUp from deleting anything here.
    const auto plain = PostInsertsPlayerAuditionInput::prepare(stereo, {}, false, nullptr);
    EXPECT_EQ(plain.mainURL, stereo);
    EXPECT_FALSE(plain.directory);
    EXPECT_EQ(plain.channels, 2);
    EXPECT_DOUBLE_EQ(plain.duration, 0.5);
    plain.cleanUp();
    EXPECT_TRUE(std::filesystem::exists(stereo));  // the user's own file stays

    const auto surround = dir / "surround.wav";
    // Asserted, since everything after it needs the six-channel file.
    ASSERT_TRUE(testing::runFFmpeg({"-f", "lavfi", "-i", "sine=frequency=997:duration=0.5:sample_rate=48000", "-af",
                                    "pan=5.1|FL=c0|FR=c0|FC=c0|LFE=c0|BL=c0|BR=c0", "-c:a", "pcm_s24le", surround.string()}));
    const auto downmixed = PostInsertsPlayerAuditionInput::prepare(surround, {}, false, nullptr);
    ASSERT_TRUE(downmixed.directory);
    EXPECT_EQ(downmixed.mainURL, *downmixed.directory / "Main.wav");
    EXPECT_EQ(downmixed.channels, 2);
    EXPECT_NEAR(downmixed.duration, 0.5, 1e-3);
    // Cleaning up deletes the folder but leaves the directory field set, so the path can still be
    // checked afterwards.
    downmixed.cleanUp();
    EXPECT_FALSE(std::filesystem::exists(*downmixed.directory));

    bool handedOn = false;
    // Returning the earlier result keeps the callback free of real work; only the arguments it
    // receives matter.
    const auto stack = [&](const std::filesystem::path&, const std::vector<std::filesystem::path>& more, bool mainOnly,
                           std::stop_token) {
        handedOn = more.size() == 1 && mainOnly;
        return plain;
    };
    // A second file beside the main one sends the call through the chain, with the list and the
    // main-only flag unchanged.
    PostInsertsPlayerAuditionInput::prepare(stereo, {stereo}, true, stack);
    EXPECT_TRUE(handedOn);
    testing::writeText(dir / "empty.wav", "");
    EXPECT_ANY_THROW(PostInsertsPlayerAuditionInput::prepare(dir / "empty.wav", {}, false, nullptr));
}

// A file the drop refuses is refused for the player in the drop's words
// naming it, as the main track or beside it, before any chain hears it; the
// good files beside them are prepared.
TEST(PostInsertsPlayerAuditionInput, AFileTheDropRefusesIsRefusedInItsWords) {
    setLanguageOverride("en");
    testing::TempDir dir;
    const auto sources = testing::writeRefusedSources(dir.path());
    const auto good = sources.good.front();
    bool handedOn = false;
    // Preparing the main file alone, without a chain, keeps this callback from calling itself. It
    // records any call, so one that comes before the refusal shows up after the loop.
    const auto stack = [&](const std::filesystem::path& main, const std::vector<std::filesystem::path>&, bool,
                           std::stop_token stop) {
        handedOn = true;
        return PostInsertsPlayerAuditionInput::prepare(main, {}, false, nullptr, stop);
    };
    for (const auto& [source, key] : sources.refused)
        for (const bool beside : {false, true}) {
            SCOPED_TRACE(source.filename().string() + (beside ? " beside the main track" : " as the main track"));
            try {
                if (beside)
                    PostInsertsPlayerAuditionInput::prepare(good, {source}, false, stack);
                else
                    PostInsertsPlayerAuditionInput::prepare(source, {}, false, stack);
                // Reached only if no exception was thrown. Without it, an accepted bad file would
                // pass unnoticed.
                ADD_FAILURE() << "prepared";
            } catch (const AudioExportError& e) {
                EXPECT_TRUE(testing::isTextOf(e.failedText(), key)) << e.failedText();
                EXPECT_NE(e.failedText().find(source.filename().string()), std::string::npos) << e.failedText();
            }
        }
    EXPECT_FALSE(handedOn);
    // Each good file is also prepared alone, so a check that refused everything could not pass.
    for (const auto& source : sources.good) {
        SCOPED_TRACE(source.filename().string());
        const auto input = PostInsertsPlayerAuditionInput::prepare(source, {}, false, nullptr);
        EXPECT_EQ(input.channels, 2);
        input.cleanUp();
    }
    setLanguageOverride("");
}

}  // namespace
}  // namespace tarvello
