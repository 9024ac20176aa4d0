#include <gtest/gtest.h>

#include <cmath>
#include <stop_token>

#include "Media/ExportWriterSupport.h"
#include "Media/WavTestFixtures.h"
#include "Platform/Defaults/Defaults.h"
#include "Platform/Files/FileOps.h"
#include "Platform/Localization/Localization.h"
#include "Tarvello/Foundation/Output/FileOperationError.h"
#include "Tarvello/Media/Export/AudioExportError.h"
#include "Tarvello/Media/Export/PCMWavWriters.h"
#include "support/TempDir.h"

namespace tarvello {
namespace {
using namespace tarvello::testing;
using namespace tarvello::AudioExporter;

// Header bytes, field by field, for the three layouts.
TEST(WavHeaders, LayoutsByteForByte) {
    ByteVector pcm = Bytes()
                         .ascii("RIFF").le32(36 + 10).ascii("WAVE").ascii("fmt ").le32(16)
                         .le16(1).le16(2).le32(44100).le32(176400).le16(4).le16(16)
                         .ascii("data").le32(10);
    EXPECT_EQ(wavHeaderPCM(2, 16, 10, 44100.0), pcm);

    ByteVector flt = Bytes()
                         .ascii("RIFF").le32(48 + 20).ascii("WAVE").ascii("fmt ").le32(16)
                         .le16(3).le16(2).le32(48000).le32(384000).le16(8).le16(32)
                         .ascii("fact").le32(4).le32(2)  // 20 bytes hold 2 whole frames
                         .ascii("data").le32(20);
    EXPECT_EQ(wavHeaderFloat(2, 20, 48000.0), flt);

    ByteVector g711 = Bytes()
                          .ascii("RIFF").le32(36 + 7).ascii("WAVE").ascii("fmt ").le32(16)
                          .le16(7).le16(1).le32(8000).le32(8000).le16(1).le16(8)
                          .ascii("data").le32(7);
    EXPECT_EQ(wavHeaderG711(7, 7), g711);
    EXPECT_EQ(wavHeaderG711(6, 0)[20], 6);
}

TEST(WavHeaders, ComputedFields) {
    struct Case { int channels; int bits; double rate; std::uint32_t rateField; std::uint32_t byteRate; std::uint16_t align; };
    for (const Case& c : {Case{2, 24, 48000.0, 48000, 288000, 6}, Case{1, 24, 96000.0, 96000, 288000, 3},
                          Case{5, 24, 48000.0, 48000, 720000, 15}, Case{0, 16, 44099.5, 44100, 88200, 2},
                          Case{1, 16, 0.3, 1, 2, 2}}) {
        auto h = wavHeaderPCM(c.channels, c.bits, 0, c.rate);
        ASSERT_EQ(h.size(), 44u);
        EXPECT_EQ(le32At(h, 24), c.rateField) << c.rate;
        EXPECT_EQ(le32At(h, 28), c.byteRate) << c.rate;
        EXPECT_EQ(h[32] | h[33] << 8, c.align) << c.channels;
    }
    EXPECT_THROW(wavHeaderPCM(70000, 16, 0, 48000), std::invalid_argument);
    EXPECT_THROW(wavHeaderFloat(2, 0, NAN), std::invalid_argument);
}

// The 4 GiB guard: exactly the limit passes, one byte more does not, and the
// headers still describe the largest file.
TEST(WavHeaders, DataBoundAtTheLimit) {
    EXPECT_NO_THROW(checkWavDataBound(0, wavDataByteLimit));
    EXPECT_NO_THROW(checkWavDataBound(wavDataByteLimit - 4, 4));
    for (auto [written, block] : {std::pair<std::uint64_t, std::uint64_t>{0, wavDataByteLimit + 1},
                                  {wavDataByteLimit - 4, 5}, {wavDataByteLimit, 1}, {~0ull, 1}}) {
        try {
            checkWavDataBound(written, block);
            ADD_FAILURE() << written << " + " << block;
        } catch (const AudioExportError& e) {
            EXPECT_EQ(e.errorCase(), AudioExportError::Case::fileTooLarge);
        }
    }
    auto limit = std::uint32_t(wavDataByteLimit);
    EXPECT_EQ(le32At(wavHeaderPCM(2, 16, limit, 48000), 4), 4'294'967'267u);
    EXPECT_EQ(le32At(wavHeaderG711(6, limit), 4), 4'294'967'267u);
    EXPECT_EQ(le32At(wavHeaderFloat(2, limit, 48000), 4), 4'294'967'279u);
}

class WavWriterTest : public ::testing::Test {
protected:
    void SetUp() override {
        defaults_ = Defaults::suite("de.morvane.Tarvello.tests.wavwriter." + makeUUIDString());
    }
    void TearDown() override { Defaults::removeSuite(defaults_->suiteName()); }

    PCMWriterParameters parameters(const std::filesystem::path& source, const std::string& out, int channels,
                                   double rate) {
        PCMWriterParameters p;
        p.source = source;
        p.url = dir_ / out;
        p.channels = channels;
        p.sampleRate = rate;
        p.defaults = defaults_;
        return p;
    }
    std::filesystem::path ramp(const std::string& name, int rate, int channels, int bits, std::int64_t frames) {
        auto path = dir_ / name;
        writePCMWav(path, rate, channels, bits, rampSamples(frames, channels, bits));
        return path;
    }

    TempDir dir_;
    std::shared_ptr<Defaults> defaults_;
};

// Every format, channel count and rate we deliver is read by the outside tools
// with the exact frame count.
TEST_F(WavWriterTest, OutsideToolsReadEveryLayoutWithTheExactFrameCount) {
    struct Case { int channels; int rate; int bits; std::int64_t frames; };  // bits 32: float
    for (const Case& c : {Case{1, 8000, 16, 801}, Case{2, 44100, 24, 4410}, Case{6, 96000, 32, 960},
                          Case{8, 192000, 16, 1921}, Case{1, 192000, 32, 1919}, Case{8, 8000, 24, 800},
                          Case{1, 48000, 24, 4801}, Case{6, 44100, 16, 441}, Case{2, 96000, 32, 9601}}) {
        SCOPED_TRACE(std::to_string(c.channels) + " ch " + std::to_string(c.rate) + " Hz " + std::to_string(c.bits));
        auto source = ramp("in.wav", c.rate, c.channels, 24, c.frames);
        auto p = parameters(source, "out.wav", c.channels, c.rate);
        p.bitDepth = c.bits;
        c.bits == 32 ? writeFloatWAV(p) : writeIntegerPCMWAV(p);

        auto bytes = fileBytes(p.url);
        const std::size_t header = c.bits == 32 ? 56 : 44;
        const std::size_t data = std::size_t(c.frames) * c.channels * (c.bits / 8);
        ASSERT_EQ(bytes.size(), header + data);  // an odd data chunk has no pad byte
        EXPECT_EQ(le32At(bytes, 4), header - 8 + data);
        EXPECT_EQ(le32At(bytes, header - 4), data);
        EXPECT_EQ(ffprobeFrames(p.url), double(c.frames));
        EXPECT_EQ(soxFrames(p.url), double(c.frames));
        EXPECT_EQ(sndfileFrames(p.url), double(c.frames));
    }
}

// Float output is the input bit for bit, values beyond full scale included;
// integer output stays within the triangular dither's bound.
TEST_F(WavWriterTest, FloatIsBitExactAndIntegerStaysWithinTheDitherBound) {
    auto source = dir_ / "float.wav";
    FixtureRecipe recipe;
    recipe.audioCodec = "pcm_f32le";
    recipe.frames = 12000;
    makeMediaFixture(source, recipe);
    auto floatsIn = ffmpegDecode(source, dir_ / "in.raw");
    ASSERT_EQ(floatsIn.size(), 24000u);

    auto p = parameters(source, "float-out.wav", 2, 48000);
    p.gainLinear = 4.0f;
    writeFloatWAV(p);
    auto out = fileBytes(p.url);
    ASSERT_EQ(out.size(), 56 + floatsIn.size() * 4);
    bool beyondFullScale = false;
    for (std::size_t i = 0; i < floatsIn.size(); ++i) {
        float written;
        std::memcpy(&written, out.data() + 56 + i * 4, 4);
        ASSERT_EQ(written, floatsIn[i] * 4.0f) << i;
        beyondFullScale |= std::fabs(written) > 1.0f;
    }
    EXPECT_TRUE(beyondFullScale);

    for (int bits : {16, 24}) {
        auto q = parameters(source, "int-out.wav", 2, 48000);
        q.bitDepth = bits;
        writeIntegerPCMWAV(q);
        auto decoded = fileBytes(q.url);
        const double scale = bits == 16 ? 32768.0 : 8388608.0;
        const int width = bits / 8;
        ASSERT_EQ(decoded.size(), 44 + floatsIn.size() * width);
        double worst = 0;
        for (std::size_t i = 0; i < floatsIn.size(); ++i) {
            std::int32_t code = 0;
            for (int b = 0; b < width; ++b) code |= std::int32_t(decoded[44 + i * width + b]) << (8 * b);
            code = (code << (32 - bits)) >> (32 - bits);  // sign-extend
            worst = std::max(worst, std::fabs(code - double(floatsIn[i]) * scale));
        }
        EXPECT_LE(worst, 1.5) << bits;  // rounding plus at most one step of dither
        EXPECT_GT(worst, 0.0) << bits;  // it is dithered at all
    }
}

// Noise shaping only for 16 bits at 44.1 kHz or more with "dither.shaped16"
// set: shaped error carries many times the power of plain triangular dither.
TEST_F(WavWriterTest, NoiseShapingFollowsTheSettingRateAndDepth) {
    struct Case { bool setting; int rate; int bits; bool shaped; };
    for (const Case& c : {Case{true, 44100, 16, true}, Case{true, 32000, 16, false}, Case{false, 44100, 16, false},
                          Case{true, 48000, 24, false}}) {
        SCOPED_TRACE(std::to_string(c.rate) + " " + std::to_string(c.bits) + (c.setting ? " on" : " off"));
        defaults_->set("dither.shaped16", c.setting);
        auto source = dir_ / "quiet.wav";
        // 24-bit samples that lie between 16-bit steps.
        std::vector<std::int32_t> samples(8000);
        for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = std::int32_t((i * 977) % 20000) - 10000;
        writePCMWav(source, c.rate, 1, 24, samples);
        auto p = parameters(source, "shaped.wav", 1, c.rate);
        p.bitDepth = c.bits;
        writeIntegerPCMWAV(p);
        auto bytes = fileBytes(p.url);
        const int width = c.bits / 8;
        ASSERT_EQ(bytes.size(), 44 + samples.size() * width);
        double power = 0;
        for (std::size_t i = 0; i < samples.size(); ++i) {
            std::int32_t code = 0;
            for (int b = 0; b < width; ++b) code |= std::int32_t(bytes[44 + i * width + b]) << (8 * b);
            code = (code << (32 - c.bits)) >> (32 - c.bits);
            const double exact = c.bits == 16 ? samples[i] / 256.0 : samples[i];
            power += (code - exact) * (code - exact);
        }
        power /= double(samples.size());
        if (c.shaped) EXPECT_GT(power, 1.0);
        else EXPECT_LT(power, 0.5);  // triangular dither plus rounding: 0.25 step²
    }
}

// With a limiter the true peak that ffmpeg measures stays at the ceiling, and
// the limiter's latency costs no frame at either end.
TEST_F(WavWriterTest, LimiterHoldsTheCeilingAndKeepsTheFrameCount) {
    auto source = ramp("hot.wav", 48000, 2, 24, 48000);  // full-scale noise, inter-sample peaks above 0 dBFS
    LoudnessTarget target;
    target.truePeakLimited = true;
    target.truePeakCeiling = -1.0;
    for (int bits : {24, 32}) {
        auto p = parameters(source, "limited.wav", 2, 48000);
        p.loudness = target;
        p.bitDepth = bits;
        bits == 32 ? writeFloatWAV(p) : writeIntegerPCMWAV(p);
        EXPECT_EQ(sndfileFrames(p.url), 48000.0);
        ToolRun run = runTool({"/usr/bin/ffmpeg", "-hide_banner", "-nostats", "-i", p.url.string(), "-af",
                               "ebur128=peak=true", "-f", "null", "-"});
        ASSERT_EQ(run.exitCode, 0) << run.output;
        auto summary = run.output.substr(run.output.rfind("True peak:"));
        auto peak = numberAfter(summary, "Peak:");
        ASSERT_TRUE(peak) << summary;
        EXPECT_LE(*peak, -1.0 + 0.05) << bits;  // the meter shows one decimal
    }

    // A source shorter than the look-ahead still comes out whole, from the tail.
    auto tiny = ramp("tiny.wav", 48000, 2, 24, 5);
    auto p = parameters(tiny, "tiny-out.wav", 2, 48000);
    p.loudness = target;
    writeFloatWAV(p);
    EXPECT_EQ(fileBytes(p.url).size(), 56u + 5 * 8);
}

// Frame limit, repair of non-finite samples, an empty source and progress.
TEST_F(WavWriterTest, FrameLimitRepairAndEmptySource) {
    auto source = dir_ / "nonfinite.wav";
    {
        // Float WAV whose samples are NaN, +inf, -inf, 0.5: the first three written as silence.
        const float values[4] = {NAN, INFINITY, -INFINITY, 0.5f};
        ByteVector body(reinterpret_cast<const std::uint8_t*>(values), reinterpret_cast<const std::uint8_t*>(values) + 16);
        auto header = wavHeaderFloat(1, 16, 48000);
        header.insert(header.end(), body.begin(), body.end());
        writeBytes(source, header);
    }
    NichtEndlichZaehler zaehler;
    auto p = parameters(source, "repaired.wav", 1, 48000);
    p.nichtEndlich = &zaehler;
    std::vector<double> progress;
    p.progress = [&](double f) { progress.push_back(f); };
    writeFloatWAV(p);
    auto out = fileBytes(p.url);
    ASSERT_EQ(out.size(), 56u + 16);
    float written[4];
    std::memcpy(written, out.data() + 56, 16);
    EXPECT_EQ(written[0], 0.0f);
    EXPECT_EQ(written[1], 0.0f);
    EXPECT_EQ(written[2], 0.0f);
    EXPECT_EQ(written[3], 0.5f);
    EXPECT_EQ(zaehler.stand(), 3);
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.back(), 1.0);
    EXPECT_EQ(std::count(progress.begin(), progress.end(), 1.0), 1);

    // Without the counter a NaN reaches the quantiser, which writes 0.
    auto q = parameters(source, "nan.wav", 1, 48000);
    q.bitDepth = 24;
    writeIntegerPCMWAV(q);
    auto codes = fileBytes(q.url);
    ASSERT_EQ(codes.size(), 44u + 12);
    EXPECT_EQ(codes[44] | codes[45] << 8 | codes[46] << 16, 0);
    EXPECT_EQ(codes[47] | codes[48] << 8 | codes[49] << 16, 0x7FFFFF);   // +inf: top code
    EXPECT_EQ(codes[50] | codes[51] << 8 | codes[52] << 16, 0x800000);   // -inf: bottom code

    auto ramp4800 = ramp("ramp.wav", 48000, 2, 16, 4800);
    for (std::int64_t limit : {0, 1000, 100000}) {
        auto r = parameters(ramp4800, "limited.wav", 2, 48000);
        r.grenzeFrames = limit;
        r.bitDepth = 16;
        writeIntegerPCMWAV(r);
        EXPECT_EQ(fileBytes(r.url).size(), 44u + std::min<std::int64_t>(limit, 4800) * 4) << limit;
    }

    // A source without samples gives the bare header, finished.
    auto empty = dir_ / "empty.wav";
    writeBytes(empty, wavHeaderPCM(2, 16, 0, 48000));
    auto e = parameters(empty, "empty-out.wav", 2, 48000);
    writeFloatWAV(e);
    auto bare = fileBytes(e.url);
    EXPECT_EQ(bare, wavHeaderFloat(2, 0, 48000));
}

// Rate conversion in the reader: the output holds the converted length.
TEST_F(WavWriterTest, ReaderConvertsTheRate) {
    auto source = ramp("44k.wav", 44100, 2, 16, 44100);
    auto p = parameters(source, "48k.wav", 2, 48000);
    p.readerSampleRate = 48000;
    p.bitDepth = 24;
    writeIntegerPCMWAV(p);
    EXPECT_EQ(ffprobeFrames(p.url), 48000.0);
}

// Bad cases end in clear errors and leave the destination as the state says.
TEST_F(WavWriterTest, BadSourcesStopBeforeTheDestination) {
    auto garbage = dir_ / "garbage.wav";
    writeText(garbage, std::string(2000, 'x'));
    auto source = ramp("good.wav", 48000, 2, 16, 4800);
    auto truncated = dir_ / "truncated.wav";
    truncateCopy(source, truncated, 30);  // inside the header
    for (const auto& bad : {dir_ / "missing.wav", garbage, truncated}) {
        auto p = parameters(bad, "never.wav", 2, 48000);
        try {
            writeIntegerPCMWAV(p);
            ADD_FAILURE() << bad;
        } catch (const AudioExportError& e) {
            EXPECT_EQ(e.errorCase(), AudioExportError::Case::failed);
            EXPECT_FALSE(e.failedText().empty());
        }
        EXPECT_FALSE(std::filesystem::exists(p.url)) << bad;
    }

    // Cut inside the sample data: the header promises more than is there, and
    // the whole frames there are written, as every road reads such a copy.
    auto cut = dir_ / "cut.wav";
    truncateCopy(source, cut, 44 + 1001 * 4 + 3);
    for (bool isFloat : {false, true}) {
        auto p = parameters(cut, isFloat ? "cut-float.wav" : "cut-pcm.wav", 2, 48000);
        p.bitDepth = 16;
        isFloat ? writeFloatWAV(p) : writeIntegerPCMWAV(p);
        EXPECT_EQ(ffprobeFrames(p.url), 1001.0);
    }
}

// A stop between blocks leaves the partial file with its placeholder header.
TEST_F(WavWriterTest, CancellationBetweenBlocksLeavesThePlaceholder) {
    auto source = ramp("long.wav", 48000, 2, 16, 48000);
    for (bool isFloat : {false, true}) {
        std::stop_source stop;
        auto p = parameters(source, "cancelled.wav", 2, 48000);
        p.stop = stop.get_token();
        p.progress = [&](double) { stop.request_stop(); };
        try {
            isFloat ? writeFloatWAV(p) : writeIntegerPCMWAV(p);
            ADD_FAILURE() << "not cancelled";
        } catch (const AudioExportError& e) {
            EXPECT_EQ(e.errorCase(), AudioExportError::Case::cancelled);
        }
        auto bytes = fileBytes(p.url);
        const std::size_t header = isFloat ? 56 : 44;
        ASSERT_GT(bytes.size(), header);
        EXPECT_LT(bytes.size(), header + 48000u * (isFloat ? 8 : 6));
        EXPECT_EQ(le32At(bytes, header - 4), 0u);
        EXPECT_EQ(le32At(bytes, 4), header - 8);
    }
}

// A full or read-only volume gives the file system's own error, with its reason.
TEST_F(WavWriterTest, FullAndReadOnlyVolumes) {
    auto volume = ScratchVolume::make(dir_ / "small", "64k");
    if (!volume) GTEST_SKIP() << "no right to mount a tmpfs here";
    auto source = ramp("big.wav", 48000, 2, 24, 48000);
    auto p = parameters(source, "x", 2, 48000);
    p.url = volume->path() / "full.wav";
    try {
        writeFloatWAV(p);
        ADD_FAILURE() << "wrote 384 kB into 64 kB";
    } catch (const FileOperationError& e) {
        EXPECT_EQ(e.code(), FileOperationError::Code::fileWriteOutOfSpace);
        EXPECT_EQ(e.posixError(), ENOSPC);
    }
    std::filesystem::remove(p.url);
    ASSERT_TRUE(volume->remountReadOnly());
    try {
        writeIntegerPCMWAV(p);
        ADD_FAILURE() << "wrote onto a read-only volume";
    } catch (const AudioExportError& e) {
        EXPECT_EQ(e.errorCase(), AudioExportError::Case::cannotCreateWriter);
    }
}

}  // namespace
}  // namespace tarvello
