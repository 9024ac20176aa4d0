#include "VadeziMixer/Engine/VadeziSemanticTimeline.h"

#include <algorithm>

namespace tarvello {

std::optional<VadeziSemanticEvidence> VadeziSemanticTimeline::evidence(double seconds) const {
    if (points.empty()) return std::nullopt;
    if (!(seconds > points.front().centerTime)) return points.front().evidence;
    if (seconds >= points.back().centerTime) return points.back().evidence;
    const auto after = std::upper_bound(points.begin(), points.end(), seconds,
                                        [](double t, const VadeziSemanticTimelinePoint& p) { return t < p.centerTime; });
    const auto& b = *after;
    const auto& a = *(after - 1);
    const double gap = std::max(b.centerTime - a.centerTime, 1e-9);
    const double x = std::clamp((seconds - a.centerTime) / gap, 0.0, 1.0);
    const double s = x * x * (3 - 2 * x);
    const auto mix = [&](double u, double v) { return std::clamp(u + (v - u) * s, 0.0, 1.0); };
    const auto& e = a.evidence;
    const auto& f = b.evidence;
    return VadeziSemanticEvidence{mix(e.speech, f.speech),   mix(e.singing, f.singing),   mix(e.music, f.music),
                                  mix(e.effects, f.effects), mix(e.ambience, f.ambience), mix(e.percussion, f.percussion)};
}

}  // namespace tarvello
