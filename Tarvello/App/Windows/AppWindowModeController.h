#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include <QtCore/QList>
#include <QtCore/QObject>
#include <QtCore/QPointer>
#include <QtCore/QString>

#include "Platform/Defaults/Defaults.h"

class QMenuBar;
class QWidget;

namespace tarvello {

// The two primary windows; the raw value is also the scene identifier.
enum class PrimaryWindowMode { main, miniQuickDrop };

QString rawValue(PrimaryWindowMode mode);
std::optional<PrimaryWindowMode> primaryWindowMode(const QString& rawValue);

// Keeps exactly one primary window on screen: the mode the user chose, its
// persistence, the switch between the two windows, and the rule that a new
// primary window stays hidden until its content declared its geometry final.
class AppWindowModeController : public QObject {
    Q_OBJECT

public:
    // Opens (or brings forward) and dismisses a scene's window by identifier.
    using WindowAction = std::function<void(const QString& sceneID)>;

    static constexpr const char* modeKey = "Tarvello.PrimaryWindowMode";
    // The longest a primary window of the preferred mode waits for its content
    // to declare itself ready: then it shows as it is, so that no start can
    // wait on a readiness that never comes.
    static constexpr std::chrono::milliseconds readinessBound{2000};
    // How long a shown primary window waits for the window manager to take it
    // before it asks again, and how often it asks.
    static constexpr std::chrono::milliseconds mappingBound{2000};
    static constexpr int mappingRequests = 3;

    // Reads the preferred mode once: exactly "miniQuickDrop" gives the quick-drop
    // window, anything else the main window.
    explicit AppWindowModeController(std::shared_ptr<Defaults> defaults, QObject* parent = nullptr);

    // The process's controller over the application's settings, made on first use.
    static AppWindowModeController& shared();

    PrimaryWindowMode preferredMode() const { return preferredMode_; }
    // Notifies only on a change.
    void setPreferredMode(PrimaryWindowMode mode);
    QWidget* mainWindow() const { return mainWindow_; }
    QWidget* miniQuickDropWindow() const { return miniQuickDropWindow_; }
    QWidget* registeredWindow(PrimaryWindowMode mode) const;
    std::uint64_t transitionGeneration() const { return transitionGeneration_; }

    void insertPresentationReady(QWidget* window);
    void removePresentationReady(QWidget* window);
    bool isPresentationReady(const QWidget* window) const;

    // The application's main menu as it is now; none while no window has one.
    std::function<QMenuBar*()> mainMenu;

    // Persists the target, closes the other mode's window now and opens the
    // target's on a later turn, unless a newer switch came in between.
    void switchMode(PrimaryWindowMode target, WindowAction openWindow, WindowAction dismissWindow);
    void persistMode(PrimaryWindowMode mode, QMenuBar* menu);
    QString modeMenuTitle() const;
    // Retitles the first item of a submenu that carries either mode title.
    void refreshMenuTitle(QMenuBar* menu) const;

    // A new primary window: hidden at once; shown when it is the preferred mode's
    // and ready (at the latest after readinessBound), closed on a later turn
    // when it is the other mode's.
    void registerWindow(QWidget* window, PrimaryWindowMode mode);
    void presentIfReady(QWidget* window, PrimaryWindowMode mode);
    void closeWindow(PrimaryWindowMode mode, const WindowAction& dismissWindow);
    void closeWindowIfVisible(PrimaryWindowMode mode);

    // After documents arrived: on the next turn, brings back a primary window
    // when none is visible (the one visible now, else the main window).
    static void keepPrimaryWindowVisible();

Q_SIGNALS:
    void preferredModeChanged();
    void registeredWindowsChanged();

private:
    void setRegisteredWindow(PrimaryWindowMode mode, QWidget* window);
    // Asks the display again for a shown window the window manager has not taken.
    void watchMapping(QWidget* window, int requestsLeft);

    std::shared_ptr<Defaults> defaults_;
    PrimaryWindowMode preferredMode_ = PrimaryWindowMode::main;
    QPointer<QWidget> mainWindow_;
    QPointer<QWidget> miniQuickDropWindow_;
    QList<QPointer<QWidget>> presentationReadyWindows_;
    QList<QPointer<QWidget>> mappingWatched_;
    std::uint64_t transitionGeneration_ = 0;
};

}  // namespace tarvello
