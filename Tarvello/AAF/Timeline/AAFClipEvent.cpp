/*
 * Writes clip events and their nested records as JSON objects and reads them back member by
 * member. Required members are written every time and demanded on reading, while optional ones are
 * left out when empty and come back as absent. Automation, fades, roles and decisions go through
 * the converters of their own types. A member added to the event needs a line in both the writer
 * and the decoder, under the same key, or it is lost on a round trip.
 */
#include "Tarvello/AAF/Timeline/AAFClipEvent.h"

#include "Tarvello/AAF/Timeline/AAFCodingSupport.h"

namespace tarvello {

void to_json(nlohmann::json& json, const AAFClipEvent::NativeChannelGroup& group) {
    json = nlohmann::json{{"id", group.id}, {"index", group.index}, {"count", group.count}};
}

void to_json(nlohmann::json& json, const AAFClipEvent::ExportTrackNameOrigin& origin) {
    json = nlohmann::json{{"schemaVersion", origin.schemaVersion},
                          {"originalName", origin.originalName},
                          {"exportedName", origin.exportedName},
                          {"role", origin.role}};
}

// The object is built aside and moved into `json` last, so a gain or pan that cannot be encoded
// throws and leaves the caller's value as it was. The end of the event is not stored: it follows
// from timelineStart and duration, as 10 and 5/2 give 25/2.
void to_json(nlohmann::json& json, const AAFClipEvent& event) {
    using namespace AAFCoding;
    nlohmann::json out = nlohmann::json{{"id", event.id},
                          {"trackID", event.trackID},
                          {"essenceID", event.essenceID},
                          {"timelineStart", event.timelineStart},
                          {"duration", event.duration},
                          {"sourceStartSample", event.sourceStartSample},
                          {"channelRole", event.channelRole},
                          {"clipMuted", event.clipMuted}};
    putOptional(out, "clipName", event.clipName);
    putOptional(out, "sourceChannel", event.sourceChannel);
    // Goes through putDouble and not the list above, because a NaN there would silently become
    // null, which the decoder refuses for this required member.
    putDouble(out, "fixedClipGain", event.fixedClipGain);
    putOptional(out, "clipGainAutomation", event.clipGainAutomation);
    putOptional(out, "fadeIn", event.fadeIn);
    putOptional(out, "fadeOut", event.fadeOut);
    // Unlike the other optional members this one is a plain double, so it needs both checks:
    // absent writes nothing, and a value that is not finite throws.
    if (event.fixedClipPan) putDouble(out, "fixedClipPan", *event.fixedClipPan);
    putOptional(out, "clipPanAutomation", event.clipPanAutomation);
    // An event built in code holds false here, not nothing, so the key is written for it too.
    putOptional(out, "channelRoleFromTrackPan", event.channelRoleFromTrackPan);
    putOptional(out, "nativeChannelGroup", event.nativeChannelGroup);
    putOptional(out, "semanticDecision", event.semanticDecision);
    putOptional(out, "exportSourceEventIDs", event.exportSourceEventIDs);
    putOptional(out, "exportTrackNameOrigin", event.exportTrackNameOrigin);
    json = std::move(out);
}

// Index and count are read independently; an index beyond the count is not refused here.
AAFClipEvent::NativeChannelGroup decodeNativeChannelGroup(const nlohmann::json& coded, const std::string& path) {
    using namespace AAFCoding;
    RecordDecoding::requireObject(coded, path);
    AAFClipEvent::NativeChannelGroup group;
    group.id = decodeRequired(coded, "id", path, readString);
    group.index = decodeRequired(coded, "index", path, readInt64);
    group.count = decodeRequired(coded, "count", path, readInt64);
    return group;
}

AAFClipEvent::ExportTrackNameOrigin decodeExportTrackNameOrigin(const nlohmann::json& coded, const std::string& path) {
    using namespace AAFCoding;
    RecordDecoding::requireObject(coded, path);
    AAFClipEvent::ExportTrackNameOrigin origin;
    // The version is kept as read and is not compared with a known one, so the members below are
    // demanded whatever it says.
    origin.schemaVersion = decodeRequired(coded, "schemaVersion", path, readInt64);
    origin.originalName = decodeRequired(coded, "originalName", path, readString);
    origin.exportedName = decodeRequired(coded, "exportedName", path, readString);
    origin.role = decodeRequired(coded, "role", path, decodeAAFStemRole);
    return origin;
}

// Members are read in the order below and the first one that fails ends the decoding, so it alone
// is reported, with its path. No partly filled event reaches the caller.
AAFClipEvent decodeAAFClipEvent(const nlohmann::json& coded, const std::string& path) {
    using namespace AAFCoding;
    RecordDecoding::requireObject(coded, path);
    AAFClipEvent event;
    event.id = decodeRequired(coded, "id", path, readString);
    event.trackID = decodeRequired(coded, "trackID", path, readString);
    event.essenceID = decodeRequired(coded, "essenceID", path, readString);
    // A missing or null name stays absent, which differs from an empty name when events are
    // compared.
    event.clipName = decodeOptional<std::string>(coded, "clipName", path, readString);
    event.timelineStart = decodeRequired(coded, "timelineStart", path, decodeAAFRational);
    event.duration = decodeRequired(coded, "duration", path, decodeAAFRational);
    event.sourceStartSample = decodeRequired(coded, "sourceStartSample", path, readInt64);
    event.sourceChannel = decodeOptional<std::int64_t>(coded, "sourceChannel", path, readInt64);
    event.channelRole = decodeRequired(coded, "channelRole", path, decodeAAFChannelRole);
    event.fixedClipGain = decodeRequired(coded, "fixedClipGain", path, readDouble);
    event.clipGainAutomation =
        decodeOptional<AAFAutomationEnvelope>(coded, "clipGainAutomation", path, decodeAAFAutomationEnvelope);
    event.clipMuted = decodeRequired(coded, "clipMuted", path, readBool);
    event.fadeIn = decodeOptional<AAFFade>(coded, "fadeIn", path, decodeAAFFade);
    event.fadeOut = decodeOptional<AAFFade>(coded, "fadeOut", path, decodeAAFFade);
    event.fixedClipPan = decodeOptional<double>(coded, "fixedClipPan", path, readDouble);
    event.clipPanAutomation =
        decodeOptional<AAFAutomationEnvelope>(coded, "clipPanAutomation", path, decodeAAFAutomationEnvelope);
    // This assignment is needed even when the key is missing: it replaces the member's default of
    // false with absent, keeping "not said" apart from "no".
    event.channelRoleFromTrackPan = decodeOptional<bool>(coded, "channelRoleFromTrackPan", path, readBool);
    event.nativeChannelGroup =
        decodeOptional<AAFClipEvent::NativeChannelGroup>(coded, "nativeChannelGroup", path, decodeNativeChannelGroup);
    event.semanticDecision =
        decodeOptional<AAFSemanticDecision>(coded, "semanticDecision", path, decodeAAFSemanticDecision);
    // A missing list is absent, while an empty list stays a list without elements. A bad element
    // is reported with its index in the path.
    event.exportSourceEventIDs = decodeOptional<std::vector<std::string>>(
        coded, "exportSourceEventIDs", path,
        [](const json& list, const std::string& at) { return decodeList<std::string>(list, at, readString); });
    event.exportTrackNameOrigin = decodeOptional<AAFClipEvent::ExportTrackNameOrigin>(
        coded, "exportTrackNameOrigin", path, decodeExportTrackNameOrigin);
    return event;
}

}  // namespace tarvello
