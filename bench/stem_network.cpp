// One 8 s pass of the vocal network (random weights, stored as bfloat16) beside
// the same matrix products alone, with the same row blocks and thread pool;
// prints the pass's time over the products' and the peak resident memory.
// A third run separates 3 minutes in chunks against real time (180 s).
#include "BenchSupport.h"
#include "StemBenchNetwork.h"
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <sys/resource.h>

#include "Tarvello/DudarEzedu/DudarEzeduBackend.h"
#include "Tarvello/DudarEzedu/DudarEzeduChunkedSeparation.h"
#include "Tarvello/DudarEzedu/Network/MelRoFormer.h"

namespace {

using namespace tarvello;

using bench::peakRSSMiB;
using bench::vocalNetwork;

DudarEzeduTensor mixture(std::int64_t frames) {
    std::mt19937 gen(9);
    std::normal_distribution<float> noise(0.0f, 0.1f);
    DudarEzeduTensor x({1, 2, frames}, std::vector<float>(static_cast<std::size_t>(2 * frames)));
    for (auto& v : x.data) v = noise(gen);
    return x;
}

void BM_VocalForward8s(benchmark::State& state) {
    auto& network = vocalNetwork();
    const auto x = mixture(352800);
    for (auto _ : state) {
        auto out = network.forward(x);
        benchmark::DoNotOptimize(out.data());
    }
    state.counters["peakRSS_MiB"] = peakRSSMiB();
    state.counters["threads"] = double(dudarEzeduKernels::workerCount() + 1);
}

// The pass's products: per layer the projections of both transformers, the
// attention products per sequence and head, the feed-forward blocks, and the
// band split and mask estimators band by band.
void BM_VocalGemmsOnly(benchmark::State& state) {
    namespace k = dudarEzeduKernels;
    const auto& c = RoFormerConfiguration::vocalModel();
    const MelFilterbank bank(c.nFFT, c.numBands, c.sampleRate);
    const std::int64_t T = 801, nb = c.numBands, dim = c.dim, inner = c.attentionInnerDim(), ff = c.ffInnerDim(),
                       h = c.mlpHiddenDim(), rows = T * nb;
    std::vector<float> a(static_cast<std::size_t>(rows * std::max(ff, h)), 0.01f), b(a.size(), 0.01f), out(a.size());
    std::vector<float> scores(static_cast<std::size_t>(T * T));
    auto rowBlocks = [&](std::int64_t m, std::int64_t n, std::int64_t kk) {
        k::parallelFor((m + 127) / 128, [&](std::int64_t block) {
            const std::int64_t first = block * 128, count = std::min<std::int64_t>(128, m - first);
            k::gemmNT(count, n, kk, a.data() + first * kk, kk, b.data(), kk, out.data() + first * n, n);
        });
    };
    auto attention = [&](std::int64_t sequences, std::int64_t s) {
        k::parallelFor(sequences, [&](std::int64_t seq) {
            std::vector<float> local(static_cast<std::size_t>(s * s));
            for (std::int64_t head = 0; head < c.heads; ++head) {
                const float* q = a.data() + seq * s * inner + head * c.dimHead;
                k::gemmNT(s, s, c.dimHead, q, inner, q, inner, local.data(), s);
                k::gemmNN(s, c.dimHead, s, local.data(), s, q, inner, out.data() + seq * s * inner + head * c.dimHead, inner);
            }
        });
    };
    for (auto _ : state) {
        k::parallelFor(nb, [&](std::int64_t i) {
            k::gemmNT(T, dim, bank.bandDims[i], a.data(), bank.bandDims[i], b.data(), bank.bandDims[i], out.data() + i * T * dim, dim);
        });
        for (std::int64_t layer = 0; layer < 2 * c.depth; ++layer) {
            for (int p = 0; p < 3; ++p) rowBlocks(rows, inner, dim);
            rowBlocks(rows, c.heads, dim);
            if (layer % 2 == 0)
                attention(nb, T);
            else
                attention(T, nb);
            rowBlocks(rows, dim, inner);
            rowBlocks(rows, ff, dim);
            rowBlocks(rows, dim, ff);
        }
        k::parallelFor(nb, [&](std::int64_t i) {
            std::vector<float> local(static_cast<std::size_t>(T * std::max(h, 2 * bank.bandDims[i])));
            k::gemmNT(T, h, dim, a.data(), dim, b.data(), dim, local.data(), h);
            k::gemmNT(T, h, h, a.data(), h, b.data(), h, local.data(), h);
            k::gemmNT(T, 2 * bank.bandDims[i], h, a.data(), h, b.data(), h, local.data(), 2 * bank.bandDims[i]);
        });
        benchmark::DoNotOptimize(out.data());
    }
    (void)scores;
}

void BM_ThreeMinutesInChunks(benchmark::State& state) {
    bench::RandomVocalBackend prepared;
    const auto x = mixture(180 * 44100);
    DudarEzeduAudioBuffer buffer{{std::vector<float>(x.data.begin(), x.data.begin() + 180 * 44100),
                                  std::vector<float>(x.data.begin() + 180 * 44100, x.data.end())},
                                 44100};
    for (auto _ : state) benchmark::DoNotOptimize(separateInChunks(prepared, buffer));
    state.counters["realTimeFactor"] = benchmark::Counter(180.0, benchmark::Counter::kIsIterationInvariantRate);
    state.counters["peakRSS_MiB"] = peakRSSMiB();
}

}  // namespace

BENCHMARK(BM_VocalGemmsOnly)->Unit(benchmark::kSecond)->Iterations(2)->UseRealTime();
BENCHMARK(BM_VocalForward8s)->Unit(benchmark::kSecond)->Iterations(2)->UseRealTime();
BENCHMARK(BM_ThreeMinutesInChunks)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    tarvello::bench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const auto& t = reporter.times;
    const auto pass = t.find("BM_VocalForward8s/iterations:2/real_time");
    const auto gemms = t.find("BM_VocalGemmsOnly/iterations:2/real_time");
    if (pass != t.end() && gemms != t.end())
        std::printf("one pass / its products alone = %.2f (target <= 1.3)\n", pass->second / gemms->second);
    return 0;
}
