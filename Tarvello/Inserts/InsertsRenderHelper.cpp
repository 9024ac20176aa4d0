#include "Tarvello/Inserts/InsertsRenderHelper.h"

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include "Platform/Bundle/Bundle.h"
#include "Platform/Log/Log.h"
#include "Platform/Ipc/Futex.h"
#include "Platform/Ipc/SeqPacketChannel.h"
#include "Platform/Ipc/SharedMemory.h"
#include "Platform/Process/ChildProcess.h"
#include "Platform/Sandbox/SandboxGuard.h"
#include "Platform/Sandbox/ToolSandbox.h"
#include "Tarvello/Inserts/AudioUnitHostTiming.h"
#include "Tarvello/Inserts/InsertsHelperAnswer.h"
#include "Tarvello/Inserts/InsertsHelperProtocol.h"
#include "Tarvello/Inserts/LilvPluginFacts.h"

namespace tarvello {
namespace {

namespace Protocol = InsertsHelperProtocol;

std::mutex limitsMutex;
InsertsHelperLimits& currentLimits() {
    static InsertsHelperLimits limits;
    return limits;
}

bool underPrivateTmp(const std::filesystem::path& path) {
    const std::string text = path.string();
    return text == "/tmp" || text.starts_with("/tmp/");
}

std::vector<std::filesystem::path> pluginFolders(const std::string& pluginPath) {
    std::vector<std::filesystem::path> folders;
    const char* home = std::getenv("HOME");
    std::size_t start = 0;
    while (start <= pluginPath.size()) {
        const std::size_t end = std::min(pluginPath.find(':', start), pluginPath.size());
        std::string folder = pluginPath.substr(start, end - start);
        if (home && (folder == "~" || folder.starts_with("~/"))) folder = home + folder.substr(1);
        if (!folder.empty()) folders.emplace_back(folder);
        start = end + 1;
    }
    return folders;
}

std::mutex sandboxMutex;
std::filesystem::path& sandboxTool() {
    static std::filesystem::path tool = "/usr/bin/bwrap";
    return tool;
}
std::filesystem::path& helperToolOverride() {
    static std::filesystem::path tool;
    return tool;
}
std::optional<bool>& sandboxWorks() {
    static std::optional<bool> works;
    return works;
}

// Whether the sandbox can start here at all (a kernel without user
// namespaces refuses it); asked once. Without it the helper runs unsandboxed,
// as where bubblewrap is not installed, and the log says so.
std::optional<std::filesystem::path> usableSandbox() {
    const std::lock_guard lock(sandboxMutex);
    const std::filesystem::path tool = sandboxTool();
    if (!sandboxWorks()) {
        bool works = false;
        if (std::filesystem::exists(tool)) {
            try {
                ChildProcess::Options options;
                options.endsWithStarter = true;  // as the helper's own sandbox below
                options.arguments = insertsSandboxArguments("/bin/true", "");
                options.arguments.push_back("/bin/true");
                const auto probe = SandboxGuard::launch(tool, options);
                const auto exit = probe.process->wait(std::chrono::seconds(10));
                if (!exit) SandboxGuard::end(*probe.process, probe.endSignal, std::chrono::seconds(5));
                works = exit && !exit->signalled && exit->value == 0;
            } catch (const std::exception&) {
            }
            if (!works) {
                static const Logger log("app");
                log.error("INSERTS Plug-in-Sandbox nicht nutzbar (" + tool.string() +
                          ") — der Plug-in-Helfer laeuft ohne Sandbox.");
            }
        }
        sandboxWorks() = works;
    }
    return *sandboxWorks() ? std::optional(tool) : std::nullopt;
}

// Futex waits are sliced, so a helper that died is noticed within a slice.
constexpr auto helperWaitSlice = std::chrono::milliseconds(20);

bool processEnded(int pidfd) {
    pollfd watched{pidfd, POLLIN, 0};
    return poll(&watched, 1, 0) > 0;
}

}  // namespace

InsertsHelperLimits insertsHelperLimits() {
    const std::lock_guard lock(limitsMutex);
    return currentLimits();
}

void setInsertsHelperLimits(const InsertsHelperLimits& limits) {
    const std::lock_guard lock(limitsMutex);
    currentLimits() = limits;
}

void setInsertsSandboxTool(const std::filesystem::path& tool) {
    const std::lock_guard lock(sandboxMutex);
    sandboxTool() = tool;
    sandboxWorks().reset();
}

void setInsertsHelperTool(const std::filesystem::path& tool) {
    const std::lock_guard lock(sandboxMutex);
    helperToolOverride() = tool;
}

// Plug-ins see a read-only system, a private /tmp, no network and no other
// process; the sandbox ends with the application. What the helper needs from
// under /tmp (a build or a plug-in folder there) is bound back over the private
// one, read-only, at the path it is known by and at its real one.
std::vector<std::string> insertsSandboxArguments(const std::filesystem::path& tool, const std::string& pluginPath) {
    std::vector<std::string> arguments = {"--ro-bind", "/", "/", "--dev", "/dev", "--proc", "/proc", "--tmpfs", "/tmp"};
    std::vector<std::filesystem::path> needed = {tool};
    for (auto& folder : ToolSandbox::libraryFolders(tool)) needed.push_back(std::move(folder));
    for (auto& folder : pluginFolders(pluginPath)) needed.push_back(std::move(folder));
    // The helper knows its tree by the share/tarvello beside its libexec/tarvello (in
    // a build tree a link to the sources) and loads the built-in units from it.
    const auto tree = tool.parent_path().parent_path().parent_path();
    needed.push_back(tree / "share" / "tarvello");
    needed.push_back(tree / "lib" / "tarvello" / "lv2");
    // By destination: a folder comes before what lies inside it.
    std::map<std::string, std::string> binds;
    for (const auto& path : needed) {
        if (!path.is_absolute()) continue;
        std::error_code error;
        const auto real = std::filesystem::canonical(path, error);
        if (error) continue;  // a missing one is the helper's own error
        auto seen = path.lexically_normal();
        if (!seen.has_filename()) seen = seen.parent_path();
        if (underPrivateTmp(real)) binds.emplace(real.string(), real.string());
        if (underPrivateTmp(seen) && seen != real) binds.emplace(seen.string(), real.string());
    }
    for (const auto& [destination, source] : binds) arguments.insert(arguments.end(), {"--ro-bind", source, destination});
    arguments.insert(arguments.end(), {"--unshare-all", "--die-with-parent", "--new-session", "--clearenv"});
    return arguments;
}

InsertsRenderHelper::InsertsRenderHelper(double sampleRate, std::uint32_t channels, std::uint32_t maxFrames,
                                         std::stop_token stop)
    : channels_(channels), maxFrames_(maxFrames), sampleRate_(sampleRate) {
    auto [mine, theirs] = SeqPacketChannel::pair();
    channel_ = std::make_unique<SeqPacketChannel>(std::move(mine));
    memory_ = std::make_unique<SharedMemory>(SharedMemory::create("tarvello-inserts", Protocol::memoryBytes(maxFrames)));
    ChildProcess::Options options;
    options.standardInput = theirs.descriptor();
    // The sandbox arms its own guard only once it is set up.
    options.endsWithStarter = true;
    // The error stream says why a helper could not start (the sandbox's own
    // message). Nobody reads it while the helper runs: past the pipe's room,
    // writes fail instead of blocking the helper.
    int errorPipe[2];
    if (::pipe2(errorPipe, O_CLOEXEC | O_NONBLOCK) != 0)
        throw InsertsHelperFailure(InsertsHelperFailure::Kind::ended, std::string("no pipe: ") + std::strerror(errno));
    errors_ = UniqueFd(errorPipe[0]);
    const UniqueFd errorEnd(errorPipe[1]);
    options.standardError = errorEnd.get();
    const std::filesystem::path tool = [] {
        const std::lock_guard lock(sandboxMutex);
        return helperToolOverride().empty() ? Bundle::toolPath(Protocol::helperToolName) : helperToolOverride();
    }();
    try {
        if (const auto sandbox = usableSandbox()) {
            sandboxed_ = true;
            options.arguments = insertsSandboxArguments(tool, LilvPluginFacts::pluginSearchPath());
            for (const char* name : {"LV2_PATH", "HOME", "LANG"})
                if (const char* value = std::getenv(name)) options.arguments.insert(options.arguments.end(), {"--setenv", name, value});
            options.arguments.push_back(tool.string());
            auto launched = SandboxGuard::launch(*sandbox, options);
            process_ = std::move(launched.process);
            endSignal_ = launched.endSignal;
        } else {
            process_ = ChildProcess::launch(tool, options);
        }
    } catch (const std::exception& e) {
        throw InsertsHelperFailure(InsertsHelperFailure::Kind::ended, e.what());
    }
    theirs = SeqPacketChannel();
    // Cancelling a render kills its helper; every wait on it then ends at once.
    std::function<void()> killOnStop = [process = process_, end = endSignal_] { process->signal(end); };
    onStop_ = std::make_unique<std::stop_callback<std::function<void()>>>(stop, std::move(killOnStop));

    try {
        exchange({{"op", "hello"}, {"channels", channels}, {"maxFrames", maxFrames}, {"sampleRate", sampleRate}},
                 memory_->descriptor(), insertsHelperLimits().instantiation, "the plug-in helper did not start in time");
    } catch (...) {
        // Ended by way of the guard, not cut off in its set-up.
        onStop_.reset();
        kill();
        throw;
    }
}

InsertsRenderHelper::~InsertsRenderHelper() {
    onStop_.reset();
    if (process_ && process_->isRunning()) {
        if (inBlocks_) endBlocks();
        channel_->send(nlohmann::json::to_cbor(nlohmann::json{{"op", "quit"}}));
        if (!process_->wait(std::chrono::milliseconds(500))) kill();
    }
}

pid_t InsertsRenderHelper::pid() const { return process_->pid(); }

void InsertsRenderHelper::kill() { SandboxGuard::end(*process_, endSignal_, std::chrono::milliseconds(5000)); }

std::string InsertsRenderHelper::endDescription() {
    const auto exit = process_->wait(std::chrono::milliseconds(2000));
    if (!exit) return "no answer";
    // In the sandbox's own process namespace a signal shows as 128 + its number.
    const bool signalled = exit->signalled || (sandboxed_ && exit->value > 128 && exit->value < 128 + 65);
    if (signalled) {
        const int number = exit->signalled ? exit->value : exit->value - 128;
        const char* name = strsignal(number);
        return name ? name : "signal " + std::to_string(number);
    }
    std::string description = "exit status " + std::to_string(exit->value);
    char written[1024];
    const ssize_t count = errors_.valid() ? ::read(errors_.get(), written, sizeof written) : -1;
    if (count > 0) {
        std::string_view line(written, std::size_t(count));
        line = line.substr(0, line.find('\n'));
        if (!line.empty()) description += ": " + std::string(line);
    }
    return description;
}

void InsertsRenderHelper::failEnded() {
    throw InsertsHelperFailure(InsertsHelperFailure::Kind::ended, endDescription());
}

nlohmann::json InsertsRenderHelper::call(const nlohmann::json& request, std::chrono::milliseconds timeout) {
    // Any thread may ask (an open editor reads the audition's unit): the turn
    // keeps the request off a block in flight, and the helper hears requests
    // only between blocks; the lane begins them again on its next render.
    const auto held = turn();
    if (inBlocks_) endBlocks();
    return exchange(request, -1, timeout, "the plug-in helper did not answer in time");
}

nlohmann::json InsertsRenderHelper::exchange(const nlohmann::json& request, int descriptor, std::chrono::milliseconds timeout,
                                             const char* lateText) {
    if (!channel_->send(nlohmann::json::to_cbor(request), descriptor)) failEnded();
    SeqPacketChannel::Received answer;
    const auto status = channel_->receive(answer, timeout, process_->pollDescriptor(), insertsHelperAnswerBytes);
    if (answer.descriptor >= 0) close(answer.descriptor);
    if (status == SeqPacketChannel::Status::timedOut) {
        kill();
        throw InsertsHelperFailure(InsertsHelperFailure::Kind::timedOut, lateText);
    }
    if (status == SeqPacketChannel::Status::closed) failEnded();
    // The render helper sends no events: one is as unreadable as any other shape.
    auto read = status == SeqPacketChannel::Status::message ? readInsertsHelperAnswer(answer.message, answerText(request, "op"))
                                                            : InsertsHelperAnswer{};
    if (read.kind == InsertsHelperAnswer::Kind::refusal)
        throw InsertsHelperFailure(InsertsHelperFailure::Kind::refused, answerText(read.value, "error", "refused"));
    if (read.kind != InsertsHelperAnswer::Kind::reply) {
        kill();
        throw InsertsHelperFailure(InsertsHelperFailure::Kind::ended, "unreadable answer");
    }
    return std::move(read.value);
}

float* InsertsRenderHelper::input(std::uint32_t channel) {
    return Protocol::inputChannel(memory_->data(), maxFrames_, channel);
}

const float* InsertsRenderHelper::output(std::uint32_t channel) const {
    return Protocol::outputChannel(memory_->data(), maxFrames_, channel);
}

void InsertsRenderHelper::beginBlocks() {
    request_ = static_cast<Protocol::BlockHeader*>(memory_->data())->request.load();
    call({{"op", "blocks"}}, insertsHelperLimits().call);
    inBlocks_ = true;
}

InsertsRenderHelper::BlockResult InsertsRenderHelper::renderBlock(std::uint32_t frames, const HostTimingRecord* timing,
                                                                  std::chrono::milliseconds timeout) {
    auto& head = *static_cast<Protocol::BlockHeader*>(memory_->data());
    head.frames = frames;
    head.samplePosition = hostTimingSamplePosition(timing);
    head.tempo = hostTimingTempo(timing);
    head.playing = hostTimingIsPlaying(timing) ? 1 : 0;
    head.changed = hostTimingIsChanged(timing) ? 1 : 0;
    head.numerator = hostTimingNumerator(timing);
    head.denominator = hostTimingDenominator(timing);
    const std::uint32_t wanted = ++request_;
    head.request.store(wanted, std::memory_order_release);
    Futex::wakeAll(head.request);
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const std::uint32_t done = head.done.load(std::memory_order_acquire);
        if (done == wanted) return BlockResult::done;
        if (processEnded(process_->pollDescriptor())) return BlockResult::ended;
        const auto left = deadline - std::chrono::steady_clock::now();
        if (left <= std::chrono::steady_clock::duration::zero()) {
            kill();
            return BlockResult::timedOut;
        }
        const auto slice = std::min(std::chrono::duration_cast<std::chrono::microseconds>(left),
                                    std::chrono::microseconds(helperWaitSlice));
        Futex::wait(head.done, done, slice);
    }
}

void InsertsRenderHelper::endBlocks() {
    inBlocks_ = false;
    if (!process_->isRunning()) return;
    renderBlock(0, nullptr, insertsHelperLimits().call);
}

std::uint64_t InsertsRenderHelper::positionDeliveries() const {
    return static_cast<const Protocol::BlockHeader*>(memory_->data())->positionDeliveries;
}

std::optional<InsertsRenderHelper::UnitDelivery> InsertsRenderHelper::unitDelivery(std::size_t index) const {
    if (index >= Protocol::reportedUnits) return std::nullopt;
    const auto& head = *static_cast<const Protocol::BlockHeader*>(memory_->data());
    return UnitDelivery{head.unitDeliveries[index], head.unitTempo[index]};
}

std::uint64_t InsertsRenderHelper::latencyChanges() const {
    return static_cast<const Protocol::BlockHeader*>(memory_->data())->latencyChanges;
}

std::optional<std::uint32_t> InsertsRenderHelper::unitLatencyChanges(std::size_t index) const {
    if (index >= Protocol::reportedUnits) return std::nullopt;
    return static_cast<const Protocol::BlockHeader*>(memory_->data())->unitLatencyChanges[index];
}

}  // namespace tarvello
