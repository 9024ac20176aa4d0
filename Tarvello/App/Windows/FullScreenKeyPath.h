#pragma once

class QKeyEvent;
class QWidget;

namespace tarvello {

// Full screen for every window of the application, whatever has the focus:
// Ctrl+Shift+F or F11 toggles a resizable window and the key reaches nobody else.
namespace VollbildTastenweg {

// Installs the application-wide key filter once.
void install();
bool isInstalled();

// Whether the key asks for full screen (Ctrl+Shift+F exactly among Shift, Ctrl,
// Alt and Meta, or F11 with none of them); keypad and lock states do not count.
bool isFullScreenKey(const QKeyEvent& event);

// The target's full-screen toggle; false (the key goes on) without a target or
// for a window of fixed size.
bool handleKeyDown(const QKeyEvent& event, QWidget* receiver);

}  // namespace VollbildTastenweg
}  // namespace tarvello
