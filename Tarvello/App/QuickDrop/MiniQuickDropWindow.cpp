#include "Tarvello/App/QuickDrop/MiniQuickDropWindow.h"

#include <QtCore/QPointer>

#include "Platform/Localization/Localization.h"
#include "Tarvello/App/QuickDrop/MiniQuickDropView.h"
#include "Tarvello/App/QuickDrop/MiniQuickDropWindowStyler.h"
#include "Tarvello/App/Windows/AppWindowModeController.h"
#include "Tarvello/App/Windows/WindowScenes.h"

namespace tarvello {

QWidget* makeMiniQuickDropWindow(AppState& appState, AppWindowModeController& modes, WindowScenes& scenes) {
    auto* window = new PrimaryWindow;
    window->setWindowTitle(QString::fromStdString(localized("miniQuickDrop.windowTitle")));
    auto environment = MiniQuickDropView::Environment::system();
    QPointer<WindowScenes> guardedScenes(&scenes);
    QPointer<AppWindowModeController> guardedModes(&modes);
    environment.switchToMainWindow = [guardedScenes, guardedModes] {
        if (!guardedModes) return;
        guardedModes->switchMode(
            PrimaryWindowMode::main, [guardedScenes](const QString& id) { if (guardedScenes) guardedScenes->openWindow(id); },
            [guardedScenes](const QString& id) { if (guardedScenes) guardedScenes->dismissWindow(id); });
    };
    auto* view = new MiniQuickDropView(appState, std::move(environment), window);
    window->setCentralWidget(view);
    new MiniQuickDropWindowStyler(window, QSize(MiniQuickDropView::panelWidth, MiniQuickDropView::panelHeight));
    return window;
}

}  // namespace tarvello
