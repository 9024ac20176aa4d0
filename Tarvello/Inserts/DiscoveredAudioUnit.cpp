/*
 * Converts plug-in records to and from the JSON of the scan cache and derives their identity and
 * display texts. Encoding and decoding share one status table and the same member names, so a
 * change to either side has to be made on both. Optional members are left out when unset and keep
 * their defaults when absent on reading, while a missing required member or a value out of range
 * ends the decoding with an error that carries its path.
 */
#include "Tarvello/Inserts/DiscoveredAudioUnit.h"

#include <limits>

#include "Platform/Coding/RecordDecoding.h"
#include "Platform/Localization/Localization.h"

namespace tarvello {
namespace {

using Status = AudioUnitValidationStatus;
// Used in both directions, for writing a status and for recognising a stored one. Changing a text
// here makes records stored with the old text fail to decode.
constexpr RecordDecoding::RawValues<Status, 7> statusNames = {{
    {Status::notChecked, "notChecked"},
    {Status::validated, "validated"},
    {Status::failed, "failed"},
    {Status::manuallyEnabled, "manuallyEnabled"},
    {Status::manuallyDisabled, "manuallyDisabled"},
    {Status::incompatibleArchitecture, "incompatibleArchitecture"},
    {Status::binaryMissing, "binaryMissing"},
}};

std::uint32_t readCode(const nlohmann::json& object, std::string_view key, const std::string& path) {
    const std::string at = RecordDecoding::join(path, key);
    // Read at 64 bits first, so that a number such as 4294967296 is reported with its path and not
    // cut down to 0 by the cast.
    const std::uint64_t value = RecordDecoding::readUInt64(RecordDecoding::member(object, key, path), at);
    if (value > std::numeric_limits<std::uint32_t>::max())
        RecordDecoding::failCorrupted(at, "Number does not fit in UInt32.");
    return std::uint32_t(value);
}

}  // namespace

std::string_view rawValue(AudioUnitValidationStatus status) { return RecordDecoding::rawValueIn(statusNames, status); }

bool isAvailable(AudioUnitValidationStatus status) {
    return status == Status::notChecked || status == Status::validated || status == Status::manuallyEnabled;
}

std::string DiscoveredAudioUnit::identityKey() const {
    // The separators keep different codes apart: 1, 23, 4 gives "1-23-4" and 12, 3, 4 gives
    // "12-3-4", which would both be "1234" without them.
    return std::to_string(componentType) + "-" + std::to_string(componentSubType) + "-" +
           std::to_string(componentManufacturer);
}

std::string DiscoveredAudioUnit::displayTypeName() const {
    // Caches of earlier versions hold the other platform's type words.
    if (typeName.empty() || typeName == "Effect" || typeName == "Music Effect") return localized("inserts.unitType.effect");
    std::string key = "inserts.unitType.lv2.";
    // Spaces are dropped to form the key, so the class "Low Pass" is looked up as
    // "inserts.unitType.lv2.LowPass".
    for (const char c : typeName)
        if (c != ' ') key += c;
    std::string text = localized(key);
    // Getting the key itself back is taken to mean that there is no translation, and the plug-in's
    // own class word is shown instead.
    return text == key ? typeName : text;
}

nlohmann::ordered_json encodeDiscoveredAudioUnit(const DiscoveredAudioUnit& unit) {
    // The ordered JSON type keeps members in the order they are added here, so the optional ones
    // below come last.
    nlohmann::ordered_json coded = {
        {"componentType", unit.componentType},
        {"componentSubType", unit.componentSubType},
        {"componentManufacturer", unit.componentManufacturer},
        {"version", unit.version},
        {"name", unit.name},
        {"manufacturerName", unit.manufacturerName},
        {"typeName", unit.typeName},
        {"validationStatus", rawValue(unit.validationStatus)},
    };
    if (unit.validationMessage) coded["validationMessage"] = *unit.validationMessage;
    if (!unit.uri.empty()) coded["uri"] = unit.uri;
    if (unit.channels) coded["channels"] = *unit.channels;
    return coded;
}

DiscoveredAudioUnit decodeDiscoveredAudioUnit(const nlohmann::json& coded, const std::string& path) {
    using namespace RecordDecoding;
    requireObject(coded, path);
    DiscoveredAudioUnit unit;
    unit.componentType = readCode(coded, "componentType", path);
    unit.componentSubType = readCode(coded, "componentSubType", path);
    unit.componentManufacturer = readCode(coded, "componentManufacturer", path);
    unit.version = readCode(coded, "version", path);
    unit.name = readString(member(coded, "name", path), join(path, "name"));
    unit.manufacturerName = readString(member(coded, "manufacturerName", path), join(path, "manufacturerName"));
    unit.typeName = readString(member(coded, "typeName", path), join(path, "typeName"));
    const std::string statusPath = join(path, "validationStatus");
    const std::string status = readString(member(coded, "validationStatus", path), statusPath);
    const auto known = caseIn(statusNames, status);
    // An unknown status is an error and not read as notChecked, which would make the plug-in
    // available. The dereference below relies on this call not returning.
    if (!known) failCorrupted(statusPath, "Cannot initialize AudioUnitValidationStatus from invalid String value " + status);
    unit.validationStatus = *known;
    if (const auto* message = optionalMember(coded, "validationMessage"))
        unit.validationMessage = readString(*message, join(path, "validationMessage"));
    if (const auto* uri = optionalMember(coded, "uri")) unit.uri = readString(*uri, join(path, "uri"));
    // Only presence is tested here; readCode then looks the member up again and applies the 32-bit
    // check.
    if (optionalMember(coded, "channels")) unit.channels = readCode(coded, "channels", path);
    return unit;
}

}  // namespace tarvello
