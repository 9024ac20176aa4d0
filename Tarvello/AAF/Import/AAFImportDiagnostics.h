#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace tarvello {

// What one import found and did, kept with the prepared project and written
// to the log as report lines.
struct AAFImportDiagnostics {
    std::optional<std::string> sourceApplication;
    std::optional<std::string> compositionName;
    std::string editRate;
    std::string timecodeStart;
    std::string bounceStart;
    std::string bounceStartReason;
    std::int64_t trackCount = 0;
    std::int64_t eventCount = 0;
    std::int64_t audibleEventCount = 0;
    std::int64_t essenceCount = 0;
    std::int64_t embeddedEssenceCount = 0;
    std::int64_t externalEssenceCount = 0;
    std::map<std::string, std::int64_t> sampleRateDistribution;
    std::int64_t clipGainCount = 0;
    std::int64_t clipAutomationCount = 0;
    std::int64_t trackGainAutomationCount = 0;
    std::int64_t panAutomationCount = 0;
    std::int64_t fadeCount = 0;
    std::int64_t crossfadeCount = 0;
    std::int64_t soloCount = 0;
    std::int64_t muteCount = 0;
    std::map<std::string, std::int64_t> referenceSemanticCounts;
    std::map<std::string, std::int64_t> semanticCounts;
    std::int64_t temporallyClassifiedEventCount = 0;
    std::map<std::string, std::int64_t> confidenceBuckets;
    std::int64_t stereoPairCount = 0;
    std::int64_t stereoHardPannedCount = 0;
    std::int64_t stereoUndeterminedCount = 0;
    std::int64_t stereoRoleConflictCount = 0;
    std::int64_t unsupportedRenderAffectingCount = 0;
    std::int64_t contentLossCount = 0;
    std::vector<std::string> contentLossDescriptions;
    std::int64_t sourceOverhangCount = 0;
    std::int64_t cleanupDuplicateCount = 0;
    std::int64_t cleanupSilentCount = 0;
    std::int64_t cleanupMixdownCount = 0;
    std::vector<std::string> cleanupDescriptions;
    std::int64_t ambiguousEventCount = 0;
    std::vector<std::string> ambiguousSources;
    std::int64_t renderTargetSampleRate = 0;
    std::string renderTargetReason;
    std::int64_t outputFrames = 0;
    float integrityMaxError = 0;
    double integrityRMSError = 0;
    std::vector<std::string> notes;

    // The lines the log shows of the record, in their fixed order.
    std::vector<std::string> reportLines() const;

    friend bool operator==(const AAFImportDiagnostics&, const AAFImportDiagnostics&) = default;
};

// Every field name is a key; the two optional texts are left out when absent
// and may be missing when read, every other key is required.
void to_json(nlohmann::json& json, const AAFImportDiagnostics& diagnostics);
AAFImportDiagnostics decodeAAFImportDiagnostics(const nlohmann::json& json, const std::string& codingPath);

}  // namespace tarvello
