/*
 * Checks how an audio buffer rearranges, mixes, resamples, loads and saves its samples, and how
 * the streaming writer builds a stem file. The early tests compare literal samples or sines with
 * results worked out by hand; the later ones create files in a temporary directory and read them
 * back through the loader or a separate probe. Writer checks depend on order: segments are
 * appended, the file is finished into its destination, and only then can it be read. Refusals are
 * compared by their logged text, so changing an error message breaks these tests.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>

#include "Tarvello/DudarEzedu/DudarEzeduAudioBuffer.h"
#include "Tarvello/DudarEzedu/DudarEzeduError.h"
#include "Tarvello/DudarEzedu/DudarEzeduStreamingStemWriter.h"
#include "support/MediaFixtures.h"
#include "support/TempDir.h"

namespace tarvello {
namespace {

namespace fs = std::filesystem;

DudarEzeduAudioBuffer buffer(std::vector<std::vector<float>> channels, double rate = 44100) {
    return DudarEzeduAudioBuffer{std::move(channels), rate};
}

// Only DudarEzeduError is turned into text; another exception type escapes and fails the test. The
// "no error" result makes a missing throw show up as a text mismatch.
std::string errorText(const std::function<void()>& f) {
    try {
        f();
    } catch (const DudarEzeduError& error) {
        return error.logDescription();
    }
    return "no error";
}

TEST(StemAudioBuffer, SignalOperations) {
    const auto abc = buffer({{1, 2, 3}});
    // A negative shift moves samples towards the front, and those pushed out wrap round to the
    // end.
    EXPECT_EQ(abc.rotated(-1).channels[0], (std::vector<float>{2, 3, 1}));
    // Shifts are taken modulo the length: 4 over three frames equals 1, so the last sample moves
    // to the front.
    EXPECT_EQ(abc.rotated(4).channels[0], (std::vector<float>{3, 1, 2}));
    // A start past the end gives an empty channel, not an error, and the channel itself remains.
    EXPECT_EQ(abc.sliceChannels(5, 2).channels[0], std::vector<float>{});
    // The negative start must be limited to the first frame; ten of the twelve frames come back.
    EXPECT_EQ(buffer({{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}}).sliceChannels(-5, 10).frameCount(), 10);
    // With a single channel there is nothing to exchange, so the swap must leave mono untouched.
    EXPECT_EQ(abc.augmented(DudarEzeduAugmentation::channelSwap, 0), abc);
    EXPECT_EQ(buffer({{1}, {2}}).augmented(DudarEzeduAugmentation::channelSwap, 0), buffer({{2}, {1}}));
    EXPECT_EQ(abc.augmented(DudarEzeduAugmentation::polarityInversion, 0).channels[0], (std::vector<float>{-1, -2, -3}));
    // The second argument is the shift in frames; the result equals rotating by 1, which is why
    // the shift can be undone without loss.
    EXPECT_EQ(abc.augmented(DudarEzeduAugmentation::halfChunkShift, 1).channels[0], (std::vector<float>{3, 1, 2}));
    // Samples missing from the shorter operand count as zero: 1-1, then 2 and 3 unchanged.
    EXPECT_EQ(abc.subtracting(buffer({{1}})).channels[0], (std::vector<float>{0, 2, 3}));
    // The weights apply only where both buffers have samples: 1*2+1*3=5 and 2*2+1*3=7. The third
    // sample has no partner and stays 3 rather than becoming 6.
    EXPECT_EQ(abc.blended(buffer({{1, 1}}), 2, 3).channels[0], (std::vector<float>{5, 7, 3}));
    EXPECT_EQ(abc.fitted(5).channels[0], (std::vector<float>{1, 2, 3, 0, 0}));
    // The peak is the largest magnitude over all channels, so -4 counts as 4, and channels of
    // unequal length are accepted.
    EXPECT_EQ(buffer({{1, -4}, {2}}).peak(), 4.0f);
    EXPECT_TRUE(buffer({{1, NAN}}).containsNonFinite());
    // Folded to mono, resampled and fitted to the source.
    const auto stereo = DudarEzeduAudioBuffer::zeros(2, 44100);
    // The arguments are channel count, frame count and rate. One second at 44100 becomes one
    // second at 48000, so the frame count grows with the rate.
    const auto conformed = stereo.conformed(1, 48000, 48000);
    EXPECT_EQ(conformed.channels.size(), 1u);
    EXPECT_EQ(conformed.frameCount(), 48000);
    EXPECT_EQ(conformed.sampleRate, 48000);
}

// A stem goes to the model rate and back: each channel keeps its own tone, in
// time, at its level; the mono fold is the mean of the two channels.
TEST(StemAudioBuffer, ResamplingKeepsEachChannelInTime) {
    const std::int64_t frames = 48000;
    auto tones = DudarEzeduAudioBuffer::zeros(2, frames, 48000);
    for (std::int64_t i = 0; i < frames; ++i) {
        // The channels differ in frequency, level and phase, so swapping, mixing or delaying them
        // would break the comparisons below.
        tones.channels[0][i] = 0.5f * std::sin(2.0 * M_PI * 440.0 * i / 48000.0);
        tones.channels[1][i] = 0.25f * std::sin(2.0 * M_PI * 3000.0 * i / 48000.0 + 1.0);
    }
    const auto model = tones.resampled(44100);
    EXPECT_EQ(model.sampleRate, 44100);
    EXPECT_EQ(model.frameCount(), 44100);
    // The first 2000 and last 2100 frames are skipped, as a resampling filter has input on only
    // one side near the ends. The prime step lands on varying phases of both tones.
    for (std::int64_t i = 2000; i < 42000; i += 997) {
        EXPECT_NEAR(model.channels[0][i], 0.5 * std::sin(2.0 * M_PI * 440.0 * i / 44100.0), 1e-3) << i;
        EXPECT_NEAR(model.channels[1][i], 0.25 * std::sin(2.0 * M_PI * 3000.0 * i / 44100.0 + 1.0), 1e-3) << i;
    }
    // Passing the original frame count makes the result as long as the source, so index i means
    // the same moment in both buffers.
    const auto back = model.conformed(2, frames, 48000);
    double worst = 0;
    for (std::size_t c = 0; c < 2; ++c)
        for (std::int64_t i = 2000; i < frames - 2000; ++i)
            worst = std::max(worst, double(std::abs(back.channels[c][i] - tones.channels[c][i])));
    EXPECT_LT(worst, 1e-3);

    // The means are (1+0)/2=0.5, (-0.5+0.5)/2=0 and (0.25+0.75)/2=0.5; the fourth frame is zero
    // padding. The rate does not change, so exact equality is possible.
    const auto mono = buffer({{1.0f, -0.5f, 0.25f}, {0.0f, 0.5f, 0.75f}}).conformed(1, 4, 44100);
    EXPECT_EQ(mono.channels, (std::vector<std::vector<float>>{{0.5f, 0.0f, 0.5f, 0.0f}}));
    EXPECT_EQ(errorText([] { buffer({{1, 2}}, 44100).resampled(1); }), "unsupported format: resampler unavailable");
}

struct SourceCase {
    const char* codec;
    int rate;
    int channels;
    std::int64_t frames;
    // The depth the loader is expected to report; it is optional to match the field it is compared
    // with.
    std::optional<std::int64_t> bitDepth;
    bool isFloat;
};

TEST(StemAudioBuffer, SourcesLoadIntoTheModelDomain) {
    testing::TempDir dir;
    for (const auto& c : {SourceCase{"pcm_s16le", 44100, 2, 30000, 16, false}, SourceCase{"pcm_s24le", 48000, 1, 33333, 24, false},
                          SourceCase{"pcm_f32le", 96000, 2, 50001, 32, true}, SourceCase{"pcm_s16le", 48000, 2, 24000, 16, false}}) {
        // Codec, rate and channel count form the name, and the range checks after the loop reopen
        // pcm_s16le44100-2.wav by it. Changing the pattern or dropping that case breaks them.
        const fs::path file = dir / (std::string(c.codec) + std::to_string(c.rate) + "-" + std::to_string(c.channels) + ".wav");
        testing::FixtureRecipe recipe;
        recipe.audioCodec = c.codec;
        recipe.sampleRate = c.rate;
        recipe.channels = c.channels;
        recipe.frames = c.frames;
        testing::makeMediaFixture(file, recipe);
        const auto [loaded, format] = DudarEzeduAudioBuffer::loadSource(file);
        // The length is rounded to the nearest frame: 33333 frames at 48000 give 30624.69, so
        // 30625 are expected.
        const auto expectedFrames = std::llround(static_cast<double>(c.frames) * 44100.0 / c.rate);
        EXPECT_EQ(loaded.channels.size(), 2u) << file;
        EXPECT_EQ(loaded.frameCount(), expectedFrames) << file;
        EXPECT_EQ(loaded.sampleRate, 44100.0);
        // The returned format describes the file as stored, while the buffer is already stereo at
        // 44100; modelFrameCount links the two.
        EXPECT_EQ(format.channelCount, c.channels);
        EXPECT_EQ(format.sampleRate, c.rate);
        EXPECT_EQ(format.frameCount, c.frames);
        EXPECT_EQ(format.bitDepth, c.bitDepth) << file;
        EXPECT_EQ(format.isFloat, c.isFloat) << file;
        EXPECT_EQ(format.modelFrameCount, expectedFrames);
        // Silence of the right length would pass the checks above, so some level is required too.
        EXPECT_GT(loaded.peak(), 0.01f);
        if (c.channels == 1) {
            EXPECT_EQ(loaded.channels[0], loaded.channels[1]);
        }
    }
    const fs::path stereo = dir / "pcm_s16le44100-2.wav";
    // The range is a start and an end, and an end past the file is cut to its length: 30000-100
    // leaves 29900 frames.
    const auto [range, rangeFormat] = DudarEzeduAudioBuffer::loadSource(stereo, std::pair<std::int64_t, std::int64_t>{100, 99999});
    EXPECT_EQ(rangeFormat.frameCount, 29900);
    for (auto bad : {std::pair<std::int64_t, std::int64_t>{10, 10}, {10, 5}, {0, -3}})
        EXPECT_EQ(errorText([&] { DudarEzeduAudioBuffer::loadSource(stereo, bad); }), "unsupported format: empty range");

    testing::FixtureRecipe six;
    six.channels = 6;
    testing::makeMediaFixture(dir / "six.wav", six);
    EXPECT_EQ(errorText([&] { DudarEzeduAudioBuffer::loadSource(dir / "six.wav"); }),
              "unsupported format: 6 channels — Dudar Ezedu verarbeitet Mono und Stereo");
    testing::writePCMWav(dir / "empty.wav", 44100, 6, 16, {});
    EXPECT_EQ(errorText([&] { DudarEzeduAudioBuffer::loadSource(dir / "empty.wav"); }), "unsupported format: empty audio");
    testing::writeText(dir / "text.wav", "not audio at all");
    // Only the prefix is compared, because the rest of the message depends on the cause of the
    // failure.
    EXPECT_EQ(errorText([&] { DudarEzeduAudioBuffer::loadSource(dir / "text.wav"); }).rfind("source unreadable: ", 0), 0u);
}

std::string probedFormat(const fs::path& file) {
    const auto probe = testing::probeMedia(file);
    return testing::streamField(probe, "audio", 0, "codec_name") + "/" + testing::streamField(probe, "audio", 0, "channels") +
           "/" + testing::streamField(probe, "audio", 0, "sample_rate");
}

TEST(StemAudioBuffer, StemsAreWrittenInTheSourceFormOrAsFloat) {
    testing::TempDir dir;
    // The last value is the length at the model rate: 1000*44100/48000 is 918.75, rounded to 919.
    // The 1000 source frames do not limit how much the writer accepts.
    DudarEzeduSourceFormat sixteen{48000, 2, 1000, 16, false, 919};
    auto segment = [](float level, std::int64_t frames) {
        DudarEzeduAudioBuffer b = DudarEzeduAudioBuffer::zeros(2, frames, 48000);
        // The sine starts again at zero in each segment and comes close to its full level within
        // 32 frames, so even the 100-frame segments below reach it.
        for (std::int64_t i = 0; i < frames; ++i) b.channels[0][i] = b.channels[1][i] = level * std::sin(0.05f * i);
        return b;
    };
    struct WriterCase {
        DudarEzeduSourceFormat format;
        float level;
        std::string expected;
    };
    DudarEzeduSourceFormat monoFloat{48000, 1, 1000, 32, true, 919};
    DudarEzeduSourceFormat int32{48000, 2, 1000, 32, false, 919};
    // A 16-bit source becomes 24-bit while the samples stay within full scale; at 1.01 integers
    // would clip, so the file is float. A float source stays float, and a 32-bit integer source
    // keeps its depth. The mono case also feeds two-channel segments into a one-channel file.
    for (const auto& c : {WriterCase{sixteen, 0.99f, "pcm_s24le/2/48000"}, WriterCase{sixteen, 1.01f, "pcm_f32le/2/48000"},
                          WriterCase{monoFloat, 0.5f, "pcm_f32le/1/48000"}, WriterCase{int32, 0.5f, "pcm_s32le/2/48000"}}) {
        const fs::path temporary = dir / "stem.tmp.wav", destination = dir / "stem.wav";
        // The destination already exists, so finishing must replace the older stem.
        testing::writeText(destination, "an older stem");
        DudarEzeduStreamingStemWriter writer(temporary, c.format);
        writer.append(segment(c.level, 300000));
        writer.append(segment(c.level, 700));
        EXPECT_EQ(writer.framesWritten(), 300700);
        writer.finish(destination);
        EXPECT_EQ(probedFormat(destination), c.expected);
        EXPECT_FALSE(fs::exists(temporary));
        EXPECT_EQ(errorText([&] { writer.append(segment(0.1f, 10)); }), "output validation failed: writer already finished");
        const auto [back, format] = DudarEzeduAudioBuffer::loadSource(destination);
        EXPECT_EQ(format.frameCount, 300700);
        EXPECT_NEAR(back.peak(), c.level, 0.02);
    }

    // A refused segment leaves nothing written; a failed move keeps the old stem.
    {
        DudarEzeduStreamingStemWriter writer(dir / "nan.tmp.wav", sixteen);
        auto bad = segment(0.5f, 100);
        // A single bad sample halfway through the second channel must refuse the whole segment, so
        // the check has to run before any frame is written or counted.
        bad.channels[1][50] = NAN;
        EXPECT_EQ(errorText([&] { writer.append(bad); }), "output validation failed: non-finite samples before PCM conversion");
        EXPECT_EQ(writer.framesWritten(), 0);
        fs::remove(dir / "nan.tmp.wav");
        testing::writeText(dir / "kept.wav", "the older stem");
        DudarEzeduSourceFormat floatSource = sixteen;
        floatSource.isFloat = true;
        DudarEzeduStreamingStemWriter moving(dir / "gone.tmp.wav", floatSource);
        moving.append(segment(0.5f, 100));
        // Removing the temporary file makes the final move fail, which must happen without first
        // deleting or emptying the destination.
        fs::remove(dir / "gone.tmp.wav");
        EXPECT_ANY_THROW(moving.finish(dir / "kept.wav"));
        std::ifstream kept(dir / "kept.wav");
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "the older stem");
    }

    // The one-shot writer follows the same rule.
    const auto whole = segment(0.5f, 4410);
    // The rate given here, not the buffer's own 48000, is the one the probe finds in the file.
    whole.write(dir / "whole16.wav", 44100, 16, false);
    EXPECT_EQ(probedFormat(dir / "whole16.wav"), "pcm_s24le/2/44100");
    // The float flag takes precedence over the requested 24 bits.
    whole.write(dir / "wholeFloat.wav", 44100, 24, true);
    EXPECT_EQ(probedFormat(dir / "wholeFloat.wav"), "pcm_f32le/2/44100");
    auto nan = whole;
    nan.channels[0][3] = INFINITY;
    EXPECT_EQ(errorText([&] { nan.write(dir / "refused.wav", 44100, 16, false); }),
              "output validation failed: non-finite samples before PCM conversion");
    // The samples are checked before the file is created, so a refusal leaves no empty file
    // behind.
    EXPECT_FALSE(fs::exists(dir / "refused.wav"));
}

}  // namespace
}  // namespace tarvello
