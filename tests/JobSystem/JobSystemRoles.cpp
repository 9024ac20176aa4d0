#include "JobSystemRoles.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <stdexcept>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

extern char** environ;

namespace tarvello::testing {
namespace fs = std::filesystem;

namespace {

std::pair<UniqueFd, UniqueFd> makePipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    return {UniqueFd(fds[0]), UniqueFd(fds[1])};
}

// Reads whatever `fd` has within the time left; false at its end or on time-out.
bool readSome(int fd, std::string& into, std::chrono::steady_clock::time_point deadline) {
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd p{fd, POLLIN, 0};
        const int n = ::poll(&p, 1, static_cast<int>(left.count()));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        char chunk[8192];
        const ssize_t got = ::read(fd, chunk, sizeof chunk);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        into.append(chunk, static_cast<std::size_t>(got));
        return true;
    }
}

}  // namespace

JobSystemRole::JobSystemRole(const std::string& role, const std::map<std::string, std::string>& environment) {
    auto [inRead, inWrite] = makePipe();
    auto [outRead, outWrite] = makePipe();
    std::map<std::string, std::string> merged;
    for (char** entry = environ; entry && *entry; ++entry) {
        const std::string text(*entry);
        if (auto eq = text.find('='); eq != std::string::npos) merged[text.substr(0, eq)] = text.substr(eq + 1);
    }
    for (const auto& [key, value] : environment) merged[key] = value;
    ChildProcess::Options options;
    options.arguments = {"--tarvello-test-role=" + role};
    options.environment.emplace();
    for (const auto& [key, value] : merged) options.environment->push_back(key + "=" + value);
    options.standardInput = inRead.get();
    options.standardOutput = outWrite.get();
    options.standardError = outWrite.get();
    child_ = ChildProcess::launch(fs::read_symlink("/proc/self/exe"), options);
    toChild_ = std::move(inWrite);
    fromChild_ = std::move(outRead);
}

JobSystemRole::~JobSystemRole() {
    toChild_.reset();
    if (child_ && !child_->wait(std::chrono::seconds(10))) {
        child_->signal(SIGKILL);
        child_->wait(std::chrono::seconds(30));
    }
}

std::optional<std::string> JobSystemRole::readReport(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        std::size_t newline;
        while ((newline = buffer_.find('\n')) != std::string::npos) {
            std::string line = buffer_.substr(0, newline);
            buffer_.erase(0, newline + 1);
            seen_ += line + "\n";
            if (line.starts_with("ROLE:")) return line.substr(5);
        }
        if (!readSome(fromChild_.get(), buffer_, deadline)) return std::nullopt;
    }
}

std::optional<ChildProcess::Exit> JobSystemRole::waitForEnd(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (readSome(fromChild_.get(), buffer_, deadline)) {
    }
    seen_ += buffer_;
    buffer_.clear();
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return child_->wait(std::max(left, std::chrono::milliseconds(1)));
}

ToolExchange exchangeWithTool(const fs::path& executable, const std::vector<std::string>& arguments, const std::string& input,
                std::chrono::milliseconds timeout) {
    auto [inRead, inWrite] = makePipe();
    auto [outRead, outWrite] = makePipe();
    auto [errRead, errWrite] = makePipe();
    ChildProcess::Options options;
    options.arguments = arguments;
    options.standardInput = inRead.get();
    options.standardOutput = outWrite.get();
    options.standardError = errWrite.get();
    auto child = ChildProcess::launch(executable, options);
    inRead.reset();
    outWrite.reset();
    errWrite.reset();
    if (!input.empty()) writeAll(inWrite.get(), input);
    inWrite.reset();

    ToolExchange run;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    bool outOpen = true, errOpen = true;
    while ((outOpen || errOpen) && std::chrono::steady_clock::now() < deadline) {
        pollfd fds[2] = {{outOpen ? outRead.get() : -1, POLLIN, 0}, {errOpen ? errRead.get() : -1, POLLIN, 0}};
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (::poll(fds, 2, static_cast<int>(std::max<long long>(left.count(), 1))) <= 0) continue;
        char chunk[8192];
        for (int i = 0; i < 2; ++i) {
            if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            const ssize_t got = ::read(fds[i].fd, chunk, sizeof chunk);
            if (got > 0)
                (i == 0 ? run.output : run.errors).append(chunk, static_cast<std::size_t>(got));
            else if (got == 0 || errno != EINTR)
                (i == 0 ? outOpen : errOpen) = false;
        }
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    run.exit = child->wait(std::max(left, std::chrono::milliseconds(1)));
    if (!run.exit) {
        child->signal(SIGKILL);
        child->wait();
    }
    return run;
}

}  // namespace tarvello::testing
