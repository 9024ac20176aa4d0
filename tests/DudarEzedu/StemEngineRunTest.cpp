/*
 * Runs the separation engine from a WAV file on disk to stem files and checks that the stems add
 * back up to the source and that whatever a run borrowed is returned. A rig lends its model
 * manager, scheduler and counting gate to the engines it builds, so a test can read their counts
 * after a run has finished or thrown. Three tests go through run(); the two segmented ones stage a
 * backend and a preflight by hand and call runSegmented() with a chosen segment length. The rig
 * replaces the shared backend factory while it lives, so rigs must be destroyed in the reverse
 * order of their creation.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>

#include <unistd.h>
#include <random>

#include "Platform/Crypto/Digest.h"
#include "bench/WavHeader.h"
#include "Platform/Files/FileOps.h"
#include "Tarvello/DudarEzedu/DudarEzeduEngine.h"
#include "Tarvello/DudarEzedu/DudarEzeduError.h"
#include "Tarvello/DudarEzedu/DudarEzeduModelManager.h"
#include "Tarvello/DudarEzedu/DudarEzeduScheduler.h"
#include "Tarvello/DudarEzedu/DudarEzeduWorkspace.h"
#include "FormulaStemBackend.h"
#include "Media/DownmixFixtures.h"
#include "Platform/Localization/Localization.h"
#include "TinyRoFormer.h"
#include "support/NoteKeys.h"
#include "support/TempDir.h"

namespace tarvello {
namespace {

namespace fs = std::filesystem;
using Kind = DudarEzeduStemKind;
using P = DudarEzeduPhase;

// Counts what passes through it.
class CountingGate : public DudarEzeduInferenceGate {
public:
    // Ignores the stop token and never blocks, so a run can neither wait nor be cancelled here. A
    // run that cleans up after itself leaves both counts equal, also when it throws.
    void enter(std::stop_token) override { ++entered; }
    void leave() override { ++left; }
    int entered = 0, left = 0;
};

// The fixed seed makes the file identical on each run. The noise keeps the signal from being a
// pure tone, and with a tone of 0.3 and a deviation of 0.05 the samples stay far from full scale,
// so clipping cannot disturb the sum checks. It is stored as 24-bit integers, which is where the
// tolerance of 2.0 / 8388608 comes from.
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
    // Declaration order matters: the folders must exist before the manager is built from their
    // paths, and they are removed after it is gone.
    testing::TempDir dir;
    testing::TempDir weights, shipped;
    DudarEzeduModelManager manager{DudarEzeduModelManager::Folders{weights.path(), shipped.path()}};
    DudarEzeduScheduler scheduler{8};
    std::shared_ptr<CountingGate> gate = std::make_shared<CountingGate>();
    // Read while the members are initialised, which is before the constructor body installs the
    // test's factory. Moved into the body after the set() call, it would save the replacement and
    // the original would be lost.
    DudarEzeduModelManager::Factory saved = DudarEzeduModelManager::backendFactory().get();
    DudarEzeduModelManifest model = DudarEzeduModelManifest::vocalModel();
    std::vector<std::pair<P, double>> reports;
    // Taken by the progress callback while a run is under way. The tests read the reports without
    // it, so they must wait until the run has returned.
    std::mutex reportsMutex;

    RunRig() {
        model.modelID = "tiny-model";
        // Far below a real model's window, so that half a second of audio already spans several
        // chunks: 24000 frames at 48 kHz against 8192.
        model.inferenceProfile.chunkSamples = 8192;
        model.inferenceProfile.maxRefinementSteps = 0;
        const std::string bytes = testing::tinyRoFormerWeights();
        // Hashed from the same string that is written below, so manifest and installed file agree.
        // With the download URL cleared as well, the manifest offers no place to fetch weights
        // from.
        model.weightSHA256 = sha256Hex(bytes);
        model.downloadURL.reset();
        // The stream is a temporary, so it is flushed and closed at the end of this statement and
        // the weights are complete before a backend opens them.
        std::ofstream(weights / "tiny-model.safetensors", std::ios::binary) << bytes;
        // The factory is reached through a static call and therefore shared by all managers in the
        // process. The lambda captures nothing, so a copy of it cannot dangle once the rig is
        // gone.
        DudarEzeduModelManager::backendFactory().set(
            [](const DudarEzeduModelManifest& m, const std::optional<fs::path>& file) -> DudarEzeduModelManager::Backend {
                return std::make_shared<DudarEzeduMLXRoFormerBackend>(m, testing::tinyRoFormerConfiguration(), file,
                                                                      std::vector<Kind>{{"vocals"}});
            });
    }
    // Puts the original factory back even when a test left early through a failed ASSERT, so later
    // tests do not get the tiny network.
    ~RunRig() { DudarEzeduModelManager::backendFactory().set(saved); }

    // Builds an engine with a workspace and asset ID of its own but with the rig's gate, manager
    // and scheduler, so the counts add up over several engines. The engine keeps raw pointers and
    // callbacks into the rig and must not outlive it.
    DudarEzeduEngine engine(const fs::path& source) {
        DudarEzeduEngine e;
        e.sourceURL = source;
        e.assetID = makeUUIDString();
        e.workspace = std::make_shared<DudarEzeduWorkspace>(makeUUIDString(), makeUUIDString());
        e.gate = gate;
        e.models = &manager;
        e.scheduler = &scheduler;
        // Looks the model up when the engine asks, so later edits to the rig's model are seen.
        // Multi-stem mode gets no model, which the failure test uses to stop a run early.
        e.primaryFor = [this](DudarEzeduMode mode) -> std::optional<DudarEzeduModelManifest> {
            if (mode == DudarEzeduMode::vocalsAndInstrumental) return model;
            return std::nullopt;
        };
        // Fixed figures of 64 GiB installed and 32 GiB free make the memory decision independent
        // of the computer running the tests. The cast comes before the shift because 64 << 30 does
        // not fit an int.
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

// Returns the largest distance between the sum of the first two stems and the source, over all
// source channels and samples. It indexes the stems by the source's sizes, so they must have at
// least as many channels and frames. Anything a stem has beyond the source goes unnoticed, which
// is why lengths are checked separately where they matter.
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
    // The stream is a temporary that lives to the end of the full expression, so its buffer stays
    // valid while the string is filled. The hash covers the file's bytes, header included, and not
    // the decoded samples.
    EXPECT_EQ(result.provenance.originalSourceHash, sha256Hex(std::string(
                                                       std::istreambuf_iterator<char>(std::ifstream(source, std::ios::binary).rdbuf()), {})));
    // Two steps of 24-bit audio, about 2.4e-7: both stems are rounded on their own when written,
    // so their sum may miss the source by a little even if the split was exact.
    EXPECT_LE(worstSumError(source, result), 2.0 / 8388608);
    EXPECT_EQ(rig.gate->entered, 1);
    EXPECT_EQ(rig.gate->left, 1);
    EXPECT_EQ(rig.scheduler.reservedBytes(), 0);
    // No use is left open, yet the model is still resident on the next line: ending a use does not
    // unload it, and a following run can take it again without loading.
    EXPECT_EQ(rig.manager.useCount("tiny-model"), 0);
    EXPECT_TRUE(rig.manager.isResident("tiny-model"));
    EXPECT_EQ(rig.reports.front(), std::make_pair(P::preflight, 0.0));
    EXPECT_EQ(rig.reports.back(), std::make_pair(P::finalizing, 1.0));
    for (const auto& [phase, f] : rig.reports) EXPECT_NE(phase, P::acquiring) << "the weights were there";
    EXPECT_NE(std::find(rig.reports.begin(), rig.reports.end(), std::make_pair(P::preparing, 0.6)), rig.reports.end());
}

// Two failures at different depths share one rig. The first has no model for its mode; the second
// gets as far as the separation itself. The counts at the end cover both runs, so a single entry
// at the gate also shows that the first never reached it.
TEST(StemEngineRun, FailuresStillGiveBackTheGateReservationAndModel) {
    RunRig rig;
    const fs::path source = writeRunSource(rig.dir / "Mix.wav", 44100, 2, 0.2);
    {
        auto engine = rig.engine(source);
        engine.mode = DudarEzeduMode::multiStem;
        try {
            engine.run();
            // Reached when run() returns normally. Without it a run that wrongly succeeds would
            // pass the test unnoticed.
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
            // Makes the backend deliver a result without vocals, so the error arises while gate,
            // reservation and model are all held. Replacing the factory a second time is harmless
            // to the rig, whose destructor restores the one it saved at the start.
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

// A source the drop refuses (float words in the other byte order, a layout
// record past its box) ends the separation in the drop's words naming it,
// before any model is asked; the float file beside them is separated.
TEST(StemEngineRun, ASourceTheDropRefusesIsRefusedInItsWords) {
    // The language is set before the first error arises, since the test compares localized text
    // and must not depend on the system's language.
    setLanguageOverride("en");
    RunRig rig;
    const auto sources = testing::writeRefusedSources(rig.dir.path());
    for (const auto& [source, key] : sources.refused) {
        SCOPED_TRACE(source.filename().string());
        try {
            rig.engine(source).run();
            ADD_FAILURE() << "separated";
        } catch (const DudarEzeduError& e) {
            EXPECT_EQ(e.errorCase(), DudarEzeduError::Case::unsupportedFormat);
            EXPECT_TRUE(testing::isTextOf(e.localizedDescription(), key)) << e.localizedDescription();
            EXPECT_NE(e.localizedDescription().find(source.filename().string()), std::string::npos);
        }
    }
    // Not one of the refused sources got as far as the gate, so refusal costs no inference slot
    // and no memory reservation.
    EXPECT_EQ(rig.gate->entered, 0);
    EXPECT_EQ(rig.scheduler.reservedBytes(), 0);
    // The same rig then separates the good file, which shows that the refusals came from the
    // sources and not from a broken setup.
    const auto result = rig.engine(rig.dir / "float.wav").run();
    EXPECT_EQ(result.stems.size(), 2u);
    setLanguageOverride("");
}

// Calls runSegmented() directly, so that segment lengths can be picked that a real memory plan
// would not choose for such short files. The three cases cover joins between windows, a single
// window without any join, and a request shorter than one hop.
TEST(StemEngineRun, SegmentsAreBlendedAndStreamedAndStillAddUp) {
    struct Case {
        const char* what;
        std::int64_t channels;
        double seconds;
        std::int64_t segmentFrames;
        // Says only whether more than one segment is expected; the exact number is worked out
        // below from the backend's hop.
        int segments;
    };
    for (const auto& c : std::vector<Case>{{"stereo in several windows", 2, 0.6, 9000, 4},
                                           {"mono in one window", 1, 0.1, 9000, 1},
                                           {"a segment under a hop is one hop", 2, 0.3, 100, 7}}) {
        // A fresh rig for each case, so the progress reports start empty and the check that
        // progress never falls does not see the previous case.
        RunRig rig;
        const fs::path source = writeRunSource(rig.dir / "Long.wav", 44100, c.channels, c.seconds);
        auto engine = rig.engine(source);
        auto backend = std::make_shared<testing::FormulaStemBackend>(4096, std::vector<DudarEzeduAugmentation>{
                                                                                DudarEzeduAugmentation::identity});
        backend->copyFirstChannel = false;
        backend->editableManifest().modelID = "formula";
        DudarEzeduEngine::Staged staged;
        // Taken after the ID was edited, so that the staged manifest carries the new ID as well.
        // The preflight fields below are filled from the loaded file because no preflight runs
        // here.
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
        // The request is rounded down to whole hops but never below one. If the hop were 2048,
        // 9000 would become 8192 and 26460 frames would need (26460 + 8191) / 8192 = 4 segments. A
        // request of 100 gives zero hops and is raised to 2048, so 13230 frames need 7.
        const std::int64_t length = std::max(hop * (c.segmentFrames / hop), hop);
        const int expected = static_cast<int>((format.frameCount + length - 1) / length);
        EXPECT_EQ(expected > 1, c.segments > 1) << c.what;
        const std::string plan = "memory plan: segmented, " + std::to_string(expected) + " segments";
        EXPECT_NE(std::find_if(result.diagnostics.begin(), result.diagnostics.end(),
                               [&](const std::string& l) { return l.starts_with(plan); }),
                  result.diagnostics.end())
            << c.what;
        // The line numbered n of n shows that the loop got to its last segment and did not merely
        // plan it.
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
        // One sample in 37 on the first channel is enough here, since the sum check above already
        // went through them all. That check alone would not notice a fade at a join, because the
        // instrumental could make up for it; this one compares the vocals by themselves.
        for (std::size_t i = 0; i < original.channels[0].size(); i += 37)
            ASSERT_NEAR(vocals.channels[0][i], original.channels[0][i], 1e-5) << c.what << " at " << i;
        // Progress must run once from 0 to 1 over all segments and not start again with each. The
        // slack of 1e-12 allows for rounding. If no separating report came at all, previous would
        // stay 0 and the last check would fail.
        double previous = 0;
        for (const auto& [phase, f] : rig.reports)
            if (phase == P::separating) {
                EXPECT_GE(f, previous - 1e-12) << c.what;
                previous = f;
            }
        EXPECT_NEAR(previous, 1.0, 1e-9) << c.what;
    }

    // Multi-stem mode with an empty stage and a file that was never written. Just the type of the
    // error is checked, not its reason.
    RunRig rig;
    auto engine = rig.engine(rig.dir / "none.wav");
    engine.mode = DudarEzeduMode::multiStem;
    EXPECT_THROW(engine.runSegmented({}, 1000), DudarEzeduError);
}

// A WAV header of 16-bit mono at 44100 Hz claiming `frames`, the data a hole
// in the file: a long source that takes no disk.
fs::path writeSparseSource(const fs::path& file, std::uint32_t frames) {
    // Widened before doubling, as a 32-bit product would wrap from 2^31 frames on. Mono at 16 bits
    // takes two bytes a frame.
    const std::uint64_t data = std::uint64_t(frames) * 2;
    {
        // The inner scope closes the stream, so the header is written out before truncate() sets
        // the length by path.
        std::ofstream out(file, std::ios::binary);
        bench::writePCMWavHeader(out, 1, 44100, 16, data);
    }
    // Growing a file this way makes the added range read as zeros. For twenty minutes that is 44
    // header bytes plus 105840000 bytes of silence.
    EXPECT_EQ(::truncate(file.c_str(), static_cast<off_t>(44 + data)), 0);
    return file;
}

// The long file is only put through preflight, to check the memory plan; it is never separated. A
// one-second file then takes the segmented path with the real network.
TEST(StemEngineRun, TwentyMinutesUnderAThreeGiBBudgetGoSegmentedAndStillAddUp) {
    using namespace DudarEzeduCapacity;
    RunRig rig;
    // The tiny network's own size; the machine leaves 3 GiB: 6 GiB, availability unknown.
    rig.model.approximateResidentBytes = 10000000;
    rig.model.approximateInferenceWorkingSetBytes = 50000000;
    DudarEzeduValidator::MachineFacts machine;
    machine.physicalMemory = 6 * gib;
    machine.availableKnown = true;
    machine.pressure = SystemPressure::nominal;
    // One TiB of disk, so that a lack of space cannot be what decides the result.
    machine.diskAvailable = std::int64_t(1) << 40;
    // The bounds below are written as 3 * gib, so there is no point in going on if the budget is
    // another figure.
    ASSERT_EQ(memoryBudget(*machine.physicalMemory, std::nullopt, SystemPressure::nominal), 3 * gib);

    const std::uint32_t twentyMinutes = 44100 * 1200;
    const fs::path longSource = writeSparseSource(rig.dir / "Twenty.wav", twentyMinutes);
    const DudarEzeduWorkspace workspace(makeUUIDString(), makeUUIDString());
    const auto report = DudarEzeduValidator::preflight(longSource, DudarEzeduMode::vocalsAndInstrumental, 2, workspace,
                                                       rig.model, 0, {}, machine);
    EXPECT_EQ(report.sourceFrames, twentyMinutes);
    EXPECT_GT(estimatedPeakBytes(rig.model, twentyMinutes, 2), 3 * gib) << "whole, it would not fit";
    // The largest segment from 20 min down in 30 s steps whose window, with the
    // margin, stays under the budget: 12.5 min, so two segments.
    ASSERT_TRUE(std::holds_alternative<Segmented>(report.memoryPlan));
    const std::int64_t segment = std::get<Segmented>(report.memoryPlan).segmentFrames;
    // 25 steps of 30 s at 44100 Hz, that is 750 s. The 52920000 frames of the source make 1.6 such
    // segments, hence two.
    EXPECT_EQ(segment, 33075000);
    // The memory estimate has to count the window, which is two chunks longer than the segment:
    // 33075000 + 2 * 8192 = 33091384 frames. The two checks that follow enclose the choice: this
    // window fits, and one step more does not.
    const std::int64_t window = segment + 2 * rig.model.inferenceProfile.chunkSamples;
    EXPECT_LE(estimatedPeakBytes(rig.model, window, 2) + safetyMarginBytes, 3 * gib);
    EXPECT_GT(estimatedPeakBytes(rig.model, window + segmentStepFrames, 2) + safetyMarginBytes, 3 * gib)
        << "not the largest that fits";
    EXPECT_EQ(report.plannedBufferBytes, window * 80);

    // The same path on a short mix with the real network: windows streamed to
    // disk that still add up to the source.
    const fs::path source = writeRunSource(rig.dir / "Short.wav", 44100, 2, 1.0);
    auto engine = rig.engine(source);
    DudarEzeduEngine::Staged staged;
    staged.primaryManifest = rig.model;
    // Taken from the manager by hand, so giving it back after runSegmented() is up to the test as
    // well.
    staged.backend = rig.manager.backend(rig.model, false);
    staged.preflight = DudarEzeduValidator::preflight(source, DudarEzeduMode::vocalsAndInstrumental, 2, *engine.workspace,
                                                      rig.model, 0, {}, machine);
    const std::int64_t hop = rig.model.inferenceProfile.hopSamples();
    // Rounds up as in the test before, but without the lower bound of one hop: a hop above 12000
    // would divide by zero here. More than two segments are demanded so that at least one has
    // neighbours on both sides.
    const std::int64_t segments = (44100 + hop * (12000 / hop) - 1) / (hop * (12000 / hop));
    ASSERT_GT(segments, 2);
    const auto result = engine.runSegmented(staged, 12000);
    rig.manager.release(rig.model.modelID);
    ASSERT_EQ(result.stems.size(), 2u);
    EXPECT_NE(std::find_if(result.diagnostics.begin(), result.diagnostics.end(),
                           [&](const std::string& l) {
                               return l.starts_with("memory plan: segmented, " + std::to_string(segments) + " segments");
                           }),
              result.diagnostics.end());
    // Channels and lengths come first, because the sum check indexes the stems by the source's
    // sizes.
    for (const auto& stem : result.stems) {
        const auto probe = DudarEzeduAudioBuffer::read(stem.url, 0, 1 << 30);
        EXPECT_EQ(probe.channels.size(), 2u);
        EXPECT_EQ(probe.frameCount(), 44100);
    }
    EXPECT_LE(worstSumError(source, result), 2.0 / 8388608);
    const auto vocals = DudarEzeduAudioBuffer::read(result.stems[1].url, 0, 1 << 30);
    // Silent vocals beside an instrumental equal to the source would satisfy the sum check
    // perfectly, so the vocals must be shown to hold some signal.
    double energy = 0;
    for (const float v : vocals.channels[0]) energy += double(v) * v;
    EXPECT_GT(energy, 0) << "the network's vocals, not silence";
}

}  // namespace
}  // namespace tarvello
