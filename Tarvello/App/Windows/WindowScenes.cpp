#include "Tarvello/App/Windows/WindowScenes.h"

#include <QtCore/QTimer>
#include <QtGui/QCloseEvent>

#include "Tarvello/App/Windows/AppWindowModeController.h"
#include "Tarvello/App/Windows/Scenes.h"

namespace tarvello {

PrimaryWindow::PrimaryWindow(QWidget* parent) : QMainWindow(parent) {}

void PrimaryWindow::closeEvent(QCloseEvent* event) {
    if (isClosingQuietly(this)) {
        event->accept();
        return;
    }
    event->ignore();
    Q_EMIT userCloseRequested();
}

WindowScenes::WindowScenes(AppWindowModeController& modeController, QObject* parent)
    : QObject(parent), modes_(modeController) {}

WindowScenes::~WindowScenes() {
    for (auto& [id, window] : windows_) delete window.data();
}

void WindowScenes::addScene(const QString& sceneID, Factory make) { factories_[sceneID] = std::move(make); }

bool WindowScenes::hasScene(const QString& sceneID) const { return factories_.contains(sceneID); }

QWidget* WindowScenes::window(const QString& sceneID) const {
    auto it = windows_.find(sceneID);
    return it == windows_.end() ? nullptr : it->second.data();
}

QWidget* WindowScenes::openWindow(const QString& sceneID) {
    const auto mode = primaryWindowMode(sceneID);
    // A closed window waits for its deletion; the scene makes a new one.
    QWidget* existing = window(sceneID);
    if (existing && mode && !isClosingQuietly(existing)) {
        modes_.presentIfReady(existing, *mode);
        return existing;
    }
    if (existing && !mode && existing->isVisible()) {
        existing->raise();
        existing->activateWindow();
        return existing;
    }
    auto factory = factories_.find(sceneID);
    if (factory == factories_.end()) return nullptr;
    QWidget* made = factory->second();
    made->setObjectName(sceneID);
    made->setAttribute(Qt::WA_DeleteOnClose);
    windows_[sceneID] = made;
    if (onWindowCreated) onWindowCreated(made);
    Q_EMIT windowCreated(made);
    if (!mode) {
        made->show();
        made->raise();
        made->activateWindow();
        return made;
    }
    modes_.registerWindow(made, *mode);
    // A window whose content settles its own frame declares itself ready.
    if (made->property("tarvello.presentsItself").toBool()) return made;
    // Its content declares the geometry final after the first layout pass.
    QPointer<QWidget> guarded(made);
    AppWindowModeController* modes = &modes_;
    QTimer::singleShot(0, this, [guarded, modes, mode] {
        if (!guarded) return;
        modes->insertPresentationReady(guarded);
        modes->presentIfReady(guarded, *mode);
    });
    return made;
}

void WindowScenes::dismissWindow(const QString& sceneID) {
    if (QWidget* existing = window(sceneID)) {
        existing->hide();
        closeQuietly(existing);
    }
}

}  // namespace tarvello
