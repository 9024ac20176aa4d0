#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "Platform/Media/MediaAsset.h"
#include "Platform/Media/SampleReader.h"
#include "Tarvello/Media/Export/AudioSignatures.h"
#include "Tarvello/Media/Export/LeadingSilence.h"
#include "Tarvello/Media/Loudness/LoudnessAnalyzer.h"
#include "Tarvello/Media/Loudness/PCMChunkReader.h"
#include "Tarvello/Media/MediaInspector.h"
#include "Tarvello/Media/WAVPCMInspector.h"
#include "support/MediaFixtures.h"
#include "support/TempDir.h"

namespace tarvello {
namespace {

namespace fs = std::filesystem;

std::optional<AudioSpectralFingerprint> fingerprintOf(const fs::path& file) {
    const auto sound = readFirstMinuteSound(file);
    return sound ? spectralFingerprintOf(*sound) : std::nullopt;
}

// AC-3 and DTS carried in a WAV's samples, in bursts and raw, under the
// 16-bit header and under any other the decoder finds them in, are what the
// decoder decodes on every road: the intake row names the coded sound and
// states its decoded level and length, as the media layer states them to the
// other roads, and the fingerprint is the decoded sound's. Read as samples
// they are loud noise, some 11 LU over the sound (20 to 40 LU under other
// headers); their length read as 16-bit samples is the coded bytes' (an AC-3
// file of 9 s lasted 1.1 s).
TEST(CodedWavSound, EveryRoadTakesWhatTheDecoderDecodes) {
    testing::TempDir dir;
    for (auto kind : testing::codedWavKinds()) {
        SCOPED_TRACE(kind.name());
        kind.seconds = 9;  // long enough for a fingerprint
        const fs::path wav = dir / (kind.name() + ".wav");
        ASSERT_TRUE(testing::makeCodedSoundWav(wav, kind));
        // The decoded sound as ffmpeg writes it out: plain float samples.
        const fs::path decoded = dir / (kind.name() + "-decoded.wav");
        ASSERT_TRUE(testing::runFFmpeg({"-i", wav.string(), "-c:a", "pcm_f32le", decoded.string()}));

        const auto decodedSound = WAVPCMInspector::inspect(decoded);
        ASSERT_TRUE(decodedSound);
        const double decodedSeconds = double(decodedSound->sampleFrames) / kind.sampleRate;

        const MediaFile row = MediaInspector::inspect(wav, MediaKind::audio);
        ASSERT_TRUE(row.audio);
        EXPECT_EQ(row.audio->codec, kind.encoder == "dca" ? "DTS" : "AC-3");
        EXPECT_FALSE(row.audio->bitDepth);
        EXPECT_EQ(row.audio->sampleRate, kind.sampleRate);
        EXPECT_EQ(row.audio->channels, 2);
        ASSERT_TRUE(row.duration);
        EXPECT_NEAR(*row.duration, decodedSeconds, 0.5 / kind.sampleRate);
        const auto asset = MediaAsset::probe(wav);
        ASSERT_TRUE(asset.firstTrack(TrackKind::audio) && asset.firstTrack(TrackKind::audio)->durationSeconds);
        EXPECT_NEAR(*asset.firstTrack(TrackKind::audio)->durationSeconds, decodedSeconds, 0.5 / kind.sampleRate);
        EXPECT_EQ(countAudioFrames(wav), std::int64_t(decodedSound->sampleFrames));

        const auto peer = testing::ffmpegLoudness(wav);
        ASSERT_TRUE(peer);
        EXPECT_NEAR(LoudnessAnalyzer::measureFile(wav).integratedLUFS, peer->integratedLUFS, 0.1);

        EXPECT_EQ(LoudnessAnalyzer::PCMChunkReader::open(wav), nullptr);
        EXPECT_FALSE(WAVPCMInspector::leadingSilence(wav, 5));
        EXPECT_EQ(AudioExporter::leadingSilence(wav, 5), AudioExporter::leadingSilence(decoded, 5));

        const auto heard = fingerprintOf(wav);
        const auto expected = fingerprintOf(decoded);
        ASSERT_TRUE(heard && expected);
        EXPECT_EQ(*heard, *expected);
    }
}

// A plain 16-bit WAV stays samples read from their bytes, and its first
// reading by the decoder is remembered: it is not opened again to ask.
TEST(CodedWavSound, PlainSixteenBitSamplesStaySamples) {
    testing::TempDir dir;
    testing::FixtureRecipe recipe;
    recipe.frames = 48000;
    const fs::path wav = dir / "plain.wav";
    testing::makeMediaFixture(wav, recipe);
    EXPECT_TRUE(SampleReader::readsAsPlainSamples(wav));
    EXPECT_TRUE(SampleReader::isKnownPlainSampleFile(wav));
    const auto info = WAVPCMInspector::inspect(wav);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->bitDepth, 16);
    EXPECT_EQ(MediaInspector::inspect(wav, MediaKind::audio).audio->codec, "PCM");
    EXPECT_NE(LoudnessAnalyzer::PCMChunkReader::open(wav), nullptr);
}

}  // namespace
}  // namespace tarvello
