/*
 * Checks the program analyzer from its small spectral helpers up to whole analyses of silence,
 * noise, tones, speech and chords. Most inputs are generated so that the right answer is known
 * beforehand, while loudness is measured against FFmpeg. A second group runs one source by
 * different routes, in memory, paged or with several processors, and demands identical figures
 * through expectSameAnalysis or direct comparison. Cancellation and progress are checked by exact
 * counts, so a changed frame step or polling interval needs new numbers there.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "support/MediaFixtures.h"
#include "support/TempDir.h"
#include "SignalFixtures.h"
#include "StereoWavFixtures.h"
#include "VadeziMixer/Engine/VadeziAudioReader.h"
#include "VadeziMixer/Engine/VadeziProgramAnalyzer.h"

namespace tarvello {
namespace {

namespace PA = VadeziProgramAnalyzer;

// Shorthand with a usual level of 0.1. Calls that are meant to give unrelated channels pass
// different seeds, since correlation is what many of the tests measure.
std::vector<double> gaussian(std::size_t n, unsigned seed, double sigma = 0.1) {
    return testing::gaussianNoise(n, seed, sigma);
}

// Every figure two analyses of one source must share to the bit.
void expectSameAnalysis(const VadeziSourceAnalysis& a, const VadeziSourceAnalysis& b) {
    // Plain equality without a tolerance: adding the same terms in another order may change the
    // last bit and fail. A NaN fails as well, even if both analyses have it, because NaN does not
    // equal itself.
    EXPECT_EQ(a.spectral, b.spectral);
    EXPECT_EQ(a.confidence, b.confidence);
    EXPECT_EQ(a.leqM, b.leqM);
    EXPECT_EQ(a.integratedLUFS, b.integratedLUFS);
    EXPECT_EQ(a.truePeakDBTP, b.truePeakDBTP);
    EXPECT_EQ(a.bandCorrelation, b.bandCorrelation);
    EXPECT_EQ(a.broadbandCorrelation, b.broadbandCorrelation);
    EXPECT_EQ(a.midSideEnergyRatio, b.midSideEnergyRatio);
    EXPECT_EQ(a.crestFactorDB, b.crestFactorDB);
    EXPECT_EQ(a.ambientEnergy, b.ambientEnergy);
}

// Takes its argument by value, so the caller's signal stays as it was and can serve as the other
// channel.
std::vector<double> negated(std::vector<double> x) {
    for (auto& v : x) v = -v;
    return x;
}

TEST(VadeziProgramAnalyzer, SpectralHelpers) {
    std::vector<double> out(1);
    // A single bin has no neighbours and passes through unchanged. The constant input below shows
    // that the weights still add up to one at both ends, and the empty input that nothing is
    // written to the output.
    PA::smoothAcrossBins(std::vector<double>{4.5}, out);
    EXPECT_EQ(out[0], 4.5);
    std::vector<double> constant(9, 2.0), smoothed(9);
    PA::smoothAcrossBins(constant, smoothed);
    for (double v : smoothed) EXPECT_NEAR(v, 2.0, 1e-15);
    std::vector<double> untouched{7.0};
    PA::smoothAcrossBins(std::vector<double>{}, untouched);
    EXPECT_EQ(untouched[0], 7.0);

    const auto& centers = VadeziMath::thirdOctaveCenters();
    EXPECT_EQ(PA::thirdOctaveIndex(0, centers), std::nullopt);
    // A band reaches a factor of 2^(1/6), about 1.12246, to either side of its centre. 1.1225 lies
    // just above the top band's edge and has no index, while the lower edge of the first band
    // still belongs to band 0.
    EXPECT_EQ(PA::thirdOctaveIndex(19952.623149688797 * 1.1225, centers), std::nullopt);
    EXPECT_EQ(PA::thirdOctaveIndex(centers[0] / 1.122462048309373, centers), 0);
    // With ten bands to a decade, index 17 at 1000 Hz puts index 0 at 1000 / 10^1.7, about 20 Hz.
    EXPECT_EQ(PA::thirdOctaveIndex(1000, centers), 17);

    // Both inputs are constant; the 15-value one also shows that a very short envelope yields a
    // plain 0.
    EXPECT_EQ(PA::modulationStrength(std::vector<double>(15, 1.0), 93.75, 2, 8), 0.0);
    EXPECT_EQ(PA::modulationStrength(std::vector<double>(500, 1.0), 93.75, 2, 8), 0.0);
    std::vector<double> modulated(1000);
    // A 4 Hz swing sampled 93.75 times a second, which is 48000 / 512, one value per frame step.
    // It lies inside the 2 to 8 Hz range, so nearly all of the variation counts.
    for (std::size_t i = 0; i < modulated.size(); ++i) modulated[i] = 1 + 0.5 * std::sin(2 * M_PI * 4 * double(i) / 93.75);
    EXPECT_GT(PA::modulationStrength(modulated, 93.75, 2, 8), 0.95);

    // Four values count as stationary however much they vary, but a fifth is enough for a verdict:
    // the single burst in {0, 0, 0, 0, 10} gives 0. All zeros give 1 and not the NaN of a division
    // by a zero mean.
    EXPECT_EQ(PA::stationarityOf({1, 5, 9, 2}), 1.0);
    EXPECT_NEAR(PA::stationarityOf(std::vector<double>(20, 0.3)), 1.0, 1e-12);
    EXPECT_EQ(PA::stationarityOf({0, 0, 0, 0, 10}), 0.0);
    EXPECT_EQ(PA::stationarityOf(std::vector<double>(20, 0.0)), 1.0);

    // The arguments are the two channel powers and their cross term. A cross term of 2 against
    // powers of 2 is fully coherent and leaves nothing ambient; with -2 the coherence is 0 and the
    // whole power of 2 is ambient.
    EXPECT_NEAR(PA::correctedCoherence(2, 2, 2), 1.0, 1e-12);
    EXPECT_EQ(PA::ambientPower(2, 2, 2), 0.0);
    EXPECT_EQ(PA::correctedCoherence(2, 2, -2), 0.0);
    EXPECT_EQ(PA::ambientPower(2, 2, -2), 2.0);
    EXPECT_EQ(PA::ambientPower(0, 3, 0), 0.0);
    // The same proportions as (2, 2, 2), yet the result is 0: at so little power the ratio is not
    // trusted.
    EXPECT_EQ(PA::correctedCoherence(1e-7, 1e-7, 1e-7), 0.0);

    const auto shape = PA::surroundBandShape(1025, 23.4375);
    EXPECT_EQ(shape[1], 0.0);
    // Bin 3 lies at 3 * 23.4375 = 70.3125 Hz, on a ramp that starts at 40 Hz and is 60 Hz long,
    // giving about 0.505. Bin 1 at 23.4 Hz is below the ramp, bin 100 at 2343.75 Hz is on the
    // plateau, and the last bin at 24000 Hz has dropped to 0.4.
    EXPECT_NEAR(shape[3], (70.3125 - 40) / 60, 1e-12);
    EXPECT_EQ(shape[100], 1.0);
    EXPECT_NEAR(shape[1024], 0.4, 1e-12);
    EXPECT_TRUE(PA::surroundBandShape(0, 23.4375).empty());
}

TEST(VadeziProgramAnalyzer, SilenceAndConfidenceFusion) {
    const std::vector<double> zeros(3000, 0.0);
    // Silence makes every energy total zero, so each ratio in the result risks 0 / 0. Comparing
    // with 0.0 would also catch a NaN.
    const auto a = PA::analyze(zeros, zeros, 48000, std::nullopt);
    EXPECT_EQ(a.sampleCount, 3000);
    EXPECT_EQ(a.layoutHint, std::nullopt);
    for (double v : {a.speechBandShare, a.lowFrequencyShare, a.highFrequencyShare, a.spectral.centroidHz,
                     a.spectral.flatness, a.crestFactorDB, a.transientDensity, a.speechModulation,
                     a.midSideEnergyRatio, a.broadbandCorrelation})
        EXPECT_EQ(v, 0.0);
    EXPECT_EQ(a.stationarity, 1.0);
    // With no energy at all, the 95 percent point falls on the first band, not on the last or on 0
    // Hz.
    EXPECT_EQ(a.spectral.rolloff95Hz, VadeziMath::thirdOctaveCenters()[0]);
    EXPECT_EQ(a.leqM.leqM, -15.0);
    EXPECT_TRUE(a.startsAtZero && a.endsAtZero);
    ASSERT_TRUE(a.truePeakDBTP);
    // The five expected values add up to 1: 0.0016 + 0.4112 + 0 + 0.5640 + 0.0232. Silence thus
    // still yields a full distribution, led by ambience.
    EXPECT_NEAR(a.confidence.voice, 0.0016, 5e-5);
    EXPECT_NEAR(a.confidence.music, 0.4112, 5e-5);
    EXPECT_EQ(a.confidence.effects, 0.0);
    EXPECT_NEAR(a.confidence.ambience, 0.5640, 5e-5);
    EXPECT_NEAR(a.confidence.fullMix, 0.0232, 5e-5);
    // Shorter than one frame: still four or more frames, no failure.
    EXPECT_NO_THROW(PA::analyze(std::vector<double>(100, 0.1), std::vector<double>(100, 0.1), 48000, std::nullopt));

    const auto d = a.confidence;
    EXPECT_EQ(PA::fuseConfidence(d, VadeziSemanticEvidence{}), d);
    // Evidence this weak leaves the confidence exactly as it was, just as all zeros do; it is not
    // scaled up to a full vote.
    EXPECT_EQ(PA::fuseConfidence(d, VadeziSemanticEvidence{0.01, 0.01, 0.01, 0.01, 0.01, 0}), d);
    const auto speech = PA::fuseConfidence(d, VadeziSemanticEvidence{1, 0, 0, 0, 0, 0});
    // Strong evidence gets a fifth of the weight: voice goes from 0.0016 to 0.8 * 0.0016 + 0.2,
    // about 0.201, and music shrinks to 0.8 * 0.4112, about 0.329. Both parts sum to 1, so the
    // blend does too.
    EXPECT_NEAR(speech.voice, 0.8 * d.voice + 0.2, 1e-12);
    EXPECT_NEAR(speech.music, 0.8 * d.music, 1e-12);
    EXPECT_NEAR(speech.sum(), 1.0, 1e-12);
    const auto music = PA::analyze(zeros, zeros, 48000, VadeziSemanticEvidence{0, 0.9, 0.2, 0, 0, 0});
    EXPECT_GT(music.confidence.music, a.confidence.music);
}

TEST(VadeziProgramAnalyzer, StereoRelationsOfTheSource) {
    const std::size_t n = 48000 * 3;
    const auto noise = gaussian(n, 1);
    const auto mono = PA::analyze(noise, noise, 48000, std::nullopt);
    EXPECT_NEAR(mono.broadbandCorrelation, 1.0, 1e-12);
    // Exact zero is right here, since identical channels cancel sample by sample in the side
    // signal.
    EXPECT_EQ(mono.midSideEnergyRatio, 0.0);
    EXPECT_EQ(mono.stereoWidth, 0.0);
    EXPECT_NEAR(mono.channelImbalanceDB, 0.0, 1e-9);
    // Bands that hold a bin of the transform (the lowest ones hold none).
    const auto withEnergy = [](const VadeziSourceAnalysis& a) {
        std::vector<std::size_t> bands;
        for (std::size_t j = 0; j < a.bandCorrelation.size(); ++j)
            if (a.spectral.thirdOctaveEnergy[j] > 0) bands.push_back(j);
        return bands;
    };
    // Bins are 23.4375 Hz apart, so the bands around 20, 31.5, 40 and 80 Hz contain none. Of the
    // 31 bands 27 remain, and the others are left out of the correlation checks.
    EXPECT_GE(withEnergy(mono).size(), 27u);
    for (std::size_t j : withEnergy(mono)) EXPECT_NEAR(mono.bandCorrelation[j], 1.0, 1e-9) << j;
    EXPECT_LT(mono.ambientEnergy, 1e-6 * mono.primaryEnergy);

    const auto opposite = PA::analyze(noise, negated(noise), 48000, std::nullopt);
    EXPECT_NEAR(opposite.broadbandCorrelation, -1.0, 1e-12);
    for (std::size_t j : withEnergy(opposite)) EXPECT_NEAR(opposite.bandCorrelation[j], -1.0, 1e-9) << j;
    // Comparing the value with itself fails for a NaN alone. The mid signal is exactly zero here,
    // which makes this ratio the one at risk.
    EXPECT_EQ(opposite.midSideEnergyRatio, opposite.midSideEnergyRatio);
    EXPECT_GT(opposite.midSideEnergyRatio, 1e10);
    EXPECT_EQ(opposite.stereoWidth, 1.0);
    // Opposite channels are perfectly related, but a negative cross term counts as ambient, as in
    // ambientPower(2, 2, -2) above.
    EXPECT_LT(opposite.primaryEnergy, 1e-6 * opposite.ambientEnergy);

    const auto independent = PA::analyze(noise, gaussian(n, 2), 48000, std::nullopt);
    EXPECT_NEAR(independent.broadbandCorrelation, 0, 0.02);
    // Starts at band 8, about 126 Hz. Lower bands hold so few bins that even independent noise can
    // show a sizeable correlation by chance.
    for (std::size_t j = 8; j < independent.bandCorrelation.size(); ++j)
        EXPECT_NEAR(independent.bandCorrelation[j], 0, 0.15) << j;
    EXPECT_GT(independent.stereoWidth, 0.95);
    EXPECT_GT(independent.ambientEnergy / (independent.ambientEnergy + independent.primaryEnergy), 0.7);
    EXPECT_GT(independent.confidence.ambience, mono.confidence.ambience);

    const std::vector<double> silence(n, 0.0);
    const auto leftOnly = PA::analyze(noise, silence, 48000, std::nullopt);
    EXPECT_GT(leftOnly.channelImbalanceDB, 100);
    // A silent channel has no defined correlation; the result is set to exactly 0 and is not NaN.
    for (double c : leftOnly.bandCorrelation) EXPECT_EQ(c, 0.0);

    std::vector<double> tone(n);
    // One period is 48 samples and the length is a multiple of it. The first sample is therefore
    // 0, while the last is one step short of a full period, about -0.039, which is why only the
    // start counts as zero.
    for (std::size_t i = 0; i < n; ++i) tone[i] = 0.3 * std::sin(2 * M_PI * 1000 * double(i) / 48000);
    const auto sine = PA::analyze(tone, tone, 48000, std::nullopt);
    EXPECT_GT(sine.speechBandShare, 0.99);
    EXPECT_LT(sine.lowFrequencyShare, 0.01);
    EXPECT_LT(sine.highFrequencyShare, 0.01);
    EXPECT_TRUE(sine.startsAtZero);
    EXPECT_FALSE(sine.endsAtZero);
}

TEST(VadeziProgramAnalyzer, CancellationPointsAndProgress) {
    const std::size_t n = 300000;
    const auto l = gaussian(n, 3), r = gaussian(n, 4);
    int polls = 0;
    std::vector<double> fractions;
    PA::analyzeCancellable(VadeziSignalView(std::span<const double>(l)), VadeziSignalView(std::span<const double>(r)),
                           48000, std::nullopt, [&] { ++polls; return false; },
                           [&](double f) { fractions.push_back(f); });
    // (300000 + 2048 + 511) / 512 gives 590 frames, as the transform windows also run past the
    // ends of the signal.
    const int frames = int((n + 2048 + 511) / 512);
    // One poll for every 16 frames begun (37), one for every 262144 samples begun (2), and two
    // more: 41 in all.
    EXPECT_EQ(polls, (frames + 15) / 16 + 1 + int((n + 262143) / 262144) + 1);
    ASSERT_FALSE(fractions.empty());
    EXPECT_TRUE(std::is_sorted(fractions.begin(), fractions.end()));
    EXPECT_LE(fractions.back(), 1.0);
    // Progress is reported after every 64 full frames: 590 / 64 gives 9 reports, the last at 512 *
    // 576 / 300000 = 0.98304. The analysis itself does not report 1.0.
    EXPECT_EQ(fractions.back(), 512.0 * (frames / 64 * 64) / double(n));
    EXPECT_EQ(fractions.size(), std::size_t(frames / 64));

    // Stops at polls 1, 30, 38, 40 and 41, the last being the final one. The count must equal
    // stopAt afterwards, so nothing polls again once cancellation has been requested.
    for (int stopAt : {1, 30, (frames + 15) / 16 + 1, (frames + 15) / 16 + 3, polls}) {
        int calls = 0;
        try {
            PA::analyzeCancellable(VadeziSignalView(std::span<const double>(l)),
                                   VadeziSignalView(std::span<const double>(r)), 48000, std::nullopt,
                                   [&] { return ++calls == stopAt; });
            ADD_FAILURE() << "not cancelled at poll " << stopAt;
        } catch (const VadeziUpmixError& e) {
            EXPECT_TRUE(e.isCancellation());
            EXPECT_EQ(calls, stopAt);
        }
    }
}

TEST(VadeziProgramAnalyzer, LoudnessAgreesWithFFmpeg) {
    testing::TempDir dir;
    const std::size_t n = 48000 * 8;
    auto l = gaussian(n, 7, 0.05), r = gaussian(n, 8, 0.02);
    // The comparison acts as a factor of 0 or 1, so the tone sets in after a third of the eight
    // seconds and the loudness is not constant over the file.
    for (std::size_t i = 0; i < n; ++i) l[i] += 0.4 * std::sin(2 * M_PI * 997 * double(i) / 48000) * (i > n / 3);
    testing::writeFloatWav(dir / "p.wav", l, r);
    const auto source = VadeziAudioReader::read(dir / "p.wav");
    const auto analysis = PA::analyze(source.left, source.right, 48000, std::nullopt);
    const auto reference = testing::ffmpegLoudness(dir / "p.wav");
    ASSERT_TRUE(reference);
    EXPECT_NEAR(analysis.integratedLUFS, reference->integratedLUFS, 0.1);
    ASSERT_TRUE(analysis.truePeakDBTP);
    EXPECT_NEAR(*analysis.truePeakDBTP, reference->truePeakDBTP, 0.2);
    EXPECT_GT(analysis.leqM.leqM, 60);
}

TEST(VadeziProgramAnalyzer, PagedSourceAnalysesLikeTheWholeOne) {
    testing::TempDir dir;
    const std::size_t n = 44100 * 3;
    auto l = gaussian(n, 11), r = gaussian(n, 12);
    std::vector<std::int32_t> samples;
    // Interleaves left and right, scaled to 24-bit full scale, 8388607.
    for (std::size_t i = 0; i < n; ++i)
        for (double v : {l[i], r[i]}) samples.push_back(std::int32_t(std::lround(v * 8388607)));
    testing::writePCMWav(dir / "s.wav", 44100, 2, 24, samples);
    const auto whole = VadeziAudioReader::read(dir / "s.wav");
    const auto streaming = VadeziAudioReader::openStreaming(dir / "s.wav");
    const auto a = PA::analyze(whole.left, whole.right, 48000, std::nullopt);
    const auto b = PA::analyzeCancellable(*streaming.left, *streaming.right, 48000, std::nullopt, {});
    EXPECT_EQ(a.spectral, b.spectral);
    EXPECT_EQ(a.confidence, b.confidence);
    EXPECT_EQ(a.leqM, b.leqM);
    EXPECT_EQ(a.integratedLUFS, b.integratedLUFS);
    EXPECT_EQ(a.bandCorrelation, b.bandCorrelation);
    // The passes side by side, each but the frame pass on readers of its own.
    int reopened = 0;
    const auto ownReaders = [&](const auto& pass) {
        // The readers live until this lambda returns, so a pass has to be finished with them by
        // then.
        const auto own = streaming.reopened();
        ++reopened;
        pass(*own.left, *own.right);
    };
    // One processor: the count above is not shared between threads.
    const auto c = testing::withProcessorBudget(1, [&] {
        return PA::analyzePasses(*streaming.left, *streaming.right, ownReaders, true, 48000, std::nullopt, {}, {});
    });
    // Five passes run beside the frame pass, which uses the streaming readers directly. The count
    // holds with one processor too, where the passes cannot overlap.
    EXPECT_EQ(reopened, 5);
    expectSameAnalysis(c, b);
}

TEST(VadeziProgramAnalyzer, ProcessorCountChangesNoFigure) {
    // The passes over a source in memory run side by side, each whole on one thread.
    const std::size_t n = 48000 + 1234;
    // The length is no multiple of 512, so the last step is a partial one, and the unequal levels
    // keep the two channels from being interchangeable.
    const auto l = gaussian(n, 13), r = gaussian(n, 14, 0.05);
    const auto analyzeWith = [&](int processors) {
        return testing::withProcessorBudget(processors, [&] { return PA::analyze(l, r, 48000, std::nullopt); });
    };
    // With 8 the frame pass's transforms and smoothing are shared by a crew beside the other passes.
    const auto alone = analyzeWith(1);
    for (const int processors : {3, 8}) expectSameAnalysis(analyzeWith(processors), alone);
}

TEST(VadeziProgramAnalyzer, SpeechReadsAsVoiceChordsAsMusic) {
    testing::TempDir dir;
    const auto speech = dir / "speech.wav";
    // The external tools are required: if one is missing or fails, the test fails here and does
    // not go on with an absent file.
    ASSERT_EQ(testing::runTool({"/usr/bin/espeak-ng", "-w", (dir / "raw.wav").string(),
                                "The quick brown fox jumps over the lazy dog. Every cinema upmix starts here, with "
                                "the stereo source read and measured before anything is rendered."})
                  .exitCode,
              0);
    ASSERT_TRUE(testing::runFFmpeg({"-i", (dir / "raw.wav").string(), "-ar", "48000", "-ac", "2", speech.string()}));
    const auto chords = dir / "chords.wav";
    // Four sines are mixed in pairs, C2 with E3 on the left and G2 with C3 on the right, so the
    // channels carry different notes of one steady chord.
    const auto sox = testing::runTool({"/usr/bin/sox", "-n", "-r", "48000", "-c", "2", chords.string(), "synth", "10",
                                       "sine", "C2", "sine", "G2", "sine", "E3", "sine", "C3", "remix", "1,3", "2,4",
                                       "gain", "-6"});
    ASSERT_EQ(sox.exitCode, 0) << sox.output;
    // Only the order of voice and music is checked, since the exact confidences depend on what the
    // installed tools produce.
    for (const auto& [path, voiceWins] : {std::pair{speech, true}, std::pair{chords, false}}) {
        const auto source = VadeziAudioReader::read(path);
        const auto c = PA::analyze(source.left, source.right, 48000, std::nullopt).confidence;
        if (voiceWins)
            EXPECT_GT(c.voice, c.music) << path.filename();
        else
            EXPECT_GT(c.music, c.voice) << path.filename();
    }
}

}  // namespace
}  // namespace tarvello
