/*
 * Checks the last step of a separation, where stems held in memory become files in the source's
 * format and absent stems are dropped. A small WAV file is written and loaded again to give
 * finalize() a realistic prepared input, and the outcome passed with it is made by scaling that
 * mixture. The scaled stems do not add up to the source on purpose, so a sum that fits in the
 * files proves that finalize() corrected them. The presence rule is also tested by itself, on a
 * table of values close to its limits.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "Platform/Errors/Cancellation.h"
#include "Platform/Files/FileOps.h"
#include "Tarvello/DudarEzedu/DudarEzeduEngine.h"
#include "Tarvello/DudarEzedu/DudarEzeduError.h"
#include "Tarvello/DudarEzedu/DudarEzeduWorkspace.h"
#include "support/TempDir.h"

namespace tarvello {
namespace {

namespace fs = std::filesystem;
using Kind = DudarEzeduStemKind;
using P = DudarEzeduPhase;

// A source file written and read back as the engine would: a tone with noise.
struct FinalizationSource {
    // Declared first and so destroyed last: the file lives in this folder and is read again by the
    // tests after finalize().
    testing::TempDir dir;
    fs::path file;
    DudarEzeduEngine::Prepared prepared;

    // Writes the samples in the given format and loads them again, so the mixture already contains
    // the rounding of the file. Half a second gives 24000 frames at 48 kHz and 22050 at 44.1 kHz.
    FinalizationSource(const std::string& name, double rate, std::size_t channels, std::optional<std::int64_t> bits,
                       bool isFloat) {
        file = dir / name;
        std::mt19937 random(5);
        std::normal_distribution<float> noise(0, 0.05f);
        const auto frames = static_cast<std::size_t>(rate * 0.5);
        DudarEzeduAudioBuffer b = DudarEzeduAudioBuffer::zeros(static_cast<std::int64_t>(channels), static_cast<std::int64_t>(frames), rate);
        for (std::size_t c = 0; c < channels; ++c)
            for (std::size_t i = 0; i < frames; ++i)
                b.channels[c][i] = 0.3f * static_cast<float>(std::sin(2 * M_PI * 440 * i / rate)) + noise(random);
        b.write(file, rate, bits, isFloat);
        auto [mixture, format] = DudarEzeduAudioBuffer::loadSource(file);
        prepared.mixture = std::move(mixture);
        prepared.sourceFormat = format;
        // Has to follow the move above, since it analyses the channels from their new place; the
        // local mixture has been emptied by then.
        prepared.analysis = DudarEzeduMixtureContext(prepared.mixture.channels);
        prepared.primaryManifest = DudarEzeduModelManifest::vocalModel();
        // This hash and the diagnostic line are markers that the tests look for in the result, to
        // see that finalize() passes them on.
        prepared.preflight.sourceHash = "hash";
        prepared.diagnostics = {"mixture line"};
    }
};

// Confidence and isolation are fixed, so these candidates differ in kind, audio and model alone.
// The ID is random and must not be relied on.
DudarEzeduCandidate finalCandidate(const Kind& kind, const DudarEzeduAudioBuffer& audio, const std::string& model) {
    DudarEzeduCandidate c;
    c.id = makeUUIDString();
    c.kind = kind;
    c.audio = audio;
    c.modelID = model;
    c.confidence = 0.8;
    c.quality.isolation = 0.7;
    return c;
}

// Gives each stem a candidate under the same kind and with the same audio. A test that needs
// another model for one stem changes that candidate afterwards, as the two-stem test does.
DudarEzeduEngine::SeparationOutcome outcomeOf(const DudarEzeduStems& stems, const std::string& model = "primary") {
    DudarEzeduEngine::SeparationOutcome o;
    o.stems = stems;
    for (const auto& [kind, stem] : stems) o.candidates.emplace(kind, finalCandidate(kind, stem, model));
    o.refinementStages = {"tta(2)"};
    o.diagnostics = {"outcome line"};
    return o;
}

// The stems passed in are 0.4 and 0.5 of the mixture, so a tenth is missing. The files can add up
// to the source only if the instrumental is rebuilt as source minus vocals, about 0.6 of it.
TEST(StemFinalization, TwoStemsComeBackInTheSourceFormatAndAddUpToIt) {
    struct Case {
        const char* name;
        double rate;
        std::size_t channels;
        std::optional<std::int64_t> bits;
        bool isFloat;
        // Two steps of 24-bit audio for the integer file, one rounding for each stem. The float
        // file has no such steps, and 1e-6 covers float arithmetic.
        double tolerance;
    };
    for (const auto& c : std::vector<Case>{{"Take 3.wav", 48000, 2, 24, false, 2.0 / 8388608},
                                           {"Mono.wav", 44100, 1, std::nullopt, true, 1e-6}}) {
        FinalizationSource source(c.name, c.rate, c.channels, c.bits, c.isFloat);
        const auto& mixture = source.prepared.mixture;
        const auto vocals = mixture.scaled(0.4f);
        auto outcome = outcomeOf({{Kind{"vocals"}, vocals}, {Kind{"instrumental"}, mixture.scaled(0.5f)}}, "primary");
        // Lets the vocals come from a different model than the instrumental. The stem must name
        // that model, while the provenance list keeps just the primary one.
        outcome.candidates.at(Kind{"vocals"}).modelID = "vocal-expert";
        auto workspace = std::make_shared<DudarEzeduWorkspace>(makeUUIDString(), makeUUIDString());
        DudarEzeduEngine engine;
        engine.sourceURL = source.file;
        engine.assetID = "asset";
        engine.workspace = workspace;
        std::vector<std::pair<P, double>> reports;
        engine.progress = [&](P phase, double f) { reports.emplace_back(phase, f); };
        const auto result = engine.finalize(source.prepared, outcome);

        const std::string base = fs::path(c.name).stem().string();
        ASSERT_EQ(result.stems.size(), 2u) << c.name;
        // The instrumental comes first although the vocals were listed first above; callers that
        // index the stems depend on this order.
        EXPECT_EQ(result.stems[0].kind, Kind{"instrumental"});
        EXPECT_EQ(result.stems[0].url, workspace->staging() / (base + " - instrumental.wav"));
        EXPECT_EQ(result.stems[1].url, workspace->staging() / (base + " - vocals.wav"));
        EXPECT_EQ(result.stems[1].producingModelID, "vocal-expert");
        EXPECT_TRUE(result.stems[1].presence.isPresent);
        EXPECT_EQ(result.mainTrackKind, Kind{"instrumental"});
        // The lines from preparation come first and the choice of main track last, so the list
        // reads in the order of the work.
        EXPECT_EQ(result.diagnostics.front(), "mixture line");
        EXPECT_EQ(result.diagnostics.back(), "main track: instrumental");
        EXPECT_NE(std::find(result.diagnostics.begin(), result.diagnostics.end(), "complement rebuilt in source domain"),
                  result.diagnostics.end());
        EXPECT_EQ(reports, (std::vector<std::pair<P, double>>{{P::finalizing, 0}, {P::finalizing, 0.5}, {P::finalizing, 0.85},
                                                              {P::finalizing, 1}}));
        ASSERT_EQ(result.provenance.models.size(), 1u) << "experts are named by their stems only";
        EXPECT_EQ(result.provenance.models[0].role, "primary");
        EXPECT_EQ(result.provenance.originalSourceHash, "hash");
        EXPECT_FALSE(result.provenance.restorationApplied);

        // Read back: the source's rate, channels and length, and they add up to it.
        const auto original = DudarEzeduAudioBuffer::read(source.file, 0, 1 << 30);
        const auto inst = DudarEzeduAudioBuffer::read(result.stems[0].url, 0, 1 << 30);
        const auto voc = DudarEzeduAudioBuffer::read(result.stems[1].url, 0, 1 << 30);
        // Stops here if channels are missing, because the loop below indexes both stems by the
        // source's sizes.
        ASSERT_EQ(inst.channels.size(), c.channels);
        EXPECT_EQ(inst.sampleRate, c.rate);
        EXPECT_EQ(voc.frameCount(), original.frameCount());
        double worst = 0;
        for (std::size_t ch = 0; ch < c.channels; ++ch)
            for (std::size_t i = 0; i < original.channels[ch].size(); ++i)
                worst = std::max(worst, double(std::abs(inst.channels[ch][i] + voc.channels[ch][i] - original.channels[ch][i])));
        EXPECT_LE(worst, c.tolerance) << c.name;
    }
}

TEST(StemFinalization, ThePresenceRule) {
    struct Case {
        double spectral, level, occupancy, structural;
        bool present;
    };
    for (const auto& c : std::vector<Case>{{0.07, -31, 0.07, 0, true},
                                           {0.07, -32, 0.07, 0, false},
                                           {0.07, -31, 0.06, 1, false},
                                           {0.05, -13, 0.31, 0, true},
                                           {0.05, -20, 0.5, 0.2, false},
                                           {0.05, -20, 0.5, 0.3, true},
                                           {0.06, -31, 0.07, 0.26, true},
                                           {NAN, NAN, 0.5, 0.3, false}}) {
        // Filled by position, and the order is not that of the table: level and occupancy come
        // before the spectral share here. The last two values are the same for all rows, so the
        // table says nothing about their effect.
        DudarEzeduPresenceScore p{c.level, c.occupancy, c.spectral, c.structural, 0.5, false};
        EXPECT_EQ(DudarEzeduEngine::isPresent(p), c.present) << c.spectral << " " << c.level << " " << c.occupancy;
    }
}

TEST(StemFinalization, SeveralStemsDropTheAbsentAndBalanceTheRest) {
    FinalizationSource source("Band.wav", 48000, 2, 24, false);
    const auto& mixture = source.prepared.mixture;
    DudarEzeduEngine engine;
    engine.mode = DudarEzeduMode::multiStem;
    engine.sourceURL = source.file;
    engine.workspace = std::make_shared<DudarEzeduWorkspace>(makeUUIDString(), makeUUIDString());
    const auto result = engine.finalize(
        source.prepared, outcomeOf({{Kind{"drums"}, mixture.scaled(0.6f)}, {Kind{"bass"}, mixture.scaled(0.0001f)}}));
    ASSERT_EQ(result.stems.size(), 1u);
    EXPECT_EQ(result.stems[0].kind, Kind{"drums"});
    EXPECT_EQ(result.mainTrackKind, Kind{"drums"});
    EXPECT_NE(std::find_if(result.diagnostics.begin(), result.diagnostics.end(),
                           [](const std::string& l) { return l.starts_with("bass verworfen: -80.0 dB, Belegung "); }),
              result.diagnostics.end());
    EXPECT_NE(std::find_if(result.diagnostics.begin(), result.diagnostics.end(),
                           [](const std::string& l) { return l.starts_with("source-domain balance "); }),
              result.diagnostics.end());
    // A dropped stem must not leave a file in the staging folder either, where it could be taken
    // for a result.
    EXPECT_FALSE(fs::exists(engine.workspace->staging() / "Band - bass.wav"));
    // Balanced against the source: the one accepted stem is the source itself.
    const auto original = DudarEzeduAudioBuffer::read(source.file, 0, 1 << 30);
    const auto drums = DudarEzeduAudioBuffer::read(result.stems[0].url, 0, 1 << 30);
    // One sample is enough to tell balanced from unbalanced drums, as those at 0.6 would miss the
    // source by far more than two 24-bit steps wherever the signal is not near zero.
    EXPECT_NEAR(drums.channels[1][1000], original.channels[1][1000], 2.0 / 8388608);

    try {
        // The same faint bass without the drums leaves no stem at all. That has to be an error and
        // not an empty result, even on an engine that has just finished a good one.
        engine.finalize(source.prepared, outcomeOf({{Kind{"bass"}, mixture.scaled(0.0001f)}}));
        ADD_FAILURE();
    } catch (const DudarEzeduError& e) {
        EXPECT_EQ(e.logDescription(), "output validation failed: keine Quelle als vorhanden erkannt");
    }
}

}  // namespace
}  // namespace tarvello
