#include <gtest/gtest.h>

#include <fstream>

#include <sys/stat.h>

#include "support/MediaFixtures.h"
#include "support/TempDir.h"
#include "Platform/Media/PlanarSoundFile.h"
#include "VadeziMixer/Engine/VadeziAudioReader.h"
#include "VadeziMixer/Engine/VadeziMath.h"

namespace tarvello {
namespace {

using Case = VadeziUpmixError::Case;

void expectReadError(const std::filesystem::path& path, Case expected, std::int64_t number = 0) {
    const auto check = [&](const char* reader, const auto& call) {
        try {
            call();
            ADD_FAILURE() << reader << " accepted " << path.filename();
        } catch (const VadeziUpmixError& e) {
            EXPECT_EQ(e.errorCase(), expected) << reader << " " << path.filename() << ": " << e.localizationKey();
            if (expected == Case::sourceUnreadable) {
                EXPECT_EQ(e.text(), path.filename().string()) << reader;
            }
            if (expected == Case::notStereo) {
                EXPECT_EQ(e.number(), number) << reader;
            }
        }
    };
    check("read", [&] { VadeziAudioReader::read(path); });
    check("readBuffers", [&] { VadeziAudioReader::readBuffers(path, VadeziScratchAllocator::inMemory); });
    check("paged", [&] { VadeziPagedAudioSignal(path, 0); });
}

// Stereo fixtures through ffmpeg: a tone per channel.
std::filesystem::path makeSource(const testing::TempDir& dir, const std::string& name, const std::string& codec,
                                 int rate, std::int64_t frames, int channels = 2) {
    testing::FixtureRecipe recipe;
    recipe.audioCodec = codec;
    recipe.sampleRate = rate;
    recipe.frames = frames;
    recipe.channels = channels;
    const auto path = dir / name;
    testing::makeMediaFixture(path, recipe);
    return path;
}

TEST(VadeziAudioReader, FormatsAndRatesReadAlikeInEveryForm) {
    testing::TempDir dir;
    struct Row {
        std::string name, codec;
        int rate;
        std::optional<int> depth;
    };
    const std::vector<Row> rows{
        {"a.wav", "pcm_s16le", 8000, 16},    {"b.wav", "pcm_s24le", 44100, 24}, {"c.aif", "pcm_s16be", 48000, 16},
        {"d.flac", "flac", 96000, 24},       {"e.wav", "pcm_f32le", 384000, 32}, {"f.aif", "pcm_s24be", 44100, 24},
        {"g.flac", "flac", 44100, 24},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const std::int64_t frames = row.rate / 20 + 7;
        const auto path = makeSource(dir, row.name, row.codec, row.rate, frames);
        const auto whole = VadeziAudioReader::read(path);
        EXPECT_EQ(whole.sampleRate, 48000.0);
        EXPECT_EQ(whole.originalSampleRate, double(row.rate));
        EXPECT_EQ(whole.originalBitDepth, row.depth);
        EXPECT_EQ(whole.resampled, row.rate != 48000);
        const std::int64_t expected =
            row.rate == 48000 ? frames : VadeziResampler(row.rate, 48000).outputLength(frames);
        ASSERT_EQ(std::int64_t(whole.left.size()), expected);
        ASSERT_EQ(whole.right.size(), whole.left.size());
        EXPECT_GT(VadeziMath::peak(whole.left), 0.1);

        for (const auto& scratch : {VadeziScratchAllocator::inMemory, VadeziScratchAllocator::onDisk}) {
            const auto buffers = VadeziAudioReader::readBuffers(path, scratch);
            EXPECT_EQ(buffers.left->backing(), scratch.backing);
            EXPECT_EQ(buffers.leftView().toArray(), whole.left);
            EXPECT_EQ(buffers.rightView().toArray(), whole.right);
            EXPECT_EQ(buffers.reportMeta().originalBitDepth, row.depth);
            EXPECT_TRUE(buffers.reportMeta().left.empty());
        }
        const auto streaming = VadeziAudioReader::openStreaming(path);
        ASSERT_EQ(streaming.left->count, expected);
        EXPECT_EQ(streaming.resampled, whole.resampled);
        for (std::int64_t i = 0; i < expected; ++i) {
            ASSERT_EQ((*streaming.left)[i], whole.left[std::size_t(i)]) << i;
            ASSERT_EQ((*streaming.right)[i], whole.right[std::size_t(i)]) << i;
        }
        EXPECT_NO_THROW(streaming.throwIfReadFailed());
    }
}

// The stated length of MP3 holds the encoder's padding, that of raw AAC is
// guessed from the bit rate: the readers take what the decoder gives. MPEG-4
// states the length exactly, and reading ends there.
TEST(VadeziAudioReader, LossySourcesReadAsTheDecoderGivesThem) {
    testing::TempDir dir;
    const std::int64_t frames = 48000 * 2;
    for (const auto& [name, codec] : {std::pair{"lossy.mp3", "libmp3lame"}, std::pair{"lossy.aac", "aac"}, std::pair{"lossy.m4a", "aac"}}) {
        SCOPED_TRACE(name);
        const auto path = makeSource(dir, name, codec, 48000, frames);
        PlanarSoundFile file(path);
        PlanarSoundFile::Block block;
        std::int64_t delivered = 0;
        while (const std::int64_t got = file.read(65536, block)) delivered += got;
        EXPECT_EQ(delivered, file.length());
        // Delay and padding of either encoder stay within a few of its frames.
        EXPECT_NEAR(double(file.length()), double(frames), 3 * 1152.0);
        // Only MPEG-4 states the length.
        const bool stated = std::string(name) == "lossy.m4a";
        EXPECT_EQ(file.decodedLength().has_value(), !stated);

        const auto whole = VadeziAudioReader::read(path);
        ASSERT_EQ(std::int64_t(whole.left.size()), delivered);
        EXPECT_GT(VadeziMath::peak(whole.left), 0.1);
        const auto buffers = VadeziAudioReader::readBuffers(path, VadeziScratchAllocator::inMemory);
        EXPECT_EQ(buffers.leftView().toArray(), whole.left);
        const auto streaming = VadeziAudioReader::openStreaming(path);
        ASSERT_EQ(streaming.left->count, delivered);
        for (std::int64_t i = 0; i < delivered; i += 997) ASSERT_EQ((*streaming.right)[i], whole.right[std::size_t(i)]) << i;
        EXPECT_EQ((*streaming.left)[delivered - 1], whole.left.back());
        EXPECT_NO_THROW(streaming.throwIfReadFailed());
        // Another open reads alike only where no decode found the length.
        EXPECT_EQ(streaming.reopensAlike(), stated);
        if (!stated) continue;
        const auto again = streaming.reopened();
        ASSERT_EQ(again.left->count, delivered);
        for (std::int64_t i = 0; i < delivered; i += 1009) ASSERT_EQ((*again.left)[i], whole.left[std::size_t(i)]) << i;
        EXPECT_EQ((*again.right)[delivered - 1], whole.right.back());
    }
}

TEST(VadeziAudioReader, SamplesAreTheFilesOwn) {
    testing::TempDir dir;
    const auto samples = testing::rampSamples(3000, 2, 24);
    testing::writePCMWav(dir / "s24.wav", 48000, 2, 24, samples);
    const auto audio = VadeziAudioReader::read(dir / "s24.wav");
    EXPECT_FALSE(audio.resampled);
    ASSERT_EQ(audio.left.size(), 3000u);
    for (std::size_t f = 0; f < 3000; ++f) {
        ASSERT_EQ(audio.left[f], samples[2 * f] / 8388608.0);
        ASSERT_EQ(audio.right[f], samples[2 * f + 1] / 8388608.0);
    }

    testing::writePCMWav(dir / "s32.wav", 48000, 2, 32, {2147483647, -2147483647 - 1, 0, 1});
    const auto full = VadeziAudioReader::read(dir / "s32.wav");
    EXPECT_EQ(full.left[0], 1.0);
    EXPECT_LT(full.right[0], -1.0);
    EXPECT_GT(full.right[0], -1.000001);
    EXPECT_EQ(full.right[1], 1 / 2147483647.0);
    EXPECT_EQ(full.originalBitDepth, 32);
}

TEST(VadeziAudioReader, RefusalsNameTheFileOnly) {
    testing::TempDir dir;
    makeSource(dir, "mono.wav", "pcm_s16le", 48000, 480, 1);
    makeSource(dir, "six.wav", "pcm_s16le", 48000, 480, 6);
    expectReadError(dir / "mono.wav", Case::notStereo, 1);
    expectReadError(dir / "six.wav", Case::notStereo, 6);
    for (int rate : {7999, 384001}) {
        const auto path = dir / ("r" + std::to_string(rate) + ".wav");
        testing::writePCMWav(path, rate, 2, 16, testing::rampSamples(400, 2, 16));
        expectReadError(path, Case::sourceUnreadable);
    }
    testing::writePCMWav(dir / "empty.wav", 48000, 2, 16, {});
    expectReadError(dir / "empty.wav", Case::emptySource);
    // Cut before it is opened (an unfinished copy): the frames that are
    // there are the programme, in every reader alike.
    testing::writePCMWav(dir / "short.wav", 48000, 2, 16, testing::rampSamples(5000, 2, 16));
    std::filesystem::resize_file(dir / "short.wav", 44 + 4 * 1000);
    EXPECT_EQ(VadeziAudioReader::read(dir / "short.wav").left.size(), 1000u);
    EXPECT_EQ(VadeziPagedAudioSignal(dir / "short.wav", 0).count, 1000);
    testing::writeText(dir / "noise.wav", std::string(2000, 'x'));
    expectReadError(dir / "noise.wav", Case::sourceUnreadable);
    expectReadError(dir / "missing.wav", Case::sourceUnreadable);
    ASSERT_EQ(::mkfifo((dir / "pipe.wav").c_str(), 0600), 0);
    expectReadError(dir / "pipe.wav", Case::sourceUnreadable);

    // RF64 whose size record states 2^32 frames over a few hundred bytes.
    {
        std::ofstream out(dir / "lie.wav", std::ios::binary);
        auto u32 = [&](std::uint32_t v) { for (int i = 0; i < 4; ++i) out.put(char((v >> (8 * i)) & 0xff)); };
        auto u64 = [&](std::uint64_t v) { for (int i = 0; i < 8; ++i) out.put(char((v >> (8 * i)) & 0xff)); };
        auto u16 = [&](std::uint16_t v) { out.put(char(v & 0xff)); out.put(char(v >> 8)); };
        out.write("RF64", 4); u32(0xFFFFFFFF); out.write("WAVE", 4);
        out.write("ds64", 4); u32(28); u64(std::uint64_t(1) << 34); u64(std::uint64_t(1) << 34);
        u64(std::uint64_t(1) << 32); u32(0);
        out.write("fmt ", 4); u32(16); u16(1); u16(2); u32(48000); u32(192000); u16(4); u16(16);
        out.write("data", 4); u32(0xFFFFFFFF);
        for (int i = 0; i < 400; ++i) u16(std::uint16_t(i * 50));
    }
    {
        const PlanarSoundFile lie(dir / "lie.wav");
        EXPECT_EQ(lie.length(), std::int64_t{1} << 32);
        EXPECT_TRUE(lie.lengthExceedsFile());
    }
    expectReadError(dir / "lie.wav", Case::sourceUnreadable);
}

TEST(VadeziPagedAudioSignal, PagesHaloAndReadCount) {
    testing::TempDir dir;
    const auto path = makeSource(dir, "p.wav", "pcm_s16le", 44100, 300000);
    VadeziPagedAudioSignal left(path, 0);
    const auto whole = VadeziAudioReader::read(path);
    ASSERT_EQ(left.count, std::int64_t(whole.left.size()));
    // The last page is a short one; its last frame reads normally.
    EXPECT_EQ(left[left.count - 1], whole.left.back());
    EXPECT_EQ(left[0], whole.left[0]);
    left.gelesenQuellframes = 0;
    VadeziPagedAudioSignal inOrder(path, 0);
    for (std::int64_t i = 0; i < inOrder.count; ++i) ASSERT_EQ(inOrder[i], whole.left[std::size_t(i)]);
    // Three source pages of 131072: each after the first re-reads the 65 frames of its halo.
    EXPECT_EQ(inOrder.gelesenQuellframes, 300000 + 2 * 65);
    EXPECT_NO_THROW(inOrder.throwIfReadFailed());

    VadeziPagedAudioSignal::pageFramesOverrideForTesting = 100;
    const auto native = makeSource(dir, "n.wav", "pcm_s16le", 48000, 1000);
    VadeziPagedAudioSignal small(native, 1);
    const auto nativeWhole = VadeziAudioReader::read(native);
    for (std::int64_t i = 0; i < small.count; ++i) ASSERT_EQ(small[i], nativeWhole.right[std::size_t(i)]);
    // Source pages of 512 frames serve two output pages of 256 each.
    EXPECT_EQ(small.gelesenQuellframes, 1000);
    VadeziPagedAudioSignal fast(path, 0);
    (void)fast[fast.count - 1];  // the way back to the start seeks
    for (std::int64_t i = 0; i < 5000; ++i) ASSERT_EQ(fast[i], whole.left[std::size_t(i)]);
    VadeziPagedAudioSignal::pageFramesOverrideForTesting.reset();
}

TEST(VadeziPagedAudioSignal, CancellationStopsThePageFill) {
    testing::TempDir dir;
    const auto path = makeSource(dir, "c.wav", "pcm_s16le", 96000, 96000);
    int polls = 0;
    VadeziPagedAudioSignal signal(path, 0, [&] { return ++polls > 2; });
    const auto whole = VadeziAudioReader::read(path);
    EXPECT_EQ(signal[0], whole.left[0]);
    EXPECT_EQ(polls, 3);
    EXPECT_EQ(signal[2047], whole.left[2047]);
    for (std::int64_t i = 2048; i < signal.count; i += 101) ASSERT_EQ(signal[i], 0.0) << i;
    EXPECT_NO_THROW(signal.throwIfReadFailed());
}

TEST(VadeziPagedAudioSignal, FileCutAfterOpeningReadsZerosThenFails) {
    testing::TempDir dir;
    const auto path = dir / "cut.wav";
    testing::writePCMWav(path, 48000, 2, 16, testing::rampSamples(200000, 2, 16));
    const auto source = VadeziAudioReader::openStreaming(path);
    std::filesystem::resize_file(path, 44 + 4 * 70000);
    const auto& left = *source.left;
    for (std::int64_t i = 0; i < left.count; i += 1000) (void)left[i];
    EXPECT_EQ(left[left.count - 1], 0.0);
    EXPECT_EQ(left[140000], 0.0);
    EXPECT_NE(left[1000], 0.0);
    (void)(*source.right)[199999];
    for (const auto* reader : {source.left.get(), source.right.get()}) {
        try {
            reader->throwIfReadFailed();
            ADD_FAILURE() << "no failure recorded";
        } catch (const VadeziUpmixError& e) {
            EXPECT_EQ(e.errorCase(), Case::sourceUnreadable);
            EXPECT_EQ(e.text(), "cut.wav");
        }
    }
    EXPECT_THROW(source.throwIfReadFailed(), VadeziUpmixError);
}

}  // namespace
}  // namespace tarvello
