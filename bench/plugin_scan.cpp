// A full scan of the installed plug-ins (every plug-in's name, maker, ports,
// version and binary) beside lilv's own lister reading their names.
#include "BenchSupport.h"

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include "Platform/Defaults/Defaults.h"
#include "Platform/Files/FileOps.h"
#include "Platform/Process/ChildProcess.h"
#include "Tarvello/Inserts/AudioUnitScan.h"

namespace {

using namespace tarvello;

// The suite name ends in a new UUID, so each call works on settings of its own, and the suite is
// removed again after the loop. Creating and removing it both lie outside the timed part.
void BM_Ours_FullScan(benchmark::State& state) {
    auto defaults = Defaults::suite("de.morvane.Tarvello.bench.scan." + makeUUIDString());
    defaults->set(AudioUnitScan::appleOnlyKey, false);
    std::size_t units = 0;
    // Each pass overwrites units, so the counter shows the last scan's count, not a sum over
    // passes.
    for (auto _ : state) units = AudioUnitScan::scanComponents(*defaults).units.size();
    state.counters["units"] = double(units);
    Defaults::removeSuite(defaults->suiteName());
}
BENCHMARK(BM_Ours_FullScan)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// Every pass pays for a whole lv2ls process, from launch to exit, while the output descriptor is
// opened once and shared by all of them.
void BM_Peer_Lv2lsNames(benchmark::State& state) {
    const int sink = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    ChildProcess::Options options;
    options.arguments = {"-n"};
    options.standardOutput = sink;
    for (auto _ : state)
        if (ChildProcess::launch("/usr/bin/lv2ls", options)->wait(std::chrono::minutes(5)) != ChildProcess::Exit{})
            state.SkipWithError("lv2ls failed");
    ::close(sink);
}
BENCHMARK(BM_Peer_Lv2lsNames)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    tarvello::bench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // Iterations(3) and UseRealTime both extend the reported name, in this order, so another
    // iteration count needs new strings here too.
    reporter.printRatio("BM_Peer_Lv2lsNames/iterations:3/real_time", "BM_Ours_FullScan/iterations:3/real_time",
                        "full plug-in scan, beside lv2ls -n");
    benchmark::Shutdown();
}
