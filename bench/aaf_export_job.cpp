// An AAF export job of a prepared project of 500 clips on 8 tracks over 10
// mono 48 kHz sources: its admission (sources resolved and checked, plan
// built, payload and plan file written) and its run end to end (media copied,
// written, read back, compared with the plan and with what the import played,
// published), beside the writer alone on the same prepared plan as the peer;
// and the check of what the file plays alone on 32 tracks of 1,000 clips cut
// one against the next.
#include <benchmark/benchmark.h>

#include <random>

#include <nlohmann/json.hpp>

#include "Platform/Bundle/Bundle.h"
#include "Platform/Crypto/Digest.h"
#include "Platform/Defaults/Defaults.h"
#include "Platform/Files/FileOps.h"
#include "Platform/Files/ItemOps.h"
#include "Platform/Process/ChildRegistry.h"
#include "Tarvello/AAF/AAFExportJobPayload.h"
#include "Tarvello/AAF/ExportPlan/AAFExportMediaPreparation.h"
#include "Tarvello/AAF/ExportPlan/AAFExportPlanBuild.h"
#include "Tarvello/AAF/Import/AAFImportDiagnostics.h"
#include "Tarvello/AAF/Preparation/AAFPreparationEngine.h"
#include "Tarvello/AAF/Export/AAFExportComparison.h"
#include "Tarvello/AAF/Worker/AAFExportPipelineRun.h"
#include "Tarvello/AAF/Worker/AAFExportPlayback.h"
#include "Tarvello/AAF/Worker/AAFExportWorkerClient.h"
#include "Tarvello/Foundation/Output/AAFMediaVersion.h"
#include "Tarvello/Foundation/Workspace/TestIsolation.h"
#include "Tarvello/Jobs/OutputDelivery/AAFExportNaming.h"

namespace {

using namespace tarvello;
namespace fs = std::filesystem;

constexpr int kClips = 500;
constexpr int kTracks = 8;
constexpr int kSources = 10;
constexpr std::int64_t kSourceFrames = 48000LL * 30;

void writeMonoWav(const fs::path& path, std::int64_t frames, int seed) {
    std::string bytes(44 + frames * 2, '\0');
    auto put32 = [&](std::size_t at, std::uint32_t v) { for (int i = 0; i < 4; ++i) bytes[at + i] = char(v >> (8 * i)); };
    auto put16 = [&](std::size_t at, std::uint16_t v) { bytes[at] = char(v); bytes[at + 1] = char(v >> 8); };
    bytes.replace(0, 4, "RIFF");
    put32(4, static_cast<std::uint32_t>(36 + frames * 2));
    bytes.replace(8, 8, "WAVEfmt ");
    put32(16, 16);
    put16(20, 1);
    put16(22, 1);
    put32(24, 48000);
    put32(28, 96000);
    put16(32, 2);
    put16(34, 16);
    bytes.replace(36, 4, "data");
    put32(40, static_cast<std::uint32_t>(frames * 2));
    for (std::int64_t i = 0; i < frames; ++i) put16(44 + i * 2, static_cast<std::uint16_t>((i * (31 + seed)) % 20000 - 10000));
    writeNewFile(path, bytes, 0644);
}

struct Project {
    fs::path root = fs::temp_directory_path() / ("tarvello-bench-aafjob-" + makeUUIDString());
    AAFPreparedProjectStore store{root / "PreparedAAFProjects"};
    AAFPreparedProjectReference reference;
    AAFPreparedRenderPlan plan;

    // With `cut`, `clips` of 0.4-1.6 s follow one another on each of `tracks` tracks.
    explicit Project(int clips = kClips, int tracks = kTracks, bool cut = false) {
        const fs::path essences = root / "import";
        fs::create_directories(essences);
        AAFTimeline timeline;
        timeline.sourceAAF = "/projects/Bench.aaf";
        timeline.clock.editRate = AAFRational(25);
        timeline.clock.timecodeRate = AAFTimecodeRate::fps25();
        timeline.clock.timelineZero = AAFTimecodeAddress(1, 0, 0, 0, AAFTimecodeRate::fps25());
        std::map<fs::path, AAFMediaVersion> versions;
        for (int s = 0; s < kSources; ++s) {
            const fs::path file = essences / ("take" + std::to_string(s) + ".wav");
            writeMonoWav(file, kSourceFrames, s);
            AAFSourceEssence essence;
            essence.id = "e" + std::to_string(s);
            essence.fileURL = file;
            essence.embedded = true;
            essence.sampleRate = AAFRational(48000);
            timeline.essences.push_back(essence);
            versions.emplace(file, AAFMediaVersion::capture(file));
        }
        for (int t = 0; t < tracks; ++t) {
            AAFTrackState track;
            track.id = "t" + std::to_string(t);
            track.index = t + 1;
            timeline.tracks.push_back(track);
        }
        std::mt19937 random(77);
        std::vector<std::int64_t> ends(static_cast<std::size_t>(tracks), 0);
        for (int c = 0; c < clips; ++c) {
            AAFClipEvent event;
            event.id = "ev" + std::to_string(c);
            event.trackID = "t" + std::to_string(c % tracks);
            event.essenceID = "e" + std::to_string(c % kSources);
            if (cut) {
                auto& end = ends[static_cast<std::size_t>(c % tracks)];
                const std::int64_t frames = 10 + random() % 31;
                event.timelineStart = AAFRational(end, 25);
                event.duration = AAFRational(frames, 25);
                end += frames;
            } else {
                event.timelineStart = AAFRational(static_cast<std::int64_t>(c / tracks) * 12 * 25, 25);
                event.duration = AAFRational(8 * 25 + random() % 50, 25);
            }
            event.sourceStartSample = 48000LL * (random() % 15);
            // Cut clips are one category: a join the import heard unsoftened between two
            // categories goes to two tracks, and a reader softens it.
            event.semanticDecision =
                AAFSemanticDecision{c % 3 || cut ? AAFStemRole::voice : AAFStemRole::music, 0.9, "bench"};
            timeline.events.push_back(event);
        }
        plan = AAFPreparationEngine::prepare(timeline, {}, {}, {});
        reference = store.create(plan, AAFImportDiagnostics{}, versions, essences)->adopt();
    }
    ~Project() {
        std::error_code ec;
        fs::remove_all(root, ec);
    }

    AAFExportJobPayload admit() const {
        auto defaults = TarvelloTestEnvironment::defaults();
        const auto resolved = AAFExportMediaAccess::resolveSources(reference, store, {}, std::nullopt);
        const auto access = AAFExportMediaAccess::resolve(resolved, {});
        auto plan = AAFExportPlanBuilder::build(access, std::nullopt, AAFExportPlanBuilder::KategorienInBlenden::abbrechen,
                                                *defaults, OutputPlanner::aafExportNaming());
        return AAFExportJobPayload::create(plan.document, access, store, plan.report);
    }
};

Project& project() {
    static Project p;
    return p;
}

void BM_Admission(benchmark::State& state) {
    Project& p = project();
    for (auto _ : state) benchmark::DoNotOptimize(p.admit());
    state.SetItemsProcessed(state.iterations() * kClips);
}
BENCHMARK(BM_Admission)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_ExportRun(benchmark::State& state) {
    const bool checked = state.range(0) != 0;
    Project& p = project();
    const AAFExportDocument plan = p.admit().loadPlan(p.store);
    const AAFExportWorkerClient client;
    for (auto _ : state) {
        const fs::path out = p.root / ("out-" + makeUUIDString());
        fs::create_directories(out);
        AAFExportPipeline::Run run;
        run.document = plan;
        if (checked) run.played = std::make_shared<const AAFExportPlayback::Played>(AAFExportPlayback::Played{p.plan, {}});
        run.destination = out / "Bench - AAF.aaf";
        run.client = &client;
        run.maximumWorkerDuration = 600;
        run.maximumReadbackBytes = 64 << 20;
        run.registry = nullptr;
        benchmark::DoNotOptimize(AAFExportPipeline::run(run));
        state.PauseTiming();
        fs::remove_all(out);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * kClips);
}
// 1: with the check of what the file plays, 0: without.
BENCHMARK(BM_ExportRun)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->Iterations(3);

// The peer: the writer alone on the prepared plan, no copies, read-back or publication.
void BM_WriterAlone(benchmark::State& state) {
    Project& p = project();
    const AAFExportDocument plan = p.admit().loadPlan(p.store);
    const fs::path work = p.root / "writer-alone";
    fs::create_directories(work);
    const AAFExportDocument prepared = AAFExportMediaPreparation::prepare(plan, work);
    const std::string bytes = prepared.canonicalJSON();
    writeNewFile(work / "plan.json", bytes);
    const AAFExportWorkerClient client;
    for (auto _ : state) {
        AAFExportWorkerClient::Request request;
        request.planPath = (work / "plan.json").string();
        request.planSHA256 = sha256Hex(bytes);
        request.outputPath = (work / "output.aaf").string();
        benchmark::DoNotOptimize(client.write(request, work, 600, nullptr, {}));
        state.PauseTiming();
        fs::remove(work / "output.aaf");
        if (prepared.mediaFolder) fs::remove_all(work / *prepared.mediaFolder);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * kClips);
}
BENCHMARK(BM_WriterAlone)->Unit(benchmark::kMillisecond)->Iterations(3);

// What the written file of 32,000 cut clips plays against what the import played.
void BM_PlaybackCheck(benchmark::State& state) {
    static Project p(32000, 32, true);
    const AAFExportDocument plan = p.admit().loadPlan(p.store);
    const fs::path out = p.root / "check";
    fs::create_directories(out);
    const AAFExportWorkerClient client;
    AAFExportPipeline::Run run;
    run.document = plan;
    run.destination = out / "Bench - AAF.aaf";
    run.client = &client;
    run.maximumWorkerDuration = 1800;
    run.maximumReadbackBytes = 256 << 20;
    AAFExportPipeline::run(run);
    fs::create_directories(p.root / "readback");
    fs::create_directories(p.root / "media");
    const auto back = client.verifyExport(run.destination, p.root / "readback", 1800, 256 << 20, nullptr, {});
    const auto digests = AAFExportVerification::digestsByEssence(back.timeline, *back.embeddedMediaSHA256);
    const AAFExportDocument written = AAFExportMediaPreparation::prepare(plan, p.root / "media");
    const AAFExportPlayback::Played played{p.plan, {}};
    for (auto _ : state) {
        try {
            AAFExportPlayback::compare(played, written, back.timeline, digests);
        } catch (const std::exception& error) {
            state.SkipWithError(error.what());
            return;
        }
    }
    state.SetItemsProcessed(state.iterations() * 32000);
}
BENCHMARK(BM_PlaybackCheck)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
