// Laying a mix into a picture without re-encoding it, beside the ffmpeg
// command line doing the same: a two-minute 1080p25 ProRes 422 movie and a
// 24-bit stereo WAV into a QuickTime movie (picture copied, sound as 24-bit
// PCM). Our writer makes the finished file durable before it reports success;
// ffmpeg does not, so it is also timed followed by `sync -f` on its output.
// Prints the time ratios after the runs.
#include "BenchSupport.h"
#include "FFmpegRun.h"
#include <benchmark/benchmark.h>

#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "Tarvello/Media/Mux/PassthroughMuxer.h"

namespace {

namespace fs = std::filesystem;
using namespace tarvello;

fs::path benchFolder() { return bench::keptFolder("tarvello-bench-mux"); }

bool ffmpeg(std::vector<std::string> arguments) { return bench::runFFmpegQuietly(benchFolder(), std::move(arguments)); }

fs::path made(const char* name, const std::vector<std::string>& arguments) {
    return bench::madeByFFmpeg(benchFolder(), name, arguments);
}

const fs::path& picture() {
    static const fs::path path =
        made("prores-1080p25-120s.mov", {"-f", "lavfi", "-i", "testsrc2=size=1920x1080:rate=25:duration=120", "-c:v",
                                         "prores_ks", "-profile:v", "2", "-pix_fmt", "yuv422p10le"});
    return path;
}

const fs::path& mix() {
    static const fs::path path = made("mix-120s.wav", {"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000:duration=120",
                                                       "-ac", "2", "-c:a", "pcm_s24le"});
    return path;
}

// `sync -f <path>`: flushes the file system that holds the path.
bool syncFileSystem(const fs::path& path) {
    std::string tool = "/usr/bin/sync", flag = "-f", target = path.string();
    char* argv[] = {tool.data(), flag.data(), target.data(), nullptr};
    pid_t pid = 0;
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv, environ) != 0) return false;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void BM_TarvelloMux(benchmark::State& state) {
    const auto output = benchFolder() / "ours.mov";
    // The sources are made before the clock runs.
    picture();
    mix();
    for (auto _ : state)
        PassthroughMuxer::mux(picture(), mix(), output, std::nullopt, std::nullopt, std::nullopt, 0, {}, {});
}

// The same with a 24-bit PCM plan: the sound is decoded and written again, as
// ffmpeg does with -c:a pcm_s24le.
void BM_TarvelloMuxPCMPlan(benchmark::State& state) {
    const auto output = benchFolder() / "ours-planned.mov";
    picture();
    mix();
    AudioConversionPlan plan;
    plan.codec = AudioConversionPlan::Codec::pcm();
    plan.pcmBitDepth = 24;
    for (auto _ : state) PassthroughMuxer::mux(picture(), mix(), output, plan, std::nullopt, std::nullopt, 0, {}, {});
}

bool peerMux(const fs::path& output) {
    return ffmpeg({"-i", picture().string(), "-i", mix().string(), "-map", "0:v", "-map", "1:a", "-c:v", "copy",
                   "-c:a", "pcm_s24le", output.string()});
}

void BM_FFmpegMux(benchmark::State& state) {
    const auto output = benchFolder() / "peer.mov";
    picture();
    mix();
    for (auto _ : state)
        if (!peerMux(output)) state.SkipWithError("ffmpeg failed");
}

void BM_FFmpegMuxSynced(benchmark::State& state) {
    const auto output = benchFolder() / "peer.mov";
    picture();
    mix();
    for (auto _ : state)
        if (!peerMux(output) || !syncFileSystem(output)) state.SkipWithError("ffmpeg or sync failed");
}

BENCHMARK(BM_TarvelloMux)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_TarvelloMuxPCMPlan)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_FFmpegMux)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_FFmpegMuxSynced)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    tarvello::bench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.printRatio("BM_FFmpegMux/iterations:3/real_time", "BM_TarvelloMux/iterations:3/real_time",
                        "2-minute 1080p25 ProRes 422 with a 24-bit stereo WAV laid in");
    reporter.printRatio("BM_FFmpegMuxSynced/iterations:3/real_time", "BM_TarvelloMux/iterations:3/real_time",
                        "the same, ffmpeg followed by sync -f");
    reporter.printRatio("BM_FFmpegMux/iterations:3/real_time", "BM_TarvelloMuxPCMPlan/iterations:3/real_time",
                        "the same with a 24-bit PCM plan (sound decoded and written again)");
    benchmark::Shutdown();
}
