// Stands between the program and the sandbox it starts (its arguments: the
// sandbox tool and the tool's own arguments). It ends every process under
// it when the program goes or asks it to (SIGTERM), and when the sandbox's
// first process ends: also those the sandbox leaves without a parent while it
// sets itself up, which come to this process as their reaper and would
// otherwise wait for the rest of the set-up for good. The sandbox inherits
// every descriptor this process was given (a seccomp program, an info pipe, a
// channel). It ends as the sandbox did: with its exit code, or by its signal.

#include <dirent.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace {

std::vector<pid_t> children() {
    std::vector<pid_t> found;
    DIR* tasks = ::opendir("/proc/self/task");
    if (!tasks) return found;
    while (const dirent* task = ::readdir(tasks)) {
        if (task->d_name[0] == '.') continue;
        std::ifstream list(std::string("/proc/self/task/") + task->d_name + "/children");
        for (pid_t pid = 0; list >> pid;) found.push_back(pid);
    }
    ::closedir(tasks);
    return found;
}

// Kills and reaps everything under this process, orphans that arrive
// meanwhile included; the sandbox's status where it is reaped here.
void endAll(pid_t sandbox, int& status, bool& reaped) {
    for (;;) {
        for (const pid_t pid : children()) ::kill(pid, SIGKILL);
        int st = 0;
        const pid_t pid = ::waitpid(-1, &st, 0);
        if (pid < 0) {
            if (errno == EINTR) continue;
            return;  // none left
        }
        if (pid == sandbox) status = st, reaped = true;
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return 127;
    sigset_t handled;
    sigemptyset(&handled);
    for (const int number : {SIGCHLD, SIGTERM, SIGINT, SIGHUP}) sigaddset(&handled, number);
    ::sigprocmask(SIG_BLOCK, &handled, nullptr);
    const pid_t parent = ::getppid();
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    // The program's end reaches this process as a signal it can act on.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() != parent) return 128 + SIGTERM;  // it went before that was armed

    // The sandbox gets every descriptor as this process got it.
    const pid_t sandbox = ::fork();
    if (sandbox < 0) return 127;
    if (sandbox == 0) {
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::execv(argv[1], argv + 1);
        ::_exit(127);
    }
    // This process keeps none of them: a pipe or a channel the sandbox closes
    // (or leaves by its end) then reads as closed at once, as without a guard.
    ::close_range(3, ~0u, 0);
    // Blocked since the start, the signals that came meanwhile wait here.
    const int signals = ::signalfd(-1, &handled, SFD_CLOEXEC);
    if (signals < 0) {
        int status = 0;
        bool reaped = false;
        endAll(sandbox, status, reaped);
        return 127;
    }

    int status = 0;
    bool reaped = false;
    for (;;) {
        signalfd_siginfo info{};
        const ssize_t got = ::read(signals, &info, sizeof info);
        if (got < 0 && errno == EINTR) continue;
        if (got != ssize_t(sizeof info) || info.ssi_signo != SIGCHLD) break;  // asked to end, or the program went
        int st = 0;
        for (pid_t pid; (pid = ::waitpid(-1, &st, WNOHANG)) > 0;)
            if (pid == sandbox) status = st, reaped = true;
        if (reaped) break;
    }
    endAll(sandbox, status, reaped);
    if (!reaped || WIFSIGNALED(status)) {
        const int number = reaped ? WTERMSIG(status) : SIGKILL;
        ::signal(number, SIG_DFL);
        sigset_t only;
        sigemptyset(&only);
        sigaddset(&only, number);
        ::sigprocmask(SIG_UNBLOCK, &only, nullptr);
        ::raise(number);
        return 128 + number;
    }
    return WEXITSTATUS(status);
}
