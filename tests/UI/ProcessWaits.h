#pragma once

#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "support/ChildProcesses.h"
#include "support/MediaFixtures.h"

// What a process that should have got on waits on instead: each thread's
// state, wait channel and system call, the main thread's stack, and the same
// for what it started. A start that hangs on a bus, a lock or a child says
// which one where it fails instead of only that it timed out.
namespace tarvello::testing::waits {

namespace detail {

inline std::string trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
}

// The names of the system calls a waiting thread is usually found in.
inline std::string syscallName(long number) {
    static const std::map<long, const char*> names{
#ifdef SYS_poll
        {SYS_poll, "poll"},
#endif
#ifdef SYS_select
        {SYS_select, "select"},
#endif
#ifdef SYS_wait4
        {SYS_wait4, "wait4"},
#endif
#ifdef SYS_nanosleep
        {SYS_nanosleep, "nanosleep"},
#endif
#ifdef SYS_epoll_wait
        {SYS_epoll_wait, "epoll_wait"},
#endif
        {SYS_read, "read"},          {SYS_write, "write"},     {SYS_ppoll, "ppoll"},
        {SYS_pselect6, "pselect6"},  {SYS_futex, "futex"},     {SYS_epoll_pwait, "epoll_pwait"},
        {SYS_waitid, "waitid"},      {SYS_clock_nanosleep, "clock_nanosleep"},
        {SYS_connect, "connect"},    {SYS_accept4, "accept4"}, {SYS_recvfrom, "recvfrom"},
        {SYS_recvmsg, "recvmsg"},    {SYS_sendmsg, "sendmsg"}, {SYS_flock, "flock"},
        {SYS_fcntl, "fcntl"},        {SYS_openat, "openat"},   {SYS_fsync, "fsync"},
        {SYS_ioctl, "ioctl"},        {SYS_restart_syscall, "a restarted call"},
    };
    const auto found = names.find(number);
    return found != names.end() ? found->second : "system call " + std::to_string(number);
}

// "S in poll, waits in do_sys_poll": a thread's state and where it waits.
inline std::string threadWait(const std::filesystem::path& task) {
    const std::string stat = readProcessFile(task / "stat");
    const auto close = stat.rfind(')');
    const char state = close != std::string::npos && close + 2 < stat.size() ? stat[close + 2] : '?';
    std::string where = std::string(1, state);
    // "running", or the call's number and its arguments; unreadable without the right to trace.
    const std::string call = readProcessFile(task / "syscall");
    if (call.starts_with("running")) {
        where += " running";
    } else if (!call.empty() && call.front() != '-') {
        where += " in " + syscallName(std::strtol(call.c_str(), nullptr, 10));
    }
    const std::string channel = trimmed(readProcessFile(task / "wchan"));
    if (!channel.empty() && channel != "0") where += ", waits in " + channel;
    return where;
}

// The fields of a process's stat after its name, the state first.
inline std::vector<std::string> statFields(pid_t pid) {
    const std::string stat = readProcessFile("/proc/" + std::to_string(pid) + "/stat");
    const auto close = stat.rfind(')');
    std::vector<std::string> fields;
    if (close == std::string::npos) return fields;
    std::istringstream words(stat.substr(close + 2));
    for (std::string word; words >> word;) fields.push_back(word);
    return fields;
}

// "0.3 s, 12 pages read from disk": the processor time a process used, its
// threads together, and its major faults, which a machine short of memory
// drives up while the processor time stays low.
inline std::string processorAndFaults(pid_t pid) {
    const auto fields = statFields(pid);
    if (fields.size() < 13) return "?";
    const double seconds = (std::strtod(fields[11].c_str(), nullptr) + std::strtod(fields[12].c_str(), nullptr)) /
                           double(::sysconf(_SC_CLK_TCK));
    std::ostringstream text;
    text.precision(1);
    text << std::fixed << seconds << " s, " << fields[9] << " pages read from disk";
    return text.str();
}

// One frame of gdb's backtrace, its function and place: "poll (poll.c:29)".
inline std::string frame(const std::string& line) {
    std::string text = line.substr(line.find_first_of(' ') + 1);
    while (!text.empty() && text.front() == ' ') text.erase(0, 1);
    if (text.starts_with("0x")) {
        const auto in = text.find(" in ");
        if (in != std::string::npos) text = text.substr(in + 4);
    }
    std::string function = text.substr(0, text.find(" ("));
    if (function.empty()) function = "??";
    const auto at = text.rfind(" at ");
    const auto from = text.rfind(" from ");
    if (at != std::string::npos) {
        function += " (" + std::filesystem::path(text.substr(at + 4)).filename().string() + ")";
    } else if (from != std::string::npos) {
        function += " (" + std::filesystem::path(text.substr(from + 6)).filename().string() + ")";
    }
    return function;
}

}  // namespace detail

// The main thread's stack as gdb reads it, innermost frame first; what gdb
// said instead when it could not attach or is not installed.
inline std::string mainThreadStack(pid_t pid, int frames = 24) {
    if (!std::filesystem::exists("/usr/bin/gdb")) return "no stack: gdb is not installed";
    const auto run = runTool({"/usr/bin/gdb", "-batch", "-nx", "-iex", "set debuginfod enabled off", "-p",
                              std::to_string(pid), "-ex", "thread 1", "-ex", "bt " + std::to_string(frames)},
                             std::chrono::seconds(60));
    std::string stack;
    std::string last;
    std::string complaint;
    std::istringstream lines(run.output);
    for (std::string line; std::getline(lines, line);) {
        if (line.starts_with("#")) {
            // Inlined frames repeat their caller's place, and unnamed ones say nothing apiece.
            const std::string frame = detail::frame(line);
            if (frame == last) continue;
            stack += (stack.empty() ? "" : " < ") + frame;
            last = frame;
        } else if (complaint.empty() && (line.find("ptrace") != std::string::npos ||
                                         line.find("ould not attach") != std::string::npos)) {
            complaint = line;
        }
    }
    if (!stack.empty()) return stack;
    return "no stack: " + (complaint.empty() ? std::string(run.timedOut ? "gdb timed out" : "gdb read none") : complaint);
}

// One line per process: "1234 tarvello (0.3 s): main thread S in poll, waits
// in do_sys_poll; 25 more threads: 20 S in futex, 5 S in poll".
inline std::string processWaits(pid_t pid) {
    const std::filesystem::path folder = "/proc/" + std::to_string(pid);
    std::string name = detail::trimmed(readProcessFile(folder / "comm"));
    if (name.empty()) return std::to_string(pid) + " ended";
    std::ostringstream line;
    line << pid << " " << name << " (" << detail::processorAndFaults(pid) << "): main thread "
         << detail::threadWait(folder / "task" / std::to_string(pid));
    std::map<std::string, int> others;
    int count = 0;
    std::error_code error;
    for (std::filesystem::directory_iterator it(folder / "task", error), end; !error && it != end; it.increment(error)) {
        if (it->path().filename() == std::to_string(pid)) continue;
        ++others[detail::threadWait(it->path())];
        ++count;
    }
    if (count > 0) {
        line << "; " << count << " more thread" << (count > 1 ? "s" : "") << ":";
        bool first = true;
        for (const auto& [wait, number] : others) {
            line << (first ? " " : ", ") << number << " " << wait;
            first = false;
        }
    }
    return line.str();
}

// The waits of `pid` and of every process it started, the main thread's stack
// of `pid` among them.
inline std::string waitsOfProcessTree(pid_t pid) {
    std::string record = processWaits(pid) + "; its main thread's stack: " + mainThreadStack(pid);
    const auto processes = processParentsAndNames();
    for (const auto& [child, entry] : processes)
        if (descendsFrom(child, pid, processes)) record += "; started by it: " + processWaits(child);
    return record;
}

// The machine's memory left: "MemAvailable: 812 MB of 8000 MB".
inline std::string memoryLeft() {
    std::istringstream lines(readProcessFile("/proc/meminfo"));
    long total = -1, available = -1;
    for (std::string key; lines >> key;) {
        long kilobytes = 0;
        lines >> kilobytes;
        if (key == "MemTotal:") total = kilobytes;
        if (key == "MemAvailable:") available = kilobytes;
        lines.ignore(64, '\n');
    }
    return "memory available " + std::to_string(available / 1024) + " MB of " + std::to_string(total / 1024) + " MB";
}

}  // namespace tarvello::testing::waits
