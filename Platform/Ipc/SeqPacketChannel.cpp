#include "Platform/Ipc/SeqPacketChannel.h"

#include <cerrno>
#include <cstring>
#include <system_error>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tarvello {

std::pair<SeqPacketChannel, SeqPacketChannel> SeqPacketChannel::pair() {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) != 0)
        throw std::system_error(errno, std::generic_category(), "socketpair");
    // Room for large state messages in one packet.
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

bool SeqPacketChannel::send(const std::vector<std::uint8_t>& message, int passedDescriptor) {
    iovec part{const_cast<std::uint8_t*>(message.data()), message.size()};
    msghdr header{};
    header.msg_iov = &part;
    header.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    if (passedDescriptor >= 0) {
        header.msg_control = control;
        header.msg_controllen = sizeof control;
        cmsghdr* item = CMSG_FIRSTHDR(&header);
        item->cmsg_level = SOL_SOCKET;
        item->cmsg_type = SCM_RIGHTS;
        item->cmsg_len = CMSG_LEN(sizeof(int));
        std::memcpy(CMSG_DATA(item), &passedDescriptor, sizeof(int));
    }
    for (;;) {
        const ssize_t sent = sendmsg(fd_, &header, MSG_NOSIGNAL);
        if (sent >= 0) return static_cast<std::size_t>(sent) == message.size();
        if (errno != EINTR) return false;
    }
}

SeqPacketChannel::Status SeqPacketChannel::receive(Received& out, std::optional<std::chrono::milliseconds> timeout,
                                                    int alsoWatch) {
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
        if (!(watched[0].revents & (POLLIN | POLLHUP | POLLERR))) return Status::closed;  // only the watched one

        const ssize_t length = recv(fd_, nullptr, 0, MSG_PEEK | MSG_TRUNC);
        out.message.assign(length > 0 ? static_cast<std::size_t>(length) : 1, 0);
        iovec part{out.message.data(), out.message.size()};
        msghdr header{};
        header.msg_iov = &part;
        header.msg_iovlen = 1;
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
        header.msg_control = control;
        header.msg_controllen = sizeof control;
        const ssize_t got = recvmsg(fd_, &header, MSG_CMSG_CLOEXEC);
        if (got < 0) {
            if (errno == EINTR) continue;
            return Status::closed;
        }
        out.descriptor = -1;
        for (cmsghdr* item = CMSG_FIRSTHDR(&header); item; item = CMSG_NXTHDR(&header, item))
            if (item->cmsg_level == SOL_SOCKET && item->cmsg_type == SCM_RIGHTS)
                std::memcpy(&out.descriptor, CMSG_DATA(item), sizeof(int));
        if (got == 0 && out.descriptor < 0) return Status::closed;
        out.message.resize(static_cast<std::size_t>(got));
        return Status::message;
    }
}

}  // namespace tarvello
