#include <QtCore/QPointer>

#include "Tarvello/App/Intake/DroppedMediaEntry.h"
#include "Tarvello/App/State/AppState.h"

namespace tarvello {

void AppState::handleDroppedURLs(const std::vector<Path>& urls) {
    const bool projectOnly = DroppedMedia::isProjectOnlyDrop(urls);
    std::vector<DroppedItem> items;
    items.reserve(urls.size());
    for (const auto& url : urls) items.push_back({url, DroppedMedia::isDirectoryURL(url)});
    bool anyFolder = false;
    for (const auto& item : items) {
        if (!item.isFolder) continue;
        anyFolder = true;
        startFolderSecurityScope(item.url);
    }
    if (!anyFolder && urls.size() <= immediateDropLimit) {
        std::vector<DroppedURL> pairs;
        pairs.reserve(urls.size());
        for (const auto& url : urls) pairs.push_back({url, false});
        classifyDroppedEntries(DroppedMedia::makeDroppedMediaEntries(pairs), projectOnly);
        return;
    }
    startFolderDrop(std::move(items), projectOnly);
}

void AppState::openAddFilesDialog() {
    if (zufuegenDialogOffen) return;
    zufuegenDialogOffen = true;
    QPointer<AppState> weak(this);
    AddFilesSeams::FilesChosen done = [weak](bool accepted, std::vector<Path> chosen) {
        if (weak) weak->finishAddFilesDialog(accepted, chosen);
    };
    if (addFilesSeams.openPanel)
        addFilesSeams.openPanel(std::move(done));
    else
        done(false, {});
}

void AppState::finishAddFilesDialog(bool accepted, const std::vector<Path>& chosen) {
    zufuegenDialogOffen = false;
    if (accepted && !chosen.empty()) handleDroppedURLs(chosen);
}

}  // namespace tarvello
