#include <gtest/gtest.h>

#include <cmath>
#include <optional>

#include "Platform/Media/SampleReader.h"
#include "Tarvello/Media/MediaInspector.h"
#include "Tarvello/Media/WAVPCMInspector.h"
#include "Tarvello/Media/WavMetadata.h"
#include "Media/WavTestFixtures.h"
#include "support/MediaFixtures.h"
#include "support/TempDir.h"

namespace tarvello {
namespace {
using namespace tarvello::testing;

constexpr char wavPCMInspectorTestName[] = "a.wav";
using WavPCMInspectorTest = HeaderFixtureTest<WAVPCMInspector, wavPCMInspectorTestName>;

ByteVector prefix(ByteVector bytes, std::size_t n) {
    bytes.resize(n);
    return bytes;
}

ByteVector stereo16(const ByteVector& data) {
    return wavFile({riffChunk("fmt ", fmtBody(1, 2, 48000, 16)), riffChunk("data", data)});
}

TEST_F(WavPCMInspectorTest, ReadsPlainPCMHeader) {
    auto info = inspect(stereo16(pcm16({1, 2, 3, 4, 5, 6})));
    ASSERT_TRUE(info);
    EXPECT_EQ(info->sampleRate, 48000.0);
    EXPECT_EQ(info->channels, 2);
    EXPECT_EQ(info->bitDepth, 16);
    EXPECT_FALSE(info->isFloat);
    EXPECT_EQ(info->sampleFrames, 3u);
    EXPECT_EQ(info->dataOffset, 12u + 24u + 8u);
    EXPECT_EQ(info->dataByteCount, 12u);
}

TEST_F(WavPCMInspectorTest, ExtensionDecidesBeforeTheFileIsOpened) {
    const auto bytes = stereo16(pcm16({1, 2}));
    for (const char* name : {"a.WAV", "a.wave", "a.Bwf"}) EXPECT_TRUE(inspect(bytes, name)) << name;
    for (const char* name : {"a.aif", "a.rf64", "a"}) EXPECT_FALSE(inspect(bytes, name)) << name;
    EXPECT_FALSE(WAVPCMInspector::inspect(dir_ / "missing.wav"));
}

TEST_F(WavPCMInspectorTest, FormatCodes) {
    struct Case {
        const char* name;
        ByteVector fmt;
        std::optional<bool> isFloat;  // absent: refused
    };
    const Case cases[] = {
        {"pcm", fmtBody(1, 1, 48000, 16), false},
        {"float", fmtBody(3, 1, 48000, 32), true},
        {"extensible pcm", extensibleFmtBody(1, 1, 48000, 24), false},
        {"extensible float", extensibleFmtBody(3, 1, 48000, 32), true},
        {"extensible too short", prefix(extensibleFmtBody(1, 1, 48000, 16), 25), std::nullopt},
        {"adpcm", fmtBody(2, 1, 48000, 16), std::nullopt},
        {"64-bit float", fmtBody(3, 1, 48000, 64), std::nullopt},
        {"8-bit", fmtBody(1, 1, 48000, 8), false},
        {"12-bit", fmtBody(1, 1, 48000, 12), std::nullopt},
        {"20-bit", fmtBody(1, 1, 48000, 20), std::nullopt},
        {"33 channels", fmtBody(1, 33, 48000, 16), std::nullopt},
        {"0 Hz", fmtBody(1, 1, 0, 16), std::nullopt},
        {"384001 Hz", fmtBody(1, 1, 384001, 16), std::nullopt},
        {"384000 Hz", fmtBody(1, 1, 384000, 16), false},
        {"14-byte body", prefix(fmtBody(1, 1, 48000, 16), 14), std::nullopt},
        {"40-byte body", fmtBody(1, 1, 48000, 16, 24), false},
        {"100-byte body", fmtBody(1, 1, 48000, 16, 84), false},
    };
    for (const auto& c : cases) {
        auto info = inspect(wavFile({riffChunk("fmt ", c.fmt), riffChunk("data", ByteVector(64, 1))}));
        ASSERT_EQ(info.has_value(), c.isFloat.has_value()) << c.name;
        if (info) {
            EXPECT_EQ(info->isFloat, *c.isFloat) << c.name;
        }
    }
}

TEST_F(WavPCMInspectorTest, OddLayouts) {
    // An odd unknown chunk with its pad byte, then data before fmt.
    auto info = inspect(wavFile({riffChunk("abc ", {1, 2, 3}), riffChunk("data", pcm16({7, 8, 9})),
                                 riffChunk("fmt ", fmtBody(1, 1, 44100, 16))}));
    ASSERT_TRUE(info);
    EXPECT_EQ(info->sampleFrames, 3u);
    EXPECT_EQ(info->dataOffset, 12u + 12u + 8u);
    EXPECT_EQ(info->sampleRate, 44100.0);

    // The first fmt is the format, as the decoder reads it, before the data or
    // after it; non-ASCII ids are skipped like unknown ones.
    info = inspect(wavFile({riffChunk("fmt ", fmtBody(3, 2, 96000, 32)), riffChunk("\xff\xfe\xfd\xfc", {9}),
                            riffChunk("fmt ", fmtBody(1, 1, 8000, 16)), riffChunk("data", ByteVector(16))}));
    ASSERT_TRUE(info);
    EXPECT_TRUE(info->isFloat);
    EXPECT_EQ(info->sampleRate, 96000.0);
    EXPECT_EQ(info->sampleFrames, 2u);
    info = inspect(wavFile({riffChunk("fmt ", fmtBody(1, 2, 48000, 16)), riffChunk("data", ByteVector(16)),
                            riffChunk("fmt ", fmtBody(1, 1, 44100, 24))}));
    ASSERT_TRUE(info);
    EXPECT_EQ(info->sampleRate, 48000.0);
    EXPECT_EQ(info->channels, 2);
    EXPECT_EQ(info->bitDepth, 16);
    // A first format no direct read takes leaves the file to the decoder.
    EXPECT_FALSE(inspect(wavFile({riffChunk("fmt ", fmtBody(2, 1, 8000, 4)), riffChunk("fmt ", fmtBody(3, 2, 96000, 32)),
                                  riffChunk("data", ByteVector(16))})));

    // A fmt body of 100 bytes: only its first 64 are read, then the walk goes past all 100.
    info = inspect(wavFile({riffChunk("fmt ", fmtBody(1, 1, 48000, 8, 84)), riffChunk("data", {1})}));
    ASSERT_TRUE(info);
    EXPECT_EQ(info->dataOffset, 12u + 108u + 8u);
}

TEST_F(WavPCMInspectorTest, DataSizes) {
    EXPECT_FALSE(inspect(stereo16({})));
    EXPECT_FALSE(inspect(stereo16({1, 2, 3})));
    auto info = inspect(stereo16({1, 2, 3, 4, 5}));
    ASSERT_TRUE(info);
    EXPECT_EQ(info->sampleFrames, 1u);
    EXPECT_EQ(info->dataByteCount, 5u);
    // A data chunk claiming one byte more than the file holds.
    EXPECT_FALSE(inspect(wavFile({riffChunk("fmt ", fmtBody(1, 1, 48000, 16)),
                                  riffChunk("data", pcm16({1, 2}), false, 5)})));
    // Exactly to the end of the file, no pad byte.
    EXPECT_TRUE(inspect(wavFile({riffChunk("fmt ", fmtBody(1, 1, 48000, 8)), riffChunk("data", {1, 2, 3}, false)})));
}

// A cut copy: the header says how long it was, the file how much is left.
TEST_F(WavPCMInspectorTest, ACutCopySaysHowShortItIs) {
    using Shortfall = WAVPCMInspector::Shortfall;
    struct Case {
        const char* what;
        ByteVector bytes;
        std::optional<Shortfall> expected;
    };
    const ByteVector tenSeconds(2 * 8000 * 10, 0);
    // The 64-bit forms state the data size in their ds64 chunk.
    const auto ds64 = [](std::uint64_t dataBytes) {
        return riffChunk("ds64", Bytes{}.le32(0).le32(0).le32(std::uint32_t(dataBytes)).le32(std::uint32_t(dataBytes >> 32))
                                     .zeros(12));
    };
    const Case cases[] = {
        {"30 s promised, 10 s held", wavFile({riffChunk("fmt ", fmtBody(1, 1, 8000, 16)),
                                              riffChunk("data", tenSeconds, false, 2 * 8000 * 30)}),
         Shortfall{30, 10}},
        {"whole", wavFile({riffChunk("fmt ", fmtBody(1, 1, 8000, 16)), riffChunk("data", tenSeconds)}), std::nullopt},
        {"no format before the data", wavFile({riffChunk("data", tenSeconds, false, 2 * 8000 * 30)}), std::nullopt},
        {"not PCM", wavFile({riffChunk("fmt ", fmtBody(2, 1, 8000, 4)), riffChunk("data", tenSeconds, false, 1 << 20)}),
         std::nullopt},
        {"RF64, 30 s promised, 10 s held",
         wavFile({ds64(2 * 8000 * 30), riffChunk("fmt ", fmtBody(1, 1, 8000, 16)),
                  riffChunk("data", tenSeconds, false, 0xFFFFFFFF)},
                 "RF64"),
         Shortfall{30, 10}},
        {"BW64 whole",
         wavFile({ds64(2 * 8000 * 10), riffChunk("fmt ", fmtBody(1, 1, 8000, 16)),
                  riffChunk("data", tenSeconds, false, 0xFFFFFFFF)},
                 "BW64"),
         std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(WAVPCMInspector::shortfall(write(c.bytes)), c.expected) << c.what;
        if (c.expected) { EXPECT_FALSE(inspect(c.bytes)) << c.what; }
    }
    EXPECT_FALSE(WAVPCMInspector::shortfall(write(cases[0].bytes, "cut.aiff")));
    EXPECT_FALSE(WAVPCMInspector::shortfall(dir_ / "missing.wav"));
}

// Wave64 as ffmpeg, sox and libsndfile write it (their own chunks and
// padding around the sound) is whole, under any name; a copy cut to a third
// says it held three seconds and keeps one.
TEST_F(WavPCMInspectorTest, AWave64CutShortOfItsDataSaysHowShortItIs) {
    const auto source = dir_.path() / "source.wav";
    ASSERT_TRUE(runFFmpeg({"-f", "lavfi", "-i", "sine=r=48000:d=3", "-ac", "2", "-c:a", "pcm_s16le", source.string()}));
    std::vector<std::pair<std::string, std::vector<std::string>>> writers;
    for (const char* codec : {"pcm_s16le", "pcm_s24le", "pcm_f32le"})
        writers.push_back({std::string("ffmpeg-") + codec + ".w64",
                           {ffmpegTool().string(), "-v", "error", "-i", source.string(), "-c:a", codec, "-f", "w64"}});
    writers.push_back({"sox.w64", {"/usr/bin/sox", "-q", source.string(), "-b", "24"}});
    writers.push_back({"sndfile.w64", {"/usr/bin/sndfile-convert", "-pcm24", source.string()}});
    for (auto& [name, argv] : writers) {
        SCOPED_TRACE(name);
        const auto whole = dir_.path() / name;
        argv.push_back(whole.string());
        const auto made = runTool(argv);
        ASSERT_EQ(made.exitCode, 0) << made.output;
        EXPECT_FALSE(WAVPCMInspector::shortfall(whole));
        const auto renamed = dir_.path() / (name + ".sound");
        truncateCopy(whole, renamed, std::filesystem::file_size(whole) / 3);
        const auto cut = WAVPCMInspector::shortfall(renamed);
        ASSERT_TRUE(cut);
        EXPECT_NEAR(cut->statedSeconds, 3.0, 1e-9);
        EXPECT_NEAR(cut->presentSeconds, 1.0, 0.01);
    }
}

// A WAV written to a pipe keeps the largest sizes its writer put down first:
// its sound runs to the end of the file, as the decoder reads it, and it is
// no cut copy (no note of a header that promises hours).
TEST_F(WavPCMInspectorTest, AStreamedWavRunsToTheEndOfItsFile) {
    ByteVector sound(2 * 48000 * 2 + 1, 0);  // two seconds and a torn last sample
    for (std::size_t i = 0; i + 1 < sound.size(); i += 2) sound[i + 1] = static_cast<std::uint8_t>((i / 2) % 64);
    ByteVector bytes = wavFile({riffChunk("fmt ", fmtBody(1, 1, 48000, 16)), riffChunk("data", sound, false, 0xFFFFFFFF)});
    for (int i = 4; i < 8; ++i) bytes[std::size_t(i)] = 0xFF;
    const auto file = write(bytes, "streamed.wav");
    const auto info = WAVPCMInspector::inspect(file);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->sampleFrames, 96000u);
    EXPECT_EQ(info->dataByteCount, sound.size());
    EXPECT_FALSE(WAVPCMInspector::shortfall(file));
    const MediaFile row = MediaInspector::inspect(file, MediaKind::audio);
    EXPECT_FALSE(row.headerShortfall);
    ASSERT_TRUE(row.duration);
    EXPECT_EQ(*row.duration, 2.0);
    const auto direct = WAVPCMInspector::readSamples(file, 1 << 20);
    ASSERT_TRUE(direct);
    EXPECT_EQ(SampleReader(file).readAll(), direct->second);
}

TEST_F(WavPCMInspectorTest, RefusesOtherContainers) {
    EXPECT_FALSE(inspect(wavFile({riffChunk("fmt ", fmtBody(1, 1, 48000, 16)), riffChunk("data", pcm16({1}))},
                                 "RF64")));
    EXPECT_FALSE(inspect(ByteVector{'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V'}));
    EXPECT_FALSE(inspect(wavFile({riffChunk("data", pcm16({1}))})));
}

TEST_F(WavPCMInspectorTest, LeadingSilence) {
    auto path = write(wavFile({riffChunk("fmt ", fmtBody(1, 1, 48000, 8)), riffChunk("data", {128, 128, 129})}));
    EXPECT_DOUBLE_EQ(*WAVPCMInspector::leadingSilence(path, 5), 2.0 / 48000);

    path = write(stereo16(pcm16({0, 32, -32, 0, 33, 0})));
    EXPECT_DOUBLE_EQ(*WAVPCMInspector::leadingSilence(path, 5), 2.0 / 48000);
    EXPECT_FALSE(WAVPCMInspector::leadingSilence(path, 0));
    EXPECT_FALSE(WAVPCMInspector::leadingSilence(path, -1));

    path = write(wavFile({riffChunk("fmt ", fmtBody(3, 1, 48000, 32)), riffChunk("data", float32({0.002f, 0}))}));
    EXPECT_EQ(*WAVPCMInspector::leadingSilence(path, 5), 0.0);

    // 1000 silent frames, then sound.
    ByteVector data(2 * 1000, 0);
    auto tail = pcm16({1000});
    data.insert(data.end(), tail.begin(), tail.end());
    path = write(wavFile({riffChunk("fmt ", fmtBody(1, 1, 48000, 16)), riffChunk("data", data)}));
    EXPECT_DOUBLE_EQ(*WAVPCMInspector::leadingSilence(path, 5), 1000.0 / 48000);
    // Silent over the whole window: the frames read over the rate.
    EXPECT_DOUBLE_EQ(*WAVPCMInspector::leadingSilence(path, 0.01), 480.0 / 48000);

    // 24-bit sign extension: 0xFFFFF0 is -16 / 2^23, silent; 0x800000 is -1.
    path = write(wavFile({riffChunk("fmt ", fmtBody(1, 1, 48000, 24)),
                          riffChunk("data", {0xF0, 0xFF, 0xFF, 0x00, 0x00, 0x80})}));
    EXPECT_DOUBLE_EQ(*WAVPCMInspector::leadingSilence(path, 5), 1.0 / 48000);
}

TEST_F(WavPCMInspectorTest, ReadSamples) {
    auto path = write(wavFile({riffChunk("fmt ", fmtBody(1, 1, 48000, 16)), riffChunk("data", pcm16({16384, -32768, 1}))}));
    auto result = WAVPCMInspector::readSamples(path, 16 << 20);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->second, (std::vector<float>{0.5f, -1.0f, 1.0f / 32768}));
    EXPECT_FALSE(WAVPCMInspector::readSamples(path, 5));

    path = write(wavFile({riffChunk("fmt ", fmtBody(3, 2, 44100, 32)), riffChunk("data", float32({0.25f, -0.75f, 3.5f, 0}))}));
    result = WAVPCMInspector::readSamples(path, 1 << 20);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->second, (std::vector<float>{0.25f, -0.75f, 3.5f, 0}));

    // A torn last frame is dropped, as the decoder drops it; 8-bit is unsigned.
    path = write(wavFile({riffChunk("fmt ", fmtBody(1, 2, 48000, 8)), riffChunk("data", {0, 255, 128})}));
    result = WAVPCMInspector::readSamples(path, 1 << 20);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->second, (std::vector<float>{-1.0f, 127.0f / 128}));

    for (auto fmt : {fmtBody(1, 1, 96000, 16), fmtBody(1, 6, 48000, 16)}) {
        path = write(wavFile({riffChunk("fmt ", fmt), riffChunk("data", ByteVector(24))}));
        EXPECT_FALSE(WAVPCMInspector::readSamples(path, 1 << 20));
    }
}

// Tens of thousands of tiny chunks, as a crafted file may hold: the walks read
// buffered, not a system call per chunk header. A header straddles each buffer
// edge. 16-bit samples are looked at by the decoder too. A file of more chunks
// than the decoder keeps is refused by the bytes roads as the decoder refuses it.
TEST_F(WavPCMInspectorTest, ManyTinyChunksTakeFewReads) {
    for (const std::uint16_t bits : {8, 16}) {
        for (const int dataChunks : {4'000, 5'000}) {
            SCOPED_TRACE(std::to_string(bits) + "-bit, " + std::to_string(dataChunks) + " data chunks");
            Bytes b;
            b.ascii("RIFF").le32(0).ascii("WAVE");
            for (int i = 0; i < 50'000; ++i) b.ascii("JUNK").le32(0);
            b.raw(riffChunk("fmt ", fmtBody(1, 1, 48000, bits)));
            for (int i = dataChunks; i < 50'000; ++i) b.ascii("pad ").le32(2).le16(0);
            for (int i = 0; i < dataChunks; ++i) b.ascii("data").le32(2).le16(static_cast<std::uint32_t>(i));
            const auto path = write(b, "tiny" + std::to_string(bits) + "-" + std::to_string(dataChunks) + ".wav");
            const bool readable = dataChunks + 1 <= 4096;
            const auto before = threadReadCalls();
            if (!before) GTEST_SKIP() << "the kernel keeps no per-thread read count";

            auto info = WAVPCMInspector::inspect(path);
            const auto afterInspect = *threadReadCalls();
            EXPECT_LT(afterInspect - *before, 200u);
            EXPECT_EQ(bool(info), readable);
            if (info) {
                EXPECT_EQ(info->dataOffset, b.data.size() - 2);  // the last data chunk wins
                EXPECT_EQ(info->sampleFrames, 2u / (bits / 8u));
            }

            auto handle = MediaReadHandle::open(path);
            ASSERT_TRUE(handle);
            auto list = WavMetadata::chunks(*handle);
            EXPECT_LT(*threadReadCalls() - afterInspect, 200u);
            ASSERT_TRUE(list);
            ASSERT_EQ(list->size(), 100'001u);
            EXPECT_EQ(list->back(), (WavMetadata::ChunkRef{"data", 2, b.data.size() - 2}));

            // The decoder reads it alike: the same samples, or a refusal.
            bool decoded = false;
            try {
                const auto samples = SampleReader(path).readAll();
                decoded = true;
                if (info) {
                    EXPECT_EQ(samples.size(), info->sampleFrames);
                }
            } catch (const std::exception&) {
            }
            EXPECT_EQ(decoded, readable);
            // The intake lists it, or refuses it at the drop.
            EXPECT_EQ(MediaInspector::inspect(path, MediaKind::audio).audio.has_value(), readable);
        }
    }
}

// Sound data larger than the read-ahead buffer is read past it, at the right offset.
TEST_F(WavPCMInspectorTest, ReadSamplesOfLargeData) {
    Bytes data;
    for (int i = 0; i < 200'000; ++i) data.le16(static_cast<std::uint32_t>(i % 30'000));
    auto path = write(wavFile({riffChunk("JUNK", {1, 2, 3}), riffChunk("fmt ", fmtBody(1, 1, 48000, 16)),
                               riffChunk("data", data)}));
    auto result = WAVPCMInspector::readSamples(path, 16 << 20);
    ASSERT_TRUE(result);
    ASSERT_EQ(result->second.size(), 200'000u);
    for (std::size_t i : {0u, 1u, 4095u, 65'536u, 199'999u})
        EXPECT_EQ(result->second[i], static_cast<float>(i % 30'000) / 32768) << i;
}

class WavChunkWalkTest : public WavPCMInspectorTest {
protected:
    std::optional<std::vector<WavMetadata::ChunkRef>> walk(const ByteVector& bytes) {
        auto handle = MediaReadHandle::open(write(bytes, "walk.wav"));
        return WavMetadata::chunks(*handle);
    }
};

TEST_F(WavChunkWalkTest, ListsTopLevelChunks) {
    auto list = walk(wavFile({riffChunk("fmt ", fmtBody(1, 1, 48000, 16)), riffChunk("ab\xC3\xA9", {1, 2, 3}),
                              riffChunk("\xFF""bad", {}), riffChunk("data", {5, 6, 7}, false)}));
    ASSERT_TRUE(list);
    ASSERT_EQ(list->size(), 4u);
    EXPECT_EQ((*list)[0], (WavMetadata::ChunkRef{"fmt ", 16, 20}));
    EXPECT_EQ((*list)[1], (WavMetadata::ChunkRef{"ab\xC3\xA9", 3, 44}));
    EXPECT_EQ((*list)[2], (WavMetadata::ChunkRef{"\xEF\xBF\xBD" "bad", 0, 56}));
    // The last chunk is odd-sized without its pad byte and is still listed.
    EXPECT_EQ((*list)[3], (WavMetadata::ChunkRef{"data", 3, 64}));
}

TEST_F(WavChunkWalkTest, HeaderOnlyTruncatedAndForeign) {
    EXPECT_EQ(walk({'R', 'I', 'F', 'F', 4, 0, 0, 0, 'W', 'A', 'V', 'E'})->size(), 0u);
    EXPECT_FALSE(walk({'R', 'I', 'F', 'F', 4, 0, 0, 0, 'W', 'A', 'V'}));
    EXPECT_FALSE(walk(wavFile({riffChunk("data", {1, 2})}, "RF64")));
    auto list = walk(wavFile({riffChunk("fmt ", fmtBody(1, 1, 48000, 16)), riffChunk("data", {1, 2}, false, 3)}));
    ASSERT_TRUE(list);
    ASSERT_EQ(list->size(), 1u);
    EXPECT_EQ((*list)[0].id, "fmt ");
}

TEST(WavInfoListTest, ComparesTheFirstFourBytes) {
    EXPECT_TRUE(WavMetadata::isInfoList({'I', 'N', 'F', 'O'}));
    EXPECT_TRUE(WavMetadata::isInfoList({'I', 'N', 'F', 'O', 'I', 'A', 'R', 'T'}));
    EXPECT_FALSE(WavMetadata::isInfoList({'I', 'N', 'F'}));
    EXPECT_FALSE(WavMetadata::isInfoList({'i', 'n', 'f', 'o'}));
    EXPECT_FALSE(WavMetadata::isInfoList({'a', 'd', 't', 'l'}));
}

}  // namespace
}  // namespace tarvello
