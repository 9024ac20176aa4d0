/*
 * Builds AIFF and AIFF-C files byte by byte and checks which of them AIFFPCMInspector accepts,
 * what it reads from their headers, and how it measures silence and decodes samples. The fixture's
 * inspect takes the bytes directly, sometimes with a file name, while the leadingSilence and
 * readSamples tests first write them to a path. A refused input shows as an empty result, so
 * refused layouts stand beside close variants that pass. The last two tests bound the cost: one by
 * the size of the window to be read, the other by the number of read calls.
 */
#include <gtest/gtest.h>

#include "Tarvello/Media/AIFFPCMInspector.h"
#include "Media/WavTestFixtures.h"
#include "support/TempDir.h"

namespace tarvello {
namespace {
using namespace tarvello::testing;

// A string literal cannot be a template argument, so the name passed to the fixture template is an
// array at namespace scope.
constexpr char aiffPCMInspectorTestName[] = "a.aif";
using AiffPCMInspectorTest = HeaderFixtureTest<AIFFPCMInspector, aiffPCMInspectorTestName>;

ByteVector be16Samples(std::initializer_list<int> samples) {
    Bytes b;
    // Going through int16_t keeps the sign pattern: -1000 is stored as 0xFC18, high byte first.
    for (int s : samples) b.be16(static_cast<std::uint16_t>(static_cast<std::int16_t>(s)));
    return b;
}

// The frame count is written as given and not derived from the samples, so a test can claim 3
// frames over the data of 2.
ByteVector monoAiff(const ByteVector& samples, std::uint32_t frames) {
    return aiffFile("AIFF", {iffChunk("COMM", commBody(1, frames, 16, 48000)), iffChunk("SSND", ssndBody(samples))});
}

TEST_F(AiffPCMInspectorTest, ReadsHeaderAndExtension) {
    const auto bytes = monoAiff(be16Samples({1, 2, 3}), 3);
    auto info = inspect(bytes);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->sampleRate, 48000.0);
    EXPECT_EQ(info->channels, 1);
    EXPECT_EQ(info->bitDepth, 16);
    EXPECT_EQ(info->sampleFrames, 3u);
    // The FORM header takes 12 bytes, COMM takes 8 + 18, and SSND puts its 8-byte header and two
    // 4-byte fields before the sound.
    EXPECT_EQ(info->dataOffset, 12u + 26u + 16u);
    EXPECT_EQ(info->dataByteCount, 6u);
    EXPECT_FALSE(info->littleEndian);
    EXPECT_TRUE(inspect(bytes, "a.AIF"));
    EXPECT_TRUE(inspect(bytes, "a.Aiff"));
    // The extension counts apart from the content: these bytes pass as .aif or .aiff in mixed
    // case, but not under another extension.
    EXPECT_FALSE(inspect(bytes, "a.aifc"));
    EXPECT_FALSE(inspect(bytes, "a.wav"));
}

TEST_F(AiffPCMInspectorTest, CompressionTypes) {
    struct Case {
        const char* type;
        // Empty means that the type must be refused; otherwise this is the byte order to be
        // reported.
        std::optional<bool> littleEndian;
    };
    for (auto c : {Case{"sowt", true}, Case{"twos", false}, Case{"NONE", false}, Case{"fl32", std::nullopt},
                   Case{"ima4", std::nullopt}}) {
        auto info = inspect(aiffFile("AIFC", {iffChunk("COMM", commBody(1, 2, 16, 44100, c.type)),
                                              iffChunk("SSND", ssndBody(ByteVector(4)))}));
        ASSERT_EQ(info.has_value(), c.littleEndian.has_value()) << c.type;
        if (info) {
            EXPECT_EQ(info->littleEndian, *c.littleEndian) << c.type;
        }
    }
    // An AIFF-C COMM of 18 bytes lacks the compression type; plain AIFF does not need one.
    EXPECT_FALSE(inspect(aiffFile("AIFC", {iffChunk("COMM", commBody(1, 2, 16, 44100)),
                                           iffChunk("SSND", ssndBody(ByteVector(4)))})));
    // Three characters make a body of 21 bytes, one short of the full four-character type.
    EXPECT_FALSE(inspect(aiffFile("AIFC", {iffChunk("COMM", Bytes().raw(commBody(1, 2, 16, 44100)).ascii("NON")),
                                           iffChunk("SSND", ssndBody(ByteVector(4)))})));
    EXPECT_TRUE(inspect(aiffFile("AIFF", {iffChunk("COMM", commBody(1, 2, 16, 44100)),
                                          iffChunk("SSND", ssndBody(ByteVector(4)))})));
}

TEST_F(AiffPCMInspectorTest, OddLayoutsAndOffsets) {
    // An odd unknown chunk before COMM, and SSND before COMM, with an SSND offset of 4.
    auto info = inspect(aiffFile("AIFF", {iffChunk("ANNO", {'a', 'b', 'c'}),
                                          iffChunk("SSND", ssndBody(be16Samples({1, 2}), 4)),
                                          iffChunk("COMM", commBody(1, 2, 16, 44100))}));
    ASSERT_TRUE(info);
    // ANNO takes 8 + 3 bytes and a pad byte, which makes 12. Without skipping the pad, the walk
    // would read SSND one byte early. The last 4 bytes are the SSND offset.
    EXPECT_EQ(info->dataOffset, 12u + 12u + 8u + 8u + 4u);
    EXPECT_EQ(info->dataByteCount, 4u);

    // Offset larger than size - 8.
    EXPECT_FALSE(inspect(aiffFile("AIFF", {iffChunk("COMM", commBody(1, 1, 8, 44100)),
                                           iffChunk("SSND", Bytes().be32(3).be32(0).u8(1).u8(2), -1)})));
    // SSND of fewer than 8 bytes.
    EXPECT_FALSE(inspect(aiffFile("AIFF", {iffChunk("COMM", commBody(1, 1, 8, 44100)),
                                           iffChunk("SSND", Bytes().be32(0).be16(0))})));
    // SSND claiming one byte more than the file holds.
    EXPECT_FALSE(inspect(aiffFile("AIFF", {iffChunk("COMM", commBody(1, 2, 16, 44100)),
                                           iffChunk("SSND", ssndBody(be16Samples({1, 2})), 13)})));
    // Sound data shorter than the frame count.
    EXPECT_FALSE(inspect(monoAiff(be16Samples({1, 2}), 3)));
    EXPECT_FALSE(inspect(aiffFile("WAVE", {})));
}

TEST_F(AiffPCMInspectorTest, RangesOfCOMM) {
    struct Case {
        const char* name;
        ByteVector comm;
        bool accepted;
    };
    Bytes infiniteRate;
    // The last three fields form the 80-bit rate. The highest exponent with only the top mantissa
    // bit set is infinity.
    infiniteRate.be16(1).be32(1).be16(16).be16(0x7FFF).be32(0x80000000).be32(0);
    Bytes halfHertz;
    // The exponent bias is 16383, so 16382 with the top mantissa bit set gives 2^-1, or 0.5.
    halfHertz.be16(1).be32(1).be16(16).be16(16382).be32(0x80000000).be32(0);
    const Case cases[] = {
        {"33 channels", commBody(33, 1, 16, 48000), false},
        {"32 channels", commBody(32, 1, 16, 48000), true},
        {"0 frames", commBody(1, 0, 16, 48000), false},
        {"12 bits", commBody(1, 1, 12, 48000), false},
        {"infinite rate", infiniteRate, false},
        {"0.5 Hz", halfHertz, false},
        {"384001 Hz", commBody(1, 1, 16, 384001), false},
        {"384000 Hz", commBody(1, 1, 16, 384000), true},
    };
    for (const auto& c : cases) {
        // The largest case, 32 channels of 16 bits, needs 64 bytes for its one frame. With 256
        // bytes of sound, the outcome depends on COMM alone.
        auto info = inspect(aiffFile("AIFF", {iffChunk("COMM", c.comm), iffChunk("SSND", ssndBody(ByteVector(256)))}));
        EXPECT_EQ(info.has_value(), c.accepted) << c.name;
    }
}

TEST(AiffExtendedTest, ConvertsRates) {
    // Exponent 0x400E less the bias 16383 is 15, so the top 16 mantissa bits read as an integer:
    // 0xBB80 = 48000.
    const std::uint8_t rate48k[10] = {0x40, 0x0E, 0xBB, 0x80, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(*AIFFPCMInspector::extendedToDouble(rate48k), 48000.0);
    const std::uint8_t zero[10] = {};
    EXPECT_EQ(*AIFFPCMInspector::extendedToDouble(zero), 0.0);
    const std::uint8_t negative[10] = {0xC0, 0x0E, 0xBB, 0x80, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(*AIFFPCMInspector::extendedToDouble(negative), -48000.0);
    // The highest exponent with a further mantissa bit set is not a number, which gives an empty
    // result and not a NaN.
    const std::uint8_t nan[10] = {0x7F, 0xFF, 0xC0, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_FALSE(AIFFPCMInspector::extendedToDouble(nan));
}

TEST_F(AiffPCMInspectorTest, LeadingSilenceAndSamples) {
    ByteVector data(2 * 1000, 0);
    auto tail = be16Samples({-1000});
    data.insert(data.end(), tail.begin(), tail.end());
    auto path = write(monoAiff(data, 1001));
    EXPECT_DOUBLE_EQ(*AIFFPCMInspector::leadingSilence(path, 5), 1000.0 / 48000);
    // The window of 0.01 s holds 480 frames, all silent, so the answer is the window's length and
    // not the full 1000 frames.
    EXPECT_DOUBLE_EQ(*AIFFPCMInspector::leadingSilence(path, 0.01), 480.0 / 48000);
    EXPECT_FALSE(AIFFPCMInspector::leadingSilence(path, 0));

    path = write(monoAiff(be16Samples({16384, -32768, 1}), 3));
    auto result = AIFFPCMInspector::readSamples(path, 16 << 20);
    ASSERT_TRUE(result);
    // Samples are divided by 32768, a power of two, so the floats are exact and can be compared
    // for equality.
    EXPECT_EQ(result->second, (std::vector<float>{0.5f, -1.0f, 1.0f / 32768}));
    // Three 16-bit samples take 6 bytes, one more than this limit.
    EXPECT_FALSE(AIFFPCMInspector::readSamples(path, 5));

    // "sowt": little-endian; 8-bit AIFF is signed; 24-bit sign extension.
    path = write(aiffFile("AIFC", {iffChunk("COMM", commBody(1, 2, 16, 44100, "sowt")),
                                   iffChunk("SSND", ssndBody(Bytes().le16(0x4000).le16(0xC000)))}));
    EXPECT_EQ(AIFFPCMInspector::readSamples(path, 100)->second, (std::vector<float>{0.5f, -0.5f}));
    path = write(aiffFile("AIFF", {iffChunk("COMM", commBody(2, 1, 8, 44100)), iffChunk("SSND", ssndBody({0x80, 0x40}))}));
    EXPECT_EQ(AIFFPCMInspector::readSamples(path, 100)->second, (std::vector<float>{-1.0f, 0.5f}));
    path = write(aiffFile("AIFF", {iffChunk("COMM", commBody(1, 1, 24, 48000)), iffChunk("SSND", ssndBody({0xC0, 0, 0}))}));
    // 0xC00000 is -4194304 once its sign is extended, and dividing by 8388608 gives -0.5. Without
    // the extension it would come out as 1.5.
    EXPECT_EQ(AIFFPCMInspector::readSamples(path, 100)->second, (std::vector<float>{-0.5f}));

    // RangesOfCOMM shows that inspect takes higher rates and more channels than these, so
    // readSamples has narrower limits. Twelve bytes are enough for one frame of either case, so
    // missing data is not the cause.
    for (auto comm : {commBody(1, 1, 16, 96000), commBody(6, 1, 16, 48000)}) {
        path = write(aiffFile("AIFF", {iffChunk("COMM", comm), iffChunk("SSND", ssndBody(ByteVector(12)))}));
        EXPECT_FALSE(AIFFPCMInspector::readSamples(path, 100));
    }
}

TEST_F(AiffPCMInspectorTest, LeadingSilenceRefusesWindowsOverTheReadLimit) {
    // 32 channels of 32-bit samples at 384 kHz: 5 s would be 245,760,000 bytes. The file
    // claims that many frames; its sound data is sparse, so the file stays small on disk.
    const std::uint32_t frames = 384000 * 5;
    const std::uint64_t bytes = std::uint64_t(frames) * 32 * 4;
    Bytes head;
    // The FORM size stays 0 and the file must still be accepted, so the chunk walk cannot depend
    // on it.
    head.ascii("FORM").be32(0).ascii("AIFF");
    head.raw(iffChunk("COMM", commBody(32, frames, 32, 384000)));
    // The chunk size counts the offset and block size fields as well, hence the 8 bytes on top of
    // the sound.
    head.ascii("SSND").be32(static_cast<std::uint32_t>(bytes + 8)).be32(0).be32(0);
    auto path = write(head);
    std::filesystem::resize_file(path, head.data.size() + bytes);
    ASSERT_TRUE(AIFFPCMInspector::inspect(path));
    EXPECT_FALSE(AIFFPCMInspector::leadingSilence(path, 5));
    // The same file passes with a short window: 3840 frames of 128 bytes are 491,520 bytes. The
    // refusal depends on the window, not on the file's size.
    EXPECT_TRUE(AIFFPCMInspector::leadingSilence(path, 0.01));
}

// Tens of thousands of tiny chunks before COMM and SSND: the walk reads buffered.
TEST_F(AiffPCMInspectorTest, ManyTinyChunksTakeFewReads) {
    Bytes b;
    b.ascii("FORM").be32(0).ascii("AIFF");
    // Each chunk is 8 bytes of header, one of data and one of padding. A read for each header
    // would need 50,000 calls, against the 200 allowed below.
    for (int i = 0; i < 50'000; ++i) b.ascii("APPL").be32(1).u8(i).u8(0);
    b.raw(iffChunk("COMM", commBody(1, 3, 16, 48000)));
    b.raw(iffChunk("SSND", ssndBody(be16Samples({1, 2, 3}))));
    const auto path = write(b);
    // Taken after the file is written, so that only the inspection's own reads are counted.
    const auto before = threadReadCalls();
    if (!before) GTEST_SKIP() << "the kernel keeps no per-thread read count";
    auto info = AIFFPCMInspector::inspect(path);
    EXPECT_LT(*threadReadCalls() - *before, 200u);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->dataOffset, b.data.size() - 6);
    EXPECT_EQ(info->sampleFrames, 3u);
}

}  // namespace
}  // namespace tarvello
