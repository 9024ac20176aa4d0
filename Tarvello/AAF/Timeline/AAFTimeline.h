#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "Tarvello/AAF/Timeline/AAFClipEvent.h"
#include "Tarvello/AAF/Timeline/AAFProgramClock.h"
#include "Tarvello/AAF/Timeline/AAFRational.h"
#include "Tarvello/AAF/Timeline/AAFSourceEssence.h"
#include "Tarvello/AAF/Timeline/AAFTrackState.h"

namespace tarvello {

// What an import could not carry over, as the user is told.
struct AAFImportLossNotice {
    enum class Kind { invalidEditRate, unresolvedClip, unresolvedTrack, ignoredComposition };

    Kind kind = Kind::unresolvedClip;
    std::optional<std::string> subject;  // the lost object's name

    // The kind's text, or with a subject "aaf.loss.named" filled with the
    // subject and then the kind's text.
    std::string localizedDescription() const;

    friend bool operator==(const AAFImportLossNotice&, const AAFImportLossNotice&) = default;
};

// A construct of the source project that the timeline does not reproduce exactly.
struct AAFUnsupportedFeature {
    enum class Severity { informational, renderAffecting };

    std::string id;
    Severity severity = Severity::informational;
    std::string description;
    std::optional<std::string> objectPath;
    std::optional<AAFImportLossNotice> lossNotice;

    friend bool operator==(const AAFUnsupportedFeature&, const AAFUnsupportedFeature&) = default;
};

struct AAFMarker {
    AAFRational start;
    AAFRational duration;
    std::optional<std::string> name;
    std::optional<std::string> comment;
    std::optional<std::vector<std::uint16_t>> color;  // red, green, blue

    friend bool operator==(const AAFMarker&, const AAFMarker&) = default;
};

// One imported composition, all times exact seconds. List order is the
// producer's: validation errors name positions in these lists. A decoded
// timeline has passed AAFRawTimelineValidation.
struct AAFTimeline {
    std::filesystem::path sourceAAF;
    AAFProgramClock clock;
    std::optional<AAFTimecodeAddress> explicitProgramStart;
    std::vector<AAFSourceEssence> essences;
    std::vector<AAFTrackState> tracks;
    std::vector<AAFClipEvent> events;
    std::vector<AAFUnsupportedFeature> unsupportedFeatures;
    std::optional<std::string> compositionName;
    std::optional<std::string> sourceApplication;
    std::optional<AAFRational> compositionLength;
    std::optional<bool> hasNativeTimecode;
    std::optional<std::vector<AAFMarker>> markers;

    // The earliest start of an event that is heard; none when nothing is.
    std::optional<AAFRational> firstAudibleEventStart() const;
    // Mute wins over solo: the event's (first) track must exist and be
    // unmuted, the clip unmuted, and when any track is soloed, its track too.
    bool isEventAudible(const AAFClipEvent& event) const;

    friend bool operator==(const AAFTimeline&, const AAFTimeline&) = default;
};

std::string_view rawValue(AAFImportLossNotice::Kind kind);
std::string_view rawValue(AAFUnsupportedFeature::Severity severity);

void to_json(nlohmann::json& json, const AAFImportLossNotice& notice);
void to_json(nlohmann::json& json, const AAFUnsupportedFeature& feature);
void to_json(nlohmann::json& json, const AAFMarker& marker);
// Absent optionals are left out: a minimal timeline has six keys. Throws
// std::domain_error for a value JSON cannot carry (NaN, infinity, a relative path).
void to_json(nlohmann::json& json, const AAFTimeline& timeline);
nlohmann::json encodeAAFTimeline(const AAFTimeline& timeline);

AAFImportLossNotice decodeAAFImportLossNotice(const nlohmann::json& json, const std::string& codingPath);
AAFUnsupportedFeature decodeAAFUnsupportedFeature(const nlohmann::json& json, const std::string& codingPath);
// Marker rules (colour components, text) are judged by the timeline's validation.
AAFMarker decodeAAFMarker(const nlohmann::json& json, const std::string& codingPath);
// Reads every key and then validates: throws PlanDecodingError for JSON that
// does not read, AAFRawTimelineValidation::Failure for a timeline that breaks
// a rule. Unknown keys are ignored at every level.
AAFTimeline decodeAAFTimeline(const nlohmann::json& json, const std::string& codingPath = "");
// The same, of a document whose events were decoded as it was parsed (and taken out of it):
// they come first, the events left in the document after them.
AAFTimeline decodeAAFTimelineWithEvents(const nlohmann::json& json, const std::string& codingPath,
                                        std::vector<AAFClipEvent>* decodedEvents);
void from_json(const nlohmann::json& json, AAFImportLossNotice& notice);
void from_json(const nlohmann::json& json, AAFTimeline& timeline);

}  // namespace tarvello

TARVELLO_AAF_HASH(tarvello::AAFImportLossNotice, v.kind, v.subject);
TARVELLO_AAF_HASH(tarvello::AAFUnsupportedFeature, v.id, v.severity, v.description, v.objectPath, v.lossNotice);
