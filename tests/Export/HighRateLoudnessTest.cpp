#include <cmath>

#include <gtest/gtest.h>

#include "Export/ExportConversionSupport.h"
#include "Media/DownmixFixtures.h"
#include "Media/LoudnessSupport.h"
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

class HighRateLoudnessTest : public ConversionFixture {
protected:
    AE::ExportParameters exportParameters(const std::filesystem::path& source, const std::string& out,
                                          AudioFormatOption format, LoudnessOption loudness,
                                          BitDepthOption depth = BitDepthOption::source) {
        PlanInputs in;
        in.audioFormat = format;
        in.bitDepth = depth;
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
                if (road.loudness == LoudnessOption::euBroadcast) EXPECT_NEAR(stated, -23, 0.01);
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

}  // namespace
}  // namespace tarvello
