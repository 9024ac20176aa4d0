#include "Tarvello/App/Windows/FullScreenKeyPath.h"

#include <QtCore/QObject>
#include <QtGui/QKeyEvent>
#include <QtWidgets/QApplication>
#include <QtWidgets/QWidget>

namespace tarvello::VollbildTastenweg {

namespace {

class KeyMonitor : public QObject {
public:
    using QObject::QObject;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        // A shortcut never claims the key: the press itself arrives here first.
        if (event->type() != QEvent::KeyPress) return false;
        auto* widget = qobject_cast<QWidget*>(watched);
        if (!widget) return false;
        return handleKeyDown(*static_cast<QKeyEvent*>(event), widget);
    }
};

KeyMonitor* monitor = nullptr;

}  // namespace

void install() {
    if (monitor || !qApp) return;
    monitor = new KeyMonitor(qApp);
    qApp->installEventFilter(monitor);
}

bool isInstalled() { return monitor != nullptr; }

bool isFullScreenKey(const QKeyEvent& event) {
    constexpr auto considered = Qt::ShiftModifier | Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier;
    const auto modifiers = event.modifiers() & considered;
    if (event.key() == Qt::Key_F) return modifiers == (Qt::ControlModifier | Qt::ShiftModifier);
    if (event.key() == Qt::Key_F11) return modifiers == Qt::NoModifier;
    return false;
}

bool handleKeyDown(const QKeyEvent& event, QWidget* receiver) {
    if (event.type() != QEvent::KeyPress || !isFullScreenKey(event)) return false;
    QWidget* target = receiver ? receiver->window() : nullptr;
    if (!target) target = QApplication::activeWindow();
    if (!target) return false;
    const bool resizable = target->minimumSize() != target->maximumSize();
    if (!resizable) return false;
    if (target->isFullScreen()) {
        target->showNormal();
    } else {
        target->showFullScreen();
    }
    return true;
}

}  // namespace tarvello::VollbildTastenweg
