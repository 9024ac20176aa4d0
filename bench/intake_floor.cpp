// The intake of 100, 200 and 400 dropped 30 s 24-bit stereo WAVs, timed from
// the drop on the main view until every row shows its loudness, beside its
// floor: the processor time one thread needs to inspect and measure the same
// files as the intake does, divided over the processors this process may run
// on. Each line of the intake gives its ratio to the floor and the processor
// time it spent beside the floor's. Run it under taskset -c 0,1 for a
// two-core machine.
// The program narrows every measurement to fewer threads while the
// processors are under pressure (as others' work on a shared machine puts
// them): each line gives the threads a measurement had. With
// TARVELLO_BENCH_QUIET_MACHINE=1 the processors' pressure stall reads as on a
// machine this bench has to itself.
// `--intake-child N` makes one drop of N files in a process of its own and
// prints its seconds and processor seconds; `--floor-child N` measures the
// floor of N files alone, `--in-turn-child N` the measurements alone (each
// for a profiler).
#include "BenchSupport.h"
#include "FFmpegRun.h"
#include "MainViewDrop.h"
#include <benchmark/benchmark.h>

#include <sched.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QtCore/QEventLoop>
#include <QtCore/QTimer>
#include <QtWidgets/QApplication>

#include "Platform/System/AllocatorTuning.h"
#include "Platform/System/SystemInfo.h"
#include "Tarvello/App/MainView/AudioListModel.h"
#include "Tarvello/App/MainView/AudioListView.h"
#include "Tarvello/App/MainView/DropZoneView.h"
#include "Tarvello/App/State/AppState.h"
#include "Tarvello/Media/Loudness/LoudnessAnalyzer.h"
#include "Tarvello/Media/MediaInspector.h"

namespace {

namespace fs = std::filesystem;
using tarvello::AppState;

constexpr int kMostFiles = 400;

// kMostFiles copies of one 30 s 24-bit stereo WAV of pink noise, made once.
std::vector<fs::path> wavFiles(int count) {
    static const std::vector<fs::path> all = [] {
        const fs::path dir = fs::temp_directory_path() / "tarvello-bench-intake-floor";
        const fs::path done = dir / ".complete";
        if (!fs::exists(done)) {
            fs::remove_all(dir);
            fs::create_directories(dir);
            const fs::path seed = dir / "seed.wav";
            tarvello::bench::runFFmpeg(dir / "ffmpeg.log",
                                       {"-y", "-f", "lavfi", "-i",
                                        "anoisesrc=color=pink:amplitude=0.2:sample_rate=48000:duration=30:seed=7",
                                        "-ac", "2", "-c:a", "pcm_s24le", seed.string()});
            for (int i = 0; i < kMostFiles; ++i) fs::copy_file(seed, dir / ("Take " + std::to_string(i) + ".wav"));
            fs::remove(seed);
            fs::remove(dir / "ffmpeg.log");
            std::ofstream(done) << "x";
        }
        std::vector<fs::path> files;
        for (int i = 0; i < kMostFiles; ++i) files.push_back(dir / ("Take " + std::to_string(i) + ".wav"));
        return files;
    }();
    return {all.begin(), all.begin() + count};
}

// The machine as it is, but for the stall others' work puts on its processors.
class QuietMachine : public tarvello::SystemInfoSource {
public:
    explicit QuietMachine(std::shared_ptr<tarvello::SystemInfoSource> real) : real_(std::move(real)) {}
    std::optional<std::uint64_t> physicalMemory() override { return real_->physicalMemory(); }
    std::optional<std::int64_t> availableMemory() override { return real_->availableMemory(); }
    std::int64_t activeProcessorCount() override { return real_->activeProcessorCount(); }
    tarvello::ThermalState thermalState() override { return real_->thermalState(); }
    bool lowPowerModeEnabled() override { return real_->lowPowerModeEnabled(); }
    std::optional<tarvello::PressureStall> memoryPressureStall() override { return real_->memoryPressureStall(); }
    std::optional<tarvello::PressureStall> processorPressureStall() override { return std::nullopt; }

private:
    std::shared_ptr<tarvello::SystemInfoSource> real_;
};

int processors() {
    cpu_set_t set;
    CPU_ZERO(&set);
    return sched_getaffinity(0, sizeof set, &set) == 0 ? std::max(CPU_COUNT(&set), 1) : 1;
}

double threadSeconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

// Inspects and measures every file as the intake does, one after the other,
// each measurement on `threads`; false when a file cannot be measured.
bool measureInTurn(const std::vector<fs::path>& files, const tarvello::LoudnessAnalyzer::ThreadBudget& threads) {
    for (const auto& file : files) {
        const auto inspected = tarvello::MediaInspector::inspect(file, tarvello::MediaKind::audio, {});
        if (!inspected.audio) return false;
        benchmark::DoNotOptimize(tarvello::LoudnessAnalyzer::measureFile(file, std::nullopt, {}, {}, threads));
    }
    return true;
}

// The processor seconds one thread needs to inspect and measure every file as
// the intake does; nothing when a file cannot be measured.
std::optional<double> floorSeconds(const std::vector<fs::path>& files) {
    const double start = threadSeconds();
    if (!measureInTurn(files, {1, nullptr})) return std::nullopt;
    return threadSeconds() - start;
}

struct Intake {
    double seconds = 0;
    double processorSeconds = 0;
    double mainThreadSeconds = 0;  // of it, the window's thread
};

// One drop of every file on a new main view, until each row shows its
// loudness; nothing when some never did.
std::optional<Intake> dropOnce(const std::vector<fs::path>& files) {
    Intake intake;
    double cpu = 0, mainThread = 0;
    std::chrono::steady_clock::time_point start;
    const bool complete = tarvello::bench::dropUntilLoudnessShows(
        files, std::chrono::minutes(5),
        [&] {
            cpu = tarvello::bench::processorSeconds();
            mainThread = threadSeconds();
            start = std::chrono::steady_clock::now();
        },
        [&] {
            intake.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            intake.processorSeconds = tarvello::bench::processorSeconds() - cpu;
            intake.mainThreadSeconds = threadSeconds() - mainThread;
        });
    if (!complete) return std::nullopt;
    return intake;
}

// The floor's processor seconds of each count, kept for the intake's lines.
std::map<int, double>& floorCPU() {
    static std::map<int, double> seconds;
    return seconds;
}

void BM_OneThreadFloor(benchmark::State& bench) {
    const int count = static_cast<int>(bench.range(0));
    const auto files = wavFiles(count);
    std::vector<double> cpu;
    for (auto _ : bench) {
        const auto seconds = floorSeconds(files);
        if (!seconds) {
            bench.SkipWithError("a file could not be measured");
            return;
        }
        cpu.push_back(*seconds);
        bench.SetIterationTime(*seconds / processors());
    }
    floorCPU()[count] = tarvello::bench::median(cpu);
    bench.counters["cpu_s"] = floorCPU()[count];
}

// The measurements alone, in turn on the program's budget as the intake
// makes them: what the intake costs beyond it is the program's own.
void BM_MeasuredInTurn(benchmark::State& bench) {
    const auto files = wavFiles(static_cast<int>(bench.range(0)));
    for (auto _ : bench)
        if (!measureInTurn(files, tarvello::LoudnessAnalyzer::processorBudget()))
            return bench.SkipWithError("a file could not be measured");
}

void BM_Intake(benchmark::State& bench) {
    const int count = static_cast<int>(bench.range(0));
    const auto files = wavFiles(count);
    std::vector<double> wall, cpu, mainThread;
    for (auto _ : bench) {
        const auto intake = dropOnce(files);
        if (!intake) return bench.SkipWithError("not every row showed its loudness");
        bench.SetIterationTime(intake->seconds);
        wall.push_back(intake->seconds);
        cpu.push_back(intake->processorSeconds);
        mainThread.push_back(intake->mainThreadSeconds);
    }
    bench.counters["cpu_s"] = tarvello::bench::median(cpu);
    bench.counters["threads"] = double(tarvello::LoudnessAnalyzer::processorBudget().allowed);
    bench.counters["window_cpu_s"] = tarvello::bench::median(mainThread);
    if (const auto floor = floorCPU().find(count); floor != floorCPU().end() && floor->second > 0) {
        bench.counters["to_floor"] = tarvello::bench::median(wall) / (floor->second / processors());
        bench.counters["cpu_to_floor"] = tarvello::bench::median(cpu) / floor->second;
    }
}

// Each count's floor first, so that its intake line can give the ratios.
BENCHMARK(BM_OneThreadFloor)->Arg(100)->Unit(benchmark::kMillisecond)->Iterations(3)->UseManualTime();
BENCHMARK(BM_MeasuredInTurn)->Arg(100)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_Intake)->Arg(100)->Unit(benchmark::kMillisecond)->Iterations(5)->UseManualTime();
BENCHMARK(BM_OneThreadFloor)->Arg(200)->Unit(benchmark::kMillisecond)->Iterations(3)->UseManualTime();
BENCHMARK(BM_MeasuredInTurn)->Arg(200)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_Intake)->Arg(200)->Unit(benchmark::kMillisecond)->Iterations(5)->UseManualTime();
BENCHMARK(BM_OneThreadFloor)->Arg(400)->Unit(benchmark::kMillisecond)->Iterations(3)->UseManualTime();
BENCHMARK(BM_MeasuredInTurn)->Arg(400)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_Intake)->Arg(400)->Unit(benchmark::kMillisecond)->Iterations(5)->UseManualTime();

}  // namespace

int main(int argc, char** argv) {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    const bool intakeChild = argc == 3 && std::strcmp(argv[1], "--intake-child") == 0;
    const bool floorChild = argc == 3 && std::strcmp(argv[1], "--floor-child") == 0;
    const bool inTurnChild = argc == 3 && std::strcmp(argv[1], "--in-turn-child") == 0;
    tarvello::tuneAllocatorForLongRuns();  // as the program does at its start
    if (const char* quiet = std::getenv("TARVELLO_BENCH_QUIET_MACHINE"); quiet && std::strcmp(quiet, "1") == 0)
        tarvello::setSystemInfo(std::make_shared<QuietMachine>(tarvello::systemInfo()));
    QApplication app(argc, argv);
    wavFiles(kMostFiles);  // made once, outside the timing
    if (intakeChild || floorChild || inTurnChild) {
        const auto files = wavFiles(std::clamp(std::atoi(argv[2]), 1, kMostFiles));
        if (inTurnChild) {
            const auto cost = tarvello::bench::costOf([&] { measureInTurn(files, tarvello::LoudnessAnalyzer::processorBudget()); });
            std::printf("%zu files: in turn %.3f s, %.3f processor s, %lld threads\n", files.size(), cost.wall, cost.cpu,
                        static_cast<long long>(tarvello::LoudnessAnalyzer::processorBudget().allowed));
            return 0;
        }
        if (floorChild) {
            const auto floor = floorSeconds(files);
            std::printf("%zu files: floor %.3f s (%.3f processor s on one thread, %d cores)\n", files.size(),
                        floor.value_or(0) / processors(), floor.value_or(0), processors());
            return floor ? 0 : 1;
        }
        const auto intake = dropOnce(files);
        if (!intake) return 1;
        std::printf("%zu files: intake %.3f s, %.3f processor s (%.3f s on the window's thread), %lld threads\n",
                    files.size(), intake->seconds, intake->processorSeconds, intake->mainThreadSeconds,
                    static_cast<long long>(tarvello::LoudnessAnalyzer::processorBudget().allowed));
        return 0;
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
