// The in-memory stem sum of four 10-minute 48 kHz stereo stems (decode,
// conform, sum, measure, guard, float output) beside `sox -m -v 1 … -t f32`.
// Prints the time ratio after the runs; the stems are removed at the end.
#include "BenchSupport.h"
#include "WavHeader.h"
#include <benchmark/benchmark.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "Tarvello/StackSum/StackSumEngine.h"
#include "Tarvello/StackSum/StackSumLoading.h"

namespace {

constexpr int kStemSeconds = 600;
constexpr int kStems = 4;

std::filesystem::path stemFolder() {
    auto dir = std::filesystem::temp_directory_path() / "tarvello-bench-stack-sum";
    std::filesystem::create_directories(dir);
    return dir;
}

// Quiet 16-bit stereo stems (a tone over noise each), so that the sum needs no guard.
std::vector<std::filesystem::path> stems() {
    std::vector<std::filesystem::path> paths;
    // 600 s at 48,000 frames a second makes 28,800,000 frames. At two channels of two bytes each
    // that is 115,200,000 data bytes a stem, the size the reuse check below expects.
    const std::int64_t frames = std::int64_t{48000} * kStemSeconds;
    const std::uint64_t dataBytes = std::uint64_t(frames) * 2 * 2;
    for (int s = 0; s < kStems; ++s) {
        const auto path = stemFolder() / ("stem-" + std::to_string(s) + ".wav");
        paths.push_back(path);
        // A stem left by an earlier run is taken again only at its full length, the data plus the
        // 44 bytes of header. One cut short is written anew. Only the size is compared, so a
        // change to the tone or noise alone would not replace an existing stem.
        if (std::filesystem::exists(path) && std::filesystem::file_size(path) == dataBytes + 44) continue;
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        tarvello::bench::writePCMWavHeader(out, 2, 48000, 16, dataBytes);
        // Seeds 1 to 4: each stem has its own noise, and every run makes the same noise again.
        std::mt19937 gen(unsigned(s + 1));
        std::normal_distribution<double> noise(0, 0.01);
        std::vector<char> block;
        for (std::int64_t i = 0; i < frames; ++i) {
            // The tones lie at 220, 330, 440 and 550 Hz. At 0.05 each, the four add up to at most
            // 0.2 of full scale before the noise.
            const double tone = 0.05 * std::sin(2 * M_PI * (220 + 110 * s) * double(i) / 48000);
            for (int c = 0; c < 2; ++c) {
                // The noise is drawn anew for each channel, so left and right share the tone but
                // are not identical.
                const auto v = std::int16_t(std::lround((tone + noise(gen)) * 32767));
                // Low byte first, the order WAV keeps its samples in.
                block.push_back(char(v & 0xFF));
                block.push_back(char((v >> 8) & 0xFF));
            }
            // Written out about every 1 MiB, so a whole stem is never held in memory; the write
            // after the loop takes what is left.
            if (block.size() > (1 << 20)) {
                out.write(block.data(), std::streamsize(block.size()));
                block.clear();
            }
        }
        out.write(block.data(), std::streamsize(block.size()));
    }
    return paths;
}

void sumOurs(const std::vector<std::filesystem::path>& paths, const std::filesystem::path& output) {
    namespace SR = tarvello::StackSumRenderer;
    namespace E = tarvello::StackSumEngine;
    SR::PreparedStack stack = SR::prepareDownmixStage(paths.front(), {paths.begin() + 1, paths.end()});
    E::Parameters parameters;
    parameters.sampleRate = stack.sampleRate;
    parameters.channels = stack.channels;
    const E::StackSumOutput mix = E::render(stack.tracks, parameters, {}, {}, stack.sampleRate);
    std::ofstream out(output, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(mix.samples.data()), std::streamsize(mix.samples.size() * sizeof(float)));
}

bool sumWithSox(const std::vector<std::filesystem::path>& paths, const std::filesystem::path& output) {
    std::vector<std::string> argv{"/usr/bin/sox", "-m"};
    // Without a volume of its own for each input, sox -m scales every one down by their number,
    // here to a quarter. `-v 1` keeps the plain sum.
    for (const auto& path : paths) argv.insert(argv.end(), {"-v", "1", path.string()});
    argv.insert(argv.end(), {"-t", "f32", output.string()});
    return tarvello::bench::runProgram(argv, {"/dev/null", "/dev/null", "/dev/null"});
}

void BM_StackSumInMemory_vs_SoxMix(benchmark::State& state) {
    const auto paths = stems();
    tarvello::bench::compareInterleaved(
        state, "sum of 4 x 10 min 48 kHz stereo stems, sox -m",
        [&] { sumOurs(paths, stemFolder() / "ours.f32"); },
        [&] {
            if (!sumWithSox(paths, stemFolder() / "sox.f32")) state.SkipWithError("sox failed");
        },
        tarvello::bench::roundsOr(2));
}

// Wall time, because sox works in a process of its own whose processor time is not counted here.
BENCHMARK(BM_StackSumInMemory_vs_SoxMix)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    tarvello::bench::printComparisons();
    std::filesystem::remove_all(stemFolder());
    benchmark::Shutdown();
}
