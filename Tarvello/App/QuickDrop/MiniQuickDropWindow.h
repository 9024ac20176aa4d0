#pragma once

class QWidget;

namespace tarvello {

class AppState;
class AppWindowModeController;
class WindowScenes;

// The quick-drop scene's window: the floating panel, styled and placed where
// the user left it; it hands the user to the main window when that is needed.
QWidget* makeMiniQuickDropWindow(AppState& appState, AppWindowModeController& modes, WindowScenes& scenes);

}  // namespace tarvello
