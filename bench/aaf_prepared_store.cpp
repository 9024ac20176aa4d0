// Creating a prepared AAF project from 500 embedded essences (2,000 MiB) —
// every source checked against its version, copied exclusively and digested
// on the way — against `cp -r` of the same files, which only copies.
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <unistd.h>

#include "BenchSupport.h"
#include "Tarvello/AAF/AAFPreparedProjectStore.h"
#include "Tarvello/AAF/Import/AAFImportDiagnostics.h"
#include "Tarvello/AAF/Preparation/AAFPreparationEngine.h"
#include "Tarvello/Foundation/Output/AAFMediaVersion.h"

namespace tarvello {
namespace {

namespace fs = std::filesystem;

constexpr int essenceCount = 500;
// Header and samples together come to exactly this size, so the 500 files hold 2,097,152,000
// bytes.
constexpr std::uint32_t essenceBytes = 4u << 20;

// A 16-bit mono WAV of about 4 MiB with varying content.
void writeBenchWav(const fs::path& path, int seed) {
    // Taking off the 44 header bytes leaves 4,194,260 bytes of samples. The RIFF size written
    // below is 36 more than that: the file length less the 8 bytes of the RIFF tag and the size
    // itself.
    const std::uint32_t data = essenceBytes - 44;
    std::ofstream out(path, std::ios::binary);
    // Both helpers write the machine's own byte order, and WAV stores the low byte first, so the
    // header relies on a little-endian host.
    auto u32 = [&](std::uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
    auto u16 = [&](std::uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
    out.write("RIFF", 4);
    u32(36 + data);
    out.write("WAVEfmt ", 8);
    u32(16);
    u16(1);
    u16(1);
    u32(48000);
    u32(96000);
    u16(2);
    u16(16);
    out.write("data", 4);
    u32(data);
    std::vector<std::int16_t> block(65536);
    // The first sample is seed * 7, at most 3,493 for seed 499, so no two essences have the same
    // content. The mask keeps samples within 0 to 32767.
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<std::int16_t>((i * 31 + seed * 7) & 0x7fff);
    for (std::uint32_t written = 0; written < data;) {
        // A block is 131,072 bytes: 31 go out whole and the last write is cut to 131,028.
        const std::uint32_t n = std::min<std::uint32_t>(data - written, block.size() * 2);
        out.write(reinterpret_cast<const char*>(block.data()), n);
        written += n;
    }
}

struct StoreBenchFixture {
    fs::path dir = fs::temp_directory_path() / ("tarvello-bench-store-" + std::to_string(::getpid()));
    // Built from dir, so it must stay declared after it.
    fs::path essences = dir / "essences";
    AAFPreparedRenderPlan plan;
    std::map<fs::path, AAFMediaVersion> versions;

    StoreBenchFixture() {
        fs::create_directories(essences);
        AAFTimeline timeline;
        timeline.sourceAAF = dir / "reel.aaf";
        AAFTrackState track;
        track.id = "t";
        timeline.tracks.push_back(track);
        for (int i = 0; i < essenceCount; ++i) {
            const fs::path file = essences / ("essence-" + std::to_string(i) + ".wav");
            writeBenchWav(file, i);
            AAFSourceEssence essence;
            essence.id = "s" + std::to_string(i);
            essence.fileURL = file;
            essence.embedded = true;
            timeline.essences.push_back(essence);
            AAFClipEvent event;
            event.id = "e" + std::to_string(i);
            event.trackID = "t";
            event.essenceID = essence.id;
            // Clips start 30 apart and last 20, so they never overlap on the single track: the
            // second covers 30 to 50.
            event.timelineStart = AAFRational(i * 30);
            event.duration = AAFRational(20);
            event.semanticDecision = AAFSemanticDecision{AAFStemRole::voice, 1, "bench"};
            timeline.events.push_back(event);
            // The writer has closed the file by now, so the version is captured from finished
            // content.
            versions.emplace(file, AAFMediaVersion::capture(file));
        }
        plan = AAFPreparationEngine::prepare(timeline, {}, {}, {});
    }
    ~StoreBenchFixture() {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
};

StoreBenchFixture& storeBenchFixture() {
    // Built on the first call, which both benchmarks make before their timed loops, and destroyed
    // at normal exit, which deletes the folder.
    static StoreBenchFixture made;
    return made;
}

void BM_PreparedProjectCreate(benchmark::State& state) {
    auto& f = storeBenchFixture();
    const AAFPreparedProjectStore store(f.dir / "PreparedAAFProjects");
    for (auto _ : state) {
        auto pending = store.create(f.plan, AAFImportDiagnostics{}, f.versions, f.essences);
        state.PauseTiming();
        const auto reference = pending->adopt();
        // Adopting, releasing and removing the project happen off the clock, and the sync writes
        // out pending data so that it does not weigh on the next round.
        if (auto released = store.release(reference)) AAFPreparedProjectStore::removeReleased(*released, reference);
        ::sync();
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * essenceCount * essenceBytes);
}

void BM_CpRecursive(benchmark::State& state) {
    auto& f = storeBenchFixture();
    const fs::path target = f.dir / "copy";
    for (auto _ : state) {
        // The target must not exist yet: cp -r would otherwise copy into it, as copy/essences.
        // Hence the removal after each round.
        if (!bench::runProgram({"/bin/cp", "-r", f.essences.string(), target.string()}))
            state.SkipWithError("cp failed");
        state.PauseTiming();
        fs::remove_all(target);
        ::sync();
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * essenceCount * essenceBytes);
}

// Real time is needed for a fair pairing, because cp works in a child process whose CPU time is
// not this one's.
BENCHMARK(BM_PreparedProjectCreate)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_CpRecursive)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
}  // namespace tarvello

BENCHMARK_MAIN();
