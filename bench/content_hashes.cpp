// Content hashes of ten equal-size 200 MB files: our whole-file digest one file
// after another, the same ten at once under the analysis limiter (as the
// matching pictures are hashed), and the prefingerprints that come first, beside
// `sha256sum` over the same ten files. The files are made in a temporary folder
// and removed at the end; after the first run they are read from the page cache
// by both sides. Prints the time ratios after the runs.
#include "BenchSupport.h"
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include "Tarvello/Foundation/Resources/TaskLimiter.h"
#include "Tarvello/Media/Fingerprint.h"

// POSIX leaves the declaration of environ to the program. Both sha256sum benches pass it to
// posix_spawn, so the children get this process's environment.
extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace CF = tarvello::ContentFingerprint;

// Decimal megabytes, so the size is no multiple of the 1 MiB block written below.
// BM_OurPrefingerprints passes this number as the file size, so it must stay what Corpus really
// writes.
constexpr std::int64_t kFileBytes = 200'000'000;
constexpr int kFiles = 10;

// Owns the folder on disk: the constructor writes all ten files, about 2 GB in the temporary
// folder, and the destructor deletes them.
struct Corpus {
    fs::path folder;
    std::vector<fs::path> files;
    Corpus() {
        // The process id in the name keeps two runs at the same time from writing into, or
        // deleting, each other's folder.
        folder = fs::temp_directory_path() / ("tarvello-bench-content-hashes-" + std::to_string(::getpid()));
        fs::create_directories(folder);
        // The fixed seed gives the same noise in each run, so runs hash the same bytes.
        std::mt19937_64 gen(29);
        std::vector<std::uint64_t> block(1 << 17);  // 1 MiB of noise, written again and again
        for (auto& word : block) word = gen();
        for (int i = 0; i < kFiles; ++i) {
            files.push_back(folder / ("picture-" + std::to_string(i) + ".mov"));
            std::ofstream out(files.back(), std::ios::binary);
            std::int64_t left = kFileBytes;
            // Only the first word of the block changes, and the block is repeated, so two files
            // differ in the first eight bytes of each MiB and agree in the rest.
            block[0] = static_cast<std::uint64_t>(i);  // the files differ, the sizes do not
            while (left > 0) {
                // The last write is cut to what is left: 190 full blocks make 199,229,440 bytes,
                // and the final write adds the remaining 770,560.
                const auto n = std::min<std::int64_t>(left, static_cast<std::int64_t>(block.size() * 8));
                out.write(reinterpret_cast<const char*>(block.data()), n);
                left -= n;
            }
        }
    }
    ~Corpus() {
        // With an error code a failed removal is ignored; the other overload would throw
        // filesystem_error out of a destructor and end the program.
        std::error_code ignored;
        fs::remove_all(folder, ignored);
    }
};

// The static is built on the first call, which writes all the files, and destroyed at normal
// program exit. Whoever calls first pays for the writing, so main does it ahead of the benches.
Corpus& corpus() {
    static Corpus c;
    return c;
}

void BM_OurContentHash_OneAfterAnother(benchmark::State& state) {
    for (auto _ : state)
        for (const auto& file : corpus().files) benchmark::DoNotOptimize(CF::contentHash(file));
    state.SetBytesProcessed(state.iterations() * kFileBytes * kFiles);
}

void BM_OurContentHash_UnderAnalysisLimiter(benchmark::State& state) {
    // The width goes into the results as a counter because the time depends on how many hashes the
    // limiter lets run together.
    auto& limiter = tarvello::TaskLimiter::analysis();
    state.counters["limiterWidth"] = static_cast<double>(limiter.width());
    for (auto _ : state) {
        std::vector<std::thread> threads;
        // Ten threads start whatever the width is; each takes its slot inside the thread. The path
        // is captured by value, the limiter by reference.
        for (const auto& file : corpus().files)
            threads.emplace_back([&limiter, file] {
                limiter.withSlot({}, [&] { benchmark::DoNotOptimize(CF::contentHash(file)); });
            });
        // Joining belongs to the timed work, and it must come before the vector goes away, since
        // destroying a joinable std::thread terminates the program.
        for (auto& thread : threads) thread.join();
    }
    state.SetBytesProcessed(state.iterations() * kFileBytes * kFiles);
}

// Sets no byte rate, so its result is read as time only.
void BM_OurPrefingerprints(benchmark::State& state) {
    for (auto _ : state)
        for (const auto& file : corpus().files) benchmark::DoNotOptimize(CF::partialFingerprint(file, kFileBytes));
}

// One process gets all ten paths and hashes them in argument order, the counterpart of hashing one
// file after another. Process start is part of the measured time.
void BM_Sha256sum(benchmark::State& state) {
    std::vector<std::string> args{"/usr/bin/sha256sum"};
    for (const auto& file : corpus().files) args.push_back(file.string());
    std::vector<char*> argv;
    // The pointers lead into the strings of args, so this loop runs only after args is complete:
    // another push_back could move the strings and leave argv dangling.
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    for (auto _ : state) {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // The digests go to /dev/null, which keeps them out of the benchmark's own output on
        // stdout.
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        pid_t pid = 0;
        // posix_spawn returns an error number rather than -1, so anything but 0 means no child was
        // started and there is nothing to wait for.
        if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
            posix_spawn_file_actions_destroy(&actions);
            state.SkipWithError("sha256sum cannot start");
            return;
        }
        posix_spawn_file_actions_destroy(&actions);
        int status = 0;
        waitpid(pid, &status, 0);
        // WEXITSTATUS has a meaning only after WIFEXITED holds, hence the order; a child ended by
        // a signal counts as failed too.
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) state.SkipWithError("sha256sum failed");
    }
    state.SetBytesProcessed(state.iterations() * kFileBytes * kFiles);
}

void BM_Sha256sum_TenAtOnce(benchmark::State& state) {
    for (auto _ : state) {
        std::vector<pid_t> pids;
        for (const auto& file : corpus().files) {
            // argv needs pointers to mutable char, which data() of a non-const string gives
            // without a cast.
            std::string tool = "/usr/bin/sha256sum", path = file.string();
            char* argv[] = {tool.data(), path.data(), nullptr};
            posix_spawn_file_actions_t actions;
            posix_spawn_file_actions_init(&actions);
            posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
            pid_t pid = 0;
            if (posix_spawn(&pid, argv[0], &actions, nullptr, argv, environ) == 0) pids.push_back(pid);
            posix_spawn_file_actions_destroy(&actions);
        }
        // Waiting begins only after the whole batch has been started, so the processes overlap and
        // the iteration lasts as long as the slowest of them.
        for (pid_t pid : pids) waitpid(pid, nullptr, 0);
    }
    state.SetBytesProcessed(state.iterations() * kFileBytes * kFiles);
}

// Iterations(3) and UseRealTime() become part of the run's name, as in
// "BM_Sha256sum/iterations:3/real_time". main looks the runs up by these names, so a change here
// must be repeated there.
BENCHMARK(BM_Sha256sum)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_OurContentHash_OneAfterAnother)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_Sha256sum_TenAtOnce)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_OurContentHash_UnderAnalysisLimiter)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_OurPrefingerprints)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    corpus();  // made before any timing
    // Read once, so that every side finds the files in the page cache.
    for (const auto& file : corpus().files) CF::contentHash(file);
    // The reporter has to receive the runs first; the ratios are taken from what it collected.
    tarvello::bench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.printRatio("BM_Sha256sum/iterations:3/real_time", "BM_OurContentHash_OneAfterAnother/iterations:3/real_time",
                        "ten 200 MB files one after another (sha256sum one process)");
    reporter.printRatio("BM_Sha256sum_TenAtOnce/iterations:3/real_time",
                        "BM_OurContentHash_UnderAnalysisLimiter/iterations:3/real_time",
                        "ten 200 MB files at once (ten sha256sum processes; ours under the analysis limiter)");
    // The sequential sha256sum run serves a second time as the yardstick, here against work that
    // is not a whole-file digest.
    reporter.printRatio("BM_Sha256sum/iterations:3/real_time", "BM_OurPrefingerprints/iterations:3/real_time",
                        "prefingerprints of the ten files beside whole sha256sum");
    benchmark::Shutdown();
    return 0;
}
