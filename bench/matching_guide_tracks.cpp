// What a drop of a series costs before it settles, at 10 + 3, 100 + 33,
// 300 + 100 and 1,000 + 333 files: the mixes of scenes 1…N (ten seconds of a
// tune each) and the pictures of every third scene, each carrying its mix as
// its guide track. Three figures per size: hearing every file (each opened and
// probed once, its first minute decoded to its fingerprint), ffprobe of the
// same files one after the other as the peer for the probing alone, and the
// matching pass over the measured files, which finds each picture's guide
// through the fingerprint index. Run it pinned to two processors
// (taskset -c 0,1) to see what a small machine sees.
#include "BenchSupport.h"
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "FFmpegRun.h"
#include "WavHeader.h"
#include "support/SceneTune.h"
#include "Tarvello/Matching/DeduzEzuruMatching.h"
#include "Tarvello/Media/Export/AudioSignatures.h"

namespace {

namespace fs = std::filesystem;
namespace E = tarvello::DeduzEzuruEngine;
using tarvello::bench::keptFolder;

constexpr int kRate = 8000;
constexpr int kSeconds = 10;

std::string sceneFile(int scene, const char* role, const char* extension) {
    char text[96];
    std::snprintf(text, sizeof text, "SHOW_E01_S%04d_%s.%s", scene, role, extension);
    return text;
}

void writeTune(const fs::path& path, int tune) {
    const std::vector<std::int16_t> samples = tarvello::testing::sceneTune(tune, kRate, kSeconds);
    std::ofstream out(path, std::ios::binary);
    tarvello::bench::writePCMWavHeader(out, 1, kRate, 16, samples.size() * sizeof(std::int16_t));
    out.write(reinterpret_cast<const char*>(samples.data()), static_cast<std::streamsize>(samples.size() * sizeof(std::int16_t)));
}

struct Series {
    std::vector<fs::path> mixes, pictures;
};

// The files of a series, made once and kept between runs.
const Series& series(int mixes) {
    static std::map<int, Series> made;
    if (const auto known = made.find(mixes); known != made.end()) return known->second;
    const fs::path folder = keptFolder("tarvello-bench-guide-tracks-" + std::to_string(mixes));
    Series files;
    std::vector<std::string> arguments{"-y", "-f", "lavfi", "-i", "color=c=gray:s=32x32:r=5:d=10"};
    std::vector<std::string> outputs;
    int input = 1;
    for (int scene = 1; scene <= mixes; ++scene) {
        const fs::path mix = folder / sceneFile(scene, "MIX_ST", "wav");
        if (!fs::exists(mix)) writeTune(mix, scene);
        files.mixes.push_back(mix);
        if (scene % 3 != 0) continue;
        const fs::path picture = folder / sceneFile(scene, "PIC", "mov");
        files.pictures.push_back(picture);
        if (fs::exists(picture)) continue;
        arguments.insert(arguments.end(), {"-i", mix.string()});
        outputs.insert(outputs.end(), {"-map", "0:v", "-map", std::to_string(input++) + ":a", "-c:v", "mpeg4", "-c:a",
                                       "aac", "-b:a", "64k", picture.string()});
    }
    if (!outputs.empty()) {
        arguments.insert(arguments.end(), outputs.begin(), outputs.end());
        tarvello::bench::runFFmpeg(folder / "ffmpeg.log", arguments);
    }
    return made.emplace(mixes, std::move(files)).first->second;
}

void BM_HearEveryFile(benchmark::State& state) {
    const Series& files = series(static_cast<int>(state.range(0)));
    std::size_t heard = 0;
    for (auto _ : state) {
        heard = 0;
        for (const auto* list : {&files.mixes, &files.pictures})
            for (const fs::path& file : *list) heard += tarvello::computeAudioSpectralFingerprint(file) ? 1 : 0;
        benchmark::DoNotOptimize(heard);
    }
    state.counters["files"] = static_cast<double>(files.mixes.size() + files.pictures.size());
    state.counters["heard"] = static_cast<double>(heard);
}

void BM_FfprobeEveryFile(benchmark::State& state) {
    const Series& files = series(static_cast<int>(state.range(0)));
    for (auto _ : state)
        for (const auto* list : {&files.mixes, &files.pictures})
            for (const fs::path& file : *list)
                tarvello::bench::runTool({"/usr/bin/ffprobe", "-v", "error", "-show_streams", file.string()});
    state.counters["files"] = static_cast<double>(files.mixes.size() + files.pictures.size());
}

void BM_MatchHeardSeries(benchmark::State& state) {
    const Series& files = series(static_cast<int>(state.range(0)));
    std::vector<tarvello::MatchItem> videos, audios;
    for (const auto* list : {&files.mixes, &files.pictures})
        for (const fs::path& file : *list) {
            tarvello::MatchItem item{file};
            item.duration = kSeconds;
            item.frameRate = 25;
            item.audioFingerprint = tarvello::computeAudioSpectralFingerprint(file);
            (list == &files.pictures ? videos : audios).push_back(std::move(item));
        }
    std::size_t certain = 0;
    for (auto _ : state) {
        const tarvello::MatchResult result = E::match(videos, audios, {}, 0, std::nullopt, false, false, {}, {});
        certain = 0;
        for (const auto& [pair, confidence] : result.pairConfidence)
            certain += confidence == tarvello::MatchConfidence::high ? 1 : 0;
        benchmark::DoNotOptimize(certain);
    }
    state.counters["certain"] = static_cast<double>(certain);
}

BENCHMARK(BM_HearEveryFile)->Arg(10)->Arg(100)->Arg(300)->Arg(1000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_FfprobeEveryFile)->Arg(10)->Arg(100)->Arg(300)->Arg(1000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_MatchHeardSeries)->Arg(10)->Arg(100)->Arg(300)->Arg(1000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    tarvello::bench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    for (const int mixes : {10, 100, 300, 1000}) {
        const std::string size = std::to_string(mixes);
        reporter.printRatio("BM_FfprobeEveryFile/" + size + "/iterations:1/real_time",
                            "BM_HearEveryFile/" + size + "/iterations:1/real_time", size + " mixes, hearing every file");
    }
    benchmark::Shutdown();
    return 0;
}
