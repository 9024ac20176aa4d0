#pragma once

#include <chrono>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <vector>

#include "Tarvello/DudarEzedu/DudarEzeduProgress.h"

namespace tarvello {

// How the stems of a stack were made; stored with the stack.
struct DudarEzeduProvenance {
    struct ModelReference {
        std::string modelID;
        std::string version;
        std::string architectureFamily;
        std::string weightHash;
        std::string role;
        friend bool operator==(const ModelReference&, const ModelReference&) = default;
    };

    std::string originalAssetID;  // UUID text
    std::string originalSourcePath;
    std::string originalSourceHash;
    std::string dudarEzeduVersion;
    DudarEzeduMode mode = DudarEzeduMode::vocalsAndInstrumental;
    std::vector<ModelReference> models;
    std::vector<std::string> refinementStages;
    bool restorationApplied = false;
    std::vector<std::string> restoredStems;
    std::chrono::system_clock::time_point createdAt;

    friend bool operator==(const DudarEzeduProvenance&, const DudarEzeduProvenance&) = default;
};

// createdAt is coded as seconds since 2001-01-01 00:00 UTC, a JSON number.
void to_json(nlohmann::json& j, const DudarEzeduProvenance& provenance);
// Throws PlanDecodingError; every key is required.
DudarEzeduProvenance decodeProvenance(const nlohmann::json& j, const std::string& path = "");

// Seconds since 2001-01-01 00:00:00 UTC, as the stem records store times.
double dudarEzeduReferenceDateSeconds(std::chrono::system_clock::time_point t);

}  // namespace tarvello
