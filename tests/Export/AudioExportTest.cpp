#include <algorithm>
#include <atomic>
#include <bit>
#include <csignal>
#include <cmath>
#include <random>
#include <regex>
#include <set>
#include <chrono>
#include <fstream>
#include <iterator>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <tuple>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>

#include "Export/ExportConversionSupport.h"
#include "Media/DownmixFixtures.h"
#include "Media/LoudnessSupport.h"
#include "Media/WavTestFixtures.h"
#include "Mux/MuxTestSupport.h"
#include "Vadezi/Ebur128Reference.h"
#include "Vadezi/HostileSignals.h"
#include "support/Await.h"
#include "support/Locales.h"
#include "support/MediaFixtures.h"
#include "support/NoteKeys.h"
#include "support/OneProcessor.h"
#include "support/ScratchMount.h"
#include "Platform/Errors/Cancellation.h"
#include "Platform/Files/FileOperationError.h"
#include "Platform/Files/FileOps.h"
#include "Platform/Files/VolumeRoot.h"
#include "Platform/Localization/Localization.h"
#include "Platform/Media/MovieEdits.h"
#include "Platform/Media/SampleReader.h"
#include "Platform/Text/AsciiCase.h"
#include "Tarvello/Inserts/InsertsPreRender.h"
#include "Tarvello/Inserts/InsertsRender.h"
#include "Tarvello/Foundation/Workspace/TemporaryWorkspace.h"
#include "Tarvello/Media/Export/AudioExport.h"
#include "Tarvello/Media/Export/AudioConversion.h"
#include "Tarvello/Media/Export/AudioExportError.h"
#include "Tarvello/Media/Export/LoudnessTargetBuilding.h"
#include "Tarvello/Media/Export/OpusOutputGain.h"
#include "Tarvello/Media/Export/PlanBuilding.h"
#include "Tarvello/Media/Export/PlanResolution.h"
#include "Tarvello/Media/Export/SamplePump.h"
#include "Tarvello/Media/MediaInspector.h"
#include "Tarvello/Media/Mux/PassthroughMuxer.h"
#include "Tarvello/Media/Loudness/LoudnessAnalyzer.h"

namespace tarvello {
namespace {

using namespace tarvello::testing;
namespace AE = AudioExporter;

// The test process's own work folder: no other test's files appear in it.
std::vector<std::string> temporaryNames() {
    std::vector<std::string> found;
    for (const auto& entry : std::filesystem::directory_iterator(TarvelloTemporaryWorkspace::directory())) {
        const auto name = entry.path().filename().string();
        if (name.rfind("Inserts-", 0) == 0 || name.rfind("tarvello-downmix-", 0) == 0) found.push_back(name);
    }
    return found;
}

// The body of the first chunk with this id in a RIFF file; none when absent.
std::optional<ByteVector> chunkBody(const std::filesystem::path& wav, const std::string& id) {
    const ByteVector bytes = readBytes(wav);
    for (std::size_t at = 12; at + 8 <= bytes.size();) {
        const std::uint32_t size = bytes[at + 4] | bytes[at + 5] << 8 | bytes[at + 6] << 16 | std::uint32_t(bytes[at + 7]) << 24;
        if (std::string(bytes.begin() + std::ptrdiff_t(at), bytes.begin() + std::ptrdiff_t(at + 4)) == id)
            return ByteVector(bytes.begin() + std::ptrdiff_t(at + 8),
                              bytes.begin() + std::ptrdiff_t(std::min<std::size_t>(at + 8 + size, bytes.size())));
        at += 8 + size + (size & 1);
    }
    return std::nullopt;
}

std::uint64_t timeReference(const ByteVector& bext) {
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = v << 8 | bext[338 + std::size_t(i)];
    return v;
}

// A Broadcast WAV (bext version 2 with loudness fields), iXML and INFO around 16-bit stereo sound.
void writeBroadcastWav(const std::filesystem::path& path, std::int64_t frames) {
    Bytes bext;
    bext.ascii("Take 4").zeros(256 - 6).zeros(32 + 32 + 10 + 8);
    const std::uint64_t reference = 48000ull * 3600;
    bext.le32(std::uint32_t(reference)).le32(std::uint32_t(reference >> 32)).le16(2).zeros(64);
    bext.le16(std::uint16_t(std::int16_t(-2300))).le16(100).le16(std::uint16_t(std::int16_t(-100))).le16(0).le16(0);
    bext.zeros(180);
    Bytes info;
    info.ascii("INFO").raw(riffChunk("INAM", Bytes().ascii("Scene 12").u8(0)));
    Bytes data;
    for (std::int64_t i = 0; i < frames; ++i) {
        const auto v = std::int16_t(std::lround(8000 * std::sin(2 * M_PI * 440 * double(i) / 48000)));
        data.le16(std::uint16_t(v)).le16(std::uint16_t(v));
    }
    writeBytes(path, wavFile({riffChunk("fmt ", fmtBody(1, 2, 48000, 16)), riffChunk("bext", bext),
                              riffChunk("iXML", Bytes().ascii("<BWFXML><SCENE>12</SCENE></BWFXML>")),
                              riffChunk("LIST", info), riffChunk("data", data)}));
}

// Quiet tone with short loud bursts, so a limited target makes the limiter work.
std::vector<float> programme(std::int64_t frames) {
    auto samples = sineProgramme(frames, 2, 48000, -30);
    for (std::int64_t i = 0; i < frames; ++i)
        if (i % 24000 < 96)
            for (int c = 0; c < 2; ++c)
                samples[std::size_t(i * 2 + c)] += float(0.1 * std::sin(2 * M_PI * 1000 * double(i) / 48000));
    return samples;
}

class AudioExportTest : public ConversionFixture {
protected:
    // `source` delivered sample for sample as `expected` without a target, and
    // with one measured at `level` (within `within`) and written at the target
    // (within `landed`).
    void expectDeliveredAsRead(const std::filesystem::path& source, const std::vector<float>& expected, double level,
                               double within, double landed) {
        auto copy = exportParameters(source, "copy.wav", plan(AudioFormatOption::wav));
        AE::exportAudio(copy);
        const auto copied = decodeWithFFmpeg(copy.destination);
        ASSERT_EQ(copied.size(), expected.size());
        EXPECT_EQ(copied, expected);

        outcomes_.clear();
        auto normalised = exportParameters(source, "normalised.wav",
                                           plan(AudioFormatOption::wav, LoudnessOption::euBroadcast));
        AE::exportAudio(normalised);
        ASSERT_EQ(outcomes_.size(), 1u);
        EXPECT_NEAR(outcomes_[0].measuredLevel, level, within);
        const auto delivered = ffmpegLoudness(normalised.destination);
        ASSERT_TRUE(delivered);
        EXPECT_NEAR(delivered->integratedLUFS, -23, landed);
    }

    void SetUp() override {
        ConversionFixture::SetUp();
        installInsertsRenderer([this](const InsertsRenderRequest& r) {
            ++renders_;
            return passThrough(r);
        });
    }
    void TearDown() override {
        installInsertsRenderer({});
        EXPECT_TRUE(temporaryNames().empty()) << ::testing::PrintToString(temporaryNames());
        ConversionFixture::TearDown();
    }
    AE::ExportParameters exportParameters(const std::filesystem::path& source, const std::string& out,
                                          const AudioConversionPlan& plan) {
        AE::ExportParameters p;
        p.source = source;
        p.destination = dir_ / out;
        p.plan = plan;
        p.onLoudness = [this](const LoudnessOutcome& o) { outcomes_.push_back(o); };
        p.note = [this](const std::string& text) { notes_.push_back(text); };
        p.progress = [this](double f) { progress_.push_back(f); };
        p.threads = LoudnessAnalyzer::ThreadBudget{2, nullptr};
        p.defaults = defaults_;
        p.tagStore.defaults = defaults_;
        return p;
    }
    // Exports with the notes, outcomes and progress cleared first; the decoded
    // delivery's true peak is under the ceiling on our meter (the
    // high-precision one that holds lossy files, the export's own for the
    // others) and on libebur128's. Returns what our meter read.
    LoudnessMeasurement exportUnderCeiling(const AE::ExportParameters& p, double ceiling) {
        notes_.clear();
        outcomes_.clear();
        progress_.clear();
        AE::exportAudio(p);
        const auto decoded = AE::mayLowerForPeaks(p.plan) ? AE::measureDecoded(p.destination)
                                                          : LoudnessAnalyzer::measureFile(p.destination);
        EXPECT_LE(decoded.truePeakDBTP, ceiling);
        EXPECT_LE(testing::referenceLoudness(decodeWithFFmpeg(p.destination), 2, 48000).truePeakDBTP, ceiling);
        return decoded;
    }
    // Every `step`-th sparse programme from `first` (and, on a lossy road, six
    // 10-ms hits over -40 dBFS pink noise) delivered at music -9/-0.25 and at
    // a plain gain under the same ceiling: the limited file states the level
    // libebur128 reads in it, lies no more than 0.1 LU under the plain gain's
    // and never passes its target.
    struct SparseRoad {
        AudioFormatOption format;
        const char* name;
        std::size_t step, first;
    };
    void deliverSparseSweep(std::initializer_list<SparseRoad> roads) {
        for (const auto& [format, name, step, first] : roads) {
            const auto limited = plan(format, LoudnessOption::musicHighEnergy, BitDepthOption::b24);
            PlanInputs in;
            in.audioFormat = format;
            in.bitDepth = BitDepthOption::b24;
            in.loudness = makeLoudnessTarget({LoudnessOption::custom, "-9", "-0.25", false}, false);
            const auto plain = *PlanBuilding::audioConversionPlan(in, AACEncoderCapabilities::sampleRateRanges());
            ASSERT_FALSE(plain.loudness->truePeakLimited);
            auto sweep = sparseProgrammes(step, first);
            if (format != AudioFormatOption::wav)
                sweep.push_back({"six 10 ms hits over -40 dBFS pink noise", hitsOverPinkNoise(48000, 8, 6, 0.01, -40, -3)});
            for (const auto& programme : sweep) {
                SCOPED_TRACE(std::string(name) + ": " + programme.name);
                const auto source = dir_ / "sparse.wav";
                writeFloatWav(source, 48000, 2, programme.samples);
                outcomes_.clear();
                auto p = exportParameters(source, name, limited);
                AE::exportAudio(p);
                auto q = exportParameters(source, std::string("plain-") + name, plain);
                AE::exportAudio(q);
                const double level = referenceOfFile(p.destination, 48000).loudness.integratedLUFS;
                const double plainLevel = referenceOfFile(q.destination, 48000).loudness.integratedLUFS;
                ASSERT_EQ(outcomes_.size(), 2u);
                ASSERT_TRUE(outcomes_[0].projectedLevel);
                EXPECT_NEAR(*outcomes_[0].projectedLevel, level, 0.1);
                EXPECT_GE(level, plainLevel - 0.1);
                EXPECT_LE(level, -9 + LoudnessAnalyzer::loudnessToleranceDB);
            }
        }
    }
    // `floatSource` coded as `codec` and delivered as an 8-bit WAV at
    // `target`, its one outcome in outcomes_; returns the delivery decoded.
    std::vector<float> deliverAtEightBits(const std::filesystem::path& floatSource, const std::string& codec,
                                          LoudnessOption target) {
        const auto source = dir_ / (codec + ".wav");
        EXPECT_TRUE(runFFmpeg({"-i", floatSource.string(), "-c:a", codec, source.string()}));
        outcomes_.clear();
        auto p = exportParameters(source, "eight-bit.wav", plan(AudioFormatOption::wav, target));
        AE::exportAudio(p);
        EXPECT_EQ(streamField(probeMedia(p.destination), "audio", 0, "codec_name"), "pcm_u8");
        EXPECT_EQ(outcomes_.size(), 1u);
        return decodeWithFFmpeg(p.destination);
    }
    static AudioConversionPlan plan(AudioFormatOption format, LoudnessOption loudness = LoudnessOption::off,
                                    BitDepthOption depth = BitDepthOption::source,
                                    SampleRateOption rate = SampleRateOption::source) {
        PlanInputs in;
        in.audioFormat = format;
        in.bitDepth = depth;
        in.sampleRate = rate;
        in.loudness = makeLoudnessTarget({loudness, "", "", false}, false);
        return *PlanBuilding::audioConversionPlan(in, AACEncoderCapabilities::sampleRateRanges());
    }

    std::vector<LoudnessOutcome> outcomes_;
    int renders_ = 0;
};

TEST_F(AudioExportTest, BroadcastWavKeepsItsSoundAndChunksOnlyWhenAsked) {
    const auto source = dir_ / "Take.WAV";
    writeBroadcastWav(source, 9600);
    auto p = exportParameters(source, "out.wav", plan(AudioFormatOption::wav));
    p.applyInserts = true;
    p.preRenderInserts = AE::insertsPreRenderStep(InsertsConfig{});  // no active slot: no render
    AE::exportAudio(p);
    EXPECT_EQ(renders_, 0);
    EXPECT_TRUE(outcomes_.empty());
    EXPECT_EQ(decodeWithFFmpeg(p.destination), decodeWithFFmpeg(source));
    ASSERT_TRUE(chunkBody(p.destination, "bext"));
    EXPECT_EQ(timeReference(*chunkBody(p.destination, "bext")), 48000ull * 3600);
    EXPECT_TRUE(chunkBody(p.destination, "iXML"));
    const auto list = chunkBody(p.destination, "LIST");
    ASSERT_TRUE(list);
    EXPECT_NE(std::string(list->begin(), list->end()).find("Scene 12"), std::string::npos);
    ASSERT_FALSE(progress_.empty());
    EXPECT_DOUBLE_EQ(progress_.back(), 1.0);

    // A rate change rescales the time reference and drops iXML; loudness figures go.
    auto resampled = exportParameters(source, "out44.wav", plan(AudioFormatOption::wav, LoudnessOption::off,
                                                                BitDepthOption::b24, SampleRateOption::r441));
    resampled.applyInserts = true;
    resampled.preRenderInserts = AE::insertsPreRenderStep(std::nullopt);
    AE::exportAudio(resampled);
    const auto bext = chunkBody(resampled.destination, "bext");
    ASSERT_TRUE(bext);
    EXPECT_EQ(timeReference(*bext), 44100ull * 3600);
    EXPECT_EQ((*bext)[412] | (*bext)[413] << 8, 0x7FFF) << "loudness value unknown";
    EXPECT_FALSE(chunkBody(resampled.destination, "iXML"));

    auto plain = exportParameters(source, "plain.wav", plan(AudioFormatOption::wav));
    AE::exportAudio(plain);
    EXPECT_FALSE(chunkBody(plain.destination, "bext")) << "no carry-over without inserts asked for";
}

TEST_F(AudioExportTest, DeliveriesMeetTheirTargetsInEveryFormat) {
    const auto source = dir_ / "programme.wav";
    writePCMWav(source, 48000, 2, 24, toPCM24(programme(48000 * 3)));
    struct Case {
        AudioFormatOption format;
        bool lossy;
        bool aiff = false;  // the WAV plan redirected into AIFF
    };
    const Case formats[] = {{AudioFormatOption::wav, false},      {AudioFormatOption::flac, false},
                            {AudioFormatOption::mp3, true},       {AudioFormatOption::m4a, true},
                            {AudioFormatOption::oggVorbis, true}, {AudioFormatOption::opus, true},
                            {AudioFormatOption::wav, false, true}};
    for (const auto option : {LoudnessOption::euBroadcast, LoudnessOption::musicHighEnergy}) {
        for (const auto& c : formats) {
            auto exportPlan = plan(c.format, option);
            if (c.aiff) {
                exportPlan.fileTypeRaw = std::string(AE::fileTypeAIFF);
                exportPlan.fileExtension = "aiff";
                exportPlan.pcmBitDepth = 24;
            }
            SCOPED_TRACE(exportPlan.fileExtension + (option == LoudnessOption::euBroadcast ? " -23" : " -9"));
            outcomes_.clear();
            auto p = exportParameters(source, "out." + exportPlan.fileExtension, exportPlan);
            AE::exportAudio(p);
            ASSERT_EQ(outcomes_.size(), 1u);
            const auto& o = outcomes_[0];
            const double expected = o.projectedLevel.value_or(o.measuredLevel + o.appliedGainDB);
            EXPECT_NEAR(expected, exportPlan.loudness->lufs, 0.3) << "the fixture leaves room for the target";
            const auto peer = measureAndDecodeWithFFmpeg(p.destination);
            const auto& measured = peer.loudness;
            ASSERT_TRUE(measured);
            EXPECT_NEAR(measured->integratedLUFS, expected, c.lossy ? 0.5 : 0.1);
            if (!c.lossy) {
                EXPECT_LE(measured->truePeakDBTP, *exportPlan.loudness->truePeakCeiling + 0.05);
            }
            if (c.format == AudioFormatOption::m4a) {
                // The decoder here trims the priming but not the last frame's padding: the edit list tells.
                EXPECT_EQ(streamField(probeMedia(p.destination), "audio", 0, "duration"), "3.000000");
            } else {
                EXPECT_EQ(peer.samples.size() / 2, std::size_t(48000 * 3));
            }
        }
    }
}

TEST_F(AudioExportTest, EverySourceKindReachesItsTargetWithItsLength) {
    struct Source {
        const char* name;
        const char* audioCodec;
        const char* videoCodec;
    };
    const Source sources[] = {
        {"float.wav", "pcm_f32le", ""},  {"aiff.aiff", "pcm_s16be", ""}, {"lame.mp3", "libmp3lame", ""},
        {"aac.m4a", "aac", ""},          {"lossless.flac", "flac", ""},  {"movie.mov", "pcm_s24le", "mjpeg"},
        {"movie.mp4", "aac", "libx264"}, {"movie.mxf", "pcm_s24le", "mpeg2video"},
    };
    for (const auto& s : sources) {
        SCOPED_TRACE(s.name);
        FixtureRecipe recipe;
        recipe.audioCodec = s.audioCodec;
        recipe.videoCodec = s.videoCodec;
        recipe.frames = 48000;
        recipe.videoFrames = 25;
        const auto source = dir_ / s.name;
        makeMediaFixture(source, recipe);
        outcomes_.clear();
        auto p = exportParameters(source, std::string(s.name) + ".wav",
                                  plan(AudioFormatOption::wav, LoudnessOption::euBroadcast, BitDepthOption::b24));
        AE::exportAudio(p);
        ASSERT_EQ(outcomes_.size(), 1u);
        const auto peer = measureAndDecodeWithFFmpeg(p.destination);
        const auto& measured = peer.loudness;
        ASSERT_TRUE(measured);
        EXPECT_NEAR(measured->integratedLUFS, outcomes_[0].measuredLevel + outcomes_[0].appliedGainDB, 0.1);
        EXPECT_LE(measured->truePeakDBTP, -1 + 0.05);
        // Lossy sources keep the length their decoder gives; the others their exact frames.
        const auto written = peer.samples.size() / 2;
        const std::string codec = s.audioCodec;
        if (codec == "aac" || codec == "libmp3lame") {
            SampleReader reader(source);
            EXPECT_EQ(written, reader.readAll().size() / 2);
        } else {
            EXPECT_EQ(written, std::size_t(48000));
        }
    }
}

// A source's tags under upper-case keys (a FLAC's comments, as FFmpeg reads
// them) reach an MP3 and an M4A delivery under every locale: folded as the
// locale folds, Turkish left every key holding an "I" unmatched (TITLE,
// ARTIST, GROUPING), and only the album and the genre were delivered.
TEST_F(AudioExportTest, ASourcesTagsReachTheDeliveryUnderEveryLocale) {
    const auto turkish = turkishLocale();
    ASSERT_TRUE(turkish) << "no Turkish locale, and none could be made with localedef";
    const std::map<std::string, std::string> tags{
        {"title", "Gece İzi"}, {"artist", "Işık"}, {"album", "Albüm"}, {"genre", "Film"}, {"grouping", "Bölüm 1"}};
    const auto source = dir_ / "tagged.flac";
    std::vector<std::string> arguments{"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000:duration=0.5"};
    for (const auto& [key, value] : tags) arguments.insert(arguments.end(), {"-metadata", ascii::uppercased(key) + "=" + value});
    arguments.push_back(source.string());
    ASSERT_TRUE(runFFmpeg(arguments));
    for (const std::string& locale : {std::string("C.UTF-8"), turkish->name}) {
        ScopedProcessLocale running(locale, turkish->environment);
        ASSERT_TRUE(running.active()) << locale;
        for (const auto format : {AudioFormatOption::mp3, AudioFormatOption::m4a}) {
            const std::string out = std::string(rawValue(format)) + "-" + locale.substr(0, 2) +
                                    (format == AudioFormatOption::mp3 ? ".mp3" : ".m4a");
            SCOPED_TRACE(out);
            AE::exportAudio(exportParameters(source, out, plan(format)));
            const auto written = probeMedia(dir_ / out)["format"]["tags"];
            for (const auto& [key, value] : tags) {
                ASSERT_TRUE(written.contains(key)) << key << " in " << written.dump();
                EXPECT_EQ(written[key], value) << key;
            }
        }
    }
}

// AC-3 and DTS carried in a WAV's 16-bit samples, in bursts and raw, are
// measured as the sound they decode to: the stated level is the decoded
// sound's, the MP3 is encoded at its level at once, and both deliveries land
// at their target on ffmpeg's meter (read as samples, the noise measured some
// 11 LU over the sound).
TEST_F(AudioExportTest, CodedSoundInAWavIsMeasuredAndDeliveredAsDecoded) {
    for (const auto& kind : codedWavKinds()) {
        SCOPED_TRACE(kind.name());
        const auto source = dir_ / (kind.name() + ".wav");
        ASSERT_TRUE(makeCodedSoundWav(source, kind));
        const auto decodedLevel = ffmpegLoudness(source);
        ASSERT_TRUE(decodedLevel);
        for (const auto format : {AudioFormatOption::wav, AudioFormatOption::mp3}) {
            const auto exportPlan = plan(format, LoudnessOption::euBroadcast);
            SCOPED_TRACE(exportPlan.fileExtension);
            outcomes_.clear();
            notes_.clear();
            auto p = exportParameters(source, kind.name() + "." + exportPlan.fileExtension, exportPlan);
            AE::exportAudio(p);
            ASSERT_EQ(outcomes_.size(), 1u);
            if (format == AudioFormatOption::wav) {
                EXPECT_NEAR(outcomes_[0].measuredLevel, decodedLevel->integratedLUFS, 0.1);
            } else {
                // Encoded from a level worked out from the decoded sound, the file needs no raising.
                for (const auto& note : notes_) EXPECT_FALSE(isTextOf(note, "hint.job.lossyLevelRaised")) << note;
            }
            const auto delivered = ffmpegLoudness(p.destination);
            ASSERT_TRUE(delivered);
            EXPECT_NEAR(delivered->integratedLUFS, exportPlan.loudness->lufs,
                        format == AudioFormatOption::wav ? 0.1 : 0.5);
        }
    }
}

// Extensible words whose valid bits differ from their size (16 valid bits in
// 24-bit words, 24 in 32) are delivered as the container's integers read,
// the valid bits at the top: sample for sample without a target, and at the
// target, from the level of those samples, with one.
TEST_F(AudioExportTest, ExtensibleWordsAreDeliveredAsTheirContainerHoldsThem) {
    const auto sound = sineProgramme(48000 * 3, 2, 48000, -20);
    for (const auto& [container, valid] : {std::pair{24, 16}, std::pair{32, 24}}) {
        SCOPED_TRACE(std::to_string(valid) + " in " + std::to_string(container));
        Bytes data;
        std::vector<float> expected;
        for (const float x : sound) {
            const auto v = static_cast<std::int64_t>(std::lround(x * std::ldexp(1.0, valid - 1)));
            expected.push_back(static_cast<float>(std::ldexp(double(v), 1 - valid)));
            const auto word = static_cast<std::uint32_t>(v * (std::int64_t{1} << (container - valid)));
            for (int k = 0; k < container / 8; ++k) data.u8((word >> (8 * k)) & 0xFF);
        }
        const auto source = dir_ / ("valid" + std::to_string(valid) + ".wav");
        writeBytes(source, wavFile({riffChunk("fmt ", extensibleFmtBody(1, 2, 48000, std::uint16_t(container),
                                                                        std::uint16_t(valid))),
                                    riffChunk("data", data)}));
        expectDeliveredAsRead(source, expected, referenceLoudness(expected, 2, 48000).integratedLUFS, 0.05, 0.1);
    }
}

// A WAV is read as its first "fmt " chunk states, as the decoder reads it, and
// in whole frames of one word a channel, whatever frame size the header
// states beside; a torn last frame is dropped: the intake row, the level it
// shows and the delivery agree sample for sample, and the delivery lands at its
// target on libebur128's meter. A 16-bit file with a 24-bit format after its
// first was listed as 24-bit noise 3.3 s short and delivered 5 LU under its
// target; a frame size of 4 bytes failed at Start as a file cut short, and a
// torn frame failed the measurement.
TEST_F(AudioExportTest, AWavIsReadByItsFirstFormatInWholeFramesOnEveryRoad) {
    const std::int64_t frames = 48000 * 3;
    const auto sound = sineProgramme(frames, 2, 48000, -18);
    const auto words = [&](int bits, std::size_t count) {
        Bytes data;
        std::vector<float> read;
        for (std::size_t i = 0; i < count; ++i) {
            const auto v = static_cast<std::int32_t>(std::lround(sound[i] * std::ldexp(1.0, bits - 1)));
            if (i / 2 * 2 + 2 <= count) read.push_back(static_cast<float>(std::ldexp(double(v), 1 - bits)));
            for (int k = 0; k < bits / 8; ++k) data.u8((static_cast<std::uint32_t>(v) >> (8 * k)) & 0xFF);
        }
        return std::pair{ByteVector(data), read};
    };
    const auto [sixteen, sixteenRead] = words(16, sound.size());
    const auto [twentyFour, twentyFourRead] = words(24, sound.size());
    // The last frame cut off after its first sample.
    const auto [torn, tornRead] = words(24, sound.size() - 1);
    ByteVector fourByteFrames = fmtBody(1, 2, 48000, 24);
    fourByteFrames[12] = 4;
    const struct {
        const char* name;
        ByteVector bytes;
        int bits;
        const std::vector<float>& expected;
    } cases[] = {
        {"second-format-before-data",
         wavFile({riffChunk("fmt ", fmtBody(1, 2, 48000, 16)), riffChunk("fmt ", fmtBody(1, 2, 48000, 24)),
                  riffChunk("data", sixteen)}),
         16, sixteenRead},
        {"second-format-after-data",
         wavFile({riffChunk("fmt ", fmtBody(1, 2, 48000, 16)), riffChunk("data", sixteen),
                  riffChunk("fmt ", fmtBody(1, 1, 44100, 16))}),
         16, sixteenRead},
        {"four-byte-frames", wavFile({riffChunk("fmt ", fourByteFrames), riffChunk("data", twentyFour)}), 24,
         twentyFourRead},
        {"torn-last-frame", wavFile({riffChunk("fmt ", fmtBody(1, 2, 48000, 24)), riffChunk("data", torn)}), 24,
         tornRead},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto source = dir_ / (std::string(c.name) + ".wav");
        writeBytes(source, c.bytes);
        const MediaFile row = MediaInspector::inspect(source, MediaKind::audio);
        ASSERT_TRUE(row.audio);
        EXPECT_EQ(row.audio->bitDepth, c.bits);
        EXPECT_EQ(row.audio->sampleRate, 48000);
        EXPECT_EQ(row.audio->channels, 2);
        ASSERT_TRUE(row.duration);
        EXPECT_DOUBLE_EQ(*row.duration, double(c.expected.size() / 2) / 48000);
        const double level = referenceLoudness(c.expected, 2, 48000).integratedLUFS;
        EXPECT_NEAR(LoudnessAnalyzer::measureFile(source).integratedLUFS, level, 0.05);
        expectDeliveredAsRead(source, c.expected, level, 0.05, 0.1);
    }
}

// A DTS WAV with damaged frames is one sound on every road, as ffmpeg
// decodes it, skipping what its decoder refuses: the row lists the level and
// the length of what decodes, and a delivery at a target is written of the
// same sound, at the target, instead of failing at the first damaged frame.
TEST_F(AudioExportTest, DamagedFramesOfCodedSoundAreSkippedOnEveryRoad) {
    const auto wav = dir_ / "damaged.wav";
    ASSERT_TRUE(makeCodedSoundWav(wav, {"dca", true, 48000, 6}));
    const auto bytes = std::filesystem::file_size(wav);
    for (int i = 1; i <= 20; ++i) corruptBytes(wav, bytes * std::uintmax_t(i) / 22, 48);
    const auto peer = ffmpegLoudness(wav);
    ASSERT_TRUE(peer);
    const auto row = MediaInspector::inspect(wav, MediaKind::audio);
    ASSERT_TRUE(row.audio && row.duration);
    EXPECT_EQ(row.audio->codec, "DTS");
    const auto decoded = std::int64_t(decodeWithFFmpeg(wav).size() / 2);
    EXPECT_EQ(std::llround(*row.duration * row.audio->sampleRate), decoded);
    EXPECT_NEAR(LoudnessAnalyzer::measureFile(wav).integratedLUFS, peer->integratedLUFS, 0.1);
    auto p = exportParameters(wav, "delivered.wav", plan(AudioFormatOption::wav, LoudnessOption::euBroadcast));
    AE::exportAudio(p);
    const auto delivered = ffmpegLoudness(p.destination);
    ASSERT_TRUE(delivered);
    EXPECT_NEAR(delivered->integratedLUFS, -23, 0.1);
    EXPECT_EQ(std::int64_t(decodeWithFFmpeg(p.destination).size() / 2), decoded);
}

// 24-bit integers stated in frames of 4-byte words, with no EXTENSIBLE header
// to say where their bits stand, are no sound any road can vouch for (the
// decoder took them for floats, the bytes read directly for packed words): the
// intake refuses them, and a delivery fails naming the source, not its output.
TEST_F(AudioExportTest, TwentyFourBitSamplesInFourByteWordsAreRefusedNamingTheSource) {
    Bytes data;
    for (const std::int32_t code : toPCM24(sineProgramme(48000, 2, 48000, -18)))
        data.le32(static_cast<std::uint32_t>(code) << 8);
    ByteVector fmt = fmtBody(1, 2, 48000, 24);
    fmt[12] = 8;
    const auto source = dir_ / "words.wav";
    writeBytes(source, wavFile({riffChunk("fmt ", fmt), riffChunk("data", data)}));
    EXPECT_FALSE(MediaInspector::inspect(source, MediaKind::audio).audio);
    for (const auto loudness : {LoudnessOption::off, LoudnessOption::euBroadcast}) {
        auto p = exportParameters(source, "words-out.wav", plan(AudioFormatOption::wav, loudness));
        try {
            AE::exportAudio(p);
            ADD_FAILURE() << "delivered";
        } catch (const LocalizedError& e) {
            const std::string text = e.localizedDescription();
            EXPECT_NE(text.find("words.wav"), std::string::npos) << text;
            EXPECT_EQ(text.find("words-out"), std::string::npos) << text;
        }
        EXPECT_FALSE(std::filesystem::exists(p.destination));
    }
}

// AIFF-C "sowt" samples are little-endian integers of the size the COMM chunk
// states (sizes that are no whole bytes at the top of the bytes they fill):
// delivered sample for sample without a target, and at the target from the
// level ebur128 gives the same samples written big-endian ("twos"), which
// the decoder reads right.
TEST_F(AudioExportTest, LittleEndianAiffSamplesAreDeliveredAtTheirStatedSize) {
    const auto sound = sineProgramme(48000 * 3, 2, 48000, -20);
    for (const int bits : {8, 16, 20, 24, 32}) {
        SCOPED_TRACE(std::to_string(bits) + "-bit");
        const int bytes = (bits + 7) / 8;
        Bytes little, big;
        std::vector<float> expected;
        for (const float x : sound) {
            const auto v = static_cast<std::int64_t>(std::lround(x * std::ldexp(1.0, bits - 1)));
            expected.push_back(static_cast<float>(std::ldexp(double(v), 1 - bits)));
            const auto word = static_cast<std::uint32_t>(v * (std::int64_t{1} << (8 * bytes - bits)));
            for (int k = 0; k < bytes; ++k) little.u8((word >> (8 * k)) & 0xFF);
            for (int k = bytes - 1; k >= 0; --k) big.u8((word >> (8 * k)) & 0xFF);
        }
        auto aifc = [&](const std::string& name, const char* compression, const Bytes& samples) {
            const auto path = dir_ / (name + std::to_string(bits) + ".aif");
            writeBytes(path, aiffFile("AIFC", {iffChunk("COMM", commBody(2, std::uint32_t(sound.size() / 2),
                                                                          std::uint16_t(bits), 48000, compression)),
                                               iffChunk("SSND", ssndBody(samples.data))}));
            return path;
        };
        const auto source = aifc("sowt", "sowt", little);
        const auto reference = ffmpegLoudness(aifc("twos", "twos", big));
        ASSERT_TRUE(reference);

        // ebur128 states a tenth of a LU: -23.1 is also -23.05.
        expectDeliveredAsRead(source, expected, reference->integratedLUFS, 0.1, 0.15);
    }
}

TEST_F(AudioExportTest, TelephonyAndSilenceTakeNoGain) {
    const auto tone = this->tone("tone.wav", 48000, 2, 4800);
    auto g711 = exportParameters(tone, "phone.wav", plan(AudioFormatOption::g711uLaw, LoudnessOption::web));
    AE::exportAudio(g711);
    EXPECT_TRUE(outcomes_.empty());
    EXPECT_EQ(streamField(probeMedia(g711.destination), "audio", 0, "sample_rate"), "8000");
    EXPECT_DOUBLE_EQ(progress_.back(), 1.0);

    const auto silent = dir_ / "silent.wav";
    writePCMWav(silent, 48000, 2, 24, std::vector<std::int32_t>(48000 * 2, 0));
    auto quiet = exportParameters(silent, "quiet.wav", plan(AudioFormatOption::wav, LoudnessOption::musicHighEnergy));
    AE::exportAudio(quiet);
    ASSERT_EQ(outcomes_.size(), 1u);
    EXPECT_EQ(outcomes_[0].appliedGainDB, 0);
    EXPECT_EQ(outcomes_[0].uncappedGainDB, 0);
    EXPECT_FALSE(outcomes_[0].projectedLevel);
    SampleReader reader(quiet.destination);
    const auto samples = reader.readAll();
    EXPECT_EQ(samples.size(), std::size_t(48000 * 2));
    for (float x : samples) ASSERT_EQ(x, 0.0f);
}

TEST_F(AudioExportTest, MultichannelThroughInsertsLeavesNoWorkFileOnAnyWayOut) {
    const auto source = dir_ / "six.wav";
    writeFloatWav(source, 48000, 6, sineProgramme(48000, 6, 48000, -20));
    auto p = exportParameters(source, "stereo.wav", plan(AudioFormatOption::wav, LoudnessOption::euBroadcast));
    p.applyInserts = true;
    p.preRenderInserts = AE::insertsPreRenderStep(exportChain());
    AE::exportAudio(p);
    EXPECT_EQ(renders_, 1);
    EXPECT_EQ(streamField(probeMedia(p.destination), "audio", 0, "channels"), "2");
    ASSERT_FALSE(notes_.empty());
    EXPECT_EQ(notesOf(notes_, "downmix.note.layoutAssumed"), 1) << ::testing::PrintToString(notes_);
    // Render first (up to 0.2), then the rest of the export above it.
    const auto firstLate = std::find_if(progress_.begin(), progress_.end(), [](double f) { return f > 0.2; });
    EXPECT_TRUE(std::all_of(progress_.begin(), firstLate, [](double f) { return f <= 0.2; }));
    EXPECT_TRUE(std::all_of(firstLate, progress_.end(), [](double f) { return f >= 0.2; }));
    EXPECT_DOUBLE_EQ(progress_.back(), 1.0);
    EXPECT_TRUE(temporaryNames().empty());

    // A writer that cannot create its file, and a failing render.
    auto unwritable = exportParameters(source, "missing/stereo.wav", p.plan);
    unwritable.applyInserts = true;
    unwritable.preRenderInserts = AE::insertsPreRenderStep(exportChain());
    EXPECT_THROW(AE::exportAudio(unwritable), AudioExportError);
    EXPECT_TRUE(temporaryNames().empty());
    installInsertsRenderer([](const InsertsRenderRequest&) -> InsertsRenderOutput {
        throw std::runtime_error("render");
    });
    EXPECT_THROW(AE::exportAudio(p), std::runtime_error);

    // Without a note closure the notes are dropped and the export runs as usual.
    installInsertsRenderer(passThrough);
    p.note = {};
    AE::exportAudio(p);
}

// A 16-bit surround source folded for a delivery that follows its depth is
// delivered at 16 bits even when it goes while the export measures the fold.
TEST_F(AudioExportTest, AFoldedDeliveryKeepsTheSourceDepthWhenTheSourceGoesMeanwhile) {
    const auto source = dir_ / "six.wav";
    testing::writeSineWav(source, 48000, 6, 48000 * 2, -20, 997);
    auto p = exportParameters(source, "stereo.wav", plan(AudioFormatOption::wav, LoudnessOption::euBroadcast));
    std::once_flag removed;
    p.progress = [&](double) { std::call_once(removed, [&] { std::filesystem::remove(source); }); };
    AE::exportAudio(p);
    EXPECT_FALSE(std::filesystem::exists(source));
    const auto probe = probeMedia(p.destination);
    EXPECT_EQ(streamField(probe, "audio", 0, "codec_name"), "pcm_s16le");
    EXPECT_EQ(streamField(probe, "audio", 0, "channels"), "2");
}

TEST_F(AudioExportTest, AFullDiskFailsClearlyWithoutLeftovers) {
    const auto stereo = this->tone("stereo.wav", 48000, 2, 48000 * 2);
    const auto six = dir_ / "six.wav";
    writeFloatWav(six, 48000, 6, sineProgramme(48000 * 2, 6, 48000, -20));
    // A file size limit stands in for a full volume: writes past it fail with EFBIG.
    const auto previous = std::signal(SIGXFSZ, SIG_IGN);
    rlimit saved{};
    ::getrlimit(RLIMIT_FSIZE, &saved);
    for (const auto& [source, inserts] : {std::pair{stereo, false}, std::pair{six, true}, std::pair{stereo, true}}) {
        SCOPED_TRACE(source.filename().string() + (inserts ? " with inserts" : ""));
        auto p = exportParameters(source, "full.wav", plan(AudioFormatOption::wav, LoudnessOption::euBroadcast,
                                                           BitDepthOption::b24));
        p.applyInserts = inserts;
        p.preRenderInserts = AE::insertsPreRenderStep(exportChain());
        rlimit small = saved;
        small.rlim_cur = 64 * 1024;
        ::setrlimit(RLIMIT_FSIZE, &small);
        std::string message;
        try {
            AE::exportAudio(p);
        } catch (const std::exception& e) {
            message = e.what();
        }
        ::setrlimit(RLIMIT_FSIZE, &saved);
        EXPECT_FALSE(message.empty());
        EXPECT_TRUE(temporaryNames().empty());
        // A file never written delivered no level and no peak to tell.
        EXPECT_TRUE(outcomes_.empty()) << outcomes_.size();
    }
    std::signal(SIGXFSZ, previous);
}

TEST_F(AudioExportTest, StopAtEachStageCleansUp) {
    const auto source = dir_ / "six.wav";
    writeFloatWav(source, 48000, 6, sineProgramme(48000 * 2, 6, 48000, -20));
    // Stops during the render, the measurement and the writing.
    for (double at : {0.05, 0.25, 0.6}) {
        SCOPED_TRACE(at);
        std::stop_source stop;
        auto p = exportParameters(source, "stop.wav", plan(AudioFormatOption::flac, LoudnessOption::euBroadcast));
        p.applyInserts = true;
        p.preRenderInserts = AE::insertsPreRenderStep(exportChain());
        p.stop = stop.get_token();
        p.progress = [&](double f) {
            if (f >= at) stop.request_stop();
        };
        EXPECT_ANY_THROW(AE::exportAudio(p));
        EXPECT_TRUE(temporaryNames().empty());
    }
}

TEST_F(AudioExportTest, BrokenSourcesFailClearlyAndStayUntouched) {
    const auto good = this->tone("good.wav", 48000, 2, 48000);
    const auto corruptMP3 = dir_ / "corrupt.mp3";
    writeText(corruptMP3, std::string(4096, '\x5a'));
    const auto silentMovie = dir_ / "picture.mp4";
    makeMediaFixture(silentMovie, pictureRecipe("libx264"));
    const auto missing = dir_ / "missing.wav";
    for (const auto& source : {corruptMP3, silentMovie, missing}) {
        SCOPED_TRACE(source.filename());
        const bool exists = std::filesystem::exists(source);
        const auto before = exists ? readBytes(source) : ByteVector{};
        auto p = exportParameters(source, "out.wav", plan(AudioFormatOption::wav, LoudnessOption::euBroadcast));
        try {
            AE::exportAudio(p);
            ADD_FAILURE() << "no error";
        } catch (const LocalizedError& e) {
            EXPECT_FALSE(std::string(e.localizedDescription()).empty());
        }
        if (exists) {
            EXPECT_EQ(readBytes(source), before);
        }
    }
    auto movie = exportParameters(silentMovie, "movie.wav", plan(AudioFormatOption::wav));
    try {
        AE::exportAudio(movie);
        ADD_FAILURE();
    } catch (const AudioExportError& e) {
        EXPECT_EQ(e.errorCase(), AudioExportError::Case::noAudioTrack);
    }

    // The source goes away between measuring and writing: the loudness step
    // reports 0.35 of the export once it has decided, before the writer opens.
    const auto doomed = dir_ / "doomed.wav";
    std::filesystem::copy_file(good, doomed);
    auto p = exportParameters(doomed, "doomed-out.wav", plan(AudioFormatOption::wav, LoudnessOption::euBroadcast));
    p.progress = [&](double f) {
        if (f >= 0.35) std::filesystem::remove(doomed);
    };
    EXPECT_THROW(AE::exportAudio(p), LocalizedError);
    EXPECT_TRUE(outcomes_.empty()) << "no level is told of a delivery never written";
}

// A WAV or AIFF whose header promises three seconds but that holds one (a cut
// copy, which the drop keeps and says to be short) is one sound on every
// road: each delivers the whole frames it holds, as ffmpeg decodes them, and
// its note says so once; a file cut while it is read still ends with the
// clear reading error, never with a short delivery.
TEST_F(AudioExportTest, ACutCopyIsDeliveredInTheFramesItHoldsOnEveryRoad) {
    struct Source {
        const char* name;
        int channels, bits;
    };
    std::vector<std::filesystem::path> cut;
    for (const Source& s : {Source{"stereo.wav", 2, 16}, Source{"mono.wav", 1, 24}, Source{"int32.wav", 2, 32}}) {
        const auto whole = dir_ / ("whole-" + std::string(s.name));
        auto codes = toPCM24(sineProgramme(48000 * 3, s.channels, 48000, -20));
        for (auto& code : codes) code = s.bits == 16 ? code / 256 : s.bits == 32 ? code * 256 : code;
        writePCMWav(whole, 48000, s.channels, s.bits, codes);
        cut.push_back(dir_ / s.name);
        // A torn last frame beside the whole ones.
        truncateCopy(whole, cut.back(), 44 + std::uintmax_t(48000) * s.channels * (s.bits / 8) + 1);
    }
    // An AIFF's COMM chunk states its frames the same way.
    FixtureRecipe aiff;
    aiff.audioCodec = "pcm_s16be";
    aiff.frames = 48000 * 3;
    makeMediaFixture(dir_ / "whole.aiff", aiff);
    cut.push_back(dir_ / "short.aiff");
    truncateCopy(dir_ / "whole.aiff", cut.back(), std::filesystem::file_size(dir_ / "whole.aiff") / 3);
    // RF64 states its length in its own chunk, a float AIFF-C in its COMM chunk.
    writeSineWav(dir_ / "whole-16.wav", 48000, 2, 48000 * 3, -20, 440);
    cut.push_back(dir_ / "short-rf64.wav");
    writeCutCopy(dir_ / "whole-16.wav", cut.back(), CutContainer::rf64, 48000);
    cut.push_back(dir_ / "short.aifc");
    writeCutCopy(dir_ / "whole-16.wav", cut.back(), CutContainer::aifc, 48000);
    // Wave64 sizes its chunks in 64 bits, named by GUIDs.
    cut.push_back(dir_ / "short.w64");
    writeCutCopy(dir_ / "whole-16.wav", cut.back(), CutContainer::w64, 48000);
    struct Road {
        AudioFormatOption format;
        LoudnessOption loudness;
    };
    const Road roads[] = {{AudioFormatOption::wav, LoudnessOption::off},      // copy, or the asset-writer path
                          {AudioFormatOption::wav, LoudnessOption::euBroadcast},
                          {AudioFormatOption::mp3, LoudnessOption::off},      {AudioFormatOption::mp3, LoudnessOption::web},
                          {AudioFormatOption::flac, LoudnessOption::off},     {AudioFormatOption::flac, LoudnessOption::musicHighEnergy},
                          {AudioFormatOption::m4a, LoudnessOption::off},      {AudioFormatOption::g711aLaw, LoudnessOption::off}};
    for (const auto& source : cut) {
        const int channels = std::stoi(streamField(probeMedia(source), "audio", 0, "channels"));
        const double seconds = double(decodeWithFFmpeg(source).size() / std::size_t(channels)) / 48000;
        ASSERT_LT(seconds, 1.5);
        for (const Road& road : roads) {
            auto exportPlan = plan(road.format, road.loudness);
            if (road.format == AudioFormatOption::m4a) exportPlan.codec = AudioConversionPlan::Codec::aac(128);
            SCOPED_TRACE(source.filename().string() + " to " + exportPlan.fileExtension +
                         (road.loudness == LoudnessOption::off ? "" : " at a target"));
            notes_.clear();
            auto p = exportParameters(source, "short-" + std::to_string(&road - roads) + "." + exportPlan.fileExtension,
                                      exportPlan);
            AE::exportAudio(p);
            const auto probe = probeMedia(p.destination);
            const double rate = std::stod(streamField(probe, "audio", 0, "sample_rate"));
            const auto outputs = std::size_t(std::stoi(streamField(probe, "audio", 0, "channels")));
            const double delivered = double(decodeWithFFmpeg(p.destination).size() / outputs) / rate;
            const bool exact = road.format == AudioFormatOption::wav || road.format == AudioFormatOption::flac;
            EXPECT_NEAR(delivered, seconds, exact ? 0.0 : 0.03);
            EXPECT_EQ(notesOf(notes_, "hint.job.sourceShorterThanHeader"), 1) << ::testing::PrintToString(notes_);
        }
    }

    // Laid into a picture, the same: the movie's sound is the frames the copy holds, and said to be.
    auto pictureRecipe = testing::pictureRecipe("mpeg4");
    pictureRecipe.audioCodec.clear();
    pictureRecipe.videoFrames = 25;
    makeMediaFixture(dir_ / "picture.mov", pictureRecipe);
    notes_.clear();
    PassthroughMuxer::mux(dir_ / "picture.mov", cut.front(), dir_ / "laid.mov", plainGainPCMPlan(-23), std::nullopt,
                          std::nullopt, 0, {}, {}, {}, MediaIO::pool(),
                          {std::nullopt, [this](const std::string& note) { notes_.push_back(note); }, {}});
    EXPECT_EQ(decodeWithFFmpeg(dir_ / "laid.mov").size(), decodeWithFFmpeg(cut.front()).size());
    EXPECT_EQ(notesOf(notes_, "hint.job.sourceShorterThanHeader"), 1) << ::testing::PrintToString(notes_);

    // A whole file cut while it is read falls short of what it promised when it was opened.
    const auto shrinking = dir_ / "shrinking.wav";
    writePCMWav(shrinking, 48000, 2, 16, toPCM24(sineProgramme(48000 * 10, 2, 48000, -20)));
    auto p = exportParameters(shrinking, "shrunk.wav", plan(AudioFormatOption::wav, LoudnessOption::off));
    bool cutNow = true;
    p.progress = [&](double) {
        if (std::exchange(cutNow, false)) std::filesystem::resize_file(shrinking, 44 + 48000 * 4);
    };
    try {
        AE::exportAudio(p);
        ADD_FAILURE() << "a short delivery";
    } catch (const AudioExportError& e) {
        EXPECT_EQ(e.failedText(), localized("error.audioReadFailed"));
    }
}

// On the whole road (gain, limiter, trim, requantisation, the writer) the
// delivery's ideal peak, its band-limited reconstruction 16 times finer, stays
// under the ceiling at 48 kHz for material without content above 0.45 x the rate.
TEST_F(AudioExportTest, LimitedDeliveriesKeepTheirIdealPeakUnderTheCeiling) {
    using testing::Hostile;
    struct Case {
        Hostile kind;
        double ceilingDB;
        AudioFormatOption format;
        BitDepthOption depth;
        int sourceRate = 48000;  // another rate goes through the sample-rate converter first
    };
    const Case cases[] = {{Hostile::musicMix, -1.0, AudioFormatOption::wav, BitDepthOption::b24},
                          {Hostile::bandLimitedNoise, -1.0, AudioFormatOption::wav, BitDepthOption::b24},
                          {Hostile::musicMix, -0.25, AudioFormatOption::wav, BitDepthOption::b24},
                          {Hostile::bandLimitedNoise, -0.25, AudioFormatOption::flac, BitDepthOption::b16},
                          {Hostile::musicMix, -1.0, AudioFormatOption::wav, BitDepthOption::b24, 96000}};
    std::uint32_t seed = 300;
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::hostileName(c.kind) + " from " + std::to_string(c.sourceRate) + " Hz under " +
                     std::to_string(c.ceilingDB));
        const auto source = dir_ / "hostile.wav";
        writeFloatWav(source, c.sourceRate, 2, testing::hostileSignal(c.kind, 2, c.sourceRate, 1.5, ++seed));
        // A target that the limiter has to take several dB off the peaks for.
        const auto measured = LoudnessAnalyzer::measureFile(source);
        const double room = c.ceilingDB - measured.truePeakDBTP;
        auto exportPlan = plan(c.format, LoudnessOption::off, c.depth, SampleRateOption::r48);
        exportPlan.loudness = LoudnessTarget{LoudnessTarget::Mode::integratedLUFS, measured.integratedLUFS + room + 4,
                                             c.ceilingDB, false, true, "limited"};
        outcomes_.clear();
        auto p = exportParameters(source, "limited." + exportPlan.fileExtension, exportPlan);
        AE::exportAudio(p);
        ASSERT_EQ(outcomes_.size(), 1u);
        EXPECT_GT(outcomes_[0].appliedGainDB, room + 2) << "the limiter takes at least 2 dB";
        SampleReader reader(p.destination);
        const auto delivered = reader.readAll();
        ASSERT_EQ(delivered.size(), std::size_t(2 * 72000));
        EXPECT_LE(testing::idealPeakDB(delivered, 2, 16), c.ceilingDB);
    }
}

// Rounded to 8 bits, a delivery's level and peak are no longer those of its
// samples before the rounding: the outcome tells the file's own, as an
// independent meter reads it (libebur128's level, an ideal reconstruction's
// peak), for 8-bit, mu-law and A-law sources delivered at their 8 bits.
TEST_F(AudioExportTest, EightBitDeliveriesTellTheLevelAndPeakOfTheWrittenFile) {
    const auto floatSource = dir_ / "programme-float.wav";
    writeFloatWav(floatSource, 48000, 2, programme(48000 * 4));
    struct Case {
        const char* codec;
        LoudnessOption target;
    };
    const Case cases[] = {{"pcm_u8", LoudnessOption::euBroadcast},   {"pcm_u8", LoudnessOption::musicHighEnergy},
                          {"pcm_mulaw", LoudnessOption::euBroadcast}, {"pcm_alaw", LoudnessOption::euBroadcast}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.codec) + (c.target == LoudnessOption::euBroadcast ? " -23" : " -9"));
        const auto written = deliverAtEightBits(floatSource, c.codec, c.target);
        ASSERT_EQ(outcomes_.size(), 1u);
        const auto& o = outcomes_[0];
        ASSERT_TRUE(o.deliveredTruePeakDBTP);
        // The level the job's note states.
        const double stated = o.projectedLevel.value_or(o.measuredLevel + o.appliedGainDB);
        EXPECT_NEAR(stated, testing::referenceLoudness(written, 2, 48000).integratedLUFS, 0.02);
        EXPECT_NEAR(*o.deliveredTruePeakDBTP, testing::idealPeakDB(written, 2, 16), 0.007);
    }
}

// The level of one frequency in a channel of interleaved samples, in dB of full scale.
double toneLevelDB(const std::vector<float>& interleaved, int channels, int channel, double hz, double rate) {
    double re = 0, im = 0;
    const std::size_t frames = interleaved.size() / std::size_t(channels);
    for (std::size_t i = 0; i < frames; ++i) {
        const double phase = 2 * M_PI * hz * double(i) / rate;
        re += interleaved[i * std::size_t(channels) + std::size_t(channel)] * std::cos(phase);
        im += interleaved[i * std::size_t(channels) + std::size_t(channel)] * std::sin(phase);
    }
    return 20 * std::log10(2 * std::hypot(re, im) / double(frames));
}

// An 8-bit delivery is dithered, as every integer delivery is: a tone brought
// to -23 LUFS lands there without the harmonics that rounding it to a few
// codes makes; and, its peak far under the ceiling, the ceiling is not what
// is said to hold its level.
TEST_F(AudioExportTest, EightBitDeliveriesAreDitheredAndTheCeilingNamedOnlyWhereItHolds) {
    const auto source = dir_ / "quiet.wav";
    writeFloatWav(source, 48000, 2, sineProgramme(48000 * 4, 2, 48000, -50, 1000));
    outcomes_.clear();
    auto p = exportParameters(source, "eight.wav", plan(AudioFormatOption::wav, LoudnessOption::euBroadcast,
                                                        BitDepthOption::b8));
    AE::exportAudio(p);
    EXPECT_EQ(streamField(probeMedia(p.destination), "audio", 0, "codec_name"), "pcm_u8");
    const auto written = decodeWithFFmpeg(p.destination);
    // Within what a delivery's level may miss by: the dither's own noise adds a few hundredths.
    const double level = testing::referenceLoudness(written, 2, 48000).integratedLUFS;
    EXPECT_NEAR(level, -23, deliveredTargetToleranceDB);
    const double tone = toneLevelDB(written, 2, 0, 1000, 48000);
    for (double harmonic : {3000.0, 5000.0}) EXPECT_LT(toneLevelDB(written, 2, 0, harmonic, 48000), tone - 60) << harmonic;
    ASSERT_EQ(outcomes_.size(), 1u);
    const auto& o = outcomes_[0];
    EXPECT_NEAR(o.projectedLevel.value_or(o.measuredLevel + o.appliedGainDB), level, 0.02);
    EXPECT_EQ(o.ceilingHoldsLevel, std::optional<bool>(false));
}

// The 8-bit steps of a limited delivery may round its peaks over the ceiling
// the limiter held: the file is then written again lower, and what it states
// is what it holds.
TEST_F(AudioExportTest, EightBitDeliveriesHoldTheirCeilingAsWritten) {
    struct Case {
        testing::Hostile material;
        std::uint32_t seed;
    };
    // Pink noise of seed 1 rounds to 0.004 dB over -0.25 dBTP when written once.
    const Case cases[] = {{testing::Hostile::pinkNoise, 1}, {testing::Hostile::pinkNoise, 2},
                          {testing::Hostile::musicMix, 11}};
    const double ceiling = *plan(AudioFormatOption::wav, LoudnessOption::musicHighEnergy).loudness->truePeakCeiling;
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::hostileName(c.material) + " " + std::to_string(c.seed));
        const auto floatSource = dir_ / "hot-float.wav";
        auto samples = testing::hostileSignal(c.material, 2, 48000, 3.0, c.seed);
        for (auto& x : samples) x *= 0.1f;
        writeFloatWav(floatSource, 48000, 2, samples);
        const auto written = deliverAtEightBits(floatSource, "pcm_u8", LoudnessOption::musicHighEnergy);
        ASSERT_EQ(outcomes_.size(), 1u);
        const auto& o = outcomes_[0];
        ASSERT_TRUE(o.deliveredTruePeakDBTP && o.projectedLevel);
        // Interpolated 32 times: the dither's noise reaches the Nyquist frequency, where 16 reads low.
        const double peak = testing::idealPeakDB(written, 2, 32);
        EXPECT_LE(*o.deliveredTruePeakDBTP, ceiling);
        EXPECT_LE(peak, ceiling + 0.007);
        EXPECT_NEAR(*o.deliveredTruePeakDBTP, peak, 0.007);
        EXPECT_NEAR(*o.projectedLevel, testing::referenceLoudness(written, 2, 48000).integratedLUFS, 0.02);
        EXPECT_TRUE(temporaryNames().empty());
    }
}

// Sound at a rate under 44.1 kHz is measured with the K-weighting of its own
// rate, as libebur128 reads it: the level the row lists and the level a WAV
// delivery states and lands at.
TEST_F(AudioExportTest, LowRateSoundIsMeasuredAsTheStandardsMetersReadIt) {
    struct Case {
        int rate;
        const char* codec;
    };
    const Case cases[] = {{8000, "gsm_ms"}, {11025, "pcm_s16le"}, {16000, "pcm_s16le"}, {22050, "pcm_s16le"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rate);
        const auto source = dir_ / ("low-" + std::to_string(c.rate) + ".wav");
        ASSERT_TRUE(runFFmpeg({"-f", "lavfi", "-i", "anoisesrc=c=pink:a=0.2:d=4:r=" + std::to_string(c.rate), "-ac",
                               "1", "-c:a", c.codec, source.string()}));
        const auto listed = LoudnessAnalyzer::measureFile(source);
        EXPECT_NEAR(listed.integratedLUFS, referenceOfFile(source, c.rate).loudness.integratedLUFS, 0.05);

        outcomes_.clear();
        auto p = exportParameters(source, "low.wav", plan(AudioFormatOption::wav, LoudnessOption::euBroadcast));
        AE::exportAudio(p);
        ASSERT_EQ(outcomes_.size(), 1u);
        const auto& o = outcomes_[0];
        const double stated = o.projectedLevel.value_or(o.measuredLevel + o.appliedGainDB);
        const double written = testing::referenceLoudness(decodeWithFFmpeg(p.destination), 1, c.rate).integratedLUFS;
        EXPECT_NEAR(stated, written, 0.05);
        EXPECT_NEAR(written, -23, 0.05);
    }
}

// Lossy codecs add peaks after the limiter. A lossy delivery at -9 LUFS under
// -0.25 dBTP still decodes under its ceiling, on our meter and on
// libebur128's: where the first encoding came out over, the level is lowered
// and the file encoded again, the note says by how much, and the loudness
// outcome gives the level delivered. A lossless delivery needs none of it.
TEST_F(AudioExportTest, LossyDeliveriesDecodeUnderTheirCeiling) {
    struct Material {
        std::string name;
        std::vector<float> samples;
    };
    const Material materials[] = {
        {"dense mix", testing::hostileSignal(testing::Hostile::musicMix, 2, 48000, 2.0, 77)},
        {"snare hits", testing::snareHits(48000, 2.0, 0.005)},
    };
    // As a job's notes write a level: one minus sign, U+2013.
    const auto decimals = [](double value) {
        char text[32];
        std::snprintf(text, sizeof text, "%.2f", std::fabs(value));
        return (value < 0 ? std::string("\u2013") : std::string()) + text;
    };
    int lowered = 0;
    for (const auto& material : materials) {
        const auto source = dir_ / "hot.wav";
        writeFloatWav(source, 48000, 2, material.samples);
        for (const auto format : {AudioFormatOption::mp3, AudioFormatOption::m4a, AudioFormatOption::oggVorbis,
                                  AudioFormatOption::opus, AudioFormatOption::flac}) {
            const auto exportPlan = plan(format, LoudnessOption::musicHighEnergy);
            ASSERT_TRUE(exportPlan.loudness && exportPlan.loudness->truePeakLimited);
            SCOPED_TRACE(material.name + " to " + exportPlan.fileExtension);
            auto p = exportParameters(source, "hot." + exportPlan.fileExtension, exportPlan);
            const auto delivered = exportUnderCeiling(p, -0.25);
            ASSERT_EQ(outcomes_.size(), 1u);
            ASSERT_TRUE(outcomes_[0].projectedLevel.has_value());
            // The level stated is the decoded file's, not a prediction before the codec.
            if (format == AudioFormatOption::flac)
                EXPECT_NEAR(*outcomes_[0].projectedLevel, delivered.integratedLUFS, 0.3);
            else
                EXPECT_NEAR(*outcomes_[0].projectedLevel, delivered.integratedLUFS, 0.005);
            const auto loweringNotes = testing::lossyPeakLoweringNotes(notes_);
            if (loweringNotes.empty()) continue;
            ++lowered;
            EXPECT_NE(format, AudioFormatOption::flac);
            ASSERT_EQ(loweringNotes.size(), 1u);
            EXPECT_NE(loweringNotes[0].find(decimals(delivered.truePeakDBTP) + "\u00A0dBTP"), std::string::npos)
                << loweringNotes[0];
        }
    }
    EXPECT_GE(lowered, 2) << "hot material takes lossy encoders over -0.25 dBTP";
}

// The loop that holds a lossy file under its ceiling predicts the level from
// the first encoding's overshoot and takes three encodings at most: after the
// first, one aimed at the window under the ceiling and one that hedges, one
// after the other, the third only where the second did not settle; a fourth
// only where nothing held and the codec jumped further than it had shown. It
// lowers a file over its ceiling, raises one that leaves room while it misses
// its target (never past the target), publishes
// the best that held and says what it delivered. The "encoder" here writes a
// tone whose decoded peak follows the level as each case says.
TEST_F(AudioExportTest, LossyCeilingLoopSettlesWithinThreeEncodings) {
    auto lossy = plan(AudioFormatOption::mp3, LoudnessOption::off);
    const auto written = dir_ / "written.wav";
    const double toneLUFS = [&] {
        writeFloatWav(written, 48000, 2, sineProgramme(48000, 2, 48000, -1.0, 997));
        return AE::measureDecoded(written).integratedLUFS;
    }();
    enum class Ends { inWindow, atTarget, held, fails };
    struct Case {
        const char* what;
        std::function<double(double)> peakAt;  // dBTP after a lowering by the dB given (raised below 0)
        double targetPeak;                     // the tone's peak (dBFS) at which it meets its target
        int inTurn;                            // encodings
        Ends ends;
        double deliveredPeak = 0;              // for `held`: the peak of the encoding published
    };
    const Case cases[] = {
        {"over, peaks follow the level", [](double l) { return -0.3 - l; }, 20, 2, Ends::inWindow},
        {"over, peaks fall twice as fast", [](double l) { return 0.0 - 2.0 * l; }, 20, 3, Ends::inWindow},
        {"over, peaks fall half as fast", [](double l) { return -0.2 - 0.5 * l; }, 20, 3, Ends::inWindow},
        // The third allows for the jump the first two took apart.
        {"over, the aimed one jumps over, the hedge holds",
         [](double l) { return l > 0 && l < 0.8 ? -0.1 - l : -0.3 - l; }, 20, 3, Ends::held, -1.49},
        // The second over by 0.1 dB, the third by 0.35 dB more than the level
        // says: one more, with the codec's hedge, holds instead of failing.
        {"over, the last jumps further than the two before it",
         [](double l) { return l > 0.7 && l < 0.9 ? -0.15 - l : l > 0 ? -0.4 - l : -0.5; }, 20, 4, Ends::held, -1.69},
        {"under, the target unmet", [](double l) { return -2.5 - l; }, 20, 2, Ends::inWindow},
        {"under, the target nearer than the ceiling", [](double l) { return -3.0 - l; }, -1.5, 2, Ends::atTarget},
        {"under, the target met", [](double l) { return -3.0 - l; }, -3.0, 1, Ends::atTarget},
        // Short of it by more than the level's tolerance, with room under the ceiling.
        {"under, the target missed by 0.08 LU", [](double l) { return -3.0 - l; }, -2.92, 2, Ends::atTarget},
        // Raised, the encoder jumps over: the first encoding is published as it was.
        {"under, every raise goes over", [](double l) { return l < 0 ? -1.2 - l + 0.4 : -1.6 - l; }, 20, 3,
         Ends::held, -1.6},
        {"peaks that never fall", [](double) { return 0.5; }, 20, 3, Ends::fails},
    };
    const auto hiddenFiles = [&] {
        int count = 0;
        for (const auto& entry : std::filesystem::directory_iterator(dir_.path()))
            if (entry.path().filename().string().starts_with(".")) ++count;
        return count;
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const int expected = c.inTurn;
        // The tone's level follows the lowering; its peak is the case's.
        lossy.loudness = LoudnessTarget{LoudnessTarget::Mode::integratedLUFS, toneLUFS + 1.0 + c.targetPeak,
                                        -1.0, false, true, "limited"};
        std::atomic_int encodings = 0;
        std::atomic_int running = 0, together = 0;
        const auto write = [&](double loweredDB, const std::filesystem::path& to) {
            ++encodings;
            together = std::max(together.load(), ++running);
            writeFloatWav(to, 48000, 2, sineProgramme(48000, 2, 48000, c.peakAt(loweredDB), 997));
            --running;
        };
        const AE::LossyEncoder encode = [&](double loweredDB, const AE::PassageTrims&, const AE::DecodedLength&,
                                            const std::filesystem::path& to, std::stop_token,
                                            const std::function<void(double)>&) {
            EXPECT_NE(to, written) << "a candidate never takes the delivery's place while it is written";
            write(loweredDB, to);
        };
        write(0, written);
        std::vector<std::string> notes;
        const auto noted = [&](const std::string& n) { notes.push_back(n); };
        if (c.ends == Ends::fails) {
            try {
                AE::holdUnderLossyCeiling(lossy, written, noted, {}, encode);
                ADD_FAILURE() << "no encoding holds";
            } catch (const AudioExportError& error) {
                // The one lowered most is named: the line through the first two
                // at its least slope, 1.55 + 1.55 / 0.5 dB.
                const auto& text = error.failedText();
                const auto digit = text.find_first_of("0123456789");
                ASSERT_NE(digit, std::string::npos) << text;
                std::string number = text.substr(digit, 4);
                std::replace(number.begin(), number.end(), ',', '.');
                EXPECT_NEAR(std::stod(number), 4.65, 0.05) << text;
            }
            EXPECT_EQ(encodings, expected);
            EXPECT_EQ(hiddenFiles(), 0);
            continue;
        }
        // The pass shown while it encodes again, never past the passes it says there are.
        int lastPass = 0;
        const auto delivered = AE::holdUnderLossyCeiling(lossy, written, noted, {}, encode, {}, {}, [&](int pass, int of) {
            EXPECT_LE(pass, of);
            if (pass > 0) lastPass = pass;
        });
        EXPECT_EQ(lastPass, expected == 1 ? 0 : expected);
        EXPECT_EQ(encodings, expected);
        EXPECT_EQ(delivered.encodings, expected);
        EXPECT_EQ(together, 1) << "one encoding at a time";
        EXPECT_EQ(hiddenFiles(), 0) << "the candidates not published are gone";
        ASSERT_TRUE(delivered.measured);
        const auto decoded = AE::measureDecoded(written);
        EXPECT_EQ(delivered.measured->truePeakDBTP, decoded.truePeakDBTP);
        EXPECT_LE(decoded.truePeakDBTP, -1.0);
        // The meter reads the tone a little high.
        EXPECT_NEAR(c.peakAt(delivered.loweredDB), decoded.truePeakDBTP, 0.05);
        const bool atTarget = decoded.integratedLUFS >= lossy.loudness->lufs - 0.05;
        switch (c.ends) {
            case Ends::inWindow:
                EXPECT_GE(decoded.truePeakDBTP, -1.1);
                EXPECT_TRUE(delivered.ceilingHolds);
                break;
            case Ends::atTarget:
                EXPECT_TRUE(atTarget) << decoded.integratedLUFS;
                EXPECT_LE(decoded.integratedLUFS, lossy.loudness->lufs + 0.05) << "never raised past the target";
                break;
            case Ends::held:
                EXPECT_FALSE(delivered.ceilingHolds);
                EXPECT_NEAR(decoded.truePeakDBTP, c.deliveredPeak, 0.05);
                break;
            case Ends::fails: break;
        }
        // One note of what was done, with the peak delivered; where the ceiling
        // does not hold a target missed, one more that says so.
        // The peak as a job's notes write a level: one minus sign, the unit after a no-break space.
        const auto peakText = [&] {
            char text[32];
            std::snprintf(text, sizeof text, "%.2f", std::fabs(decoded.truePeakDBTP));
            return (decoded.truePeakDBTP < 0 ? std::string("\u2013") : std::string()) + text + "\u00A0dBTP";
        }();
        ASSERT_FALSE(notes.empty());
        EXPECT_NE(notes[0].find(peakText), std::string::npos) << notes[0];
        // A raise that ends at the target far under the ceiling was the target's, not the room's.
        const char* key = delivered.loweredDB > 0 ? "hint.job.lossyPeakLowered"
                          : delivered.loweredDB < 0
                              ? (atTarget && !delivered.ceilingHolds ? "hint.job.lossyLevelRaised"
                                                                     : "hint.job.lossyPeakRaised")
                              : "hint.job.lossyPeakDelivered";
        EXPECT_TRUE(isTextOf(notes[0], key)) << key << ": " << notes[0];
        const bool short_ = !delivered.ceilingHolds && !atTarget;
        ASSERT_EQ(notes.size(), short_ ? 2u : 1u) << ::testing::PrintToString(notes);
        if (short_) { EXPECT_NE(notes[1].find(peakText), std::string::npos) << notes[1]; }
    }
}

// A quiet stereo tone at -3 dBFS, raised by a stretch's dB over each
// stretch (from, to, dB), eased in and out over 20 ms.
std::vector<float> toneWithStretches(std::int64_t frames,
                                     const std::vector<std::tuple<std::int64_t, std::int64_t, double>>& stretches) {
    std::vector<float> programme(std::size_t(frames) * 2);
    for (std::int64_t f = 0; f < frames; ++f) {
        double dB = -3.0;
        for (const auto& [from, to, raised] : stretches)
            dB += raised * std::clamp(std::min(double(f - from), double(to - f)) / 960.0, 0.0, 1.0);
        const auto v = float(std::pow(10.0, dB / 20) * std::sin(2 * M_PI * 997 * double(f) / 48000));
        programme[std::size_t(f) * 2] = programme[std::size_t(f) * 2 + 1] = v;
    }
    return programme;
}

// Sound encoded in segments of its own that goes over in one passage, while
// the rest peaks within the window: that passage alone is lowered, the level
// kept, two encodings in all, and a note says so. Should the passage still go
// over (here an "encoder" that takes no notice of it), the whole level is
// lowered into the window by the last encoding. The "encoder" writes the
// programme as it is given it.
TEST_F(AudioExportTest, LossyCeilingLoopLowersOnlyThePassagesThatWentOver) {
    auto lossy = plan(AudioFormatOption::m4a, LoudnessOption::off);
    lossy.loudness = LoudnessTarget{LoudnessTarget::Mode::integratedLUFS, 0, -1.0, false, true, "limited"};
    const auto layout = settledLayout(SegmentLayout{1024, 100, 16, 24, 2});
    const std::int64_t frames = 3 * 100 * 1024 + 500;
    // Louder in the first segment's body (the peak kept) and over the
    // ceiling in the last segment's.
    const auto programme = toneWithStretches(frames, {{52000, 64000, 1.95}, {256000, 270000, 2.2}});
    const auto written = dir_ / "written.wav";
    // The third: the passage still over, and the level then aimed from the
    // first comes out short of the window; no encoding follows (three in all).
    enum class Encoder { heedsPassages, ignoresPassages, jumpsShort };
    for (const auto kind : {Encoder::heedsPassages, Encoder::ignoresPassages, Encoder::jumpsShort}) {
        const bool heeded = kind == Encoder::heedsPassages;
        SCOPED_TRACE(heeded ? "the passage lowered" : kind == Encoder::ignoresPassages ? "the passage still over" : "short");
        writeFloatWav(written, 48000, 2, programme);
        int encodings = 0;
        std::vector<AE::PassageTrims> asked;
        const AE::LossyEncoder encode = [&](double loweredDB, const AE::PassageTrims& passages, const AE::DecodedLength&,
                                            const std::filesystem::path& to, std::stop_token,
                                            const std::function<void(double)>&) {
            ++encodings;
            asked.push_back(passages);
            auto samples = programme;
            const double jump = kind == Encoder::jumpsShort && loweredDB > 0 ? 0.3 : 0;
            for (auto& v : samples) v *= AE::loweringFactor(loweredDB + jump);
            if (heeded) passages.apply(samples.data(), frames, 2, 0);
            writeFloatWav(to, 48000, 2, samples);
        };
        std::vector<std::string> notes;
        std::vector<std::pair<int, int>> passes;
        const auto delivered = AE::holdUnderLossyCeiling(
            lossy, written, [&](const std::string& n) { notes.push_back(n); }, {}, encode, {},
            [&](double rate) -> std::optional<SegmentLayout> {
                EXPECT_EQ(rate, 48000);
                return layout;
            },
            [&](int pass, int of) { passes.emplace_back(pass, of); });
        for (const auto& [pass, of] : passes) EXPECT_LE(pass, of) << "no pass past the last told";
        ASSERT_FALSE(asked.empty());
        ASSERT_EQ(asked[0].passages.size(), 1u);
        const auto& passage = asked[0].passages[0];
        EXPECT_NEAR(passage.dB, 0.2 + 0.3, 0.06) << "the excess and the hedge";
        EXPECT_GT(passage.from, 204800) << "within the last segment";
        EXPECT_LT(passage.from, 256000 - 4800);
        EXPECT_EQ(passage.to, frames);
        const auto decoded = AE::measureDecoded(written);
        EXPECT_LE(decoded.truePeakDBTP, -1.0);
        if (kind == Encoder::jumpsShort) {
            EXPECT_EQ(encodings, 2);
            EXPECT_EQ(delivered.encodings, 3);
            EXPECT_FALSE(delivered.ceilingHolds);
            continue;
        }
        EXPECT_GE(decoded.truePeakDBTP, -1.1);
        EXPECT_TRUE(delivered.ceilingHolds);
        const bool told = testing::notesOf(notes, "hint.job.lossyPeakPassages") > 0;
        if (heeded) {
            EXPECT_EQ(encodings, 1);
            EXPECT_EQ(delivered.encodings, 2);
            EXPECT_EQ(delivered.loweredDB, 0);
            EXPECT_TRUE(told) << ::testing::PrintToString(notes);
        } else {
            EXPECT_EQ(encodings, 2);
            EXPECT_EQ(delivered.encodings, 3);
            ASSERT_EQ(asked.size(), 2u);
            EXPECT_TRUE(asked[1].empty());
            EXPECT_NEAR(delivered.loweredDB, 0.25, 0.05);
            EXPECT_FALSE(told);
        }
    }
}

// The same where the rest peaks under the window: the level is aimed from
// the rest, not from the passage over (here raised, the target being far),
// and the stretch that then goes over is lowered alone, encoded around it
// alone, three encodings in all. A passage louder than the rest by more than
// a codec's jump is the programme's: the level is aimed from it as before.
TEST_F(AudioExportTest, LossyCeilingLoopAimsTheRestAndLowersTheStretchesOver) {
    auto lossy = plan(AudioFormatOption::m4a, LoudnessOption::off);
    lossy.loudness = LoudnessTarget{LoudnessTarget::Mode::integratedLUFS, 0, -1.0, false, true, "limited"};
    const auto layout = settledLayout(SegmentLayout{1024, 200, 16, 24, 2});
    const std::int64_t frames = 3 * 200 * 1024 + 500;
    struct Case {
        const char* what;
        double rest, over;  // the rest's peak and the passage's, dBTP
        double second;      // the second encoding's level (lowered by)
        bool lowersStretch;
    };
    const Case cases[] = {{"over by a codec's jump", -1.15, -0.9, -0.1, true},
                          {"over by the programme's", -1.6, -0.9, 0.15, false}};
    const auto written = dir_ / "written.wav";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The rest's peak in the first segment's body, the passage's in a
        // short stretch of the second's.
        const auto programme = toneWithStretches(frames, {{80000, 100000, c.rest + 3}, {300000, 315000, c.over + 3}});
        writeFloatWav(written, 48000, 2, programme);
        std::mutex mutex;
        std::vector<std::pair<double, AE::PassageTrims>> asked;
        const AE::LossyEncoder encode = [&](double loweredDB, const AE::PassageTrims& passages, const AE::DecodedLength&,
                                            const std::filesystem::path& to, std::stop_token,
                                            const std::function<void(double)>&) {
            {
                std::lock_guard lock(mutex);
                asked.emplace_back(loweredDB, passages);
            }
            auto samples = programme;
            for (auto& v : samples) v *= AE::loweringFactor(loweredDB);
            passages.apply(samples.data(), frames, 2, 0);
            writeFloatWav(to, 48000, 2, samples);
        };
        std::vector<std::string> notes;
        std::vector<double> progress;
        std::vector<std::pair<int, int>> passes;
        const auto delivered = AE::holdUnderLossyCeiling(
            lossy, written, [&](const std::string& n) { notes.push_back(n); }, {}, encode,
            [&](double p) { progress.push_back(p); }, [&](double) -> std::optional<SegmentLayout> { return layout; },
            [&](int pass, int of) { passes.emplace_back(pass, of); });
        ASSERT_EQ(asked.size(), c.lowersStretch ? 2u : 1u);
        const std::vector<std::pair<int, int>> told =
            c.lowersStretch ? std::vector<std::pair<int, int>>{{2, 3}, {3, 3}, {0, 3}} : std::vector<std::pair<int, int>>{{2, 3}, {0, 3}};
        EXPECT_EQ(passes, told) << "each pass as it begins, none once through";
        EXPECT_NEAR(asked[0].first, c.second, 0.01) << "aimed at the middle of the window";
        EXPECT_TRUE(asked[0].second.empty());
        const auto decoded = AE::measureDecoded(written);
        EXPECT_LE(decoded.truePeakDBTP, -1.0);
        EXPECT_GE(decoded.truePeakDBTP, -1.1);
        EXPECT_TRUE(delivered.ceilingHolds);
        EXPECT_NEAR(delivered.loweredDB, c.second, 0.01);
        EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
        ASSERT_FALSE(progress.empty());
        EXPECT_EQ(progress.back(), 1.0);
        if (!c.lowersStretch) continue;
        EXPECT_EQ(asked[1].first, asked[0].first);
        ASSERT_EQ(asked[1].second.passages.size(), 1u);
        const auto& p = asked[1].second.passages[0];
        EXPECT_GT(p.from, 204800 + 40 * 1024) << "inside the second segment's body";
        EXPECT_LT(p.to, 409600 - 40 * 1024);
        EXPECT_LT(p.to - p.from, 52800) << "the piece over and its ramps, not the body";
        // Its excess at that level, and the hedge.
        EXPECT_NEAR(p.dB, c.over - c.second + 1.0 + 0.3, 0.02);
        EXPECT_NEAR(decoded.truePeakDBTP, c.rest - c.second, 0.01) << "the rest's peak, aimed into the window";
        EXPECT_EQ(delivered.encodings, 3);
        EXPECT_EQ(notesOf(notes, "hint.job.lossyPeakPassages.one"), 1) << ::testing::PrintToString(notes);
    }
}

// Web deliveries of transient drums, plain gain held by the ceiling before
// the codec: the codec's low-pass rounds the hits off, so the first encoding
// peaks well under the ceiling while the target is far. The file is raised by
// what it leaves unused until it sits at most 0.1 dB under, within three
// encodings; its progress never goes back and gives each encoding its share.
TEST_F(AudioExportTest, LossyWebDeliveriesUnderTheirCeilingAreRaised) {
    const auto source = dir_ / "drums.wav";
    writeFloatWav(source, 48000, 2, testing::sparseDrumHits(48000, 3.0));
    for (const auto format : {AudioFormatOption::mp3, AudioFormatOption::m4a}) {
        const auto exportPlan = plan(format, LoudnessOption::web);
        ASSERT_TRUE(exportPlan.loudness && !exportPlan.loudness->truePeakLimited);
        SCOPED_TRACE(exportPlan.fileExtension);
        auto p = exportParameters(source, "web." + exportPlan.fileExtension, exportPlan);
        const auto decoded = exportUnderCeiling(p, -1.0);
        EXPECT_GE(decoded.truePeakDBTP, -1.1) << "a file that misses its target uses its ceiling";
        EXPECT_LT(decoded.integratedLUFS, -16.5) << "the material cannot reach its target under the ceiling";
        ASSERT_EQ(outcomes_.size(), 1u);
        EXPECT_NEAR(*outcomes_[0].projectedLevel, decoded.integratedLUFS, 0.005);
        // MP3's low-pass leaves its first encoding well under; AAC's overshoot
        // takes this one over, and it is lowered instead.
        if (format == AudioFormatOption::mp3) {
            EXPECT_EQ(notesOf(notes_, "hint.job.lossyPeakRaised"), 1) << ::testing::PrintToString(notes_);
        }
        ASSERT_FALSE(progress_.empty());
        EXPECT_TRUE(std::is_sorted(progress_.begin(), progress_.end())) << ::testing::PrintToString(progress_);
        EXPECT_DOUBLE_EQ(progress_.back(), 1.0);
        const bool encodedAgain = notesOf(notes_, "hint.job.lossyPeakDelivered") == 0;
        // Encoded again, the second encoding takes the middle third.
        const double second = 0.35 + 0.65 * (1 + 2 * 0.8 * 0.5) / 3;
        EXPECT_EQ(encodedAgain, std::any_of(progress_.begin(), progress_.end(), [&](double f) {
            return std::fabs(f - second) < 0.65 * 0.8 / 3;
        })) << ::testing::PrintToString(progress_) << ::testing::PrintToString(notes_);
    }
}

// A limited AAC delivery of transient drums is delivered under its ceiling
// and near it: its decoded peak follows the level, so the level that holds is
// predicted from the first encoding's overshoot, within the few tenths of a dB
// AAC's peaks still move between encodings. Where it ends more than the
// window under, the note says so.
TEST_F(AudioExportTest, ALimitedAACDeliveryOfDrumsIsHeldUnderItsCeiling) {
    struct Material {
        const char* name;
        std::vector<float> samples;
    };
    const Material materials[] = {{"sparse hits", testing::sparseDrumHits(48000, 6.0)},
                                  {"snare hits", testing::snareHits(48000, 6.0, 0.005)}};
    for (const auto& material : materials) {
        SCOPED_TRACE(material.name);
        const auto source = dir_ / "drums.wav";
        writeFloatWav(source, 48000, 2, material.samples);
        const auto exportPlan = plan(AudioFormatOption::m4a, LoudnessOption::musicHighEnergy);
        ASSERT_TRUE(exportPlan.loudness && exportPlan.loudness->truePeakLimited);
        auto p = exportParameters(source, "drums.m4a", exportPlan);
        const auto decoded = exportUnderCeiling(p, -0.25);
        EXPECT_GE(decoded.truePeakDBTP, -0.25 - 0.3) << ::testing::PrintToString(notes_);
        const bool told = notesOf(notes_, "hint.job.lossyPeakShort") == 1;
        EXPECT_EQ(told, decoded.truePeakDBTP < -0.25 - 0.1) << ::testing::PrintToString(notes_);
    }
}

// Bright noise bursts, cymbal-like: white noise through a first difference,
// four crashes a second decaying over a quarter of a second.
std::vector<float> cymbalCrashes(int rate, double seconds) {
    std::vector<float> samples(std::size_t(rate * seconds) * 2);
    std::uint32_t noise = 2024;
    double last[2] = {0, 0};
    for (std::size_t i = 0; i < samples.size() / 2; ++i) {
        const double t = double(i % std::size_t(rate / 4)) / rate;
        for (int c = 0; c < 2; ++c) {
            noise = noise * 1664525u + 1013904223u;
            const double white = double(noise >> 8) / double(1u << 24) * 2 - 1;
            samples[2 * i + std::size_t(c)] = float(0.45 * std::exp(-t * 14) * (white - last[c]));
            last[c] = white;
        }
    }
    return samples;
}

// Drum hits driven 10 dB into full scale and cut flat there.
std::vector<float> clippedDrums(int rate, double seconds) {
    auto samples = testing::sparseDrumHits(rate, seconds);
    for (auto& v : samples) v = std::clamp(3.2f * v, -0.99f, 0.99f);
    return samples;
}

// A drum groove: kick, snare and hats on a 120 bpm grid with humanised
// velocities, over a quiet bass line.
std::vector<float> drumGroove(int rate, double seconds) {
    const auto frames = std::int64_t(rate * seconds);
    std::vector<float> samples(std::size_t(frames) * 2);
    std::mt19937 random(11);
    std::uniform_real_distribution<double> white(-1, 1), velocity(0.7, 1.0);
    const std::int64_t step = rate / 4;
    double kickV = 1, snareV = 1, hatV = 1;
    for (std::int64_t i = 0; i < frames; ++i) {
        const std::int64_t inStep = i % step, beat = (i / step) % 8;
        if (inStep == 0) kickV = velocity(random), snareV = velocity(random), hatV = velocity(random);
        const double t = double(inStep) / rate;
        double x = 0;
        if (beat == 0 || beat == 5)
            x += kickV * 0.9 * std::exp(-t * 18) * std::sin(2 * M_PI * (55 + 90 * std::exp(-t * 40)) * t);
        const double n = white(random);
        if (beat == 2 || beat == 6) x += snareV * std::exp(-t * 25) * (0.6 * n + 0.35 * std::sin(2 * M_PI * 190 * t));
        x += hatV * 0.25 * std::exp(-t * 90) * n + 0.03 * std::sin(2 * M_PI * 41.2 * double(i) / rate);
        samples[std::size_t(i) * 2] = float(0.8 * x);
        samples[std::size_t(i) * 2 + 1] = float(0.8 * (0.9 * x + 0.05 * n * std::exp(-t * 60)));
    }
    return samples;
}

// A minute of drums to AAC at 80 kbit/s under a limited target, encoded in
// segments: the passages lowered after the first encoding went over come out
// higher still, the codec's peaks jumping by over 0.4 dB at one level. The
// last encoding, with nothing that held behind it, allows for that jump, and
// the delivery is made under its ceiling in three encodings, not failed.
TEST_F(AudioExportTest, ALowRateAACDeliveryOfADrumGrooveIsHeldUnderItsCeiling) {
    const auto source = dir_ / "groove.wav";
    writeFloatWav(source, 48000, 2, drumGroove(48000, 60.0));
    PlanInputs in;
    in.audioFormat = AudioFormatOption::m4a;
    in.bitrate = 80;
    in.loudness = makeLoudnessTarget({LoudnessOption::musicHighEnergy, "", "", false}, false);
    const auto exportPlan = *PlanBuilding::audioConversionPlan(in, AACEncoderCapabilities::sampleRateRanges());
    auto p = exportParameters(source, "groove.m4a", exportPlan);
    std::vector<std::pair<int, int>> passes;
    p.onEncodingPass = [&](int pass, int of) { passes.emplace_back(pass, of); };
    exportUnderCeiling(p, -0.25);
    for (const auto& [pass, of] : passes) EXPECT_LE(pass, of);
}

// AAC of bright noise crashes, whose decoded peaks leap by tenths of a dB
// between levels a hundredth apart: held by its ceiling, a delivery ends
// within 0.1 dB under it all the same, the passages that decide drawn into
// the window, the rest as encoded, on one processor as on many. (libebur128's
// 4x meter reads this sound, most of it near 20 kHz, up to a dB lower: it
// checks the ceiling alone.)
TEST_F(AudioExportTest, AnAACDeliveryHeldByItsCeilingEndsJustUnderIt) {
    // Crashes of differenced white noise on an eighth-note grid, each channel its own.
    std::vector<float> crashes(std::size_t(48000 * 60) * 2);
    std::mt19937 random(11);
    std::uniform_real_distribution<double> white(-1, 1), velocity(0.7, 1.0);
    double level = 1, last[2] = {0, 0};
    for (std::size_t i = 0; i < crashes.size() / 2; ++i) {
        const std::size_t into = i % 12000;
        if (into == 0) level = velocity(random);
        for (int c = 0; c < 2; ++c) {
            const double n = white(random);
            crashes[2 * i + std::size_t(c)] = float(0.45 * level * std::exp(-double(into) / 48000 * 14) * (n - last[c]));
            last[c] = n;
        }
    }
    const auto source = dir_ / "cymbals.wav";
    writeFloatWav(source, 48000, 2, crashes);
    // The limited master comes under the window lowered as a whole, and its
    // highest pieces are raised into it; the web delivery goes over in a few
    // passages, which alone are lowered into it.
    const std::pair<LoudnessOption, const char*> deliveries[] = {
        {LoudnessOption::musicHighEnergy, "hint.job.lossyPeakPassagesRaised"},
        {LoudnessOption::web, "hint.job.lossyPeakPassages"}};
    for (const bool oneProcessor : {false, true}) {
        for (const auto& [loudness, told] : deliveries) {
            SCOPED_TRACE(oneProcessor ? "on one processor" : "on every processor");
            // The export asks on its caller's thread, which its encoders' threads follow.
            std::optional<testing::PinnedToOneProcessor> one;
            if (oneProcessor) { ASSERT_TRUE(one.emplace().pinned()); }
            PlanInputs in;
            in.audioFormat = AudioFormatOption::m4a;
            in.bitrate = 320;
            in.loudness = makeLoudnessTarget({loudness, "", "", false}, false);
            const auto exportPlan = *PlanBuilding::audioConversionPlan(in, AACEncoderCapabilities::sampleRateRanges());
            const double ceiling = *exportPlan.loudness->truePeakCeiling;
            SCOPED_TRACE(std::to_string(exportPlan.loudness->lufs) + " LUFS");
            auto p = exportParameters(source, "cymbals.m4a", exportPlan);
            int encodings = 0;
            p.onEncodingPass = [&](int pass, int) { encodings = std::max(encodings, pass); };
            const auto decoded = exportUnderCeiling(p, ceiling);
            ASSERT_LT(decoded.integratedLUFS, exportPlan.loudness->lufs - 0.05) << "held by its ceiling";
            EXPECT_GE(decoded.truePeakDBTP, ceiling - 0.1) << ::testing::PrintToString(notes_);
            EXPECT_LE(encodings, 3);
            EXPECT_EQ(notesOf(notes_, "hint.job.lossyPeakShort"), 0) << ::testing::PrintToString(notes_);
            EXPECT_EQ(notesOf(notes_, told), 1) << ::testing::PrintToString(notes_);
        }
    }
}

// Lossy deliveries of programme material and of transients, at the bit
// rates the program offers, under a limited and a plain-gain target. Every
// one decodes under its ceiling (on our meter and on libebur128's) and never
// past its target. Opus alone is held to the window as well: it changes
// level by its header's gain, which scales the decoded sound exactly, so it
// ends at its target (within 0.05 LU) or at most 0.1 dB under its ceiling,
// one encoding in all. The other codecs' decoded peaks jump between
// encodings, and where they end under the window is measured by the lossy
// ceiling bench, not held here.
TEST_F(AudioExportTest, LossyDeliveriesHoldTheirCeilingNeverPassTheirTargetAndOpusEndsInItsWindow) {
    struct Material {
        const char* name;
        std::vector<float> samples;
    };
    const Material materials[] = {
        {"programme", testing::hostileSignal(testing::Hostile::musicMix, 2, 48000, 3.0, 91)},
        {"transients", testing::snareHits(48000, 3.0, 0.005)},
        {"cymbals", cymbalCrashes(48000, 3.0)},
        {"clipped drums", clippedDrums(48000, 3.0)},
    };
    struct Delivery {
        AudioFormatOption format;
        std::int64_t kbps;
        LoudnessOption loudness;
    };
    const Delivery deliveries[] = {
        {AudioFormatOption::mp3, 256, LoudnessOption::musicHighEnergy},
        {AudioFormatOption::mp3, 112, LoudnessOption::musicHighEnergy},
        {AudioFormatOption::m4a, 320, LoudnessOption::musicHighEnergy},
        {AudioFormatOption::m4a, 80, LoudnessOption::musicHighEnergy},
        {AudioFormatOption::m4a, 80, LoudnessOption::web},
        {AudioFormatOption::opus, 320, LoudnessOption::musicHighEnergy},
        {AudioFormatOption::opus, 96, LoudnessOption::web},
        {AudioFormatOption::oggVorbis, 320, LoudnessOption::musicHighEnergy},
        {AudioFormatOption::oggVorbis, 320, LoudnessOption::web},
    };
    for (const auto& material : materials) {
        const auto source = dir_ / "material.wav";
        writeFloatWav(source, 48000, 2, material.samples);
        for (const auto& d : deliveries) {
            PlanInputs in;
            in.audioFormat = d.format;
            in.bitrate = d.kbps;
            in.loudness = makeLoudnessTarget({d.loudness, "", "", false}, false);
            const auto exportPlan = *PlanBuilding::audioConversionPlan(in, AACEncoderCapabilities::sampleRateRanges());
            ASSERT_TRUE(exportPlan.loudness && exportPlan.loudness->truePeakCeiling);
            const double ceiling = *exportPlan.loudness->truePeakCeiling;
            const double target = exportPlan.loudness->lufs;
            SCOPED_TRACE(std::string(material.name) + " to " + exportPlan.fileExtension + " at " +
                         std::to_string(d.kbps) + " kbit/s, " + std::to_string(target) + " LUFS");
            const auto decoded =
                exportUnderCeiling(exportParameters(source, "delivery." + exportPlan.fileExtension, exportPlan), ceiling);
            EXPECT_LE(decoded.integratedLUFS, target + 0.05) << "never raised past the target";
            if (d.format != AudioFormatOption::opus) continue;
            if (std::fabs(decoded.integratedLUFS - target) > 0.05) {
                EXPECT_GE(decoded.truePeakDBTP, ceiling - 0.1)
                    << decoded.integratedLUFS << " LUFS; " << ::testing::PrintToString(notes_);
            }
            // The first encoding's the only one: the level changed in its header alone.
            EXPECT_EQ(notesOf(notes_, "hint.job.lossyPeakShort"), 0) << ::testing::PrintToString(notes_);
        }
    }
}

// An Opus delivery brought to its level by its header's gain states exactly
// what the file decodes to, level and true peak to the last bit, on the
// limited road, where the plain gain's file is delivered in its stead and by
// a plain gain: the copies at another gain are measured from the first
// encoding's decode, as their decoder scales it.
TEST_F(AudioExportTest, AnOpusDeliveryAtItsHeadersGainStatesExactlyWhatItDecodesTo) {
    struct Case {
        const char* name;
        std::vector<float> samples;
        LoudnessOption loudness;
    };
    const Case cases[] = {
        {"programme, limited", testing::hostileSignal(testing::Hostile::musicMix, 2, 48000, 3.0, 91),
         LoudnessOption::musicHighEnergy},
        {"six 10 ms hits over -40 dBFS pink noise, limited", testing::hitsOverPinkNoise(48000, 8, 6, 0.01, -40, -3),
         LoudnessOption::musicHighEnergy},
        {"transients, plain gain", testing::snareHits(48000, 3.0, 0.005), LoudnessOption::web},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        writeFloatWav(dir_ / "material.wav", 48000, 2, c.samples);
        PlanInputs in;
        in.audioFormat = AudioFormatOption::opus;
        in.loudness = makeLoudnessTarget({c.loudness, "", "", false}, false);
        const auto opusPlan = *PlanBuilding::audioConversionPlan(in, AACEncoderCapabilities::sampleRateRanges());
        outcomes_.clear();
        auto p = exportParameters(dir_ / "material.wav", "delivery.opus", opusPlan);
        AE::exportAudio(p);
        ASSERT_EQ(outcomes_.size(), 1u);
        ASSERT_NE(AE::opusOutputGain(p.destination).value_or(0), 0) << "delivered at the first encoding's own gain";
        const auto decoded = AE::measureDecoded(p.destination);
        ASSERT_TRUE(outcomes_[0].projectedLevel && outcomes_[0].deliveredTruePeakDBTP);
        EXPECT_EQ(*outcomes_[0].projectedLevel, decoded.integratedLUFS);
        EXPECT_EQ(*outcomes_[0].deliveredTruePeakDBTP, decoded.truePeakDBTP);
        EXPECT_LE(decoded.truePeakDBTP, *opusPlan.loudness->truePeakCeiling);
    }
}

// A lossy delivery that comes out of its encoder past its target is lowered
// to it, as one short of it is raised, whatever the codec: Vorbis took square
// waves 0.07 LU past in one encoding, MP3 at 96 kbit/s band-limited noise 0.1
// past in two.
TEST_F(AudioExportTest, ALossyDeliveryPastItsTargetIsLoweredToIt) {
    struct Case {
        testing::Hostile material;
        AudioFormatOption format;
        std::int64_t kbps;
    };
    for (const auto& c : {Case{testing::Hostile::squareWaves, AudioFormatOption::oggVorbis, 320},
                          Case{testing::Hostile::bandLimitedNoise, AudioFormatOption::mp3, 96}}) {
        const auto source = dir_ / "material.wav";
        writeFloatWav(source, 48000, 2, testing::hostileSignal(c.material, 2, 48000, 3.0, 91));
        PlanInputs in;
        in.audioFormat = c.format;
        in.bitrate = c.kbps;
        in.loudness = makeLoudnessTarget({LoudnessOption::web, "", "", false}, false);
        const auto exportPlan = *PlanBuilding::audioConversionPlan(in, AACEncoderCapabilities::sampleRateRanges());
        SCOPED_TRACE(testing::hostileName(c.material) + " to " + exportPlan.fileExtension);
        const auto decoded = exportUnderCeiling(exportParameters(source, "web." + exportPlan.fileExtension, exportPlan),
                                                *exportPlan.loudness->truePeakCeiling);
        EXPECT_NEAR(decoded.integratedLUFS, exportPlan.loudness->lufs, 0.05);
        ASSERT_EQ(outcomes_.size(), 1u);
        ASSERT_TRUE(outcomes_[0].projectedLevel);
        EXPECT_NEAR(*outcomes_[0].projectedLevel, decoded.integratedLUFS, 0.005) << "the level stated is the file's";
    }
}

// A delivery that fills its volume says which volume is full, in our own
// words, whatever writer hit it: also where the removed partial file gave more
// room back than a nearly full volume has. A full volume under the temporary
// folder is named as that.
TEST_F(AudioExportTest, AFullDiskIsNamed) {
    struct Case {
        AudioFormatOption format;
        const char* size;
        double seconds;
    };
    for (const auto& c : {Case{AudioFormatOption::wav, "256k", 4}, Case{AudioFormatOption::flac, "256k", 4},
                          Case{AudioFormatOption::m4a, "64k", 4}, Case{AudioFormatOption::wav, "3m", 12}}) {
        auto mount = testing::ScratchMount::make(dir_ / "small", c.size);
        if (!mount) GTEST_SKIP() << "no scratch volume can be mounted here";
        const auto source = dir_ / "long.wav";
        writeFloatWav(source, 48000, 2, programme(std::int64_t(48000 * c.seconds)));
        auto exportPlan = plan(c.format, LoudnessOption::off, BitDepthOption::b24);
        SCOPED_TRACE(exportPlan.fileExtension + std::string(" on ") + c.size);
        auto p = exportParameters(source, "out.wav", exportPlan);
        p.destination = mount->path() / "out.wav";
        try {
            AE::exportAudio(p);
            ADD_FAILURE() << "a delivery larger than its disk";
        } catch (const AudioExportError& e) {
            EXPECT_EQ(e.failedText(), localizedFormat("error.volumeFull.output",
                                                      {std::string("out.wav"), std::filesystem::canonical(mount->path()).string()}));
        }
        std::filesystem::remove(p.destination);
    }
    EXPECT_EQ(fullVolumeText(dir_ / "long.wav"), std::nullopt) << "a disk with room";

    const auto scratch = TarvelloTemporaryWorkspace::directory() / "full-volume";
    auto temporary = testing::ScratchMount::make(scratch, "64k");
    ASSERT_TRUE(temporary);
    ASSERT_TRUE(temporary->fill());
    EXPECT_EQ(fullVolumeText(scratch / "work.wav"),
              localizedFormat("error.volumeFull.temporary",
                              {std::filesystem::weakly_canonical(TarvelloTemporaryWorkspace::directory()).string(),
                               std::filesystem::canonical(scratch).string()}));
    temporary.reset();
    std::filesystem::remove_all(scratch);
}

// A delivery whose packets fill the temporary folder's volume, with room to
// spare on its destination's, names that volume, although the room is back
// once the packets are gone.
TEST_F(AudioExportTest, AFullTemporaryFolderIsNamed) {
    const auto temporary = TarvelloTemporaryWorkspace::directory();
    const auto source = dir_ / "long.wav";
    writeFloatWav(source, 48000, 2, programme(48000 * 60));
    PlanInputs in;
    in.audioFormat = AudioFormatOption::m4a;
    in.bitrate = 320;
    const auto p = exportParameters(source, "out.m4a",
                                    *PlanBuilding::audioConversionPlan(in, AACEncoderCapabilities::sampleRateRanges()));
    // Over the folder for this export alone: what it held shows again once it goes.
    auto full = testing::ScratchMount::make(temporary, "1536k");
    if (!full) GTEST_SKIP() << "no scratch volume can be mounted here";
    // More than a nearly full volume has left, less than the 2.4 MB of packets.
    std::ofstream(temporary / "filler", std::ios::binary) << std::string(448 << 10, 'f');
    try {
        AE::exportAudio(p);
        ADD_FAILURE() << "a delivery whose temporary folder is full";
    } catch (const AudioExportError& e) {
        EXPECT_EQ(e.failedText(),
                  localizedFormat("error.volumeFull.temporary", {std::filesystem::weakly_canonical(temporary).string(),
                                                                 std::filesystem::canonical(temporary).string()}));
    }
    full.reset();
    EXPECT_FALSE(std::filesystem::exists(p.destination));
}

// A movie box that cannot grow when its edits are rewritten tells the failed
// write's own errno, whatever an earlier call left behind, and hands it on
// for the writer to say which volume is full.
TEST_F(AudioExportTest, AMovieBoxRewriteThatCannotGrowTellsItsWritesError) {
    const auto source = dir_ / "short.wav";
    writeFloatWav(source, 48000, 2, programme(48000));
    const auto p = exportParameters(source, "short.m4a", plan(AudioFormatOption::m4a));
    AE::exportAudio(p);
    UniqueFd file(::open(p.destination.c_str(), O_RDWR | O_CLOEXEC));
    ASSERT_TRUE(file.valid());
    // An empty stretch before the sound: the edit list grows by an entry.
    const TrackEdit edit{1, 48000, 4800, 1024, 48000};
    struct rlimit saved {};
    ::getrlimit(RLIMIT_FSIZE, &saved);
    struct rlimit atItsSize = saved;
    atItsSize.rlim_cur = rlim_t(std::filesystem::file_size(p.destination));
    const auto previous = std::signal(SIGXFSZ, SIG_IGN);
    ::setrlimit(RLIMIT_FSIZE, &atItsSize);
    errno = ENOSPC;
    int refused = 0;
    const auto failure = rewriteTrackEdits(file.get(), {edit}, &refused);
    ::setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, previous);
    EXPECT_EQ(refused, EFBIG);
    EXPECT_EQ(failure, std::system_category().message(EFBIG));
}

// The writer's errno decides where it is known, whatever room the volume has
// by the time the text is made: ENOSPC full, EDQUOT a used-up quota, any
// other error not a full volume at all.
TEST_F(AudioExportTest, TheWritersErrnoSaysWhetherTheVolumeIsFull) {
    const auto file = dir_ / "deep" / "out.wav";
    const std::string volume = volumeRootOf(dir_.path()).string();
    EXPECT_EQ(fullVolumeText(file, ENOSPC), localizedFormat("error.volumeFull.output", {std::string("out.wav"), volume}));
    EXPECT_EQ(fullVolumeText(file, EDQUOT), localizedFormat("error.volumeFull.quota", {std::string("out.wav"), volume}));
    EXPECT_EQ(fullVolumeText(file, EIO), std::nullopt);
    EXPECT_EQ(fullVolumeText(file), std::nullopt);
    EXPECT_EQ(failedWriteOf(FileOperationError(FileOperationError::Code::fileWriteOutOfSpace, file, EDQUOT))->posixError,
              EDQUOT);
    EXPECT_FALSE(failedWriteOf(AudioExportError::failed("no write")));
}

// The default M4A bit rate, chosen for stereo at 44.1 and 48 kHz, is taken
// down to the AAC encoder's highest for a source that takes less (mono, or
// stereo at a low rate): the delivery is written at its target, and its name
// states the bit rate it was written at.
TEST_F(AudioExportTest, TheDefaultM4ABitRateIsTakenDownToWhatTheEncoderTakes) {
    struct Source {
        const char* name;
        int rate, channels;
    };
    for (const Source& c : {Source{"mono48.wav", 48000, 1}, Source{"stereo8.wav", 8000, 2},
                            Source{"stereo22.wav", 22050, 2}}) {
        SCOPED_TRACE(c.name);
        const auto source = dir_ / c.name;
        writeFloatWav(source, c.rate, c.channels, sineProgramme(3 * c.rate, c.channels, c.rate, -30, 110));
        auto p = exportParameters(source, "out.m4a", plan(AudioFormatOption::m4a, LoudnessOption::euBroadcast));
        ASSERT_EQ(p.plan.codec.bitrateKbps, 320);
        const auto configuration = AACEncoderCapabilities::configuration(c.rate);
        const auto most = AACEncoderCapabilities::maximumBitrateKbps(configuration.profile, c.channels,
                                                                     configuration.sampleRate);
        ASSERT_TRUE(most);
        ASSERT_LT(*most, 320);
        AE::exportAudio(p);
        const auto probe = probeMedia(p.destination);
        EXPECT_LE(std::stoll(streamField(probe, "audio", 0, "bit_rate")), *most * 1000 + 1000);
        const auto measured = ffmpegLoudness(p.destination);
        ASSERT_TRUE(measured);
        EXPECT_NEAR(measured->integratedLUFS, -23, 0.15);
        auto named = p.plan;
        named.suffixParts = {"320kbit"};
        EXPECT_EQ(AE::planWithEffectiveBitrate(named, source, std::nullopt).suffixParts,
                  std::vector<std::string>{std::to_string(*most) + "kbit"});
        std::filesystem::remove(p.destination);
    }
}

TEST_F(AudioExportTest, NonFiniteSamplesAreRepairedWithOneNote) {
    auto samples = programme(48000 * 3);
    samples[100] = std::numeric_limits<float>::quiet_NaN();
    samples[2001] = std::numeric_limits<float>::infinity();
    samples[90001] = -std::numeric_limits<float>::infinity();
    const auto source = dir_ / "broken.wav";
    writeFloatWav(source, 48000, 2, samples);
    const std::string note = localizedFormat("hint.job.nonFiniteSamplesReplaced", {std::int64_t(3)});

    auto p = exportParameters(source, "repaired.wav", plan(AudioFormatOption::wav, LoudnessOption::off,
                                                           BitDepthOption::b24));
    AE::exportAudio(p);
    EXPECT_EQ(notes_, std::vector<std::string>{note});
    const auto written = decodeWithFFmpeg(p.destination);
    EXPECT_NEAR(written[100], 0.0f, 1e-6);
    EXPECT_TRUE(std::all_of(written.begin(), written.end(), [](float x) { return std::isfinite(x); }));

    // An active insert chain hears them as silence too: the delivery is the
    // same, with the one note.
    notes_.clear();
    auto throughInserts = exportParameters(source, "inserts.wav", p.plan);
    throughInserts.applyInserts = true;
    throughInserts.preRenderInserts = AE::insertsPreRenderStep(exportChain());
    AE::exportAudio(throughInserts);
    EXPECT_EQ(renders_, 1);
    EXPECT_EQ(notes_, std::vector<std::string>{note});
    // Rendered, the delivery is dithered anew: equal within two steps at 24 bits.
    const auto rendered = decodeWithFFmpeg(throughInserts.destination);
    ASSERT_EQ(rendered.size(), written.size());
    for (std::size_t i = 0; i < written.size(); ++i) ASSERT_NEAR(rendered[i], written[i], 2.5e-7) << i;
    for (std::size_t at : {100, 2001, 90001}) EXPECT_NEAR(rendered[at], 0.0f, 2.5e-7) << at;

    // Telephony reads them as silence too, where an infinity was a click at full scale.
    notes_.clear();
    auto phone = exportParameters(source, "phone.wav", plan(AudioFormatOption::g711uLaw, LoudnessOption::off));
    AE::exportAudio(phone);
    EXPECT_EQ(notesOf(notes_, "hint.job.nonFiniteSamplesReplaced"), 1) << ::testing::PrintToString(notes_);
    const auto heard = decodeWithFFmpeg(phone.destination);
    ASSERT_FALSE(heard.empty());
    float sourcePeak = 0, heardPeak = 0;
    for (float x : samples) sourcePeak = std::isfinite(x) ? std::max(sourcePeak, std::fabs(x)) : sourcePeak;
    for (float x : heard) heardPeak = std::max(heardPeak, std::fabs(x));
    // Two channels mixed at 1/sqrt(2) each reach at most sqrt(2) times the source's peak.
    EXPECT_LT(heardPeak, 1.5f * sourcePeak);

    // With a target, on every road, the repaired samples hold no level and no
    // peak: the infinities are silence, not full-scale clicks over the
    // ceiling, and the delivery meets its target under its ceiling, as
    // libebur128 reads the written file.
    struct Road {
        AudioFormatOption format;
        LoudnessOption target;
        const char* out;
        double within;  // the limited target is met within the gain budget's tolerance
    };
    for (const Road& road : {Road{AudioFormatOption::wav, LoudnessOption::euBroadcast, "at-target.wav", 0.1},
                             Road{AudioFormatOption::wav, LoudnessOption::musicHighEnergy, "limited.wav", 0.3},
                             Road{AudioFormatOption::m4a, LoudnessOption::euBroadcast, "at-target.m4a", 0.1}}) {
        const auto targetPlan = plan(road.format, road.target);
        SCOPED_TRACE(road.out);
        notes_.clear();
        outcomes_.clear();
        auto atTarget = exportParameters(source, road.out, targetPlan);
        AE::exportAudio(atTarget);
        EXPECT_EQ(notesOf(notes_, "hint.job.nonFiniteSamplesReplaced"), 1) << ::testing::PrintToString(notes_);
        ASSERT_EQ(outcomes_.size(), 1u);
        EXPECT_NEAR(outcomes_[0].measuredLevel, -30.6, 0.5);
        const auto written = decodeWithFFmpeg(atTarget.destination);
        const auto reference = referenceLoudness(written, 2, 48000);
        EXPECT_NEAR(reference.integratedLUFS, targetPlan.loudness->lufs, road.within);
        EXPECT_LE(idealPeakDB(written, 2, 32), effectiveCeiling(*targetPlan.loudness) + 0.01);
    }

    // NaN alone is silence to the measurement: the target is met.
    auto onlyNaN = programme(48000 * 3);
    onlyNaN[100] = std::numeric_limits<float>::quiet_NaN();
    writeFloatWav(source, 48000, 2, onlyNaN);
    notes_.clear();
    auto nanOnly = exportParameters(source, "nan-only.wav", plan(AudioFormatOption::wav, LoudnessOption::musicHighEnergy));
    AE::exportAudio(nanOnly);
    EXPECT_EQ(notes_, std::vector<std::string>{localizedFormat("hint.job.nonFiniteSamplesReplaced", {std::int64_t(1)})});
    const auto nanMeasured = measureWithFFmpeg(nanOnly.destination);
    ASSERT_TRUE(nanMeasured);
    EXPECT_NEAR(nanMeasured->integratedLUFS, -9, 0.3);
    EXPECT_LE(nanMeasured->truePeakDBTP, -0.2);

    // Silence with a NaN in it stays silence: no gain, no limiter, one note.
    std::vector<float> hush(48000 * 2, 0.0f);
    hush[4801] = std::numeric_limits<float>::quiet_NaN();
    const auto silent = dir_ / "hush.wav";
    writeFloatWav(silent, 48000, 2, hush);
    notes_.clear();
    outcomes_.clear();
    auto quiet = exportParameters(silent, "hush-out.wav", plan(AudioFormatOption::wav, LoudnessOption::musicHighEnergy));
    AE::exportAudio(quiet);
    EXPECT_EQ(notes_, std::vector<std::string>{localizedFormat("hint.job.nonFiniteSamplesReplaced", {std::int64_t(1)})});
    ASSERT_EQ(outcomes_.size(), 1u);
    EXPECT_EQ(outcomes_[0].appliedGainDB, 0);
    const auto still = decodeWithFFmpeg(quiet.destination);
    EXPECT_EQ(still.size(), hush.size());
    EXPECT_TRUE(std::all_of(still.begin(), still.end(), [](float x) { return x == 0.0f; }));
}

// A limited target never delivers quieter than a plain gain under the same
// ceiling would: on sparse material (a few loud hits over a quiet bed) the
// limiter squashes the hits that carry the gated loudness while the gain lifts
// the bed into the relative gate, and the search ended far under what the
// source peaked to; on dense material the limiter still delivers well over
// the plain gain. The file, as libebur128 reads it, holds the level stated.
TEST_F(AudioExportTest, ALimitedDeliveryIsNeverQuieterThanAPlainGainUnderItsCeiling) {
    struct Material {
        const char* name;
        std::vector<float> samples;
        bool dense;
    };
    const Material materials[] = {
        {"four hits over a -36 dBFS bed", hitsOverABed(48000, 10, 4, 0.05, -36, -9), false},
        {"three 20 ms bursts over a -32 dBFS bed", hitsOverABed(48000, 6, 3, 0.02, -32, -3), false},
        {"pink noise", [] {
             auto x = hostileSignal(Hostile::pinkNoise, 2, 48000, 4.0, 41);
             for (auto& v : x) v *= 0.1f;
             return x;
         }(), true},
    };
    const auto target = plan(AudioFormatOption::wav, LoudnessOption::musicHighEnergy, BitDepthOption::b24);
    const double ceiling = effectiveCeiling(*target.loudness);
    for (const auto& material : materials) {
        SCOPED_TRACE(material.name);
        const auto source = dir_ / "hits.wav";
        writeFloatWav(source, 48000, 2, material.samples);
        const auto before = referenceLoudness(material.samples, 2, 48000);
        const double plainLevel =
            before.integratedLUFS + std::min(target.loudness->lufs - before.integratedLUFS,
                                             ceiling - idealPeakDB(material.samples, 2, 32));
        outcomes_.clear();
        auto p = exportParameters(source, "limited.wav", target);
        AE::exportAudio(p);
        const auto written = decodeWithFFmpeg(p.destination);
        const double level = referenceLoudness(written, 2, 48000).integratedLUFS;
        EXPECT_GE(level, plainLevel - 0.05);
        EXPECT_LE(level, target.loudness->lufs + LoudnessAnalyzer::loudnessToleranceDB);
        // Dense sound is the limiter's: it delivers well over the plain gain.
        if (material.dense) { EXPECT_GT(level, plainLevel + 1); }
        EXPECT_LE(idealPeakDB(written, 2, 32), ceiling + 0.01);
        ASSERT_EQ(outcomes_.size(), 1u);
        // Sparse sound takes the plain gain, which the limiter never touches:
        // the delivery is the source at that one gain, to within the dither.
        if (!material.dense) {
            ASSERT_EQ(written.size(), material.samples.size());
            const float gain = float(std::pow(10.0, outcomes_[0].appliedGainDB / 20));
            float largest = 0;
            for (std::size_t i = 0; i < written.size(); ++i)
                largest = std::max(largest, std::fabs(written[i] - material.samples[i] * gain));
            EXPECT_LT(largest, 8.0f / 8388608) << "the limiter acted on the plain gain's delivery";
        }
        ASSERT_TRUE(outcomes_[0].projectedLevel);
        EXPECT_NEAR(*outcomes_[0].projectedLevel, level, 0.05);
    }
}

// A WAV that holds not one frame, a header alone that states a second or a
// header that states none, is refused the one way on every road, with a
// target and without, and no note speaks of sound it delivered.
TEST_F(AudioExportTest, AWavHoldingNoFrameIsRefusedOneWay) {
    writeSineWav(dir_ / "whole.wav", 48000, 2, 48000, -20, 440);
    truncateCopy(dir_ / "whole.wav", dir_ / "header.wav", 44);
    writeBytes(dir_ / "empty.wav", wavFile({riffChunk("fmt ", fmtBody(1, 2, 48000, 16)), riffChunk("data", {})}));
    for (const char* name : {"header.wav", "empty.wav"})
        for (const auto format : {AudioFormatOption::wav, AudioFormatOption::mp3})
            for (const auto loudness : {LoudnessOption::off, LoudnessOption::euBroadcast}) {
                SCOPED_TRACE(std::string(name) + " " + std::string(rawValue(format)) + " " +
                             std::string(rawValue(loudness)));
                notes_.clear();
                auto p = exportParameters(dir_ / name, format == AudioFormatOption::wav ? "out.wav" : "out.mp3",
                                          plan(format, loudness));
                try {
                    AE::exportAudio(p);
                    ADD_FAILURE() << "delivered";
                } catch (const AudioExportError& e) {
                    EXPECT_TRUE(isTextOf(e.failedText(), "error.media.noSamples")) << e.failedText();
                }
                EXPECT_FALSE(std::filesystem::exists(p.destination));
                EXPECT_EQ(notesOf(notes_, "hint.job.sourceShorterThanHeader"), 0) << ::testing::PrintToString(notes_);
            }
}

// On sparse programmes (a few short hits over a quiet bed) the limited road
// states the level its written file holds and never lands more than 0.1 LU
// under what a plain gain under the same ceiling delivers, as 24-bit WAV.
TEST_F(AudioExportTest, ASparseLimitedDeliveryStatesItsFileAndHoldsThePlainGain) {
    deliverSparseSweep({{AudioFormatOption::wav, "limited.wav", 1, 0}});
}

// The same on the lossy roads, a share of the sweep each and six 10-ms hits
// over pink noise: the limiter squashed the hits and the codecs' peaks on what
// it let out held MP3 and M4A files up to 1.5 LU under the plain gain, Opus
// 0.65; where the limited file ends short, the plain gain's is delivered.
TEST_F(AudioExportTest, ASparseLimitedLossyDeliveryStatesItsFileAndHoldsThePlainGain) {
    deliverSparseSweep({{AudioFormatOption::mp3, "limited.mp3", 16, 1},
                        {AudioFormatOption::opus, "limited.opus", 16, 10},
                        {AudioFormatOption::m4a, "limited.m4a", 16, 11},
                        {AudioFormatOption::oggVorbis, "limited.ogg", 24, 4}});
}

// A limited lossy delivery writes the plain gain's file beside its own: the
// plain one published (sparse hits) or the limited one (a tone at its
// target), the folder holds the delivery alone; on a stop during both
// writings no working file of either is left.
TEST_F(AudioExportTest, ALimitedLossyDeliveryBesideThePlainGainLeavesNoOtherFile) {
    writeFloatWav(dir_ / "sparse.wav", 48000, 2, hitsOverPinkNoise(48000, 8, 6, 0.01, -40, -3));
    writeFloatWav(dir_ / "tone.wav", 48000, 2, sineProgramme(48000 * 8, 2, 48000, -10));
    writeFloatWav(dir_ / "long.wav", 48000, 2, hitsOverPinkNoise(48000, 30, 6, 0.01, -40, -3));
    const auto names = [this] {
        std::set<std::string> found;
        for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) found.insert(entry.path().filename().string());
        return found;
    };
    const std::set<std::string> sources = names();
    const auto limited = [](AudioFormatOption format) { return plan(format, LoudnessOption::musicHighEnergy); };
    for (const auto format : {AudioFormatOption::mp3, AudioFormatOption::opus, AudioFormatOption::m4a}) {
        const std::string extension = limited(format).fileExtension;
        for (const char* source : {"sparse.wav", "tone.wav"}) {
            SCOPED_TRACE(std::string(source) + " as " + extension);
            outcomes_.clear();
            const std::string out = std::string("out-") + source + "." + extension;
            AE::exportAudio(exportParameters(dir_ / source, out, limited(format)));
            auto expected = sources;
            expected.insert(out);
            EXPECT_EQ(names(), expected);
            ASSERT_EQ(outcomes_.size(), 1u);
            std::filesystem::remove(dir_ / out);
        }
        SCOPED_TRACE("stopped as " + extension);
        std::stop_source stop;
        auto p = exportParameters(dir_ / "long.wav", "stopped." + extension, limited(format));
        p.stop = stop.get_token();
        // Past the measurement, while the limited file is written.
        p.progress = [&](double f) {
            if (f >= 0.5) stop.request_stop();
        };
        const auto started = std::chrono::steady_clock::now();
        EXPECT_ANY_THROW(AE::exportAudio(p));
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(60));
        // The destination is the caller's to take away; nothing beside it is left.
        std::error_code ignored;
        std::filesystem::remove(p.destination, ignored);
        EXPECT_EQ(names(), sources);
        EXPECT_TRUE(temporaryNames().empty());
    }
}

// Samples of a surround source that are no number or infinite are silence on
// every road, as a stereo source's are: the fold takes them so, the delivery
// measures and reaches what the source holds without them, and one note
// tells how many were replaced.
TEST_F(AudioExportTest, InvalidSamplesOfASurroundSourceAreSilenceOnEveryRoad) {
    auto clean = makeChannels(48000 * 3, 6,
                              {[](std::int64_t i) { return float(0.2 * std::sin(2 * M_PI * 440 * double(i) / 48000)); },
                               [](std::int64_t i) { return float(0.2 * std::sin(2 * M_PI * 550 * double(i) / 48000)); },
                               [](std::int64_t i) { return float(0.1 * std::sin(2 * M_PI * 660 * double(i) / 48000)); },
                               [](std::int64_t i) { return float(0.3 * std::sin(2 * M_PI * 60 * double(i) / 48000)); },
                               [](std::int64_t i) { return float(0.1 * std::sin(2 * M_PI * 770 * double(i) / 48000)); },
                               [](std::int64_t i) { return float(0.1 * std::sin(2 * M_PI * 880 * double(i) / 48000)); }});
    auto broken = clean;
    broken[6 * 30000 + 3] = std::numeric_limits<float>::infinity();  // the LFE
    for (std::size_t k = 0; k < 10; ++k) {
        broken[6 * (1000 + 9000 * k) + 4] = std::numeric_limits<float>::quiet_NaN();  // Ls
        clean[6 * (1000 + 9000 * k) + 4] = 0.0f;
    }
    clean[6 * 30000 + 3] = 0.0f;
    writeFloatWav(dir_ / "broken.wav", 48000, 6, broken, 0x3F);
    writeFloatWav(dir_ / "clean.wav", 48000, 6, clean, 0x3F);
    const std::string replaced = localizedFormat("hint.job.nonFiniteSamplesReplaced", {std::int64_t(11)});
    struct Road {
        AudioFormatOption format;
        LoudnessOption target;
        BitDepthOption depth;
    };
    for (const Road& road : {Road{AudioFormatOption::wav, LoudnessOption::euBroadcast, BitDepthOption::b24},
                             Road{AudioFormatOption::wav, LoudnessOption::musicHighEnergy, BitDepthOption::b16},
                             Road{AudioFormatOption::flac, LoudnessOption::off, BitDepthOption::source},
                             Road{AudioFormatOption::m4a, LoudnessOption::euBroadcast, BitDepthOption::source}}) {
        const auto roadPlan = plan(road.format, road.target, road.depth);
        SCOPED_TRACE(roadPlan.fileExtension + " " + std::to_string(int(road.target)));
        notes_.clear();
        auto repaired = exportParameters(dir_ / "broken.wav", "out-repaired." + roadPlan.fileExtension, roadPlan);
        AE::exportAudio(repaired);
        EXPECT_EQ(notesOf(notes_, "hint.job.nonFiniteSamplesReplaced"), 1) << ::testing::PrintToString(notes_);
        EXPECT_NE(std::find(notes_.begin(), notes_.end(), replaced), notes_.end());
        auto reference = exportParameters(dir_ / "clean.wav", "out-clean." + roadPlan.fileExtension, roadPlan);
        AE::exportAudio(reference);
        const auto written = decodeWithFFmpeg(repaired.destination);
        const auto expected = decodeWithFFmpeg(reference.destination);
        ASSERT_EQ(written.size(), expected.size());
        if (road.format != AudioFormatOption::m4a) { EXPECT_EQ(written.size(), std::size_t(2 * 48000 * 3)); }
        EXPECT_TRUE(std::all_of(written.begin(), written.end(), [](float x) { return std::isfinite(x); }));
        EXPECT_NEAR(referenceLoudness(written, 2, 48000).integratedLUFS,
                    referenceLoudness(expected, 2, 48000).integratedLUFS, 0.01);
    }
}

// Eight bits are coarse enough for their dither to be heard: digital silence
// stays digital silence in an 8-bit delivery, so the "not measurable" told of
// it is what the file holds, while sound around it is still dithered.
TEST_F(AudioExportTest, EightBitDeliveriesOfSilenceStaySilent) {
    std::vector<float> silence(48000 * 3 * 2, 0.0f);
    writeFloatWav(dir_ / "silence.wav", 48000, 2, silence);
    for (const LoudnessOption target : {LoudnessOption::euBroadcast, LoudnessOption::off}) {
        SCOPED_TRACE(int(target));
        outcomes_.clear();
        auto p = exportParameters(dir_ / "silence.wav", "silent.wav",
                                  plan(AudioFormatOption::wav, target, BitDepthOption::b8));
        AE::exportAudio(p);
        EXPECT_EQ(streamField(probeMedia(p.destination), "audio", 0, "codec_name"), "pcm_u8");
        const auto written = decodeWithFFmpeg(p.destination);
        ASSERT_EQ(written.size(), silence.size());
        EXPECT_EQ(written, silence);
        if (target == LoudnessOption::euBroadcast) {
            ASSERT_EQ(outcomes_.size(), 1u);
            EXPECT_LE(outcomes_[0].measuredLevel, -69.9);
            EXPECT_EQ(outcomes_[0].appliedGainDB, 0);
        }
    }
    // A tone that falls silent: dithered while it sounds, silent after. Far
    // under an 8-bit step, undithered, it would round to silence too.
    for (const auto& [level, fewestCodes] : {std::pair{-30.0, 4u}, std::pair{-60.0, 3u}}) {
        SCOPED_TRACE(level);
        auto toneThenSilence = sineProgramme(48000 * 2, 2, 48000, level);
        toneThenSilence.resize(2 * 48000 * 3, 0.0f);
        writeFloatWav(dir_ / "tone.wav", 48000, 2, toneThenSilence);
        auto p = exportParameters(dir_ / "tone.wav", "tone8 " + std::to_string(int(level)) + ".wav",
                                  plan(AudioFormatOption::wav, LoudnessOption::off, BitDepthOption::b8));
        AE::exportAudio(p);
        const auto written = decodeWithFFmpeg(p.destination);
        ASSERT_EQ(written.size(), toneThenSilence.size());
        EXPECT_TRUE(std::all_of(written.begin() + 2 * 48000 * 2, written.end(), [](float x) { return x == 0.0f; }));
        std::set<float> codes(written.begin(), written.begin() + 2 * 48000);
        EXPECT_GE(codes.size(), fewestCodes);
    }
}

// A float sample no sound can hold, from 1e4 (80 dB over full scale) to the
// largest float, is silence on every road, as NaN and infinities are: each
// format is delivered at the level of the programme without it, with the one
// note of how many, where MP3 aborted the program, M4A never finished and a
// target lowered the programme under dither. Up to 60 dB over full scale a
// sample is sound: it is kept, and the encoders take it.
TEST_F(AudioExportTest, SamplesNoSoundCanHoldAreSilenceInEveryFormat) {
    const std::int64_t frames = 48000 * 2;
    std::vector<float> clean(std::size_t(frames) * 2);
    for (std::int64_t i = 0; i < frames; ++i)
        for (int c = 0; c < 2; ++c)
            clean[std::size_t(2 * i + c)] = float(0.3 * std::sin(2 * M_PI * (440 + 110 * c) * double(i) / 48000));
    const std::vector<std::size_t> at{2 * 30000, 2 * 60000, 2 * 60000 + 1};
    auto silenced = clean;
    for (std::size_t i : at) silenced[i] = 0;
    writeFloatWav(dir_ / "clean.wav", 48000, 2, silenced);
    struct Road {
        AudioFormatOption format;
        LoudnessOption target;
        BitDepthOption depth;
        bool everyValue;
    };
    const std::vector<Road> roads{{AudioFormatOption::wav, LoudnessOption::euBroadcast, BitDepthOption::b24, true},
                                  {AudioFormatOption::mp3, LoudnessOption::off, BitDepthOption::source, true},
                                  {AudioFormatOption::m4a, LoudnessOption::off, BitDepthOption::source, true},
                                  {AudioFormatOption::wav, LoudnessOption::off, BitDepthOption::b32f, false},
                                  {AudioFormatOption::wav, LoudnessOption::musicHighEnergy, BitDepthOption::b24, false},
                                  {AudioFormatOption::mp3, LoudnessOption::euBroadcast, BitDepthOption::source, false},
                                  {AudioFormatOption::m4a, LoudnessOption::euBroadcast, BitDepthOption::source, false},
                                  {AudioFormatOption::opus, LoudnessOption::off, BitDepthOption::source, false},
                                  {AudioFormatOption::oggVorbis, LoudnessOption::off, BitDepthOption::source, false},
                                  {AudioFormatOption::flac, LoudnessOption::off, BitDepthOption::source, false},
                                  {AudioFormatOption::g711aLaw, LoudnessOption::off, BitDepthOption::source, false}};
    const std::string replaced = localizedFormat("hint.job.nonFiniteSamplesReplaced", {std::int64_t(3)});
    for (const Road& road : roads) {
        const auto roadPlan = plan(road.format, road.target, road.depth);
        const std::string name =
            roadPlan.fileExtension + " " + std::to_string(int(road.format)) + " " + std::to_string(int(road.target));
        outcomes_.clear();
        auto reference = exportParameters(dir_ / "clean.wav", "clean " + name + "." + roadPlan.fileExtension, roadPlan);
        AE::exportAudio(reference);
        const auto expected = decodeWithFFmpeg(reference.destination);
        const SampleReader shape(reference.destination);
        const auto levelOf = [&](const std::vector<float>& decoded) {
            return referenceLoudness(decoded, shape.channels(), shape.sampleRate()).integratedLUFS;
        };
        const double expectedLevel = levelOf(expected);
        const auto measured = outcomes_.empty() ? std::nullopt : std::optional(outcomes_[0].measuredLevel);
        for (const float value : {1e4f, -1e10f, 1e20f, 1e30f, -3e38f}) {
            if (!road.everyValue && value != 1e30f) continue;
            SCOPED_TRACE(name + " with " + std::to_string(value));
            auto broken = clean;
            for (std::size_t i : at) broken[i] = value;
            writeFloatWav(dir_ / "broken.wav", 48000, 2, broken);
            notes_.clear();
            outcomes_.clear();
            auto p = exportParameters(dir_ / "broken.wav", "broken " + name + "." + roadPlan.fileExtension, roadPlan);
            AE::exportAudio(p);
            EXPECT_EQ(notesOf(notes_, "hint.job.nonFiniteSamplesReplaced"), 1) << ::testing::PrintToString(notes_);
            EXPECT_NE(std::find(notes_.begin(), notes_.end(), replaced), notes_.end());
            if (measured) {
                ASSERT_EQ(outcomes_.size(), 1u);
                EXPECT_NEAR(outcomes_[0].measuredLevel, *measured, 0.01);
            }
            const auto written = decodeWithFFmpeg(p.destination);
            ASSERT_EQ(written.size(), expected.size());
            EXPECT_TRUE(std::all_of(written.begin(), written.end(), [](float x) { return std::fabs(x) < 2; }));
            EXPECT_NEAR(levelOf(written), expectedLevel, 0.05);
        }
    }

    // Loud, but sound: 60 dB over full scale is kept and told as such.
    auto loud = clean;
    for (std::size_t i : at) loud[i] = -1000.0f;
    writeFloatWav(dir_ / "loud.wav", 48000, 2, loud);
    for (const auto format : {AudioFormatOption::wav, AudioFormatOption::mp3, AudioFormatOption::m4a}) {
        const auto roadPlan = plan(format, LoudnessOption::off, format == AudioFormatOption::wav ? BitDepthOption::b32f
                                                                                                 : BitDepthOption::source);
        SCOPED_TRACE(roadPlan.fileExtension);
        notes_.clear();
        auto p = exportParameters(dir_ / "loud.wav", "loud." + roadPlan.fileExtension, roadPlan);
        AE::exportAudio(p);
        EXPECT_EQ(notesOf(notes_, "hint.job.nonFiniteSamplesReplaced"), 0) << ::testing::PrintToString(notes_);
        const auto written = decodeWithFFmpeg(p.destination);
        EXPECT_TRUE(std::all_of(written.begin(), written.end(), [](float x) { return std::isfinite(x); }));
        if (format == AudioFormatOption::wav) {
            EXPECT_EQ(written, loud);
        } else {
            EXPECT_GT(std::fabs(*std::max_element(written.begin(), written.end(),
                                                  [](float a, float b) { return std::fabs(a) < std::fabs(b); })),
                      10.0f);
        }
    }
}

// Samples that hold no sound are silenced at the source's rate, before the
// rate converter: the note counts the source's and the delivery at every
// output rate is the one of the source with them silent, where each became
// 35-136 ms of silence and the note counted thousands.
TEST_F(AudioExportTest, SamplesThatHoldNoSoundAreSilencedBeforeTheRateConverter) {
    struct Road {
        int sourceRate;
        AudioFormatOption format;
        SampleRateOption rate;
        BitDepthOption depth;
    };
    for (const Road& road : {Road{48000, AudioFormatOption::wav, SampleRateOption::r441, BitDepthOption::b32f},
                             Road{48000, AudioFormatOption::wav, SampleRateOption::r96, BitDepthOption::b24},
                             Road{44100, AudioFormatOption::wav, SampleRateOption::r48, BitDepthOption::b16},
                             Road{96000, AudioFormatOption::mp3, SampleRateOption::source, BitDepthOption::source},
                             Road{44100, AudioFormatOption::opus, SampleRateOption::source, BitDepthOption::source},
                             Road{48000, AudioFormatOption::m4a, SampleRateOption::r441, BitDepthOption::source}}) {
        const auto roadPlan = plan(road.format, LoudnessOption::off, road.depth, road.rate);
        SCOPED_TRACE(roadPlan.fileExtension + " from " + std::to_string(road.sourceRate));
        const std::int64_t frames = road.sourceRate * 2;
        auto clean = sineProgramme(frames, 2, road.sourceRate, -12);
        auto broken = clean;
        const auto nan = std::numeric_limits<float>::quiet_NaN();
        const auto inf = std::numeric_limits<float>::infinity();
        broken[0] = nan;
        broken[std::size_t(2 * frames - 1)] = inf;
        broken[std::size_t(2 * frames - 2)] = -inf;
        // A run of 4.2 ms in the left channel and a word of 1e20 in the right.
        const std::int64_t run = road.sourceRate * 42 / 10000;
        for (std::int64_t f = frames / 2; f < frames / 2 + run; ++f) broken[std::size_t(2 * f)] = nan;
        broken[std::size_t(2 * (frames / 3) + 1)] = 1e20f;
        for (std::size_t i = 0; i < broken.size(); ++i)
            if (!std::isfinite(broken[i]) || std::fabs(broken[i]) > 1e4f) clean[i] = 0;
        writeFloatWav(dir_ / "clean.wav", road.sourceRate, 2, clean);
        writeFloatWav(dir_ / "broken.wav", road.sourceRate, 2, broken);
        notes_.clear();
        auto reference = exportParameters(dir_ / "clean.wav", "clean." + roadPlan.fileExtension, roadPlan);
        AE::exportAudio(reference);
        auto p = exportParameters(dir_ / "broken.wav", "broken." + roadPlan.fileExtension, roadPlan);
        AE::exportAudio(p);
        EXPECT_EQ(notesOf(notes_, "hint.job.nonFiniteSamplesReplaced"), 1) << ::testing::PrintToString(notes_);
        EXPECT_NE(std::find(notes_.begin(), notes_.end(),
                            localizedFormat("hint.job.nonFiniteSamplesReplaced", {std::int64_t(run + 4)})),
                  notes_.end())
            << ::testing::PrintToString(notes_);
        const auto written = decodeWithFFmpeg(p.destination);
        const auto expected = decodeWithFFmpeg(reference.destination);
        ASSERT_EQ(written.size(), expected.size());
        if (road.format == AudioFormatOption::wav) {
            // Within the dither's own step: nothing went silent around them.
            float apart = 0;
            for (std::size_t i = 0; i < written.size(); ++i) apart = std::max(apart, std::fabs(written[i] - expected[i]));
            EXPECT_LT(apart, 1e-3f);
        } else {
            const int rate = SampleReader(p.destination).sampleRate();
            EXPECT_NEAR(referenceLoudness(written, 2, rate).integratedLUFS,
                        referenceLoudness(expected, 2, rate).integratedLUFS, 0.02);
        }
    }
}

// A float file whose samples were written in the other byte order reads as
// words that are mostly far beyond full scale or no number: it is refused at
// the drop and on every road naming why, where with loudness off the lossy
// roads delivered its remaining words as loud noise (MP3 +41 LUFS); WAV of 32
// and 64 bits, AIFF-C, Wave64, RF64 and CAF alike (the 64-bit WAV, Wave64,
// RF64 and CAF were delivered so). Float files as ffmpeg, sox and libsndfile
// write them, hot, silent, denormal or with one word of 1e30, are refused nowhere.
TEST_F(AudioExportTest, AFloatFileInTheOtherByteOrderIsRefusedAndNoSoundFileIs) {
    auto tone = sineProgramme(48000 * 2, 2, 48000, -10);
    for (float& x : tone) x = std::bit_cast<float>(__builtin_bswap32(std::bit_cast<std::uint32_t>(x)));
    writeFloatWav(dir_ / "swapped.wav", 48000, 2, tone);
    // ffmpeg turns the words over into an AIFF-C fl32 as they stand.
    ASSERT_TRUE(runFFmpeg({"-i", (dir_ / "swapped.wav").string(), "-c:a", "pcm_f32be", (dir_ / "swapped.aifc").string()}));
    std::vector<std::string> swapped{"swapped.wav", "swapped.aifc"};
    // ffmpeg's files of a tone of double precision, their words turned over
    // where ffmpeg put them; the decoder reads the words turned over.
    const auto wordsOf = [&](const std::filesystem::path& file, int bits) {
        const auto raw = dir_ / "words.raw";
        const std::string format = bits == 64 ? "f64le" : "f32le";
        EXPECT_TRUE(runFFmpeg({"-i", file.string(), "-c:a", "pcm_" + format, "-f", format, raw.string()}));
        std::ifstream in(raw, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    const auto source = dir_ / "tone64.wav";
    ASSERT_TRUE(runFFmpeg({"-f", "lavfi", "-i", "aevalsrc=0.3*sin(2*PI*440*t)|0.2*sin(2*PI*660*t):s=48000:d=2", "-c:a",
                           "pcm_f64le", source.string()}));
    // 64-bit words made from 32-bit ones, and 32-bit from 16-bit, keep their
    // low bytes zero: turned over, they read as subnormal numbers, delivered as silence.
    const auto source32 = dir_ / "tone32.wav", source16 = dir_ / "tone16.wav";
    ASSERT_TRUE(runFFmpeg({"-i", source.string(), "-c:a", "pcm_f32le", source32.string()}));
    ASSERT_TRUE(runFFmpeg({"-i", source.string(), "-c:a", "pcm_s16le", source16.string()}));
    for (const auto& [codec, out, extra, from] :
         {std::tuple{"pcm_f64le", "swapped.64.wav", "", source}, {"pcm_f32le", "swapped.w64", "", source},
          {"pcm_f64le", "swapped.64.w64", "", source}, {"pcm_f32le", "swapped.rf64.wav", "-rf64", source},
          {"pcm_f64le", "swapped.64.rf64.wav", "-rf64", source}, {"pcm_f32le", "swapped.caf", "", source},
          {"pcm_f64be", "swapped.64.caf", "", source}, {"pcm_f64le", "swapped.from32.64.wav", "", source32},
          {"pcm_f64le", "swapped.from32.64.w64", "", source32},
          {"pcm_f64le", "swapped.from32.64.rf64.wav", "-rf64", source32},
          {"pcm_f32le", "swapped.from16.wav", "", source16}, {"pcm_f64be", "swapped.from32.64.aifc", "", source32},
          {"pcm_f32be", "swapped.from16.aifc", "", source16}, {"pcm_f64be", "swapped.from32.64.caf", "", source32},
          {"pcm_f32be", "swapped.from16.caf", "", source16}}) {
        SCOPED_TRACE(out);
        const int bits = std::string(codec).find("64") != std::string::npos ? 64 : 32;
        const auto file = dir_ / out;
        std::vector<std::string> args{"-i", from.string(), "-c:a", codec};
        if (*extra) args.insert(args.end(), {extra, "always"});
        args.push_back(file.string());
        ASSERT_TRUE(runFFmpeg(args));
        std::string expected = wordsOf(file, bits);
        ASSERT_EQ(expected.size(), std::size_t(48000 * 2 * 2 * bits / 8));
        swapTrailingWords(file, expected.size(), bits / 8);
        for (std::size_t at = 0; at < expected.size(); at += std::size_t(bits / 8))
            std::reverse(expected.begin() + std::ptrdiff_t(at), expected.begin() + std::ptrdiff_t(at + std::size_t(bits / 8)));
        ASSERT_TRUE(wordsOf(file, bits) == expected);
        swapped.push_back(out);
    }
    for (const std::string& name : swapped) {
        SCOPED_TRACE(name);
        const auto row = MediaInspector::inspect(dir_ / name, MediaKind::audio);
        ASSERT_TRUE(row.refusal);
        EXPECT_TRUE(isTextOf(*row.refusal, "error.floatWordsHoldNoSound")) << *row.refusal;
        EXPECT_NE(row.refusal->find(name), std::string::npos) << *row.refusal;
        for (const auto& [format, target] : {std::pair{AudioFormatOption::wav, LoudnessOption::euBroadcast},
                                             std::pair{AudioFormatOption::wav, LoudnessOption::off},
                                             std::pair{AudioFormatOption::m4a, LoudnessOption::euBroadcast},
                                             std::pair{AudioFormatOption::mp3, LoudnessOption::off},
                                             std::pair{AudioFormatOption::m4a, LoudnessOption::off},
                                             std::pair{AudioFormatOption::opus, LoudnessOption::off},
                                             std::pair{AudioFormatOption::flac, LoudnessOption::off}}) {
            const auto roadPlan = plan(format, target, format == AudioFormatOption::wav ? BitDepthOption::b24
                                                                                       : BitDepthOption::source);
            SCOPED_TRACE(roadPlan.fileExtension + " " + std::to_string(int(target)));
            auto p = exportParameters(dir_ / name, "delivered." + roadPlan.fileExtension, roadPlan);
            std::filesystem::remove(p.destination);
            try {
                AE::exportAudio(p);
                ADD_FAILURE() << "delivered";
            } catch (const AudioExportError& e) {
                EXPECT_TRUE(isTextOf(e.failedText(), "error.floatWordsHoldNoSound")) << e.failedText();
            }
            EXPECT_FALSE(std::filesystem::exists(p.destination));
        }
    }

    const std::int64_t frames = 48000 * 2;
    auto hot = sineProgramme(frames, 2, 48000, 20);  // +20 dBFS
    auto spike = sineProgramme(frames, 2, 48000, -12);
    spike[std::size_t(frames)] = 1e30f;
    std::vector<float> silence(std::size_t(frames) * 2), denormals(std::size_t(frames) * 2);
    for (std::size_t i = 0; i < denormals.size(); ++i) denormals[i] = (i % 3 ? 1 : -1) * 1e-40f * float(i % 7);
    std::vector<std::filesystem::path> good;
    // Words made from shorter ones, in their own byte order.
    for (const auto& [codec, from, out] :
         {std::tuple{"pcm_f32le", source16, "from16.wav"}, {"pcm_f64le", source32, "from32.64.wav"},
          {"pcm_f64be", source32, "from32.64.caf"}, {"pcm_f32be", source16, "from16.caf"},
          {"pcm_f64be", source32, "from32.64.aifc"}, {"pcm_f32be", source16, "from16.aifc"}}) {
        good.push_back(dir_ / out);
        ASSERT_TRUE(runFFmpeg({"-i", from.string(), "-c:a", codec, good.back().string()}));
    }
    // True 64-bit denormals, which no 32-bit word holds.
    {
        const auto raw = dir_ / "denormals64.raw";
        std::ofstream out(raw, std::ios::binary);
        for (std::int64_t i = 0; i < frames * 2; ++i) {
            const double x = (i % 3 ? 1 : -1) * 4.9e-320 * double(i % 7);
            out.write(reinterpret_cast<const char*>(&x), sizeof x);
        }
        out.close();
        good.push_back(dir_ / "denormals.true64.wav");
        ASSERT_TRUE(runFFmpeg({"-f", "f64le", "-ar", "48000", "-ac", "2", "-i", raw.string(), "-c:a", "pcm_f64le",
                               good.back().string()}));
    }
    for (const auto& [name, samples] : {std::pair{"hot", hot}, std::pair{"spike", spike}, std::pair{"silence", silence},
                                        std::pair{"denormals", denormals}}) {
        const auto wav = dir_ / (std::string(name) + ".wav");
        writeFloatWav(wav, 48000, 2, samples);
        good.push_back(wav);
        for (const auto& [codec, out] : {std::pair{"pcm_f64le", ".64.wav"}, std::pair{"pcm_f32le", ".w64"},
                                         std::pair{"pcm_f32be", ".aifc"}, std::pair{"pcm_f64be", ".64.aifc"},
                                         std::pair{"pcm_f32le", ".caf"}, std::pair{"pcm_f64be", ".64.caf"}}) {
            good.push_back(dir_ / (std::string(name) + out));
            ASSERT_TRUE(runFFmpeg({"-i", wav.string(), "-c:a", codec, good.back().string()}));
        }
        for (const auto& [codec, out] : {std::pair{"pcm_f32le", ".rf64.wav"}, std::pair{"pcm_f64le", ".64.rf64.wav"}}) {
            good.push_back(dir_ / (std::string(name) + out));
            ASSERT_TRUE(runFFmpeg({"-i", wav.string(), "-c:a", codec, "-rf64", "always", good.back().string()}));
        }
        // sox's 64-bit Wave64 and CAF hold its words at the integer scale
        // (0.3 as 6.4e8), which ffmpeg and libsndfile read as such: not here.
        for (const char* out : {".sox.wav", ".sox.aifc", ".sox.w64", ".sox.caf", ".sox64.wav"}) {
            good.push_back(dir_ / (std::string(name) + out));
            const auto made = runTool({"/usr/bin/sox", "-q", wav.string(), "-e", "floating-point", "-b",
                                       std::string(out).starts_with(".sox64") ? "64" : "32", good.back().string()});
            ASSERT_EQ(made.exitCode, 0) << made.output;
        }
        // sndfile-convert refuses a source of silence alone.
        if (std::string(name) == "silence") continue;
        for (const char* depth : {"-float32", "-float64"})
            for (const char* out : {".wav", ".w64", ".rf64", ".caf"}) {
                good.push_back(dir_ / (std::string(name) + ".sndfile" + depth + out));
                const auto made = runTool({"/usr/bin/sndfile-convert", depth, wav.string(), good.back().string()});
                ASSERT_EQ(made.exitCode, 0) << made.output;
            }
    }
    for (const auto& source : good) {
        SCOPED_TRACE(source.filename().string());
        const auto row = MediaInspector::inspect(source, MediaKind::audio);
        EXPECT_FALSE(row.refusal) << *row.refusal;
    }
    for (const char* name : {"hot.wav", "spike.aifc"}) {
        SCOPED_TRACE(name);
        auto p = exportParameters(dir_ / name, std::string("good-") + name + ".mp3",
                                  plan(AudioFormatOption::mp3, LoudnessOption::off, BitDepthOption::source));
        EXPECT_NO_THROW(AE::exportAudio(p));
    }
}

// The refusals of a float file in the other byte order and of a layout
// record running past its box are told in the program's language, at the
// drop and on delivery alike: the file named, the share of words that hold
// no sound shown with its one per-cent sign, no placeholder left.
TEST_F(AudioExportTest, TheRefusalsOfWordsAndRecordsAreToldInTheProgramsLanguage) {
    const auto sources = writeRefusedSources(dir_.path());
    struct English {
        ~English() { setLanguageOverride("en"); }
    } english;
    for (const auto& [source, key] : sources.refused) {
        std::map<std::string, std::string> told;
        for (const char* language : {"en", "de"}) {
            SCOPED_TRACE(source.filename().string() + " " + language);
            setLanguageOverride(language);
            const auto row = MediaInspector::inspect(source, MediaKind::audio);
            ASSERT_TRUE(row.refusal);
            const std::string& text = *row.refusal;
            EXPECT_TRUE(isTextOf(text, key)) << text;
            EXPECT_NE(text.find(source.filename().string()), std::string::npos) << text;
            EXPECT_EQ(text.find('@'), std::string::npos) << text;
            const bool share = key == std::string("error.floatWordsHoldNoSound");
            EXPECT_EQ(std::count(text.begin(), text.end(), '%'), share ? 1 : 0) << text;
            if (share) {
                EXPECT_TRUE(std::regex_search(text, std::regex("[1-9][0-9]? %"))) << text;
            }
            auto p = exportParameters(source, "told.wav", plan(AudioFormatOption::wav, LoudnessOption::off, BitDepthOption::b24));
            try {
                AE::exportAudio(p);
                ADD_FAILURE() << "delivered";
            } catch (const AudioExportError& e) {
                EXPECT_EQ(e.failedText(), text);
            }
            told[language] = text;
        }
        EXPECT_NE(told["en"], told["de"]);
    }
}

// Near-silence an 8-bit step cannot carry is delivered as the silence it
// measures as, not as the dither's -42 LUFS of hiss told "not measurable":
// an offset with no signal, tones at -110 and -150 dBFS, denormals.
TEST_F(AudioExportTest, EightBitDeliveriesOfNearSilenceStaySilent) {
    const std::int64_t frames = 48000 * 3;
    const auto tone = [&](double levelDB) { return sineProgramme(frames, 2, 48000, levelDB); };
    std::vector<float> offset(std::size_t(frames) * 2, 0.001f);
    std::vector<float> denormals(std::size_t(frames) * 2);
    for (std::size_t i = 0; i < denormals.size(); ++i) denormals[i] = (i % 3 ? 1 : -1) * 1e-40f * float(i % 7);
    for (const auto& [name, samples] : {std::pair{"offset", offset}, std::pair{"-110 dBFS", tone(-110)},
                                        std::pair{"-150 dBFS", tone(-150)}, std::pair{"denormals", denormals}}) {
        writeFloatWav(dir_ / "near.wav", 48000, 2, samples);
        for (const LoudnessOption target : {LoudnessOption::euBroadcast, LoudnessOption::off}) {
            SCOPED_TRACE(std::string(name) + " " + std::to_string(int(target)));
            outcomes_.clear();
            auto p = exportParameters(dir_ / "near.wav", "near8.wav", plan(AudioFormatOption::wav, target, BitDepthOption::b8));
            AE::exportAudio(p);
            const auto written = decodeWithFFmpeg(p.destination);
            ASSERT_EQ(written.size(), samples.size());
            EXPECT_TRUE(std::all_of(written.begin(), written.end(), [](float x) { return x == 0.0f; }));
            if (target != LoudnessOption::off) {
                ASSERT_EQ(outcomes_.size(), 1u);
                EXPECT_LE(outcomes_[0].measuredLevel, -69.9);
            }
        }
    }
}

// A float source over full scale, written in integer samples with no target
// to lower it, is clipped there: the job says how many samples and what share
// were clipped, and how high they stood; float and a target that lowers the
// level keep them and tell nothing.
TEST_F(AudioExportTest, AFloatSourceOverFullScaleIsClippedWithANote) {
    const auto hot = sineProgramme(48000 * 2, 2, 48000, 3.0);  // +3 dBFS peaks
    std::int64_t over = 0;
    for (float x : hot) over += std::fabs(x) > 1.0f ? 1 : 0;
    ASSERT_GT(over, 0);
    writeFloatWav(dir_ / "hot.wav", 48000, 2, hot);
    struct Road {
        AudioFormatOption format;
        BitDepthOption depth;
        LoudnessOption target;
        bool clips;
    };
    for (const Road& road : {Road{AudioFormatOption::wav, BitDepthOption::b16, LoudnessOption::off, true},
                             Road{AudioFormatOption::wav, BitDepthOption::b24, LoudnessOption::off, true},
                             Road{AudioFormatOption::flac, BitDepthOption::source, LoudnessOption::off, true},
                             Road{AudioFormatOption::wav, BitDepthOption::b32f, LoudnessOption::off, false},
                             Road{AudioFormatOption::wav, BitDepthOption::b24, LoudnessOption::euBroadcast, false}}) {
        const auto roadPlan = plan(road.format, road.target, road.depth);
        SCOPED_TRACE(roadPlan.fileExtension + " " + std::to_string(int(road.depth)));
        notes_.clear();
        auto p = exportParameters(dir_ / "hot.wav", "hot-out." + roadPlan.fileExtension, roadPlan);
        AE::exportAudio(p);
        EXPECT_EQ(notesOf(notes_, "hint.job.samplesClipped"), road.clips ? 1 : 0) << ::testing::PrintToString(notes_);
        const auto written = decodeWithFFmpeg(p.destination);
        std::int64_t clipped = 0;
        for (float x : written) clipped += std::fabs(x) >= 0.9999f ? 1 : 0;
        if (road.clips) {
            EXPECT_GE(clipped, over);
            const auto note = std::find_if(notes_.begin(), notes_.end(),
                                           [](const std::string& n) { return isTextOf(n, "hint.job.samplesClipped"); });
            ASSERT_NE(note, notes_.end());
            EXPECT_EQ(note->rfind(std::to_string(over) + " ", 0), 0u) << *note;
            EXPECT_NE(note->find("+3"), std::string::npos) << *note;
        } else if (road.target == LoudnessOption::off) {
            EXPECT_EQ(*std::max_element(written.begin(), written.end()), *std::max_element(hot.begin(), hot.end()));
        }
    }

    // A lossy file keeps such samples, decoded as float, and a player that
    // decodes it to 16-bit integer samples clips them: the job says that,
    // not that the file was clipped. A target's limiter leaves none to tell.
    struct Lossy {
        AudioFormatOption format;
        LoudnessOption target;
    };
    for (const Lossy& road : {Lossy{AudioFormatOption::mp3, LoudnessOption::off},
                              Lossy{AudioFormatOption::m4a, LoudnessOption::off},
                              Lossy{AudioFormatOption::opus, LoudnessOption::off},
                              Lossy{AudioFormatOption::oggVorbis, LoudnessOption::off},
                              Lossy{AudioFormatOption::m4a, LoudnessOption::euBroadcast}}) {
        const auto roadPlan = plan(road.format, road.target);
        const bool tells = road.target == LoudnessOption::off;
        SCOPED_TRACE(roadPlan.fileExtension + (tells ? "" : " at a target"));
        notes_.clear();
        auto p = exportParameters(dir_ / "hot.wav", "hot-lossy." + roadPlan.fileExtension, roadPlan);
        AE::exportAudio(p);
        EXPECT_EQ(notesOf(notes_, "hint.job.samplesClipped"), 0) << ::testing::PrintToString(notes_);
        ASSERT_EQ(notesOf(notes_, "hint.job.samplesBeyondFullScale"), tells ? 1 : 0) << ::testing::PrintToString(notes_);
        const auto decoded = decodeWithFFmpeg(p.destination);
        const auto asIntegers = decodeWithFFmpeg(p.destination, "aformat=sample_fmts=s16");
        std::int64_t beyond = 0, atFullScale = 0;
        for (float x : decoded) beyond += std::fabs(x) > 1.0f ? 1 : 0;
        for (float x : asIntegers) atFullScale += x >= 32767.0f / 32768.0f || x <= -1.0f ? 1 : 0;
        if (!tells) {
            EXPECT_EQ(beyond, 0);
            continue;
        }
        EXPECT_GT(beyond, std::int64_t(decoded.size()) / 4);
        EXPECT_GE(atFullScale, beyond);
        const auto& note = *std::find_if(notes_.begin(), notes_.end(), [](const std::string& n) {
            return isTextOf(n, "hint.job.samplesBeyondFullScale");
        });
        // The figures are the file's, as it decodes.
        EXPECT_EQ(note.rfind(std::to_string(beyond) + " ", 0), 0u) << note;
        EXPECT_NE(note.find("+3"), std::string::npos) << note;
    }

    // A lone spike over full scale is rounded off by a lossy file's filters
    // under it in some formats and kept over it in others: the job tells only
    // what the file keeps, and the highest it holds; also at a level without
    // a ceiling, whose gain raises the spike further and whose file is
    // measured as written.
    auto spiked = sineProgramme(48000 * 2, 2, 48000, -10.0);
    spiked[2 * 24000] = 1.1f;  // +0.83 dBFS, one sample
    writeFloatWav(dir_ / "spike.wav", 48000, 2, spiked);
    int roundedOff = 0;
    const auto raisedPlan = [](AudioFormatOption format) {
        PlanInputs in;
        in.audioFormat = format;
        in.loudness = makeLoudnessTarget({LoudnessOption::custom, "-8", "", false}, false);
        return *PlanBuilding::audioConversionPlan(in, AACEncoderCapabilities::sampleRateRanges());
    };
    for (const auto& [format, raised] :
         {std::pair{AudioFormatOption::mp3, false}, std::pair{AudioFormatOption::m4a, false},
          std::pair{AudioFormatOption::opus, false}, std::pair{AudioFormatOption::oggVorbis, false},
          std::pair{AudioFormatOption::mp3, true}, std::pair{AudioFormatOption::m4a, true},
          std::pair{AudioFormatOption::opus, true}, std::pair{AudioFormatOption::oggVorbis, true}}) {
        const auto roadPlan = raised ? raisedPlan(format) : plan(format, LoudnessOption::off);
        ASSERT_EQ(roadPlan.loudness.has_value(), raised);
        SCOPED_TRACE(roadPlan.fileExtension + " of a lone spike" + (raised ? " raised to -8 LUFS" : ""));
        notes_.clear();
        auto p = exportParameters(dir_ / "spike.wav", "spike-lossy." + roadPlan.fileExtension, roadPlan);
        AE::exportAudio(p);
        const auto decoded = decodeWithFFmpeg(p.destination);
        std::int64_t beyond = 0;
        float highest = 0;
        for (float x : decoded) {
            beyond += std::fabs(x) > 1.0f ? 1 : 0;
            highest = std::max(highest, std::fabs(x));
        }
        ASSERT_EQ(notesOf(notes_, "hint.job.samplesBeyondFullScale"), beyond > 0 ? 1 : 0)
            << ::testing::PrintToString(notes_) << " highest " << highest;
        if (beyond == 0) {
            ++roundedOff;
            continue;
        }
        const auto& note = *std::find_if(notes_.begin(), notes_.end(), [](const std::string& n) {
            return isTextOf(n, "hint.job.samplesBeyondFullScale");
        });
        EXPECT_EQ(note.rfind(std::to_string(beyond) + " ", 0), 0u) << note;
        char peak[32];
        std::snprintf(peak, sizeof peak, "%+.2f", 20 * std::log10(double(highest)));
        EXPECT_NE(note.find(peak), std::string::npos) << note << " against " << peak;
    }
    EXPECT_GT(roundedOff, 0);  // else the spike shows nothing

    // Telephony's codes reach no higher than their top step: the mono mix at
    // 8 kHz is clipped there and the job says so, as for every integer file.
    for (const auto format : {AudioFormatOption::g711uLaw, AudioFormatOption::g711aLaw}) {
        const auto roadPlan = plan(format, LoudnessOption::off);
        SCOPED_TRACE(roadPlan.codec.kind == AudioConversionPlan::Codec::Kind::g711uLaw ? "mu-law" : "A-law");
        notes_.clear();
        auto p = exportParameters(dir_ / "hot.wav", "hot-phone.wav", roadPlan);
        AE::exportAudio(p);
        ASSERT_EQ(notesOf(notes_, "hint.job.samplesClipped"), 1) << ::testing::PrintToString(notes_);
        const auto written = decodeWithFFmpeg(p.destination);
        const float top = *std::max_element(written.begin(), written.end());
        EXPECT_GT(top, 0.97f);
        std::int64_t atTop = 0;
        for (float x : written) atTop += std::fabs(x) == top ? 1 : 0;
        const auto& note = *std::find_if(notes_.begin(), notes_.end(),
                                         [](const std::string& n) { return isTextOf(n, "hint.job.samplesClipped"); });
        // Every clipped sample lands on the top code, with those that were just under full scale.
        EXPECT_LE(std::stoll(note), atTop) << note;
        EXPECT_GT(std::stoll(note), 0) << note;
    }
    // Under full scale, nothing is told.
    writeFloatWav(dir_ / "cool.wav", 48000, 2, sineProgramme(48000, 2, 48000, -6.0));
    notes_.clear();
    auto cool = exportParameters(dir_ / "cool.wav", "cool-phone.wav", plan(AudioFormatOption::g711aLaw, LoudnessOption::off));
    AE::exportAudio(cool);
    EXPECT_TRUE(notes_.empty()) << ::testing::PrintToString(notes_);
    // Nor at full scale exactly, which every integer file holds.
    std::vector<float> fullScale(48000 * 2, 0.25f);
    for (std::size_t i = 0; i < fullScale.size(); i += 4) {
        fullScale[i] = 1.0f;
        fullScale[i + 1] = -1.0f;
    }
    writeFloatWav(dir_ / "full.wav", 48000, 2, fullScale);
    notes_.clear();
    auto full = exportParameters(dir_ / "full.wav", "full-out.wav", plan(AudioFormatOption::wav, LoudnessOption::off, BitDepthOption::b24));
    AE::exportAudio(full);
    EXPECT_EQ(notesOf(notes_, "hint.job.samplesClipped"), 0) << ::testing::PrintToString(notes_);
}

}  // namespace
}  // namespace tarvello
