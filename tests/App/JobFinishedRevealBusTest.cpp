// The reveal of finished outputs against a fake file manager on a private
// session bus: the outer test starts this executable again under
// dbus-run-session, where the tests of JobFinishedRevealOnBus run.
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <QApplication>
#include <QDBusConnection>
#include <QMessageBox>
#include <QObject>
#include <QStringList>
#include <QUrl>

#include "support/PrivateSessionBus.h"
#include "AppStateTestFixture.h"
#include "JobManager/ManagerFixtures.h"
#include "Tarvello/Foundation/Output/OutputTransaction.h"
#include "Tarvello/Foundation/Workspace/TemporaryWorkspace.h"
#include "Tarvello/Media/Export/AudioListWorkFolder.h"
#include "support/MediaFixtures.h"
#include "Platform/Localization/Localization.h"
#include "Tarvello/App/Primitives/FileManagerReveal.h"
#include "support/ScopedEnvironment.h"
#include "support/TempDir.h"

namespace tarvello {

// The class info sets the interface name under which Qt exports the slots. Without it Qt would
// derive a name from the class, and calls to org.freedesktop.FileManager1 would not reach them.
class RevealFileManager : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.FileManager1")
public:
    // One entry per call, holding that call's whole URI list, so two calls with one file each can
    // be told from one call with two.
    std::vector<QStringList> shown;
    std::vector<QStringList> folders;

public Q_SLOTS:
    // The unused second string is the startup ID of the file manager interface. It has to stay in
    // the signature, because D-Bus calls are matched to slots by their argument types.
    void ShowItems(const QStringList& uris, const QString&) { shown.push_back(uris); }
    void ShowFolders(const QStringList& uris, const QString&) { folders.push_back(uris); }
};

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::TempDir;

constexpr const char* revealBusMarker = "TARVELLO_PRIVATE_REVEAL_BUS";
constexpr const char* revealKey = "output.revealInFinder";

// The filter does not match this suite's own name, so the inner run never starts another one.
TEST(JobFinishedReveal, RunsUnderAPrivateSessionBus) {
    testing::expectPassesUnderPrivateSessionBus(revealBusMarker, "JobFinishedRevealOnBus.*", std::chrono::seconds(180));
}

QString uriOf(const fs::path& path) { return QUrl::fromLocalFile(QString::fromStdString(path.string())).toString(QUrl::FullyEncoded); }

// The stream is a temporary and closes at the end of the statement, so a script written here is
// complete before it is run.
void writeRevealText(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// A missing file reads as an empty string, because the iterator of a stream that failed to open is
// at its end at once.
std::string readRevealText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The fake answers as the desktop's file manager on a connection of its own.
bool fileManagerOnBus(RevealFileManager& fileManager, const QString& connection) {
    auto services = QDBusConnection::connectToBus(QDBusConnection::SessionBus, connection);
    // The object is registered before the name is claimed, so whoever sees the service on the bus
    // also finds its object. The chain stops at the first step that fails.
    return services.isConnected() &&
           services.registerObject(QStringLiteral("/org/freedesktop/FileManager1"), &fileManager,
                                   QDBusConnection::ExportAllSlots) &&
           services.registerService(QStringLiteral("org.freedesktop.FileManager1"));
}

void leaveBus(const QString& connection) {
    // The name has to be given up because the tests share one process and one bus: the next test
    // relies on finding no file manager there.
    QDBusConnection(connection).unregisterService(QStringLiteral("org.freedesktop.FileManager1"));
    QDBusConnection::disconnectFromBus(connection);
}

// Nothing runs for this job: state and produced file are set by hand, so it can go straight to
// handleJobFinished.
JobPtr doneJob(const fs::path& produced) {
    auto job = std::make_shared<Job>(JobSpec{.displayName = "job", .sourceAudioURL = "/media/Take.wav", .outputURL = produced});
    job->setState(JobState::done());
    job->setProducedURL(produced);
    return job;
}

TEST(JobFinishedRevealOnBus, OnlyThePublishedOutputOfARealJobIsShown) {
    // Without the marker the test would claim the file manager's name on the session bus of
    // whoever runs it.
    if (!std::getenv(revealBusMarker)) GTEST_SKIP() << "runs under dbus-run-session only";
    auto state = testing::makeState();
    RevealFileManager fileManager;
    ASSERT_TRUE(fileManagerOnBus(fileManager, QStringLiteral("fake-file-manager")));
    auto defaults = TarvelloTestEnvironment::defaults();
    defaults->set(revealKey, true);

    TempDir dir;
    const fs::path take = dir / "Take.wav";
    // 4800 frames at 48 kHz are a tenth of a second, enough for a real conversion.
    testing::writeSineWav(take, 48000, 2, 4800, -20, 1000);
    fs::create_directories(dir / "out");
    state->audioFiles.set({testing::audioMedia(take)});

    // Outputs that are never shown: a working name, the temporary workspace, the audio-list work folder.
    const fs::path working = dir / "out" / ".Take.tarvello-part-0A1B2C3D-0000-4000-8000-000000000000.wav";
    const fs::path temporary = TarvelloTemporaryWorkspace::directory() / "Take.wav";
    const fs::path listed = audioListWorkFolder() / "Take.wav";
    // There is no wait here. A reveal wrongly sent for one of these would land in the same list
    // and break the count of one checked after the conversion.
    for (const auto& path : {working, temporary, listed}) state->handleJobFinished(doneJob(path));

    // A real conversion: it writes under a working name and publishes the output.
    AudioConversionPlan plan;
    plan.codec = AudioConversionPlan::Codec::flac();
    plan.fileExtension = "flac";
    plan.suffixParts = {"flac"};
    JobManager& manager = state->jobManager();
    // The admission box and the read lease are moved on to the preparation, so the step keeps no
    // hold on them. The manager and the folder are captured by reference and must outlive the
    // enqueueing.
    auto step = [&manager, take, plan, &dir](ResolvedSourcePlans resolved, AdmissionBoxPtr box,
                                            std::shared_ptr<InputReadRegistry::Lease> lease, std::stop_token stop) {
        return manager.prepareUntouchedJobs(std::move(resolved), std::move(box), std::move(lease), {take}, plan,
                                            dir / "out", OutputPlanner::NameOptions{}, std::nullopt, std::nullopt,
                                            std::nullopt, stop);
    };
    testing::await(manager.enqueueMediaJobsResolvingPlans(plan, {{take, std::nullopt}}, {}, std::nullopt, step));
    ASSERT_EQ(manager.jobs().size(), 1u);
    const JobPtr job = manager.jobs().front();
    ASSERT_TRUE(testing::runUntil([&] { return job->state().isTerminal(); }, 60s));
    ASSERT_EQ(job->state(), JobState::done()) << job->state().reason;
    ASSERT_TRUE(testing::runUntil([&] { return !fileManager.shown.empty(); }, 10s));
    // The condition is never true, so the event loop runs for the full 300 ms and a second,
    // unwanted call has time to arrive before the count is checked.
    testing::runUntil([] { return false; }, 300ms);

    ASSERT_EQ(fileManager.shown.size(), 1u);
    const fs::path output = job->producedURL().value_or(job->outputURL());
    EXPECT_EQ(output.parent_path(), dir / "out");
    EXPECT_TRUE(fs::exists(output));
    EXPECT_EQ(fileManager.shown.front(), QStringList{uriOf(output)});

    // Off again: a finished job shows nothing.
    defaults->remove(revealKey);
    // This is the very file that was shown a moment ago, so the removed setting is the one thing
    // that can keep it from being shown again.
    state->handleJobFinished(doneJob(output));
    testing::runUntil([] { return false; }, 300ms);
    EXPECT_EQ(fileManager.shown.size(), 1u);
    leaveBus(QStringLiteral("fake-file-manager"));
}

// No file manager on the bus: the folder opens with xdg-open, and when that
// fails too the user is told where the file is.
TEST(JobFinishedRevealOnBus, WithoutAFileManagerTheFolderOpensOrTheUserIsTold) {
    if (!std::getenv(revealBusMarker)) GTEST_SKIP() << "runs under dbus-run-session only";
    auto state = testing::makeState();
    TempDir dir;
    const fs::path output = dir / "out" / "Mix.wav";
    fs::create_directories(output.parent_path());
    testing::writeSineWav(output, 48000, 1, 480, -20, 1000);
    const fs::path tools = dir / "bin";
    fs::create_directories(tools);
    const fs::path received = dir / "received.txt";
    // Writes an xdg-open that stores its first argument without a line break and ends with the
    // given code. The exact text can then be compared with the folder's path.
    const auto opener = [&](int exitCode) {
        const fs::path script = tools / "xdg-open";
        writeRevealText(script, "#!/bin/sh\nprintf '%s' \"$1\" > '" + received.string() + "'\nexit " +
                                  std::to_string(exitCode) + "\n");
        fs::permissions(script, fs::perms::owner_all);
    };
    const QString told = QString::fromStdString(localizedFormat("reveal.noFileManager", {output.parent_path().string()}));

    struct Case {
        const char* name;
        std::optional<int> openerExit;  // none: no xdg-open at all
        bool userTold;
    };
    for (const Case& c : {Case{"the folder opens", 0, false}, Case{"the opener fails", 3, true},
                          Case{"no opener", std::nullopt, true}}) {
        SCOPED_TRACE(c.name);
        // A script left from the round before would still be found in the case that has no opener.
        fs::remove(tools / "xdg-open");
        fs::remove(received);
        if (c.openerExit) opener(*c.openerExit);
        // PATH holds just the test's folder, so an xdg-open installed on the machine is not found.
        // The script still runs, since it names /bin/sh by its full path and printf is built into
        // the shell.
        testing::ScopedEnvironment path("PATH", tools.string());
        // The last two cases expect the same text. Without clearing it, the third round would pass
        // at once on the notice of the second.
        state->notice.set(std::nullopt);
        state->revealFilesInFinder({output});
        if (c.userTold) {
            ASSERT_TRUE(testing::runUntil([&] { return state->notice() == told; }, 10s));
        } else {
            ASSERT_TRUE(testing::runUntil([&] { return fs::exists(received); }, 10s));
            // The shell creates the file before printf fills it, so the pause lets the text land.
            // It also gives a wrong notice time to appear.
            testing::runUntil([] { return false; }, 300ms);
            EXPECT_EQ(readRevealText(received), output.parent_path().string());
            EXPECT_FALSE(state->notice());
        }
    }
}

// The reveal that the rows, the renaming window and the notifications call,
// and the folder opener beside it: with nothing on the desktop to open a
// folder, the user is told which folder it was, in a box of its own or
// through the application's notice.
TEST(JobFinishedRevealOnBus, EveryRevealSaysSoWhenNothingOpensAndNamesTheFolder) {
    if (!std::getenv(revealBusMarker)) GTEST_SKIP() << "runs under dbus-run-session only";
    TempDir dir;
    const fs::path file = dir / "out" / "Mix.wav";
    fs::create_directories(file.parent_path());
    writeRevealText(file, "x");
    const fs::path models = dir / "Models";
    fs::create_directories(models);
    // This folder is never created, so no opener can be found through PATH.
    testing::ScopedEnvironment path("PATH", (dir / "no-tools").string());
    revealInFinderHook() = nullptr;

    // Finds the box by its object name, so other message boxes do not count. It must also be
    // visible: a closed box that has not been deleted yet counts as gone.
    const auto shownBox = []() -> QMessageBox* {
        for (QWidget* widget : QApplication::topLevelWidgets())
            if (auto* box = qobject_cast<QMessageBox*>(widget);
                box && box->objectName() == QStringLiteral("reveal.noFileManager") && box->isVisible())
                return box;
        return nullptr;
    };
    revealInFinder(file);
    ASSERT_TRUE(testing::runUntil([&] { return shownBox() != nullptr; }, 10s));
    EXPECT_EQ(shownBox()->text(), QString::fromStdString(localizedFormat("reveal.noFileManager", {file.parent_path().string()})));
    shownBox()->close();
    ASSERT_TRUE(testing::runUntil([&] { return shownBox() == nullptr; }, 10s));

    std::vector<QString> told;
    // With this hook set the text goes to the list instead of a box, which the check for no
    // visible box confirms below.
    fileManagerUnansweredHook() = [&told](const QString& text) { told.push_back(text); };
    openFolderInFileManager(models);
    showInFileManager({file});
    ASSERT_TRUE(testing::runUntil([&] { return told.size() == 2; }, 10s));
    // Each opener fails on its own process, so the two may be told in either order.
    std::vector<QString> expected{
        QString::fromStdString(localizedFormat("reveal.noFileManager.folder", {models.string()})),
        QString::fromStdString(localizedFormat("reveal.noFileManager", {file.parent_path().string()}))};
    std::sort(told.begin(), told.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(told, expected);
    EXPECT_FALSE(shownBox());

    // With a file manager on the bus the folder is its to show, and nobody is told.
    RevealFileManager fileManager;
    // The name is claimed this late on purpose of order: the steps above need a bus without a file
    // manager.
    ASSERT_TRUE(fileManagerOnBus(fileManager, QStringLiteral("fake-folder-manager")));
    openFolderInFileManager(models);
    ASSERT_TRUE(testing::runUntil([&] { return !fileManager.folders.empty(); }, 10s));
    testing::runUntil([] { return false; }, 300ms);
    EXPECT_EQ(fileManager.folders.front(), QStringList{uriOf(models)});
    // Still the two messages from before, so the folder shown over the bus added none.
    EXPECT_EQ(told.size(), 2u);
    // The hook refers to the local list and has to be cleared before that list goes out of scope.
    fileManagerUnansweredHook() = nullptr;
    leaveBus(QStringLiteral("fake-folder-manager"));
}

}  // namespace
}  // namespace tarvello

#include "JobFinishedRevealBusTest.moc"
