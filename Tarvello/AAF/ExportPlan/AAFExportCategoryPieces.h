#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "Tarvello/AAF/ExportPlan/AAFExportMediaAccess.h"
#include "Tarvello/AAF/ExportPlan/AAFExportTrackGrouping.h"
#include "Tarvello/AAF/Preparation/AAFPreparedRenderPlan.h"

namespace tarvello::AAFExportPlanBuilder {

// What the export does with a category change inside one of the clip's fades.
enum class KategorienInBlenden : std::uint8_t {
    abbrechen = 0,              // fail with categoryChangeInsideFadeNotQualified
    ungeteiltEinsortieren = 1,  // smooth the segments first, so the clip stays whole there
};

// (lo, hi) in target-rate frames around each category change (2.5 ms at most each side).
std::vector<std::pair<std::int64_t, std::int64_t>> boundaryWindows(const AAFPreparedRenderPlan::Event& prepared,
                                                                   std::int64_t rate);

// The clip built for the whole event, cut into one clip per category segment
// that cross-fade linearly around each change; `crossfadeSides` counts the
// boundary fades made. Throws Failure, AAFExportCoordinates::Failure.
std::vector<RoleClip> splitAtCategories(const AAFExportDocument::Clip& clip, const AAFClipEvent& event,
                                        const AAFPreparedRenderPlan::Event& prepared,
                                        const AAFExportMediaAccess::Source& source, std::int64_t editRate,
                                        std::int64_t targetRate, int& crossfadeSides);

// How many clips the event would yield (for the count of clips a category
// filter removes).
int categoryPieceCount(const AAFClipEvent& event, const AAFPreparedRenderPlan::Event* prepared,
                       const std::set<std::string>& excluded,
                       const std::unordered_map<std::string, AAFExportMediaAccess::Source>& sources,
                       std::int64_t targetRate, std::int64_t editRate);

// The segments with no change left inside the fade zones (5 ms margin);
// nothing when they stay as they are.
std::optional<AAFPreparedRenderPlan::Event> smoothCategories(const AAFPreparedRenderPlan::Event& prepared,
                                                             const AAFClipEvent& event, std::int64_t rate);

}  // namespace tarvello::AAFExportPlanBuilder
