/*
 * Checks the layer that opens, probes and decodes media files, by building small files in a
 * temporary directory and comparing what comes out with what went in. Sound is written from known
 * samples or made by FFmpeg, then read back as decoded samples, integer codes or packets, and
 * counted separately, so that the routes confirm one another. Pictures are checked for size,
 * rotation, rate and timecode, and as still images. Renamed, truncated, noisy and missing files go
 * through the same entry points, which have to answer with false, a MediaError or the part that
 * can still be read.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <optional>

#include "Platform/Media/MediaAsset.h"
#include "Platform/Media/MediaError.h"
#include "Platform/Media/PacketReader.h"
#include "Platform/Media/SampleReader.h"
#include "Platform/Media/StillImage.h"
#include "support/MediaFixtures.h"
#include "support/TempDir.h"

namespace tarvello {
namespace {

using testing::FixtureRecipe;
using testing::TempDir;

// One PCM container to test. The name becomes the test's suffix, and the extension of file tells
// FFmpeg which container to write.
struct PCMCase {
    const char* name;
    const char* file;
    const char* codec;  // empty: the hand-written WAV itself
    int bits;
};

class PCMExactness : public ::testing::TestWithParam<PCMCase> {};

// Every PCM container decodes to exactly sample / 2^(bits-1), and the frame
// count is the sample count, including both extreme values; the integer route
// gives the samples themselves.
TEST_P(PCMExactness, DecodesBitExactWithExactFrameCount) {
    const PCMCase& c = GetParam();
    TempDir dir;
    const std::int64_t frames = 2401;  // not a multiple of any packet size
    const int channels = 2;
    auto samples = testing::rampSamples(frames, channels, c.bits);
    auto wav = dir / "source.wav";
    testing::writePCMWav(wav, 48000, channels, c.bits, samples);
    auto file = wav;
    if (*c.codec) {
        file = dir / c.file;
        std::vector<std::string> args{"-i", wav.string(), "-c:a", c.codec};
        args.push_back(file.string());
        ASSERT_TRUE(testing::runFFmpeg(args));
    }

    auto asset = MediaAsset::probe(file);
    const MediaTrack* track = asset.firstTrack(TrackKind::audio);
    ASSERT_NE(track, nullptr);
    EXPECT_EQ(track->fourCC, fourCharacterCode("lpcm"));
    EXPECT_TRUE(track->isPCM);
    EXPECT_EQ(track->bitsPerSample, c.bits);
    EXPECT_EQ(track->channels, channels);

    EXPECT_EQ(countAudioFrames(file), frames);
    SampleReader reader(file);
    auto decoded = reader.readAll();
    ASSERT_EQ(decoded.size(), samples.size());
    // The scale is a power of two, so multiplying by it is exact: at 16 bits -32768 gives -1. The
    // shift is done in 64 bits because 32-bit samples need 2^31, which a 32-bit int cannot hold.
    // Converting a 32-bit sample to float may round, and the comparison below rounds the expected
    // value the same way.
    const float scale = 1.0f / float(std::int64_t(1) << (c.bits - 1));
    std::size_t mismatches = 0;
    for (std::size_t i = 0; i < decoded.size(); ++i)
        if (decoded[i] != float(samples[i]) * scale) ++mismatches;
    EXPECT_EQ(mismatches, 0u);
    EXPECT_EQ(decoded[0], float(samples[0]) * scale);
    EXPECT_EQ(decoded[1], -1.0f);

    // The integer route hands over the same codes, interleaved, in the upper bits.
    SampleReader integers(file);
    ASSERT_TRUE(integers.deliversIntegers());
    std::vector<std::int32_t> codes;
    while (auto chunk = integers.nextIntegerChunk()) codes.insert(codes.end(), chunk->samples.begin(), chunk->samples.end());
    ASSERT_EQ(codes.size(), samples.size());
    mismatches = 0;
    // The expected code is the sample moved to the top of 32 bits: a 16-bit 1 becomes 65536, and
    // -32768 becomes the lowest 32-bit value. The detour through an unsigned type moves the bit
    // pattern without signed overflow.
    for (std::size_t i = 0; i < codes.size(); ++i)
        if (codes[i] != std::int32_t(std::uint32_t(samples[i]) << (32 - c.bits))) ++mismatches;
    EXPECT_EQ(mismatches, 0u);
}

// The WAV and MOV cases store little-endian samples and the AIFF case big-endian ones, so both
// byte orders are decoded. The last argument names each instance after its case, so a failure
// reads ".../wav16" and not a bare index.
INSTANTIATE_TEST_SUITE_P(Containers, PCMExactness,
                         ::testing::Values(PCMCase{"wav16", "a.wav", "", 16}, PCMCase{"wav24", "a.wav", "", 24},
                                           PCMCase{"wav32", "a.wav", "", 32},
                                           PCMCase{"aiff24", "a.aif", "pcm_s24be", 24},
                                           PCMCase{"mov16", "a.mov", "pcm_s16le", 16},
                                           PCMCase{"mov24", "a.mov", "pcm_s24le", 24}),
                         [](const auto& info) { return std::string(info.param.name); });

struct CompressedCase {
    const char* file;
    const char* codec;
    std::uint32_t fourCC;
};

TEST(MediaLayer, CompressedSoundIsCountedAndPacketsPassThrough) {
    TempDir dir;
    for (CompressedCase c : {CompressedCase{"a.m4a", "aac", fourCharacterCode("aac ")},
                             CompressedCase{"a.mp4", "aac", fourCharacterCode("aac ")},
                             CompressedCase{"a.mov", "aac", fourCharacterCode("aac ")},
                             CompressedCase{"a.mp3", "libmp3lame", fourCharacterCode(".mp3")},
                             CompressedCase{"a.flac", "flac", fourCharacterCode("flac")}}) {
        SCOPED_TRACE(c.file);
        FixtureRecipe recipe;
        recipe.audioCodec = c.codec;
        recipe.frames = 4800;
        auto file = dir / c.file;
        testing::makeMediaFixture(file, recipe);
        auto asset = MediaAsset::probe(file);
        const MediaTrack* track = asset.firstTrack(TrackKind::audio);
        ASSERT_NE(track, nullptr);
        EXPECT_EQ(fourCharacterCodeString(track->fourCC), fourCharacterCodeString(c.fourCC));
        EXPECT_FALSE(track->isPCM);
        EXPECT_EQ(track->channelLayout, "stereo");
        // The mask has one bit per speaker: front left is 1 and front right is 2, so stereo gives
        // 3.
        EXPECT_EQ(track->channelMask, 3u);
        // Lossy formats have no sample depth of their own and report 0. FLAC is lossless and does
        // have one, so it is left out.
        if (c.fourCC != fourCharacterCode("flac")) {
            EXPECT_EQ(track->bitsPerSample, 0);
        }

        std::int64_t counted = countAudioFrames(file);
        SampleReader reader(file);
        auto decoded = reader.readAll();
        EXPECT_EQ(std::int64_t(decoded.size() / 2), counted);
        // FLAC and AAC have to give the source length to the frame; for MP3 the looser range below
        // is enough.
        if (c.fourCC == fourCharacterCode("flac") || c.fourCC == fourCharacterCode("aac ")) {
            EXPECT_EQ(counted, 4800);
        }
        // The encoder's priming is not part of the count: about the source length.
        EXPECT_NEAR(double(counted), 4800.0, 1200.0);

        PacketReader packets(file, TrackKind::audio);
        int count = 0;
        // Starting at the lowest value lets the first packet have a negative time, which encoder
        // priming can cause. Equal times are allowed, going back is not.
        std::int64_t lastPts = INT64_MIN;
        while (auto packet = packets.next()) {
            ASSERT_NE(packet->data, nullptr);
            ASSERT_GT(packet->size, 0);
            EXPECT_GE(packet->pts, lastPts);
            lastPts = packet->pts;
            ++count;
        }
        EXPECT_GT(count, 1);
        // An AAC decoder needs its configuration, which these containers keep outside the packets,
        // so a reader that passes packets through has to hand it over too.
        if (c.fourCC == fourCharacterCode("aac ")) {
            EXPECT_FALSE(packets.extradata().empty());
        }
    }
}

TEST(MediaLayer, MixingIsExplicitAndResamplingGivesExactLength) {
    TempDir dir;
    auto mono = dir / "mono.wav";
    auto samples = testing::rampSamples(4410, 1, 16);
    testing::writePCMWav(mono, 44100, 1, 16, samples);

    // Mono to stereo at unity gain on both sides, not -3 dB.
    SampleReaderOptions toStereo;
    toStereo.channels = 2;
    auto stereo = SampleReader(mono, toStereo).readAll();
    ASSERT_EQ(stereo.size(), samples.size() * 2);
    for (std::size_t i = 0; i < samples.size(); ++i) {
        ASSERT_EQ(stereo[2 * i], float(samples[i]) / 32768.0f);
        ASSERT_EQ(stereo[2 * i + 1], stereo[2 * i]);
    }

    auto two = dir / "two.wav";
    // Two frames, (0.5, 0) and (-0.5, 0.25) after scaling. Mono is the mean of both sides, 0.25
    // and -0.125; a plain sum would give 0.5 and -0.25.
    testing::writePCMWav(two, 48000, 2, 16, {16384, 0, -16384, 8192});
    SampleReaderOptions toMono;
    toMono.channels = 1;
    EXPECT_EQ(SampleReader(two, toMono).readAll(), (std::vector<float>{0.25f, -0.125f}));

    SampleReaderOptions swapped;
    // Each output takes the other side at full gain, so (0.5, 0) becomes (0, 0.5) and (-0.5, 0.25)
    // becomes (0.25, -0.5).
    swapped.matrix = ChannelMatrix{2, 2, {0, 1, 1, 0}};
    EXPECT_EQ(SampleReader(two, swapped).readAll(), (std::vector<float>{0.0f, 0.5f, 0.25f, -0.5f}));

    // Two channels are not spread over six without a matrix: the constructor refuses instead of
    // guessing. A matrix whose size does not match the file's two channels is refused as well.
    SampleReaderOptions sixChannels;
    sixChannels.channels = 6;
    EXPECT_THROW(SampleReader(two, sixChannels), MediaError);
    SampleReaderOptions wrongMatrix;
    wrongMatrix.matrix = ChannelMatrix{1, 2, {1, 1}};
    EXPECT_THROW(SampleReader(two, wrongMatrix), MediaError);

    // 44.1 kHz to 48 kHz: 4410 frames give exactly 4800, whatever the chunking.
    auto tone = dir / "tone.wav";
    FixtureRecipe recipe;
    recipe.sampleRate = 44100;
    recipe.channels = 1;
    recipe.frames = 4410;
    testing::makeMediaFixture(tone, recipe);
    SampleReaderOptions to48k;
    to48k.sampleRate = 48000;
    SampleReader resampling(tone, to48k);
    std::int64_t frames = 0;
    double peak = 0;
    double lastStart = -1;
    while (auto chunk = resampling.nextChunk()) {
        EXPECT_GT(chunk->startSeconds, lastStart);
        lastStart = chunk->startSeconds;
        frames += chunk->frames;
        for (float v : chunk->samples) peak = std::max(peak, double(std::fabs(v)));
    }
    EXPECT_EQ(frames, 4800);
    // The fixture's tone peaks at one half. Resampling may move the peak slightly but must not
    // change the level.
    EXPECT_NEAR(peak, 0.5, 0.01);
}

TEST(MediaLayer, ResamplerTotalsAreExactWhateverTheBlocks) {
    struct Case {
        double in, out;
        std::size_t frames;
        std::optional<std::size_t> total;  // the caller's own rounding
        std::size_t expected;
    };
    // Totals are frames * out / in, rounded to the nearest: 1001 * 44100 / 48000 is 919.67 and
    // gives 920, and 7 / 2 is 3.5 and gives 4. The third case passes 48001 itself, and the
    // resampler must deliver that instead of its own 48000.
    for (auto c : {Case{44100, 48000, 4410, std::nullopt, 4800}, Case{44100, 48000, 44100, std::nullopt, 48000},
                   Case{44100, 48000, 44100, 48001, 48001}, Case{48000, 44100, 1001, std::nullopt, 920},
                   Case{96000, 48000, 7, std::nullopt, 4}}) {
        AudioResampler resampler(c.in, c.out, 2);
        std::vector<float> input(c.frames * 2, 0.25f), out;
        // Feeding 997 frames at a time splits 4410 into four full blocks and one of 422, so the
        // resampler has to carry its state over block edges. The factor 2 turns frames into
        // interleaved stereo samples.
        for (std::size_t at = 0; at < c.frames; at += 997)
            resampler.process(input.data() + at * 2, std::min<std::size_t>(997, c.frames - at), out);
        if (c.total) resampler.finish(out, *c.total);
        else resampler.finish(out);
        EXPECT_EQ(out.size(), c.expected * 2) << c.in << "->" << c.out << " " << c.frames;
        resampler.finish(out);  // a second finish adds nothing
        EXPECT_EQ(out.size(), c.expected * 2);
    }
    EXPECT_THROW(AudioResampler(0, 48000, 2), MediaError);
    EXPECT_THROW(AudioResampler(48000, 44100, 0), MediaError);
}

TEST(MediaLayer, PicturesReportRotationOddSizesTimecodeAndCodes) {
    TempDir dir;
    FixtureRecipe rotated = testing::pictureRecipe("libx264");
    rotated.width = 64;
    rotated.height = 48;
    rotated.rotation = 90;
    rotated.timecode = "01:00:00:00";
    testing::makeMediaFixture(dir / "rotated.mov", rotated);
    auto asset = MediaAsset::probe(dir / "rotated.mov");
    const MediaTrack* video = asset.firstTrack(TrackKind::video);
    ASSERT_NE(video, nullptr);
    EXPECT_EQ(fourCharacterCodeString(video->fourCC), "avc1");
    EXPECT_EQ(video->rotationDegrees, 90);
    // The picture was encoded as 64 by 48; the quarter turn swaps the sides for display, giving 48
    // by 64.
    EXPECT_EQ(video->displayWidth, 48);
    EXPECT_EQ(video->displayHeight, 64);
    EXPECT_DOUBLE_EQ(video->frameRate, 25);
    EXPECT_EQ(asset.timecode.value_or(""), "01:00:00:00");
    EXPECT_EQ(countVideoFrames(dir / "rotated.mov"), 5);

    FixtureRecipe odd;
    odd.videoCodec = "libx264";
    // Odd sizes need 4:4:4 here, as 4:2:0 shares colour between pairs of columns and rows, and
    // x264 refuses odd dimensions for it.
    odd.pixelFormat = "yuv444p";
    odd.width = 63;
    odd.height = 47;
    odd.frameRate = "30000/1001";
    odd.audioCodec = "aac";
    testing::makeMediaFixture(dir / "odd.mp4", odd);
    auto oddAsset = MediaAsset::probe(dir / "odd.mp4");
    video = oddAsset.firstTrack(TrackKind::video);
    ASSERT_NE(video, nullptr);
    EXPECT_EQ(video->displayWidth, 63);
    EXPECT_EQ(video->displayHeight, 47);
    // 30000 / 1001 is 29.97003, so the tolerance rejects a rate rounded to 30.
    EXPECT_NEAR(video->frameRate, 29.97, 0.001);
    EXPECT_NE(oddAsset.firstTrack(TrackKind::audio), nullptr);

    FixtureRecipe prores = testing::pictureRecipe("prores_ks");
    prores.videoExtra = {"-profile:v", "3"};
    testing::makeMediaFixture(dir / "hq.mov", prores);
    EXPECT_EQ(fourCharacterCodeString(MediaAsset::probe(dir / "hq.mov").firstTrack(TrackKind::video)->fourCC), "apch");
}

TEST(MediaLayer, SeekingLandsOnTheExactFrame) {
    TempDir dir;
    auto samples = testing::rampSamples(10000, 2, 24);
    auto wav = dir / "source.wav";
    testing::writePCMWav(wav, 48000, 2, 24, samples);
    ASSERT_TRUE(testing::runFFmpeg({"-i", wav.string(), "-c:a", "pcm_s24be", (dir / "a.aif").string()}));
    ASSERT_TRUE(testing::runFFmpeg({"-i", wav.string(), (dir / "a.flac").string()}));
    for (auto name : {"source.wav", "a.aif", "a.flac"}) {
        SCOPED_TRACE(name);
        auto file = dir / name;
        SampleReader reader(file);
        // The targets go forward, back to the start, to the last frame and back again on one
        // reader, so data left over from the former position must be dropped. In FLAC a target can
        // lie inside a packet, and the frames before it have to be cut away.
        for (std::int64_t target : {6000, 0, 9999, 1234}) {
            reader.seekToFrame(target);
            auto chunk = reader.nextChunk();
            ASSERT_TRUE(chunk);
            EXPECT_NEAR(chunk->startSeconds, double(target) / 48000, 1e-9);
            // Frame 6000 starts at sample 12000, as the list is interleaved, and 8388608 is 2^23,
            // the full scale of 24 bits.
            EXPECT_EQ(chunk->samples[0], float(samples[std::size_t(target) * 2]) / 8388608.0f) << target;
            EXPECT_EQ(chunk->samples[1], float(samples[std::size_t(target) * 2 + 1]) / 8388608.0f) << target;
        }
        reader.seekToFrame(9000);
        std::int64_t rest = 0;
        while (auto chunk = reader.nextChunk()) rest += chunk->frames;
        EXPECT_EQ(rest, 1000);
        // A target past the end is not an error: the seek succeeds and there is nothing left to
        // read.
        reader.seekToFrame(20000);
        EXPECT_FALSE(reader.nextChunk());
    }
    SampleReaderOptions resampled;
    // The reader converts 48000 to 44100 here, and seeking by frame is refused in that mode.
    resampled.sampleRate = 44100;
    SampleReader converting(wav, resampled);
    EXPECT_THROW(converting.seekToFrame(10), MediaError);
}

TEST(MediaLayer, StillImagesAreUprightAndFitTheBox) {
    TempDir dir;
    // Left half white, right half black; stored with a quarter turn clockwise, the white half is on top.
    auto movie = dir / "halves.mov";
    ASSERT_TRUE(testing::runFFmpeg({"-f", "lavfi", "-i", "color=white:size=64x48:rate=25", "-vf",
                                    "drawbox=x=32:y=0:w=32:h=48:color=black:t=fill", "-frames:v", "5", "-c:v",
                                    "libx264", "-pix_fmt", "yuv444p", movie.string()}));
    testing::setQuickTimeRotation(movie, 90);
    // The box is larger than the picture, which must keep its size and not be enlarged.
    auto image = decodeStillImage(movie, 0.1, 480, 480);
    ASSERT_EQ(image.width, 48);
    ASSERT_EQ(image.height, 64);
    // Pixels take four bytes with red first, and rows have no padding: (24, 4) starts at byte (4 *
    // 48 + 24) * 4 = 864.
    auto red = [&](int x, int y) { return image.pixels[(std::size_t(y) * image.width + x) * 4]; };
    EXPECT_GT(red(24, 4), 200);
    EXPECT_LT(red(24, 60), 50);

    // Fitting 48 by 64 into 24 by 24 scales both sides by 24 / 64, so the width becomes 18.
    auto small = decodeStillImage(movie, 5.0, 24, 24);  // past the end: the last picture
    EXPECT_EQ(small.width, 18);
    EXPECT_EQ(small.height, 24);
    EXPECT_EQ(small.pixels.size(), 18u * 24u * 4u);
    EXPECT_THROW(decodeStillImage(movie, 0.1, 0, 10), MediaError);
    testing::FixtureRecipe sound;
    testing::makeMediaFixture(dir / "sound.wav", sound);
    EXPECT_THROW(decodeStillImage(dir / "sound.wav", 0.1, 480, 480), MediaError);
}

// A picture container is known by its first bytes, whatever its name; bytes
// that only look like something to a lax reader are not.
// A CD-style WAV whose 16-bit samples are really DTS frames is read as the
// DTS it carries, at the rates such files come in, while a plain 16-bit WAV
// stays sound samples; both through the probe and through a reader.
TEST(MediaLayer, CompressedSoundWrittenAsWavSamplesIsRecognised) {
    testing::TempDir dir;
    for (const int rate : {44100, 48000}) {
        SCOPED_TRACE(rate);
        const auto dts = dir / ("frames" + std::to_string(rate) + ".dts");
        const auto wav = dir / ("dts" + std::to_string(rate) + ".wav");
        // The -strict -2 option is needed because FFmpeg treats its DTS encoder as experimental.
        ASSERT_TRUE(testing::runFFmpeg({"-f", "lavfi", "-i", "sine=f=440:r=" + std::to_string(rate) + ":d=3", "-ac", "2",
                                        "-c:a", "dca", "-strict", "-2", dts.string()}));
        // The DTS bytes are declared to be 16-bit stereo samples and copied unchanged, so the WAV
        // header promises PCM while the data holds DTS frames.
        ASSERT_TRUE(testing::runFFmpeg({"-f", "s16le", "-ar", std::to_string(rate), "-ac", "2", "-i", dts.string(), "-c",
                                        "copy", "-f", "wav", wav.string()}));
        const MediaTrack* track = nullptr;
        auto asset = MediaAsset::probe(wav);
        track = asset.firstTrack(TrackKind::audio);
        ASSERT_NE(track, nullptr);
        EXPECT_FALSE(track->isPCM);
        EXPECT_NE(fourCharacterCodeString(track->fourCC), "lpcm");
        SampleReader reader(wav);
        const auto decoded = reader.readAll();
        ASSERT_FALSE(decoded.empty());
        // DTS decodes to its sine; its frames read as samples would be loud noise.
        double peak = 0;
        for (const float value : decoded) peak = std::max(peak, double(std::fabs(value)));
        // FFmpeg's sine source plays at an eighth of full scale, far below 0.6, while compressed
        // bytes taken as samples would come close to 1.
        EXPECT_LT(peak, 0.6);
    }
    const auto plain = dir / "plain.wav";
    ASSERT_TRUE(testing::runFFmpeg({"-f", "lavfi", "-i", "sine=f=440:r=48000:d=3", "-ac", "2", "-c:a", "pcm_s16le",
                                    plain.string()}));
    auto asset = MediaAsset::probe(plain);
    ASSERT_NE(asset.firstTrack(TrackKind::audio), nullptr);
    EXPECT_TRUE(asset.firstTrack(TrackKind::audio)->isPCM);
}

TEST(MediaLayer, OnlyKnownContainersStartLikeOne) {
    testing::TempDir dir;
    auto picture = testing::pictureRecipe("mpeg4");
    testing::makeMediaFixture(dir / "a.mov", picture);
    testing::makeMediaFixture(dir / "a.mp4", picture);
    testing::makeMediaFixture(dir / "a.mxf", testing::dnxQuickTimeRecipe(1));
    // The same bytes as a.mov under an extension that says nothing, so the content has to decide.
    std::filesystem::copy_file(dir / "a.mov", dir / "renamed.bin");
    std::string noise(64 * 1024, '\0');
    // A small xorshift generator gives the same noise in every run. Its start value must not be
    // zero, since zero would stay zero.
    std::uint32_t x = 2463534242u;
    for (char& c : noise) c = char((x ^= x << 13, x ^= x >> 17, x ^= x << 5) & 0xFF);
    testing::writeText(dir / "noise.mov", noise);
    testing::writeText(dir / "text.mov", "not a movie at all, only words\n");
    testing::writeText(dir / "empty.mov", "");
    // Opening a FIFO for reading normally blocks until a writer appears, and none comes here, so
    // the check has to answer false without waiting for one.
    ASSERT_EQ(::mkfifo((dir / "pipe.mov").c_str(), 0600), 0);
    struct Case {
        const char* name;
        bool known;
    };
    for (const auto& c : {Case{"a.mov", true}, Case{"a.mp4", true}, Case{"a.mxf", true}, Case{"renamed.bin", true},
                          Case{"noise.mov", false}, Case{"text.mov", false}, Case{"empty.mov", false},
                          Case{"pipe.mov", false}, Case{"missing.mov", false}})
        EXPECT_EQ(MediaAsset::startsLikeKnownContainer(dir / c.name), c.known) << c.name;
}

TEST(MediaLayer, DamagedFilesGiveClearErrors) {
    TempDir dir;
    // Besides the error case, the message must contain the path, so that whoever handles many
    // files can tell which one failed.
    auto expectError = [](const std::filesystem::path& path, MediaError::Case expected) {
        SCOPED_TRACE(path.filename().string());
        try {
            MediaAsset::probe(path);
            ADD_FAILURE() << "probe succeeded";
        } catch (const MediaError& error) {
            EXPECT_EQ(error.errorCase(), expected);
            EXPECT_NE(std::string(error.what()).find(path.string()), std::string::npos) << error.what();
        }
    };
    expectError(dir / "missing.wav", MediaError::Case::cannotOpen);
    testing::writeText(dir / "empty.wav", "");
    expectError(dir / "empty.wav", MediaError::Case::cannotOpen);
    testing::writeText(dir / "noise.mov", std::string(4096, '\x5a'));
    expectError(dir / "noise.mov", MediaError::Case::cannotOpen);
    EXPECT_THROW(MediaAsset::probe(""), MediaError);

    // A WAV cut inside its data: the frames that are there, no more.
    auto wav = dir / "full.wav";
    testing::writePCMWav(wav, 48000, 2, 24, testing::rampSamples(1000, 2, 24));
    // A frame is two channels of three bytes. After the 44 header bytes come 600 whole frames and
    // 4 bytes of the next, which must be dropped rather than decoded as part of a frame.
    testing::truncateCopy(wav, dir / "cut.wav", 44 + 600 * 6 + 4);
    EXPECT_EQ(countAudioFrames(dir / "cut.wav"), 600);
    EXPECT_EQ(SampleReader(dir / "cut.wav").readAll().size(), 1200u);

    // An MP4 cut before its index cannot be opened; one with damaged sound data
    // decodes or fails cleanly, never crashes.
    FixtureRecipe recipe;
    recipe.audioCodec = "aac";
    recipe.frames = 24000;
    testing::makeMediaFixture(dir / "a.mp4", recipe);
    auto size = std::filesystem::file_size(dir / "a.mp4");
    testing::truncateCopy(dir / "a.mp4", dir / "cut.mp4", size / 2);
    try {
        countAudioFrames(dir / "cut.mp4");
    } catch (const MediaError& error) {
        EXPECT_FALSE(std::string(error.what()).empty());
    }
    std::filesystem::copy_file(dir / "a.mp4", dir / "noisy.mp4");
    testing::corruptBytes(dir / "noisy.mp4", 200, 2000);
    // Either outcome passes: the damaged file may decode, or it may raise a MediaError with a
    // text. Another exception type is not caught and fails the test.
    try {
        SampleReader reader(dir / "noisy.mp4");
        reader.readAll();
    } catch (const MediaError& error) {
        EXPECT_FALSE(std::string(error.what()).empty());
    }
    EXPECT_THROW(SampleReader(dir / "rotated-none.mov"), MediaError);
    // This file can be opened but holds no sound, so the reader must report noTrack and not
    // cannotOpen.
    FixtureRecipe silentPicture = testing::pictureRecipe("mjpeg");
    testing::makeMediaFixture(dir / "picture.mov", silentPicture);
    try {
        SampleReader reader(dir / "picture.mov");
        ADD_FAILURE();
    } catch (const MediaError& error) {
        EXPECT_EQ(error.errorCase(), MediaError::Case::noTrack);
    }
}

}  // namespace
}  // namespace tarvello
