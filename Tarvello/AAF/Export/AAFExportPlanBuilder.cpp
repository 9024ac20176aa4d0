/*
 * Holds the text forms of the refusal codes, the exception that carries a code, and helpers that
 * group a timeline's events by track. One table serves both directions, so the what() of a Failure
 * can be turned back into its Code. The name origins build on the grouping and are given only for
 * tracks whose events all agree.
 */
#include "Tarvello/AAF/Export/AAFExportPlanBuilder.h"

#include <algorithm>
#include <utility>

#include "Platform/Coding/RecordDecoding.h"

namespace tarvello::AAFExportPlanBuilder {

namespace {

// The count is part of the type: a new Code needs an entry here and a larger number.
constexpr RecordDecoding::RawValues<Code, 17> codeNames{{
    {Code::mediaUnavailable, "mediaUnavailable"},
    {Code::missingReference, "missingReference"},
    {Code::negativePosition, "negativePosition"},
    {Code::emptyEvent, "emptyEvent"},
    {Code::containerNotEmbeddable, "containerNotEmbeddable"},
    {Code::temporalRoutingNotQualified, "temporalRoutingNotQualified"},
    {Code::channelRepresentationNotQualified, "channelRepresentationNotQualified"},
    {Code::trackMuteSoloNotQualified, "trackMuteSoloNotQualified"},
    {Code::separateProgramMarkerNotQualified, "separateProgramMarkerNotQualified"},
    {Code::automationOwnerNotQualified, "automationOwnerNotQualified"},
    {Code::overlappingFadesNotQualified, "overlappingFadesNotQualified"},
    {Code::stereoPanAutomationNotQualified, "stereoPanAutomationNotQualified"},
    {Code::overhangFadeNotQualified, "overhangFadeNotQualified"},
    {Code::categoryChangeInsideFadeNotQualified, "categoryChangeInsideFadeNotQualified"},
    {Code::tooManyObjectsNotQualified, "tooManyObjectsNotQualified"},
    {Code::textTooLongNotQualified, "textTooLongNotQualified"},
    {Code::curveNotQualified, "curveNotQualified"},
}};

}  // namespace

std::string_view rawValue(Code code) { return RecordDecoding::rawValueIn(codeNames, code); }

std::optional<Code> codeFromRawValue(std::string_view raw) { return RecordDecoding::caseIn(codeNames, raw); }

Failure::Failure(Code code, std::optional<std::string> eventID)
    : std::runtime_error(std::string(rawValue(code))), code_(code), eventID_(std::move(eventID)) {}

Failure::Failure(Code code, std::optional<std::string> eventID, std::string textKey, std::vector<std::string> textArguments)
    : std::runtime_error(std::string(rawValue(code))), code_(code), eventID_(std::move(eventID)),
      textKey_(std::move(textKey)), textArguments_(std::move(textArguments)) {}

std::string trackLabel(const AAFTrackState& track) {
    // Index 3 with the name Dialog gives 3 “Dialog”; a missing or empty name leaves the bare
    // number.
    return std::to_string(track.index) + (track.name && !track.name->empty() ? " \u201C" + *track.name + "\u201D" : "");
}

std::map<std::string, std::vector<AAFClipEvent>> eventsByTrack(const std::vector<AAFClipEvent>& events) {
    // Events are copied, so the lists do not depend on the timeline's lifetime. A track without
    // events has no key.
    std::map<std::string, std::vector<AAFClipEvent>> byTrack;
    for (const auto& event : events) byTrack[event.trackID].push_back(event);
    return byTrack;
}

std::unordered_map<std::string, AAFClipEvent::ExportTrackNameOrigin> trackNameOrigins(const AAFTimeline& timeline) {
    std::unordered_map<std::string, AAFClipEvent::ExportTrackNameOrigin> origins;
    const auto byTrack = eventsByTrack(timeline.events);
    for (const AAFTrackState& track : timeline.tracks) {
        const auto events = byTrack.find(track.id);
        if (events == byTrack.end() || events->second.empty()) continue;
        const auto& origin = events->second.front().exportTrackNameOrigin;
        // A track renamed since the export no longer matches the exported name and is left out, as
        // is an origin of another schema version.
        if (!origin || origin->schemaVersion != 1 || track.name != origin->exportedName) continue;
        // An event without an origin compares unequal to the first one's, so a single such event
        // drops the whole track.
        if (std::all_of(events->second.begin(), events->second.end(),
                        [&](const AAFClipEvent& e) { return e.exportTrackNameOrigin == origin; }))
            origins.emplace(track.id, *origin);
    }
    return origins;
}

}  // namespace tarvello::AAFExportPlanBuilder
