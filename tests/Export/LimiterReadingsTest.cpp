#include <algorithm>
#include <cmath>

#include <gtest/gtest.h>

#include "Export/ExportConversionSupport.h"
#include "Media/DownmixFixtures.h"
#include "Media/LoudnessSupport.h"
#include "Platform/Media/SampleReader.h"
#include "Tarvello/Inserts/InsertsPreRender.h"
#include "Tarvello/Inserts/InsertsRender.h"
#include "Tarvello/Media/Export/AudioExport.h"
#include "Tarvello/Media/Export/LoudnessGainStep.h"
#include "Tarvello/Media/Loudness/GainBudget.h"
#include "Tarvello/Media/Multichannel/MehrkanalVorstufe.h"
#include "Vadezi/HostileSignals.h"
#include "Vadezi/PeakMaterials.h"

namespace tarvello {
namespace {

using namespace tarvello::testing;
namespace AE = AudioExporter;
namespace LA = LoudnessAnalyzer;
using Codec = AudioConversionPlan::Codec;

// The -9 LUFS / -0.25 dBTP delivery preset.
LoudnessTarget limitedPreset() {
    return LoudnessTarget{LoudnessTarget::Mode::integratedLUFS, -9, -0.25, false, true, "limited"};
}

AudioConversionPlan readingsPlan(const char* extension, Codec codec, std::optional<std::int64_t> bits, bool isFloat,
                                 std::optional<std::string_view> fileType) {
    AudioConversionPlan plan;
    plan.fileExtension = extension;
    plan.codec = codec;
    plan.pcmBitDepth = bits;
    plan.pcmIsFloat = isFloat;
    if (fileType) plan.fileTypeRaw = std::string(*fileType);
    plan.loudness = limitedPreset();
    return plan;
}

AudioConversionPlan floatWavPlan() { return readingsPlan("wav", Codec::pcm(), 32, true, AudioConversionPlan::fileTypeWAVE); }

// A tone with short band-limited bursts of a higher one: at -9 LUFS the
// limiter takes a few dB off every burst.
std::filesystem::path limitedSource(const std::filesystem::path& path, int channels, double seconds, int rate = 48000) {
    const auto frames = std::int64_t(std::llround(seconds * rate));
    auto samples = sineProgramme(frames, channels, rate, -18, 997);
    constexpr std::int64_t burst = 240;
    for (std::int64_t i = 0; i < frames; ++i) {
        const std::int64_t at = i % 7919;
        if (at >= burst) continue;
        const double window = 0.5 - 0.5 * std::cos(2 * M_PI * double(at) / burst);
        const auto add = float(0.5 * window * std::sin(2 * M_PI * 4000 * double(i) / rate));
        for (int c = 0; c < channels; ++c) samples[std::size_t(i * channels + c)] += add;
    }
    if (channels == 2)
        writePCMWav(path, rate, 2, 24, toPCM24(samples));
    else
        writeFloatWav(path, rate, channels, samples);
    return path;
}

// Every reading, wherever they are kept.
std::vector<float> allReadings(const LimiterReadings& readings) {
    std::vector<float> buffer;
    const float* values = readings.range(0, readings.count(), buffer);
    return std::vector<float>(values, values + readings.count());
}

// The same readings, all 0: they ask nothing of the limiter.
std::shared_ptr<LimiterReadings> blindCopy(const LimiterReadings& readings) {
    auto blind = std::make_shared<LimiterReadings>(readings);
    blind->peaks.assign(std::size_t(readings.count()), 0.0f);
    blind->stored.reset();
    return blind;
}

float samplePeak(const std::vector<float>& samples) {
    float peak = 0;
    for (float x : samples) peak = std::max(peak, std::fabs(x));
    return peak;
}

class LimiterReadingsTest : public ConversionFixture {
protected:
    // The export's loudness step on `working`, as the export runs it.
    AE::LoudnessStepResult loudnessStep(const std::filesystem::path& working, const AudioConversionPlan& plan) {
        return AE::runLoudnessStep({working, plan, false, {}, {}, {}, LA::ThreadBudget{2, nullptr}});
    }
    // One limited delivery of `working` at the step's gain, decoded, at the
    // level the writer gave it: a lossy file encoded again at a lower level
    // to hold its ceiling is scaled back by what was taken off.
    std::vector<float> deliver(const std::filesystem::path& working, const std::string& name,
                               const AudioConversionPlan& plan, const AE::LoudnessStepResult& step,
                               std::shared_ptr<const LimiterReadings> readings) {
        auto c = parameters(working, name + "." + plan.fileExtension, plan);
        c.gainLinear = step.gainLinear;
        c.outputTrim = step.outputTrim;
        c.requiresProcessing = true;
        c.afterMeasurement = true;
        c.limiterReadings = std::move(readings);
        const float lowered = static_cast<float>(std::pow(10.0, AE::convert(c).loweredDB / 20.0));
        auto samples = SampleReader(c.destination).readAll();
        for (float& x : samples) x *= lowered;
        return samples;
    }
};

// The writer limits with the gain budget's readings where it reads what they
// were read of, and its delivery is the one it writes reading its own, to the
// sample: in every writer, stereo and 5.1 (through the stereo work file), on a
// source longer than the budget's blocks and the readers' chunks.
TEST_F(LimiterReadingsTest, HandedReadingsWriteTheDeliveryOfFreshOnes) {
    struct Case {
        const char* name;
        int channels;
        double seconds;
        AudioConversionPlan plan;
    };
    const Case cases[] = {
        {"stereo float WAV", 2, 5.6, floatWavPlan()},
        {"stereo AAC", 2, 2, readingsPlan("m4a", Codec::aac(256), std::nullopt, false, AudioConversionPlan::fileTypeAppleM4A)},
        {"stereo MP3", 2, 2, readingsPlan("mp3", Codec::mp3(320), std::nullopt, false, std::nullopt)},
        {"5.1 float WAV", 6, 3, floatWavPlan()},
        {"5.1 AAC", 6, 2, readingsPlan("m4a", Codec::aac(256), std::nullopt, false, AudioConversionPlan::fileTypeAppleM4A)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto source = limitedSource(dir_ / "source.wav", c.channels, c.seconds);
        const auto vorstufe = MehrkanalVorstufe::prepare(source, DownmixEinstellungen::standard(), {});
        EXPECT_EQ(vorstufe.umgerechnet, c.channels > 2);
        const auto step = loudnessStep(vorstufe.url, c.plan);
        ASSERT_TRUE(step.gainLinear);
        ASSERT_TRUE(step.limiterReadings);
        EXPECT_EQ(step.limiterReadings->gainLinear, *step.gainLinear);
        EXPECT_EQ(step.limiterReadings->frames, std::int64_t(std::llround(c.seconds * 48000)));
        // Kept off the heap. Between the bursts the limiter has nothing to do:
        // those readings are not taken again.
        EXPECT_TRUE(step.limiterReadings->stored);
        EXPECT_TRUE(step.limiterReadings->peaks.empty());
        const auto peaks = allReadings(*step.limiterReadings);
        EXPECT_GT(std::count(peaks.begin(), peaks.end(), 0.0f), std::ptrdiff_t(peaks.size() / 4));

        const auto fresh = deliver(vorstufe.url, "fresh", c.plan, step, nullptr);
        const auto handed = deliver(vorstufe.url, "handed", c.plan, step, step.limiterReadings);
        ASSERT_EQ(handed.size(), fresh.size());
        EXPECT_TRUE(handed == fresh) << "first difference at sample "
                                     << std::mismatch(handed.begin(), handed.end(), fresh.begin()).first -
                                            handed.begin();

        // Readings that ask nothing of the limiter are taken too: the peaks pass.
        EXPECT_GT(samplePeak(deliver(vorstufe.url, "blind", c.plan, step, blindCopy(*step.limiterReadings))),
                  1.1f * samplePeak(fresh));
        vorstufe.removeTemporaryFile();
    }
}

// The integer and open-format writers take the readings they are given.
TEST_F(LimiterReadingsTest, EveryWriterLimitsWithTheReadingsItIsGiven) {
    const auto source = limitedSource(dir_ / "short.wav", 2, 1);
    const AudioConversionPlan plans[] = {readingsPlan("wav", Codec::pcm(), 24, false, AudioConversionPlan::fileTypeWAVE),
                                         readingsPlan("flac", Codec::flac(), 24, false, std::nullopt),
                                         readingsPlan("ogg", Codec::oggVorbis(192), std::nullopt, false, std::nullopt)};
    for (const auto& plan : plans) {
        SCOPED_TRACE(plan.fileExtension);
        const auto step = loudnessStep(source, plan);
        ASSERT_TRUE(step.limiterReadings);
        const auto blind = blindCopy(*step.limiterReadings);
        const float limited = samplePeak(deliver(source, "limited", plan, step, step.limiterReadings));
        EXPECT_GT(samplePeak(deliver(source, "blind", plan, step, blind)), limited + 0.02f);
    }
}

// Past the process's memory for its samples the budget reads the file for its
// readings, to the same values; past the memory for its readings it keeps none
// and the writer reads its own.
TEST_F(LimiterReadingsTest, ReadingsOfALongSourceComeFromTheFileOrNotAtAll) {
    const auto source = limitedSource(dir_ / "long.wav", 2, 2);
    const auto measured = LA::measureFile(source);
    const auto budget = [&](std::uint64_t byteLimit) {
        std::shared_ptr<const LimiterReadings> readings;
        const auto result = LA::gainBudget(source, std::nullopt, limitedPreset(), measured.integratedLUFS,
                                           measured.truePeakDBTP, {}, {}, {}, byteLimit, {2, nullptr}, &readings);
        return std::pair{result, readings};
    };
    // 96000 frames: 768 kB of samples, 384 kB of readings.
    const auto [inMemory, memoryReadings] = budget(1u << 30);
    const auto [fromFile, fileReadings] = budget(600'000);
    const auto [tooLong, noReadings] = budget(300'000);
    ASSERT_TRUE(memoryReadings);
    ASSERT_TRUE(fileReadings);
    EXPECT_EQ(fromFile, inMemory);
    EXPECT_EQ(fileReadings->frames, 96000);
    EXPECT_TRUE(allReadings(*fileReadings) == allReadings(*memoryReadings));
    // Each trial reads its own: the same gain to within rounding.
    EXPECT_NEAR(tooLong.gainDB, inMemory.gainDB, 1e-4);
    EXPECT_FALSE(noReadings);

    AE::LoudnessStepResult step;
    step.gainLinear = fileReadings->gainLinear;
    step.outputTrim = fromFile.outputTrim;
    const auto fresh = deliver(source, "fresh", floatWavPlan(), step, nullptr);
    EXPECT_TRUE(deliver(source, "handed", floatWavPlan(), step, fileReadings) == fresh);
}

// The roads on which the writer's samples are not provably the budget's read
// their own: each condition alone turns the readings down.
TEST_F(LimiterReadingsTest, OnlyAWriterThatReadsTheSameSamplesTakesThem) {
    const auto file = limitedSource(dir_ / "road.wav", 2, 0.1);
    auto readings = std::make_shared<LimiterReadings>();
    readings->file = file;
    readings->snapshot = *fileSnapshot(file);
    readings->sampleRate = 48000;
    readings->channels = 2;
    readings->gainLinear = 2.5f;
    AE::WriterRoad same{file, "wav", true, 48000, 2, false, 48000, false, 2.5f};
    EXPECT_EQ(AE::readingsForWriter(readings, same), readings);
    EXPECT_FALSE(AE::readingsForWriter(nullptr, same));

    struct Change {
        const char* name;
        std::function<void(AE::WriterRoad&)> apply;
    };
    const Change changes[] = {
        {"a movie's sound", [](auto& r) { r.containerName = "mov,mp4,m4a,3gp,3g2,mj2"; }},
        {"compressed sound", [](auto& r) { r.linearPCM = false; }},
        {"resampled by the writer", [](auto& r) { r.limiterRate = 44100; }},
        {"read at another rate by the budget", [](auto& r) { r.trackRate = r.limiterRate = 96000; }},
        {"folded to stereo", [](auto& r) { r.folds = true; }},
        {"other channels", [](auto& r) { r.channels = 1; }},
        {"cut at a frame count", [](auto& r) { r.frameLimit = true; }},
        {"another gain", [](auto& r) { r.gainLinear = std::nextafter(2.5f, 3.0f); }},
        {"no gain", [](auto& r) { r.gainLinear.reset(); }},
        {"another file", [&](auto& r) { r.input = dir_ / "other.wav"; }},
    };
    for (const auto& change : changes) {
        AE::WriterRoad road = same;
        change.apply(road);
        EXPECT_FALSE(AE::readingsForWriter(readings, road)) << change.name;
    }
    // The same file written again after the budget read it.
    limitedSource(file, 2, 0.1);
    EXPECT_FALSE(AE::readingsForWriter(readings, same));
}

// A source the writer reads at another rate than its own goes through another
// resampler there: the budget hands no readings and the writer, limiting on its
// own, still holds the ceiling. So does a delivery through the insert chain.
TEST_F(LimiterReadingsTest, ResampledAndInsertChainedDeliveriesStillHoldTheCeiling) {
    installInsertsRenderer(passThrough);

    for (const bool resampled : {true, false}) {
        SCOPED_TRACE(resampled ? "44.1 kHz to 48 kHz" : "through the insert chain");
        const int rate = resampled ? 44100 : 48000;
        const auto source = limitedSource(dir_ / "other.wav", 2, 1.5, rate);
        auto plan = floatWavPlan();
        plan.sampleRate = 48000;
        if (resampled) {
            EXPECT_FALSE(loudnessStep(source, plan).limiterReadings);
        }
        AE::ExportParameters p;
        p.source = source;
        p.destination = dir_ / "other-out.wav";
        p.plan = plan;
        std::optional<LoudnessOutcome> outcome;
        p.onLoudness = [&](const LoudnessOutcome& o) { outcome = o; };
        p.threads = LA::ThreadBudget{2, nullptr};
        p.defaults = defaults_;
        p.applyInserts = !resampled;
        p.preRenderInserts = AE::insertsPreRenderStep(exportChain());
        AE::exportAudio(p);
        ASSERT_TRUE(outcome);
        const auto delivered = SampleReader(p.destination).readAll();
        ASSERT_EQ(delivered.size(), std::size_t(2 * 72000));
        EXPECT_LE(idealPeakDB(delivered, 2, 16), -0.25);
        ASSERT_TRUE(outcome->projectedLevel);
        EXPECT_NEAR(LA::measureFile(p.destination).integratedLUFS, *outcome->projectedLevel, 0.05);
    }
    installInsertsRenderer({});
}

// Limited deliveries of broadband material and of programme material rich
// near Nyquist read on the high-precision true-peak meter (which reads as an
// ideal band-limited reconstruction) where the limited delivery's trim aims,
// the margin under the ceiling, and under the ceiling on the standard meter,
// at -9 LUFS under -0.25 dBTP with the limiter; at -14 LUFS under -1 dBTP by
// gain alone, at or under the ceiling. The outcome tells the true peak the
// file delivers on the high-precision meter. Most one-second materials at
// 48 kHz end far enough under the ceiling without the trim; five seconds of
// drums at 44.1 kHz go 0.1 dB over its aim without it.
TEST_F(LimiterReadingsTest, EveryMaterialIsDeliveredUnderTheCeilingOnTheHighPrecisionMeter) {
    struct Material {
        std::string name;
        std::vector<float> samples;
        int rate = 48000;
    };
    std::vector<Material> materials;
    uint32_t seed = 500;
    for (auto m : allPeakMaterials()) materials.push_back({peakMaterialName(m), peakMaterial(m, 48000, 1.0, ++seed)});
    for (auto h : {Hostile::whiteNoise, Hostile::pinkNoise, Hostile::clippedNoise, Hostile::squareWaves,
                   Hostile::nyquistBursts})
        materials.push_back({hostileName(h), hostileSignal(h, 2, 48000, 1.0, ++seed)});
    materials.push_back({"hard-clipped drums at 44.1 kHz", peakMaterial(PeakMaterial::clippedDrums, 44100, 5.0, ++seed),
                         44100});
    LoudnessTarget gainOnly{LoudnessTarget::Mode::integratedLUFS, -14, -1, false, false, "gain only"};
    for (const auto& material : materials)
        for (const auto& target : {limitedPreset(), gainOnly}) {
            SCOPED_TRACE(material.name + ", " + target.suffixToken);
            const auto source = dir_ / "material.wav";
            writeFloatWav(source, material.rate, 2, material.samples);
            AE::ExportParameters p;
            p.source = source;
            p.destination = dir_ / "material-out.wav";
            p.plan = floatWavPlan();
            p.plan.loudness = target;
            std::optional<LoudnessOutcome> outcome;
            p.onLoudness = [&](const LoudnessOutcome& o) { outcome = o; };
            p.threads = LA::ThreadBudget{2, nullptr};
            p.defaults = defaults_;
            AE::exportAudio(p);
            const double ceiling = *target.truePeakCeiling;
            const auto exact = LA::measureFile(p.destination, {}, {}, {}, {}, false, LoudnessTruePeakPrecision::high);
            // The limited delivery is trimmed to the margin under its ceiling
            // by what the trial read; a plain gain is held at the ceiling.
            const double aim = target.truePeakLimited ? ceiling - kDeliveryTrimMarginDB : ceiling;
            EXPECT_LE(exact.truePeakDBTP, aim + 1e-4);
            EXPECT_LE(LA::measureFile(p.destination).truePeakDBTP, ceiling);
            ASSERT_TRUE(outcome && outcome->deliveredTruePeakDBTP);
            // Limited or by gain alone, the high-precision reading is told.
            EXPECT_NEAR(*outcome->deliveredTruePeakDBTP, exact.truePeakDBTP, 0.005);
            std::filesystem::remove(p.destination);
        }
}

// The stage goes on reading its own where the readings end early or late,
// primed with the frames it last limited, to the same output.
TEST(ExportSampleStageReadings, TheLimiterReadsOnItsOwnWhereTheReadingsEnd) {
    const std::int64_t frames = 40'000;
    const float gain = 2.5f;
    const auto source = hostileSignal(Hostile::musicMix, 2, 48000, double(frames) / 48000, 9);
    std::vector<float> gained = source;
    for (float& x : gained) x *= gain;
    const auto limiter = [] { return AE::makeLimiter(limitedPreset(), 2, 48000, 0.98f); };
    // In memory, or in a scratch file as the gain budget keeps them.
    const auto readingsOf = [&](std::int64_t count, bool stored = false) {
        auto r = std::make_shared<LimiterReadings>();
        r->channels = 2;
        r->ceilingLinear = limiter()->ceilingLinear();
        r->frames = count;
        r->peaks = LA::readLimiterPeaks(std::span<const float>(gained.data(), std::size_t(2 * count)), 2, 48000);
        if (stored) {
            auto store = std::make_shared<ReadingsStore>();
            store->append(r->peaks);
            store->finish();
            r->stored = std::move(store);
            r->peaks.clear();
        }
        return r;
    };
    const auto run = [&](std::int64_t fed, std::int64_t chunk, std::shared_ptr<const LimiterReadings> readings,
                         bool* tookThem = nullptr) {
        ExportSampleStage stage(2, gain, std::nullopt, nullptr, limiter(), std::move(readings));
        if (tookThem) *tookThem = stage.limitsWithReadings();
        std::vector<float> out;
        for (std::int64_t at = 0; at < fed; at += chunk) {
            std::vector<float> block(source.begin() + 2 * at, source.begin() + 2 * std::min(fed, at + chunk));
            stage.process(block);
            out.insert(out.end(), block.begin(), block.end());
        }
        const auto tail = stage.tail();
        out.insert(out.end(), tail.begin(), tail.end());
        return out;
    };
    struct Case {
        const char* name;
        std::int64_t fed;
        std::int64_t read;
        std::int64_t chunk;
        bool stored = false;
    };
    const Case cases[] = {{"all read", frames, frames, 4096},
                          {"all read, odd chunks", frames, frames, 997},
                          {"all read, from a scratch file", frames, frames, 997, true},
                          {"more frames than read", frames, 25'000, 4096},
                          {"more frames than read, inside the detector's memory", frames, 30, 4096},
                          {"more frames than read, from a scratch file", frames, 25'000, 4096, true},
                          {"fewer frames than read", 25'000, frames, 4096},
                          {"fewer frames than read, in small chunks", 25'000, frames, 17}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        bool took = false;
        const auto handed = run(c.fed, c.chunk, readingsOf(c.read, c.stored), &took);
        EXPECT_TRUE(took);
        EXPECT_TRUE(handed == run(c.fed, c.chunk, nullptr));
        EXPECT_EQ(handed.size(), std::size_t(2 * c.fed));
    }
    // Readings of another shape, or for another ceiling, are not taken.
    auto mono = readingsOf(1000);
    mono->channels = 1;
    auto lower = readingsOf(1000);
    lower->ceilingLinear *= 0.5f;
    for (const auto& other : {mono, lower}) {
        bool took = true;
        run(1000, 512, other, &took);
        EXPECT_FALSE(took);
    }
}

}  // namespace
}  // namespace tarvello
