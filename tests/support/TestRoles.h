#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

// Roles: what a test runs in a child process of its own executable (an
// application that is killed half way, a second process holding a lock). A role
// is a plain function registered by name; the test executable's main runs it
// instead of the tests when started with --tarvello-test-role=NAME, so a role is
// never a test and never shows up in a test list.
namespace tarvello::testing {

// A role's body returns the process's exit status.
using RoleFunction = int (*)();

// Registers a role (at static initialisation); a second role of the same name aborts.
bool registerRole(const char* name, RoleFunction function);

// The role named on the command line, if any.
std::optional<std::string> requestedRole(int argc, char** argv);
// Runs a registered role and returns its exit status (64 for an unknown role,
// 70 when it threw).
int runRole(const std::string& name);

// A child process running this test executable in one role. Its stdin is a pipe:
// closing it ends the role; its stdout and stderr share one pipe, in which lines
// starting with "ROLE:" are what the role reports. Killed and reaped when the
// object goes.
class RoleProcess {
public:
    // A launcher (a program and its arguments, "strace" "-f" ...) runs the role
    // as its own last arguments; pid() is then the launcher's.
    RoleProcess(const std::string& role, const std::map<std::string, std::string>& environment = {},
                const std::vector<std::string>& launcher = {});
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
    // Lets a role waiting in waitForProceed() go on.
    void proceed();
    // Sends SIGKILL and reaps the child; false when it did not end in time.
    bool killAndReap(std::chrono::milliseconds timeout = std::chrono::seconds(30));
    // Closes its stdin and waits for it to end; its exit status, or none on time-out.
    std::optional<int> finish(std::chrono::milliseconds timeout = std::chrono::seconds(60));

private:
    pid_t pid_ = -1;
    int stdinFd_ = -1;
    int stdoutFd_ = -1;
    std::string buffer_;
    bool reaped_ = false;
};

// In a role: prints a report line for the parent.
void report(const std::string& line);
// In a role: blocks until the parent closes stdin (or 60 s pass).
void waitForParent();
// In a role: blocks until the parent calls proceed() (or closes stdin, or 60 s pass).
void waitForProceed();
// Waits until `pid` (a child of this process, or an orphan it reaps) has ended.
bool reapWithin(pid_t pid, std::chrono::milliseconds timeout);
// Makes this process the reaper of its orphaned descendants.
void becomeSubreaper();

}  // namespace tarvello::testing

#define TARVELLO_TEST_ROLE(Name)                                                                 \
    static int tarvelloTestRole_##Name();                                                        \
    [[maybe_unused]] static const bool tarvelloTestRoleRegistered_##Name =                       \
        ::tarvello::testing::registerRole(#Name, &tarvelloTestRole_##Name);                      \
    static int tarvelloTestRole_##Name()
