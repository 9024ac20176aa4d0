/*
 * Looks up the icon file in the bundle on the first call and returns copies of that result
 * afterwards.
 */
#include "Tarvello/App/Design/ApplicationIcon.h"

#include <QtCore/QString>

#include "Platform/Bundle/Bundle.h"

namespace tarvello {

QIcon applicationIcon() {
    static const QIcon icon = [] {
        const auto file = Bundle::resource("desktop/de.morvane.Tarvello.svg");
        return file ? QIcon(QString::fromStdString(file->string())) : QIcon();
    }();
    return icon;
}

}  // namespace tarvello
