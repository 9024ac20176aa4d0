#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "Tarvello/AAF/Timeline/AAFClipEvent.h"

namespace tarvello::AAFTemporalCategories {

// Which category changes survive between a lower and an upper bound (frames):
// pairs of (start index, role index). The first keeps the first start and the
// role in force at `lower`; later starts inside [lower, upper] follow when they
// change the role. So no change is left inside a fade or near its edge.
std::vector<std::pair<std::size_t, std::size_t>> selectFrameBoundaries(const std::vector<std::int64_t>& starts,
                                                                       const std::vector<AAFStemRole>& roles,
                                                                       std::int64_t lower, std::int64_t upper);

}  // namespace tarvello::AAFTemporalCategories
