#pragma once

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace tarvello::bench {

// Keeps each run's time so that side-by-side ratios can be printed at the end.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& r : runs)
            if (r.run_type == Run::RT_Iteration) times[r.benchmark_name()] = r.GetAdjustedRealTime();
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> times;

    // Prints peer time / our time when both ran.
    void printRatio(const std::string& peer, const std::string& ours, const std::string& what) const {
        const auto p = times.find(peer);
        const auto o = times.find(ours);
        if (p != times.end() && o != times.end())
            std::printf("%s: peer time / our time = %.2f\n", what.c_str(), p->second / o->second);
    }
};

// Wall and processor seconds of one run: this process's threads and the
// children it waited for, so that a contender run as a program and one run in
// the process are charged alike.
struct Cost {
    double wall = 0;
    double cpu = 0;
};

// This process's resident memory now.
inline double residentMiB() {
    long pages = 0, resident = 0;
    if (std::FILE* statm = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(statm, "%ld %ld", &pages, &resident) != 2) resident = 0;
        std::fclose(statm);
    }
    return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

inline double processorSeconds() {
    double seconds = 0;
    for (int who : {RUSAGE_SELF, RUSAGE_CHILDREN}) {
        rusage usage{};
        getrusage(who, &usage);
        seconds += double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                   double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1e-6;
    }
    return seconds;
}

inline Cost costOf(const std::function<void()>& work) {
    const double cpu = processorSeconds();
    const auto start = std::chrono::steady_clock::now();
    work();
    return {std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), processorSeconds() - cpu};
}

inline double median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// The verdicts of the side-by-side comparisons, printed after the runs.
inline std::vector<std::string>& comparisonLines() {
    static std::vector<std::string> lines;
    return lines;
}

inline void printComparisons() {
    std::printf("\n%-58s %9s %9s %9s %9s %9s\n", "comparison (peer / ours, medians of pairs)", "wall", "cpu", "ours s",
                "peer s", "ours cpu");
    for (const auto& line : comparisonLines()) std::printf("%s\n", line.c_str());
}

// The positive whole number the environment variable `name` holds, else `fallback`.
inline int positiveFromEnvironment(const char* name, int fallback) {
    const char* text = std::getenv(name);
    const int value = text ? std::atoi(text) : 0;
    return value > 0 ? value : fallback;
}

// Rounds of a comparison: TARVELLO_BENCH_ROUNDS, else `fallback`.
inline int roundsOr(int fallback) {
    const char* text = std::getenv("TARVELLO_BENCH_ROUNDS");
    const int rounds = text ? std::atoi(text) : 0;
    return rounds > 0 ? rounds : fallback;
}

// Runs two contenders in turn, ours then the peer's and then the other way
// round, `rounds` pairs, and keeps the ratio of each pair: a machine that
// slows down or speeds up between runs then weighs on both sides of a ratio.
// Reports the median wall and processor-time ratios, peer / ours, above 1
// when ours is cheaper, and gives the median wall seconds of both sides. Set
// `prepare` for work outside the clock before each run.
struct InterleavedMedians {
    double ourWall = 0, peerWall = 0;
};
inline InterleavedMedians compareInterleaved(benchmark::State& state, const std::string& what, const std::function<void()>& ours,
                               const std::function<void()>& peer, int rounds,
                               const std::function<void()>& prepare = {}) {
    std::vector<double> wallRatios, cpuRatios, ourWall, peerWall, ourCPU;
    for (auto _ : state) {
        for (int round = 0; round < rounds; ++round) {
            Cost a, b;
            auto runOurs = [&] {
                if (prepare) prepare();
                a = costOf(ours);
            };
            auto runPeer = [&] {
                if (prepare) prepare();
                b = costOf(peer);
            };
            if (round % 2 == 0) {
                runOurs();
                runPeer();
            } else {
                runPeer();
                runOurs();
            }
            wallRatios.push_back(b.wall / a.wall);
            cpuRatios.push_back(a.cpu > 0 ? b.cpu / a.cpu : 0);
            ourWall.push_back(a.wall);
            peerWall.push_back(b.wall);
            ourCPU.push_back(a.cpu);
        }
    }
    state.counters["wall_ratio"] = median(wallRatios);
    state.counters["cpu_ratio"] = median(cpuRatios);
    char line[256];
    std::snprintf(line, sizeof line, "%-58s %9.2f %9.2f %9.2f %9.2f %9.2f", what.c_str(), median(wallRatios),
                  median(cpuRatios), median(ourWall), median(peerWall), median(ourCPU));
    comparisonLines().push_back(line);
    return {median(ourWall), median(peerWall)};
}

// This bench's own program first, then the builds of it TARVELLO_BENCH_AGAINST
// names, separated by colons.
inline std::vector<std::string> programsSideBySide() {
    std::vector<std::string> list = {std::filesystem::read_symlink("/proc/self/exe").string()};
    if (const char* against = std::getenv("TARVELLO_BENCH_AGAINST")) {
        std::string rest = against;
        for (std::size_t at = 0; at <= rest.size();) {
            const std::size_t colon = std::min(rest.find(':', at), rest.size());
            if (colon > at) list.push_back(rest.substr(at, colon - at));
            at = colon + 1;
        }
    }
    return list;
}

// A folder of this run's own under `kept`, made once.
inline std::filesystem::path runFolderIn(const std::filesystem::path& kept) {
    static const std::filesystem::path folder = [&kept] {
        auto dir = kept / ("run-" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir);
        return dir;
    }();
    return folder;
}

// Where a program's standard streams go; an empty path keeps ours.
struct ProgramStreams {
    std::string input, output, errors;
};

// Runs a program (argv[0] is its path) to its end; true when it exits with 0.
// `usage`, when given, receives the program's own resource usage (its peak
// resident memory among them).
inline bool runProgram(std::vector<std::string> argv, const ProgramStreams& streams = {}, rusage* usage = nullptr) {
    std::vector<char*> raw;
    for (auto& a : argv) raw.push_back(a.data());
    raw.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (!streams.input.empty()) posix_spawn_file_actions_addopen(&actions, 0, streams.input.c_str(), O_RDONLY, 0);
    if (!streams.output.empty())
        posix_spawn_file_actions_addopen(&actions, 1, streams.output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (!streams.errors.empty())
        posix_spawn_file_actions_addopen(&actions, 2, streams.errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, raw[0], &actions, nullptr, raw.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return false;
    int status = 0;
    rusage own{};
    while (wait4(pid, &status, 0, &own) < 0 && errno == EINTR) {
    }
    if (usage) *usage = own;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// One program's run as a process of its own: whether it exited with 0, its
// peak resident memory, wall and processor seconds.
struct MeasuredRun {
    bool ok = false;
    double peakMiB = 0;
    double seconds = 0;
    double cpuSeconds = 0;
};

// Runs a program to its end, its errors into `log`, and measures it.
inline MeasuredRun measuredRun(std::vector<std::string> argv, const std::string& log) {
    const auto start = std::chrono::steady_clock::now();
    rusage usage{};
    MeasuredRun run;
    run.ok = runProgram(std::move(argv), {"", "/dev/null", log}, &usage);
    run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    run.peakMiB = double(usage.ru_maxrss) / 1024.0;  // kilobytes
    const auto seconds = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
    run.cpuSeconds = seconds(usage.ru_utime) + seconds(usage.ru_stime);
    return run;
}

// Runs a peer program that prints one number, the seconds per repetition it
// measured itself (so that its start-up is not counted), into `output`; negative
// when it failed.
inline double runSelfTimedProgram(std::vector<std::string> argv, const std::string& output) {
    if (!runProgram(std::move(argv), {"", output, ""})) return -1;
    double seconds = -1;
    if (std::FILE* in = std::fopen(output.c_str(), "r")) {
        if (std::fscanf(in, "%lf", &seconds) != 1) seconds = -1;
        std::fclose(in);
    }
    return seconds;
}

}  // namespace tarvello::bench
