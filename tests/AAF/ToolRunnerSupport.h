/*
 * Lets a test find the processes it started, and the request folders in a work directory, by
 * looking at the system rather than at the runner's own records. A process belongs to the test if
 * its environment holds the marker built from the test's pid, so the marker must be in the
 * environment the tools are started with. The scans are snapshots; while processes are still
 * starting or ending, wrap them in waitFor.
 */
#pragma once

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "Platform/Bundle/Bundle.h"
#include "Tarvello/Foundation/Output/OutputTransaction.h"

namespace tarvello::toolrunner {

inline std::filesystem::path fixtureTool() { return Bundle::executablePath().parent_path() / "tarvello-tool-fixture"; }

// What marks the tools this test process started (other test processes run theirs too).
inline std::string ownerMarker() { return "TARVELLO_FIXTURE_OWNER=" + std::to_string(::getpid()); }

// Live processes (not zombies) named `command` whose environment carries the marker.
inline std::vector<pid_t> processesWithMarker(const std::string& marker,
                                              const std::string& command = "tarvello-tool-f") {
    std::vector<pid_t> found;
    std::error_code ec;
    // With the error code, a /proc that cannot be opened gives an empty list, not an exception.
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream environ(entry.path() / "environ", std::ios::binary);
        std::stringstream text;
        text << environ.rdbuf();
        std::string variables = text.str();
        // Entries in environ end in a NUL byte. Searching with it keeps the marker for pid 123
        // from matching 1234. A process that has gone or cannot be read gives empty text and is
        // skipped here.
        if (variables.find(marker + '\0') == std::string::npos) continue;
        std::ifstream comm(entry.path() / "comm");
        std::string name15;
        std::getline(comm, name15);
        if (name15 != command) continue;  // the name, cut to 15 bytes
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        std::getline(stat, line);
        // The state letter follows the name in brackets, and the name may hold brackets itself, so
        // the last one counts: in "42 (a) b) Z 1" it is at 8 and the state at 10.
        auto close = line.rfind(')');
        if (close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z') continue;
        found.push_back(static_cast<pid_t>(std::stol(name)));
    }
    return found;
}

inline std::vector<pid_t> fixtureProcesses() { return processesWithMarker(ownerMarker()); }
// The sandbox launchers around this process's tools (they get the tool's environment).
inline std::vector<pid_t> sandboxProcesses() { return processesWithMarker(ownerMarker(), "bwrap"); }

inline std::vector<std::filesystem::path> protocolFolders(const std::filesystem::path& work) {
    std::vector<std::filesystem::path> folders;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(work, ec)) {
        if (entry.path().filename().string().starts_with(OutputTransaction::requestDirectoryPrefix))
            folders.push_back(entry.path());
    }
    return folders;
}

// The condition is tested before the clock, so it runs at least once even with a zero timeout.
inline bool waitFor(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

}  // namespace tarvello::toolrunner
