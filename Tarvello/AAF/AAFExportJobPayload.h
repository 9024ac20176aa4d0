#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Tarvello/AAF/AAFPreparedProjectReference.h"

namespace tarvello {

// The persisted AAF project export of a job. Its coded form is kept whole and
// written back as it was read; the fields the job system needs are read from it
// with their types checked ("schemaVersion", "project", "planID", "planSHA256",
// "sources" required; "executionLimits", "report", "verbliebeneKategorien"
// optional).
class AAFExportJobPayload {
public:
    struct ExecutionLimits {
        double maximumWorkerDuration = 0;  // seconds
        std::int64_t maximumReadbackBytes = 0;
        friend bool operator==(const ExecutionLimits&, const ExecutionLimits&) = default;
    };

    // Throws PlanDecodingError when a member has the wrong type or is missing.
    static AAFExportJobPayload decode(const nlohmann::json& coded, const std::string& path = "");
    const nlohmann::json& encoded() const { return coded_; }

    std::int64_t schemaVersion() const { return schemaVersion_; }
    const AAFPreparedProjectReference& project() const { return project_; }
    const std::string& planID() const { return planID_; }
    const std::vector<std::string>& sourcePaths() const { return sourcePaths_; }
    const std::optional<ExecutionLimits>& executionLimits() const { return executionLimits_; }
    void setExecutionLimits(const std::optional<ExecutionLimits>& limits);

    // Every source, the project's "project.json" and its plan file
    // "export-plan-<planID>.json".
    std::set<std::filesystem::path> inputURLs() const;

    // Field by field; the kept stem categories compare as sets.
    friend bool operator==(const AAFExportJobPayload& a, const AAFExportJobPayload& b);

private:
    AAFExportJobPayload() = default;
    nlohmann::json coded_;
    std::int64_t schemaVersion_ = 0;
    AAFPreparedProjectReference project_;
    std::string planID_;
    std::vector<std::string> sourcePaths_;
    std::optional<ExecutionLimits> executionLimits_;
};

}  // namespace tarvello
