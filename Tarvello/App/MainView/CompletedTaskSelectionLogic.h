#pragma once

#include <algorithm>
#include <optional>
#include <set>
#include <vector>

namespace tarvello {

// The rule that turns one click on a finished job into the new selection,
// anchor and lead. Only Shift and Command (Control here) count.
namespace CompletedTaskSelectionLogic {

struct Modifiers {
    bool shift = false;
    bool command = false;
};

template <typename Id>
struct Outcome {
    std::set<Id> selection;
    std::optional<Id> anchor;
    std::optional<Id> lead;
    friend bool operator==(const Outcome&, const Outcome&) = default;
};

template <typename Id>
Outcome<Id> applyClick(const Id& clicked, Modifiers modifiers, const std::set<Id>& selection,
                       const std::optional<Id>& anchor, const std::vector<Id>& ordered) {
    if (modifiers.shift && anchor) {
        const auto i = std::find(ordered.begin(), ordered.end(), *anchor);
        const auto j = std::find(ordered.begin(), ordered.end(), clicked);
        if (i != ordered.end() && j != ordered.end()) {
            std::set<Id> range(std::min(i, j), std::max(i, j) + 1);
            if (modifiers.command) range.insert(selection.begin(), selection.end());
            return {std::move(range), anchor, clicked};
        }
    }
    if (!modifiers.command) return {{clicked}, clicked, clicked};
    std::set<Id> next = selection;
    if (!next.contains(clicked)) {
        next.insert(clicked);
        return {std::move(next), clicked, clicked};
    }
    next.erase(clicked);
    if (anchor && !(*anchor == clicked)) return {std::move(next), anchor, anchor};
    return {std::move(next), std::nullopt, std::nullopt};
}

}  // namespace CompletedTaskSelectionLogic

}  // namespace tarvello
