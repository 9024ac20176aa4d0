#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <sys/types.h>

namespace tarvello::testing {

// A child process running this test executable in one "role" (a disabled test
// of the suite WorkspaceRole). Its stdin is a pipe: closing it ends the role; its
// stdout and stderr share one pipe, in which lines starting with "ROLE:" are what
// the role reports. Killed and reaped when the object goes.
class RoleProcess {
public:
    RoleProcess(const std::string& role, const std::map<std::string, std::string>& environment);
    ~RoleProcess();
    RoleProcess(const RoleProcess&) = delete;
    RoleProcess& operator=(const RoleProcess&) = delete;

    pid_t pid() const { return pid_; }
    // The next "ROLE:" line without its prefix; nullopt on time-out or end.
    std::optional<std::string> readReport(std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
        return readLine("ROLE:", timeout);
    }
    // The next line starting with `prefix`, without it; lines before it are dropped.
    std::optional<std::string> readLine(std::string_view prefix,
                                        std::chrono::milliseconds timeout = std::chrono::seconds(60));
    // Sends SIGKILL and reaps the child; false when it did not end in time.
    bool killAndReap(std::chrono::milliseconds timeout = std::chrono::seconds(30));

private:
    pid_t pid_ = -1;
    int stdinFd_ = -1;
    int stdoutFd_ = -1;
    std::string buffer_;
    bool reaped_ = false;
};

// Prints a report line for the parent.
void report(const std::string& line);
// Blocks until the parent closes stdin (or 60 s pass).
void waitForParent();
// Waits until `pid` (a child of this process, or an orphan it reaps) has ended.
bool reapWithin(pid_t pid, std::chrono::milliseconds timeout);
// Makes this process the reaper of its orphaned descendants.
void becomeSubreaper();

}  // namespace tarvello::testing

namespace tarvello::testing {

// A `sleep` child in a process group of its own; killed and reaped when it goes.
class SleepingProcess {
public:
    SleepingProcess();
    ~SleepingProcess() { end(); }
    SleepingProcess(const SleepingProcess&) = delete;
    SleepingProcess& operator=(const SleepingProcess&) = delete;
    pid_t pid() const { return pid_; }
    // Kills it; with `reap` false it stays a zombie.
    void kill(bool reap = true);
    void end() { kill(true); }

private:
    pid_t pid_ = -1;
    bool reaped_ = false;
};

// The identity of a process that ran and has ended.
std::string endedProcessIdentity();

}  // namespace tarvello::testing
