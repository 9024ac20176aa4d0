/*
 * Gathers events by native channel group in one pass, keeping input order, then drops groups left
 * with a single event.
 */
#include "Tarvello/AAF/Preparation/AAFMultichannelClips.h"

#include <unordered_map>

namespace tarvello::AAFEventSemanticProbe {

std::vector<std::vector<std::string>> multichannelClips(const std::vector<AAFClipEvent>& events) {
    std::vector<std::vector<std::string>> clips;
    std::unordered_map<std::string, std::size_t> clipOfGroup;
    for (const AAFClipEvent& event : events) {
        if (!event.nativeChannelGroup || event.nativeChannelGroup->count <= 2) continue;
        // The index the group would get is offered up front; if the id is known, the old index
        // stays and the event joins that clip.
        const auto [found, added] = clipOfGroup.try_emplace(event.nativeChannelGroup->id, clips.size());
        if (added) clips.emplace_back();
        clips[found->second].push_back(event.id);
    }
    // A clip of which only one channel is heard has nothing to agree with.
    std::erase_if(clips, [](const std::vector<std::string>& members) { return members.size() < 2; });
    return clips;
}

}  // namespace tarvello::AAFEventSemanticProbe
