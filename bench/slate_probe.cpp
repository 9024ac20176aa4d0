// The slate probe of one movie (the program's fast and accurate passes over a
// card of two lines) alone on four cores, and beside eight processes that keep
// the same four cores busy, as other work does on a user's machine; the
// tesseract program reading the same five frames on one thread stands beside
// both as the peer. Prints the busy / alone ratio of both after the runs.
//
// The process starts as the program does; the recognizer bounds its own
// threads, however a process was started.
#include "BenchSupport.h"
#include "FFmpegRun.h"
#include <benchmark/benchmark.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <sched.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "Platform/System/LibraryThreads.h"
#include "Tarvello/Matching/DeduzEzuruEngine.h"
#include "Tarvello/Media/LocalIntelligence/SlateOCRProbe.h"

namespace {

namespace fs = std::filesystem;
using namespace tarvello;

constexpr int cores = 4;
constexpr int busyProcesses = 8;

const fs::path& folder() {
    static const fs::path made = bench::keptFolder("tarvello-bench-slate-probe");
    return made;
}

const fs::path& slate() {
    static const fs::path made = bench::madeByFFmpeg(
        folder(), "slate.mp4",
        {"-f", "lavfi", "-i", "color=c=black:s=640x360:r=25:d=1.2", "-vf",
         "drawtext=fontfile=/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf:text='SPOT 30s DE V2':fontcolor=white:"
         "fontsize=40:x=(w-text_w)/2:y=100,drawtext=fontfile=/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf:"
         "text='ACME SUMMER':fontcolor=white:fontsize=40:x=(w-text_w)/2:y=180",
         "-c:v", "libx264", "-pix_fmt", "yuv420p", "-g", "25"});
    return made;
}

// The frames of both passes as pictures, for the peer.
const std::vector<fs::path>& frames() {
    static const std::vector<fs::path> made = [] {
        std::vector<fs::path> pictures;
        for (const double at : {0.0, 0.25, 0.5, 0.75, 1.0}) {
            const std::string name = "frame-" + std::to_string(int(at * 100)) + ".png";
            pictures.push_back(
                bench::madeByFFmpeg(folder(), name.c_str(), {"-ss", std::to_string(at), "-i", slate().string(), "-frames:v", "1"}));
        }
        return pictures;
    }();
    return made;
}

// This process and everything it starts on the first four cores it may use.
void pinToFourCores() {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (::sched_getaffinity(0, sizeof allowed, &allowed) != 0) return;
    cpu_set_t chosen;
    CPU_ZERO(&chosen);
    int taken = 0;
    for (int cpu = 0; cpu < CPU_SETSIZE && taken < cores; ++cpu)
        if (CPU_ISSET(cpu, &allowed)) {
            CPU_SET(cpu, &chosen);
            ++taken;
        }
    ::sched_setaffinity(0, sizeof chosen, &chosen);
}

// Processes that spin on this process's cores while they live.
struct BusyNeighbours {
    std::vector<pid_t> children;
    BusyNeighbours() {
        for (int i = 0; i < busyProcesses; ++i) {
            const pid_t child = ::fork();
            if (child == 0) {
                // Not one outlives the bench, however it ends.
                ::prctl(PR_SET_PDEATHSIG, SIGKILL);
                volatile unsigned long spun = 0;
                for (;;) spun = spun + 1;
            }
            if (child > 0) children.push_back(child);
        }
    }
    ~BusyNeighbours() {
        for (pid_t child : children) ::kill(child, SIGKILL);
        for (pid_t child : children) ::waitpid(child, nullptr, 0);
    }
};

void probeOnce(benchmark::State& state) {
    const auto evidence = SlateOCRProbe::probe(slate(), {}, [](const std::vector<std::string>& lines) {
        return DeduzEzuruEngine::slateEvidence(lines);
    });
    if (!evidence || evidence->spotLength != "30s") state.SkipWithError("the slate was not read");
}

void tesseractOnce(benchmark::State& state) {
    const fs::path log = folder() / "tesseract.log";
    for (const auto& picture : frames()) {
        const std::string command = "OMP_THREAD_LIMIT=1 /usr/bin/tesseract '" + picture.string() + "' stdout > '" +
                                    log.string() + "' 2>&1";
        if (std::system(command.c_str()) != 0) state.SkipWithError("tesseract failed");
    }
}

void BM_SlateProbeAlone(benchmark::State& state) {
    for (auto _ : state) probeOnce(state);
}

void BM_SlateProbeBesideBusyProcesses(benchmark::State& state) {
    const BusyNeighbours busy;
    for (auto _ : state) probeOnce(state);
}

void BM_TesseractAlone(benchmark::State& state) {
    for (auto _ : state) tesseractOnce(state);
}

void BM_TesseractBesideBusyProcesses(benchmark::State& state) {
    const BusyNeighbours busy;
    for (auto _ : state) tesseractOnce(state);
}


}  // namespace

int main(int argc, char** argv) {
    boundLibraryThreads();
    benchmark::Initialize(&argc, argv);
    // TARVELLO_BENCH_ROUNDS sets the iterations (5): an unbounded probe beside busy processes takes minutes.
    const int rounds = bench::roundsOr(5);
    for (const auto& [name, run] : {std::pair{"BM_SlateProbeAlone", &BM_SlateProbeAlone},
                                    std::pair{"BM_SlateProbeBesideBusyProcesses", &BM_SlateProbeBesideBusyProcesses},
                                    std::pair{"BM_TesseractAlone", &BM_TesseractAlone},
                                    std::pair{"BM_TesseractBesideBusyProcesses", &BM_TesseractBesideBusyProcesses}})
        benchmark::RegisterBenchmark(name, run)->Unit(benchmark::kMillisecond)->Iterations(rounds)->UseRealTime();
    pinToFourCores();
    frames();  // made before any timing
    bench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const std::string suffix = "/iterations:" + std::to_string(rounds) + "/real_time";
    for (const char* contender : {"SlateProbe", "Tesseract"}) {
        const auto busy = reporter.times.find(std::string("BM_") + contender + "BesideBusyProcesses" + suffix);
        const auto alone = reporter.times.find(std::string("BM_") + contender + "Alone" + suffix);
        if (busy != reporter.times.end() && alone != reporter.times.end())
            std::printf("%s beside %d busy processes on its %d cores: busy time / time alone = %.2f\n", contender,
                        busyProcesses, cores, busy->second / alone->second);
    }
    benchmark::Shutdown();
    return 0;
}
