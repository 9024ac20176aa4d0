#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "Tarvello/AAF/Timeline/AAFClipEvent.h"

namespace tarvello::AAFTemporalCategories {

// The one selection rule over any ordered position type.
template <class Position>
std::vector<std::pair<std::size_t, std::size_t>> selectBoundariesOver(const std::vector<Position>& starts,
                                                                      const std::vector<AAFStemRole>& roles,
                                                                      const Position& lower, const Position& upper) {
    std::vector<std::pair<std::size_t, std::size_t>> selected;
    const std::size_t n = starts.size() < roles.size() ? starts.size() : roles.size();
    if (n == 0) return selected;
    std::size_t inForce = 0;
    for (std::size_t i = 0; i < n; ++i)
        if (starts[i] < lower) inForce = i;
    selected.emplace_back(0, inForce);
    for (std::size_t j = 1; j < n; ++j)
        if (starts[j] >= lower && starts[j] <= upper && roles[j] != roles[selected.back().second])
            selected.emplace_back(j, j);
    return selected;
}

// Which category changes survive between a lower and an upper bound (frames):
// pairs of (start index, role index). The first keeps the first start and the
// role in force at `lower`; later starts inside [lower, upper] follow when they
// change the role. So no change is left inside a fade or near its edge.
std::vector<std::pair<std::size_t, std::size_t>> selectFrameBoundaries(const std::vector<std::int64_t>& starts,
                                                                       const std::vector<AAFStemRole>& roles,
                                                                       std::int64_t lower, std::int64_t upper);

}  // namespace tarvello::AAFTemporalCategories
