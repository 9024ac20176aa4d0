#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "Platform/Errors/Cancellation.h"
#include "Platform/Media/MediaAsset.h"
#include "Platform/Media/SampleReader.h"
#include "Tarvello/Media/Export/AudioSignatures.h"
#include "Tarvello/Media/Export/LeadingSilence.h"
#include "Tarvello/Media/Export/SourceCompleteness.h"
#include "Tarvello/Media/Loudness/LoudnessAnalyzer.h"
#include "Tarvello/Media/Loudness/PCMChunkReader.h"
#include "Tarvello/Media/MediaInspector.h"
#include "Tarvello/Media/Multichannel/MehrkanalVorstufe.h"
#include "Tarvello/Media/SoundFileFacts.h"
#include "Tarvello/Media/WAVPCMInspector.h"
#include "WavTestFixtures.h"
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

// What ffprobe states of the first sound stream, and the frames ffmpeg decodes it to.
struct PeerFacts {
    std::string codec;
    int channels = 0;
    int rate = 0;
    std::int64_t frames = -1;
};

PeerFacts peerFacts(const fs::path& file, const fs::path& scratch) {
    PeerFacts peer;
    const auto probe = testing::runTool({"/usr/bin/ffprobe", "-v", "error", "-select_streams", "a:0", "-show_entries",
                                         "stream=codec_name,channels,sample_rate", "-of",
                                         "default=noprint_wrappers=1", file.string()});
    std::istringstream lines(probe.output);
    for (std::string line; std::getline(lines, line);) {
        const auto equals = line.find('=');
        if (equals == std::string::npos) continue;
        const std::string key = line.substr(0, equals), value = line.substr(equals + 1);
        if (key == "codec_name") peer.codec = value;
        if (key == "channels") peer.channels = std::stoi(value);
        if (key == "sample_rate") peer.rate = std::stoi(value);
    }
    // One byte a frame.
    if (testing::runTool({"/usr/bin/ffmpeg", "-v", "error", "-y", "-i", file.string(), "-ac", "1", "-f", "u8",
                          scratch.string()},
                         std::chrono::seconds(120))
            .exitCode == 0)
        peer.frames = std::int64_t(fs::file_size(scratch));
    return peer;
}

// Where a WAV's data chunk's bytes begin.
std::uint64_t dataOffsetOf(const fs::path& wav) {
    std::ifstream in(wav, std::ios::binary);
    std::string bytes(4096, '\0');
    in.read(bytes.data(), std::streamsize(bytes.size()));
    const auto at = bytes.find("data");
    EXPECT_NE(at, std::string::npos);
    return at + 8;
}

// What the facts told before the decode ended stated.
struct Told {
    std::string codec;
    int channels = 0, rate = 0;
    std::optional<std::int64_t> frames;
    std::optional<double> seconds;
    bool provisional = false;
};

// A WAV of AC-3 or DTS in IEC 61937 bursts is told as soon as its first burst
// is found, with the codec, channels and rate the decode goes on to state and
// the length its bursts' timing gives, which is what ffmpeg decodes for a
// whole file; so is DTS in words that fill the carrier (which the IEC 61937
// writer leaves at 44.1 kHz). The decoded count stays what every road is
// given: a burst lost mid-file (the decoder skips it) makes it the final one.
// Raw AC-3 words, other headers and plain samples are told nothing early.
TEST(CodedWavSound, TheFactsToldBeforeTheDecodeEndsAreTheDecodedOnes) {
    testing::TempDir dir;
    using testing::CodedWavHeader;
    enum class Damage { none, cutInPadding, cutInFrame, burstLost };
    struct Case {
        testing::CodedWavRecipe recipe;
        Damage damage;
        bool told;
    };
    const std::vector<Case> cases{
        {{"ac3", true, 48000, 5}, Damage::none, true},
        {{"ac3", true, 44100, 5}, Damage::none, true},
        {{"dca", true, 48000, 5}, Damage::none, true},
        {{"dca", true, 44100, 5}, Damage::none, true},
        {{"ac3", true, 48000, 5, CodedWavHeader::stereo16, 6}, Damage::none, true},
        {{"dca", true, 48000, 5, CodedWavHeader::stereo16, 6}, Damage::none, true},
        {{"ac3", true, 48000, 5}, Damage::cutInPadding, true},
        {{"ac3", true, 48000, 5}, Damage::cutInFrame, true},
        {{"dca", true, 48000, 5}, Damage::cutInPadding, true},
        {{"ac3", true, 48000, 5}, Damage::burstLost, true},
        {{"ac3", false, 48000, 5}, Damage::none, false},
        {{"ac3", false, 44100, 5}, Damage::none, false},
        {{"dca", false, 44100, 5}, Damage::none, true},
        {{"dca", false, 48000, 5}, Damage::none, false},
        {{"ac3", true, 48000, 5, CodedWavHeader::mono32}, Damage::none, false},
    };
    for (const Case& c : cases) {
        const char* damage[] = {"", "-cut-in-padding", "-cut-in-frame", "-burst-lost"};
        const std::string name = c.recipe.name() + damage[int(c.damage)];
        SCOPED_TRACE(name);
        const fs::path wav = dir / (name + ".wav");
        ASSERT_TRUE(testing::makeCodedSoundWav(wav, c.recipe));
        // Cut within the 40th burst: past its coded frame, or 100 bytes into it.
        const std::uint64_t fortieth = dataOffsetOf(wav) + 39 * (c.recipe.encoder == "ac3" ? 6144 : 2048);
        if (c.damage == Damage::cutInPadding) fs::resize_file(wav, fortieth + 1900);
        if (c.damage == Damage::cutInFrame) fs::resize_file(wav, fortieth + 108);
        // The 101st burst of 6,144 bytes zeroed: no sync, nothing decoded there.
        if (c.damage == Damage::burstLost) {
            std::fstream bytes(wav, std::ios::binary | std::ios::in | std::ios::out);
            bytes.seekp(std::streamoff(dataOffsetOf(wav) + 100 * 6144));
            bytes << std::string(6144, '\0');
        }
        const PeerFacts peer = peerFacts(wav, dir / (name + ".u8"));

        std::vector<Told> told;
        const auto facts = SoundFileFacts::of(wav, {}, [&](const SoundFileFacts& known) {
            told.push_back({known.track ? known.track->codecName : "", known.track ? known.track->channels : 0,
                            known.track ? known.track->sampleRate : 0, known.frames, known.seconds(),
                            known.provisional});
        });
        ASSERT_TRUE(facts && facts->track);
        EXPECT_FALSE(facts->provisional);
        EXPECT_EQ(facts->track->codecName, peer.codec);
        EXPECT_EQ(facts->track->channels, peer.channels);
        EXPECT_EQ(facts->track->sampleRate, peer.rate);
        EXPECT_EQ(facts->frames, peer.frames);
        ASSERT_EQ(told.size(), c.told ? 1u : 0u);
        if (!c.told) continue;
        EXPECT_TRUE(told[0].provisional);
        EXPECT_EQ(told[0].codec, peer.codec);
        EXPECT_EQ(told[0].channels, peer.channels);
        EXPECT_EQ(told[0].rate, peer.rate);
        ASSERT_TRUE(told[0].frames && told[0].seconds);
        EXPECT_DOUBLE_EQ(*told[0].seconds, double(*told[0].frames) / peer.rate);
        if (c.damage == Damage::burstLost) EXPECT_EQ(*told[0].frames, peer.frames + 1536);
        else EXPECT_EQ(*told[0].frames, peer.frames);
        // Known now: told nothing again.
        told.clear();
        EXPECT_EQ(SoundFileFacts::of(wav, {}, [&](const SoundFileFacts&) { told.push_back({}); }), facts);
        EXPECT_TRUE(told.empty());
    }

    testing::FixtureRecipe plain;
    plain.frames = 48000;
    const fs::path wav = dir / "plain.wav";
    testing::makeMediaFixture(wav, plain);
    bool toldPlain = false;
    const auto facts = SoundFileFacts::of(wav, {}, [&](const SoundFileFacts&) { toldPlain = true; });
    EXPECT_FALSE(toldPlain);
    ASSERT_TRUE(facts);
    EXPECT_EQ(facts->frames, 48000);
}

// A road that asks for a coded WAV's facts while they are read (a delivery
// started from the row shown early) waits for that reading and gets the same
// facts: the file is decoded once.
TEST(CodedWavSound, ARoadAskingWhileTheFactsAreReadWaitsForThatReading) {
    testing::TempDir dir;
    const fs::path wav = dir / "long.wav";
    ASSERT_TRUE(testing::makeCodedSoundWav(wav, {"ac3", true, 48000, 120}));
    const auto size = std::int64_t(fs::file_size(wav));
    const std::int64_t before = testing::bytesReadSoFar();
    std::future<std::shared_ptr<const SoundFileFacts>> road;
    const auto facts = SoundFileFacts::of(wav, {}, [&](const SoundFileFacts&) {
        road = std::async(std::launch::async, [&] { return SoundFileFacts::of(wav); });
    });
    ASSERT_TRUE(road.valid());
    ASSERT_EQ(road.wait_for(std::chrono::seconds(120)), std::future_status::ready);
    EXPECT_EQ(road.get(), facts);
    EXPECT_LT(testing::bytesReadSoFar() - before, size * 3 / 2) << "a file of " << size << " bytes";
}

// The bursts are timed from the chunks as the WAV's one walk finds them, laid
// out as the tools that write such files lay them out: a JUNK chunk held for
// a 64-bit header, BWF's bext, iXML and LIST chunks of odd lengths with their
// pad bytes, an EXTENSIBLE format, a data size left at its largest by a
// writer that could not seek back, and a name no WAV goes by. Every one is
// told early, with the length ffmpeg decodes.
TEST(CodedWavSound, TheEarlyLengthIsTimedFromTheChunksAsTheyLie) {
    testing::TempDir dir;
    using namespace testing;
    const fs::path made = dir / "made.wav";
    ASSERT_TRUE(makeCodedSoundWav(made, {"ac3", true, 48000, 4}));
    ByteVector sound;
    {
        std::ifstream in(made, std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const std::uint64_t at = dataOffsetOf(made);
        sound.assign(bytes.begin() + std::ptrdiff_t(at), bytes.end());
    }
    const ByteVector carrier = fmtBody(1, 2, 48000, 16);
    const ByteVector extensible = extensibleFmtBody(1, 2, 48000, 16);
    const ByteVector junk = riffChunk("JUNK", Bytes().zeros(28));
    const ByteVector bext = riffChunk("bext", Bytes().ascii("a description").zeros(588));  // 601 bytes
    const ByteVector ixml = riffChunk("iXML", Bytes().ascii("<BWFXML><PROJECT>x</PROJECT></BWFXML>"));
    const ByteVector list = riffChunk("LIST", Bytes().ascii("INFOISFT").le32(5).ascii("tool").u8(0));
    struct Case {
        std::string name;
        ByteVector bytes;
    };
    const std::vector<Case> cases{
        {"bwf.wav", wavFile({junk, riffChunk("fmt ", carrier), bext, ixml, list, riffChunk("data", sound)})},
        {"extensible.wav", wavFile({riffChunk("fmt ", extensible), list, riffChunk("data", sound)})},
        {"streamed.wav", wavFile({riffChunk("fmt ", carrier), riffChunk("data", sound, true, 0xFFFFFFFF)})},
        {"other-name.audio", wavFile({riffChunk("fmt ", carrier), bext, riffChunk("data", sound)})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path wav = dir / c.name;
        writeBytes(wav, c.bytes);
        const PeerFacts peer = peerFacts(wav, dir / (c.name + ".u8"));
        ASSERT_GT(peer.frames, 0);
        std::vector<std::optional<std::int64_t>> told;
        const auto facts = SoundFileFacts::of(wav, {}, [&](const SoundFileFacts& known) { told.push_back(known.frames); });
        ASSERT_TRUE(facts && facts->track);
        EXPECT_EQ(facts->track->codecName, "ac3");
        EXPECT_EQ(facts->frames, peer.frames);
        ASSERT_EQ(told.size(), 1u);
        EXPECT_EQ(told[0], peer.frames);
    }
}

// A road that asks a coded WAV's facts while another reading of them is under
// way waits for that reading only until its own job is stopped: the
// multichannel preparation, the bytes reader's header, the completeness
// checks and the cut-copy note each end within a second of the stop, and none
// decodes the file itself.
TEST(CodedWavSound, ARoadStoppedWhileTheFactsAreReadEndsAtOnce) {
    testing::TempDir dir;
    const fs::path wav = dir / "held.wav";
    ASSERT_TRUE(testing::makeCodedSoundWav(wav, {"ac3", true, 48000, 20}));
    MediaTrack pcm;
    pcm.isPCM = true;  // as a track read as the carrier's samples states itself
    const std::vector<std::pair<std::string, std::function<void(std::stop_token)>>> roads{
        {"multichannel preparation",
         [&](std::stop_token stop) { MehrkanalVorstufe::prepare(wav, DownmixEinstellungen::standard(), stop); }},
        {"bytes reader", [&](std::stop_token stop) { (void)LoudnessAnalyzer::PCMChunkReader::open(wav, stop); }},
        {"bytes reader at a format",
         [&](std::stop_token stop) { (void)LoudnessAnalyzer::PCMChunkReader::open(wav, 2, 48000, stop); }},
        {"promised frames", [&](std::stop_token stop) { (void)promisedPCMFrames(wav, pcm, stop); }},
        {"completeness", [&](std::stop_token stop) { requireCompleteSource(wav, pcm, 0, stop); }},
        {"cut-copy note", [&](std::stop_token stop) { (void)shortSourceNote(wav, stop); }},
    };
    // The reading is held inside its decode, where it tells its early facts.
    std::promise<void> toldEarly, release;
    std::shared_future<void> released = release.get_future().share();
    auto reading = std::async(std::launch::async, [&] {
        return SoundFileFacts::of(wav, {}, [&](const SoundFileFacts&) {
            toldEarly.set_value();
            released.wait_for(std::chrono::seconds(120));
        });
    });
    ASSERT_EQ(toldEarly.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
    for (const auto& [name, road] : roads) {
        SCOPED_TRACE(name);
        std::stop_source stop;
        std::atomic<bool> cancelled = false;
        auto asking = std::async(std::launch::async, [&] {
            try {
                road(stop.get_token());
            } catch (const CancellationError&) {
                cancelled = true;
            }
        });
        EXPECT_EQ(asking.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout) << "did not wait";
        stop.request_stop();
        const auto stopped = std::chrono::steady_clock::now();
        const bool ended = asking.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
        EXPECT_TRUE(ended) << "still waiting 5 s after its stop";
        if (!ended) break;  // the reading is released below, which lets it end
        EXPECT_LT(std::chrono::steady_clock::now() - stopped, std::chrono::seconds(1));
        asking.get();
        // A road with nothing to return says it was stopped.
        if (name != "bytes reader" && name != "bytes reader at a format") {
            EXPECT_TRUE(cancelled);
        }
    }
    release.set_value();
    ASSERT_EQ(reading.wait_for(std::chrono::seconds(120)), std::future_status::ready);
    const auto facts = reading.get();
    ASSERT_TRUE(facts && facts->frames);
    // Asked again, unstopped, they are the facts read.
    EXPECT_EQ(SoundFileFacts::of(wav), facts);
}

}  // namespace
}  // namespace tarvello
