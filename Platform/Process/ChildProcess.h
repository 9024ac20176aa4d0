#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

namespace tarvello {

// A child process started from an argument vector (never through a shell), by
// default as the leader of a process group of its own, and held through a pidfd
// so that signals and waits can never reach a later process that reuses its pid.
// The object reaps its child; when it goes while the child still runs, the child
// (and its group) is killed and reaped first.
class ChildProcess {
public:
    struct Exit {
        bool signalled = false;  // ended by a signal rather than by exiting
        int value = 0;           // exit status, or the signal number
        friend bool operator==(const Exit&, const Exit&) = default;
    };

    struct Options {
        std::vector<std::string> arguments;  // after the executable's own name
        // "NAME=value" entries; absent: this process's environment.
        std::optional<std::vector<std::string>> environment;
        std::optional<std::filesystem::path> workingDirectory;
        // Descriptors for the child's standard streams; -1 gives /dev/null.
        int standardInput = -1;
        int standardOutput = -1;
        int standardError = -1;
        // Further descriptors the child keeps, as 3, 4, ... in this order (a
        // sandbox launcher's control descriptors).
        std::vector<int> inheritedDescriptors;
        bool ownProcessGroup = true;
        // The child gets SIGKILL when the thread that starts it ends (with this
        // process, for a thread that lives as long as it), armed before its
        // program runs: a tool whose own guard comes later (a sandbox's set-up)
        // cannot outlive a starter that is killed meanwhile.
        bool endsWithStarter = false;
    };

    // Starts `executable` (an absolute path; PATH is never searched). The child
    // gets default signal handling and an empty signal mask, and no descriptor
    // beyond its three streams and the inherited ones. Throws std::system_error.
    static std::shared_ptr<ChildProcess> launch(const std::filesystem::path& executable, const Options& options);

    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return pid_; }
    // Becomes readable when the child has ended (for poll); open as long as the object.
    int pollDescriptor() const { return pidfd_; }

    // False once the child has ended; an ended child is reaped here.
    bool isRunning();
    // Waits for the end (at most `timeout` when given) and reaps; nothing on time-out.
    std::optional<Exit> wait(std::optional<std::chrono::milliseconds> timeout = std::nullopt);
    std::optional<Exit> exitStatus() const;

    // Signals the child through its pidfd; false when it has already been reaped.
    bool signal(int signalNumber);
    // SIGTERM to the child alone.
    void terminate();

    // Called once, on the thread that reaps, after the child was reaped. False
    // (and nothing is kept) when it has been reaped already.
    bool setReapObserver(std::function<void()> observer);

private:
    ChildProcess(pid_t pid, int pidfd, bool ownGroup) : pid_(pid), ownGroup_(ownGroup), pidfd_(pidfd) {}
    // Reaps without waiting; true when the child has been reaped (now or before).
    bool tryReap();

    const pid_t pid_;
    const bool ownGroup_;
    const int pidfd_;
    mutable std::mutex mutex_;
    std::optional<Exit> exit_;
    std::function<void()> reapObserver_;
};

}  // namespace tarvello
