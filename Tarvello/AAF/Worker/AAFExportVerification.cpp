// The export's side of the two AAF tools: where they are, the writer's
// records, and the read-back of a written file.
#include <cmath>
#include <system_error>

#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "Platform/Bundle/Bundle.h"
#include "Platform/Coding/PathJSON.h"
#include "Platform/Coding/RecordDecoding.h"
#include "Platform/Log/Log.h"
#include "Tarvello/AAF/Export/AAFExportPipeline.h"
#include "Tarvello/AAF/Worker/AAFExportWorkerClient.h"

namespace tarvello {
namespace {

namespace fs = std::filesystem;
using FailureError = AAFExportWorkerClient::FailureError;
using ExportFailure = AAFExportWorkerClient::Failure;
using Outcome = AAFExportWorkerClient::Outcome;

constexpr RecordDecoding::RawValues<Outcome::Status, 2> outcomeStatuses{{
    {Outcome::Status::writtenNotVerified, "written_not_verified"},
    {Outcome::Status::failed, "failed"},
}};

std::optional<fs::path> bundleTool(std::string_view name) {
    std::error_code ec;
    fs::path tool = Bundle::toolPath(name);
    if (!fs::is_directory(tool.parent_path(), ec)) return std::nullopt;
    return tool;
}

bool isExecutableFile(const fs::path& path) {
    struct stat info{};
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

bool isLowerHexDigest(const std::string& text) {
    if (text.size() != 64) return false;
    for (char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

bool isWriterCode(const std::string& code) {
    if (code.empty() || code.size() > 80) return false;
    for (char c : code)
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
    return true;
}

}  // namespace

std::string_view rawValue(Outcome::Status status) { return RecordDecoding::rawValueIn(outcomeStatuses, status); }

void to_json(nlohmann::json& json, const AAFExportWorkerClient::ProjectOwnership& ownership) {
    json = nlohmann::json{{"project", ownership.project},
                          {"nonce", ownership.nonce},
                          {"device", ownership.device},
                          {"inode", ownership.inode}};
    PathJSON::put(json, "path", ownership.path);
}

void to_json(nlohmann::json& json, const AAFExportWorkerClient::Request& request) {
    json = nlohmann::json{{"schemaVersion", request.schemaVersion},
                          {"operation", request.operation},
                          {"planSHA256", request.planSHA256}};
    PathJSON::put(json, "planPath", request.planPath);
    PathJSON::put(json, "outputPath", request.outputPath);
    if (request.projectOwnership) json["projectOwnership"] = *request.projectOwnership;
}

void to_json(nlohmann::json& json, const Outcome& outcome) {
    json = nlohmann::json{{"schemaVersion", outcome.schemaVersion}, {"status", rawValue(outcome.status)}};
    if (outcome.writtenClipCount) json["writtenClipCount"] = *outcome.writtenClipCount;
    if (outcome.code) json["code"] = *outcome.code;
    if (outcome.privateDiagnostics)
        json["privateDiagnostics"] = {{"text", outcome.privateDiagnostics->text},
                                      {"truncated", outcome.privateDiagnostics->truncated}};
}

Outcome decodeAAFExportOutcome(const nlohmann::json& json) {
    using namespace RecordDecoding;
    const std::string path;
    requireObject(json, path);
    Outcome outcome;
    outcome.schemaVersion = readInt64(member(json, "schemaVersion", path), join(path, "schemaVersion"));
    const std::string statusPath = join(path, "status");
    auto status = caseIn(outcomeStatuses, readString(member(json, "status", path), statusPath));
    if (!status) failCorrupted(statusPath, "unknown status");
    outcome.status = *status;
    if (auto* count = optionalMember(json, "writtenClipCount"))
        outcome.writtenClipCount = readInt64(*count, join(path, "writtenClipCount"));
    if (auto* code = optionalMember(json, "code")) outcome.code = readString(*code, join(path, "code"));
    if (auto* diagnostics = optionalMember(json, "privateDiagnostics")) {
        const std::string at = join(path, "privateDiagnostics");
        requireObject(*diagnostics, at);
        outcome.privateDiagnostics = Outcome::PrivateDiagnostics{
            readString(member(*diagnostics, "text", at), join(at, "text")),
            readBool(member(*diagnostics, "truncated", at), join(at, "truncated"))};
    }
    return outcome;
}

std::optional<fs::path> AAFExportWorkerClient::defaultRuntimeURL() { return bundleTool("tarvello-aaf-writer"); }
std::optional<fs::path> AAFExportWorkerClient::defaultReaderURL() { return bundleTool("tarvello-aaf"); }

AAFWorkerProtocol::Result AAFExportWorkerClient::verifyExport(const fs::path& aafFile, const fs::path& workDirectory,
                                                             double maximumDuration, std::int64_t maximumResultBytes,
                                                             ChildRegistry* registry,
                                                             const std::function<void(const Progress&)>& progress,
                                                             std::stop_token stop,
                                                             std::shared_ptr<Defaults> defaults) const {
    auto reader = readerURL ? readerURL() : std::nullopt;
    if (!reader || !isExecutableFile(*reader)) throw FailureError(ExportFailure::missingRuntime);
    const auto request =
        sandboxedRequest(AAFWorkerProtocol::Request::verifyExportRequest(aafFile.string(), workDirectory.string()));
    std::string bytes = nlohmann::json(request).dump();
    if (!(bytes.size() <= 1048576 && maximumResultBytes >= 1 && maximumResultBytes <= AAFWorkerProtocol::maximumResultBytes &&
          maximumDuration > 0 && std::isfinite(maximumDuration)))
        throw FailureError(ExportFailure::invalidRequest);

    Execution execution;
    execution.tool = *reader;
    execution.request = std::move(bytes);
    execution.workDirectory = workDirectory;
    execution.maximumDuration = maximumDuration;
    execution.maximumResultBytes = maximumResultBytes;
    execution.format = WireFormat::nativeReader;
    execution.registry = registry;
    execution.nativeRequest = request;
    execution.maximumResidentBytes = 2147483648ull;
    execution.progress = progress;
    execution.defaults = std::move(defaults);
    ProcessResult ran = execute(execution, stop);
    if (ran.status != 0) throw FailureError(ExportFailure::protocolFailure);

    AAFWorkerProtocol::Result result;
    try {
        result = AAFWorkerProtocol::parseResult(ran.data);
    } catch (const std::exception&) {
        throw FailureError(ExportFailure::protocolFailure);
    }
    if (result.protocolVersion != AAFWorkerProtocol::version) throw FailureError(ExportFailure::protocolFailure);
    if (!result.embeddedMediaSHA256 || result.embeddedMediaSHA256->empty())
        throw FailureError(ExportFailure::protocolFailure);
    for (const auto& [key, digest] : *result.embeddedMediaSHA256)
        if (!isLowerHexDigest(digest)) throw FailureError(ExportFailure::protocolFailure);
    return result;
}

std::string AAFExportWorkerClient::encodeWriteRequest(const Request& request, double maximumDuration) {
    if (!(maximumDuration > 0 && std::isfinite(maximumDuration)) || !isLowerHexDigest(request.planSHA256))
        throw FailureError(ExportFailure::invalidRequest);
    std::string bytes = nlohmann::json(request).dump();
    if (bytes.size() > 1048576) throw FailureError(ExportFailure::invalidRequest);
    return bytes;
}

Outcome AAFExportWorkerClient::write(const Request& request, const fs::path& workDirectory, double maximumDuration,
                                     ChildRegistry* registry, const std::function<void(const Progress&)>& progress,
                                     std::stop_token stop, std::shared_ptr<Defaults> defaults) const {
    auto writer = runtimeURL ? runtimeURL() : std::nullopt;
    if (!writer || !isExecutableFile(*writer)) throw FailureError(ExportFailure::missingRuntime);
    Execution execution;
    execution.tool = *writer;
    execution.request = encodeWriteRequest(request, maximumDuration);
    execution.workDirectory = workDirectory;
    execution.maximumDuration = maximumDuration;
    execution.maximumResultBytes = 1048576;
    execution.format = WireFormat::writer;
    execution.registry = registry;
    execution.progress = progress;
    execution.defaults = std::move(defaults);
    Outcome outcome = validateOutcome(execute(execution, stop));
    if (outcome.status == Outcome::Status::failed) {
        static const Logger log("AAFExport");
        log.error("AAF writer rejected export: " + *outcome.code);
        throw AAFExportPipeline::Failure::writerRejected(*outcome.code);
    }
    return outcome;
}

Outcome AAFExportWorkerClient::validateOutcome(const ProcessResult& result) {
    Outcome outcome;
    try {
        outcome = decodeAAFExportOutcome(nlohmann::json::parse(result.data));
    } catch (const std::exception&) {
        throw FailureError(ExportFailure::protocolFailure);
    }
    if (outcome.schemaVersion != 1) throw FailureError(ExportFailure::protocolFailure);
    if (outcome.status == Outcome::Status::failed && result.status == 2 && outcome.code && isWriterCode(*outcome.code))
        return outcome;
    if (outcome.status == Outcome::Status::writtenNotVerified && result.status == 0 && outcome.writtenClipCount &&
        *outcome.writtenClipCount > 0)
        return outcome;
    throw FailureError(ExportFailure::protocolFailure);
}

}  // namespace tarvello
