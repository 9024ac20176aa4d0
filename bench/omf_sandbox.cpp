// The OMF worker on a 500-clip project: run by the tool runner in its sandbox
// (bubblewrap, seccomp filter, watchdog) against the same tool run directly
// by the runner. The difference is what the confinement costs per import.
#include <filesystem>
#include <memory>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include "BenchSupport.h"
#include "ToolBenchFolder.h"
#include "OMF/OMFBuilder.h"
#include "Platform/Bundle/Bundle.h"
#include "Tarvello/AAF/Worker/AAFExportWorkerClient.h"

namespace tarvello {
namespace {

namespace fs = std::filesystem;

// Holds the one project file that both benchmarks import. folder has to stay declared before
// input, since members are initialised in declaration order and input's path is built from
// folder.dir.
struct Fixture {
    bench::ToolBenchFolder folder{"omf"};
    fs::path input = folder.dir / "project" / "reel.omf";

    Fixture() {
        omftest::OMFBuilder omf;
        const omftest::UID source{7, 7, 7};
        omf.sourceMob(source, "Take", 48000, omftest::waveFile(48000, 2, 4800));
        std::vector<std::uint32_t> clips;
        for (int i = 0; i < 500; ++i) clips.push_back(omf.clip(10, source, 1, i));
        const std::uint32_t slot = omf.slot(omf.sequence(clips), 25, 1, omf.trackDescription(1, "Dialog"));
        omf.composition("Reel", {1, 2, 3}, {slot});
        omftest::writeBytes(input, omf.build());
    }
};

// The static is built on the first call, which runImport makes ahead of its timed loop, so writing
// the project never enters a measurement and both benchmarks read the same file.
Fixture& fixture() {
    static Fixture made;
    return made;
}

// Both variants share every setting here except nativeRequest, so a limit changed for one changes
// for the other and the two times stay comparable.
void runImport(benchmark::State& state, bool sandboxed) {
    auto& f = fixture();
    AAFExportWorkerClient::Execution run;
    run.tool = Bundle::toolPath("tarvello-omf");
    auto request = AAFWorkerProtocol::Request::importRequest(f.input.string(), f.folder.work.string(), std::nullopt);
    // Set before the dump below, because the JSON text is a snapshot and would not pick up a later
    // change.
    request.operation = AAFWorkerProtocol::Request::Operation::inspect;
    run.request = nlohmann::json(request).dump();
    run.workDirectory = f.folder.work;
    run.maximumDuration = 600;
    run.maximumResultBytes = 67108864;
    run.format = AAFExportWorkerClient::WireFormat::nativeImport;
    run.maximumIdleDuration = 120;
    // 2147483648 is 2^31 bytes, 2 GiB, one more than a signed 32-bit int can hold.
    run.maximumResidentBytes = 2147483648ull;
    run.defaults = f.folder.defaults;
    if (sandboxed) run.nativeRequest = request;
    for (auto _ : state) {
        auto result = AAFExportWorkerClient::execute(run);
        // SkipWithError does not leave the loop body: the line below still runs, and the loop ends
        // at its next check.
        if (result.status != 0) state.SkipWithError(result.diagnostics.c_str());
        benchmark::DoNotOptimize(result.data.size());
    }
}

void BM_OMFImportSandboxed(benchmark::State& state) { runImport(state, true); }
void BM_OMFImportDirect(benchmark::State& state) { runImport(state, false); }
BENCHMARK(BM_OMFImportSandboxed)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_OMFImportDirect)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace tarvello

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    tarvello::bench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // UseRealTime appends "/real_time" to a benchmark's reported name, so these strings must
    // change along with the registrations.
    reporter.printRatio("BM_OMFImportDirect/real_time", "BM_OMFImportSandboxed/real_time", "500-clip OMF import, direct vs sandboxed");
    benchmark::Shutdown();
    return 0;
}
