#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Platform/Errors/LocalizedError.h"
#include "Tarvello/AAF/AAFPreparedProjectReference.h"
#include "Tarvello/AAF/AAFPreparedProjectStore.h"
#include "Tarvello/AAF/Export/AAFExportDocument.h"
#include "Tarvello/AAF/ExportPlan/AAFExportMediaAccess.h"
#include "Tarvello/AAF/ExportPlan/AAFExportReport.h"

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
        // 600 s plus a second per MiB of media, per clip and per 1000 curve points; as much read-back as an import reads.
        static ExecutionLimits forPlan(const AAFExportDocument& plan);
    };

    class Failure : public LocalizedError {
    public:
        enum class Case { invalidPlan, planTooLarge, sourceContractChanged };
        explicit Failure(Case failureCase);
        Case failureCase() const { return case_; }

    private:
        Case case_;
    };

    static constexpr std::int64_t maximumPlanBytes = 67108864;

    // Checks that plan, project and media describe one export, then writes the
    // plan's canonical bytes exclusively as the project's plan file. Throws
    // Failure, AAFMediaVersion::Failure, the store's errors, FileOperationError.
    static AAFExportJobPayload create(const AAFExportDocument& plan, const AAFExportMediaAccess& access,
                                      const AAFPreparedProjectStore& store,
                                      const std::optional<AAFExportReport>& report);
    // The plan file read back: size, state and digest checked, then the plan's
    // agreement with the project and the sources.
    AAFExportDocument loadPlan(const AAFPreparedProjectStore& store) const;
    // This payload when the plan already uses that media folder (or none);
    // else a new one naming a new plan file with the folder changed.
    AAFExportJobPayload renamingMediaFolder(const std::optional<std::string>& name,
                                            const AAFPreparedProjectStore& store) const;
    AAFExportJobPayload rebindingMediaFolder(const std::optional<std::string>& name,
                                             const AAFPreparedProjectStore& store) const {
        return renamingMediaFolder(name, store);
    }
    std::filesystem::path planURL() const;

    // Throws PlanDecodingError when a member has the wrong type or is missing,
    // or when the coded form nests deeper than stored records may.
    static AAFExportJobPayload decode(const nlohmann::json& coded, const std::string& path = "");
    static AAFExportJobPayload decode(nlohmann::json&& coded, const std::string& path = "");
    const nlohmann::json& encoded() const { return *coded_; }

    std::int64_t schemaVersion() const { return schemaVersion_; }
    const AAFPreparedProjectReference& project() const { return project_; }
    const std::string& planID() const { return planID_; }
    std::string planSHA256() const;
    std::optional<std::set<AAFStemRole>> verbliebeneKategorien() const;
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
    // Shared between copies: a copy of a large report costs nothing.
    std::shared_ptr<const nlohmann::json> coded_ = std::make_shared<const nlohmann::json>();
    std::int64_t schemaVersion_ = 0;
    AAFPreparedProjectReference project_;
    std::string planID_;
    std::vector<std::string> sourcePaths_;
    std::optional<ExecutionLimits> executionLimits_;
};

}  // namespace tarvello
