// Registering one queued job's recovery descriptor and removing it again
// (lock file, compare-and-set of the settings, owner entry), against one-row
// transactions of the `sqlite3` tool on a database with the same journal
// settings, side by side.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <fcntl.h>
#include <unistd.h>

#include "BenchSupport.h"
#include "Platform/Defaults/Defaults.h"
#include "Platform/Files/FileOps.h"
#include "Platform/Process/ChildProcess.h"
#include "Tarvello/Jobs/Recovery/JobRecoveryStore.h"

namespace {

namespace fs = std::filesystem;
using namespace tarvello;

constexpr int jobs = 1000;

const fs::path& workFolder() {
    static const fs::path folder = [] {
        const char* tmp = std::getenv("TMPDIR");
        fs::path made = fs::path(tmp && *tmp ? tmp : "/var/tmp") / ("tarvello-bench-store-" + std::to_string(::getpid()));
        fs::create_directories(made);
        return made;
    }();
    return folder;
}

JobRecoveryDescriptor job(int i) {
    JobRecoveryDescriptor d;
    d.id = makeUUIDString();
    d.family = JobRecoveryDescriptor::Family::audioExport;
    d.displayName = "Mix " + std::to_string(i) + ".wav";
    d.sourceAudio = JobRecoverySource{"/Volumes/Media/Mix " + std::to_string(i) + ".wav", std::nullopt};
    d.outputPath = "/Volumes/Delivery/Mix " + std::to_string(i) + ".wav";
    return d;
}

void RegisterAndRemove1000(benchmark::State& state) {
    auto settings = Defaults::suite("de.morvane.Tarvello.bench." + makeUUIDString());
    JobRecoveryStore store(settings, workFolder() / "JobRecovery", false);
    for (auto _ : state) {
        for (int i = 0; i < jobs; ++i) {
            const auto descriptor = job(i);
            auto registration = store.prepareMediaRegistration({descriptor});
            if (!registration || !store.commitMediaRegistration(*registration)) state.SkipWithError("not registered");
            store.remove(descriptor.id);
        }
    }
    Defaults::removeSuite(settings->suiteName());
}

void Sqlite3OneRowTransactions1000(benchmark::State& state) {
    const fs::path database = workFolder() / "peer.sqlite";
    std::string script = "PRAGMA journal_mode=WAL;\nPRAGMA synchronous=NORMAL;\n"
                         "CREATE TABLE IF NOT EXISTS kv(key TEXT PRIMARY KEY NOT NULL, value TEXT NOT NULL);\n";
    for (int i = 0; i < jobs; ++i)
        script += "BEGIN IMMEDIATE; INSERT OR REPLACE INTO kv VALUES('jobs.recoveryDescriptors', '" +
                  std::to_string(i) + "'); COMMIT;\n";
    const fs::path scriptFile = workFolder() / "transactions.sql";
    writeFileAtomically(scriptFile, script);
    for (auto _ : state) {
        UniqueFd input(::open(scriptFile.c_str(), O_RDONLY | O_CLOEXEC));
        ChildProcess::Options options;
        options.arguments = {database.string()};
        options.standardInput = input.get();
        auto exit = ChildProcess::launch("/usr/bin/sqlite3", options)->wait(std::chrono::seconds(120));
        if (!exit || *exit != ChildProcess::Exit{false, 0}) state.SkipWithError("sqlite3 failed");
    }
}

BENCHMARK(RegisterAndRemove1000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(Sqlite3OneRowTransactions1000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    // Settings suites go below the work folder, never into the user's.
    ::setenv("XDG_CONFIG_HOME", (workFolder() / "config").c_str(), 1);
    benchmark::Initialize(&argc, argv);
    bench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const double ours = reporter.times["RegisterAndRemove1000/real_time"];
    const double theirs = reporter.times["Sqlite3OneRowTransactions1000/real_time"];
    if (theirs > 0)
        std::printf("\n%d registrations and removals / %d one-row sqlite3 transactions = %.3f  (%.1f ms vs %.1f ms)\n",
                    jobs, jobs, ours / theirs, ours, theirs);
    benchmark::Shutdown();
    std::error_code ignored;
    fs::remove_all(workFolder(), ignored);
    return 0;
}
