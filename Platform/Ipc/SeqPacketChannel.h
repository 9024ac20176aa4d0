#pragma once

#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

namespace tarvello {

// One end of a connected SOCK_SEQPACKET socket: whole messages, in order, each
// optionally carrying one descriptor. A message too large for one packet
// (above 64 KiB, up to 256 MiB) travels in a memfd that comes with it, so no
// send depends on the system's socket buffer limits.
class SeqPacketChannel {
public:
    // A connected pair (both ends close-on-exec). Throws std::system_error.
    static std::pair<SeqPacketChannel, SeqPacketChannel> pair();

    SeqPacketChannel() = default;
    explicit SeqPacketChannel(int descriptor) : fd_(descriptor) {}
    ~SeqPacketChannel();
    SeqPacketChannel(SeqPacketChannel&& other) noexcept;
    SeqPacketChannel& operator=(SeqPacketChannel&& other) noexcept;
    SeqPacketChannel(const SeqPacketChannel&) = delete;
    SeqPacketChannel& operator=(const SeqPacketChannel&) = delete;

    int descriptor() const { return fd_; }
    // Gives the descriptor away; the object holds none afterwards.
    int release();

    // Sends one message (and `passedDescriptor` when not negative). False when
    // the peer has gone.
    bool send(const std::vector<std::uint8_t>& message, int passedDescriptor = -1);

    struct Received {
        std::vector<std::uint8_t> message;
        int descriptor = -1;  // owned by the receiver
    };
    enum class Status { message, closed, timedOut, tooLarge };
    // Waits for one message, at most `timeout` (none: without limit). While
    // waiting, a readable `alsoWatch` descriptor (a child's pidfd) ends the
    // wait as closed when no message is ready. A message longer than `largest`
    // is dropped unread (tooLarge).
    Status receive(Received& out, std::optional<std::chrono::milliseconds> timeout, int alsoWatch = -1,
                   std::size_t largest = std::numeric_limits<std::size_t>::max());

    // The socket buffer asked for (the system may grant less).
    static constexpr std::size_t maximumMessage = 4 * 1024 * 1024;

private:
    int fd_ = -1;
};

}  // namespace tarvello
