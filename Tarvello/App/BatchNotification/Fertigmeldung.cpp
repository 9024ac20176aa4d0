#include "Tarvello/App/BatchNotification/Fertigmeldung.h"

#include <QApplication>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QGuiApplication>
#include <QStringList>
#include <QVariantMap>
#include <QWidget>

#include "Platform/Bundle/Bundle.h"
#include "Platform/Localization/Localization.h"
#include "Platform/Log/Log.h"
#include "Tarvello/App/Primitives/FileManagerReveal.h"
#include "Tarvello/Foundation/Workspace/TestIsolation.h"

namespace tarvello::Fertigmeldung {
namespace fs = std::filesystem;
namespace {

const QString notificationsService = QStringLiteral("org.freedesktop.Notifications");
const QString notificationsPath = QStringLiteral("/org/freedesktop/Notifications");
const QString launcherInterface = QStringLiteral("com.canonical.Unity.LauncherEntry");
const QString launcherPath = QStringLiteral("/de/morvane/Tarvello");
const QString launcherApplication = QStringLiteral("application://tarvello.desktop");

QString qstring(std::string_view text) { return QString::fromUtf8(text.data(), qsizetype(text.size())); }

const Logger& appLog() {
    static const Logger logger("app");
    return logger;
}

}  // namespace

bool isAvailable() {
    if (currentProcessIsTestHost()) return false;
    std::error_code ec;
    const fs::path root = Bundle::rootDirectory();
    return fs::is_directory(Bundle::resourceDirectory(), ec) && Bundle::executablePath().parent_path() == root / "bin";
}

QString summary(std::int64_t done, std::int64_t failed, std::int64_t cancelled) {
    QStringList parts;
    if (done > 0 || failed == 0) parts << QString::fromStdString(localizedFormat("export.jobs.count", {done}));
    if (failed > 0) parts << QString::fromStdString(localizedFormat("notify.batch.failed", {failed}));
    if (cancelled > 0) parts << QString::fromStdString(localizedFormat("notify.batch.cancelled", {cancelled}));
    return parts.join(QStringLiteral(" \u00B7 "));
}

QCoro::Task<AuthorizationStatus> currentAuthorizationStatus() { co_return AuthorizationStatus::authorized; }

QCoro::Task<bool> requestAuthorization() { co_return true; }

Notifier::Notifier(QDBusConnection bus, Hooks hooks, QObject* parent)
    : QObject(parent), bus_(std::move(bus)), hooks_(std::move(hooks)) {
    if (!hooks_.defaults) hooks_.defaults = TarvelloTestEnvironment::defaults();
    if (!bus_.isConnected()) return;
    // Naming the service makes the bus deliver only what its current owner sends:
    // an impostor on the same path and interface is never heard.
    bus_.connect(notificationsService, notificationsPath, notificationsService, QStringLiteral("ActionInvoked"), this,
                 SLOT(onActionInvoked(quint32, QString)));
    bus_.connect(notificationsService, notificationsPath, notificationsService,
                 QStringLiteral("NotificationClosed"), this, SLOT(onNotificationClosed(quint32, quint32)));
}

Notifier::~Notifier() = default;

Notifier& Notifier::shared() {
    static const std::unique_ptr<Notifier> notifier = std::make_unique<Notifier>(QDBusConnection::sessionBus());
    return *notifier;
}

bool Notifier::available() const { return hooks_.isAvailable ? hooks_.isAvailable() : isAvailable(); }

bool Notifier::applicationActive() const {
    if (hooks_.isApplicationActive) return hooks_.isApplicationActive();
    return qobject_cast<QGuiApplication*>(QCoreApplication::instance()) &&
           QGuiApplication::applicationState() == Qt::ApplicationActive;
}

std::optional<bool> Notifier::storedBoolean(std::string_view key) const {
    const auto value = hooks_.defaults->object(key);
    if (!value || !value->is<bool>()) return std::nullopt;
    return *value->get<bool>();
}

void Notifier::postBatchFinished(const StapelBilanz& tally) {
    if (!available()) return;
    if (tally.fertig + tally.fehlgeschlagen < 1) return;
    if (storedBoolean(batchFinishedKey) == false) return;
    if (applicationActive()) return;
    registerCategory();
    std::vector<std::string> paths;
    for (const auto& url : visibleOutputs(tally.ergebnisse)) paths.push_back(url.string());
    deliver(QStringLiteral("Tarvello"), summary(tally.fertig, tally.fehlgeschlagen, tally.abgebrochen),
            std::move(paths));
}

// The desktop takes the actions with every notification; the flag keeps the
// once-per-process rule visible.
void Notifier::registerCategory() { categoryRegistered_ = true; }

void Notifier::deliver(const QString& title, const QString& body, std::vector<std::string> paths) {
    const QStringList actions{qstring(revealActionIdentifier),
                              QString::fromStdString(localized("notify.action.reveal")), QStringLiteral("default"),
                              QString()};
    const QVariantMap hints{{QStringLiteral("desktop-entry"), QStringLiteral("tarvello")},
                            {QStringLiteral("sound-name"), QStringLiteral("complete")}};
    QDBusMessage call = QDBusMessage::createMethodCall(notificationsService, notificationsPath, notificationsService,
                                                       QStringLiteral("Notify"));
    call.setArguments({title, quint32(0), QString(), title, body, actions, hints, qint32(-1)});
    const QDBusPendingCall pending = bus_.asyncCall(call);
    auto finish = [this, pending, paths = std::move(paths)]() mutable {
        const QDBusPendingReply<quint32> reply = pending;
        if (reply.isError()) {
            appLog().notice("Fertigmeldung nicht zugestellt: " + reply.error().message().toStdString());
            Q_EMIT deliveryEnded(0);
            return;
        }
        const quint32 id = reply.value();
        delivered_[id] = std::move(paths);
        Q_EMIT deliveryEnded(id);
    };
    // Without a bus the call has failed already and no watcher would report it.
    if (pending.isFinished()) {
        QMetaObject::invokeMethod(this, std::move(finish), Qt::QueuedConnection);
        return;
    }
    auto* watcher = new QDBusPendingCallWatcher(pending, this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [finish = std::move(finish)](
                                                                   QDBusPendingCallWatcher* finished) mutable {
        finished->deleteLater();
        finish();
    });
}

void Notifier::activeJobsChanged(std::int64_t activeJobs) {
    updateDockBadge(activeJobs);
    if (lastActiveJobCount_ == 0 && activeJobs > 0) {
        // Runs on by itself; its answer is not needed.
        [[maybe_unused]] auto started = requestAuthorizationIfNeeded({}, {}, {});
    }
    lastActiveJobCount_ = activeJobs;
}

void Notifier::updateDockBadge(std::int64_t activeJobs) {
    if (!available()) return;
    const bool enabled = storedBoolean(dockBadgeKey).value_or(true);
    const bool visible = enabled && activeJobs > 0;
    QDBusMessage update = QDBusMessage::createSignal(launcherPath, launcherInterface, QStringLiteral("Update"));
    update << launcherApplication
           << QVariantMap{{QStringLiteral("count"), qint64(visible ? activeJobs : 0)},
                          {QStringLiteral("count-visible"), visible}};
    bus_.send(update);
}

QCoro::Task<bool> Notifier::requestAuthorizationIfNeeded(std::optional<bool> available, std::optional<bool> enabled,
                                                         std::optional<bool> active,
                                                         std::function<QCoro::Task<AuthorizationStatus>()> status,
                                                         std::function<QCoro::Task<bool>()> request) {
    if (!available.value_or(this->available())) co_return false;
    const bool isEnabled = enabled ? *enabled : storedBoolean(batchFinishedKey).value_or(true);
    const bool isActive = active ? *active : applicationActive();
    if (!(isActive && isEnabled)) co_return false;
    if (authorizationRequestInFlight_) co_return false;
    authorizationRequestInFlight_ = true;
    auto asking = status();
    const AuthorizationStatus current = co_await std::move(asking);
    if (current != AuthorizationStatus::notDetermined) {
        authorizationRequestInFlight_ = false;
        co_return false;
    }
    try {
        auto requesting = request();
        co_await std::move(requesting);
    } catch (const std::exception&) {
        // The answer and any error are not used.
    }
    authorizationRequestInFlight_ = false;
    co_return true;
}

std::vector<std::string> Notifier::outputPaths(std::uint32_t notificationId) const {
    const auto found = delivered_.find(notificationId);
    return found == delivered_.end() ? std::vector<std::string>{} : found->second;
}

void Notifier::onActionInvoked(quint32 notificationId, const QString& actionKey) {
    const auto found = delivered_.find(notificationId);
    if (found == delivered_.end()) return;  // another application's notification
    handleResponse(actionKey, found->second);
}

void Notifier::onNotificationClosed(quint32 notificationId, quint32) { delivered_.erase(notificationId); }

void Notifier::handleResponse(const QString& actionIdentifier, const std::vector<std::string>& paths) {
    if (actionIdentifier == qstring(revealActionIdentifier)) {
        std::vector<std::string> existing;
        for (const auto& path : paths) {
            std::error_code ec;
            if (!path.empty() && fs::exists(fs::path(path), ec)) existing.push_back(path);
        }
        if (!existing.empty()) {
            reveal(existing);
            return;
        }
    }
    bringToFront();
}

void Notifier::reveal(const std::vector<std::string>& paths) {
    showInFileManager(std::vector<std::filesystem::path>(paths.begin(), paths.end()), {}, bus_);
}

void Notifier::bringToFront() {
    if (hooks_.bringToFront) {
        hooks_.bringToFront();
        return;
    }
    if (!qobject_cast<QApplication*>(QCoreApplication::instance())) return;
    for (QWidget* window : QApplication::topLevelWidgets()) {
        if (!window->isVisible() || window->windowType() != Qt::Window) continue;
        window->showNormal();
        window->raise();
        window->activateWindow();
        return;
    }
}

}  // namespace tarvello::Fertigmeldung
