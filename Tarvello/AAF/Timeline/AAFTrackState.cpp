#include "Tarvello/AAF/Timeline/AAFTrackState.h"

#include "Platform/Localization/Localization.h"
#include "Tarvello/AAF/Timeline/AAFCodingSupport.h"

namespace tarvello {
namespace {

constexpr RecordDecoding::RawValues<AAFStemRole, 5> stemRoles{{
    {AAFStemRole::music, "music"},
    {AAFStemRole::sounds, "sounds"},
    {AAFStemRole::voice, "voice"},
    {AAFStemRole::other, "other"},
    {AAFStemRole::unclassified, "unclassified"},
}};

constexpr RecordDecoding::RawValues<AAFChannelRole, 9> channelRoles{{
    {AAFChannelRole::mono, "mono"},
    {AAFChannelRole::left, "left"},
    {AAFChannelRole::right, "right"},
    {AAFChannelRole::center, "center"},
    {AAFChannelRole::lfe, "lfe"},
    {AAFChannelRole::leftSurround, "leftSurround"},
    {AAFChannelRole::rightSurround, "rightSurround"},
    {AAFChannelRole::unknown, "unknown"},
    {AAFChannelRole::monoSurround, "monoSurround"},
}};

}  // namespace

std::string_view rawValue(AAFStemRole role) { return RecordDecoding::rawValueIn(stemRoles, role); }
std::optional<AAFStemRole> aafStemRoleFromRaw(std::string_view raw) { return RecordDecoding::caseIn(stemRoles, raw); }
std::string_view rawValue(AAFChannelRole role) { return RecordDecoding::rawValueIn(channelRoles, role); }

std::string_view displayKey(AAFStemRole role) {
    switch (role) {
    case AAFStemRole::music: return "aaf.stem.music";
    case AAFStemRole::sounds: return "aaf.stem.sounds";
    case AAFStemRole::voice: return "aaf.stem.voice";
    case AAFStemRole::other:
    case AAFStemRole::unclassified: break;
    }
    return "aaf.stem.other";
}

std::string anzeigename(AAFStemRole role) { return localized(displayKey(role)); }

void to_json(nlohmann::json& json, const AAFStemRole& role) { json = rawValue(role); }
void to_json(nlohmann::json& json, const AAFChannelRole& role) { json = rawValue(role); }

void to_json(nlohmann::json& json, const AAFSemanticDecision& decision) {
    nlohmann::json out = nlohmann::json{{"role", decision.role}, {"reason", decision.reason}};
    AAFCoding::putDouble(out, "confidence", decision.confidence);
    json = std::move(out);
}

void to_json(nlohmann::json& json, const AAFTrackState& track) {
    using namespace AAFCoding;
    nlohmann::json out = nlohmann::json{{"id", track.id}, {"index", track.index}, {"muted", track.muted}, {"solo", track.solo}};
    putOptional(out, "name", track.name);
    putDouble(out, "fixedGain", track.fixedGain);
    putOptional(out, "gainAutomation", track.gainAutomation);
    if (track.fixedPan) putDouble(out, "fixedPan", *track.fixedPan);
    putOptional(out, "panAutomation", track.panAutomation);
    putOptional(out, "gainAutomationOwnerDuration", track.gainAutomationOwnerDuration);
    putOptional(out, "panAutomationOwnerDuration", track.panAutomationOwnerDuration);
    json = std::move(out);
}

AAFStemRole decodeAAFStemRole(const nlohmann::json& coded, const std::string& path) {
    return AAFCoding::readEnum(coded, path, stemRoles, "AAFStemRole");
}

AAFChannelRole decodeAAFChannelRole(const nlohmann::json& coded, const std::string& path) {
    return AAFCoding::readEnum(coded, path, channelRoles, "AAFChannelRole");
}

AAFSemanticDecision decodeAAFSemanticDecision(const nlohmann::json& coded, const std::string& path) {
    using namespace AAFCoding;
    RecordDecoding::requireObject(coded, path);
    AAFSemanticDecision decision;
    decision.role = decodeRequired(coded, "role", path, decodeAAFStemRole);
    decision.confidence = decodeRequired(coded, "confidence", path, readDouble);
    decision.reason = decodeRequired(coded, "reason", path, readString);
    return decision;
}

AAFTrackState decodeAAFTrackState(const nlohmann::json& coded, const std::string& path) {
    using namespace AAFCoding;
    RecordDecoding::requireObject(coded, path);
    AAFTrackState track;
    track.id = decodeRequired(coded, "id", path, readString);
    track.index = decodeRequired(coded, "index", path, readInt64);
    track.name = decodeOptional<std::string>(coded, "name", path, readString);
    track.fixedGain = decodeRequired(coded, "fixedGain", path, readDouble);
    track.gainAutomation = decodeOptional<AAFAutomationEnvelope>(coded, "gainAutomation", path, decodeAAFAutomationEnvelope);
    track.fixedPan = decodeOptional<double>(coded, "fixedPan", path, readDouble);
    track.panAutomation = decodeOptional<AAFAutomationEnvelope>(coded, "panAutomation", path, decodeAAFAutomationEnvelope);
    track.muted = decodeRequired(coded, "muted", path, readBool);
    track.solo = decodeRequired(coded, "solo", path, readBool);
    track.gainAutomationOwnerDuration =
        decodeOptional<AAFRational>(coded, "gainAutomationOwnerDuration", path, decodeAAFRational);
    track.panAutomationOwnerDuration =
        decodeOptional<AAFRational>(coded, "panAutomationOwnerDuration", path, decodeAAFRational);
    return track;
}

void from_json(const nlohmann::json& json, AAFStemRole& role) { role = decodeAAFStemRole(json, ""); }

}  // namespace tarvello
