#pragma once

#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include <sys/types.h>

#include <nlohmann/json.hpp>

namespace tarvello {

class ChildProcess;
class SeqPacketChannel;

// One plug-in editor helper process: the editor's own instance of a plug-in
// and its UI live there. Requests are answered in order; the events the
// helper sends on its own (a parameter the UI changed, a new UI size) wait in
// a queue until taken. Every wait is bounded; a helper that overruns one is
// killed. Calls are safe from any thread, one at a time.
class InsertsEditorHelper {
public:
    // Starts the helper; throws InsertsHelperFailure. It inherits the
    // display and home of the application: its UI has to reach the X server.
    // It ends with the thread that started it, so start it on one that stays.
    InsertsEditorHelper();
    ~InsertsEditorHelper();
    InsertsEditorHelper(const InsertsEditorHelper&) = delete;
    InsertsEditorHelper& operator=(const InsertsEditorHelper&) = delete;

    // The answer to one request; throws InsertsHelperFailure (refused carries
    // the helper's text, and its "code" stays readable in `lastRefusal`).
    nlohmann::json call(const nlohmann::json& request, std::chrono::milliseconds timeout);
    nlohmann::json lastRefusal() const;
    // Sends a message that has no answer; false when the helper has ended.
    bool post(const nlohmann::json& message);
    // Every event that arrived, oldest first; reads what is waiting on the socket.
    std::deque<nlohmann::json> takeEvents();

    // Readable when the helper sent something, and when it ended.
    int socketDescriptor() const;
    int processDescriptor() const;
    pid_t pid() const;
    bool isRunning();
    // How it ended ("Segmentation fault", "exit status 1").
    std::string endDescription();
    void kill();

private:
    void readWaiting();

    mutable std::mutex mutex_;
    std::unique_ptr<SeqPacketChannel> channel_;
    std::shared_ptr<ChildProcess> process_;
    std::deque<nlohmann::json> events_;
    nlohmann::json lastRefusal_;
};

}  // namespace tarvello
