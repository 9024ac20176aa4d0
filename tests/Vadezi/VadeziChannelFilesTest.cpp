#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>

#include <sys/stat.h>
#include <unistd.h>

#include "Platform/Files/FileOps.h"
#include "Platform/Localization/Localization.h"
#include "VadeziMixer/Engine/VadeziLeqMMeter.h"
#include "VadeziMixer/Engine/VadeziPreferences.h"
#include "VadeziMixer/Engine/VadeziUpmixError.h"
#include "VadeziMixer/Export/VadeziChannelGuard.h"
#include "VadeziMixer/Export/VadeziWAVWriter.h"
#include "VadeziMixer/Export/VadeziWrittenWAV.h"
#include "support/TempDir.h"

namespace tarvello {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

std::string wavFileBytes(const fs::path& path) { return readFile(path, 1u << 30).value_or("<unreadable>"); }

std::uint32_t wavLE32At(const std::string& bytes, std::size_t at) {
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= std::uint32_t(static_cast<unsigned char>(bytes[at + std::size_t(i)])) << (8 * i);
    return v;
}

std::vector<double> channelTestSignal(std::size_t n, double amplitude = 0.5) {
    std::vector<double> s(n);
    for (std::size_t i = 0; i < n; ++i) s[i] = amplitude * std::sin(0.01 * double(i)) * std::cos(0.0007 * double(i));
    return s;
}

std::string channelErrorText(const std::function<void()>& body) {
    try {
        body();
    } catch (const VadeziUpmixError& e) {
        return e.isCancellation() ? "<cancelled>" : e.text();
    }
    return "<no error>";
}

std::vector<std::string> hiddenChannelEntries(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir))
        if (entry.path().filename().string().starts_with(".")) names.push_back(entry.path().filename().string());
    return names;
}

void writeChannelStreamed(const std::vector<double>& samples, const fs::path& to, std::size_t block, std::uint64_t seed = 7) {
    VadeziWAVWriter::writeStreaming(std::int64_t(samples.size()), to, 48000, seed, {}, {}, {},
                                    [&](const VadeziWAVWriter::Consumer& consume) {
                                        for (std::size_t at = 0; at < samples.size(); at += block)
                                            consume(std::span<const double>(samples.data() + at,
                                                                            std::min(block, samples.size() - at)));
                                    });
}

TEST(VadeziWAVWriter, HeaderFieldsForOddCountsAndFractionalRates) {
    TempDir dir;
    struct Case {
        std::size_t samples;
        double rate;
        std::uint32_t writtenRate;
    };
    for (const Case c : {Case{5, 47999.5, 48000}, Case{0, 44100.4, 44100}, Case{2, 48000, 48000}}) {
        SCOPED_TRACE(c.samples);
        const fs::path file = dir / ("h" + std::to_string(c.samples) + ".wav");
        VadeziWAVWriter::write(std::vector<double>(c.samples, 0.25), file, c.rate, 1, 1.0);
        const std::string bytes = wavFileBytes(file);
        ASSERT_EQ(bytes.size(), 44 + 3 * c.samples);  // no pad byte after an odd data size
        EXPECT_EQ(bytes.substr(0, 4), "RIFF");
        EXPECT_EQ(wavLE32At(bytes, 4), 36 + 3 * c.samples);
        EXPECT_EQ(bytes.substr(8, 8), "WAVEfmt ");
        EXPECT_EQ(wavLE32At(bytes, 24), c.writtenRate);
        EXPECT_EQ(wavLE32At(bytes, 28), c.writtenRate * 3);
        EXPECT_EQ(bytes[32], 3);
        EXPECT_EQ(bytes[34], 24);
        EXPECT_EQ(wavLE32At(bytes, 40), 3 * c.samples);
    }
}

TEST(VadeziWAVWriter, AllThreeWritersGiveTheSameBytesWhateverTheBlocks) {
    TempDir dir;
    const auto samples = channelTestSignal(150001);
    VadeziWAVWriter::write(samples, dir / "array.wav", 48000, 99, 1.0);
    VadeziWAVWriter::write(VadeziSignalView(std::span<const double>(samples)), dir / "view.wav", 48000, 99, 1.0, {});
    const std::string expected = wavFileBytes(dir / "array.wav");
    EXPECT_EQ(wavFileBytes(dir / "view.wav"), expected);
    for (std::size_t block : {std::size_t(1), std::size_t(65536), std::size_t(100000)}) {
        const fs::path file = dir / ("stream" + std::to_string(block) + ".wav");
        writeChannelStreamed(samples, file, block, 99);
        EXPECT_EQ(wavFileBytes(file), expected) << block;
    }
    EXPECT_TRUE(hiddenChannelEntries(dir.path()).empty());
    // Another seed, other dither.
    VadeziWAVWriter::write(samples, dir / "seed.wav", 48000, 100, 1.0);
    EXPECT_NE(wavFileBytes(dir / "seed.wav"), expected);
}

TEST(VadeziWAVWriter, StreamingFailuresLeaveNoFileAndKeepWhatWasThere) {
    TempDir dir;
    const auto samples = channelTestSignal(10);
    const fs::path to = dir / "L.wav";
    // One block too many: refused before it is written.
    EXPECT_EQ(channelErrorText([&] {
                  VadeziWAVWriter::writeStreaming(9, to, 48000, 1, {}, {}, {}, [&](const auto& consume) {
                      consume(std::span<const double>(samples.data(), 5));
                      consume(std::span<const double>(samples.data() + 5, 5));
                  });
              }),
              "Safety-Limiter: zu viele Samples");
    // One short: the file name.
    EXPECT_EQ(channelErrorText([&] {
                  VadeziWAVWriter::writeStreaming(11, to, 48000, 1, {}, {}, {},
                                                  [&](const auto& consume) { consume(samples); });
              }),
              "L.wav");
    // Cancelled and a failing hook.
    EXPECT_EQ(channelErrorText([&] {
                  VadeziWAVWriter::writeStreaming(10, to, 48000, 1, [] { return true; }, {}, {},
                                                  [&](const auto& consume) { consume(samples); });
              }),
              "<cancelled>");
    EXPECT_EQ(channelErrorText([&] {
                  VadeziWAVWriter::writeStreaming(10, to, 48000, 1, {}, {},
                                                  [] { throw std::runtime_error("flush refused"); },
                                                  [&](const auto& consume) { consume(samples); });
              }),
              "flush refused");
    EXPECT_FALSE(fs::exists(to));
    // An existing destination is never replaced.
    testing::writeText(to, "mine");
    EXPECT_EQ(channelErrorText([&] { writeChannelStreamed(samples, to, 4); }), "L.wav");
    EXPECT_EQ(wavFileBytes(to), "mine");
    EXPECT_TRUE(hiddenChannelEntries(dir.path()).empty());
    // A size beyond what the header can hold fails before anything exists.
    EXPECT_EQ(channelErrorText([&] {
                  VadeziWAVWriter::writeStreaming(1431655754, dir / "big.wav", 48000, 1, {}, {}, {},
                                                  [](const auto&) {});
              }),
              "big.wav");
    EXPECT_TRUE(hiddenChannelEntries(dir.path()).empty());
}

TEST(VadeziWAVWriter, StagingFileReplacedByAnotherIsNotRemoved) {
    TempDir dir;
    const fs::path to = dir / "C.wav";
    fs::path foreign;
    EXPECT_EQ(channelErrorText([&] {
                  VadeziWAVWriter::writeStreaming(3, to, 48000, 1, {}, {}, {}, [&](const auto&) {
                      for (const auto& name : hiddenChannelEntries(dir.path())) {
                          foreign = dir / name;
                          fs::remove(foreign);
                          testing::writeText(foreign, "someone else's");
                      }
                  });
              }),
              "C.wav");
    ASSERT_FALSE(foreign.empty());
    EXPECT_TRUE(foreign.filename().string().starts_with(".C.wav.limiter-"));
    EXPECT_TRUE(foreign.filename().string().ends_with(".tmp"));
    EXPECT_EQ(wavFileBytes(foreign), "someone else's");
}

TEST(VadeziWAVWriter, ViewWriterNeverWritesThroughAnExistingNameOrLink) {
    TempDir dir;
    const auto samples = channelTestSignal(100);
    const VadeziSignalView view{std::span<const double>(samples)};
    testing::writeText(dir / "target.txt", "keep me");
    fs::create_symlink(dir / "target.txt", dir / "link.wav");
    testing::writeText(dir / "taken.wav", "taken");
    EXPECT_EQ(channelErrorText([&] { VadeziWAVWriter::write(view, dir / "link.wav", 48000, 1, 1.0, {}); }), "link.wav");
    EXPECT_EQ(channelErrorText([&] { VadeziWAVWriter::write(view, dir / "taken.wav", 48000, 1, 1.0, {}); }), "taken.wav");
    EXPECT_EQ(wavFileBytes(dir / "target.txt"), "keep me");
    EXPECT_EQ(wavFileBytes(dir / "taken.wav"), "taken");
    // Cancelled before the first block: the header alone; an empty view never asks.
    int polls = 0;
    EXPECT_EQ(channelErrorText([&] { VadeziWAVWriter::write(view, dir / "cut.wav", 48000, 1, 1.0, [] { return true; }); }),
              "<cancelled>");
    EXPECT_EQ(fs::file_size(dir / "cut.wav"), 44u);
    VadeziWAVWriter::write(VadeziSignalView(), dir / "empty.wav", 48000, 1, 1.0, [&] { return ++polls > 0; });
    EXPECT_EQ(polls, 0);
    EXPECT_EQ(fs::file_size(dir / "empty.wav"), 44u);
}

TEST(VadeziWAVWriter, ViewWriterOffersPageReleaseEveryTwoMegasamples) {
    TempDir dir;
    for (auto [count, releases] : {std::pair{std::size_t(4194304), 2}, std::pair{std::size_t(2100000), 1}}) {
        const std::vector<double> samples(count, 0.0);
        int released = 0;
        const fs::path file = dir / (std::to_string(count) + ".wav");
        VadeziWAVWriter::write(VadeziSignalView(std::span<const double>(samples)), file, 48000, 1, 1.0, {},
                               [&] { ++released; });
        EXPECT_EQ(released, releases) << count;
    }
}

TEST(VadeziWrittenWAV, DecodesFullScaleCodesAndWalksChunks) {
    TempDir dir;
    // fmt, a LIST chunk of odd size with its pad byte, then data with four codes.
    std::string file = "RIFF____WAVE";
    const auto chunk = [&](const std::string& id, const std::string& body) {
        file += id;
        for (int i = 0; i < 4; ++i) file += char((body.size() >> (8 * i)) & 0xFF);
        file += body;
        if (body.size() & 1) file += '\0';
    };
    chunk("fmt ", std::string(16, '\0'));
    chunk("LIST", "abc");
    chunk("data", std::string("\x00\x00\x80\xFF\xFF\x7F\xFE\xFF\x7F\x01\x00\x80", 12));
    testing::writeText(dir / "codes.wav", file);
    const auto decoded = VadeziWrittenWAV::readMono24(dir / "codes.wav");
    ASSERT_EQ(decoded.samples.size(), 4u);
    EXPECT_EQ(decoded.samples[0], -1.0);
    EXPECT_EQ(decoded.samples[1], 0.99999988079071044921875);
    EXPECT_EQ(decoded.clippedSamples, 2);
    EXPECT_EQ(decoded.peak, 1.0);
    const auto measured = VadeziWrittenWAV::measureMono24(dir / "codes.wav", nullptr, std::nullopt, {});
    EXPECT_EQ(measured.sampleCount, 4);
    EXPECT_EQ(measured.clippedSamples, 2);
    EXPECT_FALSE(measured.weightedMeanSquare);
    EXPECT_FALSE(measured.lowBandEnergy);
}

TEST(VadeziWrittenWAV, DamagedFilesAreRefusedWithTheirTexts) {
    TempDir dir;
    const std::string unreadable = VadeziLocalization::text("vadezi.error.wavHeaderUnreadable");
    EXPECT_NE(unreadable, "vadezi.error.wavHeaderUnreadable");
    VadeziWAVWriter::write(std::vector<double>{}, dir / "empty.wav", 48000, 1, 1.0);
    EXPECT_EQ(channelErrorText([&] { VadeziWrittenWAV::readMono24(dir / "empty.wav"); }), unreadable);
    const VadeziWeightingFilter filter(48000);
    const auto empty = VadeziWrittenWAV::measureMono24(dir / "empty.wav", &filter, 48000.0, {});
    EXPECT_EQ(empty.sampleCount, 0);
    EXPECT_EQ(empty.peak, 0);
    EXPECT_TRUE(empty.weightedMeanSquare);

    // A data chunk of 10 bytes: three samples read whole, refused when measured.
    std::string odd = wavFileBytes(dir / "empty.wav");
    odd[40] = 10;
    odd += std::string(10, '\x01');
    testing::writeText(dir / "odd.wav", odd);
    EXPECT_EQ(VadeziWrittenWAV::readMono24(dir / "odd.wav").samples.size(), 3u);
    EXPECT_EQ(channelErrorText([&] { VadeziWrittenWAV::measureMono24(dir / "odd.wav", nullptr, std::nullopt, {}); }),
              "odd.wav");

    // Cut in the middle of the samples.
    VadeziWAVWriter::write(channelTestSignal(100000), dir / "whole.wav", 48000, 1, 1.0);
    const std::string whole = wavFileBytes(dir / "whole.wav");
    testing::writeText(dir / "cut.wav", whole.substr(0, 44 + 3 * 70000 + 1));
    EXPECT_EQ(VadeziWrittenWAV::readMono24(dir / "cut.wav").samples.size(), 70000u);
    EXPECT_EQ(channelErrorText([&] { VadeziWrittenWAV::measureMono24(dir / "cut.wav", nullptr, std::nullopt, {}); }),
              "cut.wav");
    testing::writeText(dir / "junk.wav", std::string(64, 'x'));
    EXPECT_EQ(channelErrorText([&] { VadeziWrittenWAV::readMono24(dir / "junk.wav"); }), unreadable);
    EXPECT_EQ(channelErrorText([&] { VadeziWrittenWAV::measureMono24(dir / "junk.wav", nullptr, std::nullopt, {}); }),
              unreadable);
    EXPECT_EQ(channelErrorText([&] { VadeziWrittenWAV::measureMono24(dir / "missing.wav", nullptr, std::nullopt, {}); }),
              "missing.wav");

    // Two blocks, two polls; the written values read back within one code.
    int polls = 0;
    const auto measured = VadeziWrittenWAV::measureMono24(dir / "whole.wav", nullptr, std::nullopt, [&] {
        ++polls;
        return false;
    });
    EXPECT_EQ(polls, 2);
    EXPECT_EQ(measured.sampleCount, 100000);
    const auto back = VadeziWrittenWAV::readMono24(dir / "whole.wav");
    const auto original = channelTestSignal(100000);
    double worst = 0;
    for (std::size_t i = 0; i < original.size(); ++i) worst = std::max(worst, std::abs(back.samples[i] - original[i]));
    EXPECT_LT(worst, 2.5 / 8388608.0);
}

TEST(VadeziChannelGuard, LimitsOnlyAboveTheThreshold) {
    const double threshold = VadeziChannelGuard::limitingThreshold;
    std::vector<double> below = channelTestSignal(48000, 1.0);
    for (double& v : below) v *= threshold;
    below[1000] = threshold;
    EXPECT_FALSE(VadeziChannelGuard::protect(below, 1.0, 48000).limitedSamples);
    below[1000] = std::nextafter(threshold, 2.0);
    const auto limited = VadeziChannelGuard::protect(below, 1.0, 48000);
    ASSERT_TRUE(limited.limitedSamples);
    EXPECT_EQ(limited.limitedSamples->size(), below.size());
    // Peak 0.5 with gain 2 is full scale and is limited.
    const auto loud = VadeziChannelGuard::protect(channelTestSignal(48000, 0.5), 2.0, 48000);
    ASSERT_TRUE(loud.limitedSamples);
    double peak = 0;
    for (double v : *loud.limitedSamples) peak = std::max(peak, std::abs(v));
    EXPECT_LT(peak, 1.0);
    EXPECT_LT(loud.gainReductionDB, 0);
    // Shorter than the limiter's look-ahead: only the full-scale guard acts.
    const auto shortLoud = VadeziChannelGuard::protect(std::vector<double>{0.3, -1.2, 0.6}, 1.0, 48000);
    ASSERT_TRUE(shortLoud.limitedSamples);
    EXPECT_NEAR((*shortLoud.limitedSamples)[1], -0.999999, 1e-6);
    EXPECT_NEAR(shortLoud.gainReductionDB, -1.5836, 1e-4);
    const auto shortBelow = VadeziChannelGuard::protect(std::vector<double>{0.98}, 1.0, 48000);
    ASSERT_TRUE(shortBelow.limitedSamples);
    EXPECT_EQ((*shortBelow.limitedSamples)[0], double(float(0.98)));
    EXPECT_NEAR(shortBelow.gainReductionDB, 0, 1e-6);
    EXPECT_EQ(VadeziChannelGuard::protect(std::vector<double>{}, 1.0, 48000).gainReductionDB, 0);
}

TEST(VadeziChannelGuard, LongformWritesWhatTheInMemoryGuardWrites) {
    TempDir dir;
    const auto loud = channelTestSignal(200000, 0.6);
    const double gain = 2.0;
    const auto guarded = VadeziChannelGuard::protect(loud, gain, 48000);
    ASSERT_TRUE(guarded.limitedSamples);
    VadeziWAVWriter::write(*guarded.limitedSamples, dir / "memory.wav", 48000, 5, 1.0);
    const VadeziSignalView view{std::span<const double>(loud)};
    for (std::int64_t chunk : {std::int64_t(-5), std::int64_t(0), std::int64_t(65536), std::int64_t(100000)}) {
        const fs::path file = dir / ("long" + std::to_string(chunk + 10) + ".wav");
        int reads = 0, flushes = 0;
        const double reduction = VadeziChannelGuard::writeLongform(
            view, gain, 48000, file, 5, chunk, {}, {}, [&] { ++reads; }, {}, [&] { ++flushes; });
        EXPECT_EQ(wavFileBytes(file), wavFileBytes(dir / "memory.wav")) << chunk;
        EXPECT_NEAR(reduction, guarded.gainReductionDB, 1e-9);
        EXPECT_EQ(flushes, 1);
        EXPECT_GT(reads, 0);
    }
    // Unlimited: the plain gained samples, as the view writer gives them.
    const auto quiet = channelTestSignal(70000, 0.3);
    const VadeziSignalView quietView{std::span<const double>(quiet)};
    VadeziWAVWriter::write(quietView, dir / "quiet-view.wav", 48000, 9, 1.5, {});
    EXPECT_EQ(VadeziChannelGuard::writeLongform(quietView, 1.5, 48000, dir / "quiet-long.wav", 9, 1000, {}, {}, {}, {},
                                                {}),
              0);
    EXPECT_EQ(wavFileBytes(dir / "quiet-long.wav"), wavFileBytes(dir / "quiet-view.wav"));
    // An empty view: a bare header, one flush, no poll and no read.
    int polls = 0, reads = 0, flushes = 0;
    EXPECT_EQ(VadeziChannelGuard::writeLongform(
                  VadeziSignalView(), 1, 48000, dir / "empty.wav", 1, 65536, [&] { return ++polls > 100; }, {},
                  [&] { ++reads; }, {}, [&] { ++flushes; }),
              0);
    EXPECT_EQ(fs::file_size(dir / "empty.wav"), 44u);
    EXPECT_EQ(polls + reads, 0);
    EXPECT_EQ(flushes, 1);
}

TEST(VadeziChannelGuard, LongformCancelledInTheDryRunCreatesNoFile) {
    TempDir dir;
    const auto loud = channelTestSignal(300000, 0.8);
    const VadeziSignalView view{std::span<const double>(loud)};
    int reads = 0;
    EXPECT_EQ(channelErrorText([&] {
                  VadeziChannelGuard::writeLongform(view, 2.0, 48000, dir / "L.wav", 1, 65536,
                                                    [&] { return reads > 6; }, {}, [&] { ++reads; }, {}, {});
              }),
              "<cancelled>");
    EXPECT_GT(reads, 5);  // the scan of five chunks is over, the dry run had begun
    EXPECT_TRUE(fs::is_empty(dir.path()));
}

}  // namespace
}  // namespace tarvello
