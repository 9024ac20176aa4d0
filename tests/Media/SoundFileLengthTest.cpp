#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>

#include "Media/DownmixFixtures.h"
#include "Media/WavTestFixtures.h"
#include "Platform/Media/MediaAsset.h"
#include "Platform/Media/SampleReader.h"
#include "Tarvello/Media/Loudness/LoudnessAnalyzer.h"
#include "Tarvello/Media/MediaInspector.h"
#include "Tarvello/Media/SoundFileFacts.h"
#include "Tarvello/Media/WAVPCMInspector.h"
#include "Vadezi/Ebur128Reference.h"
#include "support/MediaFixtures.h"
#include "support/TempDir.h"

namespace tarvello {
namespace {

// Appends a CAF chunk of `bytes` zeros after the last one (the sound data).
void appendCafChunk(const std::filesystem::path& caf, const char (&type)[5], std::uint64_t bytes) {
    std::ofstream out(caf, std::ios::binary | std::ios::app);
    out.write(type, 4);
    for (int shift = 56; shift >= 0; shift -= 8) out.put(char((bytes >> shift) & 0xFF));
    out.write(std::string(bytes, '\0').data(), std::streamsize(bytes));
}

// The row of every sound file lists the length its sound decodes to, as
// ffmpeg decodes it, whatever its container estimates: an MP3 without its
// gapless delay and padding, an Opus file without its pre-skip, AAC in ADTS,
// and a CAF whose data is followed by a chunk of its own. AAC in MPEG-4 lasts
// as its edit list says, as mediainfo reads it: ffmpeg 5.1 decodes the
// encoder's padding after it as well.
TEST(SoundFileLength, EveryRowListsTheLengthItsSoundDecodesTo) {
    testing::TempDir dir;
    const auto wav = dir / "source.wav";
    testing::FixtureRecipe recipe;
    recipe.frames = 288000;
    testing::makeMediaFixture(wav, recipe);
    struct Case {
        const char* name;
        std::vector<std::string> codec;
        bool stated = false;  // the length the file states, not ffmpeg's decoding
    };
    const Case cases[] = {
        {"gapless.mp3", {"-c:a", "libmp3lame", "-b:a", "192k"}},
        {"gapless-vbr.mp3", {"-c:a", "libmp3lame", "-q:a", "4"}},
        {"speech.opus", {"-c:a", "libopus", "-b:a", "96k"}},
        {"sound.m4a", {"-c:a", "aac", "-b:a", "192k"}, true},
        {"sound.aac", {"-c:a", "aac", "-b:a", "192k"}},
        {"sound.caf", {"-c:a", "pcm_s24le"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto file = dir / c.name;
        std::vector<std::string> arguments{"-i", wav.string()};
        arguments.insert(arguments.end(), c.codec.begin(), c.codec.end());
        arguments.push_back(file.string());
        ASSERT_TRUE(testing::runFFmpeg(arguments));
        if (file.extension() == ".caf") appendCafChunk(file, "free", 137);
        const std::int64_t expected = c.stated ? std::stoll(testing::mediaInfoField(file, "Audio;%SamplingCount%"))
                                               : std::int64_t(testing::decodeWithFFmpeg(file).size() / 2);
        const MediaFile row = MediaInspector::inspect(file, MediaKind::audio);
        ASSERT_TRUE(row.audio && row.duration);
        EXPECT_EQ(std::llround(*row.duration * row.audio->sampleRate), expected);
    }
}

// A WAV that carries coded sound (AC-3 or DTS in bursts, DTS as raw words)
// is read once in full at the drop for its row and the loudness it lists:
// its length is the one the decoder gives while the file is opened, and its
// loudness is measured on the way, not by a second decoding; the figure is
// the one libebur128 reads off ffmpeg's decoding.
TEST(SoundFileLength, ACodedWavIsReadOnceForItsLengthAndLoudnessAtTheDrop) {
    testing::TempDir dir;
    const testing::CodedWavRecipe kinds[] = {{"ac3", true, 48000, 20}, {"dca", true, 48000, 20}, {"dca", false, 48000, 20}};
    for (const auto& kind : kinds) {
        SCOPED_TRACE(kind.name());
        const auto wav = dir / (kind.name() + ".wav");
        ASSERT_TRUE(testing::makeCodedSoundWav(wav, kind));
        const auto size = std::int64_t(std::filesystem::file_size(wav));
        const std::int64_t before = testing::bytesReadSoFar();
        const MediaFile row = MediaInspector::inspect(wav, MediaKind::audio);
        const double listed = LoudnessAnalyzer::measureFile(wav, std::nullopt, {}, {}, LoudnessAnalyzer::processorBudget())
                                  .integratedLUFS;
        const std::int64_t read = testing::bytesReadSoFar() - before;
        ASSERT_TRUE(row.audio && row.duration);
        const auto decoded = testing::decodeWithFFmpeg(wav);
        EXPECT_EQ(std::llround(*row.duration * row.audio->sampleRate), std::int64_t(decoded.size() / 2));
        EXPECT_NEAR(listed, testing::referenceLoudness(decoded, 2, 48000).integratedLUFS, 0.01);
        EXPECT_LT(read, size * 3 / 2) << "a file of " << size << " bytes";
    }
}

// A float WAV's row is listed from its header, its words unread; the row's
// measurement, which reads every word, counts those that hold no sound for
// the facts, so that a road asking them later reads the file no more.
TEST(SoundFileLength, AFloatWavIsListedUnreadAndItsMeasurementCountsItsWordsThatHoldNoSound) {
    testing::TempDir dir;
    struct Case {
        int rate;
        int bits;
        bool listedUnread;  // a 64-bit WAV's frames are counted through its packets
    };
    // 30 s: a 32-bit file at 48 kHz is measured from its bytes at once, the
    // others, larger, in chunks or decoded.
    for (const Case c : {Case{48000, 32, true}, Case{96000, 32, true}, Case{48000, 64, false}}) {
        SCOPED_TRACE(std::to_string(c.rate) + " Hz, " + std::to_string(c.bits) + " bits");
        const auto wav = dir / ("float" + std::to_string(c.rate) + "-" + std::to_string(c.bits) + ".wav");
        const std::int64_t samples = std::int64_t(c.rate) * 2 * 30;
        testing::Bytes data;
        for (std::int64_t i = 0; i < samples; ++i) {
            double x = 0.3 * std::sin(double(i / 2) * 0.0576);
            if (i == samples / 3) x = 1e30;
            if (i == samples / 2 + 1) x = -std::numeric_limits<double>::infinity();
            if (i == samples - 2) x = std::nan("");
            if (c.bits == 32)
                data.le32(std::bit_cast<std::uint32_t>(float(x)));
            else
                data.le32(std::uint32_t(std::bit_cast<std::uint64_t>(x))).le32(std::uint32_t(std::bit_cast<std::uint64_t>(x) >> 32));
        }
        testing::writeBytes(wav, testing::wavFile({testing::riffChunk("fmt ", testing::fmtBody(3, 2, c.rate, c.bits)),
                                                   testing::riffChunk("data", data)}));
        const auto size = std::int64_t(std::filesystem::file_size(wav));
        std::int64_t before = testing::bytesReadSoFar();
        const MediaFile row = MediaInspector::inspect(wav, MediaKind::audio);
        if (c.listedUnread) {
            EXPECT_LT(testing::bytesReadSoFar() - before, size / 4) << "a file of " << size << " bytes";
        }
        ASSERT_TRUE(row.audio && row.duration);
        EXPECT_NEAR(*row.duration, 30.0, 1e-9);

        LoudnessAnalyzer::measureFile(wav, std::nullopt, {}, {}, LoudnessAnalyzer::processorBudget(), true);
        const auto facts = SoundFileFacts::known(wav);
        ASSERT_TRUE(facts);
        before = testing::bytesReadSoFar();
        EXPECT_EQ(facts->soundlessSamples(), 3);
        EXPECT_LT(testing::bytesReadSoFar() - before, 4096);
    }
}

// A WAV whose chunks stand in an unusual order, or whose words are wider than
// their valid bits, lasts one length on every road: the row (the header the
// facts keep), the length the opened file states to every reader, the count
// and the samples a reader takes.
TEST(SoundFileLength, AWavStatesOneLengthWhereverItsChunksStand) {
    testing::TempDir dir;
    const std::int64_t frames = 48000;
    const auto words = [&](int bits) {
        testing::Bytes b;
        for (std::int64_t i = 0; i < frames * 2; ++i) {
            const auto v = std::uint32_t(std::lround(8000 * std::sin(double(i) * 0.01))) << (bits - 16);
            for (int k = 0; k < bits / 8; ++k) b.u8((v >> (8 * k)) & 0xFF);
        }
        return testing::ByteVector(b);
    };
    using testing::riffChunk;
    const auto ext = [](int bits, int valid) {
        return riffChunk("fmt ", testing::extensibleFmtBody(1, 2, 48000, std::uint16_t(bits), std::uint16_t(valid)));
    };
    const auto plain16 = riffChunk("fmt ", testing::fmtBody(1, 2, 48000, 16));
    const auto list = riffChunk("LIST", testing::ByteVector(14, 'x'));
    const struct {
        const char* name;
        testing::ByteVector bytes;
    } cases[] = {
        {"16 in 24, format after data", testing::wavFile({riffChunk("data", words(24)), ext(24, 16)})},
        {"16 in 24, streamed", testing::wavFile({ext(24, 16), riffChunk("data", words(24), true, 0xFFFFFFFF)})},
        {"16 in 24, list after data", testing::wavFile({ext(24, 16), riffChunk("data", words(24)), list})},
        {"16 in 24, two data chunks", testing::wavFile({ext(24, 16), riffChunk("data", testing::ByteVector(600, 0)),
                                                        riffChunk("data", words(24))})},
        {"24 in 32", testing::wavFile({ext(32, 24), riffChunk("data", words(32))})},
        {"16-bit, format after data", testing::wavFile({riffChunk("data", words(16)), plain16})},
        {"16-bit, cut short", testing::wavFile({plain16, riffChunk("data", words(16), true, 48000 * 4 * 2)})},
        {"16 in 24, cut short", testing::wavFile({ext(24, 16), riffChunk("data", words(24), true, 48000 * 6 * 2)})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto wav = dir / (std::string(c.name) + ".wav");
        testing::writeBytes(wav, c.bytes);
        const MediaFile row = MediaInspector::inspect(wav, MediaKind::audio);
        ASSERT_TRUE(row.audio && row.duration);
        EXPECT_EQ(std::llround(*row.duration * 48000), frames);
        const MediaAsset asset = MediaAsset::probe(wav);
        ASSERT_TRUE(asset.firstTrack(TrackKind::audio));
        EXPECT_EQ(std::llround(asset.firstTrack(TrackKind::audio)->durationSeconds.value_or(0) * 48000), frames);
        EXPECT_EQ(countAudioFrames(wav), frames);
        const auto decoded = SampleReader(wav).readAll();
        EXPECT_EQ(std::int64_t(decoded.size() / 2), frames);
        // The bytes read by the header the facts keep are the decoder's samples;
        // a cut copy is read by the decoder alone.
        const auto direct = WAVPCMInspector::readSamples(wav, 1 << 24);
        EXPECT_EQ(direct.has_value(), !std::string_view(c.name).ends_with("cut short"));
        if (direct) { EXPECT_EQ(direct->second, decoded); }
    }
}

}  // namespace
}  // namespace tarvello
