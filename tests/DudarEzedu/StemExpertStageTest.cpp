/*
 * Checks what happens to a primary separation before it is written: weak stems are handed to an
 * expert model, close candidates are fused, and the stems are made to add up to the mixture again.
 * The tests skip the primary model and give completeSeparation() hand-made stems and candidates
 * whose quality scores steer its decisions. They then read the decisions from the stage names,
 * diagnostics, progress reports and candidate IDs that come back. Experts come from a manager with
 * folders of its own, behind a shared backend factory that is replaced for the life of the shelf.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <random>

#include "Tarvello/DudarEzedu/DudarEzeduEngine.h"
#include "Tarvello/DudarEzedu/DudarEzeduModelManager.h"
#include "FormulaStemBackend.h"
#include "support/TempDir.h"

namespace tarvello {
namespace {

using Kind = DudarEzeduStemKind;
using P = DudarEzeduPhase;
namespace fs = std::filesystem;

// Stereo noise of 5000 frames within half of full scale. The seed is fixed, so each call gives the
// same samples and the tests can compare results exactly.
DudarEzeduAudioBuffer expertStageMixture() {
    std::mt19937 random(11);
    std::uniform_real_distribution<float> uniform(-0.5f, 0.5f);
    auto b = DudarEzeduAudioBuffer::zeros(2, 5000);
    for (auto& c : b.channels)
        for (float& v : c) v = uniform(random);
    return b;
}

// A quality record whose weighted score for the kind is `score`.
DudarEzeduQualityScore scoring(const Kind& kind, double score) {
    // All eight fields get the same value x, so the weighted sum is x times the sum of the
    // weights. Dividing by that sum first makes the result the wanted score whatever the weights
    // are: with weights summing to 2, a score of 0.7 needs x = 0.35. The weights must not sum to
    // zero.
    double total = 0;
    for (double w : DudarEzeduQualityScore::weights(kind)) total += w;
    const double x = score / total;
    return {x, x, x, x, x, x, x, x};
}

// The ID is what a test later looks for to see which candidate won. Model and confidence are the
// same for all, so candidates differ in kind, audio, score and ID.
DudarEzeduCandidate handMade(const Kind& kind, const DudarEzeduAudioBuffer& audio, double score, const char* id) {
    DudarEzeduCandidate c;
    c.id = id;
    c.kind = kind;
    c.audio = audio;
    c.modelID = "primary";
    c.confidence = 0.9;
    c.quality = scoring(kind, score);
    return c;
}

// Experts behind a manager of their own: weights in a folder, backends from formulas.
struct ExpertShelf {
    testing::TempDir weights, shipped;
    DudarEzeduModelManager manager{DudarEzeduModelManager::Folders{weights.path(), shipped.path()}};
    // Saved before the constructor body replaces the factory; the destructor puts it back.
    DudarEzeduModelManager::Factory saved = DudarEzeduModelManager::backendFactory().get();
    DudarEzeduModelManifest expert;

    ExpertShelf() {
        expert.modelID = "vocal-expert";
        expert.role = DudarEzeduModelManifest::Role::expert;
        // A placeholder text is enough for the file, because the factory below ignores the path it
        // is given and builds its backend from a formula.
        std::ofstream(weights / "vocal-expert.safetensors") << "weights";
        DudarEzeduModelManager::backendFactory().set(
            [](const DudarEzeduModelManifest&, const std::optional<fs::path>&) -> DudarEzeduModelManager::Backend {
                // The window of 8000 is longer than the 5000 frames of the mixture, so the expert
                // has no need to split it.
                return std::make_shared<testing::FormulaStemBackend>(8000, std::vector<DudarEzeduAugmentation>{});
            });
    }
    ~ExpertShelf() { DudarEzeduModelManager::backendFactory().set(saved); }
};

// Vocals score 0.3 and the instrumental 0.9, so just the vocals should go to an expert. The expert
// changes the vocals, after which the old instrumental no longer matches and has to be computed
// again from the mixture.
TEST(StemExpertStage, WeakStemsAskAnExpertAndTwoStemsStayComplementary) {
    ExpertShelf shelf;
    DudarEzeduEngine::Prepared prepared;
    prepared.mixture = expertStageMixture();
    prepared.analysis = DudarEzeduMixtureContext(prepared.mixture.channels);
    const auto vocals = prepared.mixture.scaled(0.3f);
    const auto instrumental = prepared.mixture.subtracting(vocals);

    // Builds primary and engine anew for each call, so the second run starts from the untouched
    // candidates and not from what the first run made of them.
    auto run = [&](std::vector<DudarEzeduModelManifest> experts, std::vector<std::pair<P, double>>* reports = nullptr) {
        DudarEzeduEngine::PrimarySeparation primary;
        primary.stems = {{Kind{"vocals"}, vocals}, {Kind{"instrumental"}, instrumental}};
        primary.candidates[Kind{"vocals"}] = {handMade(Kind{"vocals"}, vocals, 0.3, "v")};
        primary.candidates[Kind{"instrumental"}] = {handMade(Kind{"instrumental"}, instrumental, 0.9, "i")};
        primary.agreement = 0.5;
        primary.pipelineStages = {"tta(2)"};
        DudarEzeduEngine engine;
        engine.models = &shelf.manager;
        engine.expertsFor = [&](const Kind& kind) {
            // Called by the engine for each kind it considers weak, so this expectation fails as
            // soon as the instrumental is asked about.
            EXPECT_EQ(kind.rawValue, "vocals") << "a strong stem asks no expert";
            return experts;
        };
        if (reports) engine.progress = [&](P phase, double f) { reports->emplace_back(phase, f); };
        return engine.completeSeparation(prepared, primary);
    };

    std::vector<std::pair<P, double>> reports;
    // Stands behind an expert that can deliver, so the search should end before it is loaded.
    auto second = shelf.expert;
    second.modelID = "never-asked";
    const auto out = run({shelf.expert, second}, &reports);
    // At least three entries are needed before [1] is read: the primary's own stage is carried
    // over as the first, the expert comes second and the recheck last.
    ASSERT_GE(out.refinementStages.size(), 3u);
    EXPECT_EQ(out.refinementStages[1], "expert(vocals)");
    EXPECT_EQ(out.refinementStages.back(), "strictComplementRecheck");
    EXPECT_NE(std::find(out.diagnostics.begin(), out.diagnostics.end(), "expert run for vocals"), out.diagnostics.end());
    EXPECT_EQ(shelf.manager.useCount("vocal-expert"), 0) << "its use ended";
    EXPECT_FALSE(shelf.manager.isResident("never-asked"));
    // Compared for exact equality, not within a tolerance: the instrumental must come from this
    // very subtraction on the final vocals, cut or padded to the 5000 frames of the mixture.
    EXPECT_EQ(out.stems.at(Kind{"instrumental"}),
              prepared.mixture.subtracting(out.stems.at(Kind{"vocals"}).fitted(5000)));
    EXPECT_TRUE(out.restoredStems.empty());
    EXPECT_NE(std::find(out.diagnostics.begin(), out.diagnostics.end(), "restoration: kein lizenzierter Checkpoint vorhanden"),
              out.diagnostics.end());
    EXPECT_TRUE(out.diagnostics.back().starts_with("residual ")) << out.diagnostics.back();
    // The whole list must match, order included. Refining begins at 0.85 here, and the restoring
    // phase still runs from 0 to 1 although nothing was restored, so a progress display does not
    // get stuck.
    const std::vector<std::pair<P, double>> tail{{P::refining, 0.85}, {P::refining, 1}, {P::restoring, 0},
                                                 {P::restoring, 0.25}, {P::restoring, 0.6}, {P::restoring, 1}};
    EXPECT_EQ(reports, tail);

    // An expert that cannot be had leaves the primary candidate alone.
    auto missing = shelf.expert;
    // Neither folder holds weights under this name. The engine must take that as a note in the
    // diagnostics and carry on, not let it end the separation, and no expert stage may be listed.
    missing.modelID = "absent-expert";
    missing.weightSHA256 = std::string(64, 'a');
    const auto alone = run({missing});
    EXPECT_NE(std::find(alone.diagnostics.begin(), alone.diagnostics.end(), "expert absent-expert unavailable"),
              alone.diagnostics.end());
    EXPECT_EQ(alone.refinementStages, (std::vector<std::string>{"tta(2)", "strictComplementRecheck"}));
    EXPECT_EQ(alone.candidates.at(Kind{"vocals"}).id, "v");
}

// Two drum candidates decide between fusing and picking: a gap of 0.03 in score fuses them, one of
// 0.05 takes the better. Drums and bass start at 0.5 and 0.2 of the mixture, so they miss about a
// third of it, and the consistency step has to spread that remainder over them.
TEST(StemExpertStage, CloseCandidatesAreFusedAndSeveralStemsMadeConsistent) {
    DudarEzeduEngine::Prepared prepared;
    prepared.mixture = expertStageMixture();
    prepared.analysis = DudarEzeduMixtureContext(prepared.mixture.channels);
    const auto drums = prepared.mixture.scaled(0.5f), bass = prepared.mixture.scaled(0.2f);

    struct Case {
        const char* what;
        double first, second;
        bool fused;
        std::string chosen;
    };
    for (const auto& c : std::vector<Case>{{"0.70 and 0.73 fuse", 0.70, 0.73, true, ""},
                                           {"0.70 and 0.75 do not", 0.70, 0.75, false, "d2"}}) {
        DudarEzeduEngine::PrimarySeparation primary;
        primary.stems = {{Kind{"drums"}, drums}, {Kind{"bass"}, bass}};
        primary.candidates[Kind{"drums"}] = {handMade(Kind{"drums"}, drums, c.first, "d1"),
                                             handMade(Kind{"drums"}, drums.scaled(0.9f), c.second, "d2")};
        primary.candidates[Kind{"bass"}] = {handMade(Kind{"bass"}, bass, 0.9, "b")};
        DudarEzeduEngine engine;
        engine.mode = DudarEzeduMode::multiStem;
        // No experts on offer, so the outcome depends on the given candidates alone.
        engine.expertsFor = [](const Kind&) { return std::vector<DudarEzeduModelManifest>{}; };
        const auto out = engine.completeSeparation(prepared, primary);
        const auto& stages = out.refinementStages;
        // Checks both directions: the stage has to be listed when fusion is expected and missing
        // when it is not.
        EXPECT_EQ(std::find(stages.begin(), stages.end(), "fusion(drums)") != stages.end(), c.fused) << c.what;
        // The ID is compared just where one candidate is picked whole; a fused one is neither d1
        // nor d2.
        if (!c.chosen.empty()) {
            EXPECT_EQ(out.candidates.at(Kind{"drums"}).id, c.chosen) << c.what;
        }
        EXPECT_EQ(stages.back(), "weightedMixtureConsistency") << c.what;
        EXPECT_NE(std::find_if(out.diagnostics.begin(), out.diagnostics.end(),
                               [](const std::string& l) { return l.starts_with("mixture consistency correction "); }),
                  out.diagnostics.end());
        const auto sum = out.stems.at(Kind{"drums"}).adding(out.stems.at(Kind{"bass"}));
        // Samples the second channel at every 97th frame. The tolerance leaves room for float
        // rounding in the correction and the addition.
        for (std::size_t i = 0; i < 5000; i += 97) ASSERT_NEAR(sum.channels[1][i], prepared.mixture.channels[1][i], 1e-5);
    }

    // One stem: nothing to make consistent.
    DudarEzeduEngine::PrimarySeparation single;
    // The bass holds a fifth of the mixture and must come back unchanged. Forcing a lone stem to
    // add up would turn it into the mixture itself.
    single.stems = {{Kind{"bass"}, bass}};
    single.candidates[Kind{"bass"}] = {handMade(Kind{"bass"}, bass, 0.9, "b")};
    DudarEzeduEngine engine;
    engine.mode = DudarEzeduMode::multiStem;
    const auto out = engine.completeSeparation(prepared, single);
    EXPECT_TRUE(out.refinementStages.empty());
    EXPECT_EQ(out.stems.at(Kind{"bass"}), bass);
}

}  // namespace
}  // namespace tarvello
