#pragma once

#include <QtCore/QString>

class QWidget;

namespace tarvello {

// Every window of a scene carries the scene's identifier as its object name,
// or the identifier, "-" and a suffix.
namespace SceneID {
inline const QString main = QStringLiteral("main");
inline const QString about = QStringLiteral("about");
inline const QString miniQuickDrop = QStringLiteral("miniQuickDrop");
inline const QString settings = QStringLiteral("settings");
inline const QString insert = QStringLiteral("insert");
inline const QString postInsertsPlayer = QStringLiteral("postInsertsPlayer");
inline const QString nameShift = QStringLiteral("nameShift");
}  // namespace SceneID

// Whether the window's identifier is the scene's, or the scene's followed by "-".
// A window without identifier belongs to no scene.
bool windowMatchesSceneID(const QWidget* window, const QString& sceneID);

// The main window or the quick-drop window (identifier beginning with either).
bool isPrimaryAppWindow(const QWidget* window);

// Closes a window as the program's own step, not as the user's close.
void closeQuietly(QWidget* window);
// Whether the close now under way is the program's own.
bool isClosingQuietly(const QWidget* window);

}  // namespace tarvello
