/*
 * Builds a scanned effect unit from a name, a maker and a subtype. Component type, manufacturer
 * code and type name are the same in each unit, so identities made here differ by subtype alone;
 * the status defaults to validated and the message to none.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "Tarvello/Inserts/DiscoveredAudioUnit.h"

namespace tarvello::testing {

// A scanned effect unit as the picker and the manager list it.
inline DiscoveredAudioUnit discoveredUnit(const std::string& name, const std::string& maker, std::uint32_t sub,
                                          AudioUnitValidationStatus status = AudioUnitValidationStatus::validated,
                                          std::optional<std::string> message = std::nullopt) {
    DiscoveredAudioUnit found;
    found.componentType = 0x61756678;  // 'aufx'
    found.componentSubType = sub;
    found.componentManufacturer = 0x54657374;
    found.name = name;
    found.manufacturerName = maker;
    found.typeName = "Effect";
    found.validationStatus = status;
    found.validationMessage = std::move(message);
    return found;
}

}  // namespace tarvello::testing
