#include "Tarvello/App/State/UndoFocus.h"

#include <QtCore/QString>

namespace tarvello {

bool isNameShiftWindow(const QObject* window) {
    if (!window) return false;
    const QString name = window->objectName();
    return name == QLatin1String("nameShift") || name.startsWith(QLatin1String("nameShift-"));
}

}  // namespace tarvello
