// Header walks over a crafted WAV file of a million empty chunks (8 MB) before
// its format and sound data: the direct inspector, the chunk list and the media
// layer's opens (the first walks the chunks once, later ones of the unchanged
// file take that walk's view), the DNx probes, and ffprobe reading the same
// file, side by side.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "BenchSupport.h"
#include "Platform/Media/MovieFile.h"
#include "Platform/Media/SampleReader.h"
#include "Tarvello/Bridges/FFmpeg/DNxBridge.h"
#include "Tarvello/Media/MediaReadHandle.h"
#include "Tarvello/Media/WAVPCMInspector.h"
#include "Tarvello/Media/WavMetadata.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

const fs::path& craftedFile() {
    static const fs::path path = [] {
        auto folder = fs::temp_directory_path() / "tarvello-bench-chunk-walk";
        fs::create_directories(folder);
        auto file = folder / "million-chunks.wav";
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        auto le = [&](std::uint32_t v, int bytes) {
            for (int i = 0; i < bytes; ++i) out.put(static_cast<char>((v >> (8 * i)) & 0xFF));
        };
        constexpr std::uint32_t chunks = 1'000'000, samples = 48'000;
        out.write("RIFF", 4);
        le(4 + chunks * 8 + 24 + 8 + samples * 2, 4);
        out.write("WAVE", 4);
        for (std::uint32_t i = 0; i < chunks; ++i) out.write("JUNK\0\0\0\0", 8);
        out.write("fmt ", 4);
        le(16, 4);
        le(1, 2), le(1, 2), le(48000, 4), le(96000, 4), le(2, 2), le(16, 2);
        out.write("data", 4);
        le(samples * 2, 4);
        for (std::uint32_t i = 0; i < samples; ++i) le(i % 2000, 2);
        return file;
    }();
    return path;
}

void BM_Inspect(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(tarvello::WAVPCMInspector::inspect(craftedFile()));
}

void BM_ChunkList(benchmark::State& state) {
    for (auto _ : state) {
        auto handle = tarvello::MediaReadHandle::open(craftedFile());
        benchmark::DoNotOptimize(tarvello::WavMetadata::chunks(*handle));
    }
}

// A new modification time makes the file another one for the walk's view.
void touch(const fs::path& path) {
    static int tick = 0;
    fs::last_write_time(path, fs::file_time_type::clock::now() + std::chrono::seconds(++tick));
}

void BM_OpenFirstTime(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        touch(craftedFile());
        state.ResumeTiming();
        benchmark::DoNotOptimize(tarvello::MovieFile::open(craftedFile()));
    }
}

void BM_OpenAgain(benchmark::State& state) {
    tarvello::MovieFile::open(craftedFile());
    for (auto _ : state) benchmark::DoNotOptimize(tarvello::MovieFile::open(craftedFile()));
}

void BM_ReadAllSamples(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(tarvello::SampleReader(craftedFile()).readAll());
}

// The DNx probes open through the bridge's own input, as the job profile and
// the output check do for every file.
void BM_DNxProbes(benchmark::State& state) {
    const std::string file = craftedFile().string();
    for (auto _ : state) {
        int video = 0, audio = 0;
        benchmark::DoNotOptimize(dnx_probe_stream_types(file.c_str(), &video, &audio));
        benchmark::DoNotOptimize(dnx_count_audio_streams(file.c_str()));
        benchmark::DoNotOptimize(dnx_probe_audio_tail(file.c_str(), 1.0, 0.01));
    }
}

void BM_ffprobe(benchmark::State& state) {
    const std::string file = craftedFile().string();
    for (auto _ : state) {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        char tool[] = "/usr/bin/ffprobe", quiet[] = "-v", level[] = "error", show[] = "-show_streams";
        char* argv[] = {tool, quiet, level, show, const_cast<char*>(file.c_str()), nullptr};
        pid_t pid = -1;
        if (posix_spawn(&pid, tool, &actions, nullptr, argv, environ) == 0) waitpid(pid, nullptr, 0);
        posix_spawn_file_actions_destroy(&actions);
    }
}

BENCHMARK(BM_Inspect)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ChunkList)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_OpenFirstTime)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_OpenAgain)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ReadAllSamples)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DNxProbes)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ffprobe)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    craftedFile();
    tarvello::bench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const double peer = reporter.times["BM_ffprobe/iterations:3/real_time"];
    for (const char* ours : {"BM_Inspect/real_time", "BM_ChunkList/real_time", "BM_OpenFirstTime/real_time",
                             "BM_OpenAgain/real_time", "BM_ReadAllSamples/real_time"})
        if (reporter.times[ours] > 0) std::printf("%s: ffprobe time / our time = %.1f\n", ours, peer / reporter.times[ours]);
    benchmark::Shutdown();
    std::error_code ignored;
    fs::remove_all(craftedFile().parent_path(), ignored);
}
