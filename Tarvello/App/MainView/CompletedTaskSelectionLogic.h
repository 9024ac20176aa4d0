#pragma once

#include <algorithm>
#include <optional>
#include <set>
#include <vector>

namespace tarvello {

// The pure rules of the finished-job selection: a click, a Shift arrow step,
// the reconciliation with the jobs still listed and the set a drag carries.
// Every rule that takes an order is given the selectable IDs in list order.
// Only Shift and Command (Control here) count.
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
Outcome<Id> click(const Id& clicked, Modifiers modifiers, const std::set<Id>& selection,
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

// A Shift arrow step (+1 down, -1 up); `ordered` is never empty.
template <typename Id>
Outcome<Id> move(int step, const std::optional<Id>& anchor, const std::optional<Id>& lead,
                 const std::vector<Id>& ordered) {
    const auto count = static_cast<std::ptrdiff_t>(ordered.size());
    if (count == 0) return {};
    const auto indexOf = [&](const std::optional<Id>& id) -> std::ptrdiff_t {
        if (!id) return -1;
        const auto it = std::find(ordered.begin(), ordered.end(), *id);
        return it == ordered.end() ? -1 : it - ordered.begin();
    };
    const std::ptrdiff_t k = indexOf(anchor);
    if (k < 0) {
        const Id& only = ordered[step < 0 ? count - 1 : 0];
        return {{only}, only, only};
    }
    std::ptrdiff_t m = indexOf(lead);
    if (m < 0) m = k;
    const std::ptrdiff_t l = std::clamp<std::ptrdiff_t>(m + step, 0, count - 1);
    return {std::set<Id>(ordered.begin() + std::min(k, l), ordered.begin() + std::max(k, l) + 1), anchor, ordered[l]};
}

// Keeps what is still selectable; a lead that went hands over to the anchor.
template <typename Id>
Outcome<Id> reconcile(const std::set<Id>& selection, const std::optional<Id>& anchor, const std::optional<Id>& lead,
                      const std::set<Id>& selectable) {
    Outcome<Id> out;
    for (const Id& id : selection)
        if (selectable.contains(id)) out.selection.insert(id);
    if (anchor && out.selection.contains(*anchor)) out.anchor = anchor;
    out.lead = lead && out.selection.contains(*lead) ? lead : out.anchor;
    return out;
}

// A selected row drags the whole selection in list order, any other row itself alone.
template <typename Id>
std::vector<Id> draggedIDs(const Id& dragged, const std::set<Id>& selection, const std::vector<Id>& ordered) {
    if (!selection.contains(dragged)) return {dragged};
    std::vector<Id> ids;
    for (const Id& id : ordered)
        if (selection.contains(id) && std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
    return ids;
}

}  // namespace CompletedTaskSelectionLogic

}  // namespace tarvello
