#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "Tarvello/Inserts/InsertsConfig.h"

namespace tarvello {

// How far the system trusts an installed plug-in. Stored as the raw text.
enum class AudioUnitValidationStatus {
    notChecked,
    validated,
    failed,
    manuallyEnabled,
    manuallyDisabled,
    incompatibleArchitecture,
    // The bundle names a program file (lv2:binary) that is not there.
    binaryMissing,
};

std::string_view rawValue(AudioUnitValidationStatus status);
// Offered for insertion: notChecked, validated and manuallyEnabled.
bool isAvailable(AudioUnitValidationStatus status);

// One installed effect plug-in as the scanner describes it. Plain value.
struct DiscoveredAudioUnit {
    std::uint32_t componentType = 0;
    std::uint32_t componentSubType = 0;
    std::uint32_t componentManufacturer = 0;
    std::uint32_t version = 0;
    std::string name;
    std::string manufacturerName;
    // The plug-in's LV2 class in its own words ("Compressor"); empty for a
    // plug-in of no particular class.
    std::string typeName;
    AudioUnitValidationStatus validationStatus = AudioUnitValidationStatus::notChecked;
    std::optional<std::string> validationMessage;
    // The plug-in's URI beside its codes: the codes are derived from it, and a
    // probe loads exactly this plug-in. Empty in records of other origins.
    std::string uri;
    // The channels it takes in and gives out (1 or 2); none in records that
    // predate it.
    std::optional<std::uint32_t> channels;
    friend bool operator==(const DiscoveredAudioUnit&, const DiscoveredAudioUnit&) = default;

    AudioUnitID id() const { return {componentType, componentSubType, componentManufacturer}; }
    // Type, subtype and manufacturer as unsigned decimals joined by "-".
    std::string identityKey() const;
    // The word of the plug-in's class (typeName, in the current language where
    // the string tables have it), else "Effect" in the current language.
    std::string displayTypeName() const;
    bool isAvailable() const { return tarvello::isAvailable(validationStatus); }
};

// The JSON form inside the scan cache: "validationMessage" only when present,
// "uri" and "channels" only when known. Decoding throws PlanDecodingError on a missing
// member, a number outside 32 bits or an unknown status.
nlohmann::ordered_json encodeDiscoveredAudioUnit(const DiscoveredAudioUnit& unit);
DiscoveredAudioUnit decodeDiscoveredAudioUnit(const nlohmann::json& coded, const std::string& path = "");

}  // namespace tarvello
