#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace tarvello {

// The identity of an effect plug-in: type, subtype and manufacturer as
// four-character codes (first character in the most significant byte).
struct AudioUnitID {
    std::uint32_t type = 0;
    std::uint32_t subType = 0;
    std::uint32_t manufacturer = 0;
    friend bool operator==(const AudioUnitID&, const AudioUnitID&) = default;
};

// One slot of an insert chain; an empty slot has no component.
struct AudioEffectSlotConfig {
    std::string id;  // canonical upper-case UUID
    std::optional<AudioUnitID> component;
    std::string name;
    std::string manufacturerName;
    bool bypassed = false;
    std::optional<std::vector<std::uint8_t>> stateData;
    friend bool operator==(const AudioEffectSlotConfig&, const AudioEffectSlotConfig&) = default;

    // A new id, no unit, empty texts, not bypassed, no state.
    static AudioEffectSlotConfig emptySlot();
    // Has a unit and is not bypassed.
    bool isActive() const { return component.has_value() && !bypassed; }
};

// An insert chain: a master switch and its slots in signal order. Equality is
// never taken on normalized copies: five slots differ from the same five padded.
struct InsertsConfig {
    static constexpr std::size_t slotCount = 6;

    bool enabled = false;
    std::vector<AudioEffectSlotConfig> slots;
    friend bool operator==(const InsertsConfig&, const InsertsConfig&) = default;

    // Six fresh empty slots, new ids on every call.
    static std::vector<AudioEffectSlotConfig> defaultSlots();
    // The process-wide default: disabled, six empty slots whose ids stay the
    // same for the life of the process.
    static const InsertsConfig& defaultChain();
    // Enabled and at least one active slot; stops at the first.
    static bool hasActiveSlots(bool enabled, const std::vector<AudioEffectSlotConfig>& slots);
    bool hasActiveSlots() const { return hasActiveSlots(enabled, slots); }
    // The active slots in chain order; none when disabled.
    std::vector<AudioEffectSlotConfig> activeSlots() const;
    // How many units take effect, as the status line words it.
    std::string statusText() const;
};

// The coded form shared by every stored chain. A slot writes "id", "name",
// "manufacturerName" and "bypassed" always, "component" and "stateData" only
// when present (never null). Reading is tolerant in slots and chains (absent or
// null keys take defaults: a new id, empty texts, not bypassed; a chain without
// "slots" gets six fresh ones) and strict in identities; a key of the wrong kind
// fails the whole value with PlanDecodingError.
nlohmann::ordered_json encodeAudioUnitID(const AudioUnitID& id);
nlohmann::ordered_json encodeAudioEffectSlotConfig(const AudioEffectSlotConfig& slot);
nlohmann::ordered_json encodeInsertsConfig(const InsertsConfig& chain);
AudioUnitID decodeAudioUnitID(const nlohmann::json& coded, const std::string& path = "");
AudioEffectSlotConfig decodeAudioEffectSlotConfig(const nlohmann::json& coded, const std::string& path = "");
InsertsConfig decodeInsertsConfig(const nlohmann::json& coded, const std::string& path = "");

}  // namespace tarvello
