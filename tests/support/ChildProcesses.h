#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace tarvello::testing {

// A file of a process under /proc, empty when the process ended between the
// listing and the read (the read fails with ESRCH).
inline std::string readProcessFile(const std::filesystem::path& file) {
    std::string text;
    try {
        std::ifstream in(file, std::ios::binary);
        text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    } catch (const std::ios_base::failure&) {
        text.clear();
    }
    return text;
}

// Every process's parent and name ("pid (name) state ppid ..." in /proc).
inline std::map<pid_t, std::pair<pid_t, std::string>> processParentsAndNames() {
    std::map<pid_t, std::pair<pid_t, std::string>> processes;
    std::error_code error;
    for (std::filesystem::directory_iterator it("/proc", error), end; !error && it != end; it.increment(error)) {
        const std::string pid = it->path().filename().string();
        if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
        const std::string stat = readProcessFile(it->path() / "stat");
        // The name may hold spaces and parentheses itself.
        const auto open = stat.find('(');
        const auto close = stat.rfind(')');
        if (open == std::string::npos || close == std::string::npos || close < open || close + 2 > stat.size()) continue;
        char state = 0;
        long parent = 0;
        if (std::sscanf(stat.c_str() + close + 2, "%c %ld", &state, &parent) != 2) continue;
        processes[static_cast<pid_t>(std::stol(pid))] = {static_cast<pid_t>(parent), stat.substr(open + 1, close - open - 1)};
    }
    return processes;
}

// Whether `pid` descends from `ancestor` among `processes` (processParentsAndNames).
inline bool descendsFrom(pid_t pid, pid_t ancestor, const std::map<pid_t, std::pair<pid_t, std::string>>& processes) {
    const auto own = processes.find(pid);
    pid_t up = own == processes.end() ? 0 : own->second.first;
    for (int depth = 0; depth < 64 && up > 1 && up != ancestor; ++depth) {
        const auto parent = processes.find(up);
        up = parent == processes.end() ? 0 : parent->second.first;
    }
    return up == ancestor;
}

// The same found through every process's parent, for kernels that keep no
// lists of children.
inline std::vector<pid_t> descendantsNamedByParents(const std::string& name) {
    const std::string wanted = name.substr(0, 15);  // the kernel keeps 15 characters of the name
    const auto processes = processParentsAndNames();
    std::vector<pid_t> found;
    const pid_t self = ::getpid();
    for (const auto& [pid, entry] : processes)
        if (entry.second == wanted && pid != self && descendsFrom(pid, self, processes)) found.push_back(pid);
    return found;
}

// The pids of processes started by this one, directly or through others (a
// sandbox), that run a program of that name: a test that kills a tool mid-run
// must never reach the same tool started by another test process of the run.
// The walk goes down from this process through each thread's list of children,
// so that a test polling it every millisecond reads its own few processes and
// not every process of the machine; a child the kernel has not listed yet is
// found by the next poll.
inline std::vector<pid_t> descendantsNamed(const std::string& name) {
    const std::string own = std::to_string(::getpid());
    std::error_code missing;
    if (!std::filesystem::exists("/proc/" + own + "/task/" + own + "/children", missing))
        return descendantsNamedByParents(name);
    const std::string wanted = name.substr(0, 15);  // the kernel keeps 15 characters of the name
    std::vector<pid_t> found;
    std::vector<pid_t> pending{::getpid()};
    std::set<pid_t> seen{::getpid()};
    while (!pending.empty()) {
        const pid_t parent = pending.back();
        pending.pop_back();
        const std::filesystem::path tasks = "/proc/" + std::to_string(parent) + "/task";
        std::error_code error;
        for (std::filesystem::directory_iterator it(tasks, error), end; !error && it != end; it.increment(error)) {
            std::istringstream children(readProcessFile(it->path() / "children"));
            for (long child = 0; children >> child;) {
                const auto pid = static_cast<pid_t>(child);
                if (!seen.insert(pid).second) continue;
                pending.push_back(pid);
                std::string comm = readProcessFile("/proc/" + std::to_string(pid) + "/comm");
                if (!comm.empty() && comm.back() == '\n') comm.pop_back();
                if (comm == wanted) found.push_back(pid);
            }
        }
    }
    return found;
}

}  // namespace tarvello::testing
