#include "Tarvello/App/Menus/ApplicationMenus.h"

#include <QtGui/QAction>
#include <QtGui/QKeySequence>
#include <QtWidgets/QApplication>
#include <QtWidgets/QMainWindow>
#include <QtWidgets/QMenu>
#include <QtWidgets/QMenuBar>
#include <QtWidgets/QMessageBox>
#include <QtWidgets/QPushButton>

#include "Platform/Localization/Localization.h"
#include "Tarvello/App/Entry/TarvelloAppDelegate.h"
#include "Tarvello/App/Entry/TarvelloUpdateManager.h"
#include "Tarvello/App/Inserts/InsertsStoreFollower.h"
#include "Tarvello/App/Presets/PresetCommands.h"
#include "Tarvello/App/Primitives/PlainText.h"
#include "Tarvello/App/State/AppState.h"
#include "Tarvello/App/Windows/AppWindowModeController.h"
#include "Tarvello/App/Windows/Scenes.h"
#include "Tarvello/App/Windows/WindowScenes.h"

namespace tarvello {

namespace {

QString menuText(const std::string& key) { return QString::fromStdString(localized(key)); }

constexpr const char* modeToggleKey = "menu.window.mode";

}  // namespace

ApplicationMenus::ApplicationMenus(Wiring wiring, QObject* parent) : QObject(parent), wiring_(std::move(wiring)) {
    AppState* state = wiring_.state;
    const auto& ops = wiring_.operations;

    // The state-dependent commands: enabled while their operation exists, the
    // condition checked when chosen.
    auto* addFiles = make("menu.addFiles", [this] {
        if (wiring_.state && wiring_.operations.addFiles) wiring_.operations.addFiles(*wiring_.state);
    });
    addFiles->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_I));
    addFiles->setEnabled(state && ops.addFiles);
    auto* start = make("action.start", [this] {
        auto& operations = wiring_.operations;
        if (wiring_.state && operations.canStartProcessing && operations.startProcessing &&
            operations.canStartProcessing(*wiring_.state))
            operations.startProcessing(*wiring_.state);
    });
    start->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_B));
    if (state) {
        connect(state, &AppState::propertyChanged, this, [this] { scheduleStartRefresh(); });
        new InsertsStoreFollower(*state, [this] { scheduleStartRefresh(); }, this);
        if (const auto settings = state->settingsRef().lock()) {
            QPointer<ApplicationMenus> self(this);
            settingsObservation_ = settings->observe([self](auto) {
                if (self) self->scheduleStartRefresh();
            });
        }
    }
    auto* undo = make("menu.undo", [this] {
        if (wiring_.state && wiring_.state->canUndo()) wiring_.state->undo();
    });
    undo->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Z));
    undo->setEnabled(state != nullptr);
    auto* redo = make("menu.redo", [this] {
        if (wiring_.state && wiring_.state->canRedo()) wiring_.state->redo();
    });
    redo->setShortcut(QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_Z));
    redo->setEnabled(state != nullptr);

    make("menu.close", [this] { closeKeyWindow(); })->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_W));
    make("menu.quit", [this] {
        if (wiring_.delegate) wiring_.delegate->requestQuit();
    })->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q));
    actions_["menu.quit"]->setMenuRole(QAction::QuitRole);

    auto* settings = make("menu.settings", [this] {
        if (wiring_.scenes) wiring_.scenes->openWindow(SceneID::settings);
    });
    settings->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Comma));
    settings->setEnabled(wiring_.scenes && wiring_.scenes->hasScene(SceneID::settings));

    // The About window comes with the design system.
    auto* about = make("menu.about", [this] {
        if (wiring_.scenes) wiring_.scenes->openWindow(SceneID::about);
    });
    about->setEnabled(wiring_.scenes && wiring_.scenes->hasScene(SceneID::about));
    make("menu.checkForUpdates", [this] {
        if (wiring_.updates) wiring_.updates->checkForUpdates();
    });

    make("inspector.toggle", [this] {
        if (wiring_.state) wiring_.state->setInspectorShownByUser(!wiring_.state->showInspector());
    })->setShortcut(QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_I));
    make("jobs.toggle", [this] {
        if (wiring_.state) wiring_.state->showJobOverview.set(!wiring_.state->showJobOverview());
    })->setShortcut(QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_J));

    auto* mode = make(modeToggleKey, [this] { toggleWindowMode(); });
    mode->setShortcut(QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_M));
    if (wiring_.modes) {
        mode->setText(wiring_.modes->modeMenuTitle());
        connect(wiring_.modes, &AppWindowModeController::preferredModeChanged, mode,
                [this, mode] { mode->setText(wiring_.modes->modeMenuTitle()); });
        wiring_.modes->mainMenu = [self = QPointer<ApplicationMenus>(this)]() -> QMenuBar* {
            return self ? self->currentMenuBar() : nullptr;
        };
    }
    make("menu.window.inserts", [this] {
        if (wiring_.scenes) wiring_.scenes->openWindow(SceneID::insert);
    })->setShortcut(QKeySequence(Qt::CTRL | Qt::ALT | Qt::Key_I));
    make("postInsertsPlayer.title", [this] { openPostInsertsPlayer(); })
        ->setShortcut(QKeySequence(Qt::CTRL | Qt::ALT | Qt::Key_P));
    make("nameShift.title", [this] {
        if (wiring_.scenes) wiring_.scenes->openWindow(SceneID::nameShift);
    })->setShortcut(QKeySequence(Qt::CTRL | Qt::ALT | Qt::Key_R));

    // Delete belongs to the main window: Backspace deletes as well.
    auto* erase = make("menu.delete", [this] {
        AppState* current = wiring_.state;
        if (current) current->deleteCommand();
    });
    erase->setShortcuts({QKeySequence(Qt::Key_Delete), QKeySequence(Qt::Key_Backspace)});
    erase->setShortcutContext(Qt::WindowShortcut);
    erase->setEnabled(state != nullptr);

    if (wiring_.updates) {
        connect(wiring_.updates, &TarvelloUpdateManager::canCheckForUpdatesChanged, this,
                &ApplicationMenus::refreshEnabledStates);
    }
    refreshEnabledStates();
}

ApplicationMenus::~ApplicationMenus() = default;

QAction* ApplicationMenus::make(const std::string& key, std::function<void()> run) {
    auto* created = new QAction(menuText(key), this);
    created->setObjectName(QString::fromStdString(key));
    created->setShortcutContext(Qt::ApplicationShortcut);
    connect(created, &QAction::triggered, this, [run = std::move(run)] { run(); });
    actions_[key] = created;
    return created;
}

QAction* ApplicationMenus::action(const std::string& key) const {
    auto it = actions_.find(key);
    return it == actions_.end() ? nullptr : it->second;
}

QMenuBar* ApplicationMenus::currentMenuBar() const { return menuBar_; }

StateOperations StateOperations::standard() {
    StateOperations operations;
    operations.addFiles = [](AppState& state) { state.openAddFilesDialog(); };
    operations.canStartProcessing = [](AppState& state) { return state.canStartProcessing(); };
    operations.startProcessing = [](AppState& state) { state.startProcessing(); };
    return operations;
}

void ApplicationMenus::scheduleStartRefresh() {
    if (startRefreshQueued_) return;
    startRefreshQueued_ = true;
    QMetaObject::invokeMethod(this, [this] { refreshStartEnabled(); }, Qt::QueuedConnection);
}

void ApplicationMenus::refreshStartEnabled() {
    startRefreshQueued_ = false;
    const auto& ops = wiring_.operations;
    AppState* state = wiring_.state;
    actions_["action.start"]->setEnabled(state && ops.canStartProcessing && ops.startProcessing &&
                                         ops.canStartProcessing(*state));
}

void ApplicationMenus::refreshEnabledStates() {
    refreshStartEnabled();
    // The view reads whether it is configured first, the can-check answer only then.
    const bool canCheck = wiring_.updates && wiring_.updates->isConfigured() && wiring_.updates->canCheckForUpdates();
    actions_["menu.checkForUpdates"]->setEnabled(canCheck);
}

void ApplicationMenus::installMenuBar(QMainWindow* window) {
    QMenuBar* bar = window->menuBar();
    bar->clear();
    auto addMenu = [bar](const char* key) { return bar->addMenu(menuText(key)); };
    QMenu* file = addMenu("menu.file");
    file->addAction(action("menu.addFiles"));
    file->addSeparator();
    file->addAction(action("action.start"));
    file->addSeparator();
    file->addAction(action("menu.close"));
    file->addSeparator();
    file->addAction(action("menu.quit"));
    QMenu* edit = addMenu("menu.edit");
    edit->addAction(action("menu.undo"));
    edit->addAction(action("menu.redo"));
    edit->addSeparator();
    edit->addAction(action("menu.delete"));
    edit->addSeparator();
    edit->addAction(action("menu.settings"));
    QMenu* view = addMenu("menu.view");
    view->addAction(action("inspector.toggle"));
    view->addAction(action("jobs.toggle"));
    if (wiring_.presets) {
        for (QMenu* old : bar->findChildren<QMenu*>(QStringLiteral("menu.presets"), Qt::FindDirectChildrenOnly))
            old->deleteLater();
        bar->addMenu(wiring_.presets->makeMenu(bar));
    }
    QMenu* windows = addMenu("menu.window");
    windows->addAction(action(modeToggleKey));
    windows->addSeparator();
    windows->addAction(action("menu.window.inserts"));
    windows->addAction(action("postInsertsPlayer.title"));
    windows->addAction(action("nameShift.title"));
    QMenu* help = addMenu("menu.help");
    help->addAction(action("menu.about"));
    help->addSeparator();
    help->addAction(action("menu.checkForUpdates"));
    // Delete and Backspace only where the workspace is.
    window->addAction(action("menu.delete"));
    menuBar_ = bar;
}

void ApplicationMenus::attachShortcuts(QWidget* window) {
    for (const auto& [key, item] : actions_)
        if (key != "menu.delete") window->addAction(item);
}

void ApplicationMenus::closeKeyWindow() {
    QWidget* key = QApplication::activeWindow();
    if (!key || isPrimaryAppWindow(key)) return;
    key->close();
}

void ApplicationMenus::toggleWindowMode() {
    if (!wiring_.modes || !wiring_.scenes) return;
    const auto target = wiring_.modes->preferredMode() == PrimaryWindowMode::miniQuickDrop
                            ? PrimaryWindowMode::main
                            : PrimaryWindowMode::miniQuickDrop;
    QPointer<WindowScenes> scenes(wiring_.scenes);
    wiring_.modes->switchMode(
        target, [scenes](const QString& id) { if (scenes) scenes->openWindow(id); },
        [scenes](const QString& id) { if (scenes) scenes->dismissWindow(id); });
}

void ApplicationMenus::openPostInsertsPlayer() {
    if (!wiring_.scenes) return;
    QPointer<WindowScenes> scenes(wiring_.scenes);
    auto defaults = wiring_.defaults;
    if (defaults && defaults->boolean(postInsertPlayerEnabledKey)) {
        scenes->openWindow(SceneID::postInsertsPlayer);
        return;
    }
    auto* prompt = new QMessageBox(QApplication::activeWindow());
    prompt->setAttribute(Qt::WA_DeleteOnClose);
    prompt->setWindowModality(prompt->parentWidget() ? Qt::WindowModal : Qt::ApplicationModal);
    prompt->setObjectName(QStringLiteral("postInsertsPlayerPrompt"));
    prompt->setText(menuText("postInsertsPlayer.enablePrompt.title"));
    prompt->setInformativeText(menuText("postInsertsPlayer.enablePrompt.message"));
    QPushButton* enable = prompt->addButton(menuText("postInsertsPlayer.enablePrompt.enable"), QMessageBox::AcceptRole);
    QPushButton* cancel = prompt->addButton(menuText("action.cancel"), QMessageBox::RejectRole);
    prompt->setDefaultButton(enable);
    prompt->setEscapeButton(cancel);
    connect(prompt, &QMessageBox::finished, this, [prompt, enable, scenes, defaults] {
        if (prompt->clickedButton() != enable) return;
        if (defaults) defaults->set(postInsertPlayerEnabledKey, true);
        if (scenes) scenes->openWindow(SceneID::postInsertsPlayer);
    });
    showAlertTextsPlain(*prompt);
    prompt->open();
}

}  // namespace tarvello
