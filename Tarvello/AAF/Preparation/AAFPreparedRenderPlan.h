#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "Tarvello/AAF/Preparation/AAFCleanupDecision.h"
#include "Tarvello/AAF/Render/AAFRenderPlan.h"
#include "Tarvello/AAF/Timeline/AAFTimeline.h"

namespace tarvello {

// One stretch of a clip event in one stem category, from `start` seconds
// after the event's own start.
struct AAFCategorySegment {
    AAFRational start;
    AAFSemanticDecision decision;

    friend bool operator==(const AAFCategorySegment&, const AAFCategorySegment&) = default;
};

void to_json(nlohmann::json& json, const AAFCategorySegment& segment);
AAFCategorySegment decodeAAFCategorySegment(const nlohmann::json& json, const std::string& codingPath);

// Everything a stem render needs, with the timeline it was made from. A
// decoded plan has passed validateStored().
struct AAFPreparedRenderPlan {
    // From `frame` (counted from the event's first frame) on, the event belongs to `role`.
    struct CategoryBoundary {
        std::int64_t frame = 0;
        AAFStemRole role = AAFStemRole::other;
        friend bool operator==(const CategoryBoundary&, const CategoryBoundary&) = default;
    };

    struct Event {
        std::string eventID;
        AAFStemRole role = AAFStemRole::other;
        std::int64_t startFrame = 0;
        std::int64_t frameCount = 0;
        std::vector<CategoryBoundary> categorySegments;
        std::int64_t safetyFadeInFrames = 0;
        std::int64_t safetyFadeOutFrames = 0;
        std::int64_t crossfadeInFrames = 0;
        std::int64_t crossfadeOutFrames = 0;
        std::optional<double> panOverride;
        friend bool operator==(const Event&, const Event&) = default;
    };

    struct StereoDecision {
        enum class Disposition { monoLeftRight, undetermined, roleConflict };
        std::vector<std::string> eventIDs;
        Disposition disposition = Disposition::undetermined;
        friend bool operator==(const StereoDecision&, const StereoDecision&) = default;
    };

    std::int64_t schemaVersion = 2;
    AAFTimeline timeline;
    AAFRenderPlan renderPlan;
    std::map<std::string, std::vector<AAFCategorySegment>> categoryRouting;
    std::vector<Event> events;  // ascending startFrame
    std::int64_t skippedEvents = 0;
    std::vector<std::string> notes;
    std::optional<std::vector<StereoDecision>> stereoDecisions;
    std::optional<AAFCleanupDecisions> cleanupDecisions;

    // Re-derives grid, coverage, fades, pans and routing from the timeline and
    // throws AAFStemRenderError invalidTimeline at the first disagreement.
    void validateStored() const;
    // Every essence gets the file of its id in `files`, or none.
    AAFPreparedRenderPlan relocatingEssences(const std::map<std::string, std::filesystem::path>& files) const;
    // The roles the plan renders, without unclassified.
    std::set<AAFStemRole> stemRoles() const;
    std::set<AAFStemRole> stemRoles(const std::optional<std::set<AAFStemRole>>& keeping) const;
    // The plan's categories minus `keeping`; empty without a set.
    std::set<AAFStemRole> excludedCategories(const std::optional<std::set<AAFStemRole>>& keeping) const;
    // The roles one event covers; unclassified counts as other.
    static std::set<AAFStemRole> eventRoles(const AAFClipEvent& event, const Event* prepared);

    friend bool operator==(const AAFPreparedRenderPlan&, const AAFPreparedRenderPlan&) = default;
};

std::string_view rawValue(AAFPreparedRenderPlan::StereoDecision::Disposition disposition);

void to_json(nlohmann::json& json, const AAFPreparedRenderPlan::Event& event);
void to_json(nlohmann::json& json, const AAFPreparedRenderPlan& plan);
// Reads every key, then validates (its error is the decoding error).
AAFPreparedRenderPlan decodeAAFPreparedRenderPlan(const nlohmann::json& json, const std::string& codingPath = "");

}  // namespace tarvello
