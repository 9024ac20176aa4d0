// The real application started on settings it cannot save or cannot read: it
// starts, tells once where and what to do, and a job that must note its work
// in the settings fails on its own with where and why.
#include <chrono>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include <QtWidgets/QApplication>
#include <QtWidgets/QMessageBox>

#include <gtest/gtest.h>

#include "JobManager/ManagerFixtures.h"
#include "Platform/Defaults/Defaults.h"
#include "Platform/Localization/Localization.h"
#include "Tarvello/App/Entry/TarvelloApp.h"
#include "Tarvello/App/MainView/MainViewAlerts.h"
#include "Tarvello/App/Model/ProcessingSettings.h"
#include "Tarvello/App/State/AppState.h"
#include "Tarvello/App/Windows/Scenes.h"
#include "Tarvello/App/Windows/WindowScenes.h"
#include "Tarvello/Foundation/Workspace/TestIsolation.h"
#include "Tarvello/Jobs/Manager/Job.h"
#include "UI/AlertBoxes.h"
#include "UI/UiFixture.h"
#include "support/DamagedStores.h"
#include "support/FileAccessOverride.h"
#include "support/MediaFixtures.h"
#include "support/ScopedEnvironment.h"
#include "support/ScratchMount.h"
#include "support/StoreHolder.h"
#include "support/TempDir.h"
#include "support/TestRoles.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A report is one line.
std::string asReportLine(std::string text) {
    for (std::size_t at = 0; (at = text.find('\n', at)) != std::string::npos; at += 2) text.replace(at, 1, "\\n");
    return text;
}

tarvello::MainViewAlerts* launchAlertsOf(QWidget* window) {
    for (QObject* child : window->findChildren<QObject*>())
        if (auto* found = dynamic_cast<tarvello::MainViewAlerts*>(child)) return found;
    return nullptr;
}

int visibleBoxCount() {
    int count = 0;
    for (QWidget* widget : QApplication::allWidgets())
        if (auto* box = qobject_cast<QMessageBox*>(widget); box && box->isVisible()) ++count;
    return count;
}

}  // namespace

namespace {

// Reports its settings suite and waits while the test prepares it; then
// starts the application and reports what the user meets at its start: the
// window, the notice's title and text, whether it was told once, the audio
// format the settings hold.
std::unique_ptr<tarvello::TarvelloApp> launchWhenPreparedAndReport() {
    using namespace tarvello;
    tarvello::testing::uiApplication();
    setLanguageOverride("en");
    tarvello::testing::report(TarvelloTestEnvironment::testSuiteName());
    tarvello::testing::waitForProceed();
    auto app = std::make_unique<TarvelloApp>();
    app->openLaunchWindows();
    QWidget* window = app->scenes().window(SceneID::main);
    const bool shown = window && tarvello::testing::spinUntil([window] { return window->isVisible(); }, 10s);
    tarvello::testing::report(shown ? "window" : "no window");
    MainViewAlerts* alerts = window ? launchAlertsOf(window) : nullptr;
    QMessageBox* box = alerts ? tarvello::testing::waitForAlertBox(*alerts, MainViewAlerts::Kind::error) : nullptr;
    tarvello::testing::report(box ? box->text().toStdString() : "no notice");
    tarvello::testing::report(box ? asReportLine(box->informativeText().toStdString()) : "");
    if (box) tarvello::testing::alertButton(box, "action.ok")->click();
    tarvello::testing::spinUntil([] { return visibleBoxCount() == 0; }, 5s);
    for (int turn = 0; turn < 20; ++turn) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    tarvello::testing::report(visibleBoxCount() == 0 ? "told once" : "told again");
    tarvello::testing::report(std::string(rawValue(app->settings().audioFormat())));
    return app;
}

void endApplication(std::unique_ptr<tarvello::TarvelloApp> app) {
    app.reset();
    tarvello::testing::flushDeletes();
}

// A job as Start commits it, its recovery entry written first: "committed",
// or why it failed.
std::string commitAJobAsStartDoes(tarvello::TarvelloApp& app) {
    using namespace tarvello;
    tarvello::testing::TempDir sources;
    const fs::path audio = sources / "mix.wav";
    tarvello::testing::writeText(audio, "RIFF");
    JobSpec spec;
    spec.displayName = "mix.wav";
    spec.sourceAudioURL = audio;
    spec.outputURL = sources / "mix out.wav";
    auto job = std::make_shared<Job>(std::move(spec));
    auto& manager = app.appState().jobManager();
    const JobManager::PathSet paths{audio};
    auto committed = tarvello::testing::await(manager.commitPreparedJobs(
        {job}, {{audio.string(), audio}}, manager.inputReaders()->acquireLease(paths),
        std::make_shared<AdmissionBox>(paths), std::nullopt, {}, false, std::nullopt, {}));
    manager.cancelAll();
    return committed.empty() ? job->state().reason : "committed";
}

}  // namespace

// The start above, then a job committed as Start commits it and a setting
// changed.
TARVELLO_TEST_ROLE(LaunchOnTheSettingsAsTheyAre) {
    using namespace tarvello;
    auto app = launchWhenPreparedAndReport();
    tarvello::testing::report(commitAJobAsStartDoes(*app));
    app->settings().setAudioFormat(AudioFormatOption::flac);
    tarvello::testing::report(std::string(rawValue(app->settings().audioFormat())));
    endApplication(std::move(app));
    return 0;
}

// The start above; then, once the test changed what holds the settings under
// the running program, a setting changed as the user changes one: reports the
// notice that comes of it (its title and text), a job committed as Start
// commits it, and the format the settings hold.
TARVELLO_TEST_ROLE(ChangeTheSettingsOnceProceeded) {
    using namespace tarvello;
    auto app = launchWhenPreparedAndReport();
    tarvello::testing::waitForProceed();
    app->settings().setAudioFormat(AudioFormatOption::flac);
    QWidget* window = app->scenes().window(SceneID::main);
    MainViewAlerts* alerts = window ? launchAlertsOf(window) : nullptr;
    QMessageBox* box = alerts ? tarvello::testing::waitForAlertBox(*alerts, MainViewAlerts::Kind::error) : nullptr;
    tarvello::testing::report(box ? box->text().toStdString() : "no notice");
    tarvello::testing::report(box ? asReportLine(box->informativeText().toStdString()) : "");
    if (box) tarvello::testing::alertButton(box, "action.ok")->click();
    tarvello::testing::report(commitAJobAsStartDoes(*app));
    tarvello::testing::report(std::string(rawValue(app->settings().audioFormat())));
    endApplication(std::move(app));
    return 0;
}

// The start above, then a mix dropped into the window and Start, as a user
// does: reports each job's end and the files written.
TARVELLO_TEST_ROLE(DeliverOnTheStoredSettings) {
    using namespace tarvello;
    auto app = launchWhenPreparedAndReport();

    tarvello::testing::TempDir folder;
    const fs::path mix = folder / "mix.wav";
    tarvello::testing::makeMediaFixture(mix, {});
    auto& state = app->appState();
    const auto settled = [&] { return state.sessionTasks().empty() && state.checkingFilesDepth() == 0; };
    state.addDroppedMedia({}, {mix});
    tarvello::testing::spinUntil(settled, 60s);
    state.startProcessing();
    const auto ended = [&] {
        const auto& jobs = state.jobManager().jobs();
        return !jobs.empty() &&
               std::all_of(jobs.begin(), jobs.end(), [](const JobPtr& job) { return job->state().isTerminal(); }) &&
               state.startreservierungen().empty();
    };
    tarvello::testing::spinUntil(ended, 120s);
    std::string jobs;
    for (const JobPtr& job : state.jobManager().jobs())
        jobs += (jobs.empty() ? "" : "; ") + std::string(job->state().kind == JobState::Case::done ? "done" : job->state().reason);
    tarvello::testing::report(jobs.empty() ? "no job" : jobs);
    std::string written;
    for (const auto& entry : fs::directory_iterator(folder.path()))
        if (entry.path() != mix) written += (written.empty() ? "" : " ") + entry.path().filename().string();
    tarvello::testing::report(written.empty() ? "nothing written" : written);
    endApplication(std::move(app));
    return 0;
}

namespace tarvello {
namespace {

std::string storeBytesOf(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// What the user meets, read from the role's reports.
struct StartMet {
    std::string window, title, message, told, format, job, changed;
    static StartMet read(testing::RoleProcess& role) {
        StartMet l;
        for (std::string* field : {&l.window, &l.title, &l.message, &l.told, &l.format, &l.job, &l.changed})
            *field = role.readReport(120s).value_or("(nothing)");
        return l;
    }
    // The delivering role's reports: its jobs' ends and the files written.
    static StartMet readDelivery(testing::RoleProcess& role) {
        StartMet l;
        for (std::string* field : {&l.window, &l.title, &l.message, &l.told, &l.format, &l.job, &l.changed})
            *field = role.readReport(180s).value_or("(nothing)");
        return l;
    }
};

std::string causeText(const char* key) { return localized(key); }

// Where a case's settings go: a folder below `dir`, or a small volume of their
// own that the case fills (none when mounting is not permitted: the config
// folder is empty then).
std::pair<std::unique_ptr<testing::ScratchMount>, fs::path> settingsPlace(const testing::TempDir& dir, bool onAVolume) {
    if (!onAVolume) return {nullptr, dir / "config"};
    auto volume = testing::ScratchMount::make(dir / "settings", "1m");
    fs::path config = volume ? volume->path() : fs::path();
    return {std::move(volume), config};
}

TEST(SettingsStoreLaunch, AReadOnlySettingsFolderStartsOnWhatItHoldsAndSaysOnceThatNothingIsSaved) {
    for (const bool madeBefore : {false, true}) {
        SCOPED_TRACE(madeBefore ? "a store made before" : "no store yet");
        testing::TempDir dir;
        auto volume = testing::ScratchMount::make(dir / "settings", "4m");
        if (!volume) GTEST_SKIP() << "mounting a tmpfs is not permitted here";
        const fs::path config = volume->path();
        testing::RoleProcess role("LaunchOnTheSettingsAsTheyAre", {{"XDG_CONFIG_HOME", config.string()}});
        const auto suite = role.readReport();
        ASSERT_TRUE(suite);
        const fs::path folder = config / "Tarvello" / "defaults";
        if (madeBefore) {
            testing::ScopedEnvironment settings("XDG_CONFIG_HOME", config.string());
            Defaults::suite(*suite)->set("processing.audioFormat", std::string(rawValue(AudioFormatOption::wav)));
        }
        ASSERT_TRUE(volume->remountReadOnly());
        role.proceed();
        const StartMet launch = StartMet::read(role);
        EXPECT_EQ(role.finish(60s), 0);

        setLanguageOverride("en");
        const std::string readOnly = causeText("store.cause.readOnlyVolume");
        EXPECT_EQ(launch.window, "window");
        EXPECT_EQ(launch.title, localized("settings.store.unsaved.title"));
        // With nothing to read, it says that the standard applies.
        EXPECT_EQ(launch.message, localizedFormat(madeBefore ? "settings.store.unsaved.message"
                                                             : "settings.store.unsaved.message.standard",
                                                  {folder.string(), readOnly}));
        EXPECT_EQ(launch.told, "told once");
        EXPECT_EQ(launch.format, rawValue(madeBefore ? AudioFormatOption::wav : AudioFormatOption::keepOriginal));
        EXPECT_EQ(launch.job, localizedFormat("error.job.recoveryStoreUnsaved", {folder.string(), readOnly}));
        EXPECT_EQ(launch.changed, rawValue(AudioFormatOption::flac));
        setLanguageOverride("");
    }
}

TEST(SettingsStoreLaunch, ADamagedStoreIsKeptAsideWithItsBytesAndTheStandardSettingsBegin) {
    for (const auto& damage : testing::storeDamages()) {
        SCOPED_TRACE(damage.what);
        testing::TempDir dir;
        const fs::path config = dir / "config";
        testing::RoleProcess role("LaunchOnTheSettingsAsTheyAre", {{"XDG_CONFIG_HOME", config.string()}});
        const auto suite = role.readReport();
        ASSERT_TRUE(suite);
        const fs::path file = config / "Tarvello" / "defaults" / (*suite + ".sqlite");
        std::string damaged;
        {
            testing::ScopedEnvironment settings("XDG_CONFIG_HOME", config.string());
            {
                auto store = Defaults::suite(*suite);
                store->set("processing.audioFormat", std::string(rawValue(AudioFormatOption::wav)));
                for (int i = 0; i < 200; ++i) store->set("filler" + std::to_string(i), std::string(100, 'f'));
            }
            damaged = damage.make(storeBytesOf(file));
            std::ofstream(file, std::ios::binary | std::ios::trunc) << damaged;
        }
        role.proceed();
        const StartMet launch = StartMet::read(role);
        EXPECT_EQ(role.finish(60s), 0);

        std::vector<fs::path> aside;
        for (const auto& entry : fs::directory_iterator(file.parent_path()))
            if (entry.path().filename().string().starts_with(file.filename().string() + ".damaged-"))
                aside.push_back(entry.path());
        ASSERT_EQ(aside.size(), 1u);
        EXPECT_EQ(storeBytesOf(aside[0]), damaged);

        setLanguageOverride("en");
        EXPECT_EQ(launch.window, "window");
        EXPECT_EQ(launch.title, localized("settings.store.setAside.title"));
        EXPECT_EQ(launch.message,
                  localizedFormat("settings.store.setAside.message", {file.string(), aside[0].filename().string()}));
        EXPECT_EQ(launch.told, "told once");
        EXPECT_EQ(launch.format, rawValue(AudioFormatOption::keepOriginal));
        EXPECT_EQ(launch.job, "committed");
        setLanguageOverride("");
        // The fresh store keeps what is chosen now.
        testing::ScopedEnvironment settings("XDG_CONFIG_HOME", config.string());
        EXPECT_EQ(Defaults::suite(*suite)->string("processing.audioFormat"), rawValue(AudioFormatOption::flac));
    }
}

// A settings file reached through a link (HOME, the XDG folder, the program's
// folder as GNU stow links it, the file itself): the program starts on what it
// holds, says nothing, and a mix dropped and started is delivered in the
// format the settings name.
TEST(SettingsStoreLaunch, SettingsBehindLinksAreReadAndADeliveryFollowsThem) {
    enum class Linked { home, configFolder, programFolder, storeFile };
    for (const Linked linked : {Linked::home, Linked::configFolder, Linked::programFolder, Linked::storeFile}) {
        SCOPED_TRACE(static_cast<int>(linked));
        testing::TempDir dir;
        const fs::path real = dir / "real-config";
        std::map<std::string, std::string> environment;
        switch (linked) {
        case Linked::home:
            fs::create_directories(dir / "real-home");
            fs::create_directory_symlink(dir / "real-home", dir / "home");
            fs::create_directory_symlink(real, dir / "real-home" / ".config");
            environment = {{"HOME", (dir / "home").string()}, {"XDG_CONFIG_HOME", ""}};
            break;
        case Linked::configFolder:
            fs::create_directory_symlink(real, dir / "config");
            environment = {{"XDG_CONFIG_HOME", (dir / "config").string()}};
            break;
        case Linked::programFolder:
            fs::create_directories(dir / "config");
            fs::create_directories(real / "Tarvello");
            fs::create_directory_symlink(real / "Tarvello", dir / "config" / "Tarvello");
            environment = {{"XDG_CONFIG_HOME", (dir / "config").string()}};
            break;
        case Linked::storeFile:
            environment = {{"XDG_CONFIG_HOME", (dir / "config").string()}};
            break;
        }
        fs::create_directories(real);
        testing::RoleProcess role("DeliverOnTheStoredSettings", environment);
        const auto suite = role.readReport();
        ASSERT_TRUE(suite);
        {
            testing::ScopedEnvironment settings("XDG_CONFIG_HOME", real.string());
            Defaults::suite(*suite)->set("processing.audioFormat", std::string(rawValue(AudioFormatOption::mp3)));
        }
        if (linked == Linked::storeFile) {
            const fs::path stored = real / "Tarvello" / "defaults" / (*suite + ".sqlite");
            const fs::path link = dir / "config" / "Tarvello" / "defaults" / (*suite + ".sqlite");
            fs::create_directories(link.parent_path());
            fs::create_symlink(stored, link);
        }
        role.proceed();
        const StartMet launch = StartMet::readDelivery(role);
        EXPECT_EQ(role.finish(60s), 0);
        EXPECT_EQ(launch.window, "window");
        EXPECT_EQ(launch.title, "no notice") << launch.message;
        EXPECT_EQ(launch.format, rawValue(AudioFormatOption::mp3));
        EXPECT_EQ(launch.job, "done");
        EXPECT_EQ(launch.changed, "mix_256kbit.mp3");
    }
}

// Settings the program cannot use as usual, found at its start: their volume
// full, their file held by another program, a pipe or a folder in the file's
// place. It starts on what it could read, tells once what is at fault and why,
// and a job that must note its work fails with the same cause.
TEST(SettingsStoreLaunch, SettingsItCannotUseAsUsualStartTheWindowAndSayWhatIsAtFault) {
    enum class Trouble { volumeFull, heldByAnother, aPipe, aFolder };
    for (const Trouble trouble : {Trouble::volumeFull, Trouble::heldByAnother, Trouble::aPipe, Trouble::aFolder}) {
        SCOPED_TRACE(static_cast<int>(trouble));
        testing::TempDir dir;
        auto [volume, config] = settingsPlace(dir, trouble == Trouble::volumeFull);
        if (config.empty()) GTEST_SKIP() << "mounting a tmpfs is not permitted here";
        testing::RoleProcess role("LaunchOnTheSettingsAsTheyAre", {{"XDG_CONFIG_HOME", config.string()}});
        const auto suite = role.readReport();
        ASSERT_TRUE(suite);
        const fs::path folder = config / "Tarvello" / "defaults";
        const fs::path file = folder / (*suite + ".sqlite");
        const bool stored = trouble == Trouble::volumeFull || trouble == Trouble::heldByAnother;
        if (stored) {
            testing::ScopedEnvironment settings("XDG_CONFIG_HOME", config.string());
            Defaults::suite(*suite)->set("processing.audioFormat", std::string(rawValue(AudioFormatOption::wav)));
        } else {
            fs::create_directories(folder);
            if (trouble == Trouble::aPipe) ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
            else fs::create_directory(file);
        }
        if (volume) { ASSERT_TRUE(volume->fill()); }
        // Another program's write transaction, open until the role has ended.
        std::optional<testing::StoreHolder> holder;
        if (trouble == Trouble::heldByAnother) {
            holder.emplace(file);
            ASSERT_TRUE(holder->holding());
        }
        role.proceed();
        const StartMet launch = StartMet::read(role);
        EXPECT_EQ(role.finish(60s), 0);
        holder.reset();

        setLanguageOverride("en");
        EXPECT_EQ(launch.window, "window");
        EXPECT_EQ(launch.title, localized("settings.store.unsaved.title"));
        EXPECT_EQ(launch.told, "told once");
        EXPECT_EQ(launch.format, rawValue(stored ? AudioFormatOption::wav : AudioFormatOption::keepOriginal));
        switch (trouble) {
        case Trouble::volumeFull:
            EXPECT_EQ(launch.message, localizedFormat("settings.store.unsaved.message",
                                                      {folder.string(), causeText("store.cause.volumeFull")}));
            EXPECT_EQ(launch.job, localizedFormat("error.job.recoveryStoreVolumeFull",
                                                  {folder.string(), volume->path().string()}));
            break;
        case Trouble::heldByAnother:
            EXPECT_EQ(launch.message, localizedFormat("settings.store.held.message", {file.string()}));
            EXPECT_EQ(launch.job, localizedFormat("error.job.recoveryStoreHeld", {file.string()}));
            break;
        case Trouble::aPipe:
        case Trouble::aFolder:
            EXPECT_EQ(launch.message, localizedFormat("settings.store.unsavedFile.message.standard",
                                                      {file.string(), causeText("store.cause.notAFile")}));
            EXPECT_EQ(launch.job, localizedFormat("error.job.recoveryStoreUnsavedFile",
                                                  {file.string(), causeText("store.cause.notAFile")}));
            break;
        }
        EXPECT_EQ(launch.changed, rawValue(AudioFormatOption::flac));
        setLanguageOverride("");
    }
}

// A data folder that cannot keep the jobs for recovery (its lock file a
// folder, or a link to a device): told once at the start with what is at
// fault and why, and a job fails with the same words.
TEST(SettingsStoreLaunch, ADataFolderThatCannotKeepJobsIsToldAtTheStartAndAJobSaysWhy) {
    for (const bool folder : {true, false}) {
        SCOPED_TRACE(folder ? "the lock file a folder" : "the lock file a link to a device");
        testing::TempDir dir;
        testing::RoleProcess role("LaunchOnTheSettingsAsTheyAre", {{"XDG_CONFIG_HOME", (dir / "config").string()}});
        const auto suite = role.readReport();
        ASSERT_TRUE(suite);
        // The role's data folder, named after its suite.
        const std::string run = suite->substr(suite->rfind('.') + 1);
        const fs::path data = fs::path(std::getenv("TMPDIR")) / ("TarvelloTests-" + run);
        fs::create_directories(data);
        const fs::path lock = data / "JobRecovery.medienregister.lock";
        if (folder) fs::create_directory(lock);
        else fs::create_symlink("/dev/null", lock);
        role.proceed();
        const StartMet launch = StartMet::read(role);
        EXPECT_EQ(role.finish(60s), 0);
        fs::remove_all(data);

        setLanguageOverride("en");
        const std::string cause = causeText("store.cause.notAFile");
        EXPECT_EQ(launch.window, "window");
        EXPECT_EQ(launch.title, localized("recovery.data.unusable.title"));
        EXPECT_EQ(launch.message, localizedFormat("recovery.data.unusable.message", {lock.string(), cause}));
        EXPECT_EQ(launch.told, "told once");
        EXPECT_EQ(launch.job, localizedFormat("error.job.recoveryDataUnusable", {lock.string(), cause}));
        setLanguageOverride("");
    }
}

// A folder on the way to the settings that cannot be used as one (the XDG
// folder a file, HOME that may not be entered, the program's folder a link
// round in a circle, the store's folder a link into nothing) or a path too
// long for the store: the window starts, the notice names that folder and
// why, and a job says the same.
TEST(SettingsStoreLaunch, AFolderOnTheWayToTheSettingsThatCannotBeUsedIsNamedAtTheStartAndByAJob) {
    struct Case {
        const char* what;
        const char* cause;
        // Makes the fault below `dir`; the folder at fault, and the variables the program starts with.
        std::function<fs::path(const fs::path& dir, std::map<std::string, std::string>&)> make;
    };
    const std::vector<Case> cases{
        {"the XDG folder a file", "store.cause.notAFolder",
         [](const fs::path& dir, std::map<std::string, std::string>& environment) {
             testing::writeText(dir / "config", "not a folder");
             environment["XDG_CONFIG_HOME"] = (dir / "config").string();
             return dir / "config";
         }},
        {"HOME that may not be entered", "store.cause.noPermission",
         [](const fs::path& dir, std::map<std::string, std::string>& environment) {
             fs::create_directories(dir / "home");
             fs::permissions(dir / "home", fs::perms::none);
             environment["HOME"] = (dir / "home").string();
             environment["XDG_CONFIG_HOME"] = "";
             return dir / "home";
         }},
        {"the program's folder a link round in a circle", "store.cause.linkLoop",
         [](const fs::path& dir, std::map<std::string, std::string>& environment) {
             fs::create_directories(dir / "config");
             fs::create_symlink(dir / "config" / "Tarvello", dir / "config" / "Tarvello");
             environment["XDG_CONFIG_HOME"] = (dir / "config").string();
             return dir / "config" / "Tarvello";
         }},
        {"the store's folder a link into nothing", "store.cause.missingFolder",
         [](const fs::path& dir, std::map<std::string, std::string>& environment) {
             fs::create_directories(dir / "config" / "Tarvello");
             fs::create_directory_symlink(dir / "gone", dir / "config" / "Tarvello" / "defaults");
             environment["XDG_CONFIG_HOME"] = (dir / "config").string();
             return dir / "config" / "Tarvello" / "defaults";
         }},
        {"a path too long for the store", "store.cause.pathTooLong",
         [](const fs::path& dir, std::map<std::string, std::string>& environment) {
             const fs::path deep = dir / std::string(200, 'a') / std::string(200, 'b') / std::string(100, 'c');
             environment["XDG_CONFIG_HOME"] = deep.string();
             return deep / "Tarvello" / "defaults";
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        testing::TempDir dir;
        std::map<std::string, std::string> environment;
        const fs::path place = c.make(dir.path(), environment);
        // Root meets the folders' permissions as a user does.
        testing::RoleProcess role("LaunchOnTheSettingsAsTheyAre", environment, testing::withoutFileAccessOverride());
        ASSERT_TRUE(role.readReport());
        role.proceed();
        const StartMet launch = StartMet::read(role);
        EXPECT_EQ(role.finish(60s), 0);
        std::error_code ignored;
        fs::permissions(dir / "home", fs::perms::owner_all, ignored);

        setLanguageOverride("en");
        EXPECT_EQ(launch.window, "window");
        EXPECT_EQ(launch.title, localized("settings.store.unsaved.title"));
        EXPECT_EQ(launch.message, localizedFormat("settings.store.unreachable.message", {place.string(), causeText(c.cause)}));
        EXPECT_EQ(launch.told, "told once");
        EXPECT_EQ(launch.format, rawValue(AudioFormatOption::keepOriginal));
        EXPECT_EQ(launch.job, localizedFormat("error.job.recoveryStoreUnreachable", {place.string(), causeText(c.cause)}));
        EXPECT_EQ(launch.changed, rawValue(AudioFormatOption::flac));
        setLanguageOverride("");
    }
}

// Settings that stop being saved while the program runs (their volume fills,
// a copy is renamed over their file as sync and backup tools do it, their
// log is removed): the change that meets it is told with what holds from
// then on, not with what the program started with, and a job says the same;
// a replacement stays as it came. Settings another program held at the start
// are saved again once it lets go, and jobs start.
TEST(SettingsStoreLaunch, SettingsThatStopBeingSavedWhileItRunsAreToldSoAndHeldOnesAreSavedOnceLetGo) {
    enum class Change { volumeFills, replaced, logRemoved, heldAtTheStart };
    for (const Change change : {Change::volumeFills, Change::replaced, Change::logRemoved, Change::heldAtTheStart}) {
        SCOPED_TRACE(static_cast<int>(change));
        testing::TempDir dir;
        auto [volume, config] = settingsPlace(dir, change == Change::volumeFills);
        if (config.empty()) GTEST_SKIP() << "mounting a tmpfs is not permitted here";
        testing::RoleProcess role("ChangeTheSettingsOnceProceeded", {{"XDG_CONFIG_HOME", config.string()}});
        const auto suite = role.readReport();
        ASSERT_TRUE(suite);
        const fs::path folder = config / "Tarvello" / "defaults";
        const fs::path file = folder / (*suite + ".sqlite");
        {
            testing::ScopedEnvironment settings("XDG_CONFIG_HOME", config.string());
            Defaults::suite(*suite)->set("processing.audioFormat", std::string(rawValue(AudioFormatOption::wav)));
        }
        std::optional<testing::StoreHolder> holder;
        if (change == Change::heldAtTheStart) {
            holder.emplace(file);
            ASSERT_TRUE(holder->holding());
        }
        role.proceed();
        std::string started[5];
        for (auto& field : started) field = role.readReport(120s).value_or("(nothing)");
        ASSERT_EQ(started[0], "window");
        const std::string replacement =
            testing::sqliteFileOf("CREATE TABLE kv(key TEXT PRIMARY KEY NOT NULL, value TEXT NOT NULL);"
                                  "INSERT INTO kv VALUES('processing.audioFormat', '{\"s\":\"mp3\"}');");
        switch (change) {
        case Change::volumeFills: ASSERT_TRUE(volume->fill()); break;
        case Change::replaced:
            std::ofstream(dir / "copy.sqlite", std::ios::binary) << replacement;
            fs::rename(dir / "copy.sqlite", file);
            break;
        case Change::logRemoved: ASSERT_TRUE(fs::remove(file.string() + "-wal")); break;
        case Change::heldAtTheStart: holder.reset(); break;
        }
        role.proceed();
        std::string title, message, job, format;
        for (std::string* field : {&title, &message, &job, &format}) *field = role.readReport(120s).value_or("(nothing)");
        EXPECT_EQ(role.finish(60s), 0);

        setLanguageOverride("en");
        EXPECT_EQ(format, rawValue(AudioFormatOption::flac));
        switch (change) {
        case Change::volumeFills:
            EXPECT_EQ(title, localized("settings.store.unsaved.title"));
            EXPECT_EQ(message, localizedFormat("settings.store.unsaved.message.later",
                                               {folder.string(), causeText("store.cause.volumeFull")}));
            EXPECT_EQ(job, localizedFormat("error.job.recoveryStoreVolumeFull", {folder.string(), volume->path().string()}));
            break;
        case Change::replaced:
        case Change::logRemoved:
            EXPECT_EQ(title, localized("settings.store.unsaved.title"));
            EXPECT_EQ(message, localizedFormat("settings.store.replaced.message", {file.string()}));
            EXPECT_EQ(job, localizedFormat("error.job.recoveryStoreReplaced", {file.string()}));
            if (change == Change::replaced) {
                EXPECT_TRUE(storeBytesOf(file) == replacement) << "the replacement was written over";
                EXPECT_FALSE(fs::exists(file.string() + "-wal"));
            }
            break;
        case Change::heldAtTheStart: {
            EXPECT_EQ(started[2], localizedFormat("settings.store.held.message", {file.string()}));
            EXPECT_EQ(title, "no notice") << message;
            EXPECT_EQ(job, "committed");
            testing::ScopedEnvironment settings("XDG_CONFIG_HOME", config.string());
            EXPECT_EQ(Defaults::suite(*suite)->string("processing.audioFormat"), rawValue(AudioFormatOption::flac));
            break;
        }
        }
        setLanguageOverride("");
    }
}

}  // namespace
}  // namespace tarvello
