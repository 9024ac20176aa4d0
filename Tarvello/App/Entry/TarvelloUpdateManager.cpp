#include "Tarvello/App/Entry/TarvelloUpdateManager.h"

#include <utility>

#include <QtCore/QUrl>

#include "Platform/Crypto/Base64.h"
#include "Platform/Log/Log.h"
#include "Platform/TestHost/TestHost.h"
#include "Tarvello/App/State/AppState.h"
#include "Tarvello/Jobs/Manager/JobManager.h"
#include "Tarvello/Foundation/Workspace/TestIsolation.h"

#ifndef TARVELLO_UPDATE_FEED_URL
#define TARVELLO_UPDATE_FEED_URL ""
#endif
#ifndef TARVELLO_UPDATE_PUBLIC_KEY
#define TARVELLO_UPDATE_PUBLIC_KEY ""
#endif

namespace tarvello {

TarvelloUpdaterDelegate::TarvelloUpdaterDelegate(JobManager& jobManager, QPointer<AppState> appState, QObject* parent)
    : QObject(parent), jobManager_(jobManager), appState_(std::move(appState)) {}

bool TarvelloUpdaterDelegate::hasActiveWork() const {
    if (jobManager_.hasUnfinishedWork()) return true;
    return appState_ && appState_->runningPreparationCount() > 0;
}

bool TarvelloUpdaterDelegate::deferRelaunch(std::function<void()> resume) {
    if (!hasActiveWork()) return false;
    // A newer request replaces the held one, which is never invoked.
    pendingInstallHandler_ = std::move(resume);
    if (pendingInstallTimer_) pendingInstallTimer_->deleteLater();
    auto* timer = new QTimer(this);
    timer->setInterval(pollMilliseconds);
    connect(timer, &QTimer::timeout, this, &TarvelloUpdaterDelegate::resumeInstallIfIdle);
    timer->start();
    pendingInstallTimer_ = timer;
    return true;
}

void TarvelloUpdaterDelegate::resumeInstallIfIdle() {
    if (hasActiveWork()) return;
    if (pendingInstallTimer_) {
        pendingInstallTimer_->stop();
        pendingInstallTimer_->deleteLater();
        pendingInstallTimer_ = nullptr;
    }
    auto handler = std::exchange(pendingInstallHandler_, nullptr);
    if (handler) handler();
}

std::string_view TarvelloUpdateManager::bundleFeedURL() { return TARVELLO_UPDATE_FEED_URL; }
std::string_view TarvelloUpdateManager::bundlePublicKey() { return TARVELLO_UPDATE_PUBLIC_KEY; }

bool TarvelloUpdateManager::updateConfigurationIsValid(std::string_view feedURL, std::string_view publicKey) {
    const QUrl feed(QString::fromUtf8(feedURL.data(), static_cast<qsizetype>(feedURL.size())), QUrl::StrictMode);
    if (feedURL.empty() || !feed.isValid() || feed.scheme().isEmpty()) return false;
    if (feed.scheme().toLower() != QLatin1String("https")) return false;
    const auto key = base64Decode(publicKey);
    return key && key->size() == 32;
}

bool TarvelloUpdateManager::bundleUpdateConfigurationIsValid() {
    return updateConfigurationIsValid(bundleFeedURL(), bundlePublicKey());
}

TarvelloUpdateManager::TarvelloUpdateManager(JobManager& jobManager, QPointer<AppState> appState,
                                             std::function<std::unique_ptr<SoftwareUpdater>(bool)> makeUpdater,
                                             QObject* parent)
    : QObject(parent) {
    const bool testHost = isRunningAsTestHost(currentEnvironment(), testHostMarkerPresent());
    const bool decision = !testHost && bundleUpdateConfigurationIsValid();
    updaterDelegate_ = new TarvelloUpdaterDelegate(jobManager, std::move(appState), this);
    updater_ = makeUpdater ? makeUpdater(decision) : std::make_unique<InactiveUpdater>();
    QPointer<TarvelloUpdateManager> self(this);
    updater_->onCanCheckChanged = [self](bool value) {
        if (self) self->setCanCheckForUpdates(value);
    };
    // The current answer arrives like every later one: after the constructor.
    QMetaObject::invokeMethod(
        this, [self] { if (self) self->setCanCheckForUpdates(self->updater_->canCheckForUpdates()); },
        Qt::QueuedConnection);
    isConfigured_ = decision;
    if (!decision)
        Logger("app").notice("Updater present but not started: no public signing key is configured");
}

TarvelloUpdateManager::~TarvelloUpdateManager() = default;

void TarvelloUpdateManager::setCanCheckForUpdates(bool value) {
    if (canCheckForUpdates_ == value) return;
    canCheckForUpdates_ = value;
    Q_EMIT canCheckForUpdatesChanged(value);
}

void TarvelloUpdateManager::checkForUpdates() {
    if (!isConfigured_) return;
    if (updater_->canCheckForUpdates()) updater_->checkForUpdates();
}

}  // namespace tarvello
