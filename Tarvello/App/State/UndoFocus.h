#pragma once

#include <functional>

#include <QtCore/QPointer>
#include <QtWidgets/QWidget>

// Undo and redo go to a plug-in editor window's focus while it is key.
#include "Tarvello/App/Inserts/AudioUnitEditorWindow.h"

namespace tarvello {

// The key window and the widget that has the keyboard focus in it.
struct KeyFocus {
    QPointer<QWidget> window;
    QPointer<QWidget> firstResponder;
};

// The renaming window's own undo of its last rename of existing files.
struct NameShiftUndoTarget {
    // Whether a rename can be undone.
    std::function<bool()> hasUndoPlan;
    // Starts undoing the last rename.
    std::function<void()> undoLastRename;
};

// Whether the widget is a text view: a line edit, text edit or plain text edit.
bool isTextView(const QWidget* widget);
// A text view that keeps an undo history (a line edit always does).
bool textViewHasUndoManager(const QWidget* widget);
bool textViewCanPerform(const QWidget* widget, bool redo);
void textViewPerform(QWidget* widget, bool redo);
// "nameShift", or "nameShift-" followed by anything.
bool isNameShiftWindow(const QWidget* window);
// The application's active window and its focus widget.
KeyFocus applicationKeyFocus();

}  // namespace tarvello
