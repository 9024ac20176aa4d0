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
        SeqPacketChannel::Received received;
        const auto status = channel_->receive(received, std::max(left, std::chrono::milliseconds(0)),
                                              process_->pollDescriptor(), insertsHelperAnswerBytes);
        if (received.descriptor >= 0) close(received.descriptor);
        if (status == SeqPacketChannel::Status::timedOut) {
            process_->signal(SIGKILL);
            throw InsertsHelperFailure(InsertsHelperFailure::Kind::timedOut, "the editor helper did not answer in time");
        }
        if (status == SeqPacketChannel::Status::closed)
            throw InsertsHelperFailure(InsertsHelperFailure::Kind::ended, "the editor helper has ended");
        const std::string op = answerText(request, "op");
        auto answer = status == SeqPacketChannel::Status::message ? readInsertsHelperAnswer(received.message, op)
                                                                   : InsertsHelperAnswer{};
        switch (answer.kind) {
            case InsertsHelperAnswer::Kind::event: events_.push_back(std::move(answer.value)); continue;
            case InsertsHelperAnswer::Kind::refusal:
                lastRefusal_ = answer.value;
                throw InsertsHelperFailure(InsertsHelperFailure::Kind::refused, answerText(answer.value, "error", "refused"));
            case InsertsHelperAnswer::Kind::reply: return std::move(answer.value);
            case InsertsHelperAnswer::Kind::unreadable: break;
        }
        process_->signal(SIGKILL);
        throw InsertsHelperFailure(InsertsHelperFailure::Kind::ended, "unreadable answer");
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
        // Anything else is dropped like an unreadable one.
        auto message = readInsertsHelperAnswer(received.message, {});
        if (message.kind == InsertsHelperAnswer::Kind::event) events_.push_back(std::move(message.value));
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
