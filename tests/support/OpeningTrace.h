#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace tarvello::testing {

// An openat call's line with its result: whole, or resumed after another
// thread's call came between (strace -f).
inline bool isOpenResult(const std::string& line) {
    return line.find("openat(") != std::string::npos || line.find("<... openat resumed>") != std::string::npos;
}

// The openings of `file` a trace of openat calls made with -y shows: every
// call whose descriptor names the file, by its own path or another (a
// /proc/self/fd link).
inline int opensOf(const std::filesystem::path& trace, const std::filesystem::path& file) {
    std::ifstream in(trace);
    int opens = 0;
    const std::string named = "<" + std::filesystem::canonical(file).string() + ">";
    for (std::string line; std::getline(in, line);) {
        const auto result = line.rfind(" = ");
        if (isOpenResult(line) && result != std::string::npos &&
            line.compare(result + 3, std::string::npos, "") != 0 && line.find(named, result) != std::string::npos)
            ++opens;
    }
    return opens;
}

// The launcher that traces a role's openat calls, and those of every process
// it starts, into `trace`; the leak checker, which cannot run under a tracer,
// is turned off in `environment`.
inline std::vector<std::string> openingTracer(const std::filesystem::path& trace,
                                              std::map<std::string, std::string>& environment) {
    const char* asan = std::getenv("ASAN_OPTIONS");
    environment["ASAN_OPTIONS"] = (asan && *asan ? std::string(asan) + ":" : std::string()) + "detect_leaks=0";
    return {"strace", "-f", "-y", "-qq", "-e", "trace=openat", "-o", trace.string()};
}

}  // namespace tarvello::testing
