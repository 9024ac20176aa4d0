#pragma once

#include <filesystem>
#include <memory>
#include <thread>
#include <vector>

#include <sys/types.h>

#include <QtCore/QObject>
#include <QtCore/QPointer>

#include "Platform/Files/FileOps.h"
#include "Tarvello/App/Menus/ApplicationMenus.h"
#include "Tarvello/App/Preferences/PreferencePane.h"

class QSessionManager;
class QWidget;

namespace tarvello {

class AppState;
class AppWindowModeController;
class AudioUnitScanner;
class InsertsEditorWindowHost;
class InsertsStore;
class InstanceServer;
class MetadataTags;
class PresetCommands;
class PresetStore;
class ProcessingSettings;
class TarvelloAppDelegate;
class TarvelloUpdateManager;
class WindowScenes;

// The application object: makes the shared stores once, wires their links,
// publishes the state to the delegate, and declares the windows.
class TarvelloApp : public QObject {
    Q_OBJECT

public:
    // Needs the QApplication. `operations` are the state's entries that other
    // parts provide.
    explicit TarvelloApp(StateOperations operations = {}, QObject* parent = nullptr);
    ~TarvelloApp() override;

    AppState& appState() const { return *appState_; }
    ProcessingSettings& settings() const { return *settings_; }
    MetadataTags& tags() const { return *tags_; }
    PresetStore& presetStore() const { return *presetStore_; }
    InsertsStore& insertsStore() const { return *insertsStore_; }
    AudioUnitScanner& auScanner() const { return *auScanner_; }
    AppWindowModeController& windowModeController() const { return *windowModeController_; }
    TarvelloUpdateManager& updateManager() const { return *updateManager_; }
    TarvelloAppDelegate& delegate() const { return *delegate_; }
    WindowScenes& scenes() const { return *scenes_; }
    ApplicationMenus& menus() const { return *menus_; }
    PresetCommands& presetCommands() const { return *presetCommands_; }
    bool isTestHost() const { return testHost_; }

    // The primary window of the preferred mode.
    void openLaunchWindows();
    // The stores and actions the settings window works with.
    PreferencesEnvironment preferencesEnvironment();
    // Takes hand-overs of later starts on the listening socket.
    void serve(UniqueFd listener, std::filesystem::path socketPath = {}, ino_t socketInode = 0);
    InstanceServer* instanceServer() const { return instanceServer_; }

    // The program entry: diagnostics mode, single instance, then the windows.
    static int main(int argc, char** argv);

private:
    void declareScenes();
    void commitData(QSessionManager& manager);

    bool testHost_ = false;
    std::shared_ptr<ProcessingSettings> settings_;
    std::unique_ptr<MetadataTags> tags_;
    std::unique_ptr<PresetStore> presetStore_;
    std::shared_ptr<InsertsStore> insertsStore_;
    // The plug-in editor windows; goes before the store it saves into.
    std::unique_ptr<InsertsEditorWindowHost> editorWindows_;
    std::unique_ptr<AudioUnitScanner> auScanner_;
    AppWindowModeController* windowModeController_ = nullptr;
    std::unique_ptr<AppState> appState_;
    TarvelloUpdateManager* updateManager_ = nullptr;
    TarvelloAppDelegate* delegate_ = nullptr;
    WindowScenes* scenes_ = nullptr;
    ApplicationMenus* menus_ = nullptr;
    // Goes before the stores it reads.
    PresetCommands* presetCommands_ = nullptr;
    // The entries the main view's own buttons call too.
    StateOperations operations_;
    InstanceServer* instanceServer_ = nullptr;
    std::thread cleanupThread_;
};

// The document paths among the program's arguments: what is not an option
// (Qt's options that take a value skip it too); after "--" everything.
std::vector<std::filesystem::path> documentArguments(int argc, char** argv);

}  // namespace tarvello
