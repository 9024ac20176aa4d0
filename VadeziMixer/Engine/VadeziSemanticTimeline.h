#pragma once

#include <optional>
#include <vector>

#include "VadeziMixer/Engine/VadeziSemanticEvidence.h"

namespace tarvello {

struct VadeziSemanticTimelinePoint {
    double centerTime = 0;  // the middle of its window, seconds
    VadeziSemanticEvidence evidence;
    friend bool operator==(const VadeziSemanticTimelinePoint&, const VadeziSemanticTimelinePoint&) = default;
};

// The content likelihoods of a programme moment by moment.
struct VadeziSemanticTimeline {
    double duration = 0;
    double windowSeconds = 10;
    double hopSeconds = 1.25;
    std::vector<VadeziSemanticTimelinePoint> points;

    bool isEmpty() const { return points.empty(); }
    // The first point's evidence before it, the last one's after it, and a
    // smoothstep between neighbours, each score within 0 … 1.
    std::optional<VadeziSemanticEvidence> evidence(double seconds) const;

    friend bool operator==(const VadeziSemanticTimeline&, const VadeziSemanticTimeline&) = default;
};

}  // namespace tarvello
