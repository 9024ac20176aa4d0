/*
 * Checks the master stage, which picks a gain from measured levels, applies it, limits the peaks
 * and judges the final level. masterDecision and checkLimiterBudget are tried first as arithmetic
 * on given levels. runMasterStage then works on generated noise with real measuring and limiting,
 * judged by a separate loudness tool, and later with scripted Measure and Limit callables that
 * return chosen figures. The scripted measurements tell the first call from later ones by
 * counting, so they rely on the stage measuring its input before anything else.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "Platform/Errors/Cancellation.h"
#include "Platform/Localization/Localization.h"
#include "StackSum/StackSumPeer.h"
#include "Tarvello/StackSum/StackSumEngine.h"
#include "Tarvello/StackSum/StackSumRenderer.h"
#include "support/TempDir.h"

namespace tarvello {
namespace {

namespace E = StackSumEngine;
using Basis = StackSumReport::LoudnessBasis;

// Without a ceiling the target leaves it unset, and the decision then falls back on a default; the
// margin cases below show it at -1 dB.
LoudnessTarget lufsTarget(double lufs, std::optional<double> ceiling = std::nullopt) {
    LoudnessTarget target;
    target.lufs = lufs;
    target.truePeakCeiling = ceiling;
    return target;
}

// Band-limited noise with speech-like crest: a smoothed random walk.
std::vector<float> programme(std::size_t frames, int channels, float level, unsigned seed) {
    // A fixed seed gives the same noise on each run, so the level checks do not vary from run to
    // run.
    std::mt19937 random(seed);
    std::normal_distribution<float> noise(0, 1);
    std::vector<float> out(frames * std::size_t(channels));
    // The smoothing restarts for each channel but the generator runs on, so the channels carry
    // different noise.
    for (int c = 0; c < channels; ++c) {
        float smooth = 0;
        for (std::size_t f = 0; f < frames; ++f) {
            smooth = 0.7f * smooth + 0.3f * noise(random);
            // The envelope swings between 0 and 1 once every 12000 frames, a quarter of a second
            // at 48 kHz, which gives the loud and quiet stretches.
            const float envelope = 0.5f + 0.5f * float(std::sin(double(f) * 2 * M_PI / 12000));
            out[f * std::size_t(channels) + std::size_t(c)] = level * smooth * envelope;
        }
    }
    return out;
}

// The stage passes samples and a channel count but no rate, so the rate is bound here. Scripted
// measurements below take the place of this callable.
E::Measure measureAt(double rate) {
    return [rate](const std::vector<float>& s, int c) { return StackSumRenderer::measure(s, c, rate); };
}

// One row of the decision table: the levels go to masterDecision in the order i, t, r, s, and the
// remaining fields are what it must return. An empty noteKeys means that no note may appear.
struct DecisionCase {
    const char* name;
    LoudnessTarget target;
    double i, t, r, s;
    Basis basis;
    double gain;
    double predictedGR;
    bool targetReached, mustLimit;
    std::vector<std::string> noteKeys;
};

TEST(StackSumMasterDecision, ChoosesBasisGainAndNotes) {
    LoudnessTarget rms = lufsTarget(-20);
    rms.mode = LoudnessTarget::Mode::rmsDBFS;
    LoudnessTarget samplePeak = lufsTarget(-10, -1);
    samplePeak.peakIsSamplePeak = true;
    // The gain is the target minus the level of the chosen basis, for example -23 - (-60) = 37 on
    // RMS. The predicted reduction is how far the raised peak passes the ceiling: -5 + 10 = 5 is 6
    // dB over -1. Above 6 dB the gain gives way, so 6.01 lowers it from 10 to 9.99. Limiting
    // starts 0.3 dB below the ceiling: -11.2 + 10 = -1.2 must limit, while -11.31 + 10 = -1.31
    // need not.
    const std::vector<DecisionCase> cases = {
        {"integrated", lufsTarget(-23), -30, -12, -32, -13, Basis::integrated, 7, 0, true, false, {}},
        {"unmeasurable loudness falls back to RMS", lufsTarget(-23), -69.9, -50, -60, -50, Basis::rms, 37, 0, true,
         false, {"stackSum.note.basisFallback"}},
        {"NaN loudness falls back to RMS", lufsTarget(-23), NAN, -50, -60, -50, Basis::rms, 37, 0, true, false,
         {"stackSum.note.basisFallback"}},
        {"RMS mode ignores loudness, silent RMS uses the peak", rms, -20, -40, -119.9, -40, Basis::peak, 20, 0, true,
         false, {"stackSum.note.basisFallback"}},
        {"RMS mode", rms, -99, -15, -30, -15, Basis::rms, 10, 0, true, false, {}},
        {"exactly 3 dB predicted: no note", lufsTarget(-10, -1), -20, -8, -22, -8, Basis::integrated, 10, 3, true,
         true, {}},
        {"exactly 6 dB predicted: full gain, warning", lufsTarget(-10, -1), -20, -5, -22, -5, Basis::integrated, 10,
         6, true, true, {"stackSum.note.limiterGRElevated"}},
        {"6.01 dB predicted: gain lowered", lufsTarget(-10, -1), -20, -4.99, -22, -5, Basis::integrated, 9.99, 6.01,
         false, true, {"stackSum.note.targetNeedsHeavyLimiting"}},
        {"peak within the margin must limit", lufsTarget(-20), -30, -11.2, -32, -12, Basis::integrated, 10, 0, true,
         true, {}},
        {"peak just outside the margin", lufsTarget(-20), -30, -11.31, -32, -12, Basis::integrated, 10, 0, true,
         false, {}},
        {"sample peak prediction", samplePeak, -20, 5, -22, -12, Basis::integrated, 10, 0, true, false, {}},
    };
    E::Parameters parameters;
    for (const DecisionCase& c : cases) {
        SCOPED_TRACE(c.name);
        const E::MasterDecision d = E::masterDecision(c.target, parameters, c.i, c.t, c.r, c.s);
        EXPECT_EQ(d.basis, c.basis);
        EXPECT_NEAR(d.gainDB, c.gain, 1e-9);
        EXPECT_NEAR(d.predictedGR, c.predictedGR, 1e-9);
        EXPECT_EQ(d.targetReached, c.targetReached);
        EXPECT_EQ(d.mustLimit, c.mustLimit);
        ASSERT_EQ(d.notes.size(), c.noteKeys.size());
        for (std::size_t n = 0; n < d.notes.size(); ++n) {
            // The key alone yields the text without its values filled in, so only the opening 12
            // bytes are compared. A translation that puts a value that early would break this
            // check.
            const std::string text = localized(c.noteKeys[n]);
            EXPECT_EQ(d.notes[n].substr(0, 12), text.substr(0, 12));
        }
    }
}

TEST(StackSumMasterDecision, NotesAndBudgetCheck) {
    E::Parameters parameters;
    const E::MasterDecision fallback = E::masterDecision(lufsTarget(-23), parameters, -80, -50, -60, -50);
    EXPECT_EQ(fallback.notes.front(),
              localizedFormat("stackSum.note.basisFallback", {localizedLabel(Basis::rms)}));
    // The gain of 10 takes the peak from 2 to 12 dB, 13 over the ceiling of -1. That is 7 more
    // than the 6 dB allowed, hence the two figures in the note.
    const E::MasterDecision heavy = E::masterDecision(lufsTarget(-10, -1), parameters, -20, 2, -22, 1);
    EXPECT_EQ(heavy.notes.back(), localizedFormat("stackSum.note.targetNeedsHeavyLimiting", {"13.0", "7.00"}));

    E::MasterDecision decision = E::masterDecision(lufsTarget(-10, -1), parameters, -20, -5, -22, -5);
    EXPECT_EQ(E::checkLimiterBudget(decision, parameters, 6.0), std::nullopt);
    // A measured 6.5 dB is 0.5 over the budget, and the gain drops by that plus 0.0001 dB, so that
    // the next pass does not land on the limit again through rounding. Exactly 6.0 above still
    // counts as within the budget.
    const auto corrected = E::checkLimiterBudget(decision, parameters, 6.5);
    ASSERT_TRUE(corrected);
    EXPECT_NEAR(corrected->gainDB, decision.gainDB - 0.5001, 1e-12);
    EXPECT_FALSE(corrected->targetReached);
    EXPECT_EQ(corrected->mustLimit, decision.mustLimit);
    EXPECT_EQ(corrected->notes.back(), localizedFormat("stackSum.note.targetNeedsHeavyLimiting", {"6.5", "0.50"}));

    EXPECT_EQ(loudnessBasisFromRawValue("rms"), Basis::rms);
    // Raw values are matched with their case, and an unknown one gives no basis instead of a
    // default.
    EXPECT_EQ(loudnessBasisFromRawValue("RMS"), std::nullopt);
}

TEST(StackSumMasterStage, LimitKeepsLengthAndHoldsTheCeiling) {
    std::vector<float> empty;
    EXPECT_EQ(E::limit(empty, 2, 48000, -1), 0);
    EXPECT_TRUE(empty.empty());

    std::vector<float> loud = programme(24000, 2, 1.5f, 7);
    const std::size_t length = loud.size();
    // The buffer is limited in place, and the return value is the reduction in dB as a positive
    // number.
    const double reduction = E::limit(loud, 2, 48000, -1);
    EXPECT_EQ(loud.size(), length);
    EXPECT_GT(reduction, 1);
    EXPECT_LE(StackSumRenderer::measure(loud, 2, 48000).truePeakDBTP, -0.95);

    // Shorter than the look-ahead: still aligned, nothing lost.
    std::vector<float> blip{0.1f, 0.1f, 0.2f, 0.2f};
    // At 0.2, about -14 dBFS, nothing needs limiting, so the samples must come back exactly. A
    // look-ahead delay left uncorrected would push them out of a buffer of two frames.
    E::limit(blip, 2, 48000, -1);
    EXPECT_EQ(blip, (std::vector<float>{0.1f, 0.1f, 0.2f, 0.2f}));
}

TEST(StackSumMasterStage, ReachesTheTargetUnderTheCeilingAsAPeerMeasuresIt) {
    testing::TempDir dir;
    E::Parameters parameters;
    parameters.sampleRate = 48000;
    struct Case {
        const char* name;
        float level;
        LoudnessTarget target;
    };
    for (const Case& c : {Case{"quiet mix raised into the limiter", 0.05f, lufsTarget(-14, -1)},
                          Case{"loud mix lowered", 0.9f, lufsTarget(-23, -2)}}) {
        SCOPED_TRACE(c.name);
        const std::vector<float> mix = programme(48000 * 4, 2, c.level, 3);
        const E::MasterStageResult result = E::runMasterStage(mix, 2, c.target, parameters, measureAt(48000));
        EXPECT_TRUE(result.targetReached);
        EXPECT_EQ(result.buffer.size(), mix.size());
        // The level is taken by ffmpeg and not by the project's own measure, since an error shared
        // by the stage and its measure would otherwise cancel out.
        const auto peer = testing::peerLoudness(result.buffer, 2, 48000, dir / "mix.f32");
        ASSERT_TRUE(peer);
        EXPECT_NEAR(peer->integratedLUFS, c.target.lufs, 0.1);
        EXPECT_LE(peer->truePeakDBTP, *c.target.truePeakCeiling);
    }
}

TEST(StackSumMasterStage, FinalLevelChecks) {
    E::Parameters parameters;
    const std::vector<float> mix = programme(4800, 1, 0.1f, 5);
    // The measurement before the stage says the mix sits at -30 LUFS; the one after says `after`.
    auto scripted = [](double after, double rmsAfter = -30) {
        // The counter sits behind a shared pointer so that it outlives this helper and copies of
        // the callable count together. From the second call on, the figures are those for after
        // the stage.
        auto calls = std::make_shared<int>(0);
        return E::Measure([calls, after, rmsAfter](const std::vector<float>&, int) {
            return ++*calls == 1 ? LoudnessMeasurement{-30, -40, -32, -41} : LoudnessMeasurement{after, -40, rmsAfter, -41};
        });
    };
    // Gives the message of the failed check, or an empty string when the stage passes. The gain is
    // 10 dB and takes the peak from -40 to -30, so no limiter is involved.
    auto messageOf = [&](double after) -> std::string {
        try {
            E::runMasterStage(mix, 1, lufsTarget(-20), parameters, scripted(after));
        } catch (const StackSumError& e) {
            EXPECT_EQ(e.errorCase(), StackSumError::Case::validationFailed);
            return e.message();
        }
        return {};
    };
    // Exactly 1 dB over the target still passes; 0.01 dB more is refused.
    EXPECT_EQ(messageOf(-19.0), "");
    // An unlimited gain that ends short of its target is not explained by anything.
    EXPECT_EQ(messageOf(-18.99), E::note("stackSum.check.overTarget", {{-18.99, "%.2f"}, {-20, "%.2f"}}));
    EXPECT_EQ(messageOf(-22), E::note("stackSum.check.underTarget", {{-22, "%.2f"}, {-20, "%.2f"}}));

    const E::MasterStageResult passed = E::runMasterStage(mix, 1, lufsTarget(-20), parameters, scripted(-20.5));
    EXPECT_TRUE(passed.targetReached);
    EXPECT_TRUE(passed.notes.empty());
    EXPECT_NEAR(passed.gainDB, 10, 1e-9);
    // 10 dB is a factor of 10^0.5, about 3.16, applied to the samples with no other change.
    EXPECT_NEAR(passed.buffer[100], mix[100] * std::pow(10.f, 0.5f), 1e-6);

    // A final level 2 dB short is the limiter's, also where its peak reduction
    // was 0.5 dB: on gated loudness it takes more than that. The gain takes the
    // peaks 2.5 dB over the ceiling, so a plain gain under it would reach only
    // -22.52.
    LoudnessTarget ceilinged = lufsTarget(-20, -1);
    // Stands in for the limiter: it lowers the whole buffer by a fixed amount and reports that
    // amount as its reduction.
    auto lowering = [](double db) {
        return E::Limit([db](std::vector<float>& s, int, double, double) {
            for (float& x : s) x *= float(std::pow(10.0, -db / 20));
            return db;
        });
    };
    // `peakBefore` decides how far the gain of 10 dB goes over the ceiling of -1: -8.5 ends at
    // 1.5, which is 2.5 dB over, and -11 ends exactly on it.
    const auto louder = [](double after, double peakBefore = -8.5) {
        auto calls = std::make_shared<int>(0);
        return E::Measure([calls, after, peakBefore](const std::vector<float>&, int) {
            return ++*calls == 1 ? LoudnessMeasurement{-30, peakBefore, -32, -13}
                                 : LoudnessMeasurement{after, -1, -22, -2};
        });
    };
    const E::MasterStageResult explained =
        E::runMasterStage(mix, 1, ceilinged, parameters, louder(-22), {}, lowering(1.5));
    EXPECT_FALSE(explained.targetReached);
    EXPECT_NEAR(explained.limiterGRdB, 1.5, 1e-4);
    ASSERT_EQ(explained.notes.size(), 1u);
    EXPECT_EQ(explained.notes[0], E::note("stackSum.note.belowTargetTransparent", {{2.0, "%.2f"}}));
    const E::MasterStageResult slight =
        E::runMasterStage(mix, 1, ceilinged, parameters, louder(-22), {}, lowering(0.5));
    EXPECT_FALSE(slight.targetReached);
    // The note names the 2 dB missing from the target and not the limiter's reduction, so both
    // runs give the same text.
    EXPECT_EQ(slight.notes, explained.notes);
    // Where the gain takes the peaks only to the ceiling, a plain gain 0.02 dB
    // under it delivers louder than the limiter did: it stands, unlimited.
    const E::MasterStageResult plain =
        E::runMasterStage(mix, 1, ceilinged, parameters, louder(-22, -11), {}, lowering(1.5));
    // The 10 dB asked for less 0.02: the peak ends at -11 + 9.98 = -1.02, and the level at -30 +
    // 9.98 = -20.02 against the limiter's -22.
    EXPECT_NEAR(plain.gainDB, 9.98, 1e-9);
    // The samples match the input times the plain gain, so the limited buffer, 1.5 dB lower, has
    // been dropped.
    EXPECT_NEAR(plain.buffer[100], mix[100] * std::pow(10.f, 9.98f / 20), 1e-6);
    EXPECT_EQ(plain.limiterGRdB, 0);
    EXPECT_FALSE(plain.targetReached);
    EXPECT_EQ(plain.notes, std::vector<std::string>{E::note("stackSum.note.plainGainUnderCeiling",
                                                            {{-1, "%.2f"}, {0.02, "%.2f"}})});

    std::stop_source stop;
    // Stopping before the call makes the outcome certain: the stage must notice the token itself
    // and throw instead of returning a result that would have passed.
    stop.request_stop();
    EXPECT_THROW(E::runMasterStage(mix, 1, lufsTarget(-20), parameters, scripted(-20), stop.get_token()),
                 CancellationError);
}

// The limiter's measured reduction decides whether a pass stands: a third
// pass over the budget ends the stage, a third within it ends it short of the target.
TEST(StackSumMasterStage, PassesOverTheLimiterBudget) {
    E::Parameters parameters;
    const std::vector<float> mix = programme(4800, 1, 0.1f, 9);
    const LoudnessTarget target = lufsTarget(-20, -1);
    // Peaks 2.5 dB over the ceiling after the gain: the limiter runs, and a plain
    // gain under the ceiling would reach only -22.52.
    const auto steady = [] {
        auto calls = std::make_shared<int>(0);
        return E::Measure([calls](const std::vector<float>&, int) {
            return ++*calls == 1 ? LoudnessMeasurement{-30, -8.5, -32, -13} : LoudnessMeasurement{-21, -1, -22, -2};
        });
    };
    auto peakOf = [](const std::vector<float>& s) {
        float peak = 0;
        for (float x : s) peak = std::max(peak, std::fabs(x));
        return double(peak);
    };
    const double inputPeak = peakOf(mix);
    // Leaves the samples alone and returns the next scripted reduction. As the buffer is then just
    // the input times a gain, the ratio of the peaks gives back the gain in dB that the pass was
    // handed.
    auto scriptedLimiter = [&](std::vector<double> reductions, std::shared_ptr<std::vector<double>> gains) {
        auto pass = std::make_shared<std::size_t>(0);
        return E::Limit([=](std::vector<float>& s, int, double, double) {
            gains->push_back(20 * std::log10(peakOf(s) / inputPeak));
            // Calls beyond the script repeat its last value, so an extra pass shows up in the size
            // of `gains` and not as a read past the end.
            return reductions[std::min((*pass)++, reductions.size() - 1)];
        });
    };

    auto gains = std::make_shared<std::vector<double>>();
    try {
        // 9, 8 and 7 dB are each over the budget of 6, so no pass may stand and the stage gives up
        // after the third.
        E::runMasterStage(mix, 1, target, parameters, steady(), {}, scriptedLimiter({9, 8, 7}, gains));
        ADD_FAILURE() << "three passes over the budget passed";
    } catch (const StackSumError& e) {
        EXPECT_EQ(e.message(), localized("error.loudness.gainBudget"));
    }
    EXPECT_EQ(gains->size(), 3u);

    gains->clear();
    const E::MasterStageResult result =
        E::runMasterStage(mix, 1, target, parameters, steady(), {}, scriptedLimiter({9, 7, 5}, gains));
    ASSERT_EQ(gains->size(), 3u);
    // Each pass starts from the input again, lowered by the excess plus 0.0001 dB.
    EXPECT_NEAR((*gains)[0], 10, 1e-3);
    // The first pass measured 9 dB, 3 over the budget, so 3.0001 comes off. The second measured 7,
    // so another 1.0001 comes off, 4.0002 in total; the third, at 5, stands.
    EXPECT_NEAR((*gains)[1], 10 - 3.0001, 1e-3);
    EXPECT_NEAR((*gains)[2], 10 - 4.0002, 1e-3);
    // The reported gain is held to 1e-9, which shows the 0.0001 dB steps that the gains worked out
    // from float peaks are too coarse for.
    EXPECT_NEAR(result.gainDB, 10 - 4.0002, 1e-9);
    EXPECT_FALSE(result.targetReached);
    // The predicted reduction of 2.5 dB brings no note. The second note belongs to the second
    // pass, with its measured 7 dB and the 1.0001 dB taken off.
    ASSERT_EQ(result.notes.size(), 2u);
    EXPECT_EQ(result.notes[1], E::note("stackSum.note.targetNeedsHeavyLimiting", {{7, "%.1f"}, {1.0001, "%.2f"}}));
}

}  // namespace
}  // namespace tarvello
