// Probing a folder of mixed media files, and decoding to 32-bit float PCM,
// against ffprobe and `ffmpeg -f f32le` on the same files, side by side.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "Platform/Media/MediaAsset.h"
#include "Platform/Media/SampleReader.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using tarvello::MediaAsset;
using tarvello::SampleReader;

// Runs a tool with its output discarded; false when it fails or outlives the time-out.
bool run(const std::vector<std::string>& argv, std::chrono::seconds timeout = std::chrono::seconds(120)) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return false;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    int status = 0;
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return false;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool ffmpeg(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), {"/usr/bin/ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error", "-y"});
    return run(arguments);
}

struct Corpus {
    fs::path folder;
    std::vector<fs::path> files;
    fs::path longWav;
    fs::path longAAC;
};

const Corpus& corpus() {
    static const Corpus c = [] {
        Corpus result;
        const char* tmp = std::getenv("TMPDIR");
        result.folder = fs::path(tmp && *tmp ? tmp : "/var/tmp") / ("tarvello-bench-media-" + std::to_string(getpid()));
        fs::create_directories(result.folder);
        const std::string tone = "aevalsrc=exprs=0.5*sin(2*PI*220*t)|0.4*sin(2*PI*330*t):s=48000:d=2";
        const std::string picture = "testsrc2=size=256x144:rate=25:duration=2";
        struct Kind {
            const char* name;
            std::vector<std::string> args;
        };
        std::vector<Kind> kinds = {
            {"s24.wav", {"-f", "lavfi", "-i", tone, "-c:a", "pcm_s24le"}},
            {"s16.aif", {"-f", "lavfi", "-i", tone, "-c:a", "pcm_s16be"}},
            {"aac.m4a", {"-f", "lavfi", "-i", tone, "-c:a", "aac"}},
            {"mp3.mp3", {"-f", "lavfi", "-i", tone, "-c:a", "libmp3lame"}},
            {"flac.flac", {"-f", "lavfi", "-i", tone, "-c:a", "flac"}},
            {"h264.mov", {"-f", "lavfi", "-i", picture, "-f", "lavfi", "-i", tone, "-c:v", "libx264", "-c:a", "aac"}},
            {"dnx.mxf", {"-f", "lavfi", "-i", picture, "-f", "lavfi", "-i", tone, "-c:v", "dnxhd", "-profile:v",
                         "dnxhr_lb", "-pix_fmt", "yuv422p", "-c:a", "pcm_s24le"}},
        };
        std::vector<fs::path> originals;
        for (auto& kind : kinds) {
            auto path = result.folder / kind.name;
            auto args = kind.args;
            args.push_back(path.string());
            if (ffmpeg(args)) originals.push_back(path);
        }
        for (int i = 0; !originals.empty() && int(result.files.size()) < 50; ++i) {
            const auto& original = originals[std::size_t(i) % originals.size()];
            auto copy = result.folder / ("file" + std::to_string(i) + original.extension().string());
            fs::copy_file(original, copy, fs::copy_options::overwrite_existing);
            result.files.push_back(copy);
        }
        const std::string longTone = "aevalsrc=exprs=0.5*sin(2*PI*220*t)|0.4*sin(2*PI*330*t):s=48000:d=20";
        result.longWav = result.folder / "long.wav";
        result.longAAC = result.folder / "long.m4a";
        ffmpeg({"-f", "lavfi", "-i", longTone, "-c:a", "pcm_s24le", result.longWav.string()});
        ffmpeg({"-f", "lavfi", "-i", longTone, "-c:a", "aac", result.longAAC.string()});
        return result;
    }();
    return c;
}

void ProbeFolder_MediaLayer(benchmark::State& state) {
    const auto& files = corpus().files;
    for (auto _ : state)
        for (const auto& file : files) benchmark::DoNotOptimize(MediaAsset::probe(file).tracks.size());
    state.counters["files"] = double(files.size());
}

void ProbeFolder_ffprobe(benchmark::State& state) {
    const auto& files = corpus().files;
    for (auto _ : state)
        for (const auto& file : files)
            run({"/usr/bin/ffprobe", "-v", "error", "-show_format", "-show_streams", file.string()});
    state.counters["files"] = double(files.size());
}

void DecodeF32(benchmark::State& state, bool aac) {
    const auto& file = aac ? corpus().longAAC : corpus().longWav;
    for (auto _ : state) {
        SampleReader reader(file);
        std::int64_t frames = 0;
        while (auto chunk = reader.nextChunk()) frames += chunk->frames;
        benchmark::DoNotOptimize(frames);
    }
}

void DecodeF32_ffmpeg(benchmark::State& state, bool aac) {
    const auto& file = aac ? corpus().longAAC : corpus().longWav;
    for (auto _ : state) run({"/usr/bin/ffmpeg", "-v", "error", "-nostdin", "-i", file.string(), "-f", "f32le", "-y", "/dev/null"});
}

// What starting the tool alone costs, so the ratios above can be read without it.
void ToolStartup_ffprobe(benchmark::State& state) {
    for (auto _ : state) run({"/usr/bin/ffprobe", "-v", "error", "-version"});
}

BENCHMARK(ToolStartup_ffprobe)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(ProbeFolder_MediaLayer)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(ProbeFolder_ffprobe)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(DecodeF32, wav24, false)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(DecodeF32_ffmpeg, wav24, false)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(DecodeF32, aac, true)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(DecodeF32_ffmpeg, aac, true)->Unit(benchmark::kMillisecond)->UseRealTime();

// Prints the usual table, then each of our timings as a ratio to the tool's.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const auto& r : runs) times_[r.benchmark_name()] = r.GetAdjustedRealTime();
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        auto ratio = [&](const std::string& ours, const std::string& theirs, const char* label) {
            auto a = times_.find(ours), b = times_.find(theirs);
            if (a == times_.end() || b == times_.end() || b->second <= 0) return;
            std::printf("%-34s media layer / tool = %.3f  (%.2f ms vs %.2f ms)\n", label, a->second / b->second,
                        a->second, b->second);
        };
        std::printf("\nRatios (below 1: the media layer is faster)\n");
        ratio("ProbeFolder_MediaLayer/real_time", "ProbeFolder_ffprobe/real_time", "probe 50 files vs ffprobe");
        ratio("DecodeF32/wav24/real_time", "DecodeF32_ffmpeg/wav24/real_time", "20 s 24-bit WAV vs ffmpeg f32le");
        ratio("DecodeF32/aac/real_time", "DecodeF32_ffmpeg/aac/real_time", "20 s AAC vs ffmpeg f32le");
        if (auto startup = times_.find("ToolStartup_ffprobe/real_time"); startup != times_.end())
            std::printf("one start of the tool alone: %.2f ms\n", startup->second);
    }

private:
    std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    corpus();
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    std::error_code ignored;
    fs::remove_all(corpus().folder, ignored);
    return 0;
}
