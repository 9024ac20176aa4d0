#pragma once

class QWidget;

namespace tarvello {

class AppState;
struct KeyFocus;

// What the state asks of the windows, answered with widgets: the key focus and
// its text views for undo and redo, the add-files panel, the relink request's
// folder panel and the missing separation model's box. The state itself stays
// free of widgets.
namespace WindowSurroundings {

// Whether the widget is a text view: a line edit, text edit or plain text edit.
bool isTextView(const QWidget* widget);
// A text view that keeps an undo history (a line edit always does).
bool textViewHasUndoManager(const QWidget* widget);
bool textViewCanPerform(const QWidget* widget, bool redo);
void textViewPerform(QWidget* widget, bool redo);
// The application's active window and its focus widget.
KeyFocus applicationKeyFocus();

// Fills the state's window seams with the real windows.
void install(AppState& state);

}  // namespace WindowSurroundings

}  // namespace tarvello
