#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "Platform/Files/FileOps.h"
#include "Platform/Process/ChildProcess.h"
#include "support/TempDir.h"

namespace tarvello::testing {

struct ToolOutcome {
    int status = -1;  // 128 + the signal for a tool a signal ended
    std::string output;
    std::string errors;
};

// A tool run directly with `input` on its standard input, its two output
// streams kept apart.
inline ToolOutcome runWithInput(const std::filesystem::path& tool, const std::string& input,
                                std::chrono::seconds timeout = std::chrono::seconds(120),
                                const std::vector<std::string>& arguments = {}) {
    TempDir dir;
    writeText(dir / "in", input);
    UniqueFd in(::open((dir / "in").c_str(), O_RDONLY | O_CLOEXEC));
    UniqueFd out(::open((dir / "out").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    UniqueFd err(::open((dir / "err").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    ChildProcess::Options options;
    options.arguments = arguments;
    options.standardInput = in.get();
    options.standardOutput = out.get();
    options.standardError = err.get();
    auto child = ChildProcess::launch(tool, options);
    auto exit = child->wait(timeout);
    ToolOutcome run;
    if (exit) run.status = exit->signalled ? 128 + exit->value : exit->value;
    run.output = readFile(dir / "out", 512u << 20).value_or("");  // readers answer up to 256 MB
    run.errors = readFile(dir / "err").value_or("");
    return run;
}

}  // namespace tarvello::testing
