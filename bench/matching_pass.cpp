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

#include "MatchingPassInputs.h"
#include "Tarvello/Matching/DeduzEzuruMatching.h"

namespace {

namespace fs = std::filesystem;
namespace E = tarvello::DeduzEzuruEngine;
namespace G = tarvello::DeduzEzuruGlobalAssignment;

// Mixes are the rows and pictures the columns throughout. The benchmark names and the printed line
// repeat both numbers as text.
constexpr int kMixes = 300;
constexpr int kPictures = 150;

// Row by row: mix i with picture j is at i * kPictures + j, so mix 2 with picture 3 is element
// 303. The fixed seed makes each call return the same matrix, which lets our edges and the peer's
// file be built independently. The lower bound keeps all weights above zero.
std::vector<double> weightMatrix() {
    std::mt19937 random(52);
    std::uniform_real_distribution<double> weight(0.001, 1.5);
    std::vector<double> w(kMixes * kPictures);
    for (double& v : w) v = weight(random);
    return w;
}

// Turns the matrix into 45,000 edges, one per pair. Adding 1000 gives all paths four digits, so
// their text order is also their numeric order: mix 5 is "/mix/1005.wav" and comes before mix 10.
std::vector<G::Edge> edgesOf(const std::vector<double>& w) {
    std::vector<G::Edge> edges;
    for (int i = 0; i < kMixes; ++i)
        for (int j = 0; j < kPictures; ++j)
            edges.push_back({"/mix/" + std::to_string(1000 + i) + ".wav", "/film/" + std::to_string(1000 + j) + ".mov",
                             w[static_cast<std::size_t>(i * kPictures + j)]});
    return edges;
}

void BM_OurAssignment_300x150(benchmark::State& state) {
    // Prepared outside the loop. Any work solve() does to turn paths into its own tables is still
    // timed, while the peer starts from a ready numeric matrix.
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

// Writes the script and the matrix once and removes them with the object; like the other peer it
// must not be copied, because the destructor deletes the shared folder.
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
                // Seventeen significant digits bring a double back exactly, so SciPy solves the
                // very same weights and not rounded ones. The longest number takes well under the
                // 32 characters.
                std::snprintf(number, sizeof number, "%.17g ", w[static_cast<std::size_t>(i * kPictures + j)]);
                out << number;
            }
            // The line break ends a mix's row; loadtxt takes the shape of 300 by 150 from the
            // lines.
            out << "\n";
        }
    }
    ~ScipyPeer() {
        std::error_code ignored;
        fs::remove_all(folder, ignored);
    }
    // Returns the average seconds of one assignment, or a negative value on failure. The matrix
    // comes before the repetitions here, as the script reads argv.
    double run(int repeats) const {
        return tarvello::bench::runSelfTimedProgram(
            {"/usr/bin/python3", script.string(), matrix.string(), std::to_string(repeats)}, output.string());
    }
};

void BM_PeerScipyAssignment_300x150(benchmark::State& state) {
    // Static, so the files are written once even if the library calls this function several times.
    static const ScipyPeer peer;
    for (auto _ : state) {
        // Twenty solves per interpreter start smooth out a short measurement; with three
        // iterations that makes 60.
        const double seconds = peer.run(20);
        if (seconds < 0) {
            state.SkipWithError("python3 with scipy failed (apt-get install python3-scipy)");
            break;
        }
        state.SetIterationTime(seconds);
    }
}

// ---- A whole pass

void BM_OurPass_150Pictures_300Mixes(benchmark::State& state) {
    const tarvello::bench::PassInputs inputs;
    for (auto _ : state)
        benchmark::DoNotOptimize(E::match(inputs.videos, inputs.audios, {}, 4, std::nullopt, false, false, {}, {}));
}

}  // namespace

// Both assignment benchmarks use the same unit, which keeps the ratio below free of units.
BENCHMARK(BM_OurAssignment_300x150)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PeerScipyAssignment_300x150)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);
// The count is fixed at three to bound the running time of a whole pass.
BENCHMARK(BM_OurPass_150Pictures_300Mixes)->Unit(benchmark::kSecond)->Iterations(3);

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    tarvello::bench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // The key must match the reported name, so it changes with the Iterations() and
    // UseManualTime() settings above.
    const auto peer = reporter.times.find("BM_PeerScipyAssignment_300x150/iterations:3/manual_time");
    const auto ours = reporter.times.find("BM_OurAssignment_300x150");
    // Either entry can be absent, for example when a filter left out one of the benchmarks; then
    // no ratio is printed. A value above 1 means ours was faster: 4 ms for the peer against 2 ms
    // gives 2.0000.
    if (peer != reporter.times.end() && ours != reporter.times.end())
        std::printf("assignment of 300 mixes to 150 pictures: peer time / our time = %.4f\n", peer->second / ours->second);
    benchmark::Shutdown();
    return 0;
}
