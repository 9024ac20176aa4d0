#include "Tarvello/Jobs/Manager/ProcessingActivity.h"

#include <fcntl.h>
#include <unistd.h>

#include <mutex>

#include <QtDBus/QDBusMessage>
#include <QtDBus/QDBusPendingCallWatcher>
#include <QtDBus/QDBusPendingReply>
#include <QtDBus/QDBusUnixFileDescriptor>

#include "Platform/Log/Log.h"

namespace tarvello {
namespace {

const Logger& activityLog() {
    static const Logger logger("processing");
    return logger;
}

// The inhibitor lasts as long as logind sees its descriptor open.
struct Inhibitor {
    std::mutex lock;
    int descriptor = -1;

    ~Inhibitor() {
        if (descriptor >= 0) ::close(descriptor);
    }
};

}  // namespace

std::shared_ptr<void> beginLogindProcessingActivity(QDBusConnection bus) {
    auto inhibitor = std::make_shared<Inhibitor>();
    if (!bus.isConnected()) return inhibitor;
    QDBusMessage call = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.login1"), QStringLiteral("/org/freedesktop/login1"),
        QStringLiteral("org.freedesktop.login1.Manager"), QStringLiteral("Inhibit"));
    call << QStringLiteral("idle:sleep") << QStringLiteral("Tarvello") << QStringLiteral("Tarvello verarbeitet Auftraege")
         << QStringLiteral("block");
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call));
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished,
                     [weak = std::weak_ptr<Inhibitor>(inhibitor)](QDBusPendingCallWatcher* finished) {
                         finished->deleteLater();
                         const QDBusPendingReply<QDBusUnixFileDescriptor> reply = *finished;
                         if (reply.isError()) {
                             activityLog().debug("Kein Schlafschutz über logind: " +
                                                   reply.error().message().toStdString());
                             return;
                         }
                         auto held = weak.lock();
                         // Dropped meanwhile: the reply's own copy closes with it.
                         if (!held) return;
                         const int copy = ::fcntl(reply.value().fileDescriptor(), F_DUPFD_CLOEXEC, 0);
                         if (copy < 0) return;
                         std::lock_guard guard(held->lock);
                         held->descriptor = copy;
                     });
    return inhibitor;
}

}  // namespace tarvello
