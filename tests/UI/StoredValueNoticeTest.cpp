// Stored values too large to read, met by the real application object: the
// stores go on with their standard, the values go aside, and the user is told
// once, over the window in front, in the words of what the values held.
#include <chrono>
#include <memory>
#include <string>

#include <QtWidgets/QApplication>
#include <QtWidgets/QMainWindow>
#include <QtWidgets/QMessageBox>

#include <gtest/gtest.h>

#include "Platform/Defaults/Defaults.h"
#include "Platform/Localization/Localization.h"
#include "Tarvello/App/Entry/TarvelloApp.h"
#include "Tarvello/App/MainView/MainViewAlerts.h"
#include "Tarvello/App/Presets/PresetStore.h"
#include "Tarvello/App/State/AppState.h"
#include "Tarvello/App/Windows/Scenes.h"
#include "Tarvello/App/Windows/WindowScenes.h"
#include "Tarvello/Foundation/Workspace/TestIsolation.h"
#include "Tarvello/Inserts/InsertsPersistence.h"
#include "Tarvello/NameShift/NameShiftStore.h"
#include "UI/AlertBoxes.h"
#include "UI/UiFixture.h"
#include "support/PrivateStandardSettings.h"
#include "support/TestRoles.h"

namespace {

tarvello::DefaultsData oversizedValue() {
    return tarvello::DefaultsData{std::vector<std::uint8_t>(tarvello::Defaults::storedValueSizeLimit / 2 + 16, '[')};
}

}  // namespace

// The renaming store is made once a process, when its window first opens: a
// process of its own shows what that opening tells.
TARVELLO_TEST_ROLE(RenamingWindowWithOversizedRules) {
    using namespace tarvello;
    tarvello::testing::uiApplication();
    setLanguageOverride("en");
    TarvelloTestEnvironment::defaults()->set(NameShiftStore::rulesKey, oversizedValue());
    auto app = std::make_unique<TarvelloApp>();
    app->openLaunchWindows();
    QWidget* renaming = app->scenes().openWindow(SceneID::nameShift);
    QMessageBox* told = nullptr;
    tarvello::testing::spinUntil(
        [&] {
            for (QWidget* widget : QApplication::topLevelWidgets())
                if (auto* box = qobject_cast<QMessageBox*>(widget);
                    box && box->isVisible() && box->objectName() == QStringLiteral("nameShift.store.setAside"))
                    told = box;
            return told != nullptr;
        },
        std::chrono::seconds(10));
    if (!told) {
        tarvello::testing::report("none");
        return 1;
    }
    const bool overRenaming = told->parentWidget() && told->parentWidget()->window() == renaming;
    tarvello::testing::report(std::string(overRenaming ? "over-renaming " : "elsewhere ") +
                    (told->windowModality() == Qt::WindowModal ? "modal " : "modeless ") +
                    told->informativeText().toStdString());
    const bool keyGone = !TarvelloTestEnvironment::defaults()->hasStoredValue(NameShiftStore::rulesKey);
    tarvello::testing::report(keyGone ? "moved" : "stays");
    TarvelloTestEnvironment::defaults()->removeSetAsideValues();
    told->close();
    app.reset();
    tarvello::testing::flushDeletes();
    return 0;
}

namespace tarvello {
namespace {

using namespace std::chrono_literals;

MainViewAlerts* alertsOf(QWidget* window) {
    for (QObject* child : window->findChildren<QObject*>())
        if (auto* found = dynamic_cast<MainViewAlerts*>(child)) return found;
    return nullptr;
}

TEST(StoredValueNotice, ValuesTooLargeToReadAreToldOverTheMainWindowOnce) {
    testing::uiApplication();
    setLanguageOverride("en");
    // The insert chain lives in the standard settings, which every test program
    // shares: one of its own, so no other program meets the oversized chain.
    testing::PrivateStandardSettings standard;
    auto defaults = TarvelloTestEnvironment::defaults();
    defaults->set(PresetStore::listKey, oversizedValue());
    standard->set(InsertsLivePersistence::configKey, oversizedValue());
    defaults->set("jobs.recoveryDescriptors", oversizedValue());
    {
        auto app = std::make_unique<TarvelloApp>();
        app->openLaunchWindows();
        auto* window = qobject_cast<QMainWindow*>(app->scenes().window(SceneID::main));
        ASSERT_NE(window, nullptr);
        MainViewAlerts* alerts = alertsOf(window);
        ASSERT_NE(alerts, nullptr);
        QMessageBox* box = testing::waitForAlertBox(*alerts, MainViewAlerts::Kind::error);
        ASSERT_NE(box, nullptr);
        EXPECT_EQ(box->parentWidget()->window(), window);
        EXPECT_EQ(box->text().toStdString(), localized("store.setAside.title"));
        EXPECT_EQ(box->informativeText().toStdString(),
                  localizedFormat("store.setAside.message",
                                  {localized("store.setAside.name.presets") + ", " +
                                   localized("store.setAside.name.insertChain") + ", " +
                                   localized("store.setAside.name.recovery")}));
        EXPECT_TRUE(app->presetStore().presets().empty());
        EXPECT_FALSE(app->insertsStore().workspace.a.enabled);
        testing::alertButton(box, "action.ok")->click();
        app.reset();
        testing::flushDeletes();
    }
    EXPECT_TRUE(defaults->hasStoredValue(std::string(PresetStore::listKey) + ".unreadable"));
    {
        // Gone from their keys: the next start reads nothing and tells nothing.
        auto app = std::make_unique<TarvelloApp>();
        app->openLaunchWindows();
        QCoreApplication::processEvents();
        EXPECT_FALSE(app->appState().errorMessage());
        // The reset of all settings removes what went aside.
        app->settings().resetToDefaults();
        app.reset();
        testing::flushDeletes();
    }
    EXPECT_FALSE(defaults->hasStoredValue(std::string(PresetStore::listKey) + ".unreadable"));
    EXPECT_FALSE(standard->hasStoredValue(std::string(InsertsLivePersistence::configKey) + ".unreadable"));
}

TEST(StoredValueNotice, OversizedRenamingRulesAreToldOverTheRenamingWindow) {
    setLanguageOverride("en");
    testing::RoleProcess role("RenamingWindowWithOversizedRules");
    const auto told = role.readReport(120s);
    ASSERT_TRUE(told) << "the role said nothing";
    EXPECT_EQ(*told, "over-renaming modal " + localizedFormat("nameShift.store.notice.setAside",
                                                              {localized("store.setAside.name.renamingRules")}));
    EXPECT_EQ(role.readReport(30s), std::optional<std::string>("moved"));
    EXPECT_EQ(role.finish(60s), 0);
}

}  // namespace
}  // namespace tarvello
