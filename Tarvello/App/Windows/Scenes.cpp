#include "Tarvello/App/Windows/Scenes.h"

#include <QtCore/QVariant>
#include <QtWidgets/QWidget>

namespace tarvello {

namespace {
constexpr const char* quietCloseProperty = "tarvelloQuietClose";
}

bool windowMatchesSceneID(const QWidget* window, const QString& sceneID) {
    if (!window) return false;
    const QString identifier = window->objectName();
    if (identifier.isEmpty()) return false;
    return identifier == sceneID || identifier.startsWith(sceneID + QLatin1Char('-'));
}

bool isPrimaryAppWindow(const QWidget* window) {
    if (!window) return false;
    const QString identifier = window->objectName();
    if (identifier.isEmpty()) return false;
    return identifier.startsWith(SceneID::main) || identifier.startsWith(SceneID::miniQuickDrop);
}

void closeQuietly(QWidget* window) {
    if (!window) return;
    window->setProperty(quietCloseProperty, true);
    if (!window->close()) {
        window->setProperty(quietCloseProperty, false);
        return;
    }
    // A hidden window's close sends no event and deletes nothing by itself.
    if (window->testAttribute(Qt::WA_DeleteOnClose)) window->deleteLater();
}

bool isClosingQuietly(const QWidget* window) {
    return window && window->property(quietCloseProperty).toBool();
}

}  // namespace tarvello
