/*
 * Runs MediaInspector on small generated media files, and on damaged or missing ones, and checks
 * which facts come back. A typical test builds its file in a temporary directory through the
 * fixture helpers, calls inspect with the path and a MediaKind, and compares the returned
 * MediaFile with numbers that follow from the recipe. Facts are optional, so the tests check
 * absent ones as deliberately as present ones. The cancellation test also passes a stop token and
 * a TaskLimiter, whose running and waiting counts must balance afterwards. Frame counting and
 * codec naming are tested directly at the end.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "Platform/Localization/Localization.h"
#include "Tarvello/Media/MediaInspector.h"
#include "Tarvello/Media/ValueFormatting.h"
#include "Media/WavTestFixtures.h"
#include "support/MediaFixtures.h"
#include "support/TempDir.h"

namespace tarvello {
namespace {
using namespace tarvello::testing;

// GoogleTest constructs a new fixture object for each test, so dir_ is built anew and reused names
// such as clip.mov or torn.mov do not collide.
class InspectorTest : public ::testing::Test {
protected:
    TempDir dir_;
};

// Leaves fileSize unchecked on purpose: a broken file on disk still has a size, while a missing
// file or one cancelled up front has none. Callers assert that part themselves.
void expectOnlyIdentity(const MediaFile& file) {
    EXPECT_FALSE(file.isLoading);
    EXPECT_FALSE(file.duration);
    EXPECT_FALSE(file.containerDuration);
    EXPECT_FALSE(file.embeddedAudioDuration);
    EXPECT_FALSE(file.video);
    EXPECT_FALSE(file.audio);
    EXPECT_FALSE(file.thumbnail);
    EXPECT_FALSE(file.contentHash);
    EXPECT_FALSE(file.contentPrefingerprint);
}

TEST_F(InspectorTest, SoundWithPCMHeaderIsReadFromTheHeader) {
    auto wav = dir_ / "float.wav";
    // One frame is 2 channels of 4 bytes, so 4800 * 8 bytes hold 4800 frames, and 4800 / 48000
    // gives the expected 0.1 s. Format 3 is IEEE float, which must still be reported as codec
    // "PCM".
    writeBytes(wav, wavFile({riffChunk("fmt ", fmtBody(3, 2, 48000, 32)),
                             riffChunk("data", ByteVector(4800 * 8, 0))}));
    auto aif = dir_ / "sound.aiff";
    // Mono at 3 bytes a sample: 22050 frames at 44100 Hz make 0.5 s, and the sound chunk holds
    // exactly 22050 * 3 bytes to match the count in COMM.
    writeBytes(aif, aiffFile("AIFF", {iffChunk("COMM", commBody(1, 22050, 24, 44100)),
                                      iffChunk("SSND", ssndBody(ByteVector(22050 * 3)))}));
    struct Case {
        std::filesystem::path path;
        double rate, duration;
        std::int64_t channels, bits;
    };
    for (const auto& c : {Case{wav, 48000, 0.1, 2, 32}, Case{aif, 44100, 0.5, 1, 24}}) {
        auto file = MediaInspector::inspect(c.path, MediaKind::audio);
        EXPECT_FALSE(file.isLoading);
        EXPECT_EQ(file.kind(), MediaKind::audio);
        EXPECT_EQ(file.url(), c.path);
        ASSERT_TRUE(file.audio);
        EXPECT_EQ(file.audio->sampleRate, c.rate);
        EXPECT_EQ(file.audio->channels, c.channels);
        EXPECT_EQ(file.audio->bitDepth, c.bits);
        EXPECT_EQ(file.audio->codec, "PCM");
        EXPECT_FALSE(file.audio->bitrateKbps);
        EXPECT_FALSE(file.audio->lufs);
        EXPECT_DOUBLE_EQ(*file.duration, c.duration);
        EXPECT_FALSE(file.containerDuration);
        EXPECT_FALSE(file.embeddedAudioDuration);
        EXPECT_FALSE(file.video);
        EXPECT_FALSE(file.thumbnail);
        EXPECT_EQ(file.fileSize, static_cast<std::int64_t>(std::filesystem::file_size(c.path)));
    }
}

TEST_F(InspectorTest, CompressedSoundComesFromTheContainer) {
    auto mp3 = dir_ / "tone.mp3";
    FixtureRecipe spec;
    spec.audioCodec = "libmp3lame";
    spec.sampleRate = 44100;
    spec.frames = 44100;
    makeMediaFixture(mp3, spec);
    auto file = MediaInspector::inspect(mp3, MediaKind::audio);
    ASSERT_TRUE(file.audio);
    EXPECT_EQ(file.audio->codec, "MP3");
    // A lossy codec has no bit depth but does have a bitrate, the reverse of the PCM case.
    EXPECT_FALSE(file.audio->bitDepth);
    ASSERT_TRUE(file.audio->bitrateKbps);
    EXPECT_GT(*file.audio->bitrateKbps, 8);
    ASSERT_TRUE(file.duration);
    // 44100 frames at 44100 Hz are 1 s; the wide tolerance leaves room for the delay and padding
    // an MP3 encoder adds.
    EXPECT_NEAR(*file.duration, 1.0, 0.1);
    EXPECT_FALSE(file.containerDuration);
    EXPECT_FALSE(file.embeddedAudioDuration);
}

TEST_F(InspectorTest, PicturesWithAndWithoutSound) {
    auto withSound = dir_ / "clip.mov";
    FixtureRecipe spec;
    spec.videoCodec = "libx264";
    spec.audioCodec = "aac";
    spec.frames = 48000 / 5;
    // 5 pictures at 25 per second last 0.2 s, as do 48000 / 5 = 9600 sound frames at 48 kHz.
    spec.videoFrames = 5;
    makeMediaFixture(withSound, spec);
    auto file = MediaInspector::inspect(withSound, MediaKind::video);
    ASSERT_TRUE(file.video);
    EXPECT_EQ(file.video->width, 64);
    EXPECT_EQ(file.video->height, 48);
    EXPECT_DOUBLE_EQ(file.video->frameRate, 25);
    EXPECT_EQ(file.video->codec, "H.264");
    ASSERT_TRUE(file.duration && file.containerDuration);
    EXPECT_NEAR(*file.duration, 0.2, 1e-6);
    // duration follows the picture, while the container may run longer, for instance through
    // padded AAC sound. Hence a lower bound and not an equality.
    EXPECT_GE(*file.containerDuration, *file.duration - 1e-6);
    ASSERT_TRUE(file.audio);
    EXPECT_EQ(file.audio->codec, "AAC");
    EXPECT_TRUE(file.embeddedAudioDuration);
    ASSERT_TRUE(file.thumbnail);
    EXPECT_EQ(file.thumbnail->width, 64);
    EXPECT_EQ(file.thumbnail->height, 48);
    // The pixel buffer is tightly packed at four bytes a pixel: 64 * 48 * 4 = 12288 bytes, with no
    // row padding.
    EXPECT_EQ(file.thumbnail->pixels.size(), 64u * 48u * 4u);

    auto silent = dir_ / "silent.mp4";
    // spec is reused, so the video codec and the 5 pictures carry over; only the sound is dropped
    // and the size raised. 1280 x 720 shrinks by 480 / 1280 = 0.375, which gives 480 x 270,
    // whereas the 64 x 48 clip above was not enlarged.
    spec.audioCodec.clear();
    spec.width = 1280;
    spec.height = 720;
    makeMediaFixture(silent, spec);
    file = MediaInspector::inspect(silent, MediaKind::video);
    ASSERT_TRUE(file.video);
    EXPECT_FALSE(file.audio);
    EXPECT_FALSE(file.embeddedAudioDuration);
    ASSERT_TRUE(file.thumbnail);
    EXPECT_EQ(file.thumbnail->width, 480);  // scaled down, aspect kept
    EXPECT_EQ(file.thumbnail->height, 270);
}

TEST_F(InspectorTest, RotatedPictureReportsItsUprightSize) {
    auto rotated = dir_ / "portrait.mov";
    FixtureRecipe spec;
    spec.videoCodec = "libx264";
    spec.audioCodec.clear();
    spec.width = 96;
    spec.height = 48;
    // A quarter turn swaps the sides: the 96 x 48 coded picture must be reported as 48 x 96, and
    // the thumbnail must be turned as well.
    spec.rotation = 90;
    makeMediaFixture(rotated, spec);
    auto file = MediaInspector::inspect(rotated, MediaKind::video);
    ASSERT_TRUE(file.video);
    EXPECT_EQ(file.video->width, 48);
    EXPECT_EQ(file.video->height, 96);
    ASSERT_TRUE(file.thumbnail);
    EXPECT_EQ(file.thumbnail->width, 48);
    EXPECT_EQ(file.thumbnail->height, 96);
}

TEST_F(InspectorTest, MXFIsMeasuredByTheDNxProbe) {
    auto mxf = dir_ / "clip.MXF";
    DNxMXFRecipe spec;
    ASSERT_FALSE(makeDNxMXF(mxf, spec).empty());
    auto file = MediaInspector::inspect(mxf, MediaKind::video);
    ASSERT_TRUE(file.video);
    EXPECT_EQ(file.video->width, 256);
    EXPECT_EQ(file.video->height, 144);
    EXPECT_DOUBLE_EQ(file.video->frameRate, 25);
    EXPECT_EQ(file.video->codec, "DNxHD/DNxHR (VC-3)");
    EXPECT_FALSE(file.video->metadataCreationDate);
    ASSERT_TRUE(file.duration);
    EXPECT_NEAR(*file.duration, 0.2, 1e-9);
    EXPECT_FALSE(file.audio);
    EXPECT_FALSE(file.embeddedAudioDuration);
    EXPECT_FALSE(file.thumbnail);

    // Returns a pair, the end of the picture in seconds and then the frame rate, and must agree
    // with what inspect reported.
    auto end = MediaInspector::visualDuration(mxf);
    ASSERT_TRUE(end);
    EXPECT_NEAR(end->first, 0.2, 1e-9);
    EXPECT_EQ(end->second, 25.0);
}

TEST_F(InspectorTest, TenBitMXFNamesItsDepth) {
    auto mxf = dir_ / "hqx.mxf";
    FixtureRecipe spec;
    spec.audioCodec.clear();
    spec.videoCodec = "dnxhd";
    spec.width = 256;
    spec.height = 144;
    spec.pixelFormat = "yuv422p10le";
    spec.videoExtra = {"-profile:v", "dnxhr_hqx"};
    makeMediaFixture(mxf, spec);
    // The codec text is built during inspect in the language then in force, so the override has to
    // surround that call. It is set back before the ASSERT, which could otherwise leave the test
    // early with German still active.
    setLanguageOverride("de");
    auto file = MediaInspector::inspect(mxf, MediaKind::video);
    setLanguageOverride("en");
    ASSERT_TRUE(file.video);
    EXPECT_EQ(file.video->codec, "DNxHR (VC-3, 10 Bit)");
}

TEST_F(InspectorTest, SoundDroppedAsPicture) {
    auto wav = dir_ / "tone.wav";
    makeMediaFixture(wav, FixtureRecipe{});
    // A file without pictures, inspected as video, is no error: the sound is reported as embedded
    // audio, and duration falls back to the container's length.
    auto file = MediaInspector::inspect(wav, MediaKind::video);
    EXPECT_FALSE(file.video);
    EXPECT_FALSE(file.thumbnail);
    ASSERT_TRUE(file.audio);
    EXPECT_EQ(file.audio->codec, "PCM");
    EXPECT_EQ(file.audio->bitDepth, 16);
    ASSERT_TRUE(file.embeddedAudioDuration);
    EXPECT_NEAR(*file.embeddedAudioDuration, 0.1, 1e-6);
    ASSERT_TRUE(file.containerDuration);
    EXPECT_EQ(file.duration, file.containerDuration);
}

TEST_F(InspectorTest, BrokenFilesDegradeToAbsentFacts) {
    auto clip = dir_ / "clip.mov";
    FixtureRecipe spec;
    spec.videoCodec = "libx264";
    makeMediaFixture(clip, spec);
    auto torn = dir_ / "torn.mov";
    // The third argument is the number of bytes kept, so only the first 200 bytes of the clip
    // survive.
    truncateCopy(clip, torn, 200);
    auto garbage = dir_ / "noise.wav";
    writeText(garbage, std::string(3000, 'x'));
    auto fakeMXF = dir_ / "fake.mxf";
    writeText(fakeMXF, "not an mxf");
    for (const auto& [path, kind] : {std::pair{torn, MediaKind::video}, std::pair{garbage, MediaKind::audio},
                                    std::pair{fakeMXF, MediaKind::video}, std::pair{dir_ / "missing.mov", MediaKind::video}}) {
        auto file = MediaInspector::inspect(path, kind);
        expectOnlyIdentity(file);
        // Ties the size to existence: the three damaged files report one, and missing.mov does
        // not.
        EXPECT_EQ(file.fileSize.has_value(), std::filesystem::exists(path)) << path;
    }
    EXPECT_FALSE(MediaInspector::videoTrackEnd(fakeMXF));
    EXPECT_FALSE(MediaInspector::visualDuration(torn));
}

TEST_F(InspectorTest, CancelledInspectionKeepsOnlyIdentityAndTheGateBalanced) {
    auto wav = dir_ / "a.wav";
    makeMediaFixture(wav, FixtureRecipe{});
    TaskLimiter gate(1);
    std::stop_source stop;
    // Stopped before the call, so inspect must give up without keeping a slot and without even
    // reading the file size.
    stop.request_stop();
    auto file = MediaInspector::inspect(wav, MediaKind::audio, stop.get_token(), gate);
    expectOnlyIdentity(file);
    EXPECT_FALSE(file.fileSize);
    EXPECT_EQ(gate.running(), 0);

    // Cancelled while waiting for the one slot, which another holder keeps.
    ASSERT_TRUE(gate.acquire());
    std::stop_source later;
    std::thread canceller([&] {
        // Waits until inspect is really queued at the gate, so the stop hits the waiting state and
        // not the start. The 10 s deadline makes sure the stop is requested even if nobody ever
        // queues; otherwise this thread could spin for good and join would hang.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (gate.waitingCount() == 0 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        later.request_stop();
    });
    file = MediaInspector::inspect(wav, MediaKind::audio, later.get_token(), gate);
    canceller.join();
    expectOnlyIdentity(file);
    // The one running slot is the test's own. A cancelled waiter must neither take a slot nor
    // release one it never got, and must leave the queue.
    EXPECT_EQ(gate.running(), 1);
    EXPECT_EQ(gate.waitingCount(), 0u);
    gate.release();

    // The slot has to be released first: this call passes an empty token, which can never be
    // stopped, so it would wait forever at a full gate.
    auto done = MediaInspector::inspect(wav, MediaKind::audio, {}, gate);
    EXPECT_TRUE(done.audio);
    EXPECT_EQ(gate.running(), 0);
    EXPECT_FALSE(done == file);
}

TEST_F(InspectorTest, VerifiedReadableLength) {
    auto whole = dir_ / "whole.wav";
    writePCMWav(whole, 48000, 2, 16, rampSamples(10000, 2, 16));
    EXPECT_EQ(MediaInspector::verifiedReadableLength(whole), 10000);
    auto longer = dir_ / "longer.wav";
    writePCMWav(longer, 48000, 1, 24, rampSamples(40000, 1, 24));
    EXPECT_EQ(MediaInspector::verifiedReadableLength(longer), 40000);
    auto empty = dir_ / "empty.wav";
    writePCMWav(empty, 48000, 1, 16, {});
    // Zero stands both for a valid file without frames and for a file that is not there; callers
    // cannot tell them apart by this value.
    EXPECT_EQ(MediaInspector::verifiedReadableLength(empty), 0);
    EXPECT_EQ(MediaInspector::verifiedReadableLength(dir_ / "missing.wav"), 0);

    // A file whose header promises more than it holds: its last 3000 frames are gone.
    auto torn = dir_ / "torn.wav";
    // A frame is 2 channels of 2 bytes, so 3000 * 4 = 12000 bytes are cut and about 7000 frames
    // remain. Only the upper bound is tested, not the exact count.
    truncateCopy(whole, torn, std::filesystem::file_size(whole) - 3000 * 4);
    const auto readable = MediaInspector::verifiedReadableLength(torn);
    EXPECT_LT(readable, 10000);
}

TEST(InspectorCodecNamesTest, TableAndFourCharacterText) {
    EXPECT_EQ(MediaInspector::codecName(fourCharacterCode("aac ")), "AAC");
    EXPECT_EQ(MediaInspector::codecName(fourCharacterCode("apch")), "ProRes 422 HQ");
    EXPECT_EQ(MediaInspector::codecName(fourCharacterCode("hev1")), "HEVC");
    // Codes without a table entry fall back to their own four characters, as here and for "sowt";
    // trailing blanks are trimmed, so "ab  " becomes "ab".
    EXPECT_EQ(MediaInspector::codecName(fourCharacterCode("AVdn")), "AVdn");
    EXPECT_EQ(MediaInspector::codecName(fourCharacterCode("sowt")), "sowt");
    EXPECT_EQ(MediaInspector::codecName(fourCharacterCode("ab  ")), "ab");
    EXPECT_EQ(MediaInspector::codecName(0x20A06100u | 'b'), "ab");  // space and no-break space trimmed
    // Bytes are read from the highest down: 'A', a no-break space (A0) and two tabs (09), all
    // three trimmed from the end.
    EXPECT_EQ(MediaInspector::fourCharacterCodeText(0x41A00909u), "A");
    // E9 is taken as Latin-1 and written as the UTF-8 pair C3 A9. The literal is split because a
    // hex escape would otherwise swallow the following "BB" as further digits.
    EXPECT_EQ(MediaInspector::fourCharacterCodeText(0x41E94242u), "A\xC3\xA9" "BB");
}

}  // namespace
}  // namespace tarvello
