#pragma once

// Files dropped on the main view's drop zone as a desktop drops them, for the
// benches that time what follows a drop.
#include <filesystem>
#include <memory>
#include <vector>

#include <QtCore/QMimeData>
#include <QtCore/QUrl>
#include <QtGui/QDragEnterEvent>
#include <QtGui/QDropEvent>
#include <QtWidgets/QApplication>

#include "Tarvello/App/MainView/ContentView.h"
#include "Tarvello/App/MainView/DropZoneView.h"
#include "Tarvello/App/State/AppState.h"

namespace tarvello::bench {

// The main view over `state`, shown (drops reach shown widgets only; offscreen, as in the tests).
inline std::unique_ptr<ContentView> shownMainView(AppState& state) {
    auto view = std::make_unique<ContentView>(state, ActionBarView::Operations{});
    view->resize(824, 681);
    view->show();
    return view;
}

inline void holdFiles(QMimeData& data, const std::vector<std::filesystem::path>& files) {
    QList<QUrl> urls;
    for (const auto& file : files) urls << QUrl::fromLocalFile(QString::fromStdString(file.string()));
    data.setUrls(urls);
}

// A drag enters before it drops, as a real one does.
inline void dropOnZone(DropZoneView* zone, QMimeData& data) {
    QDragEnterEvent enter(zone->rect().center(), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(zone, &enter);
    QDropEvent drop(zone->rect().center(), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(zone, &drop);
}

}  // namespace tarvello::bench
