#include "Tarvello/AAF/Worker/AAFWorkerClient.h"

#include <cmath>
#include <system_error>

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "Platform/Bundle/Bundle.h"
#include "Platform/Errors/Cancellation.h"
#include "Platform/Text/AsciiCase.h"

namespace tarvello {

namespace {

std::string_view parserKey(AAFWorkerClientError::Case errorCase) {
    return errorCase == AAFWorkerClientError::Case::helperMissing ? "aaf.error.parserMissing" : "aaf.error.parserFailed";
}

}  // namespace

AAFWorkerClientError::AAFWorkerClientError(Case errorCase, std::int32_t status, std::string text)
    : LocalizedError(std::string(parserKey(errorCase))), case_(errorCase), status_(status), text_(std::move(text)) {}

AAFWorkerClientError AAFWorkerClientError::nonZeroExit(std::int32_t status, std::string diagnostics) {
    return AAFWorkerClientError(Case::nonZeroExit, status, std::move(diagnostics));
}
AAFWorkerClientError AAFWorkerClientError::invalidResponse(std::string text) {
    return AAFWorkerClientError(Case::invalidResponse, 0, std::move(text));
}
AAFWorkerClientError AAFWorkerClientError::helperMissing() { return AAFWorkerClientError(Case::helperMissing, 0, {}); }

std::string AAFWorkerClientError::detailText() const {
    switch (case_) {
        case Case::nonZeroExit: return "helper exited with " + std::to_string(status_) + ": " + text_;
        case Case::invalidResponse: return "helper returned an invalid response: " + text_;
        case Case::helperMissing: return "bundled AAF helper missing";
    }
    return {};
}

AAFWorkerClient AAFWorkerClient::forProject(const std::filesystem::path& project) {
    const std::string extension = ascii::lowercased(project.extension().string());
    AAFWorkerClient client;
    client.helperName = extension == ".omf" || extension == ".omfi" ? "tarvello-omf" : "tarvello-aaf";
    client.helperURLProvider = toolURL;
    return client;
}

std::optional<std::filesystem::path> AAFWorkerClient::toolURL(std::string_view name) {
    auto path = Bundle::toolPath(name);
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec) || ::access(path.c_str(), X_OK) != 0) return std::nullopt;
    return path;
}

AAFTimeline AAFWorkerClient::run(const std::filesystem::path& input, const std::filesystem::path& workDirectory,
                                 const std::optional<std::filesystem::path>& mediaDirectory,
                                 const std::function<void(const AAFWorkerProtocol::Progress&)>& progress,
                                 std::stop_token stop) const {
    auto tool = helperURLProvider ? helperURLProvider(helperName) : std::nullopt;
    if (!tool) throw AAFWorkerClientError::helperMissing();
    const auto request = AAFExportWorkerClient::sandboxedRequest(AAFWorkerProtocol::Request::importRequest(
        input.string(), workDirectory.string(),
        mediaDirectory ? std::optional<std::string>(mediaDirectory->string()) : std::nullopt));
    using Failure = AAFExportWorkerClient::Failure;
    try {
        if (!(maximumIdleDuration > 0 && std::isfinite(maximumIdleDuration) && maximumResidentBytes != 0))
            throw AAFExportWorkerClient::FailureError(Failure::invalidRequest);
        // The caller's work folder, never made here: one removed by a cancellation
        // while this run started would come back without the record that lets it go.
        if (!std::filesystem::is_directory(workDirectory)) throw AAFExportWorkerClient::FailureError(Failure::ioFailure);
        nlohmann::json coded = request;
        std::string bytes = coded.dump();
        if (!(bytes.size() <= 1048576 && maximumResultBytes >= 1 && maximumResultBytes <= AAFWorkerProtocol::maximumResultBytes &&
              maximumDuration > 0 && std::isfinite(maximumDuration)))
            throw AAFExportWorkerClient::FailureError(Failure::invalidRequest);

        AAFExportWorkerClient::Execution execution;
        execution.tool = *tool;
        execution.request = std::move(bytes);
        execution.workDirectory = workDirectory;
        execution.maximumDuration = maximumDuration;
        execution.maximumResultBytes = maximumResultBytes;
        execution.format = AAFExportWorkerClient::WireFormat::nativeImport;
        execution.registry = registry;
        execution.nativeRequest = request;
        execution.maximumIdleDuration = maximumIdleDuration;
        execution.maximumResidentBytes = maximumResidentBytes;
        execution.defaults = defaults;
        execution.progress = [&](const AAFExportWorkerClient::Progress& event) {
            if (event.native && progress) progress(*event.native);
        };
        auto outcome = AAFExportWorkerClient::execute(execution, stop);
        if (outcome.status != 0) throw AAFWorkerClientError::nonZeroExit(outcome.status, outcome.diagnostics);
        AAFWorkerProtocol::Result result;
        try {
            result = AAFWorkerProtocol::parseResult(outcome.data);
        } catch (const std::exception& error) {
            throw AAFWorkerClientError::invalidResponse(error.what());
        }
        if (result.protocolVersion != 1) throw AAFWorkerClientError::invalidResponse("protocolFailure");
        return std::move(result.timeline);
    } catch (const CancellationError&) {
        throw;
    } catch (const AAFWorkerClientError&) {
        throw;
    } catch (const std::exception& error) {
        throw AAFWorkerClientError::invalidResponse(error.what());
    }
}

}  // namespace tarvello
