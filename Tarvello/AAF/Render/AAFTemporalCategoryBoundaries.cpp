#include "Tarvello/AAF/Render/AAFTemporalCategoryBoundaries.h"

namespace tarvello::AAFTemporalCategories {

std::vector<std::pair<std::size_t, std::size_t>> selectFrameBoundaries(const std::vector<std::int64_t>& starts,
                                                                       const std::vector<AAFStemRole>& roles,
                                                                       std::int64_t lower, std::int64_t upper) {
    std::vector<std::pair<std::size_t, std::size_t>> selected;
    const std::size_t n = std::min(starts.size(), roles.size());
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

}  // namespace tarvello::AAFTemporalCategories
