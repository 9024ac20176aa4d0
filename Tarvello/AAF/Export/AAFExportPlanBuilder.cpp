#include "Tarvello/AAF/Export/AAFExportPlanBuilder.h"

#include <array>
#include <utility>

namespace tarvello::AAFExportPlanBuilder {

namespace {

constexpr std::array<std::pair<Code, std::string_view>, 14> codeNames{{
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
}};

}  // namespace

std::string_view rawValue(Code code) {
    for (const auto& [candidate, name] : codeNames)
        if (candidate == code) return name;
    return codeNames.front().second;
}

std::optional<Code> codeFromRawValue(std::string_view raw) {
    for (const auto& [candidate, name] : codeNames)
        if (name == raw) return candidate;
    return std::nullopt;
}

Failure::Failure(Code code, std::optional<std::string> eventID)
    : std::runtime_error(std::string(rawValue(code))), code_(code), eventID_(std::move(eventID)) {}

std::map<std::string, std::vector<AAFClipEvent>> eventsByTrack(const std::vector<AAFClipEvent>& events) {
    std::map<std::string, std::vector<AAFClipEvent>> byTrack;
    for (const auto& event : events) byTrack[event.trackID].push_back(event);
    return byTrack;
}

}  // namespace tarvello::AAFExportPlanBuilder
