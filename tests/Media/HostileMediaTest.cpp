// Files that try the readers: formats that change inside a track, streams that
// do not start at 0, pipes in place of files, torn PCM, implausible rates,
// sound above 24 kHz and sound that cannot be decoded.

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <stop_token>
#include <thread>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Media/LoudnessSupport.h"
#include "Media/WavTestFixtures.h"
#include "Platform/Errors/Cancellation.h"
#include "Platform/Localization/Localization.h"
#include "Platform/Media/MediaError.h"
#include "Platform/Media/PacketReader.h"
#include "Platform/Media/SampleReader.h"
#include "Platform/Media/StillImage.h"
#include "Tarvello/Foundation/Resources/TaskLimiter.h"
#include "Tarvello/Media/AnalysisPCMOutput.h"
#include "Tarvello/Media/EdgeLevels.h"
#include "Tarvello/Media/Export/AudioExportError.h"
#include "Tarvello/Media/Fingerprint.h"
#include "Tarvello/Media/Loudness/GainBudget.h"
#include "Tarvello/Media/MediaInspector.h"
#include "Tarvello/Media/SoundFileFacts.h"
#include "Tarvello/Media/StackSumConformError.h"
#include "support/MediaFixtures.h"
#include "support/TempDir.h"
#include "support/ThreadCount.h"

namespace tarvello {
namespace {

using namespace std::chrono_literals;
namespace LA = LoudnessAnalyzer;
const std::optional<LA::TimeRange> wholeFile;

// The error of type `Error` a call throws; nothing when it returns.
template <class Error>
std::optional<Error> errorOf(const std::function<void()>& body) {
    try {
        body();
    } catch (const Error& e) {
        return e;
    }
    return std::nullopt;
}

// The call fails as a loudness failure whose text is exactly that of `reason`.
void expectFailedWith(const std::function<void()>& body, const MediaError& reason) {
    const auto error = errorOf<AudioExportError>(body);
    ASSERT_TRUE(error.has_value()) << reason.what();
    EXPECT_EQ(error->errorCase(), AudioExportError::Case::failed);
    EXPECT_EQ(error->failedText(), reason.localizedDescription());
}

void expectMediaError(const std::function<void()>& body, MediaError::Case expected) {
    const auto error = errorOf<MediaError>(body);
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->errorCase(), expected) << error->what();
}

LoudnessTarget limitedTarget() {
    LoudnessTarget target;
    target.lufs = -14;
    target.truePeakCeiling = -1;
    target.truePeakLimited = true;
    return target;
}

std::vector<float> readAllChunks(AnalysisPCMOutput& output) {
    std::vector<float> all;
    while (auto chunk = output.nextChunk()) all.insert(all.end(), chunk->samples.begin(), chunk->samples.end());
    return all;
}

class HostileMedia : public ::testing::Test {
protected:
    void SetUp() override { setLanguageOverride("en"); }
    testing::TempDir dir_;
};

TEST_F(HostileMedia, ChannelCountChangeInsideTheStreamEndsEveryReaderWithAClearError) {
    struct Case {
        const char* name;
        int first, second;
        const char* change;
    };
    for (const Case& c : {Case{"falling.aac", 6, 2, "6 → 2 channels"}, Case{"rising.aac", 2, 6, "2 → 6 channels"}}) {
        SCOPED_TRACE(c.name);
        const auto file = dir_ / c.name;
        testing::makeChannelSwitchADTS(file, c.first, c.second);

        const MediaError changed(MediaError::Case::formatChanged, file.string(), c.change);
        expectFailedWith([&] { LA::measureFile(file); }, changed);
        expectFailedWith([&] { LA::measureFile(file, LA::TimeRange{0.5, 1.0}); }, changed);
        // With helpers the track is decoded on a thread of its own; the failure still ends the measurement.
        expectFailedWith([&] { LA::measureFile(file, std::nullopt, {}, {}, {4, nullptr}); }, changed);
        // Gain budget trials, from memory and from the file.
        for (std::optional<std::uint64_t> limit : {std::optional<std::uint64_t>{}, std::optional<std::uint64_t>{1}})
            expectFailedWith([&] { LA::gainBudget(file, std::nullopt, limitedTarget(), -20, -3, {}, {}, {}, limit); },
                             changed);
        // The end window lies in the second part: it cannot be read as the first part's layout.
        EXPECT_EQ(EdgeLevels::leadOutSilence(file, 0.5), std::nullopt);
        EXPECT_FALSE(EdgeLevels::edgeLevel(file, true, 0.5).value_or(EdgeLevels::Randpegel{}).readerVollstaendig);

        expectMediaError([&] { SampleReader(file).readAll(); }, MediaError::Case::formatChanged);
        SampleReaderOptions converting;
        converting.sampleRate = 44100;
        expectMediaError([&] { SampleReader(file, converting).readAll(); }, MediaError::Case::formatChanged);
        expectMediaError(
            [&] {
                AnalysisPCMOutput output(file, -1, {44100.0, c.first, std::nullopt}, 8192, 48000);
                output.start();
                readAllChunks(output);
            },
            MediaError::Case::formatChanged);
    }
}

// 1 s of silence, then 1 s of a 1 kHz tone at -20 dBFS, 48 kHz stereo 24-bit.
std::vector<float> silenceThenTone() {
    std::vector<float> samples(96000, 0.0f);
    const auto tone = testing::sineProgramme(48000, 2, 48000, -20, 1000);
    samples.insert(samples.end(), tone.begin(), tone.end());
    return samples;
}

TEST_F(HostileMedia, PositionsCountFromTheStreamsOwnStart) {
    const auto wav = dir_ / "programme.wav";
    const auto samples = testing::toPCM24(silenceThenTone());
    testing::writePCMWav(wav, 48000, 2, 24, samples);
    const auto ts = dir_ / "programme.ts";
    testing::makeTransportStreamFromWav(wav, ts);
    ASSERT_NEAR(*MediaAsset::probe(ts).firstTrack(TrackKind::audio)->startSeconds, 1.4, 0.01);

    const auto reference = LA::measureFile(wav, LA::TimeRange{1, 1});
    ASSERT_GT(reference.integratedLUFS, -30);
    const auto measured = LA::measureFile(ts, LA::TimeRange{1, 1});
    EXPECT_NEAR(measured.integratedLUFS, reference.integratedLUFS, 0.1);
    EXPECT_NEAR(measured.samplePeakDBFS, -20, 0.05);
    EXPECT_EQ(LA::measureFile(ts, LA::TimeRange{0, 1}).integratedLUFS, -70);

    EXPECT_EQ(EdgeLevels::leadInSilence(ts, 0.5), (EdgeLevels::LeadInSilence{true, true}));
    EXPECT_EQ(EdgeLevels::leadOutSilence(ts, 0.5), false);
    const auto end = EdgeLevels::edgeLevel(ts, true, 0.5);
    ASSERT_TRUE(end.has_value());
    EXPECT_NEAR(end->peakDB, -20, 0.05);

    const auto budgetOfWav = LA::gainBudget(wav, LA::TimeRange{1, 1}, limitedTarget(), reference.integratedLUFS,
                                            reference.truePeakDBTP);
    const auto budgetOfTS = LA::gainBudget(ts, LA::TimeRange{1, 1}, limitedTarget(), reference.integratedLUFS,
                                           reference.truePeakDBTP);
    EXPECT_NEAR(budgetOfTS.gainDB, budgetOfWav.gainDB, 0.1);

    // The media layer's own positions: the first chunk is at 0, a seek lands on the sample of the WAV.
    SampleReader reader(ts);
    auto first = reader.nextChunk();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->startSeconds, 0);
    reader.seekToFrame(60000);
    auto atTone = reader.nextChunk();
    ASSERT_TRUE(atTone);
    EXPECT_NEAR(atTone->startSeconds, 1.25, 1e-9);
    EXPECT_EQ(atTone->samples[0], static_cast<float>(samples[120000]) / 8388608.0f);
    AnalysisPCMOutput output(ts, -1, {44100.0, 2, std::nullopt}, 8192, 48000);
    output.start();
    EXPECT_EQ(output.nextChunk()->startTime, 0);
}

// Opens the writing end of a FIFO again and again once `grace` has passed, so a
// reader that blocks on it is let go and the test cannot hang.
class FifoRelease {
public:
    FifoRelease(std::filesystem::path fifo, std::chrono::milliseconds grace)
        : thread_([fifo = std::move(fifo), grace](std::stop_token stop) {
              const auto until = std::chrono::steady_clock::now() + grace;
              while (!stop.stop_requested() && std::chrono::steady_clock::now() < until)
                  std::this_thread::sleep_for(10ms);
              while (!stop.stop_requested()) {
                  const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
                  if (writer >= 0) ::close(writer);
                  std::this_thread::sleep_for(10ms);
              }
          }) {}

private:
    std::jthread thread_;
};

TEST_F(HostileMedia, SpecialFilesAreRefusedAtOnce) {
    const auto fifo = dir_ / "pipe.wav";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    FifoRelease release(fifo, 5s);
    // Warm the lanes up, so the count of threads below is the steady one.
    const auto wav = dir_ / "tone.wav";
    testing::writeSineWav(wav, 44100, 1, 44100, -20, 1000);
    LA::measureFile(wav, LA::TimeRange{0, 1});
    const std::size_t threadsBefore = testing::settledThreadCount(200ms);

    auto quick = [](const char* what, const std::function<void()>& body) {
        const auto started = std::chrono::steady_clock::now();
        body();
        EXPECT_LT(std::chrono::steady_clock::now() - started, 1s) << what;
    };
    quick("probe", [&] { expectMediaError([&] { MediaAsset::probe(fifo); }, MediaError::Case::notRegularFile); });
    quick("samples", [&] { expectMediaError([&] { SampleReader{fifo}; }, MediaError::Case::notRegularFile); });
    quick("packets", [&] {
        expectMediaError([&] { PacketReader(fifo, TrackKind::audio); }, MediaError::Case::notRegularFile);
    });
    quick("count", [&] { expectMediaError([&] { countAudioFrames(fifo); }, MediaError::Case::notRegularFile); });
    quick("still", [&] {
        expectMediaError([&] { decodeStillImage(fifo, 0.1, 10, 10); }, MediaError::Case::notRegularFile);
    });
    quick("measure", [&] {
        expectFailedWith([&] { LA::measureFile(fifo, LA::TimeRange{0, 1}); },
                         MediaError(MediaError::Case::notRegularFile, fifo.string()));
    });
    // No loader is left behind: one blocked on the pipe would stay until the release, well after a second.
    EXPECT_EQ(testing::settledThreadCount(1s, threadsBefore), threadsBefore);
    quick("budget", [&] {
        EXPECT_TRUE(errorOf<AudioExportError>([&] { LA::gainBudget(fifo, std::nullopt, limitedTarget(), -20, -3); }));
    });
    quick("edges", [&] {
        EXPECT_EQ(EdgeLevels::leadInSilence(fifo, 0.5), EdgeLevels::LeadInSilence{});
        EXPECT_EQ(EdgeLevels::leadOutSilence(fifo, 0.5), std::nullopt);
    });
    quick("fingerprints", [&] {
        EXPECT_EQ(ContentFingerprint::partialFingerprint(fifo, 1000), std::nullopt);
        EXPECT_EQ(ContentFingerprint::contentHash(fifo), std::nullopt);
    });
    quick("analysis output", [&] {
        EXPECT_TRUE(errorOf<AudioExportError>(
            [&] { AnalysisPCMOutput(fifo, -1, {48000.0, 2, std::nullopt}, 8192, 48000); }));
    });
    // The inspection needs no slot for it: with the only slot held elsewhere it still returns at once.
    TaskLimiter gate(1);
    ASSERT_TRUE(gate.acquire());
    for (MediaKind kind : {MediaKind::audio, MediaKind::video}) {
        quick("inspect", [&] {
            const MediaFile file = MediaInspector::inspect(fifo, kind, {}, gate);
            EXPECT_FALSE(file.isLoading);
            EXPECT_FALSE(file.duration);
            EXPECT_FALSE(file.fileSize);
        });
    }
    EXPECT_EQ(gate.running(), 1);
}

TEST_F(HostileMedia, StopEndsTheLibrarysReads) {
    const auto wav = dir_ / "tone.wav";
    testing::writeSineWav(wav, 48000, 2, 96000, -20, 1000);
    std::stop_source stopped;
    stopped.request_stop();
    EXPECT_THROW(MediaAsset::probe(wav, stopped.get_token()), CancellationError);
    EXPECT_THROW(countAudioFrames(wav, -1, stopped.get_token()), CancellationError);

    // A stop while reading: the next chunk is a cancellation, not a damaged file.
    std::stop_source stop;
    SampleReaderOptions options;
    options.stop = stop.get_token();
    SampleReader reader(wav, options);
    ASSERT_TRUE(reader.nextChunk());
    stop.request_stop();
    EXPECT_THROW(reader.nextChunk(), CancellationError);

    // The packet reader looks at no stop of its own: the library's next read of the file ends it.
    std::stop_source packetStop;
    PacketReader packets(wav, TrackKind::audio, -1, packetStop.get_token());
    ASSERT_TRUE(packets.next());
    packetStop.request_stop();
    EXPECT_THROW(
        {
            while (packets.next()) {
            }
        },
        CancellationError);

    std::stop_source measuring;
    const auto m = errorOf<AudioExportError>([&] {
        LA::measureFile(wav, LA::TimeRange{0, 2}, measuring.get_token(), [&](double p) {
            if (p > 0.2) measuring.request_stop();
        });
    });
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(m->errorCase(), AudioExportError::Case::cancelled);
}

TEST_F(HostileMedia, TornPCMFrameIsCutToWholeFrames) {
    // 16-bit stereo: 4 bytes a frame; the library reads 1024 frames a packet, so
    // the torn rest of 1024 frames is a packet of its own.
    for (std::int64_t frames : {1024, 1000, 2048}) {
        SCOPED_TRACE(frames);
        auto samples = testing::rampSamples(frames, 2, 16);
        samples.push_back(1234);  // half a frame
        const auto file = dir_ / ("torn" + std::to_string(frames) + ".wav");
        testing::writePCMWav(file, 44100, 2, 16, samples);

        EXPECT_EQ(countAudioFrames(file), frames);
        const auto decoded = SampleReader(file).readAll();
        ASSERT_EQ(decoded.size(), static_cast<std::size_t>(frames * 2));
        EXPECT_EQ(decoded.back(), static_cast<float>(samples[samples.size() - 2]) / 32768.0f);
        SampleReaderOptions to48k;
        to48k.sampleRate = 48000;
        const auto expected48k = static_cast<std::size_t>(std::ceil(frames * 48000.0 / 44100.0));
        EXPECT_EQ(SampleReader(file, to48k).readAll().size(), expected48k * 2);
        AnalysisPCMOutput output(file, -1, {48000.0, 2, std::nullopt}, 8192, 44100);
        output.start();
        EXPECT_EQ(readAllChunks(output).size(), expected48k * 2);
        EXPECT_NO_THROW(LA::measureFile(file, LA::TimeRange{0, 1}));
    }
}

TEST_F(HostileMedia, ImplausibleSampleRatesAreRefusedBeforeConversion) {
    struct Case {
        int rate;
        std::int64_t frames;
    };
    // A 1 Hz header on an 8 KB file, and a rate far below what the loudness filters hold.
    for (const Case& c : {Case{1, 4096}, Case{2000, 4000}, Case{7999, 8000}, Case{800000, 8000}}) {
        SCOPED_TRACE(c.rate);
        const auto file = dir_ / ("rate" + std::to_string(c.rate) + ".wav");
        testing::writeSineWav(file, c.rate, 1, c.frames, -20, c.rate / 16.0);
        const MediaError refused(MediaError::Case::unsupportedSampleRate, file.string(), sampleRateText(c.rate));
        const auto started = std::chrono::steady_clock::now();
        expectFailedWith([&] { LA::measureFile(file); }, refused);
        expectFailedWith([&] { LA::gainBudget(file, std::nullopt, limitedTarget(), -20, -3); }, refused);
        expectMediaError([&] { SampleReader{file}; }, MediaError::Case::unsupportedSampleRate);
        SampleReaderOptions to48k;
        to48k.sampleRate = 48000;
        expectMediaError([&] { SampleReader(file, to48k); }, MediaError::Case::unsupportedSampleRate);
        EXPECT_TRUE(errorOf<AudioExportError>(
            [&] { AnalysisPCMOutput(file, -1, {48000.0, 1, std::nullopt}, 8192, c.rate); }));
        EXPECT_EQ(EdgeLevels::edgeLevel(file, false, 0.5), std::nullopt);
        EXPECT_THROW(LA::StreamMeasurement(1, std::nullopt, c.rate), StackSumConformError);
        EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
    }
    // The lowest rate still reads and measures like the same tone at 48 kHz.
    const auto low = dir_ / "rate8000.wav";
    testing::writeSineWav(low, 8000, 1, 16000, -20, 1000);
    const auto high = dir_ / "rate48000.wav";
    testing::writeSineWav(high, 48000, 1, 96000, -20, 1000);
    EXPECT_NEAR(LA::measureFile(low).integratedLUFS, LA::measureFile(high).integratedLUFS, 0.1);
}

// A CAF header that states 775 million channels is refused by the file's facts
// themselves, naming the count, before anything is sized by it: the row, the
// measurement and a delivery say so at once, whatever refused it first.
TEST_F(HostileMedia, AHeaderOfMillionsOfChannelsIsRefusedByTheFactsThemselves) {
    const auto caf = dir_ / "huge.caf";
    ASSERT_TRUE(testing::runFFmpeg({"-f", "lavfi", "-i", "sine=f=440:d=0.5", "-ac", "2", "-c:a", "pcm_s16le", "-f",
                                    "caf", caf.string()}));
    auto bytes = testing::readBytes(caf);
    const auto desc = std::search(bytes.begin(), bytes.end(), std::begin("desc"), std::begin("desc") + 4);
    ASSERT_NE(desc, bytes.end());
    // The description: rate (8 bytes), format, flags, bytes and frames per packet, then the channels.
    const std::size_t channels = std::size_t(desc - bytes.begin()) + 12 + 24;
    for (int i = 0; i < 4; ++i) bytes[channels + std::size_t(i)] = std::uint8_t(775000000u >> (24 - 8 * i));
    testing::writeBytes(caf, bytes);

    const auto started = std::chrono::steady_clock::now();
    const MediaError refused(MediaError::Case::unsupported, caf.string(), "775000000 channels");
    expectMediaError([&] { SoundFileFacts::of(caf); }, MediaError::Case::unsupported);
    expectFailedWith([&] { LA::measureFile(caf); }, refused);
    EXPECT_FALSE(MediaInspector::inspect(caf, MediaKind::audio).audio);
    EXPECT_FALSE(LA::placedWeights(caf, 775000000));
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
}

// A WAV whose chunk before its sound states more than the file holds (a LIST
// of 4 GB in 6.8 KB) is refused by the facts' own walk before any reader sizes
// anything by it; a cut copy, whose sound runs past the end, is still read.
TEST_F(HostileMedia, AChunkStatingMoreThanTheFileHoldsIsRefusedBeforeTheReaders) {
    testing::Bytes tone;
    for (int i = 0; i < 1600; ++i) tone.le16(std::uint16_t(std::int16_t(8000 * std::sin(2 * M_PI * 440 * i / 48000.0))));
    const auto fmt = testing::riffChunk("fmt ", testing::fmtBody(1, 1, 48000, 16));
    const auto list = testing::riffChunk("LIST", testing::Bytes().ascii("INFO").zeros(16), true, 0xFFFFFFF0);
    testing::writeBytes(dir_ / "list.wav", testing::wavFile({fmt, list, testing::riffChunk("data", tone)}));
    const auto started = std::chrono::steady_clock::now();
    expectMediaError([&] { SoundFileFacts::of(dir_ / "list.wav"); }, MediaError::Case::cannotOpen);
    EXPECT_FALSE(MediaInspector::inspect(dir_ / "list.wav", MediaKind::audio).audio);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);

    testing::writeBytes(dir_ / "cut.wav", testing::wavFile({fmt, testing::riffChunk("data", tone, true, 6400)}));
    const auto cut = SoundFileFacts::of(dir_ / "cut.wav");
    ASSERT_TRUE(cut->frames);
    EXPECT_EQ(*cut->frames, 1600);
    EXPECT_TRUE(cut->shortfall);
}

TEST_F(HostileMedia, TruePeakIsMeasuredAtTheFilesOwnRate) {
    // A quiet 1 kHz tone under a loud 30 kHz one: the overs come from above
    // 24 kHz, which a 48 kHz conversion removes.
    const int rate = 96000;
    std::vector<float> samples(static_cast<std::size_t>(rate) * 2 * 2);
    for (std::size_t i = 0; i < samples.size() / 2; ++i) {
        const double t = static_cast<double>(i) / rate;
        const auto x =
            static_cast<float>(0.1 * std::sin(2 * M_PI * 1000 * t) + 0.85 * std::sin(2 * M_PI * 30000 * t + 0.3));
        samples[2 * i] = x;
        samples[2 * i + 1] = x;
    }
    const auto file = dir_ / "ultrasonic.wav";
    testing::writePCMWav(file, rate, 2, 24, testing::toPCM24(samples));
    std::vector<float> stored;
    for (std::int32_t v : testing::toPCM24(samples)) stored.push_back(static_cast<float>(v) / 8388608.0f);

    Analyzer native(2, rate);
    native.process(stored);
    const auto atNative = native.finish();
    const auto at48k = testing::referenceOfFile(file, 48000);
    ASSERT_GT(atNative.truePeakDBTP, at48k.loudness.truePeakDBTP + 3);

    // Loudness, RMS and sample peak are read at the file's own rate too, the
    // 30 kHz tone counted as the standard's meters count it there.
    const auto atOwnRate = testing::referenceOfFile(file, rate);
    for (std::optional<LA::TimeRange> range : {wholeFile, std::optional<LA::TimeRange>{{0, 2}}}) {
        const auto m = LA::measureFile(file, range);
        EXPECT_NEAR(m.truePeakDBTP, atNative.truePeakDBTP, 0.01);
        EXPECT_NEAR(m.integratedLUFS, atOwnRate.loudness.integratedLUFS, 0.05);
        EXPECT_NEAR(m.samplePeakDBFS, atOwnRate.samplePeakDBFS, 0.01);
        EXPECT_NEAR(m.rmsDBFS, atOwnRate.rmsDBFS, 0.01);
    }
}

// An AIFF-C with 16-bit little-endian sound, its compression code and sound-data offset patched.
std::filesystem::path patchedAIFC(const std::filesystem::path& dir, const std::string& name, const std::string& code,
                                  std::uint32_t offset = 0) {
    const auto source = dir / "sowt.aifc";
    if (!std::filesystem::exists(source))
        testing::runFFmpeg({"-f", "lavfi", "-i", "aevalsrc=exprs=0.5*sin(2*PI*440*t):s=48000:d=1", "-c:a", "pcm_s16le",
                            "-f", "aiff", source.string()});
    std::ifstream in(source, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto at = bytes.find("sowt");
    EXPECT_NE(at, std::string::npos);
    bytes.replace(at, 4, code);
    const auto ssnd = bytes.find("SSND");
    for (int i = 0; i < 4; ++i) bytes[ssnd + 8 + i] = static_cast<char>((offset >> (24 - 8 * i)) & 0xff);
    const auto path = dir / name;
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
}

// A WAV that declares MPEG layer 3 (format tag 0x0055) over bytes of noise: it opens,
// and the decoder rejects every packet.
std::filesystem::path noiseDeclaredAsMP3(const std::filesystem::path& path) {
    std::string body = "WAVEfmt ";
    auto put = [&](std::uint32_t v, int bytes) {
        for (int i = 0; i < bytes; ++i) body += static_cast<char>((v >> (8 * i)) & 0xff);
    };
    put(18, 4);
    for (auto [v, bytes] : {std::pair{0x55u, 2}, {2u, 2}, {48000u, 4}, {16000u, 4}, {1u, 2}, {0u, 2}, {0u, 2}})
        put(v, bytes);
    const std::uint32_t size = 200000;
    body += "data";
    put(size, 4);
    std::uint32_t state = 7;
    for (std::uint32_t i = 0; i < size; ++i) body += static_cast<char>((state = state * 1664525u + 1013904223u) >> 24);
    std::ofstream out(path, std::ios::binary);
    out << "RIFF";
    for (int i = 0; i < 4; ++i) out.put(static_cast<char>((body.size() >> (8 * i)) & 0xff));
    out << body;
    return path;
}

TEST_F(HostileMedia, UndecodableSoundIsAnErrorNotSilence) {
    const std::filesystem::path files[] = {
        patchedAIFC(dir_.path(), "offset.aifc", "sowt", 0x7fff0000),  // sound data past the end
        noiseDeclaredAsMP3(dir_ / "noise.wav"),
        patchedAIFC(dir_.path(), "unknown.aifc", "XyZ9"),
        patchedAIFC(dir_.path(), "qdesign.aifc", "QDM2"),
    };
    for (const auto& file : files) {
        SCOPED_TRACE(file.filename().string());
        for (std::optional<LA::TimeRange> range :
             {wholeFile, std::optional<LA::TimeRange>{{0, 1}}, std::optional<LA::TimeRange>{{0.5, 0.25}}}) {
            try {
                const auto m = LA::measureFile(file, range);
                ADD_FAILURE() << "measured " << m.integratedLUFS << " LUFS, " << m.truePeakDBTP << " dBTP";
            } catch (const AudioExportError&) {
            }
        }
    }
    // A range beyond the end of sound that decodes holds nothing, and that is no error.
    const auto good = dir_ / "good.wav";
    testing::writeSineWav(good, 48000, 1, 48000, -20, 1000);
    EXPECT_EQ(LA::measureFile(good, LA::TimeRange{5, 1}).integratedLUFS, -70);

    for (const auto& file : {files[0], files[1]}) {
        const MediaError nothing(MediaError::Case::noSamples, file.string());
        expectFailedWith([&] { LA::measureFile(file); }, nothing);
        for (std::optional<std::uint64_t> limit : {std::optional<std::uint64_t>{}, std::optional<std::uint64_t>{1}})
            expectFailedWith([&] { LA::gainBudget(file, std::nullopt, limitedTarget(), -20, -3, {}, {}, {}, limit); },
                             nothing);
    }
}

}  // namespace
}  // namespace tarvello
