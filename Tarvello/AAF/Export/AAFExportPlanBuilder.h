#pragma once

#include <map>
#include <string>
#include <vector>

#include "Tarvello/AAF/Timeline/AAFClipEvent.h"

namespace tarvello {

struct AAFExportPlanBuilder {
    // The events of each track, each list in the timeline's order.
    static std::map<std::string, std::vector<AAFClipEvent>> eventsByTrack(const std::vector<AAFClipEvent>& events);
};

}  // namespace tarvello
