/*
 * Carries the application through launch, document opening and quitting. The constructor fills a
 * set of callbacks and an ordered list of launch tasks, which the other methods test before
 * calling. A quit request passes through confirmQuit, which asks while work is running, then
 * prepareTermination, which saves and cancels, and ends in answer, which stops the event loop or
 * leaves that to a coroutine waiting for AAF work. quitWithoutAsking skips the question but shares
 * the last two steps. The app state and job manager are reached through static weak pointers, and
 * a null one skips the steps that need it.
 */
#include "Tarvello/App/Entry/TarvelloAppDelegate.h"

#include <algorithm>

#include <QtCore/QCoreApplication>
#include <QtCore/QTimer>
#include <QtWidgets/QApplication>
#include <QtWidgets/QMessageBox>
#include <QtWidgets/QPushButton>

#include "Platform/Localization/Localization.h"
#include "Platform/Log/Log.h"
#include "Platform/TestHost/TestHost.h"
#include "Tarvello/App/BatchNotification/Fertigmeldung.h"
#include "Tarvello/App/Dialogs/OpenQuestions.h"
#include "Tarvello/App/Entry/LaunchHooks.h"
#include "Tarvello/App/Primitives/PlainText.h"
#include "Tarvello/App/State/AppState.h"
#include "Tarvello/App/Windows/AppWindowModeController.h"
#include "Tarvello/App/Windows/FullScreenKeyPath.h"
#include "Tarvello/App/Windows/Scenes.h"
#include "Tarvello/Foundation/Hygiene/TemporaryHygiene.h"
#include "Tarvello/Foundation/Resources/SystemPressure.h"
#include "Tarvello/Jobs/Manager/JobManager.h"
#include "Tarvello/Jobs/Recovery/JobRecoveryStore.h"
#include "Tarvello/Foundation/Workspace/TestIsolation.h"
#include "Tarvello/Foundation/Output/OutputTransaction.h"
#include "VadeziMixer/Engine/VadeziPreferences.h"

namespace tarvello {

namespace {

const Logger& delegateLog() {
    static const Logger logger("app");
    return logger;
}

QString delegateText(const char* key) { return QString::fromStdString(localized(key)); }

// Replies once the last pending AAF admission and record owner are released.
QCoro::Task<> terminateAfterDrain(QPointer<JobManager> manager, std::function<void()> terminate) {
    if (manager) {
        auto drain = manager->waitForAAFDrain();
        co_await std::move(drain);
    }
    if (terminate) terminate();
}

// The window an alert belongs to: the active one, else a visible primary window.
QWidget* alertParent() {
    // Null is a valid result: confirmQuit then makes its question application modal instead of
    // window modal.
    if (QWidget* active = QApplication::activeWindow()) return active;
    for (QWidget* window : QApplication::topLevelWidgets())
        if (isPrimaryAppWindow(window) && window->isVisible()) return window;
    return nullptr;
}

}  // namespace

// Returned by reference so that the pointer can be set from outside. It does not own the state and
// turns null when the state is destroyed, so callers test it on each use.
QPointer<AppState>& TarvelloAppDelegate::sharedAppState() {
    static QPointer<AppState> state;
    return state;
}

QPointer<JobManager>& TarvelloAppDelegate::sharedJobManager() {
    static QPointer<JobManager> manager;
    return manager;
}

TarvelloAppDelegate::TarvelloAppDelegate(QObject* parent) : QObject(parent) {
    isTestHost = [] { return isRunningAsTestHost(currentEnvironment(), testHostMarkerPresent()); };
    launchTasks = {
        {"notifications",
         [] {
             // Only a bundle tree answers notification actions.
             if (Fertigmeldung::isAvailable()) Fertigmeldung::Notifier::shared();
         }},
        {"fullScreenKeys", [] { VollbildTastenweg::install(); }},
        {"dcpToolchain",
         [] {
             ToolchainDCPBackend::registerIfAvailable();
             // The in-process upmix's work folders join the register, so that the
             // next start removes what a killed render left.
             VadeziArbeitsstandRegister::installHandlers(
                 [](const std::filesystem::path& folder) {
                     OutputTransaction::registerWorkingFile(folder, *TarvelloTestEnvironment::defaults());
                 },
                 [](const std::filesystem::path& folder) {
                     OutputTransaction::unregisterWorkingFile(folder, *TarvelloTestEnvironment::defaults());
                 });
         }},
        {"temporaryHygiene", [] { TarvelloTemporaryWorkspace::startLaunchHygiene(); }},
        {"stemBackend",
         [] {
             // Exactly one of the two installs runs: the catalogue's backends when it has them,
             // the default otherwise.
             if (const auto& backends = DudarEzeduLaunchCatalogue::catalogue().backends)
                 DudarEzeduBackendFactory::install(backends);
             else
                 DudarEzeduBackendFactory::installDefault();
         }},
        {"systemPressure", [] { SystemPressureMonitor::start(); }},
        {"jobRecovery",
         [] {
             // The zero timer fires only once the event loop runs, so the state and the hook are
             // looked up then and not while the launch tasks are still being worked through.
             QTimer::singleShot(0, qApp, [] {
                 if (AppState* state = sharedAppState(); state && JobRecoveryOffer::hook()) JobRecoveryOffer::hook()(*state);
             });
         }},
    };
    keepPrimaryWindowVisible = [] { AppWindowModeController::keepPrimaryWindowVisible(); };
    persistRecoveryForTermination = [] { JobRecoveryStore::shared().persistForTermination(); };
    // exit, not quit: quit first asks every window to close, and a primary window
    // answers a close with the quit question.
    terminate = [] { QCoreApplication::exit(0); };
}

// The question may be parented to a window rather than to the delegate, so it would not go away
// with the delegate by itself. Deleting null is harmless when none is open.
TarvelloAppDelegate::~TarvelloAppDelegate() { delete quitQuestion_.data(); }

QMessageBox* TarvelloAppDelegate::quitQuestion() const { return quitQuestion_; }

// A test host runs none of the tasks. Otherwise they run in list order, and an entry without a
// function is skipped.
void TarvelloAppDelegate::runLaunchTasks() {
    if (isTestHost && isTestHost()) return;
    for (const auto& task : launchTasks)
        if (task.run) task.run();
}

// Returns true once the paths are handed to the handler, which says nothing about whether each was
// usable. An empty list, an absent state or an unset handler gives false.
bool TarvelloAppDelegate::openDocuments(const std::vector<std::filesystem::path>& urls) {
    delegateLog().notice("LaunchServices: " + std::to_string(urls.size()) + " Dokument(e) empfangen");
    if (urls.empty()) return false;
    AppState* state = sharedAppState();
    if (!state) return false;
    if (!handleDroppedURLs) {
        delegateLog().notice("LaunchServices: Dokumente koennen noch nicht aufgenommen werden");
        return false;
    }
    handleDroppedURLs(*state, urls);
    if (keepPrimaryWindowVisible) keepPrimaryWindowVisible();
    return true;
}

// The reply may come before this returns, when nothing is running, or later, when the question is
// closed. Callers must cope with both.
void TarvelloAppDelegate::confirmQuit(std::function<void(TerminateReply)> reply) {
    JobManager* manager = sharedJobManager();
    AppState* state = sharedAppState();
    // Each count is clamped on its own, so a negative one cannot hide work in the other: -1 jobs
    // and 1 preparation give 0 + 1 = 1 and the question appears, where a plain sum of 0 would quit
    // unasked.
    const std::int64_t active = manager ? std::max<std::int64_t>(manager->activeJobCount(), 0) : 0;
    const std::int64_t pending = state ? std::max<std::int64_t>(state->runningPreparationCount(), 0) : 0;
    if (active + pending < 1) {
        reply(prepareTermination());
        return;
    }
    // Only one question is open at a time. A second request brings it to the front and its own
    // reply is dropped; the first reply still answers.
    if (quitQuestion_) {
        quitQuestion_->raise();
        return;
    }
    auto* question = new QMessageBox(alertParent());
    question->setAttribute(Qt::WA_DeleteOnClose);
    question->setWindowModality(question->parentWidget() ? Qt::WindowModal : Qt::ApplicationModal);
    question->setIcon(QMessageBox::Warning);
    question->setText(delegateText("dialog.quit.title"));
    question->setInformativeText(
        QString::fromStdString(localizedFormat("dialog.quit.message", {std::int64_t(active + pending)})));
    QPushButton* cancel = question->addButton(delegateText("action.cancel"), QMessageBox::RejectRole);
    QPushButton* quit = question->addButton(delegateText("action.quit"), QMessageBox::DestructiveRole);
    // Cancel is both the default and the escape button, so Return or Escape on the fresh question
    // keeps the application running.
    question->setDefaultButton(cancel);
    question->setEscapeButton(cancel);
    quitQuestion_ = question;
    QPointer<TarvelloAppDelegate> self(this);
    // Only a click on the quit button confirms; every other way of closing counts as cancel.
    // prepareTermination runs here and not earlier, so a cancelled quit leaves jobs and sessions
    // untouched.
    connect(question, &QMessageBox::finished, this, [self, question, quit, reply = std::move(reply)] {
        if (!self) return;
        const bool confirmed = question->clickedButton() == quit;
        reply(confirmed ? self->prepareTermination() : TerminateReply::cancel);
    });
    showAlertTextsPlain(*question);
    question->open();
}

// Has lasting effects: once called, work is cancelled, so the returned reply must go to answer. It
// never returns cancel.
TarvelloAppDelegate::TerminateReply TarvelloAppDelegate::prepareTermination() {
    AppState* state = sharedAppState();
    if (state && saveEditorsOnTermination) {
        // The store is held weakly; the lock keeps it alive during the save, and a store already
        // gone skips it.
        if (auto store = state->insertsStore().lock()) saveEditorsOnTermination(*store);
    }
    // The queue is written before anything is cancelled: the question promised
    // that queued jobs come back at the next start.
    if (persistRecoveryForTermination) persistRecoveryForTermination();
    QPointer<JobManager> manager = sharedJobManager();
    if (manager) {
        // The request is set before cancelAll, so it already stands while the jobs are being
        // cancelled.
        if (!manager->aafTerminationRequested()) manager->setAAFTerminationRequested(true);
        manager->cancelAll();
    }
    // Loads and analyses stop too: the end waits for none of them to finish.
    if (state) state->cancelAllSessionTasks();
    // What still waits on an answer (an admission on the folder chooser) ends
    // with the question answered as its cancel.
    OpenQuestions::answerAllAsCancel();
    // Checked last, after the cancelling and the answered questions have had their chance to
    // release AAF work. With later, the coroutine holds its own copy of terminate and calls it;
    // with now, that is left to answer.
    if (manager && manager->hasPendingAAFWork()) {
        terminateAfterDrain(manager, terminate);
        return TerminateReply::later;
    }
    return TerminateReply::now;
}

void TarvelloAppDelegate::answer(TerminateReply reply) {
    switch (reply) {
    case TerminateReply::cancel:
        return;
    case TerminateReply::now:
        // Set before terminate runs and never reset here, so further quit requests return early. A
        // cancel leaves it alone, and the user can ask again.
        terminating_ = true;
        if (terminate) terminate();
        return;
    case TerminateReply::later:
        // The drain task ends the loop; until then the application keeps running.
        terminating_ = true;
        delegateLog().notice("Beenden wartet auf laufende AAF-Arbeit");
        return;
    }
}

void TarvelloAppDelegate::requestQuit() {
    if (terminating_) return;
    // The reply can arrive long after this call, when the question closes, so the delegate is held
    // weakly.
    QPointer<TarvelloAppDelegate> self(this);
    confirmQuit([self](TerminateReply reply) {
        if (self) self->answer(reply);
    });
}

void TarvelloAppDelegate::quitWithoutAsking() {
    if (terminating_) return;
    // done emits finished at once, and with no button clicked the open question replies cancel,
    // which answer ignores. The preparation below therefore runs once, not a second time through
    // the question.
    if (quitQuestion_) quitQuestion_->done(QMessageBox::Cancel);
    answer(prepareTermination());
}

}  // namespace tarvello
