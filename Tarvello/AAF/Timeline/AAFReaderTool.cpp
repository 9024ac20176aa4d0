/*
 * Carries one request through to one answer: run sets the limits, reads and decodes the request,
 * hands it to the caller's process function and writes the encoded result. Each stage has its own
 * try block, which is how a bad request ends with status 1 and an unreadable project with 2. The
 * code after a call to ReaderToolEntry::fail relies on that call not returning.
 */
#include "Tarvello/AAF/Timeline/AAFReaderTool.h"

#include <algorithm>
#include <functional>
#include <vector>
#include <string>

#include <nlohmann/json.hpp>

#include "Platform/Process/ReaderToolEntry.h"

namespace tarvello::AAFReaderTool {
namespace {

// Invalid UTF-8, which dump would otherwise throw on, is replaced by U+FFFD; other non-ASCII text
// stays unescaped.
std::string compact(const nlohmann::json& value) { return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace); }

// An object's members in their (sorted) order, compact, with `key` written by `write` where it falls.
void writeObject(const nlohmann::json& object, const std::string& key, std::string& out, const std::function<void()>& write) {
    out += '{';
    bool first = true, written = false;
    auto member = [&](const std::string& name) {
        if (!first) out += ',';
        first = false;
        out += compact(nlohmann::json(name)) + ':';
    };
    // Members a and x with the key "events" come out as a, events, x. The object must not hold the
    // key already, or it would be written twice, so encodeAnswer erases it first.
    for (const auto& [name, value] : object.items()) {
        if (!written && key < name) {
            member(key);
            write();
            written = true;
        }
        member(name);
        out += compact(value);
    }
    // Reached when the key sorts after every member, or the object is empty.
    if (!written) {
        member(key);
        write();
    }
    out += '}';
}

}  // namespace

std::uint64_t encodeAnswer(AAFWorkerProtocol::Result result, std::string& out, std::uint64_t most) {
    // Object keys come out sorted at every level, compact: the events one by one, so that
    // a long answer is never held twice over as a document, and no further than the program
    // reads (past it, only its size is counted).
    std::vector<AAFClipEvent> events = std::move(result.timeline.events);
    // Leaves an empty list for the conversion, whose "events" entry is erased below to make room
    // for the streamed one.
    result.timeline.events.clear();
    nlohmann::json whole = result;
    nlohmann::json timeline = std::move(whole["timeline"]);
    whole.erase("timeline");
    timeline.erase("events");
    std::uint64_t counted = 0;
    out.clear();
    writeObject(whole, "timeline", out, [&] {
        writeObject(timeline, "events", out, [&] {
            out += '[';
            for (std::size_t i = 0; i < events.size(); ++i) {
                std::string event = compact(nlohmann::json(events[i]));
                if (i > 0) event.insert(event.begin(), ',');
                // Once one event does not fit, counted is no longer zero and later events are only
                // counted, even small ones. With most 100 and 90 bytes written, an event of 20 is
                // skipped, and so is a 5 after it.
                if (counted == 0 && out.size() + event.size() <= most) out += event;
                else counted += event.size();
                // Frees each clip as soon as its text exists.
                events[i] = AAFClipEvent{};
            }
            out += ']';
        });
    });
    return out.size() + counted;
}


int run(std::string_view tool, const Process& process, const OwnError& ownError, bool risingFractions,
        std::uint64_t memoryBytes, std::uint64_t answerBytes) {
    std::string requestData;
    try {
        // The limits come before the read, so that taking in the request is already subject to
        // them.
        ReaderToolEntry::installResourceLimits();
        ReaderToolEntry::limitMemory(tool, memoryBytes);
        requestData = ReaderToolEntry::readRequest();
    } catch (const std::exception& error) {
        ReaderToolEntry::fail(tool, std::string("request/resource limit: ") + error.what(), 1);
    }
    AAFWorkerProtocol::Request request;
    try {
        request = AAFWorkerProtocol::decodeRequest(nlohmann::json::parse(requestData));
    } catch (const std::exception& error) {
        ReaderToolEntry::fail(tool, std::string("invalid request JSON: ") + error.what(), 1);
    }
    if (request.protocolVersion != AAFWorkerProtocol::version)
        ReaderToolEntry::fail(tool, "unsupported protocol version " + std::to_string(request.protocolVersion), 1);

    double highest = 0;
    auto emit = [&](const char* phase, double fraction) {
        // After 0.4, a reader fraction of 0.3 goes out as 0.4 if risingFractions is set, and as
        // 0.3 otherwise.
        if (risingFractions) fraction = std::max(highest, fraction);
        highest = std::max(highest, fraction);
        ReaderToolEntry::emitProgress(phase, fraction);
    };
    emit("opening", 0.05);
    std::string encoded;
    std::uint64_t answered = 0;
    try {
        auto result = process(request, [&](double fraction) { emit(fraction < 0.3 ? "reconstructing" : "resolving", fraction); });
        emit("finishing", 0.95);
        answered = encodeAnswer(std::move(result), encoded, answerBytes);
    } catch (const std::exception& error) {
        // An empty ownError is allowed; every error then gets the prefix. Failures while encoding
        // land here as well.
        ReaderToolEntry::fail(tool, ownError && ownError(error) ? std::string(error.what())
                                                                 : std::string("unexpected failure: ") + error.what(),
                              2);
    }
    // An answer the program would not read is a refusal it can show, with its size.
    if (answered > answerBytes)
        ReaderToolEntry::fail(tool,
                              "the project's timeline takes " + std::to_string(answered >> 20) + " MB to answer, more than the " +
                                  std::to_string(answerBytes >> 20) + " MB the program reads",
                              2);
    // Reached only with a complete answer: a skipped event makes the counted size exceed
    // answerBytes, which was refused above.
    ReaderToolEntry::writeWhole(1, encoded);
    emit("done", 1.0);
    return 0;
}

}  // namespace tarvello::AAFReaderTool
