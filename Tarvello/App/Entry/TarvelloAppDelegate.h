#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <QtCore/QObject>
#include <QtCore/QPointer>

class QMessageBox;
class QWidget;

namespace tarvello {

class AppState;
class InsertsStore;
class JobManager;

// The application's side of the desktop: the launch tasks, documents that the
// desktop or a later start hands over, and whether and when the application
// may quit.
class TarvelloAppDelegate : public QObject {
    Q_OBJECT

public:
    enum class TerminateReply { cancel = 0, now = 1, later = 2 };

    struct LaunchTask {
        std::string name;
        std::function<void()> run;
    };

    // Set once by the application object; empty when the state is gone.
    static QPointer<AppState>& sharedAppState();
    static QPointer<JobManager>& sharedJobManager();

    explicit TarvelloAppDelegate(QObject* parent = nullptr);
    ~TarvelloAppDelegate() override;

    // The launch tasks in their order; none runs under a test host.
    std::vector<LaunchTask> launchTasks;
    std::function<bool()> isTestHost;
    // The intake's entry for dropped and opened files; empty until the intake is there.
    std::function<void(AppState&, const std::vector<std::filesystem::path>&)> handleDroppedURLs;
    std::function<void()> keepPrimaryWindowVisible;
    // Saves the open plug-in editors' states into the store before the end.
    std::function<void(InsertsStore&)> saveEditorsOnTermination;
    std::function<void()> persistRecoveryForTermination;
    // Ends the event loop.
    std::function<void()> terminate;

    void runLaunchTasks();
    // True when the documents went to the application state.
    bool openDocuments(const std::vector<std::filesystem::path>& urls);

    // Asks while work is running (the alert opens window-modal; the answer comes
    // later), else prepares the end at once.
    void confirmQuit(std::function<void(TerminateReply)> reply);
    // Saves editors, cancels every job, persists recovery; `later` while AAF
    // work drains, after which `terminate` runs.
    TerminateReply prepareTermination();

    // The user's quit (the quit command, closing a primary window, the session
    // manager): asks first, then ends now or after the drain.
    void requestQuit();
    // A termination signal: no question.
    void quitWithoutAsking();

    // The quit question while it is open.
    QMessageBox* quitQuestion() const;
    bool isTerminating() const { return terminating_; }

private:
    void answer(TerminateReply reply);

    QPointer<QMessageBox> quitQuestion_;
    bool terminating_ = false;
};

}  // namespace tarvello
