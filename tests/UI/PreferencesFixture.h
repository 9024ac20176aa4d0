#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <QtCore/QProcess>
#include <QtWidgets/QCheckBox>

#include <gtest/gtest.h>

#include "Platform/Defaults/Defaults.h"
#include "Platform/Files/FileOps.h"
#include "Platform/Localization/Localization.h"
#include "Tarvello/App/Entry/AudioUnitScanner.h"
#include "Tarvello/App/Entry/TarvelloUpdateManager.h"
#include "Tarvello/App/Model/ProcessingSettings.h"
#include "Tarvello/App/OutputLocation/OutputLocationStore.h"
#include "Tarvello/App/Preferences/PreferencePane.h"
#include "Tarvello/App/Presets/PresetStore.h"
#include "Tarvello/App/State/AppState.h"
#include "Tarvello/Inserts/InsertsStore.h"
#include "Tarvello/Matching/DeduzEzuruLernspeicher.h"
#include "Tarvello/Media/AACEncoderCapabilities.h"
#include "Tarvello/Media/Export/MetadataTags.h"
#include "UI/UiFixture.h"
#include "support/TempDir.h"

namespace tarvello::testing {

// A folder panel that answers with a prepared folder, or cancels.
class PreparedFolderPanel : public FolderPanel {
public:
    std::optional<std::filesystem::path> answer;
    int asked = 0;
    QCoro::Task<std::optional<std::filesystem::path>> chooseFolder(QString) override {
        ++asked;
        co_return answer;
    }
};

// Every store the preference panes work with, on a settings suite of the
// test's own (a SQLite file the sqlite3 tool can read), and records of the
// desktop actions the panes start.
class PreferencesFixture : public ::testing::Test {
protected:
    void SetUp() override {
        uiApplication();
        setLanguageOverride("en");
        suite_ = "test.preferences." + makeUUIDString();
        defaults = Defaults::suite(suite_);
        settings = std::make_shared<ProcessingSettings>(defaults, AACEncoderCapabilities::sanitizedRanges({}, {}));
        support = std::make_unique<TempDir>();
        tags = std::make_unique<MetadataTags>(defaults, support->path());
        tags->setYear("2026");
        presets = std::make_unique<PresetStore>(defaults);
        presets->load();
        inserts = std::make_shared<InsertsStore>();
        settings->insertsStore = inserts;
        panel = std::make_shared<PreparedFolderPanel>();
        outputLocation = std::make_unique<OutputLocationStore>(defaults, panel, FolderAccess{[](const auto&) { return true; }, [](const auto&) {}});
        state = std::make_unique<AppState>();
        state->settingsRef.set(settings);
        lernspeicher.setRules({});
    }

    void TearDown() override {
        state.reset();
        testing::flushDeletes();
        outputLocation.reset();
        presets.reset();
        tags.reset();
        settings.reset();
        defaults.reset();
        Defaults::removeSuite(suite_);
        setLanguageOverride("en");
    }

    PreferencesEnvironment environment() {
        PreferencesEnvironment env;
        env.defaults = defaults;
        env.settings = settings;
        env.tags = tags.get();
        env.presetStore = presets.get();
        env.insertsStore = inserts;
        env.scanner = &scanner;
        env.appState = state.get();
        env.updater = &updater;
        env.outputLocation = outputLocation.get();
        env.lernspeicher = &lernspeicher;
        env.openWindow = [this](const QString& scene) { openedWindows.push_back(scene); };
        env.requestNotificationPermission = [this] { ++permissionRequests; };
        env.updateDockBadge = [this](std::int64_t count) { dockBadges.push_back(count); };
        env.dcpBackendInstalled = [this] { return dcpInstalled; };
        return env;
    }

    std::filesystem::path suiteFile() const { return Defaults::storageDirectory() / (suite_ + ".sqlite"); }

    // The value stored under `key` as the settings file holds it, read with
    // the sqlite3 tool: the JSON of the typed value ({"b":true}, {"i":3},
    // {"r":1.5}, {"s":"x"}), or empty when nothing is stored.
    std::string stored(const std::string& key) const {
        std::string quoted;
        for (char c : key) quoted += c == '\'' ? std::string("''") : std::string(1, c);
        QProcess sqlite;
        sqlite.start(QStringLiteral("sqlite3"),
                     {QStringLiteral("-readonly"), QString::fromStdString(suiteFile().string()),
                      QString::fromStdString("SELECT value FROM kv WHERE key = '" + quoted + "';")});
        if (!sqlite.waitForFinished(10000)) {
            sqlite.kill();
            sqlite.waitForFinished(2000);
            ADD_FAILURE() << "sqlite3 did not finish";
            return {};
        }
        return QString::fromUtf8(sqlite.readAllStandardOutput()).trimmed().toStdString();
    }

    template <class Pane>
    static QCheckBox* switchFor(const Pane& pane, const char* key) {
        return pane.template findChild<QCheckBox*>(QString::fromLatin1(key));
    }

    std::shared_ptr<Defaults> defaults;
    std::shared_ptr<ProcessingSettings> settings;
    std::unique_ptr<TempDir> support;
    std::unique_ptr<MetadataTags> tags;
    std::unique_ptr<PresetStore> presets;
    std::shared_ptr<InsertsStore> inserts;
    std::shared_ptr<PreparedFolderPanel> panel;
    std::unique_ptr<OutputLocationStore> outputLocation;
    std::unique_ptr<AppState> state;
    AudioUnitScanner scanner;
    InactiveUpdater updater;
    DeduzEzuruLernspeicher lernspeicher;
    bool dcpInstalled = false;
    std::vector<QString> openedWindows;
    int permissionRequests = 0;
    std::vector<std::int64_t> dockBadges;

private:
    std::string suite_;
};

}  // namespace tarvello::testing
