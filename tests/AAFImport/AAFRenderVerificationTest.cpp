/*
 * Checks three parts of the import without a real project: the integrity check on a finished
 * render, the wording and counting of cleanup decisions, and the thinning of progress reports. The
 * first test writes small WAV files and passes made-up error figures alongside them, so the
 * figures and the files can fail independently. The other two work purely in memory, comparing
 * exact strings and exact sequences of callbacks.
 */
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "Tarvello/AAF/Import/AAFImportEngine.h"
#include "support/MediaFixtures.h"
#include "support/TempDir.h"

namespace tarvello {
namespace {

namespace fs = std::filesystem;

TEST(AAFRenderVerification, BothBoundsHoldAndTheFilesAreReadBack) {
    testing::TempDir dir;
    const auto samples = testing::rampSamples(48000, 2, 16);
    const AAFStemRenderer::Output output{dir / "mix.wav", {{AAFStemRole::music, dir / "music.wav"}}};
    testing::writePCMWav(output.fullMix, 48000, 2, 16, samples);
    // The only stem equals the mix sample for sample, so mix minus stems is zero and the files add
    // no error of their own.
    testing::writePCMWav(output.stems.at(AAFStemRole::music), 48000, 2, 16, samples);
    const std::atomic<bool> running{false};

    AAFStemRenderResult render;
    // Both figures sit exactly on their bounds, which are inclusive: this render must pass.
    render.numericMaxError = 2e-6f;
    render.numericRMSError = 5e-7;
    AAFImportDiagnostics diagnostics;
    EXPECT_NO_THROW(AAFImportEngine::verifyRender(diagnostics, render, output, running));

    auto failsWith = [&](float max, double rms) {
        AAFStemRenderResult r;
        r.numericMaxError = max;
        r.numericRMSError = rms;
        // No exception, or an import error of another case, yields false; exceptions of other
        // types escape and fail the test.
        try {
            AAFImportEngine::verifyRender(diagnostics, r, output, running);
        } catch (const AAFImportError& error) {
            return error.failureCase() == AAFImportError::Case::integrityFailure;
        }
        return false;
    };
    // nextafter gives the smallest value above the bound, and the other figure stays passing, so
    // each bound is proved alone.
    EXPECT_TRUE(failsWith(std::nextafter(2e-6f, 1.0f), 5e-7));
    EXPECT_TRUE(failsWith(2e-6f, std::nextafter(5e-7, 1.0)));
    // NaN compares false with everything, so a plain "error > bound" test would let it through.
    EXPECT_TRUE(failsWith(std::numeric_limits<float>::quiet_NaN(), 0));
    // The figure is recorded even when the check throws.
    EXPECT_TRUE(std::isnan(diagnostics.integrityMaxError));

    // A stem changed on disk after a clean render: the measured figures fail it,
    // the diagnostics keep the render's own.
    auto changed = samples;
    // Index 1000 of interleaved stereo is the left sample of frame 500; 3000 steps of 16 bits are
    // about 0.0916 of full scale.
    changed[1000] += 3000;
    testing::writePCMWav(output.stems.at(AAFStemRole::music), 48000, 2, 16, changed);
    try {
        AAFImportEngine::verifyRender(diagnostics, render, output, running);
        FAIL() << "a changed stem passed";
    } catch (const AAFImportError& error) {
        EXPECT_EQ(error.failureCase(), AAFImportError::Case::integrityFailure);
        EXPECT_NEAR(error.maximumError(), 3000.0 / 32768.0, 1e-6);
    }
    // The NaN left by the earlier call has been replaced, although this call threw too.
    EXPECT_EQ(diagnostics.integrityMaxError, 2e-6f);
}

TEST(AAFRenderVerification, CleanupDecisionsAreDescribedInEventOrder) {
    using Disposition = AAFCleanupPolicy::Disposition;
    AAFCleanupAnalysis::Result result;
    // Rounding shows in the text: -80.04 becomes -80.0, and 2.5 becomes 2.50.
    result.decisions["e2"] = {AAFCleanupDuplicate{"e1", -80.04, 2.5}, Disposition::mute, true, std::nullopt};
    result.decisions["e10"] = {AAFCleanupSilent{-std::numeric_limits<double>::infinity()}, Disposition::remove, true,
                               std::nullopt};
    result.decisions["a7"] = {AAFCleanupMixdown{"printmaster"}, Disposition::off, false, std::nullopt};
    result.notes = {"n1"};
    AAFImportDiagnostics diagnostics;
    AAFImportEngine::recordCleanup(diagnostics, result);
    // Order follows the ids as strings, so e10 precedes e2.
    EXPECT_EQ(diagnostics.cleanupDescriptions,
              (std::vector<std::string>{"a7 matches mixdown pattern printmaster \u2192 off",
                                        "e10 silent (peak -inf dBFS) \u2192 remove",
                                        "e2 duplicates e1 (residual -80.0 dBFS over 2.50 s) \u2192 mute"}));
    EXPECT_EQ(diagnostics.cleanupDuplicateCount, 1);
    EXPECT_EQ(diagnostics.cleanupSilentCount, 1);
    EXPECT_EQ(diagnostics.cleanupMixdownCount, 1);
    EXPECT_EQ(diagnostics.notes, std::vector<std::string>{"n1"});
}

TEST(AAFRenderVerification, ProgressIsThrottledWithinAPhase) {
    std::vector<std::pair<AAFImportPhase, double>> seen;
    AAFImportProgressReporter reporter([&](AAFImportPhase p, double f) { seen.emplace_back(p, f); });
    reporter.report(AAFImportPhase::opening, 0);
    reporter.report(AAFImportPhase::opening, 0.004);
    // Passes because it is measured from the last forwarded value, 0, and not from the dropped
    // 0.004.
    reporter.report(AAFImportPhase::opening, 0.006);
    reporter.report(AAFImportPhase::rendering, 0.6);
    // A new phase is forwarded at once, even with a lower fraction.
    reporter.report(AAFImportPhase::analyzing, 0.59);
    reporter.report(AAFImportPhase::analyzing, 1.0);
    // A repeated 1.0 still gets through, so completion is never swallowed.
    reporter.report(AAFImportPhase::analyzing, 1.0);
    const std::vector<std::pair<AAFImportPhase, double>> expected = {
        {AAFImportPhase::opening, 0},     {AAFImportPhase::opening, 0.006}, {AAFImportPhase::rendering, 0.6},
        {AAFImportPhase::analyzing, 0.59}, {AAFImportPhase::analyzing, 1.0}, {AAFImportPhase::analyzing, 1.0}};
    EXPECT_EQ(seen, expected);
}

}  // namespace
}  // namespace tarvello
