/*
 * Finds the bundled command-line tools and runs them as child processes, turning their exit into a
 * text or a localized error. Locating checks that the three tools are executable and may then run
 * the wrapper once for its version. Each run sends the child's output to a private log file, feeds
 * optional input from a second thread, and polls for exit and cancellation on the calling thread.
 * One cleanup step closes descriptors, deletes the log and joins the feeder. A failed run carries
 * the whole log text, from which the error picks its user message.
 */
#include "Tarvello/Vadezi/DCP/VadeziDCPToolchain.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <thread>

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include "Platform/Bundle/Bundle.h"
#include "Platform/Files/FileOps.h"
#include "Platform/Localization/Localization.h"
#include "Platform/Process/ChildProcess.h"
#include "Platform/Process/ChildRegistry.h"
#include "Platform/Text/AsciiCase.h"
#include "Tarvello/Foundation/Workspace/ProcessIdentity.h"
#include "Tarvello/Foundation/Workspace/TemporaryWorkspace.h"
#include "Tarvello/Foundation/Workspace/WorkspaceCustody.h"

namespace tarvello {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view toolLogPrefix = "tarvello-werkzeug-";
constexpr std::size_t inputChunkBytes = 1048576;

// Drops empty lines, so "a\n\nb\n" gives "a" and "b". The loop also runs with start equal to the
// size, where it finds an empty rest and ends.
std::vector<std::string> splitToolLines(std::string_view text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        if (end > start) lines.emplace_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

// The regular-file test is needed because access with X_OK also succeeds on folders that can be
// searched.
bool isExecutableFile(const fs::path& path) {
    std::error_code error;
    return fs::is_regular_file(path, error) && ::access(path.c_str(), X_OK) == 0;
}

// Walks backwards and examines just the last line that holds more than spaces and tabs; if that
// one has no known cause, earlier lines are not tried.
std::string describeToolFailure(std::string_view output) {
    std::optional<std::string> cause;
    const auto lines = splitToolLines(output);
    for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
        if (it->find_first_not_of(" \t") == std::string::npos) continue;
        cause = VadeziDCPProcessError::knownCause(*it);
        break;
    }
    return localizedFormat("vadezi.dcp.error.failed",
                           {cause ? *cause : localized("vadezi.dcp.error.technicalLog")});
}

std::vector<std::string> environmentEntries(const Environment& environment) {
    std::vector<std::string> entries;
    entries.reserve(environment.size());
    for (const auto& [name, value] : environment) entries.push_back(name + "=" + value);
    return entries;
}

// Writes the bytes into the child's pipe; a child that has gone makes the write
// fail with EPIPE instead of signalling us (SIGPIPE stays blocked on this thread).
void feedChild(int fd, const std::string& bytes) {
    sigset_t pipeSignal;
    sigemptyset(&pipeSignal);
    sigaddset(&pipeSignal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeSignal, nullptr);
    std::size_t done = 0;
    while (done < bytes.size()) {
        // A pipe may take fewer bytes than offered, so progress follows the returned count and not
        // the chunk size. An interrupted write is repeated; other errors end the feeding quietly,
        // and the child's exit status then decides the run.
        const std::size_t chunk = std::min(inputChunkBytes, bytes.size() - done);
        const ssize_t written = ::write(fd, bytes.data() + done, chunk);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) break;
        done += static_cast<std::size_t>(written);
    }
    ::close(fd);
    // A SIGPIPE raised above is pending for this thread only and goes with it.
    const timespec none{0, 0};
    while (sigtimedwait(&pipeSignal, nullptr, &none) == SIGPIPE) {
    }
}

}  // namespace

std::optional<VadeziDCPToolchain> VadeziDCPToolchain::locateInBundle(bool probeVersion) {
    return locateIn(Bundle::toolPath(wrapName).parent_path(), probeVersion);
}

std::optional<VadeziDCPToolchain> VadeziDCPToolchain::locateIn(const fs::path& toolsFolder, bool probeVersion) {
    // With an empty folder the tool paths would be bare file names, looked up in the current
    // directory.
    if (toolsFolder.empty()) return std::nullopt;
    VadeziDCPToolchain toolchain;
    toolchain.vadeziJcodec = toolsFolder / jcodecName;
    toolchain.asdcpWrap = toolsFolder / wrapName;
    toolchain.asdcpInfo = toolsFolder / infoName;
    toolchain.libraryPath = toolsFolder.string();
    toolchain.description = "bundled";
    // Checked before the probe, which already starts one of these tools.
    if (!toolchain.toolsAreExecutable()) return std::nullopt;
    return probeVersion ? toolchain.probingVersion() : toolchain;
}

bool VadeziDCPToolchain::toolsAreExecutable() const {
    for (const fs::path* tool : {&asdcpWrap, &asdcpInfo, &vadeziJcodec})
        if (!isExecutableFile(*tool)) return false;
    return true;
}

// The probe runs without input and cannot be cancelled. A failure of any standard kind is
// swallowed, so an unanswered probe gives "bundled; ?" and the toolchain stays usable.
VadeziDCPToolchain VadeziDCPToolchain::probingVersion() const {
    std::string version = "?";
    try {
        const auto lines = splitToolLines(run(asdcpWrap, {"-V"}, libraryPath, std::nullopt, {}, ChildRegistry::shared()));
        if (!lines.empty()) version = lines.front();
    } catch (const std::exception&) {
    }
    VadeziDCPToolchain copy = *this;
    copy.description += "; " + version;
    return copy;
}

std::string VadeziDCPToolchain::run(const fs::path& executable, const std::vector<std::string>& arguments,
                                    const std::optional<std::string>& libraryPath,
                                    const std::optional<std::string>& input, const CancellationProbe& isCancelled,
                                    ChildRegistry& registry) {
    const std::string tool = executable.filename().string();
    Environment environment = currentEnvironment();
    if (libraryPath) environment["LD_LIBRARY_PATH"] = *libraryPath;
    TarvelloTemporaryWorkspace::addInheritedOwner(environment);

    fs::path logPath;
    int logFd = -1;
    try {
        logPath = TarvelloTemporaryWorkspace::directory() / (std::string(toolLogPrefix) + makeUUIDString() + ".log");
        // The file is readable by its owner alone, a symbolic link at that name is refused, and
        // close-on-exec keeps this descriptor out of children other than through the redirection
        // below.
        logFd = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    } catch (const std::exception&) {
        logFd = -1;
    }
    if (logFd < 0) throw VadeziDCPProcessError::failed(tool, -1, localized("vadezi.dcp.error.noProcessOutput"));

    int inputPipe[2] = {-1, -1};
    std::thread writer;
    // Shared by the failure and the normal path, so each handle is reset to -1 once closed. The
    // write end belongs to the writer once that has started; it is closed here just when no writer
    // exists.
    auto cleanUp = [&] {
        if (logFd >= 0) ::close(logFd);
        logFd = -1;
        std::error_code ignored;
        fs::remove(logPath, ignored);
        if (writer.joinable()) writer.join();
        else if (inputPipe[1] >= 0) ::close(inputPipe[1]);
        inputPipe[1] = -1;
        if (inputPipe[0] >= 0) ::close(inputPipe[0]);
        inputPipe[0] = -1;
    };

    std::unique_ptr<TarvelloTemporaryWorkspace::ChildCustody> custody;
    std::shared_ptr<ChildProcess> child;
    try {
        if (input && ::pipe2(inputPipe, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
        // Arguments that begin with a slash count as absolute paths and are handed to the custody;
        // options such as -V and relative paths are not.
        std::vector<fs::path> inputs;
        for (const std::string& argument : arguments)
            if (!argument.empty() && argument.front() == '/') inputs.emplace_back(argument);
        custody = TarvelloTemporaryWorkspace::prepareChild(inputs);
        ChildProcess::Options options;
        options.arguments = arguments;
        options.environment = environmentEntries(environment);
        options.standardOutput = logFd;
        options.standardError = logFd;
        if (input) options.standardInput = inputPipe[0];
        try {
            child = ChildProcess::launch(executable, options);
        } catch (...) {
            // The custody was prepared before the launch, so it must be told that no child came of
            // it before the launch's error travels on.
            custody->failedBeforeLaunch();
            throw;
        }
    } catch (...) {
        cleanUp();
        throw;
    }
    // The parent has to drop its copy of the read end: while one is open here, a child that exits
    // early would not break the pipe, and the writer could block on a full one for good.
    if (inputPipe[0] >= 0) {
        ::close(inputPipe[0]);
        inputPipe[0] = -1;
    }
    const pid_t pid = child->pid();
    const pid_t group = ::getpgid(pid);
    custody->launched(processIdentity(pid), group > 0 ? group : 0);
    registry.registerChild(child);

    if (input) {
        const int fd = std::exchange(inputPipe[1], -1);
        // A thread of its own lets the loop below keep polling while the child reads slowly. It
        // borrows the caller's string, so it must be joined before run ends, which cleanUp does.
        writer = std::thread([fd, &bytes = *input] { feedChild(fd, bytes); });
    }

    bool wasCancelled = false;
    while (true) {
        // A child that ends within a slice leaves the loop before the probe is asked, so its
        // result counts even if a cancellation came in meanwhile.
        if (child->wait(std::chrono::milliseconds(50))) break;
        if (isCancelled && isCancelled()) {
            wasCancelled = true;
            child->terminate();
            const auto since = std::chrono::steady_clock::now();
            // The child gets up to one second to end by itself, checked every 20 ms, before it is
            // killed.
            while (child->isRunning() && std::chrono::steady_clock::now() - since < std::chrono::seconds(1))
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            if (child->isRunning()) child->signal(SIGKILL);
            break;
        }
    }
    const auto exit = child->wait();
    ::close(logFd);
    logFd = -1;
    std::string text;
    // Must come after the child's exit, so that the text is complete, and before cleanUp, which
    // deletes the file.
    if (!wasCancelled) text = readFile(logPath).value_or(std::string());
    child.reset();
    custody.reset();
    cleanUp();
    // Tested before the status, since a child stopped on request would otherwise be reported as a
    // failed tool.
    if (wasCancelled) throw VadeziDCPProcessError::cancelled();
    const std::int32_t status = exit ? (exit->value) : -1;
    if (status != 0) throw VadeziDCPProcessError::failed(tool, status, std::move(text));
    return text;
}

// The base class is initialised first, so the description reads output before it is moved into
// output_.
VadeziDCPProcessError::VadeziDCPProcessError(Kind kind, std::string tool, std::int32_t status, std::string output)
    : LocalizedError(OwnText{}, kind == Kind::cancelled ? localized("vadezi.error.cancelled")
                                                        : describeToolFailure(output)),
      kind_(kind),
      tool_(std::move(tool)),
      status_(status),
      output_(std::move(output)) {}

VadeziDCPProcessError VadeziDCPProcessError::failed(std::string tool, std::int32_t status, std::string output) {
    return VadeziDCPProcessError(Kind::failed, std::move(tool), status, std::move(output));
}

VadeziDCPProcessError VadeziDCPProcessError::cancelled() { return VadeziDCPProcessError(Kind::cancelled, {}, 0, {}); }

std::string VadeziDCPProcessError::errorDescription() const {
    return kind_ == Kind::cancelled ? localized("vadezi.error.cancelled") : describeToolFailure(output_);
}

// The line is lowercased before the search, so fragments in the table must be lowercase too. The
// first match in table order wins: "No space left on device" contains "no space" and gives the
// disk-full text.
std::optional<std::string> VadeziDCPProcessError::knownCause(std::string_view line) {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 5> causes = {{
        {"must be 24 or 48", "vadezi.dcp.error.j2kFrameRate"},
        {"no such file", "vadezi.dcp.error.sourceGone"},
        {"cannot open", "vadezi.dcp.error.sourceGone"},
        {"no space", "vadezi.dcp.error.diskFull"},
        {"disk full", "vadezi.dcp.error.diskFull"},
    }};
    const std::string lower = ascii::lowercased(line);
    for (const auto& [fragment, key] : causes)
        if (lower.find(fragment) != std::string::npos) return localized(key);
    return std::nullopt;
}

}  // namespace tarvello
