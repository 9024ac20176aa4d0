#pragma once

#include <functional>

#include <QtCore/QObject>
#include <QtCore/QPointer>

namespace tarvello {

// The key window and the widget that has the keyboard focus in it. The state
// only compares them, reads their names and sends them undo and redo; what
// kind of widget each is, the windows answer (`UndoSurroundings`).
struct KeyFocus {
    QPointer<QObject> window;
    QPointer<QObject> firstResponder;
};

// The renaming window's own undo of its last rename of existing files.
struct NameShiftUndoTarget {
    // Whether a rename can be undone.
    std::function<bool()> hasUndoPlan;
    // Starts undoing the last rename.
    std::function<void()> undoLastRename;
};

// The text views of the windows, as undo and redo see them.
struct TextViewUndo {
    // Whether the widget is a text view (a line edit, text edit or plain text edit).
    std::function<bool(const QObject* widget)> isTextView;
    // Whether it keeps an undo history with a step to undo (or redo).
    std::function<bool(const QObject* widget, bool redo)> canPerform;
    std::function<void(QObject* widget, bool redo)> perform;
};

// "nameShift", or "nameShift-" followed by anything.
bool isNameShiftWindow(const QObject* window);

}  // namespace tarvello
