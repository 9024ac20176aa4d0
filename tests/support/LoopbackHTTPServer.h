#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>

namespace tarvello::testing {

// A small HTTP/1.0 server on 127.0.0.1 and a port of the system's choice, for
// downloads that must never leave the machine.
class LoopbackHTTPServer {
public:
    enum class Behaviour { normal, cutShort, stall, endless };
    struct Response {
        int status = 200;
        std::string body;
        std::string location{};  // for redirects
        Behaviour behaviour = Behaviour::normal;
    };

    LoopbackHTTPServer();
    ~LoopbackHTTPServer();
    LoopbackHTTPServer(const LoopbackHTTPServer&) = delete;
    LoopbackHTTPServer& operator=(const LoopbackHTTPServer&) = delete;

    void serve(const std::string& path, Response response);
    std::string url(const std::string& path) const;
    int hits(const std::string& path) const;

private:
    void run();
    void answer(int client);

    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    mutable std::mutex mutex_;
    std::map<std::string, Response> routes_;
    std::map<std::string, int> hits_;
    std::thread thread_;
};

}  // namespace tarvello::testing
