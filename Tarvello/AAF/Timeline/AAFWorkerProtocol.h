#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "Tarvello/AAF/Timeline/AAFTimeline.h"

namespace tarvello {

// The messages between the application and the tools that read AAF and OMF
// projects: one request in, progress records while the tool works, one result
// that carries the whole timeline. Paths travel as plain paths, not URLs,
// with their bytes beside the text where they are not UTF-8.
namespace AAFWorkerProtocol {

inline constexpr std::int64_t version = 1;

// The most bytes of a tool's result the application reads: 10,000 clips with a level
// line of 100 points each answer in about 80 MB. Its events are decoded one by one as it
// is read, so that it is held as the timeline it is.
inline constexpr std::int64_t maximumResultBytes = 268435456;
// Even the plainest event takes more than `plainEventBytes` coded. The most clip events one
// read places (the parts of clips cut across nested clips among them): what 64 MB of the
// plainest carry, a bound on the work a small file can ask of a reader.
inline constexpr std::int64_t plainEventBytes = 256;
inline constexpr std::uint64_t eventLimit = 262144;

struct Request {
    enum class Operation { inspect, extractAndInspect, verifyExport };

    std::int64_t protocolVersion = version;
    Operation operation = Operation::inspect;
    std::string aafPath;
    std::string workDirectory;
    std::optional<std::string> mediaSearchDirectory;
    bool recoverProToolsTrueFades = false;
    bool removeProToolsSampleAccurateEditFragments = false;

    // What an import sends: extract embedded media, drop the fragments of
    // sample-accurate edits.
    static Request importRequest(std::string aafPath, std::string workDirectory,
                                 std::optional<std::string> mediaSearchDirectory);
    // What the read-back of a written AAF file sends.
    static Request verifyExportRequest(std::string aafPath, std::string workDirectory);

    friend bool operator==(const Request&, const Request&) = default;
};

struct Progress {
    std::string phase;  // "opening", "reconstructing", "resolving", "finishing", "done"
    double fraction = 0;
    std::optional<std::string> detail;

    friend bool operator==(const Progress&, const Progress&) = default;
};

struct Result {
    std::int64_t protocolVersion = version;
    AAFTimeline timeline;
    std::vector<std::string> diagnostics;
    std::optional<std::map<std::string, std::string>> embeddedMediaSHA256;

    friend bool operator==(const Result&, const Result&) = default;
};

std::string_view rawValue(Request::Operation operation);

// Readers throw PlanDecodingError (and, for a result, the timeline's
// validation Failure); unknown keys are ignored.
Request decodeRequest(const nlohmann::json& json);
Progress decodeProgress(const nlohmann::json& json);
Result decodeResult(const nlohmann::json& json);
// A result from its bytes; a parse error of the JSON library passes through.
Result parseResult(std::string_view bytes);

void to_json(nlohmann::json& json, const Request& request);
void to_json(nlohmann::json& json, const Progress& progress);
void to_json(nlohmann::json& json, const Result& result);

}  // namespace AAFWorkerProtocol

}  // namespace tarvello
