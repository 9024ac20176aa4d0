#pragma once

#include <string>
#include <unordered_map>
#include <vector>

#include "Tarvello/AAF/Render/AAFStereoPairing.h"

namespace tarvello::AAFEventSemanticProbe {

// Which events are the two sides of one stereo source: authored two-event
// channel groups, and among events of one start and duration the best-scoring
// candidates taken greedily. Each pair is entered both ways.
std::unordered_map<std::string, std::string> stereoPartners(const std::vector<AAFClipEvent>& events,
                                                            const AAFEssencesByID& essences);

}  // namespace tarvello::AAFEventSemanticProbe
