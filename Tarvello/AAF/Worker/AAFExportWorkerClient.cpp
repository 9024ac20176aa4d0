#include "Tarvello/AAF/Worker/AAFExportWorkerClient.h"

#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "Platform/Errors/Cancellation.h"
#include "Platform/Files/FileOperationError.h"
#include "Platform/Files/FileOps.h"
#include "Platform/Sandbox/SandboxGuard.h"
#include "Platform/Sandbox/ToolSandbox.h"
#include "Tarvello/Foundation/Output/OutputTransaction.h"
#include "Tarvello/Foundation/Workspace/TestIsolation.h"

// Debian 12's header declares C functions without a C linkage block.
extern "C" {
#include <sys/pidfd.h>
}

extern char** environ;

namespace tarvello {
namespace {

namespace fs = std::filesystem;
using Failure = AAFExportWorkerClient::Failure;
using FailureError = AAFExportWorkerClient::FailureError;

// The launcher sees its seccomp program and its info pipe under these numbers.
constexpr int sandboxFilterDescriptor = 3;
constexpr int sandboxInfoDescriptor = 4;
constexpr int sandboxHoldDescriptor = 5;
constexpr auto watchdogTick = std::chrono::milliseconds(50);
constexpr auto stoppingStep = std::chrono::milliseconds(20);
constexpr double terminationGrace = 1.0;
// How long the sandbox's guard has to end everything under it before it is killed too.
constexpr auto guardGrace = std::chrono::milliseconds(5000);

double runnerUptime() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// The canonical path when the system can give one; else the path with its
// symbolic links resolved as far as they exist.
fs::path resolvedToolPath(const fs::path& path) {
    if (char* real = ::realpath(path.c_str(), nullptr)) {
        fs::path canonical(real);
        std::free(real);
        return canonical;
    }
    std::error_code ec;
    fs::path weak = fs::weakly_canonical(fs::absolute(path, ec), ec);
    return ec ? path : weak;
}

UniqueFd createProtocolFile(const fs::path& path) {
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd.valid()) throw FailureError(Failure::ioFailure);
    return fd;
}

std::optional<std::string> readSmallFile(const fs::path& path) {
    std::ifstream in(path);
    if (!in) return std::nullopt;
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::optional<std::uint64_t> residentBytes(pid_t pid) {
    auto statm = readSmallFile("/proc/" + std::to_string(pid) + "/statm");
    if (!statm) return std::nullopt;
    std::istringstream fields(*statm);
    std::uint64_t size = 0, resident = 0;
    if (!(fields >> size >> resident)) return std::nullopt;
    return resident * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
}

// Zombie or exiting, from field 3 of /proc/<pid>/stat.
bool isEndingProcess(pid_t pid) {
    auto stat = readSmallFile("/proc/" + std::to_string(pid) + "/stat");
    if (!stat) return false;
    auto close = stat->rfind(')');
    if (close == std::string::npos || close + 2 >= stat->size()) return false;
    char state = (*stat)[close + 2];
    return state == 'Z' || state == 'X' || state == 'x';
}

// What the sandbox launcher tells about its first process, and the tool that
// process starts: the tool is the one whose memory counts and that is asked to end.
class SandboxedTool {
public:
    explicit SandboxedTool(UniqueFd info) : info_(std::move(info)) {
        if (info_.valid()) ::fcntl(info_.get(), F_SETFL, ::fcntl(info_.get(), F_GETFL) | O_NONBLOCK);
    }
    ~SandboxedTool() {
        if (toolPidfd_ >= 0) ::close(toolPidfd_);
        if (firstPidfd_ >= 0) ::close(firstPidfd_);
    }
    SandboxedTool(const SandboxedTool&) = delete;
    SandboxedTool& operator=(const SandboxedTool&) = delete;

    // Reads what has arrived of the launcher's report and looks for the tool.
    void update() {
        if (info_.valid() && firstPid_ <= 0) {
            char chunk[1024];
            ssize_t count;
            while ((count = ::read(info_.get(), chunk, sizeof chunk)) > 0) text_.append(chunk, static_cast<std::size_t>(count));
            try {
                auto json = nlohmann::json::parse(text_);
                firstPid_ = json.at("child-pid").get<pid_t>();
                // Gone already when this fails, and with it everything it started.
                firstPidfd_ = ::pidfd_open(firstPid_, 0);
            } catch (const std::exception&) {
                // Not complete yet.
            }
            if (count == 0 && firstPid_ <= 0) info_.reset();
        }
        if (firstPid_ > 0 && toolPid_ <= 0) {
            auto children = readSmallFile("/proc/" + std::to_string(firstPid_) + "/task/" + std::to_string(firstPid_) +
                                          "/children");
            pid_t candidate = 0;
            if (children && (std::istringstream(*children) >> candidate) && candidate > 0) {
                int pidfd = ::pidfd_open(candidate, 0);
                // The pidfd pins the process; its parent proves it is ours and not a reused number.
                if (pidfd >= 0 && parentOf(candidate) == firstPid_ && firstPidfd_ >= 0) {
                    toolPid_ = candidate;
                    toolPidfd_ = pidfd;
                } else if (pidfd >= 0) {
                    ::close(pidfd);
                }
            }
        }
    }

    // The innermost process known so far: the tool, else the sandbox's first process.
    pid_t measuredPid(pid_t launcher) const { return toolPid_ > 0 ? toolPid_ : firstPid_ > 0 ? firstPid_ : launcher; }

    bool terminateTool() { return toolPidfd_ >= 0 && ::pidfd_send_signal(toolPidfd_, SIGTERM, nullptr, 0) == 0; }

    // After the launcher ended, its first process dies with it, and the kernel
    // ends every process of the namespace before that death is reported. Until
    // then they may still hold the protocol files (and the request's lock).
    void awaitSandboxGone(std::chrono::milliseconds timeout) {
        update();
        if (toolPidfd_ >= 0) ::pidfd_send_signal(toolPidfd_, SIGKILL, nullptr, 0);
        if (firstPidfd_ < 0) return;
        pollfd p{firstPidfd_, POLLIN, 0};
        ::poll(&p, 1, static_cast<int>(timeout.count()));
    }

private:
    static pid_t parentOf(pid_t pid) {
        auto stat = readSmallFile("/proc/" + std::to_string(pid) + "/stat");
        if (!stat) return 0;
        auto close = stat->rfind(')');
        if (close == std::string::npos) return 0;
        std::istringstream fields(stat->substr(close + 2));
        char state = 0;
        pid_t parent = 0;
        fields >> state >> parent;
        return parent;
    }

    UniqueFd info_;
    std::string text_;
    pid_t firstPid_ = 0;
    int firstPidfd_ = -1;
    pid_t toolPid_ = 0;
    int toolPidfd_ = -1;
};

std::int32_t terminationStatus(const ChildProcess::Exit& exit) {
    return exit.signalled ? 128 + exit.value : exit.value;
}

}  // namespace

AAFExportWorkerClient::FailureError::FailureError(Failure failure)
    : std::runtime_error(std::string(AAFExportWorkerClient::rawValue(failure))), failure_(failure) {}

std::string_view AAFExportWorkerClient::rawValue(Failure failure) {
    switch (failure) {
        case Failure::missingRuntime: return "missingRuntime";
        case Failure::invalidRequest: return "invalidRequest";
        case Failure::launchFailed: return "launchFailed";
        case Failure::protocolFailure: return "protocolFailure";
        case Failure::timedOut: return "timedOut";
        case Failure::ioFailure: return "ioFailure";
        case Failure::memoryLimit: return "memoryLimit";
    }
    return "ioFailure";
}

std::vector<std::string> AAFExportWorkerClient::sandboxArguments(const fs::path& tool,
                                                                const AAFWorkerProtocol::Request& request,
                                                                std::optional<int> holdDescriptor) {
    fs::path input = resolvedToolPath(request.aafPath);
    fs::path work = resolvedToolPath(request.workDirectory);
    fs::path media = request.mediaSearchDirectory ? resolvedToolPath(*request.mediaSearchDirectory) : input.parent_path();
    fs::path resolvedTool = resolvedToolPath(tool);
    for (const fs::path* path : {&input, &work, &media, &resolvedTool}) {
        const std::string& text = path->native();
        // A confinement to "/" or to a relative path confines nothing.
        if (text.empty() || text == "/" || !path->is_absolute() || text.find('\0') != std::string::npos)
            throw FailureError(Failure::invalidRequest);
    }
    ToolSandbox::Binds binds{resolvedTool, {input, media}, work};
    return ToolSandbox::launcherArguments(binds, sandboxFilterDescriptor, sandboxInfoDescriptor, holdDescriptor);
}

AAFWorkerProtocol::Request AAFExportWorkerClient::sandboxedRequest(AAFWorkerProtocol::Request request) {
    request.aafPath = resolvedToolPath(request.aafPath).string();
    request.workDirectory = resolvedToolPath(request.workDirectory).string();
    if (request.mediaSearchDirectory) request.mediaSearchDirectory = resolvedToolPath(*request.mediaSearchDirectory).string();
    return request;
}

std::map<std::string, std::string> AAFExportWorkerClient::toolEnvironment() {
    std::map<std::string, std::string> environment;
    for (char** entry = environ; entry && *entry; ++entry) {
        std::string_view text(*entry);
        auto equals = text.find('=');
        if (equals == std::string_view::npos) continue;
        std::string name(text.substr(0, equals));
        // The loader's variables would put outside code into the tool.
        if (name.starts_with("LD_") || name.starts_with("XCInject") || name.starts_with("XCTest")) continue;
        environment.emplace(std::move(name), std::string(text.substr(equals + 1)));
    }
    return environment;
}

AAFExportWorkerClient::ProcessResult AAFExportWorkerClient::execute(const Execution& execution, std::stop_token stop) {
    using Code = FileOperationError::Code;
    if (stop.stop_requested()) throw CancellationError();

    std::shared_ptr<Defaults> defaults = execution.defaults ? execution.defaults : TarvelloTestEnvironment::defaults();
    const fs::path folder = execution.workDirectory / (std::string(OutputTransaction::requestDirectoryPrefix) + makeUUIDString());
    if (!OutputTransaction::isOwnedDirectoryName(folder)) throw FileOperationError(Code::fileWriteInvalidFileName, folder);
    // Entered before it exists, so that a crash at any point leaves nothing the
    // start-up cleanup cannot find.
    OutputTransaction::registerWorkingFile(folder, *defaults);
    if (::mkdir(folder.c_str(), 0700) != 0) {
        const int error = errno;
        try {
            OutputTransaction::unregisterWorkingFile(folder, *defaults);
        } catch (const std::exception&) {
            // The entry names nothing; the start-up cleanup drops it.
        }
        throw FileOperationError(Code::fileWriteUnknown, folder, error);
    }
    OutputTransaction::OwnedAAFDirectory owned{folder, FileIdentity::of(folder)};
    OutputTransaction::recordDirectoryIdentity(folder, owned.identity, *defaults);

    UniqueFd requestFile, resultFile, progressFile, progressRead;
    std::shared_ptr<ChildProcess> child;
    // A sandbox's guard is asked to end it (killed, a launcher cut off in its
    // set-up leaves the sandbox's first process waiting for good); a bare tool
    // is killed with its group.
    int endSignal = SIGKILL;
    const auto endChild = [&] { SandboxGuard::end(*child, endSignal, guardGrace); };
    auto cleanUp = [&] {
        if (child) endChild();
        progressRead.reset();
        progressFile.reset();
        resultFile.reset();
        requestFile.reset();
        // A tool stopped a moment ago may still hold its request's lock: the
        // claim is tried again for half a second before the start-up cleanup
        // is left to remove the folder.
        for (int attempt = 0;; ++attempt) {
            try {
                OutputTransaction::releaseOwnedDirectory(owned, *defaults);
                break;
            } catch (const std::exception&) {
                if (attempt == 50) break;
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        }
    };

    try {
        requestFile = createProtocolFile(folder / OutputTransaction::requestFileName);
        OutputTransaction::registerRequest(requestFile.get(), folder, *defaults);
        writeAll(requestFile.get(), execution.request);
        if (::lseek(requestFile.get(), 0, SEEK_SET) != 0)
            throw FileOperationError(Code::fileWriteUnknown, folder / OutputTransaction::requestFileName, errno);
        resultFile = createProtocolFile(folder / "result.json");
        progressFile = createProtocolFile(folder / "progress.jsonl");
        progressRead.reset(::open((folder / "progress.jsonl").c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
        if (!progressRead.valid()) throw FileOperationError(Code::fileReadUnknown, folder / "progress.jsonl", errno);
        ProgressReader reader(progressRead.get(), execution.format);

        ChildProcess::Options options;
        options.standardInput = requestFile.get();
        options.standardOutput = resultFile.get();
        options.standardError = progressFile.get();
        fs::path executable = execution.tool;
        UniqueFd filter, infoRead, infoWrite;
        if (execution.nativeRequest) {
            const bool held = execution.setUpHold >= 0 && currentProcessIsTestHost();
            options.arguments = sandboxArguments(execution.tool, *execution.nativeRequest,
                                                 held ? std::optional<int>(sandboxHoldDescriptor) : std::nullopt);
            options.environment.emplace();
            for (const auto& [name, value] : toolEnvironment()) options.environment->push_back(name + "=" + value);
            try {
                filter = ToolSandbox::makeFilterProgram();
            } catch (const std::exception&) {
                throw FailureError(Failure::launchFailed);
            }
            int pipeEnds[2];
            if (::pipe2(pipeEnds, O_CLOEXEC) != 0) throw FailureError(Failure::launchFailed);
            infoRead.reset(pipeEnds[0]);
            infoWrite.reset(pipeEnds[1]);
            options.inheritedDescriptors = {filter.get(), infoWrite.get()};
            if (held) options.inheritedDescriptors.push_back(execution.setUpHold);
            executable = ToolSandbox::launcherPath;
            // The launcher's own guard binds only the sandbox to the launcher,
            // never the launcher to us. This thread waits for the end below,
            // so the child may be tied to it.
            options.endsWithStarter = true;
        }
        try {
            if (execution.nativeRequest) {
                auto launched = SandboxGuard::launch(executable, options);
                child = std::move(launched.process);
                endSignal = launched.endSignal;
            } else {
                child = ChildProcess::launch(executable, options);
            }
        } catch (const std::exception&) {
            throw FailureError(Failure::launchFailed);
        }
        infoWrite.reset();
        filter.reset();
        (execution.registry ? *execution.registry : ChildRegistry::shared()).registerChild(child);
        SandboxedTool sandboxed(std::move(infoRead));
        const double start = runnerUptime();

        std::optional<Failure> verdict;
        bool cancelled = false;
        for (;;) {
            pollfd p{child->pollDescriptor(), POLLIN, 0};
            ::poll(&p, 1, static_cast<int>(watchdogTick.count()));
            reader.deliver(false, execution.progress);
            if (!child->isRunning()) break;
            if (execution.nativeRequest) sandboxed.update();
            cancelled = stop.stop_requested();

            std::optional<Failure> found;
            struct stat resultStatus {};
            if (::fstat(resultFile.get(), &resultStatus) != 0 || resultStatus.st_size > execution.maximumResultBytes ||
                reader.health().invalid)
                found = Failure::protocolFailure;
            const double now = runnerUptime();
            if (now >= start + execution.maximumDuration) found = Failure::timedOut;
            if (execution.maximumIdleDuration && now - reader.health().lastProgressTime >= *execution.maximumIdleDuration)
                found = Failure::timedOut;
            if (execution.maximumResidentBytes) {
                const pid_t measured = execution.nativeRequest ? sandboxed.measuredPid(child->pid()) : child->pid();
                if (auto resident = residentBytes(measured)) {
                    if (*resident > *execution.maximumResidentBytes) found = Failure::memoryLimit;
                } else if (!isEndingProcess(measured) && !(::kill(measured, 0) != 0 && errno == ESRCH) &&
                           child->isRunning()) {
                    found = Failure::ioFailure;
                }
            }
            if (!found && !cancelled) continue;

            verdict = found;
            reader.stop();
            if (!(execution.nativeRequest && sandboxed.terminateTool())) child->terminate();
            const double stopping = runnerUptime();
            while (child->isRunning() && runnerUptime() - stopping < terminationGrace) child->wait(stoppingStep);
            endChild();
            break;
        }
        auto exit = child->wait();
        if (execution.nativeRequest) sandboxed.awaitSandboxGone(std::chrono::milliseconds(2000));
        reader.deliver(true, execution.progress);

        if (cancelled || stop.stop_requested()) throw CancellationError();
        if (verdict) throw FailureError(*verdict);
        if (reader.health().invalid) throw FailureError(Failure::protocolFailure);
        UniqueFd resultRead(::open((folder / "result.json").c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
        if (!resultRead.valid()) throw FileOperationError(Code::fileReadUnknown, folder / "result.json", errno);
        int readError = 0;
        auto data = readAll(resultRead.get(), static_cast<std::size_t>(execution.maximumResultBytes), &readError);
        if (!data) {
            if (readError != 0) throw FileOperationError(Code::fileReadUnknown, folder / "result.json", readError);
            throw FailureError(Failure::protocolFailure);
        }
        ProcessResult result{std::move(*data), exit ? terminationStatus(*exit) : 128 + SIGKILL, reader.diagnosticsText()};
        cleanUp();
        return result;
    } catch (...) {
        cleanUp();
        throw;
    }
}

}  // namespace tarvello
