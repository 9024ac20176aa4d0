#include "Tarvello/Inserts/InsertsEditorHelper.h"

#include <csignal>
#include <cstring>

#include <unistd.h>

#include "Platform/Bundle/Bundle.h"
#include "Platform/Ipc/SeqPacketChannel.h"
#include "Platform/Process/ChildProcess.h"
#include "Tarvello/Inserts/InsertsEditorProtocol.h"
#include "Tarvello/Inserts/InsertsHelperAnswer.h"
#include "Tarvello/Inserts/InsertsRenderHelper.h"

namespace tarvello {

InsertsEditorHelper::InsertsEditorHelper() {
    auto [mine, theirs] = SeqPacketChannel::pair();
    channel_ = std::make_unique<SeqPacketChannel>(std::move(mine));
    ChildProcess::Options options;
    options.standardInput = theirs.descriptor();
    options.endsWithStarter = true;
    try {
        process_ = ChildProcess::launch(Bundle::toolPath(InsertsEditorProtocol::editorToolName), options);
    } catch (const std::exception& e) {
        throw InsertsHelperFailure(InsertsHelperFailure::Kind::ended, e.what());
    }
}

InsertsEditorHelper::~InsertsEditorHelper() {
    if (process_ && process_->isRunning()) {
        channel_->send(nlohmann::json::to_cbor(nlohmann::json{{"op", "quit"}}));
        if (!process_->wait(std::chrono::milliseconds(1000))) kill();
    }
}

nlohmann::json InsertsEditorHelper::call(const nlohmann::json& request, std::chrono::milliseconds timeout) {
    const std::lock_guard lock(mutex_);
    if (!channel_->send(nlohmann::json::to_cbor(request)))
        throw InsertsHelperFailure(InsertsHelperFailure::Kind::ended, "the editor helper has ended");
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        SeqPacketChannel::Received answer;
        const auto status = channel_->receive(answer, std::max(left, std::chrono::milliseconds(0)), process_->pollDescriptor(),
                                              insertsHelperAnswerBytes);
        if (answer.descriptor >= 0) close(answer.descriptor);
        if (status == SeqPacketChannel::Status::timedOut) {
            process_->signal(SIGKILL);
            throw InsertsHelperFailure(InsertsHelperFailure::Kind::timedOut, "the editor helper did not answer in time");
        }
        if (status == SeqPacketChannel::Status::closed)
            throw InsertsHelperFailure(InsertsHelperFailure::Kind::ended, "the editor helper has ended");
        auto decoded = status == SeqPacketChannel::Status::message ? decodeInsertsHelperAnswer(answer.message) : std::nullopt;
        if (!decoded) {
            process_->signal(SIGKILL);
            throw InsertsHelperFailure(InsertsHelperFailure::Kind::ended, "unreadable answer");
        }
        nlohmann::json reply = std::move(*decoded);
        if (reply.contains("event")) {
            events_.push_back(std::move(reply));
            continue;
        }
        if (!reply.value("ok", false)) {
            lastRefusal_ = reply;
            throw InsertsHelperFailure(InsertsHelperFailure::Kind::refused, reply.value("error", std::string("refused")));
        }
        return reply;
    }
}

bool InsertsEditorHelper::post(const nlohmann::json& message) {
    const std::lock_guard lock(mutex_);
    return channel_->send(nlohmann::json::to_cbor(message));
}

nlohmann::json InsertsEditorHelper::lastRefusal() const {
    const std::lock_guard lock(mutex_);
    return lastRefusal_;
}

void InsertsEditorHelper::readWaiting() {
    for (;;) {
        SeqPacketChannel::Received received;
        const auto status = channel_->receive(received, std::chrono::milliseconds(0), -1, insertsHelperAnswerBytes);
        if (received.descriptor >= 0) close(received.descriptor);
        if (status == SeqPacketChannel::Status::tooLarge) continue;  // dropped like an unreadable one
        if (status != SeqPacketChannel::Status::message) return;
        auto message = decodeInsertsHelperAnswer(received.message);
        if (message && message->contains("event")) events_.push_back(std::move(*message));
    }
}

std::deque<nlohmann::json> InsertsEditorHelper::takeEvents() {
    const std::lock_guard lock(mutex_);
    readWaiting();
    return std::exchange(events_, {});
}

int InsertsEditorHelper::socketDescriptor() const { return channel_->descriptor(); }
int InsertsEditorHelper::processDescriptor() const { return process_->pollDescriptor(); }
pid_t InsertsEditorHelper::pid() const { return process_->pid(); }
bool InsertsEditorHelper::isRunning() { return process_->isRunning(); }

std::string InsertsEditorHelper::endDescription() {
    const auto exit = process_->wait(std::chrono::milliseconds(2000));
    if (!exit) return "no answer";
    if (exit->signalled) {
        const char* name = strsignal(exit->value);
        return name ? name : "signal " + std::to_string(exit->value);
    }
    return "exit status " + std::to_string(exit->value);
}

void InsertsEditorHelper::kill() {
    process_->signal(SIGKILL);
    process_->wait(std::chrono::milliseconds(5000));
}

}  // namespace tarvello
