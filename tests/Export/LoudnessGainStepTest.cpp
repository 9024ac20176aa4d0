/*
 * Checks the loudness step of an export at three depths: the bare gain decision on hand-written
 * measurements, the whole step on generated WAV files, and a finished delivery measured again. The
 * decision tests call decideLoudness directly, so their numbers can be worked out by hand. The
 * file tests go through a fixture that writes a sound, runs the step and keeps the outcomes and
 * progress values its callbacks report, in the order they arrive. The last test compares two
 * true-peak readings of the same file to show which one sets the gain and is reported.
 */
#include <cmath>
#include <limits>
#include <stop_token>

#include <gtest/gtest.h>

#include "Export/ExportConversionSupport.h"
#include "Media/DownmixFixtures.h"
#include "Media/LoudnessSupport.h"
#include "Platform/Errors/Cancellation.h"
#include "Tarvello/Media/AACEncoderCapabilities.h"
#include "Tarvello/Media/Export/AudioExport.h"
#include "Tarvello/Media/Export/LoudnessGainStep.h"
#include "Vadezi/HostileSignals.h"
#include "support/TempDir.h"

namespace tarvello {
namespace {

using namespace tarvello::testing;
namespace AE = AudioExporter;
using Kind = AudioConversionPlan::Codec::Kind;

// An empty ceiling means no peak cap. With samplePeak set, the ceiling is held against the
// measured sample peak instead of the true peak.
LoudnessTarget gainTarget(LoudnessTarget::Mode mode, double level, std::optional<double> ceiling, bool limited,
                      bool samplePeak = false) {
    LoudnessTarget t;
    t.mode = mode;
    t.lufs = level;
    t.truePeakCeiling = ceiling;
    t.truePeakLimited = limited;
    t.peakIsSamplePeak = samplePeak;
    return t;
}
constexpr auto integrated = LoudnessTarget::Mode::integratedLUFS;
constexpr auto rms = LoudnessTarget::Mode::rmsDBFS;

TEST(LoudnessGainStep, DecisionFollowsTheTargetsRule) {
    struct Case {
        const char* what;
        LoudnessTarget target;
        LoudnessMeasurement measured;  // integrated, true peak, RMS, sample peak
        // The uncapped gain is target minus measured level; the applied gain is what remains of it
        // after the ceiling or limiter rule.
        double applied, uncapped, measuredLevel;
        bool isRMS;
    };
    // Worked through: the sample-peak case asks for -16 + 20 = 4 dB, but a sample peak of -2
    // leaves 1 dB under the -1 ceiling. The true-peak case also asks for 4 and gets -1 + 3 = 2. In
    // the last case an integrated level of -70 does not matter, because an RMS target reads -120
    // and asks for 100 dB.
    const Case cases[] = {
        {"RMS limited, no ceiling: the limiter's 6 dB", gainTarget(rms, -20, std::nullopt, true), {-25, -1, -30, -2},
         6.75, 10, -30, true},
        {"sample-peak ceiling caps", gainTarget(integrated, -16, -1, false, true), {-20, 0, -25, -2}, 1, 4, -20, false},
        {"true-peak ceiling caps", gainTarget(integrated, -16, -1, false), {-20, -3, -25, -4}, 2, 4, -20, false},
        {"no ceiling: raw gain", gainTarget(integrated, -23, std::nullopt, false), {-20, -1, -25, -2}, -3, -3, -20,
         false},
        {"RMS silence is measurable", gainTarget(rms, -20, std::nullopt, false), {-70, -120, -120, -120}, 100, 100,
         -120, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // No budget is passed: the one limited target here is RMS, which takes the plain rule as
        // well.
        const auto d = AE::decideLoudness(c.target, c.measured, std::nullopt);
        EXPECT_DOUBLE_EQ(d.outcome.appliedGainDB, c.applied);
        EXPECT_DOUBLE_EQ(d.outcome.uncappedGainDB, c.uncapped);
        EXPECT_DOUBLE_EQ(d.outcome.measuredLevel, c.measuredLevel);
        EXPECT_DOUBLE_EQ(d.outcome.targetLevel, c.target.lufs);
        EXPECT_EQ(d.outcome.isRMS, c.isRMS);
        EXPECT_FALSE(d.outcome.projectedLevel);
        ASSERT_TRUE(d.step.gainLinear);
        // The tolerance scales with the factor, since the cases run from about 0.7 (-3 dB) to
        // 100000 (100 dB) and one absolute bound could not suit both.
        EXPECT_NEAR(*d.step.gainLinear, std::pow(10.0, c.applied / 20), 1e-4 * std::pow(10.0, c.applied / 20));
        // The gain is compared with itself here, so this line checks the remaining fields; the
        // gain's value is checked just above.
        EXPECT_EQ(d.step, (AE::LoudnessStepResult{d.step.gainLinear, 1.0f, true, false, true, nullptr, false, std::nullopt}));
    }
}

TEST(LoudnessGainStep, UnmeasurableAndBudgetDecisions) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // An integrated level slightly above -70 counts as unmeasurable too, and so does NaN, which
    // ordinary comparisons with a threshold would let slip through.
    for (double level : {-70.0, -69.9, nan}) {
        const auto d = AE::decideLoudness(gainTarget(integrated, -23, -1, true), {level, -120, -120, -120}, std::nullopt);
        // Unmeasurable means an empty gain, not a gain of 1.0, so a caller has to test the
        // optional before using it.
        EXPECT_EQ(d.step, (AE::LoudnessStepResult{std::nullopt, 1.0f, false, true, false, nullptr, false, std::nullopt}));
        // An exact zero also proves that a NaN level does not leak into the reported gains.
        EXPECT_EQ(d.outcome.appliedGainDB, 0);
        EXPECT_EQ(d.outcome.uncappedGainDB, 0);
        EXPECT_FALSE(d.outcome.isRMS);
        EXPECT_EQ(d.outcome.targetLevel, -23);
    }
    // A limited integrated target takes the budget's gain, trim and projection, never the plain rule.
    const auto limited = gainTarget(integrated, -9, -0.25, true);
    EXPECT_TRUE(AE::usesGainBudget(limited));
    EXPECT_FALSE(AE::usesGainBudget(gainTarget(rms, -9, -0.25, true)));
    // The plain rule would allow only -0.25 + 1 = 0.75 dB here, so an applied 9.5 can only come
    // from the budget. The uncapped gain is still target minus measured: -9 + 20 = 11.
    const auto d = AE::decideLoudness(limited, {-20, -1, -22, -2}, LoudnessAnalyzer::GainBudgetResult{9.5, -9.02, 0.9f, -120, false});
    EXPECT_DOUBLE_EQ(d.outcome.appliedGainDB, 9.5);
    EXPECT_DOUBLE_EQ(d.outcome.uncappedGainDB, 11);
    EXPECT_EQ(d.outcome.projectedLevel, -9.02);
    EXPECT_EQ(d.step.outputTrim, 0.9f);
}

TEST(LoudnessGainStep, OutputRateFollowsTheWriters) {
    AudioConversionPlan mp3;
    mp3.codec = AudioConversionPlan::Codec::mp3(320);
    // Without a rate in the plan, MP3 brings high rates down within their own family, 96000 to
    // 48000 and 88200 to 44100, and keeps a low rate such as 22050.
    EXPECT_EQ(AE::outputSampleRate(mp3, 96000), 48000);
    EXPECT_EQ(AE::outputSampleRate(mp3, 88200), 44100);
    EXPECT_EQ(AE::outputSampleRate(mp3, 22050), 22050);
    // A rate set in the plan wins: the same 96000 source now gives 44100 instead of 48000.
    mp3.sampleRate = 44100;
    EXPECT_EQ(AE::outputSampleRate(mp3, 96000), 44100);
    AudioConversionPlan pcm;
    EXPECT_EQ(AE::outputSampleRate(pcm, 96000), 96000);
    AudioConversionPlan aac;
    aac.codec = AudioConversionPlan::Codec::aac(256);
    // The expected rate is asked of the encoder capabilities, not written as a number, so the test
    // holds for whatever rate they choose for 7000 Hz.
    EXPECT_EQ(AE::outputSampleRate(aac, 7000), AACEncoderCapabilities::configuration(7000).sampleRate);
}

class LoudnessGainStepFile : public ::testing::Test {
protected:
    // The name holds only the level cut to a whole number, so two calls in one test that differ in
    // channels or in a fraction of a dB would write the same file.
    std::filesystem::path sine(double levelDB, int channels = 2) {
        auto path = dir_ / ("sine" + std::to_string(int(levelDB)) + ".wav");
        writePCMWav(path, 48000, channels, 24, toPCM24(sineProgramme(48000 * 3, channels, 48000, levelDB)));
        return path;
    }
    // Outcomes and progress add up over several calls within a test; a test that runs the step
    // more than once must clear what it counts.
    AE::LoudnessStepResult run(const std::filesystem::path& file, const LoudnessTarget& t, bool afterInserts) {
        AE::LoudnessStepParameters p;
        p.workingFile = file;
        p.plan.loudness = t;
        p.afterInserts = afterInserts;
        p.onLoudness = [this](const LoudnessOutcome& o) {
            outcomes_.push_back(o);
            // Keeps how many progress values came before the outcome, which lets a test check the
            // order of the two callbacks.
            progressAtOutcome_ = progress_.size();
        };
        p.progress = [this](double f) { progress_.push_back(f); };
        return AE::runLoudnessStep(p);
    }
    TempDir dir_;
    std::vector<LoudnessOutcome> outcomes_;
    std::vector<double> progress_;
    std::size_t progressAtOutcome_ = 0;
};

TEST_F(LoudnessGainStepFile, PlainGainMeasuresAndReportsBeforeTheOutcome) {
    const auto file = sine(-20);
    const auto reference = referenceOfFile(file, 48000);
    const auto step = run(file, gainTarget(integrated, -16, -1, false), false);
    ASSERT_EQ(outcomes_.size(), 1u);
    EXPECT_NEAR(outcomes_[0].measuredLevel, reference.loudness.integratedLUFS, 0.05);
    EXPECT_NEAR(outcomes_[0].uncappedGainDB, -16 - reference.loudness.integratedLUFS, 0.05);
    ASSERT_TRUE(step.gainLinear);
    // Turns the linear factor back into dB to show that the gain handed on and the gain reported
    // agree.
    EXPECT_NEAR(20 * std::log10(*step.gainLinear), outcomes_[0].appliedGainDB, 1e-4);
    // The measurement's share ends at 0.14, the decision at exactly 0.35, then the outcome.
    ASSERT_GE(progress_.size(), 2u);
    // Equal counts mean that no progress value arrived after the outcome.
    EXPECT_EQ(progressAtOutcome_, progress_.size());
    EXPECT_EQ(progress_.back(), 0.35);
    EXPECT_EQ(progress_[progress_.size() - 2], 0.14);
    // Leaves out the last value, the decision's 0.35, which lies above the measurement's share.
    for (std::size_t i = 0; i + 1 < progress_.size(); ++i) EXPECT_LE(progress_[i], 0.14);
}

TEST_F(LoudnessGainStepFile, BudgetAfterInsertsReportsOnTheNarrowedScale) {
    const auto file = sine(-18);
    const auto step = run(file, gainTarget(integrated, -9, -0.25, true), true);
    ASSERT_EQ(outcomes_.size(), 1u);
    ASSERT_TRUE(outcomes_[0].projectedLevel);
    EXPECT_NEAR(*outcomes_[0].projectedLevel, -9, 0.3);
    EXPECT_LE(step.outputTrim, 1.0f);
    EXPECT_TRUE(step.afterMeasurement);
    // After inserts the step's progress p is shown as 0.2 + 0.8p, so the decision's 0.35 becomes
    // 0.48 and the measurement's end at 0.14 becomes 0.312.
    EXPECT_NEAR(progress_.back(), 0.2 + 0.8 * 0.35, 1e-12);
    bool sawBudget = false;
    for (double p : progress_) {
        EXPECT_GE(p, 0.2);
        EXPECT_LE(p, 0.48 + 1e-12);
        // Looks for a value strictly between 0.312 and 0.48: the budget search must report its own
        // progress instead of jumping from one end to the other. The small margins keep rounding
        // at either end from counting.
        sawBudget = sawBudget || (p > 0.2 + 0.8 * 0.14 + 1e-9 && p < 0.48 - 1e-9);
    }
    EXPECT_TRUE(sawBudget);
}

TEST_F(LoudnessGainStepFile, SilenceIsUnmeasurableAndAStopEndsTheMeasurement) {
    auto silent = dir_ / "silent.wav";
    // One second of stereo zeros is longer than a gating block, so the level and not the length
    // makes it unmeasurable.
    writePCMWav(silent, 48000, 2, 16, std::vector<std::int32_t>(48000 * 2, 0));
    const auto step = run(silent, gainTarget(integrated, -23, -1, true), false);
    EXPECT_TRUE(step.unmeasurable);
    EXPECT_FALSE(step.gainLinear);
    ASSERT_EQ(outcomes_.size(), 1u);
    EXPECT_EQ(outcomes_[0].appliedGainDB, 0);
    // Progress reaches the end of the step's share even when there is no gain to apply.
    EXPECT_EQ(progress_.back(), 0.35);

    std::stop_source stop;
    // The stop is requested before the measurement starts, so the result does not depend on
    // timing.
    stop.request_stop();
    EXPECT_THROW(LoudnessAnalyzer::measure(silent, stop.get_token(), {}, false), CancellationError);
}

// A sound shorter than one 400 ms gating block is unmeasurable for its
// length, however loud; silence for its level.
TEST_F(LoudnessGainStepFile, ASoundUnderOneGatingBlockIsTooShortNotTooQuiet) {
    struct Case {
        int rate;
        double seconds, levelDB;
        bool measurable, tooShort;
    };
    // At 48000 Hz a 400 ms block is 19200 frames: 0.399 s gives about 19152 and falls short, 0.45
    // s gives 21600 and fits.
    for (const auto& c : {Case{48000, 0.3, -15, false, true}, Case{44100, 0.3, -15, false, true},
                          Case{48000, 0.399, -15, false, true}, Case{48000, 0.45, -15, true, false},
                          Case{48000, 1.0, -200, false, false}}) {
        SCOPED_TRACE(std::to_string(c.rate) + " Hz, " + std::to_string(c.seconds) + " s");
        const auto file = dir_ / "short.wav";
        const auto frames = static_cast<std::int64_t>(c.rate * c.seconds);
        writePCMWav(file, c.rate, 2, 24, toPCM24(sineProgramme(frames, 2, c.rate, c.levelDB)));
        // Each case expects exactly one outcome, so those of the case before must go.
        outcomes_.clear();
        const auto step = run(file, gainTarget(integrated, -23, -1, true), false);
        EXPECT_EQ(step.unmeasurable, !c.measurable);
        ASSERT_EQ(outcomes_.size(), 1u);
        EXPECT_EQ(outcomes_[0].tooShortToMeasure, c.tooShort);
    }
}

// A plain gain reads the source's true peak on the high-precision meter,
// which sets the gain near the ceiling and is the peak told far under it too:
// bursts near Nyquist, which the standard meter reads low, show which reading
// decided, from memory (a small file) and from chunks of a file too large to hold.
class PlainGainPeakReading : public ConversionFixture {};

TEST_F(PlainGainPeakReading, TheHighPrecisionPeakDecidesAndIsTold) {
    namespace LA = LoudnessAnalyzer;
    struct Source {
        const char* what;
        int channels;
        double seconds;
    };
    // 8 channels of 11 s of float are over the size read whole.
    for (const auto& source : {Source{"in memory", 2, 1.5}, Source{"in chunks", 8, 11}}) {
        SCOPED_TRACE(source.what);
        const auto file = dir_ / "bursts.wav";
        writeFloatWav(file, 48000, source.channels,
                      testing::hostileSignal(testing::Hostile::nyquistBursts, source.channels, 48000, source.seconds, 91));
        // Guards the premise of both sources: the 8-channel file holds 8 x 11 x 48000 x 4 bytes,
        // about 16.9 MB, and must exceed the direct-read limit, while the stereo one of about 0.6
        // MB must not.
        ASSERT_EQ(std::filesystem::file_size(file) > std::uintmax_t(LA::directReadLimitBytes), source.channels == 8);
        const auto standard = LA::measureFile(file);
        const double exact = LA::measureFile(file, {}, {}, {}, {}, false, LoudnessTruePeakPrecision::high).truePeakDBTP;
        // Without a clear gap between the two meters the cases below could not tell which reading
        // decided.
        ASSERT_GT(exact - standard.truePeakDBTP, 0.3) << "the standard meter reads this material low";
        // The gain that takes the standard reading to the ceiling.
        const double room = -1 - standard.truePeakDBTP;
        const double margin = standardTruePeakShortfallDB();
        struct Case {
            const char* what;
            std::optional<double> ceiling;
            double asked;
        };
        // The asked gains straddle the point where the standard reading plus its possible
        // shortfall reaches the ceiling, so a step that consulted the precise meter only on one
        // side of it would be caught.
        const Case cases[] = {
            {"far under the ceiling", -1, room - 6},
            {"just clear of the meter's margin", -1, room - margin - 0.05},
            {"just inside it", -1, room - margin + 0.05},
            {"over the ceiling", -1, room + 1},
            {"under no ceiling", std::nullopt, room + 1},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.what);
            // Building the target from the measured loudness makes the uncapped gain equal to the
            // asked one.
            const auto target = gainTarget(integrated, standard.integratedLUFS + c.asked, c.ceiling, false);
            std::optional<LoudnessOutcome> outcome;
            AE::LoudnessStepParameters p;
            p.workingFile = file;
            p.plan.loudness = target;
            p.onLoudness = [&](const LoudnessOutcome& o) { outcome = o; };
            p.threads = LA::ThreadBudget{2, nullptr};
            AE::runLoudnessStep(p);
            ASSERT_TRUE(outcome && outcome->deliveredTruePeakDBTP);
            const double peak = exact;
            // For example, with a standard peak of -3 and a precise one of -2.5, room is 2 and the
            // last capped case asks for 3. The precise peak would land at 0.5, so the gain is cut
            // to -1 + 2.5 = 1.5, where the standard reading would have allowed 2.
            const double expected = c.ceiling && peak + c.asked > *c.ceiling ? *c.ceiling - peak : c.asked;
            EXPECT_NEAR(outcome->appliedGainDB, expected, 1e-9);
            // Exact equality: the reported peak must be the precise reading plus the gain, with or
            // without a ceiling.
            EXPECT_EQ(*outcome->deliveredTruePeakDBTP, peak + outcome->appliedGainDB);
            if (std::string_view(c.what) != "over the ceiling") continue;
            // Delivered, the file reads at the ceiling on the high-precision meter.
            AE::ExportParameters e;
            e.source = file;
            e.destination = dir_ / "delivered.wav";
            e.plan.fileExtension = "wav";
            e.plan.codec = AudioConversionPlan::Codec::pcm();
            // Float samples keep integer rounding out of the peak measured below.
            e.plan.pcmBitDepth = 32;
            e.plan.pcmIsFloat = true;
            e.plan.fileTypeRaw = std::string(AudioConversionPlan::fileTypeWAVE);
            e.plan.loudness = target;
            e.threads = LA::ThreadBudget{2, nullptr};
            e.defaults = defaults_;
            AE::exportAudio(e);
            const double delivered =
                LA::measureFile(e.destination, {}, {}, {}, {}, false, LoudnessTruePeakPrecision::high).truePeakDBTP;
            // Float rounding of the gain only: the standard reading's gain lands 0.3 dB and more over.
            EXPECT_LE(delivered, -1 + 1e-4);
            // The bound above catches a delivery over the ceiling; this one catches a gain cut
            // further than needed.
            EXPECT_NEAR(delivered, -1, 0.01);
        }
    }
}

}  // namespace
}  // namespace tarvello
