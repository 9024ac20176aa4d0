#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "Platform/Errors/LocalizedError.h"
#include "Tarvello/AAF/Timeline/AAFTimeline.h"
#include "Tarvello/AAF/Timeline/AAFWorkerProtocol.h"
#include "Tarvello/AAF/Worker/AAFExportWorkerClient.h"

namespace tarvello {

class AAFWorkerClientError : public LocalizedError {
public:
    enum class Case { nonZeroExit, invalidResponse, helperMissing };

    static AAFWorkerClientError nonZeroExit(std::int32_t status, std::string diagnostics);
    static AAFWorkerClientError invalidResponse(std::string text);
    static AAFWorkerClientError helperMissing();

    Case errorCase() const { return case_; }
    std::int32_t status() const { return status_; }
    const std::string& text() const { return text_; }
    // Not localized: for diagnostics.
    std::string detailText() const;

private:
    AAFWorkerClientError(Case errorCase, std::int32_t status, std::string text);
    Case case_;
    std::int32_t status_ = 0;
    std::string text_;
};

// Reads one AAF or OMF project through the bundle's reader tool, sandboxed.
struct AAFWorkerClient {
    std::string helperName;
    std::function<std::optional<std::filesystem::path>(std::string_view)> helperURLProvider;
    double maximumDuration = 600.0;
    double maximumIdleDuration = 120.0;
    std::uint64_t maximumResidentBytes = 2147483648ull;
    std::int64_t maximumResultBytes = AAFWorkerProtocol::maximumResultBytes;
    ChildRegistry* registry = nullptr;  // the shared one when absent
    std::shared_ptr<Defaults> defaults;  // the working-file register's store; the test environment's when absent

    // The tool by the project's extension: "omf" and "omfi" (any case) take the OMF worker.
    static AAFWorkerClient forProject(const std::filesystem::path& project);
    // The bundle's tool of that name, when it is there and executable.
    static std::optional<std::filesystem::path> toolURL(std::string_view name);

    AAFTimeline run(const std::filesystem::path& input, const std::filesystem::path& workDirectory,
                    const std::optional<std::filesystem::path>& mediaDirectory,
                    const std::function<void(const AAFWorkerProtocol::Progress&)>& progress,
                    std::stop_token stop = {}) const;
};

}  // namespace tarvello
