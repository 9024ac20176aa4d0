#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <random>

#include "Platform/Crypto/Digest.h"
#include "Platform/Files/FileOps.h"
#include "Tarvello/DudarEzedu/DudarEzeduEngine.h"
#include "Tarvello/DudarEzedu/DudarEzeduError.h"
#include "Tarvello/DudarEzedu/DudarEzeduModelManager.h"
#include "Tarvello/DudarEzedu/DudarEzeduScheduler.h"
#include "Tarvello/DudarEzedu/DudarEzeduWorkspace.h"
#include "FormulaStemBackend.h"
#include "TinyRoFormer.h"
#include "support/TempDir.h"

namespace tarvello {
namespace {

namespace fs = std::filesystem;
using Kind = DudarEzeduStemKind;
using P = DudarEzeduPhase;

// Counts what passes through it.
class CountingGate : public DudarEzeduInferenceGate {
public:
    void enter(std::stop_token) override { ++entered; }
    void leave() override { ++left; }
    int entered = 0, left = 0;
};

fs::path writeRunSource(const fs::path& file, double rate, std::int64_t channels, double seconds) {
    std::mt19937 random(9);
    std::normal_distribution<float> noise(0, 0.05f);
    const auto frames = static_cast<std::int64_t>(rate * seconds);
    auto b = DudarEzeduAudioBuffer::zeros(channels, frames, rate);
    for (auto& c : b.channels)
        for (std::size_t i = 0; i < c.size(); ++i) c[i] = 0.3f * static_cast<float>(std::sin(2 * M_PI * 330 * i / rate)) + noise(random);
    b.write(file, rate, 24, false);
    return file;
}

// The real network with installed weights, a manager, a scheduler and a gate of the test's own.
struct RunRig {
    testing::TempDir dir;
    testing::TempDir weights, shipped;
    DudarEzeduModelManager manager{DudarEzeduModelManager::Folders{weights.path(), shipped.path()}};
    DudarEzeduScheduler scheduler{8};
    std::shared_ptr<CountingGate> gate = std::make_shared<CountingGate>();
    DudarEzeduModelManager::Factory saved = DudarEzeduModelManager::backendFactory().get();
    DudarEzeduModelManifest model = DudarEzeduModelManifest::vocalModel();
    std::vector<std::pair<P, double>> reports;
    std::mutex reportsMutex;

    RunRig() {
        model.modelID = "tiny-model";
        model.inferenceProfile.chunkSamples = 8192;
        model.inferenceProfile.maxRefinementSteps = 0;
        const std::string bytes = testing::tinyRoFormerWeights();
        model.weightSHA256 = sha256Hex(bytes);
        model.downloadURL.reset();
        std::ofstream(weights / "tiny-model.safetensors", std::ios::binary) << bytes;
        DudarEzeduModelManager::backendFactory().set(
            [](const DudarEzeduModelManifest& m, const std::optional<fs::path>& file) -> DudarEzeduModelManager::Backend {
                return std::make_shared<DudarEzeduMLXRoFormerBackend>(m, testing::tinyRoFormerConfiguration(), file,
                                                                      std::vector<Kind>{{"vocals"}});
            });
    }
    ~RunRig() { DudarEzeduModelManager::backendFactory().set(saved); }

    DudarEzeduEngine engine(const fs::path& source) {
        DudarEzeduEngine e;
        e.sourceURL = source;
        e.assetID = makeUUIDString();
        e.workspace = std::make_shared<DudarEzeduWorkspace>(makeUUIDString(), makeUUIDString());
        e.gate = gate;
        e.models = &manager;
        e.scheduler = &scheduler;
        e.primaryFor = [this](DudarEzeduMode mode) -> std::optional<DudarEzeduModelManifest> {
            if (mode == DudarEzeduMode::vocalsAndInstrumental) return model;
            return std::nullopt;
        };
        e.machine.physicalMemory = std::int64_t(64) << 30;
        e.machine.availableMemory = std::int64_t(32) << 30;
        e.machine.availableKnown = true;
        e.machine.pressure = SystemPressure::nominal;
        e.progress = [this](P phase, double f) {
            std::lock_guard lock(reportsMutex);
            reports.emplace_back(phase, f);
        };
        return e;
    }
};

double worstSumError(const fs::path& source, const DudarEzeduJobResult& result) {
    const auto original = DudarEzeduAudioBuffer::read(source, 0, 1 << 30);
    const auto a = DudarEzeduAudioBuffer::read(result.stems[0].url, 0, 1 << 30);
    const auto b = DudarEzeduAudioBuffer::read(result.stems[1].url, 0, 1 << 30);
    double worst = 0;
    for (std::size_t c = 0; c < original.channels.size(); ++c)
        for (std::size_t i = 0; i < original.channels[c].size(); ++i)
            worst = std::max(worst, double(std::abs(a.channels[c][i] + b.channels[c][i] - original.channels[c][i])));
    return worst;
}

TEST(StemEngineRun, InMemoryFromSourceToStemsThenEverythingIsGivenBack) {
    RunRig rig;
    const fs::path source = writeRunSource(rig.dir / "Mix.wav", 48000, 2, 0.5);
    const auto engine = rig.engine(source);
    const auto result = engine.run();

    ASSERT_EQ(result.stems.size(), 2u);
    EXPECT_EQ(result.stems[0].url.filename(), "Mix - instrumental.wav");
    EXPECT_EQ(result.stems[1].url.filename(), "Mix - vocals.wav");
    EXPECT_EQ(result.mainTrackKind, Kind{"instrumental"});
    EXPECT_EQ(result.provenance.originalSourceHash, sha256Hex(std::string(
                                                       std::istreambuf_iterator<char>(std::ifstream(source, std::ios::binary).rdbuf()), {})));
    EXPECT_LE(worstSumError(source, result), 2.0 / 8388608);
    EXPECT_EQ(rig.gate->entered, 1);
    EXPECT_EQ(rig.gate->left, 1);
    EXPECT_EQ(rig.scheduler.reservedBytes(), 0);
    EXPECT_EQ(rig.manager.useCount("tiny-model"), 0);
    EXPECT_TRUE(rig.manager.isResident("tiny-model"));
    EXPECT_EQ(rig.reports.front(), std::make_pair(P::preflight, 0.0));
    EXPECT_EQ(rig.reports.back(), std::make_pair(P::finalizing, 1.0));
    for (const auto& [phase, f] : rig.reports) EXPECT_NE(phase, P::acquiring) << "the weights were there";
    EXPECT_NE(std::find(rig.reports.begin(), rig.reports.end(), std::make_pair(P::preparing, 0.6)), rig.reports.end());
}

TEST(StemEngineRun, FailuresStillGiveBackTheGateReservationAndModel) {
    RunRig rig;
    const fs::path source = writeRunSource(rig.dir / "Mix.wav", 44100, 2, 0.2);
    {
        auto engine = rig.engine(source);
        engine.mode = DudarEzeduMode::multiStem;
        try {
            engine.run();
            ADD_FAILURE();
        } catch (const DudarEzeduError& e) {
            EXPECT_EQ(e.logDescription(), "model unavailable: kein Primärmodell für multiStem");
        }
    }
    // A model without vocals fails the separation after the gate was entered.
    DudarEzeduModelManager::backendFactory().set(
        [](const DudarEzeduModelManifest& m, const std::optional<fs::path>&) -> DudarEzeduModelManager::Backend {
            auto b = std::make_shared<testing::FormulaStemBackend>(m.inferenceProfile.chunkSamples,
                                                                   std::vector<DudarEzeduAugmentation>{});
            b->noVocals = true;
            return b;
        });
    const auto engine = rig.engine(source);
    try {
        engine.run();
        ADD_FAILURE();
    } catch (const DudarEzeduError& e) {
        EXPECT_EQ(e.logDescription(), "inference failed: Modell lieferte keine Vocals");
    }
    EXPECT_EQ(rig.gate->entered, 1);
    EXPECT_EQ(rig.gate->left, 1);
    EXPECT_EQ(rig.scheduler.reservedBytes(), 0);
    EXPECT_EQ(rig.manager.useCount("tiny-model"), 0);
}

TEST(StemEngineRun, SegmentsAreBlendedAndStreamedAndStillAddUp) {
    struct Case {
        const char* what;
        std::int64_t channels;
        double seconds;
        std::int64_t segmentFrames;
        int segments;
    };
    for (const auto& c : std::vector<Case>{{"stereo in several windows", 2, 0.6, 9000, 4},
                                           {"mono in one window", 1, 0.1, 9000, 1},
                                           {"a segment under a hop is one hop", 2, 0.3, 100, 7}}) {
        RunRig rig;
        const fs::path source = writeRunSource(rig.dir / "Long.wav", 44100, c.channels, c.seconds);
        auto engine = rig.engine(source);
        auto backend = std::make_shared<testing::FormulaStemBackend>(4096, std::vector<DudarEzeduAugmentation>{
                                                                                DudarEzeduAugmentation::identity});
        backend->copyFirstChannel = false;
        backend->editableManifest().modelID = "formula";
        DudarEzeduEngine::Staged staged;
        staged.primaryManifest = backend->manifest();
        staged.backend = backend;
        const auto [mixture, format] = DudarEzeduAudioBuffer::loadSource(source);
        staged.preflight.sourceFrames = format.frameCount;
        staged.preflight.sourceChannels = format.channelCount;
        staged.preflight.sourceSampleRate = format.sampleRate;
        staged.preflight.sourceHash = "hash";
        const auto result = engine.runSegmented(staged, c.segmentFrames);

        ASSERT_EQ(result.stems.size(), 2u) << c.what;
        EXPECT_EQ(result.stems[0].kind, Kind{"instrumental"});
        EXPECT_EQ(result.stems[1].url.filename(), "Long - vocals.wav");
        EXPECT_EQ(result.diagnostics.back(), "main track: instrumental");
        const std::int64_t hop = backend->manifest().inferenceProfile.hopSamples();
        const std::int64_t length = std::max(hop * (c.segmentFrames / hop), hop);
        const int expected = static_cast<int>((format.frameCount + length - 1) / length);
        EXPECT_EQ(expected > 1, c.segments > 1) << c.what;
        const std::string plan = "memory plan: segmented, " + std::to_string(expected) + " segments";
        EXPECT_NE(std::find_if(result.diagnostics.begin(), result.diagnostics.end(),
                               [&](const std::string& l) { return l.starts_with(plan); }),
                  result.diagnostics.end())
            << c.what;
        const std::string last = "[" + std::to_string(expected) + "/" + std::to_string(expected) + "] ";
        EXPECT_NE(std::find_if(result.diagnostics.begin(), result.diagnostics.end(),
                               [&](const std::string& l) { return l.starts_with(last); }),
                  result.diagnostics.end())
            << c.what;
        const auto vocals = DudarEzeduAudioBuffer::read(result.stems[1].url, 0, 1 << 30);
        ASSERT_EQ(static_cast<std::int64_t>(vocals.channels.size()), c.channels) << c.what;
        EXPECT_EQ(vocals.frameCount(), format.frameCount) << c.what;
        EXPECT_LE(worstSumError(source, result), 2.0 / 8388608) << c.what;
        // The formula's vocals are the mixture: blended windows give it back.
        const auto original = DudarEzeduAudioBuffer::read(source, 0, 1 << 30);
        for (std::size_t i = 0; i < original.channels[0].size(); i += 37)
            ASSERT_NEAR(vocals.channels[0][i], original.channels[0][i], 1e-5) << c.what << " at " << i;
        double previous = 0;
        for (const auto& [phase, f] : rig.reports)
            if (phase == P::separating) {
                EXPECT_GE(f, previous - 1e-12) << c.what;
                previous = f;
            }
        EXPECT_NEAR(previous, 1.0, 1e-9) << c.what;
    }

    RunRig rig;
    auto engine = rig.engine(rig.dir / "none.wav");
    engine.mode = DudarEzeduMode::multiStem;
    EXPECT_THROW(engine.runSegmented({}, 1000), DudarEzeduError);
}

}  // namespace
}  // namespace tarvello
