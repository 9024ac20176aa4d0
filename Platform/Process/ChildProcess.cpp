/*
 * Turns launch options into a running child and tracks it until it has been reaped. launch()
 * prepares descriptors, signals, arguments and environment, then starts the program through
 * posix_spawn or, when the child must die with its starter, through a vfork path that applies the
 * same settings by hand. Once the object exists, tryReap() is the one place that collects the
 * child's end and sets exit_; isRunning(), wait() and the destructor all go through it. exit_ is
 * never cleared, and mutex_ guards it together with the observer.
 */
#include "Platform/Process/ChildProcess.h"

#include "Platform/Files/FileOps.h"

#include <cerrno>
#include <csignal>
#include <system_error>

#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

// Debian 12's header declares C functions without a C linkage block.
extern "C" {
#include <sys/pidfd.h>
}

extern char** environ;

namespace tarvello {
namespace {

// Takes the code as an argument because the posix_spawn family returns its error instead of
// setting errno.
[[noreturn]] void throwErrorCode(int error, const char* what) { throw std::system_error(error, std::generic_category(), what); }

// Owns the two posix_spawn objects so that a throw from any check() in launch() still destroys
// them; a copy would destroy them twice.
class SpawnSetup {
public:
    SpawnSetup() {
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attributes);
    }
    ~SpawnSetup() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
};

void check(int rc, const char* what) {
    if (rc != 0) throwErrorCode(rc, what);
}

// posix_spawn has no step for a parent-death signal, so a child that must
// have one is started by vfork: between it and the exec only system calls
// run, in the order posix_spawn would make them, and the first failure's
// errno comes back through the shared memory.
pid_t spawnEndingWithStarter(const char* path, char* const* argv, char* const* environment, const int (&streams)[3],
                             const std::vector<int>& inherited, int firstFree, const char* workingDirectory,
                             bool ownGroup, int& failure) {
    const pid_t starter = ::getpid();
    failure = 0;
    // Sources for the stream targets, opened before the child exists.
    int sources[3] = {-1, -1, -1};
    std::vector<UniqueFd> nulls;
    for (int target = 0; target < 3; ++target) {
        if (streams[target] >= 0) {
            sources[target] = streams[target];
        } else {
            nulls.emplace_back(::open("/dev/null", (target == 0 ? O_RDONLY : O_WRONLY) | O_CLOEXEC));
            if (!nulls.back().valid()) throwErrorCode(errno, "child process: stream");
            sources[target] = nulls.back().get();
        }
    }
    // Every source above the targets, so that no dup2 overwrites one still needed.
    std::vector<UniqueFd> lifted;
    // With standard input taken from 1 and standard output from 0, a direct dup2(1, 0) would
    // replace 0 before it was copied to 1. Starting at firstFree also keeps the copies clear of
    // the inherited targets, 3 to firstFree - 1.
    for (int& source : sources) {
        lifted.emplace_back(::fcntl(source, F_DUPFD_CLOEXEC, firstFree));
        if (!lifted.back().valid()) throwErrorCode(errno, "child process: stream");
        source = lifted.back().get();
    }
    sigset_t all, previous;
    sigfillset(&all);
    // No handler of ours may run in the child, which shares our memory.
    pthread_sigmask(SIG_SETMASK, &all, &previous);
    const pid_t pid = ::vfork();
    if (pid == 0) {
        // Uses _exit, since exit would run the parent's exit handlers and flush its stdio buffers
        // from the shared memory.
        const auto fail = [&failure] {
            failure = errno;
            ::_exit(127);
        };
        if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail();
        if (::getppid() != starter) ::_exit(127);  // it ended before the signal was armed
        for (int target = 0; target < 3; ++target)
            if (::dup2(sources[target], target) < 0) fail();
        for (std::size_t i = 0; i < inherited.size(); ++i)
            if (::dup2(inherited[i], 3 + int(i)) < 0) fail();
        // Must follow the dup2 calls: it closes the lifted sources and the inherited copies too.
        // The child has its own descriptor table, so the parent's stay open.
        if (::syscall(SYS_close_range, firstFree, ~0U, 0) != 0) fail();
        if (workingDirectory && ::chdir(workingDirectory) != 0) fail();
        if (ownGroup && ::setpgid(0, 0) != 0) fail();
        struct sigaction standard {};
        standard.sa_handler = SIG_DFL;
        // An exec resets caught signals by itself but leaves ignored ones ignored, hence the
        // explicit defaults. They are set before the mask is emptied, or a pending signal could
        // run one of the parent's handlers in the shared memory.
        for (int number = 1; number < NSIG; ++number)
            if (number != SIGKILL && number != SIGSTOP) ::sigaction(number, &standard, nullptr);
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::execve(path, argv, environment);
        fail();
    }
    // Saved at once, before another call can change errno.
    const int spawnError = errno;
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    if (pid < 0) throwErrorCode(spawnError, "child process: start");
    return pid;
}

}  // namespace

std::shared_ptr<ChildProcess> ChildProcess::launch(const std::filesystem::path& executable, const Options& options) {
    if (!executable.is_absolute()) throwErrorCode(EINVAL, "child process: executable path is not absolute");
    SpawnSetup setup;
    static constexpr const char* devNull = "/dev/null";
    const int streams[3] = {options.standardInput, options.standardOutput, options.standardError};
    for (int target = 0; target < 3; ++target) {
        if (streams[target] >= 0)
            check(posix_spawn_file_actions_adddup2(&setup.actions, streams[target], target), "child process: stream");
        else
            check(posix_spawn_file_actions_addopen(&setup.actions, target, devNull, target == 0 ? O_RDONLY : O_WRONLY, 0),
                  "child process: stream");
    }
    // Copies above the target numbers first, so that no dup2 overwrites a source still needed.
    const int firstFree = 3 + static_cast<int>(options.inheritedDescriptors.size());
    // With two inherited descriptors firstFree is 5: the copies get numbers from 5 up, are
    // duplicated onto 3 and 4, and everything from 5 up is closed in the child. The vector keeps
    // the copies open in this process until the child has been started.
    std::vector<UniqueFd> copies;
    for (std::size_t i = 0; i < options.inheritedDescriptors.size(); ++i) {
        UniqueFd copy(::fcntl(options.inheritedDescriptors[i], F_DUPFD_CLOEXEC, firstFree));
        if (!copy.valid()) throwErrorCode(errno, "child process: descriptors");
        check(posix_spawn_file_actions_adddup2(&setup.actions, copy.get(), 3 + static_cast<int>(i)),
              "child process: descriptors");
        copies.push_back(std::move(copy));
    }
    check(posix_spawn_file_actions_addclosefrom_np(&setup.actions, firstFree), "child process: descriptors");
    if (options.workingDirectory)
        check(posix_spawn_file_actions_addchdir_np(&setup.actions, options.workingDirectory->c_str()),
              "child process: working folder");

    // posix_spawn applies an attribute only when its flag is set, so each attribute set below
    // needs its bit here.
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    // Our own threads may block signals for a sigwait thread; the tool must not inherit that.
    sigset_t empty, defaults;
    sigemptyset(&empty);
    sigfillset(&defaults);
    // The handling of these two signals cannot be changed.
    sigdelset(&defaults, SIGKILL);
    sigdelset(&defaults, SIGSTOP);
    check(posix_spawnattr_setsigmask(&setup.attributes, &empty), "child process: signals");
    check(posix_spawnattr_setsigdefault(&setup.attributes, &defaults), "child process: signals");
    if (options.ownProcessGroup) {
        flags |= POSIX_SPAWN_SETPGROUP;
        // Group 0 means a new group numbered after the child's own pid, which is what lets the
        // destructor address the group as -pid_.
        check(posix_spawnattr_setpgroup(&setup.attributes, 0), "child process: group");
    }
    check(posix_spawnattr_setflags(&setup.attributes, flags), "child process: flags");

    std::string path = executable.string();
    std::vector<std::string> argumentText;
    argumentText.reserve(options.arguments.size() + 1);
    argumentText.push_back(path);
    argumentText.insert(argumentText.end(), options.arguments.begin(), options.arguments.end());
    std::vector<char*> argv;
    // Pointers are taken only once argumentText is complete: a reallocation would move short
    // strings, whose text lies inside the string object, and leave argv dangling.
    for (auto& argument : argumentText) argv.push_back(argument.data());
    argv.push_back(nullptr);
    std::vector<std::string> environmentText;
    std::vector<char*> envp;
    char** environment = environ;
    if (options.environment) {
        environmentText = *options.environment;
        for (auto& entry : environmentText) envp.push_back(entry.data());
        envp.push_back(nullptr);
        environment = envp.data();
    }

    pid_t pid = -1;
    if (options.endsWithStarter) {
        std::vector<int> inherited;
        for (const auto& copy : copies) inherited.push_back(copy.get());
        int failure = 0;
        pid = spawnEndingWithStarter(path.c_str(), argv.data(), environment, streams, inherited, firstFree,
                                     options.workingDirectory ? options.workingDirectory->c_str() : nullptr,
                                     options.ownProcessGroup, failure);
        // A child that failed before its exec has still existed as a process, so it is reaped here
        // or it would stay a zombie.
        if (failure != 0) {
            int status = 0;
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
            throwErrorCode(failure, "child process: start");
        }
    } else {
        check(::posix_spawn(&pid, path.c_str(), &setup.actions, &setup.attributes, argv.data(), environment),
              "child process: start");
    }
    // The child is ours and unreaped, so its pid cannot be reused before the pidfd exists.
    const int pidfd = ::pidfd_open(pid, 0);
    // Without a pidfd there is no object to own the child, so it is killed and reaped before the
    // throw. The error is saved first because kill and waitpid may overwrite errno.
    if (pidfd < 0) {
        const int error = errno;
        ::kill(pid, SIGKILL);
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        throwErrorCode(error, "child process: pidfd");
    }
    return std::shared_ptr<ChildProcess>(new ChildProcess(pid, pidfd, options.ownProcessGroup));
}

// The group is signalled while its leader is still unreaped, so the number cannot have passed to
// another group. The last wait has no time limit, and an observer still set runs from here.
ChildProcess::~ChildProcess() {
    if (!tryReap()) {
        if (ownGroup_) ::kill(-pid_, SIGKILL);
        signal(SIGKILL);
        wait();
    }
    ::close(pidfd_);
}


// Asks once, without blocking, and records the result under the lock, so of several threads
// calling at the same time just one reaps and the others find exit_ set.
bool ChildProcess::tryReap() {
    std::function<void()> observer;
    {
        std::lock_guard lock(mutex_);
        if (exit_) return true;
        // Zeroed because waitid with WNOHANG also returns 0 when the child is still running;
        // si_pid staying 0 tells the two apart.
        siginfo_t info{};
        int rc;
        do {
            rc = ::waitid(P_PIDFD, static_cast<id_t>(pidfd_), &info, WEXITED | WNOHANG);
        } while (rc < 0 && errno == EINTR);
        if (rc < 0) {
            // Reaped behind our back (ECHILD): it has ended all the same.
            if (errno != ECHILD) return false;
            // The real status went to whoever reaped the child, so the end is recorded as a
            // SIGKILL.
            exit_ = Exit{true, SIGKILL};
        } else if (info.si_pid == 0) {
            return false;
        } else if (info.si_code == CLD_EXITED) {
            exit_ = Exit{false, info.si_status};
        } else {
            // Covers core dumps as well as plain kills: an end by SIGTERM becomes {true, 15},
            // where exit code 3 above becomes {false, 3}.
            exit_ = Exit{true, info.si_status};
        }
        observer = std::move(reapObserver_);
        reapObserver_ = nullptr;
    }
    // Called after the lock is released, so the observer may itself call exitStatus() or signal(),
    // which take the same non-recursive mutex.
    if (observer) observer();
    return true;
}

bool ChildProcess::isRunning() { return !tryReap(); }

// Alternates between tryReap() and a poll on the pidfd. A zero timeout still checks once before
// giving up.
std::optional<ChildProcess::Exit> ChildProcess::wait(std::optional<std::chrono::milliseconds> timeout) {
    const auto deadline = timeout ? std::chrono::steady_clock::now() + *timeout : std::chrono::steady_clock::time_point::max();
    for (;;) {
        if (tryReap()) return exitStatus();
        int waitMs = -1;
        if (timeout) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return std::nullopt;
            // The cap keeps the value within an int; a timeout of 150 s is waited out as polls of
            // 60, 60 and 30 s. Poll's result is not needed, as the loop checks the child and the
            // deadline again.
            waitMs = static_cast<int>(std::min<long long>(left.count(), 60'000));
        }
        pollfd p{pidfd_, POLLIN, 0};
        ::poll(&p, 1, waitMs);
    }
}

std::optional<ChildProcess::Exit> ChildProcess::exitStatus() const {
    std::lock_guard lock(mutex_);
    return exit_;
}

// Holding the lock keeps tryReap() from reaping between the check and the send. False also when
// the send itself fails.
bool ChildProcess::signal(int signalNumber) {
    std::lock_guard lock(mutex_);
    if (exit_) return false;
    return ::pidfd_send_signal(pidfd_, signalNumber, nullptr, 0) == 0;
}

void ChildProcess::terminate() { signal(SIGTERM); }

// Shares the lock with tryReap(), so an observer is either stored in time to be called or refused,
// never lost between the two. A second call replaces the first observer.
bool ChildProcess::setReapObserver(std::function<void()> observer) {
    std::lock_guard lock(mutex_);
    if (exit_) return false;
    reapObserver_ = std::move(observer);
    return true;
}

}  // namespace tarvello
