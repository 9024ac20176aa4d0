// The render tool end to end, source file in, published channel files out:
// a 10-minute stereo programme to 5.1 beside `ffmpeg -af surround` writing its
// 5.1 file (ratios peer time / our time, above 1 when ours is cheaper), as a
// multiple of real time, with the tool's peak resident memory. A feature-length
// programme on the long-form road (about 20 GB of scratch at 90 minutes) runs
// only when TARVELLO_BENCH_FEATURE_MINUTES names its length.
#include "BenchSupport.h"
#include "VadeziBenchProgramme.h"
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "Platform/Bundle/Bundle.h"

namespace {

namespace fs = std::filesystem;

struct ProgrammeFolder {
    fs::path folder;
    explicit ProgrammeFolder(const std::string& name) {
        folder = fs::temp_directory_path() / ("tarvello-bench-mixer-" + name + "-" + std::to_string(::getpid()));
        fs::create_directories(folder);
    }
    ~ProgrammeFolder() {
        std::error_code ignored;
        fs::remove_all(folder, ignored);
    }
    fs::path freshOutput() const {
        const fs::path out = folder / "out";
        std::error_code ignored;
        fs::remove_all(out, ignored);
        fs::create_directories(out);
        return out;
    }
};

// Runs a program to its end with its output thrown away; its peak resident set in bytes, or -1.
long long runMeasured(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int failed = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (failed) return -1;
    int status = 0;
    rusage usage{};
    if (::wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
    return (long long)usage.ru_maxrss * 1024;
}

const fs::path& mixerTool() {
    static const fs::path tool = tarvello::Bundle::toolPath("vadezi-mixer");
    return tool;
}

void BM_MixerTenMinutesToFiveOneVersusFFmpegSurround(benchmark::State& state) {
    const int seconds = [] {
        const char* text = std::getenv("TARVELLO_BENCH_MIXER_SECONDS");
        return text && std::atoi(text) > 0 ? std::atoi(text) : 600;
    }();
    static const ProgrammeFolder programme("ten");
    const fs::path source = programme.folder / "programme.wav";
    if (!fs::exists(source)) tarvello::bench::writeUpmixProgramme(source, 48000, seconds);
    long long peak = 0;
    const auto medians = tarvello::bench::compareInterleaved(
        state, "10-min stereo file to 5.1 files vs ffmpeg surround",
        [&] {
            peak = std::max(peak, runMeasured({mixerTool().string(), source.string(),
                                               programme.freshOutput().string(), "5.1", "cinematic", "0", "trailer"}));
            if (peak < 0) state.SkipWithError("vadezi-mixer failed");
        },
        [&] {
            if (runMeasured({"/usr/bin/ffmpeg", "-hide_banner", "-nostats", "-loglevel", "error", "-y", "-i",
                             source.string(), "-af", "surround=chl_out=5.1", "-c:a", "pcm_s24le",
                             (programme.freshOutput() / "ffmpeg.wav").string()}) < 0)
                state.SkipWithError("ffmpeg failed");
        },
        tarvello::bench::roundsOr(3));
    state.counters["programme_seconds"] = seconds;
    state.counters["tool_peak_rss_MiB"] = double(peak) / (1 << 20);
    // Multiples of real time, medians of the interleaved runs; the goal is 20.
    state.counters["ours_x_realtime"] = medians.ourWall > 0 ? seconds / medians.ourWall : 0;
    state.counters["ffmpeg_x_realtime"] = medians.peerWall > 0 ? seconds / medians.peerWall : 0;
}

void BM_MixerFeatureOnTheLongFormRoad(benchmark::State& state) {
    const char* text = std::getenv("TARVELLO_BENCH_FEATURE_MINUTES");
    const int minutes = text ? std::atoi(text) : 0;
    if (minutes <= 0) {
        state.SkipWithError("set TARVELLO_BENCH_FEATURE_MINUTES (90 for a feature; about 20 GB of scratch)");
        return;
    }
    const ProgrammeFolder programme("feature");
    const fs::path source = programme.folder / "feature.wav";
    tarvello::bench::writeUpmixProgramme(source, 48000, minutes * 60);
    long long peak = 0;
    double wall = 0;
    for (auto _ : state) {
        const auto cost = tarvello::bench::costOf([&] {
            peak = runMeasured({mixerTool().string(), source.string(), programme.freshOutput().string(), "5.1",
                                "cinematic", "0", "trailer"});
        });
        wall = cost.wall;
        if (peak < 0) state.SkipWithError("vadezi-mixer failed");
    }
    state.counters["times_real_time"] = wall > 0 ? minutes * 60.0 / wall : 0;
    state.counters["tool_peak_rss_MiB"] = double(peak) / (1 << 20);
}

BENCHMARK(BM_MixerTenMinutesToFiveOneVersusFFmpegSurround)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_MixerFeatureOnTheLongFormRoad)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    tarvello::bench::printComparisons();
    return 0;
}
