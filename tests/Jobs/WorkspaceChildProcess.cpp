/*
 * Starts and ends the child processes of the workspace tests: this executable in one role, or a
 * plain sleep that only has to exist. A role prints lines with report and then blocks in
 * waitForParent, while the parent picks them out of the shared output pipe with readLine. Both
 * kinds end through SIGKILL and reapWithin, and a reaped flag stops further signals, since the
 * system may give a freed pid to another process.
 */
#include "WorkspaceChildProcess.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace tarvello::testing {

RoleProcess::RoleProcess(const std::string& role, const std::map<std::string, std::string>& environment) {
    int in[2], out[2];
    // Close-on-exec keeps the parent's ends out of the child. If it inherited the write end of its
    // own stdin, it would never see end of file there. The copies made by dup2 below do not carry
    // the flag.
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    std::map<std::string, std::string> env;
    for (char** e = environ; e && *e; ++e) {
        std::string entry(*e);
        auto eq = entry.find('=');
        if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    // Given values replace inherited ones, and the map keeps each name once.
    for (const auto& [k, v] : environment) env[k] = v;
    std::vector<std::string> envText;
    for (const auto& [k, v] : env) envText.push_back(k + "=" + v);
    std::vector<char*> envp;
    // The pointers lead into the strings of envText, which must therefore be complete by now and
    // outlive the spawn.
    for (auto& s : envText) envp.push_back(s.data());
    envp.push_back(nullptr);

    std::string self = std::filesystem::read_symlink("/proc/self/exe");
    std::string filter = "--gtest_filter=DISABLED_WorkspaceRole." + role;
    std::string alsoDisabled = "--gtest_also_run_disabled_tests";
    std::vector<char*> argv{self.data(), filter.data(), alsoDisabled.data(), nullptr};

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, out[1], 2);
    int rc = ::posix_spawn(&pid_, self.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    // With the child's ends closed here, reading the output reports its end once the last writer
    // is gone.
    stdinFd_ = in[1];
    stdoutFd_ = out[0];
    if (rc != 0) throw std::runtime_error("posix_spawn failed");
}

RoleProcess::~RoleProcess() {
    if (stdinFd_ >= 0) ::close(stdinFd_);
    if (!reaped_) killAndReap();
    if (stdoutFd_ >= 0) ::close(stdoutFd_);
}

// Takes whole lines from the buffer first and reads more only when none fits. With "[ RUN ]",
// "ROLE:held" and "ROLE:x" buffered and the prefix "ROLE:", the first line is dropped, "held" is
// returned and the last line stays for the next call.
std::optional<std::string> RoleProcess::readLine(std::string_view prefix, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        size_t nl;
        while ((nl = buffer_.find('\n')) != std::string::npos) {
            std::string line = buffer_.substr(0, nl);
            buffer_.erase(0, nl + 1);
            if (line.starts_with(prefix)) return line.substr(prefix.size());
        }
        // Worked out anew in each round, so a child that keeps printing other lines cannot stretch
        // the time-out.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        pollfd p{stdoutFd_, POLLIN, 0};
        int n = ::poll(&p, 1, static_cast<int>(left.count()));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return std::nullopt;
        char chunk[4096];
        ssize_t got = ::read(stdoutFd_, chunk, sizeof chunk);
        if (got <= 0) return std::nullopt;
        buffer_.append(chunk, static_cast<size_t>(got));
    }
}

bool RoleProcess::killAndReap(std::chrono::milliseconds timeout) {
    if (reaped_) return true;
    ::kill(pid_, SIGKILL);
    // After a time-out the flag stays false, so a later call or the destructor tries again.
    reaped_ = reapWithin(pid_, timeout);
    return reaped_;
}

void report(const std::string& line) {
    std::printf("ROLE:%s\n", line.c_str());
    // Stdout is a pipe in a role and so fully buffered; without the flush the line would stay
    // inside while the role waits.
    std::fflush(stdout);
}

void waitForParent() {
    pollfd p{0, POLLIN, 0};
    if (::poll(&p, 1, 60000) > 0) {
        char c;
        // Bytes sent by the parent are thrown away; the loop ends at end of file.
        while (::read(0, &c, 1) > 0) {
        }
    }
}

bool reapWithin(pid_t pid, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        int status = 0;
        pid_t r = ::waitpid(pid, &status, WNOHANG);
        // ECHILD means there is no such child to wait for, for instance because it was reaped
        // before, and counts as ended.
        if (r == pid || (r < 0 && errno == ECHILD)) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// Otherwise an orphaned grandchild would pass to another reaper and waitpid could not collect it
// here.
void becomeSubreaper() { ::prctl(PR_SET_CHILD_SUBREAPER, 1); }

}  // namespace tarvello::testing

#include "Tarvello/Jobs/Workspace/ProcessIdentity.h"

namespace tarvello::testing {

SleepingProcess::SleepingProcess() {
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    // Group 0 stands for the child's own pid, so a signal to the test's group does not reach it.
    posix_spawnattr_setpgroup(&attributes, 0);
    char sleep[] = "sleep", seconds[] = "120";
    char* argv[] = {sleep, seconds, nullptr};
    int rc = ::posix_spawnp(&pid_, "sleep", nullptr, &attributes, argv, environ);
    posix_spawnattr_destroy(&attributes);
    if (rc != 0) throw std::runtime_error("cannot start sleep");
}

void SleepingProcess::kill(bool reap) {
    // Besides repeated calls this stops a pid of -1, with which kill would signal every process it
    // may.
    if (reaped_ || pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    if (reap) reaped_ = reapWithin(pid_, std::chrono::seconds(10));
}

std::string endedProcessIdentity() {
    SleepingProcess child;
    // Read while the child still runs; it is ended only afterwards.
    auto identity = processIdentity(child.pid());
    child.end();
    if (!identity) throw std::runtime_error("no identity of a child");
    return *identity;
}

}  // namespace tarvello::testing
