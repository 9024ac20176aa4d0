/*
 * Runs AudioTrackExtractor on small generated media and checks what it writes against the source's
 * own packets and boxes, or against a stream copy made by FFmpeg. Sources and outputs lie in the
 * test's dir_, and the handler from recorder() gathers progress in progress_, which must be
 * emptied before an extraction whose progress is checked. MP3 is expected as raw packets, PCM as
 * WAV, and the other codecs in a movie or MPEG-4 file. Failures go through extractionError, which
 * turns the thrown error into a value whose case and text can be compared.
 */
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <cerrno>
#include <csignal>
#include <stop_token>
#include <system_error>

#include "Media/ExportWriterSupport.h"
#include "Platform/Errors/Cancellation.h"
#include "Platform/Files/FileOperationError.h"
#include "Platform/Localization/Localization.h"
#include "Tarvello/Media/Export/AudioExportError.h"
#include "Tarvello/Media/Export/AudioTrackExtraction.h"
#include "support/MediaFixtures.h"
#include "support/TempDir.h"

namespace tarvello {
namespace {
using namespace tarvello::testing;
using ByteVector = std::vector<std::uint8_t>;
using Case = AudioExportError::Case;

// The bytes of the first chunk or box with this four-character type, type and
// size field included; empty when there is none.
ByteVector boxBytes(const ByteVector& file, const std::string& type, bool riff = false) {
    // A plain byte scan from the start of the file, so a box nested in others, such as elst, is
    // found without walking its parents.
    auto at = std::search(file.begin(), file.end(), type.begin(), type.end());
    if (at == file.end()) return {};
    if (riff) {
        // A RIFF size is little-endian, follows the type and leaves out the 8 header bytes: a "fmt
        // " chunk of size 18 comes back as 26 bytes. A size running past the end of the file is
        // clipped to what is there.
        const auto size = std::size_t(at[4]) | std::size_t(at[5]) << 8 | std::size_t(at[6]) << 16 |
                          std::size_t(at[7]) << 24;
        return ByteVector(at, at + std::ptrdiff_t(std::min<std::size_t>(8 + size, std::size_t(file.end() - at))));
    }
    // In an MPEG-4 box the size stands before the type, so a match in the first four bytes has no
    // room for one and counts as not found.
    if (at - file.begin() < 4) return {};
    // This size is big-endian and counts itself and the type: 00 00 00 1C before "elst" gives 28
    // bytes, starting at the size field.
    const auto size = std::size_t(at[-4]) << 24 | std::size_t(at[-3]) << 16 | std::size_t(at[-2]) << 8 |
                      std::size_t(at[-1]);
    return ByteVector(at - 4, at - 4 + std::ptrdiff_t(size));
}

std::string brandOf(const std::filesystem::path& path) {
    // A null probe gives an empty brand, so the caller's comparison fails as an ordinary
    // expectation. Brands are four characters padded with spaces, hence "qt  " in the tables
    // below.
    auto probe = probeMedia(path);
    return probe.is_null() ? "" : probe["format"]["tags"].value("major_brand", "");
}

// The error an extraction throws, or a test failure.
AudioExportError extractionError(const std::filesystem::path& source, const std::filesystem::path& output,
                                 const ExportProgressHandler& progress = {}, std::stop_token stop = {}) {
    try {
        AudioTrackExtractor::extract(source, output, progress, stop);
    } catch (const AudioExportError& error) {
        // Only this type is turned into a value; an exception of an unrelated type passes through
        // and fails the calling test.
        return error;
    }
    // ADD_FAILURE records the failure without returning, so a placeholder error is still needed
    // for the caller to go on with.
    ADD_FAILURE() << "no AudioExportError for " << source;
    return AudioExportError::failed("none");
}

class AudioTrackExtractionTest : public ::testing::Test {
protected:
    std::filesystem::path fixture(const std::string& name, const std::string& codec, std::int64_t frames = 48000 * 2,
                                  int channels = 2, bool picture = false) {
        // With a picture the sound sits beside a video track, which shows that the extractor picks
        // the sound track out of a movie. The default length is two seconds at 48 kHz.
        FixtureRecipe recipe = picture ? pictureRecipe("mjpeg") : FixtureRecipe{};
        recipe.audioCodec = codec;
        recipe.frames = frames;
        recipe.channels = channels;
        auto path = dir_ / name;
        makeMediaFixture(path, recipe);
        return path;
    }
    ExportProgressHandler recorder() {
        // Values are appended to what is already there. Without a clear between two runs, the 1.0
        // that ended the first would be counted again in the second.
        return [this](double value) { progress_.push_back(value); };
    }
    void expectProgressEndsOnce() {
        // Guards back() and front() below, which are undefined on an empty vector. The ASSERT
        // leaves this helper only, not the test that called it.
        ASSERT_FALSE(progress_.empty());
        EXPECT_EQ(progress_.back(), 1.0);
        EXPECT_EQ(std::count(progress_.begin(), progress_.end(), 1.0), 1);
        // Together with the first and last values this keeps every value between 0 and 1: 0.2,
        // 0.7, 1.0 passes, while 0.5, 1.0, 1.0 fails on the count above.
        EXPECT_TRUE(std::is_sorted(progress_.begin(), progress_.end()));
        EXPECT_GE(progress_.front(), 0.0);
    }

    TempDir dir_;
    std::vector<double> progress_;
};

TEST(AudioTrackExtension, TableOfSubtypes) {
    for (auto [code, extension] : std::vector<std::pair<const char*, const char*>>{
             {".mp3", "mp3"}, {"aac ", "m4a"}, {"aace", "m4a"}, {"aach", "m4a"}, {"aacl", "m4a"}, {"aacp", "m4a"},
             {"aacs", "m4a"}, {"alac", "m4a"}, {"lpcm", "wav"}, {"aacf", "mov"}, {"aacg", "mov"}, {".mp1", "mov"},
             {".mp2", "mov"}, {"ac-3", "mov"}, {"opus", "mov"}, {"flac", "mov"}}) {
        std::uint32_t value = 0;
        // The first character lands in the highest byte, so "alac" becomes 0x616C6163.
        for (int i = 0; i < 4; ++i) value = value << 8 | std::uint8_t(code[i]);
        EXPECT_EQ(AudioTrackExtractor::fileExtension(value), extension) << code;
    }
    // A subtype of zero, which spells no code at all, takes the movie fallback too.
    EXPECT_EQ(AudioTrackExtractor::fileExtension(0), "mov");
}

TEST_F(AudioTrackExtractionTest, SuggestedExtensionFollowsTheFirstSoundTrack) {
    EXPECT_EQ(AudioTrackExtractor::suggestedExtension(fixture("a.mp3", "libmp3lame")), "mp3");
    EXPECT_EQ(AudioTrackExtractor::suggestedExtension(fixture("a.m4a", "aac")), "m4a");
    EXPECT_EQ(AudioTrackExtractor::suggestedExtension(fixture("pcm.mov", "pcm_s24le", 4800, 2, true)), "wav");
    EXPECT_EQ(AudioTrackExtractor::suggestedExtension(fixture("ac3.mov", "ac3", 4800, 2, true)), "mov");

    // No sound track, bytes that are no media, a missing file and a folder all give an empty
    // optional; none may throw.
    auto silent = dir_ / "silent.mov";
    makeMediaFixture(silent, pictureRecipe("mjpeg"));
    auto garbage = dir_ / "garbage.mov";
    writeText(garbage, std::string(4096, 'x'));
    for (const auto& path : {silent, garbage, dir_ / "missing.wav", dir_.path()})
        EXPECT_EQ(AudioTrackExtractor::suggestedExtension(path), std::nullopt) << path;
}

// The raw copy holds exactly the bytes the codec library's own stream copy
// writes, whatever the output is named.
TEST_F(AudioTrackExtractionTest, MP3IsCopiedPacketForPacket) {
    for (auto source : {fixture("tone.mp3", "libmp3lame"), fixture("movie.mov", "libmp3lame", 48000 * 2, 2, true)}) {
        SCOPED_TRACE(source.filename().string());
        auto reference = dir_ / (source.stem().string() + ".data");
        // The data muxer writes packet payloads one after another with no container around them,
        // which makes its output comparable byte for byte with the raw copy.
        ASSERT_TRUE(runFFmpeg({"-i", source.string(), "-map", "0:a", "-c:a", "copy", "-f", "data", reference.string()}));
        auto output = dir_ / (source.stem().string() + "-out.m4a");
        // The older file must be replaced whole: any of its text left over would break the byte
        // comparison.
        writeText(output, "an older file in the way");
        progress_.clear();
        AudioTrackExtractor::extract(source, output, recorder());
        EXPECT_EQ(fileBytes(output), fileBytes(reference));
        expectProgressEndsOnce();
    }
}

// AAC keeps its sample entry, its priming edit list and its exact length; the
// name picks the container (.m4a in any case an MPEG-4 audio file, else a movie).
TEST_F(AudioTrackExtractionTest, AACKeepsPrimingAndLength) {
    // 48500 is no multiple of AAC's 1024 frames per packet: 47 packets hold 48128, and 372 frames
    // are left for a partly filled one. The exact length therefore survives only if the timing is
    // carried over, not just the packets.
    auto source = fixture("tone.m4a", "aac", 48500);
    const auto sourceBytes = fileBytes(source);
    const auto sourceProbe = probeMedia(source);
    const auto sourcePackets = packetDigests(source, "a:0");
    const auto sourceFrames = countAudioFrames(source);
    // boxBytes gives an empty result for a missing box, so without this check two files lacking an
    // edit list would compare as equal.
    ASSERT_FALSE(boxBytes(sourceBytes, "elst").empty());
    for (auto [name, brand] : std::vector<std::pair<const char*, const char*>>{
             {"out.m4a", "M4A "}, {"out.M4A", "M4A "}, {"out.mov", "qt  "}, {"out.mp4", "qt  "}}) {
        SCOPED_TRACE(name);
        progress_.clear();
        AudioTrackExtractor::extract(source, dir_ / name, recorder());
        EXPECT_EQ(brandOf(dir_ / name), brand);
        EXPECT_EQ(boxBytes(fileBytes(dir_ / name), "elst"), boxBytes(sourceBytes, "elst"));
        EXPECT_EQ(packetDigests(dir_ / name, "a:0"), sourcePackets);
        // duration_ts counts units of the stream's time base and duration counts seconds, so both
        // matching means the time scale is kept as well.
        const auto probe = probeMedia(dir_ / name);
        for (auto field : {"duration_ts", "duration", "start_time", "codec_name", "extradata_size"})
            EXPECT_EQ(streamField(probe, "audio", 0, field), streamField(sourceProbe, "audio", 0, field)) << field;
        EXPECT_EQ(countAudioFrames(dir_ / name), sourceFrames);
        expectProgressEndsOnce();
    }

    // A cut with an edit list of its own carries it over unchanged.
    auto cut = dir_ / "cut.m4a";
    // 0.3 s is 14400 frames at 48 kHz, which falls inside a packet; a stream copy cannot split it,
    // so the edit list has to hide the part before the cut.
    ASSERT_TRUE(runFFmpeg({"-ss", "0.3", "-i", source.string(), "-c", "copy", cut.string()}));
    AudioTrackExtractor::extract(cut, dir_ / "cut-out.m4a");
    EXPECT_EQ(boxBytes(fileBytes(dir_ / "cut-out.m4a"), "elst"), boxBytes(fileBytes(cut), "elst"));
    EXPECT_EQ(packetDigests(dir_ / "cut-out.m4a", "a:0"), packetDigests(cut, "a:0"));
}

// Codecs the movie (or .m4a) muxer refuses are written by the MPEG-4 muxer under
// the name asked for.
TEST_F(AudioTrackExtractionTest, OtherCodecsPassThroughIntoAMovie) {
    using Row = std::tuple<const char*, const char*, const char*, const char*>;
    for (auto [name, codec, extension, brand] : std::vector<Row>{
             {"ac3.mov", "ac3", ".mov", "qt  "}, {"opus.mp4", "libopus", ".mov", "isom"},
             {"lossless.flac", "flac", ".mov", "isom"}, {"opus.ogg", "libopus", ".m4a", "isom"}}) {
        SCOPED_TRACE(name);
        auto source = fixture(name, codec);
        EXPECT_EQ(AudioTrackExtractor::suggestedExtension(source), "mov");
        // The extension is added to the full source name, giving "opus.mp4.mov", so that "ac3.mov"
        // is not written over itself.
        auto output = dir_ / (std::string(name) + extension);
        AudioTrackExtractor::extract(source, output);
        EXPECT_EQ(brandOf(output), brand);
        auto packets = packetDigests(output, "a:0");
        // Keeps the digest comparison below from passing on two empty or nearly empty listings.
        EXPECT_GT(packets.size(), 10u);
        // The bytes of each packet are kept (the sixth field is their MD5; time
        // stamps and side data may differ between the containers).
        auto digests = [](std::vector<std::string> lines) {
            for (auto& line : lines) {
                std::size_t at = 0;
                // Each round moves to the next comma, so five rounds end just before the sixth
                // field. A line with fewer commas stays whole, and a sixth field with no comma
                // after it runs to the end of the line.
                for (int field = 0; field < 5 && at != std::string::npos; ++field) at = line.find(',', at + 1);
                line = at == std::string::npos ? line : line.substr(at + 1, line.find(',', at + 1) - at - 1);
            }
            return lines;
        };
        EXPECT_EQ(digests(packets), digests(packetDigests(source, "a:0")));
        EXPECT_EQ(countAudioFrames(output), countAudioFrames(source));
    }
}

TEST_F(AudioTrackExtractionTest, PCMLandsBitExactlyInWAV) {
    // Hides the file-wide Case alias inside this test. A formatTag of 0 means the tag is not
    // checked.
    struct Case { int channels; int bits; std::uint16_t formatTag; };
    // 0xFFFE is the extensible WAVE format, expected here for the sources with more than two
    // channels.
    for (auto c : {Case{6, 24, 0xFFFE}, Case{3, 16, 0xFFFE}, Case{2, 24, 0}, Case{1, 16, 0}}) {
        SCOPED_TRACE(c.channels);
        auto source = dir_ / ("src" + std::to_string(c.channels) + ".wav");
        writePCMWav(source, 48000, c.channels, c.bits, rampSamples(3000, c.channels, c.bits));
        auto output = dir_ / ("out" + std::to_string(c.channels) + ".wav");
        progress_.clear();
        AudioTrackExtractor::extract(source, output, recorder());
        const auto bytes = fileBytes(output);
        // The chunk header is part of the comparison, so the data length must match as well as the
        // samples.
        EXPECT_EQ(boxBytes(bytes, "data", true), boxBytes(fileBytes(source), "data", true));
        const auto format = boxBytes(bytes, "fmt ", true);
        ASSERT_GE(format.size(), 10u);
        if (c.formatTag) {
            // The returned bytes begin with the 8-byte chunk header, so the tag is at 8 and 9, low
            // byte first: FE FF reads as 0xFFFE.
            EXPECT_EQ(format[8] | format[9] << 8, c.formatTag);
        }
        ASSERT_FALSE(progress_.empty());
        EXPECT_EQ(progress_.back(), 1.0);
    }
}

TEST_F(AudioTrackExtractionTest, MultichannelPCMOfOtherDepthsIsRefused) {
    for (auto [codec, bits, kind] : std::vector<std::tuple<const char*, const char*, const char*>>{
             {"pcm_u8", "8", "Integer"}, {"pcm_f64le", "64", "Float"}}) {
        auto source = fixture(std::string(codec) + ".wav", codec, 4800, 3);
        auto error = extractionError(source, dir_ / "out.wav");
        EXPECT_EQ(error.errorCase(), Case::failed);
        // The expected text is built from the same localization key, so the check does not depend
        // on the language in use.
        EXPECT_EQ(error.failedText(),
                  localizedFormat("error.extract.pcmFormatUnsupported", {std::string(bits), std::string(kind)}));
    }
}

TEST_F(AudioTrackExtractionTest, UnreadableSourcesGiveClearErrors) {
    auto silent = dir_ / "silent.mov";
    makeMediaFixture(silent, pictureRecipe("mjpeg"));
    EXPECT_EQ(extractionError(silent, dir_ / "a.wav").errorCase(), Case::noAudioTrack);
    // A missing source is reported as having no sound track, not as a case of its own.
    EXPECT_EQ(extractionError(dir_ / "missing.mov", dir_ / "b.wav").errorCase(), Case::noAudioTrack);

    // A download torn inside the samples that the index names.
    FixtureRecipe recipe;
    recipe.audioCodec = "aac";
    recipe.frames = 48000 * 3;
    auto whole = dir_ / "whole.mp4";
    makeMediaFixture(whole, recipe);
    auto faststart = dir_ / "faststart.m4a";
    // faststart puts the index ahead of the samples. Cutting the file to two thirds then leaves
    // the index readable while it names samples that are gone.
    ASSERT_TRUE(runFFmpeg({"-i", whole.string(), "-c", "copy", "-movflags", "+faststart", faststart.string()}));
    auto torn = dir_ / "torn.m4a";
    // The cut is made on a copy because the whole faststart file serves again below as a good
    // source.
    truncateCopy(faststart, torn, std::filesystem::file_size(faststart) * 2 / 3);
    auto movie = fixture("movie.mov", "libmp3lame", 48000 * 3, 2, true);
    auto tornMovie = dir_ / "torn.mov";
    ASSERT_TRUE(runFFmpeg({"-i", movie.string(), "-c", "copy", "-movflags", "+faststart", tornMovie.string()}));
    std::filesystem::resize_file(tornMovie, std::filesystem::file_size(tornMovie) * 2 / 3);
    // One source holds AAC and the other MP3, so both the container copy and the raw copy must
    // notice the missing samples.
    for (const auto& source : {torn, tornMovie}) {
        auto error = extractionError(source, dir_ / "c.bin");
        EXPECT_EQ(error.errorCase(), Case::failed) << source;
        EXPECT_FALSE(error.failedText().empty());
    }

    // An output folder that does not exist.
    auto mp3 = fixture("tone.mp3", "libmp3lame");
    EXPECT_EQ(extractionError(mp3, dir_ / "none" / "d.mp3").errorCase(), Case::cannotCreateWriter);
    EXPECT_EQ(extractionError(faststart, dir_ / "none" / "e.m4a").errorCase(), Case::cannotCreateWriter);
}

// A volume that takes no more bytes ends each copy with the system's own reason.
TEST_F(AudioTrackExtractionTest, FullVolumeIsReported) {
    // Both sources are made before the limit is set, since it holds for the whole process and is
    // inherited by any tool it starts.
    auto mp3 = fixture("tone.mp3", "libmp3lame", 48000 * 4);
    auto aac = fixture("tone.m4a", "aac", 48000 * 4);
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    // By default SIGXFSZ ends the process; once it is ignored, a write past the limit fails with
    // EFBIG instead.
    auto previous = std::signal(SIGXFSZ, SIG_IGN);
    rlimit small = saved;
    // 16 KiB per file. Only the soft limit is lowered, so it can be raised again without
    // privileges.
    small.rlim_cur = 16 << 10;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    bool mp3Failed = false;
    try {
        AudioTrackExtractor::extract(mp3, dir_ / "out.mp3");
    } catch (const FileOperationError&) {
        mp3Failed = true;
    }
    std::optional<AudioExportError> aacError;
    try {
        AudioTrackExtractor::extract(aac, dir_ / "out.m4a");
    } catch (const AudioExportError& error) {
        aacError = error;
    }
    // Limit and handler are put back before the first check of the results, because a failing
    // ASSERT returns at once and would leave both in force for later tests.
    setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, previous);
    EXPECT_TRUE(mp3Failed);
    ASSERT_TRUE(aacError);
    EXPECT_EQ(aacError->errorCase(), Case::failed);
    EXPECT_NE(aacError->failedText().find(std::generic_category().message(EFBIG)), std::string::npos)
        << aacError->failedText();
}

TEST_F(AudioTrackExtractionTest, StopEndsEveryRoad) {
    auto mp3 = fixture("tone.mp3", "libmp3lame");
    auto aac = fixture("tone.m4a", "aac");
    auto pcm = dir_ / "six.wav";
    writePCMWav(pcm, 48000, 6, 24, rampSamples(48000, 6, 24));

    std::stop_source before;
    before.request_stop();
    // A stop requested before the start is expected as CancellationError, unlike one during the
    // copy, which arrives as an AudioExportError with the cancelled case.
    for (const auto& source : {mp3, aac, pcm})
        EXPECT_THROW(AudioTrackExtractor::extract(source, dir_ / "early.bin", {}, before.get_token()),
                     CancellationError);

    // A stop while the data flows ends the copy at the next packet.
    for (const auto& source : {mp3, aac, pcm}) {
        SCOPED_TRACE(source.filename().string());
        // A stop request cannot be taken back, so each source needs a stop_source of its own.
        std::stop_source stop;
        int calls = 0;
        auto progress = [&](double) {
            ++calls;
            stop.request_stop();
        };
        auto output = dir_ / (source.stem().string() + "-stopped" + source.extension().string());
        EXPECT_EQ(extractionError(source, output, progress, stop.get_token()).errorCase(), Case::cancelled);
        // The first progress call requests the stop, so a second call would mean that the copy had
        // gone on after it.
        EXPECT_EQ(calls, 1);
    }
}

// The source is read through the descriptor opened first: removing its name
// midway changes nothing.
TEST_F(AudioTrackExtractionTest, SourceRemovedMidwayIsCopiedWhole) {
    auto aac = fixture("tone.m4a", "aac");
    auto reference = dir_ / "reference.m4a";
    AudioTrackExtractor::extract(aac, reference);
    auto output = dir_ / "out.m4a";
    // The handler may run many times; remove returns false for a name already gone and does not
    // throw.
    AudioTrackExtractor::extract(aac, output, [&](double) { std::filesystem::remove(aac); });
    // Shows that the handler ran and the name really went away, without which the comparison below
    // would prove nothing.
    EXPECT_FALSE(std::filesystem::exists(aac));
    // Also requires two runs over one source to give identical bytes, so the output may hold
    // nothing that varies from run to run.
    EXPECT_EQ(fileBytes(output), fileBytes(reference));
}

}  // namespace
}  // namespace tarvello
