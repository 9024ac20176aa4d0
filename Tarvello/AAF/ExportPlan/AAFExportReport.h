/*
 * Holds the figures of one export plan as plain data, which compare member by member. The plain
 * counters start at 0, while the optional ones start empty, so a step with no figure to give stays
 * distinct from one that counted nothing.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "Tarvello/AAF/Export/AAFExportDocument.h"
#include "Tarvello/AAF/Preparation/AAFPreparedRenderPlan.h"

namespace tarvello {

// What one export plan does, for the user: counts of clips, fades, gains and
// automation, what the import lost, and what the build changed or left out.
struct AAFExportReport {
    // One category's totals, where `role` says which category the two counts belong to.
    struct Category {
        AAFStemRole role = AAFStemRole::other;
        std::int64_t tracks = 0;
        std::int64_t clips = 0;
        friend bool operator==(const Category&, const Category&) = default;
    };

    // These counts start at 0, so code that fills the report can add to them without setting them
    // first.
    std::int64_t sourceEvents = 0;
    std::int64_t exportedClips = 0;
    // Equality compares this list in order, so the same categories listed in another order make
    // two reports unequal.
    std::vector<Category> categories;
    std::int64_t originalFadeSides = 0;
    std::int64_t safetyFadeSides = 0;
    std::int64_t safetyCrossfadeSides = 0;
    std::int64_t categoryCrossfadeSides = 0;
    std::int64_t mutedClips = 0;
    std::int64_t mediaCount = 0;
    std::int64_t clipGains = 0;
    std::int64_t clipAutomations = 0;
    std::int64_t trackGains = 0;
    std::int64_t trackAutomations = 0;
    std::int64_t trackPanAutomations = 0;
    std::optional<std::vector<AAFPreparedRenderPlan::StereoDecision>> separatedStereoPairs;
    std::int64_t importLossMessageCount = 0;
    std::vector<std::string> importLossDescriptions;
    std::int64_t importUnsupportedRenderAffectingCount = 0;
    std::optional<std::vector<AAFImportLossNotice>> importLossNotices;
    // Empty and 0 are different values here: a report with no figure does not equal one that holds
    // 0. Set the optional even when the count is 0, if the step ran.
    std::optional<std::int64_t> cleanupMutedClips;
    std::optional<std::int64_t> cleanupRemovedClips;
    std::optional<std::int64_t> categoryRemovedClips;
    std::optional<std::int64_t> trimmedToSourceClips;
    std::optional<std::int64_t> droppedWithoutSourceClips;
    std::optional<std::int64_t> mergedStereoClips;
    std::optional<std::int64_t> categoryFadeUnsplitClips;
    std::optional<std::int64_t> harmonizedStereoPairs;
    std::optional<std::int64_t> stereoPairLaneClips;
    std::optional<std::int64_t> markerCount;
    std::optional<AAFExportDocument::MediaPreparation> mediaPreparation;

    friend bool operator==(const AAFExportReport&, const AAFExportReport&) = default;
};

}  // namespace tarvello
