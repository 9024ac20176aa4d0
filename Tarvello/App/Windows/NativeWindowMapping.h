#pragma once

class QWidget;

namespace tarvello::NativeWindowMapping {

// True when the window is shown as far as the toolkit knows, yet on the X
// display it stands unmapped and the window manager never took it (it carries
// no WM_STATE): its map request went to the window manager and was dropped. A
// window the manager holds iconified, or one off X11, is never unclaimed.
bool isShownButUnclaimed(QWidget* window);

// Asks the display to map the window again: the window manager gets a new
// request for it.
void requestMapAgain(QWidget* window);

}  // namespace tarvello::NativeWindowMapping
