#include "Tarvello/App/MainWindow/MainWindowShortcuts.h"

#include <QtGui/QFocusEvent>
#include <QtGui/QGuiApplication>
#include <QtGui/QKeyEvent>
#include <QtGui/QMouseEvent>
#include <QtGui/QWindow>
#include <QtWidgets/QAbstractButton>
#include <QtWidgets/QAbstractItemView>
#include <QtWidgets/QAbstractSpinBox>
#include <QtWidgets/QApplication>
#include <QtWidgets/QComboBox>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QPlainTextEdit>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QTextEdit>
#include <QtWidgets/QWidget>

#include "Tarvello/App/Design/HoldToResetButton.h"

namespace tarvello {

namespace {

bool forwardingReturn = false;

constexpr auto consideredModifiers =
    Qt::ShiftModifier | Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier;

bool isMainWindow(const QWidget* window) { return window && window->objectName() == QStringLiteral("main"); }

QWidget* focusIn(QWidget* window) {
    QWidget* focus = QApplication::focusWidget();
    return focus && focus->window() == window ? focus : nullptr;
}

// Ctrl+A and Ctrl+F are the monitor's even where a menu shortcut claims them.
bool claimsShortcut(const QKeyEvent& event) {
    return (event.modifiers() & consideredModifiers) == Qt::ControlModifier &&
           (event.key() == Qt::Key_A || event.key() == Qt::Key_F);
}

bool isReturnKey(const QKeyEvent& event) {
    return (event.modifiers() & consideredModifiers) == Qt::NoModifier &&
           (event.key() == Qt::Key_Return || event.key() == Qt::Key_Enter);
}

// Whether a modal window (an alert, a sheet) stands over `window`. Qt matches
// shortcuts before it drops the keys of a blocked window, and the window
// manager may still route keys here while an alert opens or after one closed.
bool isBlockedByModal(const QWidget* window) {
    const QWindow* handle = window ? window->windowHandle() : nullptr;
    if (!handle) return false;
    for (QWindow* modal : QGuiApplication::topLevelWindows()) {
        if (modal == handle || !modal->isVisible() || modal->modality() == Qt::NonModal) continue;
        if (modal->modality() == Qt::ApplicationModal) return true;
        for (const QWindow* parent = modal->transientParent(); parent; parent = parent->transientParent())
            if (parent == handle) return true;
    }
    return false;
}

}  // namespace

MainWindowMessages& MainWindowMessages::shared() {
    static auto* messages = new MainWindowMessages;
    return *messages;
}

MainWindowShortcuts::MainWindowShortcuts(QObject* parent) : QObject(parent) {
    schluesselfenster = [] { return QApplication::activeWindow(); };
}

MainWindowShortcuts::~MainWindowShortcuts() { uninstall(); }

bool MainWindowShortcuts::isForwardingReturnToTextView() { return forwardingReturn; }

bool MainWindowShortcuts::isTextInput(const QWidget* widget) {
    if (!widget) return false;
    if (auto* line = qobject_cast<const QLineEdit*>(widget)) return !line->isReadOnly();
    if (auto* text = qobject_cast<const QTextEdit*>(widget)) return !text->isReadOnly();
    if (auto* plain = qobject_cast<const QPlainTextEdit*>(widget)) return !plain->isReadOnly();
    if (auto* spin = qobject_cast<const QAbstractSpinBox*>(widget)) return !spin->isReadOnly();
    if (auto* combo = qobject_cast<const QComboBox*>(widget)) return combo->isEditable();
    return false;
}

bool MainWindowShortcuts::takesReturn(const QWidget* widget) {
    if (isTextInput(widget)) return true;
    // The job list's keyboard: Return is its focused row's (a failed job's Retry).
    if (widget && widget->objectName() == QStringLiteral("completedTasksResponder")) return true;
    if (qobject_cast<const QComboBox*>(widget) || qobject_cast<const QAbstractSpinBox*>(widget) ||
        qobject_cast<const QAbstractItemView*>(widget))
        return true;
    // A focused button is what Return acts on (a disclosure opens, a hold-to-reset
    // waits for its hold); only the window's default button, Start itself, leaves
    // the key to Start's own shortcut.
    if (auto* push = qobject_cast<const QPushButton*>(widget); push && push->isDefault()) return false;
    return qobject_cast<const QAbstractButton*>(widget) || qobject_cast<const HoldToResetButton*>(widget);
}

bool MainWindowShortcuts::isInList(const QWidget* widget) {
    for (const QWidget* at = widget; at && !at->isWindow(); at = at->parentWidget()) {
        if (qobject_cast<const QAbstractItemView*>(at)) return true;
        const QString name = at->objectName();
        if (name == QStringLiteral("dropZone") || name == QStringLiteral("jobList")) return true;
    }
    return false;
}

bool MainWindowShortcuts::isInProcessingSection(const QWidget* widget) {
    for (const QWidget* at = widget; at && !at->isWindow(); at = at->parentWidget())
        if (at->objectName() == QStringLiteral("processingDisclosureSection")) return true;
    return false;
}

bool MainWindowShortcuts::selectAllInTextInput(const QWidget* window) {
    QWidget* focus = QApplication::focusWidget();
    if (!window || !focus || focus->window() != window || !isTextInput(focus)) return false;
    if (auto* line = qobject_cast<QLineEdit*>(focus)) line->selectAll();
    else if (auto* text = qobject_cast<QTextEdit*>(focus)) text->selectAll();
    else if (auto* plain = qobject_cast<QPlainTextEdit*>(focus)) plain->selectAll();
    else if (auto* spin = qobject_cast<QAbstractSpinBox*>(focus)) spin->selectAll();
    else if (auto* combo = qobject_cast<QComboBox*>(focus); combo && combo->lineEdit()) combo->lineEdit()->selectAll();
    return true;
}

void MainWindowShortcuts::install() {
    if (installed_ || !qApp) return;
    qApp->installEventFilter(this);
    installed_ = true;
}

void MainWindowShortcuts::uninstall() {
    if (!installed_) return;
    if (qApp) qApp->removeEventFilter(this);
    installed_ = false;
}

void MainWindowShortcuts::notePointerAndFocus(QObject* watched, QEvent* event) {
    if (!watched->isWidgetType()) return;
    auto* widget = static_cast<QWidget*>(watched);
    switch (event->type()) {
    case QEvent::MouseButtonPress: {
        // The rows take no focus: where the press began says whose Return it
        // is. A press a widget ignores travels on to its parents (as a copy):
        // only its first receiver counts.
        const auto* press = static_cast<QMouseEvent*>(event);
        const QPoint at = press->globalPosition().toPoint();
        const SeenKey seen{nullptr, int(press->button()), at.x() * 65536 + at.y(), press->timestamp()};
        if (lastPress_ && *lastPress_ == seen) return;
        lastPress_ = seen;
        // A click on the processing section's header or the background of its
        // panel is no intention to start either.
        if (isMainWindow(widget->window())) returnHeld_ = isInList(widget) || isInProcessingSection(widget);
        return;
    }
    case QEvent::FocusIn: {
        const auto reason = static_cast<QFocusEvent*>(event)->reason();
        // Focus given back when a window becomes active again, or to a popup,
        // is no choice of the user's.
        if (reason == Qt::ActiveWindowFocusReason || reason == Qt::PopupFocusReason || reason == Qt::MouseFocusReason)
            return;
        if (isMainWindow(widget->window()) && !isInList(widget)) returnHeld_ = false;
        return;
    }
    case QEvent::Hide: {
        // An alert over the main window was answered: the next Return is no
        // answer to the window below it.
        if (!widget->isWindow() || widget->windowModality() == Qt::NonModal) return;
        const QWidget* parent = widget->parentWidget();
        if (widget->windowModality() == Qt::ApplicationModal || (parent && isMainWindow(parent->window())))
            returnHeld_ = true;
        return;
    }
    default:
        return;
    }
}

// A menu open over the window (a row's context menu) takes its own Return.
bool MainWindowShortcuts::holdsReturn() const { return returnHeld_ && !QApplication::activePopupWidget(); }

bool MainWindowShortcuts::eventFilter(QObject* watched, QEvent* event) {
    const auto type = event->type();
    if (type == QEvent::MouseButtonPress || type == QEvent::FocusIn || type == QEvent::Hide) {
        notePointerAndFocus(watched, event);
        return false;
    }
    if (type == QEvent::KeyRelease) {
        lastSeen_.reset();
        return false;
    }
    if (type != QEvent::KeyPress && type != QEvent::ShortcutOverride) return false;
    if (!watched->isWidgetType()) return false;
    auto* key = static_cast<QKeyEvent*>(event);
    if (type == QEvent::ShortcutOverride) {
        QWidget* window = schluesselfenster ? schluesselfenster() : nullptr;
        if (!isMainWindow(window)) return false;
        // A key meant for an alert, or the repeat of the one that dismissed it,
        // never reaches Start or another shortcut of the window below.
        if (isBlockedByModal(window) || (isReturnKey(*key) && key->isAutoRepeat())) {
            event->accept();
            return true;
        }
        // A Return for a text field, a combo box, a spin box or a list is theirs:
        // the window's default action never sees it.
        if (claimsShortcut(*key) || (isReturnKey(*key) && (takesReturn(focusIn(window)) || holdsReturn()))) {
            // Accepting the override delivers the press instead of the shortcut.
            event->accept();
            return true;
        }
        return false;
    }
    // Events live on the stack, so an address alone may be reused by the next key.
    const SeenKey seen{event, key->key(), static_cast<int>(key->modifiers().toInt()), key->timestamp()};
    if (lastSeen_ && *lastSeen_ == seen) return false;
    lastSeen_ = seen;
    if (!handleKeyDown(*key)) return false;
    event->accept();
    return true;
}

bool MainWindowShortcuts::handleKeyDown(QKeyEvent& event) {
    QWidget* window = schluesselfenster ? schluesselfenster() : nullptr;
    if (!isMainWindow(window)) return false;
    QPointer<QWidget> guardedWindow(window);

    MainWindowSearchKeyRoutingDecision decision;
    Q_EMIT MainWindowMessages::shared().searchKeyWillDispatch(window, &event, &decision);
    if (decision.deferDispatch) return true;
    if (!guardedWindow) return false;

    const auto modifiers = event.modifiers() & consideredModifiers;
    if (modifiers != Qt::NoModifier) {
        if (modifiers != Qt::ControlModifier) return false;
        if (event.key() == Qt::Key_A) {
            if (onSelectAll) onSelectAll();
            return true;
        }
        if (event.key() == Qt::Key_F) {
            Q_EMIT MainWindowMessages::shared().searchActivation(window);
            return true;
        }
        return false;
    }
    QWidget* focus = focusIn(window);
    if (event.key() == Qt::Key_Return || event.key() == Qt::Key_Enter) {
        // A list's Return opens or renames nothing here: it is simply not Start's.
        if (!takesReturn(focus)) return holdsReturn();
        // Straight to the field: nothing else (a default button, the start
        // action) sees this key.
        forwardingReturn = true;
        QCoreApplication::sendEvent(focus, &event);
        forwardingReturn = false;
        return true;
    }
    if (event.key() == Qt::Key_Backspace) {
        if (isTextInput(focus)) return false;
        if (onDelete) onDelete();
        return true;
    }
    return false;
}

}  // namespace tarvello
