/*
 * Sends and receives whole messages over a connected Unix socket, with room for one descriptor
 * beside each. send picks the form by size: small messages go inline after a tag byte, larger ones
 * are written to a memfd whose descriptor travels instead. receive waits with poll, takes one
 * packet and turns either form back into bytes. The object owns its socket and closes it on
 * destruction; nothing here locks.
 */
#include "Platform/Ipc/SeqPacketChannel.h"

#include <cerrno>
#include <cstring>
#include <system_error>

#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tarvello {

std::pair<SeqPacketChannel, SeqPacketChannel> SeqPacketChannel::pair() {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) != 0)
        throw std::system_error(errno, std::generic_category(), "socketpair");
    // Room for several messages in flight; larger ones travel in a memfd.
    const int buffer = static_cast<int>(maximumMessage);
    for (int fd : fds) {
        setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
    }
    return {SeqPacketChannel(fds[0]), SeqPacketChannel(fds[1])};
}

SeqPacketChannel::~SeqPacketChannel() {
    if (fd_ >= 0) close(fd_);
}

SeqPacketChannel::SeqPacketChannel(SeqPacketChannel&& other) noexcept : fd_(other.release()) {}

SeqPacketChannel& SeqPacketChannel::operator=(SeqPacketChannel&& other) noexcept {
    // Without this check a self-move would close the descriptor and then store its number again.
    if (this != &other) {
        if (fd_ >= 0) close(fd_);
        fd_ = other.release();
    }
    return *this;
}

int SeqPacketChannel::release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
}

namespace {

// Every packet starts with one byte: the message follows inline, or it lies in
// a memfd passed first (a message larger than the socket takes in one packet).
constexpr std::uint8_t inlineTag = 0, sharedTag = 1;
// The limit counts the message without its tag: 65536 bytes go inline as a packet of 65537, one
// byte more goes through a memfd.
constexpr std::size_t inlineLimit = 64 * 1024;
constexpr std::size_t sharedLimit = 256 * 1024 * 1024;

bool writeAll(int fd, const std::uint8_t* data, std::size_t size) {
    while (size > 0) {
        const ssize_t wrote = write(fd, data, size);
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote <= 0) return false;
        data += wrote;
        size -= std::size_t(wrote);
    }
    return true;
}

// Reads with pread from position 0, because the descriptor shares its file offset with the
// sender's, and writeAll left that at the end.
bool readAll(int fd, std::uint8_t* data, std::size_t size) {
    std::size_t at = 0;
    while (at < size) {
        const ssize_t got = pread(fd, data + at, size - at, off_t(at));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        at += std::size_t(got);
    }
    return true;
}

}  // namespace

// The caller keeps passedDescriptor and still has to close it; the peer gets a duplicate. False
// also stands for a message above sharedLimit or a memfd that could not be made or filled.
bool SeqPacketChannel::send(const std::vector<std::uint8_t>& message, int passedDescriptor) {
    int descriptors[2];
    int count = 0;
    int payload = -1;
    std::vector<std::uint8_t> packet;
    if (message.size() > inlineLimit) {
        if (message.size() > sharedLimit) return false;
        payload = memfd_create("tarvello-message", MFD_CLOEXEC);
        if (payload < 0 || !writeAll(payload, message.data(), message.size())) {
            if (payload >= 0) close(payload);
            return false;
        }
        packet = {sharedTag};
        descriptors[count++] = payload;
    } else {
        packet.reserve(message.size() + 1);
        packet.push_back(inlineTag);
        packet.insert(packet.end(), message.begin(), message.end());
    }
    // Goes after the memfd, since receive takes the first descriptor of a shared message as the
    // message itself.
    if (passedDescriptor >= 0) descriptors[count++] = passedDescriptor;

    iovec part{packet.data(), packet.size()};
    msghdr header{};
    header.msg_iov = &part;
    header.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(2 * sizeof(int))] = {};
    if (count > 0) {
        header.msg_control = control;
        // This length counts padding, cmsg_len below does not: for one descriptor on a 64-bit
        // system, 24 bytes against 20.
        header.msg_controllen = CMSG_SPACE(std::size_t(count) * sizeof(int));
        cmsghdr* item = CMSG_FIRSTHDR(&header);
        item->cmsg_level = SOL_SOCKET;
        item->cmsg_type = SCM_RIGHTS;
        item->cmsg_len = CMSG_LEN(std::size_t(count) * sizeof(int));
        std::memcpy(CMSG_DATA(item), descriptors, std::size_t(count) * sizeof(int));
    }
    bool sent = false;
    for (;;) {
        // MSG_NOSIGNAL turns a vanished peer into an error instead of a SIGPIPE, which by default
        // ends the process.
        const ssize_t result = sendmsg(fd_, &header, MSG_NOSIGNAL);
        if (result >= 0) {
            sent = static_cast<std::size_t>(result) == packet.size();
            break;
        }
        if (errno != EINTR) break;
    }
    // The queued packet holds its own reference to the memfd, so closing it here loses nothing.
    if (payload >= 0) close(payload);
    return sent;
}

// After Status::message, out.descriptor is -1 or a descriptor the caller must close. One left in
// `out` by an earlier call is overwritten, not closed.
SeqPacketChannel::Status SeqPacketChannel::receive(Received& out, std::optional<std::chrono::milliseconds> timeout,
                                                    int alsoWatch, std::size_t largest) {
    // Fixed once, so that retries after a signal use up the same timeout instead of starting it
    // anew.
    const auto deadline = std::chrono::steady_clock::now() + timeout.value_or(std::chrono::milliseconds(0));
    for (;;) {
        pollfd watched[2] = {{fd_, POLLIN, 0}, {alsoWatch, POLLIN, 0}};
        int wait = -1;
        if (timeout) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            wait = static_cast<int>(std::max<std::int64_t>(left.count(), 0));
        }
        const int ready = poll(watched, alsoWatch >= 0 ? 2 : 1, wait);
        if (ready < 0) {
            if (errno == EINTR) continue;
            return Status::closed;
        }
        if (ready == 0) return Status::timedOut;
        // A hang-up goes on to recvmsg too, so messages queued before the peer closed are still
        // delivered.
        if (!(watched[0].revents & (POLLIN | POLLHUP | POLLERR))) return Status::closed;  // only the watched one

        // Peeking with MSG_TRUNC gives the packet's full length and leaves it queued, so the
        // buffer below can be made to fit. At the end of the stream the length is 0 and one byte
        // is reserved.
        const ssize_t length = recv(fd_, nullptr, 0, MSG_PEEK | MSG_TRUNC);
        std::vector<std::uint8_t> packet(length > 0 ? static_cast<std::size_t>(length) : 1, 0);
        iovec part{packet.data(), packet.size()};
        msghdr header{};
        header.msg_iov = &part;
        header.msg_iovlen = 1;
        alignas(cmsghdr) char control[CMSG_SPACE(2 * sizeof(int))] = {};
        header.msg_control = control;
        header.msg_controllen = sizeof control;
        const ssize_t got = recvmsg(fd_, &header, MSG_CMSG_CLOEXEC);
        if (got < 0) {
            if (errno == EINTR) continue;
            return Status::closed;
        }
        std::vector<int> passed;
        for (cmsghdr* item = CMSG_FIRSTHDR(&header); item; item = CMSG_NXTHDR(&header, item))
            if (item->cmsg_level == SOL_SOCKET && item->cmsg_type == SCM_RIGHTS) {
                const std::size_t n = (item->cmsg_len - CMSG_LEN(0)) / sizeof(int);
                for (std::size_t i = 0; i < n; ++i) {
                    int fd = -1;
                    std::memcpy(&fd, CMSG_DATA(item) + i * sizeof(int), sizeof(int));
                    passed.push_back(fd);
                }
            }
        // recvmsg has already opened these descriptors in this process, so each early return below
        // has to close them.
        const auto closePassed = [&] {
            for (int fd : passed) close(fd);
        };
        if (got == 0) {
            closePassed();
            return Status::closed;
        }
        packet.resize(static_cast<std::size_t>(got));
        out.descriptor = -1;
        if (packet[0] == sharedTag) {
            // The message lies in the first descriptor; a passed one follows it.
            struct stat info {};
            if (passed.empty() || fstat(passed[0], &info) != 0 || info.st_size < 0 ||
                std::size_t(info.st_size) > sharedLimit) {
                closePassed();
                return Status::closed;
            }
            // Checked before the allocation, so an oversized message costs no memory.
            if (std::size_t(info.st_size) > largest) {
                closePassed();
                return Status::tooLarge;
            }
            out.message.assign(std::size_t(info.st_size), 0);
            const bool read = readAll(passed[0], out.message.data(), out.message.size());
            close(passed[0]);
            // With the memfd gone, a passed descriptor is at index 0, as it is for an inline
            // message.
            passed.erase(passed.begin());
            if (!read) {
                closePassed();
                return Status::closed;
            }
        } else {
            if (packet.size() - 1 > largest) {
                closePassed();
                return Status::tooLarge;
            }
            out.message.assign(packet.begin() + 1, packet.end());
        }
        if (!passed.empty()) {
            out.descriptor = passed[0];
            for (std::size_t i = 1; i < passed.size(); ++i) close(passed[i]);
        }
        return Status::message;
    }
}

}  // namespace tarvello
