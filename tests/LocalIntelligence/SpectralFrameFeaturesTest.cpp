/*
 * Checks the spectral frame pass and its small helpers, then the analysis record and its error
 * type. The frame tests run computeFrameFeatures into a workspace, mostly through measured(), and
 * read the workspace's vectors, comparing them with a NumPy run or with a run on another number of
 * cores. The record tests set a few fields by hand and need no audio.
 */
#include <cmath>

#include <gtest/gtest.h>

#include "FeatureReference.h"
#include "Tarvello/Media/LocalIntelligence/ZizurOrerAnalysis.h"
#include "Tarvello/Media/LocalIntelligence/ZizurOrerAnalyzer.h"
#include "support/TempDir.h"

namespace tarvello {
namespace {

namespace Analyzer = ZizurOrerAnalyzer;

// A frame is 2048 samples long and starts 512 after the one before, so callers pass 512 * (frames
// - 1) + 2048 samples and the last frame ends on the last sample. 2048 is 2 to the power 11, and
// 23.4375 is 48000 / 2048, the width of one bin in Hz.
std::unique_ptr<Analyzer::FFTWorkspace> measured(const std::vector<float>& samples, int frames, int cores) {
    auto workspace = Analyzer::FFTWorkspace::make(frames, 11, 1024, 23.4375);
    EXPECT_TRUE(workspace);
    Analyzer::computeFrameFeatures(*workspace, samples, frames, 1024, Analyzer::lowBins, Analyzer::midBins,
                                   Analyzer::highBins, Analyzer::hannWindow(2048), nullptr, {}, cores);
    return workspace;
}

TEST(SpectralFrameFeatures, FramesEqualTheNumPyReference) {
    testing::TempDir dir;
    const int frames = 40;
    const auto samples = testing::mixedSignal(std::size_t(512 * (frames - 1) + 2048), 48000, 11);
    const auto workspace = measured(samples, frames, 2);
    const auto reference = testing::numpyReference(dir.path(), "frames", samples, {std::to_string(frames)});
    // A row is six power and flux values followed by twelve chroma values. A short reference has
    // to stop the test here, because the loop indexes it unchecked.
    ASSERT_EQ(reference.size(), std::size_t(frames) * 18);
    // Within 1e-4 of the frame's power: flux is a difference of powers, so
    // single precision cannot hold it closer than the powers themselves.
    double scale = 1;
    auto expectClose = [&](double expected, double actual, const char* what, int frame) {
        EXPECT_LE(std::fabs(expected - actual), 1e-4 * scale) << what << " frame " << frame;
    };
    for (int i = 0; i < frames; ++i) {
        const double* row = reference.data() + std::size_t(i) * 18;
        // expectClose captures scale by reference, so it must be set before the frame's first
        // comparison. The floor of 1 keeps near-silent frames at an absolute 1e-4, while a power
        // of 500 allows 0.05.
        scale = std::max(1.0, row[0]);
        expectClose(row[0], workspace->energy[std::size_t(i)], "energy", i);
        expectClose(row[1], workspace->low[std::size_t(i)], "low", i);
        expectClose(row[2], workspace->mid[std::size_t(i)], "mid", i);
        expectClose(row[3], workspace->high[std::size_t(i)], "high", i);
        expectClose(row[4], workspace->flux[std::size_t(i)], "flux", i);
        expectClose(row[5], workspace->midFlux[std::size_t(i)], "midFlux", i);
        for (int p = 0; p < 12; ++p) expectClose(row[6 + p], workspace->chroma[std::size_t(12 * i + p)], "chroma", i);
    }
    // The first frame has no predecessor: its flux is its power.
    EXPECT_EQ(workspace->flux[0], workspace->energy[0]);
    EXPECT_EQ(workspace->midFlux[0], workspace->mid[0]);
}

TEST(SpectralFrameFeatures, ChunkBordersChangeNothing) {
    const int frames = 3000;
    const auto samples = testing::mixedSignal(std::size_t(512 * (frames - 1) + 2048), 48000, 3);
    const auto one = measured(samples, frames, 1);
    const auto many = measured(samples, frames, 4);
    EXPECT_EQ(Analyzer::chunkCount(frames, 1), 3);
    EXPECT_EQ(Analyzer::chunkCount(frames, 4), 3);
    EXPECT_EQ(Analyzer::chunkCount(30000, 4), 12);
    // Exact equality, without a tolerance: flux at the start of a chunk depends on the last frame
    // of the chunk before, so a lost predecessor would show here.
    EXPECT_EQ(one->flux, many->flux);
    EXPECT_EQ(one->chroma, many->chroma);
    EXPECT_EQ(one->energy, many->energy);
}

TEST(SpectralFrameFeatures, PitchClassesCoverFiftyFiveHertzToFiveKilohertz) {
    const auto workspace = Analyzer::FFTWorkspace::make(1, 11, 1024, 23.4375);
    ASSERT_TRUE(workspace);
    const auto& table = workspace->pitchClassOfBin;
    EXPECT_EQ(table[0], -1);
    EXPECT_EQ(table[2], -1);
    // Bin 3 lies at 70.3 Hz, nearest to C sharp, which is 1 when C is 0. Bin 19 at 445.3 Hz is an
    // A (9) and bin 213 at 4992 Hz a D sharp (3). Bin 214 at 5016 Hz is past the upper limit.
    EXPECT_EQ(table[3], 1);
    EXPECT_EQ(table[19], 9);
    EXPECT_EQ(table[213], 3);
    EXPECT_EQ(table[214], -1);
}

TEST(SpectralFrameFeatures, AStoppedPassThrowsCancelled) {
    const int frames = 4000;
    const std::vector<float> samples(std::size_t(512 * (frames - 1) + 2048), 0.1f);
    auto workspace = Analyzer::FFTWorkspace::make(frames, 11, 1024, 23.4375);
    std::stop_source stop;
    stop.request_stop();
    try {
        Analyzer::computeFrameFeatures(*workspace, samples, frames, 1024, Analyzer::lowBins, Analyzer::midBins,
                                       Analyzer::highBins, Analyzer::hannWindow(2048), nullptr, stop.get_token(), 2);
        // FAIL returns from the test instead of throwing, so the catch below cannot mistake it for
        // the expected error.
        FAIL() << "no error";
    } catch (const ZizurOrerError& error) {
        EXPECT_EQ(error.errorCase(), ZizurOrerError::Case::cancelled);
    }
    std::vector<double> reported;
    std::mutex lock;
    // Reuses the workspace of the cancelled pass. Progress may arrive from several workers, hence
    // the lock around the vector.
    Analyzer::computeFrameFeatures(*workspace, samples, frames, 1024, Analyzer::lowBins, Analyzer::midBins,
                                   Analyzer::highBins, Analyzer::hannWindow(2048), [&](double p) {
        std::lock_guard guard(lock);
        reported.push_back(p);
    }, {}, 2);
    ASSERT_EQ(reported.size(), 4u);
    // Takes the maximum, not the last entry, so the order of arrival does not matter. The pass
    // ends at 0.65, not at 1.
    EXPECT_DOUBLE_EQ(*std::max_element(reported.begin(), reported.end()), 0.65);
}

TEST(SpectralFrameFeatures, MovingAverageAndPeakScaling) {
    std::vector<float> fourteen(14);
    std::iota(fourteen.begin(), fourteen.end(), 0.0f);
    EXPECT_EQ(Analyzer::movingAverage(fourteen, 14), fourteen);
    std::vector<float> fifteen(15);
    std::iota(fifteen.begin(), fifteen.end(), 0.0f);
    // The window keeps its full 14 values and is pushed inward at the ends: indices 0 to 6 average
    // 0..13 (6.5), the others 1..14 (7.5). An input no longer than the window came back unchanged
    // above.
    const auto averaged = Analyzer::movingAverage(fifteen, 14);
    ASSERT_EQ(averaged.size(), 15u);
    for (int i = 0; i < 7; ++i) EXPECT_NEAR(averaged[std::size_t(i)], 6.5f, 1e-5) << i;
    for (int i = 7; i < 15; ++i) EXPECT_NEAR(averaged[std::size_t(i)], 7.5f, 1e-5) << i;
    EXPECT_EQ(Analyzer::movingAverage({1, 3, 5}, 2), (std::vector<float>{2, 4, 4}));

    // A peak of zero must not become a divisor, so silence stays zero.
    EXPECT_EQ(Analyzer::normalizedToPeak({0, 0}), (std::vector<float>{0, 0}));
    EXPECT_TRUE(Analyzer::normalizedToPeak({}).empty());
    EXPECT_EQ(Analyzer::normalizedToPeak({1, 4, 2}), (std::vector<float>{0.25f, 1, 0.5f}));
}

TEST(MusicAnalysisRecord, BarStartsFoldTheFirstDownbeat) {
    ZizurOrerAnalysis analysis;
    analysis.duration = 10;
    analysis.beatDuration = 0.5;
    analysis.barDuration = 2.0;
    struct Case {
        double downbeat;
        double first;
    };
    // Whole bars of 2.0 are added or taken off: 7.1 - 6 = 1.1 and -0.4 + 2 = 1.6. A downbeat of
    // exactly one bar stays at 2.0 and is not folded to 0.
    for (const Case& c : {Case{0.3, 0.3}, Case{7.1, 1.1}, Case{-0.4, 1.6}, Case{2.0, 2.0}}) {
        analysis.firstDownbeat = c.downbeat;
        const auto starts = analysis.barStarts();
        ASSERT_FALSE(starts.empty()) << c.downbeat;
        EXPECT_NEAR(starts.front(), c.first, 1e-9) << c.downbeat;
        // 9.5 is the duration less one beat. From 1.6 the series would reach 9.6, which must be
        // left out.
        EXPECT_LT(starts.back(), 9.5);
    }
    analysis.firstDownbeat = 0.3;
    EXPECT_EQ(analysis.barStarts().size(), 5u);
    analysis.duration = 0.7;
    EXPECT_TRUE(analysis.barStarts().empty());
    // A bar shorter than the beat yields no starts. The duration goes back to 10 so that only the
    // bar length can explain the empty result.
    analysis.barDuration = 0.1;
    analysis.duration = 10;
    EXPECT_TRUE(analysis.barStarts().empty());
}

TEST(MusicAnalysisRecord, VocalPhraseDistances) {
    ZizurOrerAnalysis analysis;
    analysis.vocalPhrases = {{1.0, 2.0}, {5.0, 6.0}};
    EXPECT_EQ(analysis.timeToNextVocalPhrase(2.5), 2.5);
    // Both limits are inclusive: standing on a phrase's start or end gives 0, not nullopt.
    EXPECT_EQ(analysis.timeToNextVocalPhrase(5.0), 0.0);
    EXPECT_EQ(analysis.timeToNextVocalPhrase(6.5), std::nullopt);
    EXPECT_EQ(analysis.timeSinceVocalPhraseEnd(4.0), 2.0);
    EXPECT_EQ(analysis.timeSinceVocalPhraseEnd(1.5), std::nullopt);
    EXPECT_EQ(analysis.timeSinceVocalPhraseEnd(6.0), 0.0);
}

TEST(MusicAnalysisRecord, ErrorsShowTheirMessageOrTheirText) {
    EXPECT_STREQ(ZizurOrerError::analysisFailed("Kaputt").what(), "Kaputt");
    EXPECT_EQ(ZizurOrerError::renderFailed("x").localizedDescription(), "x");
    EXPECT_EQ(ZizurOrerError::noVideoTrack().localizationKey(), "error.noVideoTrackInFile");
    EXPECT_NE(ZizurOrerError::noVideoTrack().localizedDescription(), "error.noVideoTrackInFile");
    EXPECT_EQ(ZizurOrerError::cancelled().localizationKey(), "error.cancelled");
}

}  // namespace
}  // namespace tarvello
