/*
 * Checks the stereo float WAV files that AAFStemWriters produces, from raw header bytes up to what
 * ffprobe-style probing and mediainfo report. The header is tested alone first, against fixed byte
 * offsets; then whole files are written block by block, finished and read back. The later tests
 * cover the peak measured from files already written and the refusal to write through a symbolic
 * link. Each writing test works in its own temporary directory, and the small readers at the top
 * turn file bytes into comparable values.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <optional>

#include "Tarvello/AAF/Render/AAFRenderPlan.h"
#include "Tarvello/AAF/Render/AAFStemFileWriter.h"
#include "support/MediaFixtures.h"
#include "support/OneProcessor.h"
#include "support/TempDir.h"

namespace tarvello {
namespace {

std::vector<std::uint8_t> stemFileBytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Assembles a little-endian value from four bytes without a bounds check, so the tests assert the
// size first. The top byte is widened to unsigned before the shift, because a byte of 128 or more
// shifted by 24 does not fit a signed int.
std::uint32_t le32(const std::vector<std::uint8_t>& bytes, std::size_t offset) {
    return bytes[offset] | bytes[offset + 1] << 8 | bytes[offset + 2] << 16 | std::uint32_t(bytes[offset + 3]) << 24;
}

std::string textField(const std::vector<std::uint8_t>& bytes, std::size_t offset, std::size_t size) {
    return std::string(reinterpret_cast<const char*>(bytes.data() + offset), size);
}

TEST(AAFStemFileWriter, HeaderLayoutTextCutsAndTimeReference) {
    // 31 ASCII bytes and a two-byte "ä": the cut at byte 32 splits the character.
    const std::string title = std::string(31, 'T') + "\xC3\xA4" + "more";
    const auto header = AAFStemFile::header(48000, 2, 384000, -5, title);
    ASSERT_EQ(header.size(), 668u);
    EXPECT_EQ(textField(header, 0, 4), "RIFF");
    // The RIFF size leaves out its own first 8 bytes: 668 header bytes + 384000 data bytes - 8 =
    // 384660.
    EXPECT_EQ(le32(header, 4), 384660u);
    EXPECT_EQ(textField(header, 12, 4), "bext");
    EXPECT_EQ(le32(header, 16), 602u);
    EXPECT_EQ(textField(header, 276, 32), std::string("Tarvello") + std::string(24, '\0'));
    EXPECT_EQ(textField(header, 308, 32), std::string(31, 'T') + "\xC3");
    // The negative time reference, -5, is stored as zero in both halves, not as a huge unsigned
    // number.
    EXPECT_EQ(le32(header, 358), 0u);
    EXPECT_EQ(le32(header, 362), 0u);
    EXPECT_EQ(le32(header, 630) & 0xFFFF, 3u);
    // Byte rate: 48000 frames × 2 channels × 4 bytes. The field at 656 counts frames, so 384000
    // data bytes give 48000 there.
    EXPECT_EQ(le32(header, 638), 384000u);
    EXPECT_EQ(le32(header, 656), 48000u);
    EXPECT_EQ(textField(header, 660, 4), "data");
    EXPECT_EQ(le32(header, 664), 384000u);

    const auto shortTitle = AAFStemFile::header(48000, 2, 0, (5LL << 32) + 7, "AAF");
    EXPECT_EQ(textField(shortTitle, 308, 32), std::string("AAF") + std::string(29, '\0'));
    EXPECT_EQ(le32(shortTitle, 358), 7u);
    EXPECT_EQ(le32(shortTitle, 362), 5u);
}

TEST(AAFStemFileWriter, WritesPatchesAndReadsBackWithPeerTools) {
    testing::TempDir dir;
    std::ofstream(dir / "full.wav") << "an older file that is replaced";
    {
        AAFStemWriters writers(dir / "full.wav", {{AAFStemRole::voice, dir / "voice.wav"}}, 48000, 172'800'000,
                               "Reel 1");
        std::vector<double> mix(2 * 4800, 0.25);
        std::vector<double> voice(2 * 4800, -0.5);
        // The stem pointers stand in a fixed order: music, sounds, voice, other. Roles without a
        // file get null. Ten blocks of 4800 frames make the 48000 frames whose sizes are checked
        // below.
        for (int block = 0; block < 10; ++block) writers.write(mix.data(), {nullptr, nullptr, voice.data(), nullptr}, 4800);
        writers.finish();
    }
    for (const char* name : {"full.wav", "voice.wav"}) {
        const auto bytes = stemFileBytes(dir / name);
        ASSERT_EQ(bytes.size(), 668u + 384000u) << name;
        EXPECT_EQ(le32(bytes, 4), 384660u);
        EXPECT_EQ(le32(bytes, 656), 48000u);
        EXPECT_EQ(le32(bytes, 664), 384000u);
    }
    float first = 0;
    std::memcpy(&first, stemFileBytes(dir / "voice.wav").data() + 668, 4);
    EXPECT_EQ(first, -0.5f);
    EXPECT_FALSE(std::filesystem::exists(dir / "music.wav"));

    const nlohmann::json probe = testing::probeMedia(dir / "full.wav");
    EXPECT_EQ(testing::streamField(probe, "audio", 0, "codec_name"), "pcm_f32le");
    EXPECT_EQ(testing::streamField(probe, "audio", 0, "duration_ts"), "48000");
    EXPECT_EQ(probe["format"]["tags"].value("time_reference", ""), "172800000");
    EXPECT_EQ(probe["format"]["tags"].value("encoded_by", ""), "Tarvello");
    EXPECT_EQ(probe["format"]["tags"].value("originator_reference", ""), "Reel 1");
    // 01:00:00:00 at 48 kHz: mediainfo gives the time reference as a delay in milliseconds.
    EXPECT_EQ(testing::mediaInfoField(dir / "full.wav", "Audio;%Format_Profile%|%BitDepth%|%Delay%"), "Float|32|3600000");
}

// The files are read back at once, each on a thread of its own where there are
// processors for them: the peak is the loudest file's wherever it is, also on
// one processor, where the caller reads them all.
TEST(AAFStemFileWriter, TheWrittenPeakIsTheLoudestFilesWhereverItIs) {
    constexpr std::int64_t frames = 48000;
    auto tone = [](double amplitude) {
        std::vector<double> samples(2 * frames);
        // 997 shares no factor with 48000, so one second visits 48000 different phases and the
        // samples come very close to the true amplitude.
        for (std::int64_t i = 0; i < frames; ++i)
            samples[2 * i] = samples[2 * i + 1] = amplitude * std::sin(2 * M_PI * 997 * static_cast<double>(i) / 48000);
        return samples;
    };
    const auto quiet = tone(0.1), loud = tone(0.9);
    for (const bool oneProcessor : {false, true})
        for (int loudest = 0; loudest < 5; ++loudest) {
            SCOPED_TRACE(std::to_string(loudest) + (oneProcessor ? " on one processor" : ""));
            testing::TempDir dir;
            // Pinning must come before the writers are built and last until they are gone; leaving
            // the iteration then releases it.
            std::optional<testing::PinnedToOneProcessor> pinned;
            if (oneProcessor) pinned.emplace();
            AAFStemWriters writers(dir / "full.wav",
                                   {{AAFStemRole::music, dir / "music.wav"}, {AAFStemRole::sounds, dir / "sounds.wav"},
                                    {AAFStemRole::voice, dir / "voice.wav"}, {AAFStemRole::other, dir / "other.wav"}},
                                   48000, 0, "Peak");
            // Both vectors are const lvalues of one type, so the conditional picks one without
            // copying and the pointer stays valid after the return.
            auto of = [&](int file) { return (file == loudest ? loud : quiet).data(); };
            writers.write(of(0), {of(1), of(2), of(3), of(4)}, frames);
            // 20 × log10(0.9) is about -0.92 dB while the quiet files lie at -20 dB, so missing
            // the loud file cannot pass.
            EXPECT_NEAR(writers.writtenTruePeakDBTP(48000), 20 * std::log10(0.9), 0.02);
        }
}

TEST(AAFStemFileWriter, ALinkAtAnOutputLocationIsNotFollowed) {
    testing::TempDir dir;
    std::ofstream(dir / "elsewhere.wav") << "keep";
    std::filesystem::create_symlink(dir / "elsewhere.wav", dir / "voice.wav");
    try {
        AAFStemWriters writers(dir / "full.wav", {{AAFStemRole::voice, dir / "voice.wav"}}, 48000, 0, "AAF");
        FAIL() << "a link was written through";
    } catch (const AAFStemRenderError& error) {
        EXPECT_EQ(error.failureCase(), AAFStemRenderError::Case::outputFailed);
        EXPECT_EQ(error.detail(), "cannot create " + (dir / "voice.wav").string() + " (errno " +
                                      std::to_string(ELOOP) + ")");
    }
    // The link's target must keep its text: opening it with truncation, even without writing,
    // would already have emptied it.
    std::ifstream in(dir / "elsewhere.wav");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "keep");
}

}  // namespace
}  // namespace tarvello
