#pragma once

#include <cerrno>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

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

// Where a program's standard streams go; an empty path keeps ours.
struct ProgramStreams {
    std::string input, output, errors;
};

// Runs a program (argv[0] is its path) to its end; true when it exits with 0.
inline bool runProgram(std::vector<std::string> argv, const ProgramStreams& streams = {}) {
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
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace tarvello::bench
