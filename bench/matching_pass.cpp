// The matching engine's assignment and pass. The one-to-one assignment of 300
// mixes to 150 pictures (every pair scored, weights in 0...1.5) beside SciPy's
// linear_sum_assignment on the same matrix (Debian's python3-scipy), timed
// inside the interpreter so that its start-up and the reading of the matrix
// are not counted; ours also works out every pair's margin and every mix's near
// alternatives, which SciPy does not. Then one whole matching pass over 150
// pictures and 300 mixes, 60 of them with fingerprints, in seconds. Prints the
// ratio after the runs.
#include "BenchSupport.h"
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <unistd.h>

#include "Tarvello/Matching/DeduzEzuruMatching.h"

namespace {

namespace fs = std::filesystem;
namespace E = tarvello::DeduzEzuruEngine;
namespace G = tarvello::DeduzEzuruGlobalAssignment;

constexpr int kMixes = 300;
constexpr int kPictures = 150;

std::vector<double> weightMatrix() {
    std::mt19937 random(52);
    std::uniform_real_distribution<double> weight(0.001, 1.5);
    std::vector<double> w(kMixes * kPictures);
    for (double& v : w) v = weight(random);
    return w;
}

std::vector<G::Edge> edgesOf(const std::vector<double>& w) {
    std::vector<G::Edge> edges;
    for (int i = 0; i < kMixes; ++i)
        for (int j = 0; j < kPictures; ++j)
            edges.push_back({"/mix/" + std::to_string(1000 + i) + ".wav", "/film/" + std::to_string(1000 + j) + ".mov",
                             w[static_cast<std::size_t>(i * kPictures + j)]});
    return edges;
}

void BM_OurAssignment_300x150(benchmark::State& state) {
    const std::vector<G::Edge> edges = edgesOf(weightMatrix());
    for (auto _ : state) benchmark::DoNotOptimize(G::solve(edges, std::nullopt, 0.1));
}

const char* kPeerScript = R"PY(
import sys, time
import numpy
from scipy.optimize import linear_sum_assignment
weights = numpy.loadtxt(sys.argv[1])
repeats = int(sys.argv[2])
start = time.perf_counter()
for _ in range(repeats):
    rows, cols = linear_sum_assignment(weights, maximize=True)
print((time.perf_counter() - start) / repeats)
)PY";

struct ScipyPeer {
    fs::path folder, script, matrix, output;
    ScipyPeer() {
        folder = fs::temp_directory_path() / ("tarvello-bench-assignment-" + std::to_string(::getpid()));
        fs::create_directories(folder);
        script = folder / "peer.py";
        matrix = folder / "weights.txt";
        output = folder / "out.txt";
        std::ofstream(script) << kPeerScript;
        std::ofstream out(matrix);
        const std::vector<double> w = weightMatrix();
        char number[32];
        for (int i = 0; i < kMixes; ++i) {
            for (int j = 0; j < kPictures; ++j) {
                std::snprintf(number, sizeof number, "%.17g ", w[static_cast<std::size_t>(i * kPictures + j)]);
                out << number;
            }
            out << "\n";
        }
    }
    ~ScipyPeer() {
        std::error_code ignored;
        fs::remove_all(folder, ignored);
    }
    double run(int repeats) const {
        return tarvello::bench::runSelfTimedProgram(
            {"/usr/bin/python3", script.string(), matrix.string(), std::to_string(repeats)}, output.string());
    }
};

void BM_PeerScipyAssignment_300x150(benchmark::State& state) {
    static const ScipyPeer peer;
    for (auto _ : state) {
        const double seconds = peer.run(20);
        if (seconds < 0) {
            state.SkipWithError("python3 with scipy failed (apt-get install python3-scipy)");
            break;
        }
        state.SetIterationTime(seconds);
    }
}

// ---- A whole pass

std::vector<float> randomBands(std::mt19937& random, int frames) {
    std::normal_distribution<float> noise(0, 1);
    std::vector<float> values(static_cast<std::size_t>(frames * 8));
    for (float& v : values) v = noise(random);
    return values;
}

struct PassInputs {
    std::vector<tarvello::MatchItem> videos, audios;
    PassInputs() {
        static const char* motifs[] = {"Beach", "City", "Forest", "Snow", "Desert", "Harbour", "Market", "Bridge",
                                       "Garden", "Tower"};
        static const char* lengths[] = {"15s", "20s", "30s", "45s", "60s"};
        static const double seconds[] = {15, 20, 30, 45, 60};
        std::mt19937 random(150);
        std::vector<std::vector<float>> prints;
        for (int i = 0; i < kPictures; ++i) {
            const int l = i % 5;
            tarvello::MatchItem video{"/job/film/Brand_" + std::string(motifs[i / 5 % 10]) + "_Spot" +
                                      std::to_string(i / 50 + 1) + "_" + lengths[l] + "_v" + std::to_string(i % 3 + 1) +
                                      ".mov"};
            video.duration = seconds[l] + (i % 7) * 0.04;
            video.frameRate = 25;
            video.pixelWidth = i % 4 ? 1920 : 1080;
            video.pixelHeight = i % 4 ? 1080 : 1920;
            prints.push_back(randomBands(random, 300));
            if (i < 60) video.audioFingerprint = tarvello::AudioSpectralFingerprint(8, prints.back(), 0.1);
            videos.push_back(std::move(video));
        }
        static const char* roles[] = {"Fullmix", "Webmix", "TV_Mix", "Mix", "Dialog", "Music"};
        for (int i = 0; i < kMixes; ++i) {
            const int picture = i % kPictures, l = picture % 5;
            tarvello::MatchItem audio{"/job/mix/Brand_" + std::string(motifs[picture / 5 % 10]) + "_Spot" +
                                      std::to_string(picture / 50 + 1) + "_" + lengths[l] + "_" + roles[i / kPictures * 3 % 6] +
                                      "_" + std::to_string(i) + ".wav"};
            audio.duration = seconds[l] + (picture % 7) * 0.04 + (i % 3) * 0.01;
            if (i < 60) audio.audioFingerprint = tarvello::AudioSpectralFingerprint(8, prints[static_cast<std::size_t>(picture)], 0.1);
            audios.push_back(std::move(audio));
        }
    }
};

void BM_OurPass_150Pictures_300Mixes(benchmark::State& state) {
    const PassInputs inputs;
    for (auto _ : state)
        benchmark::DoNotOptimize(E::match(inputs.videos, inputs.audios, {}, 4, std::nullopt, false, false, {}, {}));
}

}  // namespace

BENCHMARK(BM_OurAssignment_300x150)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PeerScipyAssignment_300x150)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);
BENCHMARK(BM_OurPass_150Pictures_300Mixes)->Unit(benchmark::kSecond)->Iterations(3);

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    tarvello::bench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const auto peer = reporter.times.find("BM_PeerScipyAssignment_300x150/iterations:3/manual_time");
    const auto ours = reporter.times.find("BM_OurAssignment_300x150");
    if (peer != reporter.times.end() && ours != reporter.times.end())
        std::printf("assignment of 300 mixes to 150 pictures: peer time / our time = %.4f\n", peer->second / ours->second);
    benchmark::Shutdown();
    return 0;
}
