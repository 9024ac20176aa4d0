#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <QDBusConnection>
#include <QObject>
#include <QString>
#include <QCoro/QCoroTask>

#include "Platform/Defaults/Defaults.h"
#include "Tarvello/Jobs/Manager/JobManagerRecords.h"
#include "Tarvello/Jobs/OutputDelivery/OutputVisibility.h"

// Tells the user that a batch ended while the application was in the
// background, and shows the number of active jobs on the launcher icon.
namespace tarvello::Fertigmeldung {

inline constexpr std::string_view categoryIdentifier = "de.morvane.Tarvello.stapel";
inline constexpr std::string_view revealActionIdentifier = "de.morvane.Tarvello.stapel.zeigen";
inline constexpr std::string_view resultsKey = "ergebnisse";
inline constexpr std::string_view batchFinishedKey = "notify.batchFinished";
inline constexpr std::string_view dockBadgeKey = "notify.dockBadge";

// The tally of one batch, exactly as the job manager hands it over.
using StapelBilanz = tarvello::StapelBilanz;

enum class AuthorizationStatus { notDetermined, denied, authorized };

// Not a test host, and running from a bundle tree (bin/ beside share/tarvello/).
bool isAvailable();

// "3 finished · 1 cancelled": the parts with a count, joined by a middle dot.
QString summary(std::int64_t done, std::int64_t failed, std::int64_t cancelled);

// The desktop grants notifications without asking.
QCoro::Task<AuthorizationStatus> currentAuthorizationStatus();
QCoro::Task<bool> requestAuthorization();

class Notifier : public QObject {
    Q_OBJECT
public:
    // What the notifier asks of its surroundings; an empty member takes the real answer.
    struct Hooks {
        std::function<bool()> isAvailable;
        std::function<bool()> isApplicationActive;  // Qt's application state
        std::function<void()> bringToFront;         // raises the main window
        std::shared_ptr<Defaults> defaults;         // the standard settings
    };

    explicit Notifier(QDBusConnection bus, Hooks hooks = {}, QObject* parent = nullptr);
    ~Notifier() override;

    // The process's notifier on the session bus, made on first use.
    static Notifier& shared();

    // The job manager's two callbacks.
    void postBatchFinished(const StapelBilanz& tally);
    void activeJobsChanged(std::int64_t activeJobs);

    void updateDockBadge(std::int64_t activeJobs);
    // Asks for permission once while work starts in the foreground and nobody decided yet.
    QCoro::Task<bool> requestAuthorizationIfNeeded(
        std::optional<bool> available, std::optional<bool> enabled, std::optional<bool> active,
        std::function<QCoro::Task<AuthorizationStatus>()> status = currentAuthorizationStatus,
        std::function<QCoro::Task<bool>()> request = requestAuthorization);

    // The outputs a delivered notification carries, kept in this process.
    std::vector<std::string> outputPaths(std::uint32_t notificationId) const;
    // Reveals the outputs that still exist, else brings the application to the front.
    void handleResponse(const QString& actionIdentifier, const std::vector<std::string>& paths);

    bool categoryRegistered() const { return categoryRegistered_; }
    bool authorizationRequestInFlight() const { return authorizationRequestInFlight_; }
    std::int64_t lastActiveJobCount() const { return lastActiveJobCount_; }

Q_SIGNALS:
    // A notification was handed to the server (id) or could not be (0).
    void deliveryEnded(quint32 notificationId);

private Q_SLOTS:
    void onActionInvoked(quint32 notificationId, const QString& actionKey);
    void onNotificationClosed(quint32 notificationId, quint32 reason);

private:
    bool available() const;
    bool applicationActive() const;
    std::optional<bool> storedBoolean(std::string_view key) const;
    void registerCategory();
    void deliver(const QString& title, const QString& body, std::vector<std::string> paths);
    void reveal(const std::vector<std::string>& paths);
    void bringToFront();

    QDBusConnection bus_;
    Hooks hooks_;
    bool categoryRegistered_ = false;
    bool authorizationRequestInFlight_ = false;
    std::int64_t lastActiveJobCount_ = 0;
    std::map<std::uint32_t, std::vector<std::string>> delivered_;
};

}  // namespace tarvello::Fertigmeldung
