// The job list on a real desktop: two finished rows dragged from the list onto
// a GTK window on a virtual X display deliver both file URLs, and Show in
// Finder reaches a file manager on a private session bus.
#include <cstdlib>
#include <set>
#include <thread>

#include <QtCore/QProcess>
#include <QtCore/QSocketNotifier>
#include <QtCore/QStandardPaths>
#include <QtCore/QTimer>
#include <QtCore/QUrl>
#include <QtDBus/QDBusConnection>
#include <QtGui/QWindow>

#include "UI/JobListFixture.h"
#include "support/MediaFixtures.h"
#include "support/PrivateSessionBus.h"
#include "support/TempDir.h"
#include "support/TestRoles.h"

namespace tarvello {

// Tests the job list together with other processes. For the drag, a child process in the
// JobListDragSource role shows the list and reports where a row lies; the test starts the X server
// and the drop target, moves the pointer with xdotool and compares the URIs that the target
// prints. For the reveal, an outer test runs the JobListRevealOnBus case under a private bus,
// where an object of this class takes the file manager's name and records the calls.
class JobListFileManager : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.FileManager1")
public:
    // One entry per call, so the size tells how many requests arrived.
    std::vector<QStringList> shown;

public Q_SLOTS:
    // Qt exports the slot under its own name and derives the D-Bus signature from the parameters,
    // so both have to match the call the application sends.
    void ShowItems(const QStringList& uris, const QString&) { shown.push_back(uris); }
};

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::JobListFixture;

constexpr const char* dragFolderVariable = "TARVELLO_JOB_DRAG_FOLDER";
// Set only for the run under the private bus; the inner test skips itself without it.
constexpr const char* revealBusMarker = "TARVELLO_JOB_LIST_REVEAL_BUS";

// The fully encoded form matches URIs as they travel between programs, with a blank written as
// %20.
QString fileURI(const fs::path& path) {
    return QUrl::fromLocalFile(QString::fromStdString(path.string())).toString(QUrl::FullyEncoded);
}

JobPtr finishedJob(const std::string& name, const fs::path& output, int second) {
    return JobListFixture::done(name, second, output);
}

// The program's side of the drag: a job list with two selected finished jobs
// on the X display; reports where the first row lies, then runs until the
// test closes its input.
TARVELLO_TEST_ROLE(JobListDragSource) {
    // QApplication keeps references to argc and argv, so both must stay valid for as long as it
    // lives.
    static int argc = 1;
    static char name[] = "tests_UI";
    static char* argv[] = {name, nullptr};
    QApplication application(argc, argv);
    const fs::path dir = std::getenv(dragFolderVariable);
    int status = 0;
    {
        AppState state;
        JobListView view(state, state.jobManager());
        view.resize(500, 221);
        view.setWorkspaceContentWidth(500);
        view.move(50, 50);
        view.show();
        // The window has to be on screen before its global position can be relied on.
        testing::spinUntil([&] { return view.windowHandle() && view.windowHandle()->isExposed(); }, 10s);
        const JobPtr second = finishedJob("b", dir / "b.wav", 1);
        const JobPtr first = finishedJob("a", dir / "a.wav", 2);
        state.jobManager().setJobs({second, first});
        view.handleRowClick(first, {});
        // The shift click extends the selection from the first row to the second, so a drag begun
        // on the first row carries both.
        view.handleRowClick(second, Qt::ShiftModifier);
        // The condition is never true, so this simply runs the event loop for 300 ms and lets the
        // list settle before the row's position is read.
        testing::spinUntil([] { return false; }, 300ms);
        const QPoint at = view.list()->viewport()->mapToGlobal(view.rowRect(first->id()).center());
        testing::report(std::to_string(at.x()) + " " + std::to_string(at.y()));
        // Descriptor 0 is the standard input. Once the other end closes it, read returns 0 and the
        // application quits; bytes that do arrive are dropped.
        QSocketNotifier input(0, QSocketNotifier::Read);
        QObject::connect(&input, &QSocketNotifier::activated, &application, [&] {
            char byte;
            if (::read(0, &byte, 1) <= 0) application.quit();
        });
        QTimer::singleShot(90s, &application, &QCoreApplication::quit);
        status = application.exec();
        view.hide();
    }
    // The shared panel may outlive the view, and as a widget it has to be gone before the
    // application object is.
    delete SharedPreviewPanel::existing();
    return status;
}

// Returns the output, or nothing after a timeout or a non-zero exit code. xdotool's search fails
// that way while no window matches, which lets the caller simply try again.
std::optional<QString> xTool(const QString& program, const QStringList& arguments, const QProcessEnvironment& environment) {
    QProcess process;
    process.setProcessEnvironment(environment);
    process.start(program, arguments);
    if (!process.waitForFinished(5000) || process.exitCode() != 0) {
        process.kill();
        process.waitForFinished(2000);
        return std::nullopt;
    }
    return QString::fromUtf8(process.readAllStandardOutput());
}

// Ends its process on destruction, so a failed assertion, which returns early, leaves no X server
// or drop target running. Destruction in reverse order ends the target before the server it is
// connected to.
struct EndedProcess {
    QProcess process;
    ~EndedProcess() {
        if (process.state() == QProcess::NotRunning) return;
        process.kill();
        process.waitForFinished(3000);
    }
};

TEST(JobListDesktop, TwoFinishedRowsDraggedOntoAGtkWindowDeliverBothFiles) {
    for (const char* tool : {"Xvfb", "xdotool"})
        if (QStandardPaths::findExecutable(QString::fromLatin1(tool)).isEmpty()) GTEST_SKIP() << tool << " is not installed";
    const char* source = std::getenv("TARVELLO_SOURCE_ROOT");
    const fs::path script = fs::path(source ? source : ".") / "tests" / "UI" / "tools" / "uri_drop_target.py";
    ASSERT_TRUE(fs::exists(script)) << script;
    {
        QProcess probe;
        probe.start("/usr/bin/python3", {"-c", "import gi; gi.require_version('Gtk', '3.0'); from gi.repository import Gtk"});
        if (!probe.waitForFinished(10000) || probe.exitCode() != 0) GTEST_SKIP() << "GTK for Python is not installed";
    }
    testing::TempDir dir;
    testing::writeSineWav(dir / "a.wav", 8000, 1, 800, -12, 440);
    testing::writeSineWav(dir / "b.wav", 8000, 1, 800, -12, 440);

    EndedProcess server;
    // With -displayfd 1 the server picks a free display number and writes it to its standard
    // output, so parallel runs do not collide. With -noreset it does not reset when its last
    // client leaves, which matters because each xdotool call is a short-lived client.
    server.process.start("Xvfb", {"-displayfd", "1", "-screen", "0", "1600x900x24", "-nolisten", "tcp", "-noreset"});
    ASSERT_TRUE(server.process.waitForStarted(5000));
    QString display;
    for (int i = 0; i < 200 && display.isEmpty(); ++i) {
        server.process.waitForReadyRead(50);
        display = QString::fromUtf8(server.process.readAllStandardOutput()).trimmed();
    }
    ASSERT_FALSE(display.isEmpty());
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("DISPLAY", ":" + display);

    EndedProcess target;
    target.process.setProcessEnvironment(environment);
    target.process.start("/usr/bin/python3", {QString::fromStdString(script.string())});
    ASSERT_TRUE(target.process.waitForStarted(5000));
    std::optional<QString> targetWindow;
    for (int i = 0; i < 200; ++i) {
        targetWindow = xTool("xdotool", {"search", "--onlyvisible", "--name", "uri-drop-target"}, environment);
        if (targetWindow && !targetWindow->trimmed().isEmpty()) break;
        std::this_thread::sleep_for(50ms);
    }
    ASSERT_TRUE(targetWindow && !targetWindow->trimmed().isEmpty()) << "the GTK window did not appear";

    // The xcb platform makes the child a real X client. Leak detection is off because a leak
    // report would change the exit code that is compared with 0 at the end.
    testing::RoleProcess list("JobListDragSource", {{"DISPLAY", ":" + display.toStdString()},
                                                    {"QT_QPA_PLATFORM", "xcb"},
                                                    {"ASAN_OPTIONS", "detect_leaks=0"},
                                                    {dragFolderVariable, dir.path().string()}});
    const auto where = list.readReport(30s);
    ASSERT_TRUE(where) << "the list did not come up";
    int fromX = 0, fromY = 0;
    ASSERT_EQ(std::sscanf(where->c_str(), "%d %d", &fromX, &fromY), 2) << *where;
    // The drop point is (1050, 250), well to the right of the list, which is 500 wide and was
    // moved to x = 50.
    const int toX = 900 + 150, toY = 100 + 150;

    ASSERT_TRUE(xTool("xdotool", {"mousemove", "--sync", QString::number(fromX), QString::number(fromY)}, environment));
    ASSERT_TRUE(xTool("xdotool", {"mousedown", "1"}, environment));
    // A drag starts only after the pointer has moved some way with the button held, so the path is
    // walked in 16 steps. Multiplying before dividing keeps the end exact: from 300 to 1050, step
    // 1 gives 346 and step 16 gives 1050.
    for (int step = 1; step <= 16; ++step) {
        xTool("xdotool", {"mousemove", QString::number(fromX + (toX - fromX) * step / 16),
                          QString::number(fromY + (toY - fromY) * step / 16)},
              environment);
        std::this_thread::sleep_for(60ms);
    }
    std::this_thread::sleep_for(300ms);
    ASSERT_TRUE(xTool("xdotool", {"mouseup", "1"}, environment));

    std::set<QString> received;
    QString pending;
    const auto end = std::chrono::steady_clock::now() + 20s;
    // The output can arrive in pieces, so it is gathered until the end mark; the deadline covers a
    // target that receives no drop.
    while (std::chrono::steady_clock::now() < end && !pending.contains("END")) {
        target.process.waitForReadyRead(100);
        pending += QString::fromUtf8(target.process.readAllStandardOutput());
    }
    // Cuts off the four characters of the prefix. The set makes the comparison independent of the
    // order in which the files arrive.
    for (const QString& line : pending.split('\n'))
        if (line.startsWith("URI:")) received.insert(line.mid(4).trimmed());
    EXPECT_EQ(received, (std::set<QString>{fileURI(dir / "a.wav"), fileURI(dir / "b.wav")})) << pending.toStdString();
    EXPECT_EQ(list.finish(30s), 0);
}

TEST(JobListReveal, RunsUnderAPrivateSessionBus) {
    testing::expectPassesUnderPrivateSessionBus(revealBusMarker, "JobListRevealOnBus.*", std::chrono::seconds(120));
}

using JobListRevealOnBus = JobListFixture;

TEST_F(JobListRevealOnBus, ShowInFinderOfASelectedRowShowsEveryPresentSelectedOutput) {
    if (!std::getenv(revealBusMarker)) GTEST_SKIP() << "runs under dbus-run-session only";
    auto services = QDBusConnection::connectToBus(QDBusConnection::SessionBus, QStringLiteral("job-list-file-manager"));
    ASSERT_TRUE(services.isConnected());
    JobListFileManager fileManager;
    // The object is registered before the service name, so a call made as soon as the name appears
    // already finds it.
    ASSERT_TRUE(services.registerObject(QStringLiteral("/org/freedesktop/FileManager1"), &fileManager,
                                        QDBusConnection::ExportAllSlots));
    ASSERT_TRUE(services.registerService(QStringLiteral("org.freedesktop.FileManager1")));

    testing::TempDir dir;
    // The file of job b is left out on purpose; its output is the missing one.
    for (const char* name : {"a.wav", "c.wav"}) testing::writeSineWav(dir / name, 8000, 1, 800, -12, 440);
    manager().setJobs({done("c", 1, dir / "c.wav"), done("b", 2, dir / "gone.wav"), done("a", 3, dir / "a.wav")});
    view->handleRowClick(named("a"), {});
    // The range from a to c takes in b, which lies between them, so three rows are selected.
    view->handleRowClick(named("c"), Qt::ShiftModifier);
    // Asked on b, whose own file is gone, the command still acts on the whole selection.
    view->showInFinder(named("b"));
    ASSERT_TRUE(testing::spinUntil([&] { return !fileManager.shown.empty(); }, 10s));
    EXPECT_EQ(fileManager.shown.front(), (QStringList{fileURI(dir / "a.wav"), fileURI(dir / "c.wav")}))
        << "the present outputs of the selection, in list order";
    EXPECT_TRUE(named("b")->notes().empty());

    // An unselected row whose only output is gone shows nothing and is noted.
    view->handleRowClick(named("a"), {});
    view->showInFinder(named("b"));
    // Gives an unwanted call time to arrive; checking the count at once could pass too early.
    testing::spinUntil([] { return false; }, 200ms);
    EXPECT_EQ(fileManager.shown.size(), 1u);
    EXPECT_EQ(named("b")->notes(), std::vector<std::string>{localized("task.outputMissing")});
    services.unregisterService(QStringLiteral("org.freedesktop.FileManager1"));
    QDBusConnection::disconnectFromBus(QStringLiteral("job-list-file-manager"));
}

}  // namespace
}  // namespace tarvello

#include "JobListDesktopTest.moc"
