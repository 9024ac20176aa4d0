#include "Tarvello/App/Entry/TarvelloApp.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <chrono>
#include <set>
#include <string_view>
#include <thread>

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/crypto.h>

#include <QtCore/QPointer>
#include <QtCore/QSocketNotifier>
#include <QtCore/QThreadPool>
#include <QtCore/QTimer>
#include <QtGui/QScreen>
#include <QtGui/QSessionManager>
#include <QtWidgets/QApplication>
#include <QtWidgets/QMessageBox>
#include <QtWidgets/QWidget>

#include "Platform/Bundle/Bundle.h"
#include "Platform/Localization/Localization.h"
#include "Platform/Log/Log.h"
#include "Platform/System/BackgroundThreads.h"
#include "Platform/System/StandardStreams.h"
#include "Platform/TestHost/TestHost.h"
#include "Tarvello/App/About/AboutView.h"
#include "Tarvello/App/BatchNotification/Fertigmeldung.h"
#include "Tarvello/App/Design/ApplicationAppearance.h"
#include "Tarvello/App/Design/ApplicationIcon.h"
#include "Tarvello/App/Dialogs/DestinationFolderChooser.h"
#include "Tarvello/App/Dialogs/TextReportPanel.h"
#include "Tarvello/App/Entry/AudioUnitScanner.h"
#include "Tarvello/App/Entry/InsertsDiagnostics.h"
#include "Tarvello/App/Entry/InsertsDiagnosticsAudition.h"
#include "Tarvello/App/Entry/InstanceChannel.h"
#include "Tarvello/App/NameShift/NameShiftWindow.h"
#include "Tarvello/App/Presets/PresetCommands.h"
#include "Tarvello/App/Presets/PresetStore.h"
#include "Tarvello/App/Entry/LaunchHooks.h"
#include "Tarvello/App/Game/VortaneGameView.h"
#include "Tarvello/App/Entry/QtTranslations.h"
#include "Tarvello/App/Entry/StoredValueNotice.h"
#include "Tarvello/App/Entry/TarvelloAppDelegate.h"
#include "Tarvello/App/Entry/TarvelloUpdateManager.h"
#include "Tarvello/App/Geometry/AuxiliaryWindowFrame.h"
#include "Tarvello/App/Model/ProcessingSettings.h"
#include "Tarvello/App/QuickDrop/MiniQuickDropWindow.h"
#include "Tarvello/App/State/AppState.h"
#include "Tarvello/Jobs/Manager/WorkPools.h"
#include "Tarvello/NameShift/NameShiftStore.h"
#include "Tarvello/App/Windows/AppWindowModeController.h"
#include "Tarvello/App/MainView/ContentView.h"
#include "Tarvello/App/MainView/MainViewAlerts.h"
#include "Tarvello/App/MainWindow/MainWindowHost.h"
#include "Tarvello/App/OutputLocation/OutputLocationStore.h"
#include "Tarvello/App/Preferences/PreferencesView.h"
#include "Tarvello/App/Windows/Scenes.h"
#include "Tarvello/App/Windows/WindowScenes.h"
#include "Tarvello/App/Windows/WindowSurroundings.h"
#include "Tarvello/Inserts/InsertsPersistence.h"
#include "Tarvello/Inserts/InsertsStore.h"
#include "Tarvello/App/Inserts/InsertsEditorWindowHost.h"
#include "Tarvello/App/Inserts/InsertsBuiltInOnlyNotice.h"
#include "Tarvello/App/Inserts/InsertsWindowView.h"
#include "Tarvello/App/Player/PostInsertsPlayerWindow.h"
#include "Tarvello/Foundation/Output/OutputTransaction.h"
#include "Tarvello/Foundation/Workspace/TestIsolation.h"
#include "Tarvello/Matching/DeduzEzuruLernspeicher.h"
#include "Tarvello/Media/Export/MetadataTags.h"

namespace tarvello {

namespace fs = std::filesystem;

namespace {

QString appText(const char* key) { return QString::fromStdString(localized(key)); }

const Logger& log() {
    static const Logger logger("app");
    return logger;
}

// SIGTERM, SIGINT, SIGHUP (a closed terminal, a lost login) and SIGQUIT reach
// the event loop through a socket pair: each ends the program as a quit
// without a question does, its working files removed.
int signalSocket[2] = {-1, -1};

void forwardSignal(int number) {
    const int saved = errno;
    const char byte = static_cast<char>(number);
    [[maybe_unused]] const ssize_t written = ::write(signalSocket[0], &byte, 1);
    errno = saved;
}

// Taken from the start, so a signal during start-up waits for the event loop.
void catchTerminationSignals() {
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, signalSocket) != 0) return;
    struct sigaction action {};
    action.sa_handler = forwardSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGTERM, &action, nullptr);
    ::sigaction(SIGINT, &action, nullptr);
    // Started by nohup or the like, a hang-up stays ignored.
    for (const int number : {SIGHUP, SIGQUIT}) {
        struct sigaction standing {};
        if (::sigaction(number, nullptr, &standing) == 0 && standing.sa_handler == SIG_IGN) continue;
        ::sigaction(number, &action, nullptr);
    }
}

void watchTerminationSignals(TarvelloAppDelegate& delegate) {
    if (signalSocket[1] < 0) return;
    auto* notifier = new QSocketNotifier(signalSocket[1], QSocketNotifier::Read, &delegate);
    QObject::connect(notifier, &QSocketNotifier::activated, &delegate, [&delegate] {
        char drained[16];
        while (::read(signalSocket[1], drained, sizeof drained) > 0) {
        }
        log().notice("Beenden durch Signal, ohne Rueckfrage");
        delegate.quitWithoutAsking();
    });
}

// Once the event loop has ended, the rest of the end is bounded: work that
// never returns to its cancellation (a codec library caught in a loop) would
// otherwise keep the program running with no window, deaf to every signal.
void endWithinBound(int code) {
    constexpr auto bound = std::chrono::seconds(10);
    std::thread([code, bound] {
        std::this_thread::sleep_for(bound);
        log().error("Ende nach " + std::to_string(bound.count()) + " s erzwungen: Arbeit endet nicht");
        std::_Exit(code == 0 ? 1 : code);
    }).detach();
}

// Copied out of its folder, or its folder incomplete, the program has none
// of its texts and helper programs: every label would show its key. It says
// so in words of its own, in the user's language, and ends when told.
int tellOwnFilesMissing(QApplication& application) {
    const std::string folder = Bundle::resourceDirectory().string();
    const bool german = currentLanguage() == "de";
    std::fprintf(stderr, "tarvello: its own files are missing from %s\n", folder.c_str());
    log().error("Eigene Dateien fehlen in " + folder);
    QMessageBox box(QMessageBox::Critical, QStringLiteral("Tarvello"),
                    german ? QStringLiteral("Tarvello findet seine eigenen Dateien nicht.")
                           : QStringLiteral("Tarvello cannot find its own files."),
                    QMessageBox::Ok);
    box.setObjectName(QStringLiteral("ownFilesMissing"));
    const QString where = QString::fromStdString(folder);
    box.setInformativeText(
        german ? QStringLiteral("Der Ordner %1 mit seinen Texten und Hilfsprogrammen fehlt neben dem Programm. "
                                "Installieren Sie Tarvello neu, oder starten Sie es aus seinem Installationsordner.")
                     .arg(where)
               : QStringLiteral("The folder %1, with its texts and helper programs, is missing beside the program. "
                                "Install Tarvello again, or start it from the folder it was installed in.")
                     .arg(where));
    QObject::connect(&box, &QMessageBox::finished, &application, &QCoreApplication::quit);
    if (signalSocket[1] >= 0) {
        auto* notifier = new QSocketNotifier(signalSocket[1], QSocketNotifier::Read, &box);
        QObject::connect(notifier, &QSocketNotifier::activated, &application, &QCoreApplication::quit);
    }
    box.open();
    application.exec();
    return 1;
}

}  // namespace

std::vector<fs::path> documentArguments(int argc, char** argv) {
    static const std::set<std::string_view> takingValue{"-platform", "-platformpluginpath", "-platformtheme",
                                                         "-plugin", "-qwindowgeometry", "-qwindowtitle",
                                                         "-qwindowicon", "-display", "-style", "-stylesheet",
                                                         "-session", "-geometry", "-title"};
    std::vector<fs::path> documents;
    bool onlyPaths = false;
    for (int i = 1; i < argc; ++i) {
        const std::string_view argument = argv[i];
        if (onlyPaths) {
            documents.emplace_back(argument);
        } else if (argument == "--") {
            onlyPaths = true;
        } else if (!argument.empty() && argument.front() == '-') {
            if (takingValue.contains(argument) || (argument.starts_with("--") && takingValue.contains(argument.substr(1))))
                ++i;
        } else if (!argument.empty()) {
            documents.emplace_back(argument);
        }
    }
    return documents;
}

TarvelloApp::TarvelloApp(StateOperations operations, QObject* parent) : QObject(parent) {
    testHost_ = isRunningAsTestHost(currentEnvironment(), testHostMarkerPresent());
    auto defaults = TarvelloTestEnvironment::defaults();
    delegate_ = new TarvelloAppDelegate(this);
    settings_ = std::make_shared<ProcessingSettings>(defaults);
    tags_ = std::make_unique<MetadataTags>(defaults);
    presetStore_ = std::make_unique<PresetStore>(defaults);
    presetStore_->load();
    insertsStore_ = std::make_shared<InsertsStore>(Defaults::standard(), &InsertsPluginWindowHost::shared());
    settings_->insertsStore = insertsStore_;
    editorWindows_ = std::make_unique<InsertsEditorWindowHost>(InsertsPluginWindowHost::shared(), *insertsStore_);
    // Edits still waiting for their save delay reach the store before it goes.
    if (auto* app = QCoreApplication::instance())
        connect(app, &QCoreApplication::aboutToQuit, editorWindows_.get(), [this] { editorWindows_->saveAllOnTermination(); });
    auScanner_ = std::make_unique<AudioUnitScanner>();
    windowModeController_ = &AppWindowModeController::shared();
    appState_ = std::make_unique<AppState>();
    appState_->dudarEzeduSeams.primaryFor = DudarEzeduLaunchCatalogue::catalogue().primaryFor;
    // The renaming store's file work comes back to the main thread through the event loop.
    NameShiftStore::installMainThreadPost([](std::function<void()> work) {
        QMetaObject::invokeMethod(QCoreApplication::instance(), std::move(work), Qt::QueuedConnection);
    });
    appState_->undoSurroundings.nameShift = {
        [] { return NameShiftStore::shared().existingFiles().undoPlan().has_value(); },
        [] { NameShiftStore::shared().existingFiles().undoLastRename(); },
    };

    // Weak links both ways: no store keeps another alive.
    appState_->settingsRef.set(settings_);
    appState_->insertsStore.set(insertsStore_);
    // What the chain's slots check the listed sounds against.
    insertsStore_->unitChannels = [scanner = QPointer<AudioUnitScanner>(auScanner_.get())](const AudioUnitID& id) {
        const auto unit = scanner ? scanner->unit(id) : std::nullopt;
        return unit ? unit->channels : std::nullopt;
    };
    // While a scan runs the window marks no slot, but Start goes by the list
    // the scanner keeps until the scan publishes: a job started meanwhile
    // would fail at its render for a plug-in that list lacks.
    insertsStore_->unitInstalled = [scanner = QPointer<AudioUnitScanner>(auScanner_.get())](const AudioUnitID& id) {
        return !scanner || scanner->phase() == AudioUnitScanner::Phase::idle || insertsUnitListed(*scanner, id);
    };
    insertsStore_->listedMaterialChannels = [state = QPointer<AppState>(appState_.get())] {
        return state ? state->unstartedAudioChannelCounts() : std::vector<std::int64_t>{};
    };
    // What the scanner knows changes those answers (a scan's end above all):
    // Start and its reason follow at once, not at the next change of the list.
    connect(auScanner_.get(), &AudioUnitScanner::changed, this,
            [store = std::weak_ptr<InsertsStore>(insertsStore_)] {
                if (const auto inserts = store.lock()) inserts->notifyUnitsChanged();
            });

    // Stored values that could not be read went aside as the stores loaded; the
    // renaming store tells of its own when its window opens.
    {
        std::vector<std::string> setAside = presetStore_->takeSetAsideKeys();
        if (insertsStore_->takeChainSetAside()) setAside.emplace_back(InsertsLivePersistence::configKey);
        // A store that fails later, once the window is up, is told the same way.
        Defaults::setNoticeListener([state = QPointer<AppState>(appState_.get()), defaults](const std::string&) {
            auto* application = QCoreApplication::instance();
            if (!application) return;
            QMetaObject::invokeMethod(
                application,
                [state, defaults] {
                    if (!state) return;
                    std::vector<Defaults::OpeningNotice> later;
                    for (const auto& store : {defaults, Defaults::standard()})
                        if (auto notice = store->takeOpeningNotice()) later.push_back(std::move(*notice));
                    StoredValueNotice::tellAtLaunch(*state, {}, later);
                },
                Qt::QueuedConnection);
        });
        std::vector<Defaults::OpeningNotice> openings;
        // Taken once: the standard settings may be `defaults` itself.
        for (const auto& store : {defaults, Defaults::standard()}) {
            for (auto& key : store->takeSetAsideKeys()) setAside.push_back(std::move(key));
            if (auto opening = store->takeOpeningNotice()) openings.push_back(std::move(*opening));
        }
        // The data folder that keeps jobs for recovery, looked at once like the settings.
        const auto dataFolder = appState_->jobManager().aafRecoveryStore()->dataFolderProblem();
        StoredValueNotice::tellAtLaunch(*appState_, setAside, openings, dataFolder);
    }

    TarvelloAppDelegate::sharedJobManager() = &appState_->jobManager();
    DestinationFolderChooser::install(*appState_);
    WindowSurroundings::install(*appState_);
    TextReportPanel::install(appState_->jobManager());
    TarvelloAppDelegate::sharedAppState() = appState_.get();
    updateManager_ = new TarvelloUpdateManager(appState_->jobManager(), appState_.get(), {}, this);

    if (!testHost_) {
        // Not awaited here; the end of the application waits for it rather than
        // pulling the process out from under a half-done clean-up.
        cleanupThread_ = std::thread([defaults] { OutputTransaction::cleanUpPreviousSession(*defaults); });
    }

    scenes_ = new WindowScenes(*windowModeController_, this);
    ApplicationMenus::Wiring wiring;
    wiring.state = appState_.get();
    wiring.modes = windowModeController_;
    wiring.scenes = scenes_;
    wiring.updates = updateManager_;
    wiring.delegate = delegate_;
    wiring.defaults = defaults;
    presetCommands_ = new PresetCommands(settings_, *presetStore_, *tags_, this);
    wiring.presets = presetCommands_;
    operations_ = operations;
    wiring.operations = std::move(operations);
    declareScenes();
    menus_ = new ApplicationMenus(std::move(wiring), this);
    presetStore_->mainMenu = [modes = windowModeController_]() -> QMenuBar* {
        return modes->mainMenu ? modes->mainMenu() : nullptr;
    };
    scenes_->onWindowCreated = [this](QWidget* window) {
        auto* primary = qobject_cast<PrimaryWindow*>(window);
        if (primary && window->objectName() == SceneID::main) {
            menus_->installMenuBar(primary);
        } else {
            menus_->attachShortcuts(window);
        }
        if (primary) connect(primary, &PrimaryWindow::userCloseRequested, delegate_, &TarvelloAppDelegate::requestQuit);
    };
    if (auto* gui = qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
        connect(gui, &QGuiApplication::commitDataRequest, this, &TarvelloApp::commitData);
    }
}

TarvelloApp::~TarvelloApp() {
    Defaults::setNoticeListener(nullptr);
    if (cleanupThread_.joinable()) cleanupThread_.join();
    InsertsBuiltInOnlyNotice::setSettingsOpener(nullptr);
    delete scenes_;
    scenes_ = nullptr;
    delete presetCommands_;
    presetCommands_ = nullptr;
    if (TarvelloAppDelegate::sharedAppState() == appState_.get()) TarvelloAppDelegate::sharedAppState() = nullptr;
    windowModeController_->mainMenu = nullptr;
}

void TarvelloApp::declareScenes() {
    scenes_->addScene(SceneID::main, [this] {
        ActionBarView::Operations actions = ActionBarView::Operations::from(operations_);
        // Reset puts the settings back to the user's standard (the factory one
        // when none was saved), then empties the workspace.
        actions.reset = [settings = settings_, presets = presetStore_.get()](AppState& state) {
            applyStandard(*settings, *presets);
            state.resetWorkspace();
        };
        actions.settingsMatchStandard = [settings = settings_, presets = presetStore_.get()] {
            return settingsMatchStandard(*settings, *presets);
        };
        auto* content = new ContentView(*appState_, std::move(actions));
        content->setOpenWindow([scenes = QPointer<WindowScenes>(scenes_)](const QString& sceneID) {
            if (scenes) scenes->openWindow(sceneID);
        });
        content->actionBar()->followStandard(*settings_, *presetStore_);
        new MainViewAlerts(*appState_, content, presetStore_.get());
        PrimaryWindow* window = makeMainWindow(*appState_, content);
        if (MainWindowHost* host = MainWindowHost::of(window)) {
            QPointer<ContentView> view(content);
            host->setContentReports({
                [view](bool active) { if (view) view->handlePanelTransitionChange(active); },
                [view](bool fullScreen) { if (view) view->handleNativeFullScreenChange(fullScreen); },
                [view](std::optional<QSizeF> size) { if (view) view->setAvailableScreenContentSize(size); },
            });
        }
        return window;
    });
    scenes_->addScene(SceneID::miniQuickDrop, [this] { return makeMiniQuickDropWindow(*appState_, *windowModeController_, *scenes_); });
    scenes_->addScene(SceneID::about, [] {
        auto* window = new AboutView;
        window->setWindowTitle(appText("menu.about"));
        return window;
    });
    scenes_->addScene(SceneID::settings, [this] { return new PreferencesView(preferencesEnvironment()); });
    // The inserts' notice of the restriction to the built-in units leads here.
    InsertsBuiltInOnlyNotice::setSettingsOpener([scenes = QPointer<WindowScenes>(scenes_)] {
        if (!scenes) return;
        QWidget* window = scenes->openWindow(SceneID::settings);
        auto* view = qobject_cast<PreferencesView*>(window);
        if (!view && window) view = window->findChild<PreferencesView*>();
        if (view) view->select(PrefsTab::routing);
    });
    scenes_->addScene(SceneID::insert, [this] {
        auto* window = new InsertsWindowView(insertsStore_, *auScanner_, editorWindows_.get(), settings_->defaults());
        connect(appState_.get(), &AppState::propertyChanged, window, [window] { window->listedMaterialChanged(); });
        window->resize(448, 500);
        AuxiliaryWindowFrame::remember(window, AuxiliaryWindowFrame::insertFrameKey, QSizeF(448, 500));
        return window;
    });
    scenes_->addScene(SceneID::postInsertsPlayer, [this] {
        auto* window = new PostInsertsPlayerWindow(*appState_, settings_->defaults());
        window->resize(560, 500);
        window->setMinimumSize(448, 500);
        AuxiliaryWindowFrame::remember(window, AuxiliaryWindowFrame::playerFrameKey, QSizeF(560, 500), SceneID::insert);
        return window;
    });
    scenes_->addScene(SceneID::nameShift, [this] {
        auto* window = new NameShiftWindow(NameShiftStore::shared(), appState_.get());
        StoredValueNotice::tellInRenamingWindow(window, NameShiftStore::shared().takeSetAsideKeys());
        window->resize(1120, 627);
        AuxiliaryWindowFrame::remember(window, AuxiliaryWindowFrame::nameShiftFrameKey, QSizeF(1120, 627), std::nullopt,
                                       [window = QPointer<NameShiftWindow>(window)](QSizeF available) {
                                           if (window) window->setAvailableContentSize(available);
                                       });
        return window;
    });
}

PreferencesEnvironment TarvelloApp::preferencesEnvironment() {
    PreferencesEnvironment environment;
    environment.defaults = settings_->defaults();
    environment.settings = settings_;
    environment.tags = tags_.get();
    environment.presetStore = presetStore_.get();
    environment.insertsStore = insertsStore_;
    environment.scanner = auScanner_.get();
    environment.appState = appState_.get();
    environment.updater = &updateManager_->updater();
    environment.outputLocation = &appState_->outputLocation();
    environment.lernspeicher = &DeduzEzuruLernspeicher::shared();
    environment.openWindow = [scenes = QPointer<WindowScenes>(scenes_)](const QString& sceneID) {
        if (scenes) scenes->openWindow(sceneID);
    };
    // Desktop notifications ask nothing: the request settles at once without a prompt.
    const bool testHost = testHost_;
    environment.requestNotificationPermission = [testHost] {
        if (testHost || !Fertigmeldung::isAvailable()) return;
        [[maybe_unused]] auto started =
            Fertigmeldung::Notifier::shared().requestAuthorizationIfNeeded(std::nullopt, true, std::nullopt);
    };
    environment.updateDockBadge = [testHost](std::int64_t activeJobs) {
        if (testHost || !Fertigmeldung::isAvailable()) return;
        Fertigmeldung::Notifier::shared().updateDockBadge(activeJobs);
    };
    environment.dcpBackendInstalled = [] { return ToolchainDCPBackend::isRegistered(); };
    return environment;
}

void TarvelloApp::openLaunchWindows() {
    const bool mini = windowModeController_->preferredMode() == PrimaryWindowMode::miniQuickDrop;
    if (!mini || testHost_) scenes_->openWindow(SceneID::main);
    if (mini) scenes_->openWindow(SceneID::miniQuickDrop);
}

void TarvelloApp::serve(UniqueFd listener, fs::path socketPath, ino_t socketInode) {
    if (!listener.valid()) return;
    instanceServer_ = new InstanceServer(std::move(listener), ::getuid(), this);
    if (!socketPath.empty()) instanceServer_->removeSocketFileOnExit(std::move(socketPath), socketInode);
    connect(instanceServer_, &InstanceServer::documentsReceived, this, [this](const std::vector<fs::path>& paths) {
        if (paths.empty() || !delegate_->openDocuments(paths)) AppWindowModeController::keepPrimaryWindowVisible();
    });
}

void TarvelloApp::commitData(QSessionManager& manager) {
    if (delegate_->isTerminating()) return;
    const bool busy = appState_->jobManager().activeJobCount() > 0 || appState_->runningPreparationCount() > 0;
    if (busy && manager.allowsInteraction()) {
        // The logout waits for the user's answer to the quit question.
        manager.cancel();
        delegate_->requestQuit();
        return;
    }
    delegate_->quitWithoutAsking();
}

int TarvelloApp::main(int argc, char** argv) {
    // The program's own executable reserved them before its libraries
    // started; another that enters here may not have.
    reserveStandardStreams();
    PostInsertsPlayerDiagnostics::installAuditionFactory(PostInsertsPlayerDiagnostics::playerAuditionFactory());
    PostInsertsPlayerDiagnostics::runIfRequested(argc, argv);
    catchTerminationSignals();
    // Background sweeps hash log values on their own threads and may still run
    // when the loop ends: the library is set up here, once, and not torn down
    // under them at exit.
    OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);

    const auto documents = documentArguments(argc, argv);
    for (const auto& document : documents) {
        struct stat info {};
        if (::stat(document.c_str(), &info) != 0)
            std::fprintf(stderr, "tarvello: %s: %s\n", document.c_str(), std::strerror(errno));
    }

    UniqueFd listener;
    fs::path socketPath;
    ino_t socketInode = 0;
    try {
        const fs::path folder = SingleInstance::socketDirectory();
        auto claim = SingleInstance::claim(folder, documents);
        switch (claim.kind) {
        case SingleInstance::Claim::Kind::handedOver:
            return 0;
        case SingleInstance::Claim::Kind::failed:
            std::fprintf(stderr, "tarvello: %s\n", claim.error.c_str());
            return 1;
        case SingleInstance::Claim::Kind::unavailable:
            std::fprintf(stderr, "tarvello: no single-instance channel: %s\n", claim.error.c_str());
            break;
        case SingleInstance::Claim::Kind::primary:
            if (!claim.error.empty()) std::fprintf(stderr, "tarvello: %s\n", claim.error.c_str());
            listener = std::move(claim.listener);
            socketPath = claim.socketPath;
            socketInode = claim.socketInode;
            break;
        }
    } catch (const std::exception& error) {
        // Without a private folder there is no hand-over; this start runs alone.
        std::fprintf(stderr, "tarvello: no single-instance channel: %s\n", error.what());
    }

    // Wayland lets no client place its windows: X11 unless the user chose.
    bool platformChosen = std::getenv("QT_QPA_PLATFORM") != nullptr;
    for (int i = 1; i < argc; ++i)
        if (std::string_view(argv[i]) == "-platform" || std::string_view(argv[i]) == "--platform") platformChosen = true;
    if (!platformChosen && std::getenv("DISPLAY")) ::setenv("QT_QPA_PLATFORM", "xcb", 1);

    QApplication application(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Tarvello"));
    QApplication::setOrganizationDomain(QStringLiteral("morvane.de"));
    QApplication::setDesktopFileName(QStringLiteral("de.morvane.Tarvello"));
    QApplication::setWindowIcon(applicationIcon());
    QApplication::setQuitOnLastWindowClosed(false);
    installQtTranslations(application, currentLanguage());
    if (!Bundle::resource("strings/en")) {
        const int code = tellOwnFilesMissing(application);
        // No server took the instance socket over: its file goes here.
        if (!socketPath.empty()) ::unlink(socketPath.c_str());
        return code;
    }
    // Menus, toolbars, message boxes and file dialogs wear the desktop's light or dark too.
    ApplicationAppearance::followDesktop();
    // The empty drop zone hides the racing game.
    VortaneGameView::registerWithDropZone();

    int code = 0;
    {
        TarvelloApp tarvello(StateOperations::standard());
        tarvello.delegate().handleDroppedURLs = [](AppState& state, const std::vector<fs::path>& urls) {
            state.handleDroppedURLs(urls);
        };
        watchTerminationSignals(tarvello.delegate());
        tarvello.serve(std::move(listener), socketPath, socketInode);
        tarvello.openLaunchWindows();
        QTimer::singleShot(0, &tarvello, [&tarvello, documents] {
            tarvello.delegate().runLaunchTasks();
            std::vector<fs::path> present;
            for (const auto& document : documents) {
                std::error_code ec;
                fs::path absolute = fs::absolute(document, ec);
                struct stat info {};
                if (!ec && ::stat(absolute.c_str(), &info) == 0) present.push_back(absolute.lexically_normal());
            }
            if (!present.empty()) tarvello.delegate().openDocuments(present);
        });
        code = application.exec();
        endWithinBound(code);
    }
    // Background measurements still running read tables that end with the
    // program: wait for them before those go.
    WorkPools::waitForDone();
    BackgroundThreads::waitForAll();
    return code;
}

}  // namespace tarvello
