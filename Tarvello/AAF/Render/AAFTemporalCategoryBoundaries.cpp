/*
 * Provides the boundary selection for 64-bit frame positions by instantiating the shared template.
 */
#include "Tarvello/AAF/Render/AAFTemporalCategoryBoundaries.h"

namespace tarvello::AAFTemporalCategories {

std::vector<std::pair<std::size_t, std::size_t>> selectFrameBoundaries(const std::vector<std::int64_t>& starts,
                                                                       const std::vector<AAFStemRole>& roles,
                                                                       std::int64_t lower, std::int64_t upper) {
    // Starts and roles are parallel lists; entries beyond the shorter one are ignored, and empty
    // input selects nothing.
    return selectBoundariesOver(starts, roles, lower, upper);
}

}  // namespace tarvello::AAFTemporalCategories
