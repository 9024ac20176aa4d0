#include "Platform/Sandbox/SandboxGuard.h"

#include <csignal>
#include <system_error>

#include "Platform/Bundle/Bundle.h"

namespace tarvello::SandboxGuard {

Launched launch(const std::filesystem::path& sandbox, ChildProcess::Options options) {
    const auto guard = Bundle::toolPath(toolName);
    std::error_code missing;
    if (!std::filesystem::exists(guard, missing)) return {ChildProcess::launch(sandbox, options), SIGKILL};
    options.arguments.insert(options.arguments.begin(), sandbox.string());
    return {ChildProcess::launch(guard, options), SIGTERM};
}

void end(ChildProcess& process, int endSignal, std::chrono::milliseconds grace) {
    if (!process.isRunning()) return;
    if (endSignal != SIGKILL) {
        process.signal(endSignal);
        if (process.wait(grace)) return;
    }
    ::kill(-process.pid(), SIGKILL);
    process.signal(SIGKILL);
    process.wait();
}

}  // namespace tarvello::SandboxGuard
