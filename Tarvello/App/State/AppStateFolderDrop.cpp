/*
 * Expands dropped folders into single files as session work that can be stopped, turns all dropped
 * paths into media entries there, and returns a closure that hands those entries to
 * classifyDroppedEntries on the state.
 */
#include "Platform/Errors/Cancellation.h"
#include "Tarvello/App/State/AppState.h"

namespace tarvello {

AppState::Apply AppState::runFolderDrop(const std::vector<DroppedItem>& items, bool projectOnly, std::stop_token stop) {
    std::vector<DroppedURL> urls;
    for (const DroppedItem& item : items) {
        throwIfCancelled(stop);
        if (!item.isFolder) {
            urls.push_back({item.url, false});
            continue;
        }
        for (Path& found : DroppedMedia::enumerateDroppedFolder(item.url)) urls.push_back({std::move(found), true});
    }
    throwIfCancelled(stop);
    std::vector<DroppedMediaEntry> entries = DroppedMedia::makeDroppedMediaEntries(urls);
    return [entries = std::move(entries), projectOnly, stop](AppState& state) {
        // A stop requested after the entries were made, but before this closure runs, still
        // discards the whole drop, so the lists stay as they were.
        if (stop.stop_requested()) return;
        state.classifyDroppedEntries(entries, projectOnly);
    };
}

TaskHandlePtr AppState::startFolderDrop(std::vector<DroppedItem> items, bool projectOnly) {
    return startSessionWork({}, false, [items = std::move(items), projectOnly](std::stop_token stop) {
        return runFolderDrop(items, projectOnly, stop);
    });
}

}  // namespace tarvello
