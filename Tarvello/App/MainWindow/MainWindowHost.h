#pragma once

#include <functional>
#include <memory>
#include <optional>

#include <QtCore/QObject>
#include <QtCore/QPointer>
#include <QtCore/QSizeF>

#include "Tarvello/App/MainWindow/MainWindowShortcuts.h"
#include "Tarvello/App/MainWindow/WindowConfigurator.h"
#include "Tarvello/App/Windows/WindowScenes.h"

class QMainWindow;
class QWidget;

namespace tarvello {

class AppState;

// Feeds the main window's configurator from the application state: the panels
// the state shows, the search text both ways, the toolbar's buttons, and the
// main window's own keys. It stands where the main view will stand.
class MainWindowHost : public QObject {
public:
    static constexpr double baseMinContentWidth = 824;
    static constexpr double baseMinContentHeight = 681;

    MainWindowHost(AppState& state, QMainWindow& window, WindowConfiguratorEnvironment environment = {});
    ~MainWindowHost() override;

    // The host of a window made by makeMainWindow, else nothing.
    static MainWindowHost* of(const QWidget* window);

    // The inputs as the state stands now.
    WindowConfigurator inputs() const;
    // Hands the inputs to the configurator (every change of the state).
    void refresh();

    WindowConfigurator::Coordinator& coordinator() { return coordinator_; }
    MainWindowShortcuts& shortcuts() { return shortcuts_; }
    bool isPanelTransitionActive() const { return panelTransitionActive_; }
    bool isFullScreen() const { return fullScreen_; }
    std::optional<QSizeF> availableContentSize() const { return availableContentSize_; }

    // The content's own share of the configurator's reports (the main view
    // lays itself out by them).
    struct ContentReports {
        std::function<void(bool active)> panelTransition;
        std::function<void(bool fullScreen)> nativeFullScreen;
        std::function<void(std::optional<QSizeF> size)> availableContentSize;
    };
    void setContentReports(ContentReports reports) { contentReports_ = std::move(reports); }

    // With an empty search, asks the key window's toolbar to collapse its
    // search field, when the key window is the main window. Run on a changed
    // query and on a click into the main content.
    static void postCollapseIfSearchEmpty(const AppState& state);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    AppState& state_;
    QPointer<QMainWindow> window_;
    WindowConfigurator::Coordinator coordinator_;
    MainWindowShortcuts shortcuts_;
    bool panelTransitionActive_ = false;
    bool fullScreen_ = false;
    std::optional<QSizeF> availableContentSize_;
    bool refreshing_ = false;
    ContentReports contentReports_;
};

// The main window; its host goes before the window itself does.
class TarvelloMainWindow : public PrimaryWindow {
public:
    TarvelloMainWindow();
    ~TarvelloMainWindow() override;
    MainWindowHost* host() const { return host_.get(); }
    void setHost(std::unique_ptr<MainWindowHost> host) { host_ = std::move(host); }

private:
    std::unique_ptr<MainWindowHost> host_;
};

// The main window with its toolbar and configurator around the given content
// (an empty area when there is none yet). It shows itself once its frame has
// settled.
PrimaryWindow* makeMainWindow(AppState& state, QWidget* content = nullptr,
                              WindowConfiguratorEnvironment environment = {});

}  // namespace tarvello
