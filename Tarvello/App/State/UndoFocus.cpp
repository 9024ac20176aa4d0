#include "Tarvello/App/State/UndoFocus.h"

#include <QtWidgets/QApplication>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QPlainTextEdit>
#include <QtWidgets/QTextEdit>

namespace tarvello {

bool isTextView(const QWidget* widget) {
    return qobject_cast<const QLineEdit*>(widget) || qobject_cast<const QTextEdit*>(widget) ||
           qobject_cast<const QPlainTextEdit*>(widget);
}

bool textViewHasUndoManager(const QWidget* widget) {
    if (qobject_cast<const QLineEdit*>(widget)) return true;
    if (auto* edit = qobject_cast<const QTextEdit*>(widget)) return edit->isUndoRedoEnabled();
    if (auto* edit = qobject_cast<const QPlainTextEdit*>(widget)) return edit->isUndoRedoEnabled();
    return false;
}

bool textViewCanPerform(const QWidget* widget, bool redo) {
    if (!textViewHasUndoManager(widget)) return false;
    if (auto* line = qobject_cast<const QLineEdit*>(widget)) return redo ? line->isRedoAvailable() : line->isUndoAvailable();
    const QTextDocument* document = nullptr;
    if (auto* edit = qobject_cast<const QTextEdit*>(widget)) document = edit->document();
    if (auto* edit = qobject_cast<const QPlainTextEdit*>(widget)) document = edit->document();
    if (!document) return false;
    return redo ? document->isRedoAvailable() : document->isUndoAvailable();
}

void textViewPerform(QWidget* widget, bool redo) {
    if (!textViewCanPerform(widget, redo)) return;
    if (auto* line = qobject_cast<QLineEdit*>(widget)) {
        redo ? line->redo() : line->undo();
    } else if (auto* edit = qobject_cast<QTextEdit*>(widget)) {
        redo ? edit->redo() : edit->undo();
    } else if (auto* edit = qobject_cast<QPlainTextEdit*>(widget)) {
        redo ? edit->redo() : edit->undo();
    }
}

bool isNameShiftWindow(const QWidget* window) {
    if (!window) return false;
    const QString name = window->objectName();
    return name == QLatin1String("nameShift") || name.startsWith(QLatin1String("nameShift-"));
}

KeyFocus applicationKeyFocus() {
    KeyFocus focus;
    if (!qobject_cast<QApplication*>(QCoreApplication::instance())) return focus;
    focus.window = QApplication::activeWindow();
    if (focus.window) focus.firstResponder = focus.window->focusWidget();
    return focus;
}

}  // namespace tarvello
