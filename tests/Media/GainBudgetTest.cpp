#include <algorithm>
#include <cmath>
#include <limits>
#include <random>

#include <gtest/gtest.h>

#include "Media/LoudnessSupport.h"
#include "Platform/Localization/Localization.h"
#include "Tarvello/Media/Export/AudioExportError.h"
#include "Tarvello/Media/Loudness/GainBudget.h"
#include "Tarvello/Foundation/Resources/SystemPressure.h"
#include "VadeziMixer/Engine/TruePeakLimiter.h"
#include "Vadezi/HostileSignals.h"
#include "Vadezi/PeakMaterials.h"
#include "support/TempDir.h"

namespace tarvello {
namespace {

namespace LA = LoudnessAnalyzer;

LoudnessTarget integratedTarget(double lufs, std::optional<double> ceiling, bool limited = false) {
    LoudnessTarget t;
    t.lufs = lufs;
    t.truePeakCeiling = ceiling;
    t.truePeakLimited = limited;
    return t;
}

TEST(GainBudget, PlainGainAndUnmeasurableLevels) {
    LoudnessMeasurement m{-20, -3, -18, -4};
    EXPECT_DOUBLE_EQ(gain(integratedTarget(-14, -1), m), 2);
    auto samplePeak = integratedTarget(-14, -1);
    samplePeak.peakIsSamplePeak = true;
    EXPECT_DOUBLE_EQ(gain(samplePeak, m), 3);
    EXPECT_DOUBLE_EQ(gain(integratedTarget(-14, std::nullopt), m), 6);
    EXPECT_DOUBLE_EQ(gain(integratedTarget(-9, std::nullopt, true), LoudnessMeasurement{-20, -1, -18, -2}), 6.75);
    EXPECT_DOUBLE_EQ(gain(integratedTarget(-14, std::nullopt, true), LoudnessMeasurement{-20, -1, -18, -2}), 6);
    LoudnessTarget rms = integratedTarget(-16, std::nullopt);
    rms.mode = LoudnessTarget::Mode::rmsDBFS;
    EXPECT_DOUBLE_EQ(gain(rms, m), 2);

    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const LoudnessTarget integrated = integratedTarget(-23, std::nullopt);
    for (double x : {-70.0, -69.9, nan, inf, -inf}) EXPECT_TRUE(isUnmeasurable(integrated, x)) << x;
    EXPECT_FALSE(isUnmeasurable(integrated, -69.89));
    EXPECT_FALSE(isUnmeasurable(rms, -70));
    EXPECT_FALSE(isUnmeasurable(rms, nan));
}

// Trials that answer from a script and record the gains they were asked for.
struct ScriptedTrials {
    std::vector<LA::TrialResult> answers;
    std::vector<double> gains = {};
    LA::TrialRender render() {
        return [this](double gainDB, int attempt) {
            gains.push_back(gainDB);
            EXPECT_EQ(attempt, static_cast<int>(gains.size()));
            return answers.at(gains.size() - 1);
        };
    }
};

TEST(GainBudget, SearchFollowsTheLimiterBound) {
    // Within tolerance at once: one trial at the plain difference.
    ScriptedTrials once{{{-14.1, -1.5, 1}}};
    std::vector<double> progress;
    auto r = LA::searchGainBudget(-14, -1, -20, -6, once.render(), [&](double p) { progress.push_back(p); });
    EXPECT_EQ(once.gains, std::vector<double>{6});
    EXPECT_EQ(r, (LA::GainBudgetResult{6, -14.1, 1.0f, -1.5}));
    EXPECT_EQ(progress, std::vector<double>{1.0});

    // Reductions above 6 dB lower the bound; the third one fails the budget.
    ScriptedTrials tooHard{{{-10, -1, 7.5}, {-10.5, -1, 7}, {-11, -1, 6.5}}};
    setLanguageOverride("en");
    try {
        LA::searchGainBudget(-10, -1, -20, -5, tooHard.render(), {});
        ADD_FAILURE();
    } catch (const AudioExportError& e) {
        EXPECT_EQ(e.errorCase(), AudioExportError::Case::failed);
        EXPECT_EQ(e.failedText(), localized("error.loudness.gainBudget"));
    }
    ASSERT_EQ(tooHard.gains.size(), 3u);
    EXPECT_DOUBLE_EQ(tooHard.gains[0], 10);
    EXPECT_DOUBLE_EQ(tooHard.gains[1], 8.4999);
    EXPECT_DOUBLE_EQ(tooHard.gains[2], 8.4999 + 6 - 7 - 0.0001);

    // The third trial ends the search whatever the loudness error; the gain is
    // that trial's (a plain gain under the ceiling reaches only -16.02 here).
    ScriptedTrials three{{{-16, -3, 0.5}, {-15, -2, 1}, {-14.9, -0.9, 2}}};
    r = LA::searchGainBudget(-14, -1, -20, -5, three.render(), {});
    EXPECT_EQ(three.gains, (std::vector<double>{6, 8, 9}));
    EXPECT_DOUBLE_EQ(r.gainDB, 9);
    EXPECT_NEAR(r.predictedLUFS, -14.9 - 0.12, 1e-12);
    EXPECT_NEAR(r.outputTrim, 0.98628f, 1e-5);
    EXPECT_NEAR(r.truePeakDBTP, -1.02, 1e-12);

    // A search that ends under what a plain gain under the ceiling reaches
    // (the source's peak 0.02 dB under it, at most to the target) gives that
    // gain, untrimmed. Written without the limiter it is marked plain and
    // stands: the detector's readings, wider than the meter's, no longer take
    // it under the peak it may use. Where the limiter stays and its readings
    // show it would still act there, the gain stays under what they read.
    const auto readings = [](double gainDB) {
        return gainDB < 0 ? std::optional<double>(std::max(0.0, gainDB + 2.37 + 0.01)) : std::nullopt;
    };
    ScriptedTrials squashed{{{-22, -0.3, 5}}};
    r = LA::searchGainBudget(-9, -0.25, -16.4, 2.1, squashed.render(), {}, readings, true);
    EXPECT_EQ(squashed.gains.size(), 1u);
    EXPECT_NEAR(r.gainDB, -0.25 - 0.02 - 2.1, 1e-12);
    EXPECT_NEAR(r.predictedLUFS, -16.4 - 2.37, 1e-12);
    EXPECT_EQ(r.outputTrim, 1.0f);
    EXPECT_NEAR(r.truePeakDBTP, -0.27, 1e-12);
    EXPECT_TRUE(r.plain);
    ScriptedTrials again{squashed.answers};
    r = LA::searchGainBudget(-9, -0.25, -16.4, 2.1, again.render(), {}, readings);
    EXPECT_NEAR(r.gainDB, -2.37 - 0.01 - LA::boundSafetyMarginDB, 1e-12);
    EXPECT_FALSE(r.plain);

    // The plain gain (here the source's peak brought to 0.02 dB under the
    // ceiling: -15.02 LUFS) replaces the limited road only when it delivers
    // louder by more than the tolerance.
    for (const auto& [limitedLevel, plainWins] : {std::pair{-15.12, false}, std::pair{-16.02, true}}) {
        SCOPED_TRACE(limitedLevel);
        ScriptedTrials flat{{{limitedLevel, -1.5, 1}, {limitedLevel, -1.5, 1}, {limitedLevel, -1.5, 1}}};
        r = LA::searchGainBudget(-14, -1, -20, -6, flat.render(), {});
        ASSERT_EQ(flat.gains.size(), 3u);
        EXPECT_NEAR(r.predictedLUFS, plainWins ? -15.02 : limitedLevel, 1e-9);
        EXPECT_NEAR(r.gainDB, plainWins ? 4.98 : flat.gains.back(), 1e-9);
    }

    // A far too quiet trial asks at most 12 dB above the plain difference, and never above the bound.
    ScriptedTrials quiet{{{-60, -30, 0}, {-40, -20, 0}, {-30, -10, 0}}};
    LA::searchGainBudget(-14, -1, -20, -40, quiet.render(), {});
    for (double g : quiet.gains) EXPECT_LE(g, 18);
    EXPECT_EQ(quiet.gains[1], 18);
}

// A quiet tone with sharp peaks: the limiter catches the peaks while the loudness barely moves.
// A quiet tone with one-sample clicks: the clicks are broadband, so the limiter
// takes more from them than their sample peak shows; they stay within its budget.
std::vector<float> peakyProgramme(std::int64_t frames) {
    auto samples = testing::sineProgramme(frames, 2, 48000, -24, 330);
    for (std::int64_t i = 24000; i < frames; i += 48000) {
        samples[static_cast<std::size_t>(2 * i)] = 0.35f;
        samples[static_cast<std::size_t>(2 * i + 1)] = -0.35f;
    }
    return samples;
}

TEST(GainBudget, LimitedOutputMeetsTargetUnderTheCeiling) {
    testing::TempDir dir;
    const auto samples = peakyProgramme(48000 * 4);
    const auto file = dir / "peaks.wav";
    testing::writePCMWav(file, 48000, 2, 24, testing::toPCM24(samples));
    const auto source = LA::measureFile(file);
    const LoudnessTarget target = integratedTarget(-14, -1, true);

    std::vector<double> progress;
    const auto budget = LA::gainBudget(file, std::nullopt, target, source.integratedLUFS, source.truePeakDBTP, {}, {},
                                       [&](double p) { progress.push_back(p); });
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.back(), 1.0);
    for (double p : progress) EXPECT_LE(p, 1.0);

    // Render the output as a writer would: gain, limiter at the ceiling, trim.
    std::vector<float> out = samples;
    const auto g = static_cast<float>(std::pow(10.0, budget.gainDB / 20));
    for (float& x : out) x *= g;
    TruePeakLimiter limiter(48000, 2, -1);
    limiter.processFrames(out.data(), static_cast<int>(out.size() / 2));
    auto tail = limiter.flush();
    out.insert(out.end(), tail.begin(), tail.end());
    for (float& x : out) x *= budget.outputTrim;
    Analyzer meter(2, 48000);
    meter.process(out);
    const auto result = meter.finish();
    EXPECT_NEAR(result.integratedLUFS, -14, LA::loudnessToleranceDB);
    EXPECT_LE(result.truePeakDBTP, -1.0);
    EXPECT_NEAR(result.integratedLUFS, budget.predictedLUFS, 0.05);
    EXPECT_GT(budget.gainDB, -1 - source.truePeakDBTP);  // the limiter let the gain pass the plain ceiling
    EXPECT_NEAR(testing::referenceLoudness(out, 2, 48000).integratedLUFS, result.integratedLUFS, 0.1);

    // Too large for memory: every trial reads the file and comes to the same gain.
    std::vector<double> fileProgress;
    const auto fromFile = LA::gainBudget(file, std::nullopt, target, source.integratedLUFS, source.truePeakDBTP, {},
                                         {}, [&](double p) { fileProgress.push_back(p); }, 1);
    EXPECT_NEAR(fromFile.gainDB, budget.gainDB, 1e-6);
    EXPECT_NEAR(fromFile.predictedLUFS, budget.predictedLUFS, 1e-3);
    ASSERT_GE(fileProgress.size(), 3u);
    EXPECT_EQ(fileProgress.back(), 1.0);
    for (std::size_t i = 1; i < fileProgress.size(); ++i) EXPECT_GE(fileProgress[i], fileProgress[i - 1]);
}

TEST(GainBudget, MemoryEstimateAndOutputRate) {
    EXPECT_EQ(LA::frameEstimate(48000, 10), 480000 + 4096);
    EXPECT_EQ(LA::frameEstimate(48000, 0), 48 + 4096);
    EXPECT_EQ(LA::frameEstimate(std::numeric_limits<double>::infinity(), 1), (std::int64_t{1} << 40) + 4096);
    EXPECT_EQ(LA::frameEstimate(std::numeric_limits<double>::quiet_NaN(), 1), 4096);
    EXPECT_EQ(LA::estimateBytes(2, 1000), 8000);
    EXPECT_EQ(LA::estimateBytes(std::int64_t{1} << 40, std::int64_t{1} << 40), std::numeric_limits<std::int64_t>::max());
    EXPECT_EQ(inMemoryByteLimitFor(4ull << 30), 536870912u);
    EXPECT_EQ(inMemoryByteLimitFor(16ull << 30), 1ull << 30);

    EXPECT_EQ(LA::outputRate(96000, {}), 96000);
    EXPECT_EQ(LA::outputRate(46000, {}), 44100);
    EXPECT_EQ(LA::outputRate(96000, [](double) { return 96000.0; }), 96000);
    EXPECT_EQ(LA::outputRate(44100, [](double) { return 7999.0; }), 44100);
    EXPECT_EQ(LA::outputRate(44100, [](double) { return 768000.0; }), 768000);
    EXPECT_EQ(LA::outputRate(48000, [](double) { return std::numeric_limits<double>::quiet_NaN(); }), 48000);
}

// Programme with bursts the limiter must catch, and high content between samples.
std::vector<float> burstyProgramme(std::int64_t frames, int channels, double rate) {
    auto samples = testing::sineProgramme(frames, channels, rate, -18, 997);
    std::mt19937 random(11);
    std::normal_distribution<float> noise(0, 0.05f);
    for (std::int64_t i = 0; i < frames; ++i)
        for (int c = 0; c < channels; ++c) {
            float& x = samples[static_cast<std::size_t>(i * channels + c)];
            x += noise(random);
            if (i % 7919 < 40) x += (i % 2 ? 0.6f : -0.6f);
        }
    return samples;
}

// The bursty programme as a 24-bit WAV file in `dir`.
std::filesystem::path burstyFile(const testing::TempDir& dir, const std::string& name, std::int64_t frames,
                                 int channels, int rate) {
    const auto file = dir / name;
    testing::writePCMWav(file, rate, channels, 24, testing::toPCM24(burstyProgramme(frames, channels, rate)));
    return file;
}

TEST(GainBudget, OneDetectorReadingServesEveryTrial) {
    for (const auto& [rate, channels] : {std::pair{48000.0, 2}, std::pair{44100.0, 1}, std::pair{96000.0, 6}}) {
        SCOPED_TRACE(::testing::Message() << rate << " Hz, " << channels << " ch");
        const std::int64_t frames = 150'001;
        const auto samples = burstyProgramme(frames, channels, rate);

        // The limiter given its own readings writes what it writes on its own.
        TruePeakLimiter own(rate, channels, -1), given(rate, channels, -1), reader(rate, channels, -1);
        std::vector<float> a = samples, b = samples;
        own.processFrames(a.data(), static_cast<int>(frames));
        std::vector<float> peaks(static_cast<std::size_t>(frames + reader.latencyFrames()));
        reader.readPeaks(samples.data(), static_cast<int>(frames), peaks.data());
        const std::vector<float> silence(static_cast<std::size_t>(reader.latencyFrames() * channels), 0.0f);
        reader.readPeaks(silence.data(), reader.latencyFrames(), peaks.data() + frames);
        given.processFramesWithPeaks(b.data(), peaks.data(), 1.0f, static_cast<int>(frames));
        EXPECT_EQ(a, b);
        EXPECT_EQ(own.flush(), given.flushWithPeaks(peaks.data() + frames, 1.0f));
        EXPECT_EQ(own.minimumDetectorAttenuation, given.minimumDetectorAttenuation);

        // Read in pieces on helpers, to the same values.
        const auto crew = std::make_shared<WorkerCrew>(3);
        EXPECT_EQ(LA::readLimiterPeaks(samples, channels, rate), peaks);
        EXPECT_EQ(LA::readLimiterPeaks(samples, channels, rate, crew), peaks);

        // A trial on the shared readings meets the trial that reads its own.
        for (double gainDB : {0.0, 9.0}) {
            const auto alone = LA::renderTrial(samples, channels, std::nullopt, rate, gainDB, -1, 1, 1, {});
            const auto shared = LA::renderTrial(samples, channels, std::nullopt, rate, gainDB, -1, 1, 1, {}, crew, peaks);
            EXPECT_NEAR(alone.integratedLUFS, shared.integratedLUFS, 1e-3);
            EXPECT_NEAR(alone.truePeakDBTP, shared.truePeakDBTP, 1e-3);
            EXPECT_NEAR(alone.gainReductionDB, shared.gainReductionDB, 1e-3);
            if (gainDB > 0) {
                EXPECT_GT(shared.gainReductionDB, 1.0);
            }
        }
    }
}

// A source past the memory limit whose readings fit keeps them, read once
// from the file, and its trials come to what the trials in memory come to.
TEST(GainBudget, ALongSourceKeepsItsReadingsNotItsSamples) {
    testing::TempDir dir;
    const auto file = burstyFile(dir, "bursts.wav", 48000 * 4, 2, 48000);
    const auto decoded = LA::loadSamples(file, std::nullopt);
    ASSERT_TRUE(decoded);

    LA::SourceFormat format;
    format.channels = 2;
    const auto crew = std::make_shared<WorkerCrew>(3);
    const auto inMemory = LA::readLimiterPeaks(decoded->samples, 2, 48000);
    for (const auto& helpers : {std::shared_ptr<WorkerCrew>{}, crew}) {
        const auto fromFile = LA::readTrackLimiterPeaks(file, 48000, format, std::nullopt, 1u << 30, helpers);
        ASSERT_TRUE(fromFile);
        EXPECT_EQ(*fromFile, inMemory);
    }
    EXPECT_FALSE(LA::readTrackLimiterPeaks(file, 48000, format, std::nullopt, 100'000));

    const auto source = LA::measureFile(file);
    const LoudnessTarget target = integratedTarget(-12, -1, true);
    const auto budget = [&](std::uint64_t limit) {
        return LA::gainBudget(file, std::nullopt, target, source.integratedLUFS, source.truePeakDBTP, {}, {}, {}, limit,
                              {3, nullptr});
    };
    // The samples (3 MB) do not fit 2.9 MB; their readings (1.5 MB) do.
    const auto withReadings = budget(2'900'000);
    const auto everything = budget(1u << 30);
    EXPECT_NEAR(withReadings.gainDB, everything.gainDB, 1e-6);
    EXPECT_NEAR(withReadings.predictedLUFS, everything.predictedLUFS, 1e-3);
    EXPECT_EQ(withReadings.outputTrim, everything.outputTrim);
}

// A trial streamed from the file comes to the very numbers of the trial over
// the same samples in memory, with and without shared readings, also when the
// loudness is measured at another rate than the trial's.
TEST(GainBudget, StreamedTrialMeetsTheTrialInMemoryExactly) {
    testing::TempDir dir;
    for (const auto& [rate, channels] : {std::pair{48000, 2}, std::pair{96000, 6}, std::pair{44100, 1}}) {
        SCOPED_TRACE(::testing::Message() << rate << " Hz, " << channels << " ch");
        const auto file =
            burstyFile(dir, "bursts-" + std::to_string(channels) + ".wav", std::int64_t{rate} * 3 + 77, channels, rate);
        const auto decoded = LA::loadSamples(file, std::nullopt, [&](double) { return double(rate); });
        ASSERT_TRUE(decoded);
        const auto peaks = LA::readLimiterPeaks(decoded->samples, channels, rate);
        const auto format = LA::sourceFormat(LA::loadAnlauf(file)->track);
        const auto crew = std::make_shared<WorkerCrew>(3);
        for (bool shared : {false, true}) {
            const std::span<const float> given = shared ? std::span<const float>(peaks) : std::span<const float>();
            const auto inMemory =
                LA::renderTrial(decoded->samples, channels, decoded->weights, rate, 9, -1, 1, 1, {}, crew, given);
            const auto streamed =
                LA::renderTrackTrial(file, rate, format, std::nullopt, -1, 9, 0, 3, {}, {}, crew, given);
            EXPECT_EQ(inMemory.integratedLUFS, streamed.integratedLUFS) << shared;
            EXPECT_EQ(inMemory.truePeakDBTP, streamed.truePeakDBTP) << shared;
            EXPECT_EQ(inMemory.gainReductionDB, streamed.gainReductionDB) << shared;
            EXPECT_GT(streamed.gainReductionDB, 1.0);
        }
    }
}

// The budget reads its source again for every trial, its shared readings in
// a scratch file, and comes to exactly the decision of trials over the samples
// in memory: with the readings shared, and where they would not have fitted
// beside the samples, with every trial reading its own.
TEST(GainBudget, StreamedBudgetMakesTheInMemoryDecision) {
    testing::TempDir dir;
    const auto file = burstyFile(dir, "transients.wav", 48000 * 4, 2, 48000);
    const auto source = LA::measureFile(file);
    const LoudnessTarget target = integratedTarget(-12, -1, true);
    const auto decoded = LA::loadSamples(file, std::nullopt);
    ASSERT_TRUE(decoded);
    const auto crew = std::make_shared<WorkerCrew>(3);
    const auto peaks = LA::readLimiterPeaks(decoded->samples, 2, 48000, crew);
    const auto inMemory = [&](std::span<const float> given) {
        return LA::searchGainBudget(target.lufs, -1, source.integratedLUFS, source.truePeakDBTP,
                                    [&](double gainDB, int attempt) {
                                        return LA::renderTrial(decoded->samples, 2, decoded->weights, 48000, gainDB,
                                                               -1, attempt, LA::maximumTrials, {}, crew, given);
                                    },
                                    {});
    };
    const auto streamed = [&](std::optional<std::uint64_t> limit) {
        return LA::gainBudget(file, std::nullopt, target, source.integratedLUFS, source.truePeakDBTP, {}, {}, {}, limit,
                              {3, nullptr});
    };
    const auto shared = inMemory(peaks);
    EXPECT_EQ(streamed(std::nullopt), shared);
    // 1.57 MB of samples fit 2 MB; 2.3 MB of samples and readings do not.
    EXPECT_EQ(streamed(2'000'000), inMemory({}));
    EXPECT_GT(shared.gainDB, -1 - source.truePeakDBTP);
}

// A trial whose limiter the shared readings show working past its budget is
// not rendered. The gain reduction they show is the render's to the bit at
// every gain (a forecast a rounding off would pass the budget where the render
// does not, or the other way), and the budget decides exactly as with every
// trial rendered, on materials whose first trials limit too hard: broadband and
// clipped noise, bursts near Nyquist, square waves, clipped drums, sparse hits.
TEST(GainBudget, TrialsPastTheBudgetAreForecastNotRendered) {
    using testing::Hostile;
    testing::TempDir dir;
    std::vector<std::pair<std::string, std::vector<float>>> materials;
    std::uint32_t seed = 90;
    for (auto kind : {Hostile::whiteNoise, Hostile::nyquistBursts, Hostile::clippedNoise, Hostile::squareWaves})
        materials.emplace_back(testing::hostileName(kind), testing::hostileSignal(kind, 2, 48000, 2.5, ++seed));
    materials.emplace_back("clipped drums", testing::peakMaterial(testing::PeakMaterial::clippedDrums, 48000, 2.5, ++seed));
    materials.emplace_back("sparse hits", testing::sparseDrumHits(48000, 2.5));
    const auto crew = std::make_shared<WorkerCrew>(3);
    int spared = 0;
    for (auto& [name, samples] : materials) {
        SCOPED_TRACE(name);
        // Quieter than full scale, so that the gains the search tries stay finite.
        for (float& x : samples) x *= 0.5f;
        const auto file = dir / (name + ".wav");
        testing::writePCMWav(file, 48000, 2, 24, testing::toPCM24(samples));
        const auto decoded = LA::loadSamples(file, std::nullopt);
        ASSERT_TRUE(decoded);
        const auto peaks = LA::readLimiterPeaks(decoded->samples, 2, 48000, crew);
        const float largest = *std::max_element(peaks.begin(), peaks.end());
        for (double gainDB : {-3.0, 0.0, 4.5, 6.0, 7.25, 11.0}) {
            const auto trial = LA::renderTrial(decoded->samples, 2, decoded->weights, 48000, gainDB, -1, 1, 1, {}, crew, peaks);
            EXPECT_EQ(LA::trialGainReduction(largest, gainDB, 48000, 2, -1), trial.gainReductionDB) << gainDB;
        }

        const auto source = LA::measureFile(file);
        for (double lufs : {-6.0, -10.0, -14.0}) {
            SCOPED_TRACE(lufs);
            const LoudnessTarget target = integratedTarget(lufs, -1, true);
            std::optional<LA::GainBudgetResult> everyTrial;
            try {
                everyTrial = LA::searchGainBudget(
                    target.lufs, -1, source.integratedLUFS, source.truePeakDBTP,
                    [&](double gainDB, int attempt) {
                        const auto r = LA::renderTrial(decoded->samples, 2, decoded->weights, 48000, gainDB, -1,
                                                       attempt, LA::maximumTrials, {}, crew, peaks);
                        spared += r.gainReductionDB > LA::limiterBudgetDB;
                        return r;
                    },
                    {});
            } catch (const AudioExportError&) {
            }
            const auto streamed = [&] {
                return LA::gainBudget(file, std::nullopt, target, source.integratedLUFS, source.truePeakDBTP, {}, {},
                                      {}, std::nullopt, {3, nullptr});
            };
            if (everyTrial) {
                EXPECT_EQ(streamed(), *everyTrial);
            } else {
                EXPECT_THROW(streamed(), AudioExportError);
            }
        }
    }
    EXPECT_GT(spared, 0);
}

TEST(GainBudget, TrialAtAHighRateMeasuresLoudnessAtTheAnalysisRate) {
    const auto samples = testing::sineProgramme(96000 * 2, 2, 96000, -20, 1000);
    const auto trial = LA::renderTrial(samples, 2, std::nullopt, 96000, 6, -1, 1, 3, {});
    const auto at48 = testing::sineProgramme(48000 * 2, 2, 48000, -14, 1000);
    EXPECT_NEAR(trial.integratedLUFS, testing::referenceLoudness(at48, 2, 48000).integratedLUFS, 0.05);
    EXPECT_EQ(trial.gainReductionDB, 0);
    EXPECT_NEAR(trial.truePeakDBTP, -14, 0.1);
}

}  // namespace
}  // namespace tarvello
