#include "Tarvello/AAF/Export/AAFExportPlanBuilder.h"

namespace tarvello {

std::map<std::string, std::vector<AAFClipEvent>> AAFExportPlanBuilder::eventsByTrack(const std::vector<AAFClipEvent>& events) {
    std::map<std::string, std::vector<AAFClipEvent>> byTrack;
    for (const auto& event : events) byTrack[event.trackID].push_back(event);
    return byTrack;
}

}  // namespace tarvello
