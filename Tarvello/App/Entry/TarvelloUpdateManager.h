#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include <QtCore/QObject>
#include <QtCore/QPointer>
#include <QtCore/QTimer>

namespace tarvello {

class AppState;
class JobManager;

// What the application needs of a software updater.
class SoftwareUpdater {
public:
    virtual ~SoftwareUpdater() = default;
    // Whether it was started; an updater that was not performs no checks.
    virtual bool isStarted() const = 0;
    virtual bool canCheckForUpdates() const = 0;
    // A check the user asked for, with the updater's own windows.
    virtual void checkForUpdates() = 0;
    virtual bool automaticallyChecksForUpdates() const = 0;
    virtual void setAutomaticallyChecksForUpdates(bool value) = 0;
    // Called when the can-check answer changes.
    std::function<void(bool)> onCanCheckChanged;
};

// A package-built program is updated by its package manager: this updater is
// never started and never checks.
class InactiveUpdater final : public SoftwareUpdater {
public:
    bool isStarted() const override { return false; }
    bool canCheckForUpdates() const override { return false; }
    void checkForUpdates() override {}
    bool automaticallyChecksForUpdates() const override { return automatic_; }
    void setAutomaticallyChecksForUpdates(bool value) override { automatic_ = value; }

private:
    bool automatic_ = false;
};

// Holds back the relaunch that installs an update while work is in progress.
class TarvelloUpdaterDelegate : public QObject {
    Q_OBJECT

public:
    static constexpr int pollMilliseconds = 250;

    TarvelloUpdaterDelegate(JobManager& jobManager, QPointer<AppState> appState, QObject* parent = nullptr);

    // The updater's question before the relaunch: true when it is held back,
    // and `resume` runs once the work is done.
    bool deferRelaunch(std::function<void()> resume);
    bool hasActiveWork() const;
    bool isHolding() const { return static_cast<bool>(pendingInstallHandler_); }

private:
    void resumeInstallIfIdle();

    JobManager& jobManager_;
    QPointer<AppState> appState_;
    std::function<void()> pendingInstallHandler_;
    QPointer<QTimer> pendingInstallTimer_;
};

// Decides once, at start, whether the updater may run, and offers the user's check.
class TarvelloUpdateManager : public QObject {
    Q_OBJECT

public:
    // The two build settings: the update feed (an https URL) and the public
    // update-signing key (Base64 of 32 bytes). Empty in package builds.
    static std::string_view bundleFeedURL();
    static std::string_view bundlePublicKey();

    // `makeUpdater` receives the start decision; by default an inactive updater.
    TarvelloUpdateManager(JobManager& jobManager, QPointer<AppState> appState,
                          std::function<std::unique_ptr<SoftwareUpdater>(bool start)> makeUpdater = {},
                          QObject* parent = nullptr);
    ~TarvelloUpdateManager() override;

    static bool bundleUpdateConfigurationIsValid();
    static bool updateConfigurationIsValid(std::string_view feedURL, std::string_view publicKey);

    bool isConfigured() const { return isConfigured_; }
    bool canCheckForUpdates() const { return canCheckForUpdates_; }
    void checkForUpdates();
    SoftwareUpdater& updater() const { return *updater_; }
    TarvelloUpdaterDelegate& updaterDelegate() const { return *updaterDelegate_; }

Q_SIGNALS:
    void canCheckForUpdatesChanged(bool value);

private:
    void setCanCheckForUpdates(bool value);

    std::unique_ptr<SoftwareUpdater> updater_;
    TarvelloUpdaterDelegate* updaterDelegate_ = nullptr;
    bool canCheckForUpdates_ = false;
    bool isConfigured_ = false;
};

}  // namespace tarvello
