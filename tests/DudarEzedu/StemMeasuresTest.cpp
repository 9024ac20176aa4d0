/*
 * These tests hold the spectrum code and the stem measures to numbers found another way:
 * closed-form window sums, a Python script run on the same samples, and fixed answers for empty,
 * short or silent input. Two helpers feed them: one builds a repeatable stereo signal from a seed,
 * the other writes it raw to a temporary directory where the script reads it. The last tests cover
 * the score weights, the JSON forms and a counter changed by several threads under one lock.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "Platform/Coding/PlanDecodingError.h"
#include "Tarvello/DudarEzedu/DudarEzeduLockedBox.h"
#include "Tarvello/DudarEzedu/DudarEzeduSTFT.h"
#include "Tarvello/DudarEzedu/DudarEzeduScores.h"
#include "support/MediaFixtures.h"
#include "support/TempDir.h"

using namespace tarvello;
namespace fs = std::filesystem;

namespace {

// Stereo: a decaying tone struck every half second over a little noise.
DudarEzeduChannels struckTone(std::size_t n, float gain, std::uint32_t seed) {
    DudarEzeduChannels c(2, std::vector<float>(n));
    for (std::size_t i = 0; i < n; ++i) {
        // The unsigned 32-bit product wraps by definition, so a seed gives the same noise on each
        // run. The upper 24 bits fit a float exactly and become a value from -0.01 up to just
        // below 0.01.
        seed = seed * 1664525u + 1013904223u;
        const float noise = (static_cast<float>(seed >> 8) / 16777216.0f - 0.5f) * 0.02f;
        // The decay restarts every 22050 samples, while the sine runs on from i. At 330 Hz half a
        // second holds 165 whole cycles, so each strike still begins near a zero crossing.
        const float t = static_cast<float>(i % 22050) / 44100.0f;
        const float tone = std::exp(-8.0f * t) * std::sin(2.0f * 3.14159265f * 330.0f * i / 44100.0f);
        c[0][i] = gain * (tone + noise);
        // The second channel has a weaker tone and inverted noise, so the pair is neither
        // identical nor opposite and the stereo measure gets a value between its extremes.
        c[1][i] = gain * (0.7f * tone - noise);
    }
    return c;
}

void writeChannels(const fs::path& file, const DudarEzeduChannels& c) {
    // The file has no header: all of channel 0 comes first, then channel 1, as the machine's own
    // 4-byte floats. The reader must know the channel count. The stream closes on return, so the
    // data is on file before the script starts.
    std::ofstream out(file, std::ios::binary);
    for (const auto& channel : c)
        out.write(reinterpret_cast<const char*>(channel.data()), static_cast<std::streamsize>(channel.size() * 4));
}

}  // namespace

TEST(StemSTFT, FramesBinsAndTheSharedCache) {
    // The cache must give one object for equal sizes and tell the two arguments apart, since
    // swapping them has to give another object.
    const auto stft = DudarEzeduSTFT::shared(2048, 512);
    EXPECT_EQ(stft, DudarEzeduSTFT::shared(2048, 512));
    EXPECT_NE(stft, DudarEzeduSTFT::shared(512, 2048));
    EXPECT_EQ(stft->log2n(), 11u);

    // No samples give no frames, but the bin count stays 2048 / 2 + 1 = 1025, so callers can still
    // rely on the row width.
    const auto empty = stft->magnitudes({});
    EXPECT_EQ(empty.frames, 0);
    EXPECT_EQ(empty.bins, 1025);
    EXPECT_TRUE(empty.values.empty());
    EXPECT_EQ(stft->magnitudes({0.5f}).frames, 2);

    // A frame wholly inside a constant signal: bin 0 is the window's sum, N / 2;
    // a full-scale tone at bin 64 gives N / 4 there.
    const auto ones = stft->magnitudes(std::vector<float>(8192, 1.0f));
    // 8192 samples at hop 512 give 8192 / 512 + 1 = 17 frames. Values are stored frame by frame,
    // so 8 * 1025 is bin 0 of the middle frame, which the signal's edges don't reach.
    EXPECT_EQ(ones.frames, 17);
    EXPECT_NEAR(ones.values[8 * 1025], 1024.0, 1e-2);
    std::vector<float> tone(8192);
    // 64 whole cycles per 2048 samples put the tone exactly on a bin; between two bins its peak
    // would be lower than N / 4.
    for (std::size_t i = 0; i < tone.size(); ++i) tone[i] = std::cos(2 * M_PI * 64.0 * i / 2048.0);
    const auto peak = stft->magnitudes(tone);
    EXPECT_NEAR(peak.values[8 * 1025 + 64], 512.0, 1e-2);
    EXPECT_NEAR(peak.values[8 * 1025 + 1024], 0.0, 1e-2);

    // Overlap-add of the squared window at hop N/4 is flat: 1.5 everywhere.
    for (float v : stft->windowNormalizer()) ASSERT_NEAR(v, 1.5, 1e-5);
}

TEST(StemMeasures, EqualAnIndependentComputation) {
    const auto mixture = struckTone(44100 * 2, 0.8f, 7);
    auto stem = struckTone(44100 * 2, 0.3f, 99);
    tarvello::testing::TempDir dir;
    writeChannels(dir / "stem.f32", stem);
    writeChannels(dir / "mixture.f32", mixture);
    const char* root = std::getenv("TARVELLO_SOURCE_ROOT");
    const fs::path script = fs::path(root ? root : ".") / "tests/DudarEzedu/measures_reference.py";
    const auto run = tarvello::testing::runTool({"/usr/bin/python3", script.string(), dir.path().string()});
    ASSERT_EQ(run.exitCode, 0) << run.output;
    std::istringstream lines(run.output);
    std::vector<double> expected;
    // Reading stops at the first token that is not a number, so a stray message from the script
    // shortens the list and shows up in the count below.
    for (double v; lines >> v;) expected.push_back(v);
    // This must stop the test: the loop below indexes actual, which has nine entries, by the size
    // of expected. The script has to print its numbers in the order of that array.
    ASSERT_EQ(expected.size(), 9u) << run.output;

    const DudarEzeduMixtureContext context(mixture);
    const auto stemMagnitudes = dudarEzeduMeasureMagnitudes(stem[0]);
    const auto energies = DudarEzeduQualityMeasures::frameEnergies(stem, 2048, 512);
    const double actual[] = {
        DudarEzeduQualityMeasures::meanSquare(stem),
        DudarEzeduPresenceMeasures::relativeLevelDB(stem, mixture, context.meanSquare),
        DudarEzeduQualityMeasures::transientPreservation(stem, mixture),
        DudarEzeduQualityMeasures::stereoCoherence(stem),
        DudarEzeduQualityMeasures::spectralScore(&stemMagnitudes, mixture, &context.magnitudes),
        DudarEzeduPresenceMeasures::occupancy(energies, -35),
        DudarEzeduPresenceMeasures::spectralActivity(stem),
        DudarEzeduPresenceMeasures::structuralActivity(stem, DudarEzeduMusicalRole::lead),
        DudarEzeduPresenceMeasures::structuralActivity(stem, DudarEzeduMusicalRole::rhythmFoundation),
    };
    // The tolerance is absolute up to a magnitude of 1 and relative above it: an expected -8.5 may
    // differ by 8.5e-6, an expected 0.3 by 1e-6.
    for (std::size_t i = 0; i < expected.size(); ++i)
        EXPECT_NEAR(actual[i], expected[i], 1e-6 * std::max(1.0, std::abs(expected[i]))) << "measure " << i;
    // Without a context the mixture's spectrum is computed on the spot, to the same answer.
    EXPECT_EQ(DudarEzeduQualityMeasures::spectralScore(&stemMagnitudes, mixture, nullptr), actual[4]);
}

TEST(StemMeasures, DegenerateInputsGiveTheirFixedAnswers) {
    const DudarEzeduChannels none;
    const DudarEzeduChannels emptyPair(2);
    const DudarEzeduChannels silence(2, std::vector<float>(8192, 0.0f));
    const auto shortTone = struckTone(4096, 0.5f, 3);
    const auto longTone = struckTone(44100, 0.5f, 3);

    EXPECT_EQ(DudarEzeduQualityMeasures::meanSquare(none), 0);
    EXPECT_EQ(DudarEzeduQualityMeasures::meanSquare(emptyPair), 0);
    const DudarEzeduChannels mono1000{std::vector<float>(1000, 0.5f)};
    // Input shorter than a frame still gives one energy, taken over the samples there are: 0.5
    // squared is 0.25. Padding with zeros to 2048 would lower it. The 4096-sample tone gives (4096
    // - 2048) / 512 + 1 = 5 frames.
    EXPECT_EQ(DudarEzeduQualityMeasures::frameEnergies(mono1000, 2048, 512), std::vector<double>{0.25});
    EXPECT_EQ(DudarEzeduQualityMeasures::frameEnergies(shortTone, 2048, 512).size(), 5u);
    EXPECT_TRUE(DudarEzeduQualityMeasures::frameEnergies(emptyPair, 2048, 512).empty());

    // The two signals differ in their noise, yet the answer is exactly 0.5: at 4000 samples the
    // measure returns a fixed value and compares nothing.
    EXPECT_EQ(DudarEzeduQualityMeasures::transientPreservation(struckTone(4000, 1, 1), struckTone(4000, 1, 2)), 0.5);
    EXPECT_EQ(DudarEzeduQualityMeasures::transientPreservation(silence, longTone), 0.6);
    EXPECT_EQ(DudarEzeduQualityMeasures::transientPreservation(longTone, longTone), 1.0);

    DudarEzeduChannels opposite = longTone;
    opposite[1] = opposite[0];
    EXPECT_NEAR(DudarEzeduQualityMeasures::stereoCoherence(opposite), 1.0, 1e-12);
    for (float& v : opposite[1]) v = -v;
    EXPECT_NEAR(DudarEzeduQualityMeasures::stereoCoherence(opposite), -1.0, 1e-12);
    // Silence has no energy to divide by; the answer must be 0 and not NaN, which would fail this
    // comparison.
    EXPECT_EQ(DudarEzeduQualityMeasures::stereoCoherence(silence), 0);

    const auto mags = dudarEzeduMeasureMagnitudes(longTone[0]);
    const auto silentMags = dudarEzeduMeasureMagnitudes(silence[0]);
    EXPECT_EQ(DudarEzeduQualityMeasures::spectralScore(nullptr, longTone, nullptr), 0.5);
    // A silent mixture gives a fixed low score even though the stem has sound, and the two spectra
    // come from signals of different lengths.
    EXPECT_EQ(DudarEzeduQualityMeasures::spectralScore(&mags, silence, &silentMags), 0.15);
    EXPECT_EQ(DudarEzeduQualityMeasures::spectralScore(&mags, longTone, &mags), 1.0);

    EXPECT_EQ(DudarEzeduPresenceMeasures::relativeLevelDB(silence, longTone), -120);
    EXPECT_EQ(DudarEzeduPresenceMeasures::relativeLevelDB(longTone, none), -120);
    EXPECT_NEAR(DudarEzeduPresenceMeasures::relativeLevelDB(longTone, longTone), 0, 1e-12);
    // Both tones share a seed and differ only in gain, 0.05 against 0.5, so the level is 20 *
    // log10(0.1) = -20 dB.
    EXPECT_NEAR(DudarEzeduPresenceMeasures::relativeLevelDB(struckTone(44100, 0.05f, 3), longTone), -20, 1e-5);

    EXPECT_EQ(DudarEzeduPresenceMeasures::occupancy({}, -35), 0);
    EXPECT_EQ(DudarEzeduPresenceMeasures::occupancy({0, 0, 0}, -35), 0);
    // An energy of 0.2 is about -7 dB by itself, yet all three frames count at a threshold of 0.
    // The threshold is therefore relative to the energies given, and a frame that just meets it
    // counts.
    EXPECT_EQ(DudarEzeduPresenceMeasures::occupancy({0.2, 0.2, 0.2}, 0), 1);

    EXPECT_EQ(DudarEzeduPresenceMeasures::spectralActivity(shortTone), 0);
    EXPECT_EQ(DudarEzeduPresenceMeasures::structuralActivity(shortTone, DudarEzeduMusicalRole::lead), 0);
    EXPECT_EQ(DudarEzeduPresenceMeasures::spectralActivity(silence), 0);
}

TEST(StemMeasures, WeightsAndCodedForms) {
    const auto unknown = DudarEzeduQualityScore::weights(DudarEzeduStemKind{"kazoo"});
    EXPECT_EQ(unknown, DudarEzeduQualityScore::weights(DudarEzeduMusicalRole::residualMix));
    EXPECT_EQ(DudarEzeduQualityScore::weights(DudarEzeduStemKind{"instrumental"})[6], 0.18);
    for (auto role : {DudarEzeduMusicalRole::lead, DudarEzeduMusicalRole::harmonicAccompaniment,
                      DudarEzeduMusicalRole::lowEndFoundation, DudarEzeduMusicalRole::rhythmFoundation,
                      DudarEzeduMusicalRole::residualMix, DudarEzeduMusicalRole::fullAccompaniment}) {
        const auto w = DudarEzeduQualityScore::weights(role);
        double sum = 0;
        for (double v : w) sum += v;
        // The weights of a role need not add up to 1, so a weighted score is no plain average: the
        // residual mix's weights total 1.12.
        EXPECT_GE(sum, 0.99 - 1e-9);
        EXPECT_LE(sum, 1.12 + 1e-9);
        EXPECT_EQ(w[7], 0.07);
    }

    const DudarEzeduPresenceScore presence{-12.5, 0.75, 0.25, 0.5, 0.9, true};
    const std::string coded = presence.encodedJSON();
    // The keys keep a set order, with relativeLevelDB right after the opening brace. Sorting them
    // by name would put confidence first and break this.
    EXPECT_EQ(coded.find("\"relativeLevelDB\""), 1u);
    EXPECT_LT(coded.find("\"confidence\""), coded.find("\"isPresent\":true"));
    EXPECT_EQ(DudarEzeduPresenceScore::decodeJSON(coded), presence);
    EXPECT_THROW(DudarEzeduPresenceScore::decodeJSON(R"({"relativeLevelDB":1})"), PlanDecodingError);

    const DudarEzeduQualityScore quality{0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7, 0.8};
    EXPECT_EQ(DudarEzeduQualityScore::decodeJSON(quality.encodedJSON()), quality);
    // An unknown kind is weighted as a residual mix; the eight products add up to 0.464.
    EXPECT_NEAR(quality.weightedScore(DudarEzeduStemKind{"kazoo"}),
                0.1 * 0.10 + 0.2 * 0.20 + 0.3 * 0.24 + 0.4 * 0.15 + 0.5 * 0.08 + 0.6 * 0.10 + 0.7 * 0.18 + 0.8 * 0.07,
                1e-12);
}

TEST(StemLockedBox, ChangesUnderItsLock) {
    DudarEzeduLockedBox<int> box(1);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            // Each increment reads and writes the value under one lock. If threads could
            // interleave there, increments would be lost and the total would fall short of 1 + 4 *
            // 1000.
            for (int i = 0; i < 1000; ++i) box.withLock([](int& v) { ++v; });
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(box.get(), 4001);
}
