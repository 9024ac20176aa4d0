// The direct read of small WAVs (a whole file's samples from its bytes, as the
// intake's loudness measures them) beside the streaming reader over the same
// files, for 100 stereo 48 kHz WAVs of 30 s at 16 and at 24 bits, one thread;
// then the whole measurement of the 100 24-bit files on one thread beside
// ffmpeg's ebur128 filter measuring them eight at a time. The read benches
// give the milliseconds each second of sound costs (`ms_per_audio_s`).
// The files are written once to the temporary folder and kept.
#include "BenchSupport.h"
#include "FFmpegRun.h"
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "Tarvello/Media/Loudness/LoudnessAnalyzer.h"
#include "Tarvello/Media/Loudness/PCMChunkReader.h"
#include "Tarvello/Media/WAVPCMInspector.h"

namespace {

namespace fs = std::filesystem;

constexpr int kFiles = 100;
constexpr double kSeconds = 30;
constexpr std::int64_t kDirectLimit = 64 << 20;

// `kFiles` copies of one pink-noise WAV at `bits`, made once.
const std::vector<fs::path>& wavFiles(int bits) {
    static std::vector<fs::path> files[2];
    auto& list = files[bits == 16 ? 0 : 1];
    if (!list.empty()) return list;
    const fs::path dir = tarvello::bench::keptFolder("tarvello-bench-direct-wav-read-" + std::to_string(bits));
    const fs::path seed = tarvello::bench::madeByFFmpeg(
        dir, "seed.wav",
        {"-f", "lavfi", "-i", "anoisesrc=color=pink:amplitude=0.2:sample_rate=48000:duration=30:seed=7", "-ac", "2",
         "-c:a", bits == 16 ? "pcm_s16le" : "pcm_s24le"});
    for (int i = 0; i < kFiles; ++i) {
        const fs::path copy = dir / ("Take " + std::to_string(i) + ".wav");
        if (!fs::exists(copy)) fs::copy_file(seed, copy);
        list.push_back(copy);
    }
    return list;
}

void reportPerSecond(benchmark::State& bench) {
    bench.counters["ms_per_audio_s"] =
        benchmark::Counter(kFiles * kSeconds / 1000.0, benchmark::Counter::kIsIterationInvariantRate |
                                                             benchmark::Counter::kInvert);
}

void BM_DirectRead(benchmark::State& bench) {
    const auto& files = wavFiles(int(bench.range(0)));
    for (auto _ : bench)
        for (const auto& file : files) {
            auto samples = tarvello::WAVPCMInspector::readSamples(file, kDirectLimit);
            if (!samples) {
                bench.SkipWithError("a file was not read directly");
                return;
            }
            benchmark::DoNotOptimize(samples->second.data());
        }
    reportPerSecond(bench);
}

void BM_StreamingRead(benchmark::State& bench) {
    const auto& files = wavFiles(int(bench.range(0)));
    std::vector<float> chunk;
    for (auto _ : bench)
        for (const auto& file : files) {
            auto reader = tarvello::LoudnessAnalyzer::PCMChunkReader::open(file);
            if (!reader) {
                bench.SkipWithError("a file was not read as plain samples");
                return;
            }
            while (reader->next(chunk, 4096)) benchmark::DoNotOptimize(chunk.data());
        }
    reportPerSecond(bench);
}

// Our measurement of every file, one after the other on one thread.
void BM_TarvelloMeasureOneThread(benchmark::State& bench) {
    const auto& files = wavFiles(24);
    for (auto _ : bench)
        for (const auto& file : files)
            benchmark::DoNotOptimize(tarvello::LoudnessAnalyzer::measureFile(file, {}, {}, {}, {1, nullptr}));
}

// ffmpeg's ebur128 filter over every file, eight processes at a time.
void BM_FFmpegEbur128EightAtATime(benchmark::State& bench) {
    const auto& files = wavFiles(24);
    for (auto _ : bench)
        if (!tarvello::bench::ebur128EightAtATime(files)) {
            bench.SkipWithError("ffmpeg failed");
            return;
        }
}

BENCHMARK(BM_DirectRead)->Arg(16)->Arg(24)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_StreamingRead)->Arg(16)->Arg(24)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_TarvelloMeasureOneThread)->Unit(benchmark::kMillisecond)->Iterations(3)->MeasureProcessCPUTime();
BENCHMARK(BM_FFmpegEbur128EightAtATime)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
