// The export's own writers beside the command-line tools users know: 16-bit WAV
// with dither from a 24-bit 48 kHz stereo file beside `sox in.wav -b 16 out.wav
// dither`, and 256 kbit/s MP3 from a 16-bit 44.1 kHz stereo file beside
// `lame -b 256 -q 2 in.wav out.mp3`. Prints the time ratios after the runs.
#include "BenchSupport.h"
#include "WavHeader.h"
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include "Tarvello/Media/Export/MP3Writer.h"
#include "Tarvello/Media/Export/PCMWavWriters.h"

// POSIX leaves this declaration to the program; runTool passes it on so that the tools start with
// this process's own environment.
extern char** environ;

namespace {

// At 48 kHz and 24 bits this makes 5,760,000 frames and 34,560,000 bytes of samples; at 44.1 kHz
// and 16 bits, 5,292,000 frames and 21,168,000 bytes.
constexpr int kSeconds = 120;

std::filesystem::path benchFolder() {
    auto dir = std::filesystem::temp_directory_path() / "tarvello-bench-export-writers";
    std::filesystem::create_directories(dir);
    return dir;
}

// A tone over noise, stereo PCM at the given rate and depth (16 or 24 bits).
std::filesystem::path programmeFile(int rate, int bits) {
    const auto path = benchFolder() / ("programme-" + std::to_string(rate) + "-" + std::to_string(bits) + ".wav");
    const std::int64_t frames = std::int64_t{rate} * kSeconds;
    const int bytes = bits / 8;
    const std::uint64_t dataBytes = std::uint64_t(frames) * 2 * bytes;
    // The name holds rate and depth but not the length, so the size check is what notices a
    // changed kSeconds or a file cut short by a stopped run. 44 is the header's size: the 24-bit
    // file must be exactly 34,560,044 bytes. A change to the signal alone keeps the size, so the
    // kept file has to be deleted by hand then.
    if (std::filesystem::exists(path) && std::filesystem::file_size(path) == dataBytes + 44) return path;
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    tarvello::bench::writePCMWavHeader(out, 2, rate, bits, dataBytes);
    // The fixed seed gives a rebuilt file the same noise, so runs stay comparable.
    std::mt19937 gen(11);
    std::normal_distribution<double> noise(0, 0.02);
    // The largest positive sample; with the clamp below, the lowest value is its negative, -32767
    // at 16 bits.
    const double full = bits == 16 ? 32767.0 : 8388607.0;
    std::vector<char> block;
    for (std::int64_t i = 0; i < frames; ++i) {
        const double tone = 0.3 * std::sin(2 * M_PI * 440 * double(i) / rate);
        for (int c = 0; c < 2; ++c) {
            // The clamp comes before the scaling because the noise has no upper bound, and a value
            // past full scale would wrap when cut to its low bytes.
            const auto v = std::int32_t(std::lround(std::clamp(tone + noise(gen), -1.0, 1.0) * full));
            // WAV stores the low byte first: -2 at 24 bits goes out as FE FF FF.
            for (int b = 0; b < bytes; ++b) block.push_back(char((v >> (8 * b)) & 0xFF));
        }
        // Collects about 1 MiB between writes; what is left after the last frame is written below
        // the loop.
        if (block.size() > (1 << 20)) {
            out.write(block.data(), std::streamsize(block.size()));
            block.clear();
        }
    }
    out.write(block.data(), std::streamsize(block.size()));
    return path;
}

// Runs a tool with an argument vector, its output thrown away; its exit status.
int runTool(std::vector<std::string> argv) {
    // The pointers lead into the strings of argv, which is taken by value and so stays alive and
    // writable through the spawn. The list must end in a null pointer, and raw[0] must be a full
    // path, as posix_spawn does not search PATH.
    std::vector<char*> raw;
    for (auto& a : argv) raw.push_back(a.data());
    raw.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // With an empty input, a tool that asks a question gets end of file instead of waiting on the
    // terminal.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, raw[0], &actions, nullptr, raw.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawn returns an error number directly. The -1 cannot be mistaken for an exit status,
    // which lies between 0 and 255.
    if (spawned != 0) return -1;
    int status = 0;
    // A signal to this process can interrupt the wait while the tool still runs, so the wait is
    // taken up again.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void BM_TarvelloWav16Dither(benchmark::State& state) {
    // Written, or found from an earlier run, before the loop, so that making it is not timed.
    const auto source = programmeFile(48000, 24);
    tarvello::AudioExporter::PCMWriterParameters p;
    p.source = source;
    p.url = benchFolder() / "ours-16.wav";
    p.channels = 2;
    p.sampleRate = 48000;
    p.bitDepth = 16;
    for (auto _ : state) tarvello::AudioExporter::writeIntegerPCMWAV(p);
}

void BM_SoxWav16Dither(benchmark::State& state) {
    const auto source = programmeFile(48000, 24);
    const auto out = benchFolder() / "sox-16.wav";
    // Each round includes starting the process as well as the conversion.
    for (auto _ : state)
        if (runTool({"/usr/bin/sox", source.string(), "-b", "16", out.string(), "dither"}) != 0)
            state.SkipWithError("sox failed");
}

void BM_TarvelloMP3(benchmark::State& state) {
    const auto source = programmeFile(44100, 16);
    tarvello::AudioExporter::MP3WriterParameters p;
    p.source = source;
    p.url = benchFolder() / "ours.mp3";
    p.channels = 2;
    p.sourceSampleRate = 44100;
    p.sampleRate = 44100;
    p.bitrateKbps = 256;
    for (auto _ : state) tarvello::AudioExporter::writeMP3(p);
}

void BM_LameMP3(benchmark::State& state) {
    const auto source = programmeFile(44100, 16);
    const auto out = benchFolder() / "lame.mp3";
    for (auto _ : state)
        if (runTool({"/usr/bin/lame", "--quiet", "-b", "256", "-q", "2", source.string(), out.string()}) != 0)
            state.SkipWithError("lame failed");
}

// The fixed iteration count and UseRealTime both become part of the reported name, which main
// looks up as text: change them together. Real time is needed because the tools work in child
// processes, whose CPU time is not counted as this one's.
BENCHMARK(BM_TarvelloWav16Dither)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_SoxWav16Dither)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_TarvelloMP3)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
BENCHMARK(BM_LameMP3)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    tarvello::bench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.printRatio("BM_SoxWav16Dither/iterations:3/real_time", "BM_TarvelloWav16Dither/iterations:3/real_time",
          "16-bit WAV with dither, sox");
    reporter.printRatio("BM_LameMP3/iterations:2/real_time", "BM_TarvelloMP3/iterations:2/real_time", "MP3 256 kbit/s, lame");
    benchmark::Shutdown();
}
