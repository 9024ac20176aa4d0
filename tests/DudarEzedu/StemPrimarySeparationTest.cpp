#include <gtest/gtest.h>

#include <random>

#include "Platform/Errors/Cancellation.h"
#include "Tarvello/DudarEzedu/DudarEzeduEngine.h"
#include "Tarvello/DudarEzedu/DudarEzeduError.h"
#include "FormulaStemBackend.h"

namespace tarvello {
namespace {

using Aug = DudarEzeduAugmentation;
using Kind = DudarEzeduStemKind;
using P = DudarEzeduPhase;

DudarEzeduEngine::Prepared preparedFor(const std::shared_ptr<testing::FormulaStemBackend>& backend) {
    DudarEzeduEngine::Prepared p;
    p.primaryManifest = backend->manifest();
    p.backend = backend;
    std::mt19937 random(7);
    std::uniform_real_distribution<float> uniform(-0.5f, 0.5f);
    p.mixture = DudarEzeduAudioBuffer::zeros(2, 6000);
    for (auto& c : p.mixture.channels)
        for (float& v : c) v = uniform(random);
    p.analysis = DudarEzeduMixtureContext(p.mixture.channels);
    return p;
}

std::shared_ptr<testing::FormulaStemBackend> formulaBackend(std::vector<Aug> augmentations, std::int64_t steps) {
    auto backend = std::make_shared<testing::FormulaStemBackend>(8000, std::move(augmentations));
    backend->editableManifest().modelID = "formula";
    backend->editableManifest().inferenceProfile.maxRefinementSteps = steps;
    backend->editableManifest().inferenceProfile.refinementSearchPoints = 3;
    return backend;
}

TEST(StemPrimarySeparation, TwoStemsAreTheVocalsAndTheirComplement) {
    const auto backend = formulaBackend({Aug::identity, Aug::channelSwap}, 0);
    const auto prepared = preparedFor(backend);
    DudarEzeduEngine engine;
    std::vector<std::pair<P, double>> reports;
    engine.progress = [&](P phase, double f) { reports.emplace_back(phase, f); };
    const auto out = engine.separatePrimary(prepared);

    char agreement[32];
    std::snprintf(agreement, sizeof agreement, "%.3f", out.agreement);
    EXPECT_EQ(out.pipelineStages, (std::vector<std::string>{"tta(2)", "complement(instrumental = mixture − vocals)"}));
    EXPECT_EQ(out.diagnostics, (std::vector<std::string>{std::string("tta agreement ") + agreement,
                                                         std::string("multi-step übersprungen (agreement ") + agreement + ")"}));
    const auto& vocals = out.stems.at(Kind{"vocals"});
    EXPECT_EQ(out.stems.at(Kind{"instrumental"}), prepared.mixture.subtracting(vocals));
    EXPECT_EQ(out.stems.size(), 3u) << "the model's other stem stays";
    for (const auto& [kind, list] : out.candidates) {
        ASSERT_EQ(list.size(), 1u);
        const auto& c = list[0];
        EXPECT_EQ(c.pipelineStages, out.pipelineStages) << kind.rawValue;
        EXPECT_EQ(c.modelID, "formula");
        EXPECT_TRUE(c.origin.isFaithful());
        EXPECT_DOUBLE_EQ(c.confidence, 0.5 + 0.5 * out.agreement);
        EXPECT_EQ(c.audio, out.stems.at(kind));
        EXPECT_DOUBLE_EQ(c.quality.confidence, c.confidence);
    }
    EXPECT_NE(out.candidates.at(Kind{"vocals"})[0].id, out.candidates.at(Kind{"instrumental"})[0].id);
    ASSERT_GE(reports.size(), 4u);
    EXPECT_EQ(reports.front(), std::make_pair(P::separating, 0.0));
    EXPECT_EQ(reports.back(), std::make_pair(P::refining, 0.72));
    EXPECT_TRUE(std::find(reports.begin(), reports.end(), std::make_pair(P::refining, 0.65)) != reports.end());
}

TEST(StemPrimarySeparation, RefinementOnlyWhenTheRunsDisagreeAndATargetExists) {
    {
        // A single run agrees 0.75: refinement is tried.
        const auto backend = formulaBackend({Aug::identity}, 1);
        DudarEzeduEngine engine;
        const auto out = engine.separatePrimary(preparedFor(backend));
        EXPECT_EQ(out.agreement, 0.75);
        EXPECT_EQ(out.pipelineStages.front(), "tta(1)");
        EXPECT_DOUBLE_EQ(out.candidates.at(Kind{"vocals"})[0].confidence, 0.875);
        ASSERT_EQ(out.diagnostics.size(), 2u);
        EXPECT_EQ(out.diagnostics[0], "tta agreement 0.750");
        EXPECT_TRUE(out.diagnostics[1].starts_with("multi-step")) << out.diagnostics[1];
        EXPECT_EQ(out.diagnostics[1].find("übersprungen"), std::string::npos) << out.diagnostics[1];
    }
    {
        // Several stems from a model that names none: no target.
        const auto backend = formulaBackend({Aug::identity}, 2);
        backend->editableManifest().outputStemKinds.clear();
        DudarEzeduEngine engine;
        engine.mode = DudarEzeduMode::multiStem;
        const auto out = engine.separatePrimary(preparedFor(backend));
        EXPECT_EQ(out.diagnostics.back(), "multi-step übersprungen (agreement 0.750)");
        EXPECT_EQ(out.pipelineStages, std::vector<std::string>{"tta(1)"});
        EXPECT_FALSE(out.stems.contains(Kind{"instrumental"}));
    }
    {
        const auto backend = formulaBackend({Aug::identity}, 0);
        backend->noVocals = true;
        DudarEzeduEngine engine;
        try {
            engine.separatePrimary(preparedFor(backend));
            ADD_FAILURE();
        } catch (const DudarEzeduError& e) {
            EXPECT_EQ(e.logDescription(), "inference failed: Modell lieferte keine Vocals");
        }
    }
    {
        const auto backend = formulaBackend({Aug::identity}, 0);
        std::stop_source stop;
        stop.request_stop();
        DudarEzeduEngine engine;
        engine.stop = stop.get_token();
        EXPECT_THROW(engine.separatePrimary(preparedFor(backend)), CancellationError);
    }
}

TEST(StemPrimarySeparation, TheMixtureLine) {
    DudarEzeduSourceFormat format{48000, 2, 96000, 24, false, 88200};
    const DudarEzeduAudioBuffer half{{std::vector<float>(10, 0.5f), std::vector<float>(10, 0.5f)}, 44100};
    EXPECT_EQ(DudarEzeduEngine::mixtureLine(format, half), "mixture: 2.00 s, 2 ch @ 48000 Hz, msq 2.500e-01");
    format.sampleRate = 0;
    EXPECT_EQ(DudarEzeduEngine::mixtureLine(format, {}), "mixture: 0.00 s, 2 ch @ 0 Hz, msq 0.000e+00");
}

}  // namespace
}  // namespace tarvello
