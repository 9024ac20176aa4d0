#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

// What the application and its plug-in render helper share: the layout of the
// block memory and the names of the control messages. Control messages are
// CBOR maps over a SOCK_SEQPACKET socket (the helper's standard input); audio
// travels in a memfd whose descriptor comes with the first message.
namespace tarvello::InsertsHelperProtocol {

inline constexpr const char* helperToolName = "tarvello-inserts-helper";
inline constexpr std::uint32_t maxChannels = 2;
// Units whose time:Position deliveries the block header reports one by one.
inline constexpr std::size_t reportedUnits = 8;

// Status the helper leaves in a finished block.
enum class BlockStatus : std::uint32_t { ok = 0, failed = 1 };

// The head of the block memory. The application fills the input, the frame
// count and the transport, then increments `request` and wakes it; the helper
// renders and stores the same number in `done` and wakes that.
struct BlockHeader {
    std::atomic<std::uint32_t> request;
    std::atomic<std::uint32_t> done;
    std::uint32_t frames;  // 0 leaves block mode
    std::uint32_t status;
    double samplePosition;
    double tempo;
    std::uint32_t playing;
    std::uint32_t changed;
    std::uint32_t numerator;
    std::uint32_t denominator;
    // time:Position events the helper delivered to plug-ins, all blocks together.
    std::uint64_t positionDeliveries;
    // The same per unit, and the tempo each was told last.
    std::uint64_t unitDeliveries[reportedUnits];
    double unitTempo[reportedUnits];
    // Latency changes units reported while they ran, all units together and
    // per unit: the application reads the latencies again when they move.
    std::uint64_t latencyChanges;
    std::uint32_t unitLatencyChanges[reportedUnits];
};

inline constexpr std::size_t headerBytes = 256;
static_assert(sizeof(BlockHeader) <= headerBytes);

inline constexpr std::size_t memoryBytes(std::uint32_t maxFrames) {
    return headerBytes + 2 * std::size_t(maxChannels) * maxFrames * sizeof(float);
}

// Channel c of the input and the output, each `maxFrames` floats.
inline float* inputChannel(void* memory, std::uint32_t maxFrames, std::uint32_t c) {
    return reinterpret_cast<float*>(static_cast<char*>(memory) + headerBytes) + std::size_t(c) * maxFrames;
}
inline float* outputChannel(void* memory, std::uint32_t maxFrames, std::uint32_t c) {
    return inputChannel(memory, maxFrames, maxChannels + c);
}

}  // namespace tarvello::InsertsHelperProtocol
