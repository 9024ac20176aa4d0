// Peak memory of the limited export (-9 LUFS / -0.25 dBTP: gain budget and
// true-peak limiter) and of the plain-gain one (-23 LUFS / -1 dBTP) of a long
// 48 kHz 24-bit 5.1 programme into 24-bit WAV, beside ffmpeg's two-pass
// loudnorm into the same format and channels (pass 1 measures, pass 2 applies
// the measured values with linear=true). Each side runs as a process of its
// own (ours: this program started again), so that its peak resident memory and
// processor time are its own; prints both with their wall times.
// Then the broadband stereo roads: the limited export of a drum mix, and the
// -23 / -1 export of a sparse mix whose peaks make the ceiling cap the gain
// (the road that needs the source's true peak on the high-precision meter).
// Ours runs TARVELLO_BENCH_REPETITIONS times (3 by default) and prints the
// median of each figure; with TARVELLO_BENCH_OURS_ONLY set, ffmpeg is left out.
// TARVELLO_BENCH_MINUTES sets the length (60 by default).
#include "BenchSupport.h"
#include "FFmpegRun.h"
#include "WavHeader.h"
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Platform/Media/MediaAsset.h"
#include "Tarvello/Media/AACEncoderCapabilities.h"
#include "Tarvello/Media/Export/AudioExport.h"
#include "Tarvello/Media/Export/LoudnessTargetBuilding.h"
#include "Tarvello/Media/Export/PlanBuilding.h"
#include "Tarvello/Media/Options/ProcessingOptions.h"

namespace {

using namespace tarvello;

int programmeMinutes() {
    const char* minutes = std::getenv("TARVELLO_BENCH_MINUTES");
    return minutes && std::atoi(minutes) > 0 ? std::atoi(minutes) : 60;
}

std::filesystem::path memoryBenchFolder() { return tarvello::bench::keptFolder("tarvello-bench-limited-memory"); }

// A 48 kHz 24-bit programme of programmeMinutes(), written once into the
// bench's folder: `frame(i, x)` sets frame i's samples x[0 ... channels).
std::filesystem::path programmeFile(const std::string& name, int channels, std::uint32_t mask,
                                    const std::function<void(std::int64_t, double*)>& frame) {
    const int minutes = programmeMinutes();
    return tarvello::bench::kept24BitProgramme(memoryBenchFolder() / (name + "-" + std::to_string(minutes) + "min.wav"),
                                               channels, mask, std::int64_t{48000} * 60 * minutes, frame);
}

// Six channels of tones over noise with loud bursts every half second, which
// the limiter has to catch.
std::filesystem::path surroundProgramme() {
    std::mt19937 random(3);
    std::normal_distribution<double> noise(0, 0.01);
    return programmeFile("programme-5.1", 6, 0x60F, [&](std::int64_t i, double* x) {
        const double t = double(i) / 48000;
        for (int c = 0; c < 6; ++c) {
            x[c] = 0.05 * std::sin(2 * M_PI * (220 + 55 * c) * t);
            if (i % 24000 < 96) x[c] += 0.3 * std::sin(2 * M_PI * 1000 * t);
            x[c] += noise(random);
        }
    });
}

// A stereo drum mix of sharp broadband transients: kick, snare and hats on a
// 120 bpm grid with humanised velocity, over a quiet bass line. With `sparse`,
// a hit every four seconds over a steady quiet bed (which the gating keeps):
// its peaks lie more than 22 dB over its loudness, so at -23 LUFS the -1 dBTP
// ceiling caps the gain.
std::filesystem::path stereoProgramme(bool sparse) {
    std::mt19937 random(11);
    std::uniform_real_distribution<double> white(-1, 1), velocity(0.7, 1.0);
    const std::int64_t step = 12000;  // eighth notes at 120 bpm
    double kickV = 1, snareV = 1, hatV = 1;
    return programmeFile(sparse ? "sparse-stereo" : "drums-stereo", 2, 0x3, [&](std::int64_t i, double* out) {
        const std::int64_t inStep = i % step;
        const std::int64_t beat = (i / step) % 8;
        if (inStep == 0) kickV = velocity(random), snareV = velocity(random), hatV = velocity(random);
        const double t = double(inStep) / 48000;
        const double n = white(random);
        double x = 0;
        if (beat == 0 || beat == 5)
            x += kickV * 0.9 * std::exp(-t * 18) * std::sin(2 * M_PI * (55 + 90 * std::exp(-t * 40)) * t);
        if (beat == 2 || beat == 6) x += snareV * std::exp(-t * 25) * (0.6 * n + 0.35 * std::sin(2 * M_PI * 190 * t));
        x += hatV * 0.25 * std::exp(-t * 90) * n;
        if (sparse)
            x = (beat == 2 && (i / (8 * step)) % 2 == 0 ? 0.7 * std::exp(-t * 30) * n : 0) + 0.02 * n +
                0.02 * std::sin(2 * M_PI * 180 * double(i) / 48000);
        else
            x += 0.03 * std::sin(2 * M_PI * 41.2 * double(i) / 48000);
        out[0] = 0.8 * x;
        out[1] = 0.8 * (0.9 * x + 0.05 * n * std::exp(-t * 60));
    });
}

enum class Material { surround, drums, sparse };

struct Preset {
    const char* name;
    LoudnessOption option;
    const char* loudnorm;
    Material material;
};
const Preset presets[] = {{"limited", LoudnessOption::musicHighEnergy, "I=-9:TP=-0.25", Material::surround},
                          {"-23", LoudnessOption::euBroadcast, "I=-23:TP=-1", Material::surround},
                          {"limited drums", LoudnessOption::musicHighEnergy, "I=-9:TP=-0.25", Material::drums},
                          {"-23 peak-capped", LoudnessOption::euBroadcast, "I=-23:TP=-1", Material::sparse}};

std::filesystem::path programmeOf(Material material) {
    return material == Material::surround ? surroundProgramme() : stereoProgramme(material == Material::sparse);
}

int repetitions() {
    const char* given = std::getenv("TARVELLO_BENCH_REPETITIONS");
    return given && std::atoi(given) > 0 ? std::atoi(given) : 3;
}

AudioConversionPlan wavPlan(const Preset& preset) {
    PlanInputs in;
    in.audioFormat = AudioFormatOption::wav;
    in.bitrate = defaultBitrate(AudioFormatOption::wav);
    in.loudness = makeLoudnessTarget({preset.option, "", "", false}, false);
    return *PlanBuilding::audioConversionPlan(in, AACEncoderCapabilities::sampleRateRanges());
}

using Run = tarvello::bench::MeasuredRun;

Run measuredRun(std::vector<std::string> argv, const std::filesystem::path& log) {
    return tarvello::bench::measuredRun(std::move(argv), log.string());
}

// The child's side: one export at the preset of that index.
int exportOnceAsChild(const char* source, const char* destination, const char* preset) {
    AudioExporter::ExportParameters p;
    p.source = source;
    p.destination = destination;
    const int index = std::atoi(preset);
    p.plan = wavPlan(presets[index >= 0 && index < int(std::size(presets)) ? index : 0]);
    AudioExporter::exportAudio(p);
    return 0;
}

nlohmann::json loudnormMeasurement(const std::filesystem::path& log) {
    std::ifstream in(log);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto open = text.rfind('{');
    const auto close = text.rfind('}');
    if (open == std::string::npos || close == std::string::npos || close < open) return {};
    return nlohmann::json::parse(text.substr(open, close - open + 1), nullptr, false);
}

void BM_ExportPeakMemory(benchmark::State& state) {
    const Preset& preset = presets[state.range(0)];
    const auto source = programmeOf(preset.material);
    const auto folder = memoryBenchFolder();
    const auto ours = folder / "ours.wav";
    const auto self = std::filesystem::read_symlink("/proc/self/exe");
    for (auto _ : state) {
        std::vector<Run> runs;
        for (int r = 0; r < repetitions(); ++r) {
            runs.push_back(measuredRun(
                {self.string(), "--export-child", source.string(), ours.string(), std::to_string(state.range(0))},
                folder / "ours.log"));
            if (!runs.back().ok) {
                state.SkipWithError("our export failed (see ours.log)");
                return;
            }
        }
        const auto median = [&](double Run::*figure) {
            std::vector<double> values;
            for (const Run& run : runs) values.push_back(run.*figure);
            std::sort(values.begin(), values.end());
            return values[values.size() / 2];
        };
        const Run our{true, median(&Run::peakMiB), median(&Run::seconds), median(&Run::cpuSeconds)};
        state.counters["ours_MiB"] = our.peakMiB;
        state.counters["ours_s"] = our.seconds;
        state.counters["ours_cpu_s"] = our.cpuSeconds;
        if (std::getenv("TARVELLO_BENCH_OURS_ONLY")) {
            std::printf("%s export of %d min of %s: ours %.1f MiB in %.2f s (%.2f processor s), medians of %d\n",
                        preset.name, programmeMinutes(), preset.material == Material::surround ? "5.1" : "stereo",
                        our.peakMiB, our.seconds, our.cpuSeconds, int(runs.size()));
            continue;
        }
        // The peer writes what we wrote: the same channels, rate and depth.
        const auto asset = MediaAsset::probe(ours);
        const int channels = asset.firstTrack(TrackKind::audio)->channels;
        const std::string base = preset.loudnorm;
        const auto firstLog = folder / "pass1.log";
        const Run first = measuredRun({"/usr/bin/ffmpeg", "-hide_banner", "-nostats", "-nostdin", "-i", source.string(),
                                       "-af", "loudnorm=" + base + ":print_format=json", "-f", "null", "-"},
                                      firstLog);
        const auto m = loudnormMeasurement(firstLog);
        if (!first.ok || !m.is_object()) {
            state.SkipWithError("loudnorm printed no measurement");
            return;
        }
        const double lra = std::min(std::max(7.0, std::stod(m.value("input_lra", "7")) + 1), 50.0);
        const std::string second = "loudnorm=" + base + ":LRA=" + std::to_string(lra) + ":measured_I=" +
                                   m.value("input_i", "") + ":measured_TP=" + m.value("input_tp", "") +
                                   ":measured_LRA=" + m.value("input_lra", "") + ":measured_thresh=" +
                                   m.value("input_thresh", "") + ":offset=" + m.value("target_offset", "") +
                                   ":linear=true";
        const Run secondRun = measuredRun({"/usr/bin/ffmpeg", "-hide_banner", "-nostats", "-nostdin", "-y", "-i",
                                           source.string(), "-af", second, "-ar", "48000", "-ac",
                                           std::to_string(channels), "-c:a", "pcm_s24le",
                                           (folder / "peer.wav").string()},
                                          folder / "pass2.log");
        const double peerMiB = std::max(first.peakMiB, secondRun.peakMiB);
        state.counters["ffmpeg_MiB"] = peerMiB;
        state.counters["ffmpeg_s"] = first.seconds + secondRun.seconds;
        state.counters["ffmpeg_cpu_s"] = first.cpuSeconds + secondRun.cpuSeconds;
        std::printf("%s export of %d min of %s (%d channels out): ours %.1f MiB in %.2f s (%.2f processor s), "
                    "medians of %d; ffmpeg two-pass loudnorm %.0f MiB in %.2f s (%.2f processor s)\n",
                    preset.name, programmeMinutes(), preset.material == Material::surround ? "5.1" : "stereo",
                    channels, our.peakMiB, our.seconds, our.cpuSeconds, int(runs.size()), peerMiB,
                    first.seconds + secondRun.seconds, first.cpuSeconds + secondRun.cpuSeconds);
    }
}

BENCHMARK(BM_ExportPeakMemory)->Arg(0)->Arg(1)->Arg(2)->Arg(3)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    if (argc == 5 && std::strcmp(argv[1], "--export-child") == 0) return exportOnceAsChild(argv[2], argv[3], argv[4]);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
