/*
 * Checks the quality measures, gates and text report of a surround upmix. Seeded noise, tones and
 * silence are laid out as channel maps, either by hand or by the renderer, and the resulting
 * figures are compared with closed formulas, with a second way of computing them, or with NumPy
 * and ffmpeg run as child processes. Measures feed gates, and gates feed the report, so the tests
 * follow that order. Several tests change the processor budget to show that threading leaves the
 * figures bit for bit the same. The report texts are written in child processes, which find their
 * job through a role registered at start-up.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <clocale>
#include <cmath>
#include <fstream>
#include <random>
#include <sstream>

#include "support/Locales.h"
#include "support/MediaFixtures.h"
#include "support/TempDir.h"
#include "SignalFixtures.h"
#include "StereoWavFixtures.h"
#include "support/TestRoles.h"
#include "VadeziMixer/Engine/VadeziProgramAnalyzer.h"
#include "VadeziMixer/Engine/VadeziSideBySide.h"
#include "VadeziMixer/Engine/VadeziUpmixEngine.h"
#include "VadeziMixer/VadeziQC/VadeziQC.h"
#include "VadeziMixer/VadeziQC/VadeziQCReportWriter.h"

namespace tarvello {
namespace {

namespace UE = VadeziUpmixEngine;
using C = VadeziChannel;
using Arrays = std::map<C, std::vector<double>>;

// The default spread of 0.05 is also written out by hand in the gate fixtures, where tone levels
// are worked out against a noise power of 0.05 * 0.05. Changing it here shifts those fixtures off
// their intended decibel values.
std::vector<double> qcNoise(std::size_t n, unsigned seed, double sigma = 0.05) {
    return testing::gaussianNoise(n, seed, sigma);
}

// The vector comes in by value, so the caller's signal stays as it was and can be scaled again for
// another channel.
std::vector<double> qcScaled(std::vector<double> x, double g) {
    for (auto& v : x) v *= g;
    return x;
}

// The loop runs over the length of x and reads y at the same index, so y must be at least as long
// as x. Any extra samples of y are ignored.
std::vector<double> qcPlus(std::vector<double> x, const std::vector<double>& y) {
    for (std::size_t i = 0; i < x.size(); ++i) x[i] += y[i];
    return x;
}

// The rate is fixed at 48000 here, so tests that use this tone must pass 48000 to the measures as
// well. Phase starts at zero, and the mean power is amplitude squared over two, which the fixtures
// rely on when they set a tone by its power.
std::vector<double> qcSine(std::size_t n, double frequency, double amplitude) {
    std::vector<double> x(n);
    for (std::size_t i = 0; i < n; ++i) x[i] = amplitude * std::sin(2 * M_PI * frequency * double(i) / 48000);
    return x;
}

// Fills in the whole layout with zeros, so a test that wants a missing channel has to erase it;
// silence and absence are different cases for the measures. The local map hides the function of
// the same name, which is why the call below is qualified.
Arrays silentProgramme(VadeziLayout layout, std::size_t n) {
    Arrays channels;
    for (C c : tarvello::channels(layout)) channels[c] = std::vector<double>(n, 0.0);
    return channels;
}

TEST(VadeziQCMeasures, FoldDownBandsAndOffsets) {
    auto five = silentProgramme(VadeziLayout::fiveOne, 4);
    five[C::center] = {1, 1, 1, 1};
    five[C::lfe] = {1, 1, 1, 1};
    const auto [l5, r5] = VadeziQC::stereoDownmix(five, VadeziLayout::fiveOne);
    // Centre and LFE are both 1, yet the result is just the centre's share of about 0.707. An LFE
    // that leaked into the fold-down would raise this figure.
    EXPECT_DOUBLE_EQ(l5[0], VadeziQC::minusThreeDB);
    EXPECT_DOUBLE_EQ(r5[3], VadeziQC::minusThreeDB);
    auto seven = silentProgramme(VadeziLayout::sevenOne, 4);
    seven[C::leftRearSurround] = {1, 1, 1, 1};
    const auto [l7, r7] = VadeziQC::stereoDownmix(seven, VadeziLayout::sevenOne);
    // A rear surround is attenuated twice, once when it joins the side surround and once when the
    // surround joins the front: 0.707 * 0.707 = 0.5. The opposite side has to stay exactly zero.
    EXPECT_NEAR(l7[2], 0.5, 1e-15);
    EXPECT_EQ(r7[2], 0);

    const auto x = qcNoise(6144, 1);
    // A frame takes 4096 samples. With 4095 there is no complete frame, and the result is 31 zero
    // bands, not a padded estimate.
    EXPECT_EQ(VadeziQC::thirdOctaveEnergy(std::vector<double>(x.begin(), x.begin() + 4095), 48000),
              std::vector<double>(31, 0.0));
    const auto single = VadeziQC::thirdOctaveEnergy(x, 48000);
    const auto pair = VadeziQC::thirdOctaveEnergy(x, x, 48000);
    // The two-signal form adds the energies of both signals, so passing the same signal twice
    // gives double the single figure.
    for (std::size_t b = 0; b < 31; ++b) EXPECT_DOUBLE_EQ(single[b], pair[b] / 2);
    // Two frames (offsets 0 and 2048) average to the mean of each alone.
    const auto firstFrame = VadeziQC::thirdOctaveEnergy(std::vector<double>(x.begin(), x.begin() + 4096), 48000);
    const auto secondFrame = VadeziQC::thirdOctaveEnergy(std::vector<double>(x.begin() + 2048, x.end()), 48000);
    // The tolerance is relative to the band, with a tiny absolute part so that a band with no
    // energy does not demand a tolerance of zero.
    for (std::size_t b = 0; b < 31; ++b) EXPECT_NEAR(single[b], (firstFrame[b] + secondFrame[b]) / 2, 1e-12 * single[b] + 1e-30);
    EXPECT_EQ(VadeziQC::dcOffset(std::vector<double>{}), 0);
    EXPECT_DOUBLE_EQ(VadeziQC::dcOffset(std::vector<double>{1, 2, 3}), 2);

    // Twice the source on left and right: +6.02 dB everywhere, still fully correlated.
    const std::size_t n = 48000;
    const auto sl = qcNoise(n, 2), sr = qcNoise(n, 3);
    auto doubled = silentProgramme(VadeziLayout::fiveOne, n);
    doubled[C::left] = qcScaled(sl, 2);
    doubled[C::right] = qcScaled(sr, 2);
    // The other channels are silent, so the fold-down is exactly twice the source. Four times the
    // energy gives 10 * log10(4) = 6.02 dB in the whole and in the worst band, while correlation
    // ignores the gain and stays at 1.
    const auto d = VadeziQC::evaluateDownmix(sl, sr, doubled, VadeziLayout::fiveOne, 48000);
    EXPECT_NEAR(d.broadbandDeviationDB, 10 * std::log10(4.0), 1e-9);
    EXPECT_NEAR(d.worstThirdOctaveDeviationDB, 10 * std::log10(4.0), 1e-9);
    // The drop counts only downward deviation and is capped at zero, so a programme whose bands
    // all rise by 6 dB reports no drop.
    EXPECT_EQ(d.worstBandDropDB, 0);
    EXPECT_NEAR(d.correlation, 1, 1e-12);
    EXPECT_NEAR(d.monoCorrelation, 1, 1e-12);
    // The streaming form gives the same figures.
    const VadeziSignalView lv{std::span<const double>(sl)}, rv{std::span<const double>(sr)};
    const auto streamed = withVadeziChannelViews(doubled, [&](const VadeziQC::ChannelViews& views) {
        return VadeziQC::evaluateDownmixStreaming(lv, rv, views, VadeziLayout::fiveOne, 48000, {}, {});
    });
    EXPECT_NEAR(streamed.broadbandDeviationDB, d.broadbandDeviationDB, 1e-9);
    EXPECT_NEAR(streamed.worstThirdOctaveDeviationDB, d.worstThirdOctaveDeviationDB, 1e-9);
    EXPECT_NEAR(streamed.correlation, d.correlation, 1e-12);
    EXPECT_NEAR(streamed.monoCorrelation, d.monoCorrelation, 1e-12);
    // A silent source: correlation 1 by definition, mono correlation 0.
    const std::vector<double> quiet(n, 0.0);
    const auto silent = VadeziQC::evaluateDownmix(quiet, quiet, doubled, VadeziLayout::fiveOne, 48000);
    EXPECT_EQ(silent.correlation, 1.0);
    EXPECT_EQ(silent.monoCorrelation, 0.0);
}

TEST(VadeziQCMeasures, SilenceShortSourcesAndAnomalies) {
    const std::size_t n = 48000;
    const auto x = qcNoise(n, 4);
    auto onlyFront = silentProgramme(VadeziLayout::fiveOne, n);
    onlyFront[C::left] = x;
    onlyFront[C::right] = x;
    const double f = 2 * VadeziMath::energy(x);
    // A silent group is replaced by a floor of 1e-12 as long as the other group has energy, which
    // gives a very low but finite figure. Left and right both carry x, hence the factor of two in
    // f.
    EXPECT_NEAR(VadeziQC::surroundToFrontDB(onlyFront, VadeziLayout::fiveOne), 10 * std::log10(1e-12 / f), 1e-9);
    EXPECT_NEAR(VadeziQC::centerDominanceDB(onlyFront), 10 * std::log10(1e-12 / f), 1e-9);
    const auto silent = silentProgramme(VadeziLayout::fiveOne, n);
    // With both sides silent there is no ratio to take, and the floor is not used: the three
    // ratios give minus infinity. Centre dominance goes the other way and gives plus infinity.
    EXPECT_EQ(VadeziQC::surroundToFrontDB(silent, VadeziLayout::fiveOne), -INFINITY);
    EXPECT_EQ(VadeziQC::lfeToScreenLowDB(silent, 48000), -INFINITY);
    EXPECT_EQ(VadeziQC::speechBandSurroundToFrontDB(silent, VadeziLayout::fiveOne, 48000), -INFINITY);
    EXPECT_EQ(VadeziQC::centerDominanceDB(silent), INFINITY);
    auto noLFE = onlyFront;
    // An absent LFE is handled like a silent one, so the numerator is the same 1e-12 floor and not
    // an error or minus infinity.
    noLFE.erase(C::lfe);
    EXPECT_NEAR(VadeziQC::lfeToScreenLowDB(noLFE, 48000),
                10 * std::log10(1e-12 / VadeziQC::lowFrequencyEnergy({x, x}, 48000)), 1e-9);
    // This source is too short for the measures below. Each then returns the value that means
    // nothing was found: minus infinity for the dialogue ratio, zero for the brightening.
    const std::vector<double> shortSource(2047, 0.1);
    EXPECT_EQ(VadeziQC::dialogueProtectionDB(shortSource, shortSource, onlyFront, VadeziLayout::fiveOne, 48000), -INFINITY);
    EXPECT_EQ(VadeziQC::frontBrighteningDB(shortSource, shortSource, onlyFront, 48000), 0);
    // One silent source channel selects no dialogue bins; a mono one does.
    EXPECT_EQ(VadeziQC::dialogueProtectionDB(x, std::vector<double>(n, 0.0), onlyFront, VadeziLayout::fiveOne, 48000),
              -INFINITY);
    // With equal sides there are dialogue bins to measure, but the surrounds are silent, so the
    // ratio is finite or not, yet far below any real programme.
    EXPECT_LT(VadeziQC::dialogueProtectionDB(x, x, onlyFront, VadeziLayout::fiveOne, 48000), -100);

    auto odd = silentProgramme(VadeziLayout::sevenOne, 4);
    odd[C::left] = {std::nan(""), 1.5, -1.5, 0};
    odd[C::center] = {0.01, 0.01, 0.01, 0.01};
    odd[C::lfe] = {INFINITY, 0, 0, 0};
    odd.erase(C::leftRearSurround);
    // Lines come channel by channel, and silent channels give none. Left counts 1.5 and -1.5 by
    // magnitude, and its NaN yields no offset line. Centre's mean of 0.01 exceeds the source's
    // 0.005 by more than the margin of 0.001. The infinite LFE sample is named as Inf and as an
    // offset, but is not counted among the samples over full scale.
    const auto lines = VadeziQC::anomalies(odd, VadeziLayout::sevenOne, 0.005, 1);
    EXPECT_EQ(lines, (std::vector<std::string>{"left: NaN", "left: 2 Samples ≥ 0 dBFS",
                                               "center: Gleichspannung 0.0100 (Quelle 0.0050)", "lfe: Inf",
                                               "lfe: Gleichspannung inf (Quelle 0.0050)",
                                               "leftRearSurround: kein Inhalt"}));
    // 0.01 is not above 0.0095 + 0.001.
    EXPECT_EQ(VadeziQC::anomalies(odd, VadeziLayout::sevenOne, 0.0095, 1).size(), 5u);
    auto full = silentProgramme(VadeziLayout::fiveOne, 4);
    full[C::right] = {0.5, 0.5, 0.5, 0.5};
    // The last argument scales the samples before they are judged: 0.5 * 2 = 1.0, which already
    // counts as reaching 0 dBFS, and the offset becomes 1.0 as well. With a factor of 1 and a
    // source offset of 0.5 the same channels give no line.
    EXPECT_EQ(VadeziQC::anomalies(full, VadeziLayout::fiveOne, 0, 2),
              (std::vector<std::string>{"right: 4 Samples ≥ 0 dBFS", "right: Gleichspannung 1.0000 (Quelle 0.0000)"}));
    EXPECT_TRUE(VadeziQC::anomalies(full, VadeziLayout::fiveOne, 0.5, 1).empty());
}

// Flattens the measurements so that two runs can be compared with one vector equality, which is
// exact. The worst band drop and the frequency of the worst band are not part of the list, and a
// NaN in any figure would make two equal runs compare unequal.
std::vector<double> spatialFigures(const VadeziQC::SpatialMeasurements& m) {
    return {m.downmix.broadbandDeviationDB, m.downmix.worstThirdOctaveDeviationDB, m.downmix.correlation,
            m.downmix.monoCorrelation, m.surroundRatio, m.centerDominance, m.lfeRatio, m.speechRatio,
            m.dialogueRatio, m.brightening, m.sourceDC};
}

TEST(VadeziQCMeasures, SpatialFormsAgreeAndCancel) {
    const std::size_t n = 2 * 48000;
    const auto sl = qcNoise(n, 12), sr = qcNoise(n, 13);
    const auto analysis = VadeziProgramAnalyzer::analyze(sl, sr, 48000, std::nullopt);
    const VadeziUpmixConfiguration configuration{VadeziLayout::fiveOne, VadeziUpmixStyle::cinematic, false};
    const auto program = UE::render(sl, sr, analysis, configuration, std::nullopt);
    const VadeziSignalView lv{std::span<const double>(sl)}, rv{std::span<const double>(sr)};
    withVadeziChannelViews(program.channels, [&](const VadeziQC::ChannelViews& views) {
        std::vector<double> progress;
        const auto standard = VadeziQC::evaluateSpatial(lv, rv, views, VadeziLayout::fiveOne, 48000,
                                                        VadeziScratchAllocator::inMemory, {},
                                                        [&](double f) { progress.push_back(f); });
        // Progress is compared exactly and in order, so adding, removing or moving a report point
        // in the evaluation shows up here.
        EXPECT_EQ(progress, (std::vector<double>{0.05, 0.3, 0.6}));
        // The measures run side by side; one processor or several give the same bits.
        for (int processors : {1, 3}) {
            VadeziSideBySide::setProcessorBudgetForTesting(processors);
            const auto again = VadeziQC::evaluateSpatial(lv, rv, views, VadeziLayout::fiveOne, 48000,
                                                         VadeziScratchAllocator::inMemory);
            // The budget is reset before the comparison, so the forced count does not carry over
            // into the evaluations that follow.
            VadeziSideBySide::setProcessorBudgetForTesting(std::nullopt);
            EXPECT_EQ(spatialFigures(again), spatialFigures(standard)) << processors;
        }
        // The streaming form's measures release pages from several threads at once.
        std::atomic<int> releases = 0;
        const auto streamed = VadeziQC::evaluateSpatialStreaming(lv, rv, views, VadeziLayout::fiveOne, 48000, {},
                                                                 [&] { ++releases; });
        EXPECT_GT(releases.load(), 0);
        const auto want = spatialFigures(standard), got = spatialFigures(streamed);
        // The tolerance grows with the figure: a value of -30 may differ by 3e-8, while values
        // below 1 in magnitude get a plain 1e-9. The two forms reach their sums differently, so
        // exact equality is asked only between runs of the same form.
        for (std::size_t i = 0; i < want.size(); ++i) EXPECT_NEAR(got[i], want[i], 1e-9 * std::max(1.0, std::abs(want[i]))) << i;
        for (int processors : {1, 3}) {
            const auto again = testing::withProcessorBudget(processors, [&] {
                return VadeziQC::evaluateSpatialStreaming(lv, rv, views, VadeziLayout::fiveOne, 48000, {}, {});
            });
            EXPECT_EQ(spatialFigures(again), spatialFigures(streamed)) << processors;
        }
        // Every poll of both forms can end the evaluation.
        int polls = 0;
        // This dry run counts the polls and never cancels; the comma expression increments first
        // and then yields false. The total tells the loop below where the last poll lies.
        VadeziQC::evaluateSpatial(lv, rv, views, VadeziLayout::fiveOne, 48000, VadeziScratchAllocator::inMemory,
                                  [&] { return ++polls, false; });
        EXPECT_GT(polls, 10);
        // Covers the first two polls, one in the middle and the very last one, where an evaluation
        // that ignored its final poll would return normally.
        for (int at : {1, 2, polls / 2, polls}) {
            int count = 0;
            try {
                // Once reached, the condition stays true, so later polls ask for cancellation too
                // and not just the one at the chosen position.
                VadeziQC::evaluateSpatial(lv, rv, views, VadeziLayout::fiveOne, 48000, VadeziScratchAllocator::inMemory,
                                          [&] { return ++count >= at; });
                // Reached only if the evaluation came back without throwing, which means the
                // poll's answer was dropped.
                ADD_FAILURE() << "not cancelled at poll " << at;
            } catch (const VadeziUpmixError& error) {
                EXPECT_TRUE(error.isCancellation());
            }
        }
        EXPECT_THROW(VadeziQC::evaluateSpatialStreaming(lv, rv, views, VadeziLayout::fiveOne, 48000, [] { return true; }, {}),
                     VadeziUpmixError);
        return 0;
    });
}

// Runs the real analysis and then overwrites the confidence, so the set of gates does not depend
// on how a noise fixture happens to be classified. The gate counts in the fixture test rest on
// these fixed values.
VadeziSourceAnalysis sourceAnalysisOf(const std::vector<double>& l, const std::vector<double>& r) {
    auto analysis = VadeziProgramAnalyzer::analyze(l, r, 48000, std::nullopt);
    analysis.confidence = {0, 0.3, 0.3, 0.3, 0};  // no dialogue gate, a centre gate
    return analysis;
}

// Keeps the order in which the gates were evaluated, so the expected lists have to name failures
// in that order.
std::vector<std::string> failedGates(const VadeziQCReportData& report) {
    std::vector<std::string> names;
    for (const auto& gate : report.gates)
        if (!gate.passed) names.push_back(gate.name);
    return names;
}

// One programme per gate, each failing exactly that gate.
TEST(VadeziQCMeasures, DialogueCellsOfTheRenderGiveTheSourcesFigure) {
    // The render smooths the same spectra of the same source hops: the cells it
    // records are those the check would find by transforming the source again.
    const std::size_t n = 48000 + 333;
    // A shared part of 0.08 with small independent parts of 0.01 makes the two sides strongly
    // alike. Dialogue bins are then selected and the ratio is finite, which the test needs: two
    // minus infinities would agree without proving anything.
    const auto common = qcNoise(n, 31, 0.08);
    const auto sl = qcPlus(common, qcNoise(n, 32, 0.01)), sr = qcPlus(qcScaled(common, 0.9), qcNoise(n, 33, 0.01));
    const auto analysis = VadeziProgramAnalyzer::analyze(sl, sr, 48000, std::nullopt);
    const VadeziSignalView lv{std::span<const double>(sl)}, rv{std::span<const double>(sr)};
    for (VadeziLayout layout : {VadeziLayout::fiveOne, VadeziLayout::sevenOne}) {
        const VadeziUpmixConfiguration configuration{layout, VadeziUpmixStyle::cinematic, false};
        const auto pending = UE::renderPending(lv, rv, analysis, configuration, std::nullopt, VadeziScratchAllocator::inMemory);
        // A hard stop, because the pointer is dereferenced below.
        ASSERT_TRUE(pending.dialogueCells);
        const auto views = pending.channelViews();
        const double fromSource = VadeziQC::dialogueProtectionDB(lv, rv, views, layout, 48000);
        EXPECT_TRUE(std::isfinite(fromSource));
        // Equality is exact, not within a tolerance: the recorded cells have to lead to the same
        // bits as a fresh transform of the source.
        EXPECT_EQ(VadeziQC::dialogueProtectionOfCells(*pending.dialogueCells, views, layout), fromSource);
        const auto without = VadeziQC::evaluateSpatial(lv, rv, views, layout, 48000, VadeziScratchAllocator::inMemory);
        const auto with = VadeziQC::evaluateSpatial(lv, rv, views, layout, 48000, VadeziScratchAllocator::inMemory, {},
                                                    {}, pending.dialogueCells.get());
        EXPECT_EQ(spatialFigures(with), spatialFigures(without));
        const auto streamed = VadeziQC::evaluateSpatialStreaming(lv, rv, views, layout, 48000, {}, {}, {},
                                                                 pending.dialogueCells.get());
        // Here even the streaming form is held to the exact figure.
        EXPECT_EQ(streamed.dialogueRatio, fromSource);
        // Cells of another source length are not this source's: the check transforms it itself.
        const std::vector<double> shorter(sl.begin(), sl.end() - 1000), shorterRight(sr.begin(), sr.end() - 1000);
        const VadeziSignalView sv{std::span<const double>(shorter)}, srv{std::span<const double>(shorterRight)};
        // The cells of the full-length render are handed over on purpose with a source 1000
        // samples shorter. The result has to match the figure computed from the short source,
        // which shows that the cells were set aside.
        EXPECT_EQ(VadeziQC::evaluateSpatial(sv, srv, views, layout, 48000, VadeziScratchAllocator::inMemory, {}, {},
                                            pending.dialogueCells.get())
                      .dialogueRatio,
                  VadeziQC::dialogueProtectionDB(sv, srv, views, layout, 48000));
    }
}

TEST(VadeziQCGates, EachFixtureFailsItsGate) {
    const std::size_t n = 2 * 48000;
    const auto sl = qcNoise(n, 5), sr = qcNoise(n, 6), mono = qcNoise(n, 7);
    // Only left and right carry sound; centre, LFE and surrounds are silent. With the source
    // itself as l and r the fold-down equals the source, so each fixture starts from a passing
    // state and disturbs one thing.
    const auto base = [&](const std::vector<double>& l, const std::vector<double>& r) {
        auto p = silentProgramme(VadeziLayout::fiveOne, n);
        p[C::left] = l;
        p[C::right] = r;
        return p;
    };
    // The gate names the single one expected to fail, and an empty name means that all pass. The
    // signals l and r are the source, while channels is what the upmix is taken to have produced.
    struct Fixture {
        std::string gate;
        std::vector<double> l, r;
        VadeziUpmixStyle style;
        Arrays channels;
    };
    std::vector<Fixture> fixtures;
    const auto cinematic = VadeziUpmixStyle::cinematic;
    fixtures.push_back({"", sl, sr, cinematic, base(sl, sr)});
    {
        // A louder 500 Hz tone: the level moves, no band above 2 kHz does.
        const auto tone = qcSine(n, 500, 0.2);
        // The tone is already in the source with a power of 0.02 beside noise of 0.0025. The
        // channels raise it by 8 %, to 0.0233, so the total grows from 0.0225 to 0.0258, or 0.60
        // dB, beyond the 0.5 dB limit. The tone's own band moves by 0.67 dB, which the
        // third-octave gate still accepts.
        const auto l = qcPlus(sl, tone), r = qcPlus(sr, tone);
        fixtures.push_back({"downmix.broadband", l, r, cinematic, base(qcPlus(l, qcScaled(tone, 0.08)), qcPlus(r, qcScaled(tone, 0.08)))});
    }
    // +2 dB in the 1 kHz band of white noise (231 Hz wide).
    const double bandPower = 0.05 * 0.05 * 231.0 / 24000;
    // The tone adds 0.585 of the band's noise power, and 10 * log10(1.585) = 2.0 dB. Against the
    // whole noise that is about 0.6 % more power, or 0.02 dB, so the broadband gate does not
    // notice. The factor of 2 turns power into squared amplitude.
    const auto hump = qcSine(n, 1000, std::sqrt(2 * 0.585 * bandPower));
    fixtures.push_back({"downmix.thirdOctave", sl, sr, cinematic, base(qcPlus(sl, hump), qcPlus(sr, hump))});
    // Swapping the sides keeps the combined energy in every band and the mono sum, but each side
    // is now compared with independent noise, so only the correlation collapses.
    fixtures.push_back({"downmix.correlation", sl, sr, cinematic, base(sr, sl)});
    {
        // Surrounds 5 dB under the front; the fold-down still equals the source.
        const double g = 1 / (1 + VadeziQC::minusThreeDB * 0.562), a = 0.562 * g;
        // With g about 0.716 and a about 0.402, the fold-down is g + 0.707 * a = 1 times the
        // source. The surround level is 20 * log10(0.562) = -5 dB, too high for the natural style,
        // so that style has to stay with this fixture.
        auto p = base(qcScaled(sl, g), qcScaled(sr, g));
        p[C::leftSideSurround] = qcScaled(sl, a);
        p[C::rightSideSurround] = qcScaled(sr, a);
        fixtures.push_back({"guardrail.surroundToFront", sl, sr, VadeziUpmixStyle::natural, p});
    }
    {
        auto p = base(sl, sr);
        // The LFE is left out of the fold-down, so even a strong tone there leaves the downmix
        // gates untouched.
        p[C::lfe] = qcSine(n, 50, 0.3);
        fixtures.push_back({"guardrail.lfe", sl, sr, cinematic, p});
    }
    {
        // The tone holds 5 % of the noise power, which lifts the level by just 0.21 dB. At 20 kHz
        // it also lies above the bands up to 10 kHz in which the fold-down deviation is judged.
        const auto air = qcSine(n, 20000, std::sqrt(2 * 0.05 * 0.05 * 0.05));
        fixtures.push_back({"guardrail.brightening", sl, sr, cinematic, base(qcPlus(sl, air), qcPlus(sr, air))});
    }
    {
        // The centre carries nearly all of a mono source; the fold-down is unchanged.
        auto p = base(qcScaled(mono, 0.1), qcScaled(mono, 0.1));
        // Dividing by the fold-down factor cancels it again: 0.1 + 0.707 * 0.9 / 0.707 = 1. The
        // centre then has about 19 dB more energy than left and right together.
        p[C::center] = qcScaled(mono, 0.9 / VadeziQC::minusThreeDB);
        fixtures.push_back({"guardrail.centerDominance", mono, mono, cinematic, p});
    }
    {
        auto l = sl, r = sr;
        // A single high sample, equal in source and channels, so the fold-down still matches. Its
        // level of 20 * log10(0.99) = -0.09 dB is what fails the headroom gate.
        l[n / 2] = r[n / 2] = 0.99;
        fixtures.push_back({"headroom.peak", l, r, cinematic, base(l, r)});
    }

    for (const auto& fixture : fixtures) {
        // The analysis comes from the fixture's own source, since some fixtures alter the source
        // as well as the channels.
        const auto analysis = sourceAnalysisOf(fixture.l, fixture.r);
        const UE::VadeziMixeredProgram program{VadeziLayout::fiveOne, 48000, fixture.channels, 1, 0, fixture.channels, false};
        const VadeziUpmixConfiguration configuration{VadeziLayout::fiveOne, fixture.style, false};
        const auto report = VadeziQC::evaluate(fixture.l, fixture.r, analysis, program, configuration);
        EXPECT_EQ(report.gates.size(), 9u) << fixture.gate;
        EXPECT_EQ(failedGates(report), fixture.gate.empty() ? std::vector<std::string>{}
                                                            : std::vector<std::string>{fixture.gate})
            << fixture.gate;
        EXPECT_TRUE(report.anomalies.empty()) << fixture.gate;
    }

    // The dialogue and centre gates come and go with the voice confidence.
    VadeziQC::SpatialMeasurements passing;
    // A correlation of 0 would fail its gate, so a passing set needs it at 1. The ratios below are
    // put at -20 dB, under their limits.
    passing.downmix.correlation = 1;
    passing.surroundRatio = passing.lfeRatio = passing.dialogueRatio = passing.centerDominance = -20;
    // Returns the gate names for one confidence and one dialogue ratio, working on a copy so that
    // the cases do not affect each other. On the way it checks that no gate other than the
    // dialogue one fails.
    const auto names = [&](VadeziProgramConfidence confidence, double dialogue) {
        auto s = passing;
        s.dialogueRatio = dialogue;
        std::vector<std::string> result;
        for (const auto& gate : VadeziQC::gatesFor(s, confidence, VadeziUpmixStyle::natural, -1)) {
            result.push_back(gate.name);
            EXPECT_TRUE(gate.passed || gate.name == "dialogue.voiceDominantSurround") << gate.name;
        }
        return result;
    };
    // Eight gates are present in all these cases, and the conditional ones come after them. A
    // first confidence of 0.6 adds the dialogue gate and drops the centre gate, giving nine.
    EXPECT_EQ(names({0.6, 0, 0, 0, 0}, -20).back(), "dialogue.voiceDominantSurround");
    EXPECT_EQ(names({0.6, 0, 0, 0, 0}, -20).size(), 9u);
    // At 0.1 it is the other way round: the centre gate is added and the dialogue gate is not.
    EXPECT_EQ(names({0.1, 0, 0, 0, 0.05}, -20).back(), "guardrail.centerDominance");
    EXPECT_EQ(names({0.1, 0, 0, 0, 0.05}, -20).size(), 9u);
    // At 0.3 both conditions hold, but a dialogue ratio of minus infinity means nothing was
    // measured, so that gate is left out and nine remain. The finite ratio in the next line brings
    // the count to ten.
    EXPECT_EQ(names({0.3, 0, 0, 0, 0}, -INFINITY).size(), 9u);
    EXPECT_EQ(names({0.3, 0, 0, 0, 0}, -20).size(), 10u);
    auto edge = passing;
    // These values sit on their limits and still pass: a deviation of 0.5 dB in either direction,
    // a drop of 3.0 dB and a correlation of 0.95. The next block moves each just beyond its limit.
    edge.downmix.broadbandDeviationDB = -0.5;
    edge.downmix.worstBandDropDB = -3.0;
    edge.downmix.correlation = 0.95;
    for (const auto& gate : VadeziQC::gatesFor(edge, {}, VadeziUpmixStyle::natural, -0.3)) EXPECT_TRUE(gate.passed) << gate.name;
    edge.downmix.broadbandDeviationDB = -0.51;
    edge.downmix.worstBandDropDB = -3.01;
    // NaN compares false with everything, so the gate has to be written such that an undefined
    // correlation fails and does not slip through.
    edge.downmix.correlation = std::nan("");
    edge.surroundRatio = -8.5;
    const auto failing = VadeziQC::gatesFor(edge, {}, VadeziUpmixStyle::natural, -0.2);
    std::vector<std::string> failed;
    for (const auto& gate : failing)
        if (!gate.passed) failed.push_back(gate.name);
    EXPECT_EQ(failed, (std::vector<std::string>{"downmix.broadband", "downmix.bandDrop", "downmix.correlation",
                                                "guardrail.surroundToFront", "headroom.peak"}));
    // The same surround ratio of -8.5 dB that fails under the natural style passes here, so the
    // limit depends on the style.
    for (const auto& gate : VadeziQC::gatesFor(edge, {}, VadeziUpmixStyle::cinematic, -1))
        if (gate.name == "guardrail.surroundToFront") { EXPECT_TRUE(gate.passed); }
}

// Writes the bare doubles in the machine's own byte order with no header, which is the form
// np.fromfile reads by default.
void writeChannelDoubles(const std::filesystem::path& path, const std::vector<double>& x) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(x.data()), std::streamsize(x.size() * sizeof(double)));
}

// The report's correlations and fold-down figures against NumPy on the channel files.
TEST(VadeziQCEvaluate, FiguresAgreeWithNumPy) {
    testing::TempDir dir;
    const std::size_t n = 3 * 48000;
    const auto common = qcNoise(n, 8, 0.08);
    // The shared part makes left and right partly correlated, and the gain of 0.7 makes them
    // unequal. Mixed-up channels or a wrong normalisation would therefore change the figures.
    const auto sl = qcPlus(common, qcNoise(n, 9, 0.04)), sr = qcPlus(qcScaled(common, 0.7), qcNoise(n, 10, 0.05));
    std::ostringstream expected;
    for (VadeziLayout layout : {VadeziLayout::fiveOne, VadeziLayout::sevenOne}) {
        const auto analysis = VadeziProgramAnalyzer::analyze(sl, sr, 48000, std::nullopt);
        const VadeziUpmixConfiguration configuration{layout, VadeziUpmixStyle::cinematic, false};
        const auto program = UE::render(sl, sr, analysis, configuration, std::nullopt);
        const auto report = VadeziQC::evaluate(sl, sr, analysis, program, configuration);
        const std::string tag = layout == VadeziLayout::fiveOne ? "5" : "7";
        writeChannelDoubles(dir / ("sl" + tag), sl);
        writeChannelDoubles(dir / ("sr" + tag), sr);
        // File names are the tag followed by the channel's raw value, such as 5left or
        // 7leftRearSurround. The script builds the same names, so both sides have to change
        // together.
        for (const auto& [channel, x] : program.channels) writeChannelDoubles(dir / (tag + std::string(rawValue(channel))), x);
        char line[512];
        // The order of the ten figures has to match the print statement at the end of the script,
        // because they are later compared by position.
        std::snprintf(line, sizeof line, "%s %.12g %.12g %.12g %.12g %.12g %.12g %.12g %.12g %.12g %.12g\n", tag.c_str(),
                      report.correlationSummary.at("L↔R"), report.correlationSummary.at("L↔C"),
                      report.correlationSummary.at("Ls↔Rs"), report.correlationSummary.at("L↔Ls"),
                      report.downmix.broadbandDeviationDB, report.downmix.worstThirdOctaveDeviationDB,
                      report.downmix.worstThirdOctaveCenterHz, report.downmix.worstBandDropDB,
                      report.downmix.correlation, report.downmix.monoCorrelation);
        expected << line;
        EXPECT_TRUE(report.allGatesPassed()) << tag;
        EXPECT_TRUE(report.anomalies.empty()) << tag;
        if (layout == VadeziLayout::sevenOne) {
            // A programme that passes folds down within 1 LU of its source, by ffmpeg's meter.
            const auto [dl, dr] = VadeziQC::stereoDownmix(program.channels, layout);
            testing::writeFloatWav(dir / "fold.wav", dl, dr);
            testing::writeFloatWav(dir / "source.wav", sl, sr);
            const auto folded = testing::ffmpegLoudness(dir / "fold.wav");
            const auto original = testing::ffmpegLoudness(dir / "source.wav");
            // Both meter readings are optional and are dereferenced in the next line.
            ASSERT_TRUE(folded && original);
            EXPECT_LT(std::abs(folded->integratedLUFS - original->integratedLUFS), 1.0);
        }
    }
    // An independent computation of the same figures. The 31 band centres run from about 20 Hz to
    // 20 kHz, and each FFT bin goes to the nearest centre on a logarithmic scale. Deviations count
    // only from 100 Hz to 10 kHz, in bands holding more than a millionth of the source's energy.
    // For 7.1, the side and rear surrounds are summed with 0.707 before they join the front. It
    // prints one row per layout, 5 before 7.
    const auto run = testing::runTool({"/usr/bin/python3", "-c", R"(
import sys, numpy as np
d = sys.argv[1]
centers = 1000 * 10 ** (np.arange(-17, 14) / 10)
def bands(a, b, rate=48000, N=4096):
    w = 0.5 - 0.5 * np.cos(2 * np.pi * np.arange(N) / N)
    f = np.arange(1, N // 2 + 1) * rate / N
    idx = np.argmin(np.abs(np.log10(f)[:, None] - np.log10(centers)[None, :]), axis=1)
    ok = (f >= centers[0] / 2 ** (1 / 6)) & (f <= centers[-1] * 2 ** (1 / 6))
    out = np.zeros(31); frames = 0
    for o in range(0, min(len(a), len(b)) - N + 1, N // 2):
        A = np.fft.rfft(a[o:o + N] * w)[1:]; B = np.fft.rfft(b[o:o + N] * w)[1:]
        np.add.at(out, idx[ok], (np.abs(A) ** 2 + np.abs(B) ** 2)[ok]); frames += 1
    return out / max(frames, 1)
def corr(a, b):
    r = np.sqrt(np.sum(a * a) * np.sum(b * b)); return np.sum(a * b) / r if r > 1e-12 else 0.0
for tag in "57":
    ld = lambda name: np.fromfile(f"{d}/{tag}{name}")
    sl, sr = np.fromfile(f"{d}/sl{tag}"), np.fromfile(f"{d}/sr{tag}")
    L, R, Cn, Ls, Rs = ld("left"), ld("right"), ld("center"), ld("leftSideSurround"), ld("rightSideSurround")
    g = 1 / np.sqrt(2)
    if tag == "7":
        SL, SR = g * (Ls + ld("leftRearSurround")), g * (Rs + ld("rightRearSurround"))
    else:
        SL, SR = Ls, Rs
    dl, dr = L + g * Cn + g * SL, R + g * Cn + g * SR
    bb = 10 * np.log10(np.sum(dl ** 2 + dr ** 2) / np.sum(sl ** 2 + sr ** 2))
    S, D = bands(sl, sr), bands(dl, dr)
    use = (centers >= 99.99) & (centers <= 10000.01) & (S > 1e-6 * S.sum())
    dev = 10 * np.log10(np.maximum(D, 1e-12) / np.maximum(S, 1e-12))
    k = np.where(use)[0]; worst = k[np.argmax(np.abs(dev[k]))]
    print(tag, corr(L, R), corr(L, Cn), corr(Ls, Rs), corr(L, Ls), bb, dev[worst], centers[worst],
          min(0.0, dev[k].min()), (corr(dl, sl) + corr(dr, sr)) / 2, corr((dl + dr) / 2, (sl + sr) / 2))
)",
                                      dir.path().string()},
                                     std::chrono::seconds(120));
    ASSERT_EQ(run.exitCode, 0) << run.output;
    std::istringstream ours(expected.str()), theirs(run.output);
    for (int row = 0; row < 2; ++row) {
        std::string tagA, tagB;
        ours >> tagA;
        theirs >> tagB;
        // Stops on a mismatch, since figures from rows of different layouts would be compared
        // otherwise.
        ASSERT_EQ(tagA, tagB);
        for (int i = 0; i < 10; ++i) {
            double a = 0, b = 0;
            ours >> a;
            theirs >> b;
            // Figure 6 is the centre frequency of the worst band in Hz, so it gets a wider
            // tolerance. Half a hertz still tells bands apart: the closest pair in the judged
            // range, 100 and 126 Hz, is 26 Hz apart.
            EXPECT_NEAR(a, b, i == 6 ? 0.5 : 0.01) << tagA << " figure " << i;
        }
    }
}

TEST(VadeziQCEvaluate, ReportIsTheSameOnAnyProcessorCount) {
    // The report's measures run side by side; each is whole on one thread.
    const std::size_t n = 48000 + 777;
    const auto sl = qcNoise(n, 21), sr = qcPlus(qcScaled(sl, 0.6), qcNoise(n, 22, 0.03));
    const auto analysis = VadeziProgramAnalyzer::analyze(sl, sr, 48000, std::nullopt);
    const VadeziUpmixConfiguration configuration{VadeziLayout::sevenOne, VadeziUpmixStyle::natural, false};
    const auto program = UE::render(sl, sr, analysis, configuration, std::nullopt);
    // Source, analysis and program are rendered once and shared, so a difference between two
    // reports can come only from the evaluation.
    const auto reportWith = [&](int processors) {
        return testing::withProcessorBudget(processors,
                                            [&] { return VadeziQC::evaluate(sl, sr, analysis, program, configuration); });
    };
    const auto alone = reportWith(1), shared = reportWith(3);
    // These comparisons use plain equality, so even a sum added up in another order would be
    // noticed.
    EXPECT_EQ(shared.gates, alone.gates);
    EXPECT_EQ(shared.peakPerChannelDBFS, alone.peakPerChannelDBFS);
    EXPECT_EQ(shared.correlationSummary, alone.correlationSummary);
    EXPECT_EQ(shared.anomalies, alone.anomalies);
    EXPECT_EQ(shared.downmix, alone.downmix);
    EXPECT_EQ(shared.renderLeqM.leqM, alone.renderLeqM.leqM);
    EXPECT_EQ(shared.integratedLUFS, alone.integratedLUFS);
    EXPECT_EQ(shared.truePeakDBTP, alone.truePeakDBTP);
    EXPECT_EQ(shared.speechBandSurroundToFrontDB, alone.speechBandSurroundToFrontDB);
    EXPECT_EQ(shared.dialogueProtectionDB, alone.dialogueProtectionDB);
}

TEST(VadeziQCReportData, DeliveryMeasuresAndLowBandStream) {
    // A report without gates counts as passed, because no gate has failed.
    EXPECT_TRUE(VadeziQCReportData{}.allGatesPassed());
    using M = VadeziLFEDeliveryMeasurement;
    // The centre is missing, so there is no measurement at all; it is not taken as zero. A
    // negative energy is refused in the same way.
    EXPECT_FALSE(M::fromEnergies({{C::left, 1}, {C::right, 1}, {C::lfe, 1}}));
    EXPECT_FALSE(M::fromEnergies({{C::left, 1}, {C::right, 1}, {C::center, -1}, {C::lfe, 1}}));
    // Zero LFE energy is valid and gives minus infinity, provided the screen channels have energy.
    const auto noLFE = M::fromEnergies({{C::left, 1}, {C::right, 1}, {C::center, 1}, {C::lfe, 0}});
    ASSERT_TRUE(noLFE);
    EXPECT_EQ(noLFE->digitalDB(), -INFINITY);
    const auto zero = M::fromEnergies({{C::left, 0}, {C::right, 0}, {C::center, 0}, {C::lfe, 0}});
    // With everything at zero the ratio is undefined, so the result is empty and not minus
    // infinity.
    EXPECT_FALSE(zero->digitalDB());
    EXPECT_FALSE(zero->assumedPlaybackDB());
    const auto equal = M::fromEnergies({{C::left, 1}, {C::right, 1}, {C::center, 1}, {C::lfe, 3}});
    // The three screen channels sum to 3 and the LFE is 3 too, so the ratio is 0 dB. The assumed
    // playback figure lies 10 dB above the digital one.
    EXPECT_DOUBLE_EQ(*equal->digitalDB(), 0);
    EXPECT_DOUBLE_EQ(*equal->assumedPlaybackDB(), 10);

    VadeziLowBandEnergyStream stream(48000);
    EXPECT_EQ(stream.bins(), (std::vector<int>{2, 3, 4, 5, 6, 7, 8, 9}));
    // No window is complete yet, so there is no mean, as opposed to a mean of zero.
    EXPECT_FALSE(stream.meanEnergy());
    const auto x = qcSine(6144, 60, 0.5);
    // The signal is split one sample before its end. A second window, starting at 2048 and 4096
    // long, needs all 6144 samples, so the count goes from 1 to 2 only when the last sample
    // arrives. This also shows that samples are kept between calls.
    stream.add(std::span<const double>(x.data(), 6143));
    EXPECT_EQ(stream.windowCount, 1);
    stream.add(std::span<const double>(x.data() + 6143, 1));
    EXPECT_EQ(stream.windowCount, 2);
    // The stream and the band measure agree on the low band.
    const double band = VadeziQC::lowFrequencyEnergy({x}, 48000);
    // Compares the quotient with 1, which makes the tolerance relative to the band's energy.
    EXPECT_NEAR(*stream.meanEnergy() / band, 1.0, 1e-9);
}

// Builds fixed report data without measuring anything. The two layouts are given opposite choices
// for contour, true peak, gain, fade and delivery, so the optional parts of the text appear in one
// and are absent in the other. A change to any value here has to be matched in the expected files.
VadeziQCReportData reportFixture(VadeziLayout layout) {
    VadeziQCReportData r;
    r.engineVersion = UE::engineVersion;
    r.layout = layout;
    r.style = layout == VadeziLayout::fiveOne ? VadeziUpmixStyle::cinematic : VadeziUpmixStyle::natural;
    r.contourEnabled = layout == VadeziLayout::sevenOne;
    r.sourceLeqM = {82.34, 480000, false};
    r.renderLeqM = {81.96, 480000, layout == VadeziLayout::sevenOne};
    if (r.contourEnabled) r.renderLeqMWithoutContour = VadeziLeqMResult{82.51, 480000, true};
    r.integratedLUFS = -23.456;
    r.sourceLUFS = -22.9;
    // The level falls with the channel's number, so no two channels share a peak and a swapped
    // pair shows in the text. The LFE is then erased to cover a channel that has no peak entry.
    for (C c : channels(layout)) r.peakPerChannelDBFS[c] = -3.5 - int(c);
    r.peakPerChannelDBFS.erase(C::lfe);
    if (layout == VadeziLayout::sevenOne) r.truePeakDBTP = -1.234;
    r.downmix = {-0.12, 0.87, 1258.9254117941673, -0.53, 0.98765, 0.99123};
    // The fourth argument chooses the direction of the limit, true for at most and false for at
    // least, and the fifth replaces the unit. The LFE gate fails because -4.2 is above -6, so the
    // report as a whole fails. The last name is not one of the evaluated gates and shows how an
    // unfamiliar one is printed.
    r.gates = {VadeziQCGate("downmix.broadband", 0.12, 0.5, true), VadeziQCGate("downmix.correlation", 0.98765, 0.95, false, ""),
               VadeziQCGate("guardrail.lfe", -4.2, -6, true), VadeziQCGate("some.new.check", 1.23, 2, true)};
    r.coherentGainDB = layout == VadeziLayout::fiveOne ? 0.0 : -1.5;
    r.boundaryFadeMilliseconds = layout == VadeziLayout::fiveOne ? 0 : 3;
    r.confidence = {0.61, 0.2, 0.1, 0.05, 0.04};
    r.correlationSummary = {{"L↔R", 0.5}, {"L↔C", 0.25}, {"Ls↔Rs", 0.125}, {"L↔Ls", -0.0625}};
    r.sampleRate = 48000;
    r.sampleCount = 480000;
    r.speechBandSurroundToFrontDB = layout == VadeziLayout::fiveOne ? -18.25 : -INFINITY;
    r.dialogueProtectionDB = layout == VadeziLayout::fiveOne ? -INFINITY : -24.5;
    r.sourceDCOffset = layout == VadeziLayout::fiveOne ? 0.00009 : 0.0001;
    if (layout == VadeziLayout::sevenOne) {
        VadeziDeliveryReport d;
        d.mode = VadeziLoudnessMode::trailer;
        d.limitLeqM = 85;
        d.measuredLeqM = 86.04;
        // The numbers fit together: 85 - 86.04 = -1.04, and the final 84.98 stays under the limit
        // of 85.
        d.correctionDB = -1.04;
        d.finalFileLeqM = 84.98;
        d.safetyLimiterGRdB = {{C::center, -1.25}, {C::left, -0.02}, {C::right, -0.01}, {C::lfe, 0}};
        d.clippedSamples = 0;
        d.lfeLowBand = VadeziLFEDeliveryMeasurement{2, 0.2};
        r.delivery = d;
    }
    return r;
}

std::string reportTextOf(VadeziLayout layout) {
    VadeziSourceFacts source;
    source.originalSampleRate = layout == VadeziLayout::fiveOne ? 48000 : 44100;
    source.resampled = layout == VadeziLayout::sevenOne;
    // The 7.1 case leaves the bit depth unset, so the text is also written for a source whose
    // depth is not known.
    if (layout == VadeziLayout::fiveOne) source.originalBitDepth = 24;
    return VadeziQCReportWriter::text(reportFixture(layout), source, "/somewhere/Reel 1 Mix.wav");
}

// Runs in the child process, not in the test itself. The parent sets locale, language and target
// folder through the environment, and the return value becomes the exit code that it checks.
int writeReportTexts() {
    // The environment's locale, as the program's windows take it.
    std::setlocale(LC_ALL, "");
    // The variable must be set, since a string cannot be built from a null pointer; the parent
    // passes its temporary folder here.
    const std::string folder = std::getenv("TARVELLO_TEST_REPORT_FOLDER");
    for (VadeziLayout layout : {VadeziLayout::fiveOne, VadeziLayout::sevenOne}) {
        std::ofstream out(folder + "/" + std::string(rawValue(layout)) + ".txt", std::ios::binary);
        out << reportTextOf(layout);
    }
    return 0;
}
// The registration is a side effect of initialising this constant, so the role is known before
// main begins. The name has to match the one given to the child process below.
const bool reportRole = testing::registerRole("vadeziReportTexts", writeReportTexts);

// Reads in binary mode, so line endings and multi-byte characters are compared exactly as they
// were written.
std::string reportFileText(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The render language is fixed per process, so each language gets one of its own.
TEST(VadeziQCReportWriter, TextEqualsTheExpectedFilesInBothLanguages) {
    const std::filesystem::path expected =
        std::filesystem::path(std::getenv("TARVELLO_SOURCE_ROOT")) / "tests/Vadezi/expected";
    // The German report is written under a German locale, whose numbers take a comma.
    const auto german = testing::germanLocale();
    ASSERT_TRUE(german) << "no German locale, and none could be made with localedef";
    for (const std::string language : {"en", "de"}) {
        testing::TempDir dir;
        std::map<std::string, std::string> environment{{"TARVELLO_RENDER_LANGUAGE", language},
                                                       {"LC_ALL", language == "de" ? german->name : "C.UTF-8"},
                                                       {"TARVELLO_TEST_REPORT_FOLDER", dir.path().string()}};
        // Inserting a range keeps keys that already exist, so the language, locale name and folder
        // set above win over the locale's own entries.
        if (language == "de") environment.insert(german->environment.begin(), german->environment.end());
        testing::RoleProcess child("vadeziReportTexts", environment);
        // Checked before the files are read, because a failed child may have left them incomplete.
        ASSERT_EQ(child.finish(), 0) << language;
        for (const std::string layout : {"fiveOne", "sevenOne"}) {
            const auto name = "report-" + layout + "-" + language + ".txt";
            EXPECT_EQ(reportFileText(dir / (layout + ".txt")), reportFileText(expected / name)) << name;
        }
    }
}

TEST(VadeziQCReportWriter, LinesThatFollowTheirRules) {
    // The words are looked up and not spelled out, so the test holds in whichever language this
    // process uses.
    const std::string pass = VadeziLocalization::text("vadezi.report.pass");
    const std::string name = VadeziQCGate("downmix.broadband", 1.23, 2, true).displayName();
    std::string padded = name;
    while (padded.size() < 32) padded += ' ';
    // The name is padded to 32 characters so that the values line up in a column, and value and
    // limit carry the same unit.
    EXPECT_EQ(VadeziQCReportWriter::gateLine(VadeziQCGate("downmix.broadband", 1.23, 2, true)),
              "  " + padded + "     1.23 dB  (≤ 2.00 dB)  " + pass);
    // An empty unit leaves no trace after either number, and a lower limit is shown with the
    // opposite sign.
    EXPECT_NE(VadeziQCReportWriter::gateLine(VadeziQCGate("downmix.correlation", 0.5, 0.95, false, ""))
                  .find("    0.50  (≥ 0.95)  "),
              std::string::npos);
    // Without delivery, true peak and contour, calibration verified: the result line ends the text.
    auto r = reportFixture(VadeziLayout::fiveOne);
    // The fixture has an unverified calibration, which adds a note to the text. Setting this flag
    // removes the note, as the last search confirms.
    r.renderLeqM.calibrationVerified = true;
    // The text is a list of 67 elements joined by newlines, which gives 66 of them. The last
    // element is empty, so the text ends with a newline right after the result line.
    const auto text = VadeziQCReportWriter::text(r, VadeziSourceFacts{}, "a.wav");
    const std::string fail = VadeziLocalization::text("vadezi.report.resultFail");
    EXPECT_EQ(text.substr(text.size() - fail.size() - 1), fail + "\n");
    EXPECT_EQ(text.find(VadeziLocalization::text("vadezi.report.calibration")), std::string::npos);
    // 55 lines and 12 empty elements.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 66);
}

}  // namespace
}  // namespace tarvello
