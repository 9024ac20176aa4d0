#include "Tarvello/App/State/FocusNotifications.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QThread>

namespace tarvello {

FocusNotifications& FocusNotifications::center() {
    static FocusNotifications* instance = [] {
        auto* made = new FocusNotifications;
        if (auto* app = QCoreApplication::instance()) made->moveToThread(app->thread());
        return made;
    }();
    return *instance;
}

void FocusNotifications::post(const char* name, std::optional<std::filesystem::path> file) {
    const QString text = QString::fromUtf8(name);
    if (QThread::currentThread() == thread()) {
        Q_EMIT posted(text, file);
        return;
    }
    QMetaObject::invokeMethod(this, [this, text, file] { Q_EMIT posted(text, file); }, Qt::QueuedConnection);
}

}  // namespace tarvello
