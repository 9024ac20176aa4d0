/*
 * Builds the lanes as flat lists of preview items and answers questions about such lists, such as
 * which card shows an item or which item replaces a vanished one. The free functions keep no state
 * and work only on their arguments. LastPreviewItems is the one piece of state, with a slot for
 * each lane.
 */
#include "Tarvello/App/MainView/DropZoneLanes.h"

#include <algorithm>
#include <unordered_set>

namespace tarvello::DropZoneLanes {

std::vector<DropZonePreviewItem> videoLanePreviewItems(const std::vector<Path>& pictures, const AudioLists& assigned) {
    std::vector<DropZonePreviewItem> items;
    items.reserve(pictures.size());
    for (const Path& picture : pictures) {
        items.push_back(DropZonePreviewItem::video(picture));
        const auto it = assigned.find(picture);
        if (it == assigned.end()) continue;
        for (const Path& audio : it->second) items.push_back(DropZonePreviewItem::assignedAudio(picture, audio));
    }
    return items;
}

std::vector<DropZonePreviewItem> videoLaneEntryIDs(const std::vector<Path>& pictures, const AudioLists& assigned) {
    std::vector<DropZonePreviewItem> ids;
    ids.reserve(pictures.size());
    for (const Path& picture : pictures) {
        ids.push_back(DropZonePreviewItem::video(picture));
        const auto it = assigned.find(picture);
        if (it == assigned.end()) continue;
        // Starts at 1 because the first audio shares the picture's card: a picture with audio a, b
        // and c gives the ids picture, b and c.
        for (std::size_t i = 1; i < it->second.size(); ++i)
            ids.push_back(DropZonePreviewItem::assignedAudio(picture, it->second[i]));
    }
    return ids;
}

DropZonePreviewItem scrollTarget(const DropZonePreviewItem& item, const AudioLists& assigned) {
    if (item.kind() != DropZonePreviewItem::Case::assignedAudio) return item;
    const Path picture = *item.videoURL();
    const auto it = assigned.find(picture);
    // Only the first assigned audio maps to the picture's card; with audio a and b, a gives the
    // picture and b gives itself.
    if (it != assigned.end() && !it->second.empty() && it->second.front() == *item.audioURL())
        return DropZonePreviewItem::video(picture);
    return item;
}

std::vector<DropZonePreviewItem> audioRowPreviewItems(const Path& file, const std::vector<AdditionalTrackRef>& tracks) {
    std::vector<DropZonePreviewItem> items{DropZonePreviewItem::audio(file)};
    for (const auto& ref : tracks) items.push_back(DropZonePreviewItem::additional(ref));
    return items;
}

std::optional<DropZonePreviewItem> nearestSurvivingItem(const DropZonePreviewItem& current,
                                                        const std::vector<DropZonePreviewItem>& previous,
                                                        const std::vector<DropZonePreviewItem>& now) {
    const std::unordered_set<DropZonePreviewItem> survivors(now.begin(), now.end());
    const auto at = std::find(previous.begin(), previous.end(), current);
    if (at == previous.end()) return std::nullopt;
    // With the old order A, B, C, D and B gone, survivors A and D give D; if only A is left, the
    // backward pass gives A.
    for (auto it = std::next(at); it != previous.end(); ++it)
        if (survivors.contains(*it)) return *it;
    for (auto it = std::make_reverse_iterator(at); it != previous.rend(); ++it)
        if (survivors.contains(*it)) return *it;
    return std::nullopt;
}

void LastPreviewItems::remember(const DropZonePreviewItem& item) {
    switch (item.kind()) {
    case DropZonePreviewItem::Case::video:
    // Assigned audio is shown in the picture lane, so it fills the video slot.
    case DropZonePreviewItem::Case::assignedAudio: video = item; break;
    case DropZonePreviewItem::Case::audio:
    case DropZonePreviewItem::Case::additional: audio = item; break;
    }
}

}  // namespace tarvello::DropZoneLanes
