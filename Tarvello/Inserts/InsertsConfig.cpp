#include "Tarvello/Inserts/InsertsConfig.h"

#include <algorithm>
#include <limits>

#include "Platform/Crypto/Base64.h"
#include "Platform/Files/FileOps.h"
#include "Platform/Localization/Localization.h"
#include "Tarvello/Media/Export/RecordDecoding.h"

namespace tarvello {

using namespace RecordDecoding;

AudioEffectSlotConfig AudioEffectSlotConfig::emptySlot() {
    AudioEffectSlotConfig slot;
    slot.id = makeUUIDString();
    return slot;
}

std::vector<AudioEffectSlotConfig> InsertsConfig::defaultSlots() {
    std::vector<AudioEffectSlotConfig> slots;
    for (std::size_t i = 0; i < slotCount; ++i) slots.push_back(AudioEffectSlotConfig::emptySlot());
    return slots;
}

const InsertsConfig& InsertsConfig::defaultChain() {
    static const InsertsConfig chain{false, defaultSlots()};
    return chain;
}

bool InsertsConfig::hasActiveSlots(bool enabled, const std::vector<AudioEffectSlotConfig>& slots) {
    return enabled && std::any_of(slots.begin(), slots.end(), [](const auto& slot) { return slot.isActive(); });
}

std::vector<AudioEffectSlotConfig> InsertsConfig::activeSlots() const {
    std::vector<AudioEffectSlotConfig> active;
    if (!enabled) return active;
    std::copy_if(slots.begin(), slots.end(), std::back_inserter(active), [](const auto& slot) { return slot.isActive(); });
    return active;
}

std::string InsertsConfig::statusText() const {
    const auto count = static_cast<std::int64_t>(activeSlots().size());
    // A chain that is off and holds plug-ins says it is off: "none" would say it is empty.
    const auto held = std::count_if(slots.begin(), slots.end(), [](const auto& slot) { return slot.component.has_value(); });
    if (!enabled && held > 0) return localizedFormat("inserts.status.off", {std::int64_t(held)});
    if (count == 0) return localized("inserts.status.none");
    return localizedFormat("inserts.status.many", {count});
}

nlohmann::ordered_json encodeAudioUnitID(const AudioUnitID& id) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["type"] = id.type;
    out["subType"] = id.subType;
    out["manufacturer"] = id.manufacturer;
    return out;
}

nlohmann::ordered_json encodeAudioEffectSlotConfig(const AudioEffectSlotConfig& slot) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["id"] = slot.id;
    if (slot.component) out["component"] = encodeAudioUnitID(*slot.component);
    out["name"] = slot.name;
    out["manufacturerName"] = slot.manufacturerName;
    out["bypassed"] = slot.bypassed;
    if (slot.stateData) out["stateData"] = base64Encode(*slot.stateData);
    return out;
}

nlohmann::ordered_json encodeInsertsConfig(const InsertsConfig& chain) {
    nlohmann::ordered_json slots = nlohmann::ordered_json::array();
    for (const auto& slot : chain.slots) slots.push_back(encodeAudioEffectSlotConfig(slot));
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["enabled"] = chain.enabled;
    out["slots"] = std::move(slots);
    return out;
}

AudioUnitID decodeAudioUnitID(const nlohmann::json& coded, const std::string& path) {
    requireObject(coded, path);
    auto code = [&](std::string_view key) {
        const std::string at = join(path, key);
        const json& value = member(coded, key, path);
        if (!value.is_number_integer()) failTypeMismatch(at, "a UInt32", value);
        const std::int64_t v = readInt64(value, at);
        if (v < 0 || v > std::numeric_limits<std::uint32_t>::max()) failCorrupted(at, "Number does not fit in UInt32.");
        return static_cast<std::uint32_t>(v);
    };
    return {code("type"), code("subType"), code("manufacturer")};
}

AudioEffectSlotConfig decodeAudioEffectSlotConfig(const nlohmann::json& coded, const std::string& path) {
    requireObject(coded, path);
    AudioEffectSlotConfig slot;
    if (const json* id = optionalMember(coded, "id"))
        slot.id = readUUID(*id, join(path, "id"));
    else
        slot.id = makeUUIDString();
    if (const json* component = optionalMember(coded, "component"))
        slot.component = decodeAudioUnitID(*component, join(path, "component"));
    if (const json* name = optionalMember(coded, "name")) slot.name = readString(*name, join(path, "name"));
    if (const json* maker = optionalMember(coded, "manufacturerName"))
        slot.manufacturerName = readString(*maker, join(path, "manufacturerName"));
    if (const json* bypassed = optionalMember(coded, "bypassed")) slot.bypassed = readBool(*bypassed, join(path, "bypassed"));
    if (const json* state = optionalMember(coded, "stateData")) slot.stateData = readBase64(*state, join(path, "stateData"));
    return slot;
}

InsertsConfig decodeInsertsConfig(const nlohmann::json& coded, const std::string& path) {
    requireObject(coded, path);
    InsertsConfig chain;
    if (const json* enabled = optionalMember(coded, "enabled")) chain.enabled = readBool(*enabled, join(path, "enabled"));
    if (const json* slots = optionalMember(coded, "slots")) {
        const std::string at = join(path, "slots");
        requireArray(*slots, at);
        for (std::size_t i = 0; i < slots->size(); ++i)
            chain.slots.push_back(decodeAudioEffectSlotConfig((*slots)[i], join(at, i)));
    } else {
        chain.slots = InsertsConfig::defaultSlots();
    }
    return chain;
}

}  // namespace tarvello
