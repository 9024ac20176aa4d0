// The application object and its delegate on a real event loop: the stores
// wired once, the launch tasks, and the quit question with what follows it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>

#include <QtWidgets/QAbstractButton>
#include <QtWidgets/QMessageBox>
#include <QtWidgets/QPushButton>

#include "Platform/Localization/Localization.h"
#include "Tarvello/App/Entry/LaunchHooks.h"
#include "Tarvello/App/Entry/TarvelloApp.h"
#include "Tarvello/App/Entry/TarvelloAppDelegate.h"
#include "Tarvello/App/Model/ProcessingSettings.h"
#include "Tarvello/App/State/AppState.h"
#include "Tarvello/DudarEzedu/DudarEzeduError.h"
#include "Tarvello/App/Windows/FullScreenKeyPath.h"
#include "Tarvello/App/Windows/Scenes.h"
#include "Tarvello/App/Windows/WindowScenes.h"
#include "Tarvello/Jobs/Manager/JobManager.h"
#include "Tarvello/Jobs/Manager/WorkPools.h"
#include "UI/UiFixture.h"
#include "App/AppStateTestFixture.h"
#include "support/TempDir.h"

namespace tarvello {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Reply = TarvelloAppDelegate::TerminateReply;

// Each test owns a whole TarvelloApp whose terminate and persistRecoveryForTermination hooks are
// replaced by counters, so a quit can run its course without ending the test process. Both
// closures capture this, so the harness has to stay at the address where it was built.
struct AppHarness {
    AppHarness() {
        // Comes first because Qt allows no widget before an application object exists.
        testing::uiApplication();
        app = std::make_unique<TarvelloApp>();
        auto& delegate = app->delegate();
        delegate.terminate = [this] { ++terminated; };
        // What the jobs were when the queue was written; the shared store stays
        // untouched for the tests after this one.
        delegate.persistRecoveryForTermination = [this] {
            ++persisted;
            // Each state is copied at the moment of the call. Cancelling the job afterwards leaves
            // the recorded value alone, which is how the quit tests tell that the queue was
            // written before the cancel.
            for (const auto& job : manager().jobs()) statesWhenPersisted.push_back(job->state());
        };
    }
    ~AppHarness() {
        // Reset by hand: app is declared before the counters and the vector, so by member order it
        // would be destroyed after them, while the delegate's hooks still refer to them. Deletions
        // that the teardown deferred are flushed once the app is gone.
        app.reset();
        testing::flushDeletes();
    }
    JobManager& manager() const { return app->appState().jobManager(); }
    // Builds a job that merely claims to run, at 0.4 progress; nothing here starts work or creates
    // a file. For "a" the paths are /tmp/a.wav and /tmp/a out.wav. The manager does not know the
    // job until the test passes it to setJobs.
    JobPtr runningJob(const std::string& name) {
        JobSpec spec;
        spec.displayName = name;
        spec.sourceAudioURL = fs::path("/tmp") / (name + ".wav");
        spec.outputURL = fs::path("/tmp") / (name + " out.wav");
        auto job = std::make_shared<Job>(std::move(spec));
        job->setState(JobState::running(0.4));
        return job;
    }
    // Null when the window does not become active, so a test has to assert the result before using
    // it.
    QWidget* shownMainWindow() {
        app->openLaunchWindows();
        QWidget* window = app->scenes().window(SceneID::main);
        return testing::becomesActive(window) ? window : nullptr;
    }
    // Looks a button up by its role, so the tests do not depend on the label or the language. The
    // first match wins, and a box without that role gives null, which callers here do not expect.
    QAbstractButton* button(QMessageBox* box, QMessageBox::ButtonRole role) {
        for (QAbstractButton* candidate : box->buttons())
            if (box->buttonRole(candidate) == role) return candidate;
        return nullptr;
    }

    std::unique_ptr<TarvelloApp> app;
    int terminated = 0;
    int persisted = 0;
    std::vector<JobState> statesWhenPersisted;
};

// Compares addresses, not values: the state's references have to lead to the very objects the app
// holds, and the delegate's static pointers to this app's state and job manager. An equal copy
// would fail.
TEST(ApplicationObject, StoresAreWiredOnceAndPublished) {
    AppHarness h;
    auto& state = h.app->appState();
    EXPECT_EQ(state.settingsRef().lock().get(), &h.app->settings());
    EXPECT_EQ(state.insertsStore().lock().get(), &h.app->insertsStore());
    EXPECT_EQ(TarvelloAppDelegate::sharedAppState().data(), &state);
    EXPECT_EQ(TarvelloAppDelegate::sharedJobManager().data(), &state.jobManager());
    EXPECT_TRUE(h.app->isTestHost());
    // Under a test host the main window opens, with an empty area of its standard size.
    QWidget* main = h.shownMainWindow();
    ASSERT_TRUE(main);
    // Lower bounds only, so a window that comes up larger than 824 by 681 passes too.
    EXPECT_GE(main->width(), 824);
    EXPECT_GE(main->height(), 681);
}

TEST(ApplicationDelegate, LaunchTasksRunInOrderAndNoneUnderATestHost) {
    testing::uiApplication();
    TarvelloAppDelegate delegate;
    std::vector<std::string> names, ran;
    // Taken by reference so that the delegate's own tasks are replaced. With a copy, the second
    // runLaunchTasks below would run the real ones.
    for (auto& task : delegate.launchTasks) {
        names.push_back(task.name);
        task.run = [&ran, name = task.name] { ran.push_back(name); };
    }
    // The order is part of the expectation: adding, renaming or moving a launch task means
    // changing this list as well.
    EXPECT_EQ(names, (std::vector<std::string>{"notifications", "fullScreenKeys", "dcpToolchain", "temporaryHygiene",
                                               "stemBackend", "systemPressure", "jobRecovery"}));
    delegate.runLaunchTasks();
    EXPECT_TRUE(ran.empty());  // this process is a test host
    // The same delegate is used again, which also shows that the refused call did not use the
    // tasks up.
    delegate.isTestHost = [] { return false; };
    delegate.runLaunchTasks();
    EXPECT_EQ(ran, names);
}

// Calls run on the two tasks directly, because runLaunchTasks would do nothing in a test host.
TEST(ApplicationDelegate, KeyPathAndStemBackendTasksInstallTheirHooks) {
    testing::uiApplication();
    TarvelloAppDelegate delegate;
    for (const auto& task : delegate.launchTasks)
        if (task.name == "fullScreenKeys" || task.name == "stemBackend") task.run();
    EXPECT_TRUE(VollbildTastenweg::isInstalled());
    auto factory = DudarEzeduBackendFactory::current();
    ASSERT_TRUE(factory);
    // The folder does not have to hold a model: making the backend succeeds and leaves it
    // unloaded.
    const auto backend = factory(DudarEzeduModelManifest::vocalModel(), std::filesystem::path("/nowhere"));
    ASSERT_TRUE(backend);
    EXPECT_FALSE(backend->isLoaded());
    // For the third catalogue entry a missing path has to be refused with an exception, not
    // answered with a null backend.
    EXPECT_THROW(factory(DudarEzeduModelManifest::catalogue()[2], std::nullopt), DudarEzeduError);
}

TEST(ApplicationDelegate, DocumentsNeedTheStateAndTheIntake) {
    AppHarness h;
    auto& delegate = h.app->delegate();
    std::vector<fs::path> handed;
    EXPECT_FALSE(delegate.openDocuments({"/tmp/a.wav"}));  // no intake yet
    delegate.handleDroppedURLs = [&](AppState&, const std::vector<fs::path>& urls) { handed = urls; };
    int visibility = 0;
    delegate.keepPrimaryWindowVisible = [&] { ++visibility; };
    EXPECT_FALSE(delegate.openDocuments({}));
    EXPECT_TRUE(delegate.openDocuments({"/tmp/a.wav", "/tmp/b.mov"}));
    EXPECT_EQ(handed, (std::vector<fs::path>{"/tmp/a.wav", "/tmp/b.mov"}));
    // The visibility hook was already in place for the empty list above, so a count of 1 shows
    // that only the accepted call brought the window forward.
    EXPECT_EQ(visibility, 1);
}

// No event loop turns between the request and the checks, so with no work the whole quit has to
// happen inside requestQuit. The recovery queue is still written once, even with nothing in it.
TEST(ApplicationDelegate, QuitWithoutWorkEndsAtOnce) {
    AppHarness h;
    h.app->delegate().requestQuit();
    EXPECT_EQ(h.app->delegate().quitQuestion(), nullptr);
    EXPECT_EQ(h.terminated, 1);
    EXPECT_EQ(h.persisted, 1);
    EXPECT_TRUE(h.manager().aafTerminationRequested());
}

TEST(ApplicationDelegate, QuitQuestionCountsRunningWorkAndCancelChangesNothing) {
    AppHarness h;
    QWidget* main = h.shownMainWindow();
    ASSERT_TRUE(main);
    auto job = h.runningJob("a");
    h.manager().setJobs({job});

    // The user closing the main window asks the same question.
    main->close();
    QMessageBox* question = h.app->delegate().quitQuestion();
    ASSERT_TRUE(question);
    EXPECT_TRUE(main->isVisible());
    EXPECT_EQ(question->windowModality(), Qt::WindowModal);
    EXPECT_EQ(question->parentWidget(), main);
    EXPECT_EQ(question->text().toStdString(), localized("dialog.quit.title"));
    EXPECT_EQ(question->informativeText().toStdString(), localizedFormat("dialog.quit.message", {std::int64_t{1}}));
    // The default button is the rejecting one, so pressing Return at the question keeps the
    // program running.
    EXPECT_EQ(static_cast<QAbstractButton*>(question->defaultButton()), h.button(question, QMessageBox::RejectRole));

    h.button(question, QMessageBox::RejectRole)->click();
    // Carries out deferred deletions first, so a box released that way is gone before its absence
    // is checked.
    testing::flushDeletes();
    EXPECT_EQ(h.app->delegate().quitQuestion(), nullptr);
    EXPECT_EQ(job->state(), JobState::running(0.4));
    EXPECT_FALSE(h.manager().aafTerminationRequested());
    EXPECT_EQ(h.persisted, 0);
    EXPECT_EQ(h.terminated, 0);
    EXPECT_FALSE(h.app->delegate().isTerminating());
    EXPECT_TRUE(main->isVisible());
}

// A quit while the matching engine weighs a drop of 6,000 mixes and 2,000
// pictures (seconds of work in any build): the run stops, and the workers the
// program waits for at its end are idle within a second.
TEST(ApplicationDelegate, QuitStopsARunningMatchWithinASecond) {
    AppHarness h;
    AppState& state = h.app->appState();
    testing::TempDir dir;
    std::vector<MediaFile> pictures, mixes;
    std::map<fs::path, EdgeTrims> pictureEdges, mixEdges;
    // Every scene gets a mix and every third one a picture as well: scenes 3, 6 and so on up to
    // 6000 make 2,000 pictures. Scene 1 yields only SHOW_E01_S0001_MIX_ST.wav.
    for (int scene = 1; scene <= 6000; ++scene) {
        char mix[64], picture[64];
        std::snprintf(mix, sizeof mix, "SHOW_E01_S%04d_MIX_ST.wav", scene);
        std::snprintf(picture, sizeof picture, "SHOW_E01_S%04d_PIC.mov", scene);
        std::ofstream(dir.path() / mix) << "x";
        mixes.push_back(testing::audioMedia(dir.path() / mix));
        mixEdges[dir.path() / mix] = EdgeTrims{};
        if (scene % 3 != 0) continue;
        std::ofstream(dir.path() / picture) << "x";
        pictures.push_back(testing::mediaFile(dir.path() / picture, 25.0));
        pictureEdges[dir.path() / picture] = EdgeTrims{};
    }
    // Atomic because the engine may set it from a worker thread while this thread polls it. The
    // engine closure refers to this local, so the run has to be over before the test returns.
    std::atomic<bool> entered{false};
    // Wraps the real engine only to learn when it starts; the matching itself is unchanged.
    state.matchingEngine = [&entered](const AppState::MatchingRun& run) {
        entered = true;
        return AppState::runMatchingEngine(run);
    };
    // Edges known: no analysis of these files starts before the match.
    state.videoEdgeTrims.set(pictureEdges);
    state.audioEdgeTrims.set(mixEdges);
    state.deduzEzuruVideos.set(std::move(pictures));
    state.audioFiles.set(std::move(mixes));
    state.startDeduzEzuruResolve();
    // The wait is long because reaching the engine is not what is measured; the clock starts only
    // at the quit.
    ASSERT_TRUE(testing::spinUntil([&] { return entered.load(); }, 120s)) << "the engine never ran";
    // Well into the run: past its first steps, among the pairs.
    testing::spinUntil([] { return false; }, 500ms);

    const auto quit = std::chrono::steady_clock::now();
    h.app->delegate().requestQuit();
    // A running match is no job in the queue, so no question comes up and terminate is called
    // within requestQuit.
    EXPECT_EQ(h.terminated, 1);
    // Waits far longer than the one second allowed, so a slow stop fails below with its measured
    // time and not merely with a timeout.
    EXPECT_TRUE(WorkPools::waitForDone(120000));
    const auto took = std::chrono::steady_clock::now() - quit;
    EXPECT_LE(took, 1s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
}

TEST(ApplicationDelegate, ConfirmedQuitCancelsPersistsAndEndsAfterTheAAFDrain) {
    AppHarness h;
    ASSERT_TRUE(h.shownMainWindow());
    auto job = h.runningJob("a");
    h.manager().setJobs({job});
    // A pending admission counts as work beside the queue: one running job and one admission make
    // the 2 that the question names.
    h.manager().insertAAFAdmission("export", std::make_shared<AdmissionBox>(JobManager::PathSet{}));

    h.app->delegate().requestQuit();
    QMessageBox* question = h.app->delegate().quitQuestion();
    ASSERT_TRUE(question);
    EXPECT_EQ(question->informativeText().toStdString(), localizedFormat("dialog.quit.message", {std::int64_t{2}}));
    h.button(question, QMessageBox::DestructiveRole)->click();
    testing::flushDeletes();

    EXPECT_EQ(job->state(), JobState::cancelled());
    EXPECT_TRUE(h.manager().aafTerminationRequested());
    EXPECT_EQ(h.persisted, 1);
    // The queue was written while the job still ran, as the question promised.
    EXPECT_EQ(h.statesWhenPersisted, std::vector<JobState>{JobState::running(0.4)});
    EXPECT_TRUE(h.app->delegate().isTerminating());
    // Terminate later: the loop keeps running while the admission is pending.
    testing::spinUntil([] { return false; }, 100ms);
    // The job is cancelled and the queue written by now, yet the pending admission alone holds
    // back the end.
    EXPECT_EQ(h.terminated, 0);
    h.app->delegate().requestQuit();  // a second quit while waiting asks nothing
    EXPECT_EQ(h.app->delegate().quitQuestion(), nullptr);

    h.manager().removeAAFAdmission("export");
    // Polled with the loop turning, since the end may arrive through an event and not inside
    // removeAAFAdmission.
    EXPECT_TRUE(testing::spinUntil([&] { return h.terminated == 1; }, 5s));
}

// Follows the same order as a confirmed quit, writing the queue while the job still runs and
// cancelling it afterwards, but without a question. With no admission pending, terminate has been
// called by the time quitWithoutAsking returns.
TEST(ApplicationDelegate, TerminationSignalSkipsTheQuestion) {
    AppHarness h;
    auto job = h.runningJob("a");
    h.manager().setJobs({job});
    h.app->delegate().quitWithoutAsking();
    EXPECT_EQ(h.app->delegate().quitQuestion(), nullptr);
    EXPECT_EQ(job->state(), JobState::cancelled());
    EXPECT_EQ(h.persisted, 1);
    EXPECT_EQ(h.statesWhenPersisted, std::vector<JobState>{JobState::running(0.4)});
    EXPECT_EQ(h.terminated, 1);
}

}  // namespace
}  // namespace tarvello
