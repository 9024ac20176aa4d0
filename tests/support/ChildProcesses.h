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

// The pids of processes started by this one, directly or through others (a
// sandbox), that run a program of that name: a test that kills a tool mid-run
// must never reach the same tool started by another test process of the run.
// The walk goes down from this process through each thread's list of children,
// so that a test polling it every millisecond reads its own few processes and
// not every process of the machine; a child the kernel has not listed yet is
// found by the next poll.
inline std::vector<pid_t> descendantsNamed(const std::string& name) {
    const std::string wanted = name.substr(0, 15);  // the kernel keeps 15 characters of the name
    const auto readAll = [](const std::filesystem::path& file) {
        std::string text;
        try {
            std::ifstream in(file);
            text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        } catch (const std::ios_base::failure&) {
            text.clear();  // it ended between the listing and the read (the read fails with ESRCH)
        }
        return text;
    };
    std::vector<pid_t> found;
    std::vector<pid_t> pending{::getpid()};
    std::set<pid_t> seen{::getpid()};
    while (!pending.empty()) {
        const pid_t parent = pending.back();
        pending.pop_back();
        const std::filesystem::path tasks = "/proc/" + std::to_string(parent) + "/task";
        std::error_code error;
        for (std::filesystem::directory_iterator it(tasks, error), end; !error && it != end; it.increment(error)) {
            std::istringstream children(readAll(it->path() / "children"));
            for (long child = 0; children >> child;) {
                const auto pid = static_cast<pid_t>(child);
                if (!seen.insert(pid).second) continue;
                pending.push_back(pid);
                std::string comm = readAll("/proc/" + std::to_string(pid) + "/comm");
                if (!comm.empty() && comm.back() == '\n') comm.pop_back();
                if (comm == wanted) found.push_back(pid);
            }
        }
    }
    return found;
}

}  // namespace tarvello::testing
