#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>

#include "Platform/Files/FileOps.h"
#include "Platform/Localization/Localization.h"
#include "Tarvello/Vadezi/DCP/DCPPreflight.h"
#include "Tarvello/Vadezi/DCP/ToolchainDCPBackend.h"
#include "Media/WavTestFixtures.h"
#include "support/MediaFixtures.h"
#include "support/TempDir.h"

namespace tarvello {
namespace fs = std::filesystem;
namespace {

std::string bytesOf(const fs::path& path) { return readFile(path, 1u << 28).value_or(""); }

std::int32_t sample24(const std::string& wav, std::size_t index) {
    const auto* p = reinterpret_cast<const unsigned char*>(wav.data() + 44 + index * 3);
    std::int32_t v = p[0] | (p[1] << 8) | (p[2] << 16);
    return v & 0x800000 ? v - 0x1000000 : v;
}

TEST(DCPSoundFiles, SamplesPackTo24Bits) {
    const float samples[] = {1.0f, -1.0f, 0.5f, 2.0f, std::nanf(""), -0.0000001f};
    std::vector<std::uint8_t> out;
    ToolchainDCPBackend::pack24(samples, 6, out);
    const std::vector<std::uint8_t> expected{0xFF, 0xFF, 0x7F, 0x00, 0x00, 0x80, 0x00, 0x00, 0x40,
                                             0xFF, 0xFF, 0x7F, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF};
    EXPECT_EQ(out, expected);
    const auto header = ToolchainDCPBackend::wavHeader(600000);
    ASSERT_EQ(header.size(), 44u);
    EXPECT_EQ(std::string(header.begin(), header.begin() + 4), "RIFF");
    EXPECT_EQ(header[4] | header[5] << 8 | header[6] << 16, 600036);
    EXPECT_EQ(header[28] | header[29] << 8 | header[30] << 16, 144000);
}

TEST(DCPSoundFiles, SlotsBecomeChannelFilesOfThePackageLength) {
    testing::TempDir dir;
    // 150,000 samples of a ramp at 48 kHz for a 200,000-sample package.
    const auto ramp = testing::rampSamples(150000, 1, 24);
    testing::writePCMWav(dir / "c.wav", 48000, 1, 24, ramp);
    testing::writePCMWav(dir / "long.wav", 48000, 2, 24, testing::rampSamples(250000, 2, 24));
    DCPAuthoringPlan plan;
    plan.frameCount = 100;
    plan.editRate = {24, 1};
    struct Case {
        std::map<DCPAudioSlot, fs::path> slots;
        std::size_t files;
    };
    const Case cases[] = {{{}, 6}, {{{DCPAudioSlot::channel3, dir / "c.wav"}}, 3},
                          {{{DCPAudioSlot::channel1, dir / "long.wav"}, {DCPAudioSlot::channel12, dir / "c.wav"}}, 12}};
    for (const Case& c : cases) {
        plan.audioSlots = c.slots;
        const fs::path out = dir / ("out" + std::to_string(c.files));
        fs::create_directories(out);
        const auto files = ToolchainDCPBackend::writeChannelFiles(plan, out);
        ASSERT_EQ(files.size(), c.files);
        EXPECT_EQ(files.back().filename(), c.files == 12 ? "ch12.wav" : c.files == 3 ? "ch03.wav" : "ch06.wav");
        for (const fs::path& file : files) EXPECT_EQ(fs::file_size(file), 44u + 600000u) << file;
    }
    const std::string padded = bytesOf(dir / "out12" / "ch12.wav");
    EXPECT_EQ(sample24(padded, 149999), ramp[149999]);
    EXPECT_EQ(sample24(padded, 150000), 0);
    const std::string silent = bytesOf(dir / "out12" / "ch02.wav");
    EXPECT_EQ(silent.find_first_not_of('\0', 44), std::string::npos);
    // A longer stereo source is cut, and only its first channel is used.
    const auto stereo = testing::rampSamples(250000, 2, 24);
    const std::string cut = bytesOf(dir / "out12" / "ch01.wav");
    EXPECT_EQ(sample24(cut, 199999), stereo[2 * 199999]);
}

TEST(DCPSoundFiles, ConversionAndItsRefusals) {
    testing::TempDir dir;
    testing::writeSineWav(dir / "mono441.wav", 44100, 1, 44100, -6, 441);
    testing::writeSineWav(dir / "stereo441.wav", 44100, 2, 4410, -6, 441);
    DCPAuthoringPlan plan;
    plan.frameCount = 24;
    plan.editRate = {24, 1};
    plan.audioSlots = {{DCPAudioSlot::channel1, dir / "mono441.wav"}};
    const auto files = ToolchainDCPBackend::writeChannelFiles(plan, dir.path());
    const std::string converted = bytesOf(files.front());
    ASSERT_EQ(converted.size(), 44u + 48000u * 3);
    // A 441 Hz sine at -6 dBFS keeps its level through the conversion.
    double peak = 0;
    for (std::size_t i = 1000; i < 47000; ++i) peak = std::max(peak, std::abs(double(sample24(converted, i))));
    EXPECT_NEAR(20 * std::log10(peak / 8388608.0), -6.0, 0.1);

    plan.audioSlots = {{DCPAudioSlot::channel1, dir / "stereo441.wav"}};
    try {
        ToolchainDCPBackend::writeChannelFiles(plan, dir.path());
        ADD_FAILURE() << "stereo at 44.1 kHz was converted";
    } catch (const VadeziDCPBackendError& error) {
        EXPECT_EQ(error.errorCase(), VadeziDCPBackendError::Case::audioConversionFailed);
        EXPECT_EQ(error.texts().front(), "stereo441.wav: unsupported PCM format");
    }
    plan.audioSlots = {{DCPAudioSlot::channel1, dir / "missing.wav"}};
    try {
        ToolchainDCPBackend::writeChannelFiles(plan, dir.path());
        ADD_FAILURE() << "a missing source was accepted";
    } catch (const VadeziDCPBackendError& error) {
        EXPECT_EQ(error.errorCase(), VadeziDCPBackendError::Case::audioMissing);
    }
    plan.editRate = {30000, 1001};
    try {
        ToolchainDCPBackend::writeChannelFiles(plan, dir.path());
        ADD_FAILURE() << "30000/1001 was authored";
    } catch (const VadeziDCPBackendError& error) {
        EXPECT_EQ(error.errorCase(), VadeziDCPBackendError::Case::frameMismatch);
        EXPECT_EQ(error.got(), 0);
    }
}

TEST(DCPSoundFiles, ConformSpeedsTheSoundUp) {
    testing::TempDir dir;
    testing::writeSineWav(dir / "tone.wav", 48000, 1, 48048, -6, 1000);
    DCPAuthoringPlan plan;
    plan.frameCount = 24;
    plan.editRate = {24, 1};
    plan.audioConform1001 = true;
    plan.audioSlots = {{DCPAudioSlot::channel1, dir / "tone.wav"}};
    const std::string out = bytesOf(ToolchainDCPBackend::writeChannelFiles(plan, dir.path()).front());
    // 48,048 samples read as 48,048 Hz become one second: the last samples still carry the tone.
    double tail = 0;
    for (std::size_t i = 47000; i < 47900; ++i) tail = std::max(tail, std::abs(double(sample24(out, i))));
    EXPECT_GT(tail, 0.4 * 8388608.0);
}

// A float source's samples that hold no sound (NaN, infinite, far beyond
// full scale) are silence in the package's channel file at its own rate and
// through the rate conversion, each alone (a NaN ahead of the converter
// silenced tens of milliseconds, an infinity or 1e30 was a full-scale click),
// and the package check that measures the sound says how many there were.
TEST(DCPSoundFiles, SamplesThatHoldNoSoundAreSilence) {
    testing::TempDir dir;
    const float bad[] = {std::nanf(""), INFINITY, -INFINITY, 1e30f, -3e38f};
    for (const int rate : {48000, 44100}) {
        SCOPED_TRACE(rate);
        std::vector<float> samples(static_cast<std::size_t>(rate));
        for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = float(0.25 * std::sin(2 * M_PI * 440 * double(i) / rate));
        for (std::size_t k = 0; k < std::size(bad); ++k) samples[std::size_t(rate / 8) * (k + 1)] = bad[k];
        testing::Bytes data;
        for (const float x : samples) data.le32(std::bit_cast<std::uint32_t>(x));
        const fs::path source = dir / ("bad-" + std::to_string(rate) + ".wav");
        testing::writeBytes(source, testing::wavFile({testing::riffChunk("fmt ", testing::fmtBody(3, 1, std::uint32_t(rate), 32)),
                                                      testing::riffChunk("data", data)}));
        DCPAuthoringPlan plan;
        plan.frameCount = 24;
        plan.editRate = {24, 1};
        plan.audioSlots = {{DCPAudioSlot::channel1, source}};
        const std::string written = bytesOf(ToolchainDCPBackend::writeChannelFiles(plan, dir.path()).front());
        ASSERT_EQ(written.size(), 44u + 48000u * 3);
        std::int32_t loudest = 0;
        std::size_t run = 0, longestSilence = 0;
        for (std::size_t i = 0; i < 48000; ++i) {
            const std::int32_t v = sample24(written, i);
            loudest = std::max(loudest, std::abs(v));
            run = v == 0 ? run + 1 : 0;
            longestSilence = std::max(longestSilence, run);
        }
        EXPECT_LT(loudest, std::int32_t(0.26 * 8388608)) << "a click";
        // A silenced stretch would be hundreds of samples.
        EXPECT_LE(longestSilence, 3u);

        // Every channel of a 5.1 from the same file; the LFE is not measured.
        std::map<VadeziChannel, fs::path> files;
        for (VadeziChannel channel : channels(VadeziLayout::fiveOne)) files[channel] = source;
        const auto check = DCPPreflight::checkSound(files, VadeziLayout::fiveOne, true);
        const auto told = localizedFormat("hint.job.nonFiniteSamplesReplaced", {std::int64_t(5 * 5)});
        EXPECT_EQ(std::count(check.findings.begin(), check.findings.end(),
                             DCPPreflightFinding{DCPPreflightSeverity::note, told}),
                  1);
        ASSERT_TRUE(check.leqM);
        EXPECT_LT(*check.leqM, 100);
    }
}

TEST(DCPSoundCheck, ChannelsLengthsRatesAndLeqM) {
    testing::TempDir dir;
    std::map<VadeziChannel, fs::path> files;
    for (VadeziChannel channel : channels(VadeziLayout::fiveOne)) {
        const fs::path file = dir / (std::string(rawValue(channel)) + ".wav");
        testing::writeSineWav(file, 48000, 1, 4800, -14, 1000);
        files[channel] = file;
    }
    auto result = DCPPreflight::checkSound(files, VadeziLayout::fiveOne, false);
    EXPECT_TRUE(result.findings.empty());
    EXPECT_EQ(result.audioSampleCount, 4800);
    EXPECT_FALSE(result.leqM);

    const auto measured = DCPPreflight::checkSound(files, VadeziLayout::fiveOne, true);
    ASSERT_TRUE(measured.leqM);
    EXPECT_GT(*measured.leqM, 85);
    ASSERT_EQ(measured.findings.size(), 1u);
    EXPECT_EQ(measured.findings[0].severity, DCPPreflightSeverity::warning);

    auto missing = files;
    missing.erase(VadeziChannel::rightSideSurround);
    testing::writeSineWav(files[VadeziChannel::left], 48000, 1, 4810, -20, 1000);
    testing::writeSineWav(dir / "slow.wav", 4000, 1, 4800, -20, 100);
    missing[VadeziChannel::center] = dir / "slow.wav";
    result = DCPPreflight::checkSound(missing, VadeziLayout::fiveOne, false);
    ASSERT_EQ(result.findings.size(), 3u);
    EXPECT_EQ(result.findings[0].message, localizedFormat("vadezi.error.sourceUnreadable", {std::string("slow.wav")}));
    EXPECT_EQ(result.findings[1].message,
              localizedFormat("vadezi.dcp.error.missingChannel",
                              {VadeziChannelNaming::displayName(VadeziChannel::rightSideSurround)}));
    EXPECT_EQ(result.findings[2].message, localizedFormat("vadezi.dcp.error.channelLengths", {std::int64_t(10)}));

    std::map<VadeziChannel, fs::path> fast;
    for (VadeziChannel channel : channels(VadeziLayout::fiveOne)) {
        const fs::path file = dir / (std::string(rawValue(channel)) + "96.wav");
        testing::writeSineWav(file, 96000, 1, 9600, -20, 1000);
        fast[channel] = file;
    }
    result = DCPPreflight::checkSound(fast, VadeziLayout::fiveOne, false);
    EXPECT_EQ(result.audioSampleCount, 4800);
    ASSERT_EQ(result.findings.size(), 1u);
    EXPECT_EQ(result.findings[0].message, localizedFormat("vadezi.dcp.note.resample", {std::int64_t(96000)}));
    EXPECT_EQ(DCPPreflight::checkSound({}, VadeziLayout::fiveOne, false).audioSampleCount, 0);
}

}  // namespace
}  // namespace tarvello
