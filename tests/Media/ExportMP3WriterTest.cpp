/*
 * Writes MP3 files from generated sources and checks them both byte by byte and with outside
 * tools. Two helpers read MPEG frame headers, so that a test can step from the ID3 tag over the
 * LAME information frame to the first audio frame. The fixture supplies writer parameters that
 * share one output path and collect notes in one list, so a test has to look at a file before it
 * writes the next one. Further tests cover rate choice, cancellation, frame limits and errors.
 */
#include <gtest/gtest.h>

#include <stop_token>

#include "Media/ExportWriterSupport.h"
#include "Media/WavTestFixtures.h"
#include "Platform/Localization/Localization.h"
#include "Tarvello/Media/Export/AudioExportError.h"
#include "Tarvello/Media/Export/MP3Encoder.h"
#include "Tarvello/Media/Export/MP3Writer.h"
#include "Tarvello/Media/Export/MetadataTags.h"
#include "Tarvello/Media/Export/PlanBuilding.h"
#include "support/TempDir.h"

namespace tarvello {
namespace {
using namespace tarvello::testing;
using namespace tarvello::AudioExporter;

// The channel mode of the MPEG frame header at `at` (3 mono, 1 joint stereo).
int channelMode(const std::vector<std::uint8_t>& bytes, std::size_t at) { return bytes[at + 3] >> 6; }

// The size of an MPEG-1 layer III frame whose header is at `at`.
std::size_t frameSize(const std::vector<std::uint8_t>& bytes, std::size_t at) {
    // Indexed by the upper four bits of the third header byte. The first and last entries stand
    // for no usable bit rate.
    static const int kbps[16] = {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 0};
    static const int rates[4] = {44100, 48000, 32000, 0};
    const int bitrate = kbps[bytes[at + 2] >> 4];
    // Index 3 is reserved and would divide by zero below, so `at` has to point at a real frame
    // header.
    const int rate = rates[(bytes[at + 2] >> 2) & 3];
    // At 256 kbit/s and 44100 Hz this is 144 * 256000 / 44100 = 835 bytes after integer division,
    // or 836 when the padding bit is set.
    return std::size_t(144 * bitrate * 1000 / rate + ((bytes[at + 2] >> 1) & 1));
}

class MP3WriterTest : public ::testing::Test {
protected:
    MP3WriterParameters parameters(const std::filesystem::path& source, int channels, double sourceRate) {
        MP3WriterParameters p;
        p.source = source;
        p.url = dir_ / "out.mp3";
        p.channels = channels;
        p.sourceSampleRate = sourceRate;
        p.bitrateKbps = 256;
        // The handler refers to the fixture, so the parameters must not be used after the test
        // object is gone.
        p.note = [this](const std::string& text) { notes_.push_back(text); };
        return p;
    }
    std::filesystem::path tone(const std::string& name, int rate, int channels, std::int64_t frames) {
        auto path = dir_ / name;
        FixtureRecipe recipe;
        recipe.sampleRate = rate;
        recipe.channels = channels;
        recipe.frames = frames;
        makeMediaFixture(path, recipe);
        return path;
    }
    TempDir dir_;
    std::vector<std::string> notes_;
};

// A tagged stereo file: mp3val finds nothing, the LAME tag frame follows the
// ID3 tag directly, ffmpeg decodes the input's frame count, and the tag tools
// show every frame, text beyond Latin-1 and the picture.
TEST_F(MP3WriterTest, TaggedFileChecksOutWithEveryTool) {
    // 66150 frames are 1.5 s, about 48000 bytes of audio at 256 kbit/s. The old content written
    // below is longer than that, so remains of it would show.
    auto source = tone("in.wav", 44100, 2, 66150);
    SourceTags tags = everyTag();
    auto id3 = MetadataTags::id3v2Tag(tags);
    ASSERT_TRUE(id3);

    writeBytes(dir_ / "out.mp3", ByteVector(100000, 0x55));  // replaced, not appended to
    auto p = parameters(source, 2, 44100);
    p.id3Tag = id3;
    std::vector<double> progress;
    p.progress = [&](double f) { progress.push_back(f); };
    writeMP3(p);
    EXPECT_TRUE(notes_.empty());
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.back(), 1.0);
    // Values above 0.99 are kept for the very last call, so 1.0 is not reported while work
    // remains.
    for (std::size_t i = 0; i + 1 < progress.size(); ++i) EXPECT_LE(progress[i], 0.99);

    auto bytes = fileBytes(p.url);
    const std::size_t n = id3->size();
    ASSERT_GT(bytes.size(), n + 4);
    EXPECT_TRUE(std::equal(id3->begin(), id3->end(), bytes.begin()));
    // The frame sync is eleven set bits: all of this byte and the top three of the next. It is
    // asserted before frameSize reads the header.
    ASSERT_EQ(bytes[n], 0xFF);
    ASSERT_EQ(bytes[n + 1] & 0xE0, 0xE0);
    const std::string first(bytes.begin() + std::ptrdiff_t(n), bytes.begin() + std::ptrdiff_t(n + frameSize(bytes, n)));
    // "Info" is the marker LAME writes for a constant bit rate, where a variable one has "Xing".
    EXPECT_NE(first.find("Info"), std::string::npos);
    EXPECT_NE(first.find("LAME"), std::string::npos);
    const std::size_t audio = n + frameSize(bytes, n);
    EXPECT_EQ(channelMode(bytes, audio), 1);  // joint stereo
    EXPECT_EQ(bytes[audio + 2] >> 4, 13);     // 256 kbit/s

    auto mp3val = toolOutput({"/usr/bin/mp3val", p.url.string()});
    EXPECT_EQ(mp3val.find("WARNING"), std::string::npos) << mp3val;
    EXPECT_EQ(mp3val.find("ERROR"), std::string::npos) << mp3val;

    // The encoder adds delay and padding, and the decoder can trim them only from the figures in
    // the LAME frame. An exact count therefore also shows that this frame was filled in.
    EXPECT_EQ(ffmpegDecode(p.url, dir_ / "decoded.raw").size(), 66150u * 2);

    auto listing = toolOutput({"/usr/bin/id3v2", "-l", p.url.string()});
    for (const char* frame : {"TIT2", "TPE1", "TALB", "TPE2", "TYER", "TCON", "TIT1", "COMM", "APIC"})
        EXPECT_NE(listing.find(frame), std::string::npos) << frame << "\n" << listing;
    auto eyed3 = toolOutput({"/usr/bin/eyeD3", "--no-color", "-v", p.url.string()});
    // The nine frames match the nine identifiers looked up above, so nothing extra was written.
    for (const std::string& text : {*tags.title, *tags.artist, *tags.comment, std::string("FRONT_COVER"),
                                    std::string("image/jpeg"), std::string("9 ID3 Frames"), std::string("TIT1")})
        EXPECT_NE(eyed3.find(text), std::string::npos) << text << "\n" << eyed3;
    auto probe = toolOutput({"/usr/bin/ffprobe", "-v", "error", "-show_entries", "format_tags=title,album_artist",
                             "-of", "default=nw=1", p.url.string()});
    EXPECT_NE(probe.find("TAG:title=" + *tags.title), std::string::npos) << probe;
}

// Mono is coded in LAME's mono mode; without a tag the LAME frame is first.
TEST_F(MP3WriterTest, MonoWithoutTag) {
    auto source = tone("mono.wav", 48000, 1, 24000);
    auto p = parameters(source, 1, 48000);
    p.bitrateKbps = 128;
    writeMP3(p);
    auto bytes = fileBytes(p.url);
    ASSERT_EQ(bytes[0], 0xFF);
    // The frame at 0 is the information frame, so the channel mode is read from the one after it.
    EXPECT_EQ(channelMode(bytes, frameSize(bytes, 0)), 3);
    EXPECT_EQ(ffmpegDecode(p.url, dir_ / "mono.raw").size(), 24000u);
}

// The MP3 rate of a source, and the notes: a rate conversion the plan did not
// ask for, and a bit rate LAME does not offer at the rate.
TEST_F(MP3WriterTest, RatesAndNotes) {
    // Rates that MP3 supports stay as they are. Higher ones go down within their family, 176400 to
    // 44100 and 96000 to 48000, and 50000, which belongs to neither, becomes 48000.
    for (auto [in, out] : {std::pair{44100.0, 44100.0}, {96000.0, 48000.0}, {88200.0, 44100.0}, {22050.0, 22050.0},
                           {176400.0, 44100.0}, {8000.0, 8000.0}, {50000.0, 48000.0}})
        EXPECT_EQ(mp3SampleRate(in), out) << in;

    auto hi = tone("96k.wav", 96000, 2, 9600);
    auto p = parameters(hi, 2, 96000);
    writeMP3(p);
    ASSERT_EQ(notes_.size(), 1u);
    EXPECT_EQ(notes_[0], *rateConversionNote(96000.0, 48000.0));
    EXPECT_NE(toolOutput({"/usr/bin/ffprobe", "-v", "error", "-show_entries", "stream=sample_rate", p.url.string()})
                  .find("sample_rate=48000"),
              std::string::npos);

    // The list belongs to the fixture and would still hold the note from the first write.
    notes_.clear();
    p.sampleRate = 44100;  // asked for by the plan: no note
    writeMP3(p);
    EXPECT_TRUE(notes_.empty());

    auto low = tone("16k.wav", 16000, 2, 1600);
    auto q = parameters(low, 2, 16000);
    q.bitrateKbps = 320;  // MPEG-2 stops at 160
    writeMP3(q);
    // One note only: 16000 Hz is itself an MP3 rate, so the bit rate is the sole change to report.
    ASSERT_EQ(notes_.size(), 1u);
    EXPECT_EQ(notes_[0], localizedFormat("hint.job.bitrateClamped", {"320", "160"}));
}

// Cancellation before the first block leaves the tag alone; a frame limit of 0
// still gives a file LAME finished; bad sources and encoder settings are errors.
TEST_F(MP3WriterTest, CancelledEmptyAndBad) {
    auto source = tone("in.wav", 44100, 2, 44100);
    SourceTags artistOnly;
    artistOnly.artist = "abc";
    std::vector<std::uint8_t> tag = *MetadataTags::id3v2Tag(artistOnly);

    std::stop_source stop;
    // Requested before the call, so the writer has put down the tag but no audio when it notices.
    stop.request_stop();
    auto p = parameters(source, 2, 44100);
    p.id3Tag = tag;
    p.stop = stop.get_token();
    try {
        writeMP3(p);
        ADD_FAILURE();
    } catch (const AudioExportError& e) {
        EXPECT_EQ(e.errorCase(), AudioExportError::Case::cancelled);
    }
    EXPECT_EQ(fileBytes(p.url), tag);

    auto z = parameters(source, 2, 44100);
    z.id3Tag = tag;
    z.grenzeFrames = 0;
    writeMP3(z);
    auto bytes = fileBytes(z.url);
    ASSERT_GT(bytes.size(), tag.size() + 4);
    EXPECT_EQ(bytes[tag.size()], 0xFF);
    // With no audio asked for, the encoder is still finished properly and its information frame
    // follows the tag.
    const std::string lameFrame(bytes.begin() + std::ptrdiff_t(tag.size()), bytes.end());
    EXPECT_NE(lameFrame.find("LAME"), std::string::npos);

    auto limited = parameters(source, 2, 44100);
    limited.grenzeFrames = 10000;
    limited.gainLinear = 0.5f;
    writeMP3(limited);
    // The limit counts frames: 10000 of them in stereo decode to 20000 samples.
    EXPECT_EQ(ffmpegDecode(limited.url, dir_ / "limited.raw").size(), 20000u);

    auto bad = parameters(dir_ / "missing.wav", 2, 44100);
    // A fresh name is needed, because out.mp3 already exists from the writes above. Its absence
    // afterwards shows that the source is opened before any output is created.
    bad.url = dir_ / "never.mp3";
    try {
        writeMP3(bad);
        ADD_FAILURE();
    } catch (const AudioExportError& e) {
        EXPECT_EQ(e.errorCase(), AudioExportError::Case::cannotCreateReader);
    }
    EXPECT_FALSE(std::filesystem::exists(bad.url));

    auto three = parameters(source, 3, 44100);
    // An impossible channel count is a caller's mistake and is reported as a standard exception,
    // not as an export error.
    EXPECT_THROW(writeMP3(three), std::invalid_argument);
}

TEST(MP3EncoderErrors, DescribeThemselvesWithTheCode) {
    MP3EncoderError encode(-3, MP3EncoderError::Operation::encode);
    EXPECT_EQ(encode.localizedDescription(), localizedFormat("error.mp3.lame.encode", {"-3"}));
    EXPECT_NE(encode.localizedDescription().find("-3"), std::string::npos);
    MP3EncoderError finish(-1, MP3EncoderError::Operation::finish);
    // The operation is called finish, but its text key ends in "finalize", so the key cannot be
    // derived from the enumerator's name.
    EXPECT_EQ(finish.localizationKey(), "error.mp3.lame.finalize");
}

}  // namespace
}  // namespace tarvello
