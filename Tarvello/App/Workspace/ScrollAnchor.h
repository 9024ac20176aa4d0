#pragma once

#include <optional>
#include <unordered_set>
#include <vector>

namespace tarvello {

// The item a scrolled list should stay at after its order changed: the anchor
// itself while it is still listed, else the first item that followed it and is
// still listed, else the nearest such item before it. Absent when none is left
// or the old order never held the anchor.
// `idOf` gives the identity of an element of the old order, `isListed` tells
// whether an identity is in the new one.
template <typename Id, typename OldOrder, typename IdOf, typename IsListed>
std::optional<Id> survivingAnchorWhere(const std::optional<Id>& anchor, const OldOrder& oldOrder, IdOf idOf,
                                       IsListed isListed) {
    if (!anchor) return std::nullopt;
    if (isListed(*anchor)) return anchor;

    std::size_t index = 0;
    while (index < oldOrder.size() && !(idOf(oldOrder[index]) == *anchor)) ++index;
    if (index == oldOrder.size()) return std::nullopt;

    // Items after the anchor win over those before it, however near: the
    // list keeps moving the way the user was reading it.
    for (std::size_t i = index + 1; i < oldOrder.size(); ++i) {
        if (isListed(idOf(oldOrder[i]))) return idOf(oldOrder[i]);
    }
    for (std::size_t i = index; i-- > 0;) {
        if (isListed(idOf(oldOrder[i]))) return idOf(oldOrder[i]);
    }
    return std::nullopt;
}

template <typename Id, typename Hash = std::hash<Id>>
std::optional<Id> survivingAnchor(const std::optional<Id>& anchor, const std::vector<Id>& oldOrder,
                                  const std::vector<Id>& newOrder) {
    if (!anchor) return std::nullopt;
    const std::unordered_set<Id, Hash> surviving(newOrder.begin(), newOrder.end());
    return survivingAnchorWhere(
        anchor, oldOrder, [](const Id& id) -> const Id& { return id; },
        [&](const Id& id) { return surviving.contains(id); });
}

}  // namespace tarvello
