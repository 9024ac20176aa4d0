#pragma once

#include <chrono>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <vector>

#include <sys/types.h>

#include <nlohmann/json_fwd.hpp>

#include "Platform/Files/FileOps.h"

namespace tarvello {

class ChildProcess;
class SeqPacketChannel;
class SharedMemory;
struct HostTimingRecord;

// How long the application waits on its plug-in helper. Tests shorten them,
// so that a plug-in that hangs costs them little.
struct InsertsHelperLimits {
    std::chrono::milliseconds instantiation{45000};  // start, and each plug-in's load
    std::chrono::milliseconds call{30000};           // every other request
    std::chrono::milliseconds block{10000};          // one rendered block
};
InsertsHelperLimits insertsHelperLimits();
void setInsertsHelperLimits(const InsertsHelperLimits& limits);

// The sandbox the helper runs in (bubblewrap). Whether it can start is asked
// once; tests name another tool to see a sandbox that cannot.
void setInsertsSandboxTool(const std::filesystem::path& tool);
// The helper executable; empty for the bundle's own. Tests start a copy elsewhere.
void setInsertsHelperTool(const std::filesystem::path& tool);

// The sandbox's arguments for a helper at `tool` loading plug-ins from the
// folders of `pluginPath` (":"-separated, "~" for HOME): the system read-only
// and a private /tmp, with the helper, its libraries and the plug-in folders
// that lie under /tmp bound read-only over it.
std::vector<std::string> insertsSandboxArguments(const std::filesystem::path& tool, const std::string& pluginPath);

// The helper ended, did not answer in time (it is killed then), or refused a request.
class InsertsHelperFailure : public std::runtime_error {
public:
    enum class Kind { ended, timedOut, refused };
    InsertsHelperFailure(Kind kind, const std::string& text) : std::runtime_error(text), kind_(kind) {}
    Kind kind() const { return kind_; }

private:
    Kind kind_;
};

// One render helper process: the plug-ins of one chain live there and nowhere
// else. Control requests go over a SOCK_SEQPACKET socket, audio through shared
// memory with a futex handshake per block. Every wait is bounded; a helper that
// overruns it is killed with SIGKILL. The helper runs under bubblewrap where
// it is installed. Going away (or a stop request) kills the
// helper too, so none outlives its render.
class InsertsRenderHelper : public std::enable_shared_from_this<InsertsRenderHelper> {
public:
    // Starts the helper for a chain of `channels` channels (1 or 2) at
    // `sampleRate`, blocks of at most `maxFrames`. Throws InsertsHelperFailure.
    InsertsRenderHelper(double sampleRate, std::uint32_t channels, std::uint32_t maxFrames, std::stop_token stop = {});
    ~InsertsRenderHelper();
    InsertsRenderHelper(const InsertsRenderHelper&) = delete;
    InsertsRenderHelper& operator=(const InsertsRenderHelper&) = delete;

    pid_t pid() const;
    std::uint32_t maxFrames() const { return maxFrames_; }
    std::uint32_t channels() const { return channels_; }
    double sampleRate() const { return sampleRate_; }

    // The helper speaks one request at a time: whoever renders or asks holds
    // this for the whole exchange (lanes sharing the helper take turns).
    std::unique_lock<std::recursive_mutex> turn() { return std::unique_lock(turnMutex_); }

    // Sends a request and returns the helper's answer. Throws
    // InsertsHelperFailure (refused carries the helper's text).
    nlohmann::json call(const nlohmann::json& request, std::chrono::milliseconds timeout);

    float* input(std::uint32_t channel);
    const float* output(std::uint32_t channel) const;

    // Block mode: the handshake's start value is read before the helper says yes.
    void beginBlocks();
    enum class BlockResult { done, timedOut, ended };
    // Renders `frames` from input() into output(), with the transport of `timing`.
    BlockResult renderBlock(std::uint32_t frames, const HostTimingRecord* timing, std::chrono::milliseconds timeout);
    void endBlocks();
    bool inBlocks() const { return inBlocks_; }
    // Latency changes the units reported while they rendered: all together,
    // and of the unit at `index` (none past the units the block reports).
    std::uint64_t latencyChanges() const;
    std::optional<std::uint32_t> unitLatencyChanges(std::size_t index) const;
    std::uint64_t positionDeliveries() const;
    // What the helper told the unit at `index` of its chain: how many
    // time:Position events, and the tempo of the last (none past the units it reports).
    struct UnitDelivery {
        std::uint64_t count = 0;
        double tempo = 0;
    };
    std::optional<UnitDelivery> unitDelivery(std::size_t index) const;

    // How the helper ended, for messages ("Segmentation fault", "exit status 1"),
    // with the first line it (or the sandbox) wrote on its error stream.
    std::string endDescription();
    void kill();
    bool sandboxed() const { return sandboxed_; }

private:
    nlohmann::json exchange(const nlohmann::json& request, int descriptor, std::chrono::milliseconds timeout,
                            const char* lateText);
    [[noreturn]] void failEnded();

    std::uint32_t channels_;
    std::uint32_t maxFrames_;
    double sampleRate_;
    std::recursive_mutex turnMutex_;
    std::unique_ptr<SeqPacketChannel> channel_;
    std::unique_ptr<SharedMemory> memory_;
    std::shared_ptr<ChildProcess> process_;
    std::unique_ptr<std::stop_callback<std::function<void()>>> onStop_;
    std::uint32_t request_ = 0;
    bool inBlocks_ = false;
    bool sandboxed_ = false;
    // How the helper is ended: its sandbox's guard is asked, a bare helper killed.
    int endSignal_ = SIGKILL;
    UniqueFd errors_;  // the read end of the helper's error stream
};

}  // namespace tarvello
