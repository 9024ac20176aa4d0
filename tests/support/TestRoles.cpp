/*
 * Starts this executable again as a child that runs one registered function, and gives both sides
 * the means to stay in step. The parent's RoleProcess holds the child's stdin and its combined
 * output as pipes. The child reports by printing lines that readLine() picks out, and waits by
 * reading stdin, where a byte lets it go on and end of file tells it that the parent is done. Each
 * child must be reaped once, which reaped_ records.
 */
#include "support/TestRoles.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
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
namespace {

constexpr std::string_view roleArgument = "--tarvello-test-role=";

// A local static, so that the map exists when roles register during static initialisation,
// whichever source file comes first.
std::map<std::string, RoleFunction>& roles() {
    static std::map<std::string, RoleFunction> registered;
    return registered;
}

// Waits for `pid` to end; its raw wait status, or none on time-out.
std::optional<int> waitWithin(pid_t pid, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        int status = 0;
        // Tried before the deadline is looked at, so a child that has already ended is reaped even
        // with a zero timeout.
        pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid) return status;
        // No such child to wait for counts as ended; its real status is unknown and 0 stands in.
        if (r < 0 && errno == ECHILD) return 0;
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

}  // namespace

bool registerRole(const char* name, RoleFunction function) {
    if (!roles().emplace(name, function).second) {
        std::fprintf(stderr, "two test roles named %s\n", name);
        std::abort();
    }
    return true;
}

std::optional<std::string> requestedRole(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        std::string_view argument(argv[i]);
        if (argument.starts_with(roleArgument)) return std::string(argument.substr(roleArgument.size()));
    }
    return std::nullopt;
}

int runRole(const std::string& name) {
    auto it = roles().find(name);
    if (it == roles().end()) {
        std::fprintf(stderr, "no test role named %s\n", name.c_str());
        return 64;
    }
    try {
        int status = it->second();
        std::fflush(stdout);
        return status;
    } catch (const std::exception& error) {
        // This does not start with "ROLE:", so readReport() drops it; readLine("ROLE-ERROR:")
        // finds it.
        std::printf("ROLE-ERROR:%s\n", error.what());
        std::fflush(stdout);
        return 70;
    }
}

RoleProcess::RoleProcess(const std::string& role, const std::map<std::string, std::string>& environment,
                         const std::vector<std::string>& launcher) {
    int in[2], out[2];
    // Close-on-exec keeps these ends out of other programs started meanwhile; a stray copy of the
    // write end would keep the role from seeing its stdin close. The dup2 actions below give the
    // child copies without the flag.
    if (::pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    if (::pipe2(out, O_CLOEXEC) != 0) {
        ::close(in[0]);
        ::close(in[1]);
        throw std::runtime_error("pipe");
    }
    std::map<std::string, std::string> env;
    for (char** e = environ; e && *e; ++e) {
        std::string entry(*e);
        auto eq = entry.find('=');
        if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    // Applied after the inherited variables, so the caller's values win.
    for (const auto& [k, v] : environment) env[k] = v;
    std::vector<std::string> envText;
    for (const auto& [k, v] : env) envText.push_back(k + "=" + v);
    std::vector<char*> envp;
    // These pointers reach into envText's strings, so it must not grow from here on.
    for (auto& s : envText) envp.push_back(s.data());
    envp.push_back(nullptr);

    // Resolved here, because a launcher opening /proc/self/exe would find itself.
    std::string self = std::filesystem::read_symlink("/proc/self/exe");
    std::string argument = std::string(roleArgument) + role;
    std::vector<std::string> words = launcher;
    words.push_back(self);
    words.push_back(argument);
    std::vector<char*> argv;
    for (auto& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, out[1], 2);
    int rc = ::posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    stdinFd_ = in[1];
    stdoutFd_ = out[0];
    // The destructor does not run when a constructor throws, so the pipe ends are closed by hand.
    if (rc != 0) {
        reaped_ = true;
        ::close(stdinFd_);
        ::close(stdoutFd_);
        throw std::runtime_error("posix_spawn failed");
    }
}

RoleProcess::~RoleProcess() {
    if (stdinFd_ >= 0) ::close(stdinFd_);
    if (!reaped_) killAndReap();
    if (stdoutFd_ >= 0) ::close(stdoutFd_);
}

std::optional<std::string> RoleProcess::readLine(std::string_view prefix, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        size_t nl;
        // Lines already received come first, before the deadline is checked. With
        // "x\nROLE:ready\nRO" buffered and the prefix "ROLE:", "x" is dropped, "ready" is returned
        // and "RO" waits for the rest of its line.
        while ((nl = buffer_.find('\n')) != std::string::npos) {
            std::string line = buffer_.substr(0, nl);
            buffer_.erase(0, nl + 1);
            if (line.starts_with(prefix)) return line.substr(prefix.size());
        }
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

void RoleProcess::proceed() {
    if (stdinFd_ >= 0 && ::write(stdinFd_, "\n", 1) != 1) throw std::runtime_error("role stdin");
}

bool RoleProcess::killAndReap(std::chrono::milliseconds timeout) {
    // Once reaped, the pid may belong to another process, which must not be signalled.
    if (reaped_) return true;
    ::kill(pid_, SIGKILL);
    reaped_ = waitWithin(pid_, timeout).has_value();
    return reaped_;
}

std::optional<int> RoleProcess::finish(std::chrono::milliseconds timeout) {
    if (stdinFd_ >= 0) {
        ::close(stdinFd_);
        stdinFd_ = -1;
    }
    if (reaped_) return std::nullopt;
    auto status = waitWithin(pid_, timeout);
    // On time-out the child is left running and unreaped; the destructor kills it.
    if (!status) return std::nullopt;
    reaped_ = true;
    // A role that exits with 3 gives 3; one ended by SIGKILL (9) gives 137.
    return WIFEXITED(*status) ? WEXITSTATUS(*status) : 128 + WTERMSIG(*status);
}

void report(const std::string& line) {
    std::printf("ROLE:%s\n", line.c_str());
    // Output to a pipe is buffered in full: without the flush the parent would wait for the line,
    // and SIGKILL would lose it.
    std::fflush(stdout);
}

void waitForParent() {
    pollfd p{0, POLLIN, 0};
    if (::poll(&p, 1, 60000) > 0) {
        char c;
        while (::read(0, &c, 1) > 0) {
        }
    }
}

void waitForProceed() {
    pollfd p{0, POLLIN, 0};
    if (::poll(&p, 1, 60000) > 0) {
        char c;
        // Takes a single byte, so each proceed() releases one wait.
        [[maybe_unused]] auto got = ::read(0, &c, 1);
    }
}

bool reapWithin(pid_t pid, std::chrono::milliseconds timeout) { return waitWithin(pid, timeout).has_value(); }

// Has to be called before a descendant loses its parent; only orphans made afterwards are handed
// to this process, where reapWithin() can wait for them.
void becomeSubreaper() { ::prctl(PR_SET_CHILD_SUBREAPER, 1); }

}  // namespace tarvello::testing
