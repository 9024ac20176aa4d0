/*
 * Serves canned HTTP answers to tests from a background thread, with one more thread for each
 * connection. The constructor binds the port and starts run(), which accepts clients and hands
 * each to answer(). Routes and hit counts are shared between the test and these threads under one
 * mutex, while an atomic flag tells every loop to end. Answers can be whole, cut short, stalled or
 * endless, to try how a download copes.
 */
#include "support/LoopbackHTTPServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <vector>

namespace tarvello::testing {

namespace {

bool sendAll(int fd, const std::string& data) {
    std::size_t done = 0;
    while (done < data.size()) {
        // MSG_NOSIGNAL turns a peer that hung up into an error here; otherwise SIGPIPE could end
        // the test program.
        const ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

LoopbackHTTPServer::LoopbackHTTPServer() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the system choose a free one, which getsockname reads back below.
    address.sin_port = 0;
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, 16) != 0)
        throw std::runtime_error("cannot listen on the loopback address");
    socklen_t length = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    // Started last, since run() uses the listener at once.
    thread_ = std::thread([this] { run(); });
}

LoopbackHTTPServer::~LoopbackHTTPServer() {
    // The loops wait at most 50 ms per poll, so they notice the flag soon and the join can return.
    stopping_ = true;
    thread_.join();
    ::close(listener_);
}

void LoopbackHTTPServer::serve(const std::string& path, Response response) {
    std::lock_guard lock(mutex_);
    routes_[path] = std::move(response);
}

std::string LoopbackHTTPServer::url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
}

int LoopbackHTTPServer::hits(const std::string& path) const {
    std::lock_guard lock(mutex_);
    auto it = hits_.find(path);
    return it == hits_.end() ? 0 : it->second;
}

void LoopbackHTTPServer::run() {
    std::vector<std::thread> clients;
    while (!stopping_) {
        pollfd p{listener_, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) continue;
        clients.emplace_back([this, client] {
            answer(client);
            ::close(client);
        });
    }
    // The client threads use this object, so they must end before run() does and the destructor
    // goes on.
    for (auto& t : clients) t.join();
}

void LoopbackHTTPServer::answer(int client) {
    std::string request;
    char buffer[4096];
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (request.find("\r\n\r\n") == std::string::npos && std::chrono::steady_clock::now() < deadline && !stopping_) {
        pollfd p{client, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
        if (n <= 0) return;
        request.append(buffer, static_cast<std::size_t>(n));
    }
    // For "GET /a HTTP/1.0" the blanks are at 3 and 6, which gives the path "/a".
    const std::size_t start = request.find(' ');
    const std::size_t end = request.find(' ', start + 1);
    if (start == std::string::npos || end == std::string::npos) return;
    const std::string path = request.substr(start + 1, end - start - 1);
    Response response{404, "not found", {}, Behaviour::normal};
    {
        // The response is copied under the lock and sent after it, so a stalled client holds up
        // neither serve() nor hits(). Unknown paths are counted too.
        std::lock_guard lock(mutex_);
        ++hits_[path];
        auto it = routes_.find(path);
        if (it != routes_.end()) response = it->second;
    }
    std::string head = "HTTP/1.0 " + std::to_string(response.status) + " X\r\n";
    if (!response.location.empty()) head += "Location: " + response.location + "\r\n";
    if (response.behaviour != Behaviour::endless) {
        // A cut-short body of 100 bytes claims 200, so the client sees the connection close
        // halfway.
        const std::size_t claimed = response.body.size() * (response.behaviour == Behaviour::cutShort ? 2 : 1);
        head += "Content-Length: " + std::to_string(claimed) + "\r\n";
    }
    head += "Connection: close\r\n\r\n";
    if (!sendAll(client, head)) return;
    switch (response.behaviour) {
    case Behaviour::normal:
    case Behaviour::cutShort: sendAll(client, response.body); return;
    case Behaviour::stall:
        sendAll(client, response.body.substr(0, response.body.size() / 2));
        while (!stopping_) {
            pollfd p{client, POLLIN, 0};
            // The peer hanging up ends the stall.
            if (::poll(&p, 1, 50) > 0 && ::recv(client, buffer, sizeof buffer, 0) <= 0) return;
        }
        return;
    case Behaviour::endless: {
        const std::string block(65536, 'z');
        while (!stopping_ && sendAll(client, block)) {
        }
        return;
    }
    }
}

}  // namespace tarvello::testing
