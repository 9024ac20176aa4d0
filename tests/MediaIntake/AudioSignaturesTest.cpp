/*
 * Checks the descriptions by which sounds are compared, the temporal signature and the spectral
 * fingerprint, and the measuring of leading silence. Fixtures are written as WAV bytes or made
 * with FFmpeg, then measured and compared with worked-out numbers or with the same sound in
 * another container. A second theme is the shortcut for plain WAV files: the first reading makes
 * SampleReader remember that a file holds samples, and later readings may use its bytes directly.
 * Those tests depend on the order of calls, and they check that the memory is dropped once the
 * file's content changes.
 */
#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <fstream>
#include <limits>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "Media/WavTestFixtures.h"
#include "Platform/Media/SampleReader.h"

#include "Tarvello/Media/Export/AudioSignatures.h"
#include "Tarvello/Media/Export/LeadingSilence.h"
#include "support/MediaFixtures.h"
#include "support/TempDir.h"

namespace tarvello {
namespace {

namespace fs = std::filesystem;

// The digest's layout, written out independently.
std::uint64_t fnv(const std::vector<std::uint64_t>& words) {
    // This is 64-bit FNV-1a, fed with the eight bytes of each word from the lowest up. A 32-bit
    // value therefore also contributes four zero bytes, and the order of the words matters.
    std::uint64_t h = 0xcbf29ce484222325ull;
    for (auto w : words)
        for (int i = 0; i < 8; ++i) h = (h ^ ((w >> (8 * i)) & 0xFF)) * 0x100000001b3ull;
    return h;
}

TEST(AudioSpectralFingerprint, DigestFramesAndEquality) {
    const AudioSpectralFingerprint f(3, {1.0f, -0.5f}, 0.1);
    // The words must start at zero: only four bytes are copied into "one" and "half", and the
    // upper four enter the digest as well.
    std::uint64_t frame = 0, one = 0, half = 0;
    const double seconds = 0.1;
    const float a = 1.0f, b = -0.5f;
    std::memcpy(&frame, &seconds, 8);
    std::memcpy(&one, &a, 4);
    std::memcpy(&half, &b, 4);
    EXPECT_EQ(f.digest(), fnv({3, frame, one, half}));

    // Zero bands give zero frames instead of a division by zero. In the next line ten values in
    // three bands make three whole frames, and the tenth value is not counted.
    EXPECT_EQ(AudioSpectralFingerprint(0, {1, 2, 3}, 0.1).frameCount(), 0);
    EXPECT_EQ(AudioSpectralFingerprint(3, std::vector<float>(10), 0.1).frameCount(), 3);
    // Only the frame length differs, which is enough to change both equality and digest.
    const AudioSpectralFingerprint other(3, {1.0f, -0.5f}, 0.2);
    EXPECT_NE(f, other);
    EXPECT_NE(f.digest(), other.digest());
    EXPECT_EQ(f, AudioSpectralFingerprint(3, {1.0f, -0.5f}, 0.1));
}

TEST(AudioSignatures, WindowAndHopCountsAtTheLimits) {
    testing::TempDir dir;
    struct CountCase {
        std::int64_t frames;
        std::optional<std::size_t> windows;
        std::optional<std::size_t> values;
    };
    // Stereo 48 kHz: windows of 48000 interleaved samples, hops of 4800 frames.
    const std::vector<CountCase> cases = {
        {276000, std::nullopt, 456},           // 5.75 s: 11 windows and a half-full one; 57 hops
        {276001, 12, 456},                     // one frame more keeps the last window
        {38399, std::nullopt, std::nullopt},   // under 0.8 s: 7 hops
        {38400, std::nullopt, 64},             // 0.8 s: 8 hops, short material measured
        {144000, std::nullopt, 240},           // a 3-s sting: 30 hops
        {384000, 16, 640},                     // 8 s: 80 hops
        {3120000, 120, 4800},                  // 65 s: the first 60 only
    };
    // Windows are 24000 frames and hops 4800, with eight values per hop. 276000 frames make 11.5
    // windows, and the exactly half-full one is dropped; 11 are too few for a signature, while one
    // frame more gives 12. The same length holds 57 whole hops, hence 57 * 8 = 456 values.
    for (const auto& c : cases) {
        const auto file = dir / ("tone" + std::to_string(c.frames) + ".wav");
        testing::writeSineWav(file, 48000, 2, c.frames, -12, 700);
        const auto signature = computeAudioTemporalSignature(file);
        const auto fingerprint = computeAudioSpectralFingerprint(file);
        EXPECT_EQ(signature ? std::optional(signature->windows.size()) : std::nullopt, c.windows) << c.frames;
        EXPECT_EQ(fingerprint ? std::optional(fingerprint->values().size()) : std::nullopt, c.values) << c.frames;
        if (signature) {
            EXPECT_EQ(signature->windowSeconds, 0.5);
            // A sine at -12 dBFS has an RMS of 10^(-12/20) / sqrt(2).
            EXPECT_NEAR(signature->windows[3], std::pow(10.0, -12.0 / 20) / std::sqrt(2.0), 1e-3);
        }
        if (fingerprint) {
            EXPECT_EQ(fingerprint->bands(), 8);
            EXPECT_EQ(fingerprint->frameSeconds(), 0.1);
            // 700 Hz lies in the band 500-1000 Hz.
            const auto& v = fingerprint->values();
            // The first eight values are the first hop, one per band, so the position of the
            // largest is the band's index.
            EXPECT_EQ(std::max_element(v.begin(), v.begin() + 8) - v.begin(), 3);
            float sum = 0;
            for (int b = 0; b < 8; ++b) sum += v[static_cast<std::size_t>(b)];
            // The values of a hop are centred around zero: each tells how its band stands against
            // the others in that hop, not how loud the sound is.
            EXPECT_NEAR(sum, 0, 1e-4);
        }
    }
}

TEST(AudioSignatures, SameSoundAsWavAndFlacDescribesAlike) {
    testing::TempDir dir;
    testing::FixtureRecipe recipe;
    recipe.audioCodec = "pcm_s24le";
    recipe.channels = 2;
    recipe.frames = 48000 * 10;
    testing::makeMediaFixture(dir / "a.wav", recipe);
    ASSERT_TRUE(testing::runFFmpeg({"-i", (dir / "a.wav").string(), "-c:a", "flac", (dir / "a.flac").string()}));
    const auto wavSignature = computeAudioTemporalSignature(dir / "a.wav");
    const auto wavFingerprint = computeAudioSpectralFingerprint(dir / "a.wav");
    ASSERT_TRUE(wavSignature && wavFingerprint);
    // FLAC is lossless, so the decoded samples are identical and exact equality is asked for, with
    // no tolerance.
    EXPECT_EQ(computeAudioTemporalSignature(dir / "a.flac"), wavSignature);
    const auto flacFingerprint = computeAudioSpectralFingerprint(dir / "a.flac");
    ASSERT_TRUE(flacFingerprint);
    EXPECT_EQ(flacFingerprint->digest(), wavFingerprint->digest());
    // Equal digests alone could come from a collision; this compares the content itself.
    EXPECT_EQ(*flacFingerprint, *wavFingerprint);
}

TEST(AudioSignatures, NothingForSoundlessUnreadableOrStoppedProbes) {
    testing::TempDir dir;
    auto picture = testing::pictureRecipe("mpeg4");
    picture.audioCodec = "";
    picture.videoFrames = 250;
    testing::makeMediaFixture(dir / "silent.mov", picture);
    testing::writeText(dir / "text.wav", "not sound");
    // Nine seconds would be enough for both descriptions, so an empty result for this file comes
    // from the stop request alone.
    testing::writeSineWav(dir / "tone.wav", 48000, 1, 48000 * 9, -20, 440);
    std::stop_source stopped;
    stopped.request_stop();
    // A default stop token never asks for a stop, so the first three files fail on their content
    // or absence, and they do so with an empty result, not an exception.
    for (const auto& [file, stop] : std::vector<std::pair<fs::path, std::stop_token>>{
             {dir / "silent.mov", {}}, {dir / "text.wav", {}}, {dir / "missing.wav", {}},
             {dir / "tone.wav", stopped.get_token()}}) {
        EXPECT_EQ(computeAudioTemporalSignature(file, stop), std::nullopt) << file;
        EXPECT_EQ(computeAudioSpectralFingerprint(file, stop), std::nullopt) << file;
        EXPECT_EQ(AudioExporter::leadingSilence(file, 5, stop), std::nullopt) << file;
    }
}

// Nine seconds of the ramp's samples (both extremes included) at 8 kHz.
std::vector<std::int32_t> nineSeconds(int channels, int bits) {
    // 72001 frames are one more than nine full seconds at 8 kHz, so the sound does not end on a
    // whole second.
    return testing::rampSamples(72001, channels, bits);
}

// The two halves the program's fingerprint probe runs.
std::optional<AudioSpectralFingerprint> heardFingerprint(const fs::path& file) {
    // Reading has a lasting effect the tests below rely on: after it, SampleReader knows whether
    // the file holds plain samples. An unreadable sound ends here with an empty result.
    const auto sound = readFirstMinuteSound(file);
    return sound ? spectralFingerprintOf(*sound) : std::nullopt;
}

// Nine seconds of stereo DTS at 44.1 kHz, as raw frames.
bool writeDTSFrames(const fs::path& dts) {
    // The sine source is mono and "-ac 2" spreads it over two channels. FFmpeg marks its DTS
    // encoder as experimental and refuses it without "-strict -2".
    return testing::runFFmpeg({"-f", "lavfi", "-i", "sine=f=440:r=44100:d=9", "-ac", "2", "-c:a", "dca", "-strict",
                               "-2", dts.string()});
}

// A WAV the media layer has read as plain samples gives its fingerprint from
// its bytes: the same to the bit as decoding it, at every depth and channel
// count, non-finite float samples included. Compressed sound in a WAV and a
// file changed since it was read are decoded again.
TEST(AudioSignatures, FingerprintFromAWavsBytesEqualsTheDecodedOne) {
    testing::TempDir dir;
    const auto heard = heardFingerprint;
    const auto dts = dir / "frames.dts";
    ASSERT_TRUE(writeDTSFrames(dts));
    const auto writeDTSWav = [&](const fs::path& wav) {
        // The DTS frames are declared as 16-bit stereo samples and copied unchanged, so the WAV
        // header promises plain PCM and only the data shows otherwise. "-y" is needed because a
        // file that already exists is overwritten further down.
        return testing::runFFmpeg({"-y", "-f", "s16le", "-ar", "44100", "-ac", "2", "-i", dts.string(), "-c", "copy",
                                   "-f", "wav", wav.string()});
    };
    std::vector<std::int32_t> everyCode;
    // The counter is wider than 16 bits; an int16_t could never exceed 32767 and the loop would
    // not end.
    for (std::int32_t code = -32768; code <= 32767; ++code) everyCode.push_back(code);
    // Makes 65536 + 7 = 65543 samples, which leaves seven over after the last group of eight, so
    // the tail of a loop working in eights is covered too.
    everyCode.insert(everyCode.end(), {5, -5, 32767, -32768, 0, 1, -1});  // not a whole number of eights
    const auto writeFloat = [](const fs::path& path) {
        testing::Bytes samples;
        // The steps are odd, so the special values fall in both channels: 997 is a right sample,
        // 1994 a left one. Where several steps meet, the last assignment wins; sample 0 ends up as
        // 1000, far beyond the usual range of -1 to 1.
        for (int i = 0; i < 2 * 72000; ++i) {
            float value = static_cast<float>(std::sin(i * 0.01) * 0.5);
            if (i % 997 == 0) value = std::numeric_limits<float>::quiet_NaN();
            if (i % 1009 == 0) value = std::numeric_limits<float>::infinity();
            if (i % 1013 == 0) value = -std::numeric_limits<float>::infinity();
            if (i % 1019 == 0) value = 1000.0f;
            std::uint32_t bits;
            std::memcpy(&bits, &value, 4);
            samples.le32(bits);
        }
        // Format tag 3 marks IEEE float samples, here stereo at 8 kHz with 32 bits.
        testing::writeBytes(path, testing::wavFile({testing::riffChunk("fmt ", testing::fmtBody(3, 2, 8000, 32)),
                                                    testing::riffChunk("data", samples)}));
    };
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> write;
        // Whether the file should be known as plain samples once it has been read.
        bool plain;
    };
    const std::vector<Case> cases = {
        {"every16BitCode", [&](const fs::path& f) { testing::writePCMWav(f, 8000, 1, 16, everyCode); }, true},
        {"stereo16", [](const fs::path& f) { testing::writePCMWav(f, 8000, 2, 16, nineSeconds(2, 16)); }, true},
        {"stereo24", [](const fs::path& f) { testing::writePCMWav(f, 8000, 2, 24, nineSeconds(2, 24)); }, true},
        {"surround24", [](const fs::path& f) { testing::writePCMWav(f, 8000, 6, 24, nineSeconds(6, 24)); }, true},
        {"stereo32", [](const fs::path& f) { testing::writePCMWav(f, 8000, 2, 32, nineSeconds(2, 32)); }, true},
        {"mono8", [](const fs::path& f) { testing::writePCMWav(f, 8000, 1, 8, nineSeconds(1, 8)); }, true},
        {"floatWithNonFinite", writeFloat, true},
        {"dtsInAWav", [&](const fs::path& f) { ASSERT_TRUE(writeDTSWav(f)); }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path file = dir / (std::string(c.name) + ".wav");
        c.write(file);
        // Nothing is known before the first reading, which guarantees that the reference below
        // comes from decoding.
        EXPECT_FALSE(SampleReader::isKnownPlainSampleFile(file));
        const auto decoded = heard(file);
        ASSERT_TRUE(decoded);
        EXPECT_EQ(SampleReader::isKnownPlainSampleFile(file), c.plain);
        // The second reading takes the bytes directly if the file is now known as plain, and
        // decodes again for the DTS case; either way the result must match the first.
        const auto again = heard(file);
        ASSERT_TRUE(again);
        EXPECT_EQ(again->digest(), decoded->digest());
        EXPECT_EQ(*again, *decoded);
    }

    // Rewritten in place as DTS, a file known to hold samples is decoded again.
    const fs::path reused = dir / "stereo16.wav";
    // Both files were left by the loop above, so the cases "stereo16" and "dtsInAWav" must keep
    // their names and have run before this.
    const fs::path fresh = dir / "dtsInAWav.wav";
    ASSERT_TRUE(SampleReader::isKnownPlainSampleFile(reused));
    ASSERT_TRUE(writeDTSWav(reused));
    EXPECT_FALSE(SampleReader::isKnownPlainSampleFile(reused));
    const auto rewritten = heard(reused);
    const auto dtsFingerprint = heard(fresh);
    ASSERT_TRUE(rewritten && dtsFingerprint);
    // Both files were made from the same DTS frames with the same options, so the rewritten one
    // must now sound like the fresh one and not like its old samples.
    EXPECT_EQ(*rewritten, *dtsFingerprint);
}

// A view of a folder whose files' change time is their modification time, as
// exFAT, FAT and many network shares report it; null where it cannot be mounted.
class ChangeTimeAsModificationVolume {
public:
    static std::unique_ptr<ChangeTimeAsModificationVolume> make(const fs::path& backing, const fs::path& at) {
        fs::create_directories(backing);
        fs::create_directories(at);
        const auto run = testing::runTool({"/usr/bin/bindfs", "--ctime-from-mtime", backing.string(), at.string()});
        // A failed mount is reported as null, so the caller can skip the test instead of failing
        // it.
        if (run.exitCode != 0) return nullptr;
        // The constructor is private, so std::make_unique cannot reach it. An object therefore
        // exists only after a successful mount, and its destructor has something to unmount.
        return std::unique_ptr<ChangeTimeAsModificationVolume>(new ChangeTimeAsModificationVolume(at));
    }
    // MNT_DETACH takes the mount out of the tree at once, even if something still holds it open.
    ~ChangeTimeAsModificationVolume() { ::umount2(path_.c_str(), MNT_DETACH); }
    const fs::path& path() const { return path_; }

private:
    explicit ChangeTimeAsModificationVolume(fs::path at) : path_(std::move(at)) {}
    fs::path path_;
};

// A WAV rewritten in place as DTS, of the same size and with its times put
// back, on a volume that keeps no change time of its own: what was known of
// its samples no longer holds, and it is decoded as the DTS it now holds.
TEST(AudioSignatures, AWavRewrittenInPlaceWithItsTimesPutBackIsDecodedAgain) {
    testing::TempDir dir;
    // Declared after the TempDir and so destroyed before it: the view is unmounted before the
    // folder beneath is cleared away.
    const auto volume = ChangeTimeAsModificationVolume::make(dir / "backing", dir / "volume");
    if (!volume) GTEST_SKIP() << "bindfs cannot mount here";
    ASSERT_TRUE(writeDTSFrames(dir / "frames.dts"));
    const fs::path dtsWav = dir / "dts.wav";
    ASSERT_TRUE(testing::runFFmpeg({"-f", "s16le", "-ar", "44100", "-ac", "2", "-i", (dir / "frames.dts").string(),
                                    "-c", "copy", "-f", "wav", dtsWav.string()}));
    const auto dtsBytes = testing::readBytes(dtsWav);
    // The same header, its data a 16-bit sine.
    auto plainBytes = dtsBytes;
    const std::string tag = "data";
    const auto at = std::search(plainBytes.begin(), plainBytes.end(), tag.begin(), tag.end());
    ASSERT_NE(at, plainBytes.end());
    // Starts behind the tag and its four-byte size field, eight bytes in all. Header and length
    // stay as they are, and the bound keeps the two-byte write inside the buffer if an odd byte
    // remains.
    for (auto i = static_cast<std::size_t>(at - plainBytes.begin()) + 8; i + 1 < plainBytes.size(); i += 2) {
        const auto v = static_cast<std::int16_t>(std::lround(8000 * std::sin(static_cast<double>(i) * 0.003)));
        plainBytes[i] = static_cast<std::uint8_t>(v & 0xFF);
        plainBytes[i + 1] = static_cast<std::uint8_t>((v >> 8) & 0xFF);
    }

    const fs::path file = volume->path() / "mix.wav";
    testing::writeBytes(file, plainBytes);
    const auto plain = heardFingerprint(file);
    ASSERT_TRUE(plain);
    // Without this the rest would prove nothing: the file has to be known as plain before it is
    // rewritten.
    ASSERT_TRUE(SampleReader::isKnownPlainSampleFile(file));
    struct stat before {};
    ASSERT_EQ(::stat(file.c_str(), &before), 0);

    {
        // Opening for reading and writing without truncation keeps the same file and overwrites it
        // from the start. The block closes the stream, so the last buffered bytes are written
        // before the times are put back.
        std::fstream rewrite(file, std::ios::in | std::ios::out | std::ios::binary);
        rewrite.write(reinterpret_cast<const char*>(dtsBytes.data()), static_cast<std::streamsize>(dtsBytes.size()));
    }
    // utimensat expects the access time first, then the modification time. On this volume the
    // restored modification time brings the change time back with it, which an ordinary file
    // system would set to the present.
    const timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
    struct stat after {};
    ASSERT_EQ(::stat(file.c_str(), &after), 0);
    // Preconditions of the test, hence ASSERT: inode, size and change time all equal the old ones,
    // so comparing these alone would take the file for unchanged.
    ASSERT_EQ(after.st_ino, before.st_ino);
    ASSERT_EQ(after.st_size, before.st_size);
    ASSERT_EQ(after.st_ctim.tv_sec, before.st_ctim.tv_sec);
    ASSERT_EQ(after.st_ctim.tv_nsec, before.st_ctim.tv_nsec);

    EXPECT_FALSE(SampleReader::isKnownPlainSampleFile(file));
    const auto rewritten = heardFingerprint(file);
    const auto decoded = heardFingerprint(dtsWav);
    ASSERT_TRUE(rewritten && decoded);
    // Rules out the old samples as the source; the next line then shows that the DTS was really
    // decoded.
    EXPECT_NE(*rewritten, *plain);
    EXPECT_EQ(*rewritten, *decoded);
}

// Silence, then a full-band square wave from `soundFrame` on, in the last channel.
void writeLateTone(const fs::path& path, int rate, int channels, std::int64_t frames, std::int64_t soundFrame) {
    // Everything starts as silence, so a soundFrame equal to the frame count leaves the file
    // silent throughout. Only the last channel gets the tone, at index f * channels + channels - 1
    // (frame 2 in stereo: 5), so a scan of the first channel alone would miss it.
    std::vector<std::int32_t> samples(static_cast<std::size_t>(frames * channels), 0);
    for (std::int64_t f = soundFrame; f < frames; ++f)
        samples[static_cast<std::size_t>(f * channels + channels - 1)] =
            (f % 2) ? 8000 : -8000;
    testing::writePCMWav(path, rate, channels, 16, samples);
}

TEST(LeadingSilence, MeasuredDirectlyAndThroughTheMediaLayer) {
    testing::TempDir dir;
    writeLateTone(dir / "late.wav", 48000, 2, 48000 * 4, 120000);
    writeLateTone(dir / "loud.wav", 48000, 2, 48000, 0);
    writeLateTone(dir / "quiet.wav", 48000, 2, 48000 * 3, 48000 * 3);
    writeLateTone(dir / "long.wav", 48000, 1, 48000 * 7, 48000 * 7);
    // The FLAC copies hold the same samples but cannot be read as plain WAV bytes, so both ways of
    // measuring face the same expected values.
    for (const char* name : {"late", "loud", "quiet", "long"})
        ASSERT_TRUE(testing::runFFmpeg({"-i", (dir / (std::string(name) + ".wav")).string(), "-c:a", "flac",
                                        (dir / (std::string(name) + ".flac")).string()}));
    struct SilenceCase {
        const char* name;
        double expected;
    };
    // "late" starts sounding at 120000 / 48000 = 2.5 s. "quiet" is silent for its full three
    // seconds and gives its length; "long" is silent for seven but is cut at the limit of five.
    for (const auto& c : {SilenceCase{"late", 2.5}, SilenceCase{"loud", 0}, SilenceCase{"quiet", 3}, SilenceCase{"long", 5}})
        for (const char* extension : {".wav", ".flac"}) {
            const auto file = dir / (std::string(c.name) + extension);
            EXPECT_EQ(AudioExporter::leadingSilence(file, 5), c.expected) << file;
        }
    // The edge scan from the end of the window.
    EXPECT_EQ(AudioExporter::scanEdgeSilence(dir / "late.flac", -1, true, 4, 2, {}), 0);
    // This file is silent up to its end at three seconds, yet the result stops at the 2 passed in;
    // "late" still sounds at its end and gives 0.
    EXPECT_EQ(AudioExporter::scanEdgeSilence(dir / "quiet.flac", -1, true, 3, 2, {}), 2);
}

}  // namespace
}  // namespace tarvello
