// Listing the job recovery archive (every record opened without following
// links, checked for stability, decoded and its SHA-256 recomputed) against
// `sha256sum` hashing the same files, side by side.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "BenchSupport.h"
#include "Platform/Files/FileOps.h"
#include "Platform/Process/ChildProcess.h"
#include "Tarvello/Jobs/Recovery/JobRecoveryArchive.h"

namespace {

namespace fs = std::filesystem;
using tarvello::ChildProcess;
using tarvello::JobRecoveryArchive;

constexpr int recordCount = 200;

struct Corpus {
    fs::path folder;
    std::vector<std::string> files;
};

// 200 records of a typical export payload size (a descriptor with its plan reference, a few KiB).
const Corpus& corpus() {
    static const Corpus c = [] {
        Corpus result;
        const char* tmp = std::getenv("TMPDIR");
        result.folder = fs::path(tmp && *tmp ? tmp : "/var/tmp") / ("tarvello-bench-archive-" + std::to_string(::getpid())) /
                        "JobRecovery";
        JobRecoveryArchive archive(result.folder);
        for (int i = 0; i < recordCount; ++i) {
            nlohmann::json payload = {{"id", tarvello::makeUUIDString()}, {"family", "aafProjectExport"}, {"sources", {}}};
            for (int s = 0; s < 24; ++s) payload["sources"].push_back({{"path", "/Volumes/Media/Reel " + std::to_string(s) + ".wav"}});
            const std::string id = payload["id"];
            archive.write(id, payload.dump(), "12345.678.901234");
        }
        for (const auto& entry : fs::directory_iterator(result.folder)) result.files.push_back(entry.path().string());
        return result;
    }();
    return c;
}

void ListArchive(benchmark::State& state) {
    JobRecoveryArchive archive(corpus().folder);
    for (auto _ : state) {
        auto listing = archive.list();
        if (listing.records.size() != recordCount || !listing.complete) state.SkipWithError("listing incomplete");
        benchmark::DoNotOptimize(listing.records.data());
    }
}

void Sha256sumFiles(benchmark::State& state) {
    ChildProcess::Options options;
    options.arguments = corpus().files;
    for (auto _ : state) {
        auto tool = ChildProcess::launch("/usr/bin/sha256sum", options);
        auto exit = tool->wait(std::chrono::seconds(60));
        if (!exit || *exit != ChildProcess::Exit{false, 0}) state.SkipWithError("sha256sum failed");
    }
}

void ToolStartup_sha256sum(benchmark::State& state) {
    ChildProcess::Options options;
    options.arguments = {"/dev/null"};
    for (auto _ : state) ChildProcess::launch("/usr/bin/sha256sum", options)->wait(std::chrono::seconds(60));
}

BENCHMARK(ToolStartup_sha256sum)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(ListArchive)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(Sha256sumFiles)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    corpus();
    tarvello::bench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    auto time = [&](const char* name) { return reporter.times[std::string(name) + "/real_time"]; };
    if (time("Sha256sumFiles") > 0)
        std::printf("\nlisting %d records / sha256sum of the files = %.3f  (%.2f ms vs %.2f ms; the tool's start alone %.2f ms)\n",
                    recordCount, time("ListArchive") / time("Sha256sumFiles"), time("ListArchive"), time("Sha256sumFiles"),
                    time("ToolStartup_sha256sum"));
    benchmark::Shutdown();
    std::error_code ignored;
    fs::remove_all(corpus().folder.parent_path(), ignored);
    return 0;
}
