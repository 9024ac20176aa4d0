#pragma once

#include <chrono>
#include <filesystem>
#include <memory>

#include "Platform/Process/ChildProcess.h"

// A sandbox started by way of the bundle's guard tool. A sandbox cut off while
// it sets itself up leaves its namespace's first process waiting for good,
// which its own parent-death guard cannot catch; the guard ends that, and all
// of the sandbox when the program goes or asks it to, and passes the
// sandbox's descriptors, exit code and signal on.
namespace tarvello::SandboxGuard {

inline constexpr const char* toolName = "tarvello-sandbox-guard";

struct Launched {
    std::shared_ptr<ChildProcess> process;
    // What ends all of it: SIGTERM asks the guard; a sandbox started without
    // one (no guard installed) is killed.
    int endSignal = 0;
};

// Starts `sandbox` with `options` under the guard, or as before where the
// bundle has no guard. Throws std::system_error as ChildProcess::launch.
Launched launch(const std::filesystem::path& sandbox, ChildProcess::Options options);

// Ends a child by its end signal and reaps it. A guard has `grace` to end
// everything under it before it and its process group are killed; a child
// whose end signal is SIGKILL is killed with its group at once.
void end(ChildProcess& process, int endSignal, std::chrono::milliseconds grace);

}  // namespace tarvello::SandboxGuard
