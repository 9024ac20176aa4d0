// 100 media files (24-bit stereo WAV, 5.1 FLAC, MP3, AAC in MPEG-4, 30 s
// each) dropped on the main view's drop zone, timed until every row of the
// audio list shows its loudness, beside ffmpeg's ebur128 filter measuring the
// same files eight at a time. Each of our runs also gives the page faults
// and system time it cost: a freed buffer the allocator hands back to the
// system is faulted in again by the next file. Run it under taskset -c 0,1
// for a two-core machine.
// `--intake-child` makes one drop in a process of its own and prints its
// seconds, minor faults and system seconds, so that a whole-process timer can
// set two builds side by side.
#include "BenchSupport.h"
#include "FFmpegRun.h"
#include "MainViewDrop.h"
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <sys/resource.h>

#include <QtCore/QEventLoop>
#include <QtCore/QTimer>
#include <QtWidgets/QApplication>

#include "Platform/System/AllocatorTuning.h"
#include "Tarvello/App/MainView/AudioListModel.h"
#include "Tarvello/App/MainView/AudioListView.h"
#include "Tarvello/App/MainView/DropZoneView.h"
#include "Tarvello/App/State/AppState.h"

namespace {

namespace fs = std::filesystem;
using tarvello::AppState;

constexpr int kFiles = 100;

const std::vector<fs::path>& mediaFiles() {
    static const auto files = tarvello::bench::seededMediaFiles(
        "tarvello-bench-intake-loudness", kFiles, "anoisesrc=color=pink:amplitude=0.2:sample_rate=48000:duration=30:seed=7");
    return files;
}

struct Usage {
    long minorFaults = 0;
    double systemSeconds = 0;
};

Usage usageNow() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return {usage.ru_minflt, double(usage.ru_stime.tv_sec) + double(usage.ru_stime.tv_usec) / 1e6};
}

struct Intake {
    bool complete = false;
    double seconds = 0;
    Usage cost;
};

// One drop of every file on a new main view, until each row shows its loudness.
Intake dropOnce(const std::vector<fs::path>& files) {
    Intake intake;
    Usage before;
    std::chrono::steady_clock::time_point start;
    intake.complete = tarvello::bench::dropUntilLoudnessShows(
        files, std::chrono::minutes(3),
        [&] {
            before = usageNow();
            start = std::chrono::steady_clock::now();
        },
        [&] {
            intake.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            const Usage after = usageNow();
            intake.cost = {after.minorFaults - before.minorFaults, after.systemSeconds - before.systemSeconds};
        });
    return intake;
}

void BM_TarvelloIntakeLoudness(benchmark::State& bench) {
    const auto files = mediaFiles();
    std::vector<double> faults, system;
    for (auto _ : bench) {
        const Intake intake = dropOnce(files);
        if (!intake.complete) {
            bench.SkipWithError("not every row showed its loudness");
            return;
        }
        bench.SetIterationTime(intake.seconds);
        faults.push_back(double(intake.cost.minorFaults));
        system.push_back(intake.cost.systemSeconds);
    }
    bench.counters["minor_faults"] = tarvello::bench::median(faults);
    bench.counters["sys_s"] = tarvello::bench::median(system);
}

// ffmpeg's ebur128 filter over every file, eight processes at a time.
void BM_FFmpegEbur128EightAtATime(benchmark::State& bench) {
    const auto& files = mediaFiles();
    for (auto _ : bench)
        if (!tarvello::bench::ebur128EightAtATime(files)) {
            bench.SkipWithError("ffmpeg failed");
            return;
        }
}

BENCHMARK(BM_TarvelloIntakeLoudness)->Unit(benchmark::kMillisecond)->Iterations(5)->UseManualTime();
BENCHMARK(BM_FFmpegEbur128EightAtATime)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    const bool child = argc == 2 && std::strcmp(argv[1], "--intake-child") == 0;
    tarvello::tuneAllocatorForLongRuns();  // as the program does at its start
    QApplication app(argc, argv);
    mediaFiles();  // made once, outside the timing
    if (child) {
        const Intake intake = dropOnce(mediaFiles());
        std::printf("%.3f s, %ld minor faults, %.3f system s\n", intake.seconds, intake.cost.minorFaults,
                    intake.cost.systemSeconds);
        return intake.complete ? 0 : 1;
    }
    benchmark::Initialize(&argc, argv);
    tarvello::bench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.printRatio("BM_FFmpegEbur128EightAtATime/iterations:5/real_time",
                        "BM_TarvelloIntakeLoudness/iterations:5/manual_time",
                        "100 dropped media files until every row shows its loudness");
    benchmark::Shutdown();
    return 0;
}
