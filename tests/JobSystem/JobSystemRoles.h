#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Files/FileOps.h"
#include "Platform/Process/ChildProcess.h"
#include "support/TestRoles.h"

namespace tarvello::testing {

// This test executable running one role (see support/TestRoles.h) in a child
// process, launched through the child launcher. Its stdin is a pipe: closing it
// ends the role; lines it prints starting with "ROLE:" are its reports.
class JobSystemRole {
public:
    JobSystemRole(const std::string& role, const std::map<std::string, std::string>& environment = {});
    ~JobSystemRole();
    JobSystemRole(const JobSystemRole&) = delete;
    JobSystemRole& operator=(const JobSystemRole&) = delete;

    pid_t pid() const { return child_->pid(); }
    // The next "ROLE:" line without its prefix; nothing on time-out or end.
    std::optional<std::string> readReport(std::chrono::milliseconds timeout = std::chrono::seconds(60));
    void closeInput() { toChild_.reset(); }
    std::optional<ChildProcess::Exit> waitForEnd(std::chrono::milliseconds timeout = std::chrono::seconds(60));
    // Everything the role printed so far (after readReport or waitForEnd).
    const std::string& output() const { return seen_; }

private:
    std::shared_ptr<ChildProcess> child_;
    UniqueFd toChild_;
    UniqueFd fromChild_;
    std::string buffer_;
    std::string seen_;
};

struct ToolExchange {
    std::optional<ChildProcess::Exit> exit;  // none: it outlived the time-out and was killed
    std::string output;
    std::string errors;
};

// Runs an outside tool with its arguments, feeding `input` on stdin.
ToolExchange exchangeWithTool(const std::filesystem::path& executable, const std::vector<std::string>& arguments,
                const std::string& input = {}, std::chrono::milliseconds timeout = std::chrono::seconds(60));

}  // namespace tarvello::testing
