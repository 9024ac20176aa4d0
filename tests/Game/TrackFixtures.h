#pragma once

#include <cmath>
#include <numbers>
#include <vector>

#include "Tarvello/Game/VortaneTrack.h"

namespace tarvello::testing {

// A level circle through the origin that heads +z there.
inline std::vector<VortaneRouteNode> levelCircle(int count, double radius, double halfWidth = 8,
                                                 double halfHeight = 6) {
    std::vector<VortaneRouteNode> nodes;
    for (int i = 0; i < count; ++i) {
        const double a = 2 * std::numbers::pi * i / count;
        nodes.push_back({{radius * std::cos(a) - radius, 0, radius * std::sin(a)}, halfWidth, halfHeight, 0});
    }
    return nodes;
}

// A straight box tunnel along +z from z = 0, rings every `spacing`, axes x right, y up.
inline VortaneTrack::Snapshot straightTunnel(int rings, double spacing, double halfWidth, double halfHeight) {
    std::vector<VortaneRouteRing> list;
    for (int k = 0; k < rings; ++k)
        list.push_back({{0, 0, k * spacing}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}, halfWidth, halfHeight});
    return VortaneTrack::assemble({}, std::move(list), "STRAIGHT", 0, 1);
}

}  // namespace tarvello::testing
