#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>

#include <QtCore/QObject>
#include <QtCore/QPointer>

#include "Platform/Defaults/Defaults.h"

class QAction;
class QMainWindow;
class QMenuBar;
class QWidget;

namespace tarvello {

class AppState;
class AppWindowModeController;
class PresetCommands;
class TarvelloAppDelegate;
class TarvelloUpdateManager;
class WindowScenes;

// Operations of the application state that other parts provide; an empty one
// leaves its menu entry disabled.
struct StateOperations {
    std::function<void(AppState&)> addFiles;
    std::function<bool(AppState&)> canStartProcessing;
    std::function<void(AppState&)> startProcessing;

    // The application state's own operations.
    static StateOperations standard();
};

// The menu bar and the application's shortcuts. Every action is one QAction,
// shared by the main window's menu bar and the quick-drop window, so the
// shortcuts work in whichever primary window is shown.
class ApplicationMenus : public QObject {
    Q_OBJECT

public:
    static constexpr const char* postInsertPlayerEnabledKey = "inserts.postInsertPlayerEnabled";

    struct Wiring {
        AppState* state = nullptr;
        AppWindowModeController* modes = nullptr;
        WindowScenes* scenes = nullptr;
        TarvelloUpdateManager* updates = nullptr;
        TarvelloAppDelegate* delegate = nullptr;
        std::shared_ptr<Defaults> defaults;
        StateOperations operations;
        // The Presets menu; none leaves it out.
        PresetCommands* presets = nullptr;
    };

    explicit ApplicationMenus(Wiring wiring, QObject* parent = nullptr);
    ~ApplicationMenus() override;

    // Fills the window's menu bar and gives it the main window's own keys.
    void installMenuBar(QMainWindow* window);
    // The application's shortcuts in a window without menu bar.
    void attachShortcuts(QWidget* window);
    // The action of a localization key ("menu.close", "inspector.toggle", …);
    // "menu.window.mode" is the mode toggle.
    QAction* action(const std::string& key) const;

    void closeKeyWindow();
    void toggleWindowMode();
    // Asks first while the player is switched off.
    void openPostInsertsPlayer();
    void refreshEnabledStates();

private:
    QAction* make(const std::string& key, std::function<void()> run);
    QMenuBar* currentMenuBar() const;
    // Start is enabled only while starting would do something; changes come in bursts.
    void scheduleStartRefresh();
    void refreshStartEnabled();

    Wiring wiring_;
    bool startRefreshQueued_ = false;
    std::shared_ptr<void> settingsObservation_;
    std::map<std::string, QAction*> actions_;
    QPointer<QMenuBar> menuBar_;
};

}  // namespace tarvello
