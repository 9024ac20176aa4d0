// The application's entry as it is, that also brings up on request each of the
// questions and dialogs the program shows, by the road the program takes to it.
// It carries no test-host marker: the launch runs as a user's would.
//
// Lines on standard input:
//   look               answers "@look {json}": the dialogs shown (class, object
//                      name, title and text), the jobs listed and the pending
//                      admissions.
//   ask KIND [PATH]    brings up the question KIND (see `raisers` below) and
//                      answers "@asked KIND", or "@unknown KIND".
//   hold PICTURE       lists the extraction of the picture's sound as a job
//                      that is held, never run, and answers "@held".
//   stall PICTURE      lists it as a job whose work runs on and never returns
//                      to its cancellation, as a codec library caught in a
//                      loop would, and answers "@stalled".
//   run PICTURE        extracts the picture's sound beside it as a job that
//                      runs as any other, and answers "@running" once listed.
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <QtCore/QCoreApplication>
#include <QtCore/QPointer>
#include <QtCore/QTimer>
#include <QtWidgets/QAbstractButton>
#include <QtGui/QAction>
#include <QtWidgets/QApplication>
#include <QtWidgets/QCheckBox>
#include <QtWidgets/QDialog>
#include <QtWidgets/QFileDialog>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QMenu>
#include <QtWidgets/QMessageBox>
#include <QtWidgets/QPushButton>

#include <nlohmann/json.hpp>

#include "Platform/System/LibraryThreads.h"
#include "helpers/LookOnStandardInput.h"
#include "Tarvello/App/Entry/StoredValueNotice.h"
#include "Tarvello/App/Entry/TarvelloApp.h"
#include "Tarvello/App/Entry/TarvelloAppDelegate.h"
#include "Tarvello/App/Inserts/InsertsWindowView.h"
#include "Tarvello/App/JobReports/AAFExportReportView.h"
#include "Tarvello/App/Model/ProcessingSettings.h"
#include "Tarvello/App/NameShift/NameShiftWindow.h"
#include "Tarvello/App/OutputLocation/OutputLocationStore.h"
#include "Tarvello/App/Preferences/CoverTastaturzugang.h"
#include "Tarvello/App/Preferences/PreferencesView.h"
#include "Tarvello/App/Preferences/RoutingPane.h"
#include "Tarvello/App/Preferences/VadeziPane.h"
#include "Tarvello/App/Primitives/FileManagerReveal.h"
#include "Tarvello/App/Settings/SettingsPanelView.h"
#include "Tarvello/App/State/AppState.h"
#include "Tarvello/Inserts/InsertsStore.h"
#include "Tarvello/Jobs/Manager/Job.h"
#include "Tarvello/Jobs/Manager/JobManager.h"
#include "Tarvello/Jobs/Manager/WorkPools.h"
#include "Tarvello/NameShift/NameShiftStore.h"

namespace {

namespace fs = std::filesystem;
using namespace tarvello;
using nlohmann::json;

void say(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

AppState* state() { return TarvelloAppDelegate::sharedAppState(); }

QWidget* mainWindow() {
    for (QWidget* window : QApplication::topLevelWidgets())
        if (window->objectName() == QStringLiteral("main") && window->isVisible()) return window;
    return nullptr;
}

// A menu entry of the main window, by its key, triggered as a click on it would.
bool trigger(const char* key) {
    QWidget* window = mainWindow();
    if (!window) return false;
    QList<QAction*> actions = window->actions();
    for (const QMenu* menu : window->findChildren<QMenu*>()) actions += menu->actions();
    for (QAction* action : actions) {
        if (action->objectName() != QLatin1String(key) || !action->isEnabled()) continue;
        action->trigger();
        return true;
    }
    return false;
}

// The window a menu entry opens, once it is there (at most a minute).
template <class View>
void whenShown(const char* key, std::function<void(View&)> then, int triesLeft = 1200) {
    for (QWidget* window : QApplication::topLevelWidgets()) {
        View* view = qobject_cast<View*>(window);
        if (!view && window->isVisible()) view = window->findChild<View*>();
        if (view && view->isVisible()) return then(*view);
    }
    if (triesLeft == 1200) trigger(key);
    if (triesLeft > 0) QTimer::singleShot(50, qApp, [key, then, triesLeft] { whenShown<View>(key, then, triesLeft - 1); });
}

// Repeats `step` every 100 ms until it says it is done (at most a minute).
void until(std::function<bool()> step, int triesLeft = 600) {
    if (step() || triesLeft == 0) return;
    QTimer::singleShot(100, qApp, [step, triesLeft] { until(step, triesLeft - 1); });
}

QDialog* shownDialog(const QString& name) {
    for (QWidget* window : QApplication::topLevelWidgets())
        if (auto* dialog = qobject_cast<QDialog*>(window); dialog && dialog->isVisible() && dialog->objectName() == name)
            return dialog;
    return nullptr;
}

// Start on the files of `folder`, as the user drops them and presses Start:
// on a volume nobody may write to, it brings the folder chooser.
void startOn(const fs::path& folder, std::function<void()> chooserShown = {}) {
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(folder)) files.push_back(entry.path());
    state()->handleDroppedURLs(files);
    until([chooserShown] {
        if (QDialog* chooser = shownDialog(QStringLiteral("destinationFolderChooser"))) {
            if (chooserShown) QTimer::singleShot(300, chooser, chooserShown);
            return true;
        }
        if (state()->canStartProcessing()) trigger("action.start");
        return false;
    });
}

using Raise = std::function<void(AppState&, const std::string& path)>;

// Every question and dialog of the program, by the road it takes to each.
const std::map<std::string, Raise>& raisers() {
    static const std::map<std::string, Raise> all = {
        // The delegate's: quitting while work runs.
        {"quit", [](AppState&, const std::string&) { trigger("menu.quit"); }},
        // Start's folder chooser on a read-only volume, and its refusal of a
        // folder that does not hold the destination, over it.
        {"folderChooser", [](AppState&, const std::string& path) { startOn(path); }},
        {"folderRefusal",
         [](AppState&, const std::string& path) {
             // A folder beside the sources, which does not hold them.
             const fs::path elsewhere = fs::path(path).parent_path() / "Elsewhere";
             fs::create_directories(elsewhere);
             startOn(path, [elsewhere] {
                 if (auto* chooser = qobject_cast<QFileDialog*>(shownDialog(QStringLiteral("destinationFolderChooser")))) {
                     // Typed into its name field, as a user types a folder.
                     if (auto* name = chooser->findChild<QLineEdit*>(QStringLiteral("fileNameEdit")))
                         name->setText(QString::fromStdString(elsewhere.string()));
                     QMetaObject::invokeMethod(chooser, "accept");
                 }
             });
         }},
        // The main window's questions, raised by the state as its roads raise them.
        {"error", [](AppState& s, const std::string&) { s.errorMessage.set(QStringLiteral("“Take.wav” cannot be read.")); }},
        {"exportAnyway", [](AppState& s, const std::string&) { s.askAAFExportTrotzdem("Reel 1", [](bool) {}); }},
        {"relink",
         [](AppState& s, const std::string& path) {
             s.showAAFRelinkAnfrage(AAFRelinkAnfrage{QUuid::createUuid(), fs::path(path) / "Reel 1.aaf", {"Take 1.wav"}, {}});
         }},
        {"relinkFolder",
         [](AppState& s, const std::string& path) {
             s.showAAFRelinkAnfrage(AAFRelinkAnfrage{QUuid::createUuid(), fs::path(path) / "Reel 1.aaf", {"Take 1.wav"}, {}});
             // The panel is chosen from the question about the missing files.
             until([&s] {
                 for (QWidget* window : QApplication::topLevelWidgets())
                     if (qobject_cast<QMessageBox*>(window) && window->isVisible()) {
                         s.chooseRelinkFolder();
                         return true;
                     }
                 return false;
             });
         }},
        {"outputFolder",
         [](AppState& s, const std::string&) {
             s.outputFolderIssueName.set(QStringLiteral("Deliveries"));
             s.showOutputFolderAlert.set(true);
         }},
        {"mono", [](AppState& s, const std::string& path) { s.pendingMonoWarning.set(std::vector<fs::path>{fs::path(path) / "Mono.wav"}); }},
        {"multichannelFold",
         [](AppState& s, const std::string& path) {
             s.multichannelFoldContext.set(PCMMovContext{{fs::path(path) / "Surround.wav"}, {}, {}});
         }},
        {"pcmMov", [](AppState& s, const std::string&) { s.pendingPCMMovHint.set(true); }},
        {"blackLeadIn",
         [](AppState& s, const std::string& path) {
             s.pendingBlackLeadWarning.set(BlackLeadWarning::make(fs::path(path) / "Spot.mov", 12, 25));
         }},
        {"presetName", [](AppState&, const std::string&) { trigger("preset.saveNew"); }},
        {"length",
         [](AppState& s, const std::string& path) {
             LengthDialogItem item;
             item.id = QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper().toStdString();
             item.audioURL = fs::path(path) / "Take.wav";
             item.audioDuration = 31;
             item.videoDuration = 30;
             item.videoName = "Spot.mov";
             item.kind = LengthMismatchKind::longer;
             s.lengthDialogItem.set(item);
         }},
        {"cinemaPackage",
         [](AppState& s, const std::string& path) {
             s.dcpDialogItem.set(DCPDialogItem::make(fs::path(path) / "Spot.mov", fs::path(path) / "Spot 5.1.wav",
                                                     VadeziLayout::fiveOne, {}, DCPCompatibility::standardSMPTE));
         }},
        // Panels the state opens through its seams.
        {"addFiles", [](AppState&, const std::string&) { trigger("menu.addFiles"); }},
        {"modelAdvice",
         [](AppState& s, const std::string& path) {
             s.dudarEzeduSeams.presentModelAdvice("No Model", "Place the model file in the folder.", path);
         }},
        {"outputLocationFolder", [](AppState& s, const std::string&) { s.outputLocation().chooseCustomFolder(); }},
        {"temporaryFolder", [](AppState& s, const std::string&) { s.outputLocation().chooseTemporaryFolder(QStringLiteral("Export")); }},
        {"jobListSave", [](AppState& s, const std::string&) { s.jobManager().saveTextReport("job\n", "Jobs.txt", "Jobs"); }},
        {"jobListAlert", [](AppState& s, const std::string&) { s.jobManager().showTextReportAlert("Not saved", "The disk is full."); }},
        {"fileManagerUnanswered",
         [](AppState&, const std::string& path) { tellFileManagerUnanswered(QString::fromStdString("The file is in " + path)); }},
        {"storedValueNotice", [](AppState& s, const std::string&) { StoredValueNotice::tellAtLaunch(s, {"output.folder"}); }},
        {"aafExportReport",
         [](AppState&, const std::string&) {
             JobSpec spec;
             spec.displayName = "Reel 1";
             auto* sheet = new AAFExportReportView(std::make_shared<Job>(std::move(spec)), mainWindow());
             sheet->setAttribute(Qt::WA_DeleteOnClose);
             sheet->open();
         }},
        {"coverImage", [](AppState&, const std::string&) { CoverTastaturzugang::chooseCoverImageFile(); }},
        // The quick-drop window's own question.
        {"quickDropBlackLeadIn",
         [](AppState& s, const std::string& path) {
             trigger("menu.window.mode");
             until([&s, path] {
                 if (!s.isMiniModeActive()) return false;
                 s.pendingBlackLeadWarning.set(BlackLeadWarning::make(fs::path(path) / "Spot.mov", 12, 25));
                 return true;
             });
         }},
        // The processing settings' question about a high MP3 rate.
        {"mp3Rate",
         [](AppState& s, const std::string&) {
             if (auto settings = s.settingsRef().lock()) settings->setAudioFormat(AudioFormatOption::mp3);
             until([] {
                 QWidget* window = mainWindow();
                 auto* panel = window ? window->findChild<QWidget*>(QStringLiteral("settingsPanel")) : nullptr;
                 if (!panel) return false;
                 static_cast<SettingsPanelView*>(panel)->pickBitrate(320);
                 return true;
             });
         }},
        {"postInsertsPlayer", [](AppState&, const std::string&) { trigger("postInsertsPlayer.title"); }},
        // The renaming window's: a profile's name, the deletion of a profile, the files to rename.
        {"profileName",
         [](AppState&, const std::string&) {
             whenShown<NameShiftWindow>("nameShift.title", [](NameShiftWindow& window) { window.askProfileName(std::nullopt); });
         }},
        {"profileDeletion",
         [](AppState&, const std::string&) {
             whenShown<NameShiftWindow>("nameShift.title", [](NameShiftWindow& window) {
                 if (const auto saved = NameShiftStore::shared().saveProfile("Deliveries"))
                     NameShiftStore::shared().applyProfile(saved->id);
                 QPointer<NameShiftWindow> shown(&window);
                 until([shown] {
                     // The profile menu's entries are made as it opens.
                     auto* profiles = shown ? shown->findChild<QWidget*>(QStringLiteral("nameShift.profile")) : nullptr;
                     QMenu* menu = profiles ? profiles->findChild<QMenu*>() : nullptr;
                     if (!menu) return false;
                     Q_EMIT menu->aboutToShow();
                     for (QAction* action : menu->actions())
                         if (action->objectName() == QStringLiteral("nameShift.profile.delete")) {
                             action->trigger();
                             return true;
                         }
                     return false;
                 });
             });
         }},
        {"renamingFiles",
         [](AppState&, const std::string&) {
             NameShiftStore::shared().setScope(NameShiftScope::existingFiles);
             whenShown<NameShiftWindow>("nameShift.title", [](NameShiftWindow& window) {
                 QPointer<NameShiftWindow> shown(&window);
                 until([shown] {
                     if (!shown) return false;
                     for (auto* choose : shown->findChildren<QAbstractButton*>(QStringLiteral("nameShift.drop.choose")))
                         if (choose->isVisible()) {
                             choose->click();
                             return true;
                         }
                     return false;
                 });
             });
         }},
        // The inserts window's unit picker and unit manager.
        {"unitPicker",
         [](AppState&, const std::string&) {
             whenShown<InsertsWindowView>("menu.window.inserts", [](InsertsWindowView& window) { window.choose(0); });
         }},
        {"unitManager",
         [](AppState&, const std::string&) {
             // The way into the manager opens once the scan that the window's opening started is over.
             whenShown<InsertsWindowView>("menu.window.inserts", [](InsertsWindowView& window) {
                 QPointer<InsertsWindowView> shown(&window);
                 until([shown] {
                     if (!shown || !shown->manageButton()->isEnabled()) return false;
                     shown->manageButton()->click();
                     return true;
                 });
             });
         }},
        // The settings window's: the cinema features' notice, and the question
        // before installed units are taken out of the chains.
        {"cinemaNotice",
         [](AppState&, const std::string&) {
             whenShown<PreferencesView>("menu.settings", [](PreferencesView& view) {
                 view.select(PrefsTab::cinema);
                 QPointer<PreferencesView> shown(&view);
                 until([shown] {
                     auto* pane = shown ? shown->findChild<VadeziPane*>() : nullptr;
                     auto* enable = pane && pane->isVisible() ? pane->findChild<QCheckBox*>() : nullptr;
                     if (!enable) return false;
                     enable->click();
                     return true;
                 });
             });
         }},
        {"routingPurge",
         [](AppState& s, const std::string&) {
             if (auto store = s.insertsStore().lock()) {
                 InsertsWorkspace workspace;
                 AudioEffectSlotConfig slot = AudioEffectSlotConfig::emptySlot();
                 slot.component = AudioUnitID{0x61756678, 0x64656C79, 0x41424344};
                 slot.name = "Space Delay";
                 workspace.a.slots = {slot};
                 store->workspace = workspace;
             }
             whenShown<PreferencesView>("menu.settings", [](PreferencesView& view) {
                 view.select(PrefsTab::routing);
                 QPointer<PreferencesView> shown(&view);
                 until([shown] {
                     auto* pane = shown ? shown->findChild<RoutingPane*>() : nullptr;
                     auto* only = pane && pane->isVisible()
                                      ? pane->findChild<QCheckBox*>(QStringLiteral("routing.appleAudioUnitsOnly"))
                                      : nullptr;
                     if (!only) return false;
                     only->click();  // off: nothing asked
                     only->click();  // on again: asked first
                     return true;
                 });
             });
         }},
    };
    return all;
}

json look() {
    json answer{{"questions", json::array()}};
    for (QWidget* window : QApplication::topLevelWidgets()) {
        auto* dialog = qobject_cast<QDialog*>(window);
        if (!dialog || !dialog->isVisible()) continue;
        json shown{{"class", dialog->metaObject()->className()},
                   {"name", dialog->objectName().toStdString()},
                   {"title", dialog->windowTitle().toStdString()}};
        if (auto* box = qobject_cast<QMessageBox*>(dialog)) shown["text"] = box->text().toStdString();
        answer["questions"].push_back(shown);
    }
    answer["main"] = mainWindow() != nullptr;
    if (AppState* s = state()) {
        answer["jobs"] = s->jobManager().jobs().size();
        answer["admissions"] = s->jobManager().mediaAdmissions().size() + s->jobManager().aafAdmissions().size();
        answer["files"] = s->audioFiles().size() + s->deduzEzuruVideos().size() + (s->referenceVideo() ? 1 : 0);
        answer["canStart"] = s->canStartProcessing();
    }
    return answer;
}

void hold(const fs::path& picture) {
    AppState* s = state();
    // Held jobs stay in the recovery store as this process's own.
    s->jobManager().jobRunner = [](const JobPtr&) {};
    s->extractAudio({picture}, {}, ContextAudioExportFamily::extract, ExtractAudioVariant::untouched, false);
    until([s] {
        if (s->jobManager().jobs().empty() || !s->sessionTasks().empty()) return false;
        say("@held");
        return true;
    });
}

void stall(const fs::path& picture) {
    AppState* s = state();
    static bool running = false;
    s->jobManager().jobRunner = [](const JobPtr&) {
        running = true;
        WorkPools::shared().start([] {
            for (;;) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        });
    };
    s->extractAudio({picture}, {}, ContextAudioExportFamily::extract, ExtractAudioVariant::untouched, false);
    until([] {
        if (!running) return false;
        say("@stalled");
        return true;
    });
}

void run(const fs::path& picture) {
    AppState* s = state();
    s->extractAudio({picture}, {}, ContextAudioExportFamily::extract, ExtractAudioVariant::untouched, false);
    until([s] {
        if (s->jobManager().jobs().empty()) return false;
        say("@running");
        return true;
    });
}

void command(const std::string& line) {
    if (line == "look") return say("@look " + look().dump());
    const auto space = line.find(' ');
    const std::string verb = line.substr(0, space);
    std::string rest = space == std::string::npos ? std::string() : line.substr(space + 1);
    if (verb == "hold") return hold(rest);
    if (verb == "stall") return stall(rest);
    if (verb == "run") return run(rest);
    if (verb != "ask") return;
    const auto gap = rest.find(' ');
    const std::string kind = rest.substr(0, gap);
    const std::string path = gap == std::string::npos ? std::string() : rest.substr(gap + 1);
    const auto found = raisers().find(kind);
    if (found == raisers().end() || !state()) return say("@unknown " + kind);
    found->second(*state(), path);
    say("@asked " + kind);
}

void listenOnStandardInput() { testing::takeLinesOnStandardInput(command); }

}  // namespace

Q_COREAPP_STARTUP_FUNCTION(listenOnStandardInput)

int main(int argc, char** argv) {
    boundLibraryThreads();
    return TarvelloApp::main(argc, argv);
}
