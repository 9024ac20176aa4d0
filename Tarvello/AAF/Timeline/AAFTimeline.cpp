#include "Tarvello/AAF/Timeline/AAFTimeline.h"

#include <unordered_map>
#include <unordered_set>

#include "Platform/Localization/Localization.h"
#include "Tarvello/AAF/Timeline/AAFCodingSupport.h"
#include "Tarvello/AAF/Timeline/AAFRawTimelineValidation.h"

namespace tarvello {
namespace {

constexpr RecordDecoding::RawValues<AAFImportLossNotice::Kind, 4> lossKinds{{
    {AAFImportLossNotice::Kind::invalidEditRate, "invalidEditRate"},
    {AAFImportLossNotice::Kind::unresolvedClip, "unresolvedClip"},
    {AAFImportLossNotice::Kind::unresolvedTrack, "unresolvedTrack"},
    {AAFImportLossNotice::Kind::ignoredComposition, "ignoredComposition"},
}};

constexpr RecordDecoding::RawValues<AAFUnsupportedFeature::Severity, 2> severities{{
    {AAFUnsupportedFeature::Severity::informational, "informational"},
    {AAFUnsupportedFeature::Severity::renderAffecting, "renderAffecting"},
}};

std::uint16_t readColorComponent(const nlohmann::json& value, const std::string& path) {
    const std::int64_t component = AAFCoding::readInt64(value, path);
    if (component < 0 || component > 65535)
        RecordDecoding::failCorrupted(path, "Number " + std::to_string(component) + " does not fit in UInt16.");
    return static_cast<std::uint16_t>(component);
}

}  // namespace

std::string_view rawValue(AAFImportLossNotice::Kind kind) { return RecordDecoding::rawValueIn(lossKinds, kind); }
std::string_view rawValue(AAFUnsupportedFeature::Severity severity) {
    return RecordDecoding::rawValueIn(severities, severity);
}

std::string AAFImportLossNotice::localizedDescription() const {
    const std::string kindText = localized("aaf.loss." + std::string(rawValue(kind)));
    if (!subject || subject->empty()) return kindText;
    return localizedFormat("aaf.loss.named", {*subject, kindText});
}

bool AAFTimeline::isEventAudible(const AAFClipEvent& event) const {
    const AAFTrackState* track = nullptr;
    bool anySolo = false;
    for (const auto& candidate : tracks) {
        if (!track && candidate.id == event.trackID) track = &candidate;
        anySolo = anySolo || candidate.solo;
    }
    if (!track || track->muted || event.clipMuted) return false;
    return !anySolo || track->solo;
}

std::optional<AAFRational> AAFTimeline::firstAudibleEventStart() const {
    std::unordered_map<std::string_view, const AAFTrackState*> byIdentity;
    bool anySolo = false;
    for (const auto& track : tracks) {
        byIdentity.emplace(track.id, &track);
        anySolo = anySolo || track.solo;
    }
    std::optional<AAFRational> earliest;
    for (const auto& event : events) {
        const auto found = byIdentity.find(event.trackID);
        if (found == byIdentity.end() || found->second->muted || event.clipMuted) continue;
        if (anySolo && !found->second->solo) continue;
        if (!earliest || event.timelineStart < *earliest) earliest = event.timelineStart;
    }
    return earliest;
}

void to_json(nlohmann::json& json, const AAFImportLossNotice& notice) {
    nlohmann::json out = nlohmann::json{{"kind", rawValue(notice.kind)}};
    AAFCoding::putOptional(out, "subject", notice.subject);
    json = std::move(out);
}

void to_json(nlohmann::json& json, const AAFUnsupportedFeature& feature) {
    nlohmann::json out = nlohmann::json{
        {"id", feature.id}, {"severity", rawValue(feature.severity)}, {"description", feature.description}};
    AAFCoding::putOptional(out, "objectPath", feature.objectPath);
    AAFCoding::putOptional(out, "lossNotice", feature.lossNotice);
    json = std::move(out);
}

void to_json(nlohmann::json& json, const AAFMarker& marker) {
    nlohmann::json out = nlohmann::json{{"start", marker.start}, {"duration", marker.duration}};
    AAFCoding::putOptional(out, "name", marker.name);
    AAFCoding::putOptional(out, "comment", marker.comment);
    AAFCoding::putOptional(out, "color", marker.color);
    json = std::move(out);
}

void to_json(nlohmann::json& json, const AAFTimeline& timeline) {
    using namespace AAFCoding;
    nlohmann::json out = nlohmann::json{{"sourceAAF", encodeTimelineURL(timeline.sourceAAF)},
                          {"clock", timeline.clock},
                          {"essences", timeline.essences},
                          {"tracks", timeline.tracks},
                          {"events", timeline.events},
                          {"unsupportedFeatures", timeline.unsupportedFeatures}};
    putOptional(out, "explicitProgramStart", timeline.explicitProgramStart);
    putOptional(out, "compositionName", timeline.compositionName);
    putOptional(out, "sourceApplication", timeline.sourceApplication);
    putOptional(out, "compositionLength", timeline.compositionLength);
    putOptional(out, "hasNativeTimecode", timeline.hasNativeTimecode);
    putOptional(out, "markers", timeline.markers);
    json = std::move(out);
}

nlohmann::json encodeAAFTimeline(const AAFTimeline& timeline) { return timeline; }

AAFImportLossNotice decodeAAFImportLossNotice(const nlohmann::json& coded, const std::string& path) {
    using namespace AAFCoding;
    RecordDecoding::requireObject(coded, path);
    AAFImportLossNotice notice;
    notice.kind = decodeRequired(coded, "kind", path, [](const json& value, const std::string& at) {
        return readEnum(value, at, lossKinds, "AAFImportLossNotice.Kind");
    });
    notice.subject = decodeOptional<std::string>(coded, "subject", path, readString);
    return notice;
}

AAFUnsupportedFeature decodeAAFUnsupportedFeature(const nlohmann::json& coded, const std::string& path) {
    using namespace AAFCoding;
    RecordDecoding::requireObject(coded, path);
    AAFUnsupportedFeature feature;
    feature.id = decodeRequired(coded, "id", path, readString);
    feature.severity = decodeRequired(coded, "severity", path, [](const json& value, const std::string& at) {
        return readEnum(value, at, severities, "AAFUnsupportedFeature.Severity");
    });
    feature.description = decodeRequired(coded, "description", path, readString);
    feature.objectPath = decodeOptional<std::string>(coded, "objectPath", path, readString);
    feature.lossNotice = decodeOptional<AAFImportLossNotice>(coded, "lossNotice", path, decodeAAFImportLossNotice);
    return feature;
}

AAFMarker decodeAAFMarker(const nlohmann::json& coded, const std::string& path) {
    using namespace AAFCoding;
    RecordDecoding::requireObject(coded, path);
    AAFMarker marker;
    marker.start = decodeRequired(coded, "start", path, decodeAAFRational);
    marker.duration = decodeRequired(coded, "duration", path, decodeAAFRational);
    marker.name = decodeOptional<std::string>(coded, "name", path, readString);
    marker.comment = decodeOptional<std::string>(coded, "comment", path, readString);
    marker.color = decodeOptional<std::vector<std::uint16_t>>(
        coded, "color", path,
        [](const json& list, const std::string& at) { return decodeList<std::uint16_t>(list, at, readColorComponent); });
    return marker;
}

AAFTimeline decodeAAFTimeline(const nlohmann::json& coded, const std::string& path) {
    return decodeAAFTimelineWithEvents(coded, path, nullptr);
}

AAFTimeline decodeAAFTimelineWithEvents(const nlohmann::json& coded, const std::string& path,
                                        std::vector<AAFClipEvent>* decodedEvents) {
    using namespace AAFCoding;
    RecordDecoding::requireObject(coded, path);
    AAFTimeline timeline;
    timeline.sourceAAF = decodeRequired(coded, "sourceAAF", path, decodeTimelineURL);
    timeline.clock = decodeRequired(coded, "clock", path, decodeAAFProgramClock);
    timeline.explicitProgramStart =
        decodeOptional<AAFTimecodeAddress>(coded, "explicitProgramStart", path, decodeAAFTimecodeAddress);
    timeline.essences = decodeRequired(coded, "essences", path, [](const json& list, const std::string& at) {
        return decodeList<AAFSourceEssence>(list, at, decodeAAFSourceEssence);
    });
    timeline.tracks = decodeRequired(coded, "tracks", path, [](const json& list, const std::string& at) {
        return decodeList<AAFTrackState>(list, at, decodeAAFTrackState);
    });
    timeline.events = decodeRequired(coded, "events", path, [](const json& list, const std::string& at) {
        return decodeList<AAFClipEvent>(list, at, decodeAAFClipEvent);
    });
    if (decodedEvents) timeline.events.insert(timeline.events.begin(), std::make_move_iterator(decodedEvents->begin()),
                                              std::make_move_iterator(decodedEvents->end()));
    timeline.unsupportedFeatures =
        decodeRequired(coded, "unsupportedFeatures", path, [](const json& list, const std::string& at) {
            return decodeList<AAFUnsupportedFeature>(list, at, decodeAAFUnsupportedFeature);
        });
    timeline.compositionName = decodeOptional<std::string>(coded, "compositionName", path, readString);
    timeline.sourceApplication = decodeOptional<std::string>(coded, "sourceApplication", path, readString);
    timeline.compositionLength = decodeOptional<AAFRational>(coded, "compositionLength", path, decodeAAFRational);
    timeline.hasNativeTimecode = decodeOptional<bool>(coded, "hasNativeTimecode", path, readBool);
    timeline.markers = decodeOptional<std::vector<AAFMarker>>(
        coded, "markers", path,
        [](const json& list, const std::string& at) { return decodeList<AAFMarker>(list, at, decodeAAFMarker); });
    AAFRawTimelineValidation::validate(timeline);
    return timeline;
}

void from_json(const nlohmann::json& json, AAFImportLossNotice& notice) { notice = decodeAAFImportLossNotice(json, ""); }
void from_json(const nlohmann::json& json, AAFTimeline& timeline) { timeline = decodeAAFTimeline(json); }

}  // namespace tarvello
