#include "Tarvello/AAF/Timeline/AAFReaderTool.h"

#include <algorithm>
#include <string>

#include <nlohmann/json.hpp>

#include "Platform/Process/ReaderToolEntry.h"

namespace tarvello::AAFReaderTool {

int run(std::string_view tool, const Process& process, const OwnError& ownError, bool risingFractions) {
    std::string requestData;
    try {
        ReaderToolEntry::installResourceLimits();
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
        if (risingFractions) fraction = std::max(highest, fraction);
        highest = std::max(highest, fraction);
        ReaderToolEntry::emitProgress(phase, fraction);
    };
    emit("opening", 0.05);
    std::string encoded;
    try {
        auto result = process(request, [&](double fraction) { emit(fraction < 0.3 ? "reconstructing" : "resolving", fraction); });
        emit("finishing", 0.95);
        // Object keys come out sorted at every level, compact.
        encoded = nlohmann::json(result).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    } catch (const std::exception& error) {
        ReaderToolEntry::fail(tool, ownError && ownError(error) ? std::string(error.what())
                                                                 : std::string("unexpected failure: ") + error.what(),
                              2);
    }
    // An answer the program would not read is a refusal it can show, with its size.
    if (encoded.size() > static_cast<std::size_t>(AAFWorkerProtocol::maximumResultBytes))
        ReaderToolEntry::fail(tool,
                              "the project's timeline takes " + std::to_string(encoded.size() >> 20) + " MB to answer, more than the " +
                                  std::to_string(AAFWorkerProtocol::maximumResultBytes >> 20) + " MB the program reads",
                              2);
    ReaderToolEntry::writeWhole(1, encoded);
    emit("done", 1.0);
    return 0;
}

}  // namespace tarvello::AAFReaderTool
