#include <gtest/gtest.h>

#include <cstring>
#include <fstream>

#include "Media/DownmixFixtures.h"
#include "Tarvello/Media/MediaInspector.h"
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
// is read once in full at the drop for its row: its length is the one the
// decoder gives while the file is opened, not counted by a second reading.
TEST(SoundFileLength, ACodedWavIsReadOnceForItsLengthAtTheDrop) {
    testing::TempDir dir;
    const testing::CodedWavRecipe kinds[] = {{"ac3", true, 48000, 20}, {"dca", true, 48000, 20}, {"dca", false, 48000, 20}};
    for (const auto& kind : kinds) {
        SCOPED_TRACE(kind.name());
        const auto wav = dir / (kind.name() + ".wav");
        ASSERT_TRUE(testing::makeCodedSoundWav(wav, kind));
        const auto size = std::int64_t(std::filesystem::file_size(wav));
        const std::int64_t before = testing::bytesReadSoFar();
        const MediaFile row = MediaInspector::inspect(wav, MediaKind::audio);
        const std::int64_t read = testing::bytesReadSoFar() - before;
        ASSERT_TRUE(row.audio && row.duration);
        EXPECT_EQ(std::llround(*row.duration * row.audio->sampleRate),
                  std::int64_t(testing::decodeWithFFmpeg(wav).size() / 2));
        EXPECT_LT(read, size * 3 / 2) << "a file of " << size << " bytes";
    }
}

}  // namespace
}  // namespace tarvello
