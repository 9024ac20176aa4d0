#include <QtCore/QPointer>
#include <QtWidgets/QApplication>
#include <QtWidgets/QMainWindow>

#include "Tarvello/App/Intake/AddFilesPanel.h"
#include "Tarvello/App/Intake/DroppedMediaEntry.h"
#include "Tarvello/App/State/AppState.h"

namespace tarvello {

namespace {

// The key window, else the main window, else none.
QWidget* panelParent() {
    if (QWidget* key = QApplication::activeWindow()) return key;
    for (QWidget* window : QApplication::topLevelWidgets())
        if (window->isVisible() && qobject_cast<QMainWindow*>(window)) return window;
    return nullptr;
}

}  // namespace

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
    // Window-modal on its window; without one, modal for the application.
    // Either way it opens without a nested event loop.
    QWidget* parent = panelParent();
    auto* panel = new AddFilesPanel(parent);
    panel->setAttribute(Qt::WA_DeleteOnClose);
    QPointer<AppState> weak(this);
    connect(panel, &QDialog::finished, this, [weak, panel](int result) {
        if (!weak) return;
        weak->finishAddFilesDialog(result == QDialog::Accepted, panel->chosen());
    });
    if (parent) {
        panel->open();
    } else {
        panel->setWindowModality(Qt::ApplicationModal);
        panel->show();
    }
}

void AppState::finishAddFilesDialog(bool accepted, const std::vector<Path>& chosen) {
    zufuegenDialogOffen = false;
    if (accepted && !chosen.empty()) handleDroppedURLs(chosen);
}

}  // namespace tarvello
