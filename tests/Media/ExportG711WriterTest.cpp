#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <stop_token>

#include "Media/ExportWriterSupport.h"
#include "Media/WavTestFixtures.h"
#include "Tarvello/Media/Export/AudioExportError.h"
#include "Tarvello/Media/Export/G711Writer.h"
#include "Tarvello/Media/Export/WavFileWriter.h"
#include "support/TempDir.h"

namespace tarvello {
namespace {
using namespace tarvello::testing;
using namespace tarvello::AudioExporter;

TEST(G711Coding, CodesAtSilenceAndBothExtremes) {
    struct Case { std::int16_t x; std::uint8_t mu; std::uint8_t a; };
    for (const Case& c : {Case{0, 0xFF, 0xD5}, Case{32767, 0x80, 0xAA}, Case{-32768, 0x00, 0x2A},
                          Case{-1, 0x7E, 0x55}, Case{8, 0xFE, 0xD5}, Case{1000, 0xCE, 0xFA}}) {
        EXPECT_EQ(muLawByte(c.x), c.mu) << c.x;
        EXPECT_EQ(aLawByte(c.x), c.a) << c.x;
    }
    // Float to 16 bits rounds half away from zero and clamps, never wraps.
    EXPECT_EQ(linear16(1.0f), 32767);
    EXPECT_EQ(linear16(4.0f), 32767);
    EXPECT_EQ(linear16(-1.5f), -32768);
    EXPECT_EQ(linear16(0.5f / 32768), 1);
    EXPECT_EQ(linear16(-0.5f / 32768), -1);
    EXPECT_EQ(linear16(NAN), 0);
}

// Every 16-bit value, coded by us and decoded by ffmpeg's G.711 decoder,
// lands within one quantisation step of where it started.
TEST(G711Coding, EveryValueDecodesWithinOneStep) {
    TempDir dir;
    for (std::uint16_t tag : {std::uint16_t(7), std::uint16_t(6)}) {
        std::vector<std::uint8_t> file = wavHeaderG711(tag, 65536);
        for (int x = -32768; x <= 32767; ++x)
            file.push_back(tag == 7 ? muLawByte(std::int16_t(x)) : aLawByte(std::int16_t(x)));
        auto path = dir / "ramp.wav";
        writeBytes(path, file);
        auto decoded = ffmpegDecode(path, dir / (tag == 7 ? "mu.raw" : "a.raw"));
        ASSERT_EQ(decoded.size(), 65536u);
        for (int x = -32768; x <= 32767; ++x) {
            const int back = int(std::lround(decoded[std::size_t(x + 32768)] * 32768.0f));
            // The step of the segment a value falls in, in 16-bit units: mu-law
            // 2 << s of its 14-bit magnitudes, A-law 1 << s of its 13-bit ones
            // (segments 0 and 1 alike).
            int step = 0;
            if (tag == 7) {
                const int v = std::min(std::abs(x >> 2) + 33, 8191);
                step = 8 << (std::bit_width(unsigned(v)) - 6);
            } else {
                const int a = x >= 0 ? x >> 3 : -(x >> 3) - 1;
                const int segment = a < 32 ? 0 : int(std::bit_width(unsigned(a))) - 5;
                step = segment < 2 ? 16 : 8 << segment;
            }
            ASSERT_LE(std::abs(back - x), step) << (tag == 7 ? "mu " : "A ") << x << " came back as " << back;
        }
    }
}

class G711WriterTest : public ::testing::Test {
protected:
    G711WriterParameters parameters(const std::filesystem::path& source, std::uint32_t channels,
                                    AudioConversionPlan::Codec codec) {
        G711WriterParameters p;
        p.source = source;
        p.url = dir_ / "out.wav";
        p.sourceChannels = channels;
        p.codec = codec;
        return p;
    }
    TempDir dir_;
};

// Both laws are read by ffprobe and sox as 8 kHz mono with the right codec and
// length; an odd sample count ends without a pad byte.
TEST_F(G711WriterTest, ToolsReadBothLaws) {
    auto source = dir_ / "in.wav";
    writePCMWav(source, 8000, 1, 16, rampSamples(8001, 1, 16));
    struct Case { AudioConversionPlan::Codec codec; std::uint8_t tag; const char* ffName; const char* soxName; };
    for (const Case& c : {Case{AudioConversionPlan::Codec::g711uLaw(), 7, "pcm_mulaw", "u-law"},
                          Case{AudioConversionPlan::Codec::g711aLaw(), 6, "pcm_alaw", "A-law"}}) {
        auto p = parameters(source, 1, c.codec);
        std::vector<double> progress;
        p.progress = [&](double f) { progress.push_back(f); };
        writeG711WAV(p);
        auto bytes = fileBytes(p.url);
        ASSERT_EQ(bytes.size(), 44u + 8001);
        EXPECT_EQ(bytes[20], c.tag);
        EXPECT_EQ(le32At(bytes, 40), 8001u);
        auto probe = toolOutput({"/usr/bin/ffprobe", "-v", "error", "-show_entries",
                                 "stream=codec_name,sample_rate,channels,duration_ts", "-of", "default=nw=1",
                                 p.url.string()});
        EXPECT_NE(probe.find(std::string("codec_name=") + c.ffName), std::string::npos) << probe;
        EXPECT_NE(probe.find("sample_rate=8000"), std::string::npos) << probe;
        EXPECT_NE(probe.find("channels=1"), std::string::npos) << probe;
        EXPECT_NE(probe.find("duration_ts=8001"), std::string::npos) << probe;
        auto sox = toolOutput({"/usr/bin/soxi", p.url.string()});
        EXPECT_NE(sox.find(c.soxName), std::string::npos) << sox;
        EXPECT_EQ(soxFrames(p.url), 8001.0);
        ASSERT_FALSE(progress.empty());
        EXPECT_EQ(progress.back(), 1.0);
    }
}

// Several channels are summed at 1/sqrt(n) each: stereo in phase at half
// scale gives 0.7071 of full scale, and a mono source passes unchanged.
TEST_F(G711WriterTest, MixVolumeFollowsTheSourceChannels) {
    struct Case { int channels; double expected; };
    for (const Case& c : {Case{1, 0.25}, Case{2, 0.25 * 2 / std::sqrt(2.0)}, Case{6, 0.25 * 6 / std::sqrt(6.0)}}) {
        auto source = dir_ / "level.wav";
        std::vector<std::int32_t> samples(std::size_t(8000) * c.channels, 8192);  // a constant 0.25 on every channel
        writePCMWav(source, 8000, c.channels, 16, samples);
        auto p = parameters(source, std::uint32_t(c.channels), AudioConversionPlan::Codec::g711aLaw());
        writeG711WAV(p);
        auto decoded = ffmpegDecode(p.url, dir_ / "level.raw");
        ASSERT_EQ(decoded.size(), 8000u);
        EXPECT_NEAR(decoded[4000], c.expected, c.expected / 16) << c.channels;  // within A-law's segment step
    }
}

// Rate conversion to 8 kHz, an empty source, bad sources and cancellation.
TEST_F(G711WriterTest, ConversionEmptyBadAndCancelled) {
    auto source = dir_ / "48k.wav";
    writePCMWav(source, 48000, 2, 16, rampSamples(48000, 2, 16));
    auto p = parameters(source, 2, AudioConversionPlan::Codec::g711uLaw());
    writeG711WAV(p);
    EXPECT_EQ(fileBytes(p.url).size(), 44u + 8000);

    auto empty = dir_ / "empty.wav";
    writeBytes(empty, wavHeaderPCM(1, 16, 0, 8000));
    auto e = parameters(empty, 1, AudioConversionPlan::Codec::g711uLaw());
    writeG711WAV(e);
    EXPECT_EQ(fileBytes(e.url), wavHeaderG711(7, 0));

    auto missing = parameters(dir_ / "missing.wav", 1, AudioConversionPlan::Codec::g711uLaw());
    missing.url = dir_ / "never.wav";
    try {
        writeG711WAV(missing);
        ADD_FAILURE();
    } catch (const AudioExportError& error) {
        EXPECT_EQ(error.errorCase(), AudioExportError::Case::failed);
    }
    EXPECT_FALSE(std::filesystem::exists(missing.url));

    std::stop_source stop;
    auto c = parameters(source, 2, AudioConversionPlan::Codec::g711aLaw());
    c.stop = stop.get_token();
    c.progress = [&](double) { stop.request_stop(); };
    try {
        writeG711WAV(c);
        ADD_FAILURE();
    } catch (const AudioExportError& error) {
        EXPECT_EQ(error.errorCase(), AudioExportError::Case::cancelled);
    }
    auto partial = fileBytes(c.url);
    EXPECT_GT(partial.size(), 44u);
    EXPECT_EQ(le32At(partial, 40), 0u);
}

}  // namespace
}  // namespace tarvello
