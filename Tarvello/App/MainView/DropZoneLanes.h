#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <vector>

#include "Tarvello/App/MainView/DropZonePreviewItem.h"

// The lanes of the drop zone as ordered lists of preview items, built from
// plain values so that they can be computed (and measured) without any view.
namespace tarvello::DropZoneLanes {

using Path = std::filesystem::path;
using AudioLists = std::map<Path, std::vector<Path>>;

// The picture lane in display order: each picture, then every audio assigned to it.
std::vector<DropZonePreviewItem> videoLanePreviewItems(const std::vector<Path>& pictures, const AudioLists& assigned);

// The identities of the lane's cards: a picture's first card is the picture
// itself (its first audio lives in it), every further audio has its own.
std::vector<DropZonePreviewItem> videoLaneEntryIDs(const std::vector<Path>& pictures, const AudioLists& assigned);

// The card that shows `item`.
DropZonePreviewItem scrollTarget(const DropZonePreviewItem& item, const AudioLists& assigned);

// One audio row: the file, then the additional tracks stacked under it.
std::vector<DropZonePreviewItem> audioRowPreviewItems(const Path& file, const std::vector<AdditionalTrackRef>& tracks);

// The item to keep when `current` vanished from the list: the first survivor
// after it in the old order, else the last survivor before it, else none.
std::optional<DropZonePreviewItem> nearestSurvivingItem(const DropZonePreviewItem& current,
                                                        const std::vector<DropZonePreviewItem>& previous,
                                                        const std::vector<DropZonePreviewItem>& now);

// The last item previewed in each lane.
struct LastPreviewItems {
    std::optional<DropZonePreviewItem> video;
    std::optional<DropZonePreviewItem> audio;
    void remember(const DropZonePreviewItem& item);
    friend bool operator==(const LastPreviewItems&, const LastPreviewItems&) = default;
};

}  // namespace tarvello::DropZoneLanes
