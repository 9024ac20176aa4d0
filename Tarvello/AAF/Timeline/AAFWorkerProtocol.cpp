#include "Tarvello/AAF/Timeline/AAFWorkerProtocol.h"

#include "Platform/Coding/PathJSON.h"
#include "Tarvello/AAF/Timeline/AAFCodingSupport.h"

namespace tarvello {
namespace {

constexpr RecordDecoding::RawValues<AAFWorkerProtocol::Request::Operation, 3> operations{{
    {AAFWorkerProtocol::Request::Operation::inspect, "inspect"},
    {AAFWorkerProtocol::Request::Operation::extractAndInspect, "extractAndInspect"},
    {AAFWorkerProtocol::Request::Operation::verifyExport, "verifyExport"},
}};

std::map<std::string, std::string> decodeDigestMap(const nlohmann::json& coded, const std::string& path) {
    RecordDecoding::requireObject(coded, path);
    std::map<std::string, std::string> digests;
    for (auto it = coded.begin(); it != coded.end(); ++it)
        digests.emplace(it.key(), AAFCoding::readString(it.value(), RecordDecoding::join(path, it.key())));
    return digests;
}

}  // namespace

namespace AAFWorkerProtocol {

Request Request::importRequest(std::string aafPath, std::string workDirectory,
                               std::optional<std::string> mediaSearchDirectory) {
    Request request;
    request.operation = Operation::extractAndInspect;
    request.aafPath = std::move(aafPath);
    request.workDirectory = std::move(workDirectory);
    request.mediaSearchDirectory = std::move(mediaSearchDirectory);
    request.recoverProToolsTrueFades = false;
    request.removeProToolsSampleAccurateEditFragments = true;
    return request;
}

Request Request::verifyExportRequest(std::string aafPath, std::string workDirectory) {
    Request request;
    request.operation = Operation::verifyExport;
    request.aafPath = std::move(aafPath);
    request.workDirectory = std::move(workDirectory);
    return request;
}

std::string_view rawValue(Request::Operation operation) { return RecordDecoding::rawValueIn(operations, operation); }

Request decodeRequest(const nlohmann::json& coded) {
    using namespace AAFCoding;
    const std::string path;
    RecordDecoding::requireObject(coded, path);
    Request request;
    request.protocolVersion = decodeRequired(coded, "protocolVersion", path, readInt64);
    request.operation = decodeRequired(coded, "operation", path, [](const json& value, const std::string& at) {
        return readEnum(value, at, operations, "AAFWorkerProtocol.Request.Operation");
    });
    request.aafPath = PathJSON::bytesOr(coded, "aafPath", decodeRequired(coded, "aafPath", path, readString));
    request.workDirectory =
        PathJSON::bytesOr(coded, "workDirectory", decodeRequired(coded, "workDirectory", path, readString));
    request.mediaSearchDirectory = PathJSON::bytesOr(
        coded, "mediaSearchDirectory", decodeOptional<std::string>(coded, "mediaSearchDirectory", path, readString));
    request.recoverProToolsTrueFades = decodeRequired(coded, "recoverProToolsTrueFades", path, readBool);
    request.removeProToolsSampleAccurateEditFragments =
        decodeRequired(coded, "removeProToolsSampleAccurateEditFragments", path, readBool);
    return request;
}

Progress decodeProgress(const nlohmann::json& coded) {
    using namespace AAFCoding;
    const std::string path;
    RecordDecoding::requireObject(coded, path);
    Progress progress;
    progress.phase = decodeRequired(coded, "phase", path, readString);
    progress.fraction = decodeRequired(coded, "fraction", path, readDouble);
    progress.detail = decodeOptional<std::string>(coded, "detail", path, readString);
    return progress;
}

namespace {

Result decodeWithEvents(const nlohmann::json& coded, std::vector<AAFClipEvent>* events) {
    using namespace AAFCoding;
    const std::string path;
    RecordDecoding::requireObject(coded, path);
    Result result;
    result.protocolVersion = decodeRequired(coded, "protocolVersion", path, readInt64);
    result.timeline = decodeRequired(coded, "timeline", path, [&](const json& value, const std::string& at) {
        return decodeAAFTimelineWithEvents(value, at, events);
    });
    result.diagnostics = decodeRequired(coded, "diagnostics", path, [](const json& list, const std::string& at) {
        return decodeList<std::string>(list, at, readString);
    });
    result.embeddedMediaSHA256 =
        decodeOptional<std::map<std::string, std::string>>(coded, "embeddedMediaSHA256", path, decodeDigestMap);
    return result;
}

}  // namespace

Result decodeResult(const nlohmann::json& coded) { return decodeWithEvents(coded, nullptr); }

Result parseResult(std::string_view bytes) {
    // Each event is decoded as soon as it is parsed and its JSON let go: an answer of many
    // clips and long curves is held as the timeline it is, not as a document many times its size.
    std::vector<AAFClipEvent> events;
    std::string topKey, timelineKey;
    auto parsed = nlohmann::json::parse(bytes, [&](int depth, nlohmann::json::parse_event_t event, nlohmann::json& value) {
        using Event = nlohmann::json::parse_event_t;
        if (event == Event::key && depth == 1) topKey = value.get<std::string>();
        if (event == Event::key && depth == 2) timelineKey = value.get<std::string>();
        if (event == Event::object_end && depth == 3 && topKey == "timeline" && timelineKey == "events") {
            using RecordDecoding::join;
            events.push_back(decodeAAFClipEvent(value, join(join(join(std::string(), "timeline"), "events"), events.size())));
            return false;
        }
        return true;
    });
    return decodeWithEvents(parsed, &events);
}

void to_json(nlohmann::json& json, const Request& request) {
    nlohmann::json out = nlohmann::json{{"protocolVersion", request.protocolVersion},
                          {"operation", rawValue(request.operation)},
                          {"recoverProToolsTrueFades", request.recoverProToolsTrueFades},
                          {"removeProToolsSampleAccurateEditFragments",
                           request.removeProToolsSampleAccurateEditFragments}};
    PathJSON::put(out, "aafPath", request.aafPath);
    PathJSON::put(out, "workDirectory", request.workDirectory);
    PathJSON::putOptional(out, "mediaSearchDirectory", request.mediaSearchDirectory);
    json = std::move(out);
}

void to_json(nlohmann::json& json, const Progress& progress) {
    nlohmann::json out = nlohmann::json{{"phase", progress.phase}};
    AAFCoding::putDouble(out, "fraction", progress.fraction);
    AAFCoding::putOptional(out, "detail", progress.detail);
    json = std::move(out);
}

void to_json(nlohmann::json& json, const Result& result) {
    nlohmann::json out = nlohmann::json{{"protocolVersion", result.protocolVersion},
                          {"timeline", result.timeline},
                          {"diagnostics", result.diagnostics}};
    AAFCoding::putOptional(out, "embeddedMediaSHA256", result.embeddedMediaSHA256);
    json = std::move(out);
}

}  // namespace AAFWorkerProtocol

}  // namespace tarvello
