// The AAF reader inspecting a 500-clip composition over 2 GB of embedded
// essence (ten 200 MiB streams), run as its tool, against python3-olefile
// listing the same file's streams and sizes. Inspect never reads the
// essence, so both should cost about the directory walk. And the reader alone
// on N one-unit clips that play into one long sub-composition of N clips:
// finding each clip's place in it should not grow with N squared; and N
// scope references to one slot of N clips, beside the N clips plain. The reader
// as the program runs it on dissolves inside dissolves 8 to 20 levels deep, and
// on 10,000 clips under level lines of 100 points: its time and its peak memory. And
// deep and much-referenced nests beside the previous build's reader and pyaaf2.
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>
#include <sys/resource.h>
#include <unistd.h>

#include "AAFTool/AAFBuilder.h"
#include "OutsideTools/AAFStore/AAFReader.h"
#include "BenchSupport.h"
#include "ToolBenchFolder.h"
#include "Platform/Bundle/Bundle.h"
#include "Tarvello/AAF/Worker/AAFExportWorkerClient.h"

namespace tarvello {
namespace {

namespace fs = std::filesystem;
using testing::AAFBuilder;

struct InspectFixture {
    bench::ToolBenchFolder folder{"aaf"};
    fs::path input = folder.dir / "reel.aaf";

    InspectFixture() {
        AAFBuilder aaf;
        std::vector<AAFBuilder::Seg> clips;
        for (int f = 0; f < 10; ++f) {
            const auto file = AAFBuilder::mobID(static_cast<std::uint8_t>(100 + f));
            const auto master = AAFBuilder::mobID(static_cast<std::uint8_t>(50 + f));
            aaf.addFileMob({file, "Take " + std::to_string(f), AAFBuilder::Media::wave, 48000, 2, 24, {}, 200u << 20, {}, {}, {}});
            aaf.addMasterMob(master, "Take " + std::to_string(f), file);
            for (int c = 0; c < 50; ++c) clips.push_back(AAFBuilder::clip(master, 25, c * 25));
        }
        aaf.addComposition(AAFBuilder::mobID(1), "Reel", {{"Dialog", {25, 1}, AAFBuilder::sequence(clips), 1}});
        aaf.write(input);
    }
};

InspectFixture& inspectFixture() {
    static InspectFixture made;
    return made;
}

void BM_AAFInspect(benchmark::State& state) {
    auto& f = inspectFixture();
    AAFExportWorkerClient::Execution run;
    run.tool = Bundle::toolPath("tarvello-aaf");
    AAFWorkerProtocol::Request request;
    request.aafPath = f.input.string();
    request.workDirectory = f.folder.work.string();
    run.request = nlohmann::json(request).dump();
    run.workDirectory = f.folder.work;
    run.maximumDuration = 600;
    run.maximumResultBytes = 67108864;
    run.format = AAFExportWorkerClient::WireFormat::nativeImport;
    run.defaults = f.folder.defaults;
    for (auto _ : state) {
        auto result = AAFExportWorkerClient::execute(run);
        if (result.status != 0) state.SkipWithError(result.diagnostics.c_str());
        benchmark::DoNotOptimize(result.data.size());
    }
}

void BM_OlefileList(benchmark::State& state) {
    auto& f = inspectFixture();
    const std::vector<std::string> command{
        "/usr/bin/python3", "-c",
        "import olefile,sys; o=olefile.OleFileIO(sys.argv[1]); print(sum(o.get_size(p) for p in o.listdir()))",
        f.input.string()};
    for (auto _ : state) {
        if (!bench::runProgram(command, {"", "/dev/null", ""})) state.SkipWithError("olefile failed");
    }
}

void BM_AAFNestedClips(benchmark::State& state) {
    const int clips = static_cast<int>(state.range(0));
    bench::ToolBenchFolder folder{"aaf-nested"};
    const fs::path input = folder.dir / "nested.aaf";
    {
        AAFBuilder aaf;
        const auto file = AAFBuilder::mobID(100), master = AAFBuilder::mobID(50), sub = AAFBuilder::mobID(2);
        aaf.addFileMob({file, "Take", AAFBuilder::Media::wave, 48000, 1, 24, {}, {}, "file:///Gone/take.wav", {}, {}});
        aaf.addMasterMob(master, "Take", file);
        std::vector<AAFBuilder::Seg> inner, outer;
        for (int c = 0; c < clips; ++c) {
            inner.push_back(AAFBuilder::clip(master, 1, c));
            outer.push_back(AAFBuilder::clip(sub, 1, c));
        }
        aaf.addComposition(AAFBuilder::mobID(1), "Reel", {{"Dialog", {25, 1}, AAFBuilder::sequence(outer), 1}});
        aaf.addComposition(sub, "Sub", {{"Dialog", {25, 1}, AAFBuilder::sequence(inner), 1}});
        aaf.write(input);
    }
    AAFWorkerProtocol::Request request;
    request.aafPath = input.string();
    request.workDirectory = folder.work.string();
    for (auto _ : state) benchmark::DoNotOptimize(AAFReader::process(request).timeline.events.size());
}

// A nested scope whose first slot holds N one-unit clips and whose last plays
// them through N references of one unit each; beside it, a track of the N clips
// plain. The references should cost what the plain clips cost, not N squared.
void BM_AAFScopeReferences(benchmark::State& state) {
    const int clips = static_cast<int>(state.range(0));
    const bool referenced = state.range(1) != 0;
    bench::ToolBenchFolder folder{"aaf-scoped"};
    const fs::path input = folder.dir / "scoped.aaf";
    {
        AAFBuilder aaf;
        const auto file = AAFBuilder::mobID(100), master = AAFBuilder::mobID(50);
        aaf.addFileMob({file, "Take", AAFBuilder::Media::wave, 48000, 1, 24, {}, {}, "file:///Gone/take.wav", {}, {}});
        aaf.addMasterMob(master, "Take", file);
        std::vector<AAFBuilder::Seg> slot, references;
        for (int c = 0; c < clips; ++c) {
            slot.push_back(AAFBuilder::clip(master, 1, c));
            references.push_back(AAFBuilder::reference(1, 0, 1));
        }
        const auto segment = referenced ? AAFBuilder::scope({AAFBuilder::sequence(slot), AAFBuilder::sequence(references)})
                                        : AAFBuilder::sequence(slot);
        aaf.addComposition(AAFBuilder::mobID(1), "Reel", {{"Dialog", {25, 1}, segment, 1}});
        aaf.write(input);
    }
    AAFWorkerProtocol::Request request;
    request.aafPath = input.string();
    request.workDirectory = folder.work.string();
    for (auto _ : state) {
        const auto events = AAFReader::process(request).timeline.events.size();
        if (events != static_cast<std::size_t>(clips)) state.SkipWithError("the references did not play every clip");
        benchmark::DoNotOptimize(events);
    }
}

// The reader as the program runs it, on a file the runner hands it: its time, and the
// most memory it held (of all the readers the bench ran, the largest). Another build's
// reader where `tool` names it.
void runReader(benchmark::State& state, const fs::path& input, const bench::ToolBenchFolder& folder,
               const std::optional<fs::path>& tool = std::nullopt) {
    AAFExportWorkerClient::Execution run;
    run.tool = tool.value_or(Bundle::toolPath("tarvello-aaf"));
    AAFWorkerProtocol::Request request;
    request.aafPath = input.string();
    request.workDirectory = folder.work.string();
    run.request = nlohmann::json(request).dump();
    run.workDirectory = folder.work;
    run.maximumDuration = 600;
    run.maximumResultBytes = AAFWorkerProtocol::maximumResultBytes;
    run.format = AAFExportWorkerClient::WireFormat::nativeImport;
    run.defaults = folder.defaults;
    std::size_t answered = 0;
    for (auto _ : state) {
        auto result = AAFExportWorkerClient::execute(run);
        if (result.status != 0) state.SkipWithError(result.diagnostics.c_str());
        answered = result.data.size();
        benchmark::DoNotOptimize(AAFWorkerProtocol::parseResult(result.data).timeline.events.size());
    }
    rusage children{};
    ::getrusage(RUSAGE_CHILDREN, &children);
    state.counters["answer_MB"] = static_cast<double>(answered) / (1 << 20);
    state.counters["reader_peak_MB"] = static_cast<double>(children.ru_maxrss) / 1024;
}

// Dissolves inside dissolves, each level [a clip of the next, a dissolve, a clip of the next],
// both sides playing the next level's dissolve at one place: 8 to 20 levels should read in
// about the same time and memory, as they play the same few clips.
void BM_AAFDissolvesInDissolves(benchmark::State& state) {
    const int levels = static_cast<int>(state.range(0));
    bench::ToolBenchFolder folder{"aaf-depth"};
    const fs::path input = folder.dir / "depth.aaf";
    {
        AAFBuilder aaf;
        const auto fileA = AAFBuilder::mobID(200), fileB = AAFBuilder::mobID(201);
        const auto masterA = AAFBuilder::mobID(210), masterB = AAFBuilder::mobID(211);
        aaf.addFileMob({fileA, "A", AAFBuilder::Media::wave, 48000, 1, 24, {}, {}, "file:///Gone/a.wav", {}, {}});
        aaf.addFileMob({fileB, "B", AAFBuilder::Media::wave, 48000, 1, 24, {}, {}, "file:///Gone/b.wav", {}, {}});
        aaf.addMasterMob(masterA, "A", fileA);
        aaf.addMasterMob(masterB, "B", fileB);
        for (int level = levels; level >= 1; --level) {
            const auto mob = AAFBuilder::mobID(static_cast<std::uint8_t>(level + 1));
            const auto inner = AAFBuilder::mobID(static_cast<std::uint8_t>(level + 2));
            const auto seq = level == levels ? AAFBuilder::sequence({AAFBuilder::clip(masterA, 60), AAFBuilder::transition(10),
                                                                      AAFBuilder::clip(masterB, 60)})
                                             : AAFBuilder::sequence({AAFBuilder::clip(inner, 60), AAFBuilder::transition(10),
                                                                      AAFBuilder::clip(inner, 60, 50)});
            aaf.addComposition(mob, "Level " + std::to_string(level), {{"A1", {25, 1}, seq, 1}});
        }
        aaf.addComposition(AAFBuilder::mobID(1), "Reel", {{"A1", {25, 1}, AAFBuilder::sequence({AAFBuilder::clip(AAFBuilder::mobID(2), 110)}), 1}});
        aaf.markTopLevel(AAFBuilder::mobID(1));
        aaf.write(input);
    }
    runReader(state, input, folder);
}

// 10,000 clips, each under a level line of 100 points: an answer of some 80 MB, read whole.
void BM_AAFManyLevelLines(benchmark::State& state) {
    bench::ToolBenchFolder folder{"aaf-lines"};
    const fs::path input = folder.dir / "lines.aaf";
    {
        AAFBuilder aaf;
        const auto file = AAFBuilder::mobID(100), master = AAFBuilder::mobID(50);
        aaf.addFileMob({file, "Take", AAFBuilder::Media::wave, 48000, 1, 24, {}, {}, "file:///Gone/take.wav", {}, {}});
        aaf.addMasterMob(master, "Take", file);
        std::vector<AAFBuilder::Seg> clips;
        for (int c = 0; c < 10000; ++c) {
            std::vector<std::pair<std::pair<int, int>, double>> points;
            for (int p = 0; p < 100; ++p) points.push_back({{p, 99}, 0.001 * ((p * 7919 + c) % 1000 + 1)});
            clips.push_back(AAFBuilder::curve(AAFBuilder::Seg::Kind::gain, std::move(points), AAFBuilder::clip(master, 1, c % 1000)));
        }
        aaf.addComposition(AAFBuilder::mobID(1), "Reel", {{"Dialog", {25, 1}, AAFBuilder::sequence(clips), 1}});
        aaf.write(input);
    }
    runReader(state, input, folder);
}

// Nests as pyaaf2 writes them (the tests' fixture script): plain nests 32 to 250 levels
// deep, the same with a cut at every level, and one nest of 40 clips played by 600 clips.
// Our reader; the previous build's, where TARVELLO_BENCH_PREVIOUS_READER names its
// tarvello-aaf; pyaaf2 walking every clip the file plays, down every nest it references
// (TARVELLO_SOURCE_ROOT: the checkout; the peers as the tests find them).
struct NestFixtures {
    bench::ToolBenchFolder folder{"aaf-nests"};
    fs::path root = std::getenv("TARVELLO_SOURCE_ROOT") ? fs::path(std::getenv("TARVELLO_SOURCE_ROOT")) : fs::path(".");
    fs::path pyaaf2 = [this] {
        // The peers folder TARVELLO_AAF_PEERS names, else shared/peers in a folder above the checkout.
        if (const char* peers = std::getenv("TARVELLO_AAF_PEERS")) return fs::path(peers) / "pyaaf2/src";
        for (fs::path at = fs::absolute(root); !at.empty(); at = at.parent_path()) {
            std::error_code error;
            if (fs::is_directory(at / "shared/peers/pyaaf2/src", error)) return at / "shared/peers/pyaaf2/src";
            if (at == at.parent_path()) break;
        }
        return fs::path("shared/peers/pyaaf2/src");
    }();
    bool ok = bench::runProgram({"/usr/bin/python3", (root / "tests/AAFTool/nest_reading_fixtures.py").string(), pyaaf2.string(),
                                 folder.dir.string()},
                                {"", "/dev/null", "/dev/null"});
};

NestFixtures& nestFixtures() {
    static NestFixtures made;
    return made;
}

enum class NestReader { ours, previous, pyaaf2 };

void BM_AAFNestReading(benchmark::State& state, const char* file, NestReader reader) {
    auto& f = nestFixtures();
    if (!f.ok) return state.SkipWithError("the fixture script failed (TARVELLO_SOURCE_ROOT set to the checkout?)");
    const fs::path input = f.folder.dir / file;
    if (reader == NestReader::ours) return runReader(state, input, f.folder);
    if (reader == NestReader::previous) {
        const char* previous = std::getenv("TARVELLO_BENCH_PREVIOUS_READER");
        if (!previous) return state.SkipWithError("TARVELLO_BENCH_PREVIOUS_READER names no reader");
        return runReader(state, input, f.folder, fs::path(previous));
    }
    const std::string walk = R"(
import sys, aaf2
sys.setrecursionlimit(20000)
seen = 0
def walk(segment, depth):
    global seen
    if depth > 2000:
        return
    kind = type(segment).__name__
    if kind == "Sequence":
        for c in segment.components:
            walk(c, depth + 1)
    elif kind == "OperationGroup":
        for s in segment.segments:
            walk(s, depth + 1)
    elif kind == "SourceClip":
        seen += 1
        mob = segment.mob
        if mob is not None and type(mob).__name__ == "CompositionMob":
            for slot in mob.slots:
                if slot.slot_id == segment.slot_id:
                    walk(slot.segment, depth + 1)
with aaf2.open(sys.argv[1], "r") as f:
    for mob in f.content.toplevel():
        for slot in mob.slots:
            walk(slot.segment, 0)
print(seen)
)";
    for (auto _ : state)
        if (!bench::runProgram({"/usr/bin/env", "PYTHONPATH=" + f.pyaaf2.string(), "/usr/bin/python3", "-c", walk, input.string()},
                               {"", "/dev/null", ""}))
            state.SkipWithError("pyaaf2 failed");
}

#define NEST_READING(name, file)                                                                                 \
    BENCHMARK_CAPTURE(BM_AAFNestReading, name##_ours, file, NestReader::ours)                                     \
        ->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);                                            \
    BENCHMARK_CAPTURE(BM_AAFNestReading, name##_previous, file, NestReader::previous)                             \
        ->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);                                            \
    BENCHMARK_CAPTURE(BM_AAFNestReading, name##_pyaaf2, file, NestReader::pyaaf2)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)
NEST_READING(plain_64, "plain-64.aaf");
NEST_READING(plain_250, "plain-250.aaf");
NEST_READING(cut_64, "cut-64.aaf");
NEST_READING(cut_128, "cut-128.aaf");
NEST_READING(cut_250, "cut-250.aaf");
NEST_READING(referenced_300, "referenced-300.aaf");

BENCHMARK(BM_AAFDissolvesInDissolves)->Arg(8)->Arg(12)->Arg(16)->Arg(20)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_AAFManyLevelLines)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_AAFScopeReferences)
    ->ArgsProduct({{1000, 10000, 20000}, {0, 1}})
    ->ArgNames({"clips", "referenced"})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);
BENCHMARK(BM_AAFNestedClips)->Arg(1000)->Arg(2000)->Arg(4000)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_AAFInspect)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_OlefileList)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace tarvello

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    tarvello::bench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.printRatio("BM_OlefileList/real_time", "BM_AAFInspect/real_time", "500-clip AAF, 2 GB embedded: inspect vs olefile listing");
    benchmark::Shutdown();
    return 0;
}
