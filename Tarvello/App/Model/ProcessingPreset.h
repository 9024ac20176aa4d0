#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "Tarvello/Inserts/InsertsConfig.h"
#include "Tarvello/Inserts/InsertsWorkspace.h"

namespace tarvello {

// A named snapshot of the processing choices with the insert chains. The
// options are kept as their raw strings, so a preset written by a later
// version with an unknown case still loads and round-trips.
struct ProcessingPreset {
    std::string id;  // canonical upper-case UUID
    std::string name;
    std::string video;
    std::string audioFormat;
    std::int64_t bitrate = 0;
    std::string sampleRate;
    std::string loudness;
    std::string customLUFSText;
    std::string customTruePeakText;
    bool customUsesRMS = false;
    std::optional<std::string> bitDepth;
    std::optional<InsertsConfig> inserts;
    std::optional<InsertsWorkspace> insertsWorkspace;
    friend bool operator==(const ProcessingPreset&, const ProcessingPreset&) = default;
};

// The stored form. The chain is written under "inserts" and again under the
// older key "insert"; absent optionals are left out, never null.
nlohmann::ordered_json encodeProcessingPreset(const ProcessingPreset& preset);
// Reads one stored preset; a record without "id" gets a new identity. Any
// missing, null or mistyped required member fails the whole record with
// PlanDecodingError.
ProcessingPreset decodeProcessingPreset(const nlohmann::json& coded, const std::string& path = "");

}  // namespace tarvello
