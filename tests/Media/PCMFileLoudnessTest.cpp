#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <algorithm>
#include <filesystem>
#include <random>
#include <stop_token>
#include <string>
#include <vector>

#include "Media/WavTestFixtures.h"
#include "Platform/Media/MediaAsset.h"
#include "Platform/Media/SampleReader.h"
#include "Tarvello/Media/Export/AudioExportError.h"
#include "Tarvello/Media/Loudness/LoudnessAnalyzer.h"
#include "Tarvello/Media/Loudness/MeasurementCrew.h"
#include "Tarvello/Media/Loudness/PCMChunkReader.h"
#include "Tarvello/Media/AIFFPCMInspector.h"
#include "Tarvello/Media/Loudness/LoudnessTrackReader.h"
#include "Tarvello/Media/WAVPCMInspector.h"
#include "support/TempDir.h"

namespace tarvello {
namespace {

namespace LA = LoudnessAnalyzer;
using testing::Bytes;
using testing::ByteVector;

enum class PCMCoding { wavInt, wavFloat, aiffBig, aiffLittle };

struct PCMProgramme {
    const char* name;
    PCMCoding coding;
    int channels;
    std::uint32_t rate;
    int bits;
    std::int64_t frames;
    bool silent = false;
    std::size_t tornBytes = 0;  // bytes of a frame cut short at the end of the data chunk
    int validBits = 0;          // of an extensible file's words, at their top (0: all)
};

// Noise over a tone with a few full-scale samples of both signs, so that the
// extremes of every integer coding and the rounding of 32-bit values are read.
ByteVector pcmProgrammeBytes(const PCMProgramme& p) {
    Bytes b;
    std::mt19937 gen(11);
    std::uniform_real_distribution<double> noise(-0.2, 0.2);
    const bool big = p.coding == PCMCoding::aiffBig;
    const int valid = p.validBits ? p.validBits : p.bits;
    const double fullScale = std::ldexp(1.0, valid - 1);
    for (std::int64_t i = 0; i < p.frames; ++i)
        for (int c = 0; c < p.channels; ++c) {
            double x = p.silent ? 0 : 0.3 * std::sin(0.03 * static_cast<double>(i) * (c + 1)) + noise(gen);
            if (!p.silent && i % 9973 == 17) x = c % 2 ? -1.0 : 1.0;
            if (p.coding == PCMCoding::wavFloat) {
                // Overs beyond full scale stay as they are in float files.
                b.le32(std::bit_cast<std::uint32_t>(static_cast<float>(x * 1.25)));
                continue;
            }
            auto v = static_cast<std::int64_t>(std::llround(x * fullScale));
            v = std::clamp<std::int64_t>(v, static_cast<std::int64_t>(-fullScale), static_cast<std::int64_t>(fullScale) - 1);
            // Odd low bits, which a 32-bit sample loses to single precision.
            if (valid == 32) v = std::clamp<std::int64_t>(v + (i % 255) - 127, INT32_MIN, INT32_MAX);
            // Valid bits stand at the top of their word, or the word holds their top.
            v = valid <= p.bits ? v * (std::int64_t{1} << (p.bits - valid)) : v >> (valid - p.bits);
            auto u = static_cast<std::uint32_t>(v);
            if (p.bits == 8 && p.coding == PCMCoding::wavInt) u = static_cast<std::uint32_t>(v + 128);
            const int bytes = p.bits / 8;
            for (int k = 0; k < bytes; ++k) b.u8((u >> (8 * (big ? bytes - 1 - k : k))) & 0xFF);
        }
    b.zeros(p.tornBytes);
    return b;
}

ByteVector pcmFileBytes(const PCMProgramme& p) {
    const auto samples = pcmProgrammeBytes(p);
    const auto ch = static_cast<std::uint16_t>(p.channels);
    const auto bits = static_cast<std::uint16_t>(p.bits);
    if (p.coding == PCMCoding::aiffBig || p.coding == PCMCoding::aiffLittle) {
        const auto frames = static_cast<std::uint32_t>(p.frames);
        if (p.coding == PCMCoding::aiffBig)
            return testing::aiffFile("AIFF", {testing::iffChunk("COMM", testing::commBody(ch, frames, bits, p.rate)),
                                              testing::iffChunk("SSND", testing::ssndBody(samples))});
        return testing::aiffFile("AIFC", {testing::iffChunk("COMM", testing::commBody(ch, frames, bits, p.rate, "sowt")),
                                          testing::iffChunk("SSND", testing::ssndBody(samples))});
    }
    const std::uint16_t code = p.coding == PCMCoding::wavFloat ? 3 : 1;
    // Surround and 24-bit files as extensible, the others plain.
    const ByteVector fmt = p.channels > 2 || p.bits == 24 || p.validBits
                               ? testing::extensibleFmtBody(code, ch, p.rate, bits, static_cast<std::uint16_t>(p.validBits))
                               : testing::fmtBody(code, ch, p.rate, bits);
    return testing::wavFile({testing::riffChunk("fmt ", fmt), testing::riffChunk("data", samples)});
}

std::filesystem::path writePCMProgramme(const testing::TempDir& dir, const PCMProgramme& p) {
    const bool aiff = p.coding == PCMCoding::aiffBig || p.coding == PCMCoding::aiffLittle;
    auto path = dir / (std::string(p.name) + (aiff ? ".aif" : ".wav"));
    testing::writeBytes(path, pcmFileBytes(p));
    return path;
}

// Every field to the bit.
void expectSameLoudnessBits(const LoudnessMeasurement& a, const LoudnessMeasurement& b) {
    EXPECT_EQ(std::bit_cast<std::uint64_t>(a.integratedLUFS), std::bit_cast<std::uint64_t>(b.integratedLUFS));
    EXPECT_EQ(std::bit_cast<std::uint64_t>(a.truePeakDBTP), std::bit_cast<std::uint64_t>(b.truePeakDBTP));
    EXPECT_EQ(std::bit_cast<std::uint64_t>(a.rmsDBFS), std::bit_cast<std::uint64_t>(b.rmsDBFS));
    EXPECT_EQ(std::bit_cast<std::uint64_t>(a.samplePeakDBFS), std::bit_cast<std::uint64_t>(b.samplePeakDBFS));
}

struct MeasuredBothWays {
    LoudnessMeasurement direct;   // from the file's bytes
    LoudnessMeasurement decoded;  // through the decoder: a range over the whole file reads no bytes directly
};

MeasuredBothWays measureBothWays(const std::filesystem::path& file, std::shared_ptr<WorkerCrew> crew = nullptr) {
    const auto anlauf = LA::loadAnlauf(file);
    if (!anlauf) throw std::runtime_error("no audio track");
    const auto format = LA::sourceFormat(anlauf->track);
    const double rate = LA::analysisRate(format.nativeRate);
    const double duration = anlauf->duration;
    MeasuredBothWays m;
    m.direct = LA::measureTrack(file, *anlauf, rate, format, std::nullopt, 0, duration, {}, {}, crew);
    m.decoded = LA::measureTrack(file, *anlauf, rate, format, LA::TimeRange{0, duration + 1}, 0, duration, {}, {}, crew);
    return m;
}

TEST(PCMFileLoudness, BytesReadDirectlyMeasureAsDecodedToTheBit) {
    testing::TempDir dir;
    const PCMProgramme programmes[] = {
        {"mono16", PCMCoding::wavInt, 1, 48000, 16, 96011},
        {"stereo24", PCMCoding::wavInt, 2, 48000, 24, 120007},
        {"surround24", PCMCoding::wavInt, 6, 48000, 24, 60013},
        {"stereo32", PCMCoding::wavInt, 2, 44100, 32, 90001},
        {"float", PCMCoding::wavFloat, 2, 48000, 32, 70003},
        {"eightBit", PCMCoding::wavInt, 1, 44100, 8, 50021},
        {"high96", PCMCoding::wavInt, 2, 96000, 24, 100003},
        {"silence", PCMCoding::wavInt, 2, 48000, 16, 48000, true},
        {"shorterThanAChunk", PCMCoding::wavInt, 2, 48000, 24, 5000},
        {"tornLastFrame", PCMCoding::wavInt, 2, 48000, 24, 30001, false, 4},
        {"aiff24", PCMCoding::aiffBig, 2, 48000, 24, 70001},
        {"aiffSowt16", PCMCoding::aiffLittle, 2, 44100, 16, 40003},
        // Extensible words whose valid bits the decoder would otherwise take for their size.
        {"valid16in24", PCMCoding::wavInt, 2, 48000, 24, 50003, false, 0, 16},
        {"valid24in32", PCMCoding::wavInt, 2, 44100, 32, 50003, false, 0, 24},
        {"valid20in24", PCMCoding::wavInt, 1, 48000, 24, 50003, false, 0, 20},
        {"valid24in16", PCMCoding::wavInt, 2, 48000, 16, 50003, false, 0, 24},
        {"floatValid24", PCMCoding::wavFloat, 2, 48000, 32, 50003, false, 0, 24},
    };
    const LA::MeasurementCrew helpers({3, nullptr});
    for (const auto& p : programmes) {
        SCOPED_TRACE(p.name);
        const auto file = writePCMProgramme(dir, p);
        // Otherwise both ways would be the decoder's.
        ASSERT_NE(LA::PCMChunkReader::open(file, p.channels, p.rate), nullptr);
        const auto alone = measureBothWays(file);
        expectSameLoudnessBits(alone.direct, alone.decoded);
        const auto withHelpers = measureBothWays(file, helpers.crew());
        expectSameLoudnessBits(withHelpers.direct, alone.decoded);
        // Shorter than one gating block measures -70 however it is read.
        if (!p.silent && p.frames > p.rate / 2) {
            EXPECT_GT(alone.direct.integratedLUFS, -40.0);
        }
    }
}

// Extensible words whose valid bits differ from their size decode as the
// container's integers, sample for sample what their bytes read, and the
// media layer states their own length.
TEST(PCMFileLoudness, ExtensibleWordsDecodeAsTheirBytesRead) {
    testing::TempDir dir;
    const PCMProgramme programmes[] = {
        {"valid16in24", PCMCoding::wavInt, 2, 48000, 24, 20011, false, 0, 16},
        {"valid24in32", PCMCoding::wavInt, 2, 44100, 32, 20011, false, 0, 24},
        {"valid24in16", PCMCoding::wavInt, 1, 48000, 16, 20011, false, 0, 24},
        {"valid12in16", PCMCoding::wavInt, 2, 48000, 16, 20011, false, 0, 12},
        {"floatValid24", PCMCoding::wavFloat, 2, 48000, 32, 20011, false, 0, 24},
    };
    for (const auto& p : programmes) {
        SCOPED_TRACE(p.name);
        const auto file = writePCMProgramme(dir, p);
        auto bytes = LA::PCMChunkReader::open(file);
        ASSERT_NE(bytes, nullptr);
        std::vector<float> direct, chunk;
        while (bytes->next(chunk, 4096)) direct.insert(direct.end(), chunk.begin(), chunk.end());
        ASSERT_EQ(direct.size(), static_cast<std::size_t>(p.frames * p.channels));
        SampleReader reader(file);
        const auto decoded = reader.readAll();
        ASSERT_EQ(decoded.size(), direct.size());
        EXPECT_TRUE(std::equal(decoded.begin(), decoded.end(), direct.begin(), [](float a, float b) {
            return std::bit_cast<std::uint32_t>(a) == std::bit_cast<std::uint32_t>(b);
        }));
        const auto asset = MediaAsset::probe(file);
        ASSERT_NE(asset.firstTrack(TrackKind::audio), nullptr);
        ASSERT_TRUE(asset.firstTrack(TrackKind::audio)->durationSeconds);
        EXPECT_DOUBLE_EQ(*asset.firstTrack(TrackKind::audio)->durationSeconds, double(p.frames) / p.rate);
    }
}

// A frame size the header states against its format (16-bit stereo said to
// take 3 or 6 bytes a frame) is read as its format says on every road: the
// decoder gives what the bytes read, and the level is the same either way.
TEST(PCMFileLoudness, AFrameSizeStatedAgainstTheFormatReadsAsTheFormat) {
    testing::TempDir dir;
    const auto samples = pcmProgrammeBytes({"s", PCMCoding::wavInt, 2, 48000, 16, 30011});
    for (const int align : {0, 2, 3, 5, 6, 8}) {
        SCOPED_TRACE(align);
        ByteVector fmt = testing::fmtBody(1, 2, 48000, 16);
        fmt[12] = static_cast<std::uint8_t>(align);
        const auto file = dir / ("align" + std::to_string(align) + ".wav");
        testing::writeBytes(file, testing::wavFile({testing::riffChunk("fmt ", fmt), testing::riffChunk("data", samples)}));
        const auto bytes = WAVPCMInspector::readSamples(file, LA::directReadLimitBytes);
        ASSERT_TRUE(bytes);
        ASSERT_EQ(bytes->second.size(), std::size_t{2 * 30011});
        SampleReader reader(file);
        EXPECT_EQ(reader.readAll(), bytes->second);
        expectSameLoudnessBits(LA::measureFile(file), LA::measureFile(file, LA::TimeRange{0, 1}));
    }
}

// A small file read whole from its bytes holds the decoder's samples to the
// bit, in every coding, over many read blocks, without a torn last frame
// (which the decoder drops), and its level read so is the decoder's to the bit.
TEST(PCMFileLoudness, WholeFilesReadDirectlyHoldTheDecodersSamples) {
    testing::TempDir dir;
    const PCMProgramme programmes[] = {
        {"mono16", PCMCoding::wavInt, 1, 48000, 16, 300007},
        {"stereo24", PCMCoding::wavInt, 2, 48000, 24, 120007},
        {"stereo32", PCMCoding::wavInt, 2, 44100, 32, 90001},
        {"float", PCMCoding::wavFloat, 2, 48000, 32, 70003},
        {"eightBit", PCMCoding::wavInt, 2, 44100, 8, 150021},
        {"tornLastFrame", PCMCoding::wavInt, 2, 48000, 24, 30001, false, 4},
        {"tornAfterOneSample", PCMCoding::wavInt, 2, 48000, 24, 30001, false, 3},
        {"tornEightBit", PCMCoding::wavInt, 2, 44100, 8, 30001, false, 1},
        {"aiff16", PCMCoding::aiffBig, 1, 44100, 16, 140003},
        {"aiff24", PCMCoding::aiffBig, 2, 48000, 24, 70001},
        {"aiff32", PCMCoding::aiffBig, 2, 48000, 32, 50001},
        {"aiffSowt16", PCMCoding::aiffLittle, 2, 44100, 16, 40003},
    };
    for (const auto& p : programmes) {
        SCOPED_TRACE(p.name);
        const auto file = writePCMProgramme(dir, p);
        const bool aiff = p.coding == PCMCoding::aiffBig || p.coding == PCMCoding::aiffLittle;
        std::optional<std::vector<float>> direct;
        if (aiff) {
            if (auto read = AIFFPCMInspector::readSamples(file, LA::directReadLimitBytes)) direct = read->second;
        } else if (auto read = WAVPCMInspector::readSamples(file, LA::directReadLimitBytes)) {
            direct = read->second;
        }
        ASSERT_TRUE(direct);
        LoudnessTrackReader reader(file, {});
        std::vector<float> decoded;
        while (auto next = reader.next()) decoded.insert(decoded.end(), next->samples.begin(), next->samples.end());
        ASSERT_EQ(direct->size(), decoded.size());
        for (std::size_t i = 0; i < decoded.size(); ++i)
            ASSERT_EQ(std::bit_cast<std::uint32_t>((*direct)[i]), std::bit_cast<std::uint32_t>(decoded[i])) << i;
        expectSameLoudnessBits(LA::measureFile(file), LA::measureFile(file, LA::TimeRange{0, 3600}));
    }
}

TEST(PCMFileLoudness, LayoutsTheDecoderMayReadOtherwiseAreLeftToIt) {
    testing::TempDir dir;
    const auto samples = pcmProgrammeBytes({"s", PCMCoding::wavInt, 2, 48000, 16, 1000});
    ByteVector paddedFrames = testing::fmtBody(1, 2, 48000, 16);
    paddedFrames[12] = 8;  // frames stated as 8 bytes of 16-bit stereo
    const struct {
        const char* name;
        ByteVector bytes;
    } cases[] = {
        {"two-data.wav", testing::wavFile({testing::riffChunk("fmt ", testing::fmtBody(1, 2, 48000, 16)),
                                           testing::riffChunk("data", samples), testing::riffChunk("data", samples)})},
        {"padded.wav", testing::wavFile({testing::riffChunk("fmt ", paddedFrames), testing::riffChunk("data", samples)})},
        {"short-data.wav", testing::wavFile({testing::riffChunk("fmt ", testing::fmtBody(1, 2, 48000, 16)),
                                             testing::riffChunk("data", samples, true, 100000)})},
        {"frames-disagree.aif",
         testing::aiffFile("AIFF", {testing::iffChunk("COMM", testing::commBody(2, 900, 16, 48000)),
                                    testing::iffChunk("SSND", testing::ssndBody(samples))})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto file = dir / c.name;
        testing::writeBytes(file, c.bytes);
        EXPECT_EQ(LA::PCMChunkReader::open(file, 2, 48000), nullptr);
    }
    // A channel count or rate other than the track's is no direct read either.
    const auto plain = writePCMProgramme(dir, {"plain", PCMCoding::wavInt, 2, 48000, 16, 1000});
    EXPECT_NE(LA::PCMChunkReader::open(plain, 2, 48000), nullptr);
    EXPECT_EQ(LA::PCMChunkReader::open(plain, 1, 48000), nullptr);
    EXPECT_EQ(LA::PCMChunkReader::open(plain, 2, 44100), nullptr);
}

TEST(PCMFileLoudness, FileAboveTheWholeReadLimitMeasuresAsDecoded) {
    testing::TempDir dir;
    // Just past what is read whole into memory.
    const std::int64_t frames = LA::directReadLimitBytes / 2 + 4099;
    const auto file = writePCMProgramme(dir, {"long", PCMCoding::wavInt, 1, 48000, 16, frames});
    ASSERT_GT(std::filesystem::file_size(file), static_cast<std::uintmax_t>(LA::directReadLimitBytes));
    std::vector<double> fractions;
    const LA::ThreadBudget budget{4, nullptr};
    const auto direct = LA::measureFile(file, std::nullopt, {}, [&](double f) { fractions.push_back(f); }, budget);
    const auto decoded = LA::measureFile(file, LA::TimeRange{0, static_cast<double>(frames) / 48000 + 1}, {}, {}, budget);
    expectSameLoudnessBits(direct, decoded);
    ASSERT_GT(fractions.size(), 50u);
    EXPECT_TRUE(std::is_sorted(fractions.begin(), fractions.end()));
    EXPECT_EQ(fractions.back(), 1.0);
}

// A whole file within the limit is measured from its bytes as they are read,
// with and without helpers, as the decoder's samples measure: a torn last
// frame left out as the decoder leaves it, where its whole samples made the
// frames uneven and the file unmeasurable.
TEST(PCMFileLoudness, SmallFilesMeasureFromTheirBytesAsDecoded) {
    testing::TempDir dir;
    const PCMProgramme programmes[] = {
        {"stereo24", PCMCoding::wavInt, 2, 48000, 24, 1440007},
        {"mono16", PCMCoding::wavInt, 1, 44100, 16, 200003},
        {"tornLastFrame", PCMCoding::wavInt, 2, 48000, 24, 300001, false, 4},
        {"tornMono16", PCMCoding::wavInt, 1, 48000, 16, 70001, false, 1},
        {"aiff24", PCMCoding::aiffBig, 2, 44100, 24, 150001},
        {"oneFrame", PCMCoding::wavInt, 2, 48000, 16, 1},
    };
    for (const auto& p : programmes) {
        SCOPED_TRACE(p.name);
        const auto file = writePCMProgramme(dir, p);
        ASSERT_LT(std::filesystem::file_size(file), static_cast<std::uintmax_t>(LA::directReadLimitBytes));
        const auto decoded = LA::measureFile(file, LA::TimeRange{0, static_cast<double>(p.frames) / p.rate + 1});
        for (const std::int64_t threads : {1, 2, 4}) {
            SCOPED_TRACE(threads);
            std::vector<double> fractions;
            const auto direct =
                LA::measureFile(file, std::nullopt, {}, [&](double f) { fractions.push_back(f); }, {threads, nullptr});
            expectSameLoudnessBits(direct, decoded);
            EXPECT_EQ(fractions, std::vector<double>{1.0});
        }
        // The export's measurement, on the high-precision meter, as well.
        const LA::TimeRange whole{0, static_cast<double>(p.frames) / p.rate + 1};
        expectSameLoudnessBits(LA::measure(file, {}, {}, false, {2, nullptr}),
                               LA::measureFile(file, whole, {}, {}, {}, true, LoudnessTruePeakPrecision::high));
    }
}

TEST(PCMFileLoudness, StopAndAFileCutShortWhileRead) {
    testing::TempDir dir;
    const PCMProgramme p{"cut", PCMCoding::wavInt, 2, 48000, 24, 480000};
    const auto file = writePCMProgramme(dir, p);
    const auto anlauf = LA::loadAnlauf(file);
    ASSERT_TRUE(anlauf);
    const auto format = LA::sourceFormat(anlauf->track);

    // A stop asked for during the reading ends it at the next chunk.
    std::stop_source stopper;
    int calls = 0;
    EXPECT_THROW(LA::measureTrack(file, *anlauf, 48000, format, std::nullopt, 0, anlauf->duration, stopper.get_token(),
                                  [&](double) {
                                      if (++calls == 3) stopper.request_stop();
                                  }),
                 AudioExportError);
    EXPECT_EQ(calls, 3);

    // Cut to its first half once the reading is under way: measured as far as
    // the file goes, as the decoder measures the file of that length.
    const std::uint64_t header = std::filesystem::file_size(file) - 480000 * 6;
    const std::uint64_t kept = header + 240000 * 6;
    bool cut = false;
    const auto measured = LA::measureTrack(file, *anlauf, 48000, format, std::nullopt, 0, anlauf->duration, {},
                                           [&](double) {
                                               if (!cut) std::filesystem::resize_file(file, kept);
                                               cut = true;
                                           });
    ASSERT_TRUE(cut);
    const auto decoded = LA::measureTrack(file, *anlauf, 48000, format, LA::TimeRange{0, anlauf->duration + 1}, 0,
                                          anlauf->duration, {}, {});
    expectSameLoudnessBits(measured, decoded);

    // Nothing left of the sound data fails as the decoder does: no silence.
    std::filesystem::resize_file(file, header);
    EXPECT_THROW(LA::measureTrack(file, *anlauf, 48000, format, std::nullopt, 0, anlauf->duration, {}, {}),
                 AudioExportError);
}

}  // namespace
}  // namespace tarvello
