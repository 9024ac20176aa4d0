#pragma once

#include <optional>
#include <utility>
#include <vector>

#include "Tarvello/App/Workspace/ScrollAnchor.h"

namespace tarvello {

// Keeps a scrolled list at the same item when items leave it. The list feeds
// it the item the user scrolled to and, on every update, its current order;
// when the anchored item is gone the anchor moves to the nearest survivor and
// the list must jump there without animation.
template <typename Id, typename Hash = std::hash<Id>>
class WorkspaceScrollContinuity {
public:
    // What an order change did to the anchor.
    struct Repair {
        std::optional<Id> anchor;  // the new anchor; absent clears it
        // The list scrolls to the new anchor at once: the jump must not be
        // seen as motion.
        static constexpr bool animated = false;
    };

    WorkspaceScrollContinuity() = default;
    explicit WorkspaceScrollContinuity(std::vector<Id> order) : order_(std::move(order)) {}

    const std::vector<Id>& order() const { return order_; }
    const std::optional<Id>& anchor() const { return anchor_; }

    // The scroll view reports the item it is scrolled to.
    void setAnchor(std::optional<Id> anchor) { anchor_ = std::move(anchor); }

    // The list's order as it shows it now. Returns the repair when the
    // anchored item left the list, nothing when the anchor stays.
    std::optional<Repair> setOrder(std::vector<Id> order) {
        if (order == order_) return std::nullopt;
        std::vector<Id> previous = std::exchange(order_, std::move(order));
        if (!anchor_) return std::nullopt;
        auto replacement = survivingAnchor<Id, Hash>(anchor_, previous, order_);
        if (replacement == anchor_) return std::nullopt;
        anchor_ = replacement;
        return Repair{std::move(replacement)};
    }

private:
    std::vector<Id> order_;
    std::optional<Id> anchor_;
};

}  // namespace tarvello
