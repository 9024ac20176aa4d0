// The weight file's digest (456 MB, made here) beside sha256sum, and its
// download over loopback HTTP beside curl(1) fetching the same address.
#include "BenchSupport.h"
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>

#include "Platform/Crypto/Digest.h"
#include "Platform/Files/FileOps.h"
#include "Tarvello/DudarEzedu/DudarEzeduCapacity.h"
#include "Tarvello/DudarEzedu/DudarEzeduWeights.h"
#include "support/LoopbackHTTPServer.h"

namespace {

using namespace tarvello;
namespace fs = std::filesystem;

constexpr std::size_t weightBytes = 456u << 20;

struct Fixture {
    fs::path folder;
    fs::path file;
    std::string body;
    std::unique_ptr<testing::LoopbackHTTPServer> server;
    DudarEzeduModelManifest model;

    Fixture() {
        folder = fs::temp_directory_path() / ("tarvello-bench-weights-" + makeUUIDString());
        fs::create_directories(folder / "models");
        file = folder / "weights.bin";
        body.resize(weightBytes);
        std::mt19937_64 gen(5);
        for (std::size_t i = 0; i + 8 <= body.size(); i += 8) {
            const auto v = gen();
            std::memcpy(body.data() + i, &v, 8);
        }
        std::ofstream(file, std::ios::binary).write(body.data(), static_cast<std::streamsize>(body.size()));
        server = std::make_unique<testing::LoopbackHTTPServer>();
        server->serve("/w", {200, body, {}, testing::LoopbackHTTPServer::Behaviour::normal});
        model.modelID = "bench-model";
        model.weightSHA256 = sha256Hex(body);
        model.weightByteCount = static_cast<std::int64_t>(body.size());
    }
    ~Fixture() {
        std::error_code ignored;
        fs::remove_all(folder, ignored);
    }
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

void BM_Sha256Ours(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(DudarEzeduValidator::sha256Hex(fixture().file));
}

void BM_Sha256Sum(benchmark::State& state) {
    const std::string command = "sha256sum '" + fixture().file.string() + "' > /dev/null";
    for (auto _ : state)
        if (std::system(command.c_str()) != 0) state.SkipWithError("sha256sum failed");
}

void BM_DownloadOurs(benchmark::State& state) {
    for (auto _ : state)
        DudarEzeduWeights::download(fixture().model, fixture().server->url("/w"), makeUUIDString(), {}, {},
                                    fixture().folder / "models");
}

void BM_DownloadCurl(benchmark::State& state) {
    const std::string command = "curl -s -o '" + (fixture().folder / "curl.bin").string() + "' " +
                                fixture().server->url("/w");
    for (auto _ : state)
        if (std::system(command.c_str()) != 0) state.SkipWithError("curl failed");
}

}  // namespace

BENCHMARK(BM_Sha256Ours)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_Sha256Sum)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_DownloadOurs)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_DownloadCurl)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    tarvello::bench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.printRatio("BM_Sha256Sum/iterations:3/real_time", "BM_Sha256Ours/iterations:3/real_time", "SHA-256 of 456 MB");
    reporter.printRatio("BM_DownloadCurl/iterations:3/real_time", "BM_DownloadOurs/iterations:3/real_time",
                        "456 MB over loopback (ours also fsyncs and checks the digest)");
    return 0;
}
