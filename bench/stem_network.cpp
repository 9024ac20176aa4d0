// One 8 s pass of the vocal network (random weights, stored as bfloat16) beside
// the same matrix products alone, once with the engine's row blocks and thread
// pool and once each product whole through OpenBLAS on as many threads (the
// limit); prints the pass's time over both, against real time, and the long
// attention's products against OpenBLAS on the same shape. A last run
// separates 3 minutes in chunks against real time (180 s).
#include "BenchSupport.h"
#include "StemBenchNetwork.h"
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <sys/resource.h>

#include "Platform/System/LinearAlgebra.h"
#include "Tarvello/DudarEzedu/DudarEzeduBackend.h"
#include "Tarvello/DudarEzedu/DudarEzeduChunkedSeparation.h"
#include "Tarvello/DudarEzedu/Network/MelRoFormer.h"

namespace {

using namespace tarvello;

using bench::peakRSSMiB;
using bench::vocalNetwork;

// Processor seconds of the last long-attention run: ours, OpenBLAS's.
double attentionCpu[2] = {0, 0};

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
    double cpu = 0;
    for (auto _ : state) {
        cpu += bench::costOf([&] {
            auto out = network.forward(x);
            benchmark::DoNotOptimize(out.data());
        }).cpu;
    }
    state.counters["cpuSeconds"] = cpu / double(state.iterations());
    state.counters["realTimeFactor"] = benchmark::Counter(8.0, benchmark::Counter::kIsIterationInvariantRate);
    state.counters["peakRSS_MiB"] = peakRSSMiB();
    state.counters["threads"] = double(dudarEzeduKernels::workerCount() + 1);
}

namespace k = dudarEzeduKernels;

// Operands for every product of a pass; the values do not matter to the time.
struct PassOperands {
    const RoFormerConfiguration& c = RoFormerConfiguration::vocalModel();
    const MelFilterbank bank{c.nFFT, c.numBands, c.sampleRate};
    const std::int64_t T = 801, nb = c.numBands, dim = c.dim, inner = c.attentionInnerDim(), ff = c.ffInnerDim(),
                       h = c.mlpHiddenDim(), rows = T * nb;
    std::vector<float> a = std::vector<float>(static_cast<std::size_t>(rows * std::max(ff, h)), 0.01f);
    std::vector<float> b = a, out = std::vector<float>(a.size());
};

PassOperands& passOperands() {
    static PassOperands operands;
    return operands;
}

// One attention's products for one head of one sequence: the engine's (its
// kernels and query blocks), or each product whole as one OpenBLAS call.
void headProducts(PassOperands& p, std::int64_t seq, std::int64_t head, std::int64_t s, bool whole, float* scores) {
    const std::int64_t dh = p.c.dimHead;
    const float* q = p.a.data() + seq * s * p.inner + head * dh;
    float* o = p.out.data() + seq * s * p.inner + head * dh;
    if (!whole) {
        k::attendHead(q, q, q, o, s, dh, p.inner, nullptr, 0);
        return;
    }
    k::gemmNT(s, s, dh, q, p.inner, q, p.inner, scores, s);
    k::gemmNN(s, dh, s, scores, s, q, p.inner, o, p.inner);
}

void attentionProducts(PassOperands& p, std::int64_t sequences, std::int64_t s, bool whole) {
    k::parallelFor(sequences * p.c.heads, [&](std::int64_t task) {
        headProducts(p, task / p.c.heads, task % p.c.heads, s, whole,
                     whole ? k::threadScratch(3, std::size_t(s * s)) : nullptr);
    });
}

// The pass's products: per layer the projections of both transformers, the
// attention products per sequence and head, the feed-forward blocks, and the
// band split and mask estimators band by band. `whole` takes every product in
// one call to OpenBLAS on its own threads (the attention's per head, one head
// per worker): the rate the library itself reaches on these shapes.
void passProducts(bool whole) {
    auto& p = passOperands();
    const int threads = int(k::workerCount() + 1);
    auto rowProduct = [&](std::int64_t m, std::int64_t n, std::int64_t kk) {
        if (whole) {
            k::gemmNT(m, n, kk, p.a.data(), kk, p.b.data(), kk, p.out.data(), n);
            return;
        }
        k::forEachRowBlock(m, [&](std::int64_t first, std::int64_t count) {
            k::gemmNT(count, n, kk, p.a.data() + first * kk, kk, p.b.data(), kk, p.out.data() + first * n, n);
        });
    };
    auto perBand = [&](const std::function<void(std::int64_t)>& band) {
        if (whole)
            for (std::int64_t i = 0; i < p.nb; ++i) band(i);
        else
            k::parallelFor(p.nb, band);
    };
    auto product = [&](std::int64_t m, std::int64_t n, std::int64_t kk, const float* x, std::int64_t lda, float* y) {
        if (whole) {
            k::gemmNT(m, n, kk, x, lda, p.b.data(), kk, y, n);
            return;
        }
        for (std::int64_t first = 0; first < m; first += k::rowBlock)
            k::gemmNT(std::min(k::rowBlock, m - first), n, kk, x + first * lda, lda, p.b.data(), kk, y + first * n, n);
    };
    auto setThreads = [&](int n) {
        if (whole) linearAlgebra::setThreadCount(n);
    };
    setThreads(threads);
    perBand([&](std::int64_t i) {
        const std::int64_t w = p.bank.bandDims[i];
        product(p.T, p.dim, w, p.a.data(), w, p.out.data() + i * p.T * p.dim);
    });
    for (std::int64_t layer = 0; layer < 2 * p.c.depth; ++layer) {
        for (int q = 0; q < 3; ++q) rowProduct(p.rows, p.inner, p.dim);
        rowProduct(p.rows, p.c.heads, p.dim);
        setThreads(1);
        if (layer % 2 == 0)
            attentionProducts(p, p.nb, p.T, whole);
        else
            attentionProducts(p, p.T, p.nb, whole);
        setThreads(threads);
        rowProduct(p.rows, p.dim, p.inner);
        rowProduct(p.rows, p.ff, p.dim);
        rowProduct(p.rows, p.dim, p.ff);
    }
    perBand([&](std::int64_t i) {
        const std::int64_t w = 2 * p.bank.bandDims[i];
        float* local = k::threadScratch(1, std::size_t(p.T * std::max(p.h, w)));
        product(p.T, p.h, p.dim, p.a.data() + i * p.dim, p.nb * p.dim, local);
        product(p.T, p.h, p.h, p.a.data(), p.h, local);
        product(p.T, w, p.h, p.a.data(), p.h, local);
    });
    setThreads(1);
    benchmark::DoNotOptimize(p.out.data());
}

void BM_VocalProducts(benchmark::State& state) {
    const bool whole = state.range(0) == 1;
    passOperands();
    double cpu = 0;
    for (auto _ : state) cpu += bench::costOf([&] { passProducts(whole); }).cpu;
    state.counters["cpuSeconds"] = cpu / double(state.iterations());
    state.SetLabel(whole ? "through OpenBLAS whole" : "as the engine blocks them");
}

// The long attention's products alone (801 frames, head width 64, 60 bands of
// 8 heads, one head per worker): the engine's query blocks against each
// product as one OpenBLAS call of the same shape. Processor seconds beside the
// wall time: on a loaded machine they tell the two apart more steadily.
void BM_LongAttentionProducts(benchmark::State& state) {
    const bool whole = state.range(0) == 1;
    auto& p = passOperands();
    double cpu = 0;
    for (auto _ : state) cpu += bench::costOf([&] { attentionProducts(p, p.nb, p.T, whole); }).cpu;
    state.counters["cpuSeconds"] = cpu / double(state.iterations());
    attentionCpu[whole] = cpu / double(state.iterations());
    state.SetLabel(whole ? "OpenBLAS, one call per product" : "the engine's query blocks");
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

BENCHMARK(BM_LongAttentionProducts)->Arg(0)->Arg(1)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_VocalProducts)->Arg(0)->Arg(1)->Unit(benchmark::kSecond)->Iterations(2)->UseRealTime();
BENCHMARK(BM_VocalForward8s)->Unit(benchmark::kSecond)->Iterations(2)->UseRealTime();
BENCHMARK(BM_ThreeMinutesInChunks)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    tarvello::bench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const auto& t = reporter.times;
    const auto time = [&](const char* name) {
        const auto found = t.find(name);
        return found == t.end() ? 0.0 : found->second;
    };
    const double pass = time("BM_VocalForward8s/iterations:2/real_time");
    const double blocked = time("BM_VocalProducts/0/iterations:2/real_time");
    const double whole = time("BM_VocalProducts/1/iterations:2/real_time");
    if (pass > 0 && blocked > 0) std::printf("one pass / its products alone = %.2f (target <= 1.15)\n", pass / blocked);
    if (pass > 0 && whole > 0)
        std::printf("one pass / the same products through cblas_sgemm (the limit) = %.2f\n", pass / whole);
    if (pass > 0) std::printf("one pass of 8 s of audio / real time = %.3f\n", pass / 8.0);
    const double engineAttention = time("BM_LongAttentionProducts/0/iterations:5/real_time");
    const double blasAttention = time("BM_LongAttentionProducts/1/iterations:5/real_time");
    if (engineAttention > 0 && blasAttention > 0)
        std::printf("long attention products: OpenBLAS time / ours = %.2f, processor seconds %.2f (target >= 1.0)\n",
                    blasAttention / engineAttention, attentionCpu[1] / attentionCpu[0]);
    return 0;
}
