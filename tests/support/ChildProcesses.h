#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace tarvello::testing {

// The pids of processes started by this one, directly or through others (a
// sandbox), that run a program of that name: a test that kills a tool mid-run
// must never reach the same tool started by another test process of the run.
inline std::vector<pid_t> descendantsNamed(const std::string& name) {
    const std::string wanted = name.substr(0, 15);  // the kernel keeps 15 characters of the name
    std::map<pid_t, std::pair<pid_t, std::string>> processes;  // parent and name
    std::error_code error;
    for (std::filesystem::directory_iterator it("/proc", error), end; !error && it != end; it.increment(error)) {
        const std::string pid = it->path().filename().string();
        if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
        std::string stat;
        try {
            std::ifstream in(it->path() / "stat");
            stat.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        } catch (const std::ios_base::failure&) {
            continue;  // it ended between the listing and the read (the read fails with ESRCH)
        }
        // "pid (name) state ppid ...": the name may hold spaces and parentheses itself.
        const auto open = stat.find('(');
        const auto close = stat.rfind(')');
        if (open == std::string::npos || close == std::string::npos || close < open || close + 2 > stat.size()) continue;
        char state = 0;
        long parent = 0;
        if (std::sscanf(stat.c_str() + close + 2, "%c %ld", &state, &parent) != 2) continue;
        processes[static_cast<pid_t>(std::stol(pid))] = {static_cast<pid_t>(parent), stat.substr(open + 1, close - open - 1)};
    }
    std::vector<pid_t> found;
    const pid_t self = ::getpid();
    for (const auto& [pid, entry] : processes) {
        if (entry.second != wanted || pid == self) continue;
        pid_t up = entry.first;
        for (int depth = 0; depth < 64 && up > 1 && up != self; ++depth) {
            const auto parent = processes.find(up);
            up = parent == processes.end() ? 0 : parent->second.first;
        }
        if (up == self) found.push_back(pid);
    }
    return found;
}

}  // namespace tarvello::testing
