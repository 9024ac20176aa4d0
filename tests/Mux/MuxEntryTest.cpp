#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <regex>
#include <sstream>

#include "Media/DownmixFixtures.h"
#include "Media/LoudnessSupport.h"
#include "Media/WavTestFixtures.h"
#include "MuxTestSupport.h"
#include "Video/MovieRecipes.h"
#include "Platform/Media/MediaAsset.h"
#include "Platform/Media/MovieEdits.h"
#include "Tarvello/Media/Export/AudioConversion.h"
#include "Tarvello/Media/Export/AudioExportError.h"
#include "Tarvello/Media/Video/VideoConverter.h"
#include "support/NoteKeys.h"
#include "support/ScratchMount.h"
#include "Platform/Errors/Cancellation.h"
#include "Platform/Files/VolumeRoot.h"
#include "Platform/Localization/Localization.h"
#include "Platform/Media/SampleReader.h"
#include "Tarvello/Foundation/Output/OutputTransaction.h"
#include "Tarvello/Foundation/Workspace/TemporaryWorkspace.h"
#include "Tarvello/Foundation/Workspace/TestIsolation.h"
#include "Tarvello/Media/Loudness/LoudnessAnalyzer.h"
#include "Tarvello/Media/MediaInspector.h"
#include "Vadezi/Ebur128Reference.h"
#include "Vadezi/HostileSignals.h"
#include "support/TempDir.h"

namespace tarvello {
namespace {

namespace fs = std::filesystem;
namespace TTW = TarvelloTemporaryWorkspace;
using namespace PassthroughMuxer;
using testing::TempDir;

// What the process's temporary workspace holds of the muxer's temporaries.
std::vector<std::string> temporariesLeft() {
    std::vector<std::string> left;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(TTW::directory(), ec)) {
        const std::string name = entry.path().filename().string();
        for (auto prefix : TTW::temporaryItemPrefixes)
            if (name.starts_with(prefix)) left.push_back(name);
    }
    return left;
}

// Progress values as they arrive, from whichever lane reports them.
struct ProgressLog {
    std::mutex mutex;
    std::vector<double> values;
    Progress callback() {
        return [this](double p) {
            std::lock_guard lock(mutex);
            values.push_back(p);
        };
    }
};

MediaTime seconds(double s) { return MediaTime::make(std::int64_t(std::llround(s * 600000)), 600000); }

LengthDecision decision(double target, bool toSound, std::optional<double> retime, std::optional<double> freeze,
                        std::optional<double> black, bool compressedBlack, std::optional<FadeSpec> fade) {
    LengthDecision d;
    d.targetDuration = seconds(target);
    d.toSound = toSound;
    d.retimeFactor = retime;
    d.freezeUntil = freeze;
    d.blackUntil = black;
    d.compressedBlack = compressedBlack;
    d.fade = fade;
    return d;
}

// Interleaved stereo float samples at 48 kHz as a plain float WAV.
void writeFloatMix(const fs::path& path, const std::vector<float>& samples) {
    testing::Bytes data;
    for (float x : samples) data.le32(std::bit_cast<std::uint32_t>(x));
    testing::writeBytes(path, testing::wavFile({testing::riffChunk("fmt ", testing::fmtBody(3, 2, 48000, 32)),
                                                testing::riffChunk("data", data)}));
}

VideoConversionPlan videoPlanFor(VideoConversionPlan::Codec codec) {
    VideoConversionPlan plan;
    plan.codec = codec;
    return plan;
}

TEST(MuxEntryLength, TheRemedyDecidesTargetExtensionAndFade) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        const char* name;
        std::optional<LengthResolution> resolution;
        double picture, sound;
        bool plan;
        const char* soundFile;
        bool reencoded;
        LengthDecision expected;
    };
    const auto none = std::nullopt;
    const std::vector<Case> cases = {
        {"0.4 ms longer: no fade", none, 2.0, 2.0004, false, "a.wav", false,
         decision(2.0, false, none, none, none, false, none)},
        {"1 ms longer WAV: 10 ms fade", none, 2.0, 2.001, false, "a.WAV", false,
         decision(2.0, false, none, none, none, false, FadeSpec{1.99, 2.0})},
        {"compressed without plan: no fade", none, 2.0, 3.0, false, "a.m4a", false,
         decision(2.0, false, none, none, none, false, none)},
        {"compressed with a plan: fade", none, 2.0, 3.0, true, "a.m4a", false,
         decision(2.0, false, none, none, none, false, FadeSpec{1.99, 2.0})},
        {"5 ms picture", none, 0.005, 1.0, false, "a.aif", false,
         decision(0.005, false, none, none, none, false, FadeSpec{0, 0.005})},
        {"fade of 0.5 ms lasts 1 ms", LengthResolution::fadeOutAudio(0.5), 2.0, 3.0, false, "a.wav", false,
         decision(2.0, false, none, none, none, false, FadeSpec{1.999, 2.0})},
        {"fade of no number lasts 0.5 s", LengthResolution::fadeOutAudio(nan), 2.0, 3.0, false, "a.wav", false,
         decision(2.0, false, none, none, none, false, FadeSpec{1.5, 2.0})},
        {"fade of 3 s on 2 s of picture", LengthResolution::fadeOutAudio(3000), 2.0, 3.0, false, "a.wav", false,
         decision(2.0, false, none, none, none, false, FadeSpec{0, 2.0})},
        {"retime", LengthResolution::retimeVideo(), 9.6, 10.0, false, "a.wav", false,
         decision(10.0, true, 10.0 / 9.6, none, none, false, none)},
        {"freeze", LengthResolution::freezeLastFrame(), 2.0, 4.0, false, "a.wav", false,
         decision(4.0, true, none, 4.0, none, false, none)},
        {"black, compressed", LengthResolution::extendWithBlack(), 2.0, 4.0, false, "a.wav", false,
         decision(4.0, true, none, none, 4.0, true, none)},
        {"black, re-encoded", LengthResolution::extendWithBlack(), 2.0, 4.0, false, "a.wav", true,
         decision(4.0, true, none, none, 4.0, false, none)},
        {"tolerance", LengthResolution::adoptLengthDifferenceTolerance(3), 2.0, 4.0, true, "a.wav", false,
         decision(2.0, false, none, none, none, false, none)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto d = decideLength(c.resolution, seconds(c.picture), seconds(c.sound), c.plan, c.soundFile, c.reencoded);
        EXPECT_EQ(d.targetDuration, c.expected.targetDuration);
        EXPECT_EQ(d.toSound, c.expected.toSound);
        EXPECT_EQ(d.freezeUntil, c.expected.freezeUntil);
        EXPECT_EQ(d.blackUntil, c.expected.blackUntil);
        EXPECT_EQ(d.compressedBlack, c.expected.compressedBlack);
        ASSERT_EQ(d.retimeFactor.has_value(), c.expected.retimeFactor.has_value());
        if (d.retimeFactor) {
            EXPECT_DOUBLE_EQ(*d.retimeFactor, *c.expected.retimeFactor);
        }
        ASSERT_EQ(d.fade.has_value(), c.expected.fade.has_value());
        if (d.fade) {
            EXPECT_NEAR(d.fade->start, c.expected.fade->start, 1e-9);
            EXPECT_NEAR(d.fade->end, c.expected.fade->end, 1e-9);
        }
    }
    try {
        decideLength(LengthResolution::zizurOrer(), seconds(2), seconds(3), false, "a.wav", false);
        ADD_FAILURE() << "accepted";
    } catch (const MuxError& error) {
        EXPECT_EQ(error.errorCase(), MuxError::Case::writerFailed);
        EXPECT_EQ(error.message(), localized("error.mux.zizurOrerOwnPipeline"));
    }
    EXPECT_EQ(extensionFrameCount(25, 2.0), 52);
    EXPECT_EQ(extensionFrameCount(25, -3.0), 1);
    EXPECT_EQ(extensionFrameCount(25, nan), 1);
}

TEST(MuxEntrySound, ChannelsRateAndCopyFollowThePlanAndTheSource) {
    AudioConversionPlan pcm;
    AudioConversionPlan at96 = pcm;
    at96.sampleRate = 96000;
    AudioConversionPlan aac;
    aac.codec = AudioConversionPlan::Codec::aac(192);
    aac.sampleRate = 47000;
    const SourceStreamDescription mono{44100, true, false, 24, 1};
    const SourceStreamDescription surround{48000, true, false, 24, 6};

    auto untouched = decideSound(std::nullopt, surround, 48000, false);
    EXPECT_TRUE(untouched.untouched);
    auto faded = decideSound(std::nullopt, mono, 44100, true);
    EXPECT_FALSE(faded.untouched);
    EXPECT_EQ(faded.channels, 1);
    EXPECT_EQ(faded.sampleRate, 44100);
    EXPECT_FALSE(faded.decodesAtRate);
    auto unknown = decideSound(pcm, std::nullopt, 0, false);
    EXPECT_EQ(unknown.channels, 2);
    EXPECT_EQ(unknown.sampleRate, 48000);
    EXPECT_TRUE(unknown.decodesAtRate);  // the track states no rate of its own
    auto resampled = decideSound(at96, surround, 48000, false);
    EXPECT_EQ(resampled.channels, 2);
    EXPECT_EQ(resampled.sampleRate, 96000);
    EXPECT_TRUE(resampled.decodesAtRate);
    auto encoded = decideSound(aac, surround, 48000, false);
    ASSERT_TRUE(encoded.aac);
    EXPECT_EQ(encoded.sampleRate, encoded.aac->sampleRate);
    EXPECT_EQ(encoded.sampleRate, AACEncoderCapabilities::configuration(47000).sampleRate);
}

class MuxEntry : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(temporariesLeft().empty()); }

    fs::path prores(int frames, const std::string& name = "pic.mov", int width = 64, int height = 48) {
        auto recipe = testing::pictureRecipe("prores_ks");
        recipe.videoFrames = frames;
        recipe.width = width;
        recipe.height = height;
        testing::makeMediaFixture(dir / name, recipe);
        return dir / name;
    }
    // A sine in every channel, 16-bit at 48 kHz.
    fs::path sine(double secondsLong, int channels, double levelDB, const std::string& name = "mix.wav") {
        testing::writeSineWav(dir / name, 48000, channels, std::int64_t(secondsLong * 48000), levelDB, 997);
        return dir / name;
    }
    // A picture of 1 s, "short.mov", and an MP3 of `frames` at 44.1 kHz, "bed.mp3".
    void makeShortPictureAndMP3Bed(std::int64_t frames) {
        auto recipe = testing::pictureRecipe("mpeg4");
        recipe.videoFrames = 25;
        testing::makeMediaFixture(dir / "short.mov", recipe);
        testing::FixtureRecipe mp3;
        mp3.audioCodec = "libmp3lame";
        mp3.sampleRate = 44100;
        mp3.frames = frames;
        testing::makeMediaFixture(dir / "bed.mp3", mp3);
    }
    void runMux(const fs::path& picture, const fs::path& sound, const fs::path& output,
                const std::optional<AudioConversionPlan>& plan = {},
                const std::optional<LengthResolution>& resolution = {},
                const std::optional<VideoConversionPlan>& videoPlan = {}, const Progress& progress = {},
                const LoudnessReport& report = {}, std::stop_token stop = {}) {
        MediaIO::Pool pool(2);
        struct WaitForLanes {
            MediaIO::Pool& pool;
            ~WaitForLanes() { testing::lanesReturned(pool); }
        } waitForLanes{pool};
        mux(picture, sound, output, plan, videoPlan, resolution, 0, report, progress, stop, pool);
    }
    // Runs the mux as a job does; the notes it tells the job.
    std::vector<std::string> muxTelling(const fs::path& picture, const fs::path& sound, const fs::path& output,
                                        const std::optional<AudioConversionPlan>& plan,
                                        const std::optional<VideoConversionPlan>& videoPlan,
                                        const std::optional<LengthResolution>& resolution, double offset = 0) {
        std::vector<std::string> notes;
        MediaIO::Pool pool(2);
        struct WaitForLanes {
            MediaIO::Pool& pool;
            ~WaitForLanes() { testing::lanesReturned(pool); }
        } waitForLanes{pool};
        SoundCeiling ceiling;
        ceiling.note = [&notes](const std::string& text) { notes.push_back(text); };
        mux(picture, sound, output, plan, videoPlan, resolution, offset, {}, {}, {}, pool, ceiling);
        return notes;
    }
    // One road a picture takes into a movie: copied, extended or converted.
    struct Road {
        const char* output;
        std::optional<LengthResolution> resolution;
        std::optional<VideoConversionPlan::Codec> codec;
    };
    // Lays `mix` into `master` by that road, with its sound as 24-bit PCM; the movie written.
    fs::path runRoad(const fs::path& master, const fs::path& mix, const Road& road);
    TempDir dir;
};

AudioConversionPlan pcmPlan(std::optional<LoudnessTarget> loudness = {}) {
    AudioConversionPlan plan;
    plan.codec = AudioConversionPlan::Codec::pcm();
    plan.pcmBitDepth = 24;
    plan.loudness = loudness;
    return plan;
}

TEST_F(MuxEntry, ASurroundMixIsDownmixedNormalisedAndLaidIntoTheUntouchedPicture) {
    const auto picture = prores(50);  // 2 s
    const auto mix = sine(2.0, 6, -30);
    struct Case {
        const char* name;
        LoudnessTarget target;
    };
    LoudnessTarget broadcast{LoudnessTarget::Mode::integratedLUFS, -23, -1.0, false, true, ""};
    LoudnessTarget crushed{LoudnessTarget::Mode::integratedLUFS, -8, -6.0, false, true, ""};
    for (const Case& c : {Case{"plain gain", broadcast}, Case{"limited", crushed}}) {
        SCOPED_TRACE(c.name);
        std::vector<LoudnessOutcome> outcomes;
        ProgressLog log;
        runMux(picture, mix, dir / "out.mov", pcmPlan(c.target), std::nullopt, std::nullopt, log.callback(),
               [&](const LoudnessOutcome& o) { outcomes.push_back(o); });
        const auto& progress = log.values;
        EXPECT_EQ(testing::packetDigests(picture, "v"), testing::packetDigests(dir / "out.mov", "v"));
        SampleReader reader(dir / "out.mov");
        EXPECT_EQ(reader.channels(), 2);
        const auto samples = reader.readAll();
        EXPECT_EQ(samples.size(), std::size_t(2 * 96000));
        const auto measured = testing::referenceLoudness(samples, 2, 48000);
        ASSERT_EQ(outcomes.size(), 1u);
        EXPECT_EQ(outcomes[0].targetLevel, c.target.lufs);
        EXPECT_LE(measured.truePeakDBTP, *c.target.truePeakCeiling + 0.3);
        ASSERT_TRUE(outcomes[0].projectedLevel);  // the limited targets take the gain budget
        EXPECT_NEAR(measured.integratedLUFS, *outcomes[0].projectedLevel, 0.5);
        if (c.target.lufs == -23) {
            EXPECT_NEAR(measured.integratedLUFS, -23, 0.5);
        }
        ASSERT_FALSE(progress.empty());
        EXPECT_DOUBLE_EQ(progress.back(), 1.0);
        EXPECT_TRUE(std::any_of(progress.begin(), progress.end(), [](double p) { return p > 0.3 && p < 1; }));
        EXPECT_TRUE(std::all_of(progress.begin(), progress.end(), [](double p) { return p >= 0 && p <= 1; }));
        EXPECT_TRUE(temporariesLeft().empty());
    }
    {
        SCOPED_TRACE("digital silence is unmeasurable");
        testing::writePCMWav(dir / "silence.wav", 48000, 2, 24, std::vector<std::int32_t>(96000 * 2, 0));
        std::vector<LoudnessOutcome> outcomes;
        ProgressLog log;
        runMux(picture, dir / "silence.wav", dir / "out.mov", pcmPlan(broadcast), std::nullopt, std::nullopt,
               log.callback(), [&](const LoudnessOutcome& o) { outcomes.push_back(o); });
        const auto& progress = log.values;
        ASSERT_EQ(outcomes.size(), 1u);
        EXPECT_EQ(outcomes[0].appliedGainDB, 0);
        EXPECT_EQ(outcomes[0].uncappedGainDB, 0);
        EXPECT_FALSE(outcomes[0].isRMS);
        EXPECT_FALSE(outcomes[0].projectedLevel);
        EXPECT_NE(std::find(progress.begin(), progress.end(), 0.3), progress.end());
        for (float s : SampleReader(dir / "out.mov").readAll()) ASSERT_EQ(s, 0.0f);
    }
}

// AC-3 and DTS carried in a WAV's 16-bit samples, in bursts and raw, are laid
// into the picture as the sound they decode to, measured as that sound: the
// movie's sound lands at its target on ffmpeg's meter.
TEST_F(MuxEntry, CodedSoundInAWavMixIsLaidInAsDecodedAtItsTarget) {
    const auto picture = prores(75);  // 3 s
    const LoudnessTarget broadcast{LoudnessTarget::Mode::integratedLUFS, -23, -1.0, false, true, ""};
    for (const auto& kind : testing::codedWavKinds()) {
        SCOPED_TRACE(kind.name());
        const auto mix = dir / (kind.name() + ".wav");
        ASSERT_TRUE(testing::makeCodedSoundWav(mix, kind));
        const auto decodedLevel = testing::ffmpegLoudness(mix);
        ASSERT_TRUE(decodedLevel);
        std::vector<LoudnessOutcome> outcomes;
        runMux(picture, mix, dir / "out.mov", pcmPlan(broadcast), std::nullopt, std::nullopt, {},
               [&](const LoudnessOutcome& o) { outcomes.push_back(o); });
        ASSERT_EQ(outcomes.size(), 1u);
        EXPECT_NEAR(outcomes[0].measuredLevel, decodedLevel->integratedLUFS, 0.1);
        const auto delivered = testing::ffmpegLoudness(dir / "out.mov");
        ASSERT_TRUE(delivered);
        EXPECT_NEAR(delivered->integratedLUFS, -23, 0.2);
    }
}

// The true peak a movie states is the one its written sound holds, on an ideal
// reconstruction, by a plain gain and through the limiter alike, also where
// the mix is cut to the picture (the coded mix decodes a little longer); and
// the gain a ceiling holds back keeps the written sound under it.
TEST_F(MuxEntry, TheStatedTruePeakIsTheWrittenSounds) {
    const auto picture = prores(75);  // 3 s
    const auto target = [](double lufs, bool limited) {
        return LoudnessTarget{LoudnessTarget::Mode::integratedLUFS, lufs, -1.0, false, limited, ""};
    };
    struct Case {
        const char* name;
        std::optional<testing::Hostile> material;  // none: a DTS mix in a WAV
        LoudnessTarget target;
    };
    const Case cases[] = {
        {"pink noise, plain gain", testing::Hostile::pinkNoise, target(-23, false)},
        {"white noise, plain gain", testing::Hostile::whiteNoise, target(-23, false)},
        {"music, plain gain", testing::Hostile::musicMix, target(-23, false)},
        {"white noise, gain held by the ceiling", testing::Hostile::whiteNoise, target(-8, false)},
        {"pink noise, limited", testing::Hostile::pinkNoise, target(-12, true)},
        {"DTS mix, plain gain", std::nullopt, target(-23, false)},
        {"DTS mix, limited", std::nullopt, target(-23, true)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto mix = dir / "mix.wav";
        if (c.material) {
            auto samples = testing::hostileSignal(*c.material, 2, 48000, 3.0, 7);
            for (auto& x : samples) x *= 0.1f;
            testing::writePCMWav(mix, 48000, 2, 24, testing::toPCM24(samples));
        } else {
            ASSERT_TRUE(testing::makeCodedSoundWav(mix, {"dca", true, 48000, 3}));
        }
        std::vector<LoudnessOutcome> outcomes;
        runMux(picture, mix, dir / "out.mov", pcmPlan(c.target), std::nullopt, std::nullopt, {},
               [&](const LoudnessOutcome& o) { outcomes.push_back(o); });
        ASSERT_EQ(outcomes.size(), 1u);
        ASSERT_TRUE(outcomes[0].deliveredTruePeakDBTP);
        const auto written = SampleReader(dir / "out.mov").readAll();
        const double peak = testing::idealPeakDB(written, 2, 16);
        EXPECT_NEAR(*outcomes[0].deliveredTruePeakDBTP, peak, 0.007);
        EXPECT_LE(peak, *c.target.truePeakCeiling + 0.007);
    }
}

// Quiet pink noise with one 2 ms burst at 0.4875 of the rate (23.4 kHz at
// 48 kHz), whose true peak the standard meter reads up to 1 dB low.
std::vector<float> pinkWithNearNyquistBurst(int rate, double seconds) {
    auto samples = testing::hostileSignal(testing::Hostile::pinkNoise, 2, rate, seconds, 11);
    for (auto& x : samples) x *= 0.02f;
    const std::size_t at = std::size_t(rate * seconds / 2), length = std::size_t(rate / 500);
    for (std::size_t i = 0; i < length; ++i)
        for (int c = 0; c < 2; ++c)
            samples[(at + i) * 2 + std::size_t(c)] +=
                float(0.9 * std::sin(M_PI * double(i) / double(length)) * std::sin(2 * M_PI * 0.4875 * double(i) + 0.7 * c));
    return samples;
}

// Gunshots over a quiet bed, as a film mix has them: a hard, saturated attack
// and a short noisy tail, twice a second.
std::vector<float> gunshotMix(int rate, double seconds) {
    auto samples = testing::hostileSignal(testing::Hostile::pinkNoise, 2, rate, seconds, 5);
    std::uint32_t noise = 99;
    for (std::size_t i = 0; i < samples.size() / 2; ++i) {
        const double t = double(i % std::size_t(rate / 2)) / rate;
        noise = noise * 1664525u + 1013904223u;
        const double white = double(noise >> 8) / double(1u << 24) * 2 - 1;
        const double shot = std::tanh(4 * std::exp(-t * 60) * white) * (t < 0.0005 ? t / 0.0005 : 1.0);
        for (int c = 0; c < 2; ++c) samples[2 * i + std::size_t(c)] = float(0.01 * samples[2 * i + std::size_t(c)] + 0.9 * shot);
    }
    return samples;
}

// Every movie road holds its ceiling in the sound it writes, on an ideal
// reconstruction, with material the standard meter reads low: a near-Nyquist
// burst by a plain gain, gunshots through the limiter; and the movie states
// the peak its sound holds. A 5.0 mix is laid in as a standard stereo fold.
TEST_F(MuxEntry, EveryMovieRoadHoldsItsCeilingInTheWrittenSound) {
    const auto picture = prores(75, "pic.mov", 256, 144);  // 3 s, a raster DNx takes
    struct Material {
        const char* name;
        int rate;
        std::vector<float> samples;
        LoudnessTarget target;
    };
    const LoudnessTarget broadcast{LoudnessTarget::Mode::integratedLUFS, -23, -1.0, false, false, ""};
    const LoudnessTarget web{LoudnessTarget::Mode::integratedLUFS, -14, -1.0, false, false, ""};
    const LoudnessTarget limited{LoudnessTarget::Mode::integratedLUFS, -14, -1.0, false, true, ""};
    const Material materials[] = {
        {"near-Nyquist burst, plain gain", 48000, pinkWithNearNyquistBurst(48000, 3), broadcast},
        {"near-Nyquist burst at 44.1 kHz, plain gain", 44100, pinkWithNearNyquistBurst(44100, 3), broadcast},
        {"gunshots, plain gain", 48000, gunshotMix(48000, 3), web},
        {"gunshots at 44.1 kHz, plain gain", 44100, gunshotMix(44100, 3), web},
        {"gunshots, limited", 48000, gunshotMix(48000, 3), limited},
    };
    const Road roads[] = {{"out.mov", std::nullopt, std::nullopt},
                          {"prores.mov", std::nullopt, VideoConversionPlan::Codec::proRes422},
                          {"dnx.mxf", std::nullopt, VideoConversionPlan::Codec::dnxhdMXF}};
    for (const auto& m : materials) {
        const auto mix = dir / "mix.wav";
        testing::writePCMWav(mix, m.rate, 2, 24, testing::toPCM24(m.samples));
        for (const auto& road : roads) {
            SCOPED_TRACE(std::string(m.name) + " into " + road.output);
            std::optional<VideoConversionPlan> plan;
            if (road.codec) plan = videoPlanFor(*road.codec);
            std::vector<LoudnessOutcome> outcomes;
            runMux(picture, mix, dir / road.output, pcmPlan(m.target), std::nullopt, plan, {},
                   [&](const LoudnessOutcome& o) { outcomes.push_back(o); });
            ASSERT_EQ(outcomes.size(), 1u);
            // Interpolated 32 times: 16 reads a peak at 0.49 of the rate low.
            const auto written = SampleReader(dir / road.output).readAll();
            const double peak = testing::idealPeakDB(written, 2, 32);
            EXPECT_LE(peak, *m.target.truePeakCeiling + 0.001);
            ASSERT_TRUE(outcomes[0].deliveredTruePeakDBTP);
            EXPECT_NEAR(*outcomes[0].deliveredTruePeakDBTP, peak, 0.007);
            EXPECT_TRUE(temporariesLeft().empty());
        }
    }
    // A 5.0 mix (the header's mask names its positions) is laid in at its target.
    testing::FixtureRecipe fiveZero;
    fiveZero.channels = 5;
    fiveZero.frames = 3 * 48000;
    testing::makeMediaFixture(dir / "five.wav", fiveZero);
    runMux(picture, dir / "five.wav", dir / "five.mov", pcmPlan(broadcast));
    EXPECT_NEAR(testing::referenceLoudness(SampleReader(dir / "five.mov").readAll(), 2, 48000).integratedLUFS, -23, 0.1);
}

// Pink noise with a 20 ms burst whose peaks a third harmonic above
// 22.05 kHz flattens (7.6 and 22.8 kHz, the harmonic at a ninth in antiphase):
// at 48 kHz its true peak is 1 dB under that of the same burst at 44.1 kHz,
// where the harmonic cannot stand.
std::vector<float> pinkWithFlattenedBurst(double seconds) {
    constexpr int rate = 48000;
    auto samples = testing::hostileSignal(testing::Hostile::pinkNoise, 2, rate, seconds, 13);
    for (auto& x : samples) x *= 0.1f;
    const std::size_t at = std::size_t(rate * seconds / 2), length = std::size_t(rate / 50);
    for (std::size_t i = 0; i < length; ++i) {
        const double phase = 2 * M_PI * 7600.0 * double(i) / rate;
        const double window = std::sin(M_PI * double(i) / double(length));
        for (int c = 0; c < 2; ++c)
            samples[(at + i) * 2 + std::size_t(c)] += float(0.8 * window * (std::cos(phase) - std::cos(3 * phase) / 9));
    }
    return samples;
}

// The movie's sound is not always the mix: resampled to the plan's rate, a
// mix's peak rises where the mix's own reading could not foresee it, and the
// movie is written again lower; taken as it is, the mix is held at its
// ceiling by its own peak and written once, at the level the ceiling allows.
TEST_F(MuxEntry, AMovieWhosePeakRisesOverTheMixsIsWrittenAgainUnderItsCeiling) {
    const auto picture = prores(75, "pic.mov", 256, 144);  // 3 s
    const LoudnessTarget web{LoudnessTarget::Mode::integratedLUFS, -14, -1.0, false, false, ""};
    testing::writePCMWav(dir / "mix.wav", 48000, 2, 24, testing::toPCM24(pinkWithFlattenedBurst(3)));
    struct Case {
        const char* name;
        int rate;
        bool resampled;
    };
    for (const Case& c : {Case{"taken as it is", 48000, false}, Case{"resampled to 44.1 kHz", 44100, true}}) {
        SCOPED_TRACE(c.name);
        auto plan = pcmPlan(web);
        plan.sampleRate = c.rate;
        std::vector<LoudnessOutcome> outcomes;
        runMux(picture, dir / "mix.wav", dir / "out.mov", plan, std::nullopt, std::nullopt, {},
               [&](const LoudnessOutcome& o) { outcomes.push_back(o); });
        ASSERT_EQ(outcomes.size(), 1u);
        EXPECT_LT(outcomes[0].appliedGainDB, outcomes[0].uncappedGainDB - 1) << "the ceiling holds no gain back";
        SampleReader reader(dir / "out.mov");
        EXPECT_EQ(reader.sampleRate(), c.rate);
        const double peak = testing::idealPeakDB(reader.readAll(), 2, 32);
        EXPECT_LE(peak, -1.0 + 0.001);
        // Written again, the movie aims a little under the ceiling; once, it stands at it.
        if (!c.resampled) { EXPECT_GE(peak, -1.0 - 0.02); }
        ASSERT_TRUE(outcomes[0].deliveredTruePeakDBTP);
        EXPECT_NEAR(*outcomes[0].deliveredTruePeakDBTP, peak, 0.007);
    }
}

// Samples of a float mix that are no number or infinite are silence in the
// movie, as in every delivery: no full-scale click over the ceiling, the
// movie at its target, and one note of how many were replaced, on the
// QuickTime and the DNx MXF road, for a stereo mix and a 5.1 one folded to it.
TEST_F(MuxEntry, InvalidSamplesOfAFloatMixAreSilenceInTheMovie) {
    const auto picture = prores(75, "pic.mov", 256, 144);  // 3 s
    auto samples = testing::sineProgramme(3 * 48000, 2, 48000, -30);
    samples[2001] = std::numeric_limits<float>::infinity();
    samples[90001] = -std::numeric_limits<float>::infinity();
    samples[100] = std::numeric_limits<float>::quiet_NaN();
    writeFloatMix(dir / "broken.wav", samples);
    // A 5.1 mix with an infinity in its LFE and ten NaN in its left surround.
    auto surround = testing::sineProgramme(3 * 48000, 6, 48000, -30);
    surround[6 * 30000 + 3] = std::numeric_limits<float>::infinity();
    for (std::size_t k = 0; k < 10; ++k) surround[6 * (1000 + 9000 * k) + 4] = std::numeric_limits<float>::quiet_NaN();
    testing::Bytes fiveOne;
    fiveOne.raw(testing::fmtBody(0xFFFE, 6, 48000, 32));
    fiveOne.le16(22).le16(32).le32(0x3F).le16(3);  // FL FR FC LFE BL BR, IEEE float
    fiveOne.raw({0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71});
    testing::Bytes surroundData;
    for (float x : surround) surroundData.le32(std::bit_cast<std::uint32_t>(x));
    testing::writeBytes(dir / "broken-51.wav", testing::wavFile({testing::riffChunk("fmt ", fiveOne),
                                                                 testing::riffChunk("data", surroundData)}));
    const LoudnessTarget broadcast{LoudnessTarget::Mode::integratedLUFS, -23, -1.0, false, false, ""};
    for (const auto& [mix, replaced] : {std::pair<const char*, std::int64_t>{"broken.wav", 3}, {"broken-51.wav", 11}}) {
        for (const auto& [output, plan] :
             {std::pair<const char*, std::optional<VideoConversionPlan>>{"out.mov", std::nullopt},
              {"dnx.mxf", videoPlanFor(VideoConversionPlan::Codec::dnxhdMXF)}}) {
            SCOPED_TRACE(std::string(mix) + " into " + output);
            std::vector<std::string> notes;
            MediaIO::Pool pool(2);
            mux(picture, dir / mix, dir / output, pcmPlan(broadcast), plan, std::nullopt, 0, {}, {}, {}, pool,
                SoundCeiling{std::nullopt, [&](const std::string& n) { notes.push_back(n); }, {}});
            testing::lanesReturned(pool);
            EXPECT_EQ(notes, std::vector<std::string>{localizedFormat("hint.job.nonFiniteSamplesReplaced", {replaced})});
            const auto written = SampleReader(dir / output).readAll();
            EXPECT_NEAR(testing::referenceLoudness(written, 2, 48000).integratedLUFS, -23, 0.1);
            EXPECT_LE(testing::idealPeakDB(written, 2, 32), -1.0);
            fs::remove(dir / output);
        }
    }
}

// Words of a float mix no sound holds (1e10 to the largest float) are silence
// in the movie as in every delivery, copied or silenced at the mix's rate: the movie's
// AAC at 44.1 kHz without a target ends and holds the mix without them, and
// its PCM at a target, at 48 and at 44.1 kHz, is at the target, each with one
// note of the 3 replaced,
// where the AAC encoder never finished and the target was missed by hundreds
// of dB.
TEST_F(MuxEntry, WordsNoSoundHoldsAreSilenceInTheMovie) {
    const auto picture = prores(50, "pic.mov", 256, 144);  // 2 s
    auto samples = testing::sineProgramme(2 * 48000, 2, 48000, -12);
    auto clean = samples;
    for (const auto& [at, word] : {std::pair{std::size_t(2001), 1e10f}, {std::size_t(50000), 1e30f},
                                    {std::size_t(150001), -3e38f}}) {
        samples[at] = word;
        clean[at] = 0;
    }
    writeFloatMix(dir / "huge.wav", samples);
    writeFloatMix(dir / "clean.wav", clean);
    AudioConversionPlan aac;
    aac.codec = AudioConversionPlan::Codec::aac(256);
    aac.fileExtension = "mov";
    aac.sampleRate = 44100;
    runMux(picture, dir / "clean.wav", dir / "clean-aac.mov", aac);
    const auto expected = SampleReader(dir / "clean-aac.mov").readAll();
    const LoudnessTarget broadcast{LoudnessTarget::Mode::integratedLUFS, -23, -1.0, false, false, ""};
    const std::vector<std::string> told{localizedFormat("hint.job.nonFiniteSamplesReplaced", {std::int64_t(3)})};
    auto pcmAt441 = pcmPlan(broadcast);
    pcmAt441.sampleRate = 44100;
    for (const auto& [output, plan] : {std::pair{"aac.mov", aac}, {"pcm.mov", pcmPlan(broadcast)}, {"pcm441.mov", pcmAt441}}) {
        SCOPED_TRACE(output);
        const auto notes = muxTelling(picture, dir / "huge.wav", dir / output, plan, std::nullopt, std::nullopt);
        EXPECT_EQ(notes, told);
        SampleReader reader(dir / output);
        const auto written = reader.readAll();
        ASSERT_TRUE(std::all_of(written.begin(), written.end(), [](float x) { return std::fabs(x) < 2; }));
        if (plan.loudness) {
            EXPECT_EQ(reader.sampleRate(), plan.sampleRate.value_or(48000));
            EXPECT_NEAR(testing::referenceLoudness(written, 2, reader.sampleRate()).integratedLUFS, -23, 0.1);
        } else {
            EXPECT_EQ(reader.sampleRate(), 44100);
            ASSERT_EQ(written.size(), expected.size());
            EXPECT_NEAR(testing::referenceLoudness(written, 2, 44100).integratedLUFS,
                        testing::referenceLoudness(expected, 2, 44100).integratedLUFS, 0.02);
        }
    }

    // Copied as it is, the mix is the clean one word for word, as ffmpeg reads
    // it, with the same note, where the copy carried the words into the movie.
    EXPECT_EQ(muxTelling(picture, dir / "huge.wav", dir / "copied.mov", std::nullopt, std::nullopt, std::nullopt), told);
    const fs::path raw = dir / "copied.f32";
    ASSERT_TRUE(testing::runFFmpeg({"-i", (dir / "copied.mov").string(), "-map", "0:a:0", "-c:a", "pcm_f32le", "-f", "f32le",
                                    raw.string()}));
    std::vector<float> copied(fs::file_size(raw) / sizeof(float));
    std::ifstream(raw, std::ios::binary).read(reinterpret_cast<char*>(copied.data()), std::streamsize(copied.size() * sizeof(float)));
    EXPECT_EQ(copied, clean);
}

// A movie's sound at a limited target never lies under what a plain gain under
// the same ceiling reaches: four loud hits over a quiet bed lose their level
// to the limiter while the gain lifts the bed into the relative gate.
TEST_F(MuxEntry, ALimitedMovieIsNeverQuieterThanAPlainGainUnderItsCeiling) {
    const auto picture = prores(250);  // 10 s
    const auto samples = testing::hitsOverABed(48000, 10, 4, 0.05, -36, -9);
    writeFloatMix(dir / "hits.wav", samples);
    const LoudnessTarget limited{LoudnessTarget::Mode::integratedLUFS, -9, -0.25, false, true, ""};
    const auto before = testing::referenceLoudness(samples, 2, 48000);
    const double plainLevel = before.integratedLUFS + std::min(limited.lufs - before.integratedLUFS,
                                                               -0.25 - testing::idealPeakDB(samples, 2, 32));
    std::optional<LoudnessOutcome> told;
    runMux(picture, dir / "hits.wav", dir / "out.mov", pcmPlan(limited), std::nullopt, std::nullopt, {},
           [&](const LoudnessOutcome& o) { told = o; });
    const auto written = SampleReader(dir / "out.mov").readAll();
    const double level = testing::referenceLoudness(written, 2, 48000).integratedLUFS;
    EXPECT_GE(level, plainLevel - 0.05);
    EXPECT_LE(testing::idealPeakDB(written, 2, 32), -0.25 + 0.01);
    ASSERT_TRUE(told && told->projectedLevel);
    EXPECT_NEAR(*told->projectedLevel, level, 0.05);
}

// A mix cut short of its header lasts the frames it holds: laid into a
// picture as long as those, with a plan or copied as it is, nothing runs past
// it and no note says so; WAV, RF64, AIFF-C and Wave64 alike.
TEST_F(MuxEntry, ACutMixIsAsLongAsTheFramesItHolds) {
    const auto picture = prores(100);  // 4 s
    testing::writeSineWav(dir / "whole.wav", 48000, 2, 48000 * 6, -20, 440);
    using testing::CutContainer;
    for (const auto& [container, name] : {std::pair{CutContainer::wav, "cut.wav"}, std::pair{CutContainer::rf64, "cut-rf64.wav"},
                                          std::pair{CutContainer::aifc, "cut.aifc"}, std::pair{CutContainer::w64, "cut.w64"}}) {
        testing::writeCutCopy(dir / "whole.wav", dir / name, container, 48000 * 4);
        for (const bool copied : {false, true}) {
            SCOPED_TRACE(std::string(name) + (copied ? " copied" : " with a plan"));
            const auto output = dir / "out.mov";
            std::vector<std::string> notes;
            try {
                notes = muxTelling(picture, dir / name, output, copied ? std::nullopt : std::optional(pcmPlan()),
                                   std::nullopt, std::nullopt);
            } catch (const std::exception& e) {
                ADD_FAILURE() << e.what();
                continue;
            }
            EXPECT_EQ(testing::notesOf(notes, "mux.note.soundCut"), 0) << ::testing::PrintToString(notes);
            EXPECT_EQ(testing::notesOf(notes, "hint.job.sourceShorterThanHeader"), 1) << ::testing::PrintToString(notes);
            const auto probe = testing::probeMedia(output);
            EXPECT_NEAR(std::stod(testing::streamField(probe, "audio", 0, "duration")), 4.0, 0.001);
            fs::remove(output);
        }
    }
}

// A WAV that holds no frame, a header alone or one that states none, is
// refused by the movie on every road in one text, before any note speaks of
// sound delivered, and no movie is left.
TEST_F(MuxEntry, AMixHoldingNoFrameIsRefusedOneWay) {
    const auto picture = prores(25);  // 1 s
    testing::writeSineWav(dir / "whole.wav", 48000, 2, 48000, -20, 440);
    testing::truncateCopy(dir / "whole.wav", dir / "header.wav", 44);
    testing::writeBytes(dir / "empty.wav", testing::wavFile({testing::riffChunk("fmt ", testing::fmtBody(1, 2, 48000, 16)),
                                                             testing::riffChunk("data", {})}));
    const LoudnessTarget target{LoudnessTarget::Mode::integratedLUFS, -23, -1, false, false, ""};
    for (const char* name : {"header.wav", "empty.wav"})
        for (const auto& [road, plan] : {std::pair{"copied", std::optional<AudioConversionPlan>()},
                                         std::pair{"PCM", std::optional(pcmPlan())},
                                         std::pair{"PCM at a target", std::optional(pcmPlan(target))}}) {
            SCOPED_TRACE(std::string(name) + " " + road);
            std::vector<std::string> notes;
            try {
                MediaIO::Pool pool(2);
                SoundCeiling ceiling;
                ceiling.note = [&notes](const std::string& text) { notes.push_back(text); };
                mux(picture, dir / name, dir / "out.mov", plan, std::nullopt, std::nullopt, 0, {}, {}, {}, pool, ceiling);
                testing::lanesReturned(pool);
                ADD_FAILURE() << "delivered";
            } catch (const LocalizedError& e) {
                EXPECT_TRUE(testing::isTextOf(e.localizedDescription(), "error.media.noSamples"))
                    << e.localizedDescription();
            }
            EXPECT_EQ(testing::notesOf(notes, "hint.job.sourceShorterThanHeader"), 0) << ::testing::PrintToString(notes);
            EXPECT_FALSE(fs::exists(dir / "out.mov"));
        }
}

// A mix the drop refuses, its float words in the other byte order or its
// layout record running past its box, is refused by the movie on every road
// in the drop's words naming it, had it come another way (a movie job), and
// no movie is left; the good files beside them are laid in.
TEST_F(MuxEntry, AMixTheDropRefusesIsRefusedInItsWords) {
    const auto picture = prores(50);  // 2 s
    const auto sources = testing::writeRefusedSources(dir.path());
    AudioConversionPlan aac;
    aac.codec = AudioConversionPlan::Codec::aac(256);
    aac.fileExtension = "mov";
    const LoudnessTarget target{LoudnessTarget::Mode::integratedLUFS, -23, -1, false, false, ""};
    const std::vector<std::pair<const char*, std::optional<AudioConversionPlan>>> roads{
        {"copied", std::nullopt}, {"PCM", pcmPlan()}, {"PCM at a target", pcmPlan(target)}, {"AAC", aac}};
    for (const auto& [source, key] : sources.refused)
        for (const auto& [road, plan] : roads) {
            SCOPED_TRACE(source.filename().string() + " " + road);
            try {
                muxTelling(picture, source, dir / "out.mov", plan, std::nullopt, std::nullopt);
                ADD_FAILURE() << "delivered";
            } catch (const LocalizedError& e) {
                EXPECT_TRUE(testing::isTextOf(e.localizedDescription(), key)) << e.localizedDescription();
                EXPECT_NE(e.localizedDescription().find(source.filename().string()), std::string::npos);
            }
            EXPECT_FALSE(fs::exists(dir / "out.mov"));
        }
    for (const auto& source : sources.good)
        for (const auto& [road, plan] : roads) {
            SCOPED_TRACE(source.filename().string() + " " + road);
            EXPECT_NO_THROW(muxTelling(picture, source, dir / "out.mov", plan, std::nullopt, std::nullopt));
            EXPECT_TRUE(fs::exists(dir / "out.mov"));
            fs::remove(dir / "out.mov");
        }
}

// On sparse programmes a movie's limited sound, PCM or AAC, states the level
// it is written at and lies no more than 0.1 LU under the same mix laid in
// at a plain gain under the same ceiling. Two 50-ms hits over a -40 dBFS bed
// took the AAC 0.73 LU under it: the codec's peaks on what the limiter let
// out held it there.
TEST_F(MuxEntry, ASparseLimitedMovieStatesItsSoundAndHoldsThePlainGain) {
    const auto picture = prores(200);  // 8 s
    struct Road {
        const char* name;
        AudioConversionPlan plan;
        std::size_t step, first;
    };
    AudioConversionPlan aac;
    aac.codec = AudioConversionPlan::Codec::aac(256);
    aac.fileExtension = "mov";
    const LoudnessTarget limited{LoudnessTarget::Mode::integratedLUFS, -9, -0.25, false, true, ""};
    for (const auto& road : {Road{"PCM", pcmPlan(), 8, 3}, Road{"AAC", aac, 16, 5}}) {
        auto sweep = testing::sparseProgrammes(road.step, road.first);
        if (road.plan.codec.kind == AudioConversionPlan::Codec::Kind::aac)
            sweep.push_back(
                {"six 10 ms hits over -40 dBFS pink noise", testing::hitsOverPinkNoise(48000, 8, 6, 0.01, -40, -3)});
        for (const auto& programme : sweep) {
            SCOPED_TRACE(std::string(road.name) + ": " + programme.name);
            writeFloatMix(dir / "sparse.wav", programme.samples);
            AudioConversionPlan limitedPlan = road.plan, plainPlan = road.plan;
            limitedPlan.loudness = limited;
            plainPlan.loudness = limited;
            plainPlan.loudness->truePeakLimited = false;
            std::optional<LoudnessOutcome> told;
            runMux(picture, dir / "sparse.wav", dir / "limited.mov", limitedPlan, std::nullopt, std::nullopt, {},
                   [&](const LoudnessOutcome& o) { told = o; });
            runMux(picture, dir / "sparse.wav", dir / "plain.mov", plainPlan, std::nullopt, std::nullopt, {}, {});
            const auto written = testing::referenceOfFile(dir / "limited.mov", 48000).loudness;
            const double plainLevel = testing::referenceOfFile(dir / "plain.mov", 48000).loudness.integratedLUFS;
            ASSERT_TRUE(told && told->projectedLevel);
            EXPECT_NEAR(*told->projectedLevel, written.integratedLUFS, 0.1);
            EXPECT_GE(written.integratedLUFS, plainLevel - 0.1);
            EXPECT_LE(written.truePeakDBTP, -0.25 + 0.1);
            fs::remove(dir / "limited.mov");
            fs::remove(dir / "plain.mov");
        }
    }
}

// A float mix over full scale laid in as 24-bit PCM without a target is
// clipped there: the job says how many samples were.
TEST_F(MuxEntry, AFloatMixOverFullScaleIsClippedInTheMovieWithANote) {
    const auto picture = prores(25);  // 1 s
    // The samples a movie's sound holds beyond full scale as ffmpeg decodes it.
    const auto beyondAsFFmpegDecodes = [](const fs::path& movie) {
        const fs::path raw = movie.string() + ".f32";
        EXPECT_TRUE(testing::runFFmpeg({"-i", movie.string(), "-map", "0:a:0", "-c:a", "pcm_f32le", "-f", "f32le", raw.string()}));
        std::ifstream in(raw, std::ios::binary);
        std::int64_t beyond = 0;
        for (float x; in.read(reinterpret_cast<char*>(&x), sizeof x);) beyond += std::fabs(x) > 1.0f ? 1 : 0;
        return beyond;
    };
    const auto hot = testing::sineProgramme(48000, 2, 48000, 3.0);
    std::int64_t over = 0;
    for (float x : hot) over += std::fabs(x) > 1.0f ? 1 : 0;
    writeFloatMix(dir / "hot.wav", hot);
    const auto notes = muxTelling(picture, dir / "hot.wav", dir / "out.mov", pcmPlan(), std::nullopt, std::nullopt);
    ASSERT_EQ(testing::notesOf(notes, "hint.job.samplesClipped"), 1) << ::testing::PrintToString(notes);
    const auto note = std::find_if(notes.begin(), notes.end(),
                                   [](const std::string& n) { return testing::isTextOf(n, "hint.job.samplesClipped"); });
    EXPECT_EQ(note->rfind(std::to_string(over) + " ", 0), 0u) << *note;

    // AAC keeps what its filters leave of them, as a float decode shows, and
    // the job says a player that decodes to integer samples clips them, in
    // the figures of the sound written, as a lossy export tells them.
    AudioConversionPlan aac;
    aac.codec = AudioConversionPlan::Codec::aac(256);
    aac.fileExtension = "mov";
    const auto told = muxTelling(picture, dir / "hot.wav", dir / "aac.mov", aac, std::nullopt, std::nullopt);
    EXPECT_EQ(testing::notesOf(told, "hint.job.samplesClipped"), 0) << ::testing::PrintToString(told);
    ASSERT_EQ(testing::notesOf(told, "hint.job.samplesBeyondFullScale"), 1) << ::testing::PrintToString(told);
    const auto beyond = beyondAsFFmpegDecodes(dir / "aac.mov");
    EXPECT_GT(beyond, 0);
    const auto kept = std::find_if(told.begin(), told.end(), [](const std::string& n) {
        return testing::isTextOf(n, "hint.job.samplesBeyondFullScale");
    });
    EXPECT_EQ(kept->rfind(std::to_string(beyond) + " ", 0), 0u) << *kept << " of " << over;

    // A lone spike is told only where the AAC keeps it.
    auto spiked = testing::sineProgramme(48000, 2, 48000, -10.0);
    spiked[2 * 24000] = 1.5f;
    writeFloatMix(dir / "spike.wav", spiked);
    const auto spikeTold = muxTelling(picture, dir / "spike.wav", dir / "spike.mov", aac, std::nullopt, std::nullopt);
    const auto spikeKept = beyondAsFFmpegDecodes(dir / "spike.mov");
    EXPECT_EQ(testing::notesOf(spikeTold, "hint.job.samplesBeyondFullScale"), spikeKept > 0 ? 1 : 0)
        << ::testing::PrintToString(spikeTold) << " kept " << spikeKept;
}

// An AAC bit rate the encoder cannot take for the movie's sound (the default
// 320 kbit/s, chosen for stereo, for a mono mix) is taken down to its highest.
TEST_F(MuxEntry, AnAACBitRateAboveTheEncodersIsTakenDownToIt) {
    const auto picture = prores(25);  // 1 s
    AudioConversionPlan aac;
    aac.codec = AudioConversionPlan::Codec::aac(320);
    aac.fileExtension = "mov";
    runMux(picture, sine(1.0, 1, -20), dir / "out.mov", aac);
    const auto probe = testing::probeMedia(dir / "out.mov");
    const int channels = std::stoi(testing::streamField(probe, "audio", 0, "channels"));
    const auto most = AACEncoderCapabilities::maximumBitrateKbps(AACEncoderCapabilities::Profile::lc, channels, 48000);
    ASSERT_TRUE(most);
    ASSERT_LT(*most, 320);
    EXPECT_LE(std::stoll(testing::streamField(probe, "audio", 0, "bit_rate")), *most * 1000 + 1000);
}

// A 5.1 mix folded to stereo is laid in at the source's own depth as a stereo
// track, with a plan that follows the source or without a plan, as a stereo
// mix is; a plan's own depth still holds.
TEST_F(MuxEntry, AFoldedSurroundMixKeepsTheSourceDepthAsStereo) {
    const auto picture = prores(13);  // 0.52 s
    testing::writePCMWav(dir / "s16.wav", 48000, 6, 16, testing::rampSamples(24000, 6, 16));
    testing::writePCMWav(dir / "s24.wav", 48000, 6, 24, testing::rampSamples(24000, 6, 24));
    testing::FixtureRecipe floatMix;
    floatMix.audioCodec = "pcm_f32le";
    floatMix.channels = 6;
    floatMix.frames = 24000;
    testing::makeMediaFixture(dir / "f32.wav", floatMix);
    AudioConversionPlan followsSource;
    followsSource.fileExtension = "mov";
    struct Case {
        const char* mix;
        std::optional<AudioConversionPlan> plan;
        const char* codec;
    } cases[] = {{"s16.wav", std::nullopt, "pcm_s16le"}, {"s24.wav", std::nullopt, "pcm_s24le"},
                 {"f32.wav", std::nullopt, "pcm_f32le"}, {"s24.wav", followsSource, "pcm_s24le"},
                 {"s16.wav", followsSource, "pcm_s16le"}, {"s16.wav", pcmPlan(), "pcm_s24le"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.mix) + (c.plan ? " with a plan" : ""));
        runMux(picture, dir / c.mix, dir / "out.mov", c.plan);
        const auto probe = testing::probeMedia(dir / "out.mov");
        EXPECT_EQ(testing::streamField(probe, "audio", 0, "codec_name"), c.codec);
        EXPECT_EQ(testing::streamField(probe, "audio", 0, "channels"), "2");
        EXPECT_EQ(testing::streamField(probe, "audio", 0, "channel_layout"), "stereo");
        EXPECT_EQ(SampleReader(dir / "out.mov").channels(), 2);
        EXPECT_TRUE(temporariesLeft().empty());
    }
}

// The fold keeps the depth it read when the source goes or changes before the
// movie is written (here while an MXF picture is rewrapped, after the fold):
// the movie still takes the source's 16 bits, not a depth of its own choosing.
TEST_F(MuxEntry, AFoldedMixKeepsItsDepthWhenTheSourceGoesDuringTheJob) {
    testing::DNxMXFRecipe mxf;
    mxf.frames = 13;
    testing::makeDNxMXF(dir / "picture.mxf", mxf);
    const fs::path mix = dir / "s16.wav";
    const std::pair<const char*, std::function<void()>> cases[] = {
        {"removed", [&] { fs::remove(mix); }},
        {"replaced by what no reader takes", [&] { std::ofstream(mix, std::ios::trunc) << "not a sound"; }},
    };
    for (const auto& [name, change] : cases) {
        SCOPED_TRACE(name);
        testing::writePCMWav(mix, 48000, 6, 16, testing::rampSamples(24000, 6, 16));
        std::once_flag changed;
        runMux(dir / "picture.mxf", mix, dir / "out.mov", std::nullopt, std::nullopt, std::nullopt,
               [&](double) { std::call_once(changed, change); });
        const auto probe = testing::probeMedia(dir / "out.mov");
        EXPECT_EQ(testing::streamField(probe, "audio", 0, "codec_name"), "pcm_s16le");
        EXPECT_EQ(testing::streamField(probe, "audio", 0, "channels"), "2");
        EXPECT_TRUE(temporariesLeft().empty());
    }
}

// AAC laid into a movie at -9 LUFS under -0.25 dBTP decodes under its ceiling,
// on our meter and on libebur128's, as a lossy delivery file does: where the
// first encoding came out over, the movie is written again lower, the note
// says by how much and the outcome gives the level delivered. A stack sum's
// target, applied upstream and taken off the plan, still holds its ceiling.
// Its progress never goes back and gives each encoding its share, as the
// audio export's does, and each writing again says which pass it is; no
// working file is left beside the movie.
TEST_F(MuxEntry, LossySoundInAMovieDecodesUnderItsCeiling) {
    const auto picture = prores(50);  // 2 s
    const LoudnessTarget hot{LoudnessTarget::Mode::integratedLUFS, -9, -0.25, false, true, "-9LUFS"};
    AudioConversionPlan aac;
    aac.codec = AudioConversionPlan::Codec::aac(256);
    aac.fileExtension = "mov";
    struct Case {
        const char* name;
        std::vector<float> samples;
        bool targetUpstream;  // the plan carries no target; the sum was brought to it
    };
    auto summed = testing::snareHits(48000, 2.0, 0.005);
    for (float& x : summed) x *= 0.97f;  // a sum already at its ceiling
    const Case cases[] = {
        {"dense mix", testing::hostileSignal(testing::Hostile::musicMix, 2, 48000, 2.0, 77), false},
        {"snare hits", testing::snareHits(48000, 2.0, 0.005), false},
        {"summed snare hits", summed, true},
    };
    int lowered = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testing::writePCMWav(dir / "hot.wav", 48000, 2, 24, testing::toPCM24(c.samples));
        AudioConversionPlan plan = aac;
        SoundCeiling ceiling;
        if (c.targetUpstream)
            ceiling.appliedUpstream = hot;
        else
            plan.loudness = hot;
        std::vector<std::string> notes;
        ceiling.note = [&](const std::string& note) { notes.push_back(note); };
        std::mutex progressMutex;
        std::vector<double> progress;
        // Progress reports and pass starts in the order they came: 0 for a report.
        std::vector<int> events;
        std::vector<int> passes;
        ceiling.onPass = [&](int pass, int) {
            std::lock_guard lock(progressMutex);
            passes.push_back(pass);
            if (pass > 0) events.push_back(pass);
        };
        std::vector<LoudnessOutcome> outcomes;
        {
            MediaIO::Pool pool(2);
            struct WaitForLanes {
                MediaIO::Pool& pool;
                ~WaitForLanes() { testing::lanesReturned(pool); }
            } waitForLanes{pool};
            mux(picture, dir / "hot.wav", dir / "out.mov", plan, std::nullopt, std::nullopt, 0,
                [&](const LoudnessOutcome& o) { outcomes.push_back(o); },
                [&](double f) {
                    std::lock_guard lock(progressMutex);
                    progress.push_back(f);
                    events.push_back(0);
                },
                {}, pool, ceiling);
        }
        ASSERT_FALSE(progress.empty());
        EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end())) << ::testing::PrintToString(progress);
        EXPECT_DOUBLE_EQ(progress.back(), 1.0);
        // A movie written again reports the second encoding within its third of the writing's share.
        auto ceilingPlan = plan;
        if (!ceilingPlan.loudness) ceilingPlan.loudness = hot;
        const double from = c.targetUpstream ? 0.0 : 0.3;
        const double second = from + (1 - from) * AudioExporter::lossyPassProgress(ceilingPlan, 1, 0.5, false);
        const bool writtenAgain = testing::notesOf(notes, "hint.job.lossyPeakLowered") +
                                      testing::notesOf(notes, "hint.job.lossyPeakRaised") +
                                      testing::notesOf(notes, "hint.job.lossyLevelRaised") >
                                  0;
        EXPECT_EQ(testing::notesOf(notes, "hint.job.lossyPeakDelivered"), writtenAgain ? 0 : 1)
            << ::testing::PrintToString(notes);
        EXPECT_EQ(writtenAgain, std::any_of(progress.begin(), progress.end(), [&](double f) {
            return std::fabs(f - second) < (1 - from) * 0.8 / 3 / 2;
        })) << ::testing::PrintToString(progress) << ::testing::PrintToString(notes);
        // Each writing again is told as it begins, and the end once the movie is through.
        if (writtenAgain) {
            ASSERT_GE(passes.size(), 2u);
            EXPECT_EQ(passes.front(), 2);
            EXPECT_EQ(passes.back(), 0);
        } else {
            EXPECT_TRUE(passes.empty()) << ::testing::PrintToString(passes);
        }
        // No encoding runs without telling its progress: the first writing and
        // each one after a pass begins report several times before the next.
        if (writtenAgain) {
            std::vector<int> reportsPerWriting{0};
            for (int event : events) {
                if (event == 0)
                    ++reportsPerWriting.back();
                else
                    reportsPerWriting.push_back(0);
            }
            for (int reports : reportsPerWriting) EXPECT_GE(reports, 3) << ::testing::PrintToString(events);
        }
        for (const auto& entry : fs::directory_iterator(dir.path()))
            EXPECT_FALSE(entry.path().filename().string().starts_with(".")) << entry.path();
        EXPECT_EQ(testing::packetDigests(picture, "v"), testing::packetDigests(dir / "out.mov", "v"));
        const auto delivered = LoudnessAnalyzer::measureFile(dir / "out.mov");
        EXPECT_LE(delivered.truePeakDBTP, -0.25);
        EXPECT_LE(testing::referenceLoudness(SampleReader(dir / "out.mov").readAll(), 2, 48000).truePeakDBTP, -0.25);
        if (!c.targetUpstream) {
            ASSERT_EQ(outcomes.size(), 1u);
            ASSERT_TRUE(outcomes[0].projectedLevel.has_value());
            EXPECT_NEAR(*outcomes[0].projectedLevel, delivered.integratedLUFS, 1.0);  // the codec moves it a little
        }
        const auto loweringNotes = testing::lossyPeakLoweringNotes(notes);
        EXPECT_LE(loweringNotes.size(), 1u);
        if (!loweringNotes.empty()) ++lowered;
        EXPECT_TRUE(temporariesLeft().empty());
    }
    EXPECT_GE(lowered, 1) << "hot material takes the AAC encoder over -0.25 dBTP";
}

// Pictures with B-frames come in decoding order, which is not the order they
// are shown in: the progress still only moves forward.
// Over B-frames, and after an MXF picture's rewrap, the progress only climbs.
TEST_F(MuxEntry, ProgressOverBFramesOnlyMovesForward) {
    auto recipe = testing::pictureRecipe("libx264");
    recipe.videoFrames = 50;
    testing::makeMediaFixture(dir / "b-frames.mov", recipe);
    ASSERT_NE(testing::streamField(testing::probeMedia(dir / "b-frames.mov"), "video", 0, "has_b_frames"), "0");
    testing::DNxMXFRecipe mxf;
    mxf.frames = 50;
    testing::makeDNxMXF(dir / "picture.mxf", mxf);
    const auto mix = sine(2.0, 2, -20);
    for (const char* picture : {"b-frames.mov", "picture.mxf"}) {
        for (const auto& plan : {std::optional<AudioConversionPlan>{}, std::optional(pcmPlan())}) {
            SCOPED_TRACE(std::string(picture) + (plan ? " with a plan" : " copied"));
            ProgressLog log;
            runMux(dir / picture, mix, dir / "out.mov", plan, std::nullopt, std::nullopt, log.callback());
            ASSERT_GT(log.values.size(), 10u);
            EXPECT_TRUE(std::is_sorted(log.values.begin(), log.values.end())) << ::testing::PrintToString(log.values);
            EXPECT_DOUBLE_EQ(log.values.back(), 1.0);
        }
    }
}

TEST_F(MuxEntry, WithoutPlanTheSoundIsCopiedAndAnOldOutputReplaced) {
    const auto picture = prores(25);
    testing::writePCMWav(dir / "mix.wav", 48000, 2, 24, testing::rampSamples(48000, 2, 24));
    { std::ofstream(dir / "out.mov") << "an earlier attempt"; }
    runMux(picture, dir / "mix.wav", dir / "out.mov");
    EXPECT_EQ(SampleReader(dir / "mix.wav").readAll(), SampleReader(dir / "out.mov").readAll());
    EXPECT_EQ(testing::packetDigests(picture, "v"), testing::packetDigests(dir / "out.mov", "v"));
}

TEST_F(MuxEntry, CopiedSoundLongerThanThePictureEndsWithIt) {
    const auto picture = prores(10);  // 0.4 s
    testing::FixtureRecipe aac;
    aac.audioCodec = "aac";
    aac.frames = 28800;  // 0.6 s
    testing::makeMediaFixture(dir / "mix.m4a", aac);
    testing::FixtureRecipe pcm;
    pcm.frames = 28800;
    testing::makeMediaFixture(dir / "mix.mov", pcm);
    for (const char* name : {"mix.m4a", "mix.mov"}) {
        SCOPED_TRACE(name);
        runMux(picture, dir / name, dir / "out.mov");
        auto probe = testing::probeMedia(dir / "out.mov");
        EXPECT_NEAR(std::stod(probe["format"].value("duration", "0")), 0.4, 1e-3);
        EXPECT_NEAR(std::stod(testing::streamField(probe, "audio", 0, "duration")), 0.4, 1e-6);
        EXPECT_EQ(countAudioFrames(dir / "out.mov"), 19200);
        if (std::string(name) == "mix.m4a") {
            // Copied, not re-encoded: the packets kept are the source's own.
            const auto source = testing::packetDigests(dir / name, "a"), copy = testing::packetDigests(dir / "out.mov", "a");
            ASSERT_FALSE(copy.empty());
            auto md5 = [](const std::string& line) { return line.substr(line.rfind(',') + 1); };
            EXPECT_EQ(md5(copy.front()), md5(source.front()));
        } else {
            auto kept = SampleReader(dir / name).readAll();
            kept.resize(19200 * 2);
            EXPECT_EQ(SampleReader(dir / "out.mov").readAll(), kept);
        }
    }
}

TEST_F(MuxEntry, PicturesAreExtendedToTheSoundAndKeepTheirTimecode) {
    auto recipe = testing::pictureRecipe("libx264");
    recipe.videoFrames = 25;
    recipe.timecode = "10:00:00:00";
    testing::makeMediaFixture(dir / "avc.mov", recipe);
    const auto mix = sine(2.0, 2, -20);
    for (auto resolution : {LengthResolution::freezeLastFrame(), LengthResolution::extendWithBlack()}) {
        SCOPED_TRACE(int(resolution.kind));
        runMux(dir / "avc.mov", mix, dir / "out.mov", std::nullopt, resolution);
        auto probe = testing::probeMedia(dir / "out.mov");
        EXPECT_NEAR(std::stod(testing::streamField(probe, "video", 0, "duration")), 2.0, 0.04 + 1e-6);
        auto run = testing::runTool({testing::ffmpegTool().string(), "-hide_banner", "-nostdin", "-v", "error", "-i",
                                     (dir / "out.mov").string(), "-f", "null", "-"});
        EXPECT_EQ(run.exitCode, 0);
        EXPECT_EQ(run.output, "");
        EXPECT_EQ(testing::mediaInfoField(dir / "out.mov", "Other;%TimeCode_FirstFrame%"), "10:00:00:00");
    }
}

// An MP3's container counts its encoder's padding (2.0376 s for 2.000 s of
// sound): black runs to the sound's last decoded frame, not one picture past it.
TEST_F(MuxEntry, BlackEndsWithTheDecodedLengthOfACompressedSound) {
    makeShortPictureAndMP3Bed(88200);
    ASSERT_GT(MediaAsset::probe(dir / "bed.mp3").durationSeconds.value_or(0), 2.02) << "the padding the case is about";
    runMux(dir / "short.mov", dir / "bed.mp3", dir / "out.mov", std::nullopt, LengthResolution::extendWithBlack());
    auto probe = testing::probeMedia(dir / "out.mov");
    EXPECT_NEAR(std::stod(testing::streamField(probe, "video", 0, "duration")), 2.0, 1e-3);
}

// A compressed mix that the drop has read is laid into a picture without
// being read once more in full to learn its length: the movie reads the mix
// about once, to copy it.
TEST_F(MuxEntry, ACompressedMixTheDropReadIsNotReadAgainForItsLength) {
    makeShortPictureAndMP3Bed(44100 * 60);
    ASSERT_TRUE(MediaInspector::inspect(dir / "bed.mp3", MediaKind::audio).audio);
    const auto mixBytes = std::int64_t(fs::file_size(dir / "bed.mp3"));
    const auto pictureBytes = std::int64_t(fs::file_size(dir / "short.mov"));
    const std::int64_t before = testing::bytesReadSoFar();
    runMux(dir / "short.mov", dir / "bed.mp3", dir / "out.mov", std::nullopt, LengthResolution::extendWithBlack());
    const std::int64_t read = testing::bytesReadSoFar() - before;
    EXPECT_LT(read, mixBytes * 3 / 2 + pictureBytes * 4) << "mix " << mixBytes << " bytes, picture " << pictureBytes;
}

// The sound frames ffmpeg decodes of a file's first sound stream, as stereo.
std::int64_t ffmpegDecodedFrames(const fs::path& file) {
    const fs::path raw = file.string() + ".decoded.f32";
    if (!testing::runFFmpeg({"-i", file.string(), "-map", "0:a:0", "-ac", "2", "-c:a", "pcm_f32le", "-f", "f32le",
                             raw.string()}))
        return -1;
    const auto frames = std::int64_t(fs::file_size(raw) / 8);
    fs::remove(raw);
    return frames;
}

// A DTS WAV whose decoder skips damaged bursts lasts as long as it decodes on
// every road: the row, the length the opened file states to every reader, and
// the movie's sound when it is laid into a picture and the picture is extended
// to it, all at ffmpeg's decoded count.
TEST_F(MuxEntry, ACodedMixWithDamagedFramesLastsAsItDecodesOnEveryRoad) {
    const auto mix = dir / "damaged.wav";
    ASSERT_TRUE(testing::makeCodedSoundWav(mix, {"dca", true, 48000, 6}));
    const auto bytes = fs::file_size(mix);
    for (int i = 1; i <= 20; ++i) testing::corruptBytes(mix, bytes * std::uintmax_t(i) / 22, 48);
    const std::int64_t decoded = ffmpegDecodedFrames(mix);
    ASSERT_GT(decoded, 48000 * 5);
    const MediaFile row = MediaInspector::inspect(mix, MediaKind::audio);
    ASSERT_TRUE(row.audio && row.duration);
    EXPECT_EQ(std::llround(*row.duration * 48000), decoded);
    const MediaAsset asset = MediaAsset::probe(mix);
    ASSERT_TRUE(asset.firstTrack(TrackKind::audio) && asset.firstTrack(TrackKind::audio)->durationSeconds);
    EXPECT_EQ(std::llround(*asset.firstTrack(TrackKind::audio)->durationSeconds * 48000), decoded);
    ASSERT_TRUE(asset.durationSeconds);
    EXPECT_EQ(std::llround(*asset.durationSeconds * 48000), decoded);
    runMux(prores(25), mix, dir / "out.mov", pcmPlan(LoudnessTarget{LoudnessTarget::Mode::integratedLUFS, -23, -1.0,
                                                                    false, false, ""}),
           LengthResolution::extendWithBlack());
    EXPECT_EQ(ffmpegDecodedFrames(dir / "out.mov"), decoded);
}

// A WAV mix whose format chunk follows its data, its 16 valid bits in 24-bit
// words, is laid into a picture as long as its samples last: the picture is
// extended to one second of sound, not to the second and a half its words
// would last read as 16-bit samples.
TEST_F(MuxEntry, AWavMixWhoseFormatFollowsItsDataIsLaidInAtItsLength) {
    testing::Bytes data;
    for (int i = 0; i < 48000 * 2; ++i) {
        const auto v = std::uint32_t(std::lround(8000 * std::sin(i * 0.01))) << 8;
        data.u8(v & 0xFF).u8((v >> 8) & 0xFF).u8((v >> 16) & 0xFF);
    }
    const auto mix = dir / "late-format.wav";
    testing::writeBytes(mix, testing::wavFile({testing::riffChunk("data", data),
                                               testing::riffChunk("fmt ", testing::extensibleFmtBody(1, 2, 48000, 24, 16))}));
    runMux(prores(5), mix, dir / "out.mov", std::nullopt, LengthResolution::extendWithBlack());
    EXPECT_EQ(ffmpegDecodedFrames(dir / "out.mov"), 48000);
    auto probe = testing::probeMedia(dir / "out.mov");
    EXPECT_NEAR(std::stod(testing::streamField(probe, "video", 0, "duration")), 1.0, 1e-3);
}

// A movie written onto a volume that fills up says which volume is full, in
// words of our own, and leaves nothing behind: also where the removed partial
// movie gave back more room than a nearly full volume has. A movie never
// written tells no delivered level and no true peak, on every road its sound
// takes: levelled, held under a lossy ceiling, or laid into a DNx conversion.
TEST_F(MuxEntry, AFullDiskIsNamedAsFull) {
    const LoudnessTarget web{LoudnessTarget::Mode::integratedLUFS, -16, -1.0, false, true, ""};
    AudioConversionPlan aac;
    aac.codec = AudioConversionPlan::Codec::aac(256);
    aac.fileExtension = "mov";
    aac.loudness = web;
    struct Case {
        const char* name;
        const char* size;
        int frames;
        double seconds;
        std::optional<AudioConversionPlan> plan;
        std::optional<VideoConversionPlan> videoPlan;
    };
    const Case cases[] = {
        {"copied", "256k", 50, 2.0, std::nullopt, std::nullopt},
        {"copied, freed room", "2m", 300, 12.0, std::nullopt, std::nullopt},
        {"levelled", "256k", 50, 2.0, pcmPlan(web), std::nullopt},
        {"held under its ceiling", "256k", 300, 12.0, aac, std::nullopt},
        {"into DNx", "256k", 50, 2.0, pcmPlan(web), videoPlanFor(VideoConversionPlan::Codec::dnxhdMOV)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto mount = testing::ScratchMount::make(dir / "small", c.size);
        if (!mount) GTEST_SKIP() << "no scratch volume can be mounted here";
        auto recipe = testing::pictureRecipe("mpeg4");
        recipe.videoFrames = c.frames;
        if (c.videoPlan) {  // the smallest picture DNx takes
            recipe.width = 256;
            recipe.height = 144;
        }
        testing::makeMediaFixture(dir / "picture.mov", recipe);
        const auto mix = sine(c.seconds, 2, -20);
        std::vector<LoudnessOutcome> outcomes;
        try {
            runMux(dir / "picture.mov", mix, mount->path() / "out.mov", c.plan, std::nullopt, c.videoPlan, {},
                   [&](const LoudnessOutcome& o) { outcomes.push_back(o); });
            ADD_FAILURE() << "a movie larger than its disk";
        } catch (const MuxError& e) {
            EXPECT_EQ(e.errorCase(), MuxError::Case::writerFailed);
            EXPECT_EQ(std::string(e.localizedDescription()),
                      localizedFormat("error.volumeFull.output",
                                      {std::string("out.mov"), fs::canonical(mount->path()).string()}));
        }
        EXPECT_FALSE(fs::exists(mount->path() / "out.mov"));
        EXPECT_TRUE(outcomes.empty()) << "a level told of a movie never written";
        EXPECT_TRUE(temporariesLeft().empty());
    }
    EXPECT_EQ(fullVolumeText(dir / "picture.mov"), std::nullopt) << "a disk with room";
}

// A job writes under a hidden working name beside its output: a full disk is
// told with the output's own name.
TEST(FullVolume, NamesTheOutputNotTheWorkingFileItIsWrittenUnder) {
    Defaults& defaults = *TarvelloTestEnvironment::defaults();
    const fs::path folder = fs::temp_directory_path();
    for (const char* output : {"Spot 1 mix.mov", "Stems", "a.b.wav"}) {
        SCOPED_TRACE(output);
        const fs::path working = OutputTransaction::makeWorkingURL(folder / output, defaults);
        OutputTransaction::unregisterWorkingFile(working, defaults);
        ASSERT_NE(working.filename().string(), output);
        EXPECT_EQ(OutputTransaction::publishedNameOfWorkingFile(working), std::optional<std::string>(output));
        EXPECT_EQ(fullVolumeText(working, ENOSPC),
                  localizedFormat("error.volumeFull.output", {std::string(output), volumeRootOf(folder).string()}));
    }
    EXPECT_EQ(OutputTransaction::publishedNameOfWorkingFile(folder / "Spot 1 mix.mov"), std::nullopt);
    EXPECT_EQ(fullVolumeText(folder / "out.mov", ENOSPC),
              localizedFormat("error.volumeFull.output", {std::string("out.mov"), volumeRootOf(folder).string()}));
}

TEST_F(MuxEntry, PhotoJPEGIsBlackenedWithOneRepeatedBlackFrame) {
    auto recipe = testing::pictureRecipe("mjpeg");
    recipe.videoFrames = 5;
    recipe.videoExtra = {"-tag:v", "jpeg"};
    testing::makeMediaFixture(dir / "jpeg.mov", recipe);
    runMux(dir / "jpeg.mov", sine(1.0, 2, -20), dir / "out.mov", std::nullopt, LengthResolution::extendWithBlack());
    auto probe = testing::probeMedia(dir / "out.mov");
    EXPECT_NEAR(std::stod(testing::streamField(probe, "video", 0, "duration")), 1.0, 0.04 + 1e-6);
    EXPECT_EQ(testing::streamField(probe, "video", 0, "codec_name"), "mjpeg");
}

TEST_F(MuxEntry, AVideoPlanReencodesThePictureAndTheSoundStillFollows) {
    const auto picture = prores(25);
    runMux(picture, sine(1.0, 1, -20), dir / "out.mov", std::nullopt, std::nullopt,
           videoPlanFor(VideoConversionPlan::Codec::h264));
    auto probe = testing::probeMedia(dir / "out.mov");
    EXPECT_EQ(testing::streamField(probe, "video", 0, "codec_name"), "h264");
    EXPECT_NEAR(std::stod(testing::streamField(probe, "video", 0, "duration")), 1.0, 0.04 + 1e-6);
    EXPECT_EQ(testing::streamField(probe, "audio", 0, "channels"), "1");
    auto run = testing::runTool({testing::ffmpegTool().string(), "-hide_banner", "-nostdin", "-v", "error", "-i",
                                 (dir / "out.mov").string(), "-f", "null", "-"});
    EXPECT_EQ(run.output, "");
}

// A standard definition master coded anew by the mux, or through it into
// DNx, is written at its shape on screen, as the converter writes it; the
// same master extended with black or its last picture keeps its raster.
TEST_F(MuxEntry, StandardDefinitionShapesAreCodedAnewAtTheirShape) {
    setLanguageOverride("en");
    const auto mix = sine(0.12, 2, -20);
    const Road roads[] = {
        {"prores.mov", std::nullopt, VideoConversionPlan::Codec::proRes422},
        {"h264.mov", LengthResolution::extendWithBlack(), VideoConversionPlan::Codec::h264},
        {"jpeg.mov", std::nullopt, VideoConversionPlan::Codec::jpeg},
        {"dnx.mov", std::nullopt, VideoConversionPlan::Codec::dnxhdMOV},
        {"dnx.mxf", LengthResolution::extendWithBlack(), VideoConversionPlan::Codec::dnxhdMXF},
    };
    for (const auto& shape : testing::standardShapes()) {
        const auto master = dir / "master.mov";
        testing::makeMediaFixture(master, testing::standardShapeMaster(shape));
        for (const auto& road : roads) {
            SCOPED_TRACE(std::string(shape.name) + " into " + road.output);
            try {
                testing::expectStandardShape(runRoad(master, mix, road), shape);
            } catch (const MuxError& error) {
                ADD_FAILURE() << error.message();
            }
            fs::remove(dir / road.output);
        }
    }
}

// A picture re-encoded by the mux keeps its fields where it keeps its height,
// as the converter does.
TEST_F(MuxEntry, AnInterlacedPictureReencodedAtItsHeightStaysInterlaced) {
    auto recipe = testing::pictureRecipe("prores_ks");
    recipe.width = 720;
    recipe.height = 576;
    recipe.videoFrames = 3;
    recipe.videoFilter = "setfield=tff";
    recipe.videoExtra = {"-flags", "+ildct"};
    testing::makeMediaFixture(dir / "576i.mov", recipe);
    runMux(dir / "576i.mov", sine(0.12, 2, -20), dir / "out.mov", pcmPlan(), std::nullopt,
           videoPlanFor(VideoConversionPlan::Codec::proRes422));
    EXPECT_EQ(testing::mediaInfoField(dir / "out.mov", "Video;%ScanType%|%ScanOrder%"), "Interlaced|TFF");
    EXPECT_EQ(MediaAsset::probe(dir / "out.mov").firstTrack(TrackKind::video)->fieldOrder, FieldOrder::topFirst);
}

// The DNx frames of an interlaced MXF picture go into the movie as they are;
// the movie states their order again.
TEST_F(MuxEntry, AnInterlacedDNxMXFPictureKeepsItsFieldOrderInTheMovie) {
    for (const char* order : {"tff", "bff"}) {
        SCOPED_TRACE(order);
        auto recipe = testing::movie("prores_ks", 1920, 1080, "25", 2);
        recipe.videoFilter = std::string("setfield=") + order;
        recipe.videoExtra = {"-flags", "+ildct"};
        recipe.audioCodec.clear();
        testing::makeMediaFixture(dir / "1080i.mov", recipe);
        VideoConverter::convert(dir / "1080i.mov", dir / "1080i.mxf",
                                *VideoConversionPlan::make(VideoOption::dnxhdMXFOriginal), {});
        runMux(dir / "1080i.mxf", sine(0.08, 2, -20), dir / "out.mov", pcmPlan());
        const bool top = std::string(order) == "tff";
        EXPECT_EQ(testing::mediaInfoField(dir / "out.mov", "Video;%ScanType%|%ScanOrder%"),
                  top ? "Interlaced|TFF" : "Interlaced|BFF");
        EXPECT_EQ(testing::streamField(testing::probeMedia(dir / "out.mov"), "video", 0, "field_order"),
                  top ? "tb" : "bt");
        EXPECT_EQ(MediaAsset::probe(dir / "out.mov").firstTrack(TrackKind::video)->fieldOrder,
                  top ? FieldOrder::topFirst : FieldOrder::bottomFirst);
        EXPECT_EQ(testing::readDNxPackets(dir / "out.mov"), testing::readDNxPackets(dir / "1080i.mxf"));
        fs::remove(dir / "out.mov");
    }
}

// The colour a QuickTime master states only in its sample description (its
// frames state none) stays with the picture: copied as it is, re-encoded into
// DNx as the converter keeps it.
TEST_F(MuxEntry, TheMastersColourTagsStayWithThePicture) {
    const char* colour = "Video;%colour_primaries%|%transfer_characteristics%|%matrix_coefficients%";
    const auto mix = sine(0.2, 2, -20);
    auto recipe = testing::movie("prores_ks", 256, 144, "25", 5);
    recipe.audioCodec.clear();
    testing::makeMediaFixture(dir / "plain.mov", recipe);
    struct Space {
        const char* name;
        const char* transfer;
    } spaces[] = {{"bt709", "bt709"}, {"bt470bg", "gamma28"}, {"smpte170m", "smpte170m"}};
    for (const auto& space : spaces) {
        const auto master = dir / (std::string(space.name) + ".mov");
        ASSERT_TRUE(testing::runFFmpeg({"-i", (dir / "plain.mov").string(), "-c", "copy", "-color_primaries",
                                        space.name, "-color_trc", space.transfer, "-colorspace", space.name,
                                        master.string()}));
        const std::string stated = testing::mediaInfoField(master, colour);
        ASSERT_EQ(testing::mediaInfoField(master, "Video;%colour_primaries_Source%"), "Container");
        ASSERT_EQ(stated.find("||"), std::string::npos) << stated;
        for (const char* target : {"copied.mov", "dnx.mov", "dnx.mxf"}) {
            SCOPED_TRACE(std::string(space.name) + " " + target);
            std::optional<VideoConversionPlan> plan;
            if (std::string(target) == "dnx.mov") plan = videoPlanFor(VideoConversionPlan::Codec::dnxhdMOV);
            if (std::string(target) == "dnx.mxf") plan = videoPlanFor(VideoConversionPlan::Codec::dnxhdMXF);
            runMux(master, mix, dir / target, pcmPlan(), std::nullopt, plan);
            if (plan) {
                const auto converted = dir / ("converted." + fs::path(target).extension().string().substr(1));
                VideoConverter::convert(master, converted, *plan, {});
                EXPECT_EQ(testing::mediaInfoField(dir / target, colour), testing::mediaInfoField(converted, colour));
                EXPECT_NE(testing::mediaInfoField(dir / target, colour), "||");
                fs::remove(converted);
            } else {
                EXPECT_EQ(testing::mediaInfoField(dir / target, colour), stated);
            }
            fs::remove(dir / target);
        }
    }
}

fs::path MuxEntry::runRoad(const fs::path& master, const fs::path& mix, const Road& road) {
    std::optional<VideoConversionPlan> plan;
    if (road.codec) plan = videoPlanFor(*road.codec);
    runMux(master, mix, dir / road.output, pcmPlan(), road.resolution, plan);
    return dir / road.output;
}

// Non-square pixels (4:3, shown 16:9), a clean aperture and a mastering
// display with light levels stay with the picture on every road that copies,
// extends or converts it, QuickTime and MXF: the part shown where the picture
// keeps its raster, its corner too, and scaled with it where it is brought to
// square pixels. A picture coded anew at its raster by the mux itself
// (ProRes, H.264, Photo-JPEG) keeps the part shown as well.
TEST_F(MuxEntry, APictureKeepsItsPixelShapeAndMasteringDisplayOnEveryRoad) {
    auto prores = testing::movie("prores_ks", 192, 144, "25", 10);
    prores.videoExtra = {"-profile:v", "3", "-color_primaries", "bt2020", "-color_trc", "smpte2084",
                         "-colorspace", "bt2020nc"};
    // Anamorphic HD as cameras record it.
    auto dnx = testing::dnxQuickTimeRecipe(10);
    dnx.width = 1440;
    dnx.height = 1080;
    auto squareProRes = prores;
    squareProRes.width = 256;
    auto squareAVC = testing::movie("libx264", 256, 144, "25", 10);
    auto squareMPEG4 = testing::movie("mpeg4", 256, 144, "25", 10);
    for (auto* recipe : {&prores, &dnx, &squareProRes, &squareAVC, &squareMPEG4}) recipe->audioCodec.clear();
    for (auto* recipe : {&prores, &dnx}) recipe->videoFilter = "setsar=4/3";
    const auto mix = sine(0.6, 2, -20);
    const Road roads[] = {
        {"copied.mov", std::nullopt, std::nullopt},
        {"black.mov", LengthResolution::extendWithBlack(), std::nullopt},
        {"held.mov", LengthResolution::freezeLastFrame(), std::nullopt},
        {"dnx.mov", std::nullopt, VideoConversionPlan::Codec::dnxhdMOV},
        {"dnx.mxf", LengthResolution::extendWithBlack(), VideoConversionPlan::Codec::dnxhdMXF},
        {"prores.mov", std::nullopt, VideoConversionPlan::Codec::proRes422},
        {"h264.mov", LengthResolution::extendWithBlack(), VideoConversionPlan::Codec::h264},
        {"jpeg.mov", std::nullopt, VideoConversionPlan::Codec::jpeg},
    };
    struct Master {
        fs::path path;
        int width;
        const char* displayAspect;
        const char* pixelAspect;  // where kept at its raster
        std::string shown;        // "WxH+X+Y" of the part shown; empty for all of it
        bool lightLevels;
    };
    std::vector<Master> masters;
    struct Made {
        const char* name;
        const testing::FixtureRecipe& recipe;
        int right, down;  // the part shown's centre from the picture's
        const char* pixelAspect;
    } made[] = {{"prores.mov", prores, 0, 0, "4:3"},
                {"dnx.mov", dnx, 0, 0, "4:3"},
                {"square-prores.mov", squareProRes, 2, -2, "1:1"},
                {"square-avc.mov", squareAVC, -4, 2, "1:1"},
                {"square-mpeg4.mov", squareMPEG4, 0, 2, "1:1"}};
    for (const auto& [name, recipe, right, down, pixelAspect] : made) {
        const auto master = dir / (std::string("master-") + name);
        testing::makeMediaFixture(master, recipe);
        testing::addMasteringDisplay(master);
        testing::addCleanAperture(master, recipe.width - 12, recipe.height - 8, right, down);
        const std::string aperture = std::to_string(recipe.width - 12) + "x" + std::to_string(recipe.height - 8);
        ASSERT_EQ(testing::shownPictureArea(master), aperture);
        masters.push_back({master, recipe.width, "16:9", pixelAspect,
                           aperture + "+" + std::to_string(6 + right) + "+" + std::to_string(4 + down), true});
    }
    // MXF masters of the DNx one: the program's own states all of it, ffmpeg's
    // muxer square pixels and the mastering display alone.
    const auto dnxMaster = masters[1];
    testing::makeMXFCopies(dnxMaster.path, dir / "master-ours.mxf", dir / "master-ffmpeg.mxf");
    masters.push_back({dir / "master-ours.mxf", dnx.width, "16:9", "4:3", dnxMaster.shown, true});
    masters.push_back({dir / "master-ffmpeg.mxf", dnx.width, "4:3", "1:1", "", false});
    for (const auto& master : masters) {
        const auto name = master.path.filename().string();
        ASSERT_TRUE(testing::statesMasteringDisplay(master.path, master.lightLevels)) << name;
        ASSERT_EQ(testing::streamField(testing::probeMedia(master.path), "video", 0, "display_aspect_ratio"),
                  master.displayAspect) << name;
        for (const auto& road : roads) {
            SCOPED_TRACE(name + " into " + road.output);
            const auto out = runRoad(master.path, mix, road);
            // Shown at the master's shape; at the master's raster with its pixels' shape.
            const auto probe = testing::probeMedia(out);
            EXPECT_EQ(testing::streamField(probe, "video", 0, "display_aspect_ratio"), master.displayAspect);
            const bool kept = testing::streamField(probe, "video", 0, "width") == std::to_string(master.width);
            EXPECT_EQ(testing::streamField(probe, "video", 0, "sample_aspect_ratio"), kept ? master.pixelAspect : "1:1");
            // The part shown of a picture kept at its raster, or scaled with a
            // picture brought to square pixels: MXF states its corner.
            const std::string raster = testing::streamField(probe, "video", 0, "width") + "x" +
                                       testing::streamField(probe, "video", 0, "height");
            std::string shown = kept ? master.shown : "";
            if (!kept && !master.shown.empty()) {
                int w = 0, h = 0, x = 0, y = 0;
                ASSERT_EQ(std::sscanf(master.shown.c_str(), "%dx%d+%d+%d", &w, &h, &x, &y), 4) << master.shown;
                const int width = std::stoi(testing::streamField(probe, "video", 0, "width"));
                auto scaled = [&](int v) { return std::to_string(int(std::lround(double(v) * width / master.width))); };
                shown = scaled(w) + "x" + std::to_string(h) + "+" + scaled(x) + "+" + std::to_string(y);
            }
            if (out.extension() == ".mov")
                EXPECT_EQ(testing::shownPictureArea(out), shown.empty() ? "x" : shown.substr(0, shown.find('+')));
            else EXPECT_EQ(testing::shownPictureArea(out), shown.empty() ? raster + "++" : shown);
            EXPECT_TRUE(testing::statesMasteringDisplay(out, master.lightLevels));
            fs::remove(out);
        }
    }
}

// The decode time and duration of every picture sample, in the track's ticks.
std::vector<std::pair<std::int64_t, std::int64_t>> pictureSampleTimes(const fs::path& movie) {
    const auto run = testing::runTool({testing::ffprobeTool().string(), "-v", "error", "-select_streams", "v:0",
                                       "-show_entries", "packet=dts,duration", "-of", "csv=p=0", movie.string()});
    EXPECT_EQ(run.exitCode, 0) << run.output;
    std::vector<std::pair<std::int64_t, std::int64_t>> times;
    std::istringstream lines(run.output);
    for (std::string line; std::getline(lines, line);)
        if (const auto comma = line.find(','); comma != std::string::npos)
            times.emplace_back(std::stoll(line.substr(0, comma)), std::stoll(line.substr(comma + 1)));
    return times;
}

// Pictures with reordered frames (B-frames) extended to a 2 s mix: every
// added frame lasts one frame, black or held, in QuickTime and in DNx MXF.
TEST_F(MuxEntry, ReorderedPicturesAreExtendedAtTheirOwnRate) {
    const auto mix = sine(2.0, 2, -20);
    const Road roads[] = {
        {"black.mov", LengthResolution::extendWithBlack(), std::nullopt},
        {"held.mov", LengthResolution::freezeLastFrame(), std::nullopt},
        {"black.mxf", LengthResolution::extendWithBlack(), VideoConversionPlan::Codec::dnxhdMXF},
    };
    for (const char* codec : {"libx264", "libx265"}) {
        auto recipe = testing::movie(codec, 256, 144, "24", 24);
        recipe.audioCodec.clear();
        if (std::string(codec) == "libx265") recipe.videoExtra = {"-x265-params", "bframes=3:log-level=error", "-tag:v", "hvc1"};
        const auto master = dir / (std::string(codec) + ".mov");
        testing::makeMediaFixture(master, recipe);
        ASSERT_NE(testing::streamField(testing::probeMedia(master), "video", 0, "has_b_frames"), "0") << "the case";
        for (const auto& road : roads) {
            SCOPED_TRACE(std::string(codec) + " into " + road.output);
            const auto out = runRoad(master, mix, road);
            const auto probe = testing::probeMedia(out);
            EXPECT_EQ(testing::streamField(probe, "video", 0, "nb_read_packets"), "48");
            EXPECT_EQ(testing::streamField(probe, "video", 0, "avg_frame_rate"), "24/1");
            const auto times = pictureSampleTimes(out);
            ASSERT_EQ(times.size(), 48u);
            for (std::size_t i = 1; i < times.size(); ++i) {
                EXPECT_EQ(times[i - 1].second, times[0].second) << "sample " << i - 1;
                EXPECT_EQ(times[i].first - times[i - 1].first, times[0].second) << "sample " << i;
            }
            fs::remove(out);
        }
    }
}

// A movie whose own sound starts late or outlasts its picture is extended
// from where its picture ends, not from where its sound does.
TEST_F(MuxEntry, AMovieWhoseOwnSoundOutlastsItsPictureIsExtended) {
    auto picture = testing::movie("libx264", 256, 144, "25", 25);
    picture.audioCodec.clear();
    testing::makeMediaFixture(dir / "picture.mov", picture);
    const auto own = sine(1.0, 2, -30, "own.wav");
    struct Case {
        const char* name;
        std::vector<std::string> soundInput;
    } cases[] = {
        {"runs past", {"-f", "lavfi", "-i", "sine=f=500:r=48000:d=1.5"}},
        {"starts late", {"-itsoffset", "0.6", "-i", own.string()}},
    };
    const auto mix = sine(2.0, 2, -20);
    for (const auto& c : cases) {
        const auto movie = dir / "movie.mov";
        std::vector<std::string> args{"-i", (dir / "picture.mov").string()};
        args.insert(args.end(), c.soundInput.begin(), c.soundInput.end());
        for (const char* a : {"-map", "0:v", "-map", "1:a", "-c:v", "copy", "-c:a", "pcm_s16le"}) args.push_back(a);
        args.push_back(movie.string());
        ASSERT_TRUE(testing::runFFmpeg(args));
        ASSERT_GT(MediaAsset::probe(movie).durationSeconds.value_or(0), 1.45) << c.name;
        for (auto resolution : {LengthResolution::extendWithBlack(), LengthResolution::freezeLastFrame()}) {
            SCOPED_TRACE(std::string(c.name) + (resolution.kind == LengthResolution::Case::extendWithBlack ? " black" : " held"));
            EXPECT_NO_THROW(runMux(movie, mix, dir / "out.mov", pcmPlan(), resolution));
            const auto probe = testing::probeMedia(dir / "out.mov");
            EXPECT_EQ(testing::streamField(probe, "video", 0, "nb_read_packets"), "50");
            EXPECT_NEAR(std::stod(testing::streamField(probe, "video", 0, "duration")), 2.0, 1e-3);
            fs::remove(dir / "out.mov");
        }
        fs::remove(movie);
    }
}

// A mix longer than its picture, laid into DNx MXF within the accepted
// tolerance, ends with the picture and says how much of it was left out, as the
// converter's MXF does; DNx QuickTime ends with its picture as the mux does.
TEST_F(MuxEntry, AMixPastItsPictureInDNxMXFIsCutWithANote) {
    const auto picture = prores(25, "pic.mov", 256, 144);
    const auto mix = sine(1.5, 2, -20);
    for (const auto codec : {VideoConversionPlan::Codec::dnxhdMXF, VideoConversionPlan::Codec::dnxhdMOV}) {
        const bool mxf = codec == VideoConversionPlan::Codec::dnxhdMXF;
        SCOPED_TRACE(mxf ? "MXF" : "QuickTime");
        const auto out = dir / (mxf ? "out.mxf" : "out.mov");
        const auto notes =
            muxTelling(picture, mix, out, pcmPlan(), videoPlanFor(codec), LengthResolution::adoptLengthDifferenceTolerance(100));
        EXPECT_EQ(testing::notesOf(notes, "video.note.mxfSoundCut"), mxf ? 1 : 0);
        if (mxf) {
            ASSERT_EQ(notes.size(), 1u);
            EXPECT_NE(notes.front().find("0.500"), std::string::npos) << notes.front();
        }
        const auto probe = testing::probeMedia(out);
        EXPECT_NEAR(std::stod(testing::streamField(probe, "audio", 0, "duration")), 1.0, 1e-3);
        EXPECT_EQ(temporariesLeft(), std::vector<std::string>{});
    }
}

// Sound cut at the picture's end is told, on every road that lays a mix into
// a picture and whether or not a tolerance was answered: once, with what was
// cut as the movie plays, for a picture behind an empty edit too, the mix
// laid from the movie's start or from its first picture.
TEST_F(MuxEntry, SoundCutAtThePictureIsToldOnEveryRoad) {
    setLanguageOverride("en");
    const auto onTime = prores(50, "pic.mov", 256, 144);
    auto late = testing::movie("prores_ks", 256, 144, "24000/1001", 48);
    testing::makeMediaFixture(dir / "late-source.mov", late);
    ASSERT_TRUE(testing::runFFmpeg({"-itsoffset", "0.5", "-i", (dir / "late-source.mov").string(), "-c", "copy",
                                    (dir / "late.mov").string()}));
    // The same behind the delay of its reordered pictures as well.
    late.videoCodec = "libx264";
    testing::makeMediaFixture(dir / "late-reordered-source.mov", late);
    ASSERT_TRUE(testing::runFFmpeg({"-itsoffset", "0.5", "-i", (dir / "late-reordered-source.mov").string(), "-c",
                                    "copy", (dir / "late-reordered.mov").string()}));
    const auto mix = sine(3.0, 2, -20);
    // The mix laid from the movie's start, or from its first picture as a job
    // lays it where that comes later.
    const double lateEnd = 0.5 + 48 * 1001.0 / 24000;
    struct Picture {
        fs::path path;
        double start, end;  // where the movie's picture begins and ends
        std::vector<double> offsets;
    } pictures[] = {{onTime, 0, 2.0, {0}},
                    {dir / "late.mov", 0.5, lateEnd, {0, 0.5}},
                    {dir / "late-reordered.mov", 0.5, lateEnd, {0.5}},
                    {testing::withSoundAround(dir / "late-source.mov", dir / "late-sounding.mov", 0.5, 0), 0.5, lateEnd,
                     {0.5}}};
    struct Road {
        const char* output;
        std::optional<VideoConversionPlan::Codec> codec;
        bool plan;
    } roads[] = {{"copied.mov", std::nullopt, false},
                 {"pcm.mov", std::nullopt, true},
                 {"h264.mov", VideoConversionPlan::Codec::h264, true},
                 {"dnx.mov", VideoConversionPlan::Codec::dnxhdMOV, true},
                 {"dnx.mxf", VideoConversionPlan::Codec::dnxhdMXF, true}};
    const std::optional<LengthResolution> answers[] = {std::nullopt, LengthResolution::adoptLengthDifferenceTolerance(100)};
    // Into MXF the converter tells what it cuts itself; the mux what it cut before.
    auto toldCut = [](const std::string& note) -> std::optional<double> {
        if (!testing::isTextOf(note, "mux.note.soundCut") && !testing::isTextOf(note, "video.note.mxfSoundCut"))
            return std::nullopt;
        std::smatch number;
        if (!std::regex_search(note, number, std::regex("([0-9]+\\.[0-9]+) s"))) return -1.0;
        return std::stod(number[1]);
    };
    for (const auto& picture : pictures)
        for (const double offset : picture.offsets)
            for (const auto& road : roads)
                for (const auto& answer : answers) {
                    SCOPED_TRACE(picture.path.filename().string() + " from " + std::to_string(offset) + " into " +
                                 road.output + (answer ? " with the tolerance" : " without a decision"));
                    const auto out = dir / road.output;
                    std::optional<VideoConversionPlan> plan;
                    if (road.codec) plan = videoPlanFor(*road.codec);
                    const auto notes = muxTelling(picture.path, mix, out,
                                                  road.plan ? std::optional(pcmPlan()) : std::nullopt, plan, answer, offset);
                    const auto probe = testing::probeMedia(out);
                    const std::string start = testing::streamField(probe, "audio", 0, "start_time");
                    const double soundEnd = (start.empty() ? 0 : std::stod(start)) +
                                            std::stod(testing::streamField(probe, "audio", 0, "duration"));
                    // MXF begins where the movie's first picture or its sound does.
                    const double begins = road.codec == VideoConversionPlan::Codec::dnxhdMXF
                                              ? std::min(picture.start, offset)
                                              : 0;
                    EXPECT_NEAR(soundEnd, picture.end - begins, 1.0 / 48);
                    std::vector<double> told;
                    for (const auto& note : notes)
                        if (const auto cut = toldCut(note)) told.push_back(*cut);
                    ASSERT_EQ(told.size(), 1u) << ::testing::PrintToString(notes);
                    EXPECT_NEAR(told.front(), offset + 3.0 - picture.end, 0.0015) << ::testing::PrintToString(notes);
                    if (road.codec != VideoConversionPlan::Codec::dnxhdMXF) {
                        EXPECT_EQ(testing::notesOf(notes, "mux.note.soundCut"), 1);
                    }
                    fs::remove(out);
                }
}

// A clean aperture box that shows no part of its picture (a size or a
// denominator below zero, sizes no picture has, a part reaching past the
// picture's edge) is none: no road carries it into QuickTime or MXF, the mux
// and the converter alike, and the picture is shown whole.
TEST_F(MuxEntry, ADamagedCleanApertureGoesOnNoRoad) {
    const auto mix = sine(0.6, 2, -20);
    const std::array<std::int32_t, 8> damaged[] = {{-4, 1, 136, 1, 0, 1, 0, 1},
                                                   {180, -1, 136, 1, 0, 1, 0, 1},
                                                   {2147483647, 1, 2147483647, 1, 0, 1, 0, 1},
                                                   {180, 1, 136, 1, 580, 1, 0, 1}};
    const Road roads[] = {{"copied.mov", std::nullopt, std::nullopt},
                          {"black.mov", LengthResolution::extendWithBlack(), std::nullopt},
                          {"prores.mov", std::nullopt, VideoConversionPlan::Codec::proRes422},
                          {"dnx.mov", std::nullopt, VideoConversionPlan::Codec::dnxhdMOV},
                          {"dnx.mxf", LengthResolution::extendWithBlack(), VideoConversionPlan::Codec::dnxhdMXF}};
    for (const auto& fields : damaged) {
        SCOPED_TRACE(::testing::PrintToString(fields));
        const auto master = prores(10, "master.mov", 256, 144);
        testing::addCleanApertureFields(master, fields);
        auto shownWhole = [](const fs::path& out) {
            if (out.extension() == ".mxf")
                return testing::shownPictureArea(out) == testing::streamField(testing::probeMedia(out), "video", 0, "width") +
                                                             "x" + testing::streamField(testing::probeMedia(out), "video", 0, "height") + "++";
            return testing::shownPictureArea(out) == "x";
        };
        for (const auto& road : roads) {
            SCOPED_TRACE(road.output);
            EXPECT_TRUE(shownWhole(runRoad(master, mix, road))) << testing::shownPictureArea(dir / road.output);
            fs::remove(dir / road.output);
        }
        for (const auto option : {VideoOption::proRes422Original, VideoOption::dnxhdMOVOriginal}) {
            const auto out = dir / "converted.mov";
            VideoConverter::convert(master, out, *VideoConversionPlan::make(option), {});
            EXPECT_TRUE(shownWhole(out)) << testing::shownPictureArea(out);
            fs::remove(out);
        }
        fs::remove(master);
    }
}

// A DV master, whose frames each stand alone, is held with copies of its
// last frame and extended with copies of one black DV frame: its own frames
// are copied, never coded anew as another codec.
TEST_F(MuxEntry, ADVMasterIsHeldAndBlackenedInDV) {
    for (const char* rate : {"30000/1001", "25"}) {
        auto recipe = testing::movie("dvvideo", 720, std::string(rate) == "25" ? 576 : 480, rate, 10);
        recipe.pixelFormat = std::string(rate) == "25" ? "yuv420p" : "yuv411p";
        recipe.audioCodec.clear();
        testing::makeMediaFixture(dir / "dv.mov", recipe);
        const auto own = testing::packetDigests(dir / "dv.mov", "v");
        ASSERT_EQ(own.size(), 10u);
        auto md5 = [](const std::string& line) { return line.substr(line.rfind(',') + 1); };
        const auto mix = sine(0.8, 2, -20);
        const Road roads[] = {{"black.mov", LengthResolution::extendWithBlack(), std::nullopt},
                              {"held.mov", LengthResolution::freezeLastFrame(), std::nullopt}};
        for (const auto& road : roads) {
            SCOPED_TRACE(std::string(rate) + " " + road.output);
            fs::path out;
            try {
                out = runRoad(dir / "dv.mov", mix, road);
            } catch (const MuxError& error) {
                ADD_FAILURE() << error.message();
                continue;
            }
            const auto probe = testing::probeMedia(out);
            EXPECT_EQ(testing::streamField(probe, "video", 0, "codec_name"), "dvvideo");
            const auto written = testing::packetDigests(out, "v");
            ASSERT_GT(written.size(), own.size());
            for (std::size_t i = 0; i < own.size(); ++i) EXPECT_EQ(md5(written[i]), md5(own[i])) << "frame " << i;
            const std::string added = road.resolution->kind == LengthResolution::Case::freezeLastFrame
                                          ? md5(own.back())
                                          : md5(written[own.size()]);
            for (std::size_t i = own.size(); i < written.size(); ++i) EXPECT_EQ(md5(written[i]), added) << "frame " << i;
            const double frame = std::string(rate) == "25" ? 0.04 : 1001.0 / 30000;
            EXPECT_NEAR(std::stod(testing::streamField(probe, "video", 0, "duration")), 0.8, 0.5 * frame + 1e-6);
            fs::remove(out);
        }
    }
}

// A phone movie whose rate drops from 30 to 15 pictures a second, extended
// with black or its last picture: its own pictures keep their times and
// lengths, the last one too, the added ones follow at its last rate, and
// the picture ends with the sound within half a picture.
TEST_F(MuxEntry, APictureWhoseRateChangesIsExtendedAtItsLastRateToTheSound) {
    struct Master {
        const char* name;
        const char* codec;
        std::vector<std::string> options;
        bool reordered = false;
    } masters[] = {{"avc.mov", "libx264", {}},
                   {"avc-reordered.mov", "libx264", {}, true},
                   {"hevc.mp4", "libx265", {"-tag:v", "hvc1"}},
                   {"hevc-reordered.mov", "libx265", {"-tag:v", "hvc1"}, true}};
    const Road roads[] = {{"black.mov", LengthResolution::extendWithBlack(), std::nullopt},
                          {"held.mov", LengthResolution::freezeLastFrame(), std::nullopt}};
    for (const auto& master : masters) {
        testing::makeRateDroppingMovie(dir / master.name, master.codec, master.options, master.reordered);
        const auto own = testing::pictureTimes(dir / master.name);
        ASSERT_EQ(own.size(), 59u);
        for (const double seconds : {3.0, 3.5}) {
            const auto mix = sine(seconds, 2, -20);
            for (const auto& road : roads) {
                SCOPED_TRACE(std::string(master.name) + " into " + road.output + " to " + std::to_string(seconds));
                const auto out = runRoad(dir / master.name, mix, road);
                const auto written = testing::pictureTimes(out);
                ASSERT_GT(written.size(), own.size());
                for (std::size_t i = 0; i < own.size(); ++i) {
                    EXPECT_NEAR(written[i].first, own[i].first, 1e-3) << "picture " << i;
                }
                // The last own picture lasts until the first added one, which follow at its length.
                for (std::size_t i = own.size(); i < written.size(); ++i) {
                    EXPECT_NEAR(written[i].first - written[i - 1].first, 1.0 / 15, 1e-3) << "picture " << i;
                }
                const double end = std::stod(testing::streamField(testing::probeMedia(out), "video", 0, "duration"));
                EXPECT_NEAR(end, seconds, 0.5 / 15);
                fs::remove(out);
            }
        }
    }
}

// Every picture of a movie as FFmpeg decodes it, grey at 8 bits (full range: black is 0).
std::vector<std::string> greyPictures(const fs::path& movie, int width, int height) {
    const auto raw = movie.parent_path() / "pictures.gray";
    EXPECT_TRUE(testing::runFFmpeg({"-i", movie.string(), "-map", "0:v", "-fps_mode", "passthrough", "-pix_fmt", "gray",
                                    "-f", "rawvideo", raw.string()}));
    std::ifstream in(raw, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::size_t size = std::size_t(width) * std::size_t(height);
    std::vector<std::string> pictures;
    for (std::size_t at = 0; at + size <= bytes.size(); at += size) pictures.push_back(bytes.substr(at, size));
    return pictures;
}

double greyPSNR(const std::string& a, const std::string& b) {
    if (a.size() != b.size() || a.empty()) return 0;
    double squares = 0;
    for (std::size_t i = 0; i < a.size(); ++i) squares += std::pow(double(std::uint8_t(a[i])) - std::uint8_t(b[i]), 2);
    return squares == 0 ? 100 : 10 * std::log10(255.0 * 255.0 * double(a.size()) / squares);
}

// The arrays of an 'hvcC' box: whether each is complete, by NAL unit type.
std::map<int, bool> configurationArrays(const std::string& hvcC) {
    std::map<int, bool> arrays;
    if (hvcC.size() < 8 + 23) return arrays;
    const auto byte = [&](std::size_t at) { return std::uint8_t(hvcC[at]); };
    std::size_t at = 8 + 23;
    for (int n = 0, count = byte(8 + 22); n < count && at + 3 <= hvcC.size(); ++n) {
        arrays[byte(at) & 0x3F] = (byte(at) & 0x80) != 0;
        const int units = byte(at + 1) << 8 | byte(at + 2);
        at += 3;
        for (int u = 0; u < units && at + 2 <= hvcC.size(); ++u) at += 2 + std::size_t(byte(at) << 8 | byte(at + 1));
    }
    return arrays;
}

// The HEVC parameter sets (video, sequence, picture) the picture samples of a
// movie carry, stored with 4-byte lengths.
int parameterSetsInSamples(const fs::path& movie) {
    int found = 0;
    MovieFile::open(movie)->readSamples(0, [&](const std::uint8_t* data, std::size_t size) {
        for (std::size_t at = 0; at + 5 <= size;) {
            const std::size_t length = std::size_t(data[at]) << 24 | std::size_t(data[at + 1]) << 16 |
                                       std::size_t(data[at + 2]) << 8 | data[at + 3];
            const int type = (data[at + 4] >> 1) & 0x3F;
            found += type >= 32 && type <= 34;
            at += 4 + length;
        }
        return false;
    });
    return found;
}

// FFmpeg decodes the whole movie without a word, stopping at the first error.
void expectDecodedToItsEnd(const fs::path& movie) {
    const auto decoded = testing::runTool({testing::ffmpegTool().string(), "-hide_banner", "-nostdin", "-v", "error",
                                           "-xerror", "-i", movie.string(), "-f", "null", "-"});
    EXPECT_EQ(decoded.exitCode, 0) << movie;
    EXPECT_EQ(decoded.output, "") << movie;
}

// An HEVC master stored as 'hvc1', 8 or 10 bits, with B-frames and open GOPs,
// stays 'hvc1' when black or its last picture is added: the added pictures
// carry no parameter sets and have an 'hvc1' description of their own whose
// arrays hold them all. FFmpeg decodes the movie to its end without an error,
// mediainfo reads it as 'hvc1', the master's pictures are copied as they are
// and the added ones are black or its last picture. An 'hev1' master stays 'hev1'.
TEST_F(MuxEntry, AnHVC1MasterStaysHVC1WhenBlackOrItsLastPictureIsAdded) {
    struct Master {
        const char* name;
        const char* pixelFormat;
        const char* tag;
    } masters[] = {
        {"hevc8.mov", "yuv420p", "hvc1"}, {"hevc10.mp4", "yuv420p10le", "hvc1"}, {"hev1.mov", "yuv420p", "hev1"}};
    // QuickTime with PCM, MPEG-4 with AAC.
    const std::pair<const char*, LengthResolution> roads[] = {{"black.mov", LengthResolution::extendWithBlack()},
                                                              {"held.mov", LengthResolution::freezeLastFrame()},
                                                              {"black.mp4", LengthResolution::extendWithBlack()}};
    AudioConversionPlan aac;
    aac.codec = AudioConversionPlan::Codec::aac(192);
    const auto mix = sine(1.5, 2, -20);  // 12 pictures past the master's 24
    for (const auto& master : masters) {
        auto recipe = testing::movie("libx265", 256, 144, "24", 24);
        recipe.audioCodec.clear();
        recipe.pixelFormat = master.pixelFormat;
        recipe.videoExtra = {"-x265-params", "bframes=3:open-gop=1:keyint=10:min-keyint=10:log-level=error", "-tag:v",
                             master.tag};
        testing::makeMediaFixture(dir / master.name, recipe);
        // A mastering display, light levels and a shown part, which the added pictures' description keeps too.
        testing::addMasteringDisplay(dir / master.name);
        testing::addCleanAperture(dir / master.name, 240, 136, 2, -1);
        ASSERT_NE(testing::streamField(testing::probeMedia(dir / master.name), "video", 0, "has_b_frames"), "0");
        const auto ownPackets = testing::packetDigests(dir / master.name, "v");
        const auto ownPictures = greyPictures(dir / master.name, 256, 144);
        ASSERT_EQ(ownPackets.size(), 24u);
        ASSERT_EQ(ownPictures.size(), 24u);
        auto md5 = [](const std::string& line) { return line.substr(line.rfind(',') + 1); };
        for (const auto& [output, resolution] : roads) {
            SCOPED_TRACE(std::string(master.name) + " into " + output);
            const auto out = dir / output;
            runMux(dir / master.name, mix, out, out.extension() == ".mp4" ? aac : pcmPlan(), resolution);
            EXPECT_EQ(testing::streamField(testing::probeMedia(out), "video", 0, "codec_tag_string"), master.tag);
            EXPECT_EQ(testing::mediaInfoField(out, "Video;%Format%"), "HEVC");
            EXPECT_EQ(testing::mediaInfoField(out, "Video;%CodecID%"), master.tag);
            const auto descriptions = testing::pictureSampleDescriptions(out);
            ASSERT_FALSE(descriptions.empty());
            for (const auto& description : descriptions) {
                EXPECT_EQ(description.type, master.tag);
                if (std::string(master.tag) != "hvc1") continue;
                ASSERT_TRUE(description.boxes.count("hvcC"));
                const auto arrays = configurationArrays(description.boxes.at("hvcC"));
                for (const int type : {32, 33, 34})
                    EXPECT_TRUE(arrays.count(type) && arrays.at(type)) << "array " << type;
                // Every other box of the master's stays with every description.
                auto others = [](std::map<std::string, std::string> boxes) {
                    boxes.erase("hvcC");
                    return boxes;
                };
                EXPECT_EQ(others(description.boxes), others(descriptions.front().boxes));
                for (const char* kept : {"mdcv", "clli", "clap"}) EXPECT_TRUE(description.boxes.count(kept)) << kept;
            }
            if (std::string(master.tag) == "hvc1") {
                EXPECT_EQ(descriptions.size(), 2u);
                EXPECT_EQ(testing::describedAnewAt(out), std::vector<int>{24});
                EXPECT_EQ(parameterSetsInSamples(out), 0);
            }
            expectDecodedToItsEnd(out);
            const auto packets = testing::packetDigests(out, "v");
            ASSERT_GE(packets.size(), ownPackets.size());
            for (std::size_t i = 0; i < ownPackets.size(); ++i)
                EXPECT_EQ(md5(packets[i]), md5(ownPackets[i])) << "packet " << i;
            const auto pictures = greyPictures(out, 256, 144);
            ASSERT_EQ(pictures.size(), 36u);
            for (std::size_t i = 0; i < ownPictures.size(); ++i)
                EXPECT_EQ(pictures[i], ownPictures[i]) << "picture " << i;
            const bool held = resolution.kind == LengthResolution::Case::freezeLastFrame;
            const std::string black(256 * 144, char(0));
            for (std::size_t i = ownPictures.size(); i < pictures.size(); ++i)
                EXPECT_GE(greyPSNR(pictures[i], held ? ownPictures.back() : black), 40) << "picture " << i;
            if (out.filename() == "black.mov") fs::rename(out, dir / "extended.mov");
            fs::remove(out);
        }
        // Such a movie laid again with a longer mix keeps each description with its pictures.
        if (std::string(master.tag) == "hvc1") {
            SCOPED_TRACE(std::string(master.name) + " black, then held");
            const auto again = dir / "again.mov";
            runMux(dir / "extended.mov", sine(2.0, 2, -20, "longer.wav"), again, pcmPlan(),
                   LengthResolution::freezeLastFrame());
            // The master's, and one that the pictures added each time share.
            const auto descriptions = testing::pictureSampleDescriptions(again);
            EXPECT_EQ(descriptions.size(), 2u);
            for (const auto& description : descriptions) EXPECT_EQ(description.type, "hvc1");
            EXPECT_EQ(testing::describedAnewAt(again), std::vector<int>{24});
            EXPECT_EQ(parameterSetsInSamples(again), 0);
            expectDecodedToItsEnd(again);
            const auto extended = greyPictures(dir / "extended.mov", 256, 144);
            const auto pictures = greyPictures(again, 256, 144);
            ASSERT_EQ(extended.size(), 36u);
            ASSERT_EQ(pictures.size(), 48u);
            for (std::size_t i = 0; i < extended.size(); ++i) EXPECT_EQ(pictures[i], extended[i]) << "picture " << i;
            for (std::size_t i = extended.size(); i < pictures.size(); ++i)
                EXPECT_GE(greyPSNR(pictures[i], extended.back()), 40) << "picture " << i;
            fs::remove(again);
        }
        // Into DNx the extended movie is an intermediate that is decoded again.
        for (const auto& resolution : {LengthResolution::extendWithBlack(), LengthResolution::freezeLastFrame()}) {
            const bool held = resolution.kind == LengthResolution::Case::freezeLastFrame;
            SCOPED_TRACE(std::string(master.name) + (held ? " held" : " black") + " into DNx MXF");
            const auto out = dir / "dnx.mxf";
            runMux(dir / master.name, mix, out, pcmPlan(), resolution,
                   videoPlanFor(VideoConversionPlan::Codec::dnxhdMXF));
            const auto pictures = greyPictures(out, 256, 144);
            ASSERT_EQ(pictures.size(), 36u);
            for (std::size_t i = 0; i < ownPictures.size(); ++i)
                EXPECT_GE(greyPSNR(pictures[i], ownPictures[i]), 35) << "picture " << i;
            const std::string black(256 * 144, char(0));
            for (std::size_t i = ownPictures.size(); i < pictures.size(); ++i)
                EXPECT_GE(greyPSNR(pictures[i], held ? ownPictures.back() : black), 35) << "picture " << i;
            fs::remove(out);
        }
    }
}

// The mean luma of the n-th picture of a movie, as FFmpeg decodes it.
double pictureLuma(const fs::path& movie, int n) {
    const auto raw = movie.parent_path() / "picture.gray";
    EXPECT_TRUE(testing::runFFmpeg({"-i", movie.string(), "-vf", "select=eq(n\\," + std::to_string(n) + ")",
                                    "-frames:v", "1", "-pix_fmt", "gray", "-f", "rawvideo", raw.string()}));
    std::ifstream in(raw, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    double sum = 0;
    for (unsigned char c : bytes) sum += c;
    return bytes.empty() ? -1 : sum / double(bytes.size());
}

// Marks every DNxHR HQX frame header in the file as 12 bits, which the
// library's encoder does not write.
void markDNxHQXTwelveBits(const fs::path& movie) {
    std::string bytes;
    {
        std::ifstream in(movie, std::ios::binary);
        bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    const std::string prefix("\x00\x00\x02\x80", 4);
    const std::string hqx("\x00\x00\x04\xF7", 4);
    int marked = 0;
    for (auto at = bytes.find(prefix); at != std::string::npos; at = bytes.find(prefix, at + 1))
        if (at + 0x2C <= bytes.size() && bytes.compare(at + 0x28, 4, hqx) == 0) {
            bytes[at + 0x21] = char((std::uint8_t(bytes[at + 0x21]) & 0x1F) | (3 << 5));
            ++marked;
        }
    ASSERT_GT(marked, 0);
    std::ofstream(movie, std::ios::binary | std::ios::trunc) << bytes;
}

// The pixel format of every picture of a movie as ffprobe decodes it.
std::vector<std::string> framePixelFormats(const fs::path& movie) {
    const auto run = testing::runTool({testing::ffprobeTool().string(), "-v", "quiet", "-select_streams", "v:0",
                                       "-show_entries", "frame=pix_fmt", "-of", "csv=p=0", movie.string()});
    EXPECT_EQ(run.exitCode, 0) << run.output;
    std::vector<std::string> formats;
    std::istringstream lines(run.output);
    for (std::string line; std::getline(lines, line);)
        if (!line.empty()) formats.push_back(line.substr(0, line.find(',')));  // side data follows a comma
    return formats;
}

// Pictures extended with black or their held last picture keep the source's
// coding in every added frame: a ProRes 4444 matte (opaque where black), a
// 10-bit 4:2:2 H.264 profile.
TEST_F(MuxEntry, ExtendedPicturesKeepTheirMatteAndProfile) {
    ASSERT_TRUE(testing::runFFmpeg({"-f", "lavfi", "-i", "testsrc2=s=256x144:r=25:d=1,format=yuva444p10le", "-c:v",
                                    "prores_ks", "-profile:v", "4444", (dir / "matte.mov").string()}));
    // As cameras write it, long-GOP 'avc1' with its 'avcC': ffmpeg's muxer would
    // name it AVC-Intra by its raster, without the 'avcC', and nothing would decode.
    ASSERT_TRUE(testing::runFFmpeg({"-f", "lavfi", "-i", "testsrc2=s=1280x720:r=25:d=1,format=yuv422p10le", "-c:v",
                                    "libx264", "-profile:v", "high422", "-tag:v", "avc1", "-strict", "-1",
                                    (dir / "avc422.mov").string()}));
    ASSERT_EQ(testing::streamField(testing::probeMedia(dir / "matte.mov"), "video", 0, "pix_fmt"), "yuva444p12le");
    const auto mix = sine(2.0, 2, -20);
    struct Case {
        const char* source;
        const char* pixelFormat;
        const char* profile;
    } cases[] = {{"matte.mov", "yuva444p12le", "4444"}, {"avc422.mov", "yuv422p10le", "High 4:2:2"}};
    for (const auto& c : cases) {
        for (auto resolution : {LengthResolution::extendWithBlack(), LengthResolution::freezeLastFrame()}) {
            SCOPED_TRACE(std::string(c.source) + " " + std::to_string(int(resolution.kind)));
            runMux(dir / c.source, mix, dir / "out.mov", std::nullopt, resolution);
            const auto formats = framePixelFormats(dir / "out.mov");
            EXPECT_EQ(std::count(formats.begin(), formats.end(), c.pixelFormat), std::ptrdiff_t(formats.size()));
            const auto probe = testing::quietProbe(dir / "out.mov");
            EXPECT_EQ(testing::streamField(probe, "video", 0, "profile"), c.profile);
            // 50 pictures a frame apart: the last starts at 1.96 s.
            EXPECT_EQ(testing::streamField(probe, "video", 0, "nb_read_packets"), "50");
            const auto times = testing::runTool({testing::ffprobeTool().string(), "-v", "quiet", "-select_streams",
                                                 "v:0", "-show_entries", "packet=pts_time", "-of", "csv=p=0",
                                                 (dir / "out.mov").string()});
            std::istringstream lines(times.output);
            double last = 0;
            for (std::string line; std::getline(lines, line);)
                if (!line.empty()) last = std::max(last, std::stod(line));
            EXPECT_NEAR(last, 1.96, 1e-6);
            EXPECT_EQ(formats.size(), 50u);
            EXPECT_EQ(testing::ffmpegReadComplaints(dir / "out.mov"), "");
            if (std::string(c.source) == "matte.mov") {
                // The last picture's matte: opaque, black or held.
                const auto raw = dir / "alpha.gray";
                ASSERT_TRUE(testing::runFFmpeg({"-i", (dir / "out.mov").string(), "-vf",
                                                "select=eq(n\\,49),alphaextract", "-frames:v", "1", "-pix_fmt",
                                                "gray", "-f", "rawvideo", raw.string()}));
                std::ifstream in(raw, std::ios::binary);
                const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
                ASSERT_EQ(bytes.size(), 256u * 144);
                EXPECT_EQ(std::count(bytes.begin(), bytes.end(), char(255)), std::ptrdiff_t(bytes.size()));
            }
            fs::remove(dir / "out.mov");
        }
    }
}

// A full-range master keeps its range in the movie's colour box: QuickTime's
// own kind of box has no room for it, the one written says it.
TEST_F(MuxEntry, AFullRangeMasterKeepsItsRangeInTheMovie) {
    ASSERT_TRUE(testing::runFFmpeg({"-f", "lavfi", "-i", "testsrc2=s=256x144:r=25:d=1", "-vf",
                                    "scale=out_range=full,format=yuv420p10le", "-c:v", "libx264", "-profile:v", "high10",
                                    "-color_range", "pc", "-colorspace", "bt709", "-color_primaries", "bt709",
                                    "-color_trc", "bt709", (dir / "full.mp4").string()}));
    // ProRes holds no range of its own: only its movie's colour box says it.
    ASSERT_TRUE(testing::runFFmpeg({"-f", "lavfi", "-i", "testsrc2=s=256x144:r=25:d=1", "-c:v", "prores_ks",
                                    "-pix_fmt", "yuv422p10le", "-color_primaries", "bt709", "-color_trc", "bt709",
                                    "-colorspace", "bt709", (dir / "prores.mov").string()}));
    {
        const int fd = ::open((dir / "prores.mov").c_str(), O_RDWR);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(addFullRangeColourInfo(fd, 1, 1, 1, 1), std::nullopt);
        ::close(fd);
    }
    const char* range = "Video;%colour_range%|%colour_range_Source%|%colour_primaries%";
    const std::pair<const char*, const char*> masters[] = {{"full.mp4", "Full|Container / Stream|BT.709"},
                                                           {"prores.mov", "Full|Container|BT.709"}};
    for (const auto& [master, stated] : masters) {
        SCOPED_TRACE(master);
        ASSERT_EQ(testing::mediaInfoField(dir / master, range), stated);
        runMux(dir / master, sine(1.0, 2, -20), dir / "out.mov");
        EXPECT_EQ(testing::mediaInfoField(dir / "out.mov", range), stated);
        if (std::string(master) == "full.mp4") {
            EXPECT_EQ(testing::streamField(testing::probeMedia(dir / "out.mov"), "video", 0, "color_range"), "pc");
        }
        fs::remove(dir / "out.mov");
    }
}

// The stored luma codes of a 32 × 32 patch of the first picture, on average.
double lumaCodes(const fs::path& movie, int left, int top) {
    const auto raw = movie.parent_path() / "patch.y";
    EXPECT_TRUE(testing::runFFmpeg({"-i", movie.string(), "-frames:v", "1", "-vf",
                                    "crop=32:32:" + std::to_string(left) + ":" + std::to_string(top) + ",extractplanes=y",
                                    "-f", "rawvideo", raw.string()}));
    std::ifstream in(raw, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    double sum = 0;
    for (unsigned char c : bytes) sum += c;
    return bytes.empty() ? -1 : sum / double(bytes.size());
}

// A ProRes or DNx master whose movie says full range is brought to the limited
// range of every picture the mux codes anew: black, middle grey and white stay
// so, and its colours stay those of the master.
TEST_F(MuxEntry, AFullRangeProResOrDNxMasterKeepsItsColoursWhereThePictureIsCodedAnew) {
    const std::string bands = "nullsrc=s=256x144:r=25:d=0.2,format=yuv422p10le,"
                              "geq=lum='if(lt(X\\,85)\\,0\\,if(lt(X\\,170)\\,512\\,1023))':cb=512:cr=512";
    const std::string picture = "testsrc2=s=256x144:r=25:d=0.2,scale=out_range=full,format=yuv422p10le";
    auto master = [&](const std::string& source, const std::string& name, std::vector<std::string> codec) {
        std::vector<std::string> arguments = {"-f", "lavfi", "-i", source};
        arguments.insert(arguments.end(), codec.begin(), codec.end());
        arguments.insert(arguments.end(), {"-color_range", "pc", "-colorspace", "bt709", "-color_primaries", "bt709",
                                           "-color_trc", "bt709", (dir / name).string()});
        ASSERT_TRUE(testing::runFFmpeg(arguments));
        if (name.ends_with(".mkv")) return;
        const int fd = ::open((dir / name).c_str(), O_RDWR);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(addFullRangeColourInfo(fd, 1, 1, 1, 1), std::nullopt);
        ::close(fd);
    };
    const std::vector<std::string> proRes = {"-c:v", "prores_ks", "-profile:v", "3"};
    const std::vector<std::string> dnxhr = {"-c:v", "dnxhd", "-profile:v", "dnxhr_hqx"};
    master(bands, "bands-prores.mov", proRes);
    master(bands, "bands-dnx.mov", dnxhr);
    master(picture, "prores.mov", proRes);
    master(picture, "dnx.mov", dnxhr);
    master(picture, "drawn.mkv", {"-c:v", "libx264", "-qp", "0"});  // states its range itself
    using Codec = VideoConversionPlan::Codec;
    const std::pair<Codec, const char*> roads[] = {
        {Codec::dnxhdMXF, "out.mxf"}, {Codec::h264, "out.mov"}, {Codec::proRes422, "out.mov"}};
    const auto mix = sine(0.2, 2, -20);
    for (const char* kind : {"prores", "dnx"}) {
        for (const auto& [codec, output] : roads) {
            SCOPED_TRACE(std::string(kind) + " " + std::to_string(int(codec)));
            runMux(dir / (std::string(kind) + ".mov"), mix, dir / output, pcmPlan(), std::nullopt, videoPlanFor(codec));
            // 8-bit H.264 of a lossless 4:2:2 picture keeps 34.6 dB; the range taken wrongly gives 23.
            EXPECT_GE(testing::rgbPSNR(dir / output, dir / "drawn.mkv", 256, 144), codec == Codec::h264 ? 33 : 35);
            fs::remove(dir / output);
            if (codec == Codec::proRes422) continue;  // of 10 bits: the colours say enough
            runMux(dir / ("bands-" + std::string(kind) + ".mov"), mix, dir / output, pcmPlan(), std::nullopt,
                   videoPlanFor(codec));
            EXPECT_NEAR(lumaCodes(dir / output, 26, 56), 16, 2);
            EXPECT_NEAR(lumaCodes(dir / output, 111, 56), 126, 2);
            EXPECT_NEAR(lumaCodes(dir / output, 196, 56), 235, 2);
            fs::remove(dir / output);
        }
    }
}

// A DNx picture extended with black gets black frames of its own flavour and
// fields, whatever flavour it is: the program's own interlaced MXF, an 8-bit
// DNxHD 120 progressive MXF from another tool, the 10-bit flavours.
TEST_F(MuxEntry, DNxPicturesAreExtendedWithBlackInTheirOwnFlavourAndFields) {
    auto interlaced = testing::movie("prores_ks", 1920, 1080, "25", 2);
    interlaced.videoFilter = "setfield=bff";
    interlaced.videoExtra = {"-flags", "+ildct"};
    interlaced.audioCodec.clear();
    testing::makeMediaFixture(dir / "1080i.mov", interlaced);
    VideoConverter::convert(dir / "1080i.mov", dir / "1080i50.mxf",
                            *VideoConversionPlan::make(VideoOption::dnxhdMXFOriginal), {});
    ASSERT_TRUE(testing::runFFmpeg({"-f", "lavfi", "-i", "testsrc2=size=1920x1080:rate=25", "-frames:v", "2", "-c:v",
                                    "dnxhd", "-b:v", "120M", "-pix_fmt", "yuv422p", (dir / "dnxhd120.mxf").string()}));
    // The flavours of 10 bits: DNxHR HQX and 444 (YUV and RGB) at a small
    // raster, DNxHD 90x at 720p.
    const struct {
        const char* name;
        const char* profile;
        const char* pixelFormat;
    } tenBits[] = {{"hqx.mov", "dnxhr_hqx", "yuv422p10le"},
                   {"444.mov", "dnxhr_444", "yuv444p10le"},
                   {"444rgb.mov", "dnxhr_444", "gbrp10le"}};
    for (const auto& flavour : tenBits) {
        auto recipe = testing::dnxQuickTimeRecipe(2);
        recipe.pixelFormat = flavour.pixelFormat;
        recipe.videoExtra = {"-profile:v", flavour.profile};
        testing::makeMediaFixture(dir / flavour.name, recipe);
    }
    ASSERT_TRUE(testing::runFFmpeg({"-f", "lavfi", "-i", "testsrc2=size=1280x720:rate=25", "-frames:v", "2", "-c:v",
                                    "dnxhd", "-b:v", "90M", "-pix_fmt", "yuv422p10le",
                                    (dir / "dnxhd90x.mov").string()}));
    struct Case {
        const char* source;
        int compressionID;
        const char* fieldOrder;  // ffprobe's: none stated for whole frames
        const char* scan;        // mediainfo's
    } cases[] = {{"1080i50.mxf", 1242, "bt", "Interlaced|BFF"}, {"dnxhd120.mxf", 1237, "", "Progressive|"},
                 {"hqx.mov", 1271, "", "Progressive|"},         {"444.mov", 1270, "", "Progressive|"},
                 {"444rgb.mov", 1270, "", "Progressive|"},      {"dnxhd90x.mov", 1250, "", "Progressive|"}};
    const auto mix = sine(0.2, 2, -20);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.source);
        const auto source = testing::readDNxPackets(dir / c.source);
        ASSERT_EQ(source.size(), 2u);
        ASSERT_EQ(testing::dnxCompressionID(source.front()), c.compressionID);
        runMux(dir / c.source, mix, dir / "out.mov", pcmPlan(), LengthResolution::extendWithBlack());
        const auto packets = testing::readDNxPackets(dir / "out.mov");
        ASSERT_EQ(packets.size(), 5u);
        EXPECT_EQ(std::vector(packets.begin(), packets.begin() + 2), source);
        for (const auto& packet : packets) {
            EXPECT_EQ(testing::dnxCompressionID(packet), c.compressionID);
            EXPECT_EQ(packet.size(), source.front().size());
            EXPECT_EQ(packet[5] & 3, source.front()[5] & 3);            // fields, and which comes first
            EXPECT_EQ(packet[0x21] >> 5, source.front()[0x21] >> 5);    // bit depth
            EXPECT_EQ(packet[0x2C] & 0x41, source.front()[0x2C] & 0x41);  // 4:4:4, YUV or RGB
        }
        const auto probe = testing::quietProbe(dir / "out.mov");
        EXPECT_EQ(testing::streamField(probe, "video", 0, "nb_read_packets"), "5");
        EXPECT_EQ(testing::streamField(probe, "video", 0, "field_order"), c.fieldOrder);
        EXPECT_EQ(testing::mediaInfoField(dir / "out.mov", "Video;%ScanType%|%ScanOrder%"), c.scan);
        EXPECT_GT(pictureLuma(dir / "out.mov", 1), 20);
        EXPECT_LT(pictureLuma(dir / "out.mov", 4), 1);  // full-range grey: black is 0
        fs::remove(dir / "out.mov");
    }
}

// Per decoded picture of a movie, whether it is woven of fields and which comes
// first: "1,1" top first, "1,0" bottom first, "0,0" a whole frame.
std::vector<std::string> pictureFields(const fs::path& movie) {
    const auto run = testing::runTool({testing::ffprobeTool().string(), "-v", "error", "-select_streams", "v:0",
                                       "-show_entries", "frame=interlaced_frame,top_field_first", "-of",
                                       "csv=p=0:nk=1", movie.string()});
    EXPECT_EQ(run.exitCode, 0) << run.output;
    std::vector<std::string> fields;
    std::istringstream lines(run.output);
    for (std::string line; std::getline(lines, line);)
        if (!line.empty()) fields.push_back(line.substr(0, 3));
    return fields;
}

// The frames that extend an interlaced picture, black or held, are coded as
// fields in the picture's order, so the whole movie stays interlaced.
TEST_F(MuxEntry, FramesExtendingAnInterlacedPictureAreCodedAsItsFields) {
    struct Source {
        const char* name;
        const char* codec;
        const char* order;
        const char* fields;  // ffprobe's, per picture
        const char* scan;    // mediainfo's scan type of the whole movie
    } sources[] = {{"prores-tff.mov", "prores_ks", "tff", "1,1", "Interlaced"},
                   {"prores-bff.mov", "prores_ks", "bff", "1,0", "Interlaced"},
                   {"h264-tff.mov", "libx264", "tff", "1,1", "MBAFF"}};
    const auto mix = sine(0.2, 2, -20);
    for (const auto& source : sources) {
        auto recipe = testing::movie(source.codec, 720, 576, "25", 2);
        recipe.audioCodec.clear();
        recipe.videoFilter = std::string("setfield=") + source.order;
        recipe.videoExtra = {"-flags", "+ildct+ilme"};
        recipe.pixelFormat = std::string(source.codec) == "libx264" ? "yuv420p" : "yuv422p10le";
        testing::makeMediaFixture(dir / source.name, recipe);
        ASSERT_EQ(pictureFields(dir / source.name), std::vector<std::string>(2, source.fields));
        ASSERT_EQ(testing::mediaInfoField(dir / source.name, "Video;%ScanType%"), source.scan);
        for (const auto& resolution : {LengthResolution::extendWithBlack(), LengthResolution::freezeLastFrame()}) {
            SCOPED_TRACE(std::string(source.name) +
                         (resolution.kind == LengthResolution::Case::extendWithBlack ? " black" : " held"));
            runMux(dir / source.name, mix, dir / "out.mov", pcmPlan(), resolution);
            const auto fields = pictureFields(dir / "out.mov");
            EXPECT_EQ(fields.size(), 5u);
            EXPECT_EQ(fields, std::vector<std::string>(fields.size(), source.fields));
            EXPECT_EQ(testing::mediaInfoField(dir / "out.mov", "Video;%ScanType%"), source.scan);
            fs::remove(dir / "out.mov");
        }
    }
}

TEST_F(MuxEntry, RefusedInputsAndPlansLeaveNoTemporaryAndNoOutput) {
    const auto picture = prores(10);
    const auto surround = sine(0.4, 6, -20, "surround.wav");
    auto mpeg2 = testing::pictureRecipe("mpeg2video");
    testing::makeMediaFixture(dir / "other.mxf", mpeg2);
    auto dnxhqx = testing::dnxQuickTimeRecipe(4);
    dnxhqx.videoExtra = {"-profile:v", "dnxhr_hqx"};
    dnxhqx.pixelFormat = "yuv422p10le";
    testing::makeMediaFixture(dir / "dnxhqx.mov", dnxhqx);
    markDNxHQXTwelveBits(dir / "dnxhqx.mov");  // a depth the encoder does not code
    AudioConversionPlan flac;
    flac.codec = {AudioConversionPlan::Codec::Kind::flac, 0};
    AudioConversionPlan alaw;
    alaw.codec = AudioConversionPlan::Codec::g711aLaw();
    const auto stereo = sine(0.4, 2, -20, "stereo.wav");
    auto avc = testing::pictureRecipe("libx264");
    avc.videoFrames = 10;
    testing::makeMediaFixture(dir / "avc.mp4", avc);
    const auto empty = prores(10, "empty.mov");
    testing::emptyFirstTrack(empty);
    const auto hollow = prores(10, "hollow.mov");
    testing::zeroPictureSampleSizes(hollow);
    const auto gappy = prores(10, "gappy.mov");
    testing::zeroPictureSampleSizes(gappy, {2, 6});
    const auto oddWide = prores(2, "odd-wide.mov", 65, 48);
    const auto oddHigh = prores(2, "odd-high.mov", 64, 49);
    {
        // A picture in a codec nothing here knows: its sample entry names none.
        std::string bytes;
        {
            std::ifstream in(prores(10, "unknown.mov"), std::ios::binary);
            bytes.assign(std::istreambuf_iterator<char>(in), {});
        }
        const auto at = bytes.find(
            testing::streamField(testing::probeMedia(dir / "unknown.mov"), "video", 0, "codec_tag_string"));
        ASSERT_NE(at, std::string::npos);
        bytes.replace(at, 4, "zqzq");
        std::ofstream(dir / "unknown.mov", std::ios::binary | std::ios::trunc) << bytes;
    }

    struct Case {
        const char* name;
        fs::path picture;
        fs::path sound;
        std::optional<AudioConversionPlan> plan;
        std::optional<LengthResolution> resolution;
        MuxError::Case errorCase;
        std::string message;  // empty: not compared
        const char* output = "out.mov";
        std::optional<VideoConversionPlan> videoPlan = std::nullopt;
    };
    const std::vector<Case> cases = {
        {"zizurOrer", picture, surround, std::nullopt, LengthResolution::zizurOrer(), MuxError::Case::writerFailed,
         localized("error.mux.zizurOrerOwnPipeline")},
        {"no video track", surround, surround, std::nullopt, std::nullopt, MuxError::Case::noVideoTrack, ""},
        {"no audio track", picture, picture, std::nullopt, std::nullopt, MuxError::Case::noAudioTrack, ""},
        {"MXF without DNx", dir / "other.mxf", surround, std::nullopt, std::nullopt, MuxError::Case::readerFailed, ""},
        {"open format", picture, surround, flac, std::nullopt, MuxError::Case::writerFailed,
         localized("error.mux.openAudioNotVideoAudio")},
        {"G.711", picture, surround, alaw, std::nullopt, MuxError::Case::writerFailed,
         localized("error.mux.g711NotVideoAudio")},
        {"DNx black that cannot be made", dir / "dnxhqx.mov", surround, std::nullopt,
         LengthResolution::extendWithBlack(), MuxError::Case::writerFailed, localized("mux.error.dnxBlackTail")},
        {"empty picture track", empty, stereo, std::nullopt, std::nullopt, MuxError::Case::readerFailed,
         localizedFormat("error.video.emptyPictureTrack", {std::string("empty.mov")})},
        {"picture samples of no bytes", hollow, stereo, std::nullopt, std::nullopt, MuxError::Case::readerFailed,
         localizedFormat("error.video.emptyPictureTrack", {std::string("hollow.mov")})},
        {"unknown picture codec", dir / "unknown.mov", stereo, std::nullopt, std::nullopt, MuxError::Case::readerFailed,
         localizedFormat("error.video.pictureCodecUnknown", {std::string("unknown.mov"), std::string("zqzq")})},
        {"unknown picture codec into DNx", dir / "unknown.mov", stereo, std::nullopt, std::nullopt,
         MuxError::Case::readerFailed,
         localizedFormat("error.video.pictureCodecUnknown", {std::string("unknown.mov"), std::string("zqzq")}),
         "out.mxf", videoPlanFor(VideoConversionPlan::Codec::dnxhdMXF)},
        {"some picture samples of no bytes", gappy, stereo, std::nullopt, std::nullopt, MuxError::Case::readerFailed,
         localizedFormat("error.video.emptyPictures",
                         {std::int64_t(2), std::int64_t(10), std::string("gappy.mov"), std::int64_t(3)})},
        {"PCM copied into MPEG-4", dir / "avc.mp4", stereo, std::nullopt, std::nullopt, MuxError::Case::writerFailed,
         localized("error.mux.untouchedAudioIncompatible"), "out.mp4"},
        {"PCM encoded into MPEG-4", dir / "avc.mp4", stereo, pcmPlan(), std::nullopt, MuxError::Case::writerFailed,
         localized("error.mux.uncompressedAudioIncompatible"), "out.mp4"},
        {"odd width into ProRes", oddWide, stereo, std::nullopt, std::nullopt, MuxError::Case::writerFailed,
         localizedFormat("error.video.rasterProResEvenWidth", {std::string("65\u00D748")}), "out.mov",
         videoPlanFor(VideoConversionPlan::Codec::proRes422)},
        {"odd height into H.264", oddHigh, stereo, std::nullopt, std::nullopt, MuxError::Case::writerFailed,
         localizedFormat("error.video.rasterUnsupported", {std::string("64\u00D749")}), "out.mov",
         videoPlanFor(VideoConversionPlan::Codec::h264)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            runMux(c.picture, c.sound, dir / c.output, c.plan, c.resolution, c.videoPlan);
            ADD_FAILURE() << "muxed";
        } catch (const MuxError& error) {
            EXPECT_EQ(error.errorCase(), c.errorCase);
            if (!c.message.empty()) {
                EXPECT_EQ(error.message(), c.message);
            }
        }
        EXPECT_EQ(temporariesLeft(), std::vector<std::string>{});
        EXPECT_FALSE(fs::exists(dir / c.output));
    }
}

// A DNx picture that lost a picture to a damaged index, was cut short or
// starts late is refused as the converter refuses it, whatever becomes of the
// picture, and leaves nothing: copied, its pictures would run against the mix.
TEST_F(MuxEntry, ADamagedCutOrLateDNxPictureIsRefusedAsTheConverterRefusesIt) {
    setLanguageOverride("en");
    testing::DNxMXFRecipe recipe;
    recipe.frames = 25;
    recipe.channels = 2;
    testing::makeDNxMXF(dir / "damaged.mxf", recipe);
    testing::damageMXFIndex(dir / "damaged.mxf");
    testing::makeDNxMXF(dir / "whole.mxf", recipe);
    testing::truncateCopy(dir / "whole.mxf", dir / "stated.mxf", fs::file_size(dir / "whole.mxf") / 2);
    testing::makeOpenDNxMXF(dir / "open.mxf", 25);
    testing::truncateCopy(dir / "open.mxf", dir / "torn.mxf", fs::file_size(dir / "open.mxf") / 2);
    testing::truncateCopy(dir / "open.mxf", dir / "unfinished.mxf", testing::mxfFooterOffset(dir / "open.mxf"));
    // The same pictures in QuickTime, starting two frames late or on time.
    ASSERT_TRUE(testing::runFFmpeg({"-i", (dir / "whole.mxf").string(), "-an", "-c", "copy", "-output_ts_offset",
                                    "0.08", (dir / "late.mov").string()}));
    ASSERT_TRUE(testing::runFFmpeg({"-i", (dir / "whole.mxf").string(), "-an", "-c", "copy",
                                    (dir / "whole.mov").string()}));
    const auto mix = sine(1.0, 2, -20);
    const std::string late = localizedFormat("error.dnx.sourceFirstPicturesMissing",
                                             {std::int64_t(2), std::string("0.080"), std::string("late.mov")});
    const std::string missing =
        localizedFormat("error.dnx.sourcePicturesMissing", {std::int64_t(1), std::int64_t(25), std::string("0.960"),
                                                            std::string("1.000"), std::string("damaged.mxf")});
    auto cut = [](const char* name) { return localizedFormat("error.dnx.sourceTruncated", {std::string(name)}); };
    const auto dnx = videoPlanFor(VideoConversionPlan::Codec::dnxhdMOV);
    struct Case {
        const char* source;
        std::optional<VideoConversionPlan> videoPlan;
        std::optional<LengthResolution> resolution;
        std::string message;
    } cases[] = {
        {"damaged.mxf", std::nullopt, std::nullopt, missing},
        {"damaged.mxf", dnx, std::nullopt, missing},
        {"damaged.mxf", std::nullopt, LengthResolution::freezeLastFrame(), missing},
        {"stated.mxf", std::nullopt, std::nullopt, cut("stated.mxf")},
        {"torn.mxf", std::nullopt, std::nullopt, cut("torn.mxf")},
        {"unfinished.mxf", std::nullopt, std::nullopt, cut("unfinished.mxf")},
        {"unfinished.mxf", dnx, LengthResolution::extendWithBlack(), cut("unfinished.mxf")},
        {"gone.mxf", std::nullopt, std::nullopt, localizedFormat("error.video.sourceMissing", {std::string("gone.mxf")})},
        {"gone.mxf", videoPlanFor(VideoConversionPlan::Codec::dnxhdMXF), std::nullopt,
         localizedFormat("error.video.sourceMissing", {std::string("gone.mxf")})},
        {"late.mov", std::nullopt, std::nullopt, late},
        {"late.mov", std::nullopt, LengthResolution::extendWithBlack(), late},
        {"late.mov", dnx, std::nullopt, late},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.source) + (c.videoPlan ? " into DNx" : ""));
        const auto before = testing::namesIn(dir.path());
        try {
            runMux(dir / c.source, mix, dir / "out.mov", pcmPlan(), c.resolution, c.videoPlan);
            ADD_FAILURE() << "muxed";
        } catch (const MuxError& error) {
            EXPECT_EQ(error.errorCase(), MuxError::Case::readerFailed);
            EXPECT_EQ(error.message(), c.message);
        }
        EXPECT_EQ(testing::namesIn(dir.path()), before);
        EXPECT_EQ(temporariesLeft(), std::vector<std::string>{});
    }
    // The whole file, with or without a stated length, keeps every picture.
    for (const char* source : {"whole.mxf", "open.mxf", "whole.mov"}) {
        runMux(dir / source, mix, dir / "out.mov", pcmPlan());
        EXPECT_EQ(testing::streamField(testing::quietProbe(dir / "out.mov"), "video", 0, "nb_read_packets"), "25")
            << source;
    }
}

TEST_F(MuxEntry, IntermediatesThatCannotFitFailBeforeAnythingIsWritten) {
    // Sparse: larger than any volume here, and nothing to read.
    const auto mix = sine(0.2, 2, -20);
    for (const char* name : {"huge.mov", "huge.MXF"}) {
        SCOPED_TRACE(name);
        { std::ofstream(dir / name) << ""; }
        fs::resize_file(dir / name, std::uintmax_t(1) << 43);
        std::optional<VideoConversionPlan> dnx;
        if (fs::path(name).extension() == ".mov") dnx = videoPlanFor(VideoConversionPlan::Codec::dnxhdMXF);
        try {
            runMux(dir / name, mix, dir / "out.mxf", std::nullopt, std::nullopt, dnx);
            ADD_FAILURE() << "no space was missing";
        } catch (const TTW::InsufficientSpace& error) {
            EXPECT_GE(error.needed(), std::int64_t(1) << 43);
            EXPECT_LT(error.available(), error.needed());
        }
        EXPECT_EQ(temporariesLeft(), std::vector<std::string>{});
        EXPECT_FALSE(fs::exists(dir / "out.mxf"));
    }
}

TEST_F(MuxEntry, ADNxTargetIsMuxedThroughAnIntermediateAndConverted) {
    const auto picture = prores(10, "pic.mov", 256, 144);
    const auto mix = sine(0.4, 2, -20);
    std::mutex mutex;
    std::vector<double> progress;
    bool intermediateSeen = false;
    runMux(picture, mix, dir / "out.mov", std::nullopt, std::nullopt,
           videoPlanFor(VideoConversionPlan::Codec::dnxhdMOV), [&](double p) {
               std::lock_guard lock(mutex);
               if (p < 0.3)
                   for (const auto& name : temporariesLeft())
                       intermediateSeen = intermediateSeen || name.starts_with("TarvelloDNxCombined_");
               progress.push_back(p);
           });
    EXPECT_TRUE(intermediateSeen);
    EXPECT_EQ(temporariesLeft(), std::vector<std::string>{});
    auto probe = testing::probeMedia(dir / "out.mov");
    EXPECT_EQ(testing::streamField(probe, "video", 0, "codec_name"), "dnxhd");
    EXPECT_EQ(testing::streamField(probe, "audio", 0, "codec_name"), "pcm_s16le");
    ASSERT_FALSE(progress.empty());
    EXPECT_DOUBLE_EQ(progress.back(), 1.0);
    // The intermediate fills the first 30 %, the conversion the rest.
    const auto firstConversion = std::find_if(progress.begin(), progress.end(), [](double p) { return p > 0.3; });
    ASSERT_NE(firstConversion, progress.end());
    EXPECT_TRUE(std::all_of(progress.begin(), firstConversion, [](double p) { return p <= 0.3; }));
    EXPECT_TRUE(std::all_of(firstConversion, progress.end(), [](double p) { return p >= 0.3; }));
}

TEST_F(MuxEntry, CancellingInEveryPhaseLeavesNoTemporaryAndNoOutput) {
    const auto picture = prores(50, "pic.mov", 256, 144);
    const auto surround = sine(2.0, 6, -30);
    testing::DNxMXFRecipe mxf;
    mxf.frames = 50;
    testing::makeDNxMXF(dir / "pic.mxf", mxf);
    LoudnessTarget limited{LoudnessTarget::Mode::integratedLUFS, -14, -1.0, false, true, ""};
    struct Case {
        const char* name;
        fs::path picture;
        std::optional<AudioConversionPlan> plan;
        std::optional<VideoConversionPlan> videoPlan;
        std::function<bool(double)> stopAt;  // null: stopped before the start
    };
    const VideoConversionPlan dnx = videoPlanFor(VideoConversionPlan::Codec::dnxhdMOV);
    const std::vector<Case> cases = {
        {"before the downmix", picture, std::nullopt, std::nullopt, nullptr},
        {"rewrapping", dir / "pic.mxf", std::nullopt, std::nullopt, [](double p) { return p > 0 && p < 0.08; }},
        {"measuring", picture, pcmPlan(limited), std::nullopt, [](double p) { return p > 0 && p < 0.3; }},
        {"pumping", picture, std::nullopt, std::nullopt, [](double p) { return p > 0.5; }},
        {"writing the intermediate", picture, std::nullopt, dnx, [](double p) { return p > 0.1 && p < 0.3; }},
        {"converting", picture, std::nullopt, dnx, [](double p) { return p > 0.4; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::stop_source stop;
        if (!c.stopAt) stop.request_stop();
        std::atomic<bool> stopped = !c.stopAt;
        try {
            runMux(c.picture, surround, dir / "out.mov", c.plan, std::nullopt, c.videoPlan,
                   [&](double p) {
                       if (c.stopAt && c.stopAt(p)) {
                           stopped = true;
                           stop.request_stop();
                       }
                   },
                   {}, stop.get_token());
            ADD_FAILURE() << "not cancelled";
        } catch (const CancellationError&) {
        } catch (const MuxError& error) {
            EXPECT_EQ(error.errorCase(), MuxError::Case::cancelled) << error.localizedDescription();
        }
        EXPECT_TRUE(stopped);
        EXPECT_EQ(temporariesLeft(), std::vector<std::string>{});
        EXPECT_FALSE(fs::exists(dir / "out.mov"));
    }
}

}  // namespace
}  // namespace tarvello
