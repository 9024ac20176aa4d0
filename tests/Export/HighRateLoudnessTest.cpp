#include <cmath>

#include <gtest/gtest.h>

#include "Export/ExportConversionSupport.h"
#include "Media/DownmixFixtures.h"
#include "Media/LoudnessSupport.h"
#include "Platform/Media/SampleReader.h"
#include "Tarvello/Media/Export/AudioExport.h"
#include "Tarvello/Media/Export/LoudnessTargetBuilding.h"
#include "Tarvello/Media/Export/PlanBuilding.h"
#include "Tarvello/Media/Loudness/LoudnessAnalyzer.h"
#include "Tarvello/Media/Mux/PassthroughMuxer.h"
#include "Vadezi/Ebur128Reference.h"
#include "Vadezi/HostileSignals.h"
#include "Mux/MuxTestSupport.h"

namespace tarvello {
namespace {

using namespace tarvello::testing;
namespace AE = AudioExporter;

// Sound with energy above 24 kHz, at a rate over 48 kHz: pink noise to its
// Nyquist frequency, and a 30 kHz tone 30 dB under pink noise.
struct HighRateSound {
    const char* name;
    std::vector<float> (*make)(int rate);
};

std::vector<float> fullBandPink(int rate) {
    auto x = hostileSignal(Hostile::pinkNoise, 2, rate, 3.0, 21);
    for (auto& v : x) v *= 0.1f;
    return x;
}

std::vector<float> toneOverTheBand(int rate) {
    auto x = hostileSignal(Hostile::pinkNoise, 2, rate, 3.0, 23);
    for (std::size_t i = 0; i < x.size() / 2; ++i)
        for (int c = 0; c < 2; ++c)
            x[2 * i + std::size_t(c)] = float(0.1 * std::sin(2 * M_PI * 30000 * double(i) / rate + c) +
                                              0.003 * x[2 * i + std::size_t(c)]);
    return x;
}

const HighRateSound sounds[] = {{"pink noise to Nyquist", fullBandPink}, {"30 kHz tone over pink", toneOverTheBand}};

// Sound with nothing above 20 kHz at any rate: tones.
std::vector<float> tonesOnly(int rate) { return sineProgramme(3 * rate, 2, rate, -18, 997); }

// Quiet pink noise under one-sample clicks: a target's gain is capped by the
// ceiling, and the clicks peak far lower once what lies above the output's
// band is gone.
std::vector<float> clicksOverPink(int rate) {
    auto x = hostileSignal(Hostile::pinkNoise, 2, rate, 3.0, 29);
    for (auto& v : x) v *= 0.003f;
    for (std::size_t at = std::size_t(rate) / 4; at < x.size() / 2; at += std::size_t(rate) / 2)
        for (std::size_t c = 0; c < 2; ++c) x[2 * at + c] = 0.9f;
    return x;
}

// The sound faded in and out over 20 ms: a tone that starts at once rings,
// once band-limited, before its first sample, where meters read the file's
// edge each their own way.
std::vector<float> faded(std::vector<float> x, int rate) {
    const auto frames = x.size() / 2, fade = std::size_t(rate / 50);
    for (std::size_t i = 0; i < fade && i < frames; ++i) {
        const auto g = float(0.5 - 0.5 * std::cos(M_PI * double(i) / double(fade)));
        for (std::size_t c = 0; c < 2; ++c) x[2 * i + c] *= g, x[2 * (frames - 1 - i) + c] *= g;
    }
    return x;
}

class HighRateLoudnessTest : public ConversionFixture {
protected:
    AE::ExportParameters exportParameters(const std::filesystem::path& source, const std::string& out,
                                          AudioFormatOption format, LoudnessOption loudness,
                                          BitDepthOption depth = BitDepthOption::source,
                                          SampleRateOption rate = SampleRateOption::source) {
        PlanInputs in;
        in.audioFormat = format;
        in.bitDepth = depth;
        in.sampleRate = rate;
        in.loudness = makeLoudnessTarget({loudness, "", "", false}, false);
        AE::ExportParameters p;
        p.source = source;
        p.destination = dir_ / out;
        p.plan = *PlanBuilding::audioConversionPlan(in, AACEncoderCapabilities::sampleRateRanges());
        p.threads = LoudnessAnalyzer::ThreadBudget{2, nullptr};
        p.defaults = defaults_;
        p.tagStore.defaults = defaults_;
        return p;
    }
};

// Above 48 kHz a file is measured at its own rate, as libebur128 reads it
// there: what lies above 24 kHz counts, on the row and on every road that
// delivers at a target, whose written file then holds the level stated for
// it at its own rate (the target, for a plain gain).
TEST_F(HighRateLoudnessTest, SoundAbove48kHzIsMeasuredAndDeliveredAtItsOwnRate) {
    for (const int rate : {88200, 96000, 176400, 192000}) {
        for (const auto& sound : sounds) {
            SCOPED_TRACE(std::string(sound.name) + " at " + std::to_string(rate));
            const auto samples = sound.make(rate);
            const auto source = dir_ / "high.wav";
            writeFloatWav(source, rate, 2, samples);
            EXPECT_NEAR(LoudnessAnalyzer::measureFile(source).integratedLUFS,
                        referenceLoudness(samples, 2, rate).integratedLUFS, 0.05);
            if (rate != 96000 && rate != 192000) continue;

            struct Road {
                const char* out;
                AudioFormatOption format;
                LoudnessOption loudness;
                BitDepthOption depth;
            };
            for (const Road& road : {Road{"plain.wav", AudioFormatOption::wav, LoudnessOption::euBroadcast, BitDepthOption::b24},
                                     Road{"float.wav", AudioFormatOption::wav, LoudnessOption::euBroadcast, BitDepthOption::b32f},
                                     Road{"plain.flac", AudioFormatOption::flac, LoudnessOption::euBroadcast, BitDepthOption::source},
                                     Road{"limited.wav", AudioFormatOption::wav, LoudnessOption::musicHighEnergy, BitDepthOption::b24}}) {
                SCOPED_TRACE(road.out);
                auto p = exportParameters(source, road.out, road.format, road.loudness, road.depth);
                std::optional<LoudnessOutcome> told;
                p.onLoudness = [&](const LoudnessOutcome& o) { told = o; };
                std::filesystem::remove(p.destination);
                AE::exportAudio(p);
                const auto written = decodeWithFFmpeg(p.destination);
                ASSERT_EQ(written.size(), samples.size());
                ASSERT_TRUE(told);
                // The level stated is the written file's; a plain gain's is the target.
                const double stated = told->projectedLevel.value_or(told->measuredLevel + told->appliedGainDB);
                EXPECT_NEAR(referenceLoudness(written, 2, rate).integratedLUFS, stated, 0.05);
                if (road.loudness == LoudnessOption::euBroadcast) { EXPECT_NEAR(stated, -23, 0.01); }
            }

            // The movie's sound keeps the rate and meets the target at it.
            const auto picture = dir_ / "picture.mov";
            if (!std::filesystem::exists(picture)) {
                auto recipe = pictureRecipe("prores_ks");
                recipe.videoFrames = 75;
                makeMediaFixture(picture, recipe);
            }
            const AudioConversionPlan pcm = plainGainPCMPlan(-23);
            MediaIO::Pool pool(2);
            PassthroughMuxer::mux(picture, source, dir_ / "movie.mov", pcm, std::nullopt, std::nullopt, 0, {}, {}, {},
                                  pool);
            lanesReturned(pool);
            const auto movieSound = decodeWithFFmpeg(dir_ / "movie.mov");
            EXPECT_NEAR(referenceLoudness(movieSound, 2, rate).integratedLUFS, -23, 0.05);
        }
    }
}

// Sound written at another rate than its own loses what lies above the
// output's band, and what is left peaks otherwise: the level and true peak
// stated for a delivery, and aimed at, are the written file's, as libebur128
// and an ideal reconstruction read it at its own rate, for sound with and
// without energy above that band, from 44.1 to 384 kHz, up and down, on every
// writer that converts the rate.
TEST_F(HighRateLoudnessTest, ADeliveryAtAnotherRateStatesTheLevelAndPeakOfTheFileWritten) {
    struct Row {
        int sourceRate;
        SampleRateOption output;
        int outputRate;
        AudioFormatOption format;
        BitDepthOption depth;
        LoudnessOption loudness;
        const char* sound;
        std::vector<float> (*make)(int rate);
    };
    const auto ebu = LoudnessOption::euBroadcast;
    const auto wav = AudioFormatOption::wav;
    const Row rows[] = {
        {96000, SampleRateOption::r48, 48000, wav, BitDepthOption::b24, ebu, "pink", fullBandPink},
        {96000, SampleRateOption::r48, 48000, wav, BitDepthOption::b24, ebu, "30 kHz tone", toneOverTheBand},
        {192000, SampleRateOption::r48, 48000, AudioFormatOption::flac, BitDepthOption::source, ebu, "pink", fullBandPink},
        {384000, SampleRateOption::r441, 44100, wav, BitDepthOption::b16, ebu, "pink", fullBandPink},
        {384000, SampleRateOption::r96, 96000, wav, BitDepthOption::b32f, ebu, "pink", fullBandPink},
        {176400, SampleRateOption::r882, 88200, AudioFormatOption::flac, BitDepthOption::source, ebu, "30 kHz tone",
         toneOverTheBand},
        {88200, SampleRateOption::r441, 44100, wav, BitDepthOption::b24, ebu, "tones", tonesOnly},
        {48000, SampleRateOption::r441, 44100, wav, BitDepthOption::b24, ebu, "pink", fullBandPink},
        {44100, SampleRateOption::r96, 96000, wav, BitDepthOption::b24, ebu, "pink", fullBandPink},
        {96000, SampleRateOption::r441, 44100, wav, BitDepthOption::b24, ebu, "clicks", clicksOverPink},
        {192000, SampleRateOption::r96, 96000, AudioFormatOption::flac, BitDepthOption::source, ebu, "clicks",
         clicksOverPink},
        {96000, SampleRateOption::r48, 48000, wav, BitDepthOption::b24, LoudnessOption::musicHighEnergy, "pink",
         fullBandPink},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.sound) + " at " + std::to_string(row.sourceRate) + " to " +
                     std::to_string(row.outputRate) + " in " + std::to_string(int(row.format)) + "/" +
                     std::to_string(int(row.depth)));
        const auto samples = faded(row.make(row.sourceRate), row.sourceRate);
        const auto source = dir_ / "source.wav";
        writeFloatWav(source, row.sourceRate, 2, samples);
        auto p = exportParameters(source, "delivered", row.format, row.loudness, row.depth, row.output);
        p.destination.replace_extension(p.plan.fileExtension);
        std::optional<LoudnessOutcome> told;
        p.onLoudness = [&](const LoudnessOutcome& o) { told = o; };
        AE::exportAudio(p);
        const auto written = decodeWithFFmpeg(p.destination);
        std::filesystem::remove(p.destination);
        const auto sourceFrames = std::int64_t(samples.size() / 2);
        ASSERT_EQ(std::int64_t(written.size() / 2),
                  (sourceFrames * row.outputRate + row.sourceRate - 1) / row.sourceRate);
        ASSERT_TRUE(told);
        const double ceiling = effectiveCeiling(*p.plan.loudness);
        const double stated = told->projectedLevel.value_or(told->measuredLevel + told->appliedGainDB);
        const double level = referenceLoudness(written, 2, row.outputRate).integratedLUFS;
        const double peak = idealPeakDB(written, 2, 32);
        EXPECT_NEAR(level, stated, 0.002);
        ASSERT_TRUE(told->deliveredTruePeakDBTP);
        EXPECT_NEAR(peak, *told->deliveredTruePeakDBTP, 0.01);
        EXPECT_LE(peak, ceiling + 0.01);
        if (row.loudness == ebu && std::string(row.sound) != "clicks") { EXPECT_NEAR(level, -23, 0.002); }
        // The clicks hold the gain under the target: the file then peaks at
        // the ceiling, as read of the samples its writer reads.
        if (std::string(row.sound) == "clicks") {
            EXPECT_LT(stated, -23.5);
            EXPECT_NEAR(peak, ceiling, 0.005);
        }
    }
}

// The movie's sound, written at the rate its plan or its picture's format
// asks, is measured there: the movie's track meets its target and tells the
// level it holds, in QuickTime and in DNx MXF.
TEST_F(HighRateLoudnessTest, AMoviesSoundAtAnotherRateMeetsItsTargetThere) {
    const int rate = 96000;
    const auto samples = fullBandPink(rate);
    const auto source = dir_ / "high.wav";
    writeFloatWav(source, rate, 2, samples);
    auto recipe = pictureRecipe("prores_ks");
    recipe.videoFrames = 75;
    recipe.width = 256;
    recipe.height = 144;
    const auto picture = dir_ / "picture.mov";
    makeMediaFixture(picture, recipe);
    AudioConversionPlan pcm = plainGainPCMPlan(-23);
    pcm.sampleRate = 48000;
    VideoConversionPlan dnx;
    dnx.codec = VideoConversionPlan::Codec::dnxhdMXF;
    for (const auto& [name, video] : {std::pair<const char*, std::optional<VideoConversionPlan>>{"movie.mov", std::nullopt},
                                      {"movie.mxf", dnx}}) {
        SCOPED_TRACE(name);
        std::optional<LoudnessOutcome> told;
        MediaIO::Pool pool(2);
        PassthroughMuxer::mux(picture, source, dir_ / name, pcm, video, std::nullopt, 0,
                              [&](const LoudnessOutcome& o) { told = o; }, {}, {}, pool);
        lanesReturned(pool);
        SampleReader reader(dir_ / name);
        ASSERT_EQ(reader.sampleRate(), 48000);
        ASSERT_EQ(reader.channels(), 2);
        const auto movieSound = reader.readAll();
        const double level = referenceLoudness(movieSound, 2, 48000).integratedLUFS;
        EXPECT_NEAR(level, -23, 0.02);
        ASSERT_TRUE(told);
        EXPECT_NEAR(told->projectedLevel.value_or(told->measuredLevel + told->appliedGainDB), level, 0.02);
    }
}

}  // namespace
}  // namespace tarvello
