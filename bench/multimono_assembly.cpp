// Interleaving six 30-minute 48 kHz 24-bit mono files into one 5.1 WAV, beside
// what a user does by hand with `sox -M`. The ratio peer time / our time is
// printed after the runs.
#include "BenchSupport.h"
#include "WavHeader.h"
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <fcntl.h>

#include "Tarvello/Media/Multichannel/MultiMonoAufbau.h"

namespace {

namespace fs = std::filesystem;

constexpr int kRate = 48000;
constexpr int kMinutes = 30;
constexpr std::int64_t kFrames = std::int64_t{kRate} * 60 * kMinutes;
const char* kRoles[6] = {"L", "R", "C", "LFE", "Ls", "Rs"};

fs::path benchFolder() {
    auto dir = fs::temp_directory_path() / "tarvello-bench-multimono";
    fs::create_directories(dir);
    return dir;
}

// Mono 24-bit WAV files with noise and a tone per channel, made once.
const std::vector<fs::path>& sources() {
    static const std::vector<fs::path> paths = [] {
        std::vector<fs::path> out;
        const std::uint64_t dataBytes = std::uint64_t(kFrames) * 3;
        for (int c = 0; c < 6; ++c) {
            const auto p = benchFolder() / (std::string("Mix_") + kRoles[c] + ".wav");
            out.push_back(p);
            if (fs::exists(p) && fs::file_size(p) == dataBytes + 68) continue;
            std::ofstream file(p, std::ios::binary | std::ios::trunc);
            tarvello::bench::write24BitWavHeader(file, 1, kRate, 0x4, dataBytes);
            std::mt19937 gen(static_cast<unsigned>(c + 1));
            std::normal_distribution<float> noise(0, 0.05f);
            std::vector<char> block;
            for (std::int64_t i = 0; i < kFrames; ++i)
                tarvello::bench::put24BitSample(file, block, 0.2 * std::sin(2 * M_PI * 110 * (c + 1) * double(i) / kRate) + noise(gen));
            file.write(block.data(), static_cast<std::streamsize>(block.size()));
        }
        return out;
    }();
    return paths;
}

bool runSox(const std::vector<std::string>& arguments) {
    std::vector<std::string> argv = {"/usr/bin/sox"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return tarvello::bench::runProgram(std::move(argv));
}

void BM_TarvelloAssembly(benchmark::State& state) {
    const auto& in = sources();
    const auto out = benchFolder() / "ours.wav";
    for (auto _ : state)
        tarvello::MultiMonoAufbau::writeInterleaved(in, kFrames, 24, false, tarvello::Kanalbelegung::fuenfEinsWave(),
                                                    out, {}, kRate);
    fs::remove(out);
}

void BM_SoxMerge(benchmark::State& state) {
    std::vector<std::string> arguments = {"-M"};
    for (const auto& p : sources()) arguments.push_back(p.string());
    const auto out = benchFolder() / "peer.wav";
    arguments.push_back(out.string());
    for (auto _ : state)
        if (!runSox(arguments)) state.SkipWithError("sox failed");
    fs::remove(out);
}

BENCHMARK(BM_TarvelloAssembly)->Unit(benchmark::kSecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_SoxMerge)->Unit(benchmark::kSecond)->Iterations(3)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    sources();  // made once, outside the timing
    tarvello::bench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.printRatio("BM_SoxMerge/iterations:3/real_time", "BM_TarvelloAssembly/iterations:3/real_time",
                        "six mono files to 5.1, 30 min");
    benchmark::Shutdown();
}
