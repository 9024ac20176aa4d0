// The real application started on settings it cannot save or cannot read: it
// starts, tells once where and what to do, and a job that must note its work
// in the settings fails on its own with where and why.
#include <chrono>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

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
#include "support/ScopedEnvironment.h"
#include "support/ScratchMount.h"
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

// Reports its settings suite and waits while the test prepares it; then starts
// the application and reports what the user meets.
TARVELLO_TEST_ROLE(LaunchOnTheSettingsAsTheyAre) {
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

    // A job as Start commits it: its recovery entry is written first.
    tarvello::testing::TempDir sources;
    const fs::path audio = sources / "mix.wav";
    tarvello::testing::writeText(audio, "RIFF");
    JobSpec spec;
    spec.displayName = "mix.wav";
    spec.sourceAudioURL = audio;
    spec.outputURL = sources / "mix out.wav";
    auto job = std::make_shared<Job>(std::move(spec));
    auto& manager = app->appState().jobManager();
    const JobManager::PathSet paths{audio};
    auto committed = tarvello::testing::await(manager.commitPreparedJobs(
        {job}, {{audio.string(), audio}}, manager.inputReaders()->acquireLease(paths),
        std::make_shared<AdmissionBox>(paths), std::nullopt, {}, false, std::nullopt, {}));
    tarvello::testing::report(committed.empty() ? job->state().reason : "committed");
    manager.cancelAll();

    app->settings().setAudioFormat(AudioFormatOption::flac);
    tarvello::testing::report(std::string(rawValue(app->settings().audioFormat())));
    app.reset();
    tarvello::testing::flushDeletes();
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
};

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
        const std::string readOnly = std::strerror(EROFS);
        EXPECT_EQ(launch.window, "window");
        EXPECT_EQ(launch.title, localized("settings.store.unsaved.title"));
        EXPECT_EQ(launch.message, localizedFormat("settings.store.unsaved.message", {folder.string(), readOnly}));
        EXPECT_EQ(launch.told, "told once");
        EXPECT_EQ(launch.format, rawValue(madeBefore ? AudioFormatOption::wav : AudioFormatOption::keepOriginal));
        EXPECT_EQ(launch.job, localizedFormat("error.job.recoveryStoreUnsaved",
                                              {folder.string(), "cannot save in " + (folder / (*suite + ".sqlite")).string() +
                                                                    ": " + readOnly}));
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

}  // namespace
}  // namespace tarvello
