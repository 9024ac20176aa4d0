#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "Tarvello/AAF/Timeline/AAFClipEvent.h"
#include "Tarvello/AAF/Timeline/AAFTimeline.h"

namespace tarvello {

// The builder of an AAF export plan from a prepared project, and its types.
namespace AAFExportPlanBuilder {

// Why a project cannot be exported as it sounds; the first failed check ends the build.
enum class Code : std::uint8_t {
    mediaUnavailable,
    missingReference,
    negativePosition,
    emptyEvent,
    containerNotEmbeddable,
    temporalRoutingNotQualified,
    channelRepresentationNotQualified,
    trackMuteSoloNotQualified,
    separateProgramMarkerNotQualified,
    automationOwnerNotQualified,
    overlappingFadesNotQualified,
    stereoPanAutomationNotQualified,
    overhangFadeNotQualified,
    categoryChangeInsideFadeNotQualified,
    // Beyond what the AAF readers here read back (AAFExportReadLimits).
    tooManyObjectsNotQualified,
    textTooLongNotQualified,
    curveNotQualified,
};

std::string_view rawValue(Code code);
// Exact and case-sensitive.
std::optional<Code> codeFromRawValue(std::string_view raw);

// The code and, when one clip event is at fault, its id. No message of its
// own: what() is the code's raw value, the user sees the export's error key.
class Failure : public std::runtime_error {
public:
    explicit Failure(Code code, std::optional<std::string> eventID = std::nullopt);
    // With a text of its own (a key and its arguments) that says where the project holds
    // what cannot be exported and what to change there; the code's key stays the family.
    Failure(Code code, std::optional<std::string> eventID, std::string textKey, std::vector<std::string> textArguments);
    Code code() const { return code_; }
    const std::optional<std::string>& eventID() const { return eventID_; }
    const std::string& textKey() const { return textKey_; }
    const std::vector<std::string>& textArguments() const { return textArguments_; }

private:
    Code code_;
    std::optional<std::string> eventID_;
    std::string textKey_;
    std::vector<std::string> textArguments_;
};

// A track as the user finds it in the original project: its number and its name.
std::string trackLabel(const AAFTrackState& track);

// The events of each track, each list in the timeline's order.
std::map<std::string, std::vector<AAFClipEvent>> eventsByTrack(const std::vector<AAFClipEvent>& events);
// Track id → name origin, for the tracks an earlier export of this program
// made: the track still has the exported name and every event on it the origin.
std::unordered_map<std::string, AAFClipEvent::ExportTrackNameOrigin> trackNameOrigins(const AAFTimeline& timeline);

}  // namespace AAFExportPlanBuilder

}  // namespace tarvello
