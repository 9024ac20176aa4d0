#include "Tarvello/App/MainWindow/MainWindowHost.h"

#include <algorithm>

#include <QtWidgets/QApplication>
#include <QtWidgets/QMainWindow>

#include "Platform/Localization/Localization.h"
#include "Tarvello/App/Design/Appearance.h"
#include "Tarvello/App/State/AppState.h"
#include "Tarvello/App/Windows/MainWindowViewport.h"
#include "Tarvello/App/Windows/WindowScenes.h"
#include "Tarvello/Jobs/Manager/JobManager.h"

namespace tarvello {

MainWindowHost::MainWindowHost(AppState& state, QMainWindow& window,
                               WindowConfigurator::Coordinator::Environment environment)
    : state_(state), window_(&window), coordinator_(std::move(environment)) {
    shortcuts_.onSelectAll = [this] { state_.selectAll(); };
    // Select All in a text field of the key window selects its text, not the rows.
    state_.hooks.textViewTakesSelectAll = [] {
        return MainWindowShortcuts::selectAllInTextInput(QApplication::activeWindow());
    };
    shortcuts_.onDelete = [this] { state_.deleteCommand(); };
    shortcuts_.install();

    connect(&state_, &AppState::propertyChanged, this, [this](const QString& name) {
        if (name == QStringLiteral("showInspector") || name == QStringLiteral("showJobOverview") ||
            name == QStringLiteral("dropZoneSearchQuery")) {
            refresh();
            if (name == QStringLiteral("dropZoneSearchQuery")) postCollapseIfSearchEmpty(state_);
        }
    });
    connect(&state_.jobManager(), &JobManager::jobsChanged, this, [this] { refresh(); });
    if (QWidget* content = window.centralWidget()) content->installEventFilter(this);
    coordinator_.update(inputs());
    coordinator_.adoptWindow(&window);
}

bool MainWindowHost::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::Resize && window_ && watched == window_->centralWidget()) refresh();
    return false;
}

MainWindowHost::~MainWindowHost() { shortcuts_.uninstall(); }

MainWindowHost* MainWindowHost::of(const QWidget* window) {
    auto* main = dynamic_cast<const TarvelloMainWindow*>(window);
    return main ? main->host() : nullptr;
}

WindowConfigurator MainWindowHost::inputs() const {
    WindowConfigurator inputs;
    inputs.baseMinContentSize = QSizeF(baseMinContentWidth, baseMinContentHeight);
    const bool inspector = state_.showInspector();
    const bool jobs = state_.showJobOverview();
    inputs.panelGeometry = {inspector ? MainWindowFrameRules::inspectorWidth : 0,
                            jobs ? MainWindowFrameRules::jobListHeight : 0};
    // The main workspace is the content beside the inspector the window holds now.
    double workspace = baseMinContentWidth;
    if (window_ && window_->centralWidget())
        workspace = std::max(1.0, window_->centralWidget()->width() -
                                      coordinator_.geometryArbiter().committed.trailingWidth);
    if (availableContentSize_) workspace = std::min(workspace, availableContentSize_->width());
    inputs.toolbarMainWorkspaceWidth = workspace;
    inputs.reduceMotion = prefersReducedMotion();
    inputs.shouldShowJobOverviewToolbarButton = jobs || !state_.jobManager().jobs().empty();
    inputs.isJobOverviewVisible = jobs;
    inputs.isInspectorVisible = inspector;
    inputs.searchText = state_.dropZoneSearchQuery();
    auto* self = const_cast<MainWindowHost*>(this);
    inputs.onToggleJobOverview = [self] { self->state_.showJobOverview.set(!self->state_.showJobOverview()); };
    // The user's own choice: it is remembered and cancels a pending automatic reveal.
    inputs.onToggleInspector = [self] { self->state_.setInspectorShownByUser(!self->state_.showInspector()); };
    inputs.onSearchTextChange = [self](const QString& text) {
        if (self->state_.dropZoneSearchQuery() != text) self->state_.dropZoneSearchQuery.set(text);
    };
    inputs.onPanelTransitionChange = [self](bool active) {
        self->panelTransitionActive_ = active;
        if (self->contentReports_.panelTransition) self->contentReports_.panelTransition(active);
        if (!active) self->refresh();
    };
    inputs.onNativeFullScreenChange = [self](bool fullScreen) {
        self->fullScreen_ = fullScreen;
        if (self->contentReports_.nativeFullScreen) self->contentReports_.nativeFullScreen(fullScreen);
        self->refresh();
    };
    inputs.onAvailableContentSizeChange = [self](QSizeF size) {
        self->availableContentSize_ = size;
        if (self->contentReports_.availableContentSize) self->contentReports_.availableContentSize(size);
        self->refresh();
    };
    return inputs;
}

void MainWindowHost::refresh() {
    // A toggle may arrive from inside the configurator's own update.
    if (refreshing_) return;
    refreshing_ = true;
    const WindowConfigurator now = inputs();
    coordinator_.update(now);
    refreshing_ = false;
    if (auto* root = window_ ? qobject_cast<MainWindowRootFrame*>(window_->centralWidget()) : nullptr) {
        MainWindowViewportGeometry geometry;
        geometry.available = availableContentSize_;
        // In full screen the panels share the screen with the workspace.
        if (!fullScreen_) geometry.panels = now.panelGeometry;
        root->setViewportGeometry(geometry);
    }
}

void MainWindowHost::postCollapseIfSearchEmpty(const AppState& state) {
    if (!state.dropZoneSearchQuery().trimmed().isEmpty()) return;
    QWidget* key = QApplication::activeWindow();
    if (!key || key->objectName() != QStringLiteral("main")) return;
    Q_EMIT MainWindowMessages::shared().collapseEmptySearch(key);
}

TarvelloMainWindow::TarvelloMainWindow() = default;

TarvelloMainWindow::~TarvelloMainWindow() { host_.reset(); }

PrimaryWindow* makeMainWindow(AppState& state, QWidget* content, WindowConfigurator::Coordinator::Environment environment) {
    auto* window = new TarvelloMainWindow;
    window->setObjectName(QStringLiteral("main"));
    window->setWindowTitle(QString::fromStdString(localized("Tarvello")));
    window->setProperty("tarvello.presentsItself", true);
    if (!content) content = new QWidget;
    window->setCentralWidget(new MainWindowRootFrame(content));
    window->resize(int(MainWindowHost::baseMinContentWidth), int(MainWindowHost::baseMinContentHeight));
    window->setHost(std::make_unique<MainWindowHost>(state, *window, std::move(environment)));
    return window;
}

}  // namespace tarvello
