// The Presets menu of the real application object: saving through the
// naming question, applying, checkmarks, the custom standard and deleting,
// and a custom standard that a new start reads back from the settings store.
#include <chrono>
#include <memory>

#include <QtTest/QTest>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QMainWindow>
#include <QtWidgets/QMenu>
#include <QtWidgets/QMenuBar>
#include <QtWidgets/QMessageBox>
#include <QtWidgets/QPushButton>

#include <gtest/gtest.h>

#include "Platform/Localization/Localization.h"
#include "Tarvello/App/Entry/TarvelloApp.h"
#include "Tarvello/App/MainView/MainViewAlerts.h"
#include "Tarvello/App/Model/ProcessingSettings.h"
#include "Tarvello/App/Presets/PresetCommands.h"
#include "Tarvello/App/Presets/PresetStore.h"
#include "Tarvello/App/Windows/Scenes.h"
#include "Tarvello/App/Windows/WindowScenes.h"
#include "Tarvello/Foundation/Workspace/TestIsolation.h"
#include "Tarvello/Media/Export/MetadataTags.h"
#include "UI/AlertBoxes.h"
#include "UI/UiFixture.h"

namespace tarvello {
namespace {

using namespace std::chrono_literals;
using F = AudioFormatOption;

QString presetMenuTestText(const char* key) { return QString::fromStdString(localized(key)); }

// What the menu shows: a title per entry ("-" a separator), "✓" before a
// checked one, "(off)" after a disabled one.
std::vector<QString> shownPresetEntries(QMenu* menu) {
    std::vector<QString> lines;
    for (QAction* action : menu->actions()) {
        if (action->isSeparator()) {
            lines.push_back(QStringLiteral("-"));
            continue;
        }
        QString line = (action->isChecked() ? QStringLiteral("✓ ") : QString()) + action->text();
        if (!action->isEnabled()) line += QStringLiteral(" (off)");
        lines.push_back(line);
    }
    return lines;
}

QAction* presetEntry(QMenu* menu, const QString& title) {
    for (QAction* action : menu->actions())
        if (action->text() == title) return action;
    return nullptr;
}

void clearStoredChoices() {
    auto store = TarvelloTestEnvironment::defaults();
    for (const auto& [key, value] : store->storedValues())
        if (key.starts_with("presets.") || key.starts_with("processing.") || key.starts_with("tags."))
            store->remove(key);
}

struct Launch {
    Launch() {
        testing::uiApplication();
        app = std::make_unique<TarvelloApp>();
        app->openLaunchWindows();
        window = qobject_cast<QMainWindow*>(app->scenes().window(SceneID::main));
    }
    ~Launch() {
        app.reset();
        testing::flushDeletes();
    }
    QMenu* presets() const { return window->menuBar()->findChild<QMenu*>(QStringLiteral("menu.presets")); }
    // The menu as it stands once the changes of the last step reached it.
    std::vector<QString> menu() const {
        QCoreApplication::processEvents();
        return shownPresetEntries(presets());
    }
    // The alerts carry no meta-object of their own: found by their C++ type.
    MainViewAlerts* alerts() const {
        for (QObject* child : window->findChildren<QObject*>())
            if (auto* found = dynamic_cast<MainViewAlerts*>(child)) return found;
        return nullptr;
    }
    ProcessingSettings& settings() const { return app->settings(); }

    std::unique_ptr<TarvelloApp> app;
    QMainWindow* window = nullptr;
};

class PresetsMenuTest : public ::testing::Test {
protected:
    void SetUp() override {
        setLanguageOverride("en");
        clearStoredChoices();
    }
    void TearDown() override { clearStoredChoices(); }
};

TEST_F(PresetsMenuTest, SavesAppliesMarksAndDeletesPresets) {
    Launch run;
    ASSERT_NE(run.window, nullptr);
    QMenu* menu = run.presets();
    ASSERT_NE(menu, nullptr);
    std::vector<QString> bar;
    for (QAction* top : run.window->menuBar()->actions()) bar.push_back(top->text());
    EXPECT_EQ(bar, (std::vector<QString>{presetMenuTestText("menu.file"), presetMenuTestText("menu.edit"), presetMenuTestText("menu.view"), presetMenuTestText("menu.presets"),
                                         presetMenuTestText("menu.window"), presetMenuTestText("menu.help")}));

    const QString standard = presetMenuTestText("preset.default");
    const QString saveNew = presetMenuTestText("preset.saveNew");
    const QString makeStandard = presetMenuTestText("preset.setAsStandard");
    const QString remove = presetMenuTestText("preset.delete");
    EXPECT_EQ(run.menu(), (std::vector<QString>{QStringLiteral("✓ ") + standard, QStringLiteral("-"), saveNew,
                                                makeStandard, remove + QStringLiteral(" (off)")}));

    // Save the current settings under a typed name through the naming question.
    run.settings().setAudioFormat(F::mp3);
    presetEntry(menu, saveNew)->trigger();
    QMessageBox* box = testing::waitForAlertBox(*run.alerts(), MainViewAlerts::Kind::presetName);
    ASSERT_NE(box, nullptr);
    QTest::keyClicks(run.alerts()->presetNameField(), QStringLiteral("Kino Ü"));
    testing::alertButton(box, "action.save")->click();
    ASSERT_TRUE(testing::spinUntil([&] { return run.app->presetStore().presets().size() == 1; }, 5s));
    EXPECT_EQ(run.menu(), (std::vector<QString>{standard, QStringLiteral("-"), QStringLiteral("✓ Kino Ü"),
                                                QStringLiteral("-"), saveNew, makeStandard, remove}));

    // The check follows the settings; choosing the entry takes it back, tags untouched.
    run.app->tags().setEnabled(true);
    run.settings().setAudioFormat(F::wav);
    EXPECT_EQ(run.menu()[2], QStringLiteral("Kino Ü"));
    presetEntry(menu, QStringLiteral("Kino Ü"))->trigger();
    EXPECT_EQ(run.settings().audioFormat(), F::mp3);
    EXPECT_TRUE(run.app->tags().enabled());
    EXPECT_EQ(run.menu()[2], QStringLiteral("✓ Kino Ü"));
    // Choosing a checked entry applies it again and leaves it checked.
    presetEntry(menu, QStringLiteral("Kino Ü"))->trigger();
    EXPECT_EQ(run.menu()[2], QStringLiteral("✓ Kino Ü"));

    // The standard entry returns to the factory values and turns the tags off.
    presetEntry(menu, standard)->trigger();
    EXPECT_EQ(run.settings().audioFormat(), F::keepOriginal);
    EXPECT_FALSE(run.app->tags().enabled());
    EXPECT_EQ(run.menu()[0], QStringLiteral("✓ ") + standard);

    // Delete: the last preset takes its separator along and the submenu goes dim.
    QMenu* deletion = menu->findChild<QMenu*>(QStringLiteral("preset.delete"));
    ASSERT_NE(deletion, nullptr);
    ASSERT_EQ(deletion->actions().size(), 1);
    deletion->actions().front()->trigger();
    EXPECT_TRUE(run.app->presetStore().presets().empty());
    EXPECT_EQ(run.menu(), (std::vector<QString>{QStringLiteral("✓ ") + standard, QStringLiteral("-"), saveNew,
                                                makeStandard, remove + QStringLiteral(" (off)")}));
}

TEST_F(PresetsMenuTest, CustomStandardSurvivesANewStart) {
    const QString modified = presetMenuTestText("preset.default.modified");
    {
        Launch run;
        run.settings().setAudioFormat(F::m4a);
        run.settings().setBitrate(192);
        presetEntry(run.presets(), presetMenuTestText("preset.setAsStandard"))->trigger();
        ASSERT_TRUE(testing::spinUntil([&] { return run.app->presetStore().customStandard().has_value(); }, 5s));
        EXPECT_EQ(run.menu()[0], QStringLiteral("✓ ") + modified);
        run.settings().setAudioFormat(F::wav);
        EXPECT_EQ(run.menu()[0], modified) << "checked only while the settings match the standard";
    }
    Launch again;
    ASSERT_TRUE(again.app->presetStore().customStandard().has_value());
    EXPECT_EQ(again.app->presetStore().customStandard()->audioFormat, "m4a");
    EXPECT_EQ(again.menu()[0], modified);
    presetEntry(again.presets(), modified)->trigger();
    EXPECT_EQ(again.settings().audioFormat(), F::m4a);
    EXPECT_EQ(again.settings().bitrate(), 192);
    EXPECT_EQ(again.menu()[0], QStringLiteral("✓ ") + modified);
}

}  // namespace
}  // namespace tarvello
