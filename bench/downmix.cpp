// Stereo downmix of a 30-minute 48 kHz 24-bit 5.1 WAV with loudness match and
// true-peak guard, beside what a user does by hand with ffmpeg: one run of pan
// and ebur128 to measure, then one of pan and volume to write. Each side's
// counters give the time of its passes (count_s: our frame count before the
// passes); the ratio peer time / our time is printed after the runs.
#include "BenchSupport.h"
#include "FFmpegRun.h"
#include "WavHeader.h"
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "Platform/Media/MediaAsset.h"
#include "Tarvello/Media/Multichannel/MehrkanalDownmix.h"

namespace {

namespace MD = tarvello::MehrkanalDownmix;
using Clock = std::chrono::steady_clock;

constexpr int kRate = 48000;
constexpr int kChannels = 6;
constexpr int kMinutes = 30;
// The gains of the default fold: -3 dB for centre and surrounds, LFE left out.
const std::string kPan = "pan=stereo|c0=c0+0.70794576*c2+0.70794576*c4|c1=c1+0.70794576*c2+0.70794576*c5";

std::filesystem::path benchFolder() {
    auto dir = std::filesystem::temp_directory_path() / "tarvello-bench-downmix";
    std::filesystem::create_directories(dir);
    return dir;
}

// Steady programme: noise beds and tones in every channel, a louder centre,
// sparse peaks so that the guard has work; L R C LFE Ls Rs, 24-bit.
const std::filesystem::path& programme() {
    static const std::filesystem::path path = [] {
        const auto p = benchFolder() / "programme-51-30min.wav";
        const std::int64_t frames = std::int64_t{kRate} * 60 * kMinutes;
        const std::uint64_t dataBytes = std::uint64_t(frames) * kChannels * 3;
        if (std::filesystem::exists(p) && std::filesystem::file_size(p) == dataBytes + 68) return p;
        std::ofstream out(p, std::ios::binary | std::ios::trunc);
        tarvello::bench::write24BitWavHeader(out, kChannels, kRate, 0x3F, dataBytes);
        std::mt19937 gen(5);
        std::normal_distribution<float> noise(0, 0.05f);
        const double level[kChannels] = {0.12, 0.12, 0.2, 0.3, 0.08, 0.08};
        std::vector<char> block;
        for (std::int64_t i = 0; i < frames; ++i) {
            const double t = double(i) / kRate;
            for (int c = 0; c < kChannels; ++c) {
                double x = level[c] * std::sin(2 * M_PI * (c == 3 ? 45 : 220 * (c + 1)) * t) + noise(gen);
                if (c == 2 && i % (kRate * 7) == 1000) x = 0.95;
                tarvello::bench::put24BitSample(out, block, x);
            }
        }
        out.write(block.data(), static_cast<std::streamsize>(block.size()));
        return p;
    }();
    return path;
}

std::string runFFmpeg(const std::vector<std::string>& arguments) {
    return tarvello::bench::runFFmpeg(benchFolder() / "ffmpeg-stderr.txt", arguments);
}

double summaryValue(const std::string& log, const std::string& label) {
    const auto summary = log.rfind("Summary:");
    if (summary == std::string::npos) return NAN;
    const auto at = log.find(label, summary);
    return at == std::string::npos ? NAN : std::strtod(log.c_str() + at + label.size(), nullptr);
}

// The source's loudness, which a user measures once beforehand (not timed).
double sourceLoudness() {
    static const double value = summaryValue(
        runFFmpeg({"-i", programme().string(), "-af", "ebur128=framelog=verbose", "-f", "null", "-"}), " I:");
    return value;
}

double seconds(Clock::time_point from, Clock::time_point to) { return std::chrono::duration<double>(to - from).count(); }

void BM_TarvelloDownmix(benchmark::State& state) {
    const auto& source = programme();
    const auto out = benchFolder() / "ours.wav";
    for (auto _ : state) {
        const auto start = Clock::now();
        const std::int64_t n = tarvello::countAudioFrames(source);
        auto last = Clock::now();
        state.counters["count_s"] = seconds(start, last);
        const auto bericht = MD::mixFile(
            out, tarvello::Kanalbelegung::fuenfEinsWave(), kChannels, n, tarvello::DownmixEinstellungen::standard(),
            kRate, [&](const MD::BlockBody& body) { return MD::readBlocks(source, -1, MD::blockFrames, body); },
            [&](int pass) {
                const auto now = Clock::now();
                state.counters[pass == 1 ? "measure_s" : "write_s"] = seconds(last, now);
                last = now;
            });
        state.counters["matchDB"] = bericht.angleichDB;
        state.counters["ceilingDB"] = bericht.uebersteuerungsschutzDB;
    }
}

void BM_FFmpegByHand(benchmark::State& state) {
    const auto& source = programme();
    const auto out = benchFolder() / "peer.wav";
    for (auto _ : state) {
        const auto start = Clock::now();
        const auto measured = runFFmpeg({"-i", source.string(), "-af", kPan + ",ebur128=peak=true:framelog=verbose",
                                         "-f", "null", "-"});
        const auto between = Clock::now();
        state.counters["measure_s"] = seconds(start, between);
        // The gain a user would take: the source's loudness minus the fold's, held under -1 dBTP.
        const double mix = summaryValue(measured, " I:");
        const double peak = summaryValue(measured, "Peak:");
        double gain = sourceLoudness() - mix;
        if (peak + gain > -1) gain = -1 - peak;
        runFFmpeg({"-y", "-i", source.string(), "-af", kPan + ",volume=" + std::to_string(gain) + "dB", "-c:a",
                   "pcm_f32le", out.string()});
        state.counters["write_s"] = seconds(between, Clock::now());
    }
}

BENCHMARK(BM_TarvelloDownmix)->Unit(benchmark::kSecond)->Iterations(2)->UseRealTime();
BENCHMARK(BM_FFmpegByHand)->Unit(benchmark::kSecond)->Iterations(2)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    sourceLoudness();  // the programme is made and measured once, outside the timing
    tarvello::bench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const auto peer = reporter.times.find("BM_FFmpegByHand/iterations:2/real_time");
    const auto ours = reporter.times.find("BM_TarvelloDownmix/iterations:2/real_time");
    if (peer != reporter.times.end() && ours != reporter.times.end())
        std::printf("5.1 to stereo, 30 min: peer time / our time = %.2f\n", peer->second / ours->second);
    benchmark::Shutdown();
}
