// A whole normalised export of a 10-minute 48 kHz 24-bit stereo WAV into each
// delivery format at the settings' defaults, for -23 LUFS / -1 dBTP (plain gain)
// and -9 LUFS / -0.25 dBTP (limiter and gain budget), and -14 LUFS / -1 dBTP
// (plain gain brought near its ceiling, where the source's true peak is read
// on the high-precision meter too), beside ffmpeg's two-pass
// loudnorm into the same format (pass 1 measures, pass 2 applies the measured
// values with linear=true, same codec, bit rate and rate). Our runs split their
// time into measuring, deciding and writing. Then each pair run in turn and
// repeated; the limited export's writing with the gain budget's detector
// readings beside reading its own; and, with TARVELLO_BENCH_HOUR set, the limited export of a
// 60-minute programme beside that of the 10-minute one (processor time should
// grow with the length). Prints the median wall and processor-time ratios.
#include "BenchSupport.h"
#include "FFmpegRun.h"
#include "WavHeader.h"
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Tarvello/Media/AACEncoderCapabilities.h"
#include "Tarvello/Media/Export/AudioConversion.h"
#include "Tarvello/Media/Export/AudioExport.h"
#include "Tarvello/Media/Export/LoudnessTargetBuilding.h"
#include "Tarvello/Media/Export/PlanBuilding.h"
#include "Tarvello/Media/Options/ProcessingOptions.h"

namespace {

using namespace tarvello;
using Clock = std::chrono::steady_clock;

constexpr int kSeconds = 600;
constexpr int kRate = 48000;

std::filesystem::path benchFolder() {
    auto dir = std::filesystem::temp_directory_path() / "tarvello-bench-audio-export";
    std::filesystem::create_directories(dir);
    return dir;
}

// Music-like programme: two tones over noise with short loud bursts every half second.
std::filesystem::path programmeFile(int seconds = kSeconds) {
    const auto path = benchFolder() / ("programme-" + std::to_string(seconds / 60) + "min-48k-24.wav");
    const std::int64_t frames = std::int64_t{kRate} * seconds;
    const std::uint64_t dataBytes = std::uint64_t(frames) * 2 * 3;
    if (std::filesystem::exists(path) && std::filesystem::file_size(path) == dataBytes + 68) return path;
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    tarvello::bench::write24BitWavHeader(out, 2, kRate, 0x3, dataBytes);
    std::mt19937 random(7);
    std::normal_distribution<double> noise(0, 0.01);
    std::vector<char> block;
    for (std::int64_t i = 0; i < frames; ++i) {
        const double t = double(i) / kRate;
        double x = 0.05 * std::sin(2 * M_PI * 220 * t) + 0.03 * std::sin(2 * M_PI * 331 * t);
        if (i % 24000 < 96) x += 0.3 * std::sin(2 * M_PI * 1000 * t);
        for (int c = 0; c < 2; ++c) tarvello::bench::put24BitSample(out, block, x + noise(random));
    }
    out.write(block.data(), std::streamsize(block.size()));
    return path;
}

struct Format {
    const char* name;
    AudioFormatOption option;
    std::vector<std::string> ffmpegCodec;  // codec arguments for the same output
};

const std::vector<Format>& formats() {
    static const std::vector<Format> list = {
        {"wav", AudioFormatOption::wav, {"-c:a", "pcm_s24le"}},
        {"flac", AudioFormatOption::flac, {"-c:a", "flac", "-sample_fmt", "s32"}},
        {"mp3", AudioFormatOption::mp3, {"-c:a", "libmp3lame", "-b:a", "256k", "-compression_level", "2"}},
        {"m4a", AudioFormatOption::m4a, {"-c:a", "aac", "-b:a", "320k"}},
        {"ogg", AudioFormatOption::oggVorbis, {"-c:a", "libvorbis", "-b:a", "320k"}},
        {"opus", AudioFormatOption::opus, {"-c:a", "libopus", "-b:a", "320k"}},
    };
    return list;
}

struct Target {
    const char* name;
    LoudnessOption option;
    double lufs;
    double ceiling;
};
const Target targets[] = {{"-23", LoudnessOption::euBroadcast, -23, -1},
                          {"-9", LoudnessOption::musicHighEnergy, -9, -0.25},
                          {"-14", LoudnessOption::social, -14, -1}};

AudioConversionPlan planFor(const Format& f, const Target& t) {
    PlanInputs in;
    in.audioFormat = f.option;
    in.bitrate = defaultBitrate(f.option);
    in.loudness = makeLoudnessTarget({t.option, "", "", false}, false);
    return *PlanBuilding::audioConversionPlan(in, AACEncoderCapabilities::sampleRateRanges());
}

void exportOnce(const std::filesystem::path& source, const AudioConversionPlan& plan, const std::filesystem::path& out,
                ExportProgressHandler progress = {}, AudioExporter::LoudnessOutcomeHandler onLoudness = {}) {
    AudioExporter::ExportParameters p;
    p.source = source;
    p.destination = out;
    p.plan = plan;
    p.progress = std::move(progress);
    p.onLoudness = std::move(onLoudness);
    AudioExporter::exportAudio(p);
}

void ours(benchmark::State& state, const Format& f, const Target& t) {
    const auto source = programmeFile();
    const auto plan = planFor(f, t);
    const auto out = benchFolder() / ("ours." + plan.fileExtension);
    double measuring = 0, deciding = 0, writing = 0;
    LoudnessOutcome outcome;
    for (auto _ : state) {
        const auto start = Clock::now();
        auto measured = start, decided = start;
        exportOnce(
            source, plan, out, [&](double f) {
                if (f <= 0.14) measured = Clock::now();
            },
            [&](const LoudnessOutcome& o) {
                decided = Clock::now();
                outcome = o;
            });
        const auto end = Clock::now();
        measuring += std::chrono::duration<double>(measured - start).count();
        deciding += std::chrono::duration<double>(decided - measured).count();
        writing += std::chrono::duration<double>(end - decided).count();
    }
    const double n = double(state.iterations());
    state.counters["measure_s"] = measuring / n;
    state.counters["decide_s"] = deciding / n;
    state.counters["write_s"] = writing / n;
    // What the decision states: the gain and the delivery's true peak.
    state.counters["gain_dB"] = outcome.appliedGainDB;
    state.counters["tp_dBTP"] = outcome.deliveredTruePeakDBTP.value_or(-120);
}

// The JSON block loudnorm prints at the end of its first pass.
nlohmann::json loudnormJSON(const std::string& log) {
    const auto open = log.rfind('{');
    const auto close = log.rfind('}');
    if (open == std::string::npos || close == std::string::npos || close < open) return {};
    return nlohmann::json::parse(log.substr(open, close - open + 1), nullptr, false);
}

// Both passes of loudnorm; false when the first printed no measurement.
bool loudnormTwoPass(const Format& f, const Target& t) {
    const auto source = programmeFile();
    const auto out = benchFolder() / (std::string("peer.") + (f.option == AudioFormatOption::m4a ? "m4a" : f.name));
    const auto log = benchFolder() / "ffmpeg.log";
    const std::string base = "I=" + std::to_string(t.lufs) + ":TP=" + std::to_string(t.ceiling);
    {
        const auto first = loudnormJSON(tarvello::bench::runFFmpeg(
            log, {"-i", source.string(), "-af", "loudnorm=" + base + ":print_format=json", "-f", "null", "-"}));
        if (!first.is_object()) return false;
        const double lra = std::max(7.0, std::stod(first.value("input_lra", "7")) + 1);
        const std::string second = "loudnorm=" + base + ":LRA=" + std::to_string(std::min(lra, 50.0)) +
                                   ":measured_I=" + first.value("input_i", "") +
                                   ":measured_TP=" + first.value("input_tp", "") +
                                   ":measured_LRA=" + first.value("input_lra", "") +
                                   ":measured_thresh=" + first.value("input_thresh", "") +
                                   ":offset=" + first.value("target_offset", "") + ":linear=true";
        std::vector<std::string> args = {"-y", "-i", source.string(), "-af", second, "-ar", std::to_string(kRate)};
        args.insert(args.end(), f.ffmpegCodec.begin(), f.ffmpegCodec.end());
        args.push_back(out.string());
        tarvello::bench::runFFmpeg(log, args);
    }
    return true;
}

void peer(benchmark::State& state, const Format& f, const Target& t) {
    for (auto _ : state)
        if (!loudnormTwoPass(f, t)) state.SkipWithError("loudnorm printed no measurement");
}

void inTurn(benchmark::State& state, const Format& f, const Target& t) {
    const auto source = programmeFile();
    const auto plan = planFor(f, t);
    const auto out = benchFolder() / ("ours." + plan.fileExtension);
    tarvello::bench::compareInterleaved(
        state, std::string(f.name) + " " + t.name + ", two-pass loudnorm", [&] { exportOnce(source, plan, out); },
        [&] { loudnormTwoPass(f, t); }, tarvello::bench::roundsOr(3));
}

// The limited WAV export of 10 minutes beside that of 60: the peer's column is the hour.
void hourBesideTenMinutes(benchmark::State& state) {
    const auto ten = programmeFile();
    const auto hour = programmeFile(3600);
    const auto plan = planFor(formats().front(), targets[1]);
    const auto out = benchFolder() / ("ours." + plan.fileExtension);
    tarvello::bench::compareInterleaved(
        state, "limited wav export, 60 min beside 10 min (inverse: 60/10)", [&] { exportOnce(ten, plan, out); },
        [&] { exportOnce(hour, plan, out); }, tarvello::bench::roundsOr(3));
}

// The writing of the limited 10-minute WAV export alone, its limiter given the
// gain budget's readings beside reading its own (the peer's column).
void writeWithReadingsBesideFresh(benchmark::State& state) {
    const auto source = programmeFile();
    const auto plan = planFor(formats().front(), targets[1]);
    const auto step = AudioExporter::runLoudnessStep({source, plan, false, {}, {}, {}, LoudnessAnalyzer::processorBudget()});
    if (!step.limiterReadings) {
        state.SkipWithError("the gain budget handed no readings");
        return;
    }
    const auto write = [&](std::shared_ptr<const LimiterReadings> readings) {
        AudioExporter::ConvertParameters c;
        c.input = source;
        c.destination = benchFolder() / ("ours." + plan.fileExtension);
        c.plan = plan;
        c.gainLinear = step.gainLinear;
        c.outputTrim = step.outputTrim;
        c.requiresProcessing = true;
        c.afterMeasurement = true;
        c.limiterReadings = std::move(readings);
        AudioExporter::convert(c);
    };
    tarvello::bench::compareInterleaved(
        state, "limited wav writing, readings handed beside read afresh", [&] { write(step.limiterReadings); },
        [&] { write(nullptr); }, tarvello::bench::roundsOr(3));
}

}  // namespace

int main(int argc, char** argv) {
    for (const auto& t : targets)
        for (const auto& f : formats()) {
            const std::string suffix = std::string(f.name) + "/" + t.name;
            benchmark::RegisterBenchmark(("ours/" + suffix).c_str(), [&f, &t](benchmark::State& s) { ours(s, f, t); })
                ->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();
            benchmark::RegisterBenchmark(("ffmpeg/" + suffix).c_str(), [&f, &t](benchmark::State& s) { peer(s, f, t); })
                ->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();
        }
    for (const auto& t : targets)
        for (const auto& f : formats()) {
            const std::string suffix = std::string(f.name) + "/" + t.name;
            benchmark::RegisterBenchmark(("in-turn/" + suffix).c_str(), [&f, &t](benchmark::State& s) { inTurn(s, f, t); })
                ->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();
        }
    benchmark::RegisterBenchmark("limited-export/writing-with-readings", writeWithReadingsBesideFresh)
        ->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();
    if (std::getenv("TARVELLO_BENCH_HOUR"))
        benchmark::RegisterBenchmark("limited-export/60-beside-10", hourBesideTenMinutes)
            ->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();
    benchmark::Initialize(&argc, argv);
    tarvello::bench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    for (const auto& t : targets)
        for (const auto& f : formats()) {
            const std::string suffix = std::string(f.name) + "/" + t.name;
            reporter.printRatio("ffmpeg/" + suffix + "/iterations:1/real_time", "ours/" + suffix + "/iterations:1/real_time",
                                suffix);
        }
    tarvello::bench::printComparisons();
    benchmark::Shutdown();
    return 0;
}
